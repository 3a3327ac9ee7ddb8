#include "flimrequest.h"

#include "frametiming.h"
#include "numberformat.h"
#include "pattern.h"

#include <cmath>
#include <cstdio>

namespace settings {

namespace {

constexpr double coarsePs = 1250; // one pattern column

// The columns of the gate pattern the settings give the camera.
uint32_t patternColumns(const Settings &s)
{
    return uint32_t(settings::pattern::clampSegments(segmentCount(s.intFreq, s.numPeriods))) * 4;
}

std::string nsText(double ns)
{
    char text[32];
    std::snprintf(text, sizeof text, std::fabs(ns) < 10 ? "%.2f" : "%.1f", ns);
    return text;
}

std::string psText(double ps)
{
    char text[32];
    std::snprintf(text, sizeof text, ps >= 100 ? "%.0f" : "%.3g", ps);
    return text;
}

FlimPlanOutcome refused(std::string why, FlimFix fix = FlimFix::None, std::string fixText = {})
{
    FlimPlanOutcome o;
    o.refusal = std::move(why);
    o.fix = fix;
    o.fixText = std::move(fixText);
    return o;
}

const char *const presetText = "Use the FLIM preset";

} // namespace

double referencePeriodNs(int intFreqIndex)
{
    // 20, 25, 33.3, 40, 50, 66.7, 80 and 100 MHz.
    static const double periods[referenceFrequencies] = {50.0, 40.0, 30.0, 25.0, 20.0, 15.0, 12.5, 10.0};
    return validReference(intFreqIndex) ? periods[intFreqIndex] : 0.0;
}

FlimPlanOutcome planFlimRequest(const Settings &s, const FlimRequest &request)
{
    if (s.finePerCoarse < 1)
        return refused("The fine steps per coarse step are not known: press Calibrate on the FLIM tab.");
    const double c = s.finePerCoarse;
    const double finePs = coarsePs / c;
    if (!std::isfinite(request.stepPs) || request.stepPs <= 0)
        return refused("The delay step must be a positive number of ps.");
    if (request.framesPerStep < 1)
        return refused("A step needs at least one frame.");
    // Fine steps are whole: the step is the nearest number of them.
    const double fineSteps = std::round(request.stepPs / finePs);
    if (fineSteps < 1)
        return refused("A step of " + psText(request.stepPs) + " ps is finer than one fine step (" + psText(finePs) +
                           " ps): the smallest step is " + psText(finePs) + " ps.",
                       FlimFix::SmallestStep, "Use " + psText(finePs) + " ps");
    const double stepPs = fineSteps * finePs;

    const bool pattern = s.gateMode != classicMode;
    const uint32_t columns = pattern ? patternColumns(s) : 1;
    const uint64_t open = s.gatePattern & (columns >= 64 ? ~uint64_t(0) : (uint64_t(1) << columns) - 1);
    double startNs = request.startNs, endNs = request.endNs;
    const double periodNs = referencePeriodNs(s.intFreq);
    if (request.onePeriod) {
        // One period from a gate width before the pulse: the rise of the
        // decay is on the first planes and its tail follows to the next
        // pulse, as a decay fit wants; phasors take any period alike.
        double gateNs = 0;
        if (pattern && open != 0) {
            uint32_t first = 0;
            while (!(open >> first & 1))
                ++first;
            for (uint32_t j = first; j < columns && (open >> j & 1); ++j)
                gateNs += coarsePs / 1000;
        }
        startNs = -gateNs;
        endNs = startNs + periodNs - stepPs / 1000;
    } else if (!std::isfinite(startNs) || !std::isfinite(endNs) || startNs < 0) {
        return refused("The delay range must be two numbers of ns from 0 up.");
    }
    if (endNs < startNs)
        return refused("The delay range ends before it starts (" + nsText(startNs) + " to " + nsText(endNs) + " ns).");

    const double rangePs = (endNs - startNs) * 1000;
    if (!pattern) {
        // Classic timing has no pattern to rotate: the fine steps alone move
        // the gate, within one coarse step.
        if (rangePs >= coarsePs)
            return refused("Classic mode keeps the gate within one coarse step (1.25 ns); a " + nsText(rangePs / 1000) +
                               " ns range needs Pattern mode.",
                           FlimFix::FlimPreset, presetText);
    }
    const double patternPs = columns * coarsePs;
    if (pattern && rangePs >= patternPs)
        return refused("The gate pattern repeats every " + nsText(patternPs / 1000) + " ns: a " +
                       nsText(rangePs / 1000) + " ns range would take its delays twice. Ask for less than " +
                       nsText(patternPs / 1000) + " ns, or more periods per pattern on the Gating tab.");

    FlimRequestPlan plan;
    const double halfPs = std::floor(c / 2) * finePs; // the scan starts that much below the reset phase
    double latestPs = endNs * 1000;
    if (pattern) {
        if (open == 0)
            return refused("The gate pattern has no open column: open the gate on the Gating tab, or use the FLIM "
                           "preset.",
                           FlimFix::FlimPreset, presetText);
        uint32_t first = 0;
        while (!(open >> first & 1))
            ++first;
        // The rotation that puts the first recording's gate at the latest
        // delay asked, or just after it.
        const double fromFirst = std::ceil((latestPs - halfPs) / coarsePs - 1e-9);
        const int64_t rotation = int64_t(first) - int64_t(fromFirst);
        plan.coarseStart = uint32_t(((rotation % int64_t(columns)) + int64_t(columns)) % int64_t(columns));
        latestPs = (double(first) - double(rotation)) * coarsePs + halfPs;
    }
    // From the latest gate down to the earliest asked. One period has the
    // recordings that come nearest to tiling it (whole fine steps rarely
    // divide it): they reach within half a step of the next pulse, as a
    // phasor at the laser's frequency wants.
    const double steps = request.onePeriod ? std::max(1.0, std::round(periodNs * 1000 / stepPs))
                                           : std::floor((latestPs - startNs * 1000) / stepPs + 1e-9) + 1;
    if (steps > maxFlimSteps)
        return refused("That range in steps of " + psText(stepPs) + " ps takes " + psText(steps) +
                       " recordings; a scan takes at most " + std::to_string(maxFlimSteps) + ".");
    plan.totalSteps = uint32_t(steps);
    plan.stepSize = uint32_t(fineSteps);
    plan.stepPs = stepPs;
    plan.lastDelayNs = latestPs / 1000;
    plan.firstDelayNs = (latestPs - (steps - 1) * stepPs) / 1000;
    if (pattern && (steps - 1) * stepPs >= patternPs)
        return refused("The gate pattern repeats every " + nsText(patternPs / 1000) +
                       " ns: the steps would take its delays twice.");
    if (!pattern && (steps - 1) * fineSteps >= c)
        return refused("Classic mode keeps the gate within one coarse step (1.25 ns); these steps need Pattern mode.",
                       FlimFix::FlimPreset, presetText);

    const double frames = double(plan.totalSteps) * request.framesPerStep;
    plan.seconds = frames * double(framePeriodTicks(frameTimingOf(s))) / 1e8;
    plan.bytes = uint64_t(frames) * uint64_t(std::max(frameWords(s.bitsPerPixel, s.softRate), 0)) * 4;
    FlimPlanOutcome o;
    o.plan = plan;
    return o;
}

Settings flimPreset(Settings s)
{
    s.gateMode = patternMode;
    s.intFreq = 0;                // 20 MHz
    s.numPeriods = 1;
    s.rolling = false;
    s.repetitions = 1;
    s.patternRepetitions = 1;
    s.gatePattern = uint64_t(3) << 12; // columns 12 and 13: 15 to 17.5 ns after the pulse
    s.uFrameCount = 8000;
    // Photons enough for a region fit to 1 or 2 % in one frame a step; 16
    // bits, so that 8000 micro-frames do not saturate.
    s.bitsPerPixel = 4;
    // The scan's gate stack, which the results open: a scan is there to be
    // analysed.
    s.writeOmeTiff = true;
    return s;
}

double patternGateNs(const Settings &s)
{
    if (s.gateMode == classicMode)
        return 0;
    const uint32_t columns = patternColumns(s);
    const uint64_t open = s.gatePattern & (columns >= 64 ? ~uint64_t(0) : (uint64_t(1) << columns) - 1);
    if (open == 0)
        return 0;
    uint32_t first = 0;
    while (!(open >> first & 1))
        ++first;
    uint32_t width = 0;
    for (uint32_t j = first; j < columns && (open >> j & 1); ++j)
        ++width;
    return width * coarsePs / 1000;
}

GatePositionOutcome gatePositionFor(const Settings &s, double delayNs)
{
    GatePositionOutcome o;
    if (s.gateMode == classicMode) {
        o.refusal = "Classic mode keeps the gate within one coarse step (1.25 ns): gate delays need Pattern mode.";
        o.fix = FlimFix::FlimPreset;
        o.fixText = presetText;
        return o;
    }
    if (s.finePerCoarse < 1) {
        o.refusal = "The fine steps per coarse step are not known: press Calibrate on the FLIM tab.";
        return o;
    }
    const uint32_t columns = patternColumns(s);
    const uint64_t open = s.gatePattern & (columns >= 64 ? ~uint64_t(0) : (uint64_t(1) << columns) - 1);
    if (open == 0) {
        o.refusal = "The gate pattern has no open column: open the gate on the Gating tab, or use the FLIM preset.";
        o.fix = FlimFix::FlimPreset;
        o.fixText = presetText;
        return o;
    }
    const double patternNs = columns * coarsePs / 1000;
    if (!std::isfinite(delayNs) || delayNs < -patternNs || delayNs > patternNs) {
        o.refusal = "A gate delay must be a number of ns within the gate pattern's " + nsText(patternNs) + " ns.";
        return o;
    }
    uint32_t first = 0;
    while (!(open >> first & 1))
        ++first;
    const int64_t c = s.finePerCoarse;
    const double finePs = coarsePs / double(c);
    // The delay of rotation 0 at the lowest phase; every fine step up or
    // column of rotation opens the gate one fine step or column earlier.
    const double latestPs = first * coarsePs + double(c / 2) * finePs;
    const int64_t units = int64_t(std::llround((latestPs - delayNs * 1000) / finePs));
    const int64_t period = int64_t(columns) * c;
    const int64_t wrapped = ((units % period) + period) % period;
    GatePosition p;
    p.coarseShift = uint32_t(wrapped / c);
    p.fineSteps = uint32_t(wrapped % c);
    p.delayNs = (latestPs - double(units) * finePs) / 1000;
    o.position = p;
    return o;
}

FlimRequest proposedFlimRequest(const Settings &s)
{
    FlimRequest r;
    r.stepPs = 625;
    r.framesPerStep = 2;
    // The whole decay, and phasors at the laser's frequency: one period,
    // or as much of it as the gate pattern reaches. Classic timing reaches
    // no such range; the plan then offers the FLIM preset.
    const double periodNs = referencePeriodNs(s.intFreq);
    const double patternNs = s.gateMode != classicMode ? patternColumns(s) * coarsePs / 1000 : periodNs;
    if (patternNs >= periodNs) {
        r.onePeriod = true;
        r.endNs = periodNs - r.stepPs / 1000;
    } else {
        r.endNs = patternNs - r.stepPs / 1000;
    }
    return r;
}

std::string flimPlanText(const FlimRequestPlan &plan, uint32_t framesPerStep)
{
    const double frames = double(plan.totalSteps) * framesPerStep;
    char text[200];
    std::snprintf(text, sizeof text, "%u step%s of %.0f ps from %s to %s ns, %.0f frames, %.1f s, %.1f MB",
                  plan.totalSteps, plan.totalSteps == 1 ? "" : "s", plan.stepPs, nsText(plan.firstDelayNs).c_str(),
                  nsText(plan.lastDelayNs).c_str(), frames, plan.seconds, double(plan.bytes) / (1 << 20));
    return text;
}

} // namespace settings
