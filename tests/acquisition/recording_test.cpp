// A recording's memory check, its base name and its messages.
#include "basename.h"
#include "basenameclaim.h"
#include "recording.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks what is settled before a recording starts and what is said about it afterwards. A folder
// and a local time give a base name, and claimBaseName moves on to -2, -3 and so forth by looking
// at the files present, then creates the chosen files to hold the name. The memory tests follow
// the size from frames to words to bytes, then compare it with what the machine and its cgroup
// leave free. The message tests fix the exact wording and number format. Apart from the files on
// disk, one claim knows nothing of another.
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

// The name a recording takes when others are there already: any file of a
// recording or a scan under a name takes it, whichever files the new one
// writes; the files it writes are made under the name it gets.
TEST(BaseName, ClaimTakesTheFirstFreeName)
{
    const acq::LocalTime time{2026, 12, 16, 9, 30, 5, 42};
    struct Case {
        const char *what;
        std::vector<std::string> there; // files in the folder before
        bool sequence, headers;         // what the new recording writes
        const char *suffix;             // of the name it gets
    };
    // The last case keeps the first name: "-20_sequence.bin" belongs to another name that merely
    // begins with "-2", and "_x.txt" is not a file a recording writes. With two names taken by
    // different kinds of file, the count goes on to -3.
    const Case cases[] = {
        {"an empty folder", {}, true, true, ""},
        {"its own kind of file there", {"_sequence.bin"}, true, false, "-2"},
        {"another kind of file there", {"_headers.csv"}, true, false, "-2"},
        {"a scan's manifest there", {"_flim.json"}, false, true, "-2"},
        {"an OME-TIFF there", {".ome.tif"}, true, true, "-2"},
        {"two names taken", {"_settings.txt", "-2_flim.ome.tif"}, true, true, "-3"},
        {"a name that only starts the same", {"-20_sequence.bin", "_x.txt"}, true, true, ""},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string first = acq::baseName(dir.path(), time);
        // The unnamed stream closes at the end of the statement, so the text is on disk before the
        // claim looks at the folder.
        for (const std::string &suffix : c.there)
            std::ofstream(first + suffix) << "earlier";
        acq::RecordingOptions options;
        options.writeSequence = c.sequence;
        options.writeHeader = c.headers;
        const acq::ClaimedBaseName claimed = acq::claimBaseName(dir.path(), time, options);
        EXPECT_EQ(claimed.baseName, first + c.suffix) << c.what;
        EXPECT_EQ(claimed.firstChoice, first) << c.what;
        // A first character other than the terminating zero means a suffix was added, which is
        // what renamed() must report.
        EXPECT_EQ(claimed.renamed(), *c.suffix != 0) << c.what;
        // No recording has been opened here, so a file found under the claimed name was made by
        // the claim itself. These files are the reservation, and a file the options leave out must
        // not appear.
        EXPECT_EQ(std::filesystem::exists(acq::sequenceFileName(claimed.baseName)), c.sequence) << c.what;
        EXPECT_EQ(std::filesystem::exists(acq::headersFileName(claimed.baseName)), c.headers) << c.what;
        // What was there is untouched.
        for (const std::string &suffix : c.there) {
            std::ifstream in(first + suffix);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier") << c.what << suffix;
        }
    }
}

// Recordings that start in the same millisecond, one after the other, each
// get a name of their own as long as they write a file.
TEST(BaseName, ClaimsInTheSameMillisecondDiffer)
{
    TempDir dir;
    const acq::LocalTime time{2026, 12, 16, 9, 30, 5, 42};
    acq::RecordingOptions headersOnly;
    headersOnly.writeHeader = true;
    acq::RecordingOptions settingsOnly;
    settingsOnly.writeSettings = true;
    const std::string a = acq::claimBaseName(dir.path(), time, headersOnly).baseName;
    const std::string b = acq::claimBaseName(dir.path(), time, settingsOnly).baseName;
    const std::string c = acq::claimBaseName(dir.path(), time, headersOnly).baseName;
    // The second claim writes only settings, yet must avoid the name held by a header table alone;
    // otherwise two recordings would share a base name.
    EXPECT_EQ(b, a + "-2");
    EXPECT_EQ(c, a + "-3");
    // A recording that writes nothing makes no file and takes no name.
    const std::string none = acq::claimBaseName(dir.path(), time, acq::RecordingOptions{}).baseName;
    EXPECT_EQ(none, a + "-4");
    // The previous claim left no file behind, so the same name is handed out again.
    EXPECT_EQ(acq::claimBaseName(dir.path(), time, acq::RecordingOptions{}).baseName, none);
}

TEST(BaseName, NowIsAValidLocalTime)
{
    const acq::LocalTime now = acq::localTimeNow();
    EXPECT_GE(now.year, 2020);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12);
    EXPECT_TRUE(now.day >= 1 && now.day <= 31);
    EXPECT_TRUE(now.hour >= 0 && now.hour <= 23);
    EXPECT_TRUE(now.millisecond >= 0 && now.millisecond <= 999);
    // Six date digits, an underscore and nine time digits make 16 characters.
    EXPECT_EQ(acq::timeStamp(now).size(), 16u);
}

TEST(RecordingMemory, BytesOfARecording)
{
    // A recording takes one word more than its frames: 1 × 16385 + 1. Four bytes a word then give
    // the sizes below.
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
    // 131076004000 bytes, about 122 GiB, against 8 GiB. Both numbers exceed 32 bits, so a narrowed
    // comparison could come out wrong.
    EXPECT_FALSE(acq::recordingFits(131076004ull * 1000, 8ull << 30));
}

TEST(RecordingMemory, MemAvailableFromMeminfo)
{
    struct Case {
        const char *text;
        std::optional<uint64_t> bytes;
    };
    // A reading of 0 must stay distinct from no reading at all. The name has to match from the
    // start of its line, hence the XMemAvailable case, and a kB counts as 1024 bytes.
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
    // Room is limit minus usage plus page cache: 4000 - 3500 + 2500 = 3000. The cache is "file" or
    // "total_cache"; adding file_mapped as well would give 3100. Usage above the limit gives 0
    // instead of wrapping, and "max" or an empty limit means no bound is known.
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
    // The assertions end the test before an empty optional is dereferenced in the comparisons
    // below.
    ASSERT_TRUE(machine);
    const auto available = acq::availableMemory();
    ASSERT_TRUE(available);
    EXPECT_LE(*available, *machine);
    EXPECT_GT(*available, 0u);
}

TEST(RecordingMemory, ShortageText)
{
    // A MB here is 1048576 bytes: 131076004000 / 1048576 is 125003.8.
    EXPECT_EQ(acq::memoryShortText(131076004ull * 1000, 3ull << 30),
              "Not enough memory for this recording: 125003.8 MB needed, 3072.0 MB free.");
}

TEST(RecordingMemory, BufferIsAllocatedAndWritable)
{
    const uint64_t words = acq::recordingWords(3, 16385);
    auto buffer = acq::allocateRecordingBuffer(words);
    ASSERT_TRUE(buffer);
    buffer[0] = 1;
    // The last index is the extra word past the three frames, so the allocation must cover it too.
    buffer[words - 1] = 2;
    EXPECT_EQ(buffer[0] + buffer[words - 1], 3u);
    // A request that cannot be met has to come back as an empty buffer; an exception would fail
    // the test.
    EXPECT_FALSE(acq::allocateRecordingBuffer(SIZE_MAX / 2));
}

struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(RecordingMessages, NumbersDoNotFollowTheDesktopLanguage)
{
    // The locale owns the facet and deletes it. Streams take the global locale when they are
    // constructed, so both texts are built while it is in force.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    const std::string received = acq::receivedLine(204901);
    const std::string shortage = acq::memoryShortText(3ull << 20, 1ull << 19);
    // Restored before the checks, so neither their failure output nor later tests see the comma.
    std::locale::global(previous);
    EXPECT_EQ(received, "800.395k of memory bytes received");
    EXPECT_EQ(shortage, "Not enough memory for this recording: 3.0 MB needed, 0.5 MB free.");
}

TEST(RecordingMessages, ReceivedAmountInKiB)
{
    // The argument counts four-byte words: 204901 × 4 / 1024 = 800.39453, shown with six
    // significant digits.
    EXPECT_EQ(acq::receivedLine(204901), "800.395k of memory bytes received");
    EXPECT_EQ(acq::receivedLine(0), "0k of memory bytes received");
    EXPECT_EQ(acq::receivedLine(16386), "64.0078k of memory bytes received");
    EXPECT_EQ(acq::framesReceivedText(0), "0 frames received.");
    EXPECT_EQ(acq::framesReceivedText(1000000), "1000000 frames received.");
}

} // namespace

// A scan that ends early names the step, the reason and the steps complete;
// a reason that is a sentence of its own gives up its full stop.
TEST(RecordingMessages, ScanEndedText)
{
    struct Case {
        uint32_t step, steps;
        const char *why, *text;
    };
    // step counts from 0, so it is also the number of steps complete: step 3 reads as "step 4"
    // with "steps 1 to 3 complete", and step 0 has no such clause. Only the end of the reason is
    // trimmed, including a space after the full stop; full stops inside it stay.
    const Case cases[] = {
        {0, 5, "camera not connected", "FLIM scan stopped in step 1 of 5: camera not connected."},
        {1, 5, "camera not connected", "FLIM scan stopped in step 2 of 5: camera not connected; step 1 complete."},
        {3, 5, "Not enough memory: 9.0 MB to record. Nothing recorded.",
         "FLIM scan stopped in step 4 of 5: Not enough memory: 9.0 MB to record. Nothing recorded; steps 1 to 3 "
         "complete."},
        {2, 3, "2 frames received. Not written: a_sequence.bin (No space left on device). ",
         "FLIM scan stopped in step 3 of 3: 2 frames received. Not written: a_sequence.bin (No space left on "
         "device); steps 1 to 2 complete."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(acq::scanEndedText(c.step, c.steps, c.why), c.text);
}
