/*
 * Sums gated photon counts against the first harmonic, per pixel for a stack or once for a decay,
 * and converts between phasors and lifetimes. Both sums take their planes from phasorPlanes and
 * their frequency from phasorPeriodPs, so a region's phasor compares with the map's. Phasors that
 * cannot be formed are NaN.
 */
#include "phasor.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace analysis {

namespace {

constexpr double pi = 3.14159265358979323846;

double omegaPerPs(double periodPs) { return periodPs > 0 ? 2 * pi / periodPs : 0.0; }

} // namespace

PhasorMap phasorMap(const GateStack &stack, double minPhotons)
{
    PhasorMap map;
    map.periodPs = phasorPeriodPs(stack);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    map.g.assign(imagePixels, nan);
    map.s.assign(imagePixels, nan);
    const size_t planes = phasorPlanes(stack);
    if (planes < 2 || map.periodPs <= 0)
        return map;
    const double omega = omegaPerPs(map.periodPs);

    // One table per distinct exposure count: planes exposed alike share it.
    std::map<double, std::unique_ptr<PhotonTable>> tables;
    std::vector<float> sum(imagePixels, 0.0f), re(imagePixels, 0.0f), im(imagePixels, 0.0f);
    for (size_t k = 0; k < planes; ++k) {
        const double e = k < stack.exposures.size() ? stack.exposures[k] : 0.0;
        auto &table = tables[e];
        if (!table)
            table = std::make_unique<PhotonTable>(e);
        const float c = float(std::cos(omega * stack.delayPs[k]));
        const float s = float(std::sin(omega * stack.delayPs[k]));
        const uint32_t *plane = stack.plane(k);
        for (size_t p = 0; p < imagePixels; ++p) {
            const float y = (*table)(plane[p]);
            sum[p] += y;
            re[p] += c * y;
            im[p] += s * y;
        }
    }
    // The second test matters when minPhotons is 0: an empty pixel would divide 0 by 0, and stays
    // masked instead.
    for (size_t p = 0; p < imagePixels; ++p)
        if (sum[p] >= minPhotons && sum[p] > 0) {
            map.g[p] = re[p] / sum[p];
            map.s[p] = im[p] / sum[p];
        }
    return map;
}

Phasor phasorOf(const Decay &decay, const GateStack &stack)
{
    const double omega = omegaPerPs(phasorPeriodPs(stack));
    const size_t planes = phasorPlanes(stack);
    Phasor sum(0, 0);
    double total = 0;
    for (size_t k = 0; k < planes && k < decay.photons.size() && k < decay.delayPs.size(); ++k) {
        sum += decay.photons[k] * std::polar(1.0, omega * decay.delayPs[k]);
        total += decay.photons[k];
    }
    if (!(total > 0) || omega <= 0)
        return Phasor(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
    return sum / total;
}

Phasor lifetimePhasor(double lifetimeNs, double periodPs)
{
    // The 1e3 turns ns into ps. For 2.5 ns at a period of 50000 ps, ωτ is 0.314, which gives g ≈
    // 0.910 and s ≈ 0.286.
    const double wt = omegaPerPs(periodPs) * lifetimeNs * 1e3;
    return 1.0 / Phasor(1.0, -wt);
}

double phaseLifetimeNs(Phasor p, double periodPs)
{
    const double omega = omegaPerPs(periodPs);
    if (!(p.real() > 0) || omega <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    // s / g is ωτ: 0.314 over ω = 1.257e-4 per ps is 2500 ps, returned as 2.5 ns.
    return p.imag() / (omega * p.real()) * 1e-3;
}

PhasorCalibration calibrationFrom(Phasor measuredReference, double referenceLifetimeNs, double periodPs)
{
    PhasorCalibration c;
    // A refused reference returns the default factor of 1, so apply() leaves phasors as measured.
    // A lifetime of 0 is accepted; its expected phasor is 1.
    if (!std::isfinite(measuredReference.real()) || !std::isfinite(measuredReference.imag()) ||
        std::abs(measuredReference) <= 0 || !(referenceLifetimeNs >= 0) || periodPs <= 0)
        return c;
    c.factor = lifetimePhasor(referenceLifetimeNs, periodPs) / measuredReference;
    c.calibrated = true;
    return c;
}

} // namespace analysis
