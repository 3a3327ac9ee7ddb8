// The acquisition engine driven from the command line: its jobs are posted
// and the main thread's event loop runs until the job is done, collecting
// what the engine reports on the way. Ctrl-C, SIGTERM and SIGHUP stop a
// recording or scan like the window's Stop button.
#pragma once

#include "console.h"
#include "engine.h"
#include "statusreport.h"
#include "stopsignal.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <optional>
#include <vector>

namespace cli {

class EngineSession : public QObject {
    Q_OBJECT
public:
    // `quiet`: no progress on standard error, and of the reports' texts
    // only those that say why something went wrong: a recording refused,
    // cut short, or with a file lost, a scan that could not go on; on
    // standard output only the base names.
    explicit EngineSession(bool quiet);
    ~EngineSession() override;

    engine::Engine &engine() { return eng; }

    // Opens the link and reads the identification and status; false when the
    // camera could not be opened.
    bool connectCamera();
    // Posts a job with `post`, which returns its id, and returns when the
    // engine has finished that job, with every report of it received; how
    // it ended.
    engine::JobState run(const std::function<engine::JobId()> &post);

    // Ctrl-C, SIGTERM or SIGHUP arrived.
    bool interrupted() const { return stop.arrived(); }
    // The first of them that arrived; 0 while none has.
    int stopSignal() const { return stop.signalNumber(); }

    const CameraStatus &status() const { return cameraStatus; }
    const std::vector<engine::RecordingReport> &reports() const { return recordings; }
    // The last preview frame's raw pixels, and its micro-frames.
    const std::optional<QByteArray> &previewPixels() const { return preview; }
    quint32 previewMicroFrames() const { return microFrames; }
    // What the last calibration of the fine step found.
    const std::optional<engine::FineStepCalibration> &fineStepCalibration() const { return fineStep; }

    // What the program says while the engine runs; its lines pass through it.
    Console &console() { return out; }

private:
    // Before the engine: its thread writes through it until the engine ends.
    Console out;
    engine::Engine eng;
    engine::StopSignal stop;
    std::optional<bool> opened;
    CameraStatus cameraStatus;
    std::vector<engine::RecordingReport> recordings;
    std::optional<QByteArray> preview;
    quint32 microFrames = 0;
    std::optional<engine::FineStepCalibration> fineStep;
};

} // namespace cli
