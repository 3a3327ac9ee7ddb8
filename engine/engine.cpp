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

void Engine::Worker::post(JobKind kind, std::function<void()> job)
{
    enqueue(kind, [job = std::move(job)](uint64_t) { job(); }, false);
}

void Engine::Worker::postLong(JobKind kind, std::function<void(uint64_t)> job) { enqueue(kind, std::move(job), true); }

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
    if (camera.ok())
        refreshDeviceInfo();
    else
        emit q.connected(false);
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

void Engine::Worker::enqueue(JobKind kind, std::function<void(uint64_t)> job, bool longJob)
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

void Engine::Worker::stopHonoured()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    runningLong = false;
    camera.clearStop();
}

bool Engine::Worker::stoppedBeforeStart(uint64_t jobId) const { return stopBefore.load() >= jobId; }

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
    camera.sendCommands(commandwords::readSystemId());
    uint32_t fpgaId = 0;
    if (camera.receive(1, &fpgaId, exchangeTimeoutMs) != 1) {
        std::cerr << "Read timestamp error." << std::endl;
        emit q.firmwareIds(fx3Id, 0, false);
        return;
    }
    emit q.firmwareIds(fx3Id, fpgaId, true);
}

void Engine::Worker::readPhase()
{
    uint32_t samples[commandwords::phaseReplyWords] = {};
    if (camera.readPhase(samples) != commandwords::phaseReplyWords) {
        std::cerr << "Read phase error." << std::endl;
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

void Engine::liveLifetime(const settings::Settings &s, const LiveLifetimeRequest &request)
{
    Worker *w = worker.get();
    w->postLong(JobKind::LiveLifetime, [w, s, request](uint64_t id) { w->liveLifetime(s, request, id); });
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
