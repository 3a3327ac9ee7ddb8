// The live lifetime on the virtual camera through the real libusb: the gate
// alternates between two delays with the words of a FLIM scan, the sums
// give the sample's lifetimes, and Stop, a recording queued after it and
// the jobs queued meanwhile leave the camera as the operator had it.
#include "enginefixture.h"

#include "flimrequest.h"
#include "frametiming.h"
#include "livelifetime.h"
#include "samplesource.h"

#include <cmath>
#include <cstdio>

namespace {

using Report = engine::LiveLifetimeReport;

class LiveLifetimeTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        fpga.setPixelSource(virtualcamera::samplePixelSource(counter));
        QObject::connect(engine.get(), &engine::Engine::liveGateSums, &receiver, [this](engine::LiveGateSums s) {
            analysis::LiveBlock b =
                analysis::liveBlock(s.delayNs, std::move(s.counts), s.frames, s.microFrames, s.cameraSeconds);
            cameraSeconds += b.seconds;
            ++blocks;
            average.add(std::move(b), cameraSeconds);
        });
        QObject::connect(engine.get(), &engine::Engine::liveLifetimeEnded, &receiver,
                         [this](const Report &r) { reports.push_back(r); });
        form = settings::flimPreset(form);
        form.finePerCoarse = 50; // the ideal clock manager's
        // A pause after each micro-frame stretches the frame's time-out well
        // beyond what the emulated bus needs on a busy machine; the virtual
        // camera itself does not wait, and the photons are the preset's.
        form.uFrameDelay = 20000;
        form.writeOmeTiff = false;
        form = settled(form);
        presetFrameSeconds =
            double(settings::framePeriodTicks(settings::frameTimingOf(settled(settings::flimPreset({}))))) / 1e8;
    }

    // Starts the live lifetime and waits until `until` holds (or `bound`).
    bool start(const engine::LiveLifetimeRequest &request, const std::function<bool()> &until,
               std::chrono::seconds bound = std::chrono::seconds(120))
    {
        engine->liveLifetime(form, request);
        return QTest::qWaitFor(until, int(std::chrono::milliseconds(bound).count()));
    }

    void stopAndWait()
    {
        engine->stop();
        ASSERT_TRUE(waitUntilIdle(*engine, std::chrono::seconds(60)));
    }

    static engine::LiveLifetimeRequest pair(double firstNs, double secondNs, uint32_t framesPerGate = 1)
    {
        engine::LiveLifetimeRequest r;
        r.firstDelayNs = firstNs;
        r.secondDelayNs = secondNs;
        r.framesPerGate = framesPerGate;
        return r;
    }

    int finePhase() const { return fpga.state().clock.finePhase; }

    std::shared_ptr<const virtualcamera::PhotonCounter> counter =
        std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard(), 11);
    analysis::LiveAverage average{1e9};
    double cameraSeconds = 0;
    int blocks = 0;
    std::vector<Report> reports;
    double presetFrameSeconds = 0;
};

// Each region of the sample, its pixels.
std::vector<std::vector<size_t>> regionPixels(const virtualcamera::Scene &scene)
{
    std::vector<std::vector<size_t>> pixels(scene.regions().size());
    for (int y = 0; y < analysis::imageHeight; ++y)
        for (int x = 0; x < analysis::imageWidth; ++x)
            pixels[size_t(scene.regionAt(x, y))].push_back(size_t(y) * analysis::imageWidth + size_t(x));
    return pixels;
}

TEST_F(LiveLifetimeTest, RegionsComeWithinFivePercentAfterTwoSecondsAndThreeAfterTen)
{
    // The pair proposed for the sample's range of lifetimes.
    const analysis::LiveDelays delays = analysis::proposedLiveDelays(
        0.5, 5.0, settings::referencePeriodNs(form.intFreq), settings::patternGateNs(form));
    const auto framesFor = [this](double seconds) { return uint64_t(std::ceil(seconds / presetFrameSeconds)); };
    // A scan's initial coarse shift left on the FLIM tab does not move the
    // live lifetime's gates.
    form.coarseStart = 7;
    const auto frames = [this] { return average.sums().frames[0] + average.sums().frames[1]; };
    const std::vector<std::vector<size_t>> regions = regionPixels(counter->scene());

    const auto check = [&](double seconds, double tolerance) {
        const analysis::LiveLifetimeImage image = analysis::liveLifetimeImage(average.sums());
        for (size_t r = 0; r < regions.size(); ++r) {
            const virtualcamera::SceneRegion &truth = counter->scene().regions()[r];
            const analysis::LiveRegion region = analysis::liveRegion(average.sums(), image, regions[r]);
            std::printf("%4.1f s (%llu frames) %-10s %.2f ns: %.4f ns, pixels %.3f +- %.3f ns, %.0f photons\n", seconds,
                        static_cast<unsigned long long>(frames()), truth.name.c_str(), truth.lifetimeNs,
                        region.lifetimeNs, region.meanNs, region.spreadNs, region.photons);
            EXPECT_NEAR(region.lifetimeNs, truth.lifetimeNs, tolerance * truth.lifetimeNs)
                << truth.name << " after " << seconds << " s";
        }
    };

    // The camera's time, not the emulated bus's, is what the test counts:
    // the virtual camera makes its frames faster than a real one.
    const auto began = std::chrono::steady_clock::now();
    const bool enough = start(pair(delays.firstNs, delays.secondNs), [&] { return frames() >= framesFor(2); });
    std::printf("%.1f ms a frame: %llu frames for 2 s, %llu came in %.1f s\n", presetFrameSeconds * 1e3,
                static_cast<unsigned long long>(framesFor(2)), static_cast<unsigned long long>(frames()),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    ASSERT_TRUE(enough);
    check(2, 0.05);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames() >= framesFor(10); }, 600000));
    check(10, 0.03);
    stopAndWait();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].end, Report::End::Stopped);
    EXPECT_NEAR(reports[0].delayNs[0], delays.firstNs, 0.0125);
    EXPECT_NEAR(reports[0].delayNs[1], delays.secondNs, 0.0125);
}

TEST_F(LiveLifetimeTest, StopLeavesThePhaseWhereTheOperatorHadIt)
{
    run([this] {
        engine->selectReference(false);
        for (int k = 0; k < 3; ++k)
            engine->fineShift(true);
    });
    ASSERT_EQ(finePhase(), 3);
    ASSERT_TRUE(start(pair(0.5, 4.0), [this] { return blocks >= 2; }));
    const Ran stopped = run([this] { engine->stop(); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].end, Report::End::Stopped);
    EXPECT_TRUE(reports[0].phaseRestored);
    EXPECT_EQ(finePhase(), 3);
    EXPECT_GT(reports[0].frames, 0u);
    // The camera still answers: a preview frame comes.
    EXPECT_EQ(preview().previews.size(), 1u);
}

TEST_F(LiveLifetimeTest, APhaseNeverSelectedEndsAtTheResetPhase)
{
    // Nothing has selected a reference since the camera was opened: the
    // live lifetime selects it, and leaves the phase there.
    ASSERT_TRUE(start(pair(0.5, 4.0), [this] { return blocks >= 1; }));
    stopAndWait();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].phaseRestored);
    EXPECT_EQ(finePhase(), 0);
}

TEST_F(LiveLifetimeTest, ARecordingQueuedEndsItAndRecordsEveryFrame)
{
    std::vector<engine::RecordingReport> recordings;
    QObject::connect(engine.get(), &engine::Engine::recordingDone, &receiver,
                     [&](const engine::RecordingReport &r) { recordings.push_back(r); });
    run([this] { engine->selectReference(false); });
    ASSERT_TRUE(start(pair(0.5, 4.0), [this] { return blocks >= 1; }));
    setRecording(4, false, 5);
    setFiles(true, false, false, false, false);
    engine->record(form);
    ASSERT_TRUE(waitUntilIdle(*engine, std::chrono::seconds(120)));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].end, Report::End::Replaced);
    EXPECT_TRUE(reports[0].phaseRestored);
    EXPECT_EQ(finePhase(), 0);
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(recordings[0].end, engine::RecordingReport::End::Complete);
    EXPECT_EQ(recordings[0].framesReceived, 5u);
}

TEST_F(LiveLifetimeTest, StatusReadsQueuedMeanwhileRunBetweenItsFrames)
{
    int statusReads = 0;
    QObject::connect(engine.get(), &engine::Engine::statusReported, &receiver,
                     [&](const engine::StatusReport &report) { statusReads += report.reading ? 1 : 0; });
    run([this] {
        engine->selectReference(false);
        engine->fineShift(false);
    });
    ASSERT_EQ(finePhase(), -1);
    ASSERT_TRUE(start(pair(0.5, 4.0), [this] { return blocks >= 1; }));
    const int before = statusReads;
    engine->readStatus(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusReads > before; }, 60000));
    // It still runs, and goes on summing.
    const int blocksThen = blocks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return blocks > blocksThen; }, 60000));
    EXPECT_TRUE(reports.empty());
    stopAndWait();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].phaseRestored);
    EXPECT_EQ(finePhase(), -1);
}

TEST_F(LiveLifetimeTest, APhaseStepQueuedMeanwhileIsWhereThePhaseGoesBack)
{
    run([this] { engine->selectReference(false); });
    ASSERT_TRUE(start(pair(0.5, 4.0), [this] { return blocks >= 1; }));
    const engine::JobId step = engine->fineShift(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->jobState(step) == engine::JobState::Done; }, 60000));
    const int blocksThen = blocks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return blocks > blocksThen; }, 60000));
    stopAndWait();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].phaseRestored);
    EXPECT_EQ(finePhase(), 1);
}

TEST_F(LiveLifetimeTest, SettingsItCannotRunWithAreRefusedBeforeTheCameraHearsOfThem)
{
    struct Case {
        const char *what;
        std::function<void(settings::Settings &)> change;
        engine::LiveLifetimeRequest request;
        const char *why; // part of the reason
    };
    const std::vector<Case> cases = {
        {"Classic mode", [](settings::Settings &s) { s.gateMode = settings::classicMode; }, pair(0.5, 4),
         "Pattern mode"},
        {"no fine step", [](settings::Settings &s) { s.finePerCoarse = 0; }, pair(0.5, 4), "Calibrate"},
        {"one delay twice", [](settings::Settings &) {}, pair(2, 2.01), "the same"},
        {"a delay outside the pattern", [](settings::Settings &) {}, pair(0.5, 80), "gate pattern"},
    };
    for (const Case &c : cases) {
        settings::Settings saved = form;
        c.change(form);
        reports.clear();
        const Ran ran = run([&] { engine->liveLifetime(form, c.request); });
        form = saved;
        ASSERT_EQ(reports.size(), 1u) << c.what;
        EXPECT_EQ(reports[0].end, Report::End::Refused) << c.what;
        EXPECT_NE(reports[0].why.find(c.why), std::string::npos) << c.what << ": " << reports[0].why;
        EXPECT_TRUE(ran.commands.empty()) << c.what;
        EXPECT_EQ(blocks, 0) << c.what;
    }
}

} // namespace

namespace {

using InFault = virtualcamera::VirtualDevice::InFault;

// However the link fails while the gate alternates, the live lifetime
// neither hangs nor sums a broken frame: a link that comes back goes on
// from the reset phase, one that does not ends it with the reason.
TEST_F(LiveLifetimeTest, ALinkThatFailsGoesOnOrEndsWithTheReason)
{
    struct Case {
        const char *what;
        InFault fault;
        bool goesOn;
        Report::End end; // when it ends
        const char *why;
    };
    const Case cases[] = {
        {"the endpoint stalls once", InFault::Stall, true, Report::End::Stopped, ""},
        {"the camera leaves the bus", InFault::Unplug, false, Report::End::LinkError, "not connected"},
        // Its replies stop too: the phase step after the link is opened
        // again is not answered.
        {"the camera stops sending", InFault::Silence, false, Report::End::PhaseLost, "did not answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        run([this] { engine->selectReference(false); });
        // The fault strikes half way through the third sequence.
        int bursts = 0;
        camera.device().strikeDuringIn(c.fault, 32 * virtualcamera::packetSize, [&bursts](size_t burstBytes) {
            return burstBytes > 65536 && ++bursts == 3;
        });
        const int before = blocks;
        engine->liveLifetime(form, pair(0.5, 4.0));
        if (c.goesOn) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !camera.device().inFaultArmed() && blocks > before + 2; },
                                        120000));
            EXPECT_TRUE(reports.empty());
            stopAndWait();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].end, Report::End::Stopped);
            EXPECT_TRUE(reports[0].phaseRestored);
            EXPECT_EQ(finePhase(), 0);
        } else {
            ASSERT_TRUE(waitUntilIdle(*engine, std::chrono::seconds(120)));
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].end, c.end);
            EXPECT_NE(reports[0].why.find(c.why), std::string::npos) << reports[0].why;
            if (!camera.device().isPlugged())
                EXPECT_FALSE(reports[0].phaseRestored);
        }
        // The camera back as it was: the next case starts on a working link.
        if (!camera.device().isPlugged())
            camera.plugIn();
        camera.device().resumeSending();
        run([this] { engine->connectCamera(); });
    }
}

} // namespace
