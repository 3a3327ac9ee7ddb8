// The engine's live lifetime: the gate alternates between two delays, frame
// by frame, with the words a FLIM scan sends (a fine phase move and the
// gate pattern's rotation in the settings, then a short sequence), and the
// frames' counts are summed per delay and handed over in blocks. Stop, a
// recording or a scan queued after it end it; the phase goes back to where
// the operator had it.
#include "engineworker.h"

#include "flimrequest.h"

namespace engine {

namespace {

using SteadyClock = std::chrono::steady_clock;

LiveLifetimeReport refusedLive(JobId job, const std::string &why)
{
    LiveLifetimeReport r;
    r.job = job;
    r.end = LiveLifetimeReport::End::Refused;
    r.why = why;
    return r;
}

} // namespace

bool Engine::Worker::liveEnds(JobId jobId) const { return stoppedBeforeStart(jobId) || lastLongJob.load() > jobId; }

bool Engine::Worker::shortJobWaiting() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !queue.empty() && !queue.front().longJob;
}

bool Engine::Worker::movePhaseTo(int target, bool external)
{
    // A phase not known (no reference selected since the link was opened)
    // is set by selecting the reference, as a scan does.
    if (!phaseFromReset)
        selectReference(external);
    const int from = *phaseFromReset;
    if (from == target)
        return true;
    const bool up = target > from;
    const std::optional<uint32_t> reply = camera.fineShift(up, uint32_t(std::abs(target - from)), true);
    if (!reply || !acquisition::fineStepAccepted(*reply)) {
        phaseFromReset.reset();
        return false;
    }
    phaseFromReset = target;
    return true;
}

void Engine::Worker::runWaitingShortJobs()
{
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.empty() || queue.front().longJob)
                return;
            job = std::move(queue.front());
            queue.pop_front();
        }
        runJob(job);
        std::lock_guard<std::mutex> lock(mutex);
        --pending;
    }
}

void Engine::Worker::liveLifetime(const settings::Settings &asked, const LiveLifetimeRequest &request,
                                  JobId jobId)
{
    // Each sequence the camera sends is one gate's frames; the two delays
    // alone place the gate (the FLIM tab's initial coarse shift is a scan's).
    settings::Settings s = asked;
    const uint32_t framesPerGate = std::clamp<uint32_t>(request.framesPerGate, 1, 1000);
    s.frameCount = int(framesPerGate);
    s.coarseStart = 0;
    using End = LiveLifetimeReport::End;
    std::array<settings::GatePosition, 2> gate;
    const std::array<double, 2> delays{request.firstDelayNs, request.secondDelayNs};
    for (size_t g = 0; g < 2; ++g) {
        const settings::GatePositionOutcome placed = settings::gatePositionFor(s, delays[g]);
        if (!placed.position) {
            endAs(JobState::Failed);
            emit q.liveLifetimeEnded(refusedLive(jobId, placed.refusal));
            return;
        }
        gate[g] = *placed.position;
    }
    if (gate[0].coarseShift == gate[1].coarseShift && gate[0].fineSteps == gate[1].fineSteps) {
        endAs(JobState::Failed);
        emit q.liveLifetimeEnded(refusedLive(jobId, "The two gate delays are the same to a fine step: move them apart."));
        return;
    }
    if (!camera.ok() || camera.hadShortReceive())
        recoverConnection();
    if (!camera.ok()) {
        endAs(JobState::Failed);
        emit q.liveLifetimeEnded(refusedLive(jobId, acquisition::cameraNotConnectedText));
        return;
    }

    // Stop does not cut an exchange short here: each is a few frames long,
    // and Stop is seen between them, so that no phase move is lost to it.
    stopHonoured();

    LiveLifetimeReport report;
    report.job = jobId;
    report.delayNs = {gate[0].delayNs, gate[1].delayNs};
    // Where the operator has the phase, to go back to; none when it is not
    // known (no reference selected since the camera was opened).
    std::optional<int> operatorPhase = phaseFromReset;
    const int lowest = -(s.finePerCoarse / 2);

    const uint32_t length = frameLength(s);
    const uint64_t words = acquisition::recordingWords(framesPerGate, length);
    std::vector<uint32_t> buffer(size_t(words), 0);
    const double frameSeconds = double(settings::framePeriodTicks(settings::frameTimingOf(s))) / 1e8;
    const auto blockTime = std::chrono::duration<double>(std::clamp(request.blockSeconds, 0.01, 10.0));

    std::array<std::vector<uint64_t>, 2> sums{std::vector<uint64_t>(acquisition::framePixels, 0),
                                               std::vector<uint64_t>(acquisition::framePixels, 0)};
    std::array<uint64_t, 2> frames{};
    SteadyClock::time_point blockStart = SteadyClock::now();
    const auto handOver = [&] {
        if (frames[0] + frames[1] == 0)
            return;
        // Frames the USB controller saw errors in may be corrupt: the
        // block is dropped, the live image goes on without it.
        if (camera.readAndClearUsbErrors() == 0) {
            LiveGateSums block;
            block.job = jobId;
            block.delayNs = report.delayNs;
            block.frames = frames;
            block.microFrames = uint32_t(std::max(s.uFrameCount, 0));
            block.cameraSeconds = double(frames[0] + frames[1]) * frameSeconds;
            for (size_t g = 0; g < 2; ++g) {
                block.counts[g].resize(acquisition::framePixels);
                for (size_t k = 0; k < acquisition::framePixels; ++k)
                    block.counts[g][k] = uint32_t(std::min<uint64_t>(sums[g][k], UINT32_MAX));
            }
            emit q.liveGateSums(std::move(block));
        }
        for (size_t g = 0; g < 2; ++g)
            std::fill(sums[g].begin(), sums[g].end(), 0);
        frames = {};
        blockStart = SteadyClock::now();
    };

    report.end = End::Stopped;
    // Sequences in a row that came short although the link was opened
    // again: the camera sends no frames.
    int shortInARow = 0;
    bool running = true;
    while (running) {
        for (size_t g = 0; g < 2 && running; ++g) {
            if (liveEnds(jobId)) {
                report.end = stoppedBeforeStart(jobId) ? End::Stopped : End::Replaced;
                running = false;
                break;
            }
            if (!movePhaseTo(lowest + int(gate[g].fineSteps), s.useExt)) {
                report.end = End::PhaseLost;
                report.why = fineStepLostWhy;
                running = false;
                break;
            }
            startSequence(s, gate[g].coarseShift);
            const int64_t received =
                camera.receive(int64_t(words), buffer.data(), recordingTimeoutMs(framesPerGate, frameTimeout), false);
            if (uint64_t(received) < words) {
                // The rest of the sequence waits in the USB controller: the
                // link is opened afresh before anything else is sent.
                recoverConnection();
                if (!camera.ok()) {
                    report.end = End::LinkError;
                    report.why = acquisition::cameraNotConnectedText;
                    running = false;
                    break;
                }
                if (++shortInARow >= 3) {
                    report.end = End::LinkError;
                    report.why = "the camera sent no frames";
                    running = false;
                    break;
                }
                // The phase is set anew before the next frame.
                continue;
            }
            shortInARow = 0;
            const acquisition::FrameSequence sequence(buffer.data(), received, length);
            acquisition::addFramePixels(sequence, sums[g]);
            frames[g] += sequence.count();
            report.frames += sequence.count();
        }
        if (SteadyClock::now() - blockStart >= blockTime || !running) {
            handOver();
            // What the operator asked for meanwhile, with the phase where
            // the operator had it.
            if (running && shortJobWaiting()) {
                if (operatorPhase && !movePhaseTo(*operatorPhase, s.useExt)) {
                    report.end = End::PhaseLost;
                    report.why = fineStepLostWhy;
                    break;
                }
                runWaitingShortJobs();
                // A phase step among them is the operator's: it is where
                // the phase goes back to.
                if (operatorPhase)
                    operatorPhase = phaseFromReset;
                // A preview frame among them expects the frame after the
                // live lifetime's last: no longer known.
                expectedPreviewFrame = 0;
            }
        }
    }

    // Back to where the operator had the phase; one that was not known
    // stays at the reset phase.
    if (camera.ok())
        report.phaseRestored = movePhaseTo(operatorPhase.value_or(0), s.useExt) && operatorPhase.has_value();
    expectedPreviewFrame = 0;
    endAs(report.end == End::Stopped    ? JobState::Stopped
          : report.end == End::Replaced ? JobState::Done
                                        : JobState::Failed);
    emit q.liveLifetimeEnded(report);
}

} // namespace engine
