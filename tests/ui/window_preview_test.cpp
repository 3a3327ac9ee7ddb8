// The live preview through the window, against the virtual camera: the
// displayed picture is the camera's pixels through the contrast stretch.
#include "windowfixture.h"

#include "liveview.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <filesystem>

namespace {

// Feeds known pixel counts into the virtual camera, drives the window's widgets and compares the
// displayed picture with grey levels worked out by hand. showCounts sets the pixel source, which
// has to happen before the frame is taken; a frame then comes from invoking updatePreview or
// clicking the preview button, and the results are read from the picture, the avgDisp text and the
// camera's recorded state. The contrast sliders act when a frame is drawn, so tests that depend on
// a stretch set them first.
class PreviewTest : public WindowTest {
protected:
    // Every frame shows `counts` repeated along the pixels, k = 512 × row + column.
    void showCounts(const std::vector<uint32_t> &counts)
    {
        // The lambda holds its own copy of counts because it runs later, when a frame is streamed.
        // The list must not be empty, since its size is the divisor of the modulo below.
        fpga.setPixelSource([counts](uint32_t, const virtualcamera::FpgaState &, uint32_t *out) {
            for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
                out[k] = counts[k % counts.size()];
        });
    }
};

// counts and shown run in parallel: shown[i] is the grey expected for counts[i], so both lists
// need the same length. mean is the average of the shown greys, as the text in the window.
struct StretchCase {
    int uFrameCount, lo, hi;
    std::vector<uint32_t> counts;
    std::vector<int> shown; // for each of counts
    uint32_t askedMicroFrames;
    const char *mean;
};

class PreviewStretchTest : public PreviewTest, public testing::WithParamInterface<StretchCase> {};

TEST_P(PreviewStretchTest, PictureIsTheCountsThroughTheStretch)
{
    const StretchCase c = GetParam();
    showCounts(c.counts);
    openWindow();
    widget<QSpinBox>("uFrameCount")->setValue(c.uFrameCount);
    widget<QSlider>("contrastMin")->setValue(c.lo);
    widget<QSlider>("contrastMax")->setValue(c.hi);

    // The frame-number check may speak: every test's camera counts from 1.
    {
        // The capture lives only in this block, so just the messages of this one frame are
        // checked.
        const LogCapture log;
        invoke("updatePreview");
        EXPECT_FALSE(log.mentions("Read preview error."));
    }

    // The camera's own state shows the number it was asked for, which differs from the form's
    // value in the 1000 case: 255.
    EXPECT_EQ(fpga.state().readout.microFrames, c.askedMicroFrames);
    const QImage image = picture();
    ASSERT_EQ(image.size(), QSize(512, 128));
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x) {
            const size_t k = size_t(y) * 512 + x;
            ASSERT_EQ(qGray(image.pixel(x, y)), c.shown[k % c.shown.size()]) << x << "," << y;
        }
    // The mean is taken after the stretch: in the 1000 micro-frame case the greys add up to 969
    // over 8 pixels, 121.125, shown as 121, while the raw counts average 99.25.
    EXPECT_EQ(widget<QLineEdit>("avgDisp")->text(), c.mean);
}

// The scales in these cases fit 256 / (micro-frames + 1): 128 for 1, 64 for 3 and 1 for 255. With
// sliders 50 and 100 the gain is 255 / 50 = 5.1, so a count of 60 becomes (60 - 50) × 5.1 = 51,
// and 200 is held at 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewStretchTest,
    testing::Values(
        // One micro-frame, full range: a count of one shows half grey.
        StretchCase{1, 0, 255, {0, 1}, {0, 128}, 1, "64"},
        // 1000 micro-frames are asked as 255 (scale 1); sliders 50 and 100, gain 5.1.
        StretchCase{1000, 50, 100, {0, 50, 60, 80, 100, 200, 255, 49}, {0, 0, 51, 153, 255, 255, 255, 0},
                    255, "121"},
        // Sliders equal: a threshold; a value equal to the lower slider stays black.
        StretchCase{255, 100, 100, {99, 100, 101, 255}, {0, 0, 255, 255}, 255, "128"},
        // Three micro-frames: scale 64.
        StretchCase{3, 0, 255, {0, 1, 2, 3}, {0, 64, 128, 192}, 3, "96"}));

TEST_F(PreviewTest, ButtonStartsAndStopsThePreview)
{
    showCounts({1});
    openWindow();
    widget<QSpinBox>("uFrameCount")->setValue(1);
    QPushButton *button = widget<QPushButton>("previewButton");
    auto *timer = window->findChild<QTimer *>("previewTimer");
    ASSERT_NE(timer, nullptr);
    // Runs are counted from here, so the checks below do not depend on what opening the window
    // streamed.
    const size_t runsBefore = fpga.state().runs.size();

    button->click(); // checked: one frame at once, the next one armed
    settle();
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(fpga.state().runs.size(), runsBefore + 1);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(widget<QLineEdit>("avgDisp")->text(), "128");

    button->click();
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(fpga.state().runs.size(), runsBefore + 1);
}

TEST_F(PreviewTest, PreviewFrameIsOneEightBitFrameOfTheWholeSensor)
{
    openWindow();
    widget<QSpinBox>("uFrameCount")->setValue(7);
    invoke("updatePreview");
    const virtualcamera::FpgaState state = fpga.state();
    ASSERT_FALSE(state.runs.empty());
    const virtualcamera::StreamRun &run = state.runs.back();
    EXPECT_EQ(run.frames, 1u);
    EXPECT_EQ(run.bitDepth, 8u);
    EXPECT_EQ(run.headerWords, 1u);
    // One header word plus 512 × 128 pixels at four to a 32-bit word: 1 + 16384.
    EXPECT_EQ(run.frameWords, 16385u);
    EXPECT_FALSE(state.readout.sequenceMode());
    EXPECT_EQ(state.readout.firstRow, 0u);
    EXPECT_EQ(state.readout.lastRow, 127u);
    EXPECT_EQ(state.readout.microFrames, 7u);
}

TEST_F(PreviewTest, MovingASliderChangesOnlyTheLabel)
{
    showCounts({0, 1});
    openWindow();
    widget<QSpinBox>("uFrameCount")->setValue(1);
    invoke("updatePreview");
    const QImage before = picture();
    // Cleared after the frame, so that sentWords below holds only what the sliders cause.
    camera.device().clearWireLog();

    widget<QSlider>("contrastMin")->setValue(10);
    EXPECT_EQ(widget<QLabel>("contrastLabel")->text(), "10 : 255");
    widget<QSlider>("contrastMax")->setValue(200);
    EXPECT_EQ(widget<QLabel>("contrastLabel")->text(), "10 : 200");
    EXPECT_TRUE(sentWords().empty());
    EXPECT_EQ(picture(), before);
}

TEST_F(PreviewTest, SaveWritesThePictureUnderTheChosenName)
{
    showCounts({0, 1});
    openWindow();
    widget<QSpinBox>("uFrameCount")->setValue(1);
    invoke("updatePreview");
    widget<QLineEdit>("folderDisp")->setText(QString::fromStdString(dir.path()));

    // The dialog offers "live.png" in the output folder; take it as offered.
    QString offered;
    // Queued before the click, because a modal dialog keeps click() from returning; the timer
    // fires inside the dialog's own event loop.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Choose save file name");
        offered = dialog->selectedFiles().value(0);
        // Queued, so the dialog closes only after this lambda has returned.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    widget<QPushButton>("saveButton")->click();
    EXPECT_EQ(offered, QString::fromStdString(dir.path() + "/live.png"));
    const QImage saved(QString::fromStdString(dir.path() + "/live.png"));
    ASSERT_EQ(saved.size(), QSize(512, 128));
    EXPECT_EQ(qGray(saved.pixel(0, 0)), 0);
    // A count of 1 at one micro-frame is saved as 128, so the file holds the stretched greys and
    // not the counts.
    EXPECT_EQ(qGray(saved.pixel(1, 0)), 128);

    // Cancelled: nothing is written.
    std::filesystem::remove(dir.path() + "/live.png");
    QTimer::singleShot(0, [] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    widget<QPushButton>("saveButton")->click();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/live.png"));
}

} // namespace
