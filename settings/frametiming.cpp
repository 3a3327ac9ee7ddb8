#include "frametiming.h"

#include <algorithm>

namespace settings {

namespace {

// Segments of 5 ns per reference period, and the largest period count that
// keeps the pattern within 14 segments. 80 MHz (12.5 ns) is handled apart.
struct ReferenceRow {
    int segmentsPerPeriod;
    int maxPeriods;
};
constexpr ReferenceRow referenceTable[referenceFrequencies] = {
    {10, 1}, // 20 MHz
    {8, 1},  // 25 MHz
    {6, 2},  // 33 MHz
    {5, 2},  // 40 MHz
    {4, 3},  // 50 MHz
    {3, 4},  // 66 MHz
    {0, 4},  // 80 MHz: 5 segments per two periods
    {2, 7},  // 100 MHz
};
constexpr int index80MHz = 6;

} // namespace

bool validReference(int intFreqIndex)
{
    return intFreqIndex >= 0 && intFreqIndex < referenceFrequencies;
}

int maxPeriods(int intFreqIndex)
{
    return validReference(intFreqIndex) ? referenceTable[intFreqIndex].maxPeriods : 0;
}

int segmentCount(int intFreqIndex, int numPeriods)
{
    if (!validReference(intFreqIndex))
        return 0;
    if (intFreqIndex == index80MHz)
        return 5 * ((numPeriods + 1) / 2);
    return referenceTable[intFreqIndex].segmentsPerPeriod * numPeriods;
}

uint32_t bitsPerPixel(int bitsIndex)
{
    return uint32_t(1) << std::clamp(bitsIndex, 0, bitDepths - 1);
}

uint64_t framePeriodTicks(const FrameTimingInput &in)
{
    // The camera counts the gate sequence in 5 ns steps; two make one tick.
    const int64_t gateTicks = in.rolling ? 0 : int64_t(int32_t(in.gateLength * in.repetitions) / 2);
    const int64_t perMicroFrame = int64_t(in.microFrameDelay) + microFrameTicks + gateTicks;
    int64_t ticks = int64_t(in.microFrames) * perMicroFrame + in.frameDelay;
    if (in.resetBeforeFrame)
        ticks += resetTicks;
    return uint64_t(ticks);
}

int32_t frameTimeoutMs(const FrameTimingInput &in)
{
    return int32_t(framePeriodTicks(in) / ticksPerMillisecond);
}

int32_t frameWords(int bitsIndex, bool softRate)
{
    return int32_t(framePixels * bitsPerPixel(bitsIndex) / 32 + 1 + (softRate ? 1 : 0));
}

uint64_t frameBits(int bitsIndex, bool softRate)
{
    return uint64_t(framePixels) * bitsPerPixel(bitsIndex) + 32 + (softRate ? 32 : 0);
}

double frameMegabytes(int bitsIndex, bool softRate)
{
    return double(frameBits(bitsIndex, softRate)) / double(uint64_t(1) << 23);
}

double dataBytesPerSecond(const FrameTimingInput &in, int bitsIndex, bool softRate)
{
    const uint64_t period = framePeriodTicks(in);
    return period == 0 ? 0.0 : double(frameBits(bitsIndex, softRate)) / 8.0 * 1e8 / double(period);
}

} // namespace settings
