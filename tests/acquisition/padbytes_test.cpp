// Pad-bytes expansion of 1, 2 and 4-bit frames.
#include "padbytes.h"
#include "testframes.h"

#include <gtest/gtest.h>

namespace {

class PadBytesTest : public testing::TestWithParam<uint32_t> {};

TEST_P(PadBytesTest, EveryPixelBecomesItsValueInTheHighBits)
{
    const uint32_t bits = GetParam();
    for (uint32_t frame : {0u, 5u}) {
        const auto values = testframes::framePixelValues(frame, bits);
        const auto packed = testframes::packPixels(values, bits);
        std::vector<uint8_t> out(acq::expandedFrameBytes + 16, 0x5A);
        acq::expandPadBytes(packed.data(), bits, out.data());
        for (uint32_t k = 0; k < 65536; ++k)
            ASSERT_EQ(out[k], values[k] << (8 - bits)) << "pixel " << k << " at " << bits << " bits";
        // Nothing beyond the frame's 65536 bytes is touched.
        for (size_t i = acq::expandedFrameBytes; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0x5A);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, PadBytesTest, testing::Values(1u, 2u, 4u));

TEST(PadBytes, ValuesOfOnePackedByte)
{
    struct Case {
        uint32_t bits;
        uint8_t packed;
        std::vector<uint8_t> expanded;
    };
    const Case cases[] = {
        {1, 0xB2, {0, 128, 0, 0, 128, 128, 0, 128}},
        {2, 0xE4, {0, 64, 128, 192}},
        {4, 0x3F, {240, 48}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> out(c.expanded.size());
        acq::expandPadBytes(&c.packed, 1, c.bits, out.data());
        EXPECT_EQ(out, c.expanded) << c.bits << " bits";
    }
}

TEST(PadBytes, AppliesOnlyBelowEightBits)
{
    EXPECT_TRUE(acq::padBytesApply(1));
    EXPECT_TRUE(acq::padBytesApply(2));
    EXPECT_TRUE(acq::padBytesApply(4));
    EXPECT_FALSE(acq::padBytesApply(8));
    EXPECT_FALSE(acq::padBytesApply(16));
}

} // namespace
