// The engine's worker: the thread that owns the camera link and runs the
// jobs, one at a time. Its parts live in the files of what they do:
// engine_jobs.cpp (the queue and its thread), engine_link.cpp (the link and
// its recovery, status and the clock), engine_preview.cpp (preview frames),
// engine_recording.cpp (one recording, of its own or a scan's step, with its
// files and progress), engine_scan.cpp (FLIM scans) and engine_live.cpp (the
// live lifetime). Private to the engine.
#pragma once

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
#include "framenumbers.h"
#include "recordingfolder.h"
#include "recordingmemory.h"
#include "recordingend.h"
#include "recordingrequest.h"
#include "recordingtexts.h"
#include "reporttext.h"
#include "recordingfiles.h"
#include "recordingstream.h"
#include "frametiming.h"
#include "log.h"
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
#include <limits>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace engine {

constexpr uint32_t exchangeTimeoutMs = 2000;

// The receive's time-out per bulk transfer: the whole sequence's duration and
// a margin, held within what a transfer time-out can express.
inline uint32_t recordingTimeoutMs(uint32_t frameCount, int32_t frameTimeoutMs)
{
    const uint64_t frameMs = uint64_t(std::max<int32_t>(frameTimeoutMs, 0));
    const uint64_t total = uint64_t(frameCount) * frameMs + 200;
    return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

// Words of one frame as the settings have the camera send it.
inline uint32_t frameLength(const settings::Settings &s)
{
    return uint32_t(std::max<int32_t>(settings::frameWords(s.bitsPerPixel, s.softRate), 0));
}

class Engine::Worker {
public:
    explicit Worker(Engine &owner);

    ~Worker();

    // Queues a job.
    JobId post(JobKind kind, std::function<void()> job);

    // Queues a recording, a scan or a live lifetime, which Stop ends; the
    // job gets its identity to ask whether Stop was meant for it.
    JobId postLong(JobKind kind, std::function<void(JobId)> job);

    void stop();
    void stop(JobId job);
    JobState jobState(JobId job) const;

    bool busy() const;

    bool idle() const;

    // ---- jobs: run on the engine's thread only ----------------------------

    void connectCamera();

    void recoverConnection();

    void readStatus(bool verbose);

    void readUsbErrors();

    void selectInternalFrequency(int index);

    void selectReference(bool external);

    void fineShift(bool up);

    void calibrateFineStep();

    void capture(CaptureAction action);

    void applySettings(const settings::Settings &s, uint32_t flimShift);

    void previewFrame(const settings::Settings &s);

    void record(const settings::Settings &s, JobId jobId);

    void setRingBytes(uint64_t bytes);

    void setRingWaitsForWriter(bool wait);

    void setWriteRate(const std::string &folder, double bytesPerSecond);

    void setWriterHook(WriterHook hook);

    void setClock(Clock c);

    void flimScan(const settings::Settings &s, JobId jobId);

    void liveLifetime(const settings::Settings &s, const LiveLifetimeRequest &request, JobId jobId);

    // Writes the scan's stack and manifest; the manifest's path, empty when none.
    std::string finishScan(acquisition::FlimScanFiles &files);

private:
    struct Job {
        JobKind kind;
        std::function<void(JobId)> run;
        bool longJob;
        JobId id;
    };

    // How the job under way ends (Done unless it says otherwise).
    void endAs(JobState state) { currentEnd = state; }
    // Runs a job taken from the queue, with its state kept and its end
    // reported.
    void runJob(Job &job);

    struct ScanPlace {
        uint32_t step = 0;
        uint32_t steps = 0; // 0: a recording of its own
        uint32_t finePosition = 0;              // the step's fine target (acquisition::FlimStep::target)
        acquisition::FlimScanFiles *scanFiles = nullptr; // the scan's manifest and stack
    };

    struct Outcome {
        RecordingReport report;
        bool stopped() const { return report.end == RecordingReport::End::Stopped; }
        bool refused() const { return report.end == RecordingReport::End::Refused; }
    };

    // One recording's outcome while it is made: reported once, when done.
    struct Reporting {
        Reporting(Engine &engine, JobId job, uint32_t frames, ScanPlace place)
            : q(engine)
        {
            outcome.report.job = job;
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
            outcome.report.refusalWhy = why;
            return finish();
        }
        Engine &q;
        Outcome outcome;
    };

    JobId enqueue(JobKind kind, std::function<void(JobId)> job, bool longJob);

    void run();

    // After a stop ended the receive: the camera's flag is cleared so that
    // the clean-up talks to the camera in full; the job ends after it.
    void stopHonoured();

    // Stop was pressed for this job before it could start, or it was
    // pressed during the job and the job is between two exchanges.
    bool stoppedBeforeStart(JobId jobId) const;

    void refreshDeviceInfo();

    // The phase after a fine move of `steps` (negative: down) that got
    // `reply`: unknown when the reply was lost, unchanged when the phase
    // shifter sat at its limit.
    void notePhaseMove(const std::optional<uint32_t> &reply, int steps);

    // Moves the phase to `target` fine steps from the reset phase, from
    // where it is; one not known is set by selecting the reference
    // (`external`) first. False when the camera did not answer or the phase
    // shifter reached its limit; the phase is then unknown.
    bool movePhaseTo(int target, bool external);

    // The short jobs queued while a live lifetime runs (status, a preview
    // frame, a setting), run between its frames, in order; they stop at the
    // first recording or scan in the queue.
    void runWaitingShortJobs();
    bool shortJobWaiting() const;

    // Whether the live lifetime `jobId` is to end: Stop, or a recording or
    // scan queued after it.
    bool liveEnds(JobId jobId) const;

    void readFirmwareIds();

    // The phase measurement's average; none when it could not be read.
    std::optional<double> readPhase();

    void acquirePreviewFrame(const settings::Settings &s);

    // A base name no other recording has, with the files `options` asks for
    // made under it. The time stamp counts milliseconds: two recordings, in
    // this program or another, can start in the same one, and short steps of
    // a FLIM scan follow each other faster than that.
    void claimBaseName(RecordingReport &report, const std::string &folder, const acquisition::RecordingOptions &options);

    // Hands the newest progress to the engine's owner. At most one report
    // waits there at a time and it carries the newest figures when it is
    // delivered, so a receiver is never flooded, and the last figures before
    // the camera pauses are never lost.
    void publishProgress(const Progress &p);

    // Progress of the receive under way, after every transfer that arrives.
    // `written`, for a recording streamed to disk: the frames written so far.
    std::function<void(int64_t)> progressReporter(uint32_t frames, uint32_t frameWords, ScanPlace place,
                                                  std::function<uint64_t()> written = {});

    // The status text of a recording that ran, and how long it stays.
    // The files of a recording as they ended, into its report.
    static void reportFiles(RecordingReport &report, const acquisition::RecordingFiles &files);

    // Bytes the files of a recording (and, at a scan's first step, the
    // scan's own files) take at most.
    static uint64_t fileBytesFor(const RecordingRequest &request, uint32_t length, ScanPlace place);

    // The engine-wide choices for the recordings queued now.
    WriterHook writerHookNow();
    RingPolicy ringPolicy();

    // The disk's write rate under a folder, measured once a run.
    std::optional<double> diskRate(const std::string &folder);

    // The sequence mode's words after the settings: the camera starts sending.
    void startSequence(const settings::Settings &s, uint32_t flimShift);

    // After a sequence's receive that ended as `end`: its lines in the log,
    // and the link brought back to a known state.
    void endReceive(const RecordingReport &report, camera::ReceiveEnd end, int64_t received, uint64_t words);

    // The USB controller counts the transfer errors it saw; with any of them
    // the data may be corrupt, so none of it counts as recorded. True when
    // the recording was discarded so.
    bool discardedForUsbErrors(Outcome &outcome);

    // One recording, of its own or a scan's step: the frames go to disk
    // while they arrive, through a ring of buffers and a writer thread (a
    // step's frames are summed for the gate stack on the way); the camera
    // sees the same words and the same one receive of the whole sequence as
    // ever.
    Outcome recordInto(const settings::Settings &s, const RecordingRequest &request, uint32_t flimShift,
                       ScanPlace place);

    void publishFinalProgress(size_t count, uint32_t frames, ScanPlace place);

    // The lines the files print as they are closed, to the log.
    static void closeFiles(acquisition::RecordingFiles &files)
    {
        std::ostringstream lines;
        files.close(lines);
        camera::log::writeLines(camera::log::Severity::Info, lines.str());
    }

    Engine &q;
    camera::CameraDevice camera;
    // The frame length and duration of the settings last sent.
    int32_t frameTimeout = 0;
    // The clock manager's phase in fine steps above the reset phase (the
    // phase selecting a reference restarts it at); none when not known.
    std::optional<int> phaseFromReset;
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
    JobId lastJob = 0;                  // under mutex
    std::map<JobId, JobState> states;   // under mutex; the newest few thousand
    mutable std::mutex stopMutex;
    bool runningLong = false; // under stopMutex
    JobId runningJob = 0;     // under stopMutex
    std::set<JobId> stoppedJobs; // under stopMutex: stopped one by one
    std::atomic<JobId> lastLongJob{0};
    std::atomic<JobId> stopBefore{0}; // long jobs up to this one are to stop
    // The job under way and how it ends: the engine's thread only.
    JobId currentJob = 0;
    JobState currentEnd = JobState::Done;
    std::thread thread;
};

} // namespace engine
