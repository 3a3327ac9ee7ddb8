// A FLIM scan with OME-TIFF on, run by the engine on the virtual camera
// looking at the fluorescent sample, read back by json and tifffile: the
// manifest names every step's place and files, the gate stack holds each
// step's frames summed, its lifetime labels are the manifest's delays, and
// along them each cell of the sample decays with its own lifetime.
#include "enginefixture.h"
#include "readback.h"

#include "flimscanfiles.h"
#include "samplesource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

using readback::Fact;

namespace {

constexpr int microFrames = 2000;
constexpr int framesPerStep = 2;
constexpr int steps = 25;
constexpr int finePerCoarse = 50; // 50 × 25 ps = one 1.25 ns column
constexpr int stepSize = 25;      // half a column per recording
constexpr double stepPs = stepSize * 1250.0 / finePerCoarse;

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

class FlimOmeEngineTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        fpga.setPixelSource(virtualcamera::samplePixelSource(counter));
    }

    std::shared_ptr<const virtualcamera::PhotonCounter> counter =
        std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard(), 11);
};

TEST_F(FlimOmeEngineTest, ScanOfTheSampleGivesAStackFlimToolsRead)
{
    form.intFreq = 0; // 20 MHz: one laser pulse every 50 ns
    form.gateMode = 0;
    form.numPeriods = 1;
    form.repetitions = 1;
    form.uFrameCount = microFrames;
    form.uFrameDelay = 20000;
    // A 2.5 ns gate 15 ns after the pulse, opened half a column earlier by
    // each step: the scan walks from 15 ns towards the pulse.
    form.gatePattern = uint64_t(3) << 12;
    setRecording(4, false, framesPerStep); // 16 bits
    setFiles(true, false, false, false, true);
    form.writeOmeTiff = true;
    form.finePerCoarse = finePerCoarse;
    form.stepSize = stepSize;
    form.totalSteps = steps;
    form = settled(form);

    run([this] {
        engine->selectInternalFrequency(form.intFreq);
        engine->flimScan(form);
    });

    // The steps' base names in the order they were taken.
    std::vector<std::string> bases;
    std::string manifestPath, stackPath;
    const auto endsWith = [](const std::string &s, const std::string &end) {
        return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    for (const std::string &name : filesIn(folder)) {
        if (endsWith(name, "_sequence.bin"))
            bases.push_back(folder + "/" + name.substr(0, name.size() - 13));
        if (endsWith(name, "_flim.json"))
            manifestPath = folder + "/" + name;
        if (endsWith(name, "_flim.ome.tif"))
            stackPath = folder + "/" + name;
    }
    std::sort(bases.begin(), bases.end());
    ASSERT_EQ(bases.size(), size_t(steps));
    EXPECT_EQ(manifestPath, acquisition::flimManifestFileName(bases[0]));
    EXPECT_EQ(stackPath, acquisition::flimStackFileName(bases[0]));

    const std::string scratch = dir.path() + "/readback";
    ASSERT_TRUE(readback::run({{"manifest", manifestPath, scratch + "-manifest"},
                               {"tiff", stackPath, scratch + "-stack"}},
                              dir.path() + "/requests.txt"));
    const std::vector<Fact> m = readback::facts(scratch + "-manifest");
    const std::vector<Fact> t = readback::facts(scratch + "-stack");
    ASSERT_TRUE(readback::named(m, "error").empty()) << readback::value(m, "error");
    ASSERT_TRUE(readback::named(t, "error").empty()) << readback::value(t, "error");

    // Each step: its place, its shift against step 0 (earlier, so
    // negative), its delay after the scan's earliest gate, its files; and
    // its settings copy says where it was taken.
    const std::vector<Fact> listed = readback::named(m, "step");
    ASSERT_EQ(listed.size(), size_t(steps));
    std::map<int, int> stepOfPlane;
    std::map<int, double> delayOfStep;
    for (int k = 0; k < steps; ++k) {
        const Fact &s = listed[size_t(k)];
        const std::string base = std::filesystem::path(bases[size_t(k)]).filename().string();
        const int coarse = k * stepSize / finePerCoarse, fine = k * stepSize % finePerCoarse;
        EXPECT_EQ(s[0], std::to_string(k));
        EXPECT_EQ(s[1], std::to_string(coarse)) << k;
        EXPECT_EQ(s[2], std::to_string(fine)) << k;
        EXPECT_DOUBLE_EQ(std::strtod(s[3].c_str(), nullptr), -k * stepPs) << k;
        delayOfStep[k] = std::strtod(s[4].c_str(), nullptr);
        EXPECT_DOUBLE_EQ(delayOfStep[k], (steps - 1 - k) * stepPs) << k;
        EXPECT_EQ(s[6], std::to_string(framesPerStep)) << k;
        ASSERT_NE(s[7], "null") << k;
        stepOfPlane[std::stoi(s[7])] = k;
        EXPECT_EQ(s[8], base);
        const Fact files(s.begin() + 9, s.end());
        EXPECT_NE(std::find(files.begin(), files.end(), base + "_sequence.bin"), files.end()) << k;
        EXPECT_NE(fileText(bases[size_t(k)] + "_settings.txt")
                      .find("\nflimstep " + std::to_string(k) + " " + std::to_string(coarse) + " " +
                            std::to_string(fine) + "\n"),
                  std::string::npos)
            << k;
    }
    ASSERT_EQ(stepOfPlane.size(), size_t(steps));

    // The stack: planes by increasing delay, labelled with it.
    EXPECT_EQ(readback::named(t, "shape"), (std::vector<Fact>{{std::to_string(steps), "128", "512"}}));
    EXPECT_EQ(readback::value(t, "dtype"), "uint32");
    const std::vector<Fact> labels = readback::named(t, "label");
    ASSERT_EQ(labels.size(), size_t(steps));
    std::vector<double> delay(steps);
    for (int p = 0; p < steps; ++p) {
        delay[size_t(p)] = std::strtod(labels[size_t(p)][0].c_str(), nullptr);
        EXPECT_EQ(delay[size_t(p)], delayOfStep[stepOfPlane[p]]) << p;
        if (p > 0) {
            EXPECT_GT(delay[size_t(p)], delay[size_t(p - 1)]);
        }
    }

    // Each plane is the per-pixel sum of its step's frames as the sequence
    // file holds them (16 bits, one header word).
    const std::vector<uint8_t> stack = readback::pixels(scratch + "-stack");
    ASSERT_EQ(stack.size(), size_t(steps) * 65536 * 4);
    const auto planeValue = [&stack](int p, size_t i) {
        uint32_t v;
        std::memcpy(&v, stack.data() + (size_t(p) * 65536 + i) * 4, 4);
        return v;
    };
    constexpr size_t frameBytes = 4 * (1 + 65536 / 2);
    for (int p = 0; p < steps; ++p) {
        const std::string raw = fileText(bases[size_t(stepOfPlane[p])] + "_sequence.bin");
        ASSERT_EQ(raw.size(), framesPerStep * frameBytes);
        size_t differing = 0;
        for (size_t i = 0; i < 65536; ++i) {
            uint32_t sum = 0;
            for (int f = 0; f < framesPerStep; ++f) {
                const auto *pixels = reinterpret_cast<const uint8_t *>(raw.data() + f * frameBytes + 4);
                sum += uint32_t(pixels[2 * i] | pixels[2 * i + 1] << 8);
            }
            differing += sum != planeValue(p, i);
        }
        EXPECT_EQ(differing, 0u) << "plane " << p;
    }

    // Along the labels each cell decays with its lifetime: read the way
    // FLIMfit reads the stack, a later gate sees fewer photons.
    const virtualcamera::Scene &scene = counter->scene();
    const size_t regions = scene.regions().size();
    std::vector<double> pixelsOf(regions, 0);
    std::vector<std::vector<double>> mean(regions, std::vector<double>(steps, 0));
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x) {
            const int r = scene.regionAt(x, y);
            pixelsOf[size_t(r)] += 1;
            for (int p = 0; p < steps; ++p)
                mean[size_t(r)][size_t(p)] += planeValue(p, size_t(y * 512 + x));
        }
    for (size_t r = 1; r < regions; ++r) {
        const virtualcamera::SceneRegion &truth = scene.regions()[r];
        std::vector<double> lambda(steps);
        for (int p = 0; p < steps; ++p)
            lambda[size_t(p)] =
                -std::log1p(-mean[r][size_t(p)] / (pixelsOf[r] * framesPerStep) / microFrames);
        const size_t peak = size_t(std::max_element(lambda.begin(), lambda.end()) - lambda.begin());
        std::vector<double> after, logLambda;
        for (size_t p = peak; p < size_t(steps); ++p)
            if (lambda[p] >= 0.03 * lambda[peak]) {
                after.push_back(delay[p] / 1000.0);
                logLambda.push_back(std::log(lambda[p]));
            }
        ASSERT_GE(after.size(), 3u) << truth.name;
        const double fitted = -1.0 / slope(after, logLambda);
        EXPECT_NEAR(fitted, truth.lifetimeNs, 0.15 * truth.lifetimeNs)
            << truth.name << " from " << after.size() << " planes";
    }
}

} // namespace
