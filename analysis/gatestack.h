// A FLIM scan as the analysis sees it: for each gate delay of the scan, the
// per-pixel sum of the counts of every frame taken there, and how many
// micro-frames went into that sum.
//
// A pixel counts at most one photon per gate window of a micro-frame (the
// SPAD stays dead until the next micro-frame), so a count is a number of
// micro-frames that saw at least one photon. With λ photons expected per
// micro-frame, E micro-frames give a count c with mean E (1 − e^−λ): the
// photons behind it are λE = −E ln(1 − c/E). Bright pixels and early gates
// lose most to this; every figure of the analysis is taken from photons.
#pragma once

#include "cameraframe.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace analysis {

constexpr int imageWidth = 512;
constexpr int imageHeight = 128;
constexpr size_t imagePixels = size_t(imageWidth) * imageHeight;

struct GateStack {
    // Per plane: how much later the gate opens than in plane 0, in ps;
    // increasing, so that a decay runs down the planes.
    std::vector<double> delayPs;
    // Per plane: micro-frames summed into it (micro-frames per frame times
    // frames). 0: not known, and the counts are taken as photons.
    std::vector<double> exposures;
    // Planes of imagePixels counts, one after the other, row 0 first.
    std::vector<uint32_t> counts;
    // The excitation's repetition period in ps; 0 when not known (an
    // external reference).
    double periodPs = 0;

    size_t planes() const { return delayPs.size(); }
    const uint32_t *plane(size_t k) const { return counts.data() + k * imagePixels; }
};

// The spacing of the scan's gate delays: the smallest step between
// neighbouring planes (0 with fewer than two planes).
double stepPs(const GateStack &stack);
// All planes one step apart.
bool equallySpaced(const GateStack &stack);
// The scan's range: planes times step. The phasor's first harmonic has this period.
double scanRangePs(const GateStack &stack);
// Equally spaced planes that cover one whole repetition period, to within
// half a step: the gate has seen every moment after the excitation once.
bool coversPeriod(const GateStack &stack);
// From the first delay to one step past the last, in ps: the stretch of
// time after the excitation the scan has seen.
double coveredPs(const GateStack &stack);
// The delays reach over one repetition period: one step past the last
// delay comes to at least the period after the first, less half a step.
// Steps left out, or more than one period, still leave every moment of the
// period seen once.
bool reachesPeriod(const GateStack &stack);
// The period of the phasors' harmonic: the repetition period when the
// delays reach over it (the excitation's own frequency, where lifetimes lie
// on the semicircle), otherwise what the scan covers.
double phasorPeriodPs(const GateStack &stack);
// The planes the phasors sum: those within the first repetition period of
// a scan that reaches over it (a second period would count its moments
// twice), otherwise every plane.
size_t phasorPlanes(const GateStack &stack);

// Photons expected behind `count` detections in `exposure` micro-frames,
// and the variance of that estimate (binomial counts). A count that reaches
// the exposure (every micro-frame detected) says only that the pixel was
// saturated; it is taken as half a count below, a lower bound. An exposure of
// 0 returns the count and its Poisson variance.
double photonsOf(double count, double exposure);
double photonVarianceOf(double count, double exposure);

// The photons of every possible count of one plane's exposure, for the
// per-pixel passes: one table lookup a pixel instead of a logarithm.
class PhotonTable {
public:
    explicit PhotonTable(double exposure);
    float operator()(uint32_t count) const
    {
        if (direct)
            return float(photonsOf(count, exposure));
        return table[count < table.size() ? count : table.size() - 1];
    }
    // The photons of `n` counts, each handed to `use(index, photons)`: the
    // per-pixel passes take one decision a plane, not one a pixel.
    template <typename Use>
    void each(const uint32_t *counts, size_t n, Use &&use) const
    {
        if (direct) {
            for (size_t i = 0; i < n; ++i)
                use(i, float(photonsOf(counts[i], exposure)));
            return;
        }
        const float *t = table.data();
        const uint32_t last = uint32_t(table.size() - 1);
        for (size_t i = 0; i < n; ++i)
            use(i, t[counts[i] < last ? counts[i] : last]);
    }

private:
    double exposure;
    bool direct = false;
    std::vector<float> table;
};

// Builds a stack from a scan's steps in any order. Steps at the same delay
// are merged: their counts and exposures add up (counts saturating at
// 2^32 − 1).
class GateStackBuilder {
public:
    explicit GateStackBuilder(double periodPs = 0) : periodPs(periodPs) {}

    // The whole frames of one step, each exposed for `microFrames`
    // micro-frames, taken with the gate opening `delayPs` later than the
    // scan's earliest gate. A step without frames adds nothing.
    void addFrames(double delayPs, const acquisition::FrameSequence &frames, uint32_t microFrames);
    // Per-pixel sums of imagePixels values that took `exposure` micro-frames.
    void addSums(double delayPs, const uint32_t *sums, double exposure);

    size_t planes() const { return steps.size(); }
    // The stack, planes ordered by delay. The builder is empty afterwards.
    GateStack take();

private:
    struct Plane {
        double delayPs;
        double exposure;
        std::vector<uint32_t> sums;
    };
    Plane &planeAt(double delayPs);

    double periodPs;
    std::vector<Plane> steps;
};

// Adds the pixel values of every frame of `frames` to `sums` (imagePixels
// values), whatever their bit depth, saturating at 2^32 − 1.
void addFramePixels(const acquisition::FrameSequence &frames, uint32_t *sums);
// The same for one frame's pixel area as a sequence file holds it: packed at
// `bits` (1, 2, 4, 8 or 16, little-endian), or with `padded` 1-, 2- and
// 4-bit pixels one byte each, the value in the byte's high bits. Any other
// bit depth is none the camera sends: nothing is added, and false returned.
bool addPixelArea(const uint8_t *area, uint32_t bits, bool padded, uint32_t *sums);

// The camera's bit depths: 1, 2, 4, 8 and 16.
bool cameraBitDepth(uint32_t bits);
// The bytes of one frame's pixel area at `bits` (padded or not); 0 for a bit
// depth the camera does not have.
size_t pixelAreaBytes(uint32_t bits, bool padded);

} // namespace analysis
