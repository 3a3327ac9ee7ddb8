/*
 * Puts together a scan's lifetime map, phasors and region fits, with or without a calibration, and
 * words their status for the operator. The map comes first, since the threshold it settles on also
 * masks the phasors. calibrationFor picks and checks the calibration file; its result decides
 * which overloads a caller can use.
 */
#include "results.h"

#include "calibrationfile.h"
#include "scanfile.h"

#include <cmath>
#include <cstdio>

namespace analysis {

namespace {

// ns to one decimal, without a trailing ".0": "50", "15.6".
std::string nanoseconds(double ps)
{
    char text[32];
    // 50000 ps prints as "50.0" and is cut to "50"; 15600 ps stays "15.6".
    std::snprintf(text, sizeof text, "%.1f", ps / 1e3);
    std::string s = text;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s;
}

} // namespace

PhasorMap phasorsFor(const GateStack &stack, const LifetimeMap &map)
{
    return phasorMap(stack, map.minTailPhotons);
}

ScanResults scanResults(const GateStack &stack, std::optional<double> minTailPhotons)
{
    ScanResults r;
    MapOptions options;
    options.minTailPhotons = minTailPhotons;
    // The map must exist before the phasors: phasorsFor reads the threshold from it, also when
    // none was passed in.
    r.map = lifetimeMap(stack, options);
    r.phasors = phasorsFor(stack, r.map);
    return r;
}

ScanResults scanResults(const GateStack &stack, const Calibration &calibration,
                        std::optional<double> minTailPhotons)
{
    ScanResults r;
    MapOptions options;
    options.minTailPhotons = minTailPhotons;
    r.map = calibratedLifetimeMap(stack, calibration, options);
    r.phasors = calibratedPhasorMap(stack, calibration, r.map.minTailPhotons);
    r.calibrated = true;
    return r;
}

RegionResult regionResult(const GateStack &stack, const PixelRect &rect, const Calibration &calibration)
{
    RegionResult r;
    r.rect = clipped(rect);
    RegionDecay region = calibratedDecay(stack, calibration, pixelsOf(r.rect));
    // The fit reads region.decay, so it has to run before the decay is moved into the result.
    r.fit = reconvolutionFit(region, stack, calibration);
    r.decay = std::move(region.decay);
    for (double y : r.decay.photons)
        r.photons += y;
    // The fit takes every plane: the photons after the gate has passed the
    // pulse are the tail's.
    r.tailPhotons = 0;
    const double margin = responseMarginPs(calibration.response);
    for (size_t k = 0; k < r.decay.photons.size() && k < r.decay.delayPs.size(); ++k) {
        // Delay counted from the gate's opening. When the scan covers the period it is wrapped
        // into one period: delay 1000, opening 48000 and period 50000 give -47000, whose floor is
        // -1 period, so 3000.
        double after = r.decay.delayPs[k] - calibration.response.openPs;
        if (coversPeriod(stack) && stack.periodPs > 0)
            after -= std::floor(after / stack.periodPs) * stack.periodPs;
        if (after >= margin)
            r.tailPhotons += r.decay.photons[k];
    }
    return r;
}

ScanCalibration calibrationFor(const LoadedScan &scan, const std::string &given)
{
    ScanCalibration r;
    // A given file replaces the manifest's one entirely; if it fails, the manifest's is not tried.
    r.file = given.empty() ? scan.calibrationFile : given;
    if (r.file.empty()) {
        r.whyNot = "no calibration was made for this scan";
        return r;
    }
    std::string error;
    std::optional<Calibration> c = loadCalibration(r.file, error);
    if (!c) {
        r.whyNot = "the calibration " + r.file + " cannot be used: " + error;
    } else if (const std::string why = calibrationMismatch(*c, scan.settings, scan.stack); !why.empty()) {
        r.whyNot = "the calibration " + r.file + " is not for this scan: " + why;
    } else {
        r.calibration = std::move(c);
        return r;
    }
    // Reached only when a file was tried and turned down. One named by the manifest leaves refused
    // false, so the caller may go on uncalibrated.
    r.refused = !given.empty();
    return r;
}

std::string calibrationText(const Calibration *c, const std::string &file, const std::string &whyNot)
{
    if (!c)
        return "Uncalibrated (" + (whyNot.empty() ? std::string("no calibration given") : whyNot) +
               "): dark counts, hot pixels and the gate's skew are in the figures.";
    char text[96];
    std::snprintf(text, sizeof text, " (reference %.3g ns; %zu hot pixels left out).", c->referenceLifetimeNs,
                  c->hotPixels());
    return "Calibrated with " + file + text;
}

RegionResult regionResult(const GateStack &stack, const PixelRect &rect)
{
    RegionResult r;
    r.rect = clipped(rect);
    r.decay = decayOf(stack, r.rect);
    r.fit = fitDecay(r.decay, stack);
    for (double y : r.decay.photons)
        r.photons += y;
    // Here the tail is the set of planes the fit chose, unlike the calibrated overload, which goes
    // by the time since the gate opened.
    for (size_t k : r.fit.tail.planes)
        if (k < r.decay.photons.size())
            r.tailPhotons += r.decay.photons[k];
    return r;
}

std::string phasorRangeText(const GateStack &stack)
{
    // Without a period in the settings the second wording is used, as there is no figure to quote.
    if (reachesPeriod(stack))
        return "";
    const std::string covers = "this scan covers " + nanoseconds(coveredPs(stack)) + " ns.";
    if (!(stack.periodPs > 0))
        return "Phasors need delays over one repetition period, which the scan's settings do not give (an external "
               "reference); " +
               covers;
    return "Phasors need delays over one repetition period (" + nanoseconds(stack.periodPs) + " ns); " + covers;
}

} // namespace analysis
