// The engine's job queue and its thread: jobs run one at a time, in the order
// queued, each with its identity and its state kept; Stop and its bookkeeping.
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

} // namespace engine
