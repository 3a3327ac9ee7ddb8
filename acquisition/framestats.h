// What the live view measures in a preview frame: the raw 8-bit counts, not
// the contrast-stretched picture. A preview pixel counts at most 255
// micro-frames; a pixel at 255 has reached the top of its 8 bits and is
// called saturated, whatever the micro-frame count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace acquisition {

constexpr uint8_t saturatedCount = 255;

// Pixels per count value 0..255.
using Histogram = std::array<uint32_t, 256>;
Histogram frameHistogram(const uint8_t *counts, size_t pixels);

struct FrameStats {
    uint64_t pixels = 0;
    double mean = 0;    // 0 for no pixels
    uint8_t minimum = 0; // 0 for no pixels
    uint8_t maximum = 0;
    uint64_t saturated = 0;
};
FrameStats frameStats(const Histogram &histogram);

// The smallest count at or below which at least `permille` thousandths of
// the pixels lie (0..1000); 0 for no pixels.
uint8_t countPercentile(const Histogram &histogram, int permille);

// Contrast limits, in the sliders' units (a count times previewScale), that
// stretch the counts from the 0.1th to the 99.9th percentile over the whole
// grey range. Limits that would meet are kept one apart, so the picture
// stays a stretch rather than a threshold.
struct ContrastLimits {
    int lo = 0;
    int hi = 255;
};
ContrastLimits autoContrast(const Histogram &histogram, uint32_t microFrames);

// Height of a histogram bar as a fraction of the plot (0..1): linear in the
// count, or log(1 + count) for a histogram whose few bright pixels would
// otherwise vanish beside the dark background.
double histogramBarHeight(uint32_t count, uint32_t largestCount, bool logarithmic);

// The preview's measured frame rate from the arrival times of its frames,
// in seconds on any steady clock. The rate is over the last few frames; a
// pause longer than `restartAfterSeconds` (the preview was stopped) starts
// the count afresh.
class FrameRateMeter {
public:
    static constexpr size_t window = 8;
    static constexpr double restartAfterSeconds = 5.0;

    void frameArrived(double seconds);
    void reset() { arrivals.clear(); }
    // Frames per second; none before two frames.
    std::optional<double> rate() const;

private:
    std::deque<double> arrivals;
};

} // namespace acquisition
