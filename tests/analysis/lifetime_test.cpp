// Lifetimes from gate stacks of known decays: the tail the analysis picks,
// each pixel's lifetime, the masking of dim pixels, the photon conversion of
// bright ones, and the region fit's error bar.
#include "lifetime.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace {

using synthetic::Scan;

// ---- the inversion of the mean time ---------------------------------------

struct MomentsCase {
    const char *name;
    std::vector<double> timePs;
    std::vector<double> exposures;
};

std::vector<double> evenTimes(size_t n, double step)
{
    std::vector<double> t(n);
    for (size_t j = 0; j < n; ++j)
        t[j] = double(j) * step;
    return t;
}

class TailMomentsTest : public testing::TestWithParam<MomentsCase> {};

// The lifetime read back from the mean time the lifetime gives, across the
// range the inversion answers for.
TEST_P(TailMomentsTest, LifetimeOfItsOwnMeanTime)
{
    const MomentsCase &c = GetParam();
    const analysis::TailMoments moments(c.timePs, c.exposures);
    const double step = c.timePs[1] - c.timePs[0];
    for (double steps : {0.06, 0.2, 0.5, 1.0, 2.0, 5.0, 20.0, 80.0, 300.0}) {
        const double tau = steps * step * 1e-3;
        const double back = moments.lifetimeNs(moments.meanTimePs(tau));
        EXPECT_NEAR(back, tau, 2e-4 * tau) << c.name << ", " << steps << " steps";
    }
    // Far outside: no answer.
    EXPECT_TRUE(std::isnan(moments.lifetimeNs(moments.meanTimePs(0.01 * step * 1e-3)))) << c.name;
    EXPECT_TRUE(std::isnan(moments.lifetimeNs(moments.meanTimePs(1e5 * step * 1e-3)))) << c.name;
    EXPECT_TRUE(std::isnan(moments.lifetimeNs(c.timePs.back()))) << c.name << ": a rising tail";
}

std::vector<double> gapped()
{
    std::vector<double> t = evenTimes(30, 250);
    t.erase(t.begin() + 7);
    return t;
}

const MomentsCase momentsCases[] = {
    {"Even", evenTimes(64, 250), std::vector<double>(64, 20000)},
    {"Short", evenTimes(3, 625), std::vector<double>(3, 1000)},
    {"UnequalExposures", evenTimes(40, 250), [] {
         std::vector<double> e(40, 8000);
         e[3] = 4000;
         e[20] = 12000;
         return e;
     }()},
    {"MissingPlane", gapped(), std::vector<double>(29, 5000)},
    {"NotWholeSteps", {0, 300, 700, 1000, 1400, 1700, 2100, 2400}, std::vector<double>(8, 0)},
};

INSTANTIATE_TEST_SUITE_P(Tails, TailMomentsTest, testing::ValuesIn(momentsCases),
                         [](const testing::TestParamInfo<MomentsCase> &info) { return std::string(info.param.name); });

// ---- whole stacks -----------------------------------------------------------

struct MapCase {
    const char *name;
    Scan scan;
    bool wholePeriod;
};

std::ostream &operator<<(std::ostream &out, const MapCase &c) { return out << c.name; }

const double lifetimes[] = {0.2, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0};
// Photons a pulse: from dim to a pixel that detects in three of four
// micro-frames at the peak.
const double brightness[] = {0.02, 0.1, 0.4, 1.5};

// Lifetime by column band, brightness by row band.
double lifetimeAt(size_t p) { return lifetimes[(p % analysis::imageWidth) * 8 / analysis::imageWidth]; }
double brightnessAt(size_t p) { return brightness[(p / analysis::imageWidth) * 4 / analysis::imageHeight]; }

analysis::GateStack bandsStack(const Scan &scan)
{
    std::vector<double> tau(analysis::imagePixels), bright(analysis::imagePixels);
    for (size_t p = 0; p < analysis::imagePixels; ++p) {
        tau[p] = lifetimeAt(p);
        bright[p] = brightnessAt(p);
    }
    return synthetic::stackOf(scan, tau, bright);
}

class LifetimeMapTest : public testing::TestWithParam<MapCase> {};

// The stacks hold expected counts, rounded: exposures of 200000 micro-frames
// keep the rounding of the dimmest, shortest decay's last counts below the
// lifetimes' tolerance.

const MapCase mapCases[] = {
    // 20 MHz, the gate 1 ns before the pulse at first, 64 steps of 250 ps.
    {"PartOfThePeriod", {50, 2.5, -1.0, 0.25, 64, 200000}, false},
    // The same with the pulse between two planes.
    {"PulseBetweenPlanes", {50, 2.5, -1.1, 0.25, 64, 200000}, false},
    // 40 MHz, 100 steps of 250 ps over the whole period, the pulse in the
    // middle of the scan: the tail goes on around the period.
    {"WholePeriod", {25, 2.5, -12.4, 0.25, 100, 200000}, true},
    // 80 MHz, a 5 ns gate, 50 steps over the whole period.
    {"WideGateWholePeriod", {12.5, 5.0, -8.1, 0.25, 50, 200000}, true},
    // Steps of 300 ps.
    {"StepsOf300ps", {50, 2.5, -0.7, 0.3, 48, 200000}, false},
};

// Every pixel, dim or saturating, short or long, reads its own lifetime.
TEST_P(LifetimeMapTest, EveryPixelReadsItsLifetime)
{
    const MapCase &c = GetParam();
    const analysis::GateStack stack = bandsStack(c.scan);
    ASSERT_EQ(analysis::coversPeriod(stack), c.wholePeriod);
    const analysis::LifetimeMap map = analysis::lifetimeMap(stack);
    ASSERT_TRUE(map.tail.valid());
    EXPECT_EQ(map.tail.wraps, c.wholePeriod);
    EXPECT_EQ(map.masked, 0u);
    double worst = 0;
    for (size_t p = 0; p < analysis::imagePixels; ++p) {
        const double error = std::fabs(map.lifetimeNs[p] / lifetimeAt(p) - 1);
        worst = std::max(worst, std::isnan(error) ? 1.0 : error);
        if (!(error < 0.005)) {
            ADD_FAILURE() << c.name << ": pixel " << p << " reads " << map.lifetimeNs[p] << " ns for "
                          << lifetimeAt(p) << " ns at " << brightnessAt(p) << " photons a pulse";
            break;
        }
    }
    std::printf("%s: worst pixel %.3g %% off\n", c.name, worst * 100);
}

// The tail holds the planes whose gate lies wholly between the pulse and
// the next one, save at most the first of them and, where the gate goes on
// to reach the next pulse, the last.
TEST_P(LifetimeMapTest, TailIsTheGateWhollyAfterThePulse)
{
    const MapCase &c = GetParam();
    const analysis::GateStack stack = bandsStack(c.scan);
    const analysis::LifetimeMap map = analysis::lifetimeMap(stack);
    // Where each plane's gate opens after the last pulse before it.
    const auto sincePulse = [&](size_t k) {
        const double d = c.scan.firstGateNs + double(k) * c.scan.stepNs;
        return d - std::floor(d / c.scan.periodNs + 1e-9) * c.scan.periodNs;
    };
    std::vector<size_t> inside;
    for (size_t k = 0; k < stack.planes(); ++k) {
        const double d = sincePulse(k);
        if (d >= -1e-9 && d + c.scan.gateNs <= c.scan.periodNs + 1e-9)
            inside.push_back(k);
    }
    std::vector<size_t> tail = map.tail.planes;
    std::sort(tail.begin(), tail.end());
    ASSERT_FALSE(tail.empty());
    for (size_t k : tail)
        EXPECT_TRUE(std::binary_search(inside.begin(), inside.end(), k)) << c.name << ": plane " << k;
    EXPECT_GE(tail.size() + 2, inside.size()) << c.name;
    EXPECT_LT(sincePulse(map.tail.planes.front()), 2 * c.scan.stepNs) << c.name;
    // The times run on by the delay between planes, around the period too.
    for (size_t j = 1; j < map.tail.planes.size(); ++j)
        EXPECT_NEAR(map.tail.timePs[j] - map.tail.timePs[j - 1], c.scan.stepNs * 1e3, 1e-6) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Scans, LifetimeMapTest, testing::ValuesIn(mapCases),
                         [](const testing::TestParamInfo<MapCase> &info) { return std::string(info.param.name); });

// Without the conversion to photons the bright pixels read long: the
// conversion is what gets them right.
TEST(LifetimeMap, SaturatedCountsNeedTheirPhotons)
{
    const Scan scan{50, 2.5, -1.0, 0.25, 64, 20000};
    const analysis::GateStack stack = bandsStack(scan);
    analysis::GateStack asCounts = stack;
    std::fill(asCounts.exposures.begin(), asCounts.exposures.end(), 0.0);
    const analysis::LifetimeMap right = analysis::lifetimeMap(stack);
    const analysis::LifetimeMap counts = analysis::lifetimeMap(asCounts);
    const size_t brightest = (analysis::imageHeight - 1) * analysis::imageWidth + 64 * 3; // 1.5 ns, 1.5 photons a pulse
    ASSERT_EQ(brightnessAt(brightest), 1.5);
    ASSERT_EQ(lifetimeAt(brightest), 1.5);
    EXPECT_NEAR(right.lifetimeNs[brightest], 1.5, 0.005 * 1.5);
    EXPECT_GT(counts.lifetimeNs[brightest], 1.5 * 1.1);
}

// Pixels too dim for a lifetime, or without a decay, are masked and
// counted; the others keep theirs.
TEST(LifetimeMap, DimAndFlatPixelsAreMasked)
{
    const Scan scan{50, 2.5, -1.0, 0.25, 64, 20000};
    std::vector<double> tau(analysis::imagePixels, 2.0), bright(analysis::imagePixels, 0.05);
    // Row 0: no light. Row 1: about 50 photons in the whole tail. Row 2:
    // light that does not decay within the scan.
    for (int x = 0; x < analysis::imageWidth; ++x) {
        bright[size_t(x)] = 0;
        bright[size_t(analysis::imageWidth + x)] = 50.0 / 20000 / 5.35;
        tau[size_t(2 * analysis::imageWidth + x)] = 1e6;
    }
    const analysis::GateStack stack = synthetic::stackOf(scan, tau, bright);
    analysis::MapOptions strict;
    strict.minTailPhotons = 100;
    const analysis::LifetimeMap map = analysis::lifetimeMap(stack, strict);
    EXPECT_EQ(map.masked, size_t(3 * analysis::imageWidth));
    for (size_t p = 0; p < analysis::imagePixels; ++p) {
        if (p < size_t(3 * analysis::imageWidth))
            EXPECT_TRUE(std::isnan(map.lifetimeNs[p])) << p;
        else
            EXPECT_NEAR(map.lifetimeNs[p], 2.0, 0.01) << p;
    }
    // A lower bar lets the dim row through.
    analysis::MapOptions lenient;
    lenient.minTailPhotons = 20;
    EXPECT_EQ(analysis::lifetimeMap(stack, lenient).masked, size_t(2 * analysis::imageWidth));
}

// The intensity image holds each pixel's photons over all planes.
TEST(LifetimeMap, IntensityIsThePhotonsOfAllPlanes)
{
    const Scan scan{50, 2.5, -1.0, 0.25, 64, 20000};
    const analysis::GateStack stack = bandsStack(scan);
    const analysis::LifetimeMap map = analysis::lifetimeMap(stack);
    for (size_t p : {size_t(0), size_t(70000 % analysis::imagePixels), analysis::imagePixels - 1}) {
        double expected = 0;
        for (size_t k = 0; k < stack.planes(); ++k)
            expected += synthetic::gatePhotons(brightnessAt(p), lifetimeAt(p), scan.periodNs,
                                               scan.firstGateNs + double(k) * scan.stepNs, scan.gateNs) *
                        scan.exposure;
        EXPECT_NEAR(map.intensity[p], expected, 2e-3 * expected + 64) << p;
    }
}

// ---- the region fit -----------------------------------------------------------

struct FitCase {
    const char *name;
    double lifetimeNs;
    double peakPhotons; // at the tail's start
    double offsetPhotons;
    size_t planes;
};

class FitTest : public testing::TestWithParam<FitCase> {};

// Over many noisy decays the fit is centred on the truth and its error bar
// is the spread it really has: the pulls (fit − truth) / error have mean 0
// and standard deviation 1.
TEST_P(FitTest, ErrorBarIsTheSpread)
{
    const FitCase &c = GetParam();
    constexpr double stepPs = 250;
    constexpr int runs = 300;
    analysis::GateStack stack;
    for (size_t k = 0; k < c.planes + 2; ++k)
        stack.delayPs.push_back(double(k) * stepPs);
    std::mt19937_64 random(7);
    std::vector<double> pulls;
    for (int run = 0; run < runs; ++run) {
        analysis::Decay d;
        d.delayPs = stack.delayPs;
        d.exposure.assign(stack.planes(), 0.0);
        // Two planes rising to the peak, then the decay.
        for (size_t k = 0; k < stack.planes(); ++k) {
            const double mean = k < 2 ? c.peakPhotons * 0.5 * double(k + 1)
                                      : c.peakPhotons * std::exp(-double(k - 1) * stepPs * 1e-3 / c.lifetimeNs) +
                                            c.offsetPhotons;
            std::poisson_distribution<long> draw(mean);
            const double y = double(draw(random));
            d.counts.push_back(y);
            d.photons.push_back(y);
            d.variance.push_back(y);
        }
        const analysis::ExpFit fit = analysis::fitDecay(d, stack);
        ASSERT_TRUE(fit.ok) << fit.why;
        pulls.push_back((fit.lifetimeNs - c.lifetimeNs) / fit.lifetimeErrorNs);
    }
    const double mean = std::accumulate(pulls.begin(), pulls.end(), 0.0) / runs;
    double var = 0;
    for (double p : pulls)
        var += (p - mean) * (p - mean);
    const double sd = std::sqrt(var / (runs - 1));
    EXPECT_NEAR(mean, 0.0, 0.2) << c.name;
    EXPECT_NEAR(sd, 1.0, 0.15) << c.name;
}

const FitCase fitCases[] = {
    {"Short", 0.5, 2000, 0, 30},
    {"LongWithOffset", 4.0, 3000, 40, 60},
    {"DimWithOffset", 2.0, 300, 5, 50},
    {"FewPlanes", 1.0, 5000, 0, 4},
};

INSTANTIATE_TEST_SUITE_P(Decays, FitTest, testing::ValuesIn(fitCases),
                         [](const testing::TestParamInfo<FitCase> &info) { return std::string(info.param.name); });

// A fit of photons from saturated counts, as the analysis gets them from a
// stack: the region's lifetime within its error bar.
TEST(Fit, RegionOfASaturatingStack)
{
    const Scan scan{50, 2.5, -1.0, 0.25, 64, 20000};
    std::mt19937_64 random(3);
    const analysis::GateStack stack = synthetic::uniformStack(scan, 1.5, 0.8, &random);
    const analysis::Decay d = analysis::decayOf(stack, analysis::PixelRect{100, 40, 20, 10});
    EXPECT_EQ(d.pixels, 200u);
    const analysis::ExpFit fit = analysis::fitDecay(d, stack);
    ASSERT_TRUE(fit.ok) << fit.why;
    EXPECT_LE(std::fabs(fit.lifetimeNs - 1.5), 3 * fit.lifetimeErrorNs);
    EXPECT_LT(fit.lifetimeErrorNs, 0.01);
}

// A scan over one whole repetition period: the tail runs on for tens of ns
// after the decay, empty but for noise, up to the next rise. The fit still
// finds each lifetime; the moments of so long a tail alone would start it
// far off.
TEST(Fit, TailOverAWholePeriod)
{
    const Scan scan{50, 2.5, -0.9, 0.6127, 81, 2000};
    for (const double lifetimeNs : {0.5, 1.5, 3.0, 5.0}) {
        std::mt19937_64 random(11);
        const analysis::GateStack stack = synthetic::uniformStack(scan, lifetimeNs, 0.05, &random);
        const analysis::Decay d = analysis::decayOf(stack, analysis::PixelRect{186, 37, 58, 46});
        const analysis::ExpFit fit = analysis::fitDecay(d, stack);
        ASSERT_TRUE(fit.ok) << lifetimeNs << ": " << fit.why;
        EXPECT_LE(std::fabs(fit.lifetimeNs - lifetimeNs), 3 * fit.lifetimeErrorNs + 1e-3) << lifetimeNs;
        EXPECT_LT(fit.lifetimeErrorNs, 0.02 * lifetimeNs) << lifetimeNs;
    }
}

TEST(Fit, TooShortATailIsNoFit)
{
    analysis::GateStack stack;
    stack.delayPs = {0, 250, 500, 750};
    analysis::Decay d;
    d.delayPs = stack.delayPs;
    d.photons = {10, 100, 50, 20}; // the peak leaves two planes
    d.counts = d.photons;
    d.variance = d.photons;
    d.exposure.assign(4, 0.0);
    const analysis::ExpFit fit = analysis::fitDecay(d, stack);
    EXPECT_FALSE(fit.ok);
    EXPECT_FALSE(fit.why.empty());
}

} // namespace
