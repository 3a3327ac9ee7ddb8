// The settings widgets of the Gating, Readout and FLIM tabs as plain values:
// what the window reads from its form before computing the derived displays
// or the camera's settings. Spin box values, combo box indexes (-1: no
// selection) and check box states, as the widgets hold them.
#pragma once

#include "frametiming.h"

#include <cstdint>

namespace settings {

// gateMode index 1 is Classic (on/off times); any other index is Pattern.
constexpr int classicMode = 1;

struct FormValues {
    // Gating tab
    int intFreq = 4;
    int gateMode = classicMode;
    bool rolling = false;
    int repetitions = 1;
    bool repetitionsEnabled = true;
    int gateLength = 170;
    int numPeriods = 1;
    int spadoffOn = 150, spadoffOff = 0;
    int rechargeOn = 0, rechargeOff = 10;
    int gateOn = 10, gateOff = 150;
    bool spadoffIdle = true, rechargeIdle = false, gateIdle = false;
    int holdoff = 0;
    bool autoHoldoff = true;
    int readoutLatency = 11;
    int readoutPattern = 0x88C;

    // Readout tab
    int uFrameCount = 255;
    int frameCount = 1;
    int bitsPerPixel = 3;
    int uFrameDelay = 0;
    int frameDelay = 0;
    bool resetBeforeFrame = false;
    bool softRate = false;
    bool shiftMode = false;
    bool writeSequence = false;

    // FLIM tab
    int coarseStart = 0;
    int finePerCoarse = 60;
    int stepSize = 1;
    int totalSteps = 1;
};

// The frame timing the readout and gating values describe.
inline FrameTimingInput frameTimingOf(const FormValues &form)
{
    FrameTimingInput timing;
    timing.microFrames = form.uFrameCount;
    timing.microFrameDelay = form.uFrameDelay;
    timing.frameDelay = form.frameDelay;
    timing.resetBeforeFrame = form.resetBeforeFrame;
    timing.rolling = form.rolling;
    timing.gateLength = form.gateLength;
    timing.repetitions = form.repetitions;
    return timing;
}

} // namespace settings
