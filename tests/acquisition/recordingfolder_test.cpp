// The folder a recording's files go into: the reasons it cannot take them,
// and its disk's write rate, both leaving nothing behind in it.
// (What the files take and a folder short of room: tests/engine's
// FolderChecks.)
#include "recordingfolder.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

TEST(RecordingFolder, ProblemsNameTheFolderAndStopTheRecording)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::ofstream(dir.path() + "/plain") << "a file";
    struct Case {
        const char *what;
        std::string folder;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {"a folder that can take them", dir.path(), std::nullopt},
        {"a file, not a folder", dir.path() + "/plain", dir.path() + "/plain is not a folder. Nothing recorded."},
        {"a folder that is not there", dir.path() + "/none",
         "Folder " + dir.path() + "/none does not exist (No such file or directory). Nothing recorded."},
        {"a name with a NUL byte", dir.path() + std::string("\0/x", 3),
         std::string("The folder name holds a NUL byte. Nothing recorded.")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(acquisition::folderProblem(c.folder, 1), c.problem) << c.what;
    // The probe file of the write check is gone again.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(RecordingFolder, WriteRateIsMeasuredWithoutALeftover)
{
    TempDir dir;
    const std::optional<double> rate = acquisition::measureWriteRate(dir.path(), uint64_t(8) << 20);
    ASSERT_TRUE(rate);
    EXPECT_GT(*rate, 0.0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_FALSE(acquisition::measureWriteRate(dir.path() + "/none", 1 << 20));
}

} // namespace
