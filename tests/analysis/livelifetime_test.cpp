// Lifetimes from two gate delays: the delays proposed, each pixel's lifetime
// from counts that the SPAD's one-photon-per-micro-frame limit bends, dark
// counts and hot pixels with a calibration, the running average and the
// figures of a region.
#include "livelifetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using analysis::imagePixels;

// The counts a pixel's gate at `delayNs` expects in `exposure` micro-frames
// from a decay of `tauNs` with `peak` photons per micro-frame at delay 0,
// and `dark` more per micro-frame: E (1 − e^−λ).
double expectedCounts(double tauNs, double delayNs, double peak, double dark, double exposure)
{
    const double lambda = peak * std::exp(-delayNs / tauNs) + dark;
    return exposure * (1 - std::exp(-lambda));
}

// A block in which every pixel holds the same decay.
analysis::LiveBlock uniformBlock(double tauNs, double firstNs, double secondNs, double peak, double exposure,
                             double dark = 0)
{
    analysis::LiveBlock b;
    b.delayNs = {firstNs, secondNs};
    b.exposure = {exposure, exposure};
    b.frames = {1, 1};
    b.seconds = 0.1;
    for (size_t g = 0; g < 2; ++g)
        b.counts[g].assign(imagePixels,
                           uint32_t(std::lround(expectedCounts(tauNs, b.delayNs[g], peak, dark, exposure))));
    return b;
}

analysis::LiveSums sumsOf(analysis::LiveBlock b)
{
    analysis::LiveAverage a(10);
    a.add(std::move(b), 0);
    return a.sums();
}

analysis::Calibration blankCalibration()
{
    analysis::Calibration c;
    c.response.openPs = 1000;
    c.response.widthPs = 2500;
    c.response.sigmaPs = 100;
    c.response.tailFraction = 0.2;
    c.response.tailPs = 80;
    c.darkPerMicroFrame.assign(imagePixels, 0);
    c.hot.assign(imagePixels, 0);
    c.timeZeroPs.assign(imagePixels, 0);
    c.widthChangePs.assign(imagePixels, 0);
    c.phasorFactorG.assign(imagePixels, 1);
    c.phasorFactorS.assign(imagePixels, 0);
    return c;
}

TEST(LiveDelays, FirstGateAfterThePulseSecondTwoAndAHalfExpectedLifetimesLater)
{
    struct Case {
        const char *what;
        double shortestNs, longestNs, periodNs, gateNs, firstNs;
        double expectFirst, expectSecond;
    };
    const double mid = std::sqrt(0.5 * 5.0);
    const Case cases[] = {
        {"the sample's range at 20 MHz", 0.5, 5, 50, 2.5, analysis::liveFirstGateNs, 0.5, 0.5 + 2.5 * mid},
        {"a range given the wrong way round", 5, 0.5, 50, 2.5, analysis::liveFirstGateNs, 0.5, 0.5 + 2.5 * mid},
        {"one lifetime", 2, 2, 50, 2.5, analysis::liveFirstGateNs, 0.5, 5.5},
        {"no range: the default", 0, std::nan(""), 50, 2.5, analysis::liveFirstGateNs, 0.5, 0.5 + 2.5 * mid},
        {"a calibrated first gate", 2, 2, 50, 2.5, 0.8, 0.8, 5.8},
        {"long lifetimes at 80 MHz: the second gate closes before the next pulse", 4, 9, 12.5, 2.5,
         analysis::liveFirstGateNs, 0.5, 10},
        {"no period known", 4, 9, 0, 2.5, analysis::liveFirstGateNs, 0.5, 0.5 + 2.5 * 6},
    };
    for (const Case &c : cases) {
        const analysis::LiveDelays d = analysis::proposedLiveDelays(c.shortestNs, c.longestNs, c.periodNs, c.gateNs, c.firstNs);
        EXPECT_NEAR(d.firstNs, c.expectFirst, 1e-9) << c.what;
        EXPECT_NEAR(d.secondNs, c.expectSecond, 1e-9) << c.what;
    }
}

TEST(LiveLifetime, EachPixelsLifetimeFromItsPhotonsNotItsCounts)
{
    // Bright pixels detect in most micro-frames of the first gate: the
    // counts alone would read the lifetime long.
    struct Case {
        double tauNs, firstNs, secondNs, peak;
    };
    const Case cases[] = {
        {0.5, 0.5, 2.0, 0.05}, {2.0, 0.5, 5.5, 0.05}, {5.0, 0.5, 8.0, 0.02},
        {1.5, 0.5, 4.5, 2.0},  // the first gate detects in 72 % of its micro-frames
        {3.0, 1.0, 8.5, 4.0},  // and here in 97 %
    };
    for (const Case &c : cases) {
        const analysis::LiveSums sums = sumsOf(uniformBlock(c.tauNs, c.firstNs, c.secondNs, c.peak, 8e6));
        const analysis::LiveLifetimeImage image = analysis::liveLifetimeImage(sums);
        EXPECT_EQ(image.masked, 0u) << c.tauNs;
        EXPECT_NEAR(image.lifetimeNs[777], c.tauNs, 0.002 * c.tauNs) << c.tauNs << " ns, peak " << c.peak;
        EXPECT_NEAR(image.gapNs, c.secondNs - c.firstNs, 1e-12);
        const double naive =
            (c.secondNs - c.firstNs) / std::log(double(sums.counts[0][777]) / double(sums.counts[1][777]));
        if (c.peak >= 1)
            EXPECT_GT(naive, 1.1 * c.tauNs) << "the counts alone would do as well: the case shows nothing";
    }
}

TEST(LiveLifetime, PixelsWithoutALifetimeAreMaskedNotGivenANumber)
{
    analysis::LiveBlock b = uniformBlock(2, 0.5, 5.5, 0.01, 1e5);
    // Too few photons; none in the second gate; a second gate brighter
    // than the first (a gate before the pulse); the first one no brighter.
    b.counts[0][1] = 10;
    b.counts[1][1] = 5;
    b.counts[1][2] = 0;
    b.counts[0][3] = 100;
    b.counts[1][3] = 300;
    b.counts[0][4] = 200;
    b.counts[1][4] = 200;
    const analysis::LiveLifetimeImage image = analysis::liveLifetimeImage(sumsOf(b), nullptr, 50);
    for (size_t p : {1, 2, 3, 4})
        EXPECT_TRUE(std::isnan(image.lifetimeNs[p])) << p;
    EXPECT_EQ(image.masked, 4u);
    EXPECT_FLOAT_EQ(image.photons[1], float(analysis::photonsOf(10, 1e5) + analysis::photonsOf(5, 1e5)));
    EXPECT_NEAR(image.lifetimeNs[0], 2, 0.05);
    // Nothing summed yet: every pixel masked.
    EXPECT_EQ(analysis::liveLifetimeImage(analysis::LiveSums{}).masked, imagePixels);
}

TEST(LiveLifetime, ACalibrationTakesDarkCountsAwayAndLeavesHotPixelsOut)
{
    // Dark counts do not decay: uncorrected, they read a lifetime long.
    const double dark = 2e-4;
    const analysis::LiveSums sums = sumsOf(uniformBlock(1.0, 0.5, 3.0, 0.02, 1e7, dark));
    analysis::Calibration c = blankCalibration();
    std::fill(c.darkPerMicroFrame.begin(), c.darkPerMicroFrame.end(), float(dark));
    c.hot[5] = 1;
    const analysis::LiveLifetimeImage plain = analysis::liveLifetimeImage(sums);
    const analysis::LiveLifetimeImage calibrated = analysis::liveLifetimeImage(sums, &c);
    EXPECT_GT(plain.lifetimeNs[9], 1.05);
    EXPECT_NEAR(calibrated.lifetimeNs[9], 1.0, 0.005);
    EXPECT_TRUE(std::isnan(calibrated.lifetimeNs[5]));
    EXPECT_FALSE(std::isnan(plain.lifetimeNs[5]));
    EXPECT_TRUE(calibrated.calibrated);

    const analysis::LiveRegion region = analysis::liveRegion(sums, calibrated, std::vector<size_t>{4, 5, 6}, &c);
    EXPECT_EQ(region.pixels, 3u);
    EXPECT_EQ(region.withLifetime, 2u);
    EXPECT_NEAR(region.lifetimeNs, 1.0, 0.005);
}

TEST(LiveLifetime, CalibratedFirstGateWaitsForTheEarliestPixel)
{
    analysis::Calibration c = blankCalibration();
    const double margin = analysis::responseMarginPs(c.response) / 1000;
    EXPECT_NEAR(analysis::calibratedFirstGateNs(c), margin, 1e-9);
    c.timeZeroPs[100] = -200; // opens 200 ps early
    c.timeZeroPs[200] = -900; // but it is hot, and left out
    c.hot[200] = 1;
    EXPECT_NEAR(analysis::calibratedFirstGateNs(c), margin + 0.2, 1e-6);
    EXPECT_DOUBLE_EQ(analysis::calibratedFirstGateNs(analysis::Calibration{}), analysis::liveFirstGateNs);
}

TEST(LiveAverage, SumsTheBlocksOfItsWindowAndStartsAfreshAtOtherDelays)
{
    analysis::LiveAverage a(1.0);
    const auto block = [](uint32_t value, double first = 0.5) {
        analysis::LiveBlock b;
        b.delayNs = {first, 4};
        b.exposure = {100, 100};
        b.frames = {1, 1};
        b.seconds = 0.3;
        b.counts[0].assign(imagePixels, value);
        b.counts[1].assign(imagePixels, value / 2);
        return b;
    };
    a.add(block(10), 0.0);
    a.add(block(20), 0.4);
    a.add(block(40), 0.8);
    EXPECT_EQ(a.sums().counts[0][0], 70u);
    EXPECT_EQ(a.sums().frames[0], 3u);
    // At 1.2 s the first block is a whole window old.
    a.add(block(80), 1.2);
    EXPECT_EQ(a.sums().counts[0][123], 140u);
    EXPECT_EQ(a.sums().counts[1][123], 70u);
    EXPECT_DOUBLE_EQ(a.sums().exposure[0], 300);
    EXPECT_NEAR(a.spanSeconds(), 0.9, 1e-12);
    // A shorter window drops what is older at once; the newest block stays.
    a.setWindow(0.1);
    EXPECT_EQ(a.sums().counts[0][0], 80u);
    // Other delays: the old sums mean nothing for them.
    a.setWindow(5);
    a.add(block(7, 1.0), 1.3);
    EXPECT_EQ(a.sums().counts[0][0], 7u);
    EXPECT_DOUBLE_EQ(a.sums().delayNs[0], 1.0);
    // A block of the wrong size is not summed.
    analysis::LiveBlock wrong = block(1000, 1.0);
    wrong.counts[1].resize(10);
    a.add(std::move(wrong), 1.4);
    EXPECT_EQ(a.sums().counts[0][0], 7u);
    a.clear();
    EXPECT_TRUE(a.sums().empty());
}

TEST(LiveRegion, LifetimeOfTheSummedPhotonsAndTheSpreadOfThePixels)
{
    // Two halves of a rectangle with 1 and 3 ns: its photons give one
    // lifetime between them, its pixels a mean of 2 and a spread of 1.
    analysis::LiveBlock one = uniformBlock(1, 0.5, 3.0, 0.01, 1e7);
    const analysis::LiveBlock three = uniformBlock(3, 0.5, 3.0, 0.01, 1e7);
    const analysis::PixelRect rect{10, 10, 4, 2};
    for (size_t p : analysis::pixelsOf(rect))
        if (p % analysis::imageWidth >= 12)
            for (size_t g = 0; g < 2; ++g)
                one.counts[g][p] = three.counts[g][p];
    const analysis::LiveSums sums = sumsOf(one);
    const analysis::LiveLifetimeImage image = analysis::liveLifetimeImage(sums);
    const analysis::LiveRegion r = analysis::liveRegion(sums, image, rect);
    EXPECT_EQ(r.pixels, 8u);
    EXPECT_EQ(r.withLifetime, 8u);
    EXPECT_NEAR(r.meanNs, 2, 0.01);
    EXPECT_NEAR(r.spreadNs, std::sqrt(8.0 / 7), 0.01);
    EXPECT_GT(r.lifetimeNs, 1.2);
    EXPECT_LT(r.lifetimeNs, 2.8);
    // A rectangle off the image has no lifetime.
    const analysis::LiveRegion off = analysis::liveRegion(sums, image, analysis::PixelRect{600, 200, 5, 5});
    EXPECT_EQ(off.pixels, 0u);
    EXPECT_TRUE(std::isnan(off.lifetimeNs));
    EXPECT_TRUE(std::isnan(off.meanNs));
}

} // namespace
