// The frame numbers of a recording: where they first fail to run on by one,
// over a whole sequence and over runs that arrive one after the other, and
// the words the operator reads about it.
#include "framenumbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

const uint32_t frameWords = acquisition::frameWordsFor(8, false);

// 8-bit frames carrying `numbers`, and the trailing word.
std::vector<uint32_t> numberedFrames(const std::vector<uint32_t> &numbers)
{
    std::vector<uint32_t> out(numbers.size() * frameWords + 1);
    for (size_t f = 0; f < numbers.size(); ++f) {
        out[f * frameWords] = numbers[f];
        for (uint32_t k = 1; k < frameWords; ++k)
            out[f * frameWords + k] = uint32_t(f) * 7919u + k;
    }
    out.back() = 0xFEEDu;
    return out;
}

acquisition::FrameSequence sequenceOf(const std::vector<uint32_t> &words, size_t first, size_t frames)
{
    return acquisition::FrameSequence(words.data() + first * frameWords, int64_t(frames * frameWords), frameWords);
}

TEST(FrameNumbers, FirstPlaceThatDoesNotRunOnByOne)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> numbers;
        std::optional<acquisition::FrameNumberBreak> found; // after, number, next, breaks
    };
    const Case cases[] = {
        {"no frame", {}, std::nullopt},
        {"one frame", {7}, std::nullopt},
        {"in order", {7, 8, 9, 10}, std::nullopt},
        {"through the wrap of the counter", {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}, std::nullopt},
        {"a jump", {117, 134678021, 134678022}, acquisition::FrameNumberBreak{1, 117, 134678021, 1}},
        {"a repeat", {5, 6, 6, 7}, acquisition::FrameNumberBreak{2, 6, 6, 1}},
        {"going back", {5, 6, 7, 3, 4}, acquisition::FrameNumberBreak{3, 7, 3, 1}},
        {"a frame missing at the end", {1, 2, 3, 5}, acquisition::FrameNumberBreak{3, 3, 5, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> words = numberedFrames(c.numbers);
        const auto b = acquisition::frameNumberBreak(sequenceOf(words, 0, c.numbers.size()));
        ASSERT_EQ(b.has_value(), c.found.has_value());
        if (!b)
            continue;
        EXPECT_EQ(b->after, c.found->after);
        EXPECT_EQ(b->number, c.found->number);
        EXPECT_EQ(b->next, c.found->next);
        EXPECT_EQ(b->breaks, c.found->breaks);
    }
}

TEST(FrameNumbers, RunsCountAsOneSequence)
{
    std::vector<uint32_t> numbers{10, 11, 12, 13, 99, 15};
    const std::vector<uint32_t> all = numberedFrames(numbers); // the fifth frame's number jumps
    acquisition::FrameNumberWatch watch;
    // Runs of two frames: the break sits inside the third run, the join of
    // the runs is checked too.
    for (size_t f = 0; f < 6; f += 2)
        watch.add(sequenceOf(all, f, 2));
    const auto b = watch.result();
    const auto whole = acquisition::frameNumberBreak(sequenceOf(all, 0, 6));
    ASSERT_TRUE(b && whole);
    EXPECT_EQ(b->after, whole->after);
    EXPECT_EQ(b->after, 4u);
    EXPECT_EQ(b->number, 13u);
    EXPECT_EQ(b->next, 99u);
    EXPECT_EQ(b->breaks, 2u); // 13 → 99, 99 → 15

    // A break that falls exactly between two runs.
    const std::vector<uint32_t> joined = numberedFrames({1, 2, 4, 5});
    acquisition::FrameNumberWatch atJoin;
    atJoin.add(sequenceOf(joined, 0, 2));
    atJoin.add(sequenceOf(joined, 2, 2));
    ASSERT_TRUE(atJoin.result());
    EXPECT_EQ(atJoin.result()->after, 2u);
    EXPECT_EQ(atJoin.result()->next, 4u);

    acquisition::FrameNumberWatch clean;
    const std::vector<uint32_t> good = numberedFrames({7, 8, 9, 10});
    clean.add(sequenceOf(good, 0, 2));
    clean.add(sequenceOf(good, 2, 2));
    EXPECT_FALSE(clean.result());
}

TEST(FrameNumbers, TextSaysHowAndWhere)
{
    struct Case {
        acquisition::FrameNumberBreak b;
        const char *text;
    };
    const Case cases[] = {
        {{1, 117, 134678021, 1}, "frame numbers jump after frame 1 (117, then 134678021)"},
        {{2, 6, 6, 1}, "frame numbers repeat after frame 2 (6, then 6)"},
        {{3, 7, 3, 1}, "frame numbers go back after frame 3 (7, then 3)"},
        {{4, 13, 99, 2}, "frame numbers jump after frame 4 (13, then 99), 2 places in all"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(acquisition::frameNumberBreakText(c.b), c.text);
}

} // namespace
