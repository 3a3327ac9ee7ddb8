// The FLIM analysis against ground truth: the engine scans the virtual
// camera's sample through the real libusb, and the analysis, given nothing
// but the scan's manifest and the files it names, must give back the
// lifetime of every region of the sample: the median of its pixels'
// lifetimes, the fit of its summed decay with an error bar that holds the
// truth, and, for a scan over one whole repetition period, its phasor once
// calibrated on another region taken as the reference.
#include "enginefixture.h"

#include "lifetime.h"
#include "phasor.h"
#include "samplesource.h"
#include "scanfile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

struct ScanCase {
    const char *name;
    int intFreq;          // 0: 20 MHz (50 ns), 3: 40 MHz (25 ns)
    uint64_t gatePattern; // a 2.5 ns gate: two columns
    int finePerCoarse;
    int stepSize; // fine steps of 25 ps between recordings
    int steps;
    int framesPerStep;
    int microFrames;
    bool wholePeriod; // the scan covers one repetition period: phasors
};

std::ostream &operator<<(std::ostream &out, const ScanCase &c) { return out << c.name; }

// Each scan's gate starts late and moves earlier step by step, over the
// excitation: in the stack a few planes rise before the decay.
const ScanCase scanCases[] = {
    // 64 steps of 250 ps from 14.4 ns after the pulse down to 1.4 ns
    // before it: a tail of 14 ns, nearly three times the longest lifetime.
    {"TailOf14nsAt20MHz", 0, uint64_t(3) << 11, 50, 10, 64, 8, 4000, false},
    // 100 steps of 250 ps over the whole 25 ns period: the tail runs on
    // around the period to where the gate reaches the next pulse. (Steps of
    // 625 ps sample the 0.5 ns cell's decay too coarsely for its phasor:
    // the sum over 40 planes stands 0.012 off the Fourier integral.)
    {"WholePeriodAt40MHz", 3, uint64_t(3) << 8, 50, 10, 100, 6, 4000, true},
};

double median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

class VirtualSampleTest : public EngineTest, public testing::WithParamInterface<ScanCase> {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        fpga.setPixelSource(virtualcamera::samplePixelSource(counter));
        QObject::connect(engine.get(), &engine::Engine::recordingDone, &receiver,
                         [this](const engine::RecordingReport &r) { reports.push_back(r); });
        // Where the scan's manifest is, as the engine tells whoever shows results.
        QObject::connect(engine.get(), &engine::Engine::flimScanDone, &receiver,
                         [this](const QString &path) { manifests.push_back(path.toStdString()); });
    }

    // The ideal sensor: the analysis is held to its own error bars, which
    // hold for a decay that is a pure exponential from the plane after its
    // peak, and the phasors to a calibration on one region that holds for
    // every other. The realistic sensor's timing response and soft gate edges
    // bend the first planes after the peak (the 0.5 ns cell fits 2 % long,
    // five error bars off), and its gate skew turns the phasors of cells at
    // the two ends of the array against each other (0.035 off at 40 MHz).
    std::shared_ptr<const virtualcamera::PhotonCounter> counter =
        std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard(), virtualcamera::SensorModel::ideal(), 11);
    std::vector<engine::RecordingReport> reports;
    std::vector<std::string> manifests;
};

TEST_P(VirtualSampleTest, ScanGivesEveryRegionsLifetime)
{
    const ScanCase &c = GetParam();
    form.intFreq = c.intFreq;
    form.gateMode = 0; // Pattern
    form.numPeriods = 1;
    form.repetitions = 1;
    form.uFrameCount = c.microFrames;
    // Stretches the frame time, and with it the recording's time-out, well
    // beyond what the emulated bus needs on a busy machine; the virtual
    // camera itself does not wait.
    form.uFrameDelay = 20000;
    form.gatePattern = c.gatePattern;
    setRecording(4, false, c.framesPerStep); // 16 bits
    setFiles(true, false, false, false, true);
    form.writeOmeTiff = false; // the analysis reads the raw files
    form.finePerCoarse = c.finePerCoarse;
    form.stepSize = c.stepSize;
    form.totalSteps = c.steps;
    form = settled(form);
    ASSERT_EQ(form.numPeriods, 1);

    run([this] {
        engine->selectInternalFrequency(form.intFreq);
        engine->flimScan(form);
    }, std::chrono::seconds(240), "the scan");
    ASSERT_EQ(reports.size(), size_t(c.steps));
    for (const engine::RecordingReport &r : reports)
        ASSERT_EQ(r.framesReceived, uint64_t(c.framesPerStep)) << engine::recordingText(r).text;

    ASSERT_EQ(manifests.size(), 1u);
    std::string error;
    const std::optional<analysis::LoadedScan> scan = analysis::loadScan(manifests.front(), error);
    ASSERT_TRUE(scan) << error;
    const analysis::GateStack &stack = scan->stack;
    ASSERT_EQ(stack.planes(), size_t(c.steps));
    EXPECT_EQ(scan->readFrom, "raw files of " + std::to_string(c.steps) + " steps");
    EXPECT_EQ(analysis::coversPeriod(stack), c.wholePeriod);

    const analysis::LifetimeMap map = analysis::lifetimeMap(stack);
    ASSERT_TRUE(map.tail.valid());
    // The gate reaches the excitation inside the scan: the tail starts after
    // the rising planes.
    EXPECT_GT(map.tail.peak, 0u);
    EXPECT_EQ(map.tail.wraps, c.wholePeriod);

    const virtualcamera::Scene &scene = counter->scene();
    const size_t regions = scene.regions().size();
    std::vector<std::vector<size_t>> pixelsOf(regions);
    for (int y = 0; y < analysis::imageHeight; ++y)
        for (int x = 0; x < analysis::imageWidth; ++x)
            pixelsOf[size_t(scene.regionAt(x, y))].push_back(size_t(y) * analysis::imageWidth + size_t(x));

    std::vector<analysis::Decay> decays;
    for (size_t r = 0; r < regions; ++r) {
        const virtualcamera::SceneRegion &truth = scene.regions()[r];
        std::vector<double> lifetimes;
        for (size_t p : pixelsOf[r])
            if (!std::isnan(map.lifetimeNs[p]))
                lifetimes.push_back(map.lifetimeNs[p]);
        // Every region is bright enough for a lifetime in nearly every pixel.
        EXPECT_GE(double(lifetimes.size()), 0.95 * double(pixelsOf[r].size())) << truth.name;
        const double pixelMedian = median(lifetimes);
        EXPECT_NEAR(pixelMedian, truth.lifetimeNs, 0.03 * truth.lifetimeNs) << truth.name << " median of pixels";

        decays.push_back(analysis::decayOf(stack, pixelsOf[r]));
        const analysis::ExpFit fit = analysis::fitDecay(decays.back(), stack);
        ASSERT_TRUE(fit.ok) << truth.name << ": " << fit.why;
        EXPECT_NEAR(fit.lifetimeNs, truth.lifetimeNs, 0.03 * truth.lifetimeNs) << truth.name << " fit";
        // The error bar (one standard deviation, the fit's real spread as
        // lifetime_test's pulls show) holds the truth within three, and is
        // far narrower than the 3 % the fit must meet anyway.
        EXPECT_LE(std::fabs(fit.lifetimeNs - truth.lifetimeNs), 3 * fit.lifetimeErrorNs) << truth.name << " fit";
        EXPECT_LT(fit.lifetimeErrorNs, 0.015 * truth.lifetimeNs) << truth.name << " fit";
        std::printf("%s %-10s tau %.3f ns: median of %zu pixels %.4f, fit %.4f +- %.4f ns (chi2/dof %.2f, %zu "
                    "tail planes)\n",
                    c.name, truth.name.c_str(), truth.lifetimeNs, lifetimes.size(), pixelMedian, fit.lifetimeNs,
                    fit.lifetimeErrorNs, fit.chi2Reduced, fit.tail.planes.size());
    }

    if (!c.wholePeriod)
        return;
    // Each region in turn is the reference; every other region's phasor,
    // and the mean of its pixels' phasors, lie where its lifetime puts them.
    const analysis::PhasorMap phasors = analysis::phasorMap(stack);
    ASSERT_NEAR(phasors.periodPs, stack.periodPs, 1e-6);
    for (size_t ref = 0; ref < regions; ++ref) {
        const analysis::PhasorCalibration cal = analysis::calibrationFrom(
            analysis::phasorOf(decays[ref], stack), scene.regions()[ref].lifetimeNs, phasors.periodPs);
        ASSERT_TRUE(cal.calibrated);
        for (size_t r = 0; r < regions; ++r) {
            if (r == ref)
                continue;
            const virtualcamera::SceneRegion &truth = scene.regions()[r];
            const analysis::Phasor expected = analysis::lifetimePhasor(truth.lifetimeNs, phasors.periodPs);
            const analysis::Phasor region = cal.apply(analysis::phasorOf(decays[r], stack));
            analysis::Phasor pixels(0, 0);
            size_t n = 0;
            for (size_t p : pixelsOf[r])
                if (!std::isnan(phasors.g[p])) {
                    pixels += cal.apply(analysis::Phasor(phasors.g[p], phasors.s[p]));
                    ++n;
                }
            ASSERT_GT(n, 0u);
            pixels /= double(n);
            EXPECT_LT(std::abs(region - expected), 0.03)
                << truth.name << " against " << scene.regions()[ref].name << ": " << region << " for " << expected;
            EXPECT_LT(std::abs(pixels - expected), 0.03)
                << truth.name << " pixels against " << scene.regions()[ref].name;
            if (ref == 0)
                std::printf("%s %-10s phasor (%.4f, %.4f), pixels' mean (%.4f, %.4f), expected (%.4f, %.4f): "
                            "off by %.4f\n",
                            c.name, truth.name.c_str(), region.real(), region.imag(), pixels.real(),
                            pixels.imag(), expected.real(), expected.imag(), std::abs(region - expected));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scans, VirtualSampleTest, testing::ValuesIn(scanCases),
                         [](const testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

} // namespace
