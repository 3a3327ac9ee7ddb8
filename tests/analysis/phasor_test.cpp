// Phasors of gated decays over one whole period: calibrated on a reference
// of known lifetime, every other lifetime lands where the semicircle puts
// it, whatever the gate's width, wherever the scan starts and however far
// beyond the period it goes.
#include "phasor.h"
#include "synthetic.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using synthetic::Scan;

struct PhasorCase {
    const char *name;
    Scan scan;
};

std::ostream &operator<<(std::ostream &out, const PhasorCase &c) { return out << c.name; }

const double lifetimes[] = {0.5, 1.0, 2.0, 3.5, 6.0};

class PhasorTest : public testing::TestWithParam<PhasorCase> {};

// Lifetime by column band; the reference is the 2 ns band.
TEST_P(PhasorTest, CalibratedPhasorsLieOnTheSemicircle)
{
    const PhasorCase &c = GetParam();
    std::vector<double> tau(analysis::imagePixels), bright(analysis::imagePixels, 0.3);
    for (size_t p = 0; p < analysis::imagePixels; ++p)
        tau[p] = lifetimes[(p % analysis::imageWidth) * 5 / analysis::imageWidth];
    const analysis::GateStack stack = synthetic::stackOf(c.scan, tau, bright);
    ASSERT_TRUE(analysis::reachesPeriod(stack));

    const analysis::PhasorMap map = analysis::phasorMap(stack);
    EXPECT_DOUBLE_EQ(map.periodPs, c.scan.periodNs * 1e3);
    const auto band = [](size_t i) {
        const int x0 = int(i) * analysis::imageWidth / 5;
        return analysis::PixelRect{x0 + 2, 0, analysis::imageWidth / 5 - 4, analysis::imageHeight};
    };
    const analysis::Phasor reference = analysis::phasorOf(analysis::decayOf(stack, band(2)), stack);
    const analysis::PhasorCalibration cal = analysis::calibrationFrom(reference, 2.0, map.periodPs);
    ASSERT_TRUE(cal.calibrated);
    // The gate moves every measured phasor off the semicircle.
    const analysis::Phasor raw = analysis::phasorOf(analysis::decayOf(stack, band(0)), stack);
    EXPECT_GT(std::abs(raw - analysis::lifetimePhasor(0.5, map.periodPs)), 0.05) << c.name;

    for (size_t i = 0; i < 5; ++i) {
        const analysis::Phasor expected = analysis::lifetimePhasor(lifetimes[i], map.periodPs);
        // On the semicircle: |P − ½| = ½.
        EXPECT_NEAR(std::abs(expected - 0.5), 0.5, 1e-12);
        const analysis::Phasor region = cal.apply(analysis::phasorOf(analysis::decayOf(stack, band(i)), stack));
        EXPECT_LT(std::abs(region - expected), 0.005) << c.name << " " << lifetimes[i] << " ns: " << region;
        const size_t p = size_t(64) * analysis::imageWidth + size_t(band(i).x + 10);
        const analysis::Phasor pixel = cal.apply(analysis::Phasor(map.g[p], map.s[p]));
        EXPECT_LT(std::abs(pixel - expected), 0.005) << c.name << " pixel, " << lifetimes[i] << " ns";
        EXPECT_NEAR(analysis::phaseLifetimeNs(region, map.periodPs), lifetimes[i], 0.03 * lifetimes[i]) << c.name;
    }
}

const PhasorCase phasorCases[] = {
    {"Gate2500psAt40MHz", {25, 2.5, -3.0, 0.25, 100, 200000}},
    {"Gate5nsAt40MHz", {25, 5.0, -7.3, 0.25, 100, 200000}},
    {"Gate2500psAt20MHz", {50, 2.5, -20.1, 0.25, 200, 200000}},
    {"Gate1250psAt80MHz", {12.5, 1.25, -4.1, 0.125, 100, 200000}},
    // 35 ns of delays at 40 MHz: the phasors take the first 25.
    {"BeyondOnePeriodAt40MHz", {25, 2.5, -3.0, 0.25, 140, 200000}},
};

INSTANTIATE_TEST_SUITE_P(Scans, PhasorTest, testing::ValuesIn(phasorCases),
                         [](const testing::TestParamInfo<PhasorCase> &info) { return std::string(info.param.name); });

TEST(Phasor, DimPixelsAreMaskedAndNothingCalibratesOnNothing)
{
    const Scan scan{25, 2.5, -3.0, 0.25, 100, 20000};
    std::vector<double> tau(analysis::imagePixels, 2.0), bright(analysis::imagePixels, 0.1);
    for (int x = 0; x < analysis::imageWidth; ++x)
        bright[size_t(x)] = 0; // row 0 dark
    const analysis::GateStack stack = synthetic::stackOf(scan, tau, bright);
    const analysis::PhasorMap map = analysis::phasorMap(stack);
    EXPECT_TRUE(std::isnan(map.g[5]));
    EXPECT_TRUE(std::isnan(map.s[5]));
    EXPECT_FALSE(std::isnan(map.g[analysis::imageWidth + 5]));
    const analysis::Phasor dark = analysis::phasorOf(analysis::decayOf(stack, analysis::PixelRect{0, 0, 10, 1}), stack);
    EXPECT_FALSE(analysis::calibrationFrom(dark, 2.0, map.periodPs).calibrated);
}

} // namespace
