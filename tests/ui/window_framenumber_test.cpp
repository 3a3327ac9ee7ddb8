// The preview's frame-number check and its recovery from a short read. A
// process of its own: the expected frame number lives for the whole run of
// the program, so this must be the first preview of the process.
#include "windowfixture.h"

#include "liveview.h"

#include <QLineEdit>
#include <QSpinBox>

#include <filesystem>

namespace {

TEST_F(WindowTest, FrameNumbersAreCheckedAndAShortReadIsSurvived)
{
    fpga.setPixelSource([](uint32_t frame, const virtualcamera::FpgaState &, uint32_t *out) {
        for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
            out[k] = (k + frame) % 2;
    });
    openWindow();
    widget<QSpinBox>("uFrameCount")->setValue(1);
    const QString shownPath = QString::fromStdString(dir.path() + "/shown.png");
    auto picture = [&] {
        EXPECT_TRUE(widget<LiveView>("liveView")->saveImage(shownPath));
        return QImage(shownPath);
    };
    // One preview frame; what the log said of it other than replies, each
    // line after its severity.
    auto preview = [&] {
        const LogCapture log;
        QMetaObject::invokeMethod(window.get(), "updatePreview");
        settle();
        return errorStreamText(log);
    };

    // The first frame of the run is never unexpected, and consecutive ones are not.
    EXPECT_EQ(preview(), "");
    EXPECT_EQ(preview(), "");
    const QImage good = picture();
    const uint32_t lastShown = fpga.state().runs.back().firstFrame;

    // The camera's frame arrives four bytes short: an error, nothing on screen
    // changes, and the status read behind it in the silent stream fails too.
    camera.device().limitInBytes(65540);
    widget<QLineEdit>("avgDisp")->setText("unchanged");
    EXPECT_EQ(preview(), "Error: Read preview error.\nError: Read status error.\n");
    EXPECT_EQ(widget<QLineEdit>("avgDisp")->text(), "unchanged");
    EXPECT_EQ(picture(), good);

    // The preview goes on; the lost frame shows as a jump, once.
    camera.device().limitInBytes(std::nullopt);
    camera.device().clearIn();
    const std::string jump = preview();
    const uint32_t got = fpga.state().runs.back().firstFrame;
    EXPECT_EQ(got, lastShown + 2);
    EXPECT_EQ(jump, "Warning: Unexpected frame number.\nWarning: Got: " + std::to_string(got) +
                        ", expected: " + std::to_string(lastShown + 1) + "\n");
    EXPECT_EQ(widget<QLineEdit>("avgDisp")->text(), "64");
    EXPECT_EQ(preview(), "");
}

} // namespace
