// What a recording or a FLIM scan tells the operator: the status bar's
// texts and the lines on standard output, without their line ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace acquisition {

// The recording buffer does not fit in the memory there is (recordingFits,
// recordingmemory.h): sizes in MB of 2^20 bytes.
std::string memoryShortText(uint64_t needed, uint64_t available);

// Standard-output lines of a recording, without their line ends.
// The amount received in KiB: "800.395k of memory bytes received".
std::string receivedLine(int64_t receivedWords);
std::string framesReceivedText(size_t frames); // "%1 frames received."

// Status-bar texts of a recording or a FLIM scan ended by Stop, with the
// whole frames kept: "Stopped: 412 of 10000 frames written." and "FLIM scan
// stopped in step 3 of 20: 412 of 10000 frames of the step written; steps
// 1 to 2 complete." (`step` counts from 0, the texts from 1).
std::string stoppedText(uint64_t kept, uint64_t asked);
std::string scanStoppedText(uint32_t step, uint32_t steps, uint64_t kept, uint64_t asked);
// A scan that could not go on: "FLIM scan stopped in step 3 of 20: <why>;
// steps 1 to 2 complete." (`step` counts from 0).
std::string scanEndedText(uint32_t step, uint32_t steps, const std::string &why);

// Why a recording got fewer frames than it asked for.
enum class ShortReason { TimeOut, LinkError };
// "8191 of 10000 frames received (time-out)."
std::string shortRecordingText(uint64_t received, uint64_t asked, ShortReason reason);

// A streamed recording whose ring filled because the disk fell behind:
// "Recording stopped: the disk could not keep up after 812 frames."
std::string diskBehindText(uint64_t frames);

// A recording made with no Write box ticked: appended to its text.
extern const char *const nothingSavedText; // "Nothing saved: no Write box is ticked."
// The link could not be opened: nothing was sent, no file made.
extern const char *const cameraNotConnectedText;

extern const char *const connectionErrorText;     // status bar
extern const char *const usbProblemLine;          // standard output
extern const char *const dataDiscardedLine;       // standard output

} // namespace acquisition
