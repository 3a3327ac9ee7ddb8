// FLIM scans asked for in ns and ps: the raw fields the plan derives, what it
// really covers, and the requests it refuses with their fixes.
#include "flimrequest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using settings::FlimFix;
using settings::FlimRequest;

settings::Settings preset(int finePerCoarse)
{
    settings::Settings s = settings::flimPreset(settings::Settings{});
    s.finePerCoarse = finePerCoarse;
    return s;
}

FlimRequest range(double startNs, double endNs, double stepPs)
{
    FlimRequest r;
    r.startNs = startNs;
    r.endNs = endNs;
    r.stepPs = stepPs;
    r.framesPerStep = 2;
    return r;
}

FlimRequest onePeriod(double stepPs)
{
    FlimRequest r;
    r.onePeriod = true;
    r.stepPs = stepPs;
    r.framesPerStep = 2;
    return r;
}

TEST(FlimRequest, PlansInTheCamerasUnits)
{
    // The preset: Pattern mode at 20 MHz, 40 columns (50 ns), the gate at
    // column 12 (15 ns); c fine steps to a coarse step of 1250 ps.
    struct Case {
        const char *what;
        int c;
        FlimRequest request;
        uint32_t coarseStart, stepSize, totalSteps;
        double stepPs, firstNs, lastNs;
    };
    const Case cases[] = {
        // One period from a gate width (2.5 ns) before the pulse.
        {"one period in 625 ps", 50, onePeriod(625), 15, 25, 80, 625, -2.5, 46.875},
        {"the gate's own place down to the pulse", 50, range(0, 15, 625), 0, 25, 26, 625, 0.0, 15.625},
        {"a step rounded to whole fine steps", 50, range(0, 15, 640), 0, 26, 25, 650, 0.025, 15.625},
        {"a step of one fine step", 50, range(2, 3, 25), 10, 1, 46, 25, 2.0, 3.125},
        {"a range that starts at a column", 50, range(5, 10, 1250), 4, 50, 5, 1250, 5.625, 10.625},
        {"a calibrated 48 fine steps", 48, range(0, 15, 625), 0, 24, 26, 625, 0.0, 15.625},
        // 23.58 ps fine steps: 27 of them, and the scan starts 26 below the reset phase.
        {"a calibrated 53 fine steps", 53, range(0, 15, 625), 0, 27, 25, 1250.0 * 27 / 53,
         (15000 + 26 * 1250.0 / 53 - 24 * 1250.0 * 27 / 53) / 1000, (15000 + 26 * 1250.0 / 53) / 1000},
        {"a latest delay that wraps past the pattern", 50, range(40, 49.9, 1250), 12, 50, 9, 1250, 40.625, 50.625},
        // One period with 24.5 ps fine steps: 25 of them a step (625 ps is
        // 25.49 of them), 82 recordings the nearest to tile the 50 ns.
        {"one period at 51 fine steps", 51, onePeriod(625), 14, 25, 82, 1250.0 * 25 / 51,
         (38 * 1250 + 25 * 1250.0 / 51 - 81 * 1250.0 * 25 / 51) / 1000, (38 * 1250 + 25 * 1250.0 / 51) / 1000},
    };
    for (const Case &c : cases) {
        const settings::FlimPlanOutcome o = settings::planFlimRequest(preset(c.c), c.request);
        ASSERT_TRUE(o.plan) << c.what << ": " << o.refusal;
        EXPECT_EQ(o.plan->coarseStart, c.coarseStart) << c.what;
        EXPECT_EQ(o.plan->stepSize, c.stepSize) << c.what;
        EXPECT_EQ(o.plan->totalSteps, c.totalSteps) << c.what;
        EXPECT_NEAR(o.plan->stepPs, c.stepPs, 1e-9) << c.what;
        EXPECT_NEAR(o.plan->firstDelayNs, c.firstNs, 1e-3) << c.what;
        EXPECT_NEAR(o.plan->lastDelayNs, c.lastNs, 1e-3) << c.what;
        // The plan covers what was asked, to within a step at the early end
        // and a coarse step at the late one; one period, from before the
        // pulse, is tiled to within half a step.
        const double span = o.plan->lastDelayNs - o.plan->firstDelayNs;
        if (c.request.onePeriod) {
            EXPECT_LE(std::fabs(span + o.plan->stepPs / 1000 - 50.0), o.plan->stepPs / 2000 + 1e-9) << c.what;
            EXPECT_LE(o.plan->firstDelayNs, 0.0) << c.what;
            EXPECT_GE(o.plan->firstDelayNs, -2.5) << c.what;
        } else {
            EXPECT_LE(o.plan->firstDelayNs, c.request.startNs + o.plan->stepPs / 1000 + 1e-9) << c.what;
            EXPECT_GE(o.plan->lastDelayNs, c.request.endNs - 1e-9) << c.what;
            EXPECT_LT(o.plan->lastDelayNs, c.request.endNs + 1.25 + 1e-9) << c.what;
        }
    }
}

TEST(FlimRequest, TimeAndDataOfThePlan)
{
    settings::Settings s = preset(50);
    s.uFrameDelay = 0;
    s.frameDelay = 0;
    const settings::FlimPlanOutcome o = settings::planFlimRequest(s, onePeriod(625));
    ASSERT_TRUE(o.plan);
    // 160 frames of 16 bits: 32768 pixel words and the frame number each.
    EXPECT_EQ(o.plan->bytes, 160u * 4 * 32769);
    // A frame: 8000 micro-frames of 512 ticks and the gate's 0.5 tick, 10 ns a tick.
    const double frameSeconds = 8000 * (512 + s.gateLength * s.repetitions / 2) * 1e-8;
    EXPECT_NEAR(o.plan->seconds, 160 * frameSeconds, 1e-6);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", o.plan->seconds);
    EXPECT_EQ(settings::flimPlanText(*o.plan, 2),
              "80 steps of 625 ps from -2.50 to 46.9 ns, 160 frames, " + std::string(seconds) + " s, 20.0 MB");
}

TEST(FlimRequest, RefusesWhatTheSettingsCannotRun)
{
    settings::Settings classic = preset(50);
    classic.gateMode = settings::classicMode;
    settings::Settings closed = preset(50);
    closed.gatePattern = 0;
    settings::Settings unknown = preset(50);
    unknown.finePerCoarse = 0;
    struct Case {
        const char *what;
        settings::Settings s;
        FlimRequest request;
        std::string refusal;
        FlimFix fix;
    };
    const Case cases[] = {
        {"a range that needs coarse steps in Classic mode", classic, range(0, 20, 625),
         "Classic mode keeps the gate within one coarse step (1.25 ns); a 20.0 ns range needs Pattern mode.",
         FlimFix::FlimPreset},
        {"a step below one fine step", preset(50), range(0, 15, 10),
         "A step of 10 ps is finer than one fine step (25 ps): the smallest step is 25 ps.", FlimFix::SmallestStep},
        {"a range longer than the pattern", preset(50), range(0, 60, 625),
         "The gate pattern repeats every 50.0 ns: a 60.0 ns range would take its delays twice. Ask for less than "
         "50.0 ns, or more periods per pattern on the Gating tab.",
         FlimFix::None},
        {"a range backwards", preset(50), range(5, 2, 625),
         "The delay range ends before it starts (5.00 to 2.00 ns).", FlimFix::None},
        {"no open gate column", closed, range(0, 15, 625),
         "The gate pattern has no open column: open the gate on the Gating tab, or use the FLIM preset.",
         FlimFix::FlimPreset},
        {"fine steps not known", unknown, range(0, 15, 625),
         "The fine steps per coarse step are not known: press Calibrate on the FLIM tab.", FlimFix::None},
        {"a step that is not a number", preset(50), range(0, 15, std::nan("")),
         "The delay step must be a positive number of ps.", FlimFix::None},
        {"a negative start", preset(50), range(-1, 15, 625), "The delay range must be two numbers of ns from 0 up.",
         FlimFix::None},
    };
    for (const Case &c : cases) {
        const settings::FlimPlanOutcome o = settings::planFlimRequest(c.s, c.request);
        EXPECT_FALSE(o.plan) << c.what;
        EXPECT_EQ(o.refusal, c.refusal) << c.what;
        EXPECT_EQ(o.fix, c.fix) << c.what;
        EXPECT_EQ(o.fixText.empty(), c.fix == FlimFix::None) << c.what;
    }
    // The limit on recordings.
    const settings::FlimPlanOutcome many = settings::planFlimRequest(preset(1000), range(0, 40, 2.5));
    EXPECT_FALSE(many.plan);
    EXPECT_EQ(many.refusal, "That range in steps of 2.5 ps takes 16251 recordings; a scan takes at most 10000.");
}

// The fix the refusal offers makes the request run.
TEST(FlimRequest, ThePresetMakesTheProposedRequestRun)
{
    settings::Settings fresh; // a new configuration: Classic mode
    fresh.finePerCoarse = 50;
    const FlimRequest wanted = onePeriod(625);
    const settings::FlimPlanOutcome before = settings::planFlimRequest(fresh, wanted);
    ASSERT_FALSE(before.plan);
    EXPECT_EQ(before.fix, FlimFix::FlimPreset);
    const settings::FlimPlanOutcome after = settings::planFlimRequest(settings::flimPreset(fresh), wanted);
    ASSERT_TRUE(after.plan) << after.refusal;
    EXPECT_EQ(after.plan->totalSteps, 80u);
    // What the tab proposes: one period, refused in Classic mode with the
    // preset as its fix, and run under the preset or any pattern.
    EXPECT_EQ(settings::planFlimRequest(fresh, settings::proposedFlimRequest(fresh)).fix, FlimFix::FlimPreset);
    settings::Settings twoPeriods = settings::flimPreset(fresh);
    twoPeriods.intFreq = 4; // 50 MHz, 20 ns: a pattern of two periods
    twoPeriods.numPeriods = 2;
    for (const settings::Settings &s : {settings::flimPreset(fresh), twoPeriods}) {
        const settings::FlimRequest proposed = settings::proposedFlimRequest(s);
        EXPECT_TRUE(proposed.onePeriod) << s.intFreq;
        EXPECT_TRUE(settings::planFlimRequest(s, proposed).plan) << s.intFreq;
    }
}

} // namespace

namespace {

TEST(GatePosition, PlacesADelayAsAScanPlacesItsSteps)
{
    // The preset's gate opens at column 12; the scan's lowest phase lies
    // ⌊c / 2⌋ fine steps below the reset phase: rotation 0 at the lowest
    // phase opens the gate 15 ns + ⌊c / 2⌋ fine steps after the pulse.
    struct Case {
        const char *what;
        int c;
        double delayNs;
        uint32_t coarseShift, fineSteps;
        double placedNs;
    };
    const Case cases[] = {
        {"rotation 0 at the lowest phase", 50, 15.625, 0, 0, 15.625},
        {"just after the pulse", 50, 0.5, 12, 5, 0.5},
        {"at the pulse", 50, 0, 12, 25, 0},
        {"rounded to the nearest fine step", 50, 0.51, 12, 5, 0.5},
        {"later than rotation 0: the pattern wraps", 50, 20, 36, 25, 20},
        {"a gate width before the pulse", 50, -2.5, 14, 25, -2.5},
        {"a calibrated 48 fine steps", 48, 4, 9, 14, 4 + 10.4167 / 1000},
    };
    for (const Case &c : cases) {
        const settings::GatePositionOutcome o = settings::gatePositionFor(preset(c.c), c.delayNs);
        ASSERT_TRUE(o.position) << c.what << ": " << o.refusal;
        EXPECT_EQ(o.position->coarseShift, c.coarseShift) << c.what;
        EXPECT_EQ(o.position->fineSteps, c.fineSteps) << c.what;
        EXPECT_NEAR(o.position->delayNs, c.placedNs, 1e-4) << c.what;
    }
}

TEST(GatePosition, EveryDelayLandsWithinHalfAFineStepOnThePatternsFormula)
{
    for (const int c : {48, 50, 53}) {
        const settings::Settings s = preset(c);
        const double finePs = 1250.0 / c;
        for (double delayNs = -2.5; delayNs < 48; delayNs += 0.173) {
            const settings::GatePositionOutcome o = settings::gatePositionFor(s, delayNs);
            ASSERT_TRUE(o.position) << delayNs;
            EXPECT_LT(o.position->fineSteps, uint32_t(c));
            EXPECT_LT(o.position->coarseShift, 40u);
            EXPECT_LE(std::fabs(o.position->delayNs - delayNs) * 1000, finePs / 2 + 1e-6) << c << " " << delayNs;
            // (g − C) × 1250 + (⌊c/2⌋ − t) × 1250 / c, within the pattern's 50 ns.
            const double formulaPs = (12.0 - o.position->coarseShift) * 1250 + (c / 2 - int(o.position->fineSteps)) * finePs;
            EXPECT_NEAR(std::remainder(formulaPs - o.position->delayNs * 1000, 50000), 0, 1e-6) << c << " " << delayNs;
        }
    }
}

TEST(GatePosition, RefusesWhatNoGateCanOpenAt)
{
    settings::Settings classic = preset(50);
    classic.gateMode = settings::classicMode;
    settings::Settings closed = preset(50);
    closed.gatePattern = 0;
    struct Case {
        const char *what;
        settings::Settings s;
        double delayNs;
        FlimFix fix;
    };
    const Case cases[] = {
        {"Classic mode", classic, 1, FlimFix::FlimPreset},
        {"the fine step not known", preset(0), 1, FlimFix::None},
        {"a pattern with no open column", closed, 1, FlimFix::FlimPreset},
        {"not a number", preset(50), std::nan(""), FlimFix::None},
        {"beyond the pattern's length", preset(50), 60, FlimFix::None},
    };
    for (const Case &c : cases) {
        const settings::GatePositionOutcome o = settings::gatePositionFor(c.s, c.delayNs);
        EXPECT_FALSE(o.position) << c.what;
        EXPECT_FALSE(o.refusal.empty()) << c.what;
        EXPECT_EQ(o.fix, c.fix) << c.what;
    }
}

TEST(GatePosition, GateWidthIsTheRunOfOpenColumnsFromTheFirst)
{
    settings::Settings s = preset(50);
    EXPECT_DOUBLE_EQ(settings::patternGateNs(s), 2.5);
    s.gatePattern = 0b1110100;
    EXPECT_DOUBLE_EQ(settings::patternGateNs(s), 1.25);
    s.gatePattern = 0;
    EXPECT_DOUBLE_EQ(settings::patternGateNs(s), 0);
    s = preset(50);
    s.gateMode = settings::classicMode;
    EXPECT_DOUBLE_EQ(settings::patternGateNs(s), 0);
}

} // namespace
