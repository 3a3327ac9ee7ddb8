// Pad-bytes expansion of 1, 2 and 4-bit frames.
#include "padbytes.h"
#include "testframes.h"

#include <gtest/gtest.h>

namespace {

// Checks the expansion of packed 1, 2 and 4-bit pixels to one byte each, with the depth as the
// test parameter. Whole frames are compared with values computed by shifting, and every path the
// processor offers is compared with the table path. A few bytes worked out by hand fix the order
// of pixels within a byte.
class PadBytesTest : public testing::TestWithParam<uint32_t> {};

TEST_P(PadBytesTest, EveryPixelBecomesItsValueInTheHighBits)
{
    const uint32_t bits = GetParam();
    for (uint32_t frame : {0u, 5u}) {
        const auto values = testframes::framePixelValues(frame, bits);
        const auto packed = testframes::packPixels(values, bits);
        // The 16 spare bytes catch a write past the end. 0x5A has bits set in its low half, so no
        // expanded value can equal it.
        std::vector<uint8_t> out(acquisition::expandedFrameBytes + 16, 0x5A);
        acquisition::expandPadBytes(packed.data(), bits, out.data());
        for (uint32_t k = 0; k < 65536; ++k)
            ASSERT_EQ(out[k], values[k] << (8 - bits)) << "pixel " << k << " at " << bits << " bits";
        // Nothing beyond the frame's 65536 bytes is touched.
        for (size_t i = acquisition::expandedFrameBytes; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0x5A);
    }
}

// Every way this processor can run gives the table's bytes, for lengths that
// leave every remainder after the vectors and for every byte value.
TEST_P(PadBytesTest, EveryPathGivesTheTablesBytes)
{
    const uint32_t bits = GetParam();
    std::vector<uint8_t> packed(300);
    // 151 is odd, so the first 256 steps meet each byte value once; the other 44 repeat some.
    for (size_t i = 0; i < packed.size(); ++i)
        packed[i] = uint8_t(i * 151 + 7); // every value within 256 bytes
    const size_t perByte = 8 / bits;
    for (acquisition::PadBytesPath path : acquisition::padBytesPaths()) {
        for (size_t length : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(15), size_t(16), size_t(31),
                              size_t(32), size_t(33), size_t(63), size_t(64), size_t(100), size_t(300)}) {
            // The eight guard bytes are part of the comparison, so an overrun by a path fails too.
            // At length 0 nothing but guard bytes is compared.
            std::vector<uint8_t> want(length * perByte + 8, 0x5A), got(length * perByte + 8, 0x5A);
            acquisition::expandPadBytesVia(acquisition::PadBytesPath::Table, packed.data(), length, bits, want.data());
            acquisition::expandPadBytesVia(path, packed.data(), length, bits, got.data());
            ASSERT_EQ(got, want) << "path " << int(path) << ", " << length << " bytes at " << bits << " bits";
        }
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
    // The lowest bits are the first pixel. 0xE4 is 11 10 01 00, read from the right as 0, 1, 2, 3
    // and shifted up by 6 to 0, 64, 128, 192.
    const Case cases[] = {
        {1, 0xB2, {0, 128, 0, 0, 128, 128, 0, 128}},
        {2, 0xE4, {0, 64, 128, 192}},
        {4, 0x3F, {240, 48}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> out(c.expanded.size());
        acquisition::expandPadBytes(&c.packed, 1, c.bits, out.data());
        EXPECT_EQ(out, c.expanded) << c.bits << " bits";
    }
}

TEST(PadBytes, AppliesOnlyBelowEightBits)
{
    // From 8 bits on a pixel already fills whole bytes, so there is nothing to expand.
    EXPECT_TRUE(acquisition::padBytesApply(1));
    EXPECT_TRUE(acquisition::padBytesApply(2));
    EXPECT_TRUE(acquisition::padBytesApply(4));
    EXPECT_FALSE(acquisition::padBytesApply(8));
    EXPECT_FALSE(acquisition::padBytesApply(16));
}

} // namespace
