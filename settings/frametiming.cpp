#include "frametiming.h"

#include <algorithm>
#include <cstdint>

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
    // The counts and delays go to the camera as unsigned 32-bit words, and
    // this is the time the camera takes for what it is sent: a negative
    // field is the large count the camera reads from it.
    // At their largest the product passes 64 bits: it is taken as the
    // longest period there is.
    __extension__ typedef unsigned __int128 Wide;
    const Wide gateTicks = in.rolling ? 0 : Wide(uint32_t(in.gateLength)) * uint32_t(in.repetitions) / 2;
    const Wide perMicroFrame = Wide(uint32_t(in.microFrameDelay)) + microFrameTicks + gateTicks;
    Wide ticks = Wide(uint32_t(in.microFrames)) * perMicroFrame + uint32_t(in.frameDelay);
    if (in.resetBeforeFrame)
        ticks += resetTicks;
    return ticks > Wide(UINT64_MAX) ? UINT64_MAX : uint64_t(ticks);
}

int32_t frameTimeoutMs(const FrameTimingInput &in)
{
    return int32_t(std::min<uint64_t>(framePeriodTicks(in) / ticksPerMillisecond, uint64_t(INT32_MAX)));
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
