// The FLIM quick-look after a scan: the lifetime map (with the intensity
// image it makes on the way) of a 512 × 128 × 64-plane gate stack, against
// one pass that sums the same stack pixel by pixel.
#include "benchutil.h"

#include "lifetime.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr size_t planes = 64;
constexpr double exposure = 16000; // micro-frames a plane

// A scan 1 ns before the pulse to 14.75 ns after it, in 250 ps steps, of a
// sample whose lifetime and brightness change across the image; counts with
// a little noise, saturating as a SPAD pixel does.
analysis::GateStack benchStack()
{
    analysis::GateStack stack;
    stack.periodPs = 50000;
    stack.counts.resize(planes * analysis::imagePixels);
    uint64_t noise = 88172645463325252ull;
    for (size_t k = 0; k < planes; ++k) {
        stack.delayPs.push_back(double(k) * 250);
        stack.exposures.push_back(exposure);
        const double d = -1.0 + double(k) * 0.25;
        for (size_t p = 0; p < analysis::imagePixels; ++p) {
            const double tau = 0.5 + 4.5 * double(p % analysis::imageWidth) / analysis::imageWidth;
            const double bright = 0.01 + 0.3 * double(p / analysis::imageWidth) / analysis::imageHeight;
            const double open = std::max(d, 0.0), close = d + 2.5;
            const double lambda = close > 0 ? bright * (std::exp(-open / tau) - std::exp(-close / tau)) : 0.0;
            noise ^= noise << 13;
            noise ^= noise >> 7;
            noise ^= noise << 17;
            const double expected = -std::expm1(-lambda) * exposure;
            const double jitter = (double(noise >> 11) * 0x1.0p-53 - 0.5) * 2 * std::sqrt(expected + 1);
            stack.counts[k * analysis::imagePixels + p] = uint32_t(std::max(0.0, std::round(expected + jitter)));
        }
    }
    return stack;
}

} // namespace

void runFlimMapBenchmark()
{
    const analysis::GateStack stack = benchStack();
    size_t masked = 0;
    const double ours = bench::bestSeconds(7, [&] {
        const analysis::LifetimeMap map = analysis::lifetimeMap(stack);
        masked = map.masked;
        bench::keep(map.lifetimeNs.data());
    });
    std::vector<uint32_t> total(analysis::imagePixels);
    const double baseline = bench::bestSeconds(7, [&] {
        std::fill(total.begin(), total.end(), 0u);
        for (size_t k = 0; k < planes; ++k) {
            const uint32_t *plane = stack.plane(k);
            for (size_t p = 0; p < analysis::imagePixels; ++p)
                total[p] += plane[p];
        }
        bench::keep(total.data());
    });
    std::printf("FLIM lifetime map of 512 x 128 x %zu planes (%zu pixels masked), best of 7\n", planes, masked);
    std::printf("  lifetime map and intensity:  %8.2f ms\n", ours * 1e3);
    std::printf("  baseline sum of the stack:   %8.2f ms\n", baseline * 1e3);
    bench::addTarget("flim_map", ours / baseline, "<=20");
}
