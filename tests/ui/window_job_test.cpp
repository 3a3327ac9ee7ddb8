// Recordings and FLIM scans run on the engine's thread while the window stays
// in use: it answers during the job, shows the progress, ignores the buttons
// that would start more camera work, stops the job cleanly on Stop (whole
// frames written, the camera reset and usable again) and on Quit ends the
// program only once the job's files are written.
//
// The virtual camera pauses part way through a recording, after a known
// number of whole frames, so that the job is reliably still running and
// waiting when the test acts.
#include "questionbox.h"
#include "recordingwindow.h"

#include "cameradevice.h"
#include "cameraids.h"
#include "engine.h"

#include <QAction>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using InFault = virtualcamera::VirtualDevice::InFault;

// 8 bits per pixel, one header word (the frame number).
constexpr int bitsIndex = 3;
constexpr size_t frameBytes = 4 + 65536;

// A million micro-frames make each frame last about 6 s: the receive's
// time-out, the whole sequence's duration (two minutes for 20 frames), is
// then far longer than any wait of the test, and a paused recording waits
// until the test ends it.
constexpr int longMicroFrames = 1000000;

// Generous bound for anything the test waits for.
constexpr int waitMs = 20000;

uint32_t wordAt(const std::string &bytes, size_t offset)
{
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i)
        w = (w << 8) | uint8_t(bytes[offset + i]);
    return w;
}

// Pixel k of the camera's frame `frame`: every frame differs, so a frame in
// the wrong place or a torn one cannot pass for the right one.
uint8_t pixelValue(uint32_t k, uint32_t frame) { return uint8_t((k * 2654435761u + frame * 40503u) >> 9); }

// A recording or a scan, paused by the camera in one of its recordings.
struct Job {
    const char *name;
    const char *button;
    int frames;            // per recording
    int steps;             // 0: a recording of its own
    size_t pausedRun;      // the recording the camera pauses in (0-based)
    size_t framesBeforePause;
    // While paused: what the bar shows, and its text.
    int barValue;
    int barMaximum;
    const char *barText;
    // After Stop: the status bar, and the frames each recording wrote.
    const char *stoppedText;
    std::vector<size_t> stoppedFiles;
};

void PrintTo(const Job &job, std::ostream *out) { *out << job.name; }

// 30 frames, the camera pausing after 3.
const Job recording{"Recording", "recordButton", 30, 0, 0, 3,
                    3, 30, "3 of 30 frames, ",
                    "Stopped: 3 of 30 frames written.", {3}};
// Three steps of 20 frames, the camera pausing in step 2 after 2: Stop keeps
// step 1 whole and step 2's whole frames, and nothing of step 3 is taken.
const Job scan{"Scan", "doFLIM", 20, 3, 1, 2,
               20 + 2, 3 * 20, "step 2 of 3: 2 of 20 frames",
               "FLIM scan stopped in step 2 of 3: 2 of 20 frames of the step written; step 1 complete.", {20, 2}};

// What one recording left in the folder.
struct Written {
    std::string base;
    std::string sequence;
    std::string headers;
    bool settings = false;
};

// The controls that start camera work; a job disables them.
const char *const lockedControls[] = {"recordButton", "doFLIM",     "previewButton", "loadSettingsButton",
                                      "intFreq",      "useExt",     "fineShiftInc",  "fineShiftDec",
                                      "fineShiftReset", "capFalling", "capCal",      "capReset",
                                      "capInc",       "capDec"};

class JobTest : public RecordingWindowTest {
protected:
    void SetUp() override
    {
        RecordingWindowTest::SetUp();
        fpga.setPixelSource([](uint32_t frame, const virtualcamera::FpgaState &, uint32_t *out) {
            for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
                out[k] = pixelValue(k, frame);
        });
        openWindow();
        // A programmed, locked clock: the status reads of a reconnect leave
        // the status bar to the job.
        selectInternalFrequency(4);
        engine = engineOf(window.get());
        ASSERT_NE(engine, nullptr);
    }

    void TearDown() override
    {
        // Whatever a failed test left behind: the camera sends again, and a
        // job still waiting on it ends.
        camera.device().resumeSending();
        if (engine)
            engine->stop();
        RecordingWindowTest::TearDown();
    }

    void prepare(const Job &job)
    {
        setRecording(bitsIndex, false, job.frames);
        setFiles(true, false, false, true, true);
        widget<QSpinBox>("uFrameCount")->setValue(longMicroFrames);
        widget<QSpinBox>("finePerCoarse")->setValue(8);
        widget<QSpinBox>("stepSize")->setValue(1);
        widget<QSpinBox>("totalSteps")->setValue(job.steps);
    }

    // The camera stops sending in readout run `run` (0-based, counted from
    // now) once the first `frames` whole frames have left it. The pause
    // falls on a whole number of the host's IN transfers, so every byte sent
    // has reached the host in a completed transfer while it waits for more.
    void pauseCameraIn(size_t run, size_t frames)
    {
        const size_t transfer = size_t(camera::UsbLink::transferSize);
        const size_t offset = (frames * frameBytes + transfer - 1) / transfer * transfer;
        ASSERT_LT(offset, (frames + 1) * frameBytes) << "the pause would let another whole frame through";
        size_t runsSeen = 0;
        // A readout run is the only burst as long as a frame; replies are words.
        camera.device().strikeDuringIn(InFault::Silence, offset, [=](size_t burstBytes) mutable {
            return burstBytes >= frameBytes && runsSeen++ == run;
        });
    }

    // The job waits on the paused camera: the pause struck, all the camera
    // sent before it has left the IN endpoint, and the host waits for more
    // with transfers of its own (not merely with finished ones it has yet
    // to collect, which a Stop would then not re-arm).
    // The camera then answers again, for what comes after the job; the rest
    // of the paused run never comes.
    void waitForPause()
    {
        virtualcamera::VirtualDevice &device = camera.device();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !device.inFaultArmed() && device.queuedInBytes() == 0 && device.hostWaitsOnIn(); },
            waitMs))
            << "the camera never paused with the host waiting";
        device.resumeSending();
        ASSERT_TRUE(engine->busy());
    }

    // Clicks a button without waiting for the job it starts.
    void press(const char *button) { widget<QPushButton>(button)->click(); }

    void stop()
    {
        widget<QPushButton>("stopButton")->click();
        settle();
    }

    // The recordings in the folder, oldest first.
    std::vector<Written> written()
    {
        std::map<std::string, Written> found;
        for (const std::string &name : filesIn(folder)) {
            for (const char *suffix : {"_sequence.bin", "_headers.csv", "_settings.txt"}) {
                const size_t n = std::strlen(suffix);
                if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0)
                    continue;
                const std::string base = name.substr(0, name.size() - n);
                Written &w = found[base];
                w.base = base;
                const std::string path = folder + "/" + name;
                if (std::strcmp(suffix, "_sequence.bin") == 0)
                    w.sequence = fileBytes(path);
                else if (std::strcmp(suffix, "_headers.csv") == 0)
                    w.headers = fileBytes(path);
                else
                    w.settings = true;
            }
        }
        std::vector<Written> list;
        for (auto &entry : found)
            list.push_back(entry.second);
        return list;
    }

    // A recording's files hold `frames` whole frames of the camera, in its
    // order from `firstFrame` on, and the header table lists them.
    void expectFrames(const Written &w, size_t frames, uint32_t firstFrame)
    {
        SCOPED_TRACE(w.base);
        EXPECT_TRUE(w.settings);
        ASSERT_EQ(w.sequence.size(), frames * frameBytes);
        std::string headers;
        std::string pixels(virtualcamera::framePixels, '\0');
        for (size_t i = 0; i < frames; ++i) {
            const size_t at = i * frameBytes;
            const uint32_t number = wordAt(w.sequence, at);
            EXPECT_EQ(number, firstFrame + i) << "frame " << i;
            for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
                pixels[k] = char(pixelValue(k, number));
            EXPECT_TRUE(w.sequence.compare(at + 4, pixels.size(), pixels) == 0)
                << "frame " << i << " is not the camera's frame " << number;
            headers += std::to_string(number) + "\n";
        }
        EXPECT_EQ(w.headers, headers);
    }

    // The recordings written since `before` (a count of them) hold these
    // frames; the camera streamed them in readout runs from `runsBefore` on.
    void expectRecordings(size_t before, size_t runsBefore, const std::vector<size_t> &frames)
    {
        const std::vector<Written> all = written();
        ASSERT_EQ(all.size(), before + frames.size());
        const std::vector<virtualcamera::StreamRun> runs = fpga.state().runs;
        ASSERT_EQ(runs.size(), runsBefore + frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            expectFrames(all[before + i], frames[i], runs[runsBefore + i].firstFrame);
    }

    std::map<std::string, bool> controlStates()
    {
        std::map<std::string, bool> states;
        for (const char *name : lockedControls)
            states[name] = widget<QWidget>(name)->isEnabled();
        return states;
    }

    engine::Engine *engine = nullptr;
};

class JobKindTest : public JobTest, public testing::WithParamInterface<Job> {};

TEST_P(JobKindTest, WindowAnswersAndShowsTheProgressWhileTheJobWaits)
{
    const Job job = GetParam();
    prepare(job);
    const std::map<std::string, bool> before = controlStates();
    ASSERT_TRUE(before.at("recordButton"));
    auto *bar = widget<QProgressBar>("acquisitionProgress");
    auto *stopButton = widget<QPushButton>("stopButton");
    ASSERT_FALSE(bar->isVisibleTo(window.get()));
    ASSERT_FALSE(stopButton->isEnabled());
    const size_t runsBefore = fpga.state().runs.size();

    pauseCameraIn(job.pausedRun, job.framesBeforePause);
    press(job.button);

    // An event posted to the window right after the click is handled while
    // the job still runs: the click did not wait for it.
    bool handled = false, busyThen = false, stopEnabledThen = false;
    QTimer::singleShot(0, window.get(), [&] {
        handled = true;
        busyThen = engine->busy();
        stopEnabledThen = stopButton->isEnabled();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled; }, waitMs));
    EXPECT_TRUE(busyThen);
    EXPECT_TRUE(stopEnabledThen);

    waitForPause();
    // The bar reaches the frames the camera sent before it paused.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() == job.barValue; }, waitMs))
        << "the bar shows " << bar->value() << " (" << bar->text().toStdString() << "), the camera sent "
        << job.barValue;
    EXPECT_TRUE(bar->isVisibleTo(window.get()));
    EXPECT_EQ(bar->maximum(), job.barMaximum);
    EXPECT_TRUE(bar->text().contains(QLatin1String(job.barText))) << bar->text().toStdString();
    EXPECT_TRUE(bar->text().contains(QLatin1String(" s left"))) << bar->text().toStdString();
    if (job.steps == 0) {
        EXPECT_TRUE(bar->text().contains(QLatin1String(" MiB/s"))) << bar->text().toStdString();
    }
    // Still in the recording the camera paused: the bar did not get there
    // by the receive giving up.
    EXPECT_TRUE(engine->busy());
    EXPECT_EQ(fpga.state().runs.size(), runsBefore + job.pausedRun + 1);

    // Every control that starts camera work waits for the job's end.
    for (const char *name : lockedControls)
        EXPECT_FALSE(widget<QWidget>(name)->isEnabled()) << name;
    EXPECT_TRUE(stopButton->isEnabled());

    // A second event, now that the job waits on the camera.
    bool answered = false;
    QMetaObject::invokeMethod(
        window.get(), [&] { answered = engine->busy(); }, Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, waitMs));

    stop();
    EXPECT_FALSE(bar->isVisibleTo(window.get()));
    EXPECT_FALSE(stopButton->isEnabled());
    EXPECT_EQ(controlStates(), before);
}

TEST_P(JobKindTest, StopWritesTheWholeFramesResetsTheCameraAndLeavesItUsable)
{
    const Job job = GetParam();
    prepare(job);
    const size_t runsBefore = fpga.state().runs.size();
    pauseCameraIn(job.pausedRun, job.framesBeforePause);
    press(job.button);
    waitForPause();
    ASSERT_TRUE(widget<QPushButton>("stopButton")->isEnabled());

    const uint32_t resetsBefore = fpga.state().resets;
    camera.device().clearWireLog();
    QSignalSpy ids(engine, &engine::Engine::firmwareIds);
    QSignalSpy statuses(engine, &engine::Engine::statusReported);
    // Problems the log reports during the stop (the offscreen platform's own
    // notes on the standard error stream are not the program's, nor the log's).
    std::string errors;
    {
        const LogCapture log;
        stop();
        errors = errorStreamText(log);
    }

    // The engine's words, and for a recording where its files are.
    EXPECT_TRUE(statusText().startsWith(QString::fromLatin1(job.stoppedText))) << statusText().toStdString();
    EXPECT_EQ(statusText().contains(QString::fromStdString(" Saved in " + folder + " as ")), job.steps == 0)
        << statusText().toStdString();
    EXPECT_FALSE(widget<QPushButton>("stopButton")->isEnabled());
    EXPECT_TRUE(widget<QPushButton>("recordButton")->isEnabled());
    EXPECT_TRUE(widget<QPushButton>("doFLIM")->isEnabled());
    expectRecordings(0, runsBefore, job.stoppedFiles);

    // The transfers that waited were cancelled before the FPGA was reset;
    // the reset was held and released around a fresh open of the link.
    const std::vector<virtualcamera::WireEvent> log = camera.device().wireLog();
    size_t discarded = 0;
    std::vector<uint16_t> resetValues;
    for (const virtualcamera::WireEvent &event : log) {
        if (event.kind == virtualcamera::WireEvent::Kind::BulkIn && event.status == -2 /* ENOENT */ &&
            resetValues.empty())
            ++discarded;
        if (event.kind == virtualcamera::WireEvent::Kind::Control && event.setup.request == camera::request::fpgaReset &&
            event.setup.index == camera::request::fpgaResetIndex)
            resetValues.push_back(event.setup.value);
    }
    EXPECT_GT(discarded, 0u) << "no waiting transfer was cancelled before the reset";
    EXPECT_EQ(resetValues, (std::vector<uint16_t>{camera::request::fpgaHold, camera::request::fpgaRelease}));
    EXPECT_EQ(fpga.state().resets, resetsBefore + 1);

    // The link opened afresh answers at once: the camera's identification
    // and status are read again, and nothing failed.
    ASSERT_EQ(ids.count(), 1);
    EXPECT_TRUE(ids.at(0).at(2).toBool()) << "the FPGA's identification was not read after the stop";
    EXPECT_EQ(ids.at(0).at(1).value<quint32>(), fpga.state().firmwareId);
    EXPECT_EQ(statuses.count(), 1) << "the status was not read after the stop";
    EXPECT_EQ(errors, "");

    // The same job again, with the camera sending in full, takes all its frames.
    const size_t runsAfterStop = fpga.state().runs.size();
    const size_t recordingsAfterStop = written().size();
    click(job.button);
    std::vector<size_t> full(size_t(std::max(job.steps, 1)), size_t(job.frames));
    expectRecordings(recordingsAfterStop, runsAfterStop, full);
}

INSTANTIATE_TEST_SUITE_P(Jobs, JobKindTest, testing::Values(recording, scan),
                         [](const testing::TestParamInfo<Job> &info) { return std::string(info.param.name); });

TEST_F(JobTest, ClicksDuringARecordingStartNothingMore)
{
    prepare(recording);
    window->show();
    auto *tabs = widget<QTabWidget>("tabWidget");
    auto *recordButton = widget<QPushButton>("recordButton");
    tabs->setCurrentWidget(recordButton->parentWidget()->parentWidget());
    ASSERT_TRUE(recordButton->isVisible());
    const size_t runsBefore = fpga.state().runs.size();
    QSignalSpy finished(engine, &engine::Engine::jobFinished);

    pauseCameraIn(0, recording.framesBeforePause);
    press("recordButton");
    waitForPause();

    // Record by every way a click reaches a button, FLIM and Preview too.
    // Load settings is only looked at: enabled, it would open a file chooser.
    for (const char *name : {"recordButton", "doFLIM", "previewButton", "loadSettingsButton"})
        EXPECT_FALSE(widget<QPushButton>(name)->isEnabled()) << name;
    recordButton->click();
    QTest::mouseClick(recordButton, Qt::LeftButton);
    QTest::keyClick(recordButton, Qt::Key_Space);
    widget<QPushButton>("doFLIM")->click();
    widget<QPushButton>("previewButton")->click();
    EXPECT_TRUE(engine->busy());

    stop();
    // One job, a recording, with the frames the camera sent before it paused.
    std::vector<engine::JobKind> jobs;
    for (const QList<QVariant> &args : finished)
        jobs.push_back(args.at(0).value<engine::JobKind>());
    EXPECT_EQ(jobs, std::vector<engine::JobKind>{engine::JobKind::Recording});
    expectRecordings(0, runsBefore, {recording.framesBeforePause});
    EXPECT_FALSE(widget<QPushButton>("previewButton")->isChecked());

    // The same mouse click on the button enabled again does start one.
    ASSERT_TRUE(recordButton->isEnabled());
    QTest::mouseClick(recordButton, Qt::LeftButton);
    EXPECT_TRUE(engine->busy());
    settle();
    expectRecordings(0, runsBefore, {recording.framesBeforePause, size_t(recording.frames)});
}

// Ends the process, with a message, unless disarmed in time: the test fails
// rather than hangs when the event loop itself never returns.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!done.wait_for(lock, limit, [this] { return disarmed; })) {
                static const char message[] = "The program did not quit: the event loop never returned.\n";
                if (write(2, message, sizeof message - 1) < 0) {
                }
                std::_Exit(3);
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            disarmed = true;
        }
        done.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool disarmed = false;
    std::thread thread;
};

enum class QuitBy { Menu, Escape, Close, Terminate };

const char *quitName(QuitBy by)
{
    switch (by) {
    case QuitBy::Menu:
        return "Menu";
    case QuitBy::Escape:
        return "Escape";
    case QuitBy::Close:
        return "Close";
    case QuitBy::Terminate:
        break;
    }
    return "Terminate";
}

void PrintTo(QuitBy by, std::ostream *out) { *out << quitName(by); }

class QuitTest : public JobTest, public testing::WithParamInterface<QuitBy> {};

TEST_P(QuitTest, QuitDuringARecordingWritesItsFilesThenEndsTheProgram)
{
    prepare(recording);
    // Shown, as the program shows it: the question's box is not the last
    // window of the program when it closes.
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // As the program's main() does: SIGTERM (a shutdown, `kill`) quits as Quit does.
    if (GetParam() == QuitBy::Terminate)
        window->quitOnStopSignals();
    const size_t runsBefore = fpga.state().runs.size();
    ASSERT_FALSE(fileExists("config.txt"));

    pauseCameraIn(0, recording.framesBeforePause);
    press("recordButton");
    waitForPause();

    bool busyAtQuit = false, configAtQuit = false, quitAsked = false, questionAsked = false;
    // The operator is asked first and answers Stop and quit; a signal's
    // sender has decided already.
    answerNextQuestion(window.get(), QStringLiteral("quitQuestion"), QStringLiteral("stopAndQuit"), &questionAsked);
    QTimer::singleShot(0, window.get(), [&] {
        busyAtQuit = engine->busy();
        if (GetParam() == QuitBy::Menu)
            window->findChild<QAction *>(QStringLiteral("actionQuit"))->trigger();
        else if (GetParam() == QuitBy::Escape)
            QTest::keyClick(window.get(), Qt::Key_Escape);
        else if (GetParam() == QuitBy::Close)
            window->close();
        else
            ::kill(::getpid(), SIGTERM);
        quitAsked = true;
        if (GetParam() != QuitBy::Terminate)
            configAtQuit = fileExists("config.txt");
    });
    // A signal reaches the window through its event loop, a moment later.
    QTimer configCheck;
    QObject::connect(&configCheck, &QTimer::timeout, [&] {
        if (!configAtQuit && quitAsked)
            configAtQuit = fileExists("config.txt");
    });
    if (GetParam() == QuitBy::Terminate)
        configCheck.start(1);
    // A program that never quits ends the loop with its own code.
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    giveUp.start(waitMs);

    int code = -1;
    {
        Watchdog watchdog(std::chrono::seconds(2 * waitMs / 1000));
        code = QCoreApplication::exec();
    }
    giveUp.stop();

    ASSERT_TRUE(quitAsked);
    EXPECT_EQ(code, 0) << "the program did not quit";
    EXPECT_TRUE(busyAtQuit);
    EXPECT_EQ(questionAsked, GetParam() != QuitBy::Terminate);
    EXPECT_TRUE(configAtQuit) << "config.txt was not written when Quit was asked";
    // The loop ended only once the job had ended and its files were written.
    EXPECT_FALSE(engine->busy());
    EXPECT_TRUE(statusText().startsWith(QString::fromLatin1(recording.stoppedText))) << statusText().toStdString();
    expectRecordings(0, runsBefore, {recording.framesBeforePause});
    const std::string config = fileBytes("config.txt");
    EXPECT_NE(config.find("\nbasepath " + folder + "\n"), std::string::npos) << config;
}

// The operator who answers Continue recording keeps the recording and the
// program: nothing stops, nothing is written yet, and the recording ends
// as it would have.
TEST_P(QuitTest, DecliningToQuitDuringARecordingChangesNothing)
{
    if (GetParam() == QuitBy::Terminate)
        GTEST_SKIP() << "a stop signal asks nothing";
    prepare(recording);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    const size_t runsBefore = fpga.state().runs.size();
    pauseCameraIn(0, recording.framesBeforePause);
    press("recordButton");
    waitForPause();

    bool questionAsked = false;
    QString question;
    answerNextQuestion(window.get(), QStringLiteral("quitQuestion"), QStringLiteral("goOn"), &questionAsked,
                       &question);
    if (GetParam() == QuitBy::Menu)
        window->findChild<QAction *>(QStringLiteral("actionQuit"))->trigger();
    else if (GetParam() == QuitBy::Escape)
        QTest::keyClick(window.get(), Qt::Key_Escape);
    else
        window->close();
    EXPECT_TRUE(questionAsked);
    EXPECT_TRUE(question.contains(QLatin1String("recording is running"))) << question.toStdString();
    EXPECT_TRUE(engine->busy()) << "the recording was stopped";
    EXPECT_FALSE(fileExists("config.txt"));
    EXPECT_TRUE(window->isVisible());
    stop();
    expectRecordings(0, runsBefore, {recording.framesBeforePause});
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitTest,
                         testing::Values(QuitBy::Menu, QuitBy::Escape, QuitBy::Close, QuitBy::Terminate),
                         [](const testing::TestParamInfo<QuitBy> &info) { return std::string(quitName(info.param)); });

} // namespace

// A streamed recording's progress says what waits in memory for the disk,
// once it is worth a word.
TEST_F(JobTest, ProgressTellsWhatWaitsForTheDisk)
{
    auto *engine = window->findChild<engine::Engine *>();
    ASSERT_NE(engine, nullptr);
    auto *bar = widget<QProgressBar>("acquisitionProgress");
    engine::Progress p;
    p.framesAsked = 1000;
    p.framesDone = 400;
    p.bytesPerSecond = 400e6;
    p.secondsLeft = 2;
    const struct {
        uint64_t waiting;
        const char *shown; // nullptr: nothing said
    } cases[] = {{0, nullptr}, {(uint64_t(1) << 20) - 1, nullptr}, {uint64_t(96) << 20, ", 96.0 MiB waiting for the disk"},
                 {uint64_t(1536) << 20, ", 1.50 GiB waiting for the disk"}};
    for (const auto &c : cases) {
        p.bytesWaiting = c.waiting;
        emit engine->progress(p);
        const QString text = bar->text();
        EXPECT_TRUE(text.startsWith(QLatin1String("400 of 1000 frames, 381 MiB/s, 2 s left"))) << text.toStdString();
        // On one line, whole: the bar is as wide as its text.
        EXPECT_GE(bar->minimumWidth(), bar->fontMetrics().horizontalAdvance(text)) << text.toStdString();
        EXPECT_EQ(text.contains(QLatin1String("waiting for the disk")), c.shown != nullptr) << text.toStdString();
        if (c.shown) {
            EXPECT_TRUE(text.endsWith(QLatin1String(c.shown))) << text.toStdString();
        }
    }
}
