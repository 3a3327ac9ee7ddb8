#include "session.h"

#include "reporttext.h"

#include "exitcodes.h"

#include <QEventLoop>

#include <signal.h>

#include <string>

namespace cli {

EngineSession::EngineSession(bool quiet)
    : out(Console::standardStreams(quiet), quiet)
{
    using engine::Engine;
    out.takeEngineStreams();
    // Said from the engine's thread before it starts the camera: a script
    // that watches for the name has it before the first frame.
    connect(
        &eng, &Engine::baseNameChosen, this, [this](const QString &name) { out.baseName(name.toStdString()); },
        Qt::DirectConnection);
    connect(&eng, &Engine::connected, this, [this](bool ok) { opened = ok; });
    connect(&eng, &Engine::firmwareIds, this, [this](quint32 fx3, quint32 fpga, bool fpgaRead) {
        cameraStatus.idsRead = true;
        cameraStatus.fx3FirmwareId = fx3;
        cameraStatus.fpgaFirmwareId = fpga;
        cameraStatus.fpgaIdRead = fpgaRead;
    });
    connect(&eng, &Engine::statusReported, this, [this](const engine::StatusReport &report) {
        if (report.reading)
            cameraStatus.reading = report.reading;
        if (report.phaseAverage)
            cameraStatus.phaseAverage = report.phaseAverage;
    });
    connect(&eng, &Engine::usbErrorsRead, this, [this](quint32 a, quint32 b, quint32 c, bool read) {
        if (read)
            cameraStatus.usbErrors = std::array<uint32_t, 3>{a, b, c};
    });
    connect(&eng, &Engine::previewFrameReady, this, [this](const QByteArray &pixels, quint32 micro) {
        preview = pixels;
        microFrames = micro;
    });
    connect(&eng, &Engine::fineStepCalibrated, this,
            [this](const engine::FineStepCalibration &result) { fineStep = result; });
    connect(&eng, &Engine::progress, this, [this](engine::Progress p) { out.progress(p); });
    connect(&eng, &Engine::recordingDone, this, [this](const engine::RecordingReport &report) {
        recordings.push_back(report);
        // A step that ended its scan is said by the scan's end; a recording
        // that got every frame is said on standard output already.
        if ((report.steps > 0 && engine::stepEndsScan(report)) ||
            (report.end == engine::RecordingReport::End::Complete && !recordingFailed(report)))
            return;
        const std::string line = engine::recordingText(report).text;
        // The engine said it on its error stream a moment ago.
        if (line.empty() || out.engineJustSaid(line))
            return;
        if (recordingFailed(report))
            out.error(line);
        else
            out.note(line);
    });
    connect(&eng, &Engine::scanEnded, this, [this](const engine::ScanReport &report) {
        const std::string line = engine::scanText(report).text;
        if (line.empty() || out.engineJustSaid(line))
            return;
        // Why a scan ended early or never began, unless a stop signal
        // explains it; a failed step's reason is said whatever ended it.
        using End = engine::ScanReport::End;
        if (report.end == End::StepFailed || (report.end != End::Stopped && !stop.arrived()))
            out.error(line);
        else
            out.note(line);
    });
    connect(&stop, &engine::StopSignal::requested, this, [this](int signalNumber) {
        const char *const by = signalNumber == SIGTERM ? " on SIGTERM" : signalNumber == SIGHUP ? " on SIGHUP" : "";
        out.note(std::string("Stopping") + by + ": the whole frames received so far are written.");
        eng.stop();
    });
}

EngineSession::~EngineSession() = default;

bool EngineSession::connectCamera()
{
    opened.reset();
    run([this] { return eng.connectCamera(); });
    return opened.value_or(false);
}

engine::JobState EngineSession::run(const std::function<engine::JobId()> &post)
{
    // The reports arrive as queued calls, delivered while the loop runs; the
    // job's end is the last of them, and comes no sooner than the loop runs.
    QEventLoop loop;
    engine::JobId job = 0;
    engine::JobState state = engine::JobState::Unknown;
    const QMetaObject::Connection done = connect(
        &eng, &engine::Engine::jobFinished, &loop,
        [&](engine::JobKind, engine::JobId finished, engine::JobState how) {
            if (finished == job) {
                state = how;
                loop.quit();
            }
        });
    job = post();
    loop.exec();
    disconnect(done);
    out.endProgress();
    return state;
}

} // namespace cli
