// The photon model of the virtual camera: decay integrals, gating and
// counting statistics.
#include "scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>

using namespace virtualcamera;

namespace {

// Brute-force photons from a pulse train: sum the decays of every pulse
// since the start, integrated numerically over the window.
double numericPhotons(double b, double tau, double period, double start, double end)
{
    const int steps = 20000;
    const double dt = (end - start) / steps;
    double sum = 0;
    for (int i = 0; i < steps; ++i) {
        const double t = start + (i + 0.5) * dt;
        double intensity = 0;
        // Earlier pulses, far enough back to reach the steady state.
        for (double pulse = std::floor(t / period) * period; pulse > t - 60 * tau - period; pulse -= period)
            intensity += b / tau * std::exp(-(t - pulse) / tau);
        sum += intensity * dt;
    }
    return sum;
}

TEST(PhotonModel, WindowIntegralMatchesThePulseTrain)
{
    struct Case {
        double b, tau, period, start, end;
    };
    const Case cases[] = {
        {0.5, 1.5, 50, 0, 10},     // early in the first period
        {0.5, 1.5, 50, 48, 53},    // across a pulse
        {0.3, 5.0, 12.5, 3, 40},   // long lifetime: tails of earlier pulses pile up
        {0.6, 0.5, 50, 805, 830},  // many periods in
        {0.4, 3.0, 30, 100, 100.5} // a 0.5 ns window
    };
    for (const Case &c : cases) {
        const double expected = numericPhotons(c.b, c.tau, c.period, c.start, c.end);
        EXPECT_NEAR(photonsInWindow(c.b, c.tau, c.period, c.start, c.end), expected, 1e-3 * expected + 1e-9)
            << c.tau << " " << c.start << ".." << c.end;
    }
}

TEST(PhotonModel, AWholeLaserPeriodHoldsOnePulsesPhotons)
{
    for (double tau : {0.5, 2.0, 8.0})
        EXPECT_NEAR(photonsInWindow(0.25, tau, 50, 17, 67), 0.25, 1e-12) << tau;
}

TEST(PhotonModel, TwoGateDelaysGiveTheLifetime)
{
    // What a FLIM measurement relies on: equal windows delta apart after the
    // same pulse differ by exp(-delta / tau).
    const Scene scene = Scene::standard();
    for (const SceneRegion &region : scene.regions()) {
        Exposure early, late;
        early.windowsNs = {{2.0, 3.25}};
        late.windowsNs = {{2.0, 3.25}};
        late.phaseShiftNs = 4.0;
        const double ratio = photonsPerMicroFrame(late, region, 1.0, 0) / photonsPerMicroFrame(early, region, 1.0, 0);
        EXPECT_NEAR(-4.0 / std::log(ratio), region.lifetimeNs, 1e-9) << region.name;
    }
}

TEST(PhotonModel, GatesThatDriftAgainstTheLaserAreEachCounted)
{
    const SceneRegion region{"r", 2.0, 0.4, 0, 0, 0, 0};
    Exposure exposure;
    exposure.laserPeriodNs = 50;
    exposure.gatePeriodNs = 37.5; // not a whole number of laser periods
    exposure.windowsNs = {{5, 10}};
    for (uint32_t gates : {1u, 3u, 1000u, 100000u}) {
        exposure.gatesPerMicroFrame = gates;
        double exact = 0;
        for (uint32_t g = 0; g < gates; ++g)
            exact += photonsInWindow(0.4, 2.0, 50, g * 37.5 + 5, g * 37.5 + 10);
        EXPECT_NEAR(photonsPerMicroFrame(exposure, region, 1.0, 0), exact, 0.01 * exact) << gates;
    }
}

TEST(PhotonModel, DarkCountsFollowTheOpenGateTime)
{
    const SceneRegion unlit{"dark", 1.0, 0.0, 0, 0, 0, 0};
    Exposure exposure;
    exposure.gatesPerMicroFrame = 1000;
    exposure.windowsNs = {{0, 60}, {100, 140}};
    EXPECT_NEAR(photonsPerMicroFrame(exposure, unlit, 1.0, 200.0), 200.0 * 1000 * 100e-9, 1e-12);
    exposure.windowsNs.clear();
    EXPECT_EQ(photonsPerMicroFrame(exposure, unlit, 1.0, 200.0), 0.0) << "a closed gate sees nothing";
}

// The counting statistics of the ideal sensor, where every pixel of a region
// shares one probability: photonsPerMicroFrame() gives it exactly.
class UniformScene : public testing::Test {
protected:
    PhotonCounter counter{Scene({{"uniform", 2.0, 0.3, 0, 0, 0, 0}}, 0.0), SensorModel::ideal(), 7};
    Exposure exposure;
    std::vector<uint16_t> pixels;

    void SetUp() override { exposure.windowsNs = {{0, 50}}; }
    double probability() const
    {
        return -std::expm1(-photonsPerMicroFrame(exposure, counter.scene().regions()[0], 1.0, 0.0));
    }
};

TEST_F(UniformScene, CountsAreBinomialOverTheMicroFrames)
{
    for (uint32_t n : {1u, 255u, 10000u}) {
        exposure.microFrames = n;
        exposure.bitDepth = 16;
        counter.render(exposure, 3, pixels);
        const double p = probability();
        const double mean = std::accumulate(pixels.begin(), pixels.end(), 0.0) / pixels.size();
        double variance = 0;
        for (uint16_t v : pixels)
            variance += (v - mean) * (v - mean);
        variance /= pixels.size() - 1;
        const double expectedVariance = n * p * (1 - p);
        EXPECT_NEAR(mean, n * p, 5 * std::sqrt(expectedVariance / pixels.size())) << n;
        EXPECT_NEAR(variance, expectedVariance, 0.05 * expectedVariance) << n;
    }
}

TEST_F(UniformScene, CountsSaturateAtTheBitDepth)
{
    exposure.microFrames = 255;
    for (int depth : {1, 2, 4}) {
        exposure.bitDepth = depth;
        counter.render(exposure, 0, pixels);
        const uint16_t top = static_cast<uint16_t>((1 << depth) - 1);
        EXPECT_EQ(*std::max_element(pixels.begin(), pixels.end()), top) << depth;
    }
}

TEST_F(UniformScene, FramesAreReproducibleAndDifferFromEachOther)
{
    std::vector<uint16_t> again, next;
    counter.render(exposure, 5, pixels);
    counter.render(exposure, 5, again);
    counter.render(exposure, 6, next);
    EXPECT_EQ(pixels, again);
    EXPECT_NE(pixels, next);
}

// The perfect camera as the renderer drew it before the sensor had a model:
// one detection probability per region and brightness level, the counts
// drawn in pixel order from one splitmix64 stream by inverting the binomial
// distribution (the standard library's draw beyond 4096 micro-frames). Kept
// here unchanged, so that the ideal sensor is held to render the very same
// frames from the same seed.
std::vector<uint16_t> perfectCameraFrame(const Scene &scene, uint64_t seed, const Exposure &exposure,
                                         uint64_t frameNumber)
{
    std::vector<uint16_t> pixels(sensorPixels, 0);
    const uint32_t n = exposure.microFrames;
    const uint32_t maxValue = (1u << std::clamp(exposure.bitDepth, 1, 16)) - 1;
    if (n == 0)
        return pixels;
    uint64_t state = seed * 0x2545F4914F6CDD1DULL ^ (frameNumber + 1) * 0x9E3779B97F4A7C15ULL;
    const auto next = [&state] {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    std::mt19937_64 engine(next());
    std::map<double, std::vector<double>> cdfs;
    std::map<double, std::binomial_distribution<uint32_t>> large;
    for (int i = 0; i < sensorPixels; ++i) {
        const int x = i % sensorWidth, y = i / sensorWidth;
        const SceneRegion &region = scene.regions()[size_t(scene.regionAt(x, y))];
        const double p = -std::expm1(-photonsPerMicroFrame(exposure, region, scene.shadingAt(x, y),
                                                           scene.darkCountsPerSecond()));
        uint32_t count;
        if (p <= 0) {
            count = 0;
        } else if (p >= 1) {
            count = n;
        } else if (n > 4096) {
            count = large.try_emplace(p, n, p).first->second(engine);
        } else {
            std::vector<double> &cdf = cdfs[p];
            if (cdf.empty()) {
                double sum = 0;
                for (uint32_t k = 0; k <= n; ++k) {
                    sum += std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                                    k * std::log(p) + (n - k) * std::log1p(-p));
                    cdf.push_back(sum);
                }
                for (double &c : cdf)
                    c /= sum;
            }
            const double u = (next() >> 11) * 0x1.0p-53;
            count = static_cast<uint32_t>(std::upper_bound(cdf.begin(), cdf.end() - 1, u) - cdf.begin());
        }
        pixels[size_t(i)] = static_cast<uint16_t>(std::min(count, maxValue));
    }
    return pixels;
}

TEST(IdealSensor, RendersTheFramesOfThePerfectCamera)
{
    struct Case {
        const char *name;
        Exposure exposure;
        uint64_t seed;
    };
    const auto exposure = [](double laser, double gatePeriod, uint32_t gates, std::vector<std::pair<double, double>> windows,
                             double shift, uint32_t microFrames, int depth) {
        Exposure e;
        e.laserPeriodNs = laser;
        e.gatePeriodNs = gatePeriod;
        e.gatesPerMicroFrame = gates;
        e.windowsNs = std::move(windows);
        e.phaseShiftNs = shift;
        e.microFrames = microFrames;
        e.bitDepth = depth;
        return e;
    };
    const Case cases[] = {
        {"the window's classic gate", exposure(50, 850, 14, {{50, 750}}, 0, 255, 8), 1},
        {"a FLIM gate of two columns", exposure(50, 50, 1, {{15, 17.5}}, -3.5, 4000, 16), 11},
        {"beyond the counting tables", exposure(25, 25, 1, {{2.5, 5}}, 0.25, 6000, 16), 7},
        {"gates drifting over the laser", exposure(30, 850, 100, {{5, 80}}, 0, 255, 12), 3},
        {"saturating at 4 bits", exposure(50, 850, 14, {{50, 750}}, 0, 255, 4), 5},
    };
    for (const Case &c : cases) {
        const PhotonCounter counter(Scene::standard(), SensorModel::ideal(), c.seed);
        std::vector<uint16_t> pixels;
        for (uint64_t frame : {0u, 1u, 17u}) {
            counter.render(c.exposure, frame, pixels);
            EXPECT_TRUE(pixels == perfectCameraFrame(counter.scene(), c.seed, c.exposure, frame))
                << c.name << ", frame " << frame;
        }
    }
}

Exposure exposureOf(double laserNs, double gatePeriodNs, uint32_t gates, std::vector<std::pair<double, double>> windows,
                    double shiftNs, uint32_t microFrames, int depth = 16)
{
    Exposure e;
    e.laserPeriodNs = laserNs;
    e.gatePeriodNs = gatePeriodNs;
    e.gatesPerMicroFrame = gates;
    e.windowsNs = std::move(windows);
    e.phaseShiftNs = shiftNs;
    e.microFrames = microFrames;
    e.bitDepth = depth;
    return e;
}

TEST(RealisticSensor, IsWhatACounterHasUnlessToldOtherwise)
{
    const PhotonCounter counter(Scene::standard(), 3);
    const SensorModel chip = SensorModel::realistic();
    ASSERT_FALSE(counter.sensor().isIdeal());
    for (int i = 0; i < sensorPixels; i += 4099)
        EXPECT_EQ(counter.sensor().skewPs(i % sensorWidth, i / sensorWidth), chip.skewPs(i % sensorWidth, i / sensorWidth));
}

// The renderer reads each pixel's photons from tables per region over the
// edges' shifts; they must give what the pixel's own edges give.
TEST(RealisticSensor, EveryPixelExpectsWhatItsOwnGateCounts)
{
    struct Case {
        const char *name;
        Exposure exposure;
    };
    const Case cases[] = {
        {"the window's classic gate", exposureOf(50, 850, 14, {{50, 750}}, 0, 255)},
        {"a FLIM gate on the pulse", exposureOf(50, 50, 1, {{15, 17.5}}, -15.1, 4000)},
        {"a FLIM gate in the tail", exposureOf(50, 50, 1, {{15, 17.5}}, -11.0, 4000)},
        {"a gate open across the period's end", exposureOf(50, 850, 14, {{800, 850}, {0, 50}}, 0.3, 255)},
        {"gate periods in three phases of the laser", exposureOf(30, 850, 100, {{5, 80}}, 0, 255)},
        {"gate periods drifting over the laser", exposureOf(12.5001, 850, 300, {{5, 7.5}}, 0, 255)},
        {"no gate", exposureOf(50, 850, 14, {}, 0, 255)},
    };
    const PhotonCounter counter(Scene::standard(), 1);
    const Scene &scene = counter.scene();
    for (const Case &c : cases) {
        const std::vector<double> expected = counter.expectedPhotons(c.exposure);
        ASSERT_EQ(expected.size(), size_t(sensorPixels));
        for (int i = 0; i < sensorPixels; i += 61) {
            const int x = i % sensorWidth, y = i / sensorWidth;
            const double own = photonsPerMicroFrame(c.exposure, scene.regions()[size_t(scene.regionAt(x, y))],
                                                    scene.shadingAt(x, y), counter.sensor(), x, y,
                                                    scene.darkCountsPerSecond());
            // Linear reading of 2 ps steps: within (2 ps / tau)^2 / 8.
            ASSERT_NEAR(expected[size_t(i)], own, 1e-5 * own) << c.name << " at " << x << ", " << y;
        }
    }
}

// Counts drawn per pixel from the binomial distribution of its own
// expectation: over the frame, the sum of counts and of squared deviations
// lie where the pixels' means and variances put them.
TEST(RealisticSensor, CountsAreBinomialAboutEachPixelsExpectation)
{
    const PhotonCounter counter(Scene::standard(), 5);
    for (uint32_t n : {1u, 255u, 4000u, 20000u}) {
        const Exposure exposure = exposureOf(50, 850, 14, {{50, 750}}, 0, n);
        const std::vector<double> lambda = counter.expectedPhotons(exposure);
        std::vector<uint16_t> pixels;
        counter.render(exposure, 2, pixels);
        double sum = 0, mean = 0, squares = 0, variance = 0, varianceOfSquares = 0;
        for (int i = 0; i < sensorPixels; ++i) {
            const double p = -std::expm1(-lambda[size_t(i)]), q = 1 - p, npq = n * p * q;
            const double deviation = pixels[size_t(i)] - n * p;
            sum += pixels[size_t(i)];
            mean += n * p;
            squares += deviation * deviation;
            variance += npq;
            // The binomial's fourth central moment less its variance squared.
            varianceOfSquares += npq * (1 + 3 * (n - 2.0) * p * q) - npq * npq;
        }
        EXPECT_NEAR(sum, mean, 5 * std::sqrt(variance)) << n;
        EXPECT_NEAR(squares, variance, 5 * std::sqrt(varianceOfSquares)) << n;
    }
}

// A uniform sample of 2 ns, a 2.5 ns gate in the decay's tail, at two
// delays: the left and right ends of the array, where the gate skew
// differs most. In the tail the sensor delays the decay rather than bending
// it: a pixel expects B e M exp(-(a + skew) / tau) (1 - exp(-(w + dw) / tau))
// / (1 - exp(-T / tau)) (e its efficiency, M = E[exp(-W / tau)] for the
// smear of edges and response, dw its width change) and its dark counts
// over w + dw.
TEST(RealisticSensor, TheGateSkewShiftsTheDecayAcrossTheArray)
{
    const double tau = 2.0, brightness = 0.3, gateNs = 2.5;
    const Scene scene({{"uniform", tau, brightness, 0, 0, 0, 0}}, 0.0);
    const PhotonCounter realistic(scene, 9), ideal(scene, SensorModel::ideal(), 9);
    const SensorModel &sensor = realistic.sensor();
    const SensorParameters &p = sensor.parameters();
    const double sigma = std::hypot(p.jitterSigmaPs, p.edgeRisePs / (2 * 1.2815515655446004)) * 1e-3;
    const double m = std::exp(sigma * sigma / (2 * tau * tau)) *
                     (1 - p.tailFraction + p.tailFraction / (1 - p.tailPs * 1e-3 / tau));
    const uint32_t n = 4000;
    const int frames = 3;

    struct Strip {
        const char *name;
        int firstColumn;
    };
    const Strip strips[] = {{"left", 0}, {"right", 448}};
    const double delays[] = {4.0, 7.0};
    double measured[2][2], skewOf[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
        // The gate opens `delay` after the pulse.
        const Exposure exposure = exposureOf(50, 50, 1, {{20, 20 + gateNs}}, delays[d] - 20, n);
        for (int s = 0; s < 2; ++s) {
            double expected = 0, perfect = 0, variance = 0, counted = 0, countedIdeal = 0;
            for (int frame = 0; frame < frames; ++frame) {
                std::vector<uint16_t> real, perfectFrame;
                realistic.render(exposure, uint64_t(frame), real);
                ideal.render(exposure, uint64_t(frame), perfectFrame);
                for (int y = 0; y < sensorHeight; ++y)
                    for (int x = strips[s].firstColumn; x < strips[s].firstColumn + 64; ++x) {
                        counted += real[size_t(y * sensorWidth + x)];
                        countedIdeal += perfectFrame[size_t(y * sensorWidth + x)];
                    }
            }
            for (int y = 0; y < sensorHeight; ++y)
                for (int x = strips[s].firstColumn; x < strips[s].firstColumn + 64; ++x) {
                    const double skew = sensor.skewPs(x, y) * 1e-3, widthChange = sensor.widthChangePs(x, y) * 1e-3;
                    const double lambda = brightness * sensor.efficiency(x, y) * m *
                                              std::exp(-(delays[d] + skew) / tau) *
                                              -std::expm1(-(gateNs + widthChange) / tau) / -std::expm1(-50 / tau) +
                                          sensor.darkCountsPerSecond(x, y) * (gateNs + widthChange) * 1e-9;
                    const double pr = -std::expm1(-lambda);
                    expected += frames * n * pr;
                    variance += frames * n * pr * (1 - pr);
                    const double perfectLambda =
                        brightness * std::exp(-delays[d] / tau) * -std::expm1(-gateNs / tau) / -std::expm1(-50 / tau);
                    perfect += frames * n * -std::expm1(-perfectLambda);
                    if (d == 0)
                        skewOf[s] += skew / (64.0 * sensorHeight);
                }
            EXPECT_NEAR(counted, expected, 5 * std::sqrt(variance)) << strips[s].name << " at " << delays[d] << " ns";
            EXPECT_NEAR(countedIdeal, perfect, 5 * std::sqrt(perfect)) << strips[s].name << " at " << delays[d] << " ns";
            // The difference is far beyond the counting noise.
            EXPECT_GT(std::fabs(counted - countedIdeal), 20 * std::sqrt(perfect)) << strips[s].name;
            measured[d][s] = counted;
        }
    }
    // The lifetime from the two delays is the sample's at both ends, and the
    // ends' counts at one delay stand apart by their skews.
    for (int s = 0; s < 2; ++s)
        EXPECT_NEAR((delays[1] - delays[0]) / std::log(measured[0][s] / measured[1][s]), tau, 0.01 * tau)
            << strips[s].name;
    for (int d = 0; d < 2; ++d)
        EXPECT_NEAR(tau * std::log(measured[d][0] / measured[d][1]), skewOf[1] - skewOf[0], 0.006)
            << delays[d] << " ns";
    EXPECT_GT(skewOf[1] - skewOf[0], 0.15);
}

// In the dark the hot pixels are the brightest.
TEST(RealisticSensor, InTheDarkTheHotPixelsStandOut)
{
    const PhotonCounter counter(Scene({{"dark", 1.0, 0.0, 0, 0, 0, 0}}, 0.0), 4);
    const std::vector<int> &hot = counter.sensor().hotPixels();
    ASSERT_GT(hot.size(), 0u);
    std::vector<uint16_t> pixels;
    counter.render(exposureOf(50, 850, 100, {{0, 800}}, 0, 20000), 0, pixels);
    std::vector<int> order(sensorPixels);
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(hot.size()), order.end(),
                      [&](int a, int b) { return pixels[size_t(a)] > pixels[size_t(b)]; });
    std::vector<int> brightest(order.begin(), order.begin() + std::ptrdiff_t(hot.size()));
    std::sort(brightest.begin(), brightest.end());
    std::vector<int> both;
    std::set_intersection(brightest.begin(), brightest.end(), hot.begin(), hot.end(), std::back_inserter(both));
    EXPECT_GE(double(both.size()), 0.97 * double(hot.size()));
}

// Each exposure's per-pixel probabilities are kept for its next frames; a
// frame renders the same whatever other exposures came between.
TEST(RealisticSensor, FramesStayTheSameWhileOtherExposuresComeBetween)
{
    const PhotonCounter counter(Scene::standard(), 11);
    const Exposure exposure = exposureOf(50, 50, 1, {{15, 17.5}}, -14.0, 2000);
    std::vector<uint16_t> reference, next, other, again;
    counter.render(exposure, 1, reference);
    counter.render(exposure, 2, next);
    EXPECT_NE(reference, next);
    for (int i = 0; i < 10; ++i) {
        counter.render(exposureOf(50, 50, 1, {{15, 17.5}}, -14.0 + 0.25 * (i + 1), 2000), 1, other);
        counter.render(exposure, 1, again);
        ASSERT_EQ(again, reference) << "after " << i + 1 << " other exposures";
    }
    const PhotonCounter twin(Scene::standard(), 11);
    twin.render(exposure, 1, again);
    EXPECT_EQ(again, reference);
}

TEST(StandardScene, HasRegionsOfKnownLifetimeWhereTheySit)
{
    const Scene scene = Scene::standard();
    ASSERT_GE(scene.regions().size(), 4u);
    EXPECT_EQ(scene.regionAt(0, 0), 0);
    for (size_t i = 1; i < scene.regions().size(); ++i) {
        const SceneRegion &r = scene.regions()[i];
        EXPECT_GE(r.lifetimeNs, 0.5);
        EXPECT_LE(r.lifetimeNs, 5.0);
        EXPECT_EQ(scene.regionAt(static_cast<int>(r.centreX), static_cast<int>(r.centreY)), static_cast<int>(i))
            << r.name;
        EXPECT_DOUBLE_EQ(scene.shadingAt(static_cast<int>(r.centreX), static_cast<int>(r.centreY)), 1.0);
    }
}

} // namespace

// The ideal sensor's counting tables are cached across frames and the cache
// is cleared when it grows large; a frame must keep the tables it is
// rendering with even when one of its own lookups clears the cache part way
// through.
TEST(StandardScene, FramesStayTheSameWhileTheTableCacheTurnsOver)
{
    PhotonCounter counter{Scene::standard(), SensorModel::ideal(), 11};
    Exposure exposure;
    exposure.windowsNs = {{0, 20}};
    exposure.bitDepth = 16;
    exposure.microFrames = 200;
    std::vector<uint16_t> reference, other, again;
    counter.render(exposure, 1, reference);
    for (uint32_t i = 0; i < 40; ++i) {
        exposure.microFrames = 300 + i;
        counter.render(exposure, 1, other);
        exposure.microFrames = 200;
        counter.render(exposure, 1, again);
        ASSERT_EQ(again, reference) << "after " << i + 1 << " other frames";
    }
}
