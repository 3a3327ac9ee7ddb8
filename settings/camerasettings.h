// What the camera is sent for a set of Gating and Readout settings, in the
// values of the camera operations' arguments and as the words themselves,
// and the two figures the acquisition needs to receive what the camera will
// then send. The operations go out in this order:
//   setIdleLevels, setClassicTiming or setPatternTiming, setHoldoff,
//   setRollingShutter, setMicroFrameCount, setFrameCount, setBitDepth,
//   setFrameWords, setMicroFrameDelay, setFrameDelay, setSoftFrameRate,
//   setResetBeforeFrame, setShiftMode, setReadoutBit16, setReadoutLatency,
//   setReadoutPattern.
#pragma once

#include "commandwords.h"
#include "settings.h"

#include <cstdint>
#include <optional>

namespace settings {

struct CameraSettings {
    uint32_t idleLevels = 0; // bit 0 spadoff, bit 1 recharge, bit 2 gate

    bool classic = true;
    uint32_t period = 0;  // gateLength - 2
    uint32_t repeats = 0; // gate periods per microframe, as the camera counts them
    // Classic on/off times, in 5 ns steps.
    uint32_t spadoffOn = 0, spadoffOff = 0, rechargeOn = 0, rechargeOff = 0, gateOn = 0, gateOff = 0;
    // Pattern: rotation of the editor's pattern in 1.25 ns columns, and the
    // three rows over the active columns, rotated by it.
    uint32_t patternShift = 0;
    camera::PatternWord spadoffPattern = 0, rechargePattern = 0, gatePattern = 0;

    uint32_t holdoff = 0;
    bool rolling = false;
    uint32_t microFrames = 0;
    uint32_t lastFrame = 0; // frameCount - 1: the camera counts from 0
    uint32_t bitDepth = 8;
    int32_t frameWords = 0;
    uint32_t microFrameDelay = 0;
    uint32_t frameDelay = 0;
    bool softRate = false;
    bool resetBeforeFrame = false;
    bool shiftMode = false;
    uint32_t readoutLatency = 0;
    uint32_t readoutPattern = 0;

    // Duration of one frame in whole milliseconds, rounded down, no margin.
    int32_t frameTimeout = 0;
};

// No value when no reference frequency is selected: nothing is sent then.
// flimShift is added to the pattern rotation; Classic timing ignores it.
std::optional<CameraSettings> cameraSettings(const Settings &form, uint32_t flimShift);

// The words of those operations, in their order; none without a reference
// frequency.
camera::Commands settingsCommands(const CameraSettings &c);
camera::Commands settingsCommands(const Settings &form, uint32_t flimShift);

} // namespace settings
