// Live lifetime: a lifetime image from two gate delays, while the operator
// focuses, before any scan.
//
// Rapid lifetime determination. Once a gate lies wholly after the
// excitation it collects photons in proportion to e^{−d/τ}, d its delay,
// whatever its width (lifetime.h). Two gates Δt apart therefore give
//   τ = Δt / ln(N₁ / N₂)
// from their photons N₁ and N₂: the camera's counts taken to photons
// (gatestack.h), a calibration's dark counts taken away. The gates'
// skew across the array moves both of a pixel's gates alike and leaves the
// ratio as it is; so does a pixel's gate closing later or earlier than the
// rest.
//
// Which two delays: the standard choice for two gates (Ballew and Demas,
// "An error analysis of the rapid lifetime determination method for the
// evaluation of single exponential decays", Anal. Chem. 61, 30 (1989)) puts
// the first gate just after the excitation and the second about 2.5
// expected lifetimes later, where the lifetime's precision comes within some
// tens of per cent of a fit to the whole decay with the same photons.
#pragma once

#include "calibration.h"
#include "gatestack.h"
#include "lifetime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace analysis {

// The first gate's delay after the laser pulse without a calibration: past
// the excitation's own spread (the laser, the SPAD's jitter and the gate's
// soft edges, some 100 ps each) and the gate's skew across the array (a
// few hundred ps end to end).
constexpr double liveFirstGateNs = 0.5;
// The second gate this many expected lifetimes after the first.
constexpr double liveGateGapLifetimes = 2.5;
// The lifetimes asked for when the operator has not said.
constexpr double liveShortestNs = 0.5;
constexpr double liveLongestNs = 5.0;
// Pixels with fewer photons in the two gates together show no lifetime.
constexpr double liveMinPhotons = 50;

struct LiveDelays {
    double firstNs = 0, secondNs = 0;
};

// The pair of delays for lifetimes from `shortestNs` to `longestNs`: the
// first at `firstNs`, the second 2.5 times their geometric mean later, kept
// so that the second gate (`gateNs` wide) closes before the next pulse
// (`periodNs`; 0 when not known).
LiveDelays proposedLiveDelays(double shortestNs, double longestNs, double periodNs, double gateNs,
                              double firstNs = liveFirstGateNs);

// With a calibration the first gate can open as early as the pulse's
// measured spread allows in the pixel whose gate opens earliest.
double calibratedFirstGateNs(const Calibration &calibration);

// Frames summed at the two delays over a stretch of time.
struct LiveBlock {
    std::array<double, 2> delayNs{};                // the delays the camera gated at
    std::array<std::vector<uint32_t>, 2> counts;    // imagePixels sums each
    std::array<double, 2> exposure{};               // micro-frames summed at each delay
    std::array<uint64_t, 2> frames{};
    double seconds = 0;                             // the camera's time for the frames
};

// A block from what the camera counted: `microFramesPerFrame` of each
// frame's exposure, `seconds` of the camera's time.
LiveBlock liveBlock(const std::array<double, 2> &delayNs, std::array<std::vector<uint32_t>, 2> counts,
                    const std::array<uint64_t, 2> &frames, uint32_t microFramesPerFrame, double seconds);

// The sums over the averaging window.
struct LiveSums {
    std::array<double, 2> delayNs{};
    std::array<std::vector<uint64_t>, 2> counts; // empty before the first block
    std::array<double, 2> exposure{};
    std::array<uint64_t, 2> frames{};
    double seconds = 0;
    bool empty() const { return counts[0].empty(); }
};

// A running sum of the blocks of the last `window` seconds, by the clock
// the caller stamps them with. A block at other delays starts afresh.
class LiveAverage {
public:
    explicit LiveAverage(double windowSeconds = 2) { setWindow(windowSeconds); }
    void setWindow(double seconds);
    double window() const { return windowSeconds; }
    void add(LiveBlock block, double atSeconds);
    void clear();
    const LiveSums &sums() const { return total; }
    // The time from the oldest block kept to the newest.
    double spanSeconds() const;

private:
    void drop(const LiveBlock &block);
    void trim(double nowSeconds);

    double windowSeconds = 2;
    std::deque<std::pair<double, LiveBlock>> blocks;
    LiveSums total;
};

struct LiveLifetimeImage {
    std::vector<float> lifetimeNs; // per pixel; NaN where masked
    std::vector<float> photons;    // the two gates' photons together, dark counts taken away
    size_t masked = 0;
    double gapNs = 0;              // Δt
    bool calibrated = false;
};

// Each pixel's lifetime from the sums; masked where it has fewer than
// `minPhotons`, where the second gate has none, where the first has no more
// than the second, and (with a calibration) at hot pixels.
LiveLifetimeImage liveLifetimeImage(const LiveSums &sums, const Calibration *calibration = nullptr,
                                    double minPhotons = liveMinPhotons);

// One pixel's photons at each gate, dark counts taken away.
std::array<double, 2> livePhotons(const LiveSums &sums, const Calibration *calibration, size_t pixel);

// A rectangle of the image: the lifetime of its photons summed (what a
// region's mean lifetime is for FLIM users: its pixels weighted by their
// photons, free of the bias of dim pixels), and the mean and spread of its
// pixels' own lifetimes.
struct LiveRegion {
    double lifetimeNs = 0;  // NaN when it has no lifetime
    double meanNs = 0;      // of the pixels with a lifetime; NaN without one
    double spreadNs = 0;    // their standard deviation
    double photons = 0;
    size_t pixels = 0, withLifetime = 0;
};
LiveRegion liveRegion(const LiveSums &sums, const LiveLifetimeImage &image, const PixelRect &rect,
                      const Calibration *calibration = nullptr);
// The same over a list of pixels (indexes y × 512 + x).
LiveRegion liveRegion(const LiveSums &sums, const LiveLifetimeImage &image, const std::vector<size_t> &pixels,
                      const Calibration *calibration = nullptr);

// Why a calibration does not hold for the live lifetime under these
// settings; empty when it does.
std::string liveCalibrationMismatch(const Calibration &calibration, const SettingList &settings);

} // namespace analysis
