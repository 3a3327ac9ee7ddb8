// What the live view measures in a preview frame: histogram, mean, extremes,
// saturated pixels, the Auto contrast limits, histogram bar heights and the
// measured frame rate.
#include "framestats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t framePixels = 512 * 128;

// A frame of `background` with `bright` pixels of `level` spread over it.
std::vector<uint8_t> frameWith(uint8_t background, size_t bright, uint8_t level)
{
    std::vector<uint8_t> frame(framePixels, background);
    for (size_t i = 0; i < bright; ++i)
        frame[(i * 7919) % framePixels] = level; // 7919 is prime: no pixel twice
    return frame;
}

struct StatsCase {
    const char *name;
    std::vector<uint8_t> frame;
    uint64_t pixels;
    double mean;
    int minimum, maximum;
    uint64_t saturated;
    int lowPercentile, highPercentile; // 0.1th and 99.9th
};

class FrameStatsTest : public testing::TestWithParam<StatsCase> {};

TEST_P(FrameStatsTest, CountsOfTheRawFrame)
{
    const StatsCase &c = GetParam();
    const acquisition::Histogram histogram = acquisition::frameHistogram(c.frame.data(), c.frame.size());
    const acquisition::FrameStats stats = acquisition::frameStats(histogram);
    EXPECT_EQ(stats.pixels, c.pixels);
    EXPECT_DOUBLE_EQ(stats.mean, c.mean);
    EXPECT_EQ(stats.minimum, c.minimum);
    EXPECT_EQ(stats.maximum, c.maximum);
    EXPECT_EQ(stats.saturated, c.saturated);
    EXPECT_EQ(acquisition::countPercentile(histogram, 1), c.lowPercentile);
    EXPECT_EQ(acquisition::countPercentile(histogram, 999), c.highPercentile);
    // The 0th and 1000th are the extremes.
    EXPECT_EQ(acquisition::countPercentile(histogram, 0), c.minimum);
    EXPECT_EQ(acquisition::countPercentile(histogram, 1000), c.maximum);
}

std::vector<uint8_t> ramp()
{
    std::vector<uint8_t> frame(framePixels);
    for (size_t k = 0; k < framePixels; ++k)
        frame[k] = uint8_t(k % 256);
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameStatsTest,
    testing::Values(
        // 100 saturated pixels are more than 0.1 % of 65536 (65.5): the top
        // percentile is theirs.
        StatsCase{"hundredSaturated", frameWith(3, 100, 255), framePixels, (100.0 * 255 + 65436.0 * 3) / 65536, 3,
                  255, 100, 3, 255},
        // 50 are fewer: the top percentile is the background's.
        StatsCase{"fiftySaturated", frameWith(3, 50, 255), framePixels, (50.0 * 255 + 65486.0 * 3) / 65536, 3, 255,
                  50, 3, 3},
        // Bright but below saturation: nothing counted as saturated.
        StatsCase{"brightNotSaturated", frameWith(20, 1000, 254), framePixels, (1000.0 * 254 + 64536.0 * 20) / 65536,
                  20, 254, 0, 20, 254},
        // 66 dark pixels are 0.1 % of the frame, 65 are not.
        StatsCase{"sixtySixDark", frameWith(40, 66, 0), framePixels, 65470.0 * 40 / 65536, 0, 40, 0, 0, 40},
        StatsCase{"sixtyFiveDark", frameWith(40, 65, 0), framePixels, 65471.0 * 40 / 65536, 0, 40, 0, 40, 40},
        StatsCase{"flat", std::vector<uint8_t>(framePixels, 77), framePixels, 77, 77, 77, 0, 77, 77},
        StatsCase{"flatSaturated", std::vector<uint8_t>(framePixels, 255), framePixels, 255, 255, 255, framePixels,
                  255, 255},
        StatsCase{"dark", std::vector<uint8_t>(framePixels, 0), framePixels, 0, 0, 0, 0, 0, 0},
        StatsCase{"noPixels", {}, 0, 0, 0, 0, 0, 0, 0},
        StatsCase{"ramp", ramp(), framePixels, 127.5, 0, 255, 256, 0, 255}),
    [](const testing::TestParamInfo<StatsCase> &info) { return std::string(info.param.name); });

TEST(FrameHistogram, EachPixelCountsOnceUnderItsValue)
{
    const std::vector<uint8_t> frame = frameWith(9, 300, 200);
    const acquisition::Histogram h = acquisition::frameHistogram(frame.data(), frame.size());
    EXPECT_EQ(h[9], framePixels - 300);
    EXPECT_EQ(h[200], 300u);
    uint64_t total = 0;
    for (uint32_t n : h)
        total += n;
    EXPECT_EQ(total, framePixels);
}

struct AutoCase {
    const char *name;
    std::vector<uint8_t> frame;
    uint32_t microFrames;
    int lo, hi;
};

class AutoContrastTest : public testing::TestWithParam<AutoCase> {};

TEST_P(AutoContrastTest, LimitsAreThePercentilesInSliderUnits)
{
    const AutoCase &c = GetParam();
    const acquisition::ContrastLimits limits =
        acquisition::autoContrast(acquisition::frameHistogram(c.frame.data(), c.frame.size()), c.microFrames);
    EXPECT_EQ(limits.lo, c.lo);
    EXPECT_EQ(limits.hi, c.hi);
}

std::vector<uint8_t> countsUpTo(uint8_t top)
{
    std::vector<uint8_t> frame(framePixels);
    for (size_t k = 0; k < framePixels; ++k)
        frame[k] = uint8_t(k % (top + 1u));
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AutoContrastTest,
    testing::Values(
        // 255 micro-frames: a count is a slider step.
        AutoCase{"background3Bright255", frameWith(3, 100, 255), 255, 3, 255},
        AutoCase{"fewHotPixelsIgnored", frameWith(3, 50, 255), 255, 3, 4},
        AutoCase{"spreadCounts", countsUpTo(200), 255, 0, 200},
        // Three micro-frames: a count is 64 slider steps.
        AutoCase{"threeMicroFrames", countsUpTo(3), 3, 0, 192},
        // Counts beyond what the micro-frames allow stop at the slider's end.
        AutoCase{"beyondTheRange", countsUpTo(7), 3, 0, 255},
        // A flat frame keeps its limits one apart, below the top when it must.
        AutoCase{"flat", std::vector<uint8_t>(framePixels, 77), 255, 77, 78},
        AutoCase{"flatOneMicroFrame", std::vector<uint8_t>(framePixels, 1), 1, 128, 129},
        AutoCase{"flatSaturated", std::vector<uint8_t>(framePixels, 255), 255, 254, 255},
        AutoCase{"dark", std::vector<uint8_t>(framePixels, 0), 255, 0, 1},
        AutoCase{"noPixels", {}, 255, 0, 1}),
    [](const testing::TestParamInfo<AutoCase> &info) { return std::string(info.param.name); });

TEST(HistogramBarHeight, LinearOrLogarithmicFractionOfTheLargestBar)
{
    struct Case {
        uint32_t count, largest;
        bool logarithmic;
        double height;
    };
    const Case cases[] = {
        {0, 100, false, 0.0},   {50, 100, false, 0.5}, {100, 100, false, 1.0},
        {0, 100, true, 0.0},    {9, 99, true, 0.5},    {99, 99, true, 1.0},
        // A single pixel beside 65535 others: invisible linearly, not in log.
        {1, 65535, false, 1.0 / 65535}, {1, 65535, true, std::log(2.0) / std::log(65536.0)},
        // No pixels at all, and a count above the largest is a full bar.
        {5, 0, false, 0.0},     {5, 0, true, 0.0},     {200, 100, false, 1.0},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(acquisition::histogramBarHeight(c.count, c.largest, c.logarithmic), c.height)
            << c.count << " of " << c.largest << (c.logarithmic ? " log" : " linear");
}

TEST(FrameRateMeter, FramesPerSecondOverTheLastFrames)
{
    struct Case {
        const char *name;
        std::vector<double> arrivals;
        std::optional<double> rate;
    };
    std::vector<double> tenAtTenPerSecond;
    for (int i = 0; i < 10; ++i)
        tenAtTenPerSecond.push_back(100.0 + 0.1 * i);
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"one", {3.0}, std::nullopt},
        {"fivePerSecond", {0.0, 0.2, 0.4, 0.6}, 5.0},
        {"uneven", {0.0, 0.1, 0.5}, 4.0},
        // Only the last eight count: the slow start is forgotten.
        {"slowThenFast", {0.0, 2.0, 2.1, 2.2, 2.3, 2.4, 2.5, 2.6, 2.7, 2.8}, 10.0},
        {"tenPerSecond", tenAtTenPerSecond, 10.0},
        // A pause of more than five seconds starts the count afresh.
        {"afterAPause", {0.0, 0.5, 10.5, 10.75}, 4.0},
        {"pauseThenOne", {0.0, 0.5, 10.5}, std::nullopt},
        {"clockWentBack", {5.0, 4.0}, std::nullopt},
        {"sameInstant", {1.0, 1.0}, std::nullopt},
    };
    for (const Case &c : cases) {
        acquisition::FrameRateMeter meter;
        for (double t : c.arrivals)
            meter.frameArrived(t);
        ASSERT_EQ(meter.rate().has_value(), c.rate.has_value()) << c.name;
        if (c.rate) {
            EXPECT_NEAR(*meter.rate(), *c.rate, 1e-9) << c.name;
        }
    }

    acquisition::FrameRateMeter meter;
    for (double t : {0.0, 0.2, 0.4})
        meter.frameArrived(t);
    meter.reset();
    EXPECT_FALSE(meter.rate().has_value());
}

} // namespace
