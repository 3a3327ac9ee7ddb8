// The recording's memory and its messages.
//
// A recording's frames wait in memory between the camera and the disk (a
// FLIM scan's step holds its whole sequence in one buffer). Linux hands out
// large allocations it cannot back and kills the program when the pages are
// first touched, which for a recording would be in the middle of the USB
// stream with every frame lost. So that memory is weighed against what the
// system can really give before the camera is started, and every page is
// touched before the stream needs it (page faults inside the USB callbacks
// would also cost time the stream does not have).
#pragma once

#include "cameraframe.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace acq {

// Words a recording receives: the frames and the sequence's trailing word.
inline uint64_t recordingWords(uint32_t frameCount, uint32_t frameWords)
{
    return uint64_t(frameCount) * frameWords + 1;
}
inline uint64_t recordingBytes(uint32_t frameCount, uint32_t frameWords)
{
    return 4 * recordingWords(frameCount, frameWords);
}

// Memory this process can still take without being killed, in bytes: the
// system's MemAvailable, lowered to what the process's memory cgroup still
// allows when it has a limit, and to what the process's own address-space
// and data limits leave. None when none of them can be read.
std::optional<uint64_t> availableMemory();

// "MemAvailable:" of a /proc/meminfo text, in bytes.
std::optional<uint64_t> parseMemAvailable(const std::string &meminfo);
// Room left under a memory cgroup's limit, from the texts of its limit file
// (memory.max or memory.limit_in_bytes), usage file and memory.stat: the
// limit minus the usage that is not page cache. None when there is no limit
// ("max") or the texts cannot be read.
std::optional<uint64_t> cgroupRoom(const std::string &limitText, const std::string &usageText,
                                   const std::string &statText);

// Whether a buffer of `needed` bytes fits in `available` bytes.
inline bool recordingFits(uint64_t needed, uint64_t available) { return needed <= available; }

// The operator's message when it does not: sizes in MB of 2^20 bytes.
std::string memoryShortText(uint64_t needed, uint64_t available);

// The recording buffer, every page written once. Null when the allocation
// itself fails.
std::unique_ptr<uint32_t[]> allocateRecordingBuffer(uint64_t words);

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

// The camera numbers its frames n, n + 1, ...: where a recording's numbers
// first fail to run on by one. `after` counts the recording's frames from 1;
// `breaks` is how many places in all.
struct FrameNumberBreak {
    size_t after = 0;
    uint32_t number = 0; // the frame number there
    uint32_t next = 0;   // the number of the frame after it
    size_t breaks = 0;
};
std::optional<FrameNumberBreak> frameNumberBreak(const FrameSequence &sequence);
// The same check over a recording that arrives in runs of frames, each
// added in order: the runs count as one sequence.
class FrameNumberWatch {
public:
    void add(const FrameSequence &run);
    std::optional<FrameNumberBreak> result() const;

private:
    size_t seen = 0; // frames added
    uint32_t last = 0;
    std::optional<FrameNumberBreak> first;
    size_t breaks = 0;
};
// "frame numbers jump after frame 1 (117, then 134678021)", "repeat" when
// the next number is the same, "go back" when it is smaller; with the count
// when there is more than one place.
std::string frameNumberBreakText(const FrameNumberBreak &b);

// Bytes the files of a recording of `frames` frames take at most: the
// sequence file as the options lay it out, a header line of at most 32 bytes
// per frame, and the settings copy (a few hundred bytes and the folder).
struct FileOptions {
    bool sequence = false, stripHeader = false, padBytes = false, headers = false, settings = false;
};
uint64_t recordingFileBytes(uint64_t frames, uint32_t frameWords, const FileOptions &files, size_t folderLength);

// Why a recording's files cannot go into `folder`, checked before anything
// goes to the camera: it does not exist, is not a folder, cannot be written,
// or its file system has less room than `bytes` (figures in MB of 2^20
// bytes). None when it can.
std::optional<std::string> folderProblem(const std::string &folder, uint64_t bytes);

// ---- A recording streamed to disk through a ring of buffers ---------------
//
// The ring holds what the camera has sent and the disk has not taken yet. A
// recording the memory can hold whole may fill the ring to its whole length
// when the disk is slow, as a recording held in memory would. A longer one
// is made only when the ring, within the memory the system can give, covers
// what the disk falls behind the camera over the whole recording.
constexpr uint64_t defaultRingBytes = uint64_t(256) << 20;

struct RingPlan {
    uint64_t initialBytes = 0; // allocated and touched before the camera starts
    uint64_t maxBytes = 0;     // what it may grow to while the frames arrive
};

struct RingInputs {
    uint64_t recordingBytes = 0;           // what the camera sends
    uint64_t diskBytes = 0;                // what the files take of it (0: nothing goes to disk while frames arrive)
    std::optional<uint64_t> available;     // memory the system can give; none: not known
    double cameraBytesPerSecond = 0;       // from the frame timing
    std::optional<double> diskBytesPerSecond; // measured on the folder
    uint64_t fixedRing = 0;                // a ring size asked for: used as it is, and never grown
    std::string folder;                    // for the text
};

// Whether the plan needs the disk's write rate: only for a recording that
// memory cannot hold whole and whose frames go to files.
bool ringNeedsDiskRate(const RingInputs &in);

// The ring for a recording, or the operator's text when it cannot be made:
// "Not enough memory for this recording: 30000.0 MB to record, 20000.0 MB
// free, and the disk cannot keep up: the camera sends 400.0 MB/s, /data
// takes 150.0 MB/s, so 18750.0 MB would wait in memory. Nothing recorded."
struct RingDecision {
    std::optional<RingPlan> plan;
    std::string refusal;
};
RingDecision planRing(const RingInputs &in);

// The sustained write rate of the file system under `folder` in bytes per
// second: `bytes` written to an unnamed file there and synchronised, then
// dropped. None when it cannot be written.
std::optional<double> measureWriteRate(const std::string &folder, uint64_t bytes = uint64_t(64) << 20);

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

} // namespace acq
