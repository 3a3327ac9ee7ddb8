// Whether a FLIM scan's fine steps per coarse step can be trusted. A scan
// converts its fine steps into gate delays with that figure; the clock
// manager's fine step, though, depends on the chip's temperature, which
// drifts over hours. A figure never measured, one that differs from the last
// measurement, or a measurement some hours old puts the scan's delays off by
// as much as the figure is off, and the operator is told before the scan.
#pragma once

#include "settings.h"

#include <cstdint>
#include <string>

namespace settings {

// How long a measurement is taken to hold: a lab's temperature, and the
// camera's with it, changes over a working day.
constexpr int64_t fineCalibrationHoldsSeconds = 4 * 3600;

enum class FineCalibrationProblem {
    None,
    NeverMeasured,
    Differs,   // the scan's figure is not the one measured
    Old,       // measured more than fineCalibrationHoldsSeconds ago
    InFuture,  // measured later than the clock says it is now: its age is unknown
};

struct FineCalibrationCheck {
    FineCalibrationProblem problem = FineCalibrationProblem::None;
    int finePerCoarse = 0; // the scan's
    int measured = 0;      // 0: never
    int64_t measuredAt = 0;
    int64_t ageSeconds = 0; // now − measuredAt
};

// The settings' finePerCoarse (the scan's) against their last measurement, at
// `nowSeconds` (seconds since 1970, UTC). A figure that differs is named
// before its age: it is off whenever it was measured.
FineCalibrationCheck checkFineCalibration(const Settings &s, int64_t nowSeconds);

// Who reads the warning, and so how the fine step is measured and set.
enum class CalibrateBy { Window, CommandLine };

// "The fine steps per coarse step (60) were never measured: press Calibrate
// on the FLIM tab, or the scan's delays may be off." Empty when all is well.
std::string fineCalibrationWarning(const FineCalibrationCheck &check, CalibrateBy by);

} // namespace settings
