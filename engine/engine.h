// The acquisition engine: owns the camera link and runs every exchange with
// the camera on one thread of its own, one job after another, so that the
// words of one operation never interleave with another's and whoever drives
// it (the window, the command line) never waits for the camera.
//
// Jobs are queued by the public members below and run in the order queued.
// What they find comes back by the signals: to a receiver on another thread
// as queued calls, in the order emitted. A recording or a FLIM scan reports
// its progress while it runs and can be ended early by stop(), from any
// thread: the transfers in flight are cancelled and reaped, the camera is
// brought back to a known state, and the whole frames already received are
// written as usual.
#pragma once

#include "settings.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace acquisition {
class FrameRing;
struct LocalTime;
}

namespace engine {

// Every job queued has an identity: counted from 1 in the order queued,
// never 0. Its reports, its progress and its end carry it.
using JobId = quint64;

// Where a job stands. Done: it ran to its end; Stopped: Stop ended it, or
// it never ran; Failed: it ended without doing what it was for (a
// recording refused or cut short, a scan that could not go on, a link that
// failed). Unknown: no such job, or one so long ago that it is forgotten.
enum class JobState { Unknown, Queued, Running, Done, Stopped, Failed };

enum class JobKind { Connect, Status, Reference, FineShift, Capture, Settings, Preview, Recording, FlimScan, FineStepCalibration, LiveLifetime };

// A recording's or a scan's progress. For a scan the frame counts are those
// of the current step.
struct Progress {
    JobKind kind = JobKind::Recording;
    uint64_t framesDone = 0;
    uint64_t framesAsked = 0;
    double bytesPerSecond = 0;
    uint32_t step = 0;  // 0-based step of a scan
    uint32_t steps = 0; // 0 for a recording
    double secondsLeft = -1; // negative while not known
    // A recording streamed to disk: frames on disk so far, and the bytes
    // received that wait in memory for the disk.
    uint64_t framesWritten = 0;
    uint64_t bytesWaiting = 0;
    JobId job = 0; // the recording or scan
};

// What one recording, or one step of a FLIM scan, came to. The operator's
// words for it are the front ends' (reporttext.h has the shared ones).
struct RecordingReport {
    enum class End {
        Complete,  // every frame asked for arrived
        Short,     // the camera sent fewer (a time-out)
        LinkError, // the link failed during the receive
        Stopped,   // Stop ended it (before it began, when it has no base name)
        DiskBehind, // the ring of buffers filled: the disk fell behind the camera
        Discarded, // the USB controller saw transfer errors: nothing written
        Refused,   // nothing was sent to the camera (memory, folder, no camera)
    };
    End end = End::Complete;
    // Why a refused recording was refused, and the check's own words for
    // it (the folder's problem, the memory it lacks).
    enum class Refusal { None, NoCamera, Folder, Memory, FrameCount };
    Refusal refusal = Refusal::None;
    std::string refusalWhy;
    std::string baseName; // the files' common path prefix; empty when refused before one was chosen
    uint64_t framesAsked = 0;
    uint64_t framesReceived = 0; // whole frames
    uint32_t step = 0;           // 0-based step of a scan
    uint32_t steps = 0;          // 0 for a recording of its own
    // Frame numbers that do not run on by one: empty when they all do.
    std::string frameNumberProblem;
    // Some Write box was ticked: the recording was to save files.
    bool savesFiles = true;
    // A link that failed before the first frame: the camera was gone after
    // it (no file was written either way).
    bool cameraGone = false;
    // The files of a recording.
    enum class FileKind { Sequence, Headers, Settings, OmeTiff };
    struct File {
        FileKind kind = FileKind::Sequence;
        std::string path;
    };
    std::vector<File> written; // files written whole
    // Files asked for that are not whole on disk, and the system's reason.
    struct NotWritten {
        FileKind kind = FileKind::Sequence;
        std::string path;
        std::string reason;
    };
    std::vector<NotWritten> notWritten;
    // Files cut back to the whole frames they hold (a full disk): the
    // sequence file to its last whole frame, the header table to the same.
    struct KeptFile {
        std::string path;
        uint64_t frames = 0;
    };
    std::vector<KeptFile> kept;
    // The time-stamped base name when another recording had it: the files
    // went under baseName, that name with a "-2" (or later) suffix.
    std::string nameTaken;
    JobId job = 0;                       // the recording, or the scan the step is of
};

// How a FLIM scan ended, after the report of each step it recorded.
struct ScanReport {
    enum class End {
        Complete,    // every step recorded
        NotStarted,  // the plan could not run (see refusal); nothing was sent
        Stopped,     // Stop ended it in `step` (framesKept of framesAsked of that step written)
        CameraGone,  // the camera could not be opened at `step`
        PhaseLost,   // the camera did not answer the phase step of `step`
        PhaseLimit,  // the phase shifter reached its limit at `step`
        StepFailed,  // `step`'s recording was refused, or its files did not all reach the disk (lastStep)
    };
    End end = End::Complete;
    enum class Refusal { None, ZeroFinePerCoarse, ClassicRange, FrameCount };
    Refusal refusal = Refusal::None;
    uint32_t step = 0;  // 0-based: where it ended
    uint32_t steps = 0; // of the plan
    uint64_t framesKept = 0;
    uint64_t framesAsked = 0;
    // The plan as asked, for the words of a refusal.
    int finePerCoarse = 0;
    int stepSize = 0;
    int totalSteps = 0;
    int frameCount = 0;
    RecordingReport lastStep; // the step that failed (StepFailed)
    std::string manifest;     // the manifest's path; empty when none was written
    JobId job = 0;
};

// What the calibration of the fine step found: how many fine phase steps of
// the clock manager make one 1.25 ns coarse step, from the phase readings
// while it stepped the phase through a wraparound and back.
struct FineStepCalibration {
    bool measured = false;
    int finePerCoarse = 0; // rounded to the whole steps a scan moves in
    double exact = 0;      // as measured
    int steps = 0;         // fine steps taken, and taken back
    std::string problem;   // why it could not be measured
};

// The camera's status reply: external reference frequency (kHz), clock
// status word, data-capture state.
struct StatusReading {
    uint32_t extFreqKHz = 0;
    uint32_t status = 0;
    uint32_t captureState = 0;
};

// The live lifetime: the gate alternates between two delays, frame by
// frame, until Stop, a recording or a scan ends it.
struct LiveLifetimeRequest {
    double firstDelayNs = 0;  // after the laser pulse
    double secondDelayNs = 0;
    uint32_t framesPerGate = 1; // frames at one delay before the gate moves to the other
    double blockSeconds = 0.1;  // the sums are handed over this often
};

// What the camera counted at the two delays since the last block.
struct LiveGateSums {
    std::array<double, 2> delayNs{}; // the delays it gated at: those asked, to the nearest fine step
    std::array<std::vector<uint32_t>, 2> counts; // 65536 per-pixel sums each, row 0 first
    std::array<uint64_t, 2> frames{};
    uint32_t microFrames = 0;  // per frame
    double cameraSeconds = 0;  // the frames' own time, as the settings time them
    JobId job = 0;
};

// How the live lifetime ended.
struct LiveLifetimeReport {
    enum class End {
        Stopped,   // Stop ended it
        Replaced,  // a recording or a scan was queued after it
        Refused,   // it could not start (settings, no camera)
        LinkError, // the link failed and did not come back
        PhaseLost, // the camera did not answer a phase step
    };
    End end = End::Stopped;
    std::string why;                 // for Refused, LinkError, PhaseLost
    std::array<double, 2> delayNs{}; // the delays it gated at
    uint64_t frames = 0;             // at both delays
    // The clock manager's phase is where it was when the live lifetime
    // began; false when the link was lost, or when the phase was not known
    // (no reference selected since the camera was opened) and is now the
    // reset phase.
    bool phaseRestored = false;
    JobId job = 0;
};

// What one read of the status found: the status reply and the phase
// measurement after it; a part that could not be read is none (its error
// is in the log).
struct StatusReport {
    std::optional<StatusReading> reading;
    std::optional<double> phaseAverage;
    JobId job = 0; // the job that read it (a status read, or the job it followed)
};

// The five buttons of the data-capture calibration.
enum class CaptureAction { RisingEdge, FallingEdge, Calibrate, Reset, Increase, Decrease };

class Engine : public QObject {
    Q_OBJECT
public:
    // The camera is looked for only when connectCamera() runs.
    explicit Engine(QObject *parent = nullptr);
    // Stops a running job, lets the queue run out and ends the thread.
    ~Engine() override;

    // ---- jobs ---------------------------------------------------------------
    // Each returns the job's identity.
    // Opens the link and reads the identification and the status.
    JobId connectCamera();
    // Status and phase; `verbose` prints the status lines on standard output.
    JobId readStatus(bool verbose = false);
    // The USB controller's three transfer-error counters, left as they are.
    JobId readUsbErrors();
    // An internal reference frequency (intFreq index 0..7), then the status.
    JobId selectInternalFrequency(int index);
    // The reference input, then the status, printed. Selecting it again
    // restarts the clock manager at phase zero.
    JobId selectReference(bool external);
    // One fine phase step, then the status.
    JobId fineShift(bool up);
    // Measures the fine steps to a coarse step: steps the phase one fine step
    // at a time, reads the phase measurement after each until it has wrapped
    // around, then moves the phase back to where it was. fineStepCalibrated
    // reports it.
    JobId calibrateFineStep();
    JobId capture(CaptureAction action);
    // The settings' words alone, with a FLIM shift of the gate pattern.
    JobId applySettings(const settings::Settings &s, uint32_t flimShift = 0);
    // One 8-bit preview frame of the whole sensor, then the status.
    JobId previewFrame(const settings::Settings &s);
    // A recording of s.frameCount frames into s.basePath, with the files s asks for.
    JobId record(const settings::Settings &s);
    // A FLIM scan with the FLIM tab's values of s: one recording per step.
    JobId flimScan(const settings::Settings &s);
    // The live lifetime under the settings s (Pattern mode, their
    // finePerCoarse): liveGateSums while it runs, liveLifetimeEnded at its
    // end. It runs until Stop, or until a recording or a scan is queued;
    // the other jobs queued meanwhile run between its frames. The phase is
    // moved back to where it was when it ends.
    JobId liveLifetime(const settings::Settings &s, const LiveLifetimeRequest &request);

    // ---- how recordings go to disk, for the recordings queued after ----------
    // A recording's frames pass through a ring of buffers to a writer
    // thread. 0 (the default): the ring is sized from the memory the system
    // can give and, for a recording longer than that, from the disk's
    // measured write rate. Otherwise a ring of this many bytes that never
    // grows: the recording stops, whole frames kept, if it fills.
    void setRingBytes(uint64_t bytes);
    // For a camera that holds its data until asked (the emulated one) and
    // benchmarks: a full ring waits for the writer instead of ending the
    // recording. A real camera goes on sending: off by default.
    void setRingWaitsForWriter(bool wait);
    // The write rate of the disk under `folder` in bytes per second, as if
    // measured: the engine measures each folder once a run, and a caller
    // that knows the rate (tests) can say it instead.
    void setWriteRate(const std::string &folder, double bytesPerSecond);
    // Called on the writer's thread before each run of frames is written,
    // with the recording's ring; tests hold the writer back with it as a
    // slow disk would.
    using WriterHook = std::function<void(const acquisition::FrameRing &)>;
    void setWriterHook(WriterHook hook);
    // The clock the base names are stamped with (the local time by default);
    // tests stop it to make two recordings start in the same millisecond.
    using Clock = std::function<acquisition::LocalTime()>;
    void setClock(Clock clock);

    // ---- control, from any thread ------------------------------------------
    // Ends the recordings, scans and live lifetimes that run or are queued.
    void stop();
    // Ends one job: a recording, scan or live lifetime as stop() does; any
    // other job that has not started is not run. A job that has ended stays
    // as it was.
    void stop(JobId job);
    // Where a job stands; the last few thousand jobs are remembered.
    JobState jobState(JobId job) const;
    // A recording or a scan is queued or runs.
    bool busy() const;
    // No job is queued or runs.
    bool idle() const;

signals:
    // The link was opened (at connect, or again after USB trouble) and the
    // identification read; false when the camera could not be opened.
    void connected(bool ok);
    void firmwareIds(quint32 fx3FirmwareId, quint32 fpgaFirmwareId, bool fpgaIdRead);
    // After each read of the status (a status job, and after the jobs that
    // change the clock or take a preview frame).
    void statusReported(engine::StatusReport report);
    // `read` false: the request failed and the counts are 0.
    void usbErrorsRead(quint32 first, quint32 second, quint32 third, bool read);
    // `answered` false: the camera did not answer the step, and the phase
    // is not known.
    void fineShifted(bool up, bool accepted, bool answered);
    void fineStepCalibrated(engine::FineStepCalibration result);
    // The raw 8-bit pixels of a preview frame (65536 bytes, row 0 first) and
    // the micro-frames it was exposed for.
    void previewFrameReady(QByteArray pixels, quint32 microFrames);
    void progress(engine::Progress progress);
    // The base name of the recording (or scan step) about to start, as soon
    // as it is chosen: its files exist under it, the camera has not started
    // yet. Emitted from the engine's thread; a receiver that must learn it
    // before the first frame connects directly.
    void baseNameChosen(QString baseName);
    // After each recording, and after each step of a scan.
    void recordingDone(engine::RecordingReport report);
    // The live lifetime's sums, every request.blockSeconds or so.
    void liveGateSums(engine::LiveGateSums sums);
    void liveLifetimeEnded(engine::LiveLifetimeReport report);
    // A scan that recorded at least one step has written its manifest here.
    void flimScanDone(QString manifestPath);
    // How a scan ended; its steps' reports came before.
    void scanEnded(engine::ScanReport report);
    // A recording or scan was queued (true) or the last of them ended
    // (false). The second comes from the engine's thread and can arrive
    // after a new recording was queued: a receiver asks busy() for the state.
    void busyChanged(bool busy);
    // A job has ended, and how; its results have been emitted before.
    void jobFinished(engine::JobKind kind, engine::JobId job, engine::JobState state);

private:
    class Worker;
    std::unique_ptr<Worker> worker;
};

} // namespace engine

Q_DECLARE_METATYPE(engine::Progress)
Q_DECLARE_METATYPE(engine::RecordingReport)
Q_DECLARE_METATYPE(engine::ScanReport)
Q_DECLARE_METATYPE(engine::StatusReading)
Q_DECLARE_METATYPE(engine::StatusReport)
Q_DECLARE_METATYPE(engine::FineStepCalibration)
Q_DECLARE_METATYPE(engine::JobKind)
Q_DECLARE_METATYPE(engine::JobState)
Q_DECLARE_METATYPE(engine::LiveGateSums)
Q_DECLARE_METATYPE(engine::LiveLifetimeReport)
