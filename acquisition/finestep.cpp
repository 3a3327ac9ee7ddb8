/*
 * Estimates the fine steps per coarse step from a series of phase readings. The median rise
 * separates ordinary steps from wraps, and the wraps then supply the reading's range and correct
 * the overall slope. fineStepSearchDone repeats the whole search on the readings so far, so a
 * caller can stop stepping early.
 */
#include "finestep.h"

#include <algorithm>
#include <cmath>

namespace acquisition {

namespace {

constexpr int stepsAfterWrap = 10;

// Takes a copy because nth_element reorders it. The vector must not be empty; for an even count
// the upper middle value is returned, 3 for {1, 2, 3, 4}.
double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

} // namespace

FineStepSearch searchFineStep(const std::vector<double> &readings)
{
    FineStepSearch s;
    if (readings.size() < 3) {
        s.problem = FineStepProblem::TooFewReadings;
        return s;
    }
    std::vector<double> rises;
    for (size_t i = 1; i < readings.size(); ++i)
        rises.push_back(readings[i] - readings[i - 1]);
    // Most steps rise by about the same amount; a wrap falls back by far more.
    const double typical = median(rises);
    const double span = *std::max_element(readings.begin(), readings.end()) -
                        *std::min_element(readings.begin(), readings.end());
    // Written as a negated comparison so that NaN readings also end here.
    if (!(std::fabs(typical) > 1e-9 * std::max(span, 1.0))) {
        s.problem = FineStepProblem::PhaseDoesNotMove;
        return s;
    }
    std::vector<double> drops;
    for (size_t i = 0; i < rises.size(); ++i) {
        const bool against = (rises[i] < 0) != (typical < 0);
        // A wrap must go against the typical direction and exceed eight typical rises, so that
        // small backward jitter is not counted.
        if (against && std::fabs(rises[i]) > 8 * std::fabs(typical)) {
            // The step that wrapped also made its normal rise: a fall of 9 with a typical rise of
            // 1 means a range of 10.
            drops.push_back(std::fabs(rises[i] - typical));
            s.lastWrap = int(i);
        }
    }
    s.wraps = int(drops.size());
    if (drops.empty()) {
        s.problem = FineStepProblem::NoWraparound;
        return s;
    }
    // The reading's range from its drops, and the rise per step over all
    // steps with the wraps added back: quantised readings make each single
    // rise coarse, their sum is not.
    const double wrap = median(drops);
    // Readings 0 to 9, then 0 and 1, give total 1 + 10 = 11 over 11 steps, so 1 per step.
    const double total = readings.back() - readings.front() + (typical > 0 ? 1 : -1) * wrap * double(drops.size());
    const double perStep = std::fabs(total) / double(rises.size());
    if (!(perStep > 0)) {
        s.problem = FineStepProblem::PhaseDoesNotMove;
        return s;
    }
    // The range spans two coarse steps, hence the half: 10 / 1 / 2 = 5 in that example.
    s.finePerCoarse = wrap / perStep / 2;
    return s;
}

bool fineStepSearchDone(const std::vector<double> &readings)
{
    const FineStepSearch s = searchFineStep(readings);
    // lastWrap counts from 0, so this holds once at least ten steps follow the wrap: with lastWrap
    // 9, from 20 steps on.
    return s.finePerCoarse && int(readings.size()) - 1 - s.lastWrap > stepsAfterWrap;
}

std::string fineStepProblemText(FineStepProblem problem)
{
    switch (problem) {
    case FineStepProblem::None:
        return {};
    case FineStepProblem::TooFewReadings:
        return "too few phase readings";
    case FineStepProblem::PhaseDoesNotMove:
        return "the phase reading does not change with the fine steps";
    case FineStepProblem::NoWraparound:
        return "the phase reading did not wrap around";
    }
    return {};
}

} // namespace acquisition
