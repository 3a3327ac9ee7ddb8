// Output side of the data path: the sequence file, the pad-bytes expansion,
// the preview's contrast mapping, and the memory a whole recording takes.
#include "benchutil.h"
#include "cameradevice.h"
#include "cameraframe.h"
#include "padbytes.h"
#include "previewcontrast.h"
#include "recordingfiles.h"
#include "recordingmemory.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MiB = uint64_t(1) << 20;

// Frames of an 8-bit recording that fit in about `bytes`.
uint32_t framesIn(uint64_t bytes, uint32_t frameWords)
{
    // Rounds down, so the frames never take more than `bytes`: at 4 bytes a word, frames of 16384
    // words would give 16384 frames in 1 GiB. `frameWords` must not be 0.
    return static_cast<uint32_t>(bytes / (uint64_t(frameWords) * 4));
}

// The caller owns the buffer, and it has to outlive any use of the raw pointer taken from it.
std::unique_ptr<uint32_t[]> syntheticRecording(uint32_t frames, uint32_t frameWords)
{
    const uint64_t words = acquisition::recordingWords(frames, frameWords);
    std::unique_ptr<uint32_t[]> buffer = acquisition::allocateRecordingBuffer(words);
    // Each word gets a different-looking value, the product wrapping at 32 bits. Writing them all
    // also brings the buffer's pages into memory before any timing starts.
    for (uint64_t i = 0; i < words; ++i)
        buffer[i] = static_cast<uint32_t>(i * 2654435761u);
    // Has to follow the fill, which would overwrite it: the first word of each frame holds its
    // number, counted from 1.
    for (uint32_t f = 0; f < frames; ++f)
        buffer[uint64_t(f) * frameWords] = f + 1; // frame number
    return buffer;
}

} // namespace

void runSequenceFileBenchmark(const std::string &folder)
{
    const uint32_t frameWords = acquisition::frameWordsFor(8, false);
    const uint32_t frames = framesIn(GiB, frameWords);
    std::unique_ptr<uint32_t[]> buffer = syntheticRecording(frames, frameWords);
    const acquisition::FrameSequence sequence(buffer.get(), int64_t(acquisition::recordingWords(frames, frameWords)), frameWords);
    // The same whole frames the sequence covers, so both writers are measured on the same amount
    // of data; rounding in framesIn keeps it at or below 1 GiB.
    const uint64_t bytes = uint64_t(frames) * frameWords * 4;
    const std::string base = folder + "/bench";

    acquisition::RecordingOptions options;
    options.writeSequence = true; // 8 bits, headers kept
    // Takes the report lines of all the rounds, so they don't mix with the printed figures.
    std::ostringstream report;
    const std::string plainName = folder + "/bench_plain.bin";
    const auto [ours, plain] =
        bench::recordingFilesAgainstWrite(base, options, sequence, acquisition::sequenceFileName(base), plainName,
                                          reinterpret_cast<const char *>(buffer.get()), bytes, report);
    ::unlink(acquisition::sequenceFileName(base).c_str());
    ::unlink(plainName.c_str());

    std::printf("sequence file, %u frames of 8 bits, %.0f MiB, best of 3, into %s\n", frames, bytes / double(MiB),
                folder.c_str());
    // Rates count MB as 10^6 bytes, unlike the MiB of the heading: 1 GiB in 0.5 s shows as 2147
    // MB/s.
    std::printf("  RecordingFiles:              %8.1f ms  %7.0f MB/s\n", ours * 1e3, bytes / ours / 1e6);
    std::printf("  baseline write() of 1 MiB:   %8.1f ms  %7.0f MB/s\n", plain * 1e3, bytes / plain / 1e6);
    // Baseline time over ours, so higher is better: 0.45 s against 0.5 s gives 0.9 and just meets
    // the goal.
    bench::addTarget("sequence_file", plain / ours, ">=0.9");
}

void runPadBytesBenchmark()
{
    constexpr int frames = 2000;
    std::vector<uint8_t> out(acquisition::expandedFrameBytes), copy(acquisition::expandedFrameBytes);
    std::vector<uint8_t> source(acquisition::expandedFrameBytes);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 131 + 7);

    // The keep() inside the loop makes each copy count; without it the compiler could drop copies
    // that the next one overwrites.
    const double memcpyTime = bench::bestSeconds(5, [&] {
        for (int f = 0; f < frames; ++f) {
            std::memcpy(copy.data(), source.data(), copy.size());
            bench::keep(copy.data());
        }
    });
    // Both rates count the bytes written, not the packed bytes read, which makes the expansion
    // comparable with memcpy at every pixel width.
    const double outputBytes = double(frames) * acquisition::expandedFrameBytes;
    std::printf("pad-bytes expansion, %d frames, best of 5\n", frames);
    std::printf("  baseline memcpy of 64 KiB:   %8.0f MB/s\n", outputBytes / memcpyTime / 1e6);
    for (uint32_t bits : {1u, 2u, 4u}) {
        const double time = bench::bestSeconds(5, [&] {
            for (int f = 0; f < frames; ++f) {
                acquisition::expandPadBytes(source.data(), bits, out.data());
                bench::keep(out.data());
            }
        });
        std::printf("  %u-bit pixels to bytes:       %8.0f MB/s of output\n", bits, outputBytes / time / 1e6);
        // A goal of 0.5 lets the expansion take up to twice as long as a memcpy of the same
        // output.
        bench::addTarget("pad_bytes_" + std::to_string(bits) + "bit", memcpyTime / time, ">=0.5");
    }
}

void runPreviewBenchmark()
{
    constexpr int frames = 5000;
    std::vector<uint8_t> raw(acquisition::framePixels), shown(acquisition::framePixels), copy(acquisition::framePixels);
    // The cast keeps the low 8 bits, so the values climb and wrap: pixel 2 is 9, pixel 56 is 259 -
    // 256 = 3.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>((i * 37) >> 3);
    uint32_t sum = 0;
    const double ours = bench::bestSeconds(5, [&] {
        for (int f = 0; f < frames; ++f) {
            // Every frame starts from the raw pixels again, since applyContrast works on `shown`
            // itself; otherwise it would map pixels already mapped.
            std::memcpy(shown.data(), raw.data(), shown.size());
            // The second argument runs from 10 to 29 and starts over every 20 frames (frame 25
            // uses 15), so one table can't serve the whole loop.
            const acquisition::ContrastTable table = acquisition::contrastTable(255, 10 + f % 20, 200);
            sum += acquisition::applyContrast(shown.data(), shown.size(), table);
            bench::keep(shown.data());
        }
    });
    const double baseline = bench::bestSeconds(5, [&] {
        for (int f = 0; f < frames; ++f) {
            std::memcpy(copy.data(), raw.data(), copy.size());
            bench::keep(copy.data());
        }
    });
    // Makes the summed results observable, so the work behind them can't be left out. The sum may
    // wrap; its value is not used.
    bench::keep(&sum);
    std::printf("preview frame work (copy, contrast table, mapping and mean of 65536 pixels), best of 5\n");
    std::printf("  per frame:                   %8.2f us\n", ours / frames * 1e6);
    std::printf("  baseline memcpy of 64 KiB:   %8.2f us\n", baseline / frames * 1e6);
    // Our time over the baseline's, the reverse of the file and pad-bytes ratios: here lower is
    // better.
    bench::addTarget("preview", ours / baseline, "<=10");
}

void runMemoryBenchmark(const std::string &folder)
{
    // In a child process, so the peak is the recording's alone.
    const uint32_t frameWords = acquisition::frameWordsFor(8, false);
    const uint32_t frames = framesIn(GiB, frameWords);
    const uint64_t bufferBytes = acquisition::recordingBytes(frames, frameWords);
    // Carries one number, the child's peak in bytes, back to the parent.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        camera::CameraDevice device;
        device.open(0x04B4, 0x00F1);
        const uint64_t words = acquisition::recordingWords(frames, frameWords);
        std::unique_ptr<uint32_t[]> buffer = acquisition::allocateRecordingBuffer(words);
        const int64_t got = device.receive(int64_t(words), buffer.get(), 2000);
        acquisition::RecordingOptions options;
        options.writeSequence = true;
        options.writeHeader = true;
        std::ostringstream report;
        acquisition::RecordingFiles files(folder + "/bench_memory", options);
        files.open(report);
        // Covers the `got` words that receive() reported, not the `words` asked for.
        files.writeFrames(acquisition::FrameSequence(buffer.get(), got, frameWords));
        files.close(report);
        ::unlink(acquisition::sequenceFileName(folder + "/bench_memory").c_str());
        ::unlink(acquisition::headersFileName(folder + "/bench_memory").c_str());
        // The kernel keeps this as a high-water mark, so reading it after the files are closed
        // still gives the highest point of the run.
        const uint64_t peak = bench::peakResidentBytes();
        if (::write(pipeFds[1], &peak, sizeof peak) != sizeof peak)
            _exit(1);
        // _exit() skips the stdio flush, so printf output still buffered in the parent at fork()
        // is not printed a second time by the child.
        _exit(0);
    }
    ::close(pipeFds[1]);
    // With the parent's write end closed, a child that ends without writing gives end of file
    // instead of a read that waits forever; the peak then stays 0.
    uint64_t peak = 0;
    if (::read(pipeFds[0], &peak, sizeof peak) != sizeof peak)
        peak = 0;
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);

    // Allows 5% over the buffer plus a fixed 64 MiB: for a buffer of 1024 MiB, 1.05 + 0.0625 =
    // 1.1125, or about 1139 MiB.
    const double limit = 1.05 + double(64 * MiB) / bufferBytes;
    std::printf("memory of a 1 GiB recording (receive, sequence and header files)\n");
    std::printf("  recording buffer:            %8.1f MiB\n", bufferBytes / double(MiB));
    std::printf("  peak resident memory:        %8.1f MiB\n", peak / double(MiB));
    char goal[32];
    std::snprintf(goal, sizeof goal, "<=%.3f", limit);
    bench::addTarget("memory", double(peak) / bufferBytes, goal);
}
