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

#include "reports.h"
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

