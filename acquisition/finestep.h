// How many fine phase steps of the clock manager make one coarse step of the
// gate pattern (1.25 ns), found from the phase measurement: the reading grows
// by the same amount with each fine step and wraps around every two coarse
// steps. The fine steps are taps of a delay line whose delay changes with the
// temperature of the chip, so the figure is measured, not assumed.
//
// The readings are taken one after each fine step in one direction, the
// first before any step. With the mean rise per step m (signed, over all
// steps, the wraps added back) and the drop W of a wrap, two coarse steps
// take W / |m| fine steps.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace acquisition {

enum class FineStepProblem {
    None,
    TooFewReadings,   // fewer than three
    PhaseDoesNotMove, // the reading does not change with the steps
    NoWraparound,     // the reading never wrapped: more steps are needed
};

struct FineStepSearch {
    std::optional<double> finePerCoarse; // the fine steps to a coarse step, not rounded
    FineStepProblem problem = FineStepProblem::None;
    int wraps = 0;      // wraparounds seen
    int lastWrap = -1;  // the step after which the last one came (index into the readings' steps)
};

FineStepSearch searchFineStep(const std::vector<double> &readings);

// Whether the steps so far are enough: a wraparound, and a few steps after it
// to tell the rise per step.
bool fineStepSearchDone(const std::vector<double> &readings);

// "the phase reading does not change with the fine steps" ...
std::string fineStepProblemText(FineStepProblem problem);

} // namespace acquisition
