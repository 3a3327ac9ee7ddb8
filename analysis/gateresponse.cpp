#include "gateresponse.h"

#include <algorithm>
#include <cmath>

namespace analysis {

namespace {

constexpr double pi = 3.14159265358979323846;

double Phi(double u) { return 0.5 * std::erfc(-u / std::sqrt(2.0)); }

// e^{σ²/2τ² − x/τ} Φ(x/σ − σ/τ), without overflow: far below the edge the
// two factors are each out of range while their product is not.
double E(double x, double sigma, double tau)
{
    const double u = x / sigma - sigma / tau;
    if (u > -30)
        return std::exp(sigma * sigma / (2 * tau * tau) - x / tau) * Phi(u);
    // Φ(u) = φ(u) R(−u), R the Mills ratio: the exponents cancel to −x²/2σ².
    const double z = -u;
    const double mills = (1 - 1 / (z * z) + 3 / (z * z * z * z)) / z;
    return std::exp(-x * x / (2 * sigma * sigma)) / std::sqrt(2 * pi) * mills;
}

// One pulse's photons detected up to x after it.
double G(const GateResponse &r, double sigma, double tau, double x)
{
    const double step = Phi(x / sigma);
    const double f = std::clamp(r.tailFraction, 0.0, 1.0);
    double tailTau = r.tailPs > 0 ? r.tailPs : 0;
    if (tau <= 0) {
        // Scattered light: the response alone.
        if (f == 0 || tailTau <= 0)
            return step;
        return step - f * E(x, sigma, tailTau);
    }
    const double direct = step - E(x, sigma, tau);
    if (f == 0 || tailTau <= 0)
        return direct;
    if (std::fabs(tau - tailTau) < 1e-3 * tau)
        tailTau = tau * (1 - 1e-3);
    const double delayed = step - (tau * E(x, sigma, tau) - tailTau * E(x, sigma, tailTau)) / (tau - tailTau);
    return (1 - f) * direct + f * delayed;
}

} // namespace

double gatedPhotons(const GateResponse &r, double lifetimePs, double periodPs, double delayPs, double shiftPs,
                    double widthChangePs)
{
    const double sigma = std::max(r.sigmaPs, 1e-3);
    const double open = delayPs - r.openPs + shiftPs;
    const double width = std::max(r.widthPs + widthChangePs, 0.0);
    const auto window = [&](double o) { return G(r, sigma, lifetimePs, o + width) - G(r, sigma, lifetimePs, o); };
    if (!(periodPs > 0))
        return window(open);
    // Pulses at k T: from the last one before the window closes, back
    // through the earlier ones until their tails are spent.
    const double reach = 12 * sigma + 12 * std::max(r.tailPs, 0.0);
    double k = std::floor((open + width + reach) / periodPs);
    double sum = 0;
    for (int n = 0; n < 10000; ++n, k -= 1) {
        const double o = open - k * periodPs;
        const double term = window(o);
        sum += term;
        // Once the window lies wholly after this pulse, earlier pulses give
        // ever less: stop when they no longer count.
        if (o > reach && (!(lifetimePs > 0) || term <= 1e-16 * std::max(sum, 1e-300)))
            break;
    }
    return sum;
}

std::vector<double> gatedDecay(const GateResponse &response, double lifetimePs, double periodPs,
                               const std::vector<double> &delaysPs, double shiftPs, double widthChangePs)
{
    std::vector<double> out;
    out.reserve(delaysPs.size());
    for (double d : delaysPs)
        out.push_back(gatedPhotons(response, lifetimePs, periodPs, d, shiftPs, widthChangePs));
    return out;
}

double responseMarginPs(const GateResponse &r)
{
    return 3 * r.sigmaPs + 4 * std::clamp(r.tailFraction, 0.0, 1.0) * std::max(r.tailPs, 0.0);
}

} // namespace analysis
