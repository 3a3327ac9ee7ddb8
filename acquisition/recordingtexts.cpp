/*
 * Builds the messages about recordings and scans as plain strings, without line ends. Numbers with
 * decimals go through a stream set to the classic locale, so that the decimal sign is a point
 * whatever the program's locale; whole numbers use std::to_string. The scan messages share one
 * builder, scanEndedText(), which scanStoppedText() calls with the frame count as the reason.
 */
#include "recordingtexts.h"

#include <iomanip>
#include <locale>
#include <sstream>

namespace acquisition {

const char *const nothingSavedText = "Nothing saved: no Write box is ticked.";
const char *const cameraNotConnectedText = "Camera not connected: nothing recorded.";
const char *const connectionErrorText = "Connection error. Please check cable and retry.";
const char *const usbProblemLine = "Problems with USB connection detected. Possible data corruption.";
const char *const dataDiscardedLine = "FPGA reset, data discarded. Check your USB cable.";

std::string memoryShortText(uint64_t needed, uint64_t available)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(1) << "Not enough memory for this recording: "
         << needed / 1048576.0 << " MB needed, " << available / 1048576.0 << " MB free.";
    return text.str();
}

std::string receivedLine(int64_t receivedWords)
{
    std::ostringstream line;
    line.imbue(std::locale::classic());
    // A word is 4 bytes, so 256 words make 1 KiB. The stream's six significant digits turn 204901
    // words, 800.39453, into 800.395; 51200 words print as 200.
    line << receivedWords / 256.0 << "k of memory bytes received";
    return line.str();
}

std::string framesReceivedText(size_t frames)
{
    return std::to_string(frames) + " frames received.";
}

std::string stoppedText(uint64_t kept, uint64_t asked)
{
    return "Stopped: " + std::to_string(kept) + " of " + std::to_string(asked) + " frames written.";
}

std::string scanStoppedText(uint32_t step, uint32_t steps, uint64_t kept, uint64_t asked)
{
    return scanEndedText(step, steps,
                         std::to_string(kept) + " of " + std::to_string(asked) + " frames of the step written");
}

std::string scanEndedText(uint32_t step, uint32_t steps, const std::string &why)
{
    // The reason may be a sentence of its own ("... Nothing recorded."): its
    // full stop gives way to the steps that are complete.
    std::string reason = why;
    // Emptiness is tested first because back() on an empty string is undefined; a reason of
    // nothing but stops and spaces ends up empty.
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    std::string text = "FLIM scan stopped in step " + std::to_string(step + 1) + " of " + std::to_string(steps) +
                       ": " + reason;
    // step counts from 0, so it is also the number of steps completed; in step 0 nothing is added.
    if (step == 1)
        text += "; step 1 complete";
    else if (step > 1)
        text += "; steps 1 to " + std::to_string(step) + " complete";
    return text + ".";
}

std::string shortRecordingText(uint64_t received, uint64_t asked, ShortReason reason)
{
    return std::to_string(received) + " of " + std::to_string(asked) + " frames received (" +
           (reason == ShortReason::TimeOut ? "time-out" : "link error") + ").";
}

std::string diskBehindText(uint64_t frames)
{
    return "Recording stopped: the disk could not keep up after " + std::to_string(frames) + " frames.";
}

} // namespace acquisition
