/*
 * Reduces 8-bit counts to a 256-bin histogram, from which the statistics, percentiles and contrast
 * limits are derived without going back to the pixels. Bar heights scale single bins for plotting.
 * The rate meter stands apart, with its own short queue of arrival times.
 */
#include "framestats.h"

#include "previewcontrast.h"

#include <algorithm>
#include <cmath>

namespace acquisition {

Histogram frameHistogram(const uint8_t *counts, size_t pixels)
{
    Histogram histogram{};
    for (size_t i = 0; i < pixels; ++i)
        ++histogram[counts[i]];
    return histogram;
}

FrameStats frameStats(const Histogram &histogram)
{
    FrameStats stats;
    uint64_t sum = 0;
    bool seen = false;
    for (int v = 0; v < 256; ++v) {
        const uint32_t n = histogram[v];
        if (n == 0)
            continue;
        if (!seen)
            stats.minimum = uint8_t(v);
        seen = true;
        stats.maximum = uint8_t(v);
        stats.pixels += n;
        sum += uint64_t(n) * uint64_t(v);
    }
    stats.saturated = histogram[saturatedCount];
    stats.mean = stats.pixels ? double(sum) / double(stats.pixels) : 0.0;
    return stats;
}

uint8_t countPercentile(const Histogram &histogram, int permille)
{
    uint64_t pixels = 0;
    for (uint32_t n : histogram)
        pixels += n;
    // Both sides are compared in thousandths to stay in integers: with 1000 pixels, permille 999
    // is reached at 999 of them, so one lone brightest pixel is passed over.
    const uint64_t wanted = uint64_t(std::clamp(permille, 0, 1000)) * pixels;
    uint64_t below = 0;
    for (int v = 0; v < 256; ++v) {
        below += histogram[v];
        // At least one pixel, so that the 0th percentile is the minimum.
        if (below > 0 && below * 1000 >= wanted)
            return uint8_t(v);
    }
    return 0;
}

ContrastLimits autoContrast(const Histogram &histogram, uint32_t microFrames)
{
    const int scale = int(previewScale(microFrames));
    ContrastLimits limits;
    limits.lo = std::min(int(countPercentile(histogram, 1)) * scale, 255);
    limits.hi = std::min(int(countPercentile(histogram, 999)) * scale, 255);
    // Limits of 40 and 40 become 40 and 41; 255 and 255 become 254 and 255, because hi is capped
    // first and lo then follows from it.
    if (limits.hi <= limits.lo) {
        limits.hi = std::min(limits.lo + 1, 255);
        limits.lo = limits.hi - 1;
    }
    return limits;
}

double histogramBarHeight(uint32_t count, uint32_t largestCount, bool logarithmic)
{
    if (largestCount == 0)
        return 0.0;
    // The cap keeps the height from exceeding 1.
    const uint32_t n = std::min(count, largestCount);
    if (logarithmic)
        return std::log1p(double(n)) / std::log1p(double(largestCount));
    return double(n) / double(largestCount);
}

void FrameRateMeter::frameArrived(double seconds)
{
    // A time earlier than the last one also restarts the count, which keeps the span from going
    // negative.
    if (!arrivals.empty() && (seconds - arrivals.back() > restartAfterSeconds || seconds < arrivals.back()))
        arrivals.clear();
    arrivals.push_back(seconds);
    while (arrivals.size() > window)
        arrivals.pop_front();
}

std::optional<double> FrameRateMeter::rate() const
{
    if (arrivals.size() < 2)
        return std::nullopt;
    const double span = arrivals.back() - arrivals.front();
    if (span <= 0)
        return std::nullopt;
    // Arrivals enclose one interval fewer than their number: 8 frames 0.1 s apart span 0.7 s, and
    // 7 / 0.7 gives 10.
    return double(arrivals.size() - 1) / span;
}

} // namespace acquisition
