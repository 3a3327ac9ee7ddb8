// The virtual camera's FPGA, fed with OUT bytes directly: packet decoding,
// the units' state, replies, and the frame stream. The words are
// written out by hand from the camera's word tables, independently of camera/commandwords.
#include "camerafpga.h"
#include "runwords.h"
#include "wholerun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace {

using virtualcamera::CameraFpga;
using virtualcamera::FpgaState;

// The unit numbers go into the top byte of a packet header, so a packet for the clock unit starts
// with 0x01 in that byte.
constexpr uint8_t clockUnit = 1;
constexpr uint8_t gatingUnit = 2;
constexpr uint8_t readoutUnit = 3;
constexpr uint8_t captureUnit = 5;
constexpr uint8_t phaseUnit = 6;
constexpr uint8_t idUnit = 15;

// Lays each word out least significant byte first, so the header 0x01000002 leaves as 02 00 00 01.
// The shifts make this hold whatever the host's own byte order.
std::vector<uint8_t> bytesOf(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

// The inverse of bytesOf. One to three bytes left over at the end are dropped by the division, so
// tests that care about the exact length compare the bytes from feedBytes instead. The casts come
// before the shifts because a byte promoted to int could overflow when moved up by 24.
std::vector<uint32_t> wordsOf(const std::vector<uint8_t> &bytes)
{
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                   uint32_t(bytes[4 * i + 3]) << 24;
    return words;
}

// Each word in its own packet, as writeCommand sends it.
std::vector<uint32_t> commands(uint8_t target, const std::vector<uint32_t> &words)
{
    // Each word becomes two, a header with count 1 and the word itself. An E word and the word
    // that uses it therefore arrive in separate packets, and the FPGA has to hold the E word from
    // one packet to the next.
    std::vector<uint32_t> stream;
    for (uint32_t w : words) {
        stream.push_back(uint32_t(target) << 24 | 1);
        stream.push_back(w);
    }
    return stream;
}

// One packet with all the words.
std::vector<uint32_t> packet(uint8_t target, const std::vector<uint32_t> &words)
{
    // The count sits below the unit number in the same word, so three words for unit 1 give the
    // header 0x01000003. The number of words must stay under 2^24 or it would run into the unit
    // number.
    std::vector<uint32_t> stream{uint32_t(target) << 24 | static_cast<uint32_t>(words.size())};
    stream.insert(stream.end(), words.begin(), words.end());
    return stream;
}

// Takes the left side by value, so it can be appended to and returned while the caller's stream,
// such as the shared constant statusRead, stays as it was.
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds the stream in transfers of `chunk` bytes; returns everything the FPGA
// put on the IN endpoint, as bytes.
std::vector<uint8_t> feedBytes(CameraFpga &fpga, const std::vector<uint32_t> &stream, size_t chunk = SIZE_MAX)
{
    const std::vector<uint8_t> bytes = bytesOf(stream);
    std::vector<uint8_t> in;
    // With the default chunk the single transfer holds the whole stream, and adding SIZE_MAX to
    // offset 0 ends the loop without wrapping. A chunk has to be at least 1 for the loop to
    // advance.
    for (size_t offset = 0; offset < bytes.size(); offset += chunk) {
        const size_t n = std::min(chunk, bytes.size() - offset);
        // Every transfer gets its own burst, emptied into the result before the next one. What
        // carries over between transfers is held by the FPGA alone, which is what the split
        // transfer test relies on.
        virtualcamera::InBurst burst;
        fpga.onBulkOut(bytes.data() + offset, n, burst);
        const std::vector<uint8_t> made = burst.bytes();
        in.insert(in.end(), made.begin(), made.end());
    }
    return in;
}

std::vector<uint32_t> feed(CameraFpga &fpga, const std::vector<uint32_t> &stream, size_t chunk = SIZE_MAX)
{
    return wordsOf(feedBytes(fpga, stream, chunk));
}

// Three replies: a two-word packet asks the clock unit for the external frequency and then its
// status, and a one-word packet asks the capture unit for its state word. In the returned words
// the clock status is at index 1.
const std::vector<uint32_t> statusRead = {0x01000002, 0x10000000, 0x00000000, 0x05000001, 0xE0000000};
// Eight identical queries in one packet, each answered by one sample, so a read returns eight
// words.
const std::vector<uint32_t> phaseRead = packet(phaseUnit, std::vector<uint32_t>(8, 0x10000002));

// Each test gets a fresh FPGA. Turning the echo off only keeps standard error quiet; unknown words
// still reach log(), which several tests read.
class Fpga : public testing::Test {
protected:
    void SetUp() override { fpga.setEchoLog(false); }
    CameraFpga fpga;
};

// ---- packets ----------------------------------------------------------------------

class SplitTransfers : public testing::TestWithParam<size_t> {};

// Feeds one stream whole to one FPGA and in pieces to another, then compares replies, packet and
// word counts, and chosen registers. The decoder must keep a partly received header or word
// between calls for these to agree.
TEST_P(SplitTransfers, GiveTheSameRepliesAndStateAsOneTransfer)
{
    const std::vector<uint32_t> stream = statusRead + commands(clockUnit, {0x30070102}) +
                                         commands(readoutUnit, {0xE0000012, 0x40345678, 0xE000007F, 0x9000000A}) +
                                         statusRead + phaseRead + commands(idUnit, {0});
    CameraFpga whole;
    whole.setEchoLog(false);
    const std::vector<uint32_t> expected = feed(whole, stream);

    CameraFpga split;
    split.setEchoLog(false);
    EXPECT_EQ(feed(split, stream, GetParam()), expected);
    const FpgaState a = whole.state();
    const FpgaState b = split.state();
    // The E word supplies the top byte and the 0x4 word the lower 24 bits: 0x12 from 0xE0000012
    // and 0x345678 from 0x40345678.
    EXPECT_EQ(b.readout.microFrames, 0x12345678u);
    // The 0x9 word carries the first row, 0x0A, and the E word before it the last row, 0x7F.
    EXPECT_EQ(b.readout.firstRow, 10u);
    EXPECT_EQ(b.readout.lastRow, 127u);
    EXPECT_EQ(b.clock.internalMHz, 66u);
    EXPECT_EQ(b.packets, a.packets);
    EXPECT_EQ(b.words, a.words);
    // Three replies from each status read, eight phase samples and one identification word. The
    // setting words between them add nothing, which fixes the indexes used below.
    ASSERT_EQ(expected.size(), 3u + 3u + 8u + 1u);
    EXPECT_EQ(expected[1], 0x2u);  // not programmed yet; an external signal is present
    EXPECT_EQ(expected[4], 0x8Eu); // programmed, internal reference, locked
}

// The odd sizes and 2 cut through headers and words at changing places. The stream is 31 words,
// 124 bytes, so 4096 takes it in one transfer.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, SplitTransfers, testing::Values(1, 2, 3, 5, 7, 13, 4096));

TEST_F(Fpga, RepliesComeOnePerQueryInTheOrderOfTheQueries)
{
    fpga.setExternalFrequencyKHz(12345);
    fpga.setFirmwareId(0xABCD0123);
    // Six words but five replies: 0x00000001 only sets the capture edge, and the query after it
    // shows the result as 0x1. Replies from different units share one stream and carry no unit
    // number, so their order is the only way to match them to the queries.
    const std::vector<uint32_t> replies =
        feed(fpga, packet(clockUnit, {0x10000000, 0x00000000, 0x10000000}) + commands(idUnit, {0}) +
                       packet(captureUnit, {0x00000001, 0xE0000000}));
    EXPECT_EQ(replies, (std::vector<uint32_t>{12345, 0x2, 12345, 0xABCD0123, 0x1}));
    EXPECT_EQ(fpga.state().replies, 5u);
}

TEST_F(Fpga, SettingWordsGiveNoReply)
{
    // The strobes 4 and 5 are in here as well: they are counted but send nothing, unlike strobe 6,
    // which starts frames and so is left out. The unknown count of 0 shows that the silence comes
    // from words being accepted, not ignored.
    const std::vector<uint32_t> stream =
        commands(readoutUnit, {0xE000007F, 0x90000000, 0xE0000FFE, 0xC000007F, 0x50004001, 0xB0000002, 4, 5}) +
        commands(gatingUnit, {0xE0000FF8, 0x5, 0x100000A8, 0x30000001}) +
        commands(clockUnit, {0x20000001, 0x30010101, 0x40010003}) + commands(captureUnit, {0x40000001});
    EXPECT_TRUE(feedBytes(fpga, stream).empty());
    EXPECT_EQ(fpga.state().unknownWords, 0u);
}

TEST_F(Fpga, EmptyPacketIsOnlyAHeader)
{
    // A header with count 0 is complete at once. If the decoder waited for a word, it would
    // swallow the next header as data and the identification query would go unanswered.
    const std::vector<uint32_t> replies = feed(fpga, std::vector<uint32_t>{0x0F000000} + commands(idUnit, {0}));
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(fpga.state().packets, 2u);
}

// ---- readout unit ------------------------------------------------------------------

TEST_F(Fpga, ReadoutRegistersTakeThePartsWords)
{
    feed(fpga, commands(readoutUnit, {0xE0000014, 0x9000000A, 0xE0000FFE, 0xC000000A,  // window 10 to 20
                                      0xE0000012, 0x40345678,                          // micro-frames
                                      0xE0000FEF, 0x30000030, 0xE0000FFD, 0xC0000300,  // 4 bits
                                      0x50002001, 0x60000010, 0x70000020, 0xB0000002,  // length, delays, count
                                      3, 4, 4, 5}));
    const virtualcamera::ReadoutUnit r = fpga.state().readout;
    EXPECT_EQ(r.firstRow, 10u);
    EXPECT_EQ(r.lastRow, 20u);
    // The height is the value written to register 0xC, which is the last row minus the first: 20 -
    // 10 = 10. Both end rows are read out, so the window holds 11 rows.
    EXPECT_EQ(r.windowHeight(), 10u);
    EXPECT_EQ(r.microFrames, 0x12345678u);
    // The depth is held in two registers, each as the depth less one: 0x30 in register 3 and 0x300
    // in register 0xC both hold a 3, meaning 4 bits.
    EXPECT_EQ(r.flagsBitDepth(), 4u);
    EXPECT_EQ(r.controlBitDepth(), 4u);
    EXPECT_EQ(r.bitDepth(), 4u);
    // 0x2001 is 8193, the one header word plus 2048 words for each of the 4 bits.
    EXPECT_EQ(r.frameWords, 0x2001u);
    EXPECT_EQ(r.frameDelay, 0x10u);
    EXPECT_EQ(r.microFrameDelay, 0x20u);
    EXPECT_EQ(r.frameCount, 2u);
    EXPECT_EQ(r.strobes[3], 1u);
    EXPECT_EQ(r.strobes[4], 2u);
    EXPECT_EQ(r.strobes[5], 1u);
    EXPECT_EQ(r.lastStrobe, 5u);
}

TEST_F(Fpga, LatencyAndPatternShareOpcode8WithoutDisturbingEachOther)
{
    // The latency comes from the E word, not from the 0x8 word: bits 4 to 11 of 0xE0000FF0 give
    // 0xFF, and those of 0xE0000030 give 0x03. The pattern's low bits come from the 0x8 word.
    // Reading both after every write shows that the one not addressed is kept.
    feed(fpga, commands(readoutUnit, {0xE0000FF0, 0x80000000}));
    feed(fpga, commands(readoutUnit, {0xE000000D, 0x80000ABC}));
    virtualcamera::ReadoutUnit r = fpga.state().readout;
    EXPECT_EQ(r.latency, 0xFFu);
    EXPECT_EQ(r.pattern, 0x5ABCu);
    feed(fpga, commands(readoutUnit, {0xE0000030, 0x80000000}));
    r = fpga.state().readout;
    EXPECT_EQ(r.latency, 0x03u);
    EXPECT_EQ(r.pattern, 0x5ABCu);
}

// The E word before a register write is a mask in which a 0 bit opens a field and a 1 bit protects
// it. A mask bit stands for a whole field, not for the register bit of the same position: in
// register 3, mask bit 4 opens bits 4 to 7 and mask bit 5 opens bit 8.
TEST_F(Fpga, MaskedWriteChangesOnlyItsFields)
{
    // Every field of register 3 on: rolling, sequence, reset, shift, 16 bits, soft rate.
    feed(fpga, commands(readoutUnit, {0xE0000FFE, 0x30000001, 0xE0000FFD, 0x30000002, 0xE0000FFB, 0x30000004,
                                      0xE0000FF7, 0x30000008, 0xE0000FEF, 0x300000F0, 0xE0000FDF, 0x30000100}));
    // The six writes add up: 0x1 + 0x2 + 0x4 + 0x8 + 0xF0 + 0x100 = 0x1FF. Any write that
    // disturbed an earlier field would lose bits here.
    EXPECT_EQ(fpga.state().readout.flags, 0x1FFu);
    // Sequence mode off touches bit 1 alone.
    feed(fpga, commands(readoutUnit, {0xE0000FFD, 0x30000000}));
    EXPECT_EQ(fpga.state().readout.flags, 0x1FDu);
    // Bits of the value outside the unmasked field are not written.
    feed(fpga, commands(readoutUnit, {0xE0000FFB, 0x3FFFFFF0}));
    // The value has nearly all bits set but a 0 in bit 2, the only open field, so 0x1FD loses just
    // 0x4.
    EXPECT_EQ(fpga.state().readout.flags, 0x1F9u);
    feed(fpga, commands(readoutUnit, {0xE0000FFD, 0x3FFFFFFF}));
    // All ones with only bit 1 open sets that bit and nothing else: 0x1F9 + 0x2 = 0x1FB. Bit 2,
    // cleared just before, stays clear.
    EXPECT_EQ(fpga.state().readout.flags, 0x1FBu);

    // Register 0xC: bit 16, then the window height and the depth leave it alone.
    feed(fpga, commands(readoutUnit, {0xE0000FF7, 0xC0010000, 0xE0000FFE, 0xC000007F, 0xE0000FFD, 0xC0000700}));
    virtualcamera::ReadoutUnit r = fpga.state().readout;
    EXPECT_TRUE(r.readoutBit16());
    EXPECT_EQ(r.windowHeight(), 0x7Fu);
    EXPECT_EQ(r.controlBitDepth(), 8u);
    feed(fpga, commands(readoutUnit, {0xE0000FF7, 0xC0000000}));
    r = fpga.state().readout;
    EXPECT_FALSE(r.readoutBit16());
    // The height 0x7F and the depth field 0x700 remain once bit 16 is cleared.
    EXPECT_EQ(r.control, 0x77Fu);
}

TEST_F(Fpga, GatingRegistersAndMasks)
{
    // The same mask scheme with this unit's own fields: mask bits 0 to 2 open the idle levels,
    // bits 3 and 4 one bit each, and mask bit 5 opens all of bits 5 to 8.
    feed(fpga, commands(gatingUnit, {0xE0000FF8, 0x5, 0xE0000FF7, 0x8, 0xE0000FEF, 0x10, 0xE0000FDF, 0x1E0}));
    virtualcamera::GatingUnit g = fpga.state().gating;
    EXPECT_EQ(g.idleLevels(), 5u);
    EXPECT_TRUE(g.classicMode());
    EXPECT_TRUE(g.rollingShutter());
    EXPECT_EQ(g.gateBits5to8(), 0xFu);
    // New idle levels keep the mode, the rolling shutter and the gate bits.
    feed(fpga, commands(gatingUnit, {0xE0000FF8, 0x2}));
    g = fpga.state().gating;
    // The idle levels go from 5 to 2 while 0x8, 0x10 and 0x1E0 stay: 0x1E0 + 0x18 + 0x2 = 0x1FA.
    EXPECT_EQ(g.control, 0x1FAu);

    feed(fpga, commands(gatingUnit, {0x100000A8, 0x20000004, 0x30000009, 0xE0000001, 0x40000002, 0xE0000003,
                                     0x50000004, 0xE00FFFFF, 0x60000006}));
    g = fpga.state().gating;
    EXPECT_EQ(g.period, 168u);
    EXPECT_EQ(g.repeats, 4u);
    EXPECT_EQ(g.holdoff, 9u);
    // For these pairs the E word is plain data, not a mask: it carries the On value and the word
    // after it the Off value, so 0xE0000001 and 0x40000002 give 1 and 2.
    EXPECT_EQ(g.spadoffOn, 1u);
    EXPECT_EQ(g.spadoffOff, 2u);
    EXPECT_EQ(g.rechargeOn, 3u);
    EXPECT_EQ(g.rechargeOff, 4u);
    EXPECT_EQ(g.gateOn, 0xFFFFFu);
    EXPECT_EQ(g.gateOff, 6u);

    feed(fpga, commands(gatingUnit, {0xE0000FF7, 0x0, 0xE00000FF, 0x7FFFFFFF, 0xEF000000, 0x80000001, 0xE0000000,
                                     0x90000003}));
    g = fpga.state().gating;
    EXPECT_FALSE(g.classicMode());
    // A pattern is joined from 28 bits of the E word on top and 28 bits of the following word
    // below. Here 0xFF shifted up by 28 and 0xFFFFFFF make 36 ones; in the next pattern 0xF000000
    // shifted up by 28 lands at 0x00F0000000000000.
    EXPECT_EQ(g.spadoffPattern, 0x0000000FFFFFFFFFull);
    EXPECT_EQ(g.rechargePattern, 0x00F0000000000001ull);
    EXPECT_EQ(g.gatePattern, 0x3ull);
}

// ---- clock unit --------------------------------------------------------------------

TEST_F(Fpga, ClockStatusFollowsProgrammingAndReference)
{
    // Written out as a packet with a single status query, since the status is read after each
    // step. The steps build on each other, so their order matters.
    const std::vector<uint32_t> status = {0x01000001, 0x00000000};
    fpga.setExternalFrequencyKHz(0);
    EXPECT_EQ(feed(fpga, status), std::vector<uint32_t>{0x0});
    feed(fpga, commands(clockUnit, {0x30040304}));
    EXPECT_EQ(fpga.state().clock.internalMHz, 80u);
    // Bits 7 and 2 come with programming, bit 3 is the lock, bit 1 an external signal being
    // present and bit 0 the external reference being selected.
    EXPECT_EQ(feed(fpga, status), std::vector<uint32_t>{0x8C}); // programmed, locked, internal
    feed(fpga, commands(clockUnit, {0x20000001}));
    EXPECT_EQ(feed(fpga, status), std::vector<uint32_t>{0x85}); // external selected, no signal: not locked
    // The signal alone brings the lock back: nothing is programmed again between the two status
    // reads.
    fpga.setExternalFrequencyKHz(80000);
    EXPECT_EQ(feed(fpga, status), std::vector<uint32_t>{0x8F}); // bits 3-0 all set
    feed(fpga, commands(clockUnit, {0x20000000}));
    EXPECT_EQ(feed(fpga, status), std::vector<uint32_t>{0x8E});
}

TEST_F(Fpga, EachInternalFrequencyWordProgramsTheClock)
{
    // Entry i of this table belongs to entry i of the frequencies below. All eight go to the same
    // FPGA, so each word must replace the frequency the one before it set.
    const uint32_t words[8] = {0x30020109, 0x30050107, 0x30060105, 0x30030104,
                               0x30000103, 0x30070102, 0x30040304, 0x30010101};
    const uint32_t mhz[8] = {20, 25, 33, 40, 50, 66, 80, 100};
    for (int i = 0; i < 8; ++i) {
        feed(fpga, commands(clockUnit, {words[i]}));
        EXPECT_EQ(fpga.state().clock.internalMHz, mhz[i]) << i;
        EXPECT_EQ(fpga.state().clock.frequencyWord, words[i]) << i;
    }
    // A frequency word that is not in the table is counted as unknown and leaves the last good
    // setting, 100 MHz, in force.
    feed(fpga, commands(clockUnit, {0x30000000}));
    EXPECT_EQ(fpga.state().clock.internalMHz, 100u);
    EXPECT_EQ(fpga.state().unknownWords, 1u);
}

TEST_F(Fpga, FineShiftStopsAtTheLimitAndSetsBit29)
{
    fpga.setFinePhaseLimit(3);
    feed(fpga, commands(clockUnit, {0x30010101}));
    // Each helper sends a shift and then a status query, and the query's reply is the only word
    // that comes back. The low bits of the shift word are the number of steps, and 0x400 turns the
    // direction: 0x40010001 is one step up and 0x40010401 one down.
    const auto up = [&] { return feed(fpga, commands(clockUnit, {0x40010001, 0x00000000})).at(0); };
    const auto down = [&] { return feed(fpga, commands(clockUnit, {0x40010401, 0x00000000})).at(0); };
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(up() & (1u << 29), 0u) << i;
        EXPECT_EQ(fpga.state().clock.finePhase, i);
    }
    // Bit 29 means that the last shift was cut short, not that the phase stands at the limit: the
    // third step arrives at 3 with the bit clear, and only the fourth, which cannot move, sets it.
    // A step back down clears it.
    EXPECT_NE(up() & (1u << 29), 0u);
    EXPECT_EQ(fpga.state().clock.finePhase, 3);
    EXPECT_EQ(down() & (1u << 29), 0u);
    EXPECT_EQ(fpga.state().clock.finePhase, 2);
    // A request of several steps goes as far as it can.
    EXPECT_NE(feed(fpga, commands(clockUnit, {0x4001040A, 0x00000000})).at(0) & (1u << 29), 0u);
    // Ten steps down were asked for from phase 2, but only five fit before -3. The request is
    // shortened, not refused, and still sets bit 29.
    EXPECT_EQ(fpga.state().clock.finePhase, -3);
    // Re-selecting the reference restarts the clock manager at phase 0.
    feed(fpga, commands(clockUnit, {0x20000000}));
    EXPECT_EQ(fpga.state().clock.finePhase, 0);
    EXPECT_EQ(feed(fpga, commands(clockUnit, {0x00000000})).at(0) & (1u << 29), 0u);
}

TEST_F(Fpga, ShiftOfZeroStepsMovesNothing)
{
    // Five steps up and then a shift with a count of 0, which must neither move the phase nor
    // count as one that was stopped.
    feed(fpga, commands(clockUnit, {0x40010005, 0x40010000}));
    EXPECT_EQ(fpga.state().clock.finePhase, 5);
    EXPECT_FALSE(fpga.state().clock.limitReached);
}

// ---- phase measurement, data capture, identification -----------------------------

uint64_t sum(const std::vector<uint32_t> &words)
{
    // The start value is 64 bits wide because accumulate adds in the type of its start value; a
    // plain 0 would add up in int.
    return std::accumulate(words.begin(), words.end(), uint64_t(0));
}

TEST_F(Fpga, PhaseSamplesMoveWithTheFinePhase)
{
    const std::vector<uint32_t> atZero = feed(fpga, phaseRead);
    ASSERT_EQ(atZero.size(), 8u);
    // Only the sum is fixed, so single samples may differ from the base as long as the eight
    // balance out.
    EXPECT_EQ(sum(atZero), 8u * virtualcamera::PhaseUnit::base);
    feed(fpga, commands(clockUnit, {0x40010005}));
    const std::vector<uint32_t> atFive = feed(fpga, phaseRead);
    ASSERT_EQ(atFive.size(), 8u);
    // Five fine steps raise each of the eight samples by 5 * stepSize on average, so the sums
    // differ by 40 * stepSize.
    EXPECT_EQ(sum(atFive) - sum(atZero), 8u * 5u * virtualcamera::PhaseUnit::stepSize);
    EXPECT_EQ(fpga.state().phase.samplesRead, 16u);
}

TEST_F(Fpga, EveryDataCaptureCommandShowsInTheStateWord)
{
    // The command and the state query travel in one packet, and only the query replies. All calls
    // act on the same FPGA, so each expected value below depends on the commands before it.
    const auto stateAfter = [&](uint32_t word) {
        return feed(fpga, packet(captureUnit, {word, 0xE0000000})).at(0);
    };
    EXPECT_EQ(stateAfter(0x00000001), 0x00000001u);                    // falling edge
    // Reading 0x00010C11 from the top: 1 calibration so far, a delay of 0xC or 12 taps, the
    // calibrated bit 0x10, and the falling edge bit 0x1.
    EXPECT_EQ(stateAfter(0x40000001), 0x00010C11u);                    // calibrated at 12 taps, once
    EXPECT_EQ(stateAfter(0x10000101), 0x00010D11u);                    // one tap later
    EXPECT_EQ(stateAfter(0x10000001), 0x00010C11u);                    // one tap earlier
    // A reset clears the delay and the calibrated bit but keeps the calibration count and the
    // edge.
    EXPECT_EQ(stateAfter(0x50000001), 0x00010001u);                    // reset: no calibration, no delay
    EXPECT_EQ(stateAfter(0x10000001), 0x00010001u);                    // the delay stops at 0
    EXPECT_EQ(stateAfter(0x00000000), 0x00010000u);                    // rising edge
}

TEST_F(Fpga, IdentificationWord)
{
    fpga.setFirmwareId(0x5EED1234);
    EXPECT_EQ(feed(fpga, commands(idUnit, {0})), std::vector<uint32_t>{0x5EED1234});
}

// ---- words it does not know ---------------------------------------------------------

TEST_F(Fpga, UnknownWordsAreLoggedAndIgnored)
{
    // Nine words that fit no command, ending with a valid identification query. Unit 7 has no
    // commands, yet both words of its packet must be consumed, or the query after it would be
    // decoded out of step.
    const std::vector<uint32_t> stream = commands(readoutUnit, {0xA0000000, 0x00000007}) +
                                         commands(clockUnit, {0x50000000, 0x40000005}) +
                                         commands(idUnit, {0x00000001}) + commands(phaseUnit, {0x10000003}) +
                                         commands(captureUnit, {0x20000000}) + packet(7, {0x11, 0x22}) +
                                         commands(idUnit, {0});
    const std::vector<uint32_t> replies = feed(fpga, stream);
    EXPECT_EQ(replies, std::vector<uint32_t>{fpga.state().firmwareId});
    EXPECT_EQ(fpga.state().unknownWords, 9u);
    const std::vector<std::string> log = fpga.log();
    ASSERT_EQ(log.size(), 9u);
    for (const char *word : {"0xA0000000", "0x00000007", "0x50000000", "0x40000005", "0x00000001", "0x10000003",
                             "0x20000000", "0x00000011", "0x00000022"})
        EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                [&](const std::string &line) { return line.find(word) != std::string::npos; }))
            << word;
}

TEST_F(Fpga, WordsThatNeedAnEWordAreIgnoredWithoutOne)
{
    feed(fpga, commands(readoutUnit, {0xE0000001, 0x40000002}));
    // The E word sent before was used up by the 0x40000002 that followed it, so these three find
    // none and count as unknown. The micro-frame count keeps 0x01000002, its top byte from the E
    // word and the rest from the 0x4 word.
    feed(fpga, commands(readoutUnit, {0x40000005, 0x30000002, 0x9000000A}));
    const FpgaState s = fpga.state();
    EXPECT_EQ(s.readout.microFrames, 0x01000002u);
    EXPECT_FALSE(s.readout.sequenceMode());
    EXPECT_EQ(s.readout.firstRow, 0u);
    EXPECT_EQ(s.unknownWords, 3u);
}

TEST_F(Fpga, AnEWordThatNothingUsesIsLoggedAndDropped)
{
    // The 0x5 word takes no E word, so the pending one is logged and dropped at that point, while
    // the 0x5 word itself still takes effect.
    feed(fpga, commands(readoutUnit, {0xE0000FFD, 0x50000001, 0xB0000003}));
    const std::vector<std::string> log = fpga.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("0xE0000FFD"), std::string::npos);
    EXPECT_EQ(fpga.state().readout.frameWords, 1u);
    EXPECT_EQ(fpga.state().readout.frameCount, 3u);
}

TEST(FpgaLog, UnknownWordsAlsoGoToTheStandardErrorStream)
{
    // Built without the fixture, because the echo to standard error must stay at its default,
    // which is on.
    CameraFpga fpga;
    testing::internal::CaptureStderr();
    virtualcamera::InBurst burst;
    const std::vector<uint8_t> bytes = bytesOf(commands(readoutUnit, {0xD0000001}));
    fpga.onBulkOut(bytes.data(), bytes.size(), burst);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("0xD0000001"), std::string::npos);
}

TEST_F(Fpga, ResetDropsAHalfReceivedPacket)
{
    // Header of a two-word packet and half of its first word.
    const std::vector<uint8_t> half = {0x02, 0x00, 0x00, 0x01, 0x00, 0x00};
    virtualcamera::InBurst burst;
    fpga.onBulkOut(half.data(), half.size(), burst);
    fpga.onFpgaReset(true);
    fpga.onFpgaReset(false);
    // If the six bytes were kept, the first two bytes of the new header would complete the old
    // packet's first word and the query would be lost. Raising and releasing the reset counts as
    // one reset.
    EXPECT_EQ(feed(fpga, commands(idUnit, {0})), std::vector<uint32_t>{fpga.state().firmwareId});
    EXPECT_EQ(fpga.state().resets, 1u);
}

// ---- frames ---------------------------------------------------------------------------

// Programs depth, soft frame rate, frame length, sequence mode and frame count
// as raw camera words.
std::vector<uint32_t> readoutSetup(uint32_t bits, bool soft, bool sequence, uint32_t frameCount)
{
    return commands(readoutUnit, runwords::readout(bits, soft, sequence, frameCount));
}

// Strobe 6 makes the readout unit send frames. It is kept apart from the setup so that a test can
// start several runs with the same settings.
const std::vector<uint32_t> strobe6 = commands(readoutUnit, {6});

// Pixel k of a frame's pixel area, read by the camera's byte order rule.
uint32_t pixelAt(const uint8_t *area, uint32_t k, uint32_t bits)
{
    if (bits == 16)
        return area[2 * k] | uint32_t(area[2 * k + 1]) << 8;
    // Below 16 bits the depths 1, 2, 4 and 8 all divide 8, so a pixel never crosses a byte. With 4
    // bits, pixel 3 starts at bit 12, which is the upper half of byte 1.
    const uint32_t bit = k * bits;
    return (area[bit / 8] >> (bit % 8)) & ((1u << bits) - 1);
}

struct LayoutCase {
    uint32_t bits;
    bool soft;
};

class FrameLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(FrameLayout, HeaderThenPixelsPackedLeastSignificantBitsFirst)
{
    const LayoutCase c = GetParam();
    CameraFpga fpga;
    fpga.setEchoLog(false);
    // Counts that cover every value of the depth and beyond it.
    fpga.setPixelSource([](uint32_t frame, const FpgaState &, uint32_t *counts) {
        // The product wraps at 32 bits and the shift leaves 19, so counts reach up to 524287 and
        // go beyond even the 16-bit maximum of 65535.
        for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
            counts[k] = (k * 2654435761u + frame) >> 13;
    });
    feed(fpga, readoutSetup(c.bits, c.soft, false, 0));
    const std::vector<uint8_t> in = feedBytes(fpga, strobe6);

    const uint32_t headerWords = c.soft ? 2 : 1;
    // The 65536 pixels take 2048 words for each bit of depth. Soft frame rate adds a second header
    // word, and the run ends with one more word, the 4 bytes added in the check below.
    const size_t frameBytes = 4 * (headerWords + 2048 * c.bits);
    ASSERT_EQ(in.size(), frameBytes + 4);
    const std::vector<uint32_t> words = wordsOf(in);
    // The frame number is the last header word, so the wait-cycle count comes before it when soft
    // frame rate is on.
    const uint32_t number = words[headerWords - 1];
    EXPECT_EQ(number, 1u);
    if (c.soft) {
        EXPECT_EQ(words[0], 0x123u); // the wait-cycle count: the programmed frame delay
    }
    const uint32_t saturation = (1u << c.bits) - 1;
    const uint8_t *area = in.data() + 4 * headerWords;
    uint32_t mismatches = 0;
    bool saturated = false;
    for (uint32_t k = 0; k < virtualcamera::framePixels; ++k) {
        const uint32_t count = (k * 2654435761u + number) >> 13;
        saturated = saturated || count > saturation;
        if (pixelAt(area, k, c.bits) != std::min(count, saturation))
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
    // Makes sure that some count really exceeded the depth, since otherwise the comparison would
    // say nothing about clipping.
    EXPECT_TRUE(saturated);
    const virtualcamera::StreamRun run = fpga.state().runs.at(0);
    EXPECT_EQ(run.frameWords, headerWords + 2048 * c.bits);
    EXPECT_EQ(run.frames, 1u);
    EXPECT_TRUE(fpga.log().empty()); // the frame length register matched
}

INSTANTIATE_TEST_SUITE_P(DepthsAndHeaders, FrameLayout,
                         testing::Values(LayoutCase{1, false}, LayoutCase{2, false}, LayoutCase{4, false},
                                         LayoutCase{8, false}, LayoutCase{16, false}, LayoutCase{1, true},
                                         LayoutCase{8, true}, LayoutCase{16, true}),
                         [](const testing::TestParamInfo<LayoutCase> &info) {
                             return std::to_string(info.param.bits) + "bits" + (info.param.soft ? "Soft" : "");
                         });

TEST_F(Fpga, SequenceModeStreamsFrameCountPlusOneFramesNumberedOnAcrossRuns)
{
    feed(fpga, readoutSetup(1, false, true, 2));
    const std::vector<uint32_t> first = feed(fpga, strobe6);
    // The frame count register holds one less than the number of frames, so 2 gives 3. At 1 bit a
    // frame is 1 + 2048 = 2049 words, and the trailing word comes once for the run, not after each
    // frame.
    ASSERT_EQ(first.size(), 3u * 2049u + 1u);
    EXPECT_EQ(first[0], 1u);
    EXPECT_EQ(first[2049], 2u);
    EXPECT_EQ(first[2 * 2049], 3u);
    EXPECT_EQ(first.back(), 3u); // the trailing word

    const std::vector<uint32_t> second = feed(fpga, strobe6);
    ASSERT_EQ(second.size(), 3u * 2049u + 1u);
    EXPECT_EQ(second[0], 4u);
    EXPECT_EQ(second[2 * 2049], 6u);

    // Without sequence mode one frame, whatever the frame count.
    feed(fpga, commands(readoutUnit, {0xE0000FFD, 0x30000000}));
    const std::vector<uint32_t> single = feed(fpga, strobe6);
    ASSERT_EQ(single.size(), 2049u + 1u);
    EXPECT_EQ(single[0], 7u);
    EXPECT_EQ(fpga.state().nextFrameNumber, 8u);
    EXPECT_EQ(fpga.state().runs.size(), 3u);
}

TEST_F(Fpga, RowsOutsideTheWindowAreNotReadOut)
{
    // Every pixel gets 200, outside the window too, so the zeros found there can only come from
    // the window.
    fpga.setPixelSource([](uint32_t, const FpgaState &, uint32_t *counts) {
        std::fill(counts, counts + virtualcamera::framePixels, 200u);
    });
    feed(fpga, readoutSetup(8, false, false, 0) +
                   commands(readoutUnit, {0xE0000014, 0x9000000A, 0xE0000FFE, 0xC000000A}));
    const std::vector<uint8_t> in = feedBytes(fpga, strobe6);
    ASSERT_EQ(in.size(), 4u + 65536u + 4u);
    // Takes the rows on both sides of each window edge as well as the first and last row. Rows
    // outside are sent as zeros, so the frame keeps its full size of 128 rows of 512 bytes.
    for (uint32_t row : {0u, 9u, 10u, 20u, 21u, 127u}) {
        const uint8_t *line = in.data() + 4 + 512 * row;
        const bool inside = row >= 10 && row <= 20;
        EXPECT_EQ(std::count(line, line + 512, inside ? 200 : 0), 512) << row;
    }
}

TEST_F(Fpga, DefaultSceneStaysWithinTheMicroFramesAndMovesFromFrameToFrame)
{
    feed(fpga, readoutSetup(8, false, true, 1) + commands(readoutUnit, {0xE0000000, 0x40000003}));
    const std::vector<uint8_t> in = feedBytes(fpga, strobe6);
    ASSERT_EQ(in.size(), 2u * 65540u + 4u);
    const uint8_t *a = in.data() + 4;
    // A frame at 8 bits is 65540 bytes, and the 4 skipped on top are the second frame's header,
    // which would otherwise differ by its number alone.
    const uint8_t *b = in.data() + 65540 + 4;
    EXPECT_EQ(*std::max_element(a, a + 65536), 3);
    EXPECT_EQ(*std::min_element(a, a + 65536), 0);
    EXPECT_FALSE(std::equal(a, a + 65536, b));
}

TEST_F(Fpga, FrameLengthRegisterThatDisagreesIsLogged)
{
    // Soft frame rate's length with soft frame rate off: the stream follows
    // the depth and the soft-rate flag.
    feed(fpga, readoutSetup(8, false, false, 0) + commands(readoutUnit, {0x50004002}));
    // The register says 16386 words but 16385 are sent, so it has no influence on the stream. The
    // log names the register's value.
    EXPECT_EQ(feedBytes(fpga, strobe6).size(), 4u * 16385u + 4u);
    const std::vector<std::string> log = fpga.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("16386"), std::string::npos);
}

// ---- runs made as they are read ----------------------------------------------------

enum class Source { Hashed, DefaultScene, Sample };

virtualcamera::CameraFpga::PixelSource sourceOf(Source source)
{
    switch (source) {
    case Source::Hashed:
        return runwords::hashedCounts;
    case Source::Sample:
        return runwords::sample(7);
    case Source::DefaultScene:
        break;
    }
    // An empty source stands for the default scene. With no default label in the switch, a
    // compiler can warn when a new enumerator is left out.
    return {};
}

// frames is the number of frames wanted, at least 1, because startRun writes one less to the frame
// count register. The name ends up in the test's name in LongRun, so there it must be unique and
// hold only letters, digits and underscores.
struct RunCase {
    const char *name;
    uint32_t bits;
    bool soft;
    uint32_t firstRow, lastRow;
    uint32_t microFrames;
    uint32_t frames;
    Source source;
    uint32_t lookAhead;
    size_t readBytes; // bytes per read, as the host's transfers take them
};

// A run set up as `c` says with `source`, started; the FPGA's answer to the strobe.
virtualcamera::InBurst startRun(CameraFpga &fpga, const RunCase &c, const virtualcamera::CameraFpga::PixelSource &source)
{
    // Source and look-ahead are set before the strobe, which fixes what the run uses. The frames
    // are made while the returned burst is read, so callers declare the FPGA first and let it
    // outlive the burst.
    fpga.setEchoLog(false);
    fpga.setLookAheadFrames(c.lookAhead);
    fpga.setPixelSource(source);
    feed(fpga, commands(clockUnit, runwords::sampleClock) + commands(gatingUnit, runwords::sampleGating) +
                   readoutSetup(c.bits, c.soft, true, c.frames - 1) +
                   commands(readoutUnit, runwords::window(c.firstRow, c.lastRow)) +
                   commands(readoutUnit, runwords::microFrames(c.microFrames)));
    const std::vector<uint8_t> bytes = bytesOf(strobe6);
    virtualcamera::InBurst burst;
    fpga.onBulkOut(bytes.data(), bytes.size(), burst);
    return burst;
}

class LongRun : public testing::TestWithParam<RunCase> {};

TEST_P(LongRun, SendsTheBytesOfTheWholeRunRenderedAtOnceMakingEachFrameOnce)
{
    const RunCase c = GetParam();
    const virtualcamera::CameraFpga::PixelSource source = sourceOf(c.source);
    CameraFpga fpga;
    virtualcamera::InBurst run = startRun(fpga, c, source);
    // The state is taken after the strobe, when the run is already on its record, so it goes
    // through atStrobe before the reference is rendered.
    const std::vector<uint8_t> expected = wholerun::render(wholerun::atStrobe(fpga.state()), source);
    ASSERT_EQ(run.size(), expected.size());

    std::vector<uint8_t> piece(c.readBytes);
    size_t differing = 0, firstDiffering = 0;
    for (size_t offset = 0; offset < run.size(); offset += piece.size()) {
        const size_t n = std::min(piece.size(), run.size() - offset);
        run.read(offset, piece.data(), n);
        // Only n bytes are compared, since the last read may be short and leaves older bytes
        // behind it in the buffer. The counter is raised only on a difference, so the offset is
        // kept for the first one alone.
        if (!std::equal(piece.begin(), piece.begin() + std::ptrdiff_t(n), expected.begin() + std::ptrdiff_t(offset)) &&
            differing++ == 0)
            firstDiffering = offset;
    }
    EXPECT_EQ(differing, 0u) << "first differing read at byte " << firstDiffering;
    // Reads end in the middle of frames and run across their borders, yet no frame may be made a
    // second time.
    EXPECT_EQ(fpga.generation().framesMade, c.frames);
    EXPECT_EQ(fpga.state().runs.back().frames, c.frames);
}

// No read size here divides its case's frame size, so frame borders move through the reads. The
// cases also cover a look-ahead of 0 and a micro-frame count of 70000, which is above what 16 bits
// can hold.
INSTANTIATE_TEST_SUITE_P(
    RunsMadeAsRead, LongRun,
    testing::Values(RunCase{"sample8bits", 8, false, 0, 127, 255, 300, Source::Sample, 4, 8192},
                    RunCase{"hashed8bits", 8, false, 0, 127, 255, 300, Source::Hashed, 4, 8192},
                    RunCase{"window1bitSoft", 1, true, 10, 20, 1, 300, Source::Hashed, 4, 1000},
                    RunCase{"hashed2bitsNoMakers", 2, false, 0, 127, 3, 100, Source::Hashed, 0, 1024},
                    RunCase{"scene4bits", 4, false, 5, 127, 13, 200, Source::DefaultScene, 4, 8192},
                    RunCase{"hashed16bitsSoftOneAhead", 16, true, 0, 100, 70000, 60, Source::Hashed, 1, 8192},
                    RunCase{"sample16bits", 16, false, 0, 127, 2000, 40, Source::Sample, 2, 4096}),
    [](const testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

TEST(HugeRun, FirstFramesLeaveWithoutTheRunBeingMade)
{
    const RunCase c{"", 8, false, 0, 127, 255, 100000, Source::Hashed, CameraFpga::defaultLookAhead, 0};
    CameraFpga fpga;
    virtualcamera::InBurst run = startRun(fpga, c, runwords::hashedCounts);
    // One frame is 65540 bytes, so the whole run is about 6.5 GB. Keeping this in size_t lets the
    // total go beyond 32 bits on a 64-bit host.
    const size_t frameBytes = 4 * (1 + 2048 * 8);
    EXPECT_EQ(run.size(), 100000 * frameBytes + 4);
    EXPECT_EQ(fpga.state().runs.back().frames, 100000u);
    EXPECT_TRUE(fpga.log().empty());

    // The first frame and the packet that ends it, as the host's transfers take them.
    std::vector<uint8_t> first(frameBytes + 1020);
    // 65540 + 1020 is 66560, or 65 packets of 1024 bytes. The last packet begins with the final 4
    // bytes of frame 1, so the read also needs the start of frame 2, and the reference is rendered
    // for two frames.
    run.read(0, first.data(), first.size());
    const std::vector<uint8_t> expected =
        wholerun::render(wholerun::atStrobe(fpga.state()), runwords::hashedCounts, 2);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
    // The two frames read, and at most the look-ahead beyond the one let go.
    const virtualcamera::FrameGeneration made = fpga.generation();
    EXPECT_GE(made.framesMade, 2u);
    EXPECT_LE(made.framesMade, 1 + CameraFpga::defaultLookAhead);
    EXPECT_LE(made.peakBufferedBytes, CameraFpga::defaultLookAhead * frameBytes);
}

TEST(RunMemory, StaysWithinTheLookAheadWhateverTheRunsLength)
{
    for (uint32_t lookAhead : {0u, 1u, 4u}) {
        const RunCase c{"", 16, false, 0, 127, 70000, 2000, Source::Hashed, lookAhead, 8192};
        CameraFpga fpga;
        const size_t frameBytes = 4 * (1 + 2048 * 16);
        {
            // The burst lives in its own scope, so it is gone before the buffered bytes are
            // checked to be 0.
            virtualcamera::InBurst run = startRun(fpga, c, runwords::hashedCounts);
            std::vector<uint8_t> piece(c.readBytes);
            uint32_t numbered = 0;
            for (size_t offset = 0; offset < run.size(); offset += piece.size()) {
                const size_t n = std::min(piece.size(), run.size() - offset);
                run.read(offset, piece.data(), n);
                // The frame number at the start of each frame.
                const std::vector<uint32_t> words = wordsOf(piece);
                // Starts at the first frame border at or after this read. With frames of 131076
                // bytes and the read at 131072, the border is at 131076, so word 1 must hold the
                // number 2. The upper bounds keep out bytes beyond the read and the trailing word
                // of the run.
                for (size_t start = (offset + frameBytes - 1) / frameBytes * frameBytes;
                     start + 4 <= offset + n && start < c.frames * frameBytes; start += frameBytes)
                    numbered += words[(start - offset) / 4] == start / frameBytes + 1;
            }
            EXPECT_EQ(numbered, c.frames) << lookAhead;
        }
        const virtualcamera::FrameGeneration made = fpga.generation();
        EXPECT_EQ(made.framesMade, c.frames) << lookAhead;
        // Even with a look-ahead of 0 the frame being read needs its buffer, hence at least one
        // frame is allowed.
        EXPECT_LE(made.peakBufferedBytes, std::max(lookAhead, 1u) * frameBytes) << lookAhead;
        EXPECT_EQ(made.bufferedBytes, 0u) << lookAhead;
    }
}

TEST(DroppedRun, FramesNobodyReadsAreNeverMadeAndTheirNumbersStayUsed)
{
    const RunCase c{"", 8, false, 0, 127, 255, 1000, Source::Hashed, 0, 0};
    CameraFpga fpga;
    const size_t frameBytes = 4 * (1 + 2048 * 8);
    {
        virtualcamera::InBurst run = startRun(fpga, c, runwords::hashedCounts);
        std::vector<uint8_t> three(3 * frameBytes);
        run.read(0, three.data(), three.size());
        // With a look-ahead of 0 nothing is made before it is read, so the count is exact here and
        // not a range as in the huge run.
        EXPECT_EQ(fpga.generation().framesMade, 3u);
    }
    EXPECT_EQ(fpga.generation().bufferedBytes, 0u);
    // The next run goes on from the frame after the whole dropped run.
    feed(fpga, commands(readoutUnit, {0xB0000000}));
    const std::vector<uint32_t> next = feed(fpga, strobe6);
    ASSERT_EQ(next.size(), 16385u + 1u);
    // The strobe used up the numbers 1 to 1000, although only three of those frames were made.
    // This run adds one more, which brings the total to 4.
    EXPECT_EQ(next[0], 1001u);
    EXPECT_EQ(fpga.generation().framesMade, 4u);
}

TEST(RunSource, SeesEachFrameOnceWithTheStateAndSourceItsStrobeFound)
{
    struct Seen {
        uint32_t nextFrameNumber, microFrames;
        int source;
        size_t runsRecorded;
    };
    // The source may be called from another thread than the test's, so the record is guarded. The
    // mutex and the map are declared before the FPGA, whose source refers to them, and so are
    // destroyed after it.
    std::mutex seenMutex;
    std::map<uint32_t, std::vector<Seen>> seen;
    const auto recording = [&](int source) {
        return [&, source](uint32_t frame, const FpgaState &state, uint32_t *counts) {
            runwords::hashedCounts(frame, state, counts);
            std::lock_guard<std::mutex> lock(seenMutex);
            seen[frame].push_back({state.nextFrameNumber, state.readout.microFrames, source, state.runs.size()});
        };
    };
    CameraFpga fpga;
    fpga.setEchoLog(false);
    fpga.setPixelSource(recording(1));
    feed(fpga, readoutSetup(4, false, true, 49) + commands(readoutUnit, runwords::microFrames(9)));
    const std::vector<uint8_t> strobe = bytesOf(strobe6);
    // A run before, on the FPGA's record.
    feed(fpga, strobe6);
    {
        // Forgets the first run's frames, 1 to 50, so that only frames 51 to 100 of the run under
        // test are counted.
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }
    virtualcamera::InBurst run;
    // Called directly instead of through feed, which would read the whole run at once. The burst
    // has to stay unread while the source and the micro-frame count change.
    fpga.onBulkOut(strobe.data(), strobe.size(), run);
    // What changes after the strobe is not the run's.
    fpga.setPixelSource(recording(2));
    feed(fpga, commands(readoutUnit, runwords::microFrames(77)));
    const std::vector<uint8_t> bytes = run.bytes();

    FpgaState atStrobe = fpga.state();
    // By now the register holds 77, so the value from the time of the strobe is put back before
    // the reference is rendered.
    atStrobe.readout.microFrames = 9;
    EXPECT_EQ(bytes, wholerun::render(wholerun::atStrobe(atStrobe), runwords::hashedCounts));
    ASSERT_EQ(seen.size(), 50u);
    for (const auto &[frame, views] : seen) {
        ASSERT_EQ(views.size(), 1u) << frame;
        // The source sees the numbering as it stands at its own frame, not the FPGA's number after
        // the whole run.
        EXPECT_EQ(views[0].nextFrameNumber, frame + 1) << frame;
        EXPECT_EQ(views[0].microFrames, 9u) << frame;
        EXPECT_EQ(views[0].source, 1) << frame;
        // The state handed to the source comes with an empty run record, although a run had been
        // made before.
        EXPECT_EQ(views[0].runsRecorded, 0u) << frame;
    }
}

} // namespace
