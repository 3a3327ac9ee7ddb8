// What applySettings sends, on plain values.
#include "camerasettings.h"

#include <gtest/gtest.h>

using namespace settings;

namespace {

CameraSettings plan(const Settings &form, uint32_t flimShift = 0)
{
    const std::optional<CameraSettings> c = cameraSettings(form, flimShift);
    EXPECT_TRUE(c.has_value());
    return c.value_or(CameraSettings{});
}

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
    EXPECT_EQ(c.frameWords, 16385);
    EXPECT_EQ(c.readoutLatency, 11u);
    EXPECT_EQ(c.readoutPattern, 0x88Cu);
    EXPECT_EQ(c.frameTimeout, 1); // 152235 ticks
}

TEST(CameraSettings, NothingWithoutReferenceFrequency)
{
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
    const Case cases[] = {{false, false, false, 0}, {true, false, false, 1}, {false, true, false, 2},
                          {false, false, true, 4},  {true, true, true, 7}};
    for (const Case &c : cases) {
        Settings form;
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
        EXPECT_EQ(s.period, 10u);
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
    EXPECT_EQ(plan(form, 0xFFFFFFFFu).patternShift, 4u); // taken as unsigned 32-bit
}

TEST(CameraSettings, ReadoutValues)
{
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
    EXPECT_EQ(c.frameWords, 32770);
    EXPECT_EQ(c.microFrameDelay, 33u);
    EXPECT_EQ(c.frameDelay, 44u);
    EXPECT_TRUE(c.softRate);
    EXPECT_TRUE(c.resetBeforeFrame);
    EXPECT_TRUE(c.shiftMode);
}

TEST(CameraSettings, BitDepthAndFrameWordsByIndex)
{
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

TEST(CameraSettings, FrameTimeout)
{
    struct Case {
        const char *what;
        int uFrameCount, gateLength, repetitions, uFrameDelay, frameDelay;
        bool rolling, reset;
        int32_t timeout;
    };
    const Case cases[] = {
        {"under a millisecond", 1, 2, 1, 0, 0, false, false, 0},
        {"gate sequence counts", 1000, 200000, 1, 0, 0, false, false, 1005},
        {"rolling shutter leaves the gate out", 1000, 200000, 1, 0, 0, true, false, 5},
        {"delays and reset", 100, 4, 250, 1000, 99488, false, true, 3},
    };
    for (const Case &c : cases) {
        Settings form;
        form.uFrameCount = c.uFrameCount;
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
