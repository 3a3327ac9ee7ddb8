// The camera's calibration for FLIM, from two reference measurements made
// with the scan's own settings, as FLIM users calibrate an instrument:
// - a dark scan (the shutter closed): every pixel's dark counts, and the
//   hot pixels, whose dark counts are far above the rest;
// - a reference scan of a uniform dye of known lifetime: the gate response
//   (the image's decay fitted by the dye's decay through a parametrised
//   gate, gateresponse.h), each pixel's time-zero (how much later its gate
//   opens than the image's: the gate signal's skew across the array) and
//   gate width change, and each pixel's phasor calibration.
//
// The analysis with a calibration subtracts each pixel's dark counts,
// leaves the hot pixels out, starts each pixel's tail where its own gate
// opens after the excitation has passed, fits regions with the gate
// response convolved in, and calibrates phasors pixel by pixel.
#pragma once

#include "gateresponse.h"
#include "gatestack.h"
#include "lifetime.h"
#include "phasor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace analysis {

using SettingList = std::vector<std::pair<std::string, std::string>>;

struct Calibration {
    static constexpr int formatVersion = 1;

    double referenceLifetimeNs = 0;
    double periodPs = 0;         // the scans' repetition period
    std::vector<double> delayPs; // the reference scan's delays
    // The settings the calibration holds for (those calibrationSettingKeys() names).
    SettingList settings;
    std::string madeAt; // UTC, "2026-12-16T19:41:30Z"; informative

    GateResponse response;
    // Per pixel (y × 512 + x).
    std::vector<float> darkPerMicroFrame; // photons
    std::vector<uint8_t> hot;             // 1: a hot pixel, left out
    std::vector<float> timeZeroPs;        // its gate opens this much later than response.openPs
    std::vector<float> widthChangePs;     // and closes this much later still
    std::vector<float> phasorFactorG, phasorFactorS; // its phasor calibration (a complex factor)

    size_t hotPixels() const;
    bool consistent() const; // every map has one value per pixel
};

// The keys of a scan's settings a calibration must share with it: the
// repetition period, the gate and its pattern, the bit depth, the fine step.
const std::vector<std::string> &calibrationSettingKeys();
// The settings among `all` that a calibration holds for.
SettingList calibrationSettings(const SettingList &all);

struct CalibrationInput {
    const GateStack *dark = nullptr;      // the dark scan
    const GateStack *reference = nullptr; // the reference dye's scan
    double referenceLifetimeNs = 0;
    SettingList darkSettings, referenceSettings;
};

// The reference dye FLIM users calibrate with most: Coumarin 6 in ethanol.
constexpr double coumarin6LifetimeNs = 2.5;

// At least this many photons in the median pixel of the reference scan.
constexpr double minimumReferencePhotons = 2000;

// The calibration the two scans give, or, with `error` saying why, none
// (a reference too dim, scans with other settings or delays, a fit that
// does not converge).
std::optional<Calibration> calibrate(const CalibrationInput &input, std::string &error);

// Why `calibration` does not hold for a scan with these settings and
// delays; empty when it does.
std::string calibrationMismatch(const Calibration &calibration, const SettingList &scanSettings,
                                const GateStack &stack);

// Why `calibration` does not hold for these settings, whatever the delays;
// empty when it does. `whose` names the settings in the reason ("it was made
// with bitsPerPixel 16, the scan has 8").
std::string calibrationSettingsMismatch(const Calibration &calibration, const SettingList &settings,
                                        const std::string &whose = "the scan has");

// A pixel's photons in each plane, its dark counts taken away.
std::vector<double> darkCorrected(const GateStack &stack, const Calibration &calibration, size_t pixel);

// The lifetime map with the calibration: hot pixels masked, dark counts
// subtracted, each pixel's tail from its own time-zero on.
LifetimeMap calibratedLifetimeMap(const GateStack &stack, const Calibration &calibration,
                                  const MapOptions &options = {});

// A region's decay (dark counts subtracted, hot pixels left out) fitted
// over all its planes by the decay convolved with the gate response: the
// lifetime, its amplitude and a constant.
struct RegionDecay {
    Decay decay;              // dark-corrected photons of the pixels kept
    std::vector<size_t> kept; // the region's pixels that are not hot
    double meanShiftPs = 0, shiftSpreadPs = 0, meanWidthChangePs = 0;
};
RegionDecay calibratedDecay(const GateStack &stack, const Calibration &calibration,
                            const std::vector<size_t> &pixels);
ExpFit reconvolutionFit(const RegionDecay &region, const GateStack &stack, const Calibration &calibration);
// Photons the reconvolution fit expects at a gate delay, for `exposure`
// micro-frames: the model the fit was made with, between the delays too.
double reconvolvedAt(const ExpFit &fit, const RegionDecay &region, const GateStack &stack,
                     const Calibration &calibration, double delayPs, double exposure);

// Phasors with the calibration: dark counts subtracted, each pixel's own
// factor; hot pixels masked.
PhasorMap calibratedPhasorMap(const GateStack &stack, const Calibration &calibration, double minPhotons);
// A region's phasor: its pixels' calibrated phasors weighted by their photons.
Phasor calibratedPhasorOf(const GateStack &stack, const Calibration &calibration,
                          const std::vector<size_t> &pixels);

} // namespace analysis
