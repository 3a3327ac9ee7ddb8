// From the FPGA's registers to the exposure of the photon model.
#include "samplesource.h"

#include <gtest/gtest.h>

using namespace virtualcamera;

namespace {

using Windows = std::vector<std::pair<double, double>>;

// The on and off times count steps of 5 ns: 5 and 15 open the gate from 25 to 75 ns. When off
// comes before on, the window is split at the end of the period, the later part listed first; the
// order matters to the comparison.
TEST(SampleExposure, ClassicGateWindowsFromOnAndOffTimes)
{
    struct Case {
        uint32_t on, off;
        Windows windows;
    };
    const Case cases[] = {
        {5, 15, {{25, 75}}},
        {160, 10, {{800, 850}, {0, 50}}}, // open across the end of the 850 ns period
        {7, 7, {}},                       // never open
    };
    for (const Case &c : cases) {
        FpgaState state;
        state.gating.control = 0x8; // classic
        state.gating.period = 168;  // 170 x 5 ns
        state.gating.gateOn = c.on;
        state.gating.gateOff = c.off;
        const Exposure e = exposureFor(state);
        EXPECT_DOUBLE_EQ(e.gatePeriodNs, 850.0);
        EXPECT_EQ(e.windowsNs, c.windows) << c.on << ".." << c.off;
    }
}

// Each bit of the pattern is a column of 1.25 ns, bit 0 first. In 0b1011 bits 0 and 1 join into 0
// to 2.5 ns, and bit 3 stands alone from 3.75 to 5 ns.
TEST(SampleExposure, PatternGateColumnsMergeIntoWindows)
{
    struct Case {
        uint64_t pattern;
        Windows windows;
    };
    const Case cases[] = {
        {0x1, {{0, 1.25}}},
        {0xF0, {{5, 10}}},
        {0b1011, {{0, 2.5}, {3.75, 5}}},
        {uint64_t(1) << 55, {{68.75, 70}}},
        {0, {}},
    };
    for (const Case &c : cases) {
        FpgaState state;
        // The control register keeps its default here, which selects the pattern gate.
        state.gating.gatePattern = c.pattern;
        EXPECT_EQ(exposureFor(state).windowsNs, c.windows) << std::hex << c.pattern;
    }
}

TEST(SampleExposure, LaserPeriodFollowsTheSelectedReference)
{
    struct Case {
        uint32_t internalMHz;
        bool external;
        uint32_t externalKHz;
        double periodNs;
    };
    // 33 and 66 MHz are nominal and stand for periods of exactly 30 and 15 ns. An external 80000
    // kHz gives 12.5 ns; at 0 kHz the internal reference is used instead, and an external
    // frequency that is not selected is ignored.
    const Case cases[] = {
        {20, false, 80000, 50}, {33, false, 0, 30}, {66, false, 0, 15},
        {100, false, 0, 10},    {20, true, 80000, 12.5}, {20, true, 0, 50},
    };
    for (const Case &c : cases) {
        ClockUnit clock;
        clock.programmed = true;
        clock.internalMHz = c.internalMHz;
        clock.external = c.external;
        clock.externalKHz = c.externalKHz;
        EXPECT_DOUBLE_EQ(laserPeriodNs(clock), c.periodNs) << c.internalMHz << " " << c.external;
    }
}

TEST(SampleExposure, RepeatsMicroFramesAndFinePhaseCarryOver)
{
    FpgaState state;
    // The register holds the gates minus one, so 99 means 100; micro-frames are passed on
    // unchanged.
    state.gating.repeats = 99;
    state.readout.microFrames = 255;
    state.clock.finePhase = -40;
    const Exposure e = exposureFor(state);
    EXPECT_EQ(e.gatesPerMicroFrame, 100u);
    EXPECT_EQ(e.microFrames, 255u);
    EXPECT_DOUBLE_EQ(e.phaseShiftNs, 1.0) << "40 fine steps down open the gate 1 ns later";
}

TEST(SampleExposure, PixelSourceImagesTheSample)
{
    auto counter = std::make_shared<const PhotonCounter>(Scene::standard(), 3);
    FpgaState state;
    state.gating.control = 0x8;
    state.gating.period = 168;
    state.gating.gateOn = 10; // the window's default gate: 50 to 750 ns
    state.gating.gateOff = 150;
    state.readout.microFrames = 255;
    std::vector<uint32_t> counts(framePixels);
    samplePixelSource(counter)(1, state, counts.data());
    // The background is far dimmer than the centre of every cell.
    const Scene &scene = counter->scene();
    // Pixel 0 is the top left corner, which lies in the background, region 0; the loop therefore
    // starts at region 1.
    const uint32_t background = counts[0];
    for (size_t i = 1; i < scene.regions().size(); ++i) {
        const SceneRegion &r = scene.regions()[i];
        // Counts are stored row by row, so a pixel is found at y * frameColumns + x, with the
        // centre cut to whole pixels.
        const uint32_t centre = counts[static_cast<size_t>(r.centreY) * frameColumns + static_cast<size_t>(r.centreX)];
        EXPECT_GT(centre, background + 20) << r.name;
    }
}

} // namespace
