// The fine moves and coarse shifts of a FLIM scan.
#include "flimplan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A fine move as the camera sees it: positive up, negative down.
std::vector<int64_t> moves(const acquisition::FlimPlan &plan)
{
    std::vector<int64_t> result;
    for (const acquisition::FlimStep &step : plan.steps)
        result.push_back(step.up ? int64_t(step.moveSteps) : -int64_t(step.moveSteps));
    return result;
}

std::vector<uint32_t> coarse(const acquisition::FlimPlan &plan)
{
    std::vector<uint32_t> result;
    for (const acquisition::FlimStep &step : plan.steps)
        result.push_back(step.coarseShift);
    return result;
}

std::vector<uint32_t> targets(const acquisition::FlimPlan &plan)
{
    std::vector<uint32_t> result;
    for (const acquisition::FlimStep &step : plan.steps)
        result.push_back(step.target);
    return result;
}

struct ScanCase {
    uint32_t c, s, n;
    uint32_t initialDown;
    std::vector<int64_t> moves;
    std::vector<uint32_t> coarse;
    std::vector<uint32_t> targets;
};

class FlimPlanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(FlimPlanTest, MovesAndShiftsOfEachStep)
{
    const ScanCase sc = GetParam();
    const auto plan = acquisition::flimPlan(sc.c, sc.s, sc.n);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->initialDown, sc.initialDown);
    EXPECT_EQ(moves(*plan), sc.moves);
    EXPECT_EQ(coarse(*plan), sc.coarse);
    EXPECT_EQ(targets(*plan), sc.targets);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, FlimPlanTest,
    testing::Values(
        // One recording: a move by 0 steps, coarse shift 0.
        ScanCase{60, 10, 1, 30, {0}, {0}, {0}},
        // s = c: the fine position never leaves 0, the coarse shift climbs by one.
        ScanCase{60, 60, 5, 30, {0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}},
        // c = 60, s = 90: up 30 and down 30 alternately.
        ScanCase{60, 90, 6, 30, {0, 30, -30, 30, -30, 30}, {0, 1, 3, 4, 6, 7}, {0, 30, 0, 30, 0, 30}},
        // s = 1, c = 4: three steps up, then back down as the coarse shift rises.
        ScanCase{4, 1, 6, 2, {0, 1, 1, 1, -3, 1}, {0, 0, 0, 0, 1, 1}, {0, 1, 2, 3, 0, 1}},
        // One fine step per coarse step: every move is 0.
        ScanCase{1, 3, 3, 0, {0, 0, 0}, {0, 3, 6}, {0, 0, 0}},
        // Odd c: the lowest phase is ⌊c / 2⌋ below zero.
        ScanCase{7, 5, 4, 3, {0, 5, -2, -2}, {0, 0, 1, 2}, {0, 5, 3, 1}}));

TEST(FlimPlan, ZeroFineStepsPerCoarseIsRefused)
{
    EXPECT_FALSE(acquisition::flimPlan(0, 1, 10));
    EXPECT_FALSE(acquisition::flimPlan(0, 10000, 1));
}

// Applying the moves to a clock that starts at the reset phase must put
// recording k at the phase and rotation the scan promises, for any c and s.
TEST(FlimPlan, EveryRecordingSitsAtItsPromisedPhase)
{
    for (uint32_t c : {1u, 2u, 3u, 60u, 512u})
        for (uint32_t s : {1u, 7u, 59u, 60u, 61u, 10000u}) {
            const auto plan = acquisition::flimPlan(c, s, 300);
            ASSERT_TRUE(plan);
            int64_t phase = -int64_t(plan->initialDown);
            for (uint32_t k = 0; k < plan->steps.size(); ++k) {
                const acquisition::FlimStep &step = plan->steps[k];
                phase += step.up ? int64_t(step.moveSteps) : -int64_t(step.moveSteps);
                const uint64_t advance = uint64_t(k) * s;
                ASSERT_EQ(phase, int64_t(advance % c) - int64_t(c / 2)) << c << " " << s << " " << k;
                ASSERT_EQ(step.coarseShift, advance / c) << c << " " << s << " " << k;
                // The fine phase never leaves the window of one coarse step.
                ASSERT_LT(step.target, c);
            }
        }
}

TEST(FlimPlan, LargestScanTheFormAllows)
{
    const auto plan = acquisition::flimPlan(1, 10000, 10000);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->steps.back().coarseShift, 9999u * 10000u);
}

} // namespace
