// What a recording and a FLIM scan tell the operator: the status bar's
// texts and the lines on standard output, whatever the desktop's language.
#include "recordingtexts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <string>
#include <utility>

namespace {

TEST(RecordingMessages, MemoryShortageText)
{
    EXPECT_EQ(acquisition::memoryShortText(131076004ull * 1000, 3ull << 30),
              "Not enough memory for this recording: 125003.8 MB needed, 3072.0 MB free.");
}

struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(RecordingMessages, NumbersDoNotFollowTheDesktopLanguage)
{
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    const std::string received = acquisition::receivedLine(204901);
    const std::string shortage = acquisition::memoryShortText(3ull << 20, 1ull << 19);
    std::locale::global(previous);
    EXPECT_EQ(received, "800.395k of memory bytes received");
    EXPECT_EQ(shortage, "Not enough memory for this recording: 3.0 MB needed, 0.5 MB free.");
}

TEST(RecordingMessages, ReceivedAmountInKiB)
{
    EXPECT_EQ(acquisition::receivedLine(204901), "800.395k of memory bytes received");
    EXPECT_EQ(acquisition::receivedLine(0), "0k of memory bytes received");
    EXPECT_EQ(acquisition::receivedLine(16386), "64.0078k of memory bytes received");
    EXPECT_EQ(acquisition::framesReceivedText(0), "0 frames received.");
    EXPECT_EQ(acquisition::framesReceivedText(1000000), "1000000 frames received.");
}

// A scan that ends early names the step, the reason and the steps complete;
// a reason that is a sentence of its own gives up its full stop.
TEST(RecordingMessages, ScanEndedText)
{
    struct Case {
        uint32_t step, steps;
        const char *why, *text;
    };
    const Case cases[] = {
        {0, 5, "camera not connected", "FLIM scan stopped in step 1 of 5: camera not connected."},
        {1, 5, "camera not connected", "FLIM scan stopped in step 2 of 5: camera not connected; step 1 complete."},
        {3, 5, "Not enough memory: 9.0 MB to record. Nothing recorded.",
         "FLIM scan stopped in step 4 of 5: Not enough memory: 9.0 MB to record. Nothing recorded; steps 1 to 3 "
         "complete."},
        {2, 3, "2 frames received. Not written: a_sequence.bin (No space left on device). ",
         "FLIM scan stopped in step 3 of 3: 2 frames received. Not written: a_sequence.bin (No space left on "
         "device); steps 1 to 2 complete."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(acquisition::scanEndedText(c.step, c.steps, c.why), c.text);
}

// How a recording or a scan that did not get every frame ends, and the
// fixed texts the status bar and standard output show, to the byte.
TEST(RecordingMessages, EndsOfARecording)
{
    const std::pair<std::string, std::string> texts[] = {
        {acquisition::stoppedText(412, 10000), "Stopped: 412 of 10000 frames written."},
        {acquisition::stoppedText(0, 1), "Stopped: 0 of 1 frames written."},
        {acquisition::scanStoppedText(2, 20, 412, 10000),
         "FLIM scan stopped in step 3 of 20: 412 of 10000 frames of the step written; steps 1 to 2 complete."},
        {acquisition::scanStoppedText(0, 1, 0, 5), "FLIM scan stopped in step 1 of 1: 0 of 5 frames of the step written."},
        {acquisition::shortRecordingText(8191, 10000, acquisition::ShortReason::TimeOut), "8191 of 10000 frames received (time-out)."},
        {acquisition::shortRecordingText(0, 3, acquisition::ShortReason::LinkError), "0 of 3 frames received (link error)."},
        {acquisition::diskBehindText(812), "Recording stopped: the disk could not keep up after 812 frames."},
        {acquisition::nothingSavedText, "Nothing saved: no Write box is ticked."},
        {acquisition::cameraNotConnectedText, "Camera not connected: nothing recorded."},
        {acquisition::connectionErrorText, "Connection error. Please check cable and retry."},
        {acquisition::usbProblemLine, "Problems with USB connection detected. Possible data corruption."},
        {acquisition::dataDiscardedLine, "FPGA reset, data discarded. Check your USB cable."},
    };
    for (const auto &[text, expected] : texts)
        EXPECT_EQ(text, expected);
}

} // namespace
