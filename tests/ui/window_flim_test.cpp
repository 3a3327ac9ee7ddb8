// FLIM scans started from the window, on the virtual camera: the FLIM tab's
// values and the pattern editor's gate reach the scan, and what the scan
// reports shows on the status bar. The fine moves, phases and rotations of
// every kind of scan, and its refusals, are the engine's, tested without a
// window in tests/engine.
#include "recordingwindow.h"

#include "patterninput.h"
#include "scanwords.h"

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
        fpga.setPixelSource([this](uint32_t, const virtualcamera::FpgaState &state, uint32_t *) {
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

    uint64_t gateRotatedBy(uint32_t shift) const { return scanwords::gateRotatedBy(shift, columns); }
    static std::vector<int> fineMoves(const Clicked &c) { return scanwords::fineMoves(c.commands); }
    static std::vector<uint32_t> referenceWords(const Clicked &c) { return scanwords::referenceWords(c.commands); }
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

TEST_F(FlimTest, FlimTabAndPatternEditorReachTheScan)
{
    // s = 1, c = 4: up three times, then down 3 as the coarse shift rises.
    openWindow();
    setScan(4, 1, 6);
    const std::vector<uint32_t> coarse = {0, 0, 0, 0, 1, 1};
    const std::vector<int32_t> finePhases = {-2, -1, 0, 1, -2, -1};
    ASSERT_GT(columns, coarse.back());

    const Clicked scan = click("doFLIM");
    EXPECT_EQ(referenceWords(scan), std::vector<uint32_t>{0x20000000});
    EXPECT_EQ(fineMoves(scan), (std::vector<int>{-2, 0, 1, 1, 1, -3, 1}));
    const std::vector<Taken> frames = takenFrames();
    ASSERT_EQ(frames.size(), coarse.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].finePhase, finePhases[k]) << "recording " << k;
        EXPECT_EQ(frames[k].gatePattern, gateRotatedBy(coarse[k])) << "recording " << k;
    }
    EXPECT_EQ(sequenceFiles(), coarse.size());
    // The last step's frames, counted in words that agree, and where they went.
    EXPECT_TRUE(statusText().startsWith("1 frame received. Saved in ")) << statusText().toStdString();
}

struct MessageCase {
    const char *name;
    int c, s, n;
    int32_t limit; // the phase shifter's range is −limit to +limit; 0: its own
    const char *status;
};

void PrintTo(const MessageCase &c, std::ostream *out) { *out << c.name; }

class FlimMessageTest : public FlimTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(FlimMessageTest, ScanThatEndsEarlySaysWhyOnTheStatusBar)
{
    const MessageCase mc = GetParam();
    if (mc.limit > 0)
        fpga.setFinePhaseLimit(mc.limit);
    openWindow();
    setScan(mc.c, mc.s, mc.n);
    click("doFLIM");
    EXPECT_EQ(statusText(), mc.status);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FlimMessageTest,
    testing::Values(MessageCase{"ShiftLimit", 4, 1, 5, 1, "DCM shift limit reach. Acquisition aborted."},
                    MessageCase{"ZeroFineStepsPerCoarse", 0, 1, 3, 0,
                                "Fine steps per coarse must be at least 1. FLIM scan not started."}),
    [](const testing::TestParamInfo<MessageCase> &info) { return std::string(info.param.name); });

} // namespace
