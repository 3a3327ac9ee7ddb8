// The gated SPAD array as it really is: what separates the virtual camera's
// sensor from a perfect one.
//
// A perfect sensor sees a laser pulse as a delta, opens and closes its gate
// instantly and at the same moment in every pixel, and every pixel has the
// same dark count and sensitivity. Published large-format gated SPAD imagers
// report otherwise, and the realistic sensor (SensorModel::realistic(), the
// default of PhotonCounter) models each effect with its own switch:
//
// - Timing response (laser pulse width and the SPAD's jitter): a photon of a
//   pulse at time 0 is detected after a delay drawn from a Gaussian (sigma
//   35 ps: a picosecond laser's width and a SPAD's jitter of some tens of
//   ps) plus, for 20 % of the photons, an exponential tail of 80 ps (carriers
//   that diffuse into the junction before they trigger). Full width at half
//   maximum about 90 ps; published gated arrays report 100 to 150 ps.
// - Soft gate edges: the gate's sensitivity rises and falls as an error
//   function, 250 ps from 10 % to 90 % (published: a few hundred ps across
//   a large array). The nominal window lies between the edges' half heights,
//   so a soft gate is open as long as a hard one.
// - Gate skew: the gate signal reaches the pixels at different times, a
//   smooth gradient of 200 ps from the first column to the last and 40 ps
//   from the first row to the last (published: 100 to 300 ps end to end,
//   named with the gate width spread as a main error of the lifetime maps),
//   centred on the array, plus a random 15 ps (sigma) per pixel.
// - Gate width spread: every pixel's gate closes later or earlier by its own
//   amount, Gaussian with sigma 30 ps (published: a few per cent of a ns
//   gate, some tens of ps).
// - Dark counts per pixel: log-normal with a median of 20 counts per second
//   (sigma of the logarithm 0.6); 1.5 % of the pixels are hot, log-normal
//   about 3000 counts per second (sigma of the logarithm 1.0). Published SPAD
//   arrays show a few to some tens of counts per second in most pixels and
//   two to four orders of magnitude more in a few per cent.
// - Photon detection efficiency: a spread of 5 % (sigma) around the
//   brightness the scene gives, from pixel to pixel.
//
// The maps are drawn once from a seed, each from its own stream, so the same
// seed gives the same chip, and turning one effect off leaves the others as
// they were. The truth (maps and parameters) is open to tests.
//
// The photons a pixel counts come from the fluorescence (a pulse train of
// exponential decays) convolved with the timing response and integrated over
// the pixel's gate window with soft edges. Both smear a gate edge in time the
// same way: a photon emitted at s is counted by a window [a, b) if a + W <= s
// < b + W, where W = Z * sigma - E, Z standard normal, sigma^2 the sum of the
// edge's and the jitter's variances, and E the tail's delay (0 for photons
// outside the tail). The photons in a window are therefore
// E[C(b + W) - C(a + W)], C being the photons emitted up to a time; the
// expectation has a closed form (cumulativePhotons()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace virtualcamera {

struct SensorParameters {
    bool timingResponse = true;
    double jitterSigmaPs = 35.0;  // Gaussian part of the timing response
    double tailPs = 80.0;         // exponential tail's time constant
    double tailFraction = 0.2;    // photons in the tail

    bool softEdges = true;
    double edgeRisePs = 250.0; // 10 % to 90 % of an erf edge

    bool gateSkew = true;
    double skewGradientXPs = 200.0; // column 511 opens this much later than column 0
    double skewGradientYPs = 40.0;  // row 127 against row 0
    double skewRandomPs = 15.0;     // sigma per pixel

    bool gateWidthSpread = true;
    double widthSpreadPs = 30.0; // sigma of the closing edge's offset

    bool darkCountMap = true;
    double darkMedianCps = 20.0;
    double darkSigmaLn = 0.6;
    double hotFraction = 0.015;
    double hotMedianCps = 3000.0;
    double hotSigmaLn = 1.0;

    bool efficiencySpread = true;
    double efficiencySigma = 0.05; // relative

    uint64_t seed = 1;

    // Everything off: the perfect sensor.
    static SensorParameters ideal();
};

class SensorModel {
public:
    static constexpr int width = 512;
    static constexpr int height = 128;

    explicit SensorModel(const SensorParameters &parameters);
    // The perfect sensor: no response, hard edges, no skew, the scene's dark
    // counts in every pixel, the same sensitivity everywhere.
    static SensorModel ideal();
    // The realistic defaults above, the maps drawn from `seed`.
    static SensorModel realistic(uint64_t seed = 1);

    const SensorParameters &parameters() const { return params; }
    bool isIdeal() const;

    // Per pixel truth. Skew: how much later than nominal the pixel's gate
    // opens and closes; width change: how much later still it closes.
    double skewPs(int x, int y) const { return skewMap.empty() ? 0.0 : skewMap[index(x, y)]; }
    double widthChangePs(int x, int y) const { return widthMap.empty() ? 0.0 : widthMap[index(x, y)]; }
    double efficiency(int x, int y) const { return efficiencyMap.empty() ? 1.0 : efficiencyMap[index(x, y)]; }
    // Dark counts of the map; without a map (darkCountMap off) every pixel
    // has the scene's rate instead.
    bool hasDarkCountMap() const { return !darkMap.empty(); }
    double darkCountsPerSecond(int x, int y) const { return darkMap.empty() ? 0.0 : darkMap[index(x, y)]; }
    // Pixels (y * 512 + x) drawn from the hot population, in order.
    const std::vector<int> &hotPixels() const { return hotList; }
    // The smallest and largest shift of any edge (skew, and skew plus width
    // change), in ps.
    double minimumShiftPs() const { return shiftRange[0]; }
    double maximumShiftPs() const { return shiftRange[1]; }

    // The timing response: the density (per ps) of detecting a photon of a
    // pulse at time 0 at time t. A delta (returned as 0) when switched off.
    double responseDensity(double tPs) const;
    // Sigma of an edge (from its 10-90 % rise) and of edge and jitter
    // together; the tail's fraction and time constant in effect.
    double edgeSigmaPs() const;
    double smearSigmaPs() const;
    double tailFractionInEffect() const
    {
        return params.timingResponse && params.tailPs > 0 ? params.tailFraction : 0.0;
    }
    // The gate's sensitivity at t for a window [open, close) between the
    // edges' half heights.
    double gateSensitivity(double tPs, double openPs, double closePs) const;

    // Photons per photonsPerPulse emitted by the steady pulse train (a pulse
    // every laserPeriodNs at whole multiples of it) up to time t as a gate
    // edge at t sees them: the expectation of C(t + W) above. Up to a
    // constant; differences are the photons between two edges.
    double cumulativePhotons(double lifetimeNs, double laserPeriodNs, double tNs) const;
    // Photons a window [openNs, closeNs) counts, edges and response included.
    double photonsInWindow(double photonsPerPulse, double lifetimeNs, double laserPeriodNs, double openNs,
                           double closeNs) const;

    // What an edge time tNs in a pulse train sees of a given decay, ready for
    // many evaluations: lifetime-dependent constants computed once.
    class Edge {
    public:
        Edge(const SensorModel &sensor, double lifetimeNs, double laserPeriodNs);
        double operator()(double tNs) const;
        // True when every t in [fromNs, toNs] is far from all pulses: there
        // the value is base(t) - factor(t) * exp(-(t - fromNs) / tau) with
        // base(t) and factor(t) constant over the interval (returned).
        bool farOver(double fromNs, double toNs, double &base, double &factor) const;
        double lifetimeNs() const { return tau; }

    private:
        double smoothedPulse(double x) const; // one pulse's photons up to x after it, smeared
        double tau, period, q;
        double sigma, tailFraction, tailRate;
        bool sharp;        // no smear at all
        double farFactor;  // M / (1 - q): the earlier pulses' tails, 0 if no closed form
        double farAfter;   // beyond this after a pulse, a pulse is wholly counted up to its smeared tail
        double nearBefore; // this much before a pulse nothing of it is counted
    };

private:
    size_t index(int x, int y) const { return size_t(y) * width + size_t(x); }

    SensorParameters params;
    std::vector<double> skewMap, widthMap, efficiencyMap, darkMap;
    std::vector<int> hotList;
    double shiftRange[2] = {0, 0};
};

} // namespace virtualcamera
