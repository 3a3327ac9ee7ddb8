// The recording's memory and its messages.
//
// A recording holds its whole sequence in one buffer. Linux hands out large
// allocations it cannot back and kills the program when the pages are first
// touched, which for a recording would be in the middle of the USB stream
// with every frame lost. So the buffer is weighed against the memory the
// system can really give before the camera is started, and when it fits,
// every page is touched before the stream begins (page faults inside the USB
// callbacks would also cost time the stream does not have).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

extern const char *const connectionErrorText;     // status bar
extern const char *const usbProblemLine;          // standard output
extern const char *const dataDiscardedLine;       // standard output

} // namespace acq
