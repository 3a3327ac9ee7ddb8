// The fine steps to a coarse step from phase readings that wrap every two
// coarse steps: clean, noisy, quantised, wrapping at once, stepping down, and
// the readings that cannot tell.
#include "finestep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Readings {
    double finePerCoarse = 50; // truth
    double offset = 0.3;       // where the first reading sits in the range, 0 to 1
    int steps = 150;
    int direction = 1;         // +1: readings taken stepping up
    double noise = 0;          // spread added to each reading, alternating sign
    double quantum = 0;        // readings counted in these units (0: exact)
    double range = 3.906;      // what the reading spans before it wraps
};

std::vector<double> readingsOf(const Readings &r)
{
    std::vector<double> out;
    const double perStep = r.range / (2 * r.finePerCoarse);
    for (int i = 0; i <= r.steps; ++i) {
        double v = std::fmod(r.offset * r.range + r.direction * i * perStep, r.range);
        if (v < 0)
            v += r.range;
        if (r.quantum > 0)
            v = std::floor(v / r.quantum) * r.quantum;
        v += (i % 2 ? 1 : -1) * r.noise;
        out.push_back(v);
    }
    return out;
}

TEST(FineStep, FoundFromTheWraparound)
{
    struct Case {
        const char *what;
        Readings r;
        int rounded;
    };
    const Case cases[] = {
        {"50 to a coarse step", {50, 0.3, 150, 1, 0, 0}, 50},
        {"cold chip", {48.2, 0.3, 150, 1, 0, 0}, 48},
        {"warm chip", {53.0, 0.1, 150, 1, 0, 0}, 53},
        {"stepping down", {51.2, 0.6, 150, -1, 0, 0}, 51},
        {"a wrap at the first step", {50, 0.995, 150, 1, 0, 0}, 50},
        {"noise in the readings", {51.2, 0.5, 150, 1, 0.004, 0}, 51},
        {"readings counted in whole units", {48.2, 0.2, 150, 1, 0, 3.906 / 1000}, 48},
        {"two wraps", {50, 0.9, 230, 1, 0, 0}, 50},
    };
    for (const Case &c : cases) {
        const acquisition::FineStepSearch s = acquisition::searchFineStep(readingsOf(c.r));
        ASSERT_TRUE(s.finePerCoarse) << c.what << ": " << acquisition::fineStepProblemText(s.problem);
        EXPECT_NEAR(*s.finePerCoarse, c.r.finePerCoarse, 0.1) << c.what;
        EXPECT_EQ(int(std::lround(*s.finePerCoarse)), c.rounded) << c.what;
        EXPECT_EQ(s.problem, acquisition::FineStepProblem::None) << c.what;
    }
}

TEST(FineStep, ReadingsThatCannotTell)
{
    std::vector<double> still(40, 12.5);
    Readings beforeTheWrap{50, 0.0, 60, 1, 0, 0};
    struct Case {
        const char *what;
        std::vector<double> readings;
        acquisition::FineStepProblem problem;
    };
    const Case cases[] = {
        {"nothing read", {}, acquisition::FineStepProblem::TooFewReadings},
        {"two readings", {1.0, 1.1}, acquisition::FineStepProblem::TooFewReadings},
        {"a phase that does not move", still, acquisition::FineStepProblem::PhaseDoesNotMove},
        {"no wrap yet", readingsOf(beforeTheWrap), acquisition::FineStepProblem::NoWraparound},
    };
    for (const Case &c : cases) {
        const acquisition::FineStepSearch s = acquisition::searchFineStep(c.readings);
        EXPECT_FALSE(s.finePerCoarse) << c.what;
        EXPECT_EQ(s.problem, c.problem) << c.what;
        EXPECT_FALSE(acquisition::fineStepProblemText(c.problem).empty()) << c.what;
    }
}

// Enough steps: a wrap, and some steps after it.
TEST(FineStep, DoneAfterAWrapAndAFewSteps)
{
    std::vector<double> readings = readingsOf({50, 0.5, 0, 1, 0, 0});
    const std::vector<double> all = readingsOf({50, 0.5, 120, 1, 0, 0});
    size_t doneAt = 0;
    for (size_t i = 1; i < all.size() && doneAt == 0; ++i) {
        readings.push_back(all[i]);
        if (acquisition::fineStepSearchDone(readings))
            doneAt = i;
    }
    // The 50th step wraps (half the range from 0.5), and ten more follow it.
    EXPECT_EQ(doneAt, 60u);
}

} // namespace
