// The FLIM results window, offscreen, on a scan of known lifetimes: a
// rectangle dragged on an image selects the region whose decay, fit and
// phasors show; the colours span the range set; masked pixels have their own
// colour; calibration on a reference region; the exports; a scan opened from
// its manifest.
#include "flimresults.h"

#include "acquisitionvalues.h"
#include "flimplan.h"
#include "flimscanfiles.h"
#include "qtestapp.h"
#include "synthetic.h"
#include "tempdir.h"
#include "testframes.h"

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <QWindow>

#include <qwt_plot.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_curve.h>
#include <qwt_scale_engine.h>
#include <qwt_scale_map.h>
#include <qwt_scale_widget.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

// 40 MHz, 100 gate delays of 250 ps over the whole period.
const synthetic::Scan scan{25, 2.5, -3.0, 0.25, 100, 20000};
// Lifetime by column band of 64 pixels; row band 0 (rows 0 to 7) dark.
const double bands[] = {0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0};

analysis::GateStack sample()
{
    std::vector<double> tau(analysis::imagePixels), bright(analysis::imagePixels);
    for (size_t p = 0; p < analysis::imagePixels; ++p) {
        tau[p] = bands[(p % analysis::imageWidth) / 64];
        bright[p] = p / analysis::imageWidth < 8 ? 0.0 : 0.2;
    }
    return synthetic::stackOf(scan, tau, bright);
}

// The middle of band i, clear of the dark rows.
QRect bandRegion(int i) { return QRect(i * 64 + 8, 20, 48, 100); }

class FlimResultsTest : public testing::Test {
protected:
    void SetUp() override
    {
        view = new FlimResults(sample(), QStringLiteral("synthetic scan"));
        view->setAttribute(Qt::WA_DeleteOnClose, false);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        // Large enough that a screen pixel is less than half an image pixel,
        // once it has been fitted to the offscreen screen when first shown.
        view->resize(2400, 1100);
        // The images' height follows their width a layout pass later.
        for (int pass = 0; pass < 10; ++pass) {
            const QRect before = plot("lifetimePlot")->geometry();
            QCoreApplication::processEvents();
            if (plot("lifetimePlot")->geometry() == before)
                break;
        }
    }
    void TearDown() override { delete view; }

    QwtPlotCurve *curve(QwtPlot *plot, const QString &title) const
    {
        for (QwtPlotItem *item : plot->itemList(QwtPlotItem::Rtti_PlotCurve))
            if (item->title().text() == title)
                return static_cast<QwtPlotCurve *>(item);
        ADD_FAILURE() << "no curve " << title.toStdString();
        return nullptr;
    }
    QwtPlot *plot(const char *name) const { return view->findChild<QwtPlot *>(QString::fromLatin1(name)); }

    // Where pixel coordinates lie on a plot's canvas.
    static QPoint onCanvas(QwtPlot *plot, double x, double y)
    {
        return QPoint(int(std::lround(plot->canvasMap(QwtPlot::xBottom).transform(x))),
                      int(std::lround(plot->canvasMap(QwtPlot::yLeft).transform(y))));
    }

    // The colour shown at pixel (x, y) of a plot's image.
    static QColor shownAt(QwtPlot *plot, double x, double y)
    {
        const QImage image = plot->canvas()->grab().toImage();
        return image.pixelColor(onCanvas(plot, x, y));
    }

    static void drag(QwtPlot *plot, QPointF from, QPointF to)
    {
        QWidget *canvas = plot->canvas();
        const QPoint a = onCanvas(plot, from.x(), from.y()), b = onCanvas(plot, to.x(), to.y());
        QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, a);
        for (int i = 1; i <= 4; ++i) {
            QMouseEvent move(QEvent::MouseMove, a + (b - a) * i / 4, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(canvas, &move);
        }
        QTest::mouseRelease(canvas, Qt::LeftButton, Qt::NoModifier, b);
    }

    TestApp app;
    TempDir dir;
    FlimResults *view = nullptr;
};

// A rectangle dragged on either image selects its pixels: their decay with
// the fit of its tail, and their phasors.
TEST_F(FlimResultsTest, DraggedRectangleSelectsTheRegion)
{
    struct Drag {
        const char *plot;
        int band;
    };
    for (const Drag d : {Drag{"lifetimePlot", 1}, Drag{"intensityPlot", 5}}) {
        const QRect want = bandRegion(d.band);
        drag(plot(d.plot), QPointF(want.left() + 0.5, want.top() + 0.5),
             QPointF(want.right() + 0.5, want.bottom() + 0.5));
        EXPECT_EQ(view->region(), want) << d.plot;
        const double truth = bands[d.band];
        ASSERT_TRUE(view->regionFit().ok) << view->regionFit().why;
        EXPECT_NEAR(view->regionFit().lifetimeNs, truth, 0.01 * truth) << d.plot;
        // τ and its error to the error's second digit.
        const QString label = view->findChild<QLabel *>(QStringLiteral("regionLabel"))->text();
        const QRegularExpression shown(QStringLiteral("τ = ([0-9.]+) ± ([0-9.]+) ns"));
        const QRegularExpressionMatch m = shown.match(label);
        ASSERT_TRUE(m.hasMatch()) << label.toStdString();
        const double error = view->regionFit().lifetimeErrorNs;
        EXPECT_NEAR(m.captured(1).toDouble(), view->regionFit().lifetimeNs, 0.06 * error) << label.toStdString();
        EXPECT_NEAR(m.captured(2).toDouble(), error, 0.06 * error) << label.toStdString();

        QwtPlot *decay = plot("decayPlot");
        // On the log scale, the delays that saw photons.
        const std::vector<double> &photons = view->regionDecay().photons;
        EXPECT_EQ(curve(decay, "decay")->dataSize(),
                  size_t(std::count_if(photons.begin(), photons.end(), [](double y) { return y > 0; })))
            << d.plot;
        EXPECT_GT(curve(decay, "decay")->dataSize(), scan.planes / 3) << d.plot;
        EXPECT_EQ(curve(decay, "tail")->dataSize(), view->regionFit().tail.planes.size()) << d.plot;
        // The tail runs on around the period: the fit shows in two pieces.
        EXPECT_GT(curve(decay, "fit")->dataSize(), 0u);
        EXPECT_NE(dynamic_cast<const QwtLogScaleEngine *>(decay->axisScaleEngine(QwtPlot::yLeft)), nullptr);
        EXPECT_EQ(curve(plot("phasorPlot"), "pixels")->dataSize(), size_t(want.width() * want.height())) << d.plot;
    }
}

// The colours span the range set: below it the shortest colour, above it the
// longest; pixels without a lifetime show the masked colour.
TEST_F(FlimResultsTest, ColoursSpanTheRangeAndMaskedPixelsStandApart)
{
    QwtPlot *lifetime = plot("lifetimePlot");
    auto *low = view->findChild<QDoubleSpinBox *>(QStringLiteral("lifetimeMin"));
    auto *high = view->findChild<QDoubleSpinBox *>(QStringLiteral("lifetimeMax"));
    low->setValue(1.5);
    high->setValue(4.0);
    EXPECT_EQ(lifetime->axisWidget(QwtPlot::yRight)->colorBarInterval().minValue(), 1.5);
    EXPECT_EQ(lifetime->axisWidget(QwtPlot::yRight)->colorBarInterval().maxValue(), 4.0);
    const QColor shortest = shownAt(lifetime, 32, 60), atLow = shownAt(lifetime, 160, 60);
    const QColor longest = shownAt(lifetime, 480, 60), atHigh = shownAt(lifetime, 352, 60);
    const QColor middle = shownAt(lifetime, 288, 60); // 3 ns
    EXPECT_EQ(shortest, atLow);
    EXPECT_EQ(longest, atHigh);
    EXPECT_NE(shortest, longest);
    EXPECT_NE(middle, shortest);
    EXPECT_NE(middle, longest);
    const QColor masked = shownAt(lifetime, 100, 3);
    EXPECT_TRUE(std::isnan(view->lifetimes().lifetimeNs[3 * analysis::imageWidth + 100]));
    EXPECT_NE(masked, shortest);
    EXPECT_NE(masked, longest);
    // No light is black on the intensity image, not masked.
    EXPECT_EQ(shownAt(plot("intensityPlot"), 100, 3), QColor(Qt::black));
    EXPECT_NE(masked, QColor(Qt::black));

    // Widening the range moves 3 ns out of the top colour.
    high->setValue(10.0);
    EXPECT_NE(shownAt(lifetime, 352, 60), longest);
}

// The bar starts where the scan's photons put it, as gatecam-cli analyze
// has it: only the dark rows masked. Fewer photons asked of a pixel's tail
// mask fewer pixels, more mask more, each map the one that bar gives.
TEST_F(FlimResultsTest, PhotonBarStartsFromTheScanAndMasks)
{
    auto *photons = view->findChild<QSpinBox *>(QStringLiteral("minPhotons"));
    const analysis::ScanResults fromTheScan = analysis::scanResults(view->stack());
    EXPECT_EQ(photons->value(), fromTheScan.map.minTailPhotons);
    EXPECT_EQ(view->lifetimes().minTailPhotons, fromTheScan.map.minTailPhotons);
    EXPECT_EQ(view->lifetimes().masked, size_t(8 * analysis::imageWidth));
    const auto sameMap = [this](const analysis::ScanResults &r) {
        return view->lifetimes().masked == r.map.masked &&
               std::memcmp(view->lifetimes().lifetimeNs.data(), r.map.lifetimeNs.data(),
                           analysis::imagePixels * sizeof(float)) == 0 &&
               std::memcmp(view->phasorMap().g.data(), r.phasors.g.data(), analysis::imagePixels * sizeof(float)) == 0;
    };
    EXPECT_TRUE(sameMap(fromTheScan));
    EXPECT_TRUE(view->findChild<QLabel *>(QStringLiteral("scanLabel"))
                    ->text()
                    .contains(QStringLiteral("4096 pixels masked (fewer than %1 photons").arg(photons->value())))
        << view->findChild<QLabel *>(QStringLiteral("scanLabel"))->text().toStdString();

    // The bright band's tail, and beyond every pixel's.
    const double brightest = *std::max_element(view->lifetimes().tailPhotons.begin(),
                                                view->lifetimes().tailPhotons.end());
    for (int bar : {1, int(brightest) - 1, 1000000}) {
        photons->setValue(bar);
        EXPECT_TRUE(sameMap(analysis::scanResults(view->stack(), double(bar)))) << bar;
    }
    EXPECT_EQ(view->lifetimes().masked, analysis::imagePixels);
    EXPECT_EQ(curve(plot("phasorPlot"), "pixels")->dataSize(), 0u);
}

// A window of its own, with a parent or without: top level, no dialog, not
// held above another window (no transient parent), and the program ends
// with its main window whether or not it is open.
TEST(FlimResultsWindow, AWindowOfItsOwn)
{
    TestApp app;
    QWidget main;
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    for (QWidget *parent : {static_cast<QWidget *>(nullptr), &main}) {
        auto *view = new FlimResults(sample(), QStringLiteral("scan"), parent);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        EXPECT_TRUE(view->isWindow());
        EXPECT_EQ(view->windowType(), Qt::Window);
        EXPECT_FALSE(view->inherits("QDialog"));
        EXPECT_FALSE(view->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_FALSE(view->isModal());
        ASSERT_NE(view->windowHandle(), nullptr);
        EXPECT_EQ(view->windowHandle()->transientParent(), nullptr) << (parent ? "with a parent" : "alone");
        EXPECT_FALSE(view->testAttribute(Qt::WA_QuitOnClose));
        // Shown again, as the window system sees it anew.
        view->hide();
        view->show();
        EXPECT_EQ(view->windowHandle()->transientParent(), nullptr) << (parent ? "with a parent" : "alone");
        delete view;
    }
}

// Scans over a whole period have their phasors at the excitation's
// frequency; shorter ones say beside the phasors what range would.
TEST(FlimResultsPhasors, AtTheRepetitionFrequencyOrWhyNot)
{
    TestApp app;
    struct Case {
        const char *name;
        synthetic::Scan scan;
        bool periodKnown;
        double megahertz;
        const char *note;
    };
    const Case cases[] = {
        {"WholePeriod", {25, 2.5, -3.0, 0.25, 100, 2000}, true, 40, ""},
        {"PartOfThePeriod", {50, 2.5, -1.0, 0.625, 25, 2000}, true, 64,
         "Phasors need delays over one repetition period (50 ns); this scan covers 15.6 ns."},
        {"ExternalReference", {50, 2.5, -1.0, 1.25, 40, 2000}, false, 20,
         "Phasors need delays over one repetition period, which the scan's settings do not give (an external "
         "reference); this scan covers 50 ns."},
    };
    for (const Case &c : cases) {
        analysis::GateStack stack = synthetic::uniformStack(c.scan, 2.0, 0.1);
        if (!c.periodKnown)
            stack.periodPs = 0;
        FlimResults view(std::move(stack), QStringLiteral("scan"));
        view.setAttribute(Qt::WA_DeleteOnClose, false);
        view.show();
        auto *note = view.findChild<QLabel *>(QStringLiteral("phasorNote"));
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->isVisibleTo(&view), *c.note != '\0') << c.name;
        EXPECT_EQ(note->text().toStdString(), c.note) << c.name;
        EXPECT_NEAR(view.phasorMap().periodPs, 1e6 / c.megahertz, 1e-6) << c.name;
        const QString title = view.findChild<QwtPlot *>(QStringLiteral("phasorPlot"))->title().text();
        EXPECT_TRUE(title.startsWith(QStringLiteral("Phasor at %1 MHz").arg(c.megahertz))) << title.toStdString();
    }
}

// Calibrated on the 2 ns band, every band's phasor lies where its lifetime
// puts it on the semicircle.
TEST_F(FlimResultsTest, CalibrationOnAReferenceRegion)
{
    const double period = scan.periodNs * 1e3;
    view->selectRegion(bandRegion(0));
    EXPECT_GT(std::abs(view->regionPhasor() - analysis::lifetimePhasor(0.5, period)), 0.05) << "not calibrated";
    view->selectRegion(bandRegion(3));
    view->findChild<QDoubleSpinBox *>(QStringLiteral("referenceLifetime"))->setValue(2.0);
    QTest::mouseClick(view->findChild<QPushButton *>(QStringLiteral("calibrateButton")), Qt::LeftButton);
    ASSERT_TRUE(view->calibration().calibrated);
    for (int i = 0; i < 8; ++i) {
        view->selectRegion(bandRegion(i));
        EXPECT_LT(std::abs(view->regionPhasor() - analysis::lifetimePhasor(bands[i], period)), 0.005) << bands[i];
    }
    EXPECT_TRUE(plot("phasorPlot")->title().text().contains(QStringLiteral("40 MHz, calibrated")))
        << plot("phasorPlot")->title().text().toStdString();
}

TEST_F(FlimResultsTest, ExportsTheMapAndTheRegionsDecay)
{
    view->selectRegion(bandRegion(2));
    QString error;
    const QString map = QString::fromStdString(dir.path() + "/map.tif");
    const QString decay = QString::fromStdString(dir.path() + "/decay.csv");
    ASSERT_TRUE(view->exportLifetime(map, &error)) << error.toStdString();
    ASSERT_TRUE(view->exportDecay(decay, &error)) << error.toStdString();
    EXPECT_GE(fileBytes(map.toStdString()).size(), analysis::imagePixels * 4);
    const std::string csv = fileBytes(decay.toStdString());
    EXPECT_NE(csv.find("# region x 136 y 20 width 48 height 100 (4800 pixels)\n"), std::string::npos) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), long(scan.planes) + 3);
    EXPECT_FALSE(view->exportDecay(QString::fromStdString(dir.path() + "/none/decay.csv"), &error));
    EXPECT_FALSE(error.isEmpty());
}

// A scan on disk: its manifest and gate stack as the scan writes them.
TEST(FlimResultsFromManifest, OpensTheScanOrSaysWhy)
{
    TestApp app;
    TempDir dir;
    const analysis::GateStack stack = sample();
    // One 16-bit frame a step holds the step's counts; the stack sums them.
    settings::Settings form;
    form.intFreq = 3; // 40 MHz
    form.uFrameCount = int(scan.exposure);
    form.bitsPerPixel = 4;
    acquisition::FlimScanSetup setup;
    setup.finePerCoarse = 50;
    setup.stepSize = 10;
    setup.totalSteps = uint32_t(scan.planes);
    setup.writeStack = true;
    setup.settings = settings::acquisitionValues(form, settings::GatePlacement{});
    acquisition::FlimScanFiles files(setup);
    const uint32_t frameWords = acquisition::frameWordsFor(16, false);
    for (uint32_t k = 0; k < scan.planes; ++k) {
        const acquisition::FlimStep step = acquisition::flimStep(50, 10, k);
        // Step k opens the gate k steps earlier: it holds plane planes − 1 − k.
        const uint32_t *counts = stack.plane(scan.planes - 1 - k);
        std::vector<uint32_t> words(frameWords, 0);
        words[0] = k;
        for (size_t p = 0; p < analysis::imagePixels; p += 2)
            words[1 + p / 2] = counts[p] | counts[p + 1] << 16;
        acquisition::FlimStepFiles f;
        f.step = k;
        f.coarseShift = step.coarseShift;
        f.finePosition = step.target;
        f.framesAsked = 1;
        f.baseName = dir.path() + "/scan" + std::to_string(1000 + k);
        files.addStep(f, acquisition::FrameSequence(words.data(), frameWords, frameWords));
    }
    std::ostringstream log;
    files.finish(log);
    const QString manifest = QString::fromStdString(acquisition::flimManifestFileName(dir.path() + "/scan1000"));

    QString error;
    std::unique_ptr<FlimResults> view(FlimResults::fromManifest(manifest, nullptr, &error));
    ASSERT_TRUE(view) << error.toStdString();
    EXPECT_EQ(view->stack().planes(), scan.planes);
    EXPECT_EQ(view->stack().periodPs, 25000);
    EXPECT_EQ(view->stack().counts, stack.counts);
    EXPECT_TRUE(view->findChild<QLabel *>(QStringLiteral("scanLabel"))->text().contains(QStringLiteral("gate stack")));
    view->selectRegion(bandRegion(4));
    EXPECT_NEAR(view->regionFit().lifetimeNs, 3.0, 0.03);

    EXPECT_EQ(FlimResults::fromManifest(QString::fromStdString(dir.path() + "/none_flim.json"), nullptr, &error),
              nullptr);
    EXPECT_TRUE(error.contains(QStringLiteral("cannot read"))) << error.toStdString();
}

// A scan whose disk filled during a step: the steps that are whole open, and
// the window names the one left out, above the images, for as long as it is
// open.
TEST(FlimResultsFromManifest, NamesTheStepsLeftOut)
{
    TestApp app;
    TempDir dir;
    settings::Settings form;
    form.intFreq = 3; // 40 MHz
    form.uFrameCount = 100;
    form.bitsPerPixel = 4;
    acquisition::FlimScanSetup setup;
    setup.finePerCoarse = 50;
    setup.stepSize = 10;
    setup.totalSteps = 3;
    setup.settings = settings::acquisitionValues(form, settings::GatePlacement{});
    acquisition::FlimScanFiles files(setup);
    std::ostringstream log;
    for (uint32_t k = 0; k < setup.totalSteps; ++k) {
        const std::vector<uint32_t> words = testframes::makeSequence(16, false, 1, 1);
        const acquisition::FrameSequence frames(words.data(), int64_t(words.size()), acquisition::frameWordsFor(16, false));
        const acquisition::FlimStep step = acquisition::flimStep(50, 10, k);
        acquisition::FlimStepFiles f;
        f.step = k;
        f.coarseShift = step.coarseShift;
        f.finePosition = step.target;
        f.framesAsked = 1;
        f.baseName = dir.path() + "/scan" + std::to_string(1000 + k);
        acquisition::RecordingOptions options;
        options.writeSequence = true;
        acquisition::RecordingFiles recording(f.baseName, options);
        recording.open(log);
        recording.writeFrames(frames);
        recording.close(log);
        f.files = recording.written();
        files.addStep(f, frames);
    }
    files.finish(log);
    const QString manifest = QString::fromStdString(acquisition::flimManifestFileName(dir.path() + "/scan1000"));

    QString error;
    std::unique_ptr<FlimResults> whole(FlimResults::fromManifest(manifest, nullptr, &error));
    ASSERT_TRUE(whole) << error.toStdString() << log.str();
    auto *notice = whole->findChild<QLabel *>(QStringLiteral("scanNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisibleTo(whole.get()));
    EXPECT_TRUE(whole->notice().isEmpty());

    std::filesystem::remove(dir.path() + "/scan1001_sequence.bin");
    std::unique_ptr<FlimResults> view(FlimResults::fromManifest(manifest, nullptr, &error));
    ASSERT_TRUE(view) << error.toStdString();
    EXPECT_EQ(view->stack().planes(), 2u);
    notice = view->findChild<QLabel *>(QStringLiteral("scanNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisibleTo(view.get()));
    EXPECT_EQ(notice->text().toStdString(),
              "Step 2 is not whole (its sequence file scan1001_sequence.bin cannot be read) and is left out.");
    // A new map keeps the scan's origin and notice in view.
    auto *scanLabel = view->findChild<QLabel *>(QStringLiteral("scanLabel"));
    view->findChild<QSpinBox *>(QStringLiteral("minPhotons"))->setValue(7);
    EXPECT_TRUE(scanLabel->text().contains(QStringLiteral("read from the raw files of 2 steps")))
        << scanLabel->text().toStdString();
    EXPECT_TRUE(notice->isVisibleTo(view.get()));
}

} // namespace
