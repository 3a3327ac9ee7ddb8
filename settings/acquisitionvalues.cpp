/*
 * Lists a recording's settings as text pairs in physical units. acquisitionValues appends them in
 * a fixed order and branches on the reference input and on Classic or Pattern gating; small
 * helpers format flags, frequencies and pattern rows. In Pattern mode it derives periods and
 * columns as cameraSettings does, so the two must change together.
 */
#include "acquisitionvalues.h"

#include "frametiming.h"
#include "pattern.h"

#include <algorithm>
#include <cstdio>

namespace settings {

using acquisition::decimalText;

namespace {

// Reference periods of the internal frequencies, in ns, by intFreq index:
// 20, 25, 33⅓, 40, 50, 66⅔, 80 and 100 MHz.
constexpr double referencePeriodsNs[settings::referenceFrequencies] = {50, 40, 30, 25, 20, 15, 12.5, 10};
constexpr int gateStepNs = 5;   // Classic gate times and the gate period
constexpr int delayTickNs = 10; // micro-frame and frame delays
// Four columns fill one 5 ns segment: 4 x 1250 ps = 5000 ps.
constexpr int patternColumnPs = 1250;

std::string flag(bool on) { return on ? "1" : "0"; }

std::string megahertz(double periodNs)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", 1000.0 / periodNs);
    std::string s = text;
    // Trailing zeros go first, then a point left bare: 50 ns gives "20.000", "20." and "20", while
    // 30 ns keeps "33.333". The point stops the erase, so 10 ns gives "100" and not "1".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// Bit 0 comes out first, so pattern 3 over 4 columns reads "1100". columns must not exceed 64,
// since a shift by the full width of the value is undefined.
std::string row(uint64_t pattern, int columns)
{
    std::string text;
    for (int c = 0; c < columns; ++c)
        text += ((pattern >> c) & 1) ? '1' : '0';
    return text;
}

} // namespace

acquisition::KeyValues acquisitionValues(const Settings &s, const GatePlacement &place)
{
    acquisition::KeyValues v;
    const auto add = [&v](const char *key, std::string value) { v.emplace_back(key, std::move(value)); };
    const auto number = [&add](const char *key, int64_t value) { add(key, std::to_string(value)); };

    const bool classic = s.gateMode == settings::classicMode;
    number("bitsPerPixel", settings::bitsPerPixel(s.bitsPerPixel));
    add("gatingMode", classic ? "Classic" : "Pattern");
    add("referenceInput", s.useExt ? "external" : "internal");
    // The check also guards the table index below; an external or unselected reference leaves both
    // keys out.
    if (!s.useExt && settings::validReference(s.intFreq)) {
        const double period = referencePeriodsNs[s.intFreq];
        add("referencePeriodNs", decimalText(period));
        add("referenceFrequencyMHz", megahertz(period));
    }
    number("microFrames", s.uFrameCount);
    number("framesAsked", s.frameCount);
    number("gateRepetitions", s.repetitions);
    if (classic) {
        // Widened before multiplying, so a large step count cannot overflow int. A gate length of
        // 20 steps gives 100 ns.
        number("gatePeriodNs", int64_t(s.gateLength) * gateStepNs);
        number("gateOnNs", int64_t(s.gateOn) * gateStepNs);
        number("gateOffNs", int64_t(s.gateOff) * gateStepNs);
        number("spadoffOnNs", int64_t(s.spadoffOn) * gateStepNs);
        number("spadoffOffNs", int64_t(s.spadoffOff) * gateStepNs);
        number("rechargeOnNs", int64_t(s.rechargeOn) * gateStepNs);
        number("rechargeOffNs", int64_t(s.rechargeOff) * gateStepNs);
    } else {
        // As the camera is sent them: the period count within what the
        // reference allows, four columns to each 5 ns segment.
        const int periods = std::clamp(s.numPeriods, 1, std::max(settings::maxPeriods(s.intFreq), 1));
        const int columns = settings::pattern::clampSegments(settings::segmentCount(s.intFreq, periods)) *
                            settings::pattern::columnsPerSegment;
        number("referencePeriods", periods);
        number("patternColumns", columns);
        number("patternColumnPs", patternColumnPs);
        add("gatePattern", row(s.gatePattern, columns));
        add("spadoffPattern", row(s.spadoffPattern, columns));
        add("rechargePattern", row(s.rechargePattern, columns));
        // The rows above are unrotated; this sum says how far the camera's were turned:
        // coarseStart 2 and a scan shift of 3 give 5 columns.
        number("patternRotation", int64_t(s.coarseStart) + place.coarseShift);
    }
    number("coarseStart", s.coarseStart);
    number("coarseShift", place.coarseShift);
    number("finePosition", place.finePosition);
    number("finePerCoarse", s.finePerCoarse);
    // Tests for presence and not for zero, so the first step of a scan is written as 0.
    if (place.flimStep)
        number("flimStep", *place.flimStep);
    add("softFrameRate", flag(s.softRate));
    add("rollingShutter", flag(s.rolling));
    number("microFrameDelayNs", int64_t(s.uFrameDelay) * delayTickNs);
    number("frameDelayNs", int64_t(s.frameDelay) * delayTickNs);
    add("resetBeforeFrame", flag(s.resetBeforeFrame));
    add("shiftMode", flag(s.shiftMode));
    // With automatic hold-off cameraSettings ignores the form's number, so it is not listed.
    add("holdoff", s.autoHoldoff ? std::string("auto") : std::to_string(s.holdoff));
    return v;
}

} // namespace settings
