// The status reply, the reference table, the phase average and the USB
// controller's words, as the operator sees them.
#include "clockstatus.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>

namespace {

struct MessageCase {
    uint32_t status;
    bool useExt;
    const char *text; // nullptr: the status bar is left alone
    int timeoutMs;
};

class ClockMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(ClockMessageTest, FirstMatchingRule)
{
    const MessageCase c = GetParam();
    const auto message = acquisition::clockStatusMessage(c.status, c.useExt);
    if (!c.text) {
        // The text is streamed only when the expectation fails, which is when there is a message
        // to dereference.
        EXPECT_FALSE(message) << std::hex << c.status << " gave " << message->text;
        return;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, c.text);
    EXPECT_EQ(message->timeoutMs, c.timeoutMs);
}

// A lock is announced only when it differs from useExt: 0x8F gives a message while useExt is false
// and none once it is true, and 0x88 the reverse. The cases with 0x80 clear are the ones reported
// as not programmed, even with the limit bit 0x20000000 set.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClockMessageTest,
    testing::Values(
        MessageCase{0x0000008F, false, "Clock locked to external reference.", 0},
        MessageCase{0x0000008F, true, nullptr, 0},
        MessageCase{0x00000088, true, "Clock locked to internal reference.", 0},
        MessageCase{0x00000088, false, nullptr, 0},
        // Not programmed wins over everything else.
        MessageCase{0x0000000F, false, "Clock not programmed.", 0},
        MessageCase{0x2000000F, true, "Clock not programmed.", 0},
        MessageCase{0x00000000, false, "Clock not programmed.", 0},
        // The limit wins over the lock messages, for 3 s.
        MessageCase{0x200000A0, false, "Phase shift limit reached.", 3000},
        MessageCase{0x2000008F, false, "Phase shift limit reached.", 3000},
        // Locked flag without bit 0 but with useExt unchecked, and no lock at all.
        MessageCase{0x00000089, false, "Clock locked to external reference.", 0},
        MessageCase{0x00000081, false, nullptr, 0},
        MessageCase{0x00000080, true, nullptr, 0}));

// All four low bits have to be set: 0x8E lacks bit 0, 0x87 lacks bit 3, and 0x89 lacks bits 1 and
// 2. Higher bits do not spoil the match.
TEST(ClockStatus, UseExtFollowsALockToTheExternalInput)
{
    EXPECT_TRUE(acquisition::externalLocked(0x8F));
    EXPECT_TRUE(acquisition::externalLocked(0xFFFFFFFF));
    EXPECT_FALSE(acquisition::externalLocked(0x8E));
    EXPECT_FALSE(acquisition::externalLocked(0x87));
    EXPECT_FALSE(acquisition::externalLocked(0x89));
}

// The count is in kHz and the text in MHz, with three decimals. The largest value keeps all ten
// digits, more than a float could hold.
TEST(ClockStatus, ExternalFrequencyText)
{
    EXPECT_EQ(acquisition::extFreqText(80000), "80.000");
    EXPECT_EQ(acquisition::extFreqText(0), "0.000");
    EXPECT_EQ(acquisition::extFreqText(66667), "66.667");
    EXPECT_EQ(acquisition::extFreqText(0xFFFFFFFF), "4294967.295");
}

// The frequency is turned from kHz into Hz, which for 0xFFFFFFFF no longer fits 32 bits, and shows
// six significant digits. External and Locked are judged separately: 0xFFFFFFF8 is locked but not
// external.
TEST(ClockStatus, VerboseLines)
{
    EXPECT_EQ(acquisition::verboseStatusLines(80000, 0x8F),
              "External frequency: 8e+07 Hz\nStatus: 0x0000008f\nExternal: yes\nLocked: yes\n");
    EXPECT_EQ(acquisition::verboseStatusLines(12345, 0x20000086),
              "External frequency: 1.2345e+07 Hz\nStatus: 0x20000086\nExternal: no\nLocked: no\n");
    EXPECT_EQ(acquisition::verboseStatusLines(0xFFFFFFFF, 0xFFFFFFF8),
              "External frequency: 4.29497e+12 Hz\nStatus: 0xfffffff8\nExternal: no\nLocked: yes\n");
}

// No prefix and no padding, unlike the status line above, which is filled to eight digits.
TEST(ClockStatus, HexText)
{
    EXPECT_EQ(acquisition::hexText(0), "0");
    EXPECT_EQ(acquisition::hexText(0x5F3A0B1C), "5f3a0b1c");
    EXPECT_EQ(acquisition::hexText(0x00000ABC), "abc");
}

// The average is the 32-bit sum of the eight samples divided by 2048, so eight times 256 gives 1
// and a single count 1 / 2048 = 0.000488281.
TEST(ClockStatus, PhaseAverage)
{
    struct Case {
        uint32_t samples[8];
        const char *text;
    };
    const Case cases[] = {
        {{256, 256, 256, 256, 256, 256, 256, 256}, "1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "0.000488281"},
        // The sum passes 2^32 and wraps before the division: 2^32 + 2048 -> 1.
        {{0x80000000u, 0x80000000u, 2048, 0, 0, 0, 0, 0}, "1"},
        {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
          0xFFFFFFFFu, 0xFFFFFFFFu},
         "2.09715e+06"}, // 2^32 - 8
    };
    for (const Case &c : cases)
        EXPECT_EQ(acquisition::generalText(acquisition::tdcAverage(c.samples)), c.text);
}

// The period comes from the table and not from the rounded label: "33 MHz" has 33.333 ns, where
// 1000 / 33 would give 30.303.
TEST(ClockStatus, InternalReferenceTable)
{
    struct Row {
        int index;
        const char *item;
        const char *period;
    };
    const Row rows[] = {
        {0, "20 MHz", "50"},     {1, "25 MHz", "40"},     {2, "33 MHz", "33.333"}, {3, "40 MHz", "25"},
        {4, "50 MHz", "20"},     {5, "66 MHz", "16.666"}, {6, "80 MHz", "12.5"},   {7, "100 MHz", "10"},
    };
    for (const Row &r : rows) {
        const auto ref = acquisition::internalReference(r.index);
        ASSERT_TRUE(ref) << r.index;
        EXPECT_STREQ(ref->itemText, r.item);
        EXPECT_EQ(acquisition::generalText(ref->periodNs), r.period);
    }
    // The last value is the smallest int, written as a difference because 2147483648 does not fit
    // an int.
    for (int outside : {-1, 8, 100, -2147483647 - 1})
        EXPECT_FALSE(acquisition::internalReference(outside)) << outside;
}

// Bit 29 alone decides, the same bit that brings up the phase limit message.
TEST(ClockStatus, FineStepAcceptedUnlessAtTheLimit)
{
    EXPECT_TRUE(acquisition::fineStepAccepted(0));          // no reply at all
    EXPECT_TRUE(acquisition::fineStepAccepted(0xDFFFFFFF)); // everything but the limit
    EXPECT_FALSE(acquisition::fineStepAccepted(0x20000000));
    EXPECT_FALSE(acquisition::fineStepAccepted(0x2000008F));
}

} // namespace

namespace {

// A desktop set to a language that writes decimal commas and groups digits.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character's value 3 is the group size; with the default empty grouping the separator
    // would never appear.
    std::string do_grouping() const override { return "\3"; }
};

TEST(ClockStatus, NumbersDoNotFollowTheDesktopLanguage)
{
    // The new locale owns the facet and deletes it. Streams created from here on start with this
    // locale unless given another.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    const std::string freq = acquisition::extFreqText(80000);
    const std::string period = acquisition::generalText(16.666);
    const std::string lines = acquisition::verboseStatusLines(12345, 0x8F);
    // The old locale is back before the checks, so a failed one cannot leave the comma locale to
    // later tests.
    std::locale::global(previous);
    EXPECT_EQ(freq, "80.000");
    EXPECT_EQ(period, "16.666");
    // The first 34 characters are the whole frequency line with its line end.
    EXPECT_EQ(lines.substr(0, 34), "External frequency: 1.2345e+07 Hz\n");
}

} // namespace
