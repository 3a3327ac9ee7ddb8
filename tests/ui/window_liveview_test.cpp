// The live view as a measuring tool, through the window on the virtual
// camera: the raw frame's numbers beside the picture, the cursor readout at
// two zooms, Auto contrast, the view remembered across a restart, and the
// raw frame saved as a TIFF that Debian's tifffile reads back.
#include "windowfixture.h"

#include "filedialog.h"

#include "histogramview.h"
#include "liveview.h"

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

namespace {

class LiveViewWindowTest : public WindowTest {
protected:
    // Every frame shows count(column, row).
    void showCounts(std::function<uint32_t(uint32_t, uint32_t)> count)
    {
        fpga.setPixelSource([count](uint32_t, const virtualcamera::FpgaState &, uint32_t *out) {
            for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
                out[k] = count(k % 512, k / 512);
        });
    }

    // A window on screen (the offscreen platform's), so that the picture
    // has its place and size, with one frame shown.
    void openShownWindow()
    {
        openWindow();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
    }

    QString text(const char *label) { return widget<QLabel>(label)->text(); }

    // Moves the pointer over the picture, as the mouse does.
    void pointAt(QPoint at)
    {
        QMouseEvent move(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget<LiveView>("liveView"), &move);
    }

    // "x 12, y 34: 56 counts" on the status bar, as numbers.
    struct Readout {
        int x = -1, y = -1, count = -1;
    };
    Readout readout()
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^x (\\d+), y (\\d+): (\\d+) counts$")).match(text("cursorReadout"));
        EXPECT_TRUE(m.hasMatch()) << text("cursorReadout").toStdString();
        if (!m.hasMatch())
            return {};
        return {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
    }
};

// A frame with 66 saturated pixels (every 1000th, from the first) on counts
// that run 0 to 249 along the rows and columns.
uint32_t testCount(uint32_t x, uint32_t y)
{
    const uint32_t k = y * 512 + x;
    return k % 1000 == 0 ? 255 : (x * 7 + y * 13) % 250;
}

TEST_F(LiveViewWindowTest, TheNumbersAreTheRawCountsWhateverTheContrast)
{
    showCounts(testCount);
    openWindow();
    widget<QSpinBox>("uFrameCount")->setValue(255);
    invoke("updatePreview");

    // The frame as the camera counted it, summed here pixel by pixel.
    uint64_t sum = 0, saturated = 0;
    uint32_t least = 255, most = 0;
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 512; ++x) {
            const uint32_t c = testCount(x, y);
            sum += c;
            saturated += c == 255;
            least = std::min(least, c);
            most = std::max(most, c);
        }
    ASSERT_EQ(saturated, 66u);
    const QString mean = QString::number(double(sum) / 65536.0, 'f', 2);
    EXPECT_EQ(text("countMean"), mean);
    EXPECT_EQ(text("countMinimum"), QString::number(least));
    EXPECT_EQ(text("countMaximum"), QString::number(most));
    EXPECT_EQ(text("countSaturated"), QStringLiteral("66 (0.10 %)"));
    const QString shownMean = widget<QLineEdit>("avgDisp")->text();

    // A narrower stretch changes the picture and its mean, not the counts.
    widget<QSlider>("contrastMin")->setValue(100);
    widget<QSlider>("contrastMax")->setValue(150);
    invoke("updatePreview");
    EXPECT_EQ(text("countMean"), mean);
    EXPECT_EQ(text("countMaximum"), QString::number(most));
    EXPECT_EQ(text("countSaturated"), QStringLiteral("66 (0.10 %)"));
    EXPECT_NE(widget<QLineEdit>("avgDisp")->text(), shownMean);

    // Two frames give a rate; stopping the preview clears it.
    EXPECT_TRUE(text("frameRate").endsWith(QStringLiteral(" frames/s"))) << text("frameRate").toStdString();
    auto *button = widget<QPushButton>("previewButton");
    button->click();
    settle();
    button->click();
    EXPECT_EQ(text("frameRate"), QStringLiteral("\u2013"));
}

TEST_F(LiveViewWindowTest, TheCursorReadoutNamesThePixelUnderItAtEachZoom)
{
    // Below 250 everywhere, so no pixel is marked; the stretch 0..255 at
    // 255 micro-frames shows each count as its own grey level.
    showCounts([](uint32_t x, uint32_t y) { return (x * 7 + y * 13) % 250; });
    openShownWindow();
    widget<QSpinBox>("uFrameCount")->setValue(255);
    invoke("updatePreview");
    auto *view = widget<LiveView>("liveView");
    const QPoint middle = view->rect().center();

    for (const char *button : {"zoom1", "zoom4"}) {
        widget<QToolButton>(button)->click();
        const int zoom = button[4] - '0';
        ASSERT_EQ(view->zoom(), zoom);
        pointAt(middle);
        const Readout at = readout();
        EXPECT_EQ(uint32_t(at.count), (at.x * 7u + at.y * 13u) % 250) << button;
        // What the readout names is what is on screen there.
        EXPECT_EQ(qGray(view->grab().toImage().pixel(middle)), at.count) << button;
        // 12 screen pixels right and 8 down are 12 / zoom and 8 / zoom frame pixels.
        pointAt(middle + QPoint(12, 8));
        const Readout moved = readout();
        EXPECT_EQ(moved.x - at.x, 12 / zoom) << button;
        EXPECT_EQ(moved.y - at.y, 8 / zoom) << button;
        EXPECT_EQ(uint32_t(moved.count), (moved.x * 7u + moved.y * 13u) % 250) << button;
    }
}

struct AutoCase {
    const char *name;
    int uFrameCount;
    std::function<uint32_t(uint32_t, uint32_t)> count;
    int lo, hi;
};

class AutoContrastWindowTest : public LiveViewWindowTest, public testing::WithParamInterface<AutoCase> {};

TEST_P(AutoContrastWindowTest, AutoStretchesThePercentilesOverTheGreys)
{
    const AutoCase &c = GetParam();
    showCounts(c.count);
    openWindow();
    EXPECT_FALSE(widget<QPushButton>("autoContrast")->isEnabled()); // no frame yet
    widget<QSpinBox>("uFrameCount")->setValue(c.uFrameCount);
    invoke("updatePreview");
    widget<QPushButton>("autoContrast")->click();
    EXPECT_EQ(widget<QSlider>("contrastMin")->value(), c.lo);
    EXPECT_EQ(widget<QSlider>("contrastMax")->value(), c.hi);
    EXPECT_EQ(widget<QLabel>("contrastLabel")->text(), QStringLiteral("%1 : %2").arg(c.lo).arg(c.hi));
    EXPECT_EQ(widget<HistogramView>("histogram")->low(), c.lo);
    EXPECT_EQ(widget<HistogramView>("histogram")->high(), c.hi);

    // The next frame spans black to white between the percentiles.
    invoke("updatePreview");
    const QImage image = picture();
    int darkest = 255, brightest = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x) {
            darkest = std::min(darkest, qGray(image.pixel(x, y)));
            brightest = std::max(brightest, qGray(image.pixel(x, y)));
        }
    EXPECT_EQ(darkest, 0);
    EXPECT_EQ(brightest, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AutoContrastWindowTest,
    testing::Values(
        // Counts 10 to 40 in quarters; 50 dark and 50 hot pixels are each
        // fewer than 0.1 % of the frame and do not move the limits.
        AutoCase{"quartersWithOutliers", 255,
                 [](uint32_t x, uint32_t y) -> uint32_t {
                     const uint32_t k = y * 512 + x;
                     if (k < 50)
                         return 0;
                     if (k >= 65486)
                         return 250;
                     return 10 * (1 + k % 4);
                 },
                 10, 40},
        // Three micro-frames: a count is 64 slider steps, 3 is 192.
        AutoCase{"threeMicroFrames", 3, [](uint32_t x, uint32_t) -> uint32_t { return x % 4; }, 0, 192}),
    [](const testing::TestParamInfo<AutoCase> &info) { return std::string(info.param.name); });

TEST_F(LiveViewWindowTest, DraggingAHistogramLineMovesItsSlider)
{
    showCounts(testCount);
    openShownWindow();
    invoke("updatePreview");
    auto *histogram = widget<HistogramView>("histogram");
    const QRectF plot = histogram->plotArea();
    const auto at = [&plot](int value) { return plot.left() + (value + 0.5) / 256.0 * plot.width(); };
    const double y = plot.center().y();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at(1), y), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(histogram, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(at(60), y), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(histogram, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at(60), y), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(histogram, &release);
    ASSERT_EQ(histogram->valueAt(at(60)), 60);
    EXPECT_EQ(widget<QSlider>("contrastMin")->value(), 60);
    EXPECT_EQ(widget<QSlider>("contrastMax")->value(), 255);
    EXPECT_EQ(widget<QLabel>("contrastLabel")->text(), QStringLiteral("60 : 255"));
}

TEST_F(LiveViewWindowTest, TheViewIsRememberedAcrossARestartAndConfigTxtKeepsItsContent)
{
    // config.txt as the window writes it at Quit, with the view as it starts.
    const auto quitAndReadConfig = [this] {
        QTimer::singleShot(0, window.get(), [this] { QMetaObject::invokeMethod(window.get(), "on_actionQuit_triggered"); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(60000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        QFile config(QStringLiteral("config.txt"));
        EXPECT_TRUE(config.open(QIODevice::ReadOnly));
        return config.readAll();
    };
    openWindow();
    const QByteArray before = quitAndReadConfig();

    widget<QSlider>("contrastMin")->setValue(20);
    widget<QSlider>("contrastMax")->setValue(180);
    auto *colours = widget<QComboBox>("colourMap");
    colours->setCurrentIndex(colours->findData(QStringLiteral("viridis")));
    widget<QCheckBox>("markSaturated")->setChecked(false);
    widget<QCheckBox>("logHistogram")->setChecked(true);
    widget<QToolButton>("zoom2")->click();
    EXPECT_EQ(quitAndReadConfig(), before);

    // The program starts again in the same folder.
    waitForEngine(window.get());
    window.reset();
    openWindow();
    EXPECT_EQ(widget<QSlider>("contrastMin")->value(), 20);
    EXPECT_EQ(widget<QSlider>("contrastMax")->value(), 180);
    EXPECT_EQ(widget<QLabel>("contrastLabel")->text(), QStringLiteral("20 : 180"));
    EXPECT_EQ(widget<HistogramView>("histogram")->low(), 20);
    EXPECT_EQ(widget<HistogramView>("histogram")->high(), 180);
    EXPECT_TRUE(widget<HistogramView>("histogram")->logarithmic());
    EXPECT_EQ(widget<QComboBox>("colourMap")->currentData().toString(), QStringLiteral("viridis"));
    auto *view = widget<LiveView>("liveView");
    EXPECT_EQ(view->colourMap(), ui::colourmap::Map::Viridis);
    EXPECT_FALSE(view->marksSaturated());
    EXPECT_FALSE(widget<QCheckBox>("markSaturated")->isChecked());
    EXPECT_EQ(view->zoom(), 2.0);
    EXPECT_TRUE(widget<QToolButton>("zoom2")->isChecked());
    // Kept in the working folder beside config.txt.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(dir.path() + "/gatecam-view.ini")));
}

TEST_F(LiveViewWindowTest, SaveRawFrameWritesTheCountsAsAnEightBitTiff)
{
    showCounts(testCount);
    openWindow();
    EXPECT_FALSE(widget<QPushButton>("saveRawButton")->isEnabled()); // no frame yet
    widget<QSpinBox>("uFrameCount")->setValue(255);
    // A stretch that changes every grey: the file must not follow it.
    widget<QSlider>("contrastMin")->setValue(30);
    widget<QSlider>("contrastMax")->setValue(60);
    invoke("updatePreview");

    const QString path = QString::fromStdString(dir.path() + "/frame one.tif");
    QString title;
    answerNextFileDialog(window.get(), path, &title);
    widget<QPushButton>("saveRawButton")->click();
    EXPECT_EQ(title, QStringLiteral("Save raw frame"));
    EXPECT_EQ(statusText(), QStringLiteral("Raw frame saved to %1.").arg(path));

    // Read back by Debian's tifffile: shape, type, photometric, description, pixels.
    const std::string out = dir.path() + "/readback";
    const std::string script =
        "import sys, tifffile\n"
        "with tifffile.TiffFile(sys.argv[1]) as tif:\n"
        "    page = tif.pages[0]\n"
        "    data = page.asarray()\n"
        "    print(len(tif.pages), data.shape[0], data.shape[1], data.dtype, page.photometric.name)\n"
        "    print(page.description)\n"
        "    data.tofile(sys.argv[2] + '.pixels')\n";
    {
        std::ofstream py(out + ".py");
        py << script;
    }
    // Without the preloaded emulation (and sanitizer) libraries of this test.
    const std::string command = "env -u LD_PRELOAD /usr/bin/python3 '" + out + ".py' '" + path.toStdString() +
                                "' '" + out + "' > '" + out + ".txt'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream facts(out + ".txt");
    std::string pages, height, width, dtype, photometric, description;
    facts >> pages >> height >> width >> dtype >> photometric;
    facts.ignore();
    std::getline(facts, description);
    EXPECT_EQ(pages, "1");
    EXPECT_EQ(height, "128");
    EXPECT_EQ(width, "512");
    EXPECT_EQ(dtype, "uint8");
    EXPECT_EQ(photometric, "MINISBLACK");
    EXPECT_NE(description.find("255 micro-frames"), std::string::npos) << description;
    std::ifstream raw(out + ".pixels", std::ios::binary);
    const std::vector<uint8_t> pixels((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    ASSERT_EQ(pixels.size(), 65536u);
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 512; ++x)
            ASSERT_EQ(pixels[y * 512 + x], testCount(x, y)) << x << "," << y;

    // The picture's Save still writes the stretched picture.
    EXPECT_NE(qGray(picture().pixel(1, 0)), int(testCount(1, 0)));
}

TEST_F(LiveViewWindowTest, SaveRawFrameIntoAMissingFolderSaysSo)
{
    showCounts(testCount);
    openWindow();
    invoke("updatePreview");
    const QString path = QString::fromStdString(dir.path() + "/missing/frame.tif");
    testing::internal::CaptureStderr(); // libtiff's own complaint
    answerNextFileDialog(window.get(), path);
    widget<QPushButton>("saveRawButton")->click();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(statusText(), QStringLiteral("Raw frame could not be written to %1.").arg(path));
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(LiveViewWindowTest, TheWindowFitsTheScreenItIsShownOnAndItsTabsScroll)
{
    // Saved on a larger screen; this one (the offscreen platform's) is 800 x 600.
    {
        QFile config(QStringLiteral("config.txt"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write("window 40 30 1200 800 2\n");
    }
    openShownWindow();
    const QRect available = window->screen()->availableGeometry();
    ASSERT_LT(available.width(), 1000);
    EXPECT_TRUE(available.contains(window->frameGeometry())) << window->frameGeometry().width() << " x "
                                                             << window->frameGeometry().height();
    // The tabs scroll, and what lies beyond the window is reached by scrolling.
    auto *tabs = widget<QTabWidget>("tabWidget");
    EXPECT_EQ(tabs->currentIndex(), 2);
    auto *scroll = widget<QScrollArea>("tabScroll");
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->widget(), tabs);
    auto *record = widget<QPushButton>("recordButton");
    // The pages are still the tab widget's own.
    EXPECT_EQ(tabs->currentWidget(), record->parentWidget()->parentWidget());
    scroll->ensureWidgetVisible(record);
    const QRect shown(record->mapTo(scroll->viewport(), QPoint()), record->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(shown));
    EXPECT_GT(scroll->verticalScrollBar()->value() + scroll->horizontalScrollBar()->value(), 0);
}

} // namespace
