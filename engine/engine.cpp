// The engine's public face, on its owner's thread: each call queues a job
// for the worker (engine_jobs.cpp) and returns its identity.
#include "engineworker.h"

namespace engine {

// ---- the engine, on its owner's thread -----------------------------------------

Engine::Engine(QObject *parent)
    : QObject(parent)
{
    // Queued signals carry copies of these types between threads, which Qt can do only for
    // registered types.
    qRegisterMetaType<engine::Progress>();
    qRegisterMetaType<engine::RecordingReport>();
    qRegisterMetaType<engine::ScanReport>();
    qRegisterMetaType<engine::StatusReading>();
    qRegisterMetaType<engine::StatusReport>();
    qRegisterMetaType<engine::FineStepCalibration>();
    qRegisterMetaType<engine::JobKind>();
    qRegisterMetaType<engine::JobState>();
    qRegisterMetaType<engine::JobId>("engine::JobId");
    qRegisterMetaType<engine::LiveGateSums>();
    qRegisterMetaType<engine::LiveLifetimeReport>();
    // Last, because Worker's constructor starts the engine's thread.
    worker = std::make_unique<Worker>(*this);
}

Engine::~Engine()
{
    // Whoever listened may be going away too: the jobs still queued run
    // (a recording or scan among them stops at once) without reporting.
    // Disconnecting is safe while the engine's thread emits; blocking the
    // signals would not be.
    disconnect(this, nullptr, nullptr, nullptr);
    // Blocks until the thread has emptied its queue and joined. The jobs emit through this object,
    // so it must still be whole here.
    worker.reset();
}

JobId Engine::connectCamera()
{
    // The bare pointer stays valid for as long as the job can run: Worker's destructor joins the
    // thread first.
    return worker->post(JobKind::Connect, [w = worker.get()] { w->connectCamera(); });
}

JobId Engine::readStatus(bool verbose)
{
    return worker->post(JobKind::Status, [w = worker.get(), verbose] { w->readStatus(verbose); });
}

JobId Engine::readUsbErrors()
{
    // The same kind as readStatus(), so a receiver of jobFinished tells the two apart by the job's
    // identity.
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
    // The lambda holds a copy of the settings, so changes the caller makes while the job waits do
    // not reach it.
    return worker->post(JobKind::Settings, [w = worker.get(), s, flimShift] { w->applySettings(s, flimShift); });
}

JobId Engine::previewFrame(const settings::Settings &s)
{
    // Queued as a short job: once it has started, stop() does not cut it off.
    return worker->post(JobKind::Preview, [w = worker.get(), s] { w->previewFrame(s); });
}

JobId Engine::record(const settings::Settings &s)
{
    Worker *w = worker.get();
    // postLong() counts the job in busy(), lets stop() interrupt it while it runs, and hands it
    // its own identity.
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
    // Covers jobs up to the newest long one: if that is job 7, a recording queued afterwards is
    // job 8 and runs normally.
    worker->stop();
}

void Engine::stop(JobId job) { worker->stop(job); }

// Unknown for an identity never given out or already forgotten: with 4096 kept, queuing job 5000
// leaves 905 as the oldest known.
JobState Engine::jobState(JobId job) const { return worker->jobState(job); }

bool Engine::busy() const
{
    // Live lifetimes count here too; a status or settings job does not.
    return worker->busy();
}

bool Engine::idle() const
{
    // Turns true only after the last job's signals are emitted, so a slot connected directly to
    // jobFinished still sees false.
    return worker->idle();
}

} // namespace engine
