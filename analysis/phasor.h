// Phasors of gated decays.
//
// A pixel's phasor is the first Fourier coefficient of its photons over the
// scan's delays, normalised by their sum: g + i s = Σ y e^{iωd} / Σ y. When
// the delays reach over one whole repetition period T (phasorPeriodPs), ω =
// 2π / T is the excitation's own frequency, the sum runs over the delays of
// one period, and a single exponential of lifetime τ has the phasor
// 1 / (1 − iωτ): a point on the universal semicircle, g = 1 / (1 + ω²τ²),
// s = ωτ / (1 + ω²τ²). A shorter scan has ω = 2π / (what it covers): its
// phasors do not lie on the semicircle, whatever the calibration.
//
// What the camera measures is the decay convolved with the gate (its width
// and where the scan's first delay sits against the excitation): in the
// Fourier domain a product with one complex number, the same for every
// pixel. Calibrating divides it out: a region of known lifetime (a reference
// dye) gives the number as the ratio of its expected phasor to its measured
// one, and every measured phasor is multiplied by it.
#pragma once

#include "gatestack.h"
#include "lifetime.h"

#include <complex>
#include <vector>

namespace analysis {

using Phasor = std::complex<double>; // g + i s

struct PhasorMap {
    std::vector<float> g, s; // per pixel; NaN where masked
    double periodPs = 0;     // period of the harmonic (phasorPeriodPs)
};

// Pixels with fewer photons than `minPhotons` over all planes are masked.
PhasorMap phasorMap(const GateStack &stack, double minPhotons = 100);

// The phasor of a decay (photons per plane) at `stack`'s phasorPeriodPs.
Phasor phasorOf(const Decay &decay, const GateStack &stack);

// Where a single exponential of `lifetimeNs` lies at a harmonic period.
Phasor lifetimePhasor(double lifetimeNs, double periodPs);

// The lifetime a point on the semicircle stands for, from its phase
// (s / (ωg)); NaN for g ≤ 0.
double phaseLifetimeNs(Phasor p, double periodPs);

// The gate's own response as one complex factor; 1 uncalibrated.
struct PhasorCalibration {
    Phasor factor{1.0, 0.0};
    bool calibrated = false;
    Phasor apply(Phasor measured) const { return measured * factor; }
};

// From the measured phasor of a reference of known lifetime. Not
// calibrated when the measured phasor is 0 or not a number.
PhasorCalibration calibrationFrom(Phasor measuredReference, double referenceLifetimeNs, double periodPs);

} // namespace analysis
