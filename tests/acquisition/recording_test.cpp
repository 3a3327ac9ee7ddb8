// A recording's memory check, its base name and its messages.
#include "basename.h"
#include "recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <locale>
#include <sstream>

namespace {

TEST(BaseName, FolderSlashAndLocalTime)
{
    struct Case {
        const char *folder;
        acq::LocalTime time;
        const char *base;
    };
    const Case cases[] = {
        {"results", {2024, 3, 5, 14, 7, 9, 45}, "results/240305_140709045"},
        {"/data/run 1", {2009, 12, 31, 23, 59, 59, 999}, "/data/run 1/091231_235959999"},
        {"", {2100, 1, 1, 0, 0, 0, 0}, "/000101_000000000"},
        {"a/", {2026, 10, 2, 9, 30, 5, 7}, "a//261002_093005007"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(acq::baseName(c.folder, c.time), c.base);
}

TEST(BaseName, NowIsAValidLocalTime)
{
    const acq::LocalTime now = acq::localTimeNow();
    EXPECT_GE(now.year, 2020);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12);
    EXPECT_TRUE(now.day >= 1 && now.day <= 31);
    EXPECT_TRUE(now.hour >= 0 && now.hour <= 23);
    EXPECT_TRUE(now.millisecond >= 0 && now.millisecond <= 999);
    EXPECT_EQ(acq::timeStamp(now).size(), 16u);
}

TEST(RecordingMemory, BytesOfARecording)
{
    EXPECT_EQ(acq::recordingWords(1, 16385), 16386u);
    EXPECT_EQ(acq::recordingBytes(1000, 32769), 4u * (1000u * 32769u + 1));
    // The largest recording the form allows does not wrap.
    EXPECT_EQ(acq::recordingBytes(1000000, 32770), 4ull * (1000000ull * 32770ull + 1));
}

TEST(RecordingMemory, FitsOnlyWhenAvailable)
{
    EXPECT_TRUE(acq::recordingFits(1000, 1000));
    EXPECT_TRUE(acq::recordingFits(0, 0));
    EXPECT_FALSE(acq::recordingFits(1001, 1000));
    EXPECT_FALSE(acq::recordingFits(131076004ull * 1000, 8ull << 30));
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
        EXPECT_EQ(acq::parseMemAvailable(c.text), c.bytes) << c.text;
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
        EXPECT_EQ(acq::cgroupRoom(c.limit, c.usage, c.stat), c.room) << c.limit << " " << c.usage;
}

TEST(RecordingMemory, AvailableMemoryIsBoundedByTheMachine)
{
    std::ifstream meminfo("/proc/meminfo");
    std::ostringstream text;
    text << meminfo.rdbuf();
    const auto machine = acq::parseMemAvailable(text.str());
    ASSERT_TRUE(machine);
    const auto available = acq::availableMemory();
    ASSERT_TRUE(available);
    EXPECT_LE(*available, *machine);
    EXPECT_GT(*available, 0u);
}

TEST(RecordingMemory, ShortageText)
{
    EXPECT_EQ(acq::memoryShortText(131076004ull * 1000, 3ull << 30),
              "Not enough memory for this recording: 125003.8 MB needed, 3072.0 MB free.");
}

TEST(RecordingMemory, BufferIsAllocatedAndWritable)
{
    const uint64_t words = acq::recordingWords(3, 16385);
    auto buffer = acq::allocateRecordingBuffer(words);
    ASSERT_TRUE(buffer);
    buffer[0] = 1;
    buffer[words - 1] = 2;
    EXPECT_EQ(buffer[0] + buffer[words - 1], 3u);
    EXPECT_FALSE(acq::allocateRecordingBuffer(SIZE_MAX / 2));
}

struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(RecordingMessages, NumbersDoNotFollowTheDesktopLanguage)
{
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    const std::string received = acq::receivedLine(204901);
    const std::string shortage = acq::memoryShortText(3ull << 20, 1ull << 19);
    std::locale::global(previous);
    EXPECT_EQ(received, "800.395k of memory bytes received");
    EXPECT_EQ(shortage, "Not enough memory for this recording: 3.0 MB needed, 0.5 MB free.");
}

TEST(RecordingMessages, ReceivedAmountInKiB)
{
    EXPECT_EQ(acq::receivedLine(204901), "800.395k of memory bytes received");
    EXPECT_EQ(acq::receivedLine(0), "0k of memory bytes received");
    EXPECT_EQ(acq::receivedLine(16386), "64.0078k of memory bytes received");
    EXPECT_EQ(acq::framesReceivedText(0), "0 frames received.");
    EXPECT_EQ(acq::framesReceivedText(1000000), "1000000 frames received.");
}

} // namespace
