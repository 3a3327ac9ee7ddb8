// The FLIM calibration end to end through the real libusb: the engine scans
// the virtual camera's realistic sensor three times as an operator would
// (the shutter closed, the reference dye, then the cells), the calibration
// comes from the first two scans' files, and the cells' lifetimes from the
// third with it are held to the sensor's truth, and compared with the same
// scan analysed without it. Then the live lifetime of the cells with the
// calibration, held to the same truth.
#include "enginefixture.h"

#include "calibration.h"
#include "flimrequest.h"
#include "frametiming.h"
#include "livelifetime.h"
#include "samplesource.h"
#include "scanfile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

double median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

class CalibrationVirtualTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        fpga.setPixelSource(stage.pixelSource());
        // Three scans of some hundred 16-bit frames each: counted, not kept.
        camera.device().setWireLogDetail(virtualcamera::WireLogDetail::Counts);
        QObject::connect(engine.get(), &engine::Engine::flimScanDone, &receiver,
                         [this](const QString &path) { manifests.push_back(path.toStdString()); });
    }

    // One repetition period at 20 MHz in 80 steps of 625 ps, a 2.5 ns gate,
    // 8000 micro-frames of 16 bits a frame.
    analysis::LoadedScan scan(virtualcamera::VirtualSample sample, int framesPerStep)
    {
        stage.select(sample);
        form.intFreq = 0;
        form.gateMode = 0; // Pattern
        form.numPeriods = 1;
        form.repetitions = 1;
        form.uFrameCount = 8000;
        form.uFrameDelay = 20000; // a generous frame time-out on a busy machine
        form.gatePattern = uint64_t(3) << 12;
        setRecording(4, false, framesPerStep);
        setFiles(true, false, false, false, true);
        form.writeOmeTiff = false;
        form.finePerCoarse = 50;
        form.stepSize = 25;
        form.totalSteps = 80;
        form = settled(form);
        const size_t before = manifests.size();
        run([this] {
            engine->selectInternalFrequency(form.intFreq);
            engine->flimScan(form);
        }, std::chrono::seconds(300), "the scan");
        EXPECT_EQ(manifests.size(), before + 1);
        std::string error;
        std::optional<analysis::LoadedScan> loaded =
            manifests.size() > before ? analysis::loadScan(manifests.back(), error) : std::nullopt;
        EXPECT_TRUE(loaded) << error;
        return loaded ? std::move(*loaded) : analysis::LoadedScan{};
    }

    virtualcamera::SampleStage stage{virtualcamera::SensorModel::realistic(5), 5};
    std::vector<std::string> manifests;
};

TEST_F(CalibrationVirtualTest, CalibratedScanAndLiveLifetimesMatchTheSensorsTruth)
{
    const analysis::LoadedScan dark = scan(virtualcamera::VirtualSample::ShutterClosed, 4);
    const analysis::LoadedScan reference = scan(virtualcamera::VirtualSample::ReferenceDye, 8);
    const analysis::LoadedScan cells = scan(virtualcamera::VirtualSample::Cells, 4);
    ASSERT_EQ(reference.stack.planes(), 80u);
    ASSERT_EQ(cells.stack.planes(), 80u);

    analysis::CalibrationInput in;
    in.dark = &dark.stack;
    in.reference = &reference.stack;
    in.referenceLifetimeNs = virtualcamera::Scene::referenceDyeLifetimeNs;
    in.darkSettings = dark.settings;
    in.referenceSettings = reference.settings;
    std::string error;
    const std::optional<analysis::Calibration> c = analysis::calibrate(in, error);
    ASSERT_TRUE(c) << error;
    ASSERT_EQ(analysis::calibrationMismatch(*c, cells.settings, cells.stack), "");

    // The hot pixels the chip has are the ones left out.
    const virtualcamera::SensorModel &sensor = stage.counter(virtualcamera::VirtualSample::Cells)->sensor();
    size_t found = 0;
    for (int p : sensor.hotPixels())
        found += c->hot[size_t(p)];
    EXPECT_GE(double(found), 0.9 * double(sensor.hotPixels().size()));
    EXPECT_LE(c->hotPixels(), found + sensor.hotPixels().size() / 10);

    const virtualcamera::Scene &scene = stage.counter(virtualcamera::VirtualSample::Cells)->scene();
    std::vector<std::vector<size_t>> regionPixels(scene.regions().size());
    for (int y = 0; y < analysis::imageHeight; ++y)
        for (int x = 0; x < analysis::imageWidth; ++x)
            regionPixels[size_t(scene.regionAt(x, y))].push_back(size_t(y) * analysis::imageWidth + size_t(x));

    const analysis::LifetimeMap map = analysis::calibratedLifetimeMap(cells.stack, *c);
    double worstUncalibratedFit = 0, worstFit = 0;
    for (size_t r = 0; r < regionPixels.size(); ++r) {
        const virtualcamera::SceneRegion &truth = scene.regions()[r];
        std::vector<double> lifetimes;
        for (size_t p : regionPixels[r])
            if (!std::isnan(map.lifetimeNs[p]))
                lifetimes.push_back(map.lifetimeNs[p]);
        const double pixelMedian = median(lifetimes);
        const analysis::ExpFit fit = analysis::reconvolutionFit(analysis::calibratedDecay(cells.stack, *c, regionPixels[r]),
                                                        cells.stack, *c);
        ASSERT_TRUE(fit.ok) << truth.name << ": " << fit.why;
        const analysis::ExpFit plain = analysis::fitDecay(analysis::decayOf(cells.stack, regionPixels[r]), cells.stack);
        const analysis::Phasor phasor = analysis::calibratedPhasorOf(cells.stack, *c, regionPixels[r]);
        const analysis::Phasor expected = analysis::lifetimePhasor(truth.lifetimeNs, analysis::phasorPeriodPs(cells.stack));
        EXPECT_NEAR(fit.lifetimeNs, truth.lifetimeNs, 0.02 * truth.lifetimeNs) << truth.name << " fit";
        EXPECT_NEAR(pixelMedian, truth.lifetimeNs, 0.03 * truth.lifetimeNs) << truth.name << " median";
        EXPECT_LT(std::abs(phasor - expected), 0.03) << truth.name << " phasor";
        worstFit = std::max(worstFit, std::fabs(fit.lifetimeNs / truth.lifetimeNs - 1));
        if (plain.ok)
            worstUncalibratedFit = std::max(worstUncalibratedFit, std::fabs(plain.lifetimeNs / truth.lifetimeNs - 1));
        std::printf("%-10s %.2f ns: calibrated fit %.4f +- %.4f, median %.4f, phasor off %.4f; uncalibrated fit "
                    "%.4f\n",
                    truth.name.c_str(), truth.lifetimeNs, fit.lifetimeNs, fit.lifetimeErrorNs, pixelMedian,
                    std::abs(phasor - expected), plain.lifetimeNs);
    }
    // Uncalibrated, the shortest lifetime's fit starts on planes the
    // response still bends.
    EXPECT_GT(worstUncalibratedFit, 3 * worstFit);

    // The live lifetime with the calibration: after 2 s and 10 s of the
    // camera's time, each region within 5 % and 3 % of its lifetime.
    ASSERT_EQ(analysis::liveCalibrationMismatch(*c, cells.settings), "");
    analysis::LiveAverage average(1e9);
    QObject::connect(engine.get(), &engine::Engine::liveGateSums, &receiver, [&](engine::LiveGateSums g) {
        analysis::LiveBlock b =
            analysis::liveBlock(g.delayNs, std::move(g.counts), g.frames, g.microFrames, g.cameraSeconds);
        const double at = average.sums().seconds + b.seconds;
        average.add(std::move(b), at);
    });
    const analysis::LiveDelays delays = analysis::proposedLiveDelays(
        0.5, 5.0, settings::referencePeriodNs(form.intFreq), settings::patternGateNs(form), analysis::calibratedFirstGateNs(*c));
    engine::LiveLifetimeRequest request;
    request.firstDelayNs = delays.firstNs;
    request.secondDelayNs = delays.secondNs;
    // The frames the camera makes in a time with these settings, the
    // frame time-out's pause left out.
    settings::Settings timed = form;
    timed.uFrameDelay = settings::flimPreset({}).uFrameDelay;
    const double frameSeconds = double(settings::framePeriodTicks(settings::frameTimingOf(timed))) / 1e8;
    const auto frames = [&] { return double(average.sums().frames[0] + average.sums().frames[1]); };
    engine->liveLifetime(form, request);
    for (const auto &[seconds, tolerance] : {std::pair<double, double>{2, 0.05}, {10, 0.03}}) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return frames() * frameSeconds >= seconds; }, 600000));
        const analysis::LiveLifetimeImage image = analysis::liveLifetimeImage(average.sums(), &*c);
        for (size_t r = 0; r < regionPixels.size(); ++r) {
            const virtualcamera::SceneRegion &truth = scene.regions()[r];
            const analysis::LiveRegion live = analysis::liveRegion(average.sums(), image, regionPixels[r], &*c);
            std::printf("live %4.1f s %-10s %.2f ns: %.4f ns, pixels %.3f +- %.3f ns\n", seconds, truth.name.c_str(),
                        truth.lifetimeNs, live.lifetimeNs, live.meanNs, live.spreadNs);
            EXPECT_NEAR(live.lifetimeNs, truth.lifetimeNs, tolerance * truth.lifetimeNs)
                << truth.name << " live after " << seconds << " s";
        }
    }
    engine->stop();
    ASSERT_TRUE(waitUntilIdle(*engine, std::chrono::seconds(60)));
}

} // namespace
