// The preview's grey-level stretch, its mean and the frame-number check.
#include "clockstatus.h"
#include "previewcontrast.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Pins the arithmetic between a raw 8-bit preview frame and what is shown of it. The micro-frame
// count gives a scale, contrastTable combines that scale with lo and hi into a lookup from raw to
// shown grey, and applyContrast runs the pixels through the table and returns their sum.
// previewMean and generalText turn that sum into the displayed mean. The frame-number check stands
// apart and carries its state only in the next expected number handed back to the caller.
TEST(PreviewContrast, MicroFramesAreCappedAtWhatAnEightBitPixelHolds)
{
    struct Case {
        uint32_t uFrameCount, microFrames, scale;
    };
    // The scales equal 256 / (microFrames + 1) in whole numbers: 2 gives 256 / 3 = 85 and 255
    // gives 1. Counts above 255 stay at 255, which keeps the scale from falling to 0.
    const Case cases[] = {{1, 1, 128},   {2, 2, 85},      {3, 3, 64},       {7, 7, 32},
                          {15, 15, 16},  {255, 255, 1},   {256, 255, 1},    {1000, 255, 1},
                          {1000000, 255, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(acquisition::previewMicroFrames(c.uFrameCount), c.microFrames) << c.uFrameCount;
        EXPECT_EQ(acquisition::previewScale(acquisition::previewMicroFrames(c.uFrameCount)), c.scale) << c.uFrameCount;
    }
}

// lo and hi bound the value after scaling, not the raw one: with 3 micro-frames raw 2 is already 2
// × 64 = 128.
struct Mapping {
    uint32_t microFrames;
    int lo, hi;
    std::vector<std::pair<int, int>> rawToShown;
};

class ContrastTableTest : public testing::TestWithParam<Mapping> {};

TEST_P(ContrastTableTest, RawValuesShowAsTheStretchSays)
{
    const Mapping m = GetParam();
    const acquisition::ContrastTable table = acquisition::contrastTable(m.microFrames, m.lo, m.hi);
    for (const auto &[raw, shown] : m.rawToShown)
        EXPECT_EQ(table[raw], shown) << "raw " << raw;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContrastTableTest,
    testing::Values(
        // One micro-frame, full range: a count of one is half grey.
        Mapping{1, 0, 255, {{0, 0}, {1, 128}, {2, 255}, {255, 255}}},
        // Scale 1, gain 5.1.
        Mapping{255, 50, 100, {{0, 0}, {49, 0}, {50, 0}, {60, 51}, {80, 153}, {100, 255}, {101, 255}, {255, 255}}},
        // Full range at scale 1 is the identity.
        Mapping{255, 0, 255, {{0, 0}, {1, 1}, {127, 127}, {254, 254}, {255, 255}}},
        // Sliders crossed or equal: a threshold at lo, on the scaled value.
        Mapping{255, 100, 100, {{99, 0}, {100, 0}, {101, 255}, {255, 255}}},
        Mapping{255, 200, 10, {{0, 0}, {200, 0}, {201, 255}}},
        Mapping{3, 128, 128, {{2, 0}, {3, 255}}},
        // Rounding half up: scale 85, lo 0, hi 254 -> gain 255/254.
        Mapping{2, 0, 254, {{1, 85}, {2, 171}, {3, 255}}},
        // Scale 16 with a raised floor: (16 r - 40) × 255 / 215.
        Mapping{15, 40, 255, {{2, 0}, {3, 9}, {10, 142}, {15, 237}, {16, 255}}}));

TEST(PreviewContrast, MappingIsInPlaceAndTheSumIsOfTheShownValues)
{
    std::vector<uint8_t> pixels(65536);
    uint64_t expectedSum = 0;
    const acquisition::ContrastTable table = acquisition::contrastTable(255, 50, 100);
    // 7 is odd, so each aligned run of 256 pixels holds every byte value once and the whole table
    // is exercised.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 7 + (i >> 9));
    // The expected bytes are worked out before applyContrast runs, because it overwrites the raw
    // pixels.
    std::vector<uint8_t> expected(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        expected[i] = table[pixels[i]];
        expectedSum += expected[i];
    }
    const uint32_t sum = acquisition::applyContrast(pixels.data(), pixels.size(), table);
    EXPECT_EQ(pixels, expected);
    EXPECT_EQ(sum, expectedSum);
}

TEST(PreviewContrast, AllWhiteFrameSumsWithoutOverflow)
{
    std::vector<uint8_t> pixels(65536, 255);
    const uint32_t sum = acquisition::applyContrast(pixels.data(), pixels.size(), acquisition::contrastTable(255, 0, 255));
    // The largest possible sum for 65536 pixels is 16711680, which fits easily in 32 bits.
    EXPECT_EQ(sum, 65536u * 255u);
    EXPECT_EQ(acquisition::generalText(acquisition::previewMean(sum)), "255");
}

TEST(PreviewContrast, MeanText)
{
    // The mean is the sum over 65536 pixels, so half of 65536 on top of 127 full levels gives
    // 127.5. Text keeps six significant digits.
    EXPECT_EQ(acquisition::generalText(acquisition::previewMean(65536 * 127 + 32768)), "127.5");
    EXPECT_EQ(acquisition::generalText(100.0 / 3), "33.3333");
    EXPECT_EQ(acquisition::generalText(acquisition::previewMean(0)), "0");
    EXPECT_EQ(acquisition::generalText(acquisition::previewMean(1)), "1.52588e-05");
}

TEST(PreviewContrast, LabelText)
{
    EXPECT_EQ(acquisition::contrastLabelText(0, 255), "0 : 255");
    EXPECT_EQ(acquisition::contrastLabelText(50, 7), "50 : 7");
}

TEST(PreviewFrameNumber, ChecksAgainstTheExpectedNumber)
{
    struct Case {
        uint32_t expected, got;
        bool unexpected;
        uint32_t next;
    };
    // The next number follows from the one received, not the one expected, so a single gap is
    // reported once: after 12400 comes 12401.
    const Case cases[] = {
        {0, 12345, false, 12346},              // first frame since start: nothing expected
        {12346, 12346, false, 12347},
        {12346, 12400, true, 12401},           // frames taken by a recording in between
        {12346, 12000, true, 12001},
        {0xFFFFFFFF, 0xFFFFFFFF, false, 0},    // wraps
        {5, 0, true, 1},
    };
    for (const Case &c : cases) {
        const acquisition::FrameNumberCheck check = acquisition::checkPreviewFrameNumber(c.expected, c.got);
        EXPECT_EQ(check.unexpected, c.unexpected) << c.expected << " " << c.got;
        EXPECT_EQ(check.nextExpected, c.next) << c.expected << " " << c.got;
    }
    // 4000000000 lies above the signed 32-bit range, so printing it through a signed type would
    // show a negative number.
    EXPECT_EQ(acquisition::unexpectedFrameLines(4000000000u, 17),
              "Unexpected frame number.\nGot: 4000000000, expected: 17\n");
}

} // namespace
