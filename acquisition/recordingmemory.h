// The memory a recording's frames wait in.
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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace acquisition {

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

// Whether a buffer of `needed` bytes fits in `available` bytes (the
// operator's text when it does not: memoryShortText, recordingtexts.h).
inline bool recordingFits(uint64_t needed, uint64_t available) { return needed <= available; }

// The recording buffer, every page written once. Null when the allocation
// itself fails.
std::unique_ptr<uint32_t[]> allocateRecordingBuffer(uint64_t words);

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
    std::optional<double> diskBytesPerSecond; // measured on the folder (measureWriteRate, recordingfolder.h)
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

} // namespace acquisition
