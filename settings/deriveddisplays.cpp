#include "deriveddisplays.h"

#include "frametiming.h"
#include "numberformat.h"

#include <algorithm>

namespace settings {

namespace {

// Every Classic on/off time must lie inside the gate period, and the camera
// takes the period as gateLength - 2, so no period is shorter than 2 steps.
constexpr int minGateLength = 2;

int &rememberedFor(RepetitionMemory &memory, int gateMode)
{
    return gateMode == classicMode ? memory.classic : memory.pattern;
}

std::string nsOfGateTime(int steps)
{
    // A time v switches at the end of step v: (v + 1) x 5 ns.
    return formatInteger(5 * int64_t(uint32_t(steps)) + 5);
}

} // namespace

RepetitionsOutcome rememberRepetitions(const Settings &form, const RepetitionMemory &memory)
{
    RepetitionsOutcome out;
    out.memory = memory;
    if (form.rolling) {
        // Shutter and readout overlap: one gate sequence per microframe.
        out.value = 1;
        out.enabled = false;
    } else if (!form.repetitionsEnabled || form.gateMode != memory.lastGateMode) {
        out.memory.lastGateMode = form.gateMode;
        out.value = rememberedFor(out.memory, form.gateMode);
    } else {
        out.value = form.repetitions;
        rememberedFor(out.memory, form.gateMode) = form.repetitions;
    }
    return out;
}

double dutyCyclePercent(int gateOn, int gateOff, int gateLength)
{
    if (gateLength <= 0)
        return 0;
    int64_t open = int64_t(gateOff) - gateOn;
    if (open < 0)
        open += gateLength;
    return double(open) * 100 / gateLength;
}

int maxRepetitions(int gateLength)
{
    return gateLength > 0 ? maxGateSteps / gateLength : maxGateSteps;
}

std::optional<DerivedDisplays> deriveDisplays(const Settings &form, const RepetitionMemory &memory)
{
    if (!validReference(form.intFreq))
        return std::nullopt;
    DerivedDisplays d;
    const bool classic = form.gateMode == classicMode;

    d.numPeriodsMaximum = maxPeriods(form.intFreq);
    d.numPeriods = std::clamp(form.numPeriods, 1, d.numPeriodsMaximum);
    d.segments = segmentCount(form.intFreq, d.numPeriods);

    const int times[] = {form.spadoffOff, form.spadoffOn, form.rechargeOff,
                         form.rechargeOn, form.gateOff,   form.gateOn};
    d.spadoffOffNs = nsOfGateTime(form.spadoffOff);
    d.spadoffOnNs = nsOfGateTime(form.spadoffOn);
    d.rechargeOffNs = nsOfGateTime(form.rechargeOff);
    d.rechargeOnNs = nsOfGateTime(form.rechargeOn);
    d.gateOffNs = nsOfGateTime(form.gateOff);
    d.gateOnNs = nsOfGateTime(form.gateOn);
    const int latest = *std::max_element(std::begin(times), std::end(times));

    d.gateLengthMaximum = maxGateSteps;
    if (classic) {
        d.gateLengthEnabled = true;
        d.gateLengthMinimum = std::min(std::max(latest + 1, minGateLength), maxGateSteps);
        d.gateLength = std::clamp(form.gateLength, d.gateLengthMinimum, d.gateLengthMaximum);
        d.estDuty = formatF1(dutyCyclePercent(form.gateOn, form.gateOff, d.gateLength));
    } else {
        // The pattern is the gate period: one step per segment.
        d.gateLengthEnabled = false;
        d.gateLengthMinimum = minGateLength;
        d.gateLength = d.segments;
    }
    d.gateLengthNs = formatInteger(5 * int64_t(d.gateLength));
    d.holdoffEnabled = !form.autoHoldoff;

    // The repetitions the memory rule picks, bounded by the new gate length;
    // the bounded value is what the current mode remembers.
    const RepetitionsOutcome reps = rememberRepetitions(form, memory);
    d.repetitionsMaximum = maxRepetitions(d.gateLength);
    d.repetitions = std::clamp(reps.value, 1, d.repetitionsMaximum);
    d.repetitionsEnabled = reps.enabled;
    d.memory = reps.memory;
    if (!form.rolling)
        rememberedFor(d.memory, form.gateMode) = d.repetitions;

    d.totalGateUs = formatG6(int64_t(d.gateLength) * d.repetitions * 0.005);
    d.uFrameDelayUs = formatG6(form.uFrameDelay * 0.01);
    d.frameDelayUs = formatG6(form.frameDelay * 0.01);

    FrameTimingInput timing = frameTimingOf(form);
    timing.gateLength = d.gateLength;
    timing.repetitions = d.repetitions;
    const double period = double(framePeriodTicks(timing));
    const double frameMB = frameMegabytes(form.bitsPerPixel, form.softRate);
    d.fpsDisp = formatG6(1e8 / period);
    d.mbpsDisp = formatG6(frameMB * 1e8 / period);
    d.sizeDisp = formatG6(form.frameCount * frameMB);

    d.stripHeaderEnabled = form.writeSequence;
    // Pad bytes widen sub-byte pixels (1, 2, 4 bits) to one byte each.
    d.padBytesEnabled = form.writeSequence && form.bitsPerPixel <= 2;
    // The pattern rotates in 1.25 ns steps, four per segment.
    d.coarseStartMaximum = 4 * d.segments - 1;

    // The shift a FLIM scan covers. A scan of one step covers none, even
    // before the fine steps per coarse step have been measured (0).
    const uint32_t shiftSteps = uint32_t(form.totalSteps * form.stepSize) - 1;
    d.totalShift = shiftSteps == 0 ? formatG6(0) : formatG6(shiftSteps * 1.25 / form.finePerCoarse);
    d.totalData = formatG6(form.totalSteps * (form.frameCount * frameMB));
    return d;
}

Settings settled(Settings s)
{
    RepetitionMemory memory;
    memory.classic = s.classicRepetitions;
    memory.pattern = s.patternRepetitions;
    if (const std::optional<DerivedDisplays> d = deriveDisplays(s, memory)) {
        s.numPeriods = d->numPeriods;
        s.gateLength = d->gateLength;
        s.repetitions = d->repetitions;
        s.repetitionsEnabled = d->repetitionsEnabled;
        s.classicRepetitions = d->memory.classic;
        s.patternRepetitions = d->memory.pattern;
        s.coarseStart = std::clamp(s.coarseStart, 0, std::max(d->coarseStartMaximum, 0));
    }
    return s;
}

} // namespace settings
