// FLIM scans through the window, against the virtual camera through the real
// libusb: the fine moves the clock unit receives, the phase and the pattern
// rotation each recording is taken with, the shift limit and the refusals.
#include "addressspacelimit.h"
#include "recordingwindow.h"

#include "patterninput.h"
#include "recording.h"

#include <mutex>

namespace {

// What the camera was set to when it streamed a frame.
struct Taken {
    uint64_t gatePattern;
    int32_t finePhase;
};

class FlimTest : public RecordingWindowTest {
protected:
    void SetUp() override
    {
        RecordingWindowTest::SetUp();
        fpga.setPixelSource([this](uint32_t, const vcam::FpgaState &state, uint32_t *) {
            std::lock_guard<std::mutex> lock(takenMutex);
            taken.push_back({state.gating.gatePattern, state.clock.finePhase});
        });
    }

    // Pattern gating with the gate on in column 0 alone, so that the gate word
    // a recording sends shows its rotation; one small frame per recording.
    void setScan(int finePerCoarse, int stepSize, int totalSteps)
    {
        widget<QComboBox>("gateMode")->setCurrentIndex(0);
        auto *periods = widget<QSpinBox>("numPeriods");
        periods->setValue(periods->maximum());
        auto *editor = widget<PatternInput>("patternInput");
        editor->setGatePattern(1);
        columns = editor->segmentCount() * 4;
        setRecording(0, false, 1);
        setFiles(true, false, false, false, false);
        widget<QSpinBox>("finePerCoarse")->setValue(finePerCoarse);
        widget<QSpinBox>("stepSize")->setValue(stepSize);
        widget<QSpinBox>("totalSteps")->setValue(totalSteps);
    }

    // The gate word of a pattern rotated by `shift` columns: column 0 moves to
    // bit (−shift) mod columns.
    uint64_t gateRotatedBy(uint32_t shift) const
    {
        return uint64_t(1) << ((columns - shift % columns) % columns);
    }

    // Fine moves sent to the clock unit, up positive (a move by 0 is 0).
    static std::vector<int> fineMoves(const Clicked &c)
    {
        std::vector<int> moves;
        for (const auto &[target, word] : c.commands)
            if (target == 1 && (word >> 28) == 0x4) {
                const int steps = int(word & 0x3FF);
                moves.push_back((word & 0x400) ? -steps : steps);
            }
        return moves;
    }

    static std::vector<uint32_t> referenceWords(const Clicked &c)
    {
        std::vector<uint32_t> words;
        for (const auto &[target, word] : c.commands)
            if (target == 1 && (word >> 28) == 0x2)
                words.push_back(word);
        return words;
    }

    size_t sequenceFiles()
    {
        size_t n = 0;
        for (const std::string &name : filesIn(folder))
            n += name.size() > 13 && name.substr(name.size() - 13) == "_sequence.bin";
        return n;
    }

    std::vector<Taken> takenFrames()
    {
        std::lock_guard<std::mutex> lock(takenMutex);
        return taken;
    }

    uint32_t columns = 0;
    std::mutex takenMutex;
    std::vector<Taken> taken;
};

struct ScanCase {
    int c, s, n;
    std::vector<int> moves;          // the move to the lowest phase, then one per step
    std::vector<uint32_t> coarse;    // pattern rotation of each recording
    std::vector<int32_t> finePhases; // fine phase from the reset of each recording
};

class FlimScanTest : public FlimTest, public testing::WithParamInterface<ScanCase> {};

TEST_P(FlimScanTest, EveryRecordingIsTakenAtItsPhaseAndRotation)
{
    const ScanCase sc = GetParam();
    openWindow();
    setScan(sc.c, sc.s, sc.n);
    ASSERT_GT(columns, sc.coarse.back());

    const Clicked scan = click("doFLIM");
    EXPECT_EQ(referenceWords(scan), std::vector<uint32_t>{0x20000000});
    EXPECT_EQ(fineMoves(scan), sc.moves);

    const std::vector<Taken> frames = takenFrames();
    ASSERT_EQ(frames.size(), size_t(sc.n));
    for (int k = 0; k < sc.n; ++k) {
        EXPECT_EQ(frames[k].finePhase, sc.finePhases[k]) << "recording " << k;
        EXPECT_EQ(frames[k].gatePattern, gateRotatedBy(sc.coarse[k])) << "recording " << k;
    }
    EXPECT_EQ(sequenceFiles(), size_t(sc.n));
    EXPECT_EQ(statusText(), "1 frames received.");
}

INSTANTIATE_TEST_SUITE_P(
    Scans, FlimScanTest,
    testing::Values(
        // One recording: down to the lowest phase, a move by 0, coarse shift 0.
        ScanCase{60, 10, 1, {-30, 0}, {0}, {-30}},
        // s = c: the coarse shift climbs by one, the fine moves are all 0.
        ScanCase{4, 4, 3, {-2, 0, 0, 0}, {0, 1, 2}, {-2, -2, -2}},
        // c = 60, s = 90: up 30 and down 30 alternately.
        ScanCase{60, 90, 4, {-30, 0, 30, -30, 30}, {0, 1, 3, 4}, {-30, 0, -30, 0}},
        // s = 1, c = 4: up three times, then down 3 as the coarse shift rises.
        ScanCase{4, 1, 6, {-2, 0, 1, 1, 1, -3, 1}, {0, 0, 0, 0, 1, 1}, {-2, -1, 0, 1, -2, -1}}),
    [](const testing::TestParamInfo<ScanCase> &info) {
        return "c" + std::to_string(info.param.c) + "s" + std::to_string(info.param.s) + "n" +
               std::to_string(info.param.n);
    });

struct LimitCase {
    int c, s, n;
    int32_t limit;     // the phase shifter's range is −limit to +limit
    size_t recordings; // the step that meets the limit
};

class FlimLimitTest : public FlimTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(FlimLimitTest, LimitEndsTheScanBeforeItsStepIsRecorded)
{
    const LimitCase lc = GetParam();
    fpga.setFinePhaseLimit(lc.limit);
    openWindow();
    setScan(lc.c, lc.s, lc.n);

    const Clicked scan = click("doFLIM");
    // The move to the lowest phase may meet the limit unexamined; the moves of
    // the recorded steps and the one that met the limit went out, no more.
    EXPECT_EQ(fineMoves(scan).size(), 1 + lc.recordings + 1);
    EXPECT_EQ(takenFrames().size(), lc.recordings);
    EXPECT_EQ(sequenceFiles(), lc.recordings);
    EXPECT_EQ(statusText(), "DCM shift limit reach. Acquisition aborted.");
}

INSTANTIATE_TEST_SUITE_P(Limits, FlimLimitTest,
                         testing::Values(
                             // Phases −1 (the lowest, held by the limit), −1, 0, 1, then 2: over.
                             LimitCase{4, 1, 5, 1, 3},
                             // The second step climbs 30 from −10.
                             LimitCase{100, 30, 4, 10, 1}),
                         [](const testing::TestParamInfo<LimitCase> &info) {
                             return "c" + std::to_string(info.param.c) + "s" + std::to_string(info.param.s) +
                                    "LimitAtStep" + std::to_string(info.param.recordings);
                         });

TEST_F(FlimTest, ZeroFineStepsPerCoarseIsRefusedBeforeAnythingIsSent)
{
    openWindow();
    setScan(0, 1, 3);
    camera.device().clearWireLog();
    const Clicked scan = click("doFLIM");
    EXPECT_TRUE(camera.device().wireLog().empty());
    EXPECT_EQ(scan.out, "");
    EXPECT_EQ(statusText(), "Fine steps per coarse must be at least 1. FLIM scan not started.");
}

TEST_F(FlimTest, RecordingRefusedForMemoryEndsTheScan)
{
    openWindow();
    setScan(4, 1, 3);
    setRecording(4, true, 1000000);
    const size_t runsBefore = fpga.state().runs.size();

    Clicked scan;
    {
        // 1000000 frames at 4 bits need about 8 GB: too much within the limit
        // on a machine of any size.
        AddressSpaceLimit limit;
        ASSERT_TRUE(limit.applied);
        scan = click("doFLIM");
    }
    EXPECT_EQ(fineMoves(scan), (std::vector<int>{-2, 0}));
    EXPECT_EQ(fpga.state().runs.size(), runsBefore);
    EXPECT_TRUE(filesIn(folder).empty());
    EXPECT_EQ(statusText().toStdString().rfind("Not enough memory for this recording: ", 0), 0u);
}

} // namespace
