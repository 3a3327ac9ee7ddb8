// settingsChanged's figures, limits and repetition memory, on plain values.
#include "deriveddisplays.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace settings;

namespace {

// Without a memory argument the derivation starts from a fresh RepetitionMemory, so no counts
// carry over between calls. A missing result is recorded as a failure and replaced by default
// figures, which keeps the later checks running.
DerivedDisplays derive(const Settings &form, const RepetitionMemory &memory = {})
{
    const std::optional<DerivedDisplays> d = deriveDisplays(form, memory);
    EXPECT_TRUE(d.has_value());
    return d.value_or(DerivedDisplays{});
}

TEST(DerivedDisplays, FormDefaultsShowTheKnownFigures)
{
    const DerivedDisplays d = derive(Settings{});
    // An on/off time t is shown as (t + 1) x 5 ns: 0 gives 5, 10 gives 55 and 150 gives 755. The
    // gate length is a plain count of steps, 170 x 5 = 850 ns.
    EXPECT_EQ(d.spadoffOffNs, "5");
    EXPECT_EQ(d.spadoffOnNs, "755");
    EXPECT_EQ(d.rechargeOffNs, "55");
    EXPECT_EQ(d.rechargeOnNs, "5");
    EXPECT_EQ(d.gateOffNs, "755");
    EXPECT_EQ(d.gateOnNs, "55");
    // The gate is open for (150 - 10) / 170 = 82.35 % of the period, shown to one decimal.
    EXPECT_EQ(d.estDuty, std::optional<std::string>("82.4"));
    EXPECT_EQ(d.gateLengthNs, "850");
    EXPECT_EQ(d.totalGateUs, "0.85");
    EXPECT_EQ(d.uFrameDelayUs, "0");
    EXPECT_EQ(d.frameDelayUs, "0");
    // 10^8 ticks a second divided by 255 x (512 + 85) = 152235 ticks a frame.
    EXPECT_EQ(d.fpsDisp, "656.879");
    EXPECT_EQ(d.mbpsDisp, "41.0575");
    // 16385 words of 4 bytes are 65540 bytes, divided by 2^20. Multiplied by the frame rate, this
    // gives the data rate above.
    EXPECT_EQ(d.sizeDisp, "0.0625038");
    EXPECT_EQ(d.totalData, "0.0625038");
    EXPECT_EQ(d.totalShift, "0");
    // A segment has four columns, and the start counts from 0: 4 x 4 - 1 = 15.
    EXPECT_EQ(d.coarseStartMaximum, 15);
    // All repetitions together may take 200000 gate steps: 200000 / 170, rounded down.
    EXPECT_EQ(d.repetitionsMaximum, 1176);
    EXPECT_EQ(d.numPeriodsMaximum, 3);
    EXPECT_EQ(d.segments, 4);
    EXPECT_TRUE(d.gateLengthEnabled);
    EXPECT_EQ(d.gateLength, 170);
    EXPECT_EQ(d.repetitions, 1);
    EXPECT_TRUE(d.repetitionsEnabled);
    EXPECT_FALSE(d.holdoffEnabled);
    EXPECT_FALSE(d.stripHeaderEnabled);
    EXPECT_FALSE(d.padBytesEnabled);
}

TEST(DerivedDisplays, NothingWithoutReferenceFrequency)
{
    // No figures may come back for these indexes, since the segments of a period depend on the
    // frequency.
    for (int index : {-1, 8}) {
        Settings form;
        form.intFreq = index;
        EXPECT_FALSE(deriveDisplays(form, {}).has_value()) << "intFreq " << index;
    }
}

TEST(DerivedDisplays, SmallerPeriodLimitLowersPeriodsBeforeSegmentsAreCounted)
{
    Settings form;
    form.gateMode = 0;
    form.intFreq = 0; // 20 MHz: one period only
    // At 20 MHz a period has 10 segments, so 4 periods would count 40 if they were not cut first.
    // The gate length of 10 and the coarse start limit of 4 x 10 - 1 = 39 follow from the single
    // period that is left.
    form.numPeriods = 4;
    const DerivedDisplays d = derive(form);
    EXPECT_EQ(d.numPeriodsMaximum, 1);
    EXPECT_EQ(d.numPeriods, 1);
    EXPECT_EQ(d.segments, 10);
    EXPECT_EQ(d.gateLength, 10);
    EXPECT_EQ(d.coarseStartMaximum, 39);
}

TEST(DerivedDisplays, PatternModeGateLengthFollowsSegments)
{
    Settings form;
    form.gateMode = 0;
    form.intFreq = 7;
    form.numPeriods = 7;
    // A length left over from Classic mode, which must give way to the pattern's. At index 7 a
    // period has 2 segments, so 7 periods make 14 steps, or 14 x 5 = 70 ns.
    form.gateLength = 170;
    const DerivedDisplays d = derive(form);
    EXPECT_EQ(d.segments, 14);
    EXPECT_FALSE(d.gateLengthEnabled);
    EXPECT_EQ(d.gateLengthMinimum, 2);
    EXPECT_EQ(d.gateLength, 14);
    EXPECT_EQ(d.gateLengthNs, "70");
    EXPECT_EQ(d.coarseStartMaximum, 55);
    EXPECT_EQ(d.repetitionsMaximum, 200000 / 14);
    EXPECT_FALSE(d.estDuty.has_value()); // keeps its last text
}

struct GateLengthCase {
    const char *what;
    int latestTime;
    int gateLength;
    int minimum;
    int shown;
};

TEST(DerivedDisplays, ClassicGateLengthHoldsEveryOnOffTime)
{
    // The minimum is the latest time plus one, but at least 2 and at most 200000. A latest time of
    // 0 gives 2 instead of 1, and 200000 gives 200000 instead of 200001, which would put the
    // minimum above the maximum.
    const GateLengthCase cases[] = {
        {"long enough", 150, 170, 151, 170},
        {"raised to the latest time plus one", 150, 100, 151, 151},
        {"exactly the latest time plus one", 150, 151, 151, 151},
        {"the camera's shortest period", 0, 1, 2, 2},
        {"the latest time at the top of its range", 200000, 200000, 200000, 200000},
    };
    for (const GateLengthCase &c : cases) {
        Settings form;
        // With the other times at 0, rechargeOff alone decides the minimum. The default times of
        // 150 would hide the row whose latest time is 0.
        form.spadoffOn = 0;
        form.gateOff = 0;
        form.gateOn = 0;
        form.rechargeOff = c.latestTime;
        form.gateLength = c.gateLength;
        const DerivedDisplays d = derive(form);
        EXPECT_EQ(d.gateLengthMinimum, c.minimum) << c.what;
        EXPECT_EQ(d.gateLengthMaximum, 200000) << c.what;
        EXPECT_EQ(d.gateLength, c.shown) << c.what;
        EXPECT_TRUE(d.gateLengthEnabled) << c.what;
    }
}

struct DutyCase {
    int gateOn;
    int gateOff;
    int gateLength;
    const char *shown;
};

TEST(DerivedDisplays, DutyCycle)
{
    // The open time is gateOff - gateOn, plus the gate length if that is negative: 10 - 150 + 170
    // = 30 steps, and 30 / 170 is 17.6 %. Equal times count as closed. The halfway rows are 0.25 %
    // and 0.75 %; rounding to even would show 0.2 for the first.
    const DutyCase cases[] = {
        {10, 150, 170, "82.4"},
        {0, 0, 170, "0.0"},
        // Opens at 150, stays open across the period end, closes at 10.
        {150, 10, 170, "17.6"},
        {199, 0, 200, "0.5"},
        // Exactly halfway between two decimals: rounded away from zero.
        {0, 1, 400, "0.3"},
        {0, 3, 400, "0.8"},
    };
    for (const DutyCase &c : cases) {
        Settings form;
        form.spadoffOn = form.rechargeOff = 0;
        form.gateOn = c.gateOn;
        form.gateOff = c.gateOff;
        // The minimum length never interferes with these rows: a gateOn of 199 needs 200 steps,
        // exactly what its row has.
        form.gateLength = c.gateLength;
        EXPECT_EQ(derive(form).estDuty, std::optional<std::string>(c.shown))
            << "gateOn " << c.gateOn << ", gateOff " << c.gateOff << ", gateLength " << c.gateLength;
    }
}

TEST(DerivedDisplays, RollingShutterDropsTheGateFromTheRates)
{
    Settings form;
    form.rolling = true;
    form.repetitions = 50;
    const DerivedDisplays d = derive(form);
    // The rolling shutter forces a single repetition, so the gate time below is that of one
    // sequence, although 50 were asked for.
    EXPECT_EQ(d.repetitions, 1);
    EXPECT_FALSE(d.repetitionsEnabled);
    EXPECT_EQ(d.fpsDisp, "765.931"); // 10^8 / (255 x 512)
    EXPECT_EQ(d.mbpsDisp, "47.8736");
    EXPECT_EQ(d.totalGateUs, "0.85");
}

TEST(DerivedDisplays, SoftFrameRateAddsAHeaderWordToEveryFrame)
{
    Settings form;
    form.softRate = true;
    form.totalSteps = 3;
    const DerivedDisplays d = derive(form);
    // 16386 words of 4 bytes make 65544 bytes, so size and data rate rise while the frame rate
    // stays as it was. The total covers all 3 steps.
    EXPECT_EQ(d.sizeDisp, "0.0625076");
    EXPECT_EQ(d.mbpsDisp, "41.06");
    EXPECT_EQ(d.totalData, "0.187523");
    EXPECT_EQ(d.fpsDisp, "656.879");
}

TEST(DerivedDisplays, DelaysSizesAndScanFigures)
{
    Settings form;
    form.uFrameDelay = 123;
    form.frameDelay = 1000000;
    form.frameCount = 100;
    form.totalSteps = 10;
    form.stepSize = 2;
    form.bitsPerPixel = 4;
    form.repetitions = 7;
    const DerivedDisplays d = derive(form);
    // Delays count ticks of 10 ns, so 123 of them are 1.23 us.
    EXPECT_EQ(d.uFrameDelayUs, "1.23");
    EXPECT_EQ(d.frameDelayUs, "10000");
    EXPECT_EQ(d.totalGateUs, "5.95");
    // 255 x (123 + 512 + 595) + 1000000 ticks
    EXPECT_EQ(d.fpsDisp, "76.1238");
    // 100 frames of 16 x 2048 + 1 = 32769 words: 100 x 32769 x 4 / 2^20 = 12.5004. The 10 scan
    // steps take ten times as much.
    EXPECT_EQ(d.sizeDisp, "12.5004");
    EXPECT_EQ(d.totalData, "125.004");
    EXPECT_EQ(d.totalShift, "0.395833"); // (10 x 2 - 1) x 1.25 / 60
}

TEST(DerivedDisplays, ScanShiftBeforeFineStepsAreMeasured)
{
    Settings form;
    // The shift formula now divides by zero. A single step has the factor 1 x 1 - 1 = 0, and 0 / 0
    // would be NaN, yet the text must be "0". Two steps give 1.25 / 0, shown as inf.
    form.finePerCoarse = 0;
    EXPECT_EQ(derive(form).totalShift, "0"); // one step covers no shift
    form.totalSteps = 2;
    EXPECT_EQ(derive(form).totalShift, "inf");
}

TEST(DerivedDisplays, HeaderAndPadBytesOptionsNeedTheSequenceFile)
{
    struct Case {
        bool writeSequence;
        int bitsIndex;
        bool stripHeader;
        bool padBytes;
    };
    // Stripping the header depends on writeSequence alone. Padding also needs a depth below 8
    // bits, so index 2 (4 bits) enables it and index 3 (8 bits) does not.
    const Case cases[] = {
        {false, 0, false, false}, {false, 3, false, false}, {true, 0, true, true},  {true, 1, true, true},
        {true, 2, true, true},    {true, 3, true, false},   {true, 4, true, false},
    };
    for (const Case &c : cases) {
        Settings form;
        form.writeSequence = c.writeSequence;
        form.bitsPerPixel = c.bitsIndex;
        const DerivedDisplays d = derive(form);
        EXPECT_EQ(d.stripHeaderEnabled, c.stripHeader) << c.writeSequence << " " << c.bitsIndex;
        EXPECT_EQ(d.padBytesEnabled, c.padBytes) << c.writeSequence << " " << c.bitsIndex;
    }
}

TEST(DerivedDisplays, ManualHoldoffIsEditable)
{
    Settings form;
    form.autoHoldoff = false;
    EXPECT_TRUE(derive(form).holdoffEnabled);
}

// The window writes the settled values back into the form, and the next
// update starts from them; this plays the operator's edits through that loop.
class RepetitionMemoryWalk : public testing::Test {
protected:
    Settings form;
    // Must be handed from one update to the next: the form holds only the current mode's count, so
    // the other mode's would be lost without it.
    RepetitionMemory memory;

    void update()
    {
        const DerivedDisplays d = derive(form, memory);
        form.numPeriods = d.numPeriods;
        form.gateLength = d.gateLength;
        form.repetitions = d.repetitions;
        form.repetitionsEnabled = d.repetitionsEnabled;
        memory = d.memory;
    }
    // Makes one edit and settles it at once, so limits already apply before the next edit. The
    // member pointer lets one helper serve any int field.
    void set(int Settings::*field, int value)
    {
        form.*field = value;
        update();
    }
};

TEST_F(RepetitionMemoryWalk, EachGatingModeKeepsItsOwnCount)
{
    // Settles Classic mode first, so that the next edit is a switch away from it. Pattern then
    // starts with its own initial count of 100, not Classic's 1.
    update();
    set(&Settings::gateMode, 0);
    EXPECT_EQ(form.repetitions, 100);
    set(&Settings::repetitions, 250);
    set(&Settings::gateMode, 1);
    EXPECT_EQ(form.repetitions, 1);
    set(&Settings::repetitions, 7);
    set(&Settings::gateMode, 0);
    EXPECT_EQ(form.repetitions, 250);
    set(&Settings::gateMode, 1);
    EXPECT_EQ(form.repetitions, 7);
    EXPECT_EQ(memory.classic, 7);
    EXPECT_EQ(memory.pattern, 250);
    EXPECT_EQ(memory.lastGateMode, 1);
}

TEST_F(RepetitionMemoryWalk, RollingShutterForcesOneWithoutTouchingTheMemories)
{
    form.gateMode = 0;
    update();
    set(&Settings::repetitions, 300);
    form.rolling = true;
    update();
    // The 1 is forced on the form only. Stored as Pattern's count, it would wipe out the 300 that
    // has to come back later.
    EXPECT_EQ(form.repetitions, 1);
    EXPECT_FALSE(form.repetitionsEnabled);
    EXPECT_EQ(memory.pattern, 300);
    EXPECT_EQ(memory.classic, 1);
    // A mode switch under a rolling shutter changes nothing either.
    set(&Settings::gateMode, 1);
    EXPECT_EQ(form.repetitions, 1);
    form.rolling = false;
    // Turning the shutter off restores the count of the mode selected by now, Classic. The 300
    // after the next switch shows that Pattern's count outlived both the shutter and the mode
    // change made under it.
    update();
    EXPECT_TRUE(form.repetitionsEnabled);
    EXPECT_EQ(form.repetitions, 1); // Classic's count
    set(&Settings::gateMode, 0);
    EXPECT_EQ(form.repetitions, 300);
}

TEST_F(RepetitionMemoryWalk, LongerGateLowersTheCountAndTheMemory)
{
    update();
    set(&Settings::repetitions, 1000);
    set(&Settings::gateLength, 1000); // at most 200 repetitions
    // 1000 was within the earlier limit of 1176, but 200000 / 1000 allows only 200. The memory is
    // cut as well, so a shorter gate later does not bring the 1000 back.
    EXPECT_EQ(form.repetitions, 200);
    EXPECT_EQ(memory.classic, 200);
}

TEST_F(RepetitionMemoryWalk, RestoredCountIsBoundedByTheNewModesGate)
{
    // A Classic gate of 170 steps allows 1176 repetitions; the Pattern gate
    // of 4 segments allows 50000, so the remembered 5000 comes back whole.
    memory.pattern = 5000;
    // Runs under Classic's limit of 1176, which must not cut the larger count remembered for
    // Pattern.
    update();
    set(&Settings::gateMode, 0);
    EXPECT_EQ(form.repetitions, 5000);
    EXPECT_EQ(memory.pattern, 5000);
    // The other way round the Classic gate's limit applies: the gate length
    // comes back as the latest on/off time plus one, 151 steps.
    memory.classic = 5000;
    set(&Settings::gateMode, 1);
    // Pattern mode wrote its 4 segments into the form, less than Classic allows, so the length
    // rises first. The limit must come from the raised length, 200000 / 151 = 1324; the old 4
    // would still allow 50000.
    EXPECT_EQ(form.gateLength, 151);
    EXPECT_EQ(form.repetitions, 1324);
    EXPECT_EQ(memory.classic, 1324);
}

} // namespace
