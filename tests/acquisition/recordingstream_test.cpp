// The pieces of a recording streamed to disk: the ring's plan from memory,
// camera and disk; the ring of whole-frame buffers; the frame-number watch
// across runs; an OME-TIFF described again when its frames are known.
#include "recording.h"
#include "recordingfiles.h"
#include "recordingstream.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

struct PlanCase {
    const char *name;
    uint64_t recording, disk, available, fixed;
    double camera;
    std::optional<double> diskRate;
    bool needsRate;
    uint64_t initial, max; // 0, 0: refused
};

TEST(RingPlan, FollowsMemoryCameraAndDisk)
{
    const PlanCase cases[] = {
        // Memory holds it: a small recording's ring is the recording, a
        // larger one starts at the default and may grow to the whole.
        {"small", 10 * MiB, 10 * MiB, 1000 * MiB, 0, 400e6, {}, false, 10 * MiB, 10 * MiB},
        {"fits", 900 * MiB, 900 * MiB, 1000 * MiB, 0, 400e6, {}, false, acq::defaultRingBytes, 900 * MiB},
        // Longer than memory, the disk faster than the camera: the default ring.
        {"fastDisk", 4000 * MiB, 4000 * MiB, 1000 * MiB, 0, 400e6, 800e6, true, acq::defaultRingBytes, 1000 * MiB},
        // The disk at half the camera's rate: half the recording waits, and
        // more than memory holds when it is longer.
        {"halfRate", 1000 * MiB, 1000 * MiB, 800 * MiB, 0, 400e6, 200e6, true, 614 * MiB, 800 * MiB},
        {"halfRateLonger", 2000 * MiB, 2000 * MiB, 1000 * MiB, 0, 400e6, 200e6, true, 0, 0},
        {"slightlySlow", 2000 * MiB, 2000 * MiB, 1000 * MiB, 0, 400e6, 360e6, true, 284 * MiB, 1000 * MiB},
        // Only the header table goes to disk: a slow disk keeps up with it.
        {"headersOnly", 4000 * MiB, 4000 * MiB / 4096, 1000 * MiB, 0, 400e6, 1e6, true, acq::defaultRingBytes, 1000 * MiB},
        // Nothing goes to disk while the frames arrive.
        {"noFiles", 4000 * MiB, 0, 1000 * MiB, 0, 400e6, {}, false, acq::defaultRingBytes, 4000 * MiB},
        // The disk's rate could not be measured.
        {"unmeasured", 4000 * MiB, 4000 * MiB, 1000 * MiB, 0, 400e6, {}, true, 0, 0},
        // A fixed ring is used as it is.
        {"fixed", 4000 * MiB, 4000 * MiB, 1000 * MiB, 8 * MiB, 400e6, {}, false, 8 * MiB, 8 * MiB},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        acq::RingInputs in;
        in.recordingBytes = c.recording;
        in.diskBytes = c.disk;
        in.available = c.available;
        in.cameraBytesPerSecond = c.camera;
        in.diskBytesPerSecond = c.diskRate;
        in.fixedRing = c.fixed;
        in.folder = "/data";
        EXPECT_EQ(acq::ringNeedsDiskRate(in), c.needsRate);
        const acq::RingDecision d = acq::planRing(in);
        if (c.max == 0) {
            ASSERT_FALSE(d.plan);
            EXPECT_EQ(d.refusal.rfind("Not enough memory for this recording: ", 0), 0u) << d.refusal;
            EXPECT_NE(d.refusal.find(" MB free, and "), std::string::npos) << d.refusal;
            const std::string end = ". Nothing recorded.";
            EXPECT_EQ(d.refusal.substr(d.refusal.size() - end.size()), end) << d.refusal;
            continue;
        }
        ASSERT_TRUE(d.plan) << d.refusal;
        // Within a MiB: the margin is a tenth of what waits and 64 MB.
        EXPECT_NEAR(double(d.plan->initialBytes), double(c.initial), double(MiB)) << d.plan->initialBytes;
        EXPECT_EQ(d.plan->maxBytes, c.max);
    }
}

TEST(RingPlan, RefusalNamesTheFigures)
{
    acq::RingInputs in;
    in.recordingBytes = 1500 * MiB;
    in.diskBytes = 1500 * MiB;
    in.available = 1000 * MiB;
    in.cameraBytesPerSecond = 400 * double(MiB);
    in.diskBytesPerSecond = 100 * double(MiB);
    in.folder = "/data";
    EXPECT_EQ(acq::planRing(in).refusal,
              "Not enough memory for this recording: 1500.0 MB to record, 1000.0 MB free, and the disk cannot keep "
              "up: the camera sends 400.0 MB/s, /data takes 100.0 MB/s, so 1125.0 MB would wait in memory. Nothing "
              "recorded.");
}

// A ring asked for on the command line is touched page by page before the
// camera starts: one the memory cannot back is refused, with the figures,
// and only as much of it counts as the recording can fill.
TEST(RingPlan, AFixedRingMustFitInTheFreeMemory)
{
    struct Case {
        const char *what;
        uint64_t fixed, recording, available;
        bool made;
    };
    const Case cases[] = {
        {"within the free memory", 64 * MiB, 4000 * MiB, 1000 * MiB, true},
        {"all of the free memory", 1000 * MiB, 4000 * MiB, 1000 * MiB, true},
        {"beyond the free memory", 1001 * MiB, 4000 * MiB, 1000 * MiB, false},
        {"beyond it, for a recording that fits", 4000 * MiB, 10 * MiB, 1000 * MiB, true},
    };
    for (const Case &c : cases) {
        acq::RingInputs in;
        in.recordingBytes = c.recording;
        in.diskBytes = c.recording;
        in.available = c.available;
        in.fixedRing = c.fixed;
        const acq::RingDecision d = acq::planRing(in);
        EXPECT_EQ(bool(d.plan), c.made) << c.what;
        if (d.plan) {
            EXPECT_EQ(d.plan->maxBytes, c.fixed) << c.what;
        }
    }
    acq::RingInputs in;
    in.recordingBytes = 4000 * MiB;
    in.available = 1000 * MiB;
    in.fixedRing = 2048 * MiB;
    EXPECT_EQ(acq::planRing(in).refusal, "Not enough memory for a ring of 2048.0 MB: 1000.0 MB free. Nothing recorded.");
    // Not known: as asked.
    in.available.reset();
    EXPECT_TRUE(acq::planRing(in).plan);
}

// The words of `frames` frames of 8 bits numbered from `first`, and the trailing word.
std::vector<uint32_t> stream(uint32_t frames, uint32_t first)
{
    const uint32_t words = acq::frameWordsFor(8, false);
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
size_t pour(acq::FrameRing &ring, const std::vector<uint32_t> &words, size_t piece)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(words.data());
    const size_t total = words.size() * 4;
    size_t done = 0;
    while (done < total) {
        const acq::FrameRing::Room room = ring.room();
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
    const uint32_t words = acq::frameWordsFor(8, false);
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
        acq::FrameRing ring(words, 10, c.ringBytes, c.ringBytes);
        ASSERT_TRUE(ring.allocated());
        // Odd pieces: frames straddle them.
        const size_t poured = pour(ring, data, 8000);
        EXPECT_EQ(ring.overflowed(), c.full);
        EXPECT_EQ(poured == data.size() * 4, !c.full);
        EXPECT_EQ(ring.framesPlaced(), c.frames);
        ring.finish();
        std::vector<uint32_t> seen;
        acq::FrameRing::Run run;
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
    const uint32_t words = acq::frameWordsFor(16, false);
    const uint64_t bytes = acq::recordingBytes(100, words);
    acq::FrameRing ring(words, 100, bytes, bytes);
    std::vector<uint32_t> data(size_t(100) * words + 1, 7);
    EXPECT_EQ(pour(ring, data, 8192), data.size() * 4);
    EXPECT_FALSE(ring.overflowed());
    EXPECT_EQ(ring.framesPlaced(), 100u);
}

TEST(FrameRing, ARingThatMayGrowHasBuffersReadyBeforeTheyAreNeeded)
{
    // Buffers of ten 8-bit frames, four at most; one allocated at first.
    const uint32_t words = acq::frameWordsFor(8, false);
    const uint64_t chunk = 10 * uint64_t(words) * 4;
    acq::FrameRing ring(words, 100, chunk, 4 * chunk);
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
    const uint32_t words = acq::frameWordsFor(8, false);
    const std::vector<uint32_t> data = stream(3, 1);
    acq::FrameRing ring(words, 3, 1 << 20, 1 << 20);
    std::vector<uint32_t> cut(data.begin(), data.begin() + words + words / 2);
    pour(ring, cut, 4096);
    ring.finish();
    acq::FrameRing::Run run;
    ASSERT_TRUE(ring.next(run));
    EXPECT_EQ(run.frames, 1u);
    ring.release();
    EXPECT_FALSE(ring.next(run));
}

TEST(FrameNumberWatch, RunsCountAsOneSequence)
{
    const uint32_t words = acq::frameWordsFor(8, false);
    std::vector<uint32_t> all = stream(6, 10);
    all[size_t(4) * words] = 99; // the fifth frame's number jumps
    acq::FrameNumberWatch watch;
    // Runs of two frames: the break sits inside the third run, the join of
    // the runs is checked too.
    for (size_t f = 0; f < 6; f += 2)
        watch.add(acq::FrameSequence(all.data() + f * words, int64_t(2) * words, words));
    const auto b = watch.result();
    const auto whole = acq::frameNumberBreak(acq::FrameSequence(all.data(), int64_t(6) * words, words));
    ASSERT_TRUE(b && whole);
    EXPECT_EQ(b->after, whole->after);
    EXPECT_EQ(b->after, 4u);
    EXPECT_EQ(b->number, 13u);
    EXPECT_EQ(b->next, 99u);
    EXPECT_EQ(b->breaks, 2u); // 13 → 99, 99 → 15

    acq::FrameNumberWatch clean;
    const std::vector<uint32_t> good = stream(4, 7);
    clean.add(acq::FrameSequence(good.data(), int64_t(2) * words, words));
    clean.add(acq::FrameSequence(good.data() + 2 * words, int64_t(2) * words, words));
    EXPECT_FALSE(clean.result());
}

TEST(StreamedFiles, AStreamWithoutFramesLeavesNoOmeTiffAndRemovedFilesAreGone)
{
    TempDir dir;
    const uint32_t words = acq::frameWordsFor(8, false);
    acq::RecordingOptions options;
    options.writeSequence = options.writeHeader = options.writeSettings = options.writeOmeTiff = true;
    {
        acq::RecordingFiles files(dir.path() + "/empty", options);
        std::ostringstream out;
        files.open(out);
        files.beginStream(5, words);
        files.endStream();
        files.close(out);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/empty.ome.tif")) << out.str();
    }
    {
        acq::RecordingFiles files(dir.path() + "/gone", options);
        std::ostringstream out;
        files.open(out);
        files.writeSettings("x\n", out);
        files.beginStream(5, words);
        const std::vector<uint32_t> data = stream(2, 1);
        files.appendFrames(acq::FrameSequence(data.data(), int64_t(data.size()), words));
        files.removeFiles();
        for (const char *suffix : {"_sequence.bin", "_headers.csv", "_settings.txt", ".ome.tif"})
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/gone" + suffix)) << suffix;
    }
}

} // namespace
