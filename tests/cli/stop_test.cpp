// gatecam-cli's recordings as they end other than by their last frame,
// against the virtual camera: stopped by SIGTERM or SIGHUP (as by Ctrl-C),
// the program killed outright mid-stream, and a small fixed ring of buffers
// between the camera and the disk. Each is checked in the files it leaves:
// whole frames only, and a header table that lists exactly the sequence
// file's frames, or a prefix of them.
#include "cliprocess.h"

#include "cameraframe.h"
#include "exitcodes.h"
#include "frametiming.h"
#include "settingsfile.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace clitest;

// The recording's child starts with the three stop signals at their
// default actions, whatever the test runner was started with (nohup), or
// with SIGHUP ignored when a test asks for it.
class RecordingProcess : public QProcess {
public:
    bool ignoreHangUp = false;

protected:
    void setupChildProcess() override
    {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, ignoreHangUp ? SIG_IGN : SIG_DFL);
    }
};

// Settings as the window writes them: the sequence, the header table and
// the settings copy, frames of the given bit depth (an index: 3 is 8-bit,
// 4 is 16-bit).
settings::Settings recordingSettings(int bitsIndex)
{
    settings::Settings s;
    s.bitsPerPixel = bitsIndex;
    s.writeSequence = true;
    s.writeHeader = true;
    s.writeSettings = true;
    return s;
}

QString writeSettings(const QTemporaryDir &dir, const settings::Settings &s)
{
    const QString path = dir.filePath(QStringLiteral("settings.txt"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    const std::string text = settings::settingsText(s);
    file.write(text.data(), qint64(text.size()));
    return path;
}

uint32_t frameWordsOf(const settings::Settings &s)
{
    return uint32_t(settings::frameWords(s.bitsPerPixel, s.softRate));
}

// The one recording's sequence file in `folder`, once there is one.
std::optional<QString> sequenceFileIn(const QString &folder)
{
    const QStringList found = QDir(folder).entryList({QStringLiteral("*_sequence.bin")}, QDir::Files);
    if (found.size() != 1)
        return std::nullopt;
    return folder + QLatin1Char('/') + found.front();
}

// The path beside a sequence file with another ending.
QString beside(const QString &sequence, const char *ending)
{
    return sequence.left(sequence.size() - int(qstrlen("_sequence.bin"))) + QLatin1String(ending);
}

// The frame numbers in a sequence file's records, read from each record's
// last header word; `rest` gets the bytes after the last whole record.
std::vector<uint32_t> sequenceFrameNumbers(const std::string &sequence, uint32_t frameWords, size_t &rest)
{
    const size_t record = size_t(frameWords) * 4;
    const size_t numberAt = size_t(acquisition::headerWordsOf(frameWords) - 1) * 4;
    std::vector<uint32_t> numbers;
    const auto *bytes = reinterpret_cast<const unsigned char *>(sequence.data());
    for (size_t at = 0; at + record <= sequence.size(); at += record) {
        const unsigned char *b = bytes + at + numberAt;
        numbers.push_back(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    }
    rest = sequence.size() % record;
    return numbers;
}

// A header table: one line a frame, the frame number first ("n" or
// "n,waitCycles"). `whole` says whether every line ends with its newline.
std::vector<uint32_t> headerFrameNumbers(const std::string &table, bool &whole)
{
    std::vector<uint32_t> numbers;
    whole = table.empty() || table.back() == '\n';
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos)
            end = table.size();
        const std::string line = table.substr(start, end - start);
        const std::string number = line.substr(0, line.find(','));
        bool digits = !number.empty() && number.size() <= 10;
        for (char c : number)
            digits = digits && c >= '0' && c <= '9';
        EXPECT_TRUE(digits) << "line " << numbers.size() + 1 << ": \"" << line << "\"";
        numbers.push_back(digits ? uint32_t(std::stoull(number)) : UINT32_MAX);
        start = end + 1;
    }
    return numbers;
}

bool runOnByOne(const std::vector<uint32_t> &numbers)
{
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] != numbers[i - 1] + 1)
            return false;
    return true;
}

// A recording still under way when its first frames are on disk: the
// virtual camera makes every frame of a recording before it sends the first,
// then sends them faster than it makes them, so the frames are large ones,
// whose sending takes longest, and not so many that making them takes long.
constexpr int streamBits = 4; // 16-bit
constexpr uint64_t streamFrames = 500;

std::vector<std::string> recordArgs(const QString &settingsFile, uint64_t frames, const QString &out)
{
    return {"record", "--virtual", "--settings", settingsFile.toStdString(), "--frames", std::to_string(frames),
            "--out", out.toStdString()};
}

// Starts a recording; the emulated device's files go into `dir`, so a
// program killed outright leaves nothing behind either.
void startRecording(RecordingProcess &process, const std::vector<std::string> &args, const QTemporaryDir &dir)
{
    const QString tmp = dir.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(tmp));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tmp);
    process.setProcessEnvironment(environment);
    start(process, args, dir.path());
    ASSERT_TRUE(process.waitForStarted(boundMs)) << process.errorString().toStdString();
}

// Waits, in short steps, until `ready` holds or the process ends or the
// bound passes; true when `ready` held.
template <typename Ready>
bool waitWhileRunning(QProcess &process, Ready ready)
{
    const QDeadlineTimer deadline(boundMs);
    while (!deadline.hasExpired()) {
        if (ready())
            return true;
        if (process.state() != QProcess::Running)
            return false;
        process.waitForFinished(20);
    }
    return false;
}

qint64 sizeOf(const std::optional<QString> &path)
{
    return path ? QFileInfo(*path).size() : 0;
}

// ---- SIGTERM and SIGHUP stop like Ctrl-C ---------------------------------------

struct SignalCase {
    const char *name;
    int number;
    int exitCode;
    const char *says; // on standard error, when the stop is asked for
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.name; }

class StopSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(StopSignal, KeepsTheWholeFramesReceivedAndClosesTheFiles)
{
    const SignalCase &c = GetParam();
    QTemporaryDir dir;
    const settings::Settings s = recordingSettings(streamBits);
    const QString settingsFile = writeSettings(dir, s);
    const QString out = dir.filePath(QStringLiteral("out"));
    const uint64_t asked = streamFrames;
    RecordingProcess process;
    startRecording(process, recordArgs(settingsFile, asked, out), dir);

    // Once frames are on disk, the signal.
    std::optional<QString> sequence;
    ASSERT_TRUE(waitWhileRunning(process, [&] {
        sequence = sequenceFileIn(out);
        return sizeOf(sequence) > 0;
    })) << process.readAllStandardError().toStdString();
    ASSERT_EQ(::kill(pid_t(process.processId()), c.number), 0);

    const Result r = finish(process);
    ASSERT_TRUE(r.finished) << "the program did not end by itself\n" << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.exitCode, cli::stoppedExitCode(c.number));
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(contains(r.err, "Stopped: ")) << r.err;

    // Whole frames, each listed once in the header table, in order.
    const std::string data = fileText(*sequence);
    size_t rest = 0;
    const std::vector<uint32_t> inSequence = sequenceFrameNumbers(data, frameWordsOf(s), rest);
    EXPECT_EQ(rest, 0u) << data.size();
    EXPECT_GT(inSequence.size(), 0u);
    EXPECT_LT(inSequence.size(), asked);
    EXPECT_TRUE(runOnByOne(inSequence));
    bool whole = false;
    const std::vector<uint32_t> inTable = headerFrameNumbers(fileText(beside(*sequence, "_headers.csv")), whole);
    EXPECT_TRUE(whole);
    EXPECT_EQ(inTable, inSequence);
    // The files were closed as the program reported them.
    EXPECT_TRUE(contains(r.out, "Wrote sequence to " + sequence->toStdString())) << r.out;
    EXPECT_TRUE(contains(r.out, "Wrote headers to ")) << r.out;
    EXPECT_TRUE(contains(r.out, std::to_string(inSequence.size()) + " frames received.")) << r.out;
    EXPECT_TRUE(QFileInfo::exists(beside(*sequence, "_settings.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    testing::Values(SignalCase{"Sigterm", SIGTERM, 143, "Stopping on SIGTERM: the whole frames received so far"},
                    SignalCase{"Sighup", SIGHUP, 129, "Stopping on SIGHUP: the whole frames received so far"}),
    [](const testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

// Stopped before its first frame: the settings copy is written before the
// camera starts, and the virtual camera makes every frame of the recording
// before it sends the first. With the OME-TIFF asked for there is still
// nothing lost: a TIFF without a page is no file to write.
class StopBeforeTheFirstFrame : public testing::TestWithParam<SignalCase> {};

TEST_P(StopBeforeTheFirstFrame, WithTheOmeTiffAskedLosesNothing)
{
    const SignalCase &c = GetParam();
    QTemporaryDir dir;
    const settings::Settings s = recordingSettings(streamBits);
    const QString settingsFile = writeSettings(dir, s);
    const QString out = dir.filePath(QStringLiteral("out"));
    std::vector<std::string> args = recordArgs(settingsFile, streamFrames, out);
    args.push_back("--ome-tiff");
    RecordingProcess process;
    startRecording(process, args, dir);

    ASSERT_TRUE(waitWhileRunning(process, [&] {
        return !QDir(out).entryList({QStringLiteral("*_settings.txt")}, QDir::Files).isEmpty();
    })) << process.readAllStandardError().toStdString();
    ASSERT_EQ(::kill(pid_t(process.processId()), c.number), 0);

    const Result r = finish(process);
    ASSERT_TRUE(r.finished) << r.err;
    ASSERT_TRUE(contains(r.err, "Stopped: 0 of " + std::to_string(streamFrames) + " frames"))
        << "the stop came after the first frame\n" << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(contains(r.err, "wrote none")) << r.err;
    EXPECT_TRUE(QDir(out).entryList({QStringLiteral("*.ome.tif")}, QDir::Files).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopBeforeTheFirstFrame,
    testing::Values(SignalCase{"Sigint", SIGINT, 130, "Stopping: the whole frames received so far"},
                    SignalCase{"Sigterm", SIGTERM, 143, "Stopping on SIGTERM: the whole frames received so far"}),
    [](const testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

// Started with SIGHUP ignored (nohup), the program keeps it so: a hang-up
// changes nothing, and a later Ctrl-C stops the recording as ever.
TEST(StopSignalIgnored, HangUpStaysIgnored)
{
    QTemporaryDir dir;
    const settings::Settings s = recordingSettings(streamBits);
    const QString settingsFile = writeSettings(dir, s);
    const QString out = dir.filePath(QStringLiteral("out"));
    RecordingProcess process;
    process.ignoreHangUp = true;
    startRecording(process, recordArgs(settingsFile, streamFrames, out), dir);
    ASSERT_TRUE(waitWhileRunning(process, [&] { return sizeOf(sequenceFileIn(out)) > 0; }))
        << process.readAllStandardError().toStdString();
    // Both at once: a SIGHUP that were handled would come first (the
    // lower number) and give 129.
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGHUP), 0);
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGINT), 0);

    const Result r = finish(process);
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitStopped) << r.err;
    EXPECT_FALSE(contains(r.err, "SIGHUP")) << r.err;
    EXPECT_TRUE(contains(r.err, "Stopping: the whole frames received so far")) << r.err;
}

// ---- killed outright ---------------------------------------------------------------

// SIGKILL while the frames stream to disk: nothing runs after it, so the
// files are as the writer left them at its last whole run of frames.
TEST(Killed, LeavesWholeFramesAndAHeaderTableOfThem)
{
    QTemporaryDir dir;
    const settings::Settings s = recordingSettings(streamBits);
    const QString settingsFile = writeSettings(dir, s);
    const QString out = dir.filePath(QStringLiteral("out"));
    const uint64_t asked = streamFrames;
    const qint64 record = qint64(frameWordsOf(s)) * 4;
    RecordingProcess process;
    startRecording(process, recordArgs(settingsFile, asked, out), dir);

    // The writer writes a run of frames in one call: a size seen while it
    // is in that call need not be whole. Kill between two runs: the size a
    // whole number of records, and the same twice running.
    std::optional<QString> sequence;
    qint64 previous = -1;
    ASSERT_TRUE(waitWhileRunning(process, [&] {
        sequence = sequenceFileIn(out);
        const qint64 size = sizeOf(sequence);
        const bool settled = size > 0 && size % record == 0 && size == previous;
        previous = size;
        return settled;
    })) << process.readAllStandardError().toStdString();
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGKILL), 0);
    ASSERT_TRUE(process.waitForFinished(boundMs));
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);

    const std::string data = fileText(*sequence);
    size_t rest = 0;
    const std::vector<uint32_t> inSequence = sequenceFrameNumbers(data, frameWordsOf(s), rest);
    EXPECT_EQ(rest, 0u) << "a part of a frame: " << data.size() << " bytes, records of " << record;
    ASSERT_GT(inSequence.size(), 0u);
    EXPECT_LT(inSequence.size(), asked);
    EXPECT_TRUE(runOnByOne(inSequence));

    // The header table never lists a frame the sequence file does not hold.
    bool whole = false;
    const std::vector<uint32_t> inTable = headerFrameNumbers(fileText(beside(*sequence, "_headers.csv")), whole);
    EXPECT_TRUE(whole) << "the last line has no newline";
    EXPECT_LE(inTable.size(), inSequence.size());
    const std::vector<uint32_t> listed(inSequence.begin(),
                                       inSequence.begin() + std::min(inTable.size(), inSequence.size()));
    EXPECT_EQ(inTable, listed);

    // The settings copy is written when the recording starts.
    settings::Settings expected = s;
    expected.frameCount = int(asked);
    expected.basePath = out.toStdString();
    EXPECT_EQ(fileText(beside(*sequence, "_settings.txt")), settings::settingsText(expected));
}

// ---- a fixed ring ----------------------------------------------------------------------

// --ring-mb 1: a ring of four buffers of four 8-bit frames, which the 60
// frames pass through four times. The virtual camera sends them as fast as
// the emulated link goes, so the writer may fall sixteen frames behind only
// when the disk stalls (a test machine's disk shared with others can): such
// a recording stops with its whole frames kept and exit code 4, and the
// next try is whole.
TEST(RingMegabytes, SmallRingRecordsEveryFrame)
{
    QTemporaryDir dir;
    const settings::Settings s = recordingSettings(3);
    const QString settingsFile = writeSettings(dir, s);
    const uint64_t asked = 60;
    bool whole = false;
    for (int attempt = 1; attempt <= 3 && !whole; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const QString out = dir.filePath(QStringLiteral("out%1").arg(attempt));
        std::vector<std::string> args = recordArgs(settingsFile, asked, out);
        args.insert(args.end(), {"--ring-mb", "1"});
        const Result r = run(args, dir.path());
        ASSERT_TRUE(r.finished) << r.err;
        const QRegularExpressionMatch behind =
            QRegularExpression(QStringLiteral("Recording stopped: the disk could not keep up after (\\d+) frames\\."))
                .match(QString::fromStdString(r.err));
        uint64_t expected = asked;
        if (behind.hasMatch()) {
            EXPECT_EQ(r.exitCode, cli::exitIncomplete) << r.err;
            expected = behind.captured(1).toULongLong();
            EXPECT_LT(expected, asked);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            whole = r.exitCode == 0;
        }

        const std::optional<QString> sequence = sequenceFileIn(out);
        ASSERT_TRUE(sequence.has_value()) << filesIn(out).join(QLatin1Char(' ')).toStdString();
        const std::string data = fileText(*sequence);
        size_t rest = 0;
        const std::vector<uint32_t> inSequence = sequenceFrameNumbers(data, frameWordsOf(s), rest);
        EXPECT_EQ(rest, 0u);
        EXPECT_EQ(inSequence.size(), expected);
        EXPECT_TRUE(runOnByOne(inSequence));
        bool lines = false;
        EXPECT_EQ(headerFrameNumbers(fileText(beside(*sequence, "_headers.csv")), lines), inSequence);
        EXPECT_TRUE(lines);
    }
    EXPECT_TRUE(whole) << "the disk fell behind a 1 MB ring in every try";
}

TEST(RingMegabytes, IsCheckedOnTheCommandLine)
{
    QTemporaryDir dir;
    const QString settingsFile = writeSettings(dir, recordingSettings(3));
    const QString out = dir.filePath(QStringLiteral("out"));
    for (const char *value : {"-1", "many", "1048577"}) {
        std::vector<std::string> args = recordArgs(settingsFile, 2, out);
        args.insert(args.end(), {"--ring-mb", value});
        const Result r = run(args, dir.path());
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, cli::exitUsage) << value << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "--ring-mb")) << value << "\n" << r.err;
        EXPECT_FALSE(QFileInfo::exists(out)) << value;
    }
}

} // namespace
