// gatecam-cli calibrate: the FLIM calibration (analysis::calibrate) from a dark
// scan (the shutter closed) and a scan of a reference dye of known lifetime,
// both made with the settings of the scans it is for, written to a
// calibration file that `analyze --calibration` and the results use.
#pragma once

#include "acquire.h"

#include <optional>
#include <string>

namespace cli {

struct FlimCalibrateOptions {
    std::string dark;      // the dark scan's manifest, or its folder
    std::string reference; // the reference dye's scan
    double referenceLifetimeNs = 0;
    std::string out; // the calibration file to write
    // A settings file to name the calibration in ("flimcal"), so that the
    // scans made with it record it; empty: none.
    std::string saveTo;
    // No scans given: record them with `scan`'s settings and plan (its
    // frames for the reference, `darkFrames` or the same for the dark
    // scan), into <out's name>_dark/ and _reference/ beside the file.
    bool record = false;
    FlimOptions scan;
    std::optional<int> darkFrames;
    bool virtualCamera = false; // the sample is changed without asking
};

int runFlimCalibrate(const FlimCalibrateOptions &options);

} // namespace cli
