// The operator's words for the engine's reports: what the window's status
// bar and the command line's error stream say for each way a recording and
// a scan can end, made from the reports' values alone.
#include "recordingend.h"
#include "reporttext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using engine::RecordingReport;
using engine::ScanReport;
using End = RecordingReport::End;

// Fields not set here keep the report's defaults, so a plain case also checks that no extra
// sentence appears. Asking for 10 frames unless told otherwise is what makes most expected texts
// read "of 10".
RecordingReport recording(End end, uint64_t received, uint64_t asked = 10)
{
    RecordingReport r;
    r.end = end;
    r.framesReceived = received;
    r.framesAsked = asked;
    // The folder is part of the value on purpose: the cases with a file not written expect the
    // bare file name, with "/data/" gone.
    r.baseName = "/data/2026-12-18_10-00-00-000";
    return r;
}

// One row of the table below; the name is printed when a row fails, since several rows share an
// end and differ in a single field.
struct RecordingCase {
    const char *name;
    RecordingReport report;
    std::string text;
    // How long the window shows the message. In the table the plain complete recording and the
    // discarded one get recordingMessageMs, the rest lastingMs.
    int timeoutMs;
};

// The report comes in by value, so the change stays in this row's copy. A plain function pointer
// takes lambdas without captures, so a change has to read what it needs from the report itself, as
// the file cases do with r.baseName.
RecordingReport with(RecordingReport r, void (*change)(RecordingReport &))
{
    change(r);
    return r;
}

TEST(RecordingText, EachEndHasItsWords)
{
    // Rows with the same end and count show which field picks the words. With a link error at 0
    // frames, cameraGone decides between "No file written." and "Camera not connected: nothing
    // recorded."; at 3 frames neither is added. Clearing baseName leaves the stopped text as it
    // was.
    const std::vector<RecordingCase> cases = {
        {"complete", recording(End::Complete, 10), "10 frames received.", engine::recordingMessageMs},
        {"complete, nothing saved",
         with(recording(End::Complete, 10), [](RecordingReport &r) { r.savesFiles = false; }),
         "10 frames received. Nothing saved: no Write box is ticked.", engine::lastingMs},
        {"stopped", recording(End::Stopped, 4), "Stopped: 4 of 10 frames written.", engine::lastingMs},
        {"stopped before it began", with(recording(End::Stopped, 0), [](RecordingReport &r) { r.baseName.clear(); }),
         "Stopped: 0 of 10 frames written.", engine::lastingMs},
        {"time-out", recording(End::Short, 8), "8 of 10 frames received (time-out).", engine::lastingMs},
        {"link error", recording(End::LinkError, 3), "3 of 10 frames received (link error).", engine::lastingMs},
        {"link error before a frame",
         with(recording(End::LinkError, 0), [](RecordingReport &r) { r.cameraGone = false; }),
         "0 of 10 frames received (link error). No file written.", engine::lastingMs},
        {"camera gone before a frame",
         with(recording(End::LinkError, 0), [](RecordingReport &r) { r.cameraGone = true; }),
         "0 of 10 frames received (link error). Camera not connected: nothing recorded.", engine::lastingMs},
        {"disk behind", recording(End::DiskBehind, 812, 100000),
         "Recording stopped: the disk could not keep up after 812 frames.", engine::lastingMs},
        {"discarded", recording(End::Discarded, 10), "Connection error. Please check cable and retry.",
         engine::recordingMessageMs},
        {"no camera",
         with(recording(End::Refused, 0), [](RecordingReport &r) { r.refusal = RecordingReport::Refusal::NoCamera; }),
         "Camera not connected: nothing recorded.", engine::lastingMs},
        {"folder refused",
         with(recording(End::Refused, 0),
              [](RecordingReport &r) {
                  r.refusal = RecordingReport::Refusal::Folder;
                  // A folder refusal's reason is a whole sentence and is shown word for word,
                  // while NoCamera needs no reason given. A frame number problem is instead a
                  // fragment without a full stop, joined to the count by a semicolon.
                  r.refusalWhy = "Folder /none does not exist (No such file or directory). Nothing recorded.";
              }),
         "Folder /none does not exist (No such file or directory). Nothing recorded.", engine::lastingMs},
        {"frame numbers",
         with(recording(End::Complete, 10),
              [](RecordingReport &r) { r.frameNumberProblem = "frame numbers jump after frame 1 (117, then 200)"; }),
         "10 frames received; frame numbers jump after frame 1 (117, then 200).", engine::lastingMs},
        {"stopped, with frame numbers",
         with(recording(End::Stopped, 4), [](RecordingReport &r) { r.frameNumberProblem = "frame numbers repeat"; }),
         "Stopped: 4 of 10 frames written; frame numbers repeat.", engine::lastingMs},
        {"a file not written",
         with(recording(End::Complete, 10),
              [](RecordingReport &r) {
                  r.notWritten = {{RecordingReport::FileKind::OmeTiff, r.baseName + ".ome.tif",
                                   "No space left on device"}};
              }),
         "10 frames received. Not written: 2026-12-18_10-00-00-000.ome.tif (No space left on device).",
         engine::lastingMs},
        {"stopped, files cut back",
         with(recording(End::Stopped, 4),
              [](RecordingReport &r) {
                  r.notWritten = {{RecordingReport::FileKind::Sequence, r.baseName + "_sequence.bin", "File too large"}};
                  // Frames whole in the file after it was cut back. The text sets them against the
                  // frames received, not those asked for: 2 of 4, though the recording asked for
                  // 10.
                  r.kept = {{r.baseName + "_sequence.bin", 2}};
              }),
         "Stopped: 4 of 10 frames written. Not written: 2026-12-18_10-00-00-000_sequence.bin (File too large). "
         "Kept whole: 2026-12-18_10-00-00-000_sequence.bin 2 of 4 frames.",
         engine::lastingMs},
    };
    for (const RecordingCase &c : cases) {
        const engine::OperatorText said = engine::recordingText(c.report);
        // EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
        EXPECT_EQ(said.text, c.text) << c.name;
        EXPECT_EQ(said.timeoutMs, c.timeoutMs) << c.name;
    }
}

// A scan goes on after a step that came up short, lost its link, fell behind the disk or was
// discarded. Stopped and Refused end it, and so does a file not written, whatever the step's end.
TEST(RecordingText, AStepEndsItsScanWhenStoppedRefusedOrWithAFileLost)
{
    struct Case {
        RecordingReport step;
        bool ends;
    };
    // Complete with all 10 frames, so the lost file alone can be what ends the scan; the same
    // report without it is the first row and lets the scan go on.
    RecordingReport lost = recording(End::Complete, 10);
    lost.notWritten = {{RecordingReport::FileKind::Sequence, "a_sequence.bin", "No space left on device"}};
    const std::vector<Case> cases = {
        {recording(End::Complete, 10), false}, {recording(End::Short, 3), false},
        {recording(End::LinkError, 0), false}, {recording(End::DiskBehind, 3), false},
        {recording(End::Discarded, 10), false}, {recording(End::Stopped, 3), true},
        {recording(End::Refused, 0), true},    {lost, true},
    };
    // These rows have no name, so a failure shows the step's own text instead.
    for (const Case &c : cases)
        EXPECT_EQ(engine::stepEndsScan(c.step), c.ends) << engine::recordingText(c.step).text;
}

TEST(RecordingEnd, ReadFromHowTheReceiveEnded)
{
    using camera::ReceiveEnd;
    struct Case {
        ReceiveEnd end;
        uint64_t received;
        End expected;
    };
    // The count changes the result for Failed alone: 3 of 10 is a link error, 10 of 10 is
    // complete. Stopped stays Stopped even with all 10 frames, and a time-out is Short with 7
    // frames or with none.
    const std::vector<Case> cases = {
        {ReceiveEnd::Complete, 10, End::Complete}, {ReceiveEnd::TimedOut, 7, End::Short},
        {ReceiveEnd::TimedOut, 0, End::Short},     {ReceiveEnd::Stopped, 4, End::Stopped},
        {ReceiveEnd::Stopped, 10, End::Stopped},   {ReceiveEnd::SinkFull, 6, End::DiskBehind},
        {ReceiveEnd::Failed, 3, End::LinkError},   {ReceiveEnd::Failed, 0, End::LinkError},
        {ReceiveEnd::Blocked, 0, End::LinkError},
        // Every frame arrived and only the sequence's last word was lost.
        {ReceiveEnd::Failed, 10, End::Complete},
    };
    for (const Case &c : cases)
        EXPECT_EQ(engine::recordingEnd(c.end, c.received, 10), c.expected)
            << int(c.end) << " with " << c.received << " frames";
}

// The step counts from 0, so it is also the number of steps already complete, while the text
// counts from 1: step 2 reads "step 3 of 20" and "steps 1 to 2 complete".
ScanReport scan(ScanReport::End end, uint32_t step, uint32_t steps = 20)
{
    ScanReport r;
    r.end = end;
    r.step = step;
    r.steps = steps;
    r.framesAsked = 10000;
    return r;
}

TEST(ScanText, EachEndHasItsWords)
{
    ScanReport stopped = scan(ScanReport::End::Stopped, 2);
    // Frames of the interrupted step, told against the 10000 asked for per step. Left unset in the
    // other stopped case, which expects 0.
    stopped.framesKept = 412;
    ScanReport zeroFine = scan(ScanReport::End::NotStarted, 0);
    zeroFine.refusal = ScanReport::Refusal::ZeroFinePerCoarse;
    ScanReport frames = scan(ScanReport::End::NotStarted, 0);
    frames.refusal = ScanReport::Refusal::FrameCount;
    // The refused number the text quotes as "not 0"; framesAsked is still 10000 here and must not
    // appear.
    frames.frameCount = 0;
    // Refused in the very first step, the scan has nothing complete to tell of, so the step's
    // refusal stands alone without "FLIM scan stopped".
    ScanReport firstRefused = scan(ScanReport::End::StepFailed, 0);
    firstRefused.lastStep = recording(End::Refused, 0);
    firstRefused.lastStep.refusal = RecordingReport::Refusal::Memory;
    firstRefused.lastStep.refusalWhy = "Not enough memory for this recording. Nothing recorded.";
    // The same refusal after three complete steps: now the text names the step, and the refusal's
    // closing full stop gives way to "; steps 1 to 3 complete."
    ScanReport laterRefused = firstRefused;
    laterRefused.step = 3;
    // With one step complete the ending is singular, "step 1 complete". The middle is the step's
    // own recording text, again with the folder taken off the file name.
    ScanReport fileLost = scan(ScanReport::End::StepFailed, 1);
    fileLost.lastStep = recording(End::Complete, 10);
    fileLost.lastStep.notWritten = {{RecordingReport::FileKind::Sequence, "/d/a_sequence.bin", "No space left on device"}};

    // A complete scan has no words of its own, and the phase limit's message names no step
    // although step 7 is set.
    const std::vector<std::pair<ScanReport, std::string>> cases = {
        {scan(ScanReport::End::Complete, 20), ""},
        {zeroFine, "Fine steps per coarse must be at least 1. FLIM scan not started."},
        {frames, "Frames to record must be 1 to 1000000, not 0: nothing recorded."},
        {stopped, "FLIM scan stopped in step 3 of 20: 412 of 10000 frames of the step written; steps 1 to 2 complete."},
        {scan(ScanReport::End::Stopped, 0), "FLIM scan stopped in step 1 of 20: 0 of 10000 frames of the step written."},
        {scan(ScanReport::End::CameraGone, 1), "FLIM scan stopped in step 2 of 20: camera not connected; step 1 complete."},
        {scan(ScanReport::End::PhaseLost, 4),
         "FLIM scan stopped in step 5 of 20: the camera did not answer the phase step; steps 1 to 4 complete."},
        {scan(ScanReport::End::PhaseLimit, 7), "DCM shift limit reach. Acquisition aborted."},
        {firstRefused, "Not enough memory for this recording. Nothing recorded."},
        {laterRefused,
         "FLIM scan stopped in step 4 of 20: Not enough memory for this recording. Nothing recorded; steps 1 to 3 "
         "complete."},
        {fileLost, "FLIM scan stopped in step 2 of 20: 10 frames received. Not written: a_sequence.bin (No space left "
                   "on device); step 1 complete."},
    };
    // The text alone is compared; how long a scan's message stays is not checked here.
    for (const auto &[report, text] : cases)
        EXPECT_EQ(engine::scanText(report).text, text);
}

} // namespace
