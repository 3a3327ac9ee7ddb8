// Recording intake: CameraDevice::receive of a 256 MiB recording into a
// freshly allocated recording buffer, against an instant device. Baseline:
// allocating a fresh buffer of the same size and memcpy-ing the same bytes
// into it. Prints the figures and one TARGET line.
#include "benchutil.h"
#include "cameradevice.h"
#include "recordingmemory.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using bench::Clock;

constexpr int64_t recordingBytes = 256LL << 20;
// A word is 4 bytes, so 268435456 bytes make 67108864 words, the count that receive is asked for
// and must return.
constexpr int64_t recordingWords = recordingBytes / 4;
constexpr int repeats = 5;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double timeIntake(camera::CameraDevice &device)
{
    // The clock starts before the allocation, so the cost of getting a fresh buffer counts here
    // just as it does in timeBaseline. The end is taken before the buffer is freed on return.
    const auto start = Clock::now();
    std::unique_ptr<uint32_t[]> buffer = acquisition::allocateRecordingBuffer(recordingWords);
    const int64_t got = device.receive(recordingWords, buffer.get(), 2000);
    const auto end = Clock::now();
    if (got != recordingWords)
        std::fprintf(stderr, "receive returned %lld words\n", static_cast<long long>(got));
    return seconds(end - start);
}

double timeBaseline(const std::vector<unsigned char> &source)
{
    const auto start = Clock::now();
    // Plain new[] leaves the bytes uninitialised, so the memcpy is the first to write them.
    // Zeroing them here would add a second pass to the baseline.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[source.size()]);
    std::memcpy(buffer.get(), source.data(), source.size());
    const auto end = Clock::now();
    bench::keep(buffer.get());
    return seconds(end - start);
}

} // namespace

void runIntakeBenchmark()
{
    camera::CameraDevice device;
    device.open(0x04B4, 0x00F1);
    if (!device.ok()) {
        std::fprintf(stderr, "instant device did not open\n");
        // Leaving here adds no target, so the run then ends without a TARGET line for intake.
        return;
    }
    // Filling the source writes every page of it before the first timed copy.
    std::vector<unsigned char> source(static_cast<size_t>(recordingBytes), 0x5A);

    double intake = 1e9, baseline = 1e9;
    for (int i = 0; i < repeats; ++i) {
        // Both are timed in each round, so a slow spell of the machine tends to touch both, and
        // the minimum drops it.
        baseline = std::min(baseline, timeBaseline(source));
        intake = std::min(intake, timeIntake(device));
    }

    const double transfers = static_cast<double>(recordingBytes) / camera::UsbLink::transferSize;
    // A 16-bit frame: 65536 pixels of 2 bytes plus its header words.
    const double frameBytes = 65536.0 * 2 + 4 * 4;
    // Above 1 the intake is the faster: 40 ms of baseline against 32 ms of intake gives 1.25.
    const double ratio = baseline / intake;
    std::printf("recording intake, 256 MiB, best of %d\n", repeats);
    std::printf("  receive into a fresh recording buffer: %8.1f ms  %7.0f MB/s\n", intake * 1e3,
                recordingBytes / intake / 1e6);
    std::printf("  baseline (fresh buffer + memcpy):      %8.1f ms  %7.0f MB/s\n", baseline * 1e3,
                recordingBytes / baseline / 1e6);
    std::printf("  host time per 8192-byte transfer:      %8.3f us\n", intake / transfers * 1e6);
    // Time per byte times the 131088 bytes of a frame.
    std::printf("  host time per 16-bit frame:            %8.3f us\n", intake / recordingBytes * frameBytes * 1e6);
    bench::addTarget("intake", ratio, ">=1.0");
}
