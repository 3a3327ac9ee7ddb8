// gatecam-cli's pure parts: the exit code a command's outcome gives, the
// progress texts and where they and the engine's lines go, the status as
// JSON, the preview's image format.
#include "acquire.h"
#include "console.h"
#include "exitcodes.h"
#include "progress.h"
#include "statusreport.h"
#include "terminalscreen.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

namespace {

using End = engine::RecordingReport::End;
using K = engine::RecordingReport::FileKind;

// Only the end and the two frame counts are set. The file lists and the frame number problem keep
// their defaults, so a case that needs them adds them to the report afterwards.
engine::RecordingReport report(End end, uint64_t asked, uint64_t received)
{
    engine::RecordingReport r;
    r.end = end;
    r.framesAsked = asked;
    r.framesReceived = received;
    return r;
}

// One row of the exit code table. The row holds an edit rather than a finished outcome, so each
// case shows only what sets it apart from a complete recording.
struct ExitCase {
    const char *name;
    std::function<void(cli::RunOutcome &)> make; // from one complete recording
    int code;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of the bytes of the struct.
void PrintTo(const ExitCase &c, std::ostream *out) { *out << c.name; }

class ExitCode : public testing::TestWithParam<ExitCase> {};

// Each case starts from a fresh outcome with one recording asked and one complete report of 10 out
// of 10 frames, then lets the case's function change it. Fields not set here keep the defaults of
// RunOutcome, so the table also depends on those defaults meaning success.
TEST_P(ExitCode, FollowsFromTheOutcome)
{
    cli::RunOutcome outcome;
    outcome.recordingsAsked = 1;
    outcome.reports = {report(End::Complete, 10, 10)};
    GetParam().make(outcome);
    EXPECT_EQ(cli::exitCode(outcome), GetParam().code);
}

// Changes nothing, so the case that uses it checks that the starting outcome itself gives 0.
// Without that, a case expecting another code could get it from the starting point rather than
// from its own edit.
const auto complete = [](cli::RunOutcome &) {};

// Besides the single causes, the table fixes which code wins when several apply: 3 for a camera
// that did not open beats an interruption and missing output, 5 for lost files beats a stop
// signal, and a stop signal beats the 4 of a recording that fell short. A change to the order of
// the checks in exitCode shows up in the combined cases.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ExitCode,
    testing::Values(
        ExitCase{"Complete", complete, 0},
        ExitCase{"NoCamera",
                 [](cli::RunOutcome &o) {
                     // The report goes as well, since no recording can have run. One recording is
                     // still asked, which alone would give 4 as in NoReport, so 3 has to be
                     // decided first.
                     o.cameraOpened = false;
                     o.reports.clear();
                 },
                 3},
        ExitCase{"Short", [](cli::RunOutcome &o) { o.reports = {report(End::Short, 10, 7)}; }, 4},
        ExitCase{"LinkError", [](cli::RunOutcome &o) { o.reports = {report(End::LinkError, 10, 7)}; }, 4},
        // The ring of buffers filled: the frames that came before are whole on disk, but fewer than asked.
        ExitCase{"DiskBehind", [](cli::RunOutcome &o) { o.reports = {report(End::DiskBehind, 10, 7)}; }, 4},
        ExitCase{"Discarded", [](cli::RunOutcome &o) { o.reports = {report(End::Discarded, 10, 10)}; }, 4},
        ExitCase{"Refused", [](cli::RunOutcome &o) { o.reports = {report(End::Refused, 10, 0)}; }, 4},
        ExitCase{"FrameNumberJump",
                 [](cli::RunOutcome &o) { o.reports[0].frameNumberProblem = "frame numbers jump after frame 3"; }, 4},
        ExitCase{"NoReport", [](cli::RunOutcome &o) { o.reports.clear(); }, 4},
        ExitCase{"ScanEndedEarly",
                 [](cli::RunOutcome &o) {
                     // Three recordings asked and two reports, both complete: nothing in the
                     // reports themselves is wrong, and only comparing their number with the
                     // number asked reveals the missing third.
                     o.recordingsAsked = 3;
                     o.reports.push_back(report(End::Complete, 10, 10));
                 },
                 4},
        ExitCase{"WholeScan",
                 [](cli::RunOutcome &o) {
                     // The counterpart of ScanEndedEarly: two asked, two complete reports, so the
                     // count matches and the code is 0.
                     o.recordingsAsked = 2;
                     o.reports.push_back(report(End::Complete, 10, 10));
                 },
                 0},
        ExitCase{"PreviewFrameLost",
                 [](cli::RunOutcome &o) {
                     // A preview asks for no recording, so zero reports for zero asked is no
                     // shortfall. The link failure is then the only thing left that can give 4.
                     o.reports.clear();
                     o.recordingsAsked = 0;
                     o.linkFailed = true;
                 },
                 4},
        ExitCase{"FileNotWritten", [](cli::RunOutcome &o) { o.reports[0].notWritten = {{K::Sequence, "out/a_sequence.bin", ""}}; }, 5},
        ExitCase{"AskedOutputMissing", [](cli::RunOutcome &o) { o.outputMissing = true; }, 5},
        ExitCase{"CtrlC",
                 [](cli::RunOutcome &o) {
                     // No stop signal is set here, so the default has to lead to 130, which is 128
                     // plus 2, the number of SIGINT.
                     o.interrupted = true;
                     o.reports = {report(End::Stopped, 10, 4)};
                 },
                 130},
        ExitCase{"Sigterm",
                 [](cli::RunOutcome &o) {
                     // By the shell's convention of 128 plus the signal number, SIGTERM, which is
                     // 15, gives 143.
                     o.interrupted = true;
                     o.stopSignal = SIGTERM;
                     o.reports = {report(End::Stopped, 10, 4)};
                 },
                 143},
        ExitCase{"Sighup",
                 [](cli::RunOutcome &o) {
                     // SIGHUP is signal 1, hence 128 + 1 = 129.
                     o.interrupted = true;
                     o.stopSignal = SIGHUP;
                     o.reports = {report(End::Stopped, 10, 4)};
                 },
                 129},
        // A stop signal explains the ring's shortfall too: the operator asked for it.
        ExitCase{"SigtermAfterTheDiskFellBehind",
                 [](cli::RunOutcome &o) {
                     // The same end without a signal gives 4 in DiskBehind, so the interruption
                     // has to be looked at before the way the recording ended.
                     o.interrupted = true;
                     o.stopSignal = SIGTERM;
                     o.reports = {report(End::DiskBehind, 10, 4)};
                 },
                 143},
        ExitCase{"CtrlCBeforeTheRecording",
                 [](cli::RunOutcome &o) {
                     // One recording asked and no report would be 4, as in NoReport. The
                     // interruption accounts for the missing report, so the code is 130.
                     o.interrupted = true;
                     o.reports.clear();
                 },
                 130},
        // Frames received but not on disk outweigh the stop that cut the recording short.
        ExitCase{"CtrlCAndAFileNotWritten",
                 [](cli::RunOutcome &o) {
                     o.interrupted = true;
                     o.reports = {report(End::Stopped, 10, 4)};
                     o.reports[0].notWritten = {{K::Headers, "out/a_headers.csv", ""}};
                 },
                 5},
        // A TIFF holds at least one page: stopped before the first frame, a
        // recording has no OME-TIFF to write, and loses nothing.
        ExitCase{"SigtermBeforeTheFirstFrameWithTheOmeTiffAsked",
                 [](cli::RunOutcome &o) {
                     // Zero frames received is what excuses the missing OME-TIFF. The settings and
                     // the sequence are listed as written, so no other file is missing and the
                     // signal's code stands.
                     o.interrupted = true;
                     o.stopSignal = SIGTERM;
                     o.reports = {report(End::Stopped, 10, 0)};
                     o.reports[0].written = {{K::Settings, "out/a_settings.txt"}, {K::Sequence, "out/a_sequence.bin"}};
                     o.reports[0].notWritten = {{K::OmeTiff, "out/a.ome.tif", ""}};
                 },
                 143},
        ExitCase{"OmeTiffOfFramesNotWritten",
                 [](cli::RunOutcome &o) {
                     // The same missing file as in the case before, but with 4 frames received:
                     // now there was something to put in it, so the excuse does not apply and 5
                     // wins over 130.
                     o.interrupted = true;
                     o.reports = {report(End::Stopped, 10, 4)};
                     o.reports[0].notWritten = {{K::OmeTiff, "out/a.ome.tif", ""}};
                 },
                 5},
        ExitCase{"SequenceOfNoFramesNotWritten",
                 [](cli::RunOutcome &o) {
                     // The excuse for zero frames covers the OME-TIFF alone. The sequence is
                     // missing too, and that gives 5 even though no frame was received.
                     o.interrupted = true;
                     o.reports = {report(End::Stopped, 10, 0)};
                     o.reports[0].notWritten = {{K::Sequence, "out/a_sequence.bin", ""}, {K::OmeTiff, "out/a.ome.tif", ""}};
                 },
                 5},
        ExitCase{"NoCameraOutweighsEverything",
                 [](cli::RunOutcome &o) {
                     // The starting report is left in place and complete, so the result has to
                     // come from cameraOpened alone, ahead of the 130 and the 5 that the other two
                     // fields would give.
                     o.cameraOpened = false;
                     o.interrupted = true;
                     o.outputMissing = true;
                 },
                 3}),
    [](const testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.name); });

// ---- progress ---------------------------------------------------------------

engine::Progress progress(uint64_t done, uint64_t asked, double rate, double left, uint32_t step = 0,
                          uint32_t steps = 0, uint64_t waiting = 0)
{
    // A negative `left` stands for a time not known yet and a `steps` of 0 for a plain recording.
    // `step` counts from 0, while the texts count from 1.
    engine::Progress p;
    p.bytesWaiting = waiting;
    p.framesDone = done;
    p.framesAsked = asked;
    p.bytesPerSecond = rate;
    p.secondsLeft = left;
    p.step = step;
    p.steps = steps;
    p.kind = steps > 0 ? engine::JobKind::FlimScan : engine::JobKind::Recording;
    return p;
}

// One report with both of its renderings, so that the line for a file and the bar for a terminal
// are checked against the same numbers.
struct ProgressCase {
    const char *name;
    engine::Progress p;
    const char *line;
    const char *bar; // ten cells
};

void PrintTo(const ProgressCase &c, std::ostream *out) { *out << c.name; }

class ProgressText : public testing::TestWithParam<ProgressCase> {};

// The bar is asked for with 10 cells to keep the expected strings short; the console tests compare
// with a bar of 30.
TEST_P(ProgressText, AsALineAndAsABar)
{
    EXPECT_EQ(cli::progressLine(GetParam().p), GetParam().line);
    EXPECT_EQ(cli::progressBar(GetParam().p, 10), GetParam().bar);
}

// Cells are rounded down: 412 of 10000 is 0.4 of a cell and shows none, 3 of 4 is 7.5 cells and
// shows 7. A rate of 0 and a negative time are left out, but a time of 0 is shown. 125 s becomes 2
// min 05 s, and 3725 s becomes 1 h 02 min with the seconds dropped. Rates count a megabyte as 10^6
// bytes, waiting data as 2^20, so one byte less than 2^20 is not mentioned.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressText,
    testing::Values(
        ProgressCase{"Starting", progress(0, 10000, 0, -1), "Recording: 0 of 10000 frames",
                     "[----------] 0/10000 frames"},
        ProgressCase{"UnderWay", progress(412, 10000, 35.24e6, 12.4), "Recording: 412 of 10000 frames, 35.2 MB/s, 12 s left",
                     "[----------] 412/10000 frames  35.2 MB/s  12 s left"},
        ProgressCase{"Half", progress(5000, 10000, 1e6, 125), "Recording: 5000 of 10000 frames, 1.0 MB/s, 2 min 05 s left",
                     "[#####-----] 5000/10000 frames  1.0 MB/s  2 min 05 s left"},
        ProgressCase{"DiskBehind", progress(412, 10000, 35.24e6, 12.4, 0, 0, uint64_t(97) << 20),
                     "Recording: 412 of 10000 frames, 35.2 MB/s, 12 s left, 97 MB waiting for the disk",
                     "[----------] 412/10000 frames  35.2 MB/s  12 s left  97 MB to disk"},
        ProgressCase{"LessThanAMegabyteWaits", progress(412, 10000, 35.24e6, 12.4, 0, 0, (uint64_t(1) << 20) - 1),
                     "Recording: 412 of 10000 frames, 35.2 MB/s, 12 s left",
                     "[----------] 412/10000 frames  35.2 MB/s  12 s left"},
        ProgressCase{"Done", progress(10, 10, 0, 0), "Recording: 10 of 10 frames, 0 s left",
                     "[##########] 10/10 frames  0 s left"},
        ProgressCase{"ScanStep", progress(3, 4, 2e6, 3725, 2, 20), "FLIM step 3 of 20: 3 of 4 frames, 2.0 MB/s, 1 h 02 min left",
                     "step 3/20 [#######---] 3/4 frames  2.0 MB/s  1 h 02 min left"}),
    [](const testing::TestParamInfo<ProgressCase> &info) { return std::string(info.param.name); });

// ---- where the lines go --------------------------------------------------------

// A stream the console writes to, read back whole.
class Capture {
public:
    // tmpfile gives an unnamed file open for both writing and reading, which the system removes
    // once it is closed, so the tests leave nothing behind.
    Capture()
        : file(std::tmpfile())
    {
    }
    // The capture owns the file and the console only borrows the pointer. The tests therefore
    // declare captures outside the block that holds the console, so the console is gone before its
    // stream is closed.
    ~Capture() { std::fclose(file); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    std::FILE *stream() const { return file; }
    // Reads from the start to the end of the file, which leaves the position at the end again, so
    // a second call returns the whole text too.
    std::string text() const
    {
        // On a stream open for both, C requires a flush or a repositioning between a write and the
        // read that follows it.
        std::fflush(file);
        std::rewind(file);
        std::string all;
        char bytes[4096];
        for (size_t n; (n = std::fread(bytes, 1, sizeof bytes, file)) > 0;)
            all.append(bytes, n);
        return all;
    }

private:
    std::FILE *file;
};

// `outOnBarTerminal` tells the console that standard output shows on the terminal holding the bar.
// The console cannot be expected to know this from the two pointers, so a test that shares one
// capture passes true.
cli::Console::Streams streams(const Capture &out, const Capture &err, cli::Console::Progress style,
                              bool outOnBarTerminal = false)
{
    cli::Console::Streams s;
    s.out = out.stream();
    s.err = err.stream();
    s.progress = style;
    s.outOnBarTerminal = outOnBarTerminal;
    return s;
}

// Both streams on one terminal: a line for either takes the bar's place and
// the bar is drawn again under it, so that one bar is left at the end, and
// the name of the recording is said once although the engine says it again.
TEST(Console, KeepsOneBarUnderTheLinesOfItsTerminal)
{
    // One capture serves as both streams, so the order in which output lines, error lines and bar
    // updates reach the terminal is kept in the bytes.
    Capture terminal;
    {
        cli::Console console(streams(terminal, terminal, cli::Console::Progress::Bar, true), false);
        console.baseName("out/a");
        console.progress(progress(1, 4, 1e6, 3));
        console.progress(progress(2, 4, 1e6, 2));
        // This repeats the name announced by baseName and is expected to vanish: the screen below
        // has it once.
        console.engineOut("out/a");
        console.engineOut("4 frames received.");
        console.engineErr("Frame numbers: 3 follows 1.");
        console.progress(progress(4, 4, 0, 0));
        // Arrives after the last progress report, so the bar has to be redrawn from the report the
        // console remembers, not from a new one.
        console.engineOut("Wrote sequence to out/a_sequence.bin");
    }
    // The raw bytes hold every bar that was drawn and cleared. Replaying them as a terminal would
    // leaves what the operator sees, and a bar not cleared properly would show up as leftover
    // characters or an extra line.
    const std::vector<std::string> screen = clitest::screenLines(terminal.text());
    // Fatal on purpose, since the lines below index up to 4.
    ASSERT_EQ(screen.size(), 5u) << terminal.text();
    EXPECT_EQ(screen[0], "out/a");
    EXPECT_EQ(screen[1], "4 frames received.");
    EXPECT_EQ(screen[2], "Frame numbers: 3 follows 1.");
    EXPECT_EQ(screen[3], "Wrote sequence to out/a_sequence.bin");
    EXPECT_EQ(screen[4], cli::progressBar(progress(4, 4, 0, 0), 30));
}

// Standard output elsewhere (a file): its lines leave the bar alone.
TEST(Console, LeavesTheBarAloneForAnotherStream)
{
    Capture out, terminal;
    {
        // `outOnBarTerminal` stays false here, so a line for standard output needs no clearing of
        // the bar.
        cli::Console console(streams(out, terminal, cli::Console::Progress::Bar), false);
        console.progress(progress(1, 4, 1e6, 3));
        console.engineOut("4 frames received.");
        console.progress(progress(4, 4, 0, 0));
    }
    EXPECT_EQ(out.text(), "4 frames received.\n");
    // Comparing the whole screen shows that the second bar replaced the first on the same line and
    // that the engine's line did not reach this terminal.
    EXPECT_EQ(clitest::screenLines(terminal.text()),
              std::vector<std::string>{cli::progressBar(progress(4, 4, 0, 0), 30)});
}

// Into a file or pipe: plain lines, none that says no more than the last.
TEST(Console, WritesProgressLinesIntoAFile)
{
    Capture out, err;
    {
        cli::Console console(streams(out, err, cli::Console::Progress::Lines), false);
        // First report of step 0 of 2: no rate and no time known, so the line ends after the frame
        // count.
        console.progress(progress(0, 4, 0, -1, 0, 2));
        console.progress(progress(4, 4, 0, 0, 0, 2)); // a step's last report, always
        console.progress(progress(4, 4, 0, 0, 0, 2)); // the same frames again
        console.progress(progress(4, 4, 0, 0, 1, 2)); // the next step's
    }
    // Four reports give three lines. The third repeats step and frames and is dropped; the fourth
    // has the same frame counts but another step, so the comparison has to include the step.
    EXPECT_EQ(err.text(), "FLIM step 1 of 2: 0 of 4 frames\n"
                          "FLIM step 1 of 2: 4 of 4 frames, 0 s left\n"
                          "FLIM step 2 of 2: 4 of 4 frames, 0 s left\n");
    EXPECT_EQ(out.text(), "");
}

// Quiet: the base names, and what went wrong.
TEST(Console, QuietSaysTheBaseNamesAndWhatWentWrong)
{
    Capture out, err;
    {
        cli::Console console(streams(out, err, cli::Console::Progress::None), true);
        // The one line expected on standard output in quiet mode, so a script can read the name
        // from there without filtering.
        console.baseName("out/a");
        console.progress(progress(1, 4, 1e6, 3));
        console.engineOut("out/a");
        console.engineOut("256k of memory bytes received");
        console.engineOut("Wrote sequence to out/a_sequence.bin");
        // A note is information and is dropped, while the two calls after it report trouble and
        // must get through to standard error.
        console.note("Stopping: the whole frames received so far are written.");
        console.engineErr("Frame numbers: 3 follows 1.");
        console.error("FLIM scan ended at step 2 of 3: the camera is not connected.");
    }
    EXPECT_EQ(out.text(), "out/a\n");
    EXPECT_EQ(err.text(), "Frame numbers: 3 follows 1.\n"
                          "FLIM scan ended at step 2 of 3: the camera is not connected.\n");
}

// What the engine writes to std::cout and std::cerr, from its own thread,
// goes through the console line by line until it ends; a line left
// unfinished is finished then.
TEST(Console, TakesTheEnginesStreamsWhileItLasts)
{
    Capture out, err;
    // Kept to check that the console puts the original buffers back. If it did not, std::cout and
    // std::cerr would go on pointing at buffers of a console that no longer exists.
    std::streambuf *const coutBefore = std::cout.rdbuf();
    std::streambuf *const cerrBefore = std::cerr.rdbuf();
    {
        cli::Console console(streams(out, err, cli::Console::Progress::Lines), false);
        console.takeEngineStreams();
        // The name is announced before the engine's own line with it, so the repeat is dropped
        // here as well, this time through the redirected stream.
        std::thread engine([&console] {
            console.baseName("out/a");
            // Three pieces in one go: a line ended by endl, a line ended by a newline, and a start
            // without an end. The start has to wait in the buffer while the error line passes, and
            // joins the rest written afterwards.
            std::cout << "out/a" << std::endl << "256k of memory bytes received\nWrote";
            std::cerr << "Frame numbers: 3 follows 1." << std::endl;
            std::cout << " settings to out/a_settings.txt";
        });
        // The thread uses the console and both redirected streams, so it has to finish before the
        // block ends and the console is destroyed.
        engine.join();
    }
    EXPECT_EQ(std::cout.rdbuf(), coutBefore);
    EXPECT_EQ(std::cerr.rdbuf(), cerrBefore);
    // The last line ends in a newline that the thread never wrote: the console adds it when it
    // ends.
    EXPECT_EQ(out.text(), "out/a\n256k of memory bytes received\nWrote settings to out/a_settings.txt\n");
    EXPECT_EQ(err.text(), "Frame numbers: 3 follows 1.\n");
}

// ---- status ------------------------------------------------------------------

struct ClockCase {
    const char *name;
    // The raw word as the camera reports it; the flags and the message after it are what
    // statusJson has to make of it.
    uint32_t word;
    bool programmed, locked, externalSelected, lockedToExternal, limit;
    const char *message; // null: none
};

void PrintTo(const ClockCase &c, std::ostream *out) { *out << c.name; }

class StatusJson : public testing::TestWithParam<ClockCase> {};

// All values are marked as read, so every key has to hold a value. Going through text and back
// also catches numbers that would not survive being written as JSON.
TEST_P(StatusJson, DecodesTheClockWord)
{
    const ClockCase &c = GetParam();
    cli::CameraStatus status;
    status.idsRead = true;
    status.fx3FirmwareId = 0x20261215;
    status.fpgaFirmwareId = 0xABCDEF01;
    status.fpgaIdRead = true;
    // The first value comes out as 79.997 under externalFrequencyMHz, so it is divided by 1000 on
    // the way; the other two are passed on unchanged.
    status.reading = engine::StatusReading{79997, c.word, 0x100C};
    status.phaseAverage = 50.25;
    // As a script gets it: the text, read back.
    const QJsonObject json =
        QJsonDocument::fromJson(QJsonDocument(cli::statusJson(status)).toJson(QJsonDocument::Compact)).object();
    // Numbers as JSON numbers, whole and exact for every 32-bit word.
    for (const char *key : {"fx3FirmwareId", "fpgaFirmwareId", "externalFrequencyMHz", "captureState", "phaseAverage"})
        EXPECT_TRUE(json[QLatin1String(key)].isDouble()) << key;
    EXPECT_EQ(json[QStringLiteral("fx3FirmwareId")].toDouble(), double(0x20261215));
    // Larger than a signed 32-bit integer can hold, so it would come out negative if it were
    // narrowed on the way. A double holds every 32-bit value exactly, which is why the plain
    // comparison works.
    EXPECT_EQ(json[QStringLiteral("fpgaFirmwareId")].toDouble(), double(0xABCDEF01));
    EXPECT_DOUBLE_EQ(json[QStringLiteral("externalFrequencyMHz")].toDouble(), 79.997);
    EXPECT_EQ(json[QStringLiteral("captureState")].toDouble(), double(0x100C));
    EXPECT_DOUBLE_EQ(json[QStringLiteral("phaseAverage")].toDouble(), 50.25);
    const QJsonObject clock = json[QStringLiteral("clock")].toObject();
    EXPECT_TRUE(clock[QStringLiteral("statusWord")].isDouble());
    EXPECT_EQ(clock[QStringLiteral("statusWord")].toDouble(), double(c.word));
    // toBool gives false for a key that is missing or of another type, which would pass wherever
    // false is expected. Checking the type first rules that out.
    for (const char *flag : {"programmed", "locked", "externalSelected", "lockedToExternal", "phaseShiftLimit"})
        EXPECT_TRUE(clock[QLatin1String(flag)].isBool()) << flag;
    EXPECT_EQ(clock[QStringLiteral("programmed")].toBool(), c.programmed);
    EXPECT_EQ(clock[QStringLiteral("locked")].toBool(), c.locked);
    EXPECT_EQ(clock[QStringLiteral("externalSelected")].toBool(), c.externalSelected);
    EXPECT_EQ(clock[QStringLiteral("lockedToExternal")].toBool(), c.lockedToExternal);
    EXPECT_EQ(clock[QStringLiteral("phaseShiftLimit")].toBool(), c.limit);
    // With no message expected the key still has to be present with a JSON null: a missing key
    // reads as undefined, and isNull is false for that.
    if (c.message)
        EXPECT_EQ(clock[QStringLiteral("message")].toString(), QString::fromLatin1(c.message));
    else
        EXPECT_TRUE(clock[QStringLiteral("message")].isNull());
}

// The last word is the second with bit 29 added: the clock still counts as locked, but the message
// about the limit takes the place of the one about the lock. An external reference that is
// selected but not locked gives no message at all.
INSTANTIATE_TEST_SUITE_P(
    Words, StatusJson,
    testing::Values(ClockCase{"NotProgrammed", 0x00000002, false, false, false, false, false, "Clock not programmed."},
                    ClockCase{"LockedInternal", 0x0000008C, true, true, false, false, false,
                              "Clock locked to internal reference."},
                    ClockCase{"LockedExternal", 0x0000008F, true, true, true, true, false,
                              "Clock locked to external reference."},
                    ClockCase{"ExternalNotLocked", 0x00000083, true, false, true, false, false, nullptr},
                    ClockCase{"AtTheLimit", 0x2000008C, true, true, false, false, true, "Phase shift limit reached."}),
    [](const testing::TestParamInfo<ClockCase> &info) { return std::string(info.param.name); });

// Only the first identification is marked as read. The others have to appear as null rather than
// as 0, which could be taken for a real reading, and a key left out would fail too.
TEST(StatusJsonUnread, ValuesNotReadAreNull)
{
    cli::CameraStatus status;
    status.idsRead = true;
    status.fx3FirmwareId = 0x1234;
    const QJsonObject json = cli::statusJson(status);
    EXPECT_EQ(json[QStringLiteral("fx3FirmwareId")].toDouble(), double(0x1234));
    for (const char *key : {"fpgaFirmwareId", "clock", "externalFrequencyMHz", "captureState", "phaseAverage"})
        EXPECT_TRUE(json[QLatin1String(key)].isNull()) << key;
}

// ---- preview format ------------------------------------------------------------

TEST(PreviewFormat, ComesFromTheSuffix)
{
    // Case does not matter and only the last suffix counts, so frame.png.gz has no format. A dot
    // in a folder's name is no suffix, and neither is a bare png without a dot. An empty string
    // means that no format fits.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"frame.png", "PNG"},   {"a/b.c/frame.PNG", "PNG"}, {"frame.tif", "TIFF"}, {"frame.Tiff", "TIFF"},
        {"frame.bmp", ""},      {"frame", ""},              {"png", ""},           {"frame.png.gz", ""}};
    for (const auto &[name, format] : cases)
        EXPECT_EQ(cli::previewFormat(name), format) << name;
}

} // namespace
