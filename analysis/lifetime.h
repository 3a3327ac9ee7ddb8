// Fluorescence lifetimes from a gate stack.
//
// A gate of fixed width W opening a time d after the excitation collects
// ∫_d^{d+W} e^{−t/τ} dt ∝ e^{−d/τ} (1 − e^{−W/τ}) of a single-exponential
// decay: once the gate lies wholly after the excitation, the photons fall as
// e^{−delay/τ}, whatever the gate width. With pulses repeating every T the
// tails of earlier pulses add a factor 1 / (1 − e^{−T/τ}), the same at every
// delay, so this holds up to the moment the gate reaches the next pulse.
// That stretch of the scan is the tail; the lifetime comes from it alone.
#pragma once

#include "gatestack.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace analysis {

// A rectangle of pixels, clipped to the image wherever it is used.
struct PixelRect {
    int x = 0, y = 0, width = imageWidth, height = imageHeight;
};
PixelRect clipped(const PixelRect &r);
inline PixelRect wholeImage() { return PixelRect{}; }

// The decay of a set of pixels, plane by plane.
struct Decay {
    std::vector<double> delayPs;  // the stack's delays
    std::vector<double> counts;   // counts summed over the pixels
    std::vector<double> photons;  // photons behind them, pixel by pixel
    std::vector<double> variance; // of the photons
    std::vector<double> exposure; // the stack's exposures
    size_t pixels = 0;
};

// The decay summed over the pixels of `rect`, or over a list of pixels
// (indexes y × 512 + x).
Decay decayOf(const GateStack &stack, const PixelRect &rect);
Decay decayOf(const GateStack &stack, const std::vector<size_t> &pixels);
// The pixels of a rectangle, as such a list.
std::vector<size_t> pixelsOf(const PixelRect &rect);

// The planes of the tail, in order of time after the excitation, and their
// time after the first of them. In a scan that covers a whole period the
// tail runs on past the scan's last plane into its first ones, one period
// later.
struct Tail {
    std::vector<size_t> planes;
    std::vector<double> timePs; // 0 for planes[0], increasing
    size_t peak = 0;            // plane of the decay's peak
    bool wraps = false;         // continues past the scan's last plane
    bool valid() const { return planes.size() >= minimumPlanes; }
    static constexpr size_t minimumPlanes = 3;
};

// The tail of a decay (photons per plane):
// - It starts at the plane after the peak. While the gate's opening edge
//   approaches the excitation the gate takes in more of the decay, and once
//   it has passed it takes in less, so the peak is the last plane whose gate
//   may still hold the excitation (or the first that does not): the plane
//   after it opens wholly after the excitation. Starting one plane earlier
//   fits part of the rising gate and reads short lifetimes long.
// - It ends before the lowest plane that follows, when counts rise after it:
//   there the gate reaches the next excitation. In a scan that covers a whole
//   period, the tail goes on around the period to that point.
Tail tailOf(const GateStack &stack, const std::vector<double> &photons);

struct MapOptions {
    // Pixels with fewer photons in their tail are masked: no lifetime. None:
    // the threshold the scan's own photons give (derivedMinTailPhotons).
    std::optional<double> minTailPhotons;
    // A pixel's tail ends about this many lifetimes after its start (from a
    // first estimate over the whole tail): beyond, what it counts is mostly
    // dark counts, which do not decay and would read it long.
    double tailLifetimes = 5;
};

struct LifetimeMap {
    std::vector<float> intensity;  // photons over all planes, per pixel
    std::vector<float> lifetimeNs; // per pixel; NaN where masked
    Tail tail;                     // of the whole image's decay
    size_t masked = 0;             // pixels without a lifetime
    // Per pixel: the photons of the stretch of the tail its lifetime comes
    // from, and that lifetime whatever their number (NaN where the tail
    // gives none).
    std::vector<float> tailPhotons;
    std::vector<float> unmaskedNs;
    double minTailPhotons = 0; // the threshold lifetimeNs has
};

// A map of the whole image with no pixel read yet: no photons, every
// lifetime NaN.
LifetimeMap blankLifetimeMap();

// The map's lifetimes masked anew: NaN where a pixel's tail holds fewer
// than `minTailPhotons` photons (or gives no lifetime).
void maskBelow(LifetimeMap &map, double minTailPhotons);

// The threshold a scan's map starts with: the 1st percentile of the tail
// photons of the pixels whose tail gives a lifetime, in whole photons, at
// least 1 (lifetime.cpp says why).
double derivedMinTailPhotons(const LifetimeMap &map);

// Intensity image and lifetime map. Each pixel's lifetime comes from a
// weighted log-linear fit of its tail, ln(expected photons) = a − t/τ,
// fitted as a model of Poisson counts is: by iteratively reweighted least
// squares, each pass fitting a straight line to ln μ + (y − μ)/μ (the
// logarithm of the photons y, linearised about the last fit μ, so that a
// plane without a photon still counts) with weights μ (the inverse variance
// of that logarithm). At convergence the normal equations say Σ (y − μ) = 0
// and Σ t (y − μ) = 0: the fitted photons have the same sum and the same
// mean time over the tail as the measured ones. The slope thus depends on
// the pixel's mean time alone, through a function that is the same for
// every pixel whose tail ends at the same plane; it is tabulated and
// inverted once for all of them (TailMoments) instead of iterating pixel by
// pixel. A fit to the logarithms of the counts themselves would have to
// drop the planes without a photon and read dim pixels long.
LifetimeMap lifetimeMap(const GateStack &stack, const MapOptions &options = {});

// The inversion above for one tail, exposed for tests and the region fit's
// start: the lifetime, in ns, whose expected photons have the mean time
// `meanTimePs` over the tail's times; NaN outside 1/20 of a step to 1000
// steps. Exposures weight the planes.
class TailMoments {
public:
    TailMoments(const std::vector<double> &timePs, const std::vector<double> &exposures);
    double lifetimeNs(double meanTimePs) const;
    // The mean time of the expected photons for a lifetime: the function inverted.
    double meanTimePs(double lifetimeNs) const;

private:
    // The table is kept in x = ln(M / (M∞ − M)), M the mean time and M∞ its
    // value for a lifetime without end (the plain mean of the tail's times):
    // x runs like ln M for short lifetimes and like ln τ for long ones, so
    // that the lifetime is a smooth function of it over the whole range.
    double logit(double meanTimePs) const;

    std::vector<double> time, weight;
    double step = 0;
    double flat = 0; // M∞, ps
    std::vector<float> inverse; // lifetime in steps on an even grid of x
    double inverseStart = 0, inverseStep = 0;
};

// A single-exponential fit of a decay's tail by least squares
// (Levenberg–Marquardt): photons = exposure × (A e^{−t/τ} + B), t from the
// tail's first plane, each plane weighted by the inverse variance of its
// photons. B takes up what does not decay (dark counts, afterglow); it is
// left out of tails shorter than six planes. The lifetime's error is its
// standard deviation from the fit's covariance, scaled up by the reduced χ²
// when that exceeds 1.
struct ExpFit {
    bool ok = false;
    std::string why; // when not ok
    double lifetimeNs = 0, lifetimeErrorNs = 0;
    double amplitude = 0; // A, photons per micro-frame at the tail's start
    double offset = 0;    // B, photons per micro-frame
    bool withOffset = false;
    double chi2Reduced = 0;
    int degreesOfFreedom = 0;
    Tail tail;
    // Photons the fit expects at a plane of the tail, t ps after its start,
    // exposed for `exposure` micro-frames (0: the counts were photons).
    double at(double tPs, double exposure) const;
};

ExpFit fitTail(const Decay &decay, const Tail &tail);
// The region's decay fitted over its own tail.
ExpFit fitDecay(const Decay &decay, const GateStack &stack);

} // namespace analysis
