// Segment counts, frame period, frame time-out and frame length.
#include "frametiming.h"

#include <gtest/gtest.h>

using namespace settings;

namespace {

struct SegmentCase {
    int intFreq;
    int numPeriods;
    int segments;
};

TEST(SegmentCount, FollowsReferencePeriodAndPeriodCount)
{
    const SegmentCase cases[] = {
        {0, 1, 10}, {1, 1, 8},  {2, 1, 6},  {2, 2, 12}, {3, 2, 10}, {4, 1, 4},  {4, 3, 12},
        {5, 4, 12}, {7, 1, 2},  {7, 7, 14},
        // 80 MHz: 2.5 segments per period, odd counts rounded up to even.
        {6, 1, 5},  {6, 2, 5},  {6, 3, 10}, {6, 4, 10},
        // No reference selected.
        {-1, 1, 0}, {8, 1, 0},
    };
    for (const SegmentCase &c : cases)
        EXPECT_EQ(segmentCount(c.intFreq, c.numPeriods), c.segments)
            << "intFreq " << c.intFreq << ", numPeriods " << c.numPeriods;
}

TEST(SegmentCount, LargestPeriodCountKeepsPatternWithin14Segments)
{
    const int largest[] = {1, 1, 2, 2, 3, 4, 4, 7};
    for (int index = 0; index < referenceFrequencies; ++index) {
        EXPECT_EQ(maxPeriods(index), largest[index]) << "intFreq " << index;
        EXPECT_LE(segmentCount(index, maxPeriods(index)), 14) << "intFreq " << index;
    }
    EXPECT_EQ(maxPeriods(-1), 0);
    EXPECT_EQ(maxPeriods(8), 0);
}

struct PeriodCase {
    const char *what;
    FrameTimingInput in;
    uint64_t ticks;
    int32_t timeoutMs;
};

TEST(FramePeriod, TicksAndTimeout)
{
    FrameTimingInput defaults;
    defaults.microFrames = 255;
    defaults.gateLength = 170;
    defaults.repetitions = 1;

    FrameTimingInput rolling = defaults;
    rolling.rolling = true;
    FrameTimingInput reset = defaults;
    reset.resetBeforeFrame = true;
    FrameTimingInput shortest{1, 0, 0, false, false, 2, 1};
    FrameTimingInput oddGate{1, 0, 0, false, false, 3, 1};
    FrameTimingInput delays{2, 100, 1000, false, false, 10, 20};
    FrameTimingInput longest{1000000, 1000000, 1000000, true, false, 200000, 1};
    FrameTimingInput rollingLong = longest;
    rollingLong.rolling = true;

    const PeriodCase cases[] = {
        {"form defaults", defaults, 152235, 1},
        {"rolling shutter drops the gate term", rolling, 255 * 512, 1},
        {"reset before frame", reset, 152235 + 512, 1},
        {"shortest frame", shortest, 513, 0},
        {"gate steps halved with truncation", oddGate, 513, 0},
        {"delays", delays, 2 * (100 + 512 + 100) + 1000, 0},
        {"largest values", longest, 1000000ull * (1000000 + 512 + 100000) + 1000000 + 512, 11005130},
        {"largest values, rolling", rollingLong, 1000000ull * (1000000 + 512) + 1000000 + 512, 10005130},
    };
    for (const PeriodCase &c : cases) {
        EXPECT_EQ(framePeriodTicks(c.in), c.ticks) << c.what;
        EXPECT_EQ(frameTimeoutMs(c.in), c.timeoutMs) << c.what;
    }
}

// The camera takes its counts and delays as unsigned 32-bit words: a field
// that holds a negative number is a count near 2^32 to the camera, and the
// time it takes is long, not a short time-out that would cut the recording.
TEST(FramePeriod, CountsNear32BitsGiveLongTimeOuts)
{
    FrameTimingInput wraps{-1, 0, 0, false, false, 2, 1};
    FrameTimingInput largest{-1, -1, -1, true, false, -1, -1};
    EXPECT_EQ(framePeriodTicks(wraps), 4294967295ull * 513);
    EXPECT_EQ(frameTimeoutMs(wraps), int32_t(4294967295ull * 513 / 100000));
    EXPECT_EQ(framePeriodTicks(largest), UINT64_MAX);
    EXPECT_EQ(frameTimeoutMs(largest), INT32_MAX);
}

TEST(FrameWords, PixelsAndHeaderWords)
{
    const int32_t withoutSoftRate[] = {2049, 4097, 8193, 16385, 32769};
    const int32_t withSoftRate[] = {2050, 4098, 8194, 16386, 32770};
    for (int i = 0; i < bitDepths; ++i) {
        EXPECT_EQ(frameWords(i, false), withoutSoftRate[i]) << "bitsPerPixel index " << i;
        EXPECT_EQ(frameWords(i, true), withSoftRate[i]) << "bitsPerPixel index " << i;
        // The frame size shown in MB is the same frame, bit for bit.
        EXPECT_EQ(frameBits(i, false), uint64_t(withoutSoftRate[i]) * 32) << "bitsPerPixel index " << i;
        EXPECT_EQ(frameBits(i, true), uint64_t(withSoftRate[i]) * 32) << "bitsPerPixel index " << i;
    }
    EXPECT_DOUBLE_EQ(frameMegabytes(3, false), 524320.0 / 8388608.0);
}

} // namespace
