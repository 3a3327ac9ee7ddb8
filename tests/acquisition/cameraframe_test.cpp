// The frame layout and the walk over a received sequence.
#include "cameraframe.h"
#include "testframes.h"

#include <gtest/gtest.h>

#include <tuple>

using acquisition::CameraFrame;
using acquisition::FrameSequence;

namespace {

// A frame is 2048 pixel words per bit of depth plus its header, one word with the soft frame rate
// off and two with it on: 4 bits give 4 * 2048 + 1 = 8193, or 8194.
struct Layout {
    uint32_t bits;
    uint32_t frameWordsOff;
    uint32_t frameWordsOn;
};

class FrameLayoutTest : public testing::TestWithParam<Layout> {};

TEST_P(FrameLayoutTest, LengthsOfEveryBitDepth)
{
    const Layout l = GetParam();
    EXPECT_EQ(acquisition::frameWordsFor(l.bits, false), l.frameWordsOff);
    EXPECT_EQ(acquisition::frameWordsFor(l.bits, true), l.frameWordsOn);
    // These two functions get the length alone, so the words beyond whole blocks of 2048 have to
    // tell the header.
    EXPECT_EQ(acquisition::headerWordsOf(l.frameWordsOff), 1u);
    EXPECT_EQ(acquisition::headerWordsOf(l.frameWordsOn), 2u);
    EXPECT_EQ(acquisition::bitsPerPixelOf(l.frameWordsOff), l.bits);
    EXPECT_EQ(acquisition::bitsPerPixelOf(l.frameWordsOn), l.bits);
}

INSTANTIATE_TEST_SUITE_P(Depths, FrameLayoutTest,
                         testing::Values(Layout{1, 2049, 2050}, Layout{2, 4097, 4098},
                                         Layout{4, 8193, 8194}, Layout{8, 16385, 16386},
                                         Layout{16, 32769, 32770}));

// 2048 and 16384 leave no room for a header, 2051 and 16387 would need three header words, 1 and 2
// hold no pixels, and 65537 = 32 * 2048 + 1 would mean 32 bits per pixel.
TEST(FrameLayout, LengthsNoDepthGivesHaveNoBitDepth)
{
    for (uint32_t words : {0u, 1u, 2u, 2048u, 2051u, 3000u, 16384u, 16387u, 65537u})
        EXPECT_EQ(acquisition::bitsPerPixelOf(words), 0u) << words;
}

// Frames (bits, soft frame rate) cut at every kind of length: whole frames
// only, a partial frame after them, and the trailing word.
class FrameWalkTest : public testing::TestWithParam<std::tuple<uint32_t, bool>> {};

TEST_P(FrameWalkTest, HeaderAndPixelsOfEveryWholeFrame)
{
    const auto [bits, softRate] = GetParam();
    const uint32_t frameWords = acquisition::frameWordsFor(bits, softRate);
    const uint32_t frames = 3;
    const auto words = testframes::makeSequence(bits, softRate, frames, 1);
    const FrameSequence sequence(words.data(), int64_t(words.size()), frameWords);
    // An ASSERT, since the loop asks for each of these frames by index.
    ASSERT_EQ(sequence.count(), frames);
    for (uint32_t f = 0; f < frames; ++f) {
        const CameraFrame frame = sequence.frame(f);
        EXPECT_EQ(frame.frameNumber(), testframes::frameNumberOf(f));
        EXPECT_EQ(frame.hasWaitCycles(), softRate);
        if (softRate) {
            EXPECT_EQ(frame.waitCycles(), testframes::waitCyclesOf(f));
        }
        EXPECT_EQ(frame.bitsPerPixel(), bits);
        const auto pixels = testframes::packPixels(testframes::framePixelValues(f, bits), bits);
        // The sizes must agree before memcmp, which could otherwise read past the shorter one.
        ASSERT_EQ(frame.pixelByteCount(), pixels.size());
        EXPECT_EQ(0, std::memcmp(frame.pixelBytes(), pixels.data(), pixels.size())) << "frame " << f;
        // The pixels are a view into the received words, not a copy: at 1 bit with the soft rate,
        // those of frame 2 begin at word 2 * 2050 + 2 = 4102.
        EXPECT_EQ(frame.pixelBytes(),
                  reinterpret_cast<const uint8_t *>(words.data() + f * frameWords + (softRate ? 2 : 1)));
    }
}

TEST_P(FrameWalkTest, StreamCutShortGivesTheWholeFramesOnly)
{
    const auto [bits, softRate] = GetParam();
    const uint32_t frameWords = acquisition::frameWordsFor(bits, softRate);
    const std::vector<uint32_t> buffer(size_t(4) * frameWords + 1);
    struct Cut {
        int64_t received;
        size_t frames;
    };
    // A frame counts once its last word is there: at 1 bit without the soft rate, 4 * 2049 - 1 =
    // 8195 words give 3 frames. A negative word count gives none.
    for (const Cut cut : {Cut{0, 0}, Cut{1, 0}, Cut{frameWords - 1, 0}, Cut{frameWords, 1},
                          Cut{frameWords + 1, 1}, Cut{2 * int64_t(frameWords) + frameWords / 2, 2},
                          Cut{4 * int64_t(frameWords) - 1, 3}, Cut{4 * int64_t(frameWords), 4},
                          Cut{4 * int64_t(frameWords) + 1, 4}, Cut{-1, 0}})
        EXPECT_EQ(FrameSequence(buffer.data(), cut.received, frameWords).count(), cut.frames)
            << "received " << cut.received;
}

INSTANTIATE_TEST_SUITE_P(DepthsAndRates, FrameWalkTest,
                         testing::Combine(testing::Values(1u, 2u, 4u, 8u, 16u), testing::Bool()));

// Plain division would find 100 frames of 100 words here, and a length of 0 cannot be divided by
// at all.
TEST(FrameWalk, FrameLengthOfNoBitDepthWalksNothing)
{
    const std::vector<uint32_t> buffer(10000);
    EXPECT_EQ(FrameSequence(buffer.data(), 10000, 0).count(), 0u);
    EXPECT_EQ(FrameSequence(buffer.data(), 10000, 100).count(), 0u);
}

} // namespace
