// A scan's results as the window opens on them and gatecam-cli analyze
// writes them: the photon threshold derived from the scan's own photons,
// the same map whichever way a threshold is reached, the phasors at the
// excitation's frequency when the delays reach over one repetition period
// and the sentence that says otherwise, and a region's figures.
#include "results.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using synthetic::Scan;

// 20 MHz, the gate 1 ns before the pulse at first, 64 steps of 250 ps.
const Scan partOfThePeriod{50, 2.5, -1.0, 0.25, 64, 4000};

// ---- the derived threshold -------------------------------------------------

struct ThresholdCase {
    const char *name;
    double exposure;     // micro-frames a plane
    int darkRows;        // rows 0 to darkRows − 1 see no light
    size_t maskedPixels; // with the derived threshold
};

std::ostream &operator<<(std::ostream &out, const ThresholdCase &c) { return out << c.name; }

class DerivedThresholdTest : public testing::TestWithParam<ThresholdCase> {};

// Brightness grows row by row (2 ns everywhere): the threshold is the tail
// photons of the row that holds the 1st percentile of the pixels with a
// lifetime, whole; the rows below it are masked, and the rest keep their
// lifetimes. Dark pixels do not pull it down, and a longer exposure raises
// it with the photons.
TEST_P(DerivedThresholdTest, TheDimmestHundredthOfTheLitPixels)
{
    const ThresholdCase &c = GetParam();
    Scan scan = partOfThePeriod;
    scan.exposure = c.exposure;
    std::vector<double> tau(analysis::imagePixels, 2.0), bright(analysis::imagePixels);
    for (size_t p = 0; p < analysis::imagePixels; ++p) {
        const int row = int(p / analysis::imageWidth);
        bright[p] = row < c.darkRows ? 0.0 : 0.01 * (1 + row - c.darkRows);
    }
    const analysis::GateStack stack = synthetic::stackOf(scan, tau, bright);
    const analysis::ScanResults results = analysis::scanResults(stack);
    const analysis::LifetimeMap &map = results.map;
    ASSERT_TRUE(map.tail.valid());

    // The lit pixels' 1st percentile lies in this row, the lit rows alike.
    const size_t lit = analysis::imagePixels - size_t(c.darkRows) * analysis::imageWidth;
    const size_t row = size_t(c.darkRows) + lit / 100 / analysis::imageWidth;
    const float atPercentile = map.tailPhotons[row * analysis::imageWidth];
    EXPECT_EQ(map.minTailPhotons, std::max(1.0, std::floor(double(atPercentile)))) << c.name;
    EXPECT_GT(map.minTailPhotons, map.tailPhotons[(row - 1) * analysis::imageWidth]) << c.name;
    EXPECT_EQ(map.masked, c.maskedPixels) << c.name;
    for (size_t p = 0; p < analysis::imagePixels; ++p)
        if (p / analysis::imageWidth >= row && !(std::fabs(map.lifetimeNs[p] - 2.0) < 0.2)) {
            ADD_FAILURE() << c.name << ": pixel " << p << " reads " << map.lifetimeNs[p];
            break;
        }
    // The phasors leave out what the same number of photons over all planes does not reach.
    const analysis::PhasorMap phasors = analysis::phasorMap(stack, map.minTailPhotons);
    EXPECT_EQ(0, std::memcmp(results.phasors.g.data(), phasors.g.data(), analysis::imagePixels * sizeof(float)))
        << c.name;
}

const ThresholdCase thresholdCases[] = {
    // 655 pixels make a hundredth: row 1 holds the percentile, row 0 goes.
    {"AllLit", 4000, 0, 512},
    {"LongerExposure", 40000, 0, 512},
    // 327 lit pixels make a hundredth: the first lit row holds it, and only
    // the dark rows are masked.
    {"HalfDark", 4000, 64, 64 * 512},
    // 1 lit row of 128 × 512 / 100 = 655 dark-row pixels: two rows lit too few.
    {"ADarkRow", 4000, 1, 512 + 512},
};

INSTANTIATE_TEST_SUITE_P(Scans, DerivedThresholdTest, testing::ValuesIn(thresholdCases),
                         [](const testing::TestParamInfo<ThresholdCase> &info) { return std::string(info.param.name); });

TEST(DerivedThreshold, NoLightIsOnePhotonAndEverythingMasked)
{
    const analysis::GateStack stack = synthetic::uniformStack(partOfThePeriod, 2.0, 0.0);
    const analysis::ScanResults results = analysis::scanResults(stack);
    EXPECT_EQ(results.map.minTailPhotons, 1.0);
    EXPECT_EQ(results.map.masked, analysis::imagePixels);
}

// A threshold given, one set on a map afterwards, and the same number
// derived: one map.
TEST(DerivedThreshold, AnyWayToAThresholdGivesTheSameMap)
{
    std::mt19937_64 random(5);
    const analysis::GateStack stack = synthetic::uniformStack(partOfThePeriod, 1.5, 0.004, &random);
    analysis::ScanResults derived = analysis::scanResults(stack);
    const double bar = derived.map.minTailPhotons;
    ASSERT_GT(derived.map.masked, 0u);
    ASSERT_LT(derived.map.masked, analysis::imagePixels / 50);
    const analysis::ScanResults given = analysis::scanResults(stack, bar);
    EXPECT_EQ(given.map.masked, derived.map.masked);
    EXPECT_EQ(0, std::memcmp(given.map.lifetimeNs.data(), derived.map.lifetimeNs.data(),
                             analysis::imagePixels * sizeof(float)));

    for (double other : {1.0, bar + 7, 1e6}) {
        analysis::LifetimeMap remasked = derived.map;
        analysis::maskBelow(remasked, other);
        const analysis::ScanResults direct = analysis::scanResults(stack, other);
        EXPECT_EQ(remasked.masked, direct.map.masked) << other;
        EXPECT_EQ(remasked.minTailPhotons, other);
        EXPECT_EQ(0, std::memcmp(remasked.lifetimeNs.data(), direct.map.lifetimeNs.data(),
                                 analysis::imagePixels * sizeof(float)))
            << other;
    }
    // Masking keeps every pixel's own lifetime for the next threshold.
    analysis::LifetimeMap map = derived.map;
    analysis::maskBelow(map, 1e6);
    EXPECT_EQ(map.masked, analysis::imagePixels);
    analysis::maskBelow(map, bar);
    EXPECT_EQ(map.masked, derived.map.masked);
}

// ---- phasors over one repetition period --------------------------------------

struct PeriodCase {
    const char *name;
    double periodPs;
    std::vector<double> delayPs;
    bool reaches;
    double phasorPeriodPs;
    size_t phasorPlanes;
    const char *text;
};

std::ostream &operator<<(std::ostream &out, const PeriodCase &c) { return out << c.name; }

std::vector<double> delays(size_t n, double step, size_t leaveOut = SIZE_MAX)
{
    std::vector<double> d;
    for (size_t k = 0; k < n; ++k)
        if (k != leaveOut)
            d.push_back(double(k) * step);
    return d;
}

class PeriodTest : public testing::TestWithParam<PeriodCase> {};

TEST_P(PeriodTest, PhasorsAtTheRepetitionFrequencyOnlyOverAWholePeriod)
{
    const PeriodCase &c = GetParam();
    analysis::GateStack stack;
    stack.periodPs = c.periodPs;
    stack.delayPs = c.delayPs;
    EXPECT_EQ(analysis::reachesPeriod(stack), c.reaches) << c.name;
    EXPECT_DOUBLE_EQ(analysis::phasorPeriodPs(stack), c.phasorPeriodPs) << c.name;
    EXPECT_EQ(analysis::phasorPlanes(stack), c.phasorPlanes) << c.name;
    EXPECT_EQ(analysis::phasorRangeText(stack), c.text) << c.name;
}

const PeriodCase periodCases[] = {
    {"OnePeriod", 50000, delays(80, 625), true, 50000, 80, ""},
    {"HalfAStepShort", 50000, delays(40, 1237.5), true, 50000, 40, ""},
    {"MoreThanHalfAStepShort", 50000, delays(40, 1230), false, 49200, 40,
     "Phasors need delays over one repetition period (50 ns); this scan covers 49.2 ns."},
    {"AStepLeftOut", 50000, delays(80, 625, 33), true, 50000, 79, ""},
    {"BeyondThePeriod", 25000, delays(140, 250), true, 25000, 100, ""},
    {"FifteenNanoseconds", 50000, delays(25, 625), false, 15625, 25,
     "Phasors need delays over one repetition period (50 ns); this scan covers 15.6 ns."},
    {"ExternalReference", 0, delays(80, 625), false, 50000, 80,
     "Phasors need delays over one repetition period, which the scan's settings do not give (an external "
     "reference); this scan covers 50 ns."},
};

INSTANTIATE_TEST_SUITE_P(Scans, PeriodTest, testing::ValuesIn(periodCases),
                         [](const testing::TestParamInfo<PeriodCase> &info) { return std::string(info.param.name); });

// ---- a region ------------------------------------------------------------------

// Its figures are those of its decay: the pixels of the clipped rectangle,
// the photons over all planes and over the fit's tail.
TEST(RegionResult, TheFiguresOfItsDecay)
{
    std::mt19937_64 random(9);
    const analysis::GateStack stack = synthetic::uniformStack(partOfThePeriod, 3.0, 0.01, &random);
    const analysis::RegionResult r = analysis::regionResult(stack, analysis::PixelRect{500, 120, 40, 40});
    EXPECT_EQ(r.rect.width, 12);
    EXPECT_EQ(r.rect.height, 8);
    EXPECT_EQ(r.decay.pixels, 96u);
    ASSERT_TRUE(r.fit.ok) << r.fit.why;
    EXPECT_LE(std::fabs(r.fit.lifetimeNs - 3.0), 3 * r.fit.lifetimeErrorNs);
    double all = 0, tail = 0;
    const analysis::Decay clipped = analysis::decayOf(stack, analysis::PixelRect{500, 120, 12, 8});
    for (size_t k = 0; k < stack.planes(); ++k) {
        all += clipped.photons[k];
        if (std::find(r.fit.tail.planes.begin(), r.fit.tail.planes.end(), k) != r.fit.tail.planes.end())
            tail += clipped.photons[k];
    }
    EXPECT_DOUBLE_EQ(r.photons, all);
    EXPECT_DOUBLE_EQ(r.tailPhotons, tail);
    EXPECT_LT(r.tailPhotons, r.photons);
    EXPECT_GT(r.tailPhotons, 0.5 * r.photons);
}

} // namespace
