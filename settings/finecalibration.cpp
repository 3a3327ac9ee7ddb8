/*
 * Compares the fine-step figure in the settings with the last measured one and turns the result
 * into a sentence for the operator. checkFineCalibration picks a single problem and records the
 * numbers behind it; fineCalibrationWarning reads only that record, so the check has to run first.
 * The caller supplies the current time, and nothing is kept between calls.
 */
#include "finecalibration.h"

#include "flimscanfiles.h"

#include <algorithm>
#include <cstdio>

namespace settings {

namespace {

// Switches to whole days from 48 hours on: 18000 s gives "5.0 hours", 190800 s (53 hours) gives "2
// days".
std::string ageText(int64_t seconds)
{
    char text[64];
    const double hours = double(seconds) / 3600;
    if (hours < 48)
        std::snprintf(text, sizeof text, "%.1f hours", hours);
    else
        std::snprintf(text, sizeof text, "%.0f days", hours / 24);
    return text;
}

} // namespace

FineCalibrationCheck checkFineCalibration(const Settings &s, int64_t nowSeconds)
{
    FineCalibrationCheck check;
    check.finePerCoarse = s.finePerCoarse;
    // A negative stored count becomes 0 and so is reported as never measured.
    check.measured = std::max(s.finePerCoarseMeasured, 0);
    check.measuredAt = s.finePerCoarseMeasuredAt;
    if (check.measured == 0) {
        check.problem = FineCalibrationProblem::NeverMeasured;
        return check;
    }
    check.ageSeconds = nowSeconds - check.measuredAt;
    // The first match wins, so a differing figure hides an old or future measurement. An age of
    // exactly 14400 s still passes; 14401 s is Old.
    if (check.finePerCoarse != check.measured)
        check.problem = FineCalibrationProblem::Differs;
    else if (check.ageSeconds < 0)
        check.problem = FineCalibrationProblem::InFuture;
    else if (check.ageSeconds > fineCalibrationHoldsSeconds)
        check.problem = FineCalibrationProblem::Old;
    return check;
}

std::string fineCalibrationWarning(const FineCalibrationCheck &check, CalibrateBy by)
{
    const bool window = by == CalibrateBy::Window;
    const std::string measure =
        window ? "press Calibrate on the FLIM tab"
               : "measure them with gatecam-cli calibrate-phase --settings FILE --save";
    const std::string figure = "The fine steps per coarse step (" + std::to_string(check.finePerCoarse) + ")";
    const std::string when = acquisition::utcTimeText(check.measuredAt);
    const char *const consequence = ", or the scan's delays may be off.";
    switch (check.problem) {
    case FineCalibrationProblem::None:
        return {};
    case FineCalibrationProblem::NeverMeasured:
        return figure + " were never measured: " + measure + consequence;
    // The remedy here is to adopt the measured number, not to measure again; the next check may
    // then still report its age.
    case FineCalibrationProblem::Differs: {
        const std::string measured = std::to_string(check.measured);
        return figure + " differ from the " + measured + " measured at " + when + ": " +
               (window ? "set " + measured + " on the FLIM tab" : "give --fine-per-coarse " + measured) +
               consequence;
    }
    case FineCalibrationProblem::Old:
        return figure + " were measured " + ageText(check.ageSeconds) +
               " ago, and they change as the camera warms or cools: " + measure + consequence;
    case FineCalibrationProblem::InFuture:
        return figure + " were measured at " + when + ", later than this computer's clock says it is now, so " +
               "their age is unknown: " + measure + consequence;
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return {};
}

} // namespace settings
