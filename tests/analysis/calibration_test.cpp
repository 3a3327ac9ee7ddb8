// The FLIM calibration against the virtual sensor's truth, without USB:
// scans are made from the sensor model's expected photons with the
// binomial counts a pixel really gives, on the realistic sensor (timing
// response, soft and skewed gate edges, uneven gate widths, dark count map
// with hot pixels, efficiency spread).
#include "calibration.h"
#include "scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

// The loops over x and y below number the pixels as y * 512 + x, which agrees with this count only
// while the image is 512 by 128.
constexpr size_t pixels = analysis::imagePixels;

// A one-period scan as the FLIM preset makes it: a 2.5 ns gate at 20 MHz,
// the gate moved in 625 ps steps over the 50 ns period.
struct ScanPlan {
    // The fields depend on each other. planes * stepNs must equal the period for the scan to cover
    // it exactly once, here 80 * 0.625 = 50, and gateOpenNs + firstShiftNs gives where plane 0
    // opens relative to the pulse, here 15 - 17.5 = -2.5. A plan for another period has to change
    // them together.
    double periodNs = 50;
    double gateOpenNs = 15, gateNs = 2.5;
    double firstShiftNs = -17.5; // the gate of plane 0 opens 2.5 ns before the pulse
    double stepNs = 0.625;
    size_t planes = 80;
    // microFrames * frames is the number of one-bit trials behind each count, and so the largest
    // count a pixel should show: 8000 for these defaults, 32000 with 4 frames.
    uint32_t microFrames = 8000;
    uint32_t frames = 1;
    uint32_t gatesPerMicroFrame = 1;
};

// Makes one image plane per gate delay. The counter gives each pixel's mean photon number for that
// gate position, which becomes a detection probability and then a random count. The planes lie one
// after another in stack.counts, so pixel p of plane k is at k * pixels + p. The seed fixes the
// noise, so a test sees the same scan on every run with the same standard library.
analysis::GateStack scanOf(const virtualcamera::PhotonCounter &counter, const ScanPlan &plan, uint64_t seed)
{
    std::mt19937_64 random(seed);
    analysis::GateStack stack;
    stack.periodPs = plan.periodNs * 1e3;
    stack.counts.resize(plan.planes * pixels);
    const double exposure = double(plan.microFrames) * plan.frames;
    for (size_t k = 0; k < plan.planes; ++k) {
        virtualcamera::Exposure e;
        e.laserPeriodNs = plan.periodNs;
        e.gatePeriodNs = plan.periodNs;
        e.gatesPerMicroFrame = plan.gatesPerMicroFrame;
        e.windowsNs = {{plan.gateOpenNs, plan.gateOpenNs + plan.gateNs}};
        // The phase shift carries the whole offset from the pulse, while delayPs below counts from
        // 0 at the first plane. Plane 4, for example, is shifted by -17.5 + 4 * 0.625 = -15 ns, so
        // its gate opens at the pulse, and its delay is recorded as 2500 ps.
        e.phaseShiftNs = plan.firstShiftNs + double(k) * plan.stepNs;
        e.microFrames = plan.microFrames;
        e.bitDepth = 16;
        const std::vector<double> lambda = counter.expectedPhotons(e);
        stack.delayPs.push_back(double(k) * plan.stepNs * 1e3);
        stack.exposures.push_back(exposure);
        uint32_t *plane = stack.counts.data() + k * pixels;
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (size_t p = 0; p < pixels; ++p) {
            // A micro-frame records at most one detection per pixel, so what counts is the chance
            // of at least one photon, 1 - exp(-lambda). For lambda = 0.01 that is 0.00995, or
            // about 79.6 counts in 8000 micro-frames. expm1 keeps the precision for the tiny
            // lambda of dark pixels, where 1 - exp(-lambda) would lose digits.
            const double q = -std::expm1(-lambda[p]);
            // Binomial counts of thousands of micro-frames: Poisson's where
            // the detections are few (by multiplying uniform draws, some
            // `mean` of them), the normal approximation where they are many.
            const double mean = exposure * q, var = mean * (1 - q);
            double c = 0;
            if (mean < 30) {
                // The count is the number of uniform draws that can be multiplied together before
                // the product falls to exp(-mean) or below. With a mean of 0 the floor is 1, which
                // no draw from [0, 1) exceeds, so the count is 0.
                const double floor = std::exp(-mean);
                for (double product = uniform(random); product > floor; product *= uniform(random))
                    ++c;
            } else {
                // The normal tail has no bounds, so the draw is held between 0 and the number of
                // micro-frames. The lower bound also matters for the conversion to unsigned below,
                // which is undefined for a negative value.
                c = std::clamp(std::round(mean + std::sqrt(var) * normal(random)), 0.0, exposure);
            }
            plane[p] = uint32_t(c);
        }
    }
    return stack;
}

// The settings that go with the default ScanPlan. The pattern has ones at positions 12 and 13 of
// 40; at 50 / 40 = 1.25 ns a position, that is a gate opening at 15 ns and 2.5 ns wide, as in the
// plan. scanOf doesn't read these settings, so the two must be kept in step by hand. Tests change
// entries by index (0 bit depth, 3 period, 4 gate pattern), so the order matters.
analysis::SettingList settingsOf()
{
    return {{"bitsPerPixel", "16"}, {"gatingMode", "Pattern"}, {"referenceInput", "internal"},
            {"referencePeriodNs", "50"}, {"gatePattern", "0000000000001100000000000000000000000000"},
            {"finePerCoarse", "50"}};
}

// Takes its own copy because nth_element reorders the values. For an even number it returns the
// upper of the two middle ones: {1, 2, 3, 4} gives 3. The values must not contain NaN, which has
// no place in the ordering, so callers filter it out first.
double median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The sensor, the dark and reference scans and the calibration made from them are built once and
// shared by the tests of this suite. Tests must treat them as read-only and copy a stack before
// altering it, or the outcome would depend on the order in which they run.
class CalibrationTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sensor = new virtualcamera::SensorModel(virtualcamera::SensorModel::realistic(7));
        const virtualcamera::PhotonCounter dark(virtualcamera::Scene::shutterClosed(), *sensor);
        const virtualcamera::PhotonCounter dye(virtualcamera::Scene::referenceDye(), *sensor);
        ScanPlan darkPlan;
        // 40 frames give 320000 micro-frames a plane, twice the reference's 160000, because dark
        // counts are rare and their relative noise falls only as one over the square root of the
        // count.
        darkPlan.frames = 40;
        darkStack = new analysis::GateStack(scanOf(dark, darkPlan, 1));
        ScanPlan refPlan;
        refPlan.frames = 20;
        referenceStack = new analysis::GateStack(scanOf(dye, refPlan, 2));
        std::string error;
        analysis::CalibrationInput in;
        in.dark = darkStack;
        in.reference = referenceStack;
        in.referenceLifetimeNs = virtualcamera::Scene::referenceDyeLifetimeNs;
        in.darkSettings = in.referenceSettings = settingsOf();
        auto c = analysis::calibrate(in, error);
        ASSERT_TRUE(c) << error;
        calibration = new analysis::Calibration(std::move(*c));
    }
    // Deleting a null pointer does nothing, so this also holds when the setup stopped before the
    // calibration was made.
    static void TearDownTestSuite()
    {
        delete calibration;
        delete referenceStack;
        delete darkStack;
        delete sensor;
    }

    static virtualcamera::SensorModel *sensor;
    static analysis::GateStack *darkStack, *referenceStack;
    static analysis::Calibration *calibration;
};

virtualcamera::SensorModel *CalibrationTest::sensor = nullptr;
analysis::GateStack *CalibrationTest::darkStack = nullptr;
analysis::GateStack *CalibrationTest::referenceStack = nullptr;
analysis::Calibration *CalibrationTest::calibration = nullptr;

// Compares the calibration pixel by pixel with the sensor model that made the scans. The
// expectation is on the skew; the response, width and hot pixel figures are printed for reading.
TEST_F(CalibrationTest, FindsTheSensorsTruth)
{
    const analysis::Calibration &c = *calibration;
    std::printf("response: open %.1f ps, width %.1f ps, sigma %.1f ps, tail %.3f x %.1f ps; hot %zu of %zu\n",
                c.response.openPs, c.response.widthPs, c.response.sigmaPs, c.response.tailFraction,
                c.response.tailPs, c.hotPixels(), sensor->hotPixels().size());
    // Skew: relative to the image's, so compare after removing the mean.
    double sumTrue = 0, sumFound = 0;
    size_t n = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x) {
            const size_t p = size_t(y) * 512 + size_t(x);
            // The second loop skips the same pixels, so both means, the offset and the rms values
            // rest on the same n pixels.
            if (c.hot[p])
                continue;
            sumTrue += sensor->skewPs(x, y);
            sumFound += c.timeZeroPs[p];
            ++n;
        }
    // The constant by which the found time-zeros differ from the true skews on average. With true
    // skews of 10 and 20 ps found as 110 and 120, the offset is 100 and both errors are 0.
    const double offset = sumFound / double(n) - sumTrue / double(n);
    double err2 = 0, werr2 = 0, spread2 = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x) {
            const size_t p = size_t(y) * 512 + size_t(x);
            if (c.hot[p])
                continue;
            const double e = c.timeZeroPs[p] - offset - sensor->skewPs(x, y);
            err2 += e * e;
            // The spread is the rms error left if every pixel were given the mean skew. Requiring
            // less than half of it shows that the per-pixel values carry real information.
            const double d = sensor->skewPs(x, y) - sumTrue / double(n);
            spread2 += d * d;
            const double w = c.widthChangePs[p] - sensor->widthChangePs(x, y);
            werr2 += w * w;
        }
    std::printf("skew rms error %.1f ps, width rms error %.1f ps (offset %.1f)\n", std::sqrt(err2 / double(n)),
                std::sqrt(werr2 / double(n)), offset);
    // Each pixel's time-zero is found to a fraction of how far the skew
    // spreads across the array (some 60 ps rms, 240 ps end to end).
    std::printf("skew spread %.1f ps rms\n", std::sqrt(spread2 / double(n)));
    EXPECT_LT(std::sqrt(err2 / double(n)), 0.5 * std::sqrt(spread2 / double(n)));
    // The hot pixels: nearly all found, few common ones taken for hot.
    size_t found = 0;
    for (int p : sensor->hotPixels())
        found += c.hot[size_t(p)];
    std::printf("hot pixels: %zu of %zu found, %zu others flagged\n", found, sensor->hotPixels().size(),
                c.hotPixels() - found);
}

struct Accuracy {
    // The fit and the median are relative errors (0.02 is 2 %), while the phasor is an absolute
    // distance in the phasor plane. Each holds the worst of the scene's regions.
    double worstFit = 0, worstMedian = 0, worstPhasor = 0;
};

// The standard sample's regions against their lifetimes, with or without
// the calibration.
Accuracy sampleAccuracy(const analysis::GateStack &stack, const virtualcamera::Scene &scene, const analysis::Calibration *c)
{
    // A null calibration selects the plain analysis, so the same stack can go through both paths
    // and the results be compared.
    Accuracy a;
    const analysis::LifetimeMap map = c ? analysis::calibratedLifetimeMap(stack, *c) : analysis::lifetimeMap(stack);
    const analysis::PhasorMap phasors = c ? analysis::calibratedPhasorMap(stack, *c, 100) : analysis::phasorMap(stack);
    std::vector<std::vector<size_t>> regionPixels(scene.regions().size());
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x)
            regionPixels[size_t(scene.regionAt(x, y))].push_back(size_t(y) * 512 + size_t(x));
    // Uncalibrated phasors take their one factor from the background.
    const analysis::Decay background = analysis::decayOf(stack, regionPixels[0]);
    // Region 0 is taken as the background, and its known lifetime fixes the factor. It is computed
    // on both paths but applied only without a calibration.
    const analysis::PhasorCalibration one =
        analysis::calibrationFrom(analysis::phasorOf(background, stack), scene.regions()[0].lifetimeNs, phasors.periodPs);
    for (size_t r = 0; r < regionPixels.size(); ++r) {
        const double truth = scene.regions()[r].lifetimeNs;
        std::vector<double> lifetimes;
        // Pixels without a lifetime are NaN and must stay out of the median.
        for (size_t p : regionPixels[r])
            if (!std::isnan(map.lifetimeNs[p]))
                lifetimes.push_back(map.lifetimeNs[p]);
        const double med = median(lifetimes);
        analysis::ExpFit fit;
        analysis::Phasor phasor;
        if (c) {
            const analysis::RegionDecay decay = analysis::calibratedDecay(stack, *c, regionPixels[r]);
            fit = analysis::reconvolutionFit(decay, stack, *c);
            phasor = analysis::calibratedPhasorOf(stack, *c, regionPixels[r]);
        } else {
            const analysis::Decay decay = analysis::decayOf(stack, regionPixels[r]);
            fit = analysis::fitDecay(decay, stack);
            phasor = one.apply(analysis::phasorOf(decay, stack));
        }
        const double phasorOff = std::abs(phasor - analysis::lifetimePhasor(truth, phasors.periodPs));
        std::printf("%s %-10s %.2f ns: fit %.4f +- %.4f, median %.4f of %zu, phasor off %.4f\n",
                    c ? "calibrated  " : "uncalibrated", scene.regions()[r].name.c_str(), truth, fit.lifetimeNs,
                    fit.lifetimeErrorNs, med, lifetimes.size(), phasorOff);
        // A fit that failed counts as 100 % off, so it can't pass unnoticed. A fit of 0.545 ns for
        // a true 0.5 ns counts as 0.09.
        a.worstFit = std::max(a.worstFit, fit.ok ? std::fabs(fit.lifetimeNs / truth - 1) : 1.0);
        a.worstMedian = std::max(a.worstMedian, std::fabs(med / truth - 1));
        a.worstPhasor = std::max(a.worstPhasor, phasorOff);
    }
    return a;
}

TEST_F(CalibrationTest, MakesTheSampleRight)
{
    const virtualcamera::Scene scene = virtualcamera::Scene::standard();
    const virtualcamera::PhotonCounter counter(scene, *sensor, 3);
    ScanPlan plan;
    plan.frames = 4;
    // The seed differs from those of the dark and reference scans, so the sample's noise is
    // independent of the noise in the calibration.
    const analysis::GateStack stack = scanOf(counter, plan, 3);
    // An empty string means that the calibration holds for the scan; otherwise the text gives the
    // reason.
    ASSERT_EQ(analysis::calibrationMismatch(*calibration, settingsOf(), stack), "");
    const Accuracy with = sampleAccuracy(stack, scene, calibration);
    const Accuracy without = sampleAccuracy(stack, scene, nullptr);
    std::printf("worst: fit %.4f / %.4f, median %.4f / %.4f, phasor %.4f / %.4f (calibrated / not)\n",
                with.worstFit, without.worstFit, with.worstMedian, without.worstMedian, with.worstPhasor,
                without.worstPhasor);
    EXPECT_LT(with.worstFit, 0.02);
    EXPECT_LT(with.worstMedian, 0.03);
    EXPECT_LT(with.worstPhasor, 0.03);
    // Without it the region fits start their tails on planes the timing
    // response and the soft edges still bend (the 0.5 ns cell reads some 9 %
    // long), and one phasor factor for the whole array leaves the skew in
    // the phasors.
    EXPECT_GT(without.worstFit, 3 * with.worstFit);
    // The comparison is relative to the calibrated result: if that is 0.01 off, the uncalibrated
    // phasors must be more than 0.02 off.
    EXPECT_GT(without.worstPhasor, 2 * with.worstPhasor);
}

// At 40 MHz in steps of 250 ps the skew across the array is a larger part
// of the period and of a step: one phasor factor for the whole array leaves
// the cells at its two ends off their lifetimes' points.
TEST_F(CalibrationTest, HoldsAt40MHzInFineSteps)
{
    // The changed fields still fit together: 100 steps of 0.25 ns cover the 25 ns period once, and
    // 10 - 12.5 again opens the first gate 2.5 ns before the pulse. A calibration belongs to its
    // period and delays, so this test makes its own instead of using the shared one.
    ScanPlan plan;
    plan.periodNs = 25;
    plan.gateOpenNs = 10;
    plan.firstShiftNs = -12.5;
    plan.stepNs = 0.25;
    plan.planes = 100;
    analysis::SettingList settings = settingsOf();
    // Entry 3 is referencePeriodNs and has to follow plan.periodNs.
    settings[3].second = "25";
    const virtualcamera::PhotonCounter dark(virtualcamera::Scene::shutterClosed(), *sensor);
    const virtualcamera::PhotonCounter dye(virtualcamera::Scene::referenceDye(), *sensor);
    ScanPlan darkPlan = plan, refPlan = plan;
    darkPlan.frames = 20;
    refPlan.frames = 10;
    // The calibration input holds pointers to these scans, so they must live until calibrate has
    // returned.
    const analysis::GateStack darkScan = scanOf(dark, darkPlan, 21), referenceScan = scanOf(dye, refPlan, 22);
    analysis::CalibrationInput in;
    in.dark = &darkScan;
    in.reference = &referenceScan;
    in.referenceLifetimeNs = virtualcamera::Scene::referenceDyeLifetimeNs;
    in.darkSettings = in.referenceSettings = settings;
    std::string error;
    const std::optional<analysis::Calibration> c = analysis::calibrate(in, error);
    ASSERT_TRUE(c) << error;

    const virtualcamera::Scene scene = virtualcamera::Scene::standard();
    const virtualcamera::PhotonCounter counter(scene, *sensor, 23);
    // The dark and reference plans are copies made earlier, so this changes the sample scan alone.
    plan.frames = 2;
    const analysis::GateStack stack = scanOf(counter, plan, 23);
    ASSERT_EQ(analysis::calibrationMismatch(*c, settings, stack), "");
    const Accuracy with = sampleAccuracy(stack, scene, &*c);
    const Accuracy without = sampleAccuracy(stack, scene, nullptr);
    std::printf("40 MHz worst: fit %.4f / %.4f, median %.4f / %.4f, phasor %.4f / %.4f (calibrated / not)\n",
                with.worstFit, without.worstFit, with.worstMedian, without.worstMedian, with.worstPhasor,
                without.worstPhasor);
    EXPECT_LT(with.worstFit, 0.02);
    EXPECT_LT(with.worstMedian, 0.03);
    EXPECT_LT(with.worstPhasor, 0.03);
    EXPECT_GT(without.worstPhasor, 2 * with.worstPhasor);
}

// A dye with the same lifetime everywhere should give the same value in each pixel, so the scatter
// of the pixel lifetimes shows what the sensor's differences and the photon noise leave behind.
TEST_F(CalibrationTest, MakesAUniformDyeUniform)
{
    const virtualcamera::Scene scene = virtualcamera::Scene::referenceDye(4.0, 0.05);
    const virtualcamera::PhotonCounter counter(scene, *sensor, 4);
    ScanPlan plan;
    plan.frames = 6; // some 10^4 photons a pixel
    const analysis::GateStack stack = scanOf(counter, plan, 4);
    // The element type is spelled out because it can't be deduced from a pointer and nullptr
    // together.
    for (const analysis::Calibration *c : std::vector<const analysis::Calibration *>{calibration, nullptr}) {
        const analysis::LifetimeMap map = c ? analysis::calibratedLifetimeMap(stack, *c) : analysis::lifetimeMap(stack);
        double s = 0, s2 = 0, photons = 0;
        size_t n = 0;
        for (size_t p = 0; p < pixels; ++p)
            if (!std::isnan(map.lifetimeNs[p])) {
                s += map.lifetimeNs[p];
                s2 += double(map.lifetimeNs[p]) * map.lifetimeNs[p];
                photons += map.intensity[p];
                ++n;
            }
        // The variance is the mean of the squares less the square of the mean; CV is its root
        // divided by the mean. Only the calibrated map is held to a limit, and the other is
        // printed beside it.
        const double mean = s / double(n), cv = std::sqrt(s2 / double(n) - mean * mean) / mean;
        std::printf("%s: mean %.4f ns, CV %.4f over %zu pixels, %.0f photons a pixel\n",
                    c ? "calibrated" : "uncalibrated", mean, cv, n, photons / double(n));
        if (c)
            EXPECT_LT(cv, 0.03);
    }
}

// What cannot make a calibration, or a calibration that does not hold for a
// scan, is refused with the reason.
TEST_F(CalibrationTest, RefusesWhatItCannotUse)
{
    const virtualcamera::PhotonCounter dark(virtualcamera::Scene::shutterClosed(), *sensor);
    ScanPlan plan;
    // A scan with the shutter closed stands in as a reference that has no light.
    const analysis::GateStack dim = scanOf(dark, plan, 9);
    analysis::SettingList eightBits = settingsOf();
    eightBits[0].second = "8";

    struct Case {
        const char *name;
        const analysis::GateStack *reference;
        double lifetimeNs;
        analysis::SettingList referenceSettings;
        const char *why;
    };
    // Each case spoils one thing and leaves the rest valid, so the expected text can only come
    // from that fault. NaN has its own case because it compares false with everything: a check
    // written as lifetime <= 0 would let it through.
    const Case cases[] = {
        {"a reference without light", &dim, 2.5, settingsOf(), "too dim to calibrate"},
        {"scans with other bit depths", referenceStack, 2.5, eightBits, "bitsPerPixel 16"},
        {"no lifetime for the reference", referenceStack, 0, settingsOf(), "lifetime must be above 0"},
        {"a lifetime that is not a number", referenceStack, std::nan(""), settingsOf(), "lifetime must be above 0"},
    };
    for (const Case &k : cases) {
        analysis::CalibrationInput in;
        in.dark = darkStack;
        in.reference = k.reference;
        in.referenceLifetimeNs = k.lifetimeNs;
        in.darkSettings = settingsOf();
        in.referenceSettings = k.referenceSettings;
        std::string error;
        // EXPECT instead of ASSERT lets the remaining cases run after one fails, and the case name
        // tells them apart.
        EXPECT_FALSE(analysis::calibrate(in, error)) << k.name;
        EXPECT_NE(error.find(k.why), std::string::npos) << k.name << ": " << error;
    }

    // A scan that differs from the calibration's.
    analysis::GateStack otherPeriod = *referenceStack;
    otherPeriod.periodPs = 25000;
    analysis::GateStack otherDelays = *referenceStack;
    // Index 3 is reported as plane 4, since the message counts planes from 1. The delay goes from
    // 1875 to 1900 ps, a small part of the 625 ps step, and must still be noticed.
    otherDelays.delayPs[3] += 25;
    analysis::GateStack fewerPlanes = *referenceStack;
    // The three arrays describe the same planes and must shrink together. Planes are stored in
    // order, so cutting counts to 79 * pixels drops exactly the last one.
    fewerPlanes.delayPs.pop_back();
    fewerPlanes.exposures.pop_back();
    fewerPlanes.counts.resize(fewerPlanes.delayPs.size() * pixels);
    analysis::SettingList otherGate = settingsOf();
    // The same two-position gate moved on by one position: its width is unchanged, so only its
    // place tells it from the calibration's.
    otherGate[4].second = "0000000000000110000000000000000000000000";
    struct Mismatch {
        const char *name;
        const analysis::GateStack *stack;
        analysis::SettingList settings;
        const char *why;
    };
    const Mismatch mismatches[] = {
        {"same scan", referenceStack, settingsOf(), ""},
        {"other gate", referenceStack, otherGate, "gatePattern"},
        {"other bit depth", referenceStack, eightBits, "bitsPerPixel 16, the scan has 8"},
        {"other period", &otherPeriod, settingsOf(), "repetition period of 50 ns"},
        {"other delays", &otherDelays, settingsOf(), "plane 4"},
        {"fewer planes", &fewerPlanes, settingsOf(), "80 gate delays, the scan has 79"},
    };
    for (const Mismatch &m : mismatches) {
        const std::string why = analysis::calibrationMismatch(*calibration, m.settings, *m.stack);
        // The matching scan needs a branch of its own, because find with an empty text succeeds on
        // any string and would accept every refusal.
        if (*m.why == 0)
            EXPECT_EQ(why, "") << m.name;
        else
            EXPECT_NE(why.find(m.why), std::string::npos) << m.name << ": " << why;
    }
}

} // namespace
