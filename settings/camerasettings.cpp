#include "camerasettings.h"

#include "frametiming.h"

namespace settings {

std::optional<CameraSettings> cameraSettings(const FormValues &form, uint32_t flimShift)
{
    if (!validReference(form.intFreq))
        return std::nullopt;
    CameraSettings c;
    c.idleLevels = (form.spadoffIdle ? 1u : 0u) | (form.rechargeIdle ? 2u : 0u) | (form.gateIdle ? 4u : 0u);

    const uint32_t length = uint32_t(form.gateLength);
    const uint32_t repetitions = uint32_t(form.repetitions);
    c.classic = form.gateMode == classicMode;
    c.period = length - 2;
    if (c.classic) {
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
        c.repeats = form.autoHoldoff ? repetitions : repetitions - 1;
        c.holdoff = form.autoHoldoff ? 1 : uint32_t(form.holdoff);
    }

    c.rolling = form.rolling;
    c.microFrames = uint32_t(form.uFrameCount);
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

    c.frameTimeout = frameTimeoutMs(frameTimingOf(form));
    return c;
}

} // namespace settings
