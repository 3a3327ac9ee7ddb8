#include "sensormodel.h"

#include <algorithm>
#include <cmath>

namespace virtualcamera {

namespace {

constexpr double sqrtHalf = 0.70710678118654752440;
// An erf edge's 10-90 % rise in sigmas: 2 * the 90 % quantile of the normal.
constexpr double riseInSigmas = 2 * 1.2815515655446004;
// Smear narrower than this (in ns) is taken as this, so the closed forms
// never divide by zero.
constexpr double smallestSigmaNs = 1e-5;

double Phi(double z) { return 0.5 * std::erfc(-z * sqrtHalf); }

// log Phi(z), also far below where Phi underflows.
double logPhi(double z)
{
    if (z > -37)
        return std::log(Phi(z));
    const double r = 1 / (z * z);
    return -0.5 * z * z - std::log(-z) - 0.91893853320467274178 + std::log1p(-r + 3 * r * r - 15 * r * r * r);
}

// exp(a) * Phi(z) without overflowing or losing the product to underflow.
double expPhi(double a, double z)
{
    if (z > -5)
        return std::exp(a) * Phi(z);
    return std::exp(a + logPhi(z));
}

// splitmix64 with the standard normal by Box-Muller: the same maps on every
// platform, which the standard library's distributions do not promise.
struct Stream {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return ((next() >> 11) + 0.5) * 0x1.0p-53; } // in (0, 1)
    double normal()
    {
        const double u = uniform(), v = uniform();
        return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586477 * v);
    }
};

// Each map from its own stream: turning one effect off leaves the others.
Stream streamFor(uint64_t seed, uint64_t map) { return Stream{seed * 0xD1B54A32D192ED03ULL + map * 0x8CB92BA72F3D8DD7ULL}; }

} // namespace

SensorParameters SensorParameters::ideal()
{
    SensorParameters p;
    p.timingResponse = false;
    p.softEdges = false;
    p.gateSkew = false;
    p.gateWidthSpread = false;
    p.darkCountMap = false;
    p.efficiencySpread = false;
    return p;
}

SensorModel::SensorModel(const SensorParameters &parameters) : params(parameters)
{
    const auto each = [](auto &&draw) {
        std::vector<double> map(size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                map[size_t(y) * width + size_t(x)] = draw(x, y);
        return map;
    };
    if (params.gateSkew) {
        Stream s = streamFor(params.seed, 1);
        skewMap = each([&](int x, int y) {
            return params.skewGradientXPs * ((x - 0.5 * (width - 1)) / (width - 1)) +
                   params.skewGradientYPs * ((y - 0.5 * (height - 1)) / (height - 1)) +
                   params.skewRandomPs * s.normal();
        });
    }
    if (params.gateWidthSpread) {
        Stream s = streamFor(params.seed, 2);
        widthMap = each([&](int, int) { return params.widthSpreadPs * s.normal(); });
    }
    if (params.efficiencySpread) {
        Stream s = streamFor(params.seed, 3);
        efficiencyMap = each([&](int, int) { return std::max(0.0, 1 + params.efficiencySigma * s.normal()); });
    }
    if (params.darkCountMap) {
        Stream s = streamFor(params.seed, 4);
        darkMap = each([&](int x, int y) {
            const bool hot = s.uniform() < params.hotFraction;
            if (hot)
                hotList.push_back(y * width + x);
            return hot ? params.hotMedianCps * std::exp(params.hotSigmaLn * s.normal())
                       : params.darkMedianCps * std::exp(params.darkSigmaLn * s.normal());
        });
    }
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        const double skew = skewMap.empty() ? 0.0 : skewMap[i];
        const double close = skew + (widthMap.empty() ? 0.0 : widthMap[i]);
        shiftRange[0] = std::min({shiftRange[0], skew, close});
        shiftRange[1] = std::max({shiftRange[1], skew, close});
    }
}

SensorModel SensorModel::ideal() { return SensorModel(SensorParameters::ideal()); }

SensorModel SensorModel::realistic(uint64_t seed)
{
    SensorParameters p;
    p.seed = seed;
    return SensorModel(p);
}

bool SensorModel::isIdeal() const
{
    return !params.timingResponse && !params.softEdges && !params.gateSkew && !params.gateWidthSpread &&
           !params.darkCountMap && !params.efficiencySpread;
}

double SensorModel::edgeSigmaPs() const { return params.softEdges ? params.edgeRisePs / riseInSigmas : 0.0; }

double SensorModel::smearSigmaPs() const
{
    const double jitter = params.timingResponse ? params.jitterSigmaPs : 0.0;
    return std::hypot(edgeSigmaPs(), jitter);
}

double SensorModel::responseDensity(double tPs) const
{
    if (!params.timingResponse)
        return 0;
    const double sigma = std::max(params.jitterSigmaPs, smallestSigmaNs * 1e3);
    const double z = tPs / sigma;
    const double tail = tailFractionInEffect();
    double density = (1 - tail) * std::exp(-0.5 * z * z) / (sigma * 2.506628274631000502);
    if (tail > 0) {
        const double rate = 1 / params.tailPs;
        density += tail * rate * expPhi(-rate * tPs + 0.5 * rate * rate * sigma * sigma, z - rate * sigma);
    }
    return density;
}

double SensorModel::gateSensitivity(double tPs, double openPs, double closePs) const
{
    if (!params.softEdges)
        return tPs >= openPs && tPs < closePs ? 1.0 : 0.0;
    const double sigma = edgeSigmaPs();
    return Phi((tPs - openPs) / sigma) - Phi((tPs - closePs) / sigma);
}

double SensorModel::cumulativePhotons(double lifetimeNs, double laserPeriodNs, double tNs) const
{
    return Edge(*this, lifetimeNs, laserPeriodNs)(tNs);
}

double SensorModel::photonsInWindow(double photonsPerPulse, double lifetimeNs, double laserPeriodNs, double openNs,
                                    double closeNs) const
{
    if (closeNs <= openNs || photonsPerPulse <= 0)
        return 0;
    const Edge edge(*this, lifetimeNs, laserPeriodNs);
    return photonsPerPulse * (edge(closeNs) - edge(openNs));
}

SensorModel::Edge::Edge(const SensorModel &sensor, double lifetimeNs, double laserPeriodNs)
    : tau(lifetimeNs), period(laserPeriodNs), q(std::exp(-laserPeriodNs / lifetimeNs))
{
    const SensorParameters &p = sensor.parameters();
    sigma = sensor.smearSigmaPs() * 1e-3;
    tailFraction = sensor.tailFractionInEffect();
    tailRate = tailFraction > 0 ? 1e3 / p.tailPs : 0.0;
    sharp = sigma == 0 && tailFraction == 0;
    const double steady = -std::expm1(-period / tau);
    if (sharp) {
        farFactor = 1 / steady;
        farAfter = nearBefore = 0;
        return;
    }
    sigma = std::max(sigma, smallestSigmaNs);
    // A Gaussian smear reaches 9 sigma (1e-19) either way; earlier pulses
    // then count as unsmeared tails scaled by M = E[exp(-W / tau)], which
    // the exponential tail keeps finite while it is shorter than tau. For
    // 40 tail constants beyond that, the error is below exp(-40).
    nearBefore = 9 * sigma;
    const double gaussM = std::exp(0.5 * sigma * sigma / (tau * tau));
    const double kappa = tailRate - 1 / tau;
    if (tailFraction == 0) {
        farFactor = gaussM / steady;
        farAfter = 9 * sigma + sigma * sigma / tau;
    } else if (kappa >= 0.5 * tailRate) {
        farFactor = gaussM * (1 - tailFraction + tailFraction * tailRate / kappa) / steady;
        farAfter = 9 * sigma + sigma * sigma / tau + 40 / kappa;
    } else {
        // A decay not much longer than the tail: no closed form for the
        // earlier pulses; they are summed until they are wholly counted.
        farFactor = 0;
        farAfter = 9 * sigma + sigma * sigma / tau + 40 * std::max(tau, 1 / tailRate);
    }
}

double SensorModel::Edge::smoothedPulse(double x) const
{
    // E[D(x + W)], D(x) = 1 - exp(-x / tau) for x > 0 (one pulse's photons
    // up to x after it), 0 before.
    const double phi = Phi(x / sigma);
    const double a1 = -x / tau + 0.5 * sigma * sigma / (tau * tau);
    const double g1 = expPhi(a1, x / sigma - sigma / tau);
    double value = (1 - tailFraction) * (phi - g1);
    if (tailFraction > 0) {
        double kappa = tailRate - 1 / tau;
        if (std::fabs(kappa) * sigma < 1e-7)
            kappa = std::copysign(1e-7 / sigma, kappa);
        const double emg = expPhi(-tailRate * x + 0.5 * tailRate * tailRate * sigma * sigma, x / sigma - tailRate * sigma);
        const double c = x - sigma * sigma / tau;
        const double g2 = expPhi(a1 - kappa * c + 0.5 * kappa * kappa * sigma * sigma, c / sigma - kappa * sigma);
        value += tailFraction * (phi - emg - tailRate / kappa * (g1 - g2));
    }
    return value;
}

double SensorModel::Edge::operator()(double t) const
{
    // Pulses at least farAfter before t count whole but for their tails;
    // counted as (k1 + 1), the constant being the same for every t.
    const double k1 = std::floor((t - farAfter) / period);
    double value = k1 + 1 - farFactor * std::exp(-(t - k1 * period) / tau);
    for (double k = k1 + 1; k * period < t + nearBefore; k += 1)
        value += smoothedPulse(t - k * period);
    return value;
}

bool SensorModel::Edge::farOver(double fromNs, double toNs, double &base, double &factor) const
{
    if (farFactor == 0 && !sharp)
        return false;
    const double k1 = std::floor((fromNs - farAfter) / period);
    // Every pulse up to k1 stays far and the next one stays out of reach.
    if (std::floor((toNs - farAfter) / period) != k1 || (k1 + 1) * period < toNs + nearBefore)
        return false;
    base = k1 + 1;
    factor = farFactor * std::exp(-(fromNs - k1 * period) / tau);
    return true;
}

} // namespace virtualcamera
