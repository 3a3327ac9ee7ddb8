// Recordings that stream to disk while they arrive: the receive into a ring
// of frame buffers, and a whole recording through the ring and its writer
// thread to the sequence file.
//
//   intake_prepared  CameraDevice::receiveInto of 1 GiB of 16-bit frames
//                    into a FrameRing whose pages are all touched already,
//                    against memcpy of the same bytes in 8192-byte pieces
//                    into the same ring's buffers.
//   streaming_rss    peak resident memory of an 8 GiB recording through a
//                    256 MiB ring and the writer, over the ring's size.
//   streaming_write  that recording's wall time against write() of the same
//                    number of bytes to the same folder.
//
// The 8 GiB recording runs in a fresh process (this program again, with
// streamingChildFlag), so its peak memory is its own and nothing of the
// benchmarks before it.
#include "benchutil.h"
#include "cameradevice.h"
#include "cameraframe.h"
#include "receivesink.h"
#include "recordingfiles.h"
#include "recordingmemory.h"
#include "recordingstream.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The hidden argument that has this program run the recording alone.
extern const char *const streamingChildFlag;
const char *const streamingChildFlag = "--streaming-child";

namespace {

using bench::Clock;

constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t streamingRingBytes = 256 * MiB;
constexpr int intakeRepeats = 3;
constexpr int streamingRounds = 3;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// 16-bit frames, no soft frame rate: 2048 * 16 + 1 words.
uint32_t streamFrameWords()
{
    return acquisition::frameWordsFor(16, false);
}

// Whole frames in about `bytes`.
uint32_t framesIn(uint64_t bytes, uint32_t frameWords)
{
    return uint32_t(bytes / (uint64_t(frameWords) * 4));
}

// A ring that holds every frame of the recording at once: the ring's
// buffers are whole runs of frames, so the last one is only partly used and
// the recording's own size would leave it out.
uint64_t wholeRecordingRingBytes(uint32_t frames, uint32_t frameWords)
{
    const uint64_t frameBytes = uint64_t(frameWords) * 4;
    const uint64_t chunkFrames = std::max<uint64_t>(1, acquisition::FrameRing::chunkTarget / frameBytes);
    const uint64_t chunks = (frames + chunkFrames - 1) / chunkFrames;
    return std::max(acquisition::recordingBytes(frames, frameWords), chunks * chunkFrames * frameBytes);
}

// One turn: a fresh ring, every page touched before the clock starts; the
// receive into it, then memcpy of the same bytes in transfer-sized pieces
// into the same buffers, from as many transfer-sized sources as the device
// receives into.
struct IntakeTurn {
    double receive = 0;
    double memcpyTime = 0;
    bool complete = false;
};

IntakeTurn intakeTurn(camera::CameraDevice &device, uint32_t frames, uint32_t frameWords, uint64_t ringBytes,
                      std::vector<std::unique_ptr<unsigned char[]>> &sources)
{
    IntakeTurn turn;
    const uint64_t words = acquisition::recordingWords(frames, frameWords);
    acquisition::FrameRing ring(frameWords, frames, ringBytes, ringBytes);
    if (!ring.allocated())
        return turn;

    camera::RingSink<acquisition::FrameRing> sink(ring);
    const auto start = Clock::now();
    const int64_t got = device.receiveInto(int64_t(words), sink, 2000).words;
    turn.receive = seconds(Clock::now() - start);
    ring.finish();
    turn.complete = got == int64_t(words) && !ring.overflowed() && ring.framesPlaced() == frames;
    if (!turn.complete)
        std::fprintf(stderr, "intake_prepared: receive returned %lld of %llu words, %llu frames placed\n",
                     static_cast<long long>(got), static_cast<unsigned long long>(words),
                     static_cast<unsigned long long>(ring.framesPlaced()));

    // The ring's buffers, in the order the receive filled them.
    std::vector<std::pair<unsigned char *, size_t>> targets;
    acquisition::FrameRing::Run run;
    while (ring.next(run))
        targets.emplace_back(reinterpret_cast<unsigned char *>(const_cast<uint32_t *>(run.words)),
                             run.frames * size_t(frameWords) * 4);

    constexpr size_t piece = camera::UsbLink::transferSize;
    size_t source = 0;
    const auto copyStart = Clock::now();
    for (const auto &[to, bytes] : targets) {
        for (size_t done = 0; done < bytes; done += piece) {
            std::memcpy(to + done, sources[source].get(), std::min(piece, bytes - done));
            source = source + 1 == sources.size() ? 0 : source + 1;
        }
        bench::keep(to);
    }
    turn.memcpyTime = seconds(Clock::now() - copyStart);
    return turn;
}

// ---- The 8 GiB recording ----------------------------------------------------

struct StreamingResult {
    bool ok = false;
    uint64_t peak = 0;        // VmHWM, bytes
    uint64_t ringBytes = 0;   // allocated by the ring at its largest
    uint64_t fileBytes = 0;   // the sequence file's bytes
    double seconds = 0;       // files.open to files.close
    double receiveSeconds = 0;
    uint64_t framesWritten = 0;
};

const char *const streamingBase = "/bench_streaming";

// write() of `total` bytes in pieces of 1 MiB, from a source of `sourceBytes`
// taken round and round (the recording's writer, too, writes from a ring).
void writePlainRepeated(const std::string &path, const unsigned char *data, uint64_t sourceBytes,
                        uint64_t total)
{
    constexpr uint64_t piece = MiB;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    uint64_t offset = 0;
    for (uint64_t done = 0; done < total;) {
        const uint64_t n = std::min({piece, total - done, sourceBytes - offset});
        const ssize_t w = ::write(fd, data + offset, size_t(n));
        if (w <= 0)
            break;
        done += uint64_t(w);
        offset += uint64_t(w);
        if (offset == sourceBytes)
            offset = 0;
    }
    ::close(fd);
}

uint64_t fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? uint64_t(in.tellg()) : 0;
}

// Runs this program again for the recording alone and reads its one line.
StreamingResult streamingInChild(const std::string &folder)
{
    StreamingResult result;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return result;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0)
        return result;
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::dup2(pipeFds[1], STDOUT_FILENO) < 0)
            _exit(127);
        ::close(pipeFds[1]);
        ::execl("/proc/self/exe", "gatecam_bench", streamingChildFlag, folder.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(pipeFds[1]);
    std::string output;
    char block[512];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], block, sizeof block);
        if (n <= 0)
            break;
        output.append(block, size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    unsigned long long peak = 0, ring = 0, file = 0, frames = 0;
    double wall = 0, receive = 0;
    const size_t at = output.find("streaming ");
    if (at != std::string::npos &&
        std::sscanf(output.c_str() + at, "streaming peak=%llu ring=%llu file=%llu frames=%llu seconds=%lf receive=%lf",
                    &peak, &ring, &file, &frames, &wall, &receive) == 6) {
        result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        result.peak = peak;
        result.ringBytes = ring;
        result.fileBytes = file;
        result.framesWritten = frames;
        result.seconds = wall;
        result.receiveSeconds = receive;
    } else {
        std::fprintf(stderr, "streaming recording: no result from the child (status %d): %s\n", status,
                     output.c_str());
    }
    return result;
}

} // namespace

void runPreparedIntakeBenchmark()
{
    camera::CameraDevice device;
    device.open(0x04B4, 0x00F1);
    if (!device.ok()) {
        std::fprintf(stderr, "instant device did not open\n");
        return;
    }
    const uint32_t frameWords = streamFrameWords();
    const uint32_t frames = framesIn(GiB, frameWords);
    const uint64_t bytes = acquisition::recordingBytes(frames, frameWords);
    const uint64_t ringBytes = wholeRecordingRingBytes(frames, frameWords);

    std::vector<std::unique_ptr<unsigned char[]>> sources;
    for (int i = 0; i < std::max(device.link().transferPoolSize(), 1); ++i) {
        sources.emplace_back(new unsigned char[camera::UsbLink::transferSize]);
        std::memset(sources.back().get(), 0x5A, camera::UsbLink::transferSize);
    }

    double receive = 1e30, copy = 1e30;
    bool complete = true;
    for (int i = 0; i < intakeRepeats; ++i) {
        const IntakeTurn turn = intakeTurn(device, frames, frameWords, ringBytes, sources);
        complete = complete && turn.complete;
        if (turn.receive > 0)
            receive = std::min(receive, turn.receive);
        if (turn.memcpyTime > 0)
            copy = std::min(copy, turn.memcpyTime);
    }
    if (receive >= 1e30 || copy >= 1e30) {
        std::fprintf(stderr, "intake_prepared: the ring could not be had\n");
        return;
    }

    const double transfers = double(bytes) / camera::UsbLink::transferSize;
    std::printf("recording intake into a prepared ring, %u frames of 16 bits, %.1f MiB, best of %d%s\n", frames,
                bytes / double(MiB), intakeRepeats, complete ? "" : " (INCOMPLETE)");
    std::printf("  receiveInto a touched FrameRing:        %8.1f ms  %7.0f MB/s\n", receive * 1e3,
                bytes / receive / 1e6);
    std::printf("  baseline memcpy of 8 KiB into it:       %8.1f ms  %7.0f MB/s\n", copy * 1e3,
                bytes / copy / 1e6);
    std::printf("  host time per 8192-byte transfer:       %8.3f us (memcpy alone %.3f us)\n",
                receive / transfers * 1e6, copy / transfers * 1e6);
    bench::addTarget("intake_prepared", copy / receive, ">=0.5");
}

// The child's part: one 8 GiB recording as the engine streams it, then one
// line for the parent. Returns the process's exit code.
int runStreamingChild(int argc, char **argv)
{
    const std::string folder = argc > 2 ? argv[2] : ".";
    camera::CameraDevice device;
    device.open(0x04B4, 0x00F1);
    if (!device.ok()) {
        std::fprintf(stderr, "instant device did not open\n");
        return 1;
    }
    const uint32_t frameWords = streamFrameWords();
    const uint32_t frames = framesIn(8 * GiB, frameWords);
    const uint64_t words = acquisition::recordingWords(frames, frameWords);

    acquisition::FrameRing ring(frameWords, frames, streamingRingBytes, streamingRingBytes);
    if (!ring.allocated()) {
        std::fprintf(stderr, "the ring could not be had\n");
        return 1;
    }
    // The instant device can always wait for the writer.
    ring.setWaitWhenFull(true);

    const std::string base = folder + streamingBase;
    acquisition::RecordingOptions options;
    options.writeSequence = true;
    std::ostringstream fileLines;

    const auto start = Clock::now();
    acquisition::RecordingFiles files(base, options);
    files.open(fileLines);
    files.beginStream(frames, frameWords);
    acquisition::RecordingWriter writer(ring, files, frameWords);
    camera::RingSink<acquisition::FrameRing> sink(ring);
    const int64_t received = device.receiveInto(int64_t(words), sink, 2000).words;
    const double receiveSeconds = seconds(Clock::now() - start);
    ring.finish();
    writer.join();
    files.endStream();
    files.close(fileLines);
    const double wall = seconds(Clock::now() - start);

    const uint64_t peak = bench::peakResidentBytes();
    const uint64_t written = fileBytes(acquisition::sequenceFileName(base));
    ::unlink(acquisition::sequenceFileName(base).c_str());
    const bool whole = uint64_t(received) == words && writer.framesWritten() == frames && files.notWritten().empty();
    if (!whole) {
        std::fprintf(stderr, "streaming recording: %lld of %llu words received, %llu of %u frames written\n%s",
                     static_cast<long long>(received), static_cast<unsigned long long>(words),
                     static_cast<unsigned long long>(writer.framesWritten()), frames, fileLines.str().c_str());
    }
    std::printf("streaming peak=%llu ring=%llu file=%llu frames=%llu seconds=%.6f receive=%.6f\n",
                static_cast<unsigned long long>(peak), static_cast<unsigned long long>(ring.allocatedBytes()),
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(writer.framesWritten()),
                wall, receiveSeconds);
    return whole ? 0 : 1;
}

void runStreamingBenchmark(const std::string &folder)
{
    const uint32_t frameWords = streamFrameWords();
    const uint32_t frames = framesIn(8 * GiB, frameWords);
    const uint64_t bytes = uint64_t(frames) * frameWords * 4; // the sequence file, headers kept

    // Turns of the recording, then the plain write, each after the page
    // cache has written back what came before and each file removed after
    // its turn; the best of each. The disk's rate swings by a factor of two
    // from one 8 GiB write to the next on a busy machine, so one turn each
    // says little.
    std::unique_ptr<unsigned char[]> source(new unsigned char[streamingRingBytes]);
    std::memset(source.get(), 0x5A, streamingRingBytes);
    const std::string plainName = folder + "/bench_streaming_plain.bin";
    StreamingResult ours;
    double plain = 1e30;
    std::vector<double> oursTurns, plainTurns;
    for (int round = 0; round < streamingRounds; ++round) {
        ::sync();
        const StreamingResult turn = streamingInChild(folder);
        // The child removes its file; not when it died on the way.
        ::unlink(acquisition::sequenceFileName(folder + streamingBase).c_str());
        if (!turn.ok) {
            ours = turn;
            break;
        }
        oursTurns.push_back(turn.seconds);
        if (!ours.ok || turn.seconds < ours.seconds) {
            const uint64_t peak = std::max(ours.peak, turn.peak);
            ours = turn;
            ours.peak = peak;
        } else {
            ours.peak = std::max(ours.peak, turn.peak);
        }
        ::sync();
        const auto startPlain = Clock::now();
        writePlainRepeated(plainName, source.get(), streamingRingBytes, bytes);
        plainTurns.push_back(seconds(Clock::now() - startPlain));
        plain = std::min(plain, plainTurns.back());
        ::unlink(plainName.c_str());
    }
    ::sync();
    if (!ours.ok || ours.seconds <= 0) {
        std::fprintf(stderr, "streaming recording failed\n");
        return;
    }

    std::printf("streaming recording, %u frames of 16 bits, %.1f GiB, %.0f MiB ring, sequence file into %s, "
                "best of %d\n",
                frames, bytes / double(GiB), streamingRingBytes / double(MiB), folder.c_str(), streamingRounds);
    std::printf("  ring allocated:              %8.1f MiB\n", ours.ringBytes / double(MiB));
    std::printf("  peak resident memory:        %8.1f MiB (%.2f x the ring)\n", ours.peak / double(MiB),
                ours.peak / double(streamingRingBytes));
    std::printf("  frames written:              %8llu of %u, file %.1f MiB\n",
                static_cast<unsigned long long>(ours.framesWritten), frames, ours.fileBytes / double(MiB));
    std::printf("  recording (open to close):   %8.1f ms  %7.0f MB/s (receive returned after %.1f ms)\n",
                ours.seconds * 1e3, bytes / ours.seconds / 1e6, ours.receiveSeconds * 1e3);
    std::printf("  baseline write() of 1 MiB:   %8.1f ms  %7.0f MB/s\n", plain * 1e3, bytes / plain / 1e6);
    std::printf("  turns (recording / write()):");
    for (size_t i = 0; i < oursTurns.size(); ++i)
        std::printf(" %.1f/%.1f s", oursTurns[i], i < plainTurns.size() ? plainTurns[i] : 0.0);
    std::printf("\n");
    bench::addTarget("streaming_rss", double(ours.peak) / double(streamingRingBytes), "<=1.25");
    bench::addTarget("streaming_write", plain / ours.seconds, ">=0.9");
}
