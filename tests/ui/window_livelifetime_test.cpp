// The Preview tab's live lifetime, through the window on the virtual camera
// with its sample of cells (0.5, 1.5, 3.0 and 5.0 ns on a 2.0 ns
// background): the lifetimes it shows under the cursor and in a region,
// Stop and the preview afterwards, Record while it runs, delays moved while
// it runs, Classic mode refused, and whether its lifetimes are calibrated.
#include "windowfixture.h"

#include "acquisitionvalues.h"
#include "calibrationfile.h"
#include "flimrequest.h"
#include "lifetimeview.h"
#include "livelifetime.h"
#include "samplesource.h"
#include "scene.h"
#include "settingsfile.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Generous: frames of 8000 micro-frames cost the virtual camera some
// milliseconds each, on cores shared with other builds.
constexpr int boundMs = 60000;

class LiveLifetimeWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        fpga.setPixelSource(virtualcamera::samplePixelSource(counter));
    }

    void TearDown() override
    {
        // The live lifetime runs until stopped: the engine goes idle only then.
        if (window) {
            if (auto *button = window->findChild<QPushButton *>(QStringLiteral("liveLifetimeButton"));
                button && button->isChecked())
                engineOf(window.get())->stop();
            if (auto *preview = window->findChild<QPushButton *>(QStringLiteral("previewButton"));
                preview && preview->isChecked())
                preview->click();
        }
        WindowTest::TearDown();
    }

    // The FLIM preset with the virtual camera's fine step, recordings of
    // three frames into the test's folder.
    settings::Settings flimSettings()
    {
        settings::Settings s = settings::flimPreset(settings::Settings{});
        s.finePerCoarse = int(std::lround(1.25 / fpga.state().clock.fineStepNs()));
        s.basePath = dir.path() + "/out";
        std::filesystem::create_directories(s.basePath);
        s.writeSequence = true;
        s.frameCount = 3;
        // Where the FLIM tab's planned scan starts (a scan from -1.5 ns):
        // the live lifetime's gates do not move with it.
        s.coarseStart = 14;
        // A pause after each micro-frame stretches a frame's time-out well
        // beyond what the emulated bus needs on a busy machine; the virtual
        // camera does not wait, and the photons are the preset's.
        s.uFrameDelay = 20000;
        return s;
    }

    void writeConfig(const settings::Settings &s)
    {
        std::ofstream(dir.path() + "/config.txt") << settings::settingsText(s);
    }

    // On the offscreen screen, so that the picture has its place and size.
    void openShown(const settings::Settings &s)
    {
        writeConfig(s);
        openWindow();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
    }

    QString text(const char *label) { return widget<QLabel>(label)->text(); }
    QPushButton *button() { return widget<QPushButton>("liveLifetimeButton"); }
    QString log() { return widget<QPlainTextEdit>("log")->toPlainText(); }

    // The frames behind the lifetime image on show ("9.8 images/s from 612 frames").
    int framesShown()
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("from (\\d+) frames$")).match(text("liveImageRate"));
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }

    bool waitFor(const std::function<bool()> &condition) { return QTest::qWaitFor(condition, boundMs); }

    // The status bar's cursor readout over frame pixel (x, y): its lifetime
    // in ns, NaN for "no lifetime".
    double lifetimeAt(int x, int y)
    {
        auto *view = widget<LifetimeView>("liveLifetimeView");
        const QRectF picture = view->pictureRect();
        const double s = picture.width() / 512.0;
        // The view names the pixel under the centre of the screen pixel
        // the pointer is on (half a pixel further).
        const QPointF at(picture.left() + (x + 0.5) * s - 0.5, picture.top() + (y + 0.5) * s - 0.5);
        QMouseEvent move(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
        const QString shown = text("cursorReadout");
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^x (\\d+), y (\\d+): (?:\u03c4 ([0-9.]+) ns, ([0-9\u202f]+) photons|no "
                                              "lifetime)$"))
                .match(shown);
        EXPECT_TRUE(m.hasMatch()) << shown.toStdString();
        EXPECT_EQ(m.captured(1).toInt(), x);
        EXPECT_EQ(m.captured(2).toInt(), y);
        return m.captured(3).isEmpty() ? std::nan("") : m.captured(3).toDouble();
    }

    // The region readout's lifetime of its photons summed, for a rectangle.
    double regionLifetime(const QRect &r)
    {
        widget<LifetimeView>("liveLifetimeView")->setRegion(r);
        const QString shown = text("liveRegionReadout");
        const QRegularExpressionMatch m = QRegularExpression(
                                              QStringLiteral("^Region (\\d+) \u00d7 (\\d+) at x (\\d+), y (\\d+): "
                                                             "\u03c4 ([0-9.]+) ns, pixels ([0-9.]+) \u00b1 ([0-9.]+) "
                                                             "ns \\((\\d+) of (\\d+) with a lifetime\\); ([0-9\u202f]+) "
                                                             "photons$"))
                                              .match(shown);
        EXPECT_TRUE(m.hasMatch()) << shown.toStdString();
        EXPECT_EQ(m.captured(1).toInt(), r.width());
        EXPECT_EQ(m.captured(9).toInt(), r.width() * r.height());
        return m.hasMatch() ? m.captured(5).toDouble() : std::nan("");
    }

    std::shared_ptr<const virtualcamera::PhotonCounter> counter =
        std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard(), 7);
};

// The channel that dominates a colour.
char dominant(QRgb c)
{
    if (qRed(c) >= qGreen(c) && qRed(c) >= qBlue(c))
        return 'r';
    return qGreen(c) >= qBlue(c) ? 'g' : 'b';
}

TEST_F(LiveLifetimeWindowTest, TheSampleShowsItsLifetimesAndStopLeavesThePreview)
{
    const settings::Settings s = flimSettings();
    openShown(s);
    // The delays proposed for 0.5 to 5 ns under the preset's gate and period.
    const analysis::LiveDelays proposed = analysis::proposedLiveDelays(
        analysis::liveShortestNs, analysis::liveLongestNs, settings::referencePeriodNs(s.intFreq), settings::patternGateNs(s));
    EXPECT_DOUBLE_EQ(widget<QDoubleSpinBox>("liveFirstDelayNs")->value(), std::round(proposed.firstNs * 100) / 100);
    EXPECT_DOUBLE_EQ(widget<QDoubleSpinBox>("liveSecondDelayNs")->value(), std::round(proposed.secondNs * 100) / 100);
    EXPECT_EQ(widget<QDoubleSpinBox>("liveWindowSeconds")->value(), 2.0);
    EXPECT_EQ(widget<QDoubleSpinBox>("liveLifetimeMinNs")->value(), analysis::liveShortestNs);
    EXPECT_EQ(widget<QDoubleSpinBox>("liveLifetimeMaxNs")->value(), analysis::liveLongestNs);

    ASSERT_TRUE(button()->isEnabled());
    // The longest window, so that a slow machine too gathers the frames.
    widget<QDoubleSpinBox>("liveWindowSeconds")->setValue(10);
    button()->click();
    ASSERT_TRUE(waitFor([this] { return framesShown() >= 80; })) << text("liveImageRate").toStdString();
    EXPECT_TRUE(widget<QWidget>("liveLifetimeView")->isVisible());
    EXPECT_FALSE(widget<LiveView>("liveView")->isVisible());
    EXPECT_EQ(text("liveCalibrationState").left(13), QStringLiteral("Uncalibrated:"));

    const QImage picture = widget<LifetimeView>("liveLifetimeView")->picture();
    const std::vector<virtualcamera::SceneRegion> &regions = counter->scene().regions();
    ASSERT_EQ(regions.size(), 5u);
    for (size_t k = 1; k < regions.size(); ++k) {
        const virtualcamera::SceneRegion &cell = regions[k];
        const int x = int(cell.centreX), y = int(cell.centreY);
        const double pixel = lifetimeAt(x, y);
        EXPECT_NEAR(pixel, cell.lifetimeNs, 0.15 * cell.lifetimeNs) << cell.name;
        const double region = regionLifetime(QRect(x - 8, y - 6, 16, 12));
        std::printf("%-7s %.2f ns: pixel %.2f ns, region %.2f ns\n", cell.name.c_str(), cell.lifetimeNs, pixel, region);
        EXPECT_NEAR(region, cell.lifetimeNs, 0.1 * cell.lifetimeNs) << cell.name;
    }
    // The background, in the corner away from the cells.
    EXPECT_NEAR(regionLifetime(QRect(2, 2, 30, 20)), regions[0].lifetimeNs, 0.15 * regions[0].lifetimeNs);
    // The shortest cell in blue, the longest in red.
    EXPECT_EQ(dominant(picture.pixel(int(regions[1].centreX), int(regions[1].centreY))), 'b');
    EXPECT_EQ(dominant(picture.pixel(int(regions[4].centreX), int(regions[4].centreY))), 'r');
    std::printf("%s\n%s\n", text("liveImageRate").toStdString().c_str(),
                widget<QLabel>("liveImageRate")->toolTip().toStdString().c_str());
    const double rate = text("liveImageRate").section(QLatin1Char(' '), 0, 0).toDouble();
    EXPECT_GT(rate, 0);
    EXPECT_LE(rate, 12);

    // The window's Stop ends it and says how it went.
    widget<QAction>("actionStop")->trigger();
    ASSERT_TRUE(waitFor([this] { return !button()->isChecked(); }));
    settle();
    const QRegularExpressionMatch said =
        QRegularExpression(QStringLiteral("^Live lifetime stopped: (\\d+) frames at 0\\.50 and %1 ns\\. The fine phase is at the "
                                              "clock manager's phase zero\\.$")
                               .arg(QString::number(proposed.secondNs, 'f', 2).replace(QLatin1Char('.'),
                                                                                        QStringLiteral("\\."))))
            .match(statusText());
    ASSERT_TRUE(said.hasMatch()) << statusText().toStdString();
    EXPECT_GE(said.captured(1).toInt(), 80);
    EXPECT_TRUE(log().contains(statusText()));
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_FALSE(widget<QPushButton>("stopButton")->isEnabled());

    // The preview is the preview again.
    EXPECT_TRUE(widget<LiveView>("liveView")->isVisible());
    EXPECT_FALSE(widget<QWidget>("liveLifetimeView")->isVisible());
    ASSERT_TRUE(widget<QPushButton>("previewButton")->isEnabled());
    widget<QPushButton>("previewButton")->click();
    ASSERT_TRUE(waitFor([this] { return text("countMean") != QStringLiteral("\u2013"); }));
    widget<QPushButton>("previewButton")->click();
    settle();
}

TEST_F(LiveLifetimeWindowTest, RecordEndsItTheRecordingCompletesAndThePreviewGoesOn)
{
    openShown(flimSettings());
    auto *preview = widget<QPushButton>("previewButton");
    preview->click();
    button()->click();
    // The live lifetime's frames replace the preview's.
    EXPECT_FALSE(preview->isChecked());
    ASSERT_TRUE(waitFor([this] { return framesShown() > 0; }));
    EXPECT_TRUE(widget<QPushButton>("recordButton")->isEnabled());

    widget<QPushButton>("recordButton")->click();
    ASSERT_TRUE(waitFor([this] { return !button()->isChecked(); }));
    settle();
    const QString shown = log();
    const qsizetype ended = shown.indexOf(QStringLiteral("Live lifetime ended for the recording: "));
    const qsizetype received = shown.indexOf(QStringLiteral("3 frames received."));
    ASSERT_GE(ended, 0) << shown.toStdString();
    ASSERT_GT(received, ended) << shown.toStdString();
    EXPECT_TRUE(statusText().startsWith(QStringLiteral("3 frames received. Saved in "))) << statusText().toStdString();
    // The preview that ran before goes on.
    EXPECT_TRUE(preview->isChecked());
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_TRUE(widget<LiveView>("liveView")->isVisible());
}

TEST_F(LiveLifetimeWindowTest, MovingADelayWhileItRunsStartsItAgainWithTheNewPair)
{
    const settings::Settings s = flimSettings();
    openShown(s);
    // A new range proposes the delays for it, and the colours span it.
    widget<QDoubleSpinBox>("liveLongestNs")->setValue(10);
    const analysis::LiveDelays wider =
        analysis::proposedLiveDelays(analysis::liveShortestNs, 10, settings::referencePeriodNs(s.intFreq),
                                 settings::patternGateNs(s));
    EXPECT_NEAR(widget<QDoubleSpinBox>("liveSecondDelayNs")->value(), wider.secondNs, 0.005);
    EXPECT_EQ(widget<QDoubleSpinBox>("liveLifetimeMaxNs")->value(), 10.0);

    button()->click();
    ASSERT_TRUE(waitFor([this] { return framesShown() > 0; }));
    widget<QDoubleSpinBox>("liveSecondDelayNs")->setValue(3.0);
    // The sums at the new pair replace the old ones.
    ASSERT_TRUE(waitFor([this] {
        return widget<QLabel>("liveImageRate")->toolTip().contains(QStringLiteral("at 3.00 ns")) && framesShown() > 0;
    })) << widget<QLabel>("liveImageRate")->toolTip().toStdString();
    EXPECT_TRUE(button()->isChecked());
    // Unchecked, it ends, at the pair it ran with last.
    button()->click();
    ASSERT_TRUE(waitFor([this] { return button()->isEnabled() && !button()->isChecked(); }));
    settle();
    EXPECT_TRUE(statusText().contains(QStringLiteral(" frames at 0.50 and 3.00 ns."))) << statusText().toStdString();
    // Said once: the restart said nothing.
    EXPECT_EQ(log().count(QStringLiteral("Live lifetime")), 1) << log().toStdString();
}

TEST_F(LiveLifetimeWindowTest, ClassicModeIsRefusedAndThePreviewStays)
{
    settings::Settings s = flimSettings();
    s.gateMode = settings::classicMode;
    openShown(s);
    button()->click();
    ASSERT_TRUE(waitFor([this] { return !button()->isChecked(); }));
    settle();
    const std::string refusal = settings::gatePositionFor(s, analysis::liveFirstGateNs).refusal;
    ASSERT_FALSE(refusal.empty());
    EXPECT_EQ(statusText().toStdString(), refusal);
    EXPECT_TRUE(log().contains(QString::fromStdString(refusal)));
    EXPECT_TRUE(widget<LiveView>("liveView")->isVisible());
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_TRUE(widget<QPushButton>("previewButton")->isEnabled());
}

TEST_F(LiveLifetimeWindowTest, PreviewChosenWhileItRunsEndsIt)
{
    openShown(flimSettings());
    button()->click();
    ASSERT_TRUE(waitFor([this] { return framesShown() > 0; }));
    auto *preview = widget<QPushButton>("previewButton");
    preview->click();
    ASSERT_TRUE(waitFor([this] { return !button()->isChecked() && button()->isEnabled(); }));
    EXPECT_TRUE(statusText().startsWith(QStringLiteral("Live lifetime stopped: "))) << statusText().toStdString();
    // The preview has the camera, and its picture is on show.
    EXPECT_TRUE(preview->isChecked());
    ASSERT_TRUE(waitFor([this] { return text("countMean") != QStringLiteral("\u2013"); }));
    EXPECT_TRUE(widget<LiveView>("liveView")->isVisible());
}

TEST_F(LiveLifetimeWindowTest, QuitWhileItRunsEndsItWithoutAskingAndQuits)
{
    openShown(flimSettings());
    button()->click();
    ASSERT_TRUE(waitFor([this] { return framesShown() > 0; }));
    // No question: nothing is being recorded.
    QTimer::singleShot(0, window.get(), [this] { QMetaObject::invokeMethod(window.get(), "on_actionQuit_triggered"); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(boundMs);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(button()->isChecked());
    EXPECT_TRUE(engineOf(window.get())->idle());
    EXPECT_TRUE(QFile::exists(QStringLiteral("config.txt")));
}

// A calibration of a flat camera made with `with`'s settings.
analysis::Calibration flatCalibration(const settings::Settings &with)
{
    analysis::Calibration c;
    c.referenceLifetimeNs = analysis::coumarin6LifetimeNs;
    c.periodPs = settings::referencePeriodNs(with.intFreq) * 1000;
    for (int k = 0; k < 16; ++k)
        c.delayPs.push_back(625.0 * k);
    c.settings = analysis::calibrationSettings(settings::acquisitionValues(with, settings::GatePlacement{}));
    c.madeAt = "2026-12-16T19:41:30Z";
    c.response.openPs = 0;
    c.response.widthPs = 2500;
    c.response.sigmaPs = 100;
    c.darkPerMicroFrame.assign(analysis::imagePixels, 0.0f);
    c.hot.assign(analysis::imagePixels, 0);
    c.hot[5] = c.hot[70000 % analysis::imagePixels] = 1;
    c.timeZeroPs.assign(analysis::imagePixels, 0.0f);
    c.widthChangePs.assign(analysis::imagePixels, 0.0f);
    c.phasorFactorG.assign(analysis::imagePixels, 1.0f);
    c.phasorFactorS.assign(analysis::imagePixels, 0.0f);
    return c;
}

struct CalibrationCase {
    const char *name;
    enum { None, Missing, Matching, OtherSettings } file;
    const char *state; // how the state line begins
};

class LiveCalibrationTest : public LiveLifetimeWindowTest, public testing::WithParamInterface<CalibrationCase> {};

TEST_P(LiveCalibrationTest, TheStateSaysWhetherTheLifetimesAreCalibrated)
{
    const CalibrationCase &c = GetParam();
    settings::Settings s = flimSettings();
    const std::string path = dir.path() + "/cal.json";
    if (c.file != CalibrationCase::None)
        s.flimCalibration = path;
    std::optional<analysis::Calibration> saved;
    if (c.file == CalibrationCase::Matching || c.file == CalibrationCase::OtherSettings) {
        settings::Settings made = s;
        if (c.file == CalibrationCase::OtherSettings)
            made.bitsPerPixel = 2;
        saved = flatCalibration(made);
        std::string error;
        ASSERT_TRUE(analysis::saveCalibration(*saved, path, error)) << error;
    }
    openShown(s);
    button()->click();
    ASSERT_TRUE(waitFor([this] { return framesShown() > 0; }));
    EXPECT_TRUE(text("liveCalibrationState").startsWith(QString::fromLatin1(c.state)))
        << text("liveCalibrationState").toStdString();
    // Calibrated, the first gate opens where the calibration says it can.
    const double first = c.file == CalibrationCase::Matching ? analysis::calibratedFirstGateNs(*saved)
                                                             : analysis::liveFirstGateNs;
    EXPECT_NEAR(widget<QDoubleSpinBox>("liveFirstDelayNs")->value(), first, 0.005);
    button()->click();
    ASSERT_TRUE(waitFor([this] { return !button()->isChecked() && button()->isEnabled(); }));
    settle();
}

INSTANTIATE_TEST_SUITE_P(
    Files, LiveCalibrationTest,
    testing::Values(CalibrationCase{"none", CalibrationCase::None, "Uncalibrated: the settings name no FLIM calibration"},
                    CalibrationCase{"missing", CalibrationCase::Missing,
                                    "Uncalibrated: the FLIM calibration cal.json cannot be read: "},
                    CalibrationCase{"matching", CalibrationCase::Matching,
                                    "Calibrated with cal.json: dark counts taken away, 2 hot pixels left out."},
                    CalibrationCase{"otherSettings", CalibrationCase::OtherSettings,
                                    "Uncalibrated: cal.json does not hold here: it was made with "}),
    [](const testing::TestParamInfo<CalibrationCase> &info) { return std::string(info.param.name); });

} // namespace

