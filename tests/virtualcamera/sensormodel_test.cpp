// The realistic gated SPAD sensor's truth: its maps drawn from a seed, its
// timing response and soft gate, and the photons a soft window counts of a
// known decay.
#include "sensormodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

using namespace virtualcamera;

namespace {

constexpr int width = SensorModel::width;
constexpr int height = SensorModel::height;
constexpr double pixels = double(width) * height;

double Phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

template <typename F>
std::vector<double> mapOf(F &&value)
{
    std::vector<double> map;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            map.push_back(value(x, y));
    return map;
}

double mean(const std::vector<double> &v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }

double standardDeviation(const std::vector<double> &v)
{
    const double m = mean(v);
    double sum = 0;
    for (double x : v)
        sum += (x - m) * (x - m);
    return std::sqrt(sum / double(v.size() - 1));
}

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

TEST(SensorMaps, SkewIsAGradientAcrossTheArrayAndARandomPart)
{
    struct Case {
        double alongX, alongY, random;
        uint64_t seed;
    };
    const Case cases[] = {{200, 40, 15, 1}, {300, 0, 10, 9}, {-120, 80, 20, 4}, {0, 0, 25, 2}};
    for (const Case &c : cases) {
        SensorParameters p;
        p.skewGradientXPs = c.alongX;
        p.skewGradientYPs = c.alongY;
        p.skewRandomPs = c.random;
        p.seed = c.seed;
        const SensorModel sensor(p);
        // A plane through the map over coordinates centred on the array and
        // running from -1/2 at the first column (row) to 1/2 at the last:
        // on the full grid they are orthogonal, so each slope is a projection.
        double sxx = 0, syy = 0, sx = 0, sy = 0, s = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const double u = (x - 255.5) / 511, v = (y - 63.5) / 127, skew = sensor.skewPs(x, y);
                sxx += u * u;
                syy += v * v;
                sx += u * skew;
                sy += v * skew;
                s += skew;
            }
        const double endToEndX = sx / sxx, endToEndY = sy / syy, centre = s / pixels;
        const std::vector<double> residual = mapOf([&](int x, int y) {
            return sensor.skewPs(x, y) - centre - endToEndX * (x - 255.5) / 511 - endToEndY * (y - 63.5) / 127;
        });
        EXPECT_NEAR(endToEndX, c.alongX, 1.5) << c.seed;
        EXPECT_NEAR(endToEndY, c.alongY, 1.5) << c.seed;
        EXPECT_NEAR(centre, 0.0, 0.5) << c.seed;
        EXPECT_NEAR(standardDeviation(residual), c.random, 0.03 * c.random) << c.seed;
    }
}

TEST(SensorMaps, GateWidthsAndEfficienciesSpreadAsSet)
{
    struct Case {
        double widthSpreadPs, efficiencySigma;
        uint64_t seed;
    };
    const Case cases[] = {{30, 0.05, 1}, {50, 0.08, 3}, {20, 0.02, 5}};
    for (const Case &c : cases) {
        SensorParameters p;
        p.widthSpreadPs = c.widthSpreadPs;
        p.efficiencySigma = c.efficiencySigma;
        p.seed = c.seed;
        const SensorModel sensor(p);
        const std::vector<double> widths = mapOf([&](int x, int y) { return sensor.widthChangePs(x, y); });
        const std::vector<double> efficiencies = mapOf([&](int x, int y) { return sensor.efficiency(x, y); });
        EXPECT_NEAR(mean(widths), 0.0, 4 * c.widthSpreadPs / std::sqrt(pixels)) << c.seed;
        EXPECT_NEAR(standardDeviation(widths), c.widthSpreadPs, 0.03 * c.widthSpreadPs) << c.seed;
        EXPECT_NEAR(mean(efficiencies), 1.0, 4 * c.efficiencySigma / std::sqrt(pixels)) << c.seed;
        EXPECT_NEAR(standardDeviation(efficiencies), c.efficiencySigma, 0.03 * c.efficiencySigma) << c.seed;
    }
}

TEST(SensorMaps, DarkCountsAreLogNormalWithAFewHotPixels)
{
    struct Case {
        double medianCps, sigmaLn, hotFraction, hotMedianCps, hotSigmaLn;
        uint64_t seed;
    };
    const Case cases[] = {
        {20, 0.6, 0.015, 3000, 1.0, 1},
        {5, 0.4, 0.01, 1000, 0.8, 6},
        {50, 0.8, 0.02, 20000, 1.2, 8},
    };
    for (const Case &c : cases) {
        SensorParameters p;
        p.darkMedianCps = c.medianCps;
        p.darkSigmaLn = c.sigmaLn;
        p.hotFraction = c.hotFraction;
        p.hotMedianCps = c.hotMedianCps;
        p.hotSigmaLn = c.hotSigmaLn;
        p.seed = c.seed;
        const SensorModel sensor(p);
        ASSERT_TRUE(sensor.hasDarkCountMap());
        const std::vector<int> &hot = sensor.hotPixels();
        EXPECT_TRUE(std::is_sorted(hot.begin(), hot.end()) && std::adjacent_find(hot.begin(), hot.end()) == hot.end());
        ASSERT_TRUE(hot.empty() || (hot.front() >= 0 && hot.back() < width * height));
        const double expectedHot = c.hotFraction * pixels;
        EXPECT_NEAR(double(hot.size()), expectedHot, 4 * std::sqrt(expectedHot * (1 - c.hotFraction))) << c.seed;

        std::vector<bool> isHot(size_t(width * height), false);
        for (int i : hot)
            isHot[size_t(i)] = true;
        std::vector<double> normalLn, hotLn;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                (isHot[size_t(y * width + x)] ? hotLn : normalLn).push_back(std::log(sensor.darkCountsPerSecond(x, y)));
        EXPECT_NEAR(std::exp(median(normalLn)), c.medianCps, 0.03 * c.medianCps) << c.seed;
        EXPECT_NEAR(standardDeviation(normalLn), c.sigmaLn, 0.03 * c.sigmaLn) << c.seed;
        EXPECT_NEAR(std::exp(median(hotLn)), c.hotMedianCps, 0.15 * c.hotMedianCps) << c.seed;
        EXPECT_NEAR(standardDeviation(hotLn), c.hotSigmaLn, 0.1 * c.hotSigmaLn) << c.seed;
    }
}

TEST(SensorMaps, TheSameSeedIsTheSameChipAndEachEffectDrawsOnItsOwn)
{
    const SensorModel chip = SensorModel::realistic(1), again = SensorModel::realistic(1),
                      other = SensorModel::realistic(2);
    SensorParameters withoutSkew;
    withoutSkew.gateSkew = false;
    const SensorModel unskewed(withoutSkew);
    int differ = 0;
    for (int i = 0; i < width * height; i += 101) {
        const int x = i % width, y = i / width;
        ASSERT_EQ(chip.skewPs(x, y), again.skewPs(x, y));
        ASSERT_EQ(chip.widthChangePs(x, y), again.widthChangePs(x, y));
        ASSERT_EQ(chip.efficiency(x, y), again.efficiency(x, y));
        ASSERT_EQ(chip.darkCountsPerSecond(x, y), again.darkCountsPerSecond(x, y));
        differ += chip.skewPs(x, y) != other.skewPs(x, y) && chip.efficiency(x, y) != other.efficiency(x, y) &&
                  chip.darkCountsPerSecond(x, y) != other.darkCountsPerSecond(x, y);
        EXPECT_EQ(unskewed.skewPs(x, y), 0.0);
        EXPECT_EQ(unskewed.widthChangePs(x, y), chip.widthChangePs(x, y));
        EXPECT_EQ(unskewed.efficiency(x, y), chip.efficiency(x, y));
        EXPECT_EQ(unskewed.darkCountsPerSecond(x, y), chip.darkCountsPerSecond(x, y));
    }
    EXPECT_EQ(differ, (width * height + 100) / 101) << "another seed, another chip";
    EXPECT_EQ(chip.hotPixels(), again.hotPixels());
    EXPECT_NE(chip.hotPixels(), other.hotPixels());
}

TEST(SensorMaps, TheIdealSensorIsPerfectAndAnyEffectMakesItReal)
{
    const SensorModel ideal = SensorModel::ideal();
    EXPECT_TRUE(ideal.isIdeal());
    EXPECT_FALSE(ideal.hasDarkCountMap());
    EXPECT_TRUE(ideal.hotPixels().empty());
    for (int i = 0; i < width * height; i += 97) {
        EXPECT_EQ(ideal.skewPs(i % width, i / width), 0.0);
        EXPECT_EQ(ideal.widthChangePs(i % width, i / width), 0.0);
        EXPECT_EQ(ideal.efficiency(i % width, i / width), 1.0);
    }
    EXPECT_EQ(ideal.responseDensity(0.0), 0.0) << "a delta";
    EXPECT_EQ(ideal.gateSensitivity(-0.01, 0, 1000), 0.0);
    EXPECT_EQ(ideal.gateSensitivity(0.0, 0, 1000), 1.0);
    EXPECT_EQ(ideal.gateSensitivity(999.99, 0, 1000), 1.0);
    EXPECT_EQ(ideal.gateSensitivity(1000.0, 0, 1000), 0.0);

    bool SensorParameters::*const switches[] = {&SensorParameters::timingResponse, &SensorParameters::softEdges,
                                               &SensorParameters::gateSkew,       &SensorParameters::gateWidthSpread,
                                               &SensorParameters::darkCountMap,   &SensorParameters::efficiencySpread};
    for (bool SensorParameters::*effect : switches) {
        SensorParameters p = SensorParameters::ideal();
        p.*effect = true;
        EXPECT_FALSE(SensorModel(p).isIdeal());
    }
    EXPECT_FALSE(SensorModel::realistic().isIdeal());
}

// The defaults measured on the chip they make, against what published
// large-format gated SPAD arrays report.
TEST(SensorMaps, TheRealisticDefaultsLieWherePublishedArraysLie)
{
    const SensorModel sensor = SensorModel::realistic();
    // Timing response: full width at half maximum of some 100 ps.
    double peak = 0;
    for (double t = -300; t < 300; t += 0.1)
        peak = std::max(peak, sensor.responseDensity(t));
    double widthAbove = 0;
    for (double t = -500; t < 1500; t += 0.1)
        widthAbove += sensor.responseDensity(t) >= peak / 2 ? 0.1 : 0.0;
    EXPECT_GE(widthAbove, 60.0);
    EXPECT_LE(widthAbove, 150.0);
    // Gate edges: 10 % to 90 % in 200 to 300 ps.
    double rise10 = 0, rise90 = 0;
    for (double t = -1000; t < 1000; t += 0.1) {
        const double g = sensor.gateSensitivity(t, 0, 10000);
        if (g < 0.1)
            rise10 = t;
        if (g < 0.9)
            rise90 = t;
    }
    EXPECT_GE(rise90 - rise10, 200.0);
    EXPECT_LE(rise90 - rise10, 300.0);
    // Skew 100 to 300 ps end to end.
    const double corners = sensor.skewPs(width - 1, height - 1) - sensor.skewPs(0, 0);
    EXPECT_GE(corners, 100.0);
    EXPECT_LE(corners, 350.0);
    // Dark counts: a median of a few to some tens per second, hot pixels 1
    // to 2 % and orders of magnitude above.
    const std::vector<double> dark = mapOf([&](int x, int y) { return sensor.darkCountsPerSecond(x, y); });
    const double darkMedian = median(dark);
    EXPECT_GE(darkMedian, 2.0);
    EXPECT_LE(darkMedian, 50.0);
    const double hotShare = double(sensor.hotPixels().size()) / pixels;
    EXPECT_GE(hotShare, 0.01);
    EXPECT_LE(hotShare, 0.02);
    std::vector<double> hot;
    for (int i : sensor.hotPixels())
        hot.push_back(dark[size_t(i)]);
    EXPECT_GE(median(hot), 100 * darkMedian);
    // Efficiency: several per cent.
    const double spread = standardDeviation(mapOf([&](int x, int y) { return sensor.efficiency(x, y); }));
    EXPECT_GE(spread, 0.03);
    EXPECT_LE(spread, 0.1);
}

TEST(TimingResponse, IsADensityOfTheGivenJitterAndTail)
{
    struct Case {
        double jitterPs, tailPs, tailFraction;
    };
    const Case cases[] = {{35, 80, 0.2}, {20, 50, 0.5}, {60, 120, 0.05}, {40, 80, 0.0}};
    for (const Case &c : cases) {
        SensorParameters p;
        p.jitterSigmaPs = c.jitterPs;
        p.tailPs = c.tailPs;
        p.tailFraction = c.tailFraction;
        const SensorModel sensor(p);
        const double dt = 0.05;
        double area = 0, first = 0, second = 0;
        for (double t = -12 * c.jitterPs; t < 12 * c.jitterPs + 60 * c.tailPs; t += dt) {
            const double h = sensor.responseDensity(t + dt / 2) * dt;
            area += h;
            first += h * (t + dt / 2);
            second += h * (t + dt / 2) * (t + dt / 2);
        }
        const double meanDelay = c.tailFraction * c.tailPs;
        // A Gaussian with, for the tail's share, an exponential delay added.
        const double variance = c.jitterPs * c.jitterPs + c.tailFraction * (2 - c.tailFraction) * c.tailPs * c.tailPs;
        EXPECT_NEAR(area, 1.0, 1e-9) << c.jitterPs << " " << c.tailPs;
        EXPECT_NEAR(first / area, meanDelay, 1e-3) << c.jitterPs << " " << c.tailPs;
        EXPECT_NEAR(second / area - (first / area) * (first / area), variance, 1e-4 * variance)
            << c.jitterPs << " " << c.tailPs;
    }
}

TEST(GateEdges, RiseAndFallOverTheSetTimeAndKeepTheGatesLength)
{
    for (double rise : {200.0, 250.0, 300.0}) {
        SensorParameters p;
        p.edgeRisePs = rise;
        const SensorModel sensor(p);
        const double open = 1000, close = 4000;
        EXPECT_NEAR(sensor.gateSensitivity(open - rise / 2, open, close), 0.1, 1e-9) << rise;
        EXPECT_NEAR(sensor.gateSensitivity(open, open, close), 0.5, 1e-9) << rise;
        EXPECT_NEAR(sensor.gateSensitivity(open + rise / 2, open, close), 0.9, 1e-9) << rise;
        EXPECT_NEAR(sensor.gateSensitivity(close - rise / 2, open, close), 0.9, 1e-9) << rise;
        EXPECT_NEAR(sensor.gateSensitivity(close + rise / 2, open, close), 0.1, 1e-9) << rise;
        double openTime = 0;
        for (double t = -2000; t < 7000; t += 0.5)
            openTime += sensor.gateSensitivity(t + 0.25, open, close) * 0.5;
        EXPECT_NEAR(openTime, close - open, 1e-6) << rise;
    }
}

// A decay B/tau exp(-t/tau) after one pulse at 0, seen through a gate
// [a, b) with erf edges and a Gaussian jitter (no tail): each edge smears
// by sigma^2 = edge^2 + jitter^2, and
//   photons = B (F(a) - F(b)),
//   F(a) = Phi(-a/sigma) + exp(-a/tau + sigma^2/(2 tau^2)) Phi(a/sigma - sigma/tau).
TEST(SoftWindow, CountsAKnownDecayAsItsClosedForm)
{
    struct Case {
        double lifetimeNs, openNs, closeNs;
    };
    const Case cases[] = {
        {0.5, -1.0, 1.5},  // the whole rise
        {0.5, -0.2, 0.3},  // a gate as short as its edges, on the pulse
        {1.5, 0.1, 2.6},   // just after the pulse
        {3.0, 5.0, 7.5},   // in the tail
        {0.5, 0.05, 0.15}, // shorter than its edges
        {5.0, -3.0, -0.5}, // closed before the pulse: only what its edge lets in
    };
    SensorParameters p;
    p.jitterSigmaPs = 40;
    p.tailFraction = 0;
    p.edgeRisePs = 300;
    const SensorModel sensor(p);
    const double sigma = std::hypot(40.0, 300 / (2 * 1.2815515655446004)) * 1e-3;
    for (const Case &c : cases) {
        const double tau = c.lifetimeNs;
        const auto F = [&](double a) {
            return Phi(-a / sigma) + std::exp(-a / tau + sigma * sigma / (2 * tau * tau)) * Phi(a / sigma - sigma / tau);
        };
        const double expected = 0.7 * (F(c.openNs) - F(c.closeNs));
        // One pulse: the period so long that earlier pulses are gone.
        EXPECT_NEAR(sensor.photonsInWindow(0.7, tau, 1e4, c.openNs, c.closeNs), expected, 1e-9 * expected + 1e-15)
            << tau << " " << c.openNs << ".." << c.closeNs;
    }
}

// The full response (with its tail) and a pulse train: the photons counted
// by the definition, the emission convolved with the response and weighted
// by the gate, summed over a 1 ps grid.
TEST(SoftWindow, MatchesTheConvolutionOfDecayResponseAndGate)
{
    struct Case {
        double lifetimeNs, periodNs, openNs, closeNs;
    };
    const Case cases[] = {
        {0.5, 50, -0.5, 2.0},   // the rise and the start of the tail
        {1.5, 12.5, 11, 13.5},  // across the next pulse, the last one's tail still there
        {5.0, 12.5, 2, 10},     // pulses piling up
        {0.12, 50, -0.3, 1.0},  // barely longer than the response's tail
        {3.0, 50, 0.2, 0.45},   // a short gate on the rise
    };
    const SensorModel sensor = SensorModel::realistic();
    const double dt = 1.0; // ps
    for (const Case &c : cases) {
        const double tau = c.lifetimeNs * 1e3, period = c.periodNs * 1e3;
        const double open = c.openNs * 1e3, close = c.closeNs * 1e3;
        // Emission from 3 ns before the gate: earlier photons would need a
        // delay of many tail constants to reach it. Pulses fall on cell
        // boundaries, so the midpoint rule sees no step inside a cell.
        const double start = std::floor((open - 3000) / dt) * dt;
        const size_t cells = size_t((close + 1000 - start) / dt);
        std::vector<double> emitted(cells);
        for (size_t i = 0; i < cells; ++i) {
            const double s = start + (double(i) + 0.5) * dt;
            double rate = 0;
            for (double pulse = std::floor(s / period) * period; pulse > s - 60 * tau; pulse -= period)
                rate += std::exp(-(s - pulse) / tau) / tau;
            emitted[i] = rate * dt;
        }
        const int earliest = -300, latest = 2500; // delays in ps
        std::vector<double> response;
        for (int j = earliest; j <= latest; ++j)
            response.push_back(sensor.responseDensity(j * dt) * dt);
        std::vector<double> gate(cells + response.size());
        for (size_t k = 0; k < gate.size(); ++k)
            gate[k] = sensor.gateSensitivity(start + (double(k) + earliest + 0.5) * dt, open, close);
        double counted = 0;
        for (size_t i = 0; i < cells; ++i)
            for (size_t j = 0; j < response.size(); ++j)
                counted += emitted[i] * response[j] * gate[i + j];

        EXPECT_NEAR(sensor.photonsInWindow(1.0, c.lifetimeNs, c.periodNs, c.openNs, c.closeNs), counted,
                    2e-5 * counted)
            << c.lifetimeNs << " " << c.openNs << ".." << c.closeNs;
    }
}

TEST(SoftWindow, AWholeLaserPeriodStillHoldsOnePulsesPhotons)
{
    const SensorModel sensor = SensorModel::realistic();
    for (double period : {12.5, 50.0})
        for (double tau : {0.1, 0.12, 0.5, 2.0, 8.0})
            for (double start = -2.0; start < period; start += 0.0173)
                ASSERT_NEAR(sensor.photonsInWindow(0.25, tau, period, start, start + period), 0.25, 1e-12)
                    << tau << " from " << start << " every " << period;
}

// Far enough after the pulse a smeared decay is the decay delayed: every
// photon is counted by a window shifted by W, so the count is the perfect
// one times M = E[exp(-W / tau)], for a Gaussian smear with an exponential
// tail exp(sigma^2 / (2 tau^2)) ((1 - f) + f / (1 - tail / tau)).
TEST(SoftWindow, InTheTailTheDecayIsDelayedNotBent)
{
    const SensorModel sensor = SensorModel::realistic();
    const SensorModel ideal = SensorModel::ideal();
    const SensorParameters &p = sensor.parameters();
    const double sigma = std::hypot(p.jitterSigmaPs, p.edgeRisePs / (2 * 1.2815515655446004)) * 1e-3;
    const double tail = p.tailPs * 1e-3, f = p.tailFraction;
    for (double tau : {0.5, 1.5, 5.0})
        for (double open : {3.0, 5.0, 8.0}) {
            const double m = std::exp(sigma * sigma / (2 * tau * tau)) * (1 - f + f / (1 - tail / tau));
            const double perfect = ideal.photonsInWindow(0.3, tau, 50, open, open + 2.5);
            EXPECT_NEAR(sensor.photonsInWindow(0.3, tau, 50, open, open + 2.5) / perfect, m, 1e-8 * m)
                << tau << " from " << open;
        }
}

} // namespace
