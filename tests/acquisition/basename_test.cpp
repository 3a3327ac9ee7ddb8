// A recording's base name: the folder and the local time, and the name it
// claims when others are there already.
#include "basename.h"
#include "basenameclaim.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(BaseName, FolderSlashAndLocalTime)
{
    struct Case {
        const char *folder;
        acquisition::LocalTime time;
        const char *base;
    };
    const Case cases[] = {
        {"results", {2024, 3, 5, 14, 7, 9, 45}, "results/240305_140709045"},
        {"/data/run 1", {2009, 12, 31, 23, 59, 59, 999}, "/data/run 1/091231_235959999"},
        {"", {2100, 1, 1, 0, 0, 0, 0}, "/000101_000000000"},
        {"a/", {2026, 10, 2, 9, 30, 5, 7}, "a//261002_093005007"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(acquisition::baseName(c.folder, c.time), c.base);
}

// The name a recording takes when others are there already: any file of a
// recording or a scan under a name takes it, whichever files the new one
// writes; the files it writes are made under the name it gets.
TEST(BaseName, ClaimTakesTheFirstFreeName)
{
    const acquisition::LocalTime time{2026, 12, 16, 9, 30, 5, 42};
    struct Case {
        const char *what;
        std::vector<std::string> there; // files in the folder before
        bool sequence, headers;         // what the new recording writes
        const char *suffix;             // of the name it gets
    };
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
        const std::string first = acquisition::baseName(dir.path(), time);
        for (const std::string &suffix : c.there)
            std::ofstream(first + suffix) << "earlier";
        acquisition::RecordingOptions options;
        options.writeSequence = c.sequence;
        options.writeHeader = c.headers;
        const acquisition::ClaimedBaseName claimed = acquisition::claimBaseName(dir.path(), time, options);
        EXPECT_EQ(claimed.baseName, first + c.suffix) << c.what;
        EXPECT_EQ(claimed.firstChoice, first) << c.what;
        EXPECT_EQ(claimed.renamed(), *c.suffix != 0) << c.what;
        EXPECT_EQ(std::filesystem::exists(acquisition::sequenceFileName(claimed.baseName)), c.sequence) << c.what;
        EXPECT_EQ(std::filesystem::exists(acquisition::headersFileName(claimed.baseName)), c.headers) << c.what;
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
    const acquisition::LocalTime time{2026, 12, 16, 9, 30, 5, 42};
    acquisition::RecordingOptions headersOnly;
    headersOnly.writeHeader = true;
    acquisition::RecordingOptions settingsOnly;
    settingsOnly.writeSettings = true;
    const std::string a = acquisition::claimBaseName(dir.path(), time, headersOnly).baseName;
    const std::string b = acquisition::claimBaseName(dir.path(), time, settingsOnly).baseName;
    const std::string c = acquisition::claimBaseName(dir.path(), time, headersOnly).baseName;
    EXPECT_EQ(b, a + "-2");
    EXPECT_EQ(c, a + "-3");
    // A recording that writes nothing makes no file and takes no name.
    const std::string none = acquisition::claimBaseName(dir.path(), time, acquisition::RecordingOptions{}).baseName;
    EXPECT_EQ(none, a + "-4");
    EXPECT_EQ(acquisition::claimBaseName(dir.path(), time, acquisition::RecordingOptions{}).baseName, none);
}

TEST(BaseName, NowIsAValidLocalTime)
{
    const acquisition::LocalTime now = acquisition::localTimeNow();
    EXPECT_GE(now.year, 2020);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12);
    EXPECT_TRUE(now.day >= 1 && now.day <= 31);
    EXPECT_TRUE(now.hour >= 0 && now.hour <= 23);
    EXPECT_TRUE(now.millisecond >= 0 && now.millisecond <= 999);
    EXPECT_EQ(acquisition::timeStamp(now).size(), 16u);
}

} // namespace
