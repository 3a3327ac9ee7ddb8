/*
 * Converts the settings form into the numbers the camera's operations take, and those into command
 * words. cameraSettings resolves the gating mode, since Classic and Pattern differ in period,
 * repeats and hold-off, and works out the frame's size and duration. settingsCommands then appends
 * the words in a fixed order; its second overload does both steps. Most values are taken over
 * without a range check, so the form should be within its limits beforehand, as settled() leaves
 * gate length and repetitions.
 */
#include "camerasettings.h"

#include "frametiming.h"
#include "pattern.h"

#include <algorithm>

namespace settings {

std::optional<CameraSettings> cameraSettings(const Settings &form, uint32_t flimShift)
{
    // Must come first: the period limit and the segment count below depend on a valid reference.
    if (!validReference(form.intFreq))
        return std::nullopt;
    CameraSettings c;
    c.idleLevels = (form.spadoffIdle ? 1u : 0u) | (form.rechargeIdle ? 2u : 0u) | (form.gateIdle ? 4u : 0u);

    c.classic = form.gateMode == classicMode;
    // In Pattern mode the gate period is the pattern: one 5 ns step per
    // segment of the reference periods, whatever gate length Classic mode
    // last had.
    const int periods = std::clamp(form.numPeriods, 1, maxPeriods(form.intFreq));
    const int segments = segmentCount(form.intFreq, periods);
    const uint32_t length = uint32_t(c.classic ? form.gateLength : segments);
    const uint32_t repetitions = uint32_t(form.repetitions);
    // A gate length of 20 is sent as 18. The arithmetic is unsigned, so a length below 2 would
    // wrap to a huge period.
    c.period = length - 2;
    if (c.classic) {
        // 100 repetitions are sent as 99; 0 would wrap, so the form must hold at least 1.
        c.repeats = repetitions - 1;
        c.spadoffOn = uint32_t(form.spadoffOn);
        c.spadoffOff = uint32_t(form.spadoffOff);
        c.rechargeOn = uint32_t(form.rechargeOn);
        c.rechargeOff = uint32_t(form.rechargeOff);
        c.gateOn = uint32_t(form.gateOn);
        c.gateOff = uint32_t(form.gateOff);
        c.holdoff = form.autoHoldoff ? 0 : uint32_t(form.holdoff);
    } else {
        // Pattern timing with automatic hold-off takes the full repetition
        // count and a hold-off of 1; without it, the count less one as in
        // Classic timing.
        c.patternShift = uint32_t(form.coarseStart) + flimShift;
        // The active columns: four to each segment.
        const int columns = settings::pattern::clampSegments(segments) * settings::pattern::columnsPerSegment;
        // One shift for all three rows keeps their timing relative to one another. coarseStart 2
        // with flimShift 3 rotates each by 5 columns.
        c.spadoffPattern = settings::pattern::rotated(settings::pattern::masked(form.spadoffPattern), columns, c.patternShift);
        c.rechargePattern = settings::pattern::rotated(settings::pattern::masked(form.rechargePattern), columns, c.patternShift);
        c.gatePattern = settings::pattern::rotated(settings::pattern::masked(form.gatePattern), columns, c.patternShift);
        // With 100 repetitions, automatic hold-off sends 100 here and 1 below; otherwise 99 and
        // the form's number. Classic sends 0 for automatic, so the two branches cannot share these
        // lines.
        c.repeats = form.autoHoldoff ? repetitions : repetitions - 1;
        c.holdoff = form.autoHoldoff ? 1 : uint32_t(form.holdoff);
    }

    c.rolling = form.rolling;
    c.microFrames = uint32_t(form.uFrameCount);
    // 10 frames give 9; a count of 0 would wrap to the largest 32-bit value.
    c.lastFrame = uint32_t(form.frameCount) - 1;
    c.bitDepth = bitsPerPixel(form.bitsPerPixel);
    c.frameWords = frameWords(form.bitsPerPixel, form.softRate);
    c.microFrameDelay = uint32_t(form.uFrameDelay);
    c.frameDelay = uint32_t(form.frameDelay);
    c.softRate = form.softRate;
    c.resetBeforeFrame = form.resetBeforeFrame;
    c.shiftMode = form.shiftMode;
    c.readoutLatency = uint32_t(form.readoutLatency);
    c.readoutPattern = uint32_t(form.readoutPattern);

    FrameTimingInput timing = frameTimingOf(form);
    // Replaces the form's gate length, which in Pattern mode may be left over from Classic;
    // without this the timeout would describe a period the camera does not run.
    timing.gateLength = int(length);
    c.frameTimeout = frameTimeoutMs(timing);
    return c;
}

camera::Commands settingsCommands(const CameraSettings &c)
{
    namespace w = camera::commandwords;
    camera::Commands out;
    const auto add = [&out](const camera::Commands &words) { out.insert(out.end(), words.begin(), words.end()); };
    add(w::setIdleLevels(c.idleLevels));
    // Both timing operations select their gating mode in the camera first.
    if (c.classic)
        add(w::setClassicTiming(c.period, c.repeats, c.spadoffOn, c.spadoffOff, c.rechargeOn, c.rechargeOff,
                                c.gateOn, c.gateOff));
    else
        add(w::setPatternTiming(c.period, c.repeats, c.spadoffPattern, c.rechargePattern, c.gatePattern));
    add(w::setHoldoff(c.holdoff));
    add(w::setRollingShutter(c.rolling));
    add(w::setMicroFrameCount(c.microFrames));
    add(w::setFrameCount(c.lastFrame));
    add(w::setBitDepth(c.bitDepth));
    add(w::setFrameWords(uint32_t(c.frameWords)));
    add(w::setMicroFrameDelay(c.microFrameDelay));
    add(w::setFrameDelay(c.frameDelay));
    add(w::setSoftFrameRate(c.softRate));
    add(w::setResetBeforeFrame(c.resetBeforeFrame));
    add(w::setShiftMode(c.shiftMode));
    add(w::setReadoutBit16());
    add(w::setReadoutLatency(c.readoutLatency));
    add(w::setReadoutPattern(c.readoutPattern));
    return out;
}

camera::Commands settingsCommands(const Settings &form, uint32_t flimShift)
{
    const std::optional<CameraSettings> c = cameraSettings(form, flimShift);
    // An empty list stands for a form without a valid reference, so the caller has nothing to
    // send.
    return c ? settingsCommands(*c) : camera::Commands{};
}

} // namespace settings
