// FLIM scans by the engine, against the virtual camera through the real
// libusb: the fine moves the clock unit receives, the phase and the pattern
// rotation each recording is taken with, the shift limit and the refusals.
#include "addressspacelimit.h"
#include "enginefixture.h"

#include "frametiming.h"
#include "pattern.h"
#include "scanwords.h"

#include <mutex>

namespace {

// What the camera was set to when it streamed a frame.
struct Taken {
    uint64_t gatePattern;
    int32_t finePhase;
};

class FlimTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        fpga.setPixelSource([this](uint32_t, const virtualcamera::FpgaState &state, uint32_t *) {
            std::lock_guard<std::mutex> lock(takenMutex);
            taken.push_back({state.gating.gatePattern, state.clock.finePhase});
        });
    }

    // Pattern gating with the gate on in column 0 alone, over as many periods
    // as the reference allows, so that the gate word a recording sends shows
    // its rotation; one small frame per recording.
    void setScan(int finePerCoarse, int stepSize, int totalSteps)
    {
        form.gateMode = 0;
        form.numPeriods = settings::maxPeriods(form.intFreq);
        form.gatePattern = 1;
        form = settled(form);
        columns = uint32_t(settings::pattern::clampSegments(settings::segmentCount(form.intFreq, form.numPeriods)) *
                           settings::pattern::columnsPerSegment);
        setRecording(0, false, 1);
        setFiles(true, false, false, false, false);
        form.finePerCoarse = finePerCoarse;
        form.stepSize = stepSize;
        form.totalSteps = totalSteps;
    }

    uint64_t gateRotatedBy(uint32_t shift) const { return scanwords::gateRotatedBy(shift, columns); }
    static std::vector<int> fineMoves(const Ran &r) { return scanwords::fineMoves(r.commands); }
    static std::vector<uint32_t> referenceWords(const Ran &r) { return scanwords::referenceWords(r.commands); }
    size_t sequenceFiles() { return scanwords::sequenceFiles(folder); }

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
    setScan(sc.c, sc.s, sc.n);
    ASSERT_GT(columns, sc.coarse.back());

    const Ran r = scan();
    EXPECT_EQ(referenceWords(r), std::vector<uint32_t>{0x20000000});
    EXPECT_EQ(fineMoves(r), sc.moves);

    const std::vector<Taken> frames = takenFrames();
    ASSERT_EQ(frames.size(), size_t(sc.n));
    for (int k = 0; k < sc.n; ++k) {
        EXPECT_EQ(frames[k].finePhase, sc.finePhases[k]) << "recording " << k;
        EXPECT_EQ(frames[k].gatePattern, gateRotatedBy(sc.coarse[k])) << "recording " << k;
    }
    EXPECT_EQ(sequenceFiles(), size_t(sc.n));
    // One report line of the recording's frames and one message per step.
    size_t reported = 0;
    for (const std::string &line : r.lines)
        reported += line == "1 frames received.";
    EXPECT_EQ(reported, size_t(sc.n));
    ASSERT_EQ(r.messages.size(), size_t(sc.n));
    for (const Message &m : r.messages)
        EXPECT_EQ(m.text, "1 frames received.");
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
    setScan(lc.c, lc.s, lc.n);

    const Ran r = scan();
    // The move to the lowest phase may meet the limit unexamined; the moves of
    // the recorded steps and the one that met the limit went out, no more.
    EXPECT_EQ(fineMoves(r).size(), 1 + lc.recordings + 1);
    EXPECT_EQ(takenFrames().size(), lc.recordings);
    EXPECT_EQ(sequenceFiles(), lc.recordings);
    EXPECT_EQ(r.status(), "DCM shift limit reach. Acquisition aborted.");
    EXPECT_EQ(r.messages.back().timeoutMs, 0);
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
    setScan(0, 1, 3);
    const Ran r = scan();
    EXPECT_TRUE(camera.device().wireLog().empty());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status(), "Fine steps per coarse must be at least 1. FLIM scan not started.");
}

TEST_F(FlimTest, RecordingRefusedForMemoryEndsTheScan)
{
    setScan(4, 1, 3);
    setRecording(4, true, 1000000);
    // Only the header table, on a disk that takes 1 byte a second: whatever
    // room the disk has, the folder can take the step's files, and the
    // frames that would wait for the disk decide.
    setFiles(false, false, false, true, false);
    engine->setWriteRate(folder, 1);
    const size_t runsBefore = fpga.state().runs.size();

    Ran r;
    {
        // 1000000 frames at 16 bits need about 131 GB: too much within the
        // limit on a machine of any size.
        AddressSpaceLimit limit;
        ASSERT_TRUE(limit.applied);
        r = scan();
    }
    EXPECT_EQ(fineMoves(r), (std::vector<int>{-2, 0}));
    EXPECT_EQ(fpga.state().runs.size(), runsBefore);
    EXPECT_TRUE(filesIn(folder).empty());
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.status().rfind("Not enough memory for this recording: ", 0), 0u) << r.status();
}

} // namespace
