/*
 * Turns photon sums from two gate delays into a running lifetime image. Blocks of summed frames
 * enter LiveAverage, which adds each to a total and subtracts it again once it leaves the time
 * window, so the total need not be summed afresh. liveLifetimeImage and liveRegion both read that
 * total through livePhotons, which evens out dark counts and exposure, and lifetimeOf, which turns
 * the ratio of the gates into a lifetime. The region also needs the image made from the same sums,
 * since it takes the gate gap and the pixel lifetimes from it.
 */
#include "livelifetime.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace analysis {

namespace {

constexpr float noLifetime = std::numeric_limits<float>::quiet_NaN();

bool finitePositive(double x) { return std::isfinite(x) && x > 0; }

} // namespace

LiveDelays proposedLiveDelays(double shortestNs, double longestNs, double periodNs, double gateNs, double firstNs)
{
    if (!finitePositive(shortestNs))
        shortestNs = liveShortestNs;
    if (!finitePositive(longestNs))
        longestNs = liveLongestNs;
    if (longestNs < shortestNs)
        std::swap(shortestNs, longestNs);
    if (!std::isfinite(firstNs) || firstNs < 0)
        firstNs = liveFirstGateNs;
    // With the default range of 0.5 to 5 ns the geometric mean is 1.58 ns, so the second gate
    // opens 3.95 ns after the first, at 4.45 ns.
    const double expectedNs = std::sqrt(shortestNs * longestNs);
    LiveDelays d;
    d.firstNs = firstNs;
    d.secondNs = firstNs + liveGateGapLifetimes * expectedNs;
    // The second gate closes before the next pulse: past it, it would take
    // in the rise of the next decay.
    if (finitePositive(periodNs)) {
        const double latestNs = periodNs - std::max(gateNs, 0.0);
        // The cap applies only where it still falls after the first gate, so the gap stays
        // positive.
        if (d.secondNs > latestNs && latestNs > firstNs)
            d.secondNs = latestNs;
    }
    return d;
}

double calibratedFirstGateNs(const Calibration &c)
{
    if (!c.response.valid() || c.timeZeroPs.empty())
        return liveFirstGateNs;
    // The pixel whose gate opens earliest meets the pulse first.
    float earliest = 0;
    // Starting from 0, only negative offsets count: an earliest pixel at −200 ps with a 300 ps
    // margin gives 0.5 ns. Hot pixels and those without a finite offset have no say.
    for (size_t p = 0; p < c.timeZeroPs.size(); ++p)
        if ((c.hot.empty() || !c.hot[p]) && std::isfinite(c.timeZeroPs[p]))
            earliest = std::min(earliest, c.timeZeroPs[p]);
    return (responseMarginPs(c.response) - double(earliest)) / 1000;
}

LiveBlock liveBlock(const std::array<double, 2> &delayNs, std::array<std::vector<uint32_t>, 2> counts,
                    const std::array<uint64_t, 2> &frames, uint32_t microFramesPerFrame, double seconds)
{
    LiveBlock b;
    b.delayNs = delayNs;
    b.counts = std::move(counts);
    b.frames = frames;
    b.seconds = seconds;
    for (size_t g = 0; g < 2; ++g)
        b.exposure[g] = double(microFramesPerFrame) * double(frames[g]);
    return b;
}

void LiveAverage::setWindow(double seconds)
{
    // The newest block's stamp serves as the present, since no clock is read here.
    windowSeconds = finitePositive(seconds) ? seconds : 2;
    if (!blocks.empty())
        trim(blocks.back().first);
}

void LiveAverage::clear()
{
    blocks.clear();
    total = LiveSums{};
}

double LiveAverage::spanSeconds() const
{
    // Adds up the camera time of the blocks kept; pauses between their stamps are not counted.
    double s = 0;
    for (const auto &b : blocks)
        s += b.second.seconds;
    return s;
}

void LiveAverage::drop(const LiveBlock &block)
{
    // The counts are integers, so taking a block out leaves exactly the sum of those that remain.
    for (size_t g = 0; g < 2; ++g) {
        if (block.counts[g].size() == total.counts[g].size())
            for (size_t k = 0; k < block.counts[g].size(); ++k)
                total.counts[g][k] -= block.counts[g][k];
        total.exposure[g] -= block.exposure[g];
        total.frames[g] -= block.frames[g];
    }
    total.seconds -= block.seconds;
}

void LiveAverage::trim(double nowSeconds)
{
    // The newest block stays whatever its age: a window shorter than one
    // block still shows something.
    while (blocks.size() > 1 && nowSeconds - blocks.front().first >= windowSeconds) {
        drop(blocks.front().second);
        blocks.pop_front();
    }
}

void LiveAverage::add(LiveBlock block, double atSeconds)
{
    // A block with either gate of the wrong size is refused whole, before the total is touched.
    for (size_t g = 0; g < 2; ++g)
        if (block.counts[g].size() != imagePixels)
            return;
    // The tolerance, in ns, absorbs rounding in the delays. Clearing empties the total, so the
    // next step sizes it again and adopts the new delays.
    if (!blocks.empty() && (std::fabs(block.delayNs[0] - total.delayNs[0]) > 1e-6 ||
                            std::fabs(block.delayNs[1] - total.delayNs[1]) > 1e-6))
        clear();
    if (total.empty()) {
        total.delayNs = block.delayNs;
        for (size_t g = 0; g < 2; ++g)
            total.counts[g].assign(imagePixels, 0);
    }
    for (size_t g = 0; g < 2; ++g) {
        for (size_t k = 0; k < imagePixels; ++k)
            total.counts[g][k] += block.counts[g][k];
        total.exposure[g] += block.exposure[g];
        total.frames[g] += block.frames[g];
    }
    total.seconds += block.seconds;
    // The block is moved from here, so its counts must be added first. Trimming follows, with the
    // new block already the newest.
    blocks.emplace_back(atSeconds, std::move(block));
    trim(atSeconds);
}

// The sums must not be empty, as the pixel indexes them unchecked. Dark counts can exceed what was
// measured, so a result may be negative.
std::array<double, 2> livePhotons(const LiveSums &sums, const Calibration *c, size_t pixel)
{
    std::array<double, 2> n{};
    for (size_t g = 0; g < 2; ++g) {
        n[g] = photonsOf(double(sums.counts[g][pixel]), sums.exposure[g]);
        if (c && pixel < c->darkPerMicroFrame.size())
            n[g] -= double(c->darkPerMicroFrame[pixel]) * sums.exposure[g];
    }
    // Exposures may differ by a frame between the gates: the second is
    // scaled to the first's.
    if (sums.exposure[0] > 0 && sums.exposure[1] > 0)
        n[1] *= sums.exposure[0] / sums.exposure[1];
    return n;
}

namespace {

double lifetimeOf(const std::array<double, 2> &n, double gapNs)
{
    // Written as negated comparisons so that NaN fails too. Equal gates would divide by ln 1 = 0.
    // Photons of 400 and 100 over a gap of 2 ns give 2 / ln 4 = 1.44 ns.
    if (!(n[1] > 0) || !(n[0] > n[1]) || !(gapNs > 0))
        return std::nan("");
    return gapNs / std::log(n[0] / n[1]);
}

bool isHot(const Calibration *c, size_t p) { return c && p < c->hot.size() && c->hot[p]; }

} // namespace

LiveLifetimeImage liveLifetimeImage(const LiveSums &sums, const Calibration *c, double minPhotons)
{
    LiveLifetimeImage image;
    image.lifetimeNs.assign(imagePixels, noLifetime);
    image.photons.assign(imagePixels, 0.0f);
    image.gapNs = sums.delayNs[1] - sums.delayNs[0];
    image.calibrated = c != nullptr;
    if (sums.empty()) {
        image.masked = imagePixels;
        return image;
    }
    for (size_t p = 0; p < imagePixels; ++p) {
        const std::array<double, 2> n = livePhotons(sums, c, p);
        // Hot and dim pixels keep their photons here; only their lifetime is masked.
        image.photons[p] = float(std::max(0.0, n[0] + n[1]));
        const double tau = isHot(c, p) || n[0] + n[1] < minPhotons ? std::nan("") : lifetimeOf(n, image.gapNs);
        if (std::isfinite(tau))
            image.lifetimeNs[p] = float(tau);
        else
            ++image.masked;
    }
    return image;
}

LiveRegion liveRegion(const LiveSums &sums, const LiveLifetimeImage &image, const PixelRect &rect,
                      const Calibration *c)
{
    return liveRegion(sums, image, pixelsOf(rect), c);
}

LiveRegion liveRegion(const LiveSums &sums, const LiveLifetimeImage &image, const std::vector<size_t> &pixels,
                      const Calibration *c)
{
    LiveRegion r;
    r.lifetimeNs = r.meanNs = std::nan("");
    if (sums.empty() || image.lifetimeNs.size() != imagePixels)
        return r;
    std::array<double, 2> total{};
    double sum = 0, sumSquares = 0;
    for (size_t p : pixels) {
        if (p >= imagePixels)
            continue;
        // Hot pixels count towards the region's size but add no photons. Pixels too dim for a
        // lifetime of their own still add theirs to the total, negative values included.
        ++r.pixels;
        if (isHot(c, p))
            continue;
        const std::array<double, 2> n = livePhotons(sums, c, p);
        total[0] += n[0];
        total[1] += n[1];
        const double tau = image.lifetimeNs[p];
        if (std::isfinite(tau)) {
            ++r.withLifetime;
            sum += tau;
            sumSquares += tau * tau;
        }
    }
    r.photons = std::max(0.0, total[0] + total[1]);
    r.lifetimeNs = lifetimeOf(total, image.gapNs);
    if (r.withLifetime > 0) {
        r.meanNs = sum / double(r.withLifetime);
        // Sample deviation from running sums: lifetimes of 2 and 4 ns give (20 − 6 × 3) / 1 = 2, a
        // spread of 1.41 ns. Rounding can push the difference just below zero, hence the floor.
        r.spreadNs = r.withLifetime > 1
                         ? std::sqrt(std::max(0.0, (sumSquares - sum * r.meanNs) / double(r.withLifetime - 1)))
                         : 0;
    }
    return r;
}

std::string liveCalibrationMismatch(const Calibration &calibration, const SettingList &settings)
{
    return calibrationSettingsMismatch(calibration, settings, "these settings have");
}

} // namespace analysis
