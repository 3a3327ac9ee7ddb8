// The camera's gate response: what a gate of a scan collects of a
// fluorescence decay, timing response and soft edges included.
//
// A gate opening a time o after a laser pulse and open for W collects the
// photons emitted in [o, o + W) after each pulse of the train. What makes a
// real camera differ from a box:
// - the laser pulse and the SPAD's jitter spread the moment a photon is
//   detected (a Gaussian of sigma σ_j, and a fraction f of the photons
//   delayed further by an exponential of time constant τ_t), and
// - the gate's edges rise and fall over some hundred ps (an error function
//   of sigma σ_e).
// Both spread an edge's moment against the decay the same way, so one
// Gaussian of σ² = σ_e² + σ_j² and the exponential tail describe them. One
// pulse's photons up to x after it, as such an edge sees them, is
//   G(x) = (1 − f) G₀(x; τ) + f G₁(x; τ, τ_t),
//   G₀ = Φ(x/σ) − e^{σ²/2τ² − x/τ} Φ(x/σ − σ/τ),
//   G₁ = Φ(x/σ) − [τ E(x; τ) − τ_t E(x; τ_t)] / (τ − τ_t), E(x; τ) the
//   exponential term of G₀,
// and a gate collects Σ_k G(o + W − kT) − G(o − kT) over the pulses k.
//
// The scan's delays are the stack's (how much later the gate opens than in
// its first plane); `openPs` is the delay at which the gate of a pixel
// without skew opens at the pulse.
#pragma once

#include <vector>

namespace analysis {

struct GateResponse {
    double openPs = 0;        // delay at which the opening edge meets the pulse
    double widthPs = 0;       // between the edges' half heights
    double sigmaPs = 0;       // edge and jitter together
    double tailFraction = 0;  // photons in the response's exponential tail
    double tailPs = 0;        // its time constant
    bool valid() const { return widthPs > 0 && sigmaPs > 0; }
};

// Photons a gate at `delayPs` collects per photon of each pulse, from a
// decay of `lifetimePs` (0 or below: scattered light, no decay) with pulses
// every `periodPs` (0: one pulse), for a pixel whose gate opens `shiftPs`
// later than `response.openPs` says and closes `widthChangePs` later still.
double gatedPhotons(const GateResponse &response, double lifetimePs, double periodPs, double delayPs,
                    double shiftPs = 0, double widthChangePs = 0);

// The same at each of `delaysPs`.
std::vector<double> gatedDecay(const GateResponse &response, double lifetimePs, double periodPs,
                               const std::vector<double> &delaysPs, double shiftPs = 0, double widthChangePs = 0);

// How long after the pulse a gate must open before the pulse's own spread
// has passed: what the tail of a calibrated pixel starts after.
double responseMarginPs(const GateResponse &response);

} // namespace analysis
