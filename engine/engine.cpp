// The engine: its queue and thread, the camera link, status and the clock.
#include "engineworker.h"

namespace engine {

Engine::Worker::Worker(Engine &owner)
    : q(owner)
    , thread([this] { run(); })
{
}

Engine::Worker::~Worker()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        quitting = true;
    }
    wake.notify_all();
    thread.join();
}

JobId Engine::Worker::post(JobKind kind, std::function<void()> job)
{
    return enqueue(kind, [job = std::move(job)](JobId) { job(); }, false);
}

JobId Engine::Worker::postLong(JobKind kind, std::function<void(JobId)> job)
{
    return enqueue(kind, std::move(job), true);
}

void Engine::Worker::stop(JobId job)
{
    std::lock_guard<std::mutex> lock(stopMutex);
    stoppedJobs.insert(job);
    if (runningLong && runningJob == job)
        camera.requestStop();
}

JobState Engine::Worker::jobState(JobId job) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = states.find(job);
    return found == states.end() ? JobState::Unknown : found->second;
}

void Engine::Worker::stop()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    stopBefore.store(lastLongJob.load());
    // Only a recording or a scan is cut short in the camera link; a
    // preview frame that runs while one waits in the queue is not.
    if (runningLong)
        camera.requestStop();
}

bool Engine::Worker::busy() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return longJobs > 0;
}

bool Engine::Worker::idle() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending == 0;
}

void Engine::Worker::connectCamera()
{
    camera.open(camera::vendorId, camera::productId);
    if (camera.ok()) {
        refreshDeviceInfo();
    } else {
        endAs(JobState::Failed);
        emit q.connected(false);
    }
}

void Engine::Worker::recoverConnection()
{
    // A camera that was reset, or unplugged and plugged in again, may have
    // restarted its clock manager: its phase is not known until a
    // reference is selected.
    phaseFromReset.reset();
    camera.resetAndReopen();
    if (camera.ok())
        refreshDeviceInfo();
}

void Engine::Worker::readStatus(bool verbose)
{
    uint32_t reply[camera::commandwords::statusReplyWords] = {};
    if (camera.readStatus(reply) != camera::commandwords::statusReplyWords) {
        camera::log::write(camera::log::Severity::Error, "Read status error.");
        return;
    }
    if (verbose)
        camera::log::writeLines(camera::log::Severity::Info, acq::verboseStatusLines(reply[0], reply[1]));
    emit q.statusRead(StatusReading{reply[0], reply[1], reply[2]});
    readPhase();
}

void Engine::Worker::readUsbErrors()
{
    const auto counters = camera.readUsbErrorCounters();
    const std::array<uint32_t, 3> c = counters.value_or(std::array<uint32_t, 3>{});
    emit q.usbErrorsRead(c[0], c[1], c[2], counters.has_value());
}

void Engine::Worker::selectInternalFrequency(int index)
{
    camera.setInternalFrequency(uint32_t(index));
    readStatus(false);
}

void Engine::Worker::selectReference(bool external)
{
    camera.selectReference(external);
    phaseFromReset = 0;
    readStatus(true);
}

void Engine::Worker::fineShift(bool up)
{
    // A reply that never came is no step taken: the position stays.
    const std::optional<uint32_t> reply = camera.fineShift(up, 1, true);
    if (!reply)
        emit q.message(text(fineStepLostText), 0);
    notePhaseMove(reply, up ? 1 : -1);
    emit q.fineShifted(up, reply && acq::fineStepAccepted(*reply));
    readStatus(false);
}

void Engine::Worker::calibrateFineStep()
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
        uint32_t samples[camera::commandwords::phaseReplyWords] = {};
        if (camera.readPhase(samples) != camera::commandwords::phaseReplyWords)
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
                phaseFromReset.reset();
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
        if (taken > 0 && !camera.fineShift(!up, uint32_t(taken), true)) {
            phaseFromReset.reset();
            if (why.empty())
                why = fineStepLostWhy;
        }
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

void Engine::Worker::capture(CaptureAction action)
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

JobId Engine::Worker::enqueue(JobKind kind, std::function<void(JobId)> job, bool longJob)
{
    bool nowBusy = false;
    JobId id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++pending;
        id = ++lastJob;
        if (longJob) {
            lastLongJob.store(id);
            nowBusy = longJobs++ == 0;
        }
        states[id] = JobState::Queued;
        // The oldest are forgotten.
        constexpr size_t remembered = 4096;
        while (states.size() > remembered)
            states.erase(states.begin());
        queue.push_back(Job{kind, std::move(job), longJob, id});
    }
    wake.notify_one();
    // Emitted on the caller's thread, before the job can start: a window
    // disables its controls before the next click can reach them.
    if (nowBusy)
        emit q.busyChanged(true);
    return id;
}

void Engine::Worker::runJob(Job &job)
{
    const bool stoppedFirst = !job.longJob && stoppedBeforeStart(job.id);
    {
        std::lock_guard<std::mutex> lock(mutex);
        states[job.id] = stoppedFirst ? JobState::Stopped : JobState::Running;
    }
    const JobId outer = currentJob;
    const JobState outerEnd = currentEnd;
    currentJob = job.id;
    currentEnd = stoppedFirst ? JobState::Stopped : JobState::Done;
    // A job stopped before it ran is not run: a recording, scan or live
    // lifetime says so itself.
    if (!stoppedFirst)
        job.run(job.id);
    const JobState end = currentEnd;
    currentJob = outer;
    currentEnd = outerEnd;
    {
        std::lock_guard<std::mutex> lock(mutex);
        states[job.id] = end;
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stoppedJobs.erase(job.id);
    }
    emit q.jobFinished(job.kind, job.id, end);
}

void Engine::Worker::run()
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
            runningJob = job.id;
            camera.clearStop();
            // Stopped by its identity while it waited.
            if (job.longJob && stoppedJobs.count(job.id))
                camera.requestStop();
        }
        runJob(job);
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            runningLong = false;
            runningJob = 0;
            camera.clearStop();
        }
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

void Engine::Worker::stopHonoured()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    runningLong = false;
    camera.clearStop();
}

bool Engine::Worker::stoppedBeforeStart(JobId jobId) const
{
    if (stopBefore.load() >= jobId)
        return true;
    std::lock_guard<std::mutex> lock(stopMutex);
    return stoppedJobs.count(jobId) > 0;
}

void Engine::Worker::notePhaseMove(const std::optional<uint32_t> &reply, int steps)
{
    if (!reply)
        phaseFromReset.reset();
    else if (phaseFromReset && acq::fineStepAccepted(*reply))
        *phaseFromReset += steps;
}

void Engine::Worker::refreshDeviceInfo()
{
    readFirmwareIds();
    readStatus(false);
    emit q.connected(true);
}

void Engine::Worker::readFirmwareIds()
{
    // A failed request shows 0, never whatever the buffer held before.
    const uint32_t fx3Id = camera.readFx3FirmwareId();
    camera.sendCommands(camera::commandwords::readSystemId());
    uint32_t fpgaId = 0;
    if (camera.receive(1, &fpgaId, exchangeTimeoutMs) != 1) {
        camera::log::write(camera::log::Severity::Error, "Read timestamp error.");
        emit q.firmwareIds(fx3Id, 0, false);
        return;
    }
    emit q.firmwareIds(fx3Id, fpgaId, true);
}

void Engine::Worker::readPhase()
{
    uint32_t samples[camera::commandwords::phaseReplyWords] = {};
    if (camera.readPhase(samples) != camera::commandwords::phaseReplyWords) {
        camera::log::write(camera::log::Severity::Error, "Read phase error.");
        return;
    }
    emit q.phaseRead(acq::tdcAverage(samples));
}


// ---- the engine, on its owner's thread -----------------------------------------

Engine::Engine(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<engine::Progress>();
    qRegisterMetaType<engine::RecordingReport>();
    qRegisterMetaType<engine::StatusReading>();
    qRegisterMetaType<engine::FineStepCalibration>();
    qRegisterMetaType<engine::JobKind>();
    qRegisterMetaType<engine::JobState>();
    qRegisterMetaType<engine::JobId>("engine::JobId");
    qRegisterMetaType<engine::LiveGateSums>();
    qRegisterMetaType<engine::LiveLifetimeReport>();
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

JobId Engine::connectCamera()
{
    return worker->post(JobKind::Connect, [w = worker.get()] { w->connectCamera(); });
}

JobId Engine::readStatus(bool verbose)
{
    return worker->post(JobKind::Status, [w = worker.get(), verbose] { w->readStatus(verbose); });
}

JobId Engine::readUsbErrors()
{
    return worker->post(JobKind::Status, [w = worker.get()] { w->readUsbErrors(); });
}

JobId Engine::selectInternalFrequency(int index)
{
    return worker->post(JobKind::Reference, [w = worker.get(), index] { w->selectInternalFrequency(index); });
}

JobId Engine::selectReference(bool external)
{
    return worker->post(JobKind::Reference, [w = worker.get(), external] { w->selectReference(external); });
}

JobId Engine::fineShift(bool up)
{
    return worker->post(JobKind::FineShift, [w = worker.get(), up] { w->fineShift(up); });
}

JobId Engine::calibrateFineStep()
{
    return worker->post(JobKind::FineStepCalibration, [w = worker.get()] { w->calibrateFineStep(); });
}

JobId Engine::capture(CaptureAction action)
{
    return worker->post(JobKind::Capture, [w = worker.get(), action] { w->capture(action); });
}

JobId Engine::applySettings(const settings::Settings &s, uint32_t flimShift)
{
    return worker->post(JobKind::Settings, [w = worker.get(), s, flimShift] { w->applySettings(s, flimShift); });
}

JobId Engine::previewFrame(const settings::Settings &s)
{
    return worker->post(JobKind::Preview, [w = worker.get(), s] { w->previewFrame(s); });
}

JobId Engine::record(const settings::Settings &s)
{
    Worker *w = worker.get();
    return w->postLong(JobKind::Recording, [w, s](JobId id) { w->record(s, id); });
}

JobId Engine::flimScan(const settings::Settings &s)
{
    Worker *w = worker.get();
    return w->postLong(JobKind::FlimScan, [w, s](JobId id) { w->flimScan(s, id); });
}

JobId Engine::liveLifetime(const settings::Settings &s, const LiveLifetimeRequest &request)
{
    Worker *w = worker.get();
    return w->postLong(JobKind::LiveLifetime, [w, s, request](JobId id) { w->liveLifetime(s, request, id); });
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

void Engine::stop(JobId job) { worker->stop(job); }

JobState Engine::jobState(JobId job) const { return worker->jobState(job); }

bool Engine::busy() const
{
    return worker->busy();
}

bool Engine::idle() const
{
    return worker->idle();
}

} // namespace engine
