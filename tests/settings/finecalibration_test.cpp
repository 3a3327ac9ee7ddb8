// Whether a scan's fine steps per coarse step can be trusted, and what the
// operator is told when not.
#include "finecalibration.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using namespace settings;

namespace {

// In seconds since the Unix epoch. Each case passes its own "now" relative to this, so the results
// do not depend on the clock of the computer running the tests.
constexpr int64_t measuredAt = 1797450090; // 2026-12-16T19:41:30Z
constexpr int64_t hour = 3600;

struct StaleCase {
    const char *what;
    int finePerCoarse;  // the scan's
    int measured;       // 0: never
    int64_t now;
    FineCalibrationProblem problem;
    // All of these must occur in the text; the list is empty where no warning is due.
    std::vector<std::string> says; // parts of the window's warning
};

// googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// StaleCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const StaleCase &c, std::ostream *out) { *out << c.what; }

class FineCalibrationAge : public testing::TestWithParam<StaleCase> {};

TEST_P(FineCalibrationAge, NamesWhatIsWrongWithTheFigure)
{
    const StaleCase &c = GetParam();
    Settings s;
    s.finePerCoarse = c.finePerCoarse;
    s.finePerCoarseMeasured = c.measured;
    // A figure never measured has no time either, so both fields are 0 together.
    s.finePerCoarseMeasuredAt = c.measured ? measuredAt : 0;
    const FineCalibrationCheck check = checkFineCalibration(s, c.now);
    EXPECT_EQ(check.problem, c.problem);
    const std::string text = fineCalibrationWarning(check, CalibrateBy::Window);
    // There must be a text exactly when there is a problem. This catches a needless warning in the
    // None cases, whose empty list gives the loop below nothing to check.
    EXPECT_EQ(text.empty(), c.problem == FineCalibrationProblem::None) << text;
    for (const std::string &part : c.says)
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// The age limit of 4 hours is inclusive: 14400 seconds give None and 14401 give Old, which still
// reads as 4.0 hours. The text counts in hours at 5 hours and in days at 72.
INSTANTIATE_TEST_SUITE_P(
    Cases, FineCalibrationAge,
    testing::Values(
        StaleCase{"never measured", 60, 0, measuredAt, FineCalibrationProblem::NeverMeasured,
                  {"The fine steps per coarse step (60) were never measured: press Calibrate on the FLIM tab, or the "
                   "scan's delays may be off."}},
        StaleCase{"measured a minute ago, another figure in use", 60, 51, measuredAt + 60,
                  FineCalibrationProblem::Differs,
                  {"(60) differ from the 51 measured at 2026-12-16T19:41:30Z: set 51 on the FLIM tab"}},
        // A figure that differs is off however fresh or old; it is named first.
        StaleCase{"another figure, measured long ago", 52, 51, measuredAt + 30 * hour,
                  FineCalibrationProblem::Differs, {"(52) differ from the 51"}},
        StaleCase{"measured just now", 51, 51, measuredAt, FineCalibrationProblem::None, {}},
        StaleCase{"measured 3 hours ago", 51, 51, measuredAt + 3 * hour, FineCalibrationProblem::None, {}},
        StaleCase{"measured 4 hours ago to the second", 51, 51, measuredAt + 4 * hour, FineCalibrationProblem::None,
                  {}},
        StaleCase{"measured 4 hours and a second ago", 51, 51, measuredAt + 4 * hour + 1, FineCalibrationProblem::Old,
                  {"(51) were measured 4.0 hours ago"}},
        StaleCase{"measured 5 hours ago", 51, 51, measuredAt + 5 * hour, FineCalibrationProblem::Old,
                  {"(51) were measured 5.0 hours ago", "press Calibrate on the FLIM tab"}},
        StaleCase{"measured 3 days ago", 51, 51, measuredAt + 72 * hour, FineCalibrationProblem::Old,
                  {"measured 3 days ago"}},
        // A clock set back, or settings from a computer whose clock runs ahead.
        StaleCase{"measured an hour from now", 51, 51, measuredAt - hour, FineCalibrationProblem::InFuture,
                  {"measured at 2026-12-16T19:41:30Z, later than this computer's clock", "press Calibrate"}}),
    [](const testing::TestParamInfo<StaleCase> &info) {
        // googletest accepts only letters, digits and underscores in these names and needs each
        // one to be unique, so two cases must not differ in spaces or punctuation alone. "measured
        // 3 hours ago" becomes measured3hoursago.
        std::string name;
        // The cast in the loop matters because isalnum is undefined for negative values, which a
        // plain char can hold.
        for (const char *c = info.param.what; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name.push_back(*c);
        return name;
    });

// The command line has no Calibrate button and no FLIM tab: its warning
// names the command and option that do the same.
TEST(FineCalibrationWarning, OnTheCommandLineNamesItsCommands)
{
    Settings s;
    s.finePerCoarse = 60;
    // No measurement has been entered in the form yet, so this is the NeverMeasured case; the text
    // is compared whole.
    const std::string never = fineCalibrationWarning(checkFineCalibration(s, measuredAt), CalibrateBy::CommandLine);
    EXPECT_EQ(never, "The fine steps per coarse step (60) were never measured: measure them with gatecam-cli "
                     "calibrate-phase --settings FILE --save, or the scan's delays may be off.");
    s.finePerCoarseMeasured = 51;
    s.finePerCoarseMeasuredAt = measuredAt;
    // The time passed equals the time of measurement, so the age is 0 and the mismatch of 60
    // against 51 is all there is to report. The option must carry the measured 51, not the 60 in
    // use.
    const std::string differs =
        fineCalibrationWarning(checkFineCalibration(s, measuredAt), CalibrateBy::CommandLine);
    EXPECT_NE(differs.find(": give --fine-per-coarse 51, or"), std::string::npos) << differs;
}

} // namespace
