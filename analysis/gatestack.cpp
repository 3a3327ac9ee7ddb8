/*
 * Turns camera pixel data into per-delay count planes, and counts into photons corrected for the
 * one-photon-per-micro-frame limit. Frames are unpacked pixel by pixel into 32-bit sums, which the
 * builder holds in one plane per delay until take() sorts them and joins them into a GateStack.
 * The spacing and period functions then read that stack's delays in order, so they rely on the
 * sorting done there. Sums clamp at the 32-bit maximum instead of wrapping.
 */
#include "gatestack.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace analysis {

namespace {

constexpr uint32_t countLimit = std::numeric_limits<uint32_t>::max();
// Exposures up to this many micro-frames get a table of every count.
constexpr double tableLimit = double(1 << 22);

inline uint32_t saturatingAdd(uint32_t a, uint32_t b)
{
    const uint32_t s = a + b;
    // An unsigned sum that wrapped is smaller than either operand: 4294967295 + 2 gives 1, which
    // becomes the limit.
    return s < a ? countLimit : s;
}

} // namespace

double stepPs(const GateStack &stack)
{
    double step = 0;
    for (size_t k = 1; k < stack.planes(); ++k) {
        const double d = stack.delayPs[k] - stack.delayPs[k - 1];
        // Zero or negative differences are skipped, so a repeated delay can't make the step 0.
        if (d > 0 && (step == 0 || d < step))
            step = d;
    }
    return step;
}

bool equallySpaced(const GateStack &stack)
{
    const double step = stepPs(stack);
    if (step <= 0)
        return false;
    for (size_t k = 1; k < stack.planes(); ++k)
        if (std::fabs(stack.delayPs[k] - stack.delayPs[k - 1] - step) > 1e-6 * step)
            return false;
    return true;
}

double scanRangePs(const GateStack &stack) { return double(stack.planes()) * stepPs(stack); }

bool coversPeriod(const GateStack &stack)
{
    return stack.periodPs > 0 && equallySpaced(stack) &&
           std::fabs(scanRangePs(stack) - stack.periodPs) < 0.5 * stepPs(stack);
}

double coveredPs(const GateStack &stack)
{
    if (stack.planes() == 0)
        return 0;
    return stack.delayPs.back() - stack.delayPs.front() + stepPs(stack);
}

bool reachesPeriod(const GateStack &stack)
{
    const double step = stepPs(stack);
    return stack.periodPs > 0 && step > 0 && coveredPs(stack) >= stack.periodPs - 0.5 * step;
}

double phasorPeriodPs(const GateStack &stack) { return reachesPeriod(stack) ? stack.periodPs : coveredPs(stack); }

size_t phasorPlanes(const GateStack &stack)
{
    if (!reachesPeriod(stack))
        return stack.planes();
    // Half a step short of the period's end keeps rounding from letting in the plane that repeats
    // the first. With a 12000 ps period and delays 0, 1000, ... 14000, the end is 11500 and 12
    // planes count.
    const double end = stack.delayPs.front() + stack.periodPs - 0.5 * stepPs(stack);
    size_t n = 0;
    while (n < stack.planes() && stack.delayPs[n] < end)
        ++n;
    return n;
}

double photonsOf(double count, double exposure)
{
    if (exposure <= 0)
        return count;
    // Keeps the logarithm finite when every micro-frame detected: 1000 counts in 1000 micro-frames
    // are taken as 999.5, giving 1000 ln 2000, about 7601 photons.
    const double c = std::min(count, exposure - 0.5);
    return -exposure * std::log1p(-c / exposure);
}

double photonVarianceOf(double count, double exposure)
{
    if (exposure <= 0)
        return count;
    // Var(c) = E p (1 − p) with p = c / E, times (dλE/dc)² = 1 / (1 − p)².
    const double p = std::min(count, exposure - 0.5) / exposure;
    return exposure * p / (1 - p);
}

PhotonTable::PhotonTable(double e)
    : exposure(e)
{
    // The table stays empty here, so lookups must test `direct` before they index it.
    if (exposure <= 0 || exposure > tableLimit) {
        direct = true;
        return;
    }
    // One entry for each count from 0 to the exposure; the last holds the saturated value, which
    // lookups of higher counts also get.
    const size_t n = size_t(std::ceil(exposure)) + 1;
    table.resize(n);
    for (size_t c = 0; c < n; ++c)
        table[c] = float(photonsOf(double(c), exposure));
}

bool cameraBitDepth(uint32_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16; }

size_t pixelAreaBytes(uint32_t bits, bool padded)
{
    if (!cameraBitDepth(bits))
        return 0;
    return padded && bits < 8 ? imagePixels : imagePixels * bits / 8;
}

bool addPixelArea(const uint8_t *area, uint32_t bits, bool padded, uint32_t *sums)
{
    // A depth that does not divide a byte would place pixels past the area.
    if (!cameraBitDepth(bits))
        return false;
    if (bits == 16) {
        // Little-endian samples, whatever this machine's order.
        for (size_t k = 0; k < imagePixels; ++k)
            sums[k] = saturatingAdd(sums[k], uint32_t(area[2 * k]) | uint32_t(area[2 * k + 1]) << 8);
        return true;
    }
    if (padded && bits < 8) {
        const unsigned shift = 8 - bits;
        for (size_t k = 0; k < imagePixels; ++k)
            sums[k] = saturatingAdd(sums[k], uint32_t(area[k] >> shift));
        return true;
    }
    if (bits == 8) {
        for (size_t k = 0; k < imagePixels; ++k)
            sums[k] = saturatingAdd(sums[k], area[k]);
        return true;
    }
    // Packed least significant bits first.
    const uint32_t mask = (1u << bits) - 1;
    // At 4 bits a byte holds two pixels, so pixel 3 is in byte 1, shifted down by 4.
    const uint32_t perByte = 8 / bits;
    for (size_t k = 0; k < imagePixels; ++k) {
        const uint8_t byte = area[k / perByte];
        const uint32_t value = (byte >> ((k % perByte) * bits)) & mask;
        sums[k] = saturatingAdd(sums[k], value);
    }
    return true;
}

void addFramePixels(const acquisition::FrameSequence &frames, uint32_t *sums)
{
    for (size_t f = 0; f < frames.count(); ++f) {
        const acquisition::CameraFrame frame = frames.frame(f);
        addPixelArea(frame.pixelBytes(), frame.bitsPerPixel(), false, sums);
    }
}

GateStackBuilder::Plane &GateStackBuilder::planeAt(double delayPs)
{
    // Delays are compared with a tolerance, as equal ones may differ by rounding. The returned
    // reference holds only until another plane is added, since that can move the vector's
    // elements.
    for (Plane &p : steps)
        if (std::fabs(p.delayPs - delayPs) < 1e-6)
            return p;
    steps.push_back({delayPs, 0.0, std::vector<uint32_t>(imagePixels, 0)});
    return steps.back();
}

void GateStackBuilder::addFrames(double delayPs, const acquisition::FrameSequence &frames, uint32_t microFrames)
{
    // Leaving before planeAt keeps a step without frames from creating an empty plane.
    if (frames.count() == 0)
        return;
    Plane &p = planeAt(delayPs);
    addFramePixels(frames, p.sums.data());
    // Converted before multiplying, so a long exposure can't overflow 32 bits.
    p.exposure += double(microFrames) * double(frames.count());
}

void GateStackBuilder::addSums(double delayPs, const uint32_t *sums, double exposure)
{
    Plane &p = planeAt(delayPs);
    for (size_t k = 0; k < imagePixels; ++k)
        p.sums[k] = saturatingAdd(p.sums[k], sums[k]);
    p.exposure += exposure;
}

GateStack GateStackBuilder::take()
{
    std::stable_sort(steps.begin(), steps.end(), [](const Plane &a, const Plane &b) { return a.delayPs < b.delayPs; });
    GateStack stack;
    stack.periodPs = periodPs;
    stack.counts.reserve(steps.size() * imagePixels);
    for (const Plane &p : steps) {
        stack.delayPs.push_back(p.delayPs);
        stack.exposures.push_back(p.exposure);
        stack.counts.insert(stack.counts.end(), p.sums.begin(), p.sums.end());
    }
    // Only the planes go; the period stays for a next stack.
    steps.clear();
    return stack;
}

} // namespace analysis
