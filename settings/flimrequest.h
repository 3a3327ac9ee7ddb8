// A FLIM scan asked for in the operator's units: the range of gate delays in
// ns and the step between them in ps. The plan works out the camera's units
// (the pattern rotation to start from, the fine steps per recording and the
// number of recordings) from the settings and the fine steps per coarse
// step, and says what it will really cover; a request the settings cannot
// run is refused with the reason and the change that fixes it.
//
// Gate delays are the time from the laser pulse to the gate's opening, as
// the gate pattern places it: pattern column j opens j × 1.25 ns after the
// pulse at the start of the pattern. A scan opens the gate earlier step by
// step (a fine step up or a pattern rotation), so its first recording has
// the latest gate and its last the earliest: step k of a scan starting at
// rotation C with s fine steps per recording (c to a coarse step) opens it
//   (g − C) × 1250 + ⌊c / 2⌋ × 1250 / c − k × s × 1250 / c   ps
// after the pulse, g being the pattern's first open column and ⌊c / 2⌋ the
// fine steps the scan starts below the reset phase (acquisition::flimPlan).
#pragma once

#include "settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace settings {

struct FlimRequest {
    double startNs = 0;        // the earliest gate delay wanted
    double endNs = 0;          // the latest
    bool onePeriod = false;    // from 0 over one repetition period of the laser, instead of start and end
    double stepPs = 0;         // between recordings
    uint32_t framesPerStep = 1;
};

// What can change a refused request into one that runs.
enum class FlimFix {
    None,
    FlimPreset, // Pattern mode with a short gate (flimPreset)
    SmallestStep, // the step set to one fine step
};

struct FlimRequestPlan {
    uint32_t coarseStart = 0; // the FLIM tab's raw fields
    uint32_t stepSize = 0;
    uint32_t totalSteps = 0;
    double stepPs = 0;        // the step really used: a whole number of fine steps
    double firstDelayNs = 0;  // the earliest gate delay of the scan
    double lastDelayNs = 0;   // the latest
    double seconds = 0;       // the camera's time for the frames, without the link's own
    uint64_t bytes = 0;       // data received, the files' size about the same
};

struct FlimPlanOutcome {
    std::optional<FlimRequestPlan> plan;
    std::string refusal;   // why not, for the operator
    FlimFix fix = FlimFix::None;
    std::string fixText;   // the button that fixes it, e.g. "Use the FLIM preset"
};

// The most recordings a scan may have.
constexpr uint32_t maxFlimSteps = 10000;

// The plan of `request` under the settings `s` (their gating mode, gate
// pattern, reference frequency, frame timing and finePerCoarse).
FlimPlanOutcome planFlimRequest(const Settings &s, const FlimRequest &request);

// The settings with a FLIM scan's gate: Pattern mode at 20 MHz (a 50 ns
// repetition period), one gate period per laser period, a 2.5 ns gate 15 ns
// after the pulse, 8000 micro-frames of 16 bits, and Write OME-TIFF on (the
// scan's gate stack). The rest stays as it was.
Settings flimPreset(Settings s);

// The request the FLIM tab proposes for the settings: one repetition period
// of the laser (within what the gate pattern reaches; in Classic mode, which
// reaches none, the plan then offers the FLIM preset), a step of 625 ps, two
// frames per step.
FlimRequest proposedFlimRequest(const Settings &s);

// "25 steps of 625 ps from 0.0 to 15.0 ns, 50 frames, 3.2 s, 6.3 MB"
std::string flimPlanText(const FlimRequestPlan &plan, uint32_t framesPerStep);

// One gate delay placed in the camera's units, as a scan places its steps
// (the formula above): the pattern rotation C and the fine steps t above the
// scan's lowest phase, ⌊c / 2⌋ fine steps below the reset phase. The gate
// pattern repeats, so every delay has one position within a pattern's length.
struct GatePosition {
    uint32_t coarseShift = 0; // C, 0 <= C < the pattern's columns
    uint32_t fineSteps = 0;   // t, 0 <= t < finePerCoarse
    double delayNs = 0;       // the delay it gates at: the one asked, to the nearest fine step
};

struct GatePositionOutcome {
    std::optional<GatePosition> position;
    std::string refusal;   // why not, for the operator
    FlimFix fix = FlimFix::None;
    std::string fixText;
};

// Where the gate must go to open `delayNs` after the laser pulse under the
// settings `s` (Pattern mode, their gate pattern and finePerCoarse). Classic
// timing, an unknown fine step, a pattern with no open column and a delay
// outside the pattern's length are refused.
GatePositionOutcome gatePositionFor(const Settings &s, double delayNs);

// The gate's width in Pattern mode: the run of open columns from the first,
// in ns; 0 without one.
double patternGateNs(const Settings &s);

// The reference period of an internal frequency index, in ns (50 for 20 MHz).
double referencePeriodNs(int intFreqIndex);

} // namespace settings
