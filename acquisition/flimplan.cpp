/*
 * Places each recording of a FLIM scan as a coarse pattern shift plus a fine position, and tells
 * how many steps fit without a coarse shift. flimPlan strings the single steps together; each is
 * computed from its index alone, so no rounding builds up along the scan.
 */
#include "flimplan.h"

namespace acquisition {

const char *const flimZeroFinePerCoarseText =
    "Fine steps per coarse must be at least 1. FLIM scan not started.";
const char *const flimLimitText = "DCM shift limit reach. Acquisition aborted.";

FlimStep flimStep(uint32_t finePerCoarse, uint32_t stepSize, uint32_t k)
{
    const uint32_t c = finePerCoarse;
    // Total advance in 64 bits: k × s stays exact for every k and s the form allows.
    const uint64_t advance = uint64_t(k) * stepSize;
    // The previous step's fine position. Step 0 has no predecessor, and subtracting there would
    // wrap below zero.
    const uint32_t from = k == 0 ? 0 : uint32_t((advance - stepSize) % c);
    FlimStep step;
    step.target = uint32_t(advance % c);
    step.up = step.target > from;
    // With c = 4 and s = 3, step 2 has advance 6: from 3 to target 2, so one step down with coarse
    // shift 1. Equal positions give a move of 0.
    step.moveSteps = step.up ? step.target - from : from - step.target;
    step.coarseShift = uint32_t(advance / c);
    return step;
}

std::optional<FlimPlan> flimPlan(uint32_t finePerCoarse, uint32_t stepSize, uint32_t totalSteps)
{
    // flimStep divides by this value.
    if (finePerCoarse == 0)
        return std::nullopt;
    FlimPlan plan;
    plan.initialDown = finePerCoarse / 2;
    plan.steps.reserve(totalSteps);
    for (uint32_t k = 0; k < totalSteps; ++k)
        plan.steps.push_back(flimStep(finePerCoarse, stepSize, k));
    return plan;
}

uint32_t stepsWithinOneCoarse(uint32_t finePerCoarse, uint32_t stepSize)
{
    // Rounds up, since step 0 takes no room: c = 10 and s = 4 fit 3 steps, at 0, 4 and 8.
    const uint64_t s = stepSize == 0 ? 1 : stepSize;
    // Step k stays below the first coarse step while k × s < c.
    return uint32_t((uint64_t(finePerCoarse) + s - 1) / s);
}

std::string flimClassicRangeText(uint32_t finePerCoarse, uint32_t stepSize, uint32_t totalSteps)
{
    const uint32_t fit = stepsWithinOneCoarse(finePerCoarse, stepSize);
    const auto plural = [](uint32_t n, const char *word) {
        return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    return "In Classic mode a FLIM scan stays within one coarse step: " + plural(fit, "step") + " of " +
           plural(stepSize, "fine step") + " fit (" + plural(finePerCoarse, "fine step") + " per coarse step), " +
           std::to_string(totalSteps) + " asked. FLIM scan not started.";
}

} // namespace acquisition
