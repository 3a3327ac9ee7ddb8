#include "lifetime.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace analysis {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Range of lifetimes the per-pixel inversion answers for, in steps of the tail.
constexpr double shortestSteps = 1.0 / 20;
constexpr double longestSteps = 1000;
constexpr size_t forwardPoints = 2048;
constexpr size_t inversePoints = 16384;
// The fraction of the pixels with a lifetime that the derived photon
// threshold masks at most.
constexpr double derivedPercentile = 0.01;

double weightOf(double exposure) { return exposure > 0 ? exposure : 1.0; }

} // namespace

PixelRect clipped(const PixelRect &r)
{
    const int x0 = std::clamp(r.x, 0, imageWidth), y0 = std::clamp(r.y, 0, imageHeight);
    const int x1 = std::clamp(r.x + std::max(r.width, 0), 0, imageWidth);
    const int y1 = std::clamp(r.y + std::max(r.height, 0), 0, imageHeight);
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

std::vector<size_t> pixelsOf(const PixelRect &rect)
{
    const PixelRect r = clipped(rect);
    std::vector<size_t> pixels;
    pixels.reserve(size_t(r.width) * size_t(r.height));
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            pixels.push_back(size_t(y) * imageWidth + size_t(x));
    return pixels;
}

Decay decayOf(const GateStack &stack, const PixelRect &rect) { return decayOf(stack, pixelsOf(rect)); }

Decay decayOf(const GateStack &stack, const std::vector<size_t> &pixels)
{
    Decay d;
    d.delayPs = stack.delayPs;
    d.exposure = stack.exposures;
    d.exposure.resize(stack.planes(), 0.0);
    d.pixels = pixels.size();
    for (size_t k = 0; k < stack.planes(); ++k) {
        const uint32_t *plane = stack.plane(k);
        const double e = d.exposure[k];
        double counts = 0, photons = 0, variance = 0;
        for (size_t p : pixels) {
            if (p >= imagePixels)
                continue;
            const double c = plane[p];
            counts += c;
            photons += photonsOf(c, e);
            variance += photonVarianceOf(c, e);
        }
        d.counts.push_back(counts);
        d.photons.push_back(photons);
        d.variance.push_back(variance);
    }
    return d;
}

Tail tailOf(const GateStack &stack, const std::vector<double> &photons)
{
    Tail tail;
    const size_t n = std::min(stack.planes(), photons.size());
    if (n < Tail::minimumPlanes + 1)
        return tail;
    tail.peak = size_t(std::max_element(photons.begin(), photons.begin() + std::ptrdiff_t(n)) - photons.begin());

    // The planes after the peak in order of time after the excitation.
    std::vector<size_t> order;
    std::vector<double> time;
    const bool around = coversPeriod(stack);
    for (size_t i = 1; i < n; ++i) {
        const size_t k = tail.peak + i;
        if (k < n) {
            order.push_back(k);
            time.push_back(stack.delayPs[k]);
        } else if (around) {
            order.push_back(k - n);
            time.push_back(stack.delayPs[k - n] + stack.periodPs);
        } else {
            break;
        }
    }
    if (order.empty())
        return tail;
    // Up to the lowest plane; without it when the counts rise after it.
    size_t lowest = 0;
    for (size_t i = 1; i < order.size(); ++i)
        if (photons[order[i]] < photons[order[lowest]])
            lowest = i;
    const size_t end = lowest + 1 == order.size() ? order.size() : lowest;
    order.resize(end);
    time.resize(end);
    tail.wraps = around && !order.empty() && order.back() < tail.peak;
    tail.planes = order;
    for (double t : time)
        tail.timePs.push_back(t - time.front());
    return tail;
}

TailMoments::TailMoments(const std::vector<double> &timePs, const std::vector<double> &exposures)
    : time(timePs)
{
    double sum = 0;
    for (size_t j = 0; j < time.size(); ++j) {
        weight.push_back(weightOf(j < exposures.size() ? exposures[j] : 0.0));
        sum += weight[j];
        flat += weight[j] * time[j];
    }
    for (size_t j = 1; j < time.size(); ++j) {
        const double d = time[j] - time[j - 1];
        if (d > 0 && (step == 0 || d < step))
            step = d;
    }
    if (step <= 0 || time.size() < 2)
        return;
    flat /= sum;

    // x on a grid of ln(lifetime / step). Times that are whole steps take
    // powers of one factor instead of an exponential each.
    std::vector<double> steps(time.size());
    bool whole = true;
    for (size_t j = 0; j < time.size(); ++j) {
        steps[j] = (time[j] - time[0]) / step;
        whole = whole && std::fabs(steps[j] - std::round(steps[j])) < 1e-9;
    }
    const double gridStart = std::log(shortestSteps);
    const double gridStep = (std::log(longestSteps) - gridStart) / double(forwardPoints - 1);
    std::vector<double> x(forwardPoints);
    for (size_t i = 0; i < forwardPoints; ++i) {
        const double rate = std::exp(-(gridStart + double(i) * gridStep)); // 1 / (lifetime in steps)
        double total = 0, first = 0, below = 0; // Σ e, Σ e t, Σ e (M∞ − t)
        const auto add = [&](size_t j, double e) {
            total += e;
            first += e * time[j];
            below += e * (flat - time[j]);
        };
        if (whole) {
            const double r = std::exp(-rate);
            double power = 1;
            long at = 0;
            for (size_t j = 0; j < time.size(); ++j) {
                for (const long want = std::lround(steps[j]); at < want; ++at)
                    power *= r;
                add(j, weight[j] * power);
            }
        } else {
            for (size_t j = 0; j < time.size(); ++j)
                add(j, weight[j] * std::exp(-rate * steps[j]));
        }
        // M / (M∞ − M) = Σ e t / Σ e (M∞ − t).
        x[i] = first > 0 && below > 0 ? std::log(first / below) : std::numeric_limits<double>::quiet_NaN();
    }
    // Its inverse on an even grid of x, between the shortest and the longest
    // lifetime whose x is finite.
    size_t from = 0, to = forwardPoints;
    while (from < to && !std::isfinite(x[from]))
        ++from;
    while (to > from && !std::isfinite(x[to - 1]))
        --to;
    if (to < from + 2)
        return;
    inverseStart = x[from];
    inverseStep = (x[to - 1] - inverseStart) / double(inversePoints - 1);
    if (!(inverseStep > 0))
        return;
    inverse.resize(inversePoints);
    size_t i = from;
    for (size_t k = 0; k < inversePoints; ++k) {
        const double want = inverseStart + double(k) * inverseStep;
        while (i + 2 < to && x[i + 1] < want)
            ++i;
        const double span = x[i + 1] - x[i];
        const double f = span > 0 ? std::clamp((want - x[i]) / span, 0.0, 1.0) : 0.0;
        inverse[k] = float(std::exp(gridStart + (double(i) + f) * gridStep));
    }
}

double TailMoments::logit(double meanTimePs) const
{
    const double m = meanTimePs - time.front();
    const double rest = flat - meanTimePs;
    return m > 0 && rest > 0 ? std::log(m / rest) : nan;
}

double TailMoments::lifetimeNs(double meanTimePs) const
{
    if (inverse.empty())
        return nan;
    const double at = (logit(meanTimePs) - inverseStart) / inverseStep;
    if (!(at >= 0) || at > double(inversePoints - 1))
        return nan;
    const size_t k = std::min(size_t(at), inversePoints - 2);
    const double f = at - double(k);
    return (double(inverse[k]) * (1 - f) + double(inverse[k + 1]) * f) * step * 1e-3;
}

double TailMoments::meanTimePs(double lifetimeNs) const
{
    double sum = 0, first = 0;
    for (size_t j = 0; j < time.size(); ++j) {
        const double e = weight[j] * std::exp(-(time[j] - time.front()) / (lifetimeNs * 1e3));
        sum += e;
        first += e * time[j];
    }
    return sum > 0 ? first / sum : nan;
}

LifetimeMap blankLifetimeMap()
{
    LifetimeMap map;
    map.intensity.assign(imagePixels, 0.0f);
    map.lifetimeNs.assign(imagePixels, float(nan));
    map.unmaskedNs.assign(imagePixels, float(nan));
    map.tailPhotons.assign(imagePixels, 0.0f);
    return map;
}

LifetimeMap lifetimeMap(const GateStack &stack, const MapOptions &options)
{
    LifetimeMap map = blankLifetimeMap();
    const size_t n = stack.planes();

    // One table of photons for each exposure of the scan.
    std::map<double, std::unique_ptr<PhotonTable>> tables;
    auto tableOf = [&](size_t k) -> const PhotonTable & {
        const double e = k < stack.exposures.size() ? stack.exposures[k] : 0.0;
        auto &t = tables[e];
        if (!t)
            t = std::make_unique<PhotonTable>(e);
        return *t;
    };

    // The whole image's decay picks the tail; its planes go through the
    // pixels once more for the moments.
    std::vector<double> summed(n, 0.0);
    constexpr size_t block = 4096; // pixels summed in single precision at a time
    for (size_t k = 0; k < n; ++k) {
        const PhotonTable &table = tableOf(k);
        const uint32_t *plane = stack.plane(k);
        double sum = 0;
        for (size_t from = 0; from < imagePixels; from += block) {
            float *intensity = map.intensity.data() + from;
            float part[8] = {};
            table.each(plane + from, block, [&](size_t i, float y) {
                intensity[i] += y;
                part[i % 8] += y;
            });
            for (float x : part)
                sum += x;
        }
        summed[k] = sum;
    }
    map.tail = tailOf(stack, summed);
    if (!map.tail.valid()) {
        map.minTailPhotons = options.minTailPhotons ? *options.minTailPhotons : derivedMinTailPhotons(map);
        map.masked = imagePixels;
        return map;
    }

    // Each pixel's tail ends about `tailLifetimes` lifetimes after its start,
    // at one of a few lengths growing by half, so that one inversion
    // serves all pixels that end there. Running sums are kept at each of
    // those lengths; the first estimate, from the whole tail, picks one.
    const size_t full = map.tail.planes.size();
    std::vector<size_t> lengths;
    for (double l = double(Tail::minimumPlanes); size_t(std::lround(l)) < full; l *= 1.5)
        if (lengths.empty() || size_t(std::lround(l)) > lengths.back())
            lengths.push_back(size_t(std::lround(l)));
    lengths.push_back(full);

    std::vector<std::vector<float>> s0(lengths.size()), s1(lengths.size());
    std::vector<float> a(imagePixels, 0.0f), b(imagePixels, 0.0f);
    for (size_t j = 0, next = 0; j < full; ++j) {
        const size_t k = map.tail.planes[j];
        const PhotonTable &table = tableOf(k);
        const uint32_t *plane = stack.plane(k);
        const float t = float(map.tail.timePs[j]);
        float *pa = a.data(), *pb = b.data();
        table.each(plane, imagePixels, [&](size_t p, float y) {
            pa[p] += y;
            pb[p] += t * y;
        });
        if (j + 1 == lengths[next]) {
            s0[next] = a;
            s1[next] = b;
            ++next;
        }
    }

    std::vector<std::unique_ptr<TailMoments>> moments(lengths.size());
    const auto momentsOf = [&](size_t i) -> const TailMoments & {
        if (!moments[i]) {
            const size_t l = lengths[i];
            std::vector<double> time(map.tail.timePs.begin(), map.tail.timePs.begin() + std::ptrdiff_t(l));
            std::vector<double> exposures;
            for (size_t j = 0; j < l; ++j) {
                const size_t k = map.tail.planes[j];
                exposures.push_back(k < stack.exposures.size() ? stack.exposures[k] : 0.0);
            }
            moments[i] = std::make_unique<TailMoments>(time, exposures);
        }
        return *moments[i];
    };
    const double step = map.tail.timePs.size() > 1 ? map.tail.timePs[1] - map.tail.timePs[0] : 1.0;
    const size_t last = lengths.size() - 1;
    for (size_t p = 0; p < imagePixels; ++p) {
        double tau = nan;
        if (s0[last][p] > 0) {
            // A first estimate, good enough to end the tail: for a geometric
            // series without end, the mean time in steps is r / (1 − r).
            const double mean = double(s1[last][p]) / s0[last][p] / step;
            const double first = mean > 0 ? -step / std::log(mean / (1 + mean)) : 0.0;
            const double end = options.tailLifetimes * first;
            size_t i = 0;
            while (i < last && map.tail.timePs[lengths[i] - 1] < end)
                ++i;
            map.tailPhotons[p] = s0[i][p];
            if (s0[i][p] > 0)
                tau = momentsOf(i).lifetimeNs(double(s1[i][p]) / s0[i][p]);
        }
        map.unmaskedNs[p] = float(tau);
    }
    map.minTailPhotons = options.minTailPhotons ? *options.minTailPhotons : derivedMinTailPhotons(map);
    maskBelow(map, map.minTailPhotons);
    return map;
}

void maskBelow(LifetimeMap &map, double minTailPhotons)
{
    map.minTailPhotons = minTailPhotons;
    map.masked = 0;
    map.lifetimeNs.resize(map.unmaskedNs.size());
    for (size_t p = 0; p < map.unmaskedNs.size(); ++p) {
        const bool keep = p < map.tailPhotons.size() && map.tailPhotons[p] >= minTailPhotons;
        map.lifetimeNs[p] = keep ? map.unmaskedNs[p] : float(nan);
        if (std::isnan(map.lifetimeNs[p]))
            ++map.masked;
    }
}

double derivedMinTailPhotons(const LifetimeMap &map)
{
    // A low percentile of the pixels' own tail photons, over the pixels
    // whose tail gives a lifetime: the bar sits at the dim edge of what the
    // scan lit, wherever the exposure puts it. A fixed bar hides a whole dim
    // region of a short scan (100 photons hid the background and the 0.5 ns
    // cell of the virtual camera's sample in a scan of one period with a
    // frame a step) and lets noise through in a long one; here every region
    // keeps its lifetimes, and only the dimmest hundredth of the pixels,
    // whose lifetimes scatter most, starts masked with those that give none.
    std::vector<float> photons;
    photons.reserve(map.tailPhotons.size());
    for (size_t p = 0; p < map.tailPhotons.size() && p < map.unmaskedNs.size(); ++p)
        if (std::isfinite(map.unmaskedNs[p]) && std::isfinite(map.tailPhotons[p]))
            photons.push_back(map.tailPhotons[p]);
    if (photons.empty())
        return 1;
    const size_t at = size_t(derivedPercentile * double(photons.size()));
    std::nth_element(photons.begin(), photons.begin() + std::ptrdiff_t(at), photons.end());
    // Whole photons, as the operator sets them.
    return std::max(1.0, std::floor(double(photons[at])));
}

double ExpFit::at(double tPs, double exposure) const
{
    return weightOf(exposure) * (amplitude * std::exp(-tPs / (lifetimeNs * 1e3)) + offset);
}

ExpFit fitTail(const Decay &decay, const Tail &tail)
{
    ExpFit fit;
    fit.tail = tail;
    if (!tail.valid()) {
        fit.why = "too few planes after the peak";
        return fit;
    }
    const size_t m = tail.planes.size();
    std::vector<double> t(m), y(m), w(m), var(m), e(m);
    double photons = 0;
    for (size_t j = 0; j < m; ++j) {
        const size_t k = tail.planes[j];
        t[j] = tail.timePs[j] * 1e-3; // ns
        y[j] = decay.photons[k];
        e[j] = k < decay.exposure.size() ? decay.exposure[k] : 0.0;
        w[j] = weightOf(e[j]);
        var[j] = std::max(decay.variance[k], 1.0);
        photons += y[j];
    }
    if (photons <= 0) {
        fit.why = "no photons in the tail";
        return fit;
    }

    // Start from the moments of the tail.
    const TailMoments moments(tail.timePs, e);
    double first = 0;
    for (size_t j = 0; j < m; ++j)
        first += y[j] * tail.timePs[j];
    double tau = moments.lifetimeNs(first / photons);
    // A tail that runs on long after the decay (a scan over a whole
    // repetition period) gives moments that the empty planes dominate: the
    // fit then starts from the slope of the planes that still hold a tenth
    // of the first one's photons, where the decay is.
    {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        int n = 0;
        for (size_t j = 0; j < m && y[j] >= 0.1 * y[0] && y[j] > 0; ++j) {
            const double ly = std::log(y[j] / std::max(w[j], 1e-12));
            sx += t[j];
            sy += ly;
            sxx += t[j] * t[j];
            sxy += t[j] * ly;
            ++n;
        }
        const double slope = n >= 3 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0.0;
        const double fromSlope = slope < 0 ? -1.0 / slope : 0.0;
        if (fromSlope > 0 && std::isfinite(fromSlope) && (!std::isfinite(tau) || tau > 3 * fromSlope))
            tau = fromSlope;
    }
    if (!std::isfinite(tau))
        tau = std::max(t.back(), 1e-3);
    double expected = 0;
    for (size_t j = 0; j < m; ++j)
        expected += w[j] * std::exp(-t[j] / tau);
    const bool withOffset = m >= 6;
    const int np = withOffset ? 3 : 2;
    Eigen::Vector3d theta(photons / expected, tau, 0.0);

    const auto model = [&](const Eigen::Vector3d &p, size_t j) { return w[j] * (p[0] * std::exp(-t[j] / p[1]) + p[2]); };
    std::vector<double> sigma2 = var;
    const auto chi2Of = [&](const Eigen::Vector3d &p) {
        double c = 0;
        for (size_t j = 0; j < m; ++j) {
            const double r = y[j] - model(p, j);
            c += r * r / sigma2[j];
        }
        return c;
    };
    Eigen::Matrix3d normal;
    const auto normalEquations = [&](const Eigen::Vector3d &p, Eigen::Vector3d &gradient) {
        normal.setZero();
        gradient.setZero();
        for (size_t j = 0; j < m; ++j) {
            const double ex = std::exp(-t[j] / p[1]);
            Eigen::Vector3d d(w[j] * ex, w[j] * p[0] * ex * t[j] / (p[1] * p[1]), withOffset ? w[j] : 0.0);
            const double r = y[j] - w[j] * (p[0] * ex + p[2]);
            normal += d * d.transpose() / sigma2[j];
            gradient += d * r / sigma2[j];
        }
        if (!withOffset)
            normal(2, 2) = 1; // B stays 0
    };

    // Levenberg–Marquardt with Marquardt's scaling; twice: first weighted
    // by the measured variances, then by those the fit expects (the
    // measured ones favour planes that came out low).
    double chi2 = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1)
            for (size_t j = 0; j < m; ++j) {
                const double inflation = y[j] > 0 ? std::max(var[j] / y[j], 1.0) : 1.0;
                sigma2[j] = std::max(model(theta, j) * inflation, 1.0);
            }
        double lambda = 1e-3;
        chi2 = chi2Of(theta);
        for (int iteration = 0; iteration < 200; ++iteration) {
            Eigen::Vector3d gradient;
            normalEquations(theta, gradient);
            Eigen::Matrix3d damped = normal;
            for (int i = 0; i < 3; ++i)
                damped(i, i) *= 1 + lambda;
            const Eigen::Vector3d delta = damped.ldlt().solve(gradient);
            Eigen::Vector3d next = theta + delta;
            if (!withOffset)
                next[2] = 0;
            const double nextChi2 = next[1] > 0 ? chi2Of(next) : std::numeric_limits<double>::infinity();
            if (nextChi2 <= chi2) {
                const bool done = chi2 - nextChi2 <= 1e-12 * std::max(chi2, 1.0) &&
                                  std::fabs(delta[1]) <= 1e-9 * std::fabs(theta[1]);
                theta = next;
                chi2 = nextChi2;
                lambda = std::max(lambda / 10, 1e-12);
                if (done)
                    break;
            } else {
                lambda *= 10;
                if (lambda > 1e12)
                    break;
            }
        }
    }

    Eigen::Vector3d gradient;
    normalEquations(theta, gradient);
    const Eigen::Matrix3d covariance = normal.inverse();
    fit.degreesOfFreedom = int(m) - np;
    fit.chi2Reduced = fit.degreesOfFreedom > 0 ? chi2 / fit.degreesOfFreedom : 0.0;
    fit.amplitude = theta[0];
    fit.lifetimeNs = theta[1];
    fit.offset = theta[2];
    fit.withOffset = withOffset;
    fit.lifetimeErrorNs = std::sqrt(std::max(covariance(1, 1), 0.0) * std::max(fit.chi2Reduced, 1.0));
    fit.ok = std::isfinite(fit.lifetimeNs) && fit.lifetimeNs > 0 && std::isfinite(fit.lifetimeErrorNs);
    if (!fit.ok)
        fit.why = "the fit did not converge";
    return fit;
}

ExpFit fitDecay(const Decay &decay, const GateStack &stack) { return fitTail(decay, tailOf(stack, decay.photons)); }

} // namespace analysis
