// A scan's FLIM results as the operator first sees them: the lifetime map
// with its photon threshold derived from the scan, the phasors with the same
// threshold, and a region's decay and fit. The results window and
// `gatecam-cli analyze` both take their figures from here, so that they
// give the same numbers for the same scan.
#pragma once

#include "calibration.h"
#include "gatestack.h"
#include "lifetime.h"
#include "phasor.h"

#include <optional>
#include <string>

namespace analysis {

struct ScanResults {
    LifetimeMap map;   // map.minTailPhotons: the threshold it has
    PhasorMap phasors; // pixels with fewer photons over all planes than that threshold masked
    bool calibrated = false;  // made with a calibration
    std::string calibration;  // calibrationText(): with which, or why none
};

// The map and phasors with `minTailPhotons`, or, without it, with the
// threshold the scan's photons give (derivedMinTailPhotons).
ScanResults scanResults(const GateStack &stack, std::optional<double> minTailPhotons = std::nullopt);
// The same with a calibration (calibration.h): hot pixels masked, dark
// counts subtracted, each pixel's tail from its own time-zero, phasors
// calibrated pixel by pixel. The caller has checked that it holds for the
// scan (calibrationMismatch).
ScanResults scanResults(const GateStack &stack, const Calibration &calibration,
                        std::optional<double> minTailPhotons = std::nullopt);

// The phasors of a map's threshold (the photons of a pixel's whole decay).
PhasorMap phasorsFor(const GateStack &stack, const LifetimeMap &map);

struct RegionResult {
    PixelRect rect; // clipped to the image
    Decay decay;    // summed over its pixels
    ExpFit fit;     // of its own tail
    double photons = 0;     // over all planes
    double tailPhotons = 0; // in the planes of the fit's tail
};

RegionResult regionResult(const GateStack &stack, const PixelRect &rect);
// With a calibration: the region's pixels that are not hot, dark counts
// subtracted, fitted with the gate response convolved in.
RegionResult regionResult(const GateStack &stack, const PixelRect &rect, const Calibration &calibration);

struct LoadedScan;

// The calibration a scan's results use: the file given (`given`, e.g. by
// the operator), else the one the scan's manifest names. A calibration
// that cannot be read or was made for other settings or delays is not
// used: `whyNot` says why, and `refused` is set when it was the one given
// (the caller then refuses to go on: figures quietly left uncalibrated
// would pass for calibrated).
struct ScanCalibration {
    std::optional<Calibration> calibration;
    std::string file;   // the file used or tried; empty when none
    std::string whyNot; // when none is used
    bool refused = false;
};
ScanCalibration calibrationFor(const LoadedScan &scan, const std::string &given = {});

// What the results say about their calibration: "Calibrated with <file>
// (reference 2.5 ns; 987 hot pixels left out)." or "Uncalibrated: …".
std::string calibrationText(const Calibration *calibration, const std::string &file,
                            const std::string &whyNot = {});

// Why the phasors are not at the excitation's frequency, for the operator:
// "Phasors need delays over one repetition period (50 ns); this scan covers
// 15.6 ns." Empty when the delays reach over the period.
std::string phasorRangeText(const GateStack &stack);

} // namespace analysis
