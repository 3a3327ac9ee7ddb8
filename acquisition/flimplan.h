// The steps of a FLIM scan. The gate is moved against the reference clock in
// two parts: whole pattern positions (coarse, 1.25 ns, by rotating the gate
// pattern) and phase steps of the clock manager (fine, about 25 ps). With c
// fine steps to a coarse step and s fine steps between recordings, recording
// k sits k × s fine steps after the first: ⌊k × s / c⌋ coarse positions and
// (k × s mod c) fine steps above the scan's lowest phase, which lies ⌊c / 2⌋
// fine steps below the reset phase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace acquisition {

struct FlimStep {
    uint32_t target = 0;      // fine position to reach, 0 <= target < c
    bool up = false;          // direction of the fine move
    uint32_t moveSteps = 0;   // size of the fine move; 0 still goes to the camera
    uint32_t coarseShift = 0; // pattern rotation for this step's recording
};

struct FlimPlan {
    uint32_t initialDown = 0; // fine steps down from the reset phase before step 0
    std::vector<FlimStep> steps;
};

// Step k of a scan with c fine steps per coarse step and s fine steps per
// recording; c must be at least 1.
FlimStep flimStep(uint32_t finePerCoarse, uint32_t stepSize, uint32_t k);

// All steps of a scan of `totalSteps` recordings. No plan when finePerCoarse
// is 0: a coarse step would hold no fine steps, and the scan cannot be placed.
std::optional<FlimPlan> flimPlan(uint32_t finePerCoarse, uint32_t stepSize, uint32_t totalSteps);

// Steps of s fine steps that stay within the first coarse step (c fine
// steps): Classic timing has no pattern to rotate, so a scan in Classic mode
// cannot reach beyond it. c must be at least 1; s 0 counts as 1.
uint32_t stepsWithinOneCoarse(uint32_t finePerCoarse, uint32_t stepSize);
// Why a Classic-mode scan of `totalSteps` is refused: "In Classic mode a FLIM
// scan stays within one coarse step: 4 steps of 1 fine step fit (4 fine steps
// per coarse step), 8 asked. FLIM scan not started."
std::string flimClassicRangeText(uint32_t finePerCoarse, uint32_t stepSize, uint32_t totalSteps);

// Status-bar texts of the scan.
extern const char *const flimZeroFinePerCoarseText;
extern const char *const flimLimitText;

} // namespace acquisition
