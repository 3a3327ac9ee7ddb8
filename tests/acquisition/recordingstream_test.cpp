// The pieces of a recording streamed to disk: the ring of whole-frame
// buffers; an OME-TIFF described again when its frames are known.
// (The ring's plan: recordingmemory_test; the frame-number watch across
// runs: framenumbers_test.)
#include "recordingfiles.h"
#include "recordingmemory.h"
#include "recordingstream.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

namespace {

// The words of `frames` frames of 8 bits numbered from `first`, and the trailing word.
std::vector<uint32_t> stream(uint32_t frames, uint32_t first)
{
    const uint32_t words = acquisition::frameWordsFor(8, false);
    std::vector<uint32_t> out(size_t(frames) * words + 1);
    for (uint32_t f = 0; f < frames; ++f) {
        out[size_t(f) * words] = first + f;
        for (uint32_t k = 1; k < words; ++k)
            out[size_t(f) * words + k] = f * 7919u + k;
    }
    out.back() = 0xFEEDu;
    return out;
}

// Pours bytes into the ring in pieces of `piece` bytes, as USB transfers
// would; returns how many found room.
size_t pour(acquisition::FrameRing &ring, const std::vector<uint32_t> &words, size_t piece)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(words.data());
    const size_t total = words.size() * 4;
    size_t done = 0;
    while (done < total) {
        const acquisition::FrameRing::Room room = ring.room();
        if (room.bytes == 0)
            break;
        const size_t n = std::min({room.bytes, piece, total - done});
        std::memcpy(room.data, bytes + done, n);
        ring.filled(n);
        done += n;
    }
    return done;
}

TEST(FrameRing, HandsOverWholeFramesInOrderAndSaysWhenFull)
{
    const uint32_t words = acquisition::frameWordsFor(8, false);
    const size_t frameBytes = size_t(words) * 4;
    const std::vector<uint32_t> data = stream(10, 100);
    struct Case {
        const char *name;
        uint64_t ringBytes;
        bool full;
        size_t frames; // handed over
    } cases[] = {
        {"holdsAll", 16 * frameBytes, false, 10},
        {"fourFrames", 4 * frameBytes, true, 4},
        {"lessThanTwoFrames", frameBytes, true, 2}, // never fewer than two buffers
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        acquisition::FrameRing ring(words, 10, c.ringBytes, c.ringBytes);
        ASSERT_TRUE(ring.allocated());
        // Odd pieces: frames straddle them.
        const size_t poured = pour(ring, data, 8000);
        EXPECT_EQ(ring.overflowed(), c.full);
        EXPECT_EQ(poured == data.size() * 4, !c.full);
        EXPECT_EQ(ring.framesPlaced(), c.frames);
        ring.finish();
        std::vector<uint32_t> seen;
        acquisition::FrameRing::Run run;
        size_t frames = 0;
        while (ring.next(run)) {
            seen.insert(seen.end(), run.words, run.words + run.frames * words);
            frames += run.frames;
            ring.release();
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), data.begin()));
        EXPECT_LE(ring.allocatedBytes(), std::max<uint64_t>(c.ringBytes, 2 * frameBytes));
    }
}

TEST(FrameRing, ARingAsLargeAsTheRecordingHoldsAllOfIt)
{
    // 16-bit frames: 31 to a buffer, and 100 frames fill four buffers but
    // the last only in part.
    const uint32_t words = acquisition::frameWordsFor(16, false);
    const uint64_t bytes = acquisition::recordingBytes(100, words);
    acquisition::FrameRing ring(words, 100, bytes, bytes);
    std::vector<uint32_t> data(size_t(100) * words + 1, 7);
    EXPECT_EQ(pour(ring, data, 8192), data.size() * 4);
    EXPECT_FALSE(ring.overflowed());
    EXPECT_EQ(ring.framesPlaced(), 100u);
}

TEST(FrameRing, ARingThatMayGrowHasBuffersReadyBeforeTheyAreNeeded)
{
    // Buffers of ten 8-bit frames, four at most; one allocated at first.
    const uint32_t words = acquisition::frameWordsFor(8, false);
    const uint64_t chunk = 10 * uint64_t(words) * 4;
    acquisition::FrameRing ring(words, 100, chunk, 4 * chunk);
    ASSERT_EQ(ring.chunkBytes(), chunk);
    // Nothing poured yet: the growing thread readies the rest on its own.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ring.allocatedBytes() < 4 * chunk && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    EXPECT_EQ(ring.allocatedBytes(), 4 * chunk);
    // And never more than the ring may hold.
    std::vector<uint32_t> data = stream(100, 1);
    EXPECT_LT(pour(ring, data, 8192), data.size() * 4);
    EXPECT_TRUE(ring.overflowed());
    EXPECT_EQ(ring.framesPlaced(), 40u);
    EXPECT_EQ(ring.allocatedBytes(), 4 * chunk);
}

TEST(FrameRing, APartOfAFrameAtTheEndIsDropped)
{
    const uint32_t words = acquisition::frameWordsFor(8, false);
    const std::vector<uint32_t> data = stream(3, 1);
    acquisition::FrameRing ring(words, 3, 1 << 20, 1 << 20);
    std::vector<uint32_t> cut(data.begin(), data.begin() + words + words / 2);
    pour(ring, cut, 4096);
    ring.finish();
    acquisition::FrameRing::Run run;
    ASSERT_TRUE(ring.next(run));
    EXPECT_EQ(run.frames, 1u);
    ring.release();
    EXPECT_FALSE(ring.next(run));
}

TEST(StreamedFiles, AStreamWithoutFramesLeavesNoOmeTiffAndRemovedFilesAreGone)
{
    TempDir dir;
    const uint32_t words = acquisition::frameWordsFor(8, false);
    acquisition::RecordingOptions options;
    options.writeSequence = options.writeHeader = options.writeSettings = options.writeOmeTiff = true;
    {
        acquisition::RecordingFiles files(dir.path() + "/empty", options);
        std::ostringstream out;
        files.open(out);
        files.beginStream(5, words);
        files.endStream();
        files.close(out);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/empty.ome.tif")) << out.str();
    }
    {
        acquisition::RecordingFiles files(dir.path() + "/gone", options);
        std::ostringstream out;
        files.open(out);
        files.writeSettings("x\n", out);
        files.beginStream(5, words);
        const std::vector<uint32_t> data = stream(2, 1);
        files.appendFrames(acquisition::FrameSequence(data.data(), int64_t(data.size()), words));
        files.removeFiles();
        for (const char *suffix : {"_sequence.bin", "_headers.csv", "_settings.txt", ".ome.tif"})
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/gone" + suffix)) << suffix;
    }
}

} // namespace
