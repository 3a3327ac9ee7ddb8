// The OME-TIFF of a recording: a 1 GiB 8-bit recording written as OME-TIFF
// through libtiff against write() of the same pixel bytes in 1 MiB pieces.
#include "benchutil.h"
#include "cameraframe.h"
#include "recordingfiles.h"
#include "recordingmemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

} // namespace

void runOmeTiffBenchmark(const std::string &folder)
{
    const uint32_t frameWords = acquisition::frameWordsFor(8, false);
    const uint64_t pixelBytes = acquisition::framePixels;
    // At 8 bits a pixel is one byte, so a frame of 65536 pixels takes 64 KiB and 1 GiB holds 16384
    // frames.
    const uint32_t frames = uint32_t((uint64_t(1) << 30) / pixelBytes);
    const uint64_t words = acquisition::recordingWords(frames, frameWords);
    std::unique_ptr<uint32_t[]> buffer = acquisition::allocateRecordingBuffer(words);
    // The product is cut to its low 32 bits, so the words run 0, 2654435761, 1013904226 and so on
    // instead of repeating one value.
    for (uint64_t i = 0; i < words; ++i)
        buffer[i] = static_cast<uint32_t>(i * 2654435761u);
    // This has to come after the fill, which would overwrite the numbers. They count from 1.
    for (uint32_t f = 0; f < frames; ++f)
        buffer[uint64_t(f) * frameWords] = f + 1; // frame number
    const acquisition::FrameSequence sequence(buffer.get(), int64_t(words), frameWords);
    // Pixel bytes only, without the frame number words. The baseline writes this many bytes
    // straight from the start of the buffer.
    const uint64_t bytes = uint64_t(frames) * pixelBytes;
    const std::string base = folder + "/bench_ome";

    acquisition::RecordingOptions options;
    options.writeOmeTiff = true;
    options.acquisition = {{"bitsPerPixel", "8"}};
    std::ostringstream report;
    const std::string plainName = folder + "/bench_ome_plain.bin";
    const auto [ours, plain] =
        bench::recordingFilesAgainstWrite(base, options, sequence, acquisition::omeTiffFileName(base), plainName,
                                          reinterpret_cast<const char *>(buffer.get()), bytes, report);
    // Success is read from the wording of the report, so a change to that message must be made
    // here too.
    const bool written = report.str().find("Wrote OME-TIFF") != std::string::npos;

    std::printf("OME-TIFF, %u frames of 8 bits, %.0f MiB of pixels, best of 3, into %s%s\n", frames,
                bytes / double(MiB), folder.c_str(), written ? "" : " (NOT WRITTEN)");
    std::printf("  RecordingFiles, OME-TIFF:    %8.1f ms  %7.0f MB/s\n", ours * 1e3, bytes / ours / 1e6);
    std::printf("  baseline write() of 1 MiB:   %8.1f ms  %7.0f MB/s\n", plain * 1e3, bytes / plain / 1e6);
    // The ratio is baseline over ours, so 1000 ms against 1250 ms just reaches 0.8. A file that
    // was not written scores 0 and misses the goal, however short its time.
    bench::addTarget("ome_tiff", written ? plain / ours : 0.0, ">=0.8");
}
