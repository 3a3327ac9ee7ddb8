#include "engine.h"

#include "acquisitionvalues.h"
#include "basename.h"
#include "basenameclaim.h"
#include "cameradevice.h"
#include "cameraframe.h"
#include "cameraids.h"
#include "camerasettings.h"
#include "clockstatus.h"
#include "commandwords.h"
#include "finestep.h"
#include "flimplan.h"
#include "flimscanfiles.h"
#include "previewcontrast.h"
#include "recording.h"
#include "recordingfiles.h"
#include "recordingstream.h"
#include "frametiming.h"
#include "settingsfile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace engine {

namespace {

constexpr uint32_t exchangeTimeoutMs = 2000;
constexpr int recordingMessageMs = 3000;
const char *const fineStepLostText = "The camera did not answer the phase step: position unchanged.";
const char *const fineStepLostWhy = "the camera did not answer the phase step";
const char *const notConnectedWhy = "camera not connected";

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

// The receive's time-out per bulk transfer: the whole sequence's duration and
// a margin, held within what a transfer time-out can express.
uint32_t recordingTimeoutMs(uint32_t frameCount, int32_t frameTimeoutMs)
{
    const uint64_t frameMs = uint64_t(std::max<int32_t>(frameTimeoutMs, 0));
    const uint64_t total = uint64_t(frameCount) * frameMs + 200;
    return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

// The files a recording writes, with the acquisition values they carry.
acq::RecordingOptions recordingOptions(const settings::Settings &s, const acq::GatePlacement &gate)
{
    acq::RecordingOptions options;
    options.writeSequence = s.writeSequence;
    options.stripHeader = s.stripHeader;
    options.padBytes = s.padBytes;
    options.writeHeader = s.writeHeader;
    options.writeSettings = s.writeSettings;
    options.writeOmeTiff = s.writeOmeTiff;
    options.acquisition = acq::acquisitionValues(s, gate);
    return options;
}

// Words of one frame as the settings have the camera send it.
uint32_t frameLength(const settings::Settings &s)
{
    return uint32_t(std::max<int32_t>(settings::frameWords(s.bitsPerPixel, s.softRate), 0));
}

} // namespace

// ---- the engine's thread ------------------------------------------------------

class Engine::Worker {
public:
    explicit Worker(Engine &owner)
        : q(owner)
        , thread([this] { run(); })
    {
    }

    ~Worker()
    {
        stop();
        {
            std::lock_guard<std::mutex> lock(mutex);
            quitting = true;
        }
        wake.notify_all();
        thread.join();
    }

    // Queues a job.
    void post(JobKind kind, std::function<void()> job)
    {
        enqueue(kind, [job = std::move(job)](uint64_t) { job(); }, false);
    }

    // Queues a recording or a scan, which Stop ends; the job gets its number
    // to ask whether Stop was meant for it.
    void postLong(JobKind kind, std::function<void(uint64_t)> job) { enqueue(kind, std::move(job), true); }

    void stop()
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopBefore.store(lastLongJob.load());
        // Only a recording or a scan is cut short in the camera link; a
        // preview frame that runs while one waits in the queue is not.
        if (runningLong)
            camera.requestStop();
    }

    bool busy() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return longJobs > 0;
    }

    bool idle() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pending == 0;
    }

    // ---- jobs: run on the engine's thread only ----------------------------

    void connectCamera()
    {
        camera.open(camera::vendorId, camera::productId);
        if (camera.ok())
            refreshDeviceInfo();
        else
            emit q.connected(false);
    }

    void recoverConnection()
    {
        camera.resetAndReopen();
        if (camera.ok())
            refreshDeviceInfo();
    }

    void readStatus(bool verbose)
    {
        uint32_t reply[commandwords::statusReplyWords] = {};
        if (camera.readStatus(reply) != commandwords::statusReplyWords) {
            std::cerr << "Read status error." << std::endl;
            return;
        }
        if (verbose)
            std::cout << acq::verboseStatusLines(reply[0], reply[1]) << std::flush;
        emit q.statusRead(StatusReading{reply[0], reply[1], reply[2]});
        readPhase();
    }

    void readUsbErrors()
    {
        const auto counters = camera.readUsbErrorCounters();
        const std::array<uint32_t, 3> c = counters.value_or(std::array<uint32_t, 3>{});
        emit q.usbErrorsRead(c[0], c[1], c[2], counters.has_value());
    }

    void selectInternalFrequency(int index)
    {
        camera.setInternalFrequency(uint32_t(index));
        readStatus(false);
    }

    void selectReference(bool external)
    {
        camera.selectReference(external);
        readStatus(true);
    }

    void fineShift(bool up)
    {
        // A reply that never came is no step taken: the position stays.
        const std::optional<uint32_t> reply = camera.fineShift(up, 1, true);
        if (!reply)
            emit q.message(text(fineStepLostText), 0);
        emit q.fineShifted(up, reply && acq::fineStepAccepted(*reply));
        readStatus(false);
    }

    void calibrateFineStep()
    {
        FineStepCalibration result;
        if (!camera.ok() || camera.hadShortReceive())
            recoverConnection();
        if (!camera.ok()) {
            result.problem = notConnectedWhy;
            emit q.fineStepCalibrated(result);
            return;
        }
        // Two coarse steps of the largest fine-step count a clock manager of
        // this kind has, and the steps after the wrap: within the phase
        // shifter's range from its middle. Where the range ends first, the
        // other direction is tried from the starting point.
        constexpr int maxSteps = 250;
        const auto readOnce = [this](std::vector<double> &readings) {
            uint32_t samples[commandwords::phaseReplyWords] = {};
            if (camera.readPhase(samples) != commandwords::phaseReplyWords)
                return false;
            readings.push_back(acq::tdcAverage(samples));
            return true;
        };
        std::string why;
        bool limitMet = false;
        for (const bool up : {true, false}) {
            std::vector<double> readings;
            if (!readOnce(readings)) {
                why = "the camera did not answer the phase reading";
                break;
            }
            int taken = 0;
            bool atLimit = false;
            while (taken < maxSteps && !acq::fineStepSearchDone(readings)) {
                const std::optional<uint32_t> reply = camera.fineShift(up, 1, true);
                if (!reply) {
                    why = fineStepLostWhy;
                    break;
                }
                if (!acq::fineStepAccepted(*reply)) {
                    atLimit = true;
                    break;
                }
                ++taken;
                if (!readOnce(readings)) {
                    why = "the camera did not answer the phase reading";
                    break;
                }
            }
            // Back to where the operator had it.
            if (taken > 0 && !camera.fineShift(!up, uint32_t(taken), true) && why.empty())
                why = fineStepLostWhy;
            result.steps += taken;
            if (!why.empty())
                break;
            const acq::FineStepSearch found = acq::searchFineStep(readings);
            if (found.finePerCoarse && !atLimit) {
                result.measured = true;
                result.exact = *found.finePerCoarse;
                result.finePerCoarse = int(std::lround(result.exact));
                break;
            }
            if (!atLimit) {
                why = acq::fineStepProblemText(found.problem);
                break;
            }
            // The range ended this way: the other way, from the start.
            why.clear();
            limitMet = true;
        }
        if (!result.measured)
            result.problem = why.empty() && limitMet ? "the phase shifter reached the end of its range" : why;
        emit q.fineStepCalibrated(result);
        readStatus(false);
    }

    void capture(CaptureAction action)
    {
        switch (action) {
        case CaptureAction::RisingEdge:
            camera.setCaptureFallingEdge(false);
            break;
        case CaptureAction::FallingEdge:
            camera.setCaptureFallingEdge(true);
            break;
        case CaptureAction::Calibrate:
            camera.calibrateCapture();
            break;
        case CaptureAction::Reset:
            camera.resetCapture();
            break;
        case CaptureAction::Increase:
            camera.increaseCaptureDelay();
            break;
        case CaptureAction::Decrease:
            camera.decreaseCaptureDelay();
            break;
        }
    }

    void applySettings(const settings::Settings &s, uint32_t flimShift)
    {
        // Without a reference frequency nothing is sent, and the frame
        // figures of the last settings sent stay.
        const std::optional<settings::CameraSettings> c = settings::cameraSettings(s, flimShift);
        if (!c)
            return;
        camera.sendCommands(settings::settingsCommands(*c));
        frameTimeout = c->frameTimeout;
    }

    void previewFrame(const settings::Settings &s)
    {
        acquirePreviewFrame(s);
        readStatus(false);
    }

    void record(const settings::Settings &s, uint64_t jobId)
    {
        // After a stall or with the camera plugged in again, the link is opened
        // afresh; a blocked one would give nothing but an empty recording.
        // So it is after an exchange that got less than it asked for: what
        // the camera sent too late waits in the USB controller and would be
        // read as the start of this recording.
        if (!camera.ok() || camera.hadShortReceive())
            recoverConnection();
        if (stoppedBeforeStart(jobId)) {
            emit q.message(text(acq::stoppedText(0, uint32_t(std::max(s.frameCount, 0)))), 0);
            return;
        }
        const Outcome outcome = recordStreamed(s);
        emit q.message(text(outcome.report.statusText), outcome.statusTimeoutMs);
    }

    void setRingBytes(uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        ringBytes = bytes;
    }

    void setRingWaitsForWriter(bool wait)
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        ringWaits = wait;
    }

    void setWriteRate(const std::string &folder, double bytesPerSecond)
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        diskRates[folder.empty() ? std::string(".") : folder] = bytesPerSecond;
    }

    void setWriterHook(WriterHook hook)
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        writerHook = std::move(hook);
    }

    void setClock(Clock c)
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        clock = std::move(c);
    }

    void flimScan(const settings::Settings &s, uint64_t jobId)
    {
        const uint32_t totalSteps = uint32_t(std::max(s.totalSteps, 0));
        const std::optional<acq::FlimPlan> plan =
            acq::flimPlan(uint32_t(s.finePerCoarse), uint32_t(s.stepSize), totalSteps);
        if (!plan) {
            emit q.message(text(acq::flimZeroFinePerCoarseText), 0);
            return;
        }
        // Classic timing has no pattern to rotate: steps beyond the first
        // coarse step would repeat the phases of the first ones.
        if (s.gateMode == settings::classicMode && !plan->steps.empty() && plan->steps.back().coarseShift > 0) {
            emit q.message(
                text(acq::flimClassicRangeText(uint32_t(s.finePerCoarse), uint32_t(s.stepSize), totalSteps)), 0);
            return;
        }

        // A link that an earlier operation left blocked, or with data of an
        // exchange that gave up waiting, is opened again first.
        if (!camera.ok() || camera.hadShortReceive())
            recoverConnection();
        const uint32_t steps = uint32_t(plan->steps.size());
        const uint32_t frames = uint32_t(std::max(s.frameCount, 0));
        if (!camera.ok() && steps > 0) {
            emit q.message(text(acq::scanEndedText(0, steps, notConnectedWhy)), 0);
            return;
        }
        // Selecting the reference restarts the clock manager at phase zero; the
        // scan starts half a coarse step below it.
        selectReference(s.useExt);
        camera.fineShiftDown(plan->initialDown, true);

        acq::FlimScanSetup scanSetup;
        scanSetup.finePerCoarse = uint32_t(s.finePerCoarse);
        scanSetup.stepSize = uint32_t(s.stepSize);
        scanSetup.totalSteps = steps;
        scanSetup.coarseStart = uint32_t(std::max(s.coarseStart, 0));
        scanSetup.writeStack = s.writeOmeTiff;
        scanSetup.settings = acq::acquisitionValues(s, acq::GatePlacement{});
        scanSetup.calibrationFile = s.flimCalibration;
        if (s.finePerCoarseMeasured > 0)
            scanSetup.finePerCoarseMeasured =
                acq::FineStepMeasurement{uint32_t(s.finePerCoarseMeasured), s.finePerCoarseMeasuredAt};
        acq::FlimScanFiles scanFiles(scanSetup);
        // Whatever ends the scan, the steps taken are one data set, and
        // whoever shows results learns where its manifest is.
        struct FinishScan {
            Worker &worker;
            acq::FlimScanFiles &files;
            ~FinishScan() { worker.finishScan(files); }
        } finishScan{*this, scanFiles};

        for (uint32_t k = 0; k < steps; ++k) {
            if (stoppedBeforeStart(jobId)) {
                emit q.message(text(acq::scanStoppedText(k, steps, 0, frames)), 0);
                return;
            }
            const acq::FlimStep &step = plan->steps[k];
            std::optional<uint32_t> reply;
            if (!camera.ok()) {
                // An earlier step lost the link (a stall, the camera off the
                // bus); each step tries to open it again, so that one lost
                // recording does not cost the rest of the scan. The camera's
                // phase is not to be trusted then: moves sent meanwhile were
                // lost, and a camera that was unplugged has restarted. The step
                // goes to its phase from the reset phase, as the scan began.
                recoverConnection();
                if (!camera.ok()) {
                    // The camera stays away: the steps to come would all be empty.
                    emit q.message(text(acq::scanEndedText(k, steps, notConnectedWhy)), 0);
                    return;
                }
                selectReference(s.useExt);
                camera.fineShiftDown(plan->initialDown, true);
                reply = camera.fineShift(true, step.target, true);
            } else {
                // A move by 0 steps still goes out: its reply tells whether the
                // phase shifter sits at its limit.
                reply = camera.fineShift(step.up, step.moveSteps, true);
            }
            // A lost reply leaves the phase unknown: a recording now could be
            // taken at the previous step's phase under this step's name.
            if (!reply) {
                emit q.message(text(acq::scanEndedText(k, steps, fineStepLostWhy)), 0);
                return;
            }
            if (!acq::fineStepAccepted(*reply)) {
                emit q.message(text(acq::flimLimitText), 0);
                return;
            }
            const Outcome outcome = recordSequence(s, step.coarseShift, ScanPlace{k, steps, step.target, &scanFiles});
            if (outcome.stopped()) {
                emit q.message(text(acq::scanStoppedText(k, steps, outcome.report.framesReceived, frames)), 0);
                return;
            }
            if (outcome.refused()) {
                emit q.message(text(k == 0 ? outcome.report.statusText
                                           : acq::scanEndedText(k, steps, outcome.report.statusText)),
                               0);
                return;
            }
            // A step whose files did not all reach the disk (a disk that
            // filled) is not complete, and the steps after it would go the
            // same way.
            if (!outcome.report.notWritten.empty()) {
                emit q.message(text(acq::scanEndedText(k, steps, outcome.report.statusText)), 0);
                return;
            }
            emit q.message(text(outcome.report.statusText), outcome.statusTimeoutMs);
        }
    }

    void finishScan(acq::FlimScanFiles &files)
    {
        files.finish(std::cout);
        if (!files.manifestFile().empty())
            emit q.flimScanDone(QString::fromStdString(files.manifestFile()));
    }

private:
    struct Job {
        JobKind kind;
        std::function<void(uint64_t)> run;
        bool longJob;
        uint64_t id;
    };

    struct ScanPlace {
        uint32_t step = 0;
        uint32_t steps = 0; // 0: a recording of its own
        uint32_t finePosition = 0;              // the step's fine target (acq::FlimStep::target)
        acq::FlimScanFiles *scanFiles = nullptr; // the scan's manifest and stack
    };

    struct Outcome {
        RecordingReport report;
        int statusTimeoutMs = 0; // how long the status text stays; 0 until the next one
        bool stopped() const { return report.end == RecordingReport::End::Stopped; }
        bool refused() const { return report.end == RecordingReport::End::Refused; }
    };

    // One recording's outcome while it is made: reported once, when done.
    struct Reporting {
        Reporting(Engine &engine, uint32_t frames, ScanPlace place)
            : q(engine)
        {
            outcome.report.framesAsked = frames;
            outcome.report.step = place.step;
            outcome.report.steps = place.steps;
        }
        Outcome &finish()
        {
            emit q.recordingDone(outcome.report);
            return outcome;
        }
        Outcome &refuse(RecordingReport::Refusal refusal, const std::string &why)
        {
            outcome.report.end = RecordingReport::End::Refused;
            outcome.report.refusal = refusal;
            outcome.report.statusText = why;
            return finish();
        }
        Engine &q;
        Outcome outcome;
    };

    void enqueue(JobKind kind, std::function<void(uint64_t)> job, bool longJob)
    {
        bool nowBusy = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++pending;
            uint64_t id = 0;
            if (longJob) {
                id = ++lastLongJob;
                nowBusy = longJobs++ == 0;
            }
            queue.push_back(Job{kind, std::move(job), longJob, id});
        }
        wake.notify_one();
        // Emitted on the caller's thread, before the job can start: a window
        // disables its controls before the next click can reach them.
        if (nowBusy)
            emit q.busyChanged(true);
    }

    void run()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return quitting || !queue.empty(); });
                if (queue.empty())
                    return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            {
                std::lock_guard<std::mutex> lock(stopMutex);
                runningLong = job.longJob;
                camera.clearStop();
            }
            job.run(job.id);
            {
                std::lock_guard<std::mutex> lock(stopMutex);
                runningLong = false;
                camera.clearStop();
            }
            emit q.jobFinished(job.kind);
            bool nowIdle = false;
            if (job.longJob) {
                std::lock_guard<std::mutex> lock(mutex);
                nowIdle = --longJobs == 0;
            }
            if (nowIdle)
                emit q.busyChanged(false);
            // Counted done only once everything about the job is on its way:
            // whoever waits for idle() then finds all of it delivered.
            {
                std::lock_guard<std::mutex> lock(mutex);
                --pending;
            }
        }
    }

    // After a stop ended the receive: the camera's flag is cleared so that
    // the clean-up talks to the camera in full; the job ends after it.
    void stopHonoured()
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        runningLong = false;
        camera.clearStop();
    }

    // Stop was pressed for this job before it could start, or it was
    // pressed during the job and the job is between two exchanges.
    bool stoppedBeforeStart(uint64_t jobId) const { return stopBefore.load() >= jobId; }

    void refreshDeviceInfo()
    {
        readFirmwareIds();
        readStatus(false);
        emit q.connected(true);
    }

    void readFirmwareIds()
    {
        // A failed request shows 0, never whatever the buffer held before.
        const uint32_t fx3Id = camera.readFx3FirmwareId();
        camera.sendCommands(commandwords::readSystemId());
        uint32_t fpgaId = 0;
        if (camera.receive(1, &fpgaId, exchangeTimeoutMs) != 1) {
            std::cerr << "Read timestamp error." << std::endl;
            emit q.firmwareIds(fx3Id, 0, false);
            return;
        }
        emit q.firmwareIds(fx3Id, fpgaId, true);
    }

    void readPhase()
    {
        uint32_t samples[commandwords::phaseReplyWords] = {};
        if (camera.readPhase(samples) != commandwords::phaseReplyWords) {
            std::cerr << "Read phase error." << std::endl;
            return;
        }
        emit q.phaseRead(acq::tdcAverage(samples));
    }

    void acquirePreviewFrame(const settings::Settings &s)
    {
        // A link that an earlier transfer left blocked (a stall, the camera off
        // the bus) stays blocked until it is opened again: the next frame does so.
        if (!camera.ok())
            recoverConnection();
        const uint32_t microFrames = acq::previewMicroFrames(uint32_t(s.uFrameCount));
        applySettings(s, 0);

        // One 8-bit frame of the full sensor, whatever the operator's readout
        // settings; the next settings sent restore those.
        camera.setSequenceMode(false);
        camera.setSoftFrameRate(false);
        camera.setFrameWords(acq::previewFrameWords);
        camera.readoutStrobe(4);
        camera.setupSnapshot(microFrames);
        camera.setBitDepthAndStrobe(8);
        camera.readoutStrobe(6);

        std::vector<uint32_t> buffer(acq::previewReceiveBytes / 4);
        if (camera.receiveBytes(acq::previewReceiveBytes, buffer.data(), uint32_t(frameTimeout) + 200, false) !=
            acq::previewReceiveBytes) {
            std::cerr << "Read preview error." << std::endl;
            return;
        }

        const acq::CameraFrame frame(buffer.data(), acq::previewFrameWords);
        const acq::FrameNumberCheck check = acq::checkPreviewFrameNumber(expectedPreviewFrame, frame.frameNumber());
        if (check.unexpected)
            std::cerr << acq::unexpectedFrameLines(frame.frameNumber(), expectedPreviewFrame) << std::flush;
        expectedPreviewFrame = check.nextExpected;

        const QByteArray pixels(reinterpret_cast<const char *>(frame.pixelBytes()), int(acq::framePixels));
        emit q.previewFrameReady(pixels, microFrames);
    }

    // A base name no other recording has, with the files `options` asks for
    // made under it. The time stamp counts milliseconds: two recordings, in
    // this program or another, can start in the same one, and short steps of
    // a FLIM scan follow each other faster than that.
    void claimBaseName(RecordingReport &report, const std::string &folder, const acq::RecordingOptions &options)
    {
        Clock now;
        {
            std::lock_guard<std::mutex> lock(optionsMutex);
            now = clock;
        }
        const acq::ClaimedBaseName claimed =
            acq::claimBaseName(folder, now ? now() : acq::localTimeNow(), options);
        report.baseName = claimed.baseName;
        if (claimed.renamed()) {
            report.nameTaken = claimed.firstChoice;
            std::cerr << "The name " << claimed.firstChoice << " is taken by another recording: this one is "
                      << claimed.baseName << "." << std::endl;
        }
        emit q.baseNameChosen(QString::fromStdString(claimed.baseName));
    }

    // Hands the newest progress to the engine's owner. At most one report
    // waits there at a time and it carries the newest figures when it is
    // delivered, so a receiver is never flooded, and the last figures before
    // the camera pauses are never lost.
    void publishProgress(const Progress &p)
    {
        std::lock_guard<std::mutex> lock(progressMutex);
        latestProgress = p;
        if (progressPosted)
            return;
        progressPosted = true;
        QMetaObject::invokeMethod(
            &q,
            [this] {
                Progress newest;
                {
                    std::lock_guard<std::mutex> lock(progressMutex);
                    newest = latestProgress;
                    progressPosted = false;
                }
                emit q.progress(newest);
            },
            Qt::QueuedConnection);
    }

    // Progress of the receive under way, after every transfer that arrives.
    // `written`, for a recording streamed to disk: the frames written so far.
    std::function<void(int64_t)> progressReporter(uint32_t frames, uint32_t frameWords, ScanPlace place,
                                                  std::function<uint64_t()> written = {})
    {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t frameBytes = uint64_t(frameWords) * 4;
        return [=](int64_t bytes) {
            const auto now = std::chrono::steady_clock::now();
            Progress p;
            p.kind = place.steps > 0 ? JobKind::FlimScan : JobKind::Recording;
            p.framesAsked = frames;
            p.framesDone = frameBytes > 0 ? std::min<uint64_t>(uint64_t(bytes) / frameBytes, frames) : 0;
            p.step = place.step;
            p.steps = place.steps;
            const double seconds = std::chrono::duration<double>(now - start).count();
            if (seconds > 0 && bytes > 0) {
                p.bytesPerSecond = double(bytes) / seconds;
                const uint64_t stepBytes = uint64_t(frames) * frameBytes;
                const uint64_t laterSteps = place.steps > place.step ? place.steps - place.step - 1 : 0;
                const double left = double(stepBytes > uint64_t(bytes) ? stepBytes - uint64_t(bytes) : 0) +
                                    double(laterSteps) * double(stepBytes);
                p.secondsLeft = left / p.bytesPerSecond;
            }
            if (written) {
                p.framesWritten = written();
                const uint64_t onDisk = p.framesWritten * frameBytes;
                p.bytesWaiting = uint64_t(bytes) > onDisk ? uint64_t(bytes) - onDisk : 0;
            }
            publishProgress(p);
        };
    }

    // The status text of a recording that ran, and how long it stays.
    static void describeEnd(Outcome &outcome, size_t count, const std::vector<acq::WriteFailure> &notWritten,
                            const std::vector<acq::RecordingFiles::Kept> &kept, bool savesFiles)
    {
        using End = RecordingReport::End;
        RecordingReport &report = outcome.report;
        const uint64_t frames = report.framesAsked;
        for (const acq::WriteFailure &failure : notWritten)
            report.notWritten.push_back(failure.path);
        for (const acq::RecordingFiles::Kept &k : kept)
            report.kept.push_back({k.path, k.frames});
        // Anything but a complete recording with every file written stays on
        // the status bar until the operator's next action replaces it.
        std::string text;
        switch (report.end) {
        case End::Stopped:
            text = acq::stoppedText(count, frames);
            break;
        case End::DiskBehind:
            text = acq::diskBehindText(count);
            break;
        case End::Short:
            text = acq::shortRecordingText(count, frames, acq::ShortReason::TimeOut);
            break;
        case End::LinkError:
            text = acq::shortRecordingText(count, frames, acq::ShortReason::LinkError);
            break;
        default:
            text = acq::framesReceivedText(count);
            break;
        }
        if (!report.frameNumberProblem.empty())
            text = text.substr(0, text.size() - 1) + "; " + report.frameNumberProblem + ".";
        if (!notWritten.empty())
            text = acq::recordingStatusText(count, notWritten).replace(0, acq::framesReceivedText(count).size(), text);
        text += acq::keptFramesText(kept, count);
        if (!savesFiles)
            text += std::string(" ") + acq::nothingSavedText;
        report.statusText = text;
        const bool clean = report.end == End::Complete && report.frameNumberProblem.empty() && notWritten.empty() &&
                           savesFiles;
        outcome.statusTimeoutMs = clean ? recordingMessageMs : 0;
    }

    // Bytes the files of a recording (and, at a scan's first step, the
    // scan's own files) take at most.
    static uint64_t fileBytesFor(const settings::Settings &s, uint32_t frames, uint32_t length, ScanPlace place)
    {
        const acq::FileOptions fileOptions{s.writeSequence, s.stripHeader, s.padBytes, s.writeHeader,
                                           s.writeSettings};
        uint64_t fileBytes = acq::recordingFileBytes(frames, length, fileOptions, s.basePath.size());
        if (s.writeOmeTiff)
            fileBytes += acq::omeTiffFileBytes(frames, length);
        if (place.steps > 0 && place.step == 0)
            fileBytes += acq::flimScanFileBytes(place.steps, s.writeOmeTiff);
        return fileBytes;
    }

    static bool savesFiles(const settings::Settings &s)
    {
        return s.writeSequence || s.writeHeader || s.writeSettings || s.writeOmeTiff;
    }

    // The disk's write rate under a folder, measured once a run.
    std::optional<double> diskRate(const std::string &folder)
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        const auto known = diskRates.find(folder);
        if (known != diskRates.end())
            return known->second;
        const std::optional<double> rate = acq::measureWriteRate(folder);
        if (rate)
            diskRates[folder] = *rate;
        return rate;
    }

    // The sequence mode's words after the settings: the camera starts sending.
    void startSequence(const settings::Settings &s, uint32_t flimShift)
    {
        applySettings(s, flimShift);
        camera.readoutStrobe(4);
        camera.setSequenceMode(true);
        camera.readoutStrobe(5);
        camera.readoutStrobe(6);
    }

    // How a sequence's receive ended, with its lines on standard output and
    // the link brought back to a known state.
    struct Received {
        bool stopped = false;    // Stop ended it
        bool linkFailed = false; // the link is down (or blocked) after it
    };
    Received endReceive(const RecordingReport &report, int64_t received, uint64_t words)
    {
        Received r;
        r.stopped = camera.wasStopped();
        r.linkFailed = !r.stopped && !camera.ok();
        std::cout << report.baseName << std::endl;
        std::cout << acq::receivedLine(received) << std::endl;
        // The stop has done its work; the exchanges that bring the link back
        // must not be cut short by it.
        if (r.stopped)
            stopHonoured();
        // A receive that ended early leaves the rest of the camera's data
        // queued in the USB controller, where the next exchange would read it
        // as its own: the link is reset and opened again before anything else
        // goes to the camera.
        if (uint64_t(received) < words)
            recoverConnection();
        return r;
    }

    // The USB controller counts the transfer errors it saw; with any of them
    // the data may be corrupt, so none of it counts as recorded. True when
    // the recording was discarded so.
    bool discardedForUsbErrors(Outcome &outcome)
    {
        if (camera.readAndClearUsbErrors() == 0)
            return false;
        outcome.report.end = RecordingReport::End::Discarded;
        outcome.report.statusText = acq::connectionErrorText;
        outcome.statusTimeoutMs = recordingMessageMs;
        std::cout << acq::usbProblemLine << std::endl;
        std::cout << acq::dataDiscardedLine << std::endl;
        recoverConnection();
        return true;
    }

    // A recording of its own: the frames go to disk while they arrive,
    // through a ring of buffers and a writer thread; the camera sees the
    // same words and the same one receive of the whole sequence as ever.
    Outcome recordStreamed(const settings::Settings &s)
    {
        using End = RecordingReport::End;
        const uint32_t frames = uint32_t(s.frameCount);
        Reporting run(q, frames, ScanPlace{});
        Outcome &outcome = run.outcome;
        RecordingReport &report = outcome.report;

        if (!camera.ok())
            return run.refuse(RecordingReport::Refusal::NoCamera, acq::cameraNotConnectedText);

        const uint32_t length = frameLength(s);
        const uint64_t words = acq::recordingWords(frames, length);
        const bool saves = savesFiles(s);
        // The folder first: frames acquired into a folder that cannot take
        // them are lost, and its disk's rate is measured there.
        if (saves) {
            if (const std::optional<std::string> problem =
                    acq::folderProblem(s.basePath, fileBytesFor(s, frames, length, ScanPlace{})))
                return run.refuse(RecordingReport::Refusal::Folder, *problem);
        }
        // Memory and disk decide how long a recording may be, before
        // anything goes to the camera.
        acq::RingInputs ringInputs;
        ringInputs.recordingBytes = acq::recordingBytes(frames, length);
        ringInputs.available = acq::availableMemory();
        ringInputs.cameraBytesPerSecond =
            settings::dataBytesPerSecond(settings::frameTimingOf(s), s.bitsPerPixel, s.softRate);
        ringInputs.folder = s.basePath.empty() ? std::string(".") : s.basePath;
        WriterHook hook;
        bool waits = false;
        {
            std::lock_guard<std::mutex> lock(optionsMutex);
            waits = ringWaits;
            ringInputs.fixedRing = ringBytes;
            hook = writerHook;
        }
        ringInputs.diskBytes = fileBytesFor(s, frames, length, ScanPlace{}) -
                               (s.writeSettings ? acq::recordingFileBytes(0, length, {false, false, false, false, true},
                                                                          s.basePath.size())
                                                : 0);
        if (acq::ringNeedsDiskRate(ringInputs))
            ringInputs.diskBytesPerSecond = diskRate(ringInputs.folder);
        // The OME-TIFF's description holds every frame's number and is built
        // in memory at the end.
        if (s.writeOmeTiff && ringInputs.available) {
            const uint64_t description = acq::omeDescriptionRoom(frames, length, {});
            if (4 * description > *ringInputs.available)
                return run.refuse(RecordingReport::Refusal::Memory,
                              acq::memoryShortText(4 * description, *ringInputs.available));
        }
        const acq::RingDecision decision = acq::planRing(ringInputs);
        if (!decision.plan)
            return run.refuse(RecordingReport::Refusal::Memory, decision.refusal);
        acq::FrameRing ring(length, frames, decision.plan->initialBytes, decision.plan->maxBytes);
        if (!ring.allocated())
            return run.refuse(RecordingReport::Refusal::Memory,
                          acq::memoryShortText(decision.plan->initialBytes, ringInputs.available.value_or(0)));
        ring.setWaitWhenFull(waits);

        const acq::RecordingOptions options = recordingOptions(s, acq::GatePlacement{});
        claimBaseName(report, s.basePath, options);
        acq::RecordingFiles files(report.baseName, options);
        // The files' own lines follow the receive's, as they always have.
        std::ostringstream fileLines;
        files.open(fileLines);
        // The settings are beside the data from the first frame on.
        if (s.writeSettings)
            files.writeSettings(settings::settingsText(s), fileLines);
        files.beginStream(frames, length);
        acq::RecordingWriter writer(ring, files, length, hook);

        startSequence(s, 0);
        camera.setReceiveProgress(
            progressReporter(frames, length, ScanPlace{}, [&writer] { return writer.framesWritten(); }));
        RingSink<acq::FrameRing> sink(ring);
        const int64_t received = camera.receiveInto(int64_t(words), sink, recordingTimeoutMs(frames, frameTimeout));
        camera.setReceiveProgress({});
        ring.finish();
        const bool ringFull = camera.sinkWasFull();
        const Received ended = endReceive(report, received, words);
        const bool stopped = ended.stopped;
        const bool linkFailed = ended.linkFailed && !ringFull;
        // Every whole frame reaches its files before they are judged.
        writer.join();
        // What was written goes again: none of it passes for a recording.
        if (discardedForUsbErrors(outcome)) {
            files.removeFiles();
            return run.finish();
        }

        const size_t count = size_t(writer.framesWritten());
        report.framesReceived = count;
        report.end = ringFull  ? End::DiskBehind
                     : stopped ? End::Stopped
                     : count < frames ? (linkFailed ? End::LinkError : End::Short)
                                      : End::Complete;
        // A link that failed before a single frame arrived: empty files
        // would only pass for a recording.
        if (linkFailed && count == 0) {
            files.removeFiles();
            report.statusText = acq::shortRecordingText(0, frames, acq::ShortReason::LinkError) + " " +
                                (camera.ok() ? std::string("No file written.") : acq::cameraNotConnectedText);
            std::cerr << report.statusText << std::endl;
            return run.finish();
        }
        if (ringFull)
            std::cerr << acq::diskBehindText(count) << std::endl;

        std::cout << fileLines.str();
        files.endStream();
        if (count == 0)
            files.dropFramelessFiles();
        std::cout << acq::framesReceivedText(count) << std::endl;
        files.close(std::cout);
        publishFinalProgress(count, frames, ScanPlace{});

        if (const std::optional<acq::FrameNumberBreak> jump = writer.frameNumberBreak()) {
            report.frameNumberProblem = acq::frameNumberBreakText(*jump);
            std::cerr << "Frame numbers: " << report.frameNumberProblem << std::endl;
            if (report.end == End::Complete && uint64_t(received) >= words)
                recoverConnection();
        }
        report.written = files.written();
        describeEnd(outcome, count, files.notWritten(), files.keptFrames(), saves);
        return run.finish();
    }

    void publishFinalProgress(size_t count, uint32_t frames, ScanPlace place)
    {
        Progress p;
        p.kind = place.steps > 0 ? JobKind::FlimScan : JobKind::Recording;
        p.framesDone = count;
        p.framesAsked = frames;
        p.step = place.step;
        p.steps = place.steps;
        p.secondsLeft = 0;
        publishProgress(p);
    }

    // A step of a FLIM scan: the step's frames land whole in memory, where
    // the scan's gate stack sums them, and are written after the receive.
    Outcome recordSequence(const settings::Settings &s, uint32_t flimShift, ScanPlace place)
    {
        using End = RecordingReport::End;
        const uint32_t frames = uint32_t(s.frameCount);
        Reporting run(q, frames, place);
        Outcome &outcome = run.outcome;
        RecordingReport &report = outcome.report;

        // Without a link nothing would arrive: no files, no name.
        if (!camera.ok())
            return run.refuse(RecordingReport::Refusal::NoCamera, acq::cameraNotConnectedText);

        const uint32_t length = frameLength(s);
        // The whole sequence lands in one buffer. It is weighed against the
        // memory the system can really give before anything goes to the
        // camera: an allocation the system cannot back gets the program
        // killed mid-stream, all frames lost, and a refused recording leaves
        // the camera as it was. The frame length is the one the settings give
        // the camera below.
        const uint64_t words = acq::recordingWords(frames, length);
        const uint64_t needed = acq::recordingBytes(frames, length);
        const std::optional<uint64_t> available = acq::availableMemory();
        if (available && !acq::recordingFits(needed, *available))
            return run.refuse(RecordingReport::Refusal::Memory, acq::memoryShortText(needed, *available));

        // The folder is checked before anything goes to the camera: frames
        // acquired into a folder that cannot take them are lost.
        const bool saves = savesFiles(s);
        if (saves) {
            if (const std::optional<std::string> problem =
                    acq::folderProblem(s.basePath, fileBytesFor(s, frames, length, place)))
                return run.refuse(RecordingReport::Refusal::Folder, *problem);
        }

        const std::unique_ptr<uint32_t[]> buffer = acq::allocateRecordingBuffer(words);
        if (!buffer)
            return run.refuse(RecordingReport::Refusal::Memory, acq::memoryShortText(needed, available.value_or(0)));

        acq::GatePlacement gate;
        if (place.steps > 0) {
            gate.coarseShift = flimShift;
            gate.finePosition = place.finePosition;
            gate.flimStep = place.step;
        }
        const acq::RecordingOptions options = recordingOptions(s, gate);
        claimBaseName(report, s.basePath, options);
        acq::RecordingFiles files(report.baseName, options);
        // The files' own lines follow the receive's, as they always have.
        std::ostringstream fileLines;
        files.open(fileLines);
        if (s.writeSettings)
            files.writeSettings(place.steps > 0 ? settings::scanStepSettingsText(s, place.step, flimShift,
                                                                                 place.finePosition)
                                                : settings::settingsText(s),
                                fileLines);

        startSequence(s, flimShift);
        camera.setReceiveProgress(progressReporter(frames, length, place));
        const int64_t received =
            camera.receive(int64_t(words), buffer.get(), recordingTimeoutMs(frames, frameTimeout), false);
        camera.setReceiveProgress({});
        const Received ended = endReceive(report, received, words);
        const bool stopped = ended.stopped;
        const bool linkFailed = ended.linkFailed;
        if (discardedForUsbErrors(outcome)) {
            files.removeFiles();
            return run.finish();
        }

        const acq::FrameSequence sequence(buffer.get(), received, length);
        const size_t count = sequence.count();
        report.framesReceived = count;
        report.end = stopped ? End::Stopped : count < frames ? (linkFailed ? End::LinkError : End::Short) : End::Complete;

        // A link that failed before a single frame arrived: the camera is
        // gone or unusable, and empty files would only pass for a recording.
        if (linkFailed && count == 0) {
            files.removeFiles();
            report.statusText = acq::shortRecordingText(0, frames, acq::ShortReason::LinkError) + " " +
                                (camera.ok() ? std::string("No file written.") : acq::cameraNotConnectedText);
            std::cerr << report.statusText << std::endl;
            return run.finish();
        }

        std::cout << fileLines.str();
        if (count == 0)
            files.dropFramelessFiles();
        files.writeFrames(sequence);
        std::cout << acq::framesReceivedText(count) << std::endl;
        files.close(std::cout);
        if (place.scanFiles) {
            // The step as it is on disk: the files there, whole or cut back
            // to whole frames, and the frames its sequence file holds.
            std::vector<std::string> onDisk = files.written();
            for (const acq::RecordingFiles::Kept &k : files.keptFrames())
                if (std::find(onDisk.begin(), onDisk.end(), k.path) == onDisk.end())
                    onDisk.push_back(k.path);
            place.scanFiles->addStep({place.step, flimShift, place.finePosition, frames, report.baseName,
                                      onDisk, files.sequenceFramesOnDisk()},
                                     sequence);
        }

        publishFinalProgress(count, frames, place);

        // The camera numbers its frames one after the other; anything else
        // means frames lost or data out of place. The files keep everything,
        // the operator is told, and the link starts afresh.
        if (const std::optional<acq::FrameNumberBreak> jump = acq::frameNumberBreak(sequence)) {
            report.frameNumberProblem = acq::frameNumberBreakText(*jump);
            std::cerr << "Frame numbers: " << report.frameNumberProblem << std::endl;
            if (report.end != End::Stopped && uint64_t(received) >= words)
                recoverConnection();
        }

        report.written = files.written();
        describeEnd(outcome, count, files.notWritten(), files.keptFrames(), saves);
        return run.finish();
    }

    Engine &q;
    CameraDevice camera;
    // The frame length and duration of the settings last sent.
    int32_t frameTimeout = 0;
    // The frame number the next preview frame should carry; 0 expects nothing.
    // The camera numbers frames across previews and recordings alike, so it is
    // kept for the whole run: the first preview after a recording reports the
    // recording's frames as a jump.
    uint32_t expectedPreviewFrame = 0;
    // The write rate of each folder recorded into, measured once a run.
    std::map<std::string, double> diskRates;

    std::mutex optionsMutex;
    uint64_t ringBytes = 0;             // under optionsMutex
    bool ringWaits = false;             // under optionsMutex
    WriterHook writerHook;              // under optionsMutex
    Clock clock;                        // under optionsMutex

    std::mutex progressMutex;
    Progress latestProgress; // under progressMutex
    bool progressPosted = false;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    int pending = 0;  // jobs queued or running
    int longJobs = 0; // recordings and scans queued or running
    bool quitting = false;
    std::mutex stopMutex;
    bool runningLong = false; // under stopMutex
    std::atomic<uint64_t> lastLongJob{0};
    std::atomic<uint64_t> stopBefore{0}; // long jobs up to this one are to stop
    std::thread thread;
};

// ---- the engine, on its owner's thread -----------------------------------------

Engine::Engine(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<engine::Progress>();
    qRegisterMetaType<engine::RecordingReport>();
    qRegisterMetaType<engine::StatusReading>();
    qRegisterMetaType<engine::FineStepCalibration>();
    qRegisterMetaType<engine::JobKind>();
    worker = std::make_unique<Worker>(*this);
}

Engine::~Engine()
{
    // Whoever listened may be going away too: the jobs still queued run
    // (a recording or scan among them stops at once) without reporting.
    // Disconnecting is safe while the engine's thread emits; blocking the
    // signals would not be.
    disconnect(this, nullptr, nullptr, nullptr);
    worker.reset();
}

void Engine::connectCamera()
{
    worker->post(JobKind::Connect, [w = worker.get()] { w->connectCamera(); });
}

void Engine::readStatus(bool verbose)
{
    worker->post(JobKind::Status, [w = worker.get(), verbose] { w->readStatus(verbose); });
}

void Engine::readUsbErrors()
{
    worker->post(JobKind::Status, [w = worker.get()] { w->readUsbErrors(); });
}

void Engine::selectInternalFrequency(int index)
{
    worker->post(JobKind::Reference, [w = worker.get(), index] { w->selectInternalFrequency(index); });
}

void Engine::selectReference(bool external)
{
    worker->post(JobKind::Reference, [w = worker.get(), external] { w->selectReference(external); });
}

void Engine::fineShift(bool up)
{
    worker->post(JobKind::FineShift, [w = worker.get(), up] { w->fineShift(up); });
}

void Engine::calibrateFineStep()
{
    worker->post(JobKind::FineStepCalibration, [w = worker.get()] { w->calibrateFineStep(); });
}

void Engine::capture(CaptureAction action)
{
    worker->post(JobKind::Capture, [w = worker.get(), action] { w->capture(action); });
}

void Engine::applySettings(const settings::Settings &s, uint32_t flimShift)
{
    worker->post(JobKind::Settings, [w = worker.get(), s, flimShift] { w->applySettings(s, flimShift); });
}

void Engine::previewFrame(const settings::Settings &s)
{
    worker->post(JobKind::Preview, [w = worker.get(), s] { w->previewFrame(s); });
}

void Engine::record(const settings::Settings &s)
{
    Worker *w = worker.get();
    w->postLong(JobKind::Recording, [w, s](uint64_t id) { w->record(s, id); });
}

void Engine::flimScan(const settings::Settings &s)
{
    Worker *w = worker.get();
    w->postLong(JobKind::FlimScan, [w, s](uint64_t id) { w->flimScan(s, id); });
}

void Engine::setRingBytes(uint64_t bytes) { worker->setRingBytes(bytes); }

void Engine::setRingWaitsForWriter(bool wait) { worker->setRingWaitsForWriter(wait); }

void Engine::setWriteRate(const std::string &folder, double bytesPerSecond)
{
    worker->setWriteRate(folder, bytesPerSecond);
}

void Engine::setWriterHook(WriterHook hook) { worker->setWriterHook(std::move(hook)); }

void Engine::setClock(Clock clock) { worker->setClock(std::move(clock)); }

void Engine::stop()
{
    worker->stop();
}

bool Engine::busy() const
{
    return worker->busy();
}

bool Engine::idle() const
{
    return worker->idle();
}

} // namespace engine
