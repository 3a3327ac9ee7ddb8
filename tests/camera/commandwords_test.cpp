// The command words, checked against the camera's word tables written out by hand.
#include "commandwords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace camera {

// Found by argument-dependent lookup: in Command's own namespace.
void PrintTo(const Command &command, std::ostream *out)
{
    // The longest text is 10 digits, the four characters of ": 0x", 8 hex digits and the
    // terminating zero, 23 bytes in all, so 32 is enough and snprintf never cuts it.
    char text[32];
    std::snprintf(text, sizeof text, "%u: 0x%08X", static_cast<unsigned>(command.target), command.word);
    *out << text;
}

} // namespace camera

namespace {

using namespace camera;

// One-letter names keep the expected lists below readable as tables of target and 32-bit word.
constexpr CommandTarget C = CommandTarget::Clock;
constexpr CommandTarget G = CommandTarget::Gating;
constexpr CommandTarget R = CommandTarget::Readout;

// The name is free text with spaces and brackets, which gtest does not allow in a test name. It is
// therefore only printed on a failure, while the test itself is called "case" plus its index. The
// actual words are computed while the parameters are generated, before the test body runs.
struct WordsCase {
    std::string name;
    Commands actual;
    Commands expected;
};

// Without this overload gtest would print the parameter as a dump of its raw bytes.
void PrintTo(const WordsCase &c, std::ostream *out)
{
    *out << c.name;
}

class OperationWords : public testing::TestWithParam<WordsCase> {};

TEST_P(OperationWords, AreThePartsWordsInOrder)
{
    // Compares the two lists as wholes, so a missing, extra or swapped command fails as well as a
    // wrong target or a wrong bit.
    EXPECT_EQ(GetParam().actual, GetParam().expected);
}

// Only the spadoff pair of setPatternTiming: words 5 and 6 after the mode
// selection (2 words), period and repeats.
Commands spadoffPair(PatternWord spadoff)
{
    // The other arguments are zero because their words are thrown away. The indices count from
    // zero, and at() throws if the list ever becomes shorter instead of reading past it.
    const Commands all = commandwords::setPatternTiming(0, 0, spadoff, 0, 0);
    return {all.at(4), all.at(5)};
}

// Several cases show how a wide value is split, high part first in a 0xE word. The micro frame
// count 0x12345678 gives 0xE0000012 and then 0x40345678, 8 and 24 bits; a pattern splits after 28
// bits, so 0x10000002 gives 0xE0000001 and 0x80000002. In setWindow(10, 5) the last word holds 5 -
// 10 = -5, which is 0xFB in 8 bits. fineShiftUp(1024) must wrap, since 1024 is 0x400, the very bit
// that marks a downward shift in 0x40010405.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, OperationWords,
    testing::Values(
        WordsCase{"setWindow(0, 127)", commandwords::setWindow(0, 127),
                  {{R, 0xE000007F}, {R, 0x90000000}, {R, 0xE0000FFE}, {R, 0xC000007F}}},
        WordsCase{"setWindow(10, 5): height wraps in 8 bits", commandwords::setWindow(10, 5),
                  {{R, 0xE0000005}, {R, 0x9000000A}, {R, 0xE0000FFE}, {R, 0xC00000FB}}},
        WordsCase{"setMicroFrameCount(0x12345678)", commandwords::setMicroFrameCount(0x12345678),
                  {{R, 0xE0000012}, {R, 0x40345678}}},
        WordsCase{"setBitDepth(3) is sent as 4", commandwords::setBitDepth(3),
                  {{R, 0xE0000FEF}, {R, 0x30000030}, {R, 0xE0000FFD}, {R, 0xC0000300}}},
        WordsCase{"setBitDepth(32) ends as 16", commandwords::setBitDepth(32),
                  {{R, 0xE0000FEF}, {R, 0x300000F0}, {R, 0xE0000FFD}, {R, 0xC0000F00}}},
        WordsCase{"setBitDepth(0) is sent as 1", commandwords::setBitDepth(0),
                  {{R, 0xE0000FEF}, {R, 0x30000000}, {R, 0xE0000FFD}, {R, 0xC0000000}}},
        WordsCase{"setBitDepthAndStrobe(8)", commandwords::setBitDepthAndStrobe(8),
                  {{R, 0xE0000FEF}, {R, 0x30000070}, {R, 0xE0000FFD}, {R, 0xC0000700}, {R, 3}}},
        WordsCase{"spadoff pattern 0x0000000FFFFFFFFF", spadoffPair(0x0000000FFFFFFFFFull),
                  {{G, 0xE00000FF}, {G, 0x7FFFFFFF}}},
        WordsCase{"spadoff pattern 0xFF00000000000001 drops bits 63-56", spadoffPair(0xFF00000000000001ull),
                  {{G, 0xE0000000}, {G, 0x70000001}}},
        WordsCase{"fineShiftUp(1024): the step count wraps to 0", commandwords::fineShiftUp(1024),
                  {{C, 0x40010000}, {C, 0x00000000}}},
        WordsCase{"fineShiftDown(5)", commandwords::fineShiftDown(5), {{C, 0x40010405}, {C, 0x00000000}}},
        WordsCase{"setFrameCount(0x1000000)", commandwords::setFrameCount(0x1000000), {{R, 0xB0000000}}},
        WordsCase{"setFrameWords(32770)", commandwords::setFrameWords(32770), {{R, 0x50008002}}},
        WordsCase{"setFrameDelay keeps 24 bits", commandwords::setFrameDelay(0xFF123456), {{R, 0x60123456}}},
        WordsCase{"setMicroFrameDelay keeps 24 bits", commandwords::setMicroFrameDelay(0x01000007),
                  {{R, 0x70000007}}},
        WordsCase{"setReadoutLatency(0x1FF) keeps 8 bits", commandwords::setReadoutLatency(0x1FF),
                  {{R, 0xE0000FF0}, {R, 0x80000000}}},
        WordsCase{"setReadoutPattern(0xFFFF) keeps 15 bits", commandwords::setReadoutPattern(0xFFFF),
                  {{R, 0xE000000F}, {R, 0x80000FFF}}},
        WordsCase{"setSequenceMode(true)", commandwords::setSequenceMode(true), {{R, 0xE0000FFD}, {R, 0x30000002}}},
        WordsCase{"setSoftFrameRate(true)", commandwords::setSoftFrameRate(true),
                  {{R, 0xE0000FDF}, {R, 0x30000100}, {R, 0xE0000FFB}, {R, 0xC0001000}}},
        WordsCase{"setSoftFrameRate(false)", commandwords::setSoftFrameRate(false),
                  {{R, 0xE0000FDF}, {R, 0x30000000}, {R, 0xE0000FFB}, {R, 0xC0000000}}},
        WordsCase{"setResetBeforeFrame(true)", commandwords::setResetBeforeFrame(true),
                  {{R, 0xE0000FFB}, {R, 0x30000004}}},
        WordsCase{"setShiftMode(true)", commandwords::setShiftMode(true), {{R, 0xE0000FF7}, {R, 0x30000008}}},
        WordsCase{"setRollingShutter(true) reaches readout and gating", commandwords::setRollingShutter(true),
                  {{R, 0xE0000FFE}, {R, 0x30000001}, {G, 0xE0000FEF}, {G, 0x00000010}}},
        WordsCase{"setReadoutBit16", commandwords::setReadoutBit16(), {{R, 0xE0000FF7}, {R, 0xC0010000}}},
        WordsCase{"clearReadoutBit16", commandwords::clearReadoutBit16(), {{R, 0xE0000FF7}, {R, 0xC0000000}}},
        WordsCase{"setupSnapshot(255)", commandwords::setupSnapshot(255),
                  {{R, 0xE000007F}, {R, 0x90000000}, {R, 0xE0000FFE}, {R, 0xC000007F}, {R, 0xE0000000},
                   {R, 0x400000FF}, {R, 5}}},
        WordsCase{"setIdleLevels(5) unmasked", commandwords::setIdleLevels(5), {{G, 0xE0000FF8}, {G, 5}}},
        WordsCase{"selectClassicMode(false)", commandwords::selectClassicMode(false),
                  {{G, 0xE0000FF7}, {G, 0x00000000}}},
        WordsCase{"setGateBits5to8(0x1F) keeps 4 bits", commandwords::setGateBits5to8(0x1F),
                  {{G, 0xE0000FDF}, {G, 0x000001E0}}},
        WordsCase{"setHoldoff keeps 24 bits", commandwords::setHoldoff(0x1ABCDEF), {{G, 0x30ABCDEF}}},
        WordsCase{"setClassicTiming masks times to 20 bits",
                  commandwords::setClassicTiming(168, 0, 0x1FFFFF, 2, 3, 4, 5, 0x100006),
                  {{G, 0xE0000FF7}, {G, 0x00000008}, {G, 0x100000A8}, {G, 0x20000000}, {G, 0xE00FFFFF},
                   {G, 0x40000002}, {G, 0xE0000003}, {G, 0x50000004}, {G, 0xE0000005}, {G, 0x60000006}}},
        WordsCase{"setPatternTiming", commandwords::setPatternTiming(0x1000010, 7, 0x00F0000000000001ull,
                                                                     0x0000000010000002ull, 0x00000000000000FFull),
                  {{G, 0xE0000FF7}, {G, 0x00000000}, {G, 0x10000010}, {G, 0x20000007}, {G, 0xEF000000},
                   {G, 0x70000001}, {G, 0xE0000001}, {G, 0x80000002}, {G, 0xE0000000}, {G, 0x900000FF}}},
        WordsCase{"selectReference(true)", commandwords::selectReference(true), {{C, 0x20000001}}},
        WordsCase{"readSystemId", commandwords::readSystemId(), {{CommandTarget::Identification, 0}}},
        WordsCase{"data-capture buttons",
                  [] {
                      // Six calls that are expected to give one word apiece are joined into a
                      // single case; their order here must match the order of the expected list.
                      Commands all = commandwords::setCaptureFallingEdge(true);
                      // The braced list holds its own copies of the returned Commands and lives
                      // until the loop ends, so the reference stays valid.
                      for (const Commands &more :
                           {commandwords::setCaptureFallingEdge(false), commandwords::calibrateCapture(),
                            commandwords::resetCapture(), commandwords::increaseCaptureDelay(),
                            commandwords::decreaseCaptureDelay()})
                          all.insert(all.end(), more.begin(), more.end());
                      return all;
                  }(),
                  {{CommandTarget::DataCapture, 0x00000001},
                   {CommandTarget::DataCapture, 0x00000000},
                   {CommandTarget::DataCapture, 0x40000001},
                   {CommandTarget::DataCapture, 0x50000001},
                   {CommandTarget::DataCapture, 0x10000101},
                   {CommandTarget::DataCapture, 0x10000001}}}),
    [](const testing::TestParamInfo<WordsCase> &info) { return "case" + std::to_string(info.index); });

// In the table below, legal is true exactly where accepted equals requested; a request that is
// changed must be reported.
struct DepthCase {
    uint32_t requested;
    uint32_t accepted;
    bool legal;
};

class BitDepthRule : public testing::TestWithParam<DepthCase> {};

TEST_P(BitDepthRule, AcceptsOrRoundsUpWithItsMessage)
{
    const DepthCase c = GetParam();
    const commandwords::BitDepthChoice choice = commandwords::chooseBitDepth(c.requested);
    EXPECT_EQ(choice.accepted, c.accepted);
    EXPECT_EQ(choice.legal, c.legal);
    // A legal depth must leave the message empty. An illegal one names both the requested and the
    // accepted depth, so the text is rebuilt here from the two numbers.
    if (c.legal)
        EXPECT_EQ(choice.message, "");
    else
        EXPECT_EQ(choice.message, "Illegal bitwidth " + std::to_string(c.requested) + " requested. Set to " +
                                      std::to_string(c.accepted) + ".");
}

// A request between two legal depths goes up to the next one, such as 5 to 8 and 9 to 16. Zero
// goes up to 1, and a request above 16 comes down to 16, up to the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(Depths, BitDepthRule,
                         testing::Values(DepthCase{0, 1, false}, DepthCase{1, 1, true}, DepthCase{2, 2, true},
                                         DepthCase{3, 4, false}, DepthCase{4, 4, true}, DepthCase{5, 8, false},
                                         DepthCase{7, 8, false}, DepthCase{8, 8, true}, DepthCase{9, 16, false},
                                         DepthCase{15, 16, false}, DepthCase{16, 16, true},
                                         DepthCase{17, 16, false}, DepthCase{32, 16, false},
                                         DepthCase{0xFFFFFFFF, 16, false}));

// Shares its suite name with the parameterized fixture without a clash, because gtest registers
// that one as Depths/BitDepthRule. The message is spelled out here, not assembled as in the test
// above.
TEST(BitDepthRule, MessageOfThePartsExample)
{
    EXPECT_EQ(commandwords::chooseBitDepth(3).message, "Illegal bitwidth 3 requested. Set to 4.");
}

// Both values hold the depth minus one, shifted by 4 bits in flagsValue and by 8 in controlValue:
// depth 8 gives 7, so 0x70 and 0x700. The leading digits 3 and C of the words are added in the
// test.
struct LegalDepthWords {
    uint32_t bits;
    uint32_t flagsValue;
    uint32_t controlValue;
};

class LegalBitDepth : public testing::TestWithParam<LegalDepthWords> {};

TEST_P(LegalBitDepth, FillsBothRegisters)
{
    const LegalDepthWords c = GetParam();
    const Commands words = commandwords::setBitDepth(c.bits);
    // Fatal, because the lines below index the list without a bounds check.
    ASSERT_EQ(words.size(), 4u);
    // Only the second and fourth words carry the depth. The 0xE words in front of them are checked
    // in the EdgeCases table.
    EXPECT_EQ(words[1].word, 0x30000000u | c.flagsValue);
    EXPECT_EQ(words[3].word, 0xC0000000u | c.controlValue);
}

INSTANTIATE_TEST_SUITE_P(PartsTable, LegalBitDepth,
                         testing::Values(LegalDepthWords{1, 0x00, 0x000}, LegalDepthWords{2, 0x10, 0x100},
                                         LegalDepthWords{4, 0x30, 0x300}, LegalDepthWords{8, 0x70, 0x700},
                                         LegalDepthWords{16, 0xF0, 0xF00}));

TEST(InternalFrequency, EightWordsAndNoneBeyond)
{
    // The position in this list is the index passed in. The words follow no ascending order, so
    // sorting them or inserting one would give later indices the wrong word.
    const uint32_t expected[8] = {0x30020109, 0x30050107, 0x30060105, 0x30030104,
                                  0x30000103, 0x30070102, 0x30040304, 0x30010101};
    for (uint32_t index = 0; index < 8; ++index) {
        const auto command = commandwords::internalFrequency(index);
        // Must stop the test here, since dereferencing an empty optional is undefined.
        ASSERT_TRUE(command.has_value()) << index;
        EXPECT_EQ(*command, (Command{C, expected[index]})) << index;
    }
    // 8 is the first index past the table, where a bound that is off by one would show.
    EXPECT_FALSE(commandwords::internalFrequency(8).has_value());
    EXPECT_FALSE(commandwords::internalFrequency(0xFFFFFFFF).has_value()); // -1 of an empty combo box
}

TEST(MultiWordExchanges, StatusReadIsTwoPacketsOfFiveWords)
{
    // The low digits of a packet's first word equal the number of words after it: 0x01000002 is
    // followed by two and 0x05000001 by one, which makes five in total.
    EXPECT_EQ(commandwords::statusReadWords(),
              (std::vector<uint32_t>{0x01000002, 0x10000000, 0x00000000, 0x05000001, 0xE0000000}));
}

TEST(MultiWordExchanges, PhaseReadIsOnePacketOfEightQueries)
{
    // The first word ends in 8 for the eight identical queries behind it, so the list has nine
    // words. Changing the number of queries means changing that first word too.
    EXPECT_EQ(commandwords::phaseReadWords(),
              (std::vector<uint32_t>{0x06000008, 0x10000002, 0x10000002, 0x10000002, 0x10000002, 0x10000002,
                                     0x10000002, 0x10000002, 0x10000002}));
}

} // namespace
