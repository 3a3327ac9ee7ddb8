// What applySettings sends, on plain values.
#include "camerasettings.h"

#include <gtest/gtest.h>

#include <functional>

using namespace settings;

namespace {

// EXPECT_TRUE records a missing plan without ending the test, and value_or then hands back default
// settings, so the checks that follow still run instead of reading an empty optional. Tests of
// forms that must give no plan call cameraSettings directly.
CameraSettings plan(const Settings &form, uint32_t flimShift = 0)
{
    const std::optional<CameraSettings> c = cameraSettings(form, flimShift);
    EXPECT_TRUE(c.has_value());
    return c.value_or(CameraSettings{});
}

// Pins the plan of an untouched form. The period is the gate length less 2, 170 - 2 = 168, and the
// repetition and frame counts go out less one, so one repetition and one frame both give 0.
TEST(CameraSettings, FormDefaults)
{
    const CameraSettings c = plan(Settings{});
    EXPECT_EQ(c.idleLevels, 1u);
    EXPECT_TRUE(c.classic);
    EXPECT_EQ(c.period, 168u);
    EXPECT_EQ(c.repeats, 0u);
    EXPECT_EQ(c.spadoffOn, 150u);
    EXPECT_EQ(c.spadoffOff, 0u);
    EXPECT_EQ(c.rechargeOn, 0u);
    EXPECT_EQ(c.rechargeOff, 10u);
    EXPECT_EQ(c.gateOn, 10u);
    EXPECT_EQ(c.gateOff, 150u);
    EXPECT_EQ(c.holdoff, 0u);
    EXPECT_FALSE(c.rolling);
    EXPECT_EQ(c.microFrames, 255u);
    EXPECT_EQ(c.lastFrame, 0u);
    EXPECT_EQ(c.bitDepth, 8u);
    // 2048 words for each bit of depth and one more: 8 x 2048 + 1 = 16385.
    EXPECT_EQ(c.frameWords, 16385);
    EXPECT_EQ(c.readoutLatency, 11u);
    EXPECT_EQ(c.readoutPattern, 0x88Cu);
    // Each of the 255 micro-frames takes 512 ticks and another 85 for the gate (170 steps of 5
    // ns), and 255 x 597 = 152235. At 10 ns a tick that is 1.52 ms, cut down to 1.
    EXPECT_EQ(c.frameTimeout, 1); // 152235 ticks
}

TEST(CameraSettings, NothingWithoutReferenceFrequency)
{
    // These lie on either side of the index range. The result must be empty there, not a plan
    // built on some fallback frequency.
    for (int index : {-1, 8}) {
        Settings form;
        form.intFreq = index;
        EXPECT_FALSE(cameraSettings(form, 0).has_value()) << "intFreq " << index;
    }
}

TEST(CameraSettings, IdleLevelMask)
{
    struct Case {
        bool spadoff, recharge, gate;
        uint32_t mask;
    };
    // Each flag has a bit of its own: spadoff 1, recharge 2, gate 4. The rows with a single flag
    // catch two swapped bits, which the last row, 1 + 2 + 4 = 7, could not.
    const Case cases[] = {{false, false, false, 0}, {true, false, false, 1}, {false, true, false, 2},
                          {false, false, true, 4},  {true, true, true, 7}};
    for (const Case &c : cases) {
        Settings form;
        // All three flags are assigned because a fresh form already has this one set.
        form.spadoffIdle = c.spadoff;
        form.rechargeIdle = c.recharge;
        form.gateIdle = c.gate;
        EXPECT_EQ(plan(form).idleLevels, c.mask) << c.spadoff << c.recharge << c.gate;
    }
}

TEST(CameraSettings, RepeatsAndHoldoffByModeAndAutomaticHoldoff)
{
    struct Case {
        int gateMode;
        bool autoHoldoff;
        uint32_t repeats;
        uint32_t holdoff;
    };
    // With 50 repetitions asked for, the repeat value is 49, except in Pattern mode with automatic
    // hold-off, where it is 50 and the hold-off 1. The manual hold-off of 7 may show up only in
    // the rows where autoHoldoff is false.
    const Case cases[] = {
        {1, true, 49, 0},  // Classic
        {1, false, 49, 7},
        {0, true, 50, 1},  // Pattern
        {0, false, 49, 7},
        {-1, true, 50, 1}, // no selection counts as Pattern
    };
    for (const Case &c : cases) {
        Settings form;
        form.gateMode = c.gateMode;
        form.autoHoldoff = c.autoHoldoff;
        form.holdoff = 7;
        form.repetitions = 50;
        form.gateLength = 12;
        const CameraSettings s = plan(form);
        EXPECT_EQ(s.classic, c.gateMode == 1);
        // Classic: the gate length less 2; Pattern: the pattern's 4 segments
        // at 50 MHz less 2, whatever gate length Classic mode had.
        EXPECT_EQ(s.period, c.gateMode == 1 ? 10u : 2u);
        EXPECT_EQ(s.repeats, c.repeats) << "gateMode " << c.gateMode << ", auto " << c.autoHoldoff;
        EXPECT_EQ(s.holdoff, c.holdoff) << "gateMode " << c.gateMode << ", auto " << c.autoHoldoff;
    }
}

TEST(CameraSettings, PatternRotationAddsTheScanShift)
{
    Settings form;
    form.gateMode = 0;
    form.coarseStart = 5;
    EXPECT_EQ(plan(form, 0).patternShift, 5u);
    EXPECT_EQ(plan(form, 12).patternShift, 17u);
    // 5 + 4294967295 wraps modulo 2^32 to 4, so a shift of -1 passed as unsigned moves the pattern
    // back by one column.
    EXPECT_EQ(plan(form, 0xFFFFFFFFu).patternShift, 4u); // taken as unsigned 32-bit
}

TEST(CameraSettings, ReadoutValues)
{
    // Each field set below is moved off its default, so a value that is not carried over shows up.
    // The two delays differ from each other, so swapping them fails too.
    Settings form;
    form.rolling = true;
    form.uFrameCount = 1000;
    form.frameCount = 500;
    form.bitsPerPixel = 4;
    form.softRate = true;
    form.uFrameDelay = 33;
    form.frameDelay = 44;
    form.resetBeforeFrame = true;
    form.shiftMode = true;
    const CameraSettings c = plan(form);
    EXPECT_TRUE(c.rolling);
    EXPECT_EQ(c.microFrames, 1000u);
    EXPECT_EQ(c.lastFrame, 499u);
    EXPECT_EQ(c.bitDepth, 16u);
    // 16 x 2048 + 1 = 32769, and the soft frame rate adds one more word.
    EXPECT_EQ(c.frameWords, 32770);
    EXPECT_EQ(c.microFrameDelay, 33u);
    EXPECT_EQ(c.frameDelay, 44u);
    EXPECT_TRUE(c.softRate);
    EXPECT_TRUE(c.resetBeforeFrame);
    EXPECT_TRUE(c.shiftMode);
}

TEST(CameraSettings, BitDepthAndFrameWordsByIndex)
{
    // bitsPerPixel is an index, not a number of bits: index i stands for 2^i bits. Index 2
    // therefore means 4 bits and 4 x 2048 + 1 = 8193 words.
    const uint32_t depth[] = {1, 2, 4, 8, 16};
    const int32_t words[] = {2049, 4097, 8193, 16385, 32769};
    for (int i = 0; i < 5; ++i) {
        Settings form;
        form.bitsPerPixel = i;
        const CameraSettings c = plan(form);
        EXPECT_EQ(c.bitDepth, depth[i]) << "index " << i;
        EXPECT_EQ(c.frameWords, words[i]) << "index " << i;
    }
}

// The timeout counts whole milliseconds of 100000 ticks and drops the rest. Before any reset, a
// frame takes uFrameCount x (512 + gate + uFrameDelay) + frameDelay ticks, where the gate is
// gateLength x repetitions / 2, since a gate step is half a tick.
TEST(CameraSettings, FrameTimeout)
{
    struct Case {
        const char *what;
        int uFrameCount, gateLength, repetitions, uFrameDelay, frameDelay;
        bool rolling, reset;
        int32_t timeout;
    };
    // The rows come to 513 ticks (0 ms); 1000 x (512 + 100000) = 100512000 ticks (1005 ms); 1000 x
    // 512 = 512000 ticks (5 ms); and, from the delays, gate and micro-frames of the last, 100 x
    // (512 + 500 + 1000) + 99488 = 300688 ticks (3 ms).
    const Case cases[] = {
        {"under a millisecond", 1, 2, 1, 0, 0, false, false, 0},
        {"gate sequence counts", 1000, 200000, 1, 0, 0, false, false, 1005},
        {"rolling shutter leaves the gate out", 1000, 200000, 1, 0, 0, true, false, 5},
        {"delays and reset", 100, 4, 250, 1000, 99488, false, true, 3},
    };
    for (const Case &c : cases) {
        Settings form;
        form.uFrameCount = c.uFrameCount;
        // Taken as it stands, even where it is shorter than the default on/off times, which reach
        // 150. Raising it to fit them is left to deriveDisplays.
        form.gateLength = c.gateLength;
        form.repetitions = c.repetitions;
        form.uFrameDelay = c.uFrameDelay;
        form.frameDelay = c.frameDelay;
        form.rolling = c.rolling;
        form.resetBeforeFrame = c.reset;
        EXPECT_EQ(plan(form).frameTimeout, c.timeout) << c.what;
    }
}

} // namespace

namespace {

// The words the camera gets for a set of settings, in order, from values
// worked out by hand for each case.
struct CommandCase {
    const char *name;
    // Edits a fresh Settings in place, so a case states only what differs from the defaults.
    std::function<void(Settings &)> change;
    uint32_t flimShift;
    camera::Commands gating; // idle levels, timing, hold-off
    // These are the values as sent: lastFrame is the frame count less one, and bitDepth is the
    // number of bits, not their index.
    uint32_t microFrames, lastFrame, bitDepth, frameWords, microFrameDelay, frameDelay;
    bool rolling, softRate, resetBeforeFrame, shiftMode;
};

// Appends the parts in the order given, so a list that was itself joined can be a part of a longer
// one without changing the sequence.
camera::Commands joined(std::initializer_list<camera::Commands> parts)
{
    camera::Commands all;
    for (const camera::Commands &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(SettingsCommands, EveryOperationInItsOrderForEachMode)
{
    namespace cw = camera::commandwords;
    // The classic timing takes the period, the repeats, then the on and off times of spadoff,
    // recharge and gate. In the first case that is 170 - 2 = 168, 3 - 1 = 2, 150 and 0, 0 and 10,
    // 10 and 150.
    const CommandCase cases[] = {
        {"ClassicDefaults", [](Settings &s) { s.repetitions = 3; }, 0,
         joined({cw::setIdleLevels(1), cw::setClassicTiming(168, 2, 150, 0, 0, 10, 10, 150), cw::setHoldoff(0)}),
         255, 0, 8, 16385, 0, 0, false, false, false, false},
        {"ClassicIgnoresTheScanShift",
         [](Settings &s) {
             s.autoHoldoff = false;
             s.holdoff = 9;
             // Adds 4 to the spadoff bit that is on by default, hence idle levels 5. The coarse
             // start of 5 and the scan shift of 7 must leave no trace in the expected words.
             s.gateIdle = true;
             s.coarseStart = 5;
         },
         7, joined({cw::setIdleLevels(5), cw::setClassicTiming(168, 0, 150, 0, 0, 10, 10, 150), cw::setHoldoff(9)}),
         255, 0, 8, 16385, 0, 0, false, false, false, false},
        // 50 MHz, two periods: 8 segments, 32 columns; rotated by 3 + 5, so
        // bit i holds column (i + 8) mod 32; column 32 lies beyond the pattern.
        {"PatternRotatedByCoarseStartAndScanShift",
         [](Settings &s) {
             s.gateMode = 0;
             s.numPeriods = 2;
             // Columns 0 and 1 wrap round to bits 24 and 25, giving 0x3000000. Recharge column 31
             // moves to bit 23, 0x800000, and gate column 32 is dropped, which leaves 0. The
             // period is 8 - 2 = 6.
             s.spadoffPattern = 0x3;
             s.rechargePattern = 0x80000000ull;
             s.gatePattern = 0x100000000ull;
             s.coarseStart = 3;
             s.repetitions = 40;
         },
         5, joined({cw::setIdleLevels(1), cw::setPatternTiming(6, 40, 0x3000000, 0x800000, 0), cw::setHoldoff(1)}),
         255, 0, 8, 16385, 0, 0, false, false, false, false},
        {"PatternWithoutAutomaticHoldoff",
         [](Settings &s) {
             s.gateMode = 0;
             s.autoHoldoff = false;
             s.holdoff = 12;
             // Nothing is rotated here, so bit 0 stays in place. One period of 4 segments gives 4
             // - 2 = 2, and the manual hold-off brings the repeats back to 40 - 1 = 39.
             s.gatePattern = 0x1;
             s.repetitions = 40;
         },
         0, joined({cw::setIdleLevels(1), cw::setPatternTiming(2, 39, 0, 0, 0x1), cw::setHoldoff(12)}), 255, 0, 8,
         16385, 0, 0, false, false, false, false},
        {"ReadoutValues",
         [](Settings &s) {
             s.uFrameCount = 1000;
             s.frameCount = 50;
             s.bitsPerPixel = 4;
             s.softRate = true;
             s.uFrameDelay = 70;
             s.frameDelay = 80;
             s.resetBeforeFrame = true;
             s.shiftMode = true;
             s.rolling = true;
         },
         0, joined({cw::setIdleLevels(1), cw::setClassicTiming(168, 0, 150, 0, 0, 10, 10, 150), cw::setHoldoff(0)}),
         1000, 49, 16, 32770, 70, 80, true, true, true, true},
    };
    for (const CommandCase &c : cases) {
        Settings s;
        c.change(s);
        // Whole lists are compared, so a missing, extra or misplaced command fails just as a wrong
        // value does. The last three commands carry the same values in every case.
        const camera::Commands expected = joined({c.gating, cw::setRollingShutter(c.rolling),
                                          cw::setMicroFrameCount(c.microFrames), cw::setFrameCount(c.lastFrame),
                                          cw::setBitDepth(c.bitDepth), cw::setFrameWords(c.frameWords),
                                          cw::setMicroFrameDelay(c.microFrameDelay), cw::setFrameDelay(c.frameDelay),
                                          cw::setSoftFrameRate(c.softRate),
                                          cw::setResetBeforeFrame(c.resetBeforeFrame), cw::setShiftMode(c.shiftMode),
                                          cw::setReadoutBit16(), cw::setReadoutLatency(11),
                                          cw::setReadoutPattern(0x88C)});
        EXPECT_EQ(settingsCommands(s, c.flimShift), expected) << c.name;
    }
}

TEST(SettingsCommands, NothingWithoutAReferenceFrequency)
{
    Settings s;
    // Without a plan there must be no words at all, not even those for idle levels, which do not
    // depend on the frequency.
    s.intFreq = -1;
    EXPECT_TRUE(settingsCommands(s, 0).empty());
}

} // namespace
