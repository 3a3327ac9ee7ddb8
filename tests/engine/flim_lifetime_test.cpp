// A FLIM scan by the engine on the virtual camera looking at the fluorescent
// sample: the recorded files alone must give back every cell's fluorescence
// lifetime.
#include "enginefixture.h"

#include "samplesource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr int microFrames = 2000;
constexpr int framesPerStep = 2;
constexpr int steps = 25;
constexpr int finePerCoarse = 50; // 50 × 25 ps = one 1.25 ns column
constexpr int stepSize = 25;      // half a column per recording
constexpr double stepNs = stepSize * virtualcamera::finePhaseStepNs;

class FlimLifetimeTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        fpga.setPixelSource(virtualcamera::samplePixelSource(counter));
    }

    std::shared_ptr<const virtualcamera::PhotonCounter> counter =
        std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard(), 11);
};

std::vector<char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Least-squares slope of y over x.
double slope(const std::vector<double> &x, const std::vector<double> &y)
{
    const double n = double(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

TEST_F(FlimLifetimeTest, ScanOfTheSampleRecoversEveryLifetime)
{
    form.intFreq = 0; // 20 MHz: one laser pulse every 50 ns
    form.gateMode = 0;
    form.numPeriods = 1; // the gate period is one laser period
    form.repetitions = 1;
    form.uFrameCount = microFrames;
    // A pause after each micro-frame stretches the frame time, and with it the
    // recording's time-out, well beyond what the emulated USB bus needs even
    // on a busy machine; the virtual camera itself does not wait.
    form.uFrameDelay = 20000;
    // A 2.5 ns gate 15 ns after the pulse; each recording opens it half a
    // column earlier, so the scan walks from 15.6 ns down to the pulse.
    form.gatePattern = uint64_t(3) << 12;
    setRecording(4, false, framesPerStep);
    setFiles(true, false, false, false, false);
    form.finePerCoarse = finePerCoarse;
    form.stepSize = stepSize;
    form.totalSteps = steps;
    form = settled(form);
    ASSERT_EQ(form.numPeriods, 1);
    ASSERT_EQ(form.repetitions, 1);

    run([this] {
        engine->selectInternalFrequency(form.intFreq);
        engine->flimScan(form);
    });

    // The recordings in the order of their time stamps.
    std::vector<std::string> files;
    for (const std::string &name : filesIn(folder))
        if (name.size() > 13 && name.substr(name.size() - 13) == "_sequence.bin")
            files.push_back(folder + "/" + name);
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), size_t(steps));

    const virtualcamera::Scene &scene = counter->scene();
    const size_t regions = scene.regions().size();
    std::vector<int> region(virtualcamera::framePixels);
    std::vector<double> pixelsOf(regions, 0);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x) {
            region[y * 512 + x] = scene.regionAt(x, y);
            pixelsOf[region[y * 512 + x]] += 1;
        }

    // Photons per micro-frame in each region at each step, from the mean
    // count: a pixel counts at most one photon per micro-frame.
    constexpr size_t frameBytes = 4 * (1 + 65536 / 2);
    std::vector<std::vector<double>> lambda(regions, std::vector<double>(steps));
    uint32_t lastFrameNumber = 0;
    for (int k = 0; k < steps; ++k) {
        const std::vector<char> bytes = readFile(files[k]);
        ASSERT_EQ(bytes.size(), framesPerStep * frameBytes) << files[k];
        std::vector<double> sum(regions, 0);
        for (int f = 0; f < framesPerStep; ++f) {
            const char *frame = bytes.data() + f * frameBytes;
            // Frames follow each other without a gap: nothing lost, nothing stale.
            uint32_t number;
            std::memcpy(&number, frame, 4);
            if (lastFrameNumber != 0) {
                ASSERT_EQ(number, lastFrameNumber + 1) << files[k];
            }
            lastFrameNumber = number;
            const auto *pixels = reinterpret_cast<const uint8_t *>(frame + 4);
            for (uint32_t i = 0; i < virtualcamera::framePixels; ++i)
                sum[region[i]] += pixels[2 * i] | pixels[2 * i + 1] << 8;
        }
        for (size_t r = 0; r < regions; ++r) {
            const double mean = sum[r] / (pixelsOf[r] * framesPerStep);
            lambda[r][k] = -std::log1p(-mean / microFrames);
        }
    }

    // Log-linear fit over the steps that still see at least 3 % of the
    // region's brightest step. The gate moves earlier by stepNs per step.
    for (size_t r = 1; r < regions; ++r) {
        const virtualcamera::SceneRegion &truth = scene.regions()[r];
        const double peak = *std::max_element(lambda[r].begin(), lambda[r].end());
        std::vector<double> delay, logLambda;
        for (int k = 0; k < steps; ++k)
            if (lambda[r][k] >= 0.03 * peak) {
                delay.push_back(-k * stepNs);
                logLambda.push_back(std::log(lambda[r][k]));
            }
        ASSERT_GE(delay.size(), 3u) << truth.name;
        const double fitted = -1.0 / slope(delay, logLambda);
        EXPECT_NEAR(fitted, truth.lifetimeNs, 0.10 * truth.lifetimeNs)
            << truth.name << " from " << delay.size() << " steps";
    }
}

} // namespace
