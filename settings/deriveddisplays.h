// Everything settingsChanged shows or limits, computed from the form's
// values: times in ns and us, the duty cycle, frame and data rate, the sizes
// of a recording and of a FLIM scan, the limits one widget puts on another
// and the repetition count remembered for each gating mode.
#pragma once

#include "settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace settings {

// The repetitions value is remembered separately for the Classic and the
// Pattern mode: a Pattern gate sequence is a few segments long and is
// typically repeated many times, a Classic one is long and repeated rarely.
struct RepetitionMemory {
    int lastGateMode = classicMode; // the gateMode index of the previous update
    int classic = 1;
    int pattern = 100;
};

struct RepetitionsOutcome {
    int value = 1;
    bool enabled = true;
    RepetitionMemory memory;
};

// The memory rule alone, before the repetitions limit of the gate length:
// a rolling shutter forces 1 and disables the spin box without touching the
// memories; switching it off again, or switching the gating mode, restores
// the current mode's remembered value; otherwise the shown value is
// remembered for the current mode.
RepetitionsOutcome rememberRepetitions(const Settings &form, const RepetitionMemory &memory);

// The duty cycle of the gate signal in per cent of the gate period. The gate
// opens at gateOn and closes at gateOff; when it opens later than it closes,
// it stays open across the end of the period and closes at gateOff of the
// next one, so the open time wraps around the period.
double dutyCyclePercent(int gateOn, int gateOff, int gateLength);

// The largest repetitions value for a gate length: 1 ms of 5 ns steps in all.
int maxRepetitions(int gateLength);

struct DerivedDisplays {
    // Limits and values the window writes back into the form.
    int numPeriodsMaximum = 1;
    int numPeriods = 1;
    int segments = 0; // PatternInput::setSegments
    bool gateLengthEnabled = true;
    int gateLengthMinimum = 0;
    int gateLengthMaximum = 0;
    int gateLength = 0;
    int repetitionsMaximum = 1;
    int repetitions = 1;
    bool repetitionsEnabled = true;
    RepetitionMemory memory;
    bool holdoffEnabled = false;
    bool stripHeaderEnabled = false;
    bool padBytesEnabled = false;
    int coarseStartMaximum = 0;

    // Texts. estDuty keeps its last text in Pattern mode (no value here).
    std::string spadoffOffNs, spadoffOnNs, rechargeOffNs, rechargeOnNs, gateOffNs, gateOnNs;
    std::optional<std::string> estDuty;
    std::string gateLengthNs;
    std::string totalGateUs;
    std::string uFrameDelayUs, frameDelayUs;
    std::string fpsDisp, mbpsDisp, sizeDisp;
    std::string totalShift, totalData;
};

// The settled state of one update of the form: the limits are applied to the
// values they bound before anything is computed from those values. Without a
// rolling shutter the current mode remembers the repetitions shown (a value
// lowered by the gate length's limit is remembered lowered); a value restored
// on a mode switch is bounded by the new mode's gate length, not the old one.
// No value when no reference frequency is selected: nothing is updated then.
std::optional<DerivedDisplays> deriveDisplays(const Settings &form, const RepetitionMemory &memory);

// Settings as a window just started shows them: the limits one value puts on
// another applied once (the period count, the gate length, the repetitions
// with those remembered per mode, the coarse start). Whoever records without
// a window (the command line, tests) records what the window would.
Settings settled(Settings s);

} // namespace settings
