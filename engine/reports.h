// What the engine's jobs come to, as values: their identities and states,
// a recording's and a scan's progress and reports, the status, the fine
// step's calibration and the live lifetime's sums. They travel from the
// engine's thread in its signals; the front ends make the operator's words
// from them (reporttext.h).
#pragma once

#include <QMetaType>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
