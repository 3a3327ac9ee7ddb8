// Gate stacks of known decays for the analysis tests: a rectangular gate of
// width W moved over the fluorescence of a pulse train, as a gated SPAD
// pixel sees it (at most one detection per micro-frame).
#pragma once

#include "gatestack.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace synthetic {

// Photons a gate [d, d + W) collects from a decay of `lifetimeNs` excited
// every `periodNs` with `perPulse` photons a pulse in all, in the steady
// state (times in ns, d from a pulse).
inline double gatePhotons(double perPulse, double lifetimeNs, double periodNs, double d, double widthNs)
{
    const auto collected = [&](double t) {
        const double pulses = std::floor(t / periodNs);
        const double since = t - pulses * periodNs;
        return perPulse * (pulses + std::expm1(-since / lifetimeNs) / std::expm1(-periodNs / lifetimeNs));
    };
    return collected(d + widthNs) - collected(d);
}

struct Scan {
    double periodNs = 50;
    double gateNs = 2.5;
    double firstGateNs = -1; // where the gate of plane 0 opens against the pulse
    double stepNs = 0.25;
    size_t planes = 64;
    double exposure = 20000; // micro-frames a plane
};

// Per pixel its lifetime and photons a pulse; counts are the expected
// detections (1 − e^−λ) E, rounded, or drawn from the binomial with `random`.
inline analysis::GateStack stackOf(const Scan &scan, const std::vector<double> &lifetimeNs,
                               const std::vector<double> &perPulse, std::mt19937_64 *random = nullptr)
{
    analysis::GateStack stack;
    stack.periodPs = scan.periodNs * 1e3;
    stack.counts.resize(scan.planes * analysis::imagePixels);
    for (size_t k = 0; k < scan.planes; ++k) {
        stack.delayPs.push_back(double(k) * scan.stepNs * 1e3);
        stack.exposures.push_back(scan.exposure);
        const double d = scan.firstGateNs + double(k) * scan.stepNs;
        std::map<std::pair<double, double>, double> known; // pixels alike share their probability
        for (size_t p = 0; p < analysis::imagePixels; ++p) {
            const auto key = std::make_pair(lifetimeNs[p], perPulse[p]);
            auto at = known.find(key);
            if (at == known.end()) {
                const double lambda = gatePhotons(perPulse[p], lifetimeNs[p], scan.periodNs, d, scan.gateNs);
                at = known.emplace(key, -std::expm1(-lambda)).first;
            }
            const double probability = at->second;
            uint32_t count;
            if (random) {
                std::binomial_distribution<uint32_t> draw(uint32_t(scan.exposure), probability);
                count = draw(*random);
            } else {
                count = uint32_t(std::lround(probability * scan.exposure));
            }
            stack.counts[k * analysis::imagePixels + p] = count;
        }
    }
    return stack;
}

inline analysis::GateStack uniformStack(const Scan &scan, double lifetimeNs, double perPulse,
                                    std::mt19937_64 *random = nullptr)
{
    return stackOf(scan, std::vector<double>(analysis::imagePixels, lifetimeNs),
                   std::vector<double>(analysis::imagePixels, perPulse), random);
}

} // namespace synthetic
