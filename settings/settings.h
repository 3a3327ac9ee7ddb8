// Every setting of the program as one plain value: what the Gating, Readout
// and FLIM tabs and the pattern editor hold, the repetition counts remembered
// per gating mode, the output folder and the window's place. The defaults
// here are the program's defaults: a fresh window shows them, a settings text
// without a keyword leaves them, and the camera gets them when nothing else
// was chosen. Field names are the objectNames of the widgets that show them.
//
// Values are held as the form holds them: spin box values, combo box indexes
// (-1: no selection) and check box states.
#pragma once

#include "frametiming.h"

#include <cstdint>
#include <string>

namespace settings {

// gateMode index 1 is Classic (on/off times); any other index is Pattern.
constexpr int classicMode = 1;
constexpr int patternMode = 0;

// The window's place on the screen and the tab it shows.
struct WindowPlace {
    int32_t x = 0, y = 0, width = 1000, height = 700, tab = 0;
};

struct Settings {
    WindowPlace window;

    // Gating tab: reference clock.
    int intFreq = 4;
    bool useExt = false;

    // Gating tab: gate timing.
    int gateMode = classicMode;
    bool rolling = false;
    int repetitions = 1;
    // The repetitions box accepts input: false while a rolling shutter
    // forces one repetition. Not a setting of its own, but the repetition
    // memory needs to know how the last update left it.
    bool repetitionsEnabled = true;
    int gateLength = 170;
    int numPeriods = 1;
    // Each gating signal: its idle level, its pattern over the editor's 56
    // columns (unrotated; columns beyond the segment count are kept for when
    // the pattern grows again), and its Classic on and off times.
    bool spadoffIdle = true;
    uint64_t spadoffPattern = 0;
    int spadoffOn = 150, spadoffOff = 0;
    bool rechargeIdle = false;
    uint64_t rechargePattern = 0;
    int rechargeOn = 0, rechargeOff = 10;
    bool gateIdle = false;
    uint64_t gatePattern = 0;
    int gateOn = 10, gateOff = 150;
    int holdoff = 0;
    bool autoHoldoff = true;
    int readoutLatency = 11;
    int readoutPattern = 0x88C;
    // The repetitions last used in each gating mode.
    int classicRepetitions = 1;
    int patternRepetitions = 100;

    // Readout tab.
    int bitsPerPixel = 3;
    int uFrameCount = 255;
    int frameCount = 1;
    int uFrameDelay = 0;
    int frameDelay = 0;
    bool resetBeforeFrame = false;
    bool softRate = false;
    bool shiftMode = false;
    bool writeSequence = false;
    bool stripHeader = false;
    bool padBytes = false;
    bool writeHeader = false;
    bool writeSettings = false;
    // The frames as one multi-page OME-TIFF beside the raw files, and a FLIM
    // scan's gate stack.
    bool writeOmeTiff = false;
    std::string basePath = "results"; // UTF-8

    // FLIM tab.
    int coarseStart = 0;
    int finePerCoarse = 60;
    int stepSize = 1;
    int totalSteps = 1;
    // The fine steps per coarse step as last measured on the camera (the
    // phase stepped through a wrap), rounded, and when: seconds since
    // 1970-01-01 UTC. 0: never measured. The fine step changes with the
    // chip's temperature, so a scan is to know how old its figure is.
    int finePerCoarseMeasured = 0;
    int64_t finePerCoarseMeasuredAt = 0;
    // The FLIM calibration file the scans record and their analysis uses;
    // empty: none made.
    std::string flimCalibration;
};

// The frame timing the readout and gating values describe.
inline FrameTimingInput frameTimingOf(const Settings &s)
{
    FrameTimingInput timing;
    timing.microFrames = s.uFrameCount;
    timing.microFrameDelay = s.uFrameDelay;
    timing.frameDelay = s.frameDelay;
    timing.resetBeforeFrame = s.resetBeforeFrame;
    timing.rolling = s.rolling;
    timing.gateLength = s.gateLength;
    timing.repetitions = s.repetitions;
    return timing;
}

} // namespace settings
