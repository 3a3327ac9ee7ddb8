// Recordings whose output folder cannot take them, through the window on the
// virtual camera: a folder that is missing, is a file, is read-only or whose
// disk is full. The operator is told on the status bar which files were not
// written and why, the recording's standard-output lines name them, and
// nothing already on disk is touched.
#include "filesizelimit.h"
#include "recordingwindow.h"

#include <QDateTime>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QPushButton>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

namespace {

namespace fs = std::filesystem;

const char *const suffixes[] = {"_sequence.bin", "_headers.csv", "_settings.txt"};

// Every file of a folder with its size and a digest of its bytes, to show
// that nothing in it changed.
std::map<std::string, std::string> contentsOf(const std::string &folder)
{
    std::map<std::string, std::string> contents;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(folder, ignored)) {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = fileBytes(entry.path().string());
        uint64_t digest = 14695981039346656037ull; // FNV-1a
        for (const char c : bytes)
            digest = (digest ^ uint8_t(c)) * 1099511628211ull;
        contents[entry.path().filename().string()] = std::to_string(bytes.size()) + " bytes, " + std::to_string(digest);
    }
    return contents;
}

// Root may write into any folder: while this lives, the calling thread, and
// every thread it starts meanwhile (the window's engine, which records),
// loses that override and meets the folder's permission bits like anyone
// else. Nothing changes for an ordinary user.
class PermissionBitsApply {
public:
    PermissionBitsApply()
    {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        if (syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved, sizeof saved);
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        dropped = syscall(SYS_capset, &header, lowered) == 0;
    }
    ~PermissionBitsApply()
    {
        if (dropped)
            syscall(SYS_capset, &header, saved);
    }
    PermissionBitsApply(const PermissionBitsApply &) = delete;
    PermissionBitsApply &operator=(const PermissionBitsApply &) = delete;

private:
    __user_cap_header_struct header{};
    __user_cap_data_struct saved[2]{};
    bool dropped = false;
};

class BadFolderTest : public RecordingWindowTest {
protected:
    void SetUp() override
    {
        RecordingWindowTest::SetUp();
        varyingPixels();
        openWindow();
        setRecording(3, false, 2);
        setFiles(true, false, false, true, true);
    }

    void useFolder(const std::string &path)
    {
        widget<QLineEdit>("folderDisp")->setText(QString::fromStdString(path));
    }

    // A complete recording into the fixture's folder, whose files must
    // survive what follows.
    void recordEarlierFiles()
    {
        useFolder(folder);
        const Clicked earlier = record();
        ASSERT_EQ(earlier.lines.size(), 6u) << earlier.out;
        ASSERT_EQ(filesIn(folder).size(), 3u);
    }

    // The status bar after a recording of `frames` frames whose files under
    // `base` all failed for `reason`, in the order they were reported.
    static std::string notWrittenText(size_t frames, const std::string &base, const std::vector<std::string> &order,
                                      int reason)
    {
        const std::string name = base.substr(base.rfind('/') + 1);
        std::string text = std::to_string(frames) + " frames received. Not written: ";
        for (size_t i = 0; i < order.size(); ++i)
            text += (i ? ", " : "") + name + order[i];
        return text + " (" + std::strerror(reason) + ").";
    }
};

// ---- folders in which no file can be created --------------------------------
//
// Checked before anything goes to the camera: frames acquired into a folder
// that cannot take them would be lost.

struct UnopenableCase {
    const char *name;
    // Makes the folder in the test's directory; returns its path.
    std::function<std::string(const std::string &dir, const std::string &earlier)> make;
    // The status bar, for the folder's path.
    std::function<std::string(const std::string &folder)> status;
};

void PrintTo(const UnopenableCase &c, std::ostream *out) { *out << c.name; }

class UnopenableFolderTest : public BadFolderTest, public testing::WithParamInterface<UnopenableCase> {
protected:
    void SetUp() override
    {
        // Before the window starts its engine's thread, which inherits it.
        asAnyone = std::make_unique<PermissionBitsApply>();
        BadFolderTest::SetUp();
    }

    void TearDown() override
    {
        chmod(folder.c_str(), 0755);
        BadFolderTest::TearDown();
        asAnyone.reset();
    }

    std::unique_ptr<PermissionBitsApply> asAnyone;
};

TEST_P(UnopenableFolderTest, NothingGoesToTheCameraAndNothingOnDiskChanges)
{
    const UnopenableCase c = GetParam();
    recordEarlierFiles();
    const std::string bad = c.make(dir.path(), folder);
    const auto before = contentsOf(dir.path());
    const auto earlierFiles = contentsOf(folder);
    useFolder(bad);

    const Clicked r = record();
    EXPECT_TRUE(r.lines.empty()) << r.out;
    EXPECT_TRUE(r.commands.empty());
    EXPECT_TRUE(r.streamed.empty());
    EXPECT_EQ(statusText().toStdString(), c.status(bad));
    // Whole in the Log tab too, however narrow the status bar.
    EXPECT_TRUE(widget<QPlainTextEdit>("log")->toPlainText().endsWith(QString::fromStdString(" " + c.status(bad))))
        << widget<QPlainTextEdit>("log")->toPlainText().toStdString();
    EXPECT_EQ(contentsOf(dir.path()), before);
    EXPECT_EQ(contentsOf(folder), earlierFiles);

    // The operator picks a good folder (a read-only one made writable again)
    // and records again: all is written.
    chmod(folder.c_str(), 0755);
    useFolder(folder);
    const Clicked next = record();
    ASSERT_EQ(next.lines.size(), 6u) << next.out;
    EXPECT_TRUE(statusText().startsWith(QString::fromStdString("2 frames received. Saved in " + folder + " as ")))
        << statusText().toStdString();
    EXPECT_TRUE(fileBytes(next.lines[0] + "_sequence.bin") == next.streamed.substr(0, 2 * 65540));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnopenableFolderTest,
    testing::Values(
        UnopenableCase{"AFileNotAFolder",
                       [](const std::string &, const std::string &earlier) {
                           // The earlier recording's sequence file typed in as the folder.
                           for (const auto &entry : fs::directory_iterator(earlier))
                               if (entry.path().string().find("_sequence.bin") != std::string::npos)
                                   return entry.path().string();
                           return std::string();
                       },
                       [](const std::string &f) { return f + " is not a folder. Nothing recorded."; }},
        UnopenableCase{"ReadOnly",
                       [](const std::string &, const std::string &earlier) {
                           // The folder of the earlier recording, made read-only.
                           chmod(earlier.c_str(), 0555);
                           return earlier;
                       },
                       [](const std::string &f) {
                           return "Folder " + f + " cannot be written (" + std::strerror(EACCES) +
                                  "). Nothing recorded.";
                       }}),
    [](const testing::TestParamInfo<UnopenableCase> &info) { return std::string(info.param.name); });

// A folder that does not exist: the program's default one is made without
// asking; any other only when the operator says so.
TEST_F(BadFolderTest, AMissingFolderIsMadeOnlyWhenTheOperatorSaysSo)
{
    struct Case {
        const char *name;
        std::string folder;
        std::optional<QMessageBox::StandardButton> answer; // none: no question asked
        bool recorded;
    };
    const Case cases[] = {
        {"declined", dir.path() + "/not-made-yet", QMessageBox::No, false},
        {"accepted, parent missing too", dir.path() + "/gone/results", QMessageBox::Yes, true},
        {"the default folder", "results", std::nullopt, true},
    };
    for (const Case &c : cases) {
        useFolder(c.folder);
        bool asked = false;
        // The question is a modal dialog: answered from the event loop it runs.
        QTimer::singleShot(0, [&] {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible()) {
                    asked = true;
                    box->button(c.answer.value_or(QMessageBox::No))->click();
                }
        });
        const Clicked r = record();
        EXPECT_EQ(asked, c.answer.has_value()) << c.name;
        EXPECT_EQ(fs::is_directory(c.folder), c.recorded) << c.name;
        if (c.recorded) {
            ASSERT_EQ(r.lines.size(), 6u) << c.name << r.out;
            // The frames, and the folder the operator agreed to, made.
            EXPECT_TRUE(statusText().startsWith(QString::fromStdString("2 frames received. Saved in " +
                                                                       fs::absolute(c.folder).lexically_normal().string() + " as ")))
                << c.name << ": " << statusText().toStdString();
            EXPECT_EQ(filesIn(c.folder).size(), 3u) << c.name;
        } else {
            EXPECT_TRUE(r.commands.empty()) << c.name;
            EXPECT_EQ(statusText().toStdString(), "Folder " + c.folder + " does not exist. Nothing recorded.")
                << c.name;
        }
    }
}

// A NUL byte in the folder text (a damaged settings file can put one there)
// would end the file name early for the operating system; the recording must
// not land in the file that the part before it names.
TEST_F(BadFolderTest, FolderTextWithANulByteOverwritesNothing)
{
    recordEarlierFiles();
    const std::string victim = folder + "/keep.bin";
    {
        std::ofstream out(victim, std::ios::binary);
        out << "results of an earlier day";
    }
    const auto before = contentsOf(folder);
    useFolder(victim + std::string(1, '\0') + "/x");
    ASSERT_EQ(widget<QLineEdit>("folderDisp")->text().toStdString(), victim + std::string(1, '\0') + "/x");

    const Clicked r = record();
    EXPECT_TRUE(r.lines.empty()) << r.out;
    EXPECT_TRUE(r.commands.empty());
    EXPECT_EQ(contentsOf(folder), before);
    EXPECT_EQ(statusText(), "The folder name holds a NUL byte. Nothing recorded.");
}

struct CutCase {
    rlim_t limit;
    bool settingsFits; // the settings copy is a few hundred bytes
    bool headersFit;   // two short lines
};

void PrintTo(const CutCase &c, std::ostream *out) { *out << "limit " << c.limit; }

class CutShortTest : public BadFolderTest, public testing::WithParamInterface<CutCase> {};

TEST_P(CutShortTest, FilesCutShortAreNamedAndKeepWhatWasWritten)
{
    const CutCase c = GetParam();
    recordEarlierFiles();
    const auto earlierFiles = contentsOf(folder);

    // The recording's lines come from the log, not through a file the limit
    // would cut short as well.
    Clicked r;
    {
        FileSizeLimit limit(c.limit);
        ASSERT_TRUE(limit.applied);
        r = record();
    }
    const std::string base = r.lines.at(0);
    const std::string tooLarge = std::strerror(EFBIG);
    // A file that failed part way is cut back to the whole frames it holds,
    // and the header table to those the sequence file holds: the limit falls
    // inside the first frame, so neither keeps a frame, whether or not the
    // table's own lines fitted.
    std::vector<std::string> expectedLines = {
        base, r.lines.at(1),
        c.settingsFits ? "Wrote settings to " + base + "_settings.txt"
                       : "Could not write " + base + "_settings.txt: " + tooLarge,
        "2 frames received."};
    if (c.headersFit)
        expectedLines.push_back("Wrote headers to " + base + "_headers.csv");
    else
        expectedLines.push_back("Could not write " + base + "_headers.csv: " + tooLarge);
    expectedLines.push_back(base + "_headers.csv holds 0 of 2 frames.");
    expectedLines.push_back("Could not write " + base + "_sequence.bin: " + tooLarge);
    expectedLines.push_back(base + "_sequence.bin holds 0 of 2 frames.");
    EXPECT_EQ(r.lines, expectedLines);
    std::vector<std::string> failed;
    if (!c.settingsFits)
        failed.push_back("_settings.txt");
    if (!c.headersFit)
        failed.push_back("_headers.csv");
    failed.push_back("_sequence.bin");
    const std::string name = base.substr(base.rfind('/') + 1);
    EXPECT_EQ(statusText().toStdString(), notWrittenText(2, base, failed, EFBIG) + " Kept whole: " + name +
                                              "_headers.csv 0 of 2 frames, " + name + "_sequence.bin 0 of 2 frames.");

    EXPECT_EQ(fileBytes(base + "_sequence.bin"), "");
    EXPECT_EQ(fileBytes(base + "_headers.csv"), "");
    // The earlier recording is untouched.
    for (const auto &[name, digest] : earlierFiles)
        EXPECT_EQ(contentsOf(folder).at(name), digest) << name;
}

INSTANTIATE_TEST_SUITE_P(Limits, CutShortTest,
                         testing::Values(CutCase{100, false, true}, CutCase{3, false, false}),
                         [](const testing::TestParamInfo<CutCase> &info) {
                             return "After" + std::to_string(info.param.limit) + "Bytes";
                         });

// Files already under the name the clock gives (another program's, or a
// recording's in another window): here every file of every name of the next
// 10 s is a link to /dev/full, where any write would fail. The recording
// leaves them alone and takes the next free name.
TEST_F(BadFolderTest, FilesUnderTheTimeStampedNameAreLeftAlone)
{
    recordEarlierFiles();
    const auto earlierFiles = contentsOf(folder);
    const std::string full = dir.path() + "/full";
    fs::create_directory(full);
    const QDateTime start = QDateTime::currentDateTime();
    for (int ms = 0; ms < 10000; ++ms) {
        const std::string stamp = start.addMSecs(ms).toString(QStringLiteral("yyMMdd_hhmmsszzz")).toStdString();
        for (const char *suffix : suffixes)
            fs::create_symlink("/dev/full", full + "/" + stamp + suffix);
    }
    useFolder(full);

    const Clicked r = record();
    ASSERT_GE(r.lines.size(), 1u) << r.out;
    const std::string base = r.lines[0];
    ASSERT_EQ(base.substr(base.size() - 2), "-2") << base << " was not renamed within 10 s";
    const std::string taken = base.substr(0, base.size() - 2);
    for (const char *suffix : suffixes) {
        EXPECT_EQ(fs::read_symlink(taken + suffix), "/dev/full") << suffix;
        EXPECT_TRUE(fs::is_regular_file(base + suffix)) << suffix;
    }
    EXPECT_TRUE(fileBytes(base + "_sequence.bin") == r.streamed.substr(0, 2 * 65540));
    // The files went under the name with its suffix, and the window says so.
    EXPECT_TRUE(statusText().startsWith(QString::fromStdString("2 frames received. Saved in " + full + " as " +
                                                               fs::path(base).filename().string() + " (")))
        << statusText().toStdString();
    EXPECT_EQ(contentsOf(folder), earlierFiles);
}

} // namespace
