// A recording's memory: its size, what the system can give (/proc/meminfo,
// the memory cgroup, the process's limits), the buffer, and the ring a
// recording streamed to disk gets from memory, camera and disk.
#include "recordingmemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

TEST(RecordingMemory, BytesOfARecording)
{
    EXPECT_EQ(acquisition::recordingWords(1, 16385), 16386u);
    EXPECT_EQ(acquisition::recordingBytes(1000, 32769), 4u * (1000u * 32769u + 1));
    // The largest recording the form allows does not wrap.
    EXPECT_EQ(acquisition::recordingBytes(1000000, 32770), 4ull * (1000000ull * 32770ull + 1));
}

TEST(RecordingMemory, FitsOnlyWhenAvailable)
{
    EXPECT_TRUE(acquisition::recordingFits(1000, 1000));
    EXPECT_TRUE(acquisition::recordingFits(0, 0));
    EXPECT_FALSE(acquisition::recordingFits(1001, 1000));
    EXPECT_FALSE(acquisition::recordingFits(131076004ull * 1000, 8ull << 30));
}

TEST(RecordingMemory, MemAvailableFromMeminfo)
{
    struct Case {
        const char *text;
        std::optional<uint64_t> bytes;
    };
    const Case cases[] = {
        {"MemTotal:       24683756 kB\nMemFree:        24087336 kB\nMemAvailable:   24258740 kB\n"
         "Buffers:           12340 kB\n",
         24258740ull * 1024},
        {"MemAvailable: 0 kB\n", 0},
        {"MemTotal: 100 kB\nMemFree: 50 kB\n", std::nullopt},
        {"MemAvailable: lots\n", std::nullopt},
        {"", std::nullopt},
        {"XMemAvailable: 5 kB\n", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(acquisition::parseMemAvailable(c.text), c.bytes) << c.text;
}

TEST(RecordingMemory, RoomUnderAMemoryCgroup)
{
    struct Case {
        const char *limit, *usage, *stat;
        std::optional<uint64_t> room;
    };
    const Case cases[] = {
        {"max\n", "1000\n", "", std::nullopt},
        {"4000\n", "1000\n", "", 3000},
        {"4000\n", "5000\n", "", 0},
        // Page cache in the usage is given back before anything is killed (v2, v1).
        {"4000\n", "3500\n", "anon 1000\nfile 2500\nfile_mapped 100\n", 3000},
        {"4000\n", "3500\n", "cache 2000\nrss 1000\ntotal_cache 2500\n", 3000},
        {"9223372036854771712\n", "390987776\n", "total_cache 0\n", 9223372036854771712ull - 390987776},
        {"", "1000\n", "", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(acquisition::cgroupRoom(c.limit, c.usage, c.stat), c.room) << c.limit << " " << c.usage;
}

TEST(RecordingMemory, AvailableMemoryIsBoundedByTheMachine)
{
    std::ifstream meminfo("/proc/meminfo");
    std::ostringstream text;
    text << meminfo.rdbuf();
    const auto machine = acquisition::parseMemAvailable(text.str());
    ASSERT_TRUE(machine);
    const auto available = acquisition::availableMemory();
    ASSERT_TRUE(available);
    EXPECT_LE(*available, *machine);
    EXPECT_GT(*available, 0u);
}

TEST(RecordingMemory, BufferIsAllocatedAndWritable)
{
    const uint64_t words = acquisition::recordingWords(3, 16385);
    auto buffer = acquisition::allocateRecordingBuffer(words);
    ASSERT_TRUE(buffer);
    buffer[0] = 1;
    buffer[words - 1] = 2;
    EXPECT_EQ(buffer[0] + buffer[words - 1], 3u);
    EXPECT_FALSE(acquisition::allocateRecordingBuffer(SIZE_MAX / 2));
}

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
        {"fits", 900 * MiB, 900 * MiB, 1000 * MiB, 0, 400e6, {}, false, acquisition::defaultRingBytes, 900 * MiB},
        // Longer than memory, the disk faster than the camera: the default ring.
        {"fastDisk", 4000 * MiB, 4000 * MiB, 1000 * MiB, 0, 400e6, 800e6, true, acquisition::defaultRingBytes, 1000 * MiB},
        // The disk at half the camera's rate: half the recording waits, and
        // more than memory holds when it is longer.
        {"halfRate", 1000 * MiB, 1000 * MiB, 800 * MiB, 0, 400e6, 200e6, true, 614 * MiB, 800 * MiB},
        {"halfRateLonger", 2000 * MiB, 2000 * MiB, 1000 * MiB, 0, 400e6, 200e6, true, 0, 0},
        {"slightlySlow", 2000 * MiB, 2000 * MiB, 1000 * MiB, 0, 400e6, 360e6, true, 284 * MiB, 1000 * MiB},
        // Only the header table goes to disk: a slow disk keeps up with it.
        {"headersOnly", 4000 * MiB, 4000 * MiB / 4096, 1000 * MiB, 0, 400e6, 1e6, true, acquisition::defaultRingBytes, 1000 * MiB},
        // Nothing goes to disk while the frames arrive.
        {"noFiles", 4000 * MiB, 0, 1000 * MiB, 0, 400e6, {}, false, acquisition::defaultRingBytes, 4000 * MiB},
        // The disk's rate could not be measured.
        {"unmeasured", 4000 * MiB, 4000 * MiB, 1000 * MiB, 0, 400e6, {}, true, 0, 0},
        // A fixed ring is used as it is.
        {"fixed", 4000 * MiB, 4000 * MiB, 1000 * MiB, 8 * MiB, 400e6, {}, false, 8 * MiB, 8 * MiB},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        acquisition::RingInputs in;
        in.recordingBytes = c.recording;
        in.diskBytes = c.disk;
        in.available = c.available;
        in.cameraBytesPerSecond = c.camera;
        in.diskBytesPerSecond = c.diskRate;
        in.fixedRing = c.fixed;
        in.folder = "/data";
        EXPECT_EQ(acquisition::ringNeedsDiskRate(in), c.needsRate);
        const acquisition::RingDecision d = acquisition::planRing(in);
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
    acquisition::RingInputs in;
    in.recordingBytes = 1500 * MiB;
    in.diskBytes = 1500 * MiB;
    in.available = 1000 * MiB;
    in.cameraBytesPerSecond = 400 * double(MiB);
    in.diskBytesPerSecond = 100 * double(MiB);
    in.folder = "/data";
    EXPECT_EQ(acquisition::planRing(in).refusal,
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
        acquisition::RingInputs in;
        in.recordingBytes = c.recording;
        in.diskBytes = c.recording;
        in.available = c.available;
        in.fixedRing = c.fixed;
        const acquisition::RingDecision d = acquisition::planRing(in);
        EXPECT_EQ(bool(d.plan), c.made) << c.what;
        if (d.plan) {
            EXPECT_EQ(d.plan->maxBytes, c.fixed) << c.what;
        }
    }
    acquisition::RingInputs in;
    in.recordingBytes = 4000 * MiB;
    in.available = 1000 * MiB;
    in.fixedRing = 2048 * MiB;
    EXPECT_EQ(acquisition::planRing(in).refusal, "Not enough memory for a ring of 2048.0 MB: 1000.0 MB free. Nothing recorded.");
    // Not known: as asked.
    in.available.reset();
    EXPECT_TRUE(acquisition::planRing(in).plan);
}

} // namespace
