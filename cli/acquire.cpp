#include "acquire.h"

#include "recordingrequest.h"

#include "cameraframe.h"
#include "deriveddisplays.h"
#include "exitcodes.h"
#include "finecalibration.h"
#include "flimplan.h"
#include "flimscanfiles.h"
#include "recordingfiles.h"
#include "session.h"
#include "settingsfile.h"
#include "usbpresence.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

// A settings file read whole, its values as the file has them; says why
// not when it cannot be used.
std::optional<settings::LoadedSettings> readWholeFile(const std::string &fileName)
{
    settings::SettingsFileRead read = settings::readSettingsFile(fileName, settings::Settings{});
    if (!read.loaded) {
        say("cannot read the settings file " + fileName + ": " + settings::fileProblemText(read) + ".");
        return std::nullopt;
    }
    // A script acts on the whole file or not at all: settings read only up
    // to a damaged line would record with the rest at their defaults, the
    // output files the file asks for among them.
    const settings::ReadEnd &end = read.loaded->end;
    if (!end.holdsSettings()) {
        say("the settings file " + fileName +
            " holds no settings (settings files are as the window writes them: config.txt, <base>_settings.txt).");
        return std::nullopt;
    }
    if (end.stop != settings::ReadStop::None) {
        say("the settings file " + fileName + " cannot be used: " + settings::readStopText(end) + ".");
        return std::nullopt;
    }
    return std::move(read.loaded);
}

} // namespace

std::optional<CommandSettings> loadSettings(const std::optional<std::string> &fileName)
{
    if (!fileName)
        return CommandSettings{settings::settled(settings::Settings{}), true};
    const std::optional<settings::LoadedSettings> loaded = readWholeFile(*fileName);
    if (!loaded)
        return std::nullopt;
    return CommandSettings{settings::settled(loaded->settings), loaded->referenceNamed};
}

namespace {

// The frames of each recording: --frames, or the settings file's, which
// are held to the same limits as the option's (settled() leaves a count the
// window would not take as it is). Says why not.
bool framesUsable(settings::Settings &s, const std::optional<int> &frames, const char *what)
{
    if (frames) {
        s.frameCount = *frames;
        return true;
    }
    if (engine::recordingRequest(s).request)
        return true;
    say("the settings file asks for " + std::to_string(s.frameCount) + " " + what + ", outside the window's " +
        std::to_string(engine::minFramesPerRecording) + " to " + std::to_string(engine::maxFramesPerRecording) +
        ": give --frames.");
    return false;
}

// A recording that received frames and wrote files but no OME-TIFF among
// them, although one was asked for. Without a frame there is no OME-TIFF to
// write: a recording stopped before its first frame lost nothing.
bool omeTiffMissing(const std::vector<engine::RecordingReport> &reports)
{
    for (const engine::RecordingReport &report : reports) {
        if (report.written.empty() || report.framesReceived == 0)
            continue;
        if (std::none_of(report.written.begin(), report.written.end(), [](const engine::RecordingReport::File &f) {
                return f.kind == engine::RecordingReport::FileKind::OmeTiff;
            }))
            return true;
    }
    return false;
}

// The scan's steps as the engine plans them: a coarse step must hold fine
// steps, and Classic timing has no pattern to rotate, so its scan stays
// within the first coarse step. Says why not.
bool scanPlanUsable(const settings::Settings &s)
{
    const uint32_t totalSteps = uint32_t(std::max(s.totalSteps, 0));
    const std::optional<acquisition::FlimPlan> plan =
        acquisition::flimPlan(uint32_t(s.finePerCoarse), uint32_t(s.stepSize), totalSteps);
    if (!plan) {
        say(acquisition::flimZeroFinePerCoarseText);
        return false;
    }
    if (s.gateMode == settings::classicMode && !plan->steps.empty() && plan->steps.back().coarseShift > 0) {
        say(acquisition::flimClassicRangeText(uint32_t(s.finePerCoarse), uint32_t(s.stepSize), totalSteps));
        return false;
    }
    return true;
}

// The scan asked for in ns and ps, worked out into the FLIM tab's raw fields
// of `s`; says why not, and what fixes it, when the settings cannot run it.
bool planRequest(settings::Settings &s, settings::FlimRequest request, bool quiet)
{
    request.framesPerStep = uint32_t(s.frameCount);
    const settings::FlimPlanOutcome outcome = settings::planFlimRequest(s, request);
    if (!outcome.plan) {
        say(flimRefusalText(outcome, s));
        return false;
    }
    const settings::FlimRequestPlan &plan = *outcome.plan;
    s.coarseStart = int(plan.coarseStart);
    s.stepSize = int(plan.stepSize);
    s.totalSteps = int(plan.totalSteps);
    if (!quiet)
        say("FLIM scan: " + settings::flimPlanText(plan, request.framesPerStep) + " (coarse start " +
            std::to_string(plan.coarseStart) + ", " + std::to_string(plan.stepSize) + " fine steps a step, " +
            std::to_string(s.finePerCoarse) + " to a coarse step).");
    return true;
}

} // namespace

bool prepareFolder(const std::string &folder)
{
    switch (engine::makeFolder(folder)) {
    case engine::FolderProblem::CannotMake:
        say("cannot make the output folder " + folder + ".");
        return false;
    case engine::FolderProblem::CannotWrite:
        say("cannot write into the output folder " + folder + ".");
        return false;
    case engine::FolderProblem::None:
        break;
    }
    return true;
}

namespace {

void warnIfNothingSaved(const settings::Settings &s)
{
    if (!engine::savesFiles(s))
        say("the settings write no file (sequence, headers, settings copy and OME-TIFF are all off): nothing will be "
            "saved.");
}

// The bytes as the whole file `path`, every write checked; the system's
// reason when they did not all reach it. A regular file left part written
// would pass for an image: it is removed. Anything else named by the path,
// a device such as /dev/full, stays.
std::optional<std::string> writeWhole(const std::string &path, const QByteArray &bytes)
{
    // Opened without waiting: a named pipe nobody reads from would hold
    // open() for good. Written waiting, as any file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return std::string(std::strerror(errno));
    int error = 0;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error = errno;
    for (qsizetype done = 0; done < bytes.size() && error == 0;) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n == 0)
            error = EIO;
        else if (errno != EINTR)
            error = errno;
    }
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0)
        return std::nullopt;
    if (regular) {
        // The file itself, also when the path is a link to it.
        if (char *file = ::realpath(path.c_str(), nullptr)) {
            ::unlink(file);
            std::free(file);
        }
    }
    return std::string(std::strerror(error));
}

} // namespace

bool connectOrExplain(EngineSession &session)
{
    if (session.connectCamera())
        return true;
    say("the camera could not be opened.\n" + cameraNotOpenedText(findOnBus()));
    return false;
}

void programReference(EngineSession &session, const CommandSettings &cs)
{
    if (cs.programReference && !session.interrupted())
        session.run([&] { return session.engine().selectInternalFrequency(cs.s.intFreq); });
}

std::string previewFormat(const std::string &fileName)
{
    const QString suffix = QFileInfo(QString::fromStdString(fileName)).suffix().toLower();
    if (suffix == QLatin1String("png"))
        return "PNG";
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        return "TIFF";
    return {};
}

int runStatus(const StatusOptions &options)
{
    VirtualRig rig(options.virtualMode);
    EngineSession session(true);
    if (!connectOrExplain(session))
        return exitNoCamera;
    if (session.interrupted())
        return stoppedExitCode(session.stopSignal());
    session.run([&session] { return session.engine().readUsbErrors(); });
    const CameraStatus &status = session.status();
    if (options.json) {
        const QByteArray json = QJsonDocument(statusJson(status)).toJson(QJsonDocument::Indented);
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    } else {
        std::fputs(statusText(status).c_str(), stdout);
    }
    std::fflush(stdout);
    RunOutcome outcome;
    outcome.linkFailed = !status.reading || !status.phaseAverage || !status.fpgaIdRead || !status.usbErrors;
    return exitCode(outcome);
}

int runRecord(const RecordOptions &options)
{
    std::optional<CommandSettings> cs = loadSettings(options.settingsFile);
    if (!cs)
        return exitUsage;
    if (!framesUsable(cs->s, options.frames, "frames"))
        return exitUsage;
    cs->s.basePath = options.out;
    if (options.omeTiff)
        cs->s.writeOmeTiff = true;
    warnIfNothingSaved(cs->s);
    if (!prepareFolder(options.out))
        return exitOutput;

    VirtualRig rig(options.virtualMode);
    EngineSession session(options.quiet);
    if (!connectOrExplain(session))
        return exitNoCamera;
    programReference(session, *cs);
    session.engine().setRingBytes(options.ringMegabytes << 20);
    if (!session.interrupted())
        session.run([&] { return session.engine().record(cs->s); });
    RunOutcome outcome;
    outcome.recordingsAsked = 1;
    outcome.interrupted = session.interrupted();
    outcome.stopSignal = session.stopSignal();
    outcome.reports = session.reports();
    if (cs->s.writeOmeTiff && omeTiffMissing(outcome.reports)) {
        say("the settings ask for an OME-TIFF, but the recording wrote none.");
        outcome.outputMissing = true;
    }
    return exitCode(outcome);
}

std::optional<CommandSettings> loadFlimSettings(const std::optional<std::string> &fileName, bool flimPreset,
                                                std::optional<int> finePerCoarse)
{
    std::optional<CommandSettings> cs = loadSettings(fileName);
    if (!cs)
        return cs;
    if (flimPreset) {
        cs->s = settings::settled(settings::flimPreset(cs->s));
        // The preset chooses its own reference frequency.
        cs->programReference = true;
    }
    if (finePerCoarse)
        cs->s.finePerCoarse = *finePerCoarse;
    return cs;
}

void warnOfFineStep(const settings::Settings &s, bool quiet)
{
    // A warning, not a refusal: the operator may know the figure holds.
    const settings::FineCalibrationCheck calibration =
        settings::checkFineCalibration(s, QDateTime::currentSecsSinceEpoch());
    if (!quiet && calibration.problem != settings::FineCalibrationProblem::None)
        say(settings::fineCalibrationWarning(calibration, settings::CalibrateBy::CommandLine));
}

int runFlim(const FlimOptions &options)
{
    std::optional<CommandSettings> cs = loadFlimSettings(options.settingsFile, options.flimPreset, options.finePerCoarse);
    if (!cs)
        return exitUsage;
    settings::Settings &s = cs->s;
    if (!framesUsable(s, options.frames, "frames a step"))
        return exitUsage;
    if (options.request) {
        if (s.finePerCoarse < 1) {
            say("the settings file gives no fine steps per coarse step (" + std::to_string(s.finePerCoarse) +
                "): give --fine-per-coarse, or measure them with gatecam-cli calibrate-phase --settings " +
                options.settingsFile + " --save.");
            return exitUsage;
        }
        if (!planRequest(s, *options.request, options.quiet))
            return exitUsage;
    } else {
        s.stepSize = options.stepSize;
        s.totalSteps = options.steps;
    }
    // The engine refuses a scan it cannot place only once the camera is
    // open; the plan follows from the settings alone, so a script learns of
    // it as of any other unusable setting, with nothing touched.
    if (!scanPlanUsable(s))
        return exitUsage;
    warnOfFineStep(s, options.quiet);
    s.basePath = options.out;
    warnIfNothingSaved(s);
    if (!prepareFolder(options.out))
        return exitOutput;

    VirtualRig rig(options.virtualMode);
    EngineSession session(options.quiet);
    if (!connectOrExplain(session))
        return exitNoCamera;
    programReference(session, *cs);
    if (!session.interrupted())
        session.run([&] { return session.engine().flimScan(s); });
    RunOutcome outcome;
    outcome.recordingsAsked = uint32_t(s.totalSteps);
    outcome.interrupted = session.interrupted();
    outcome.stopSignal = session.stopSignal();
    outcome.reports = session.reports();
    return exitCode(outcome);
}

int runPreview(const PreviewOptions &options)
{
    const std::string format = previewFormat(options.out);
    if (format.empty()) {
        say("--out: " + options.out + ": the preview is written as PNG (.png) or TIFF (.tif, .tiff).");
        return exitUsage;
    }
    if (!QImageWriter::supportedImageFormats().contains(QByteArray::fromStdString(format).toLower())) {
        say("this installation cannot write " + format + " images (Qt's image format plugin is missing; on Debian "
            "it comes with qt5-image-formats-plugins).");
        return exitOutput;
    }
    const std::optional<CommandSettings> cs = loadSettings(options.settingsFile);
    if (!cs)
        return exitUsage;

    VirtualRig rig(options.virtualMode);
    EngineSession session(false);
    if (!connectOrExplain(session))
        return exitNoCamera;
    programReference(session, *cs);
    session.run([&] { return session.engine().previewFrame(cs->s); });

    RunOutcome outcome;
    outcome.interrupted = session.interrupted();
    outcome.stopSignal = session.stopSignal();
    if (outcome.interrupted)
        return exitCode(outcome);
    const std::optional<QByteArray> &pixels = session.previewPixels();
    if (!pixels || pixels->size() != int(acquisition::framePixels)) {
        say("no preview frame arrived from the camera.");
        outcome.linkFailed = true;
        return exitCode(outcome);
    }
    // The raw counts, one byte a pixel, row 0 at the top as the window shows it.
    const QImage image(reinterpret_cast<const uchar *>(pixels->constData()), int(acquisition::frameColumns),
                       int(acquisition::frameRows), int(acquisition::frameColumns), QImage::Format_Grayscale8);
    QBuffer encoded;
    encoded.open(QIODevice::WriteOnly);
    QImageWriter writer(&encoded, QByteArray::fromStdString(format));
    if (!writer.write(image)) {
        say("cannot write " + options.out + ": " + writer.errorString().toStdString());
        outcome.outputMissing = true;
        return exitCode(outcome);
    }
    if (const std::optional<std::string> error = writeWhole(options.out, encoded.data())) {
        say("cannot write " + options.out + ": " + *error);
        outcome.outputMissing = true;
        return exitCode(outcome);
    }
    std::printf("Wrote the preview frame (%u micro-frames) to %s\n", unsigned(session.previewMicroFrames()),
                options.out.c_str());
    std::fflush(stdout);
    return exitCode(outcome);
}

std::string flimRefusalText(const settings::FlimPlanOutcome &outcome, const settings::Settings &s)
{
    switch (outcome.fix) {
    case settings::FlimFix::FlimPreset:
        return outcome.refusal + (s.gateMode == settings::classicMode
                                      ? " Use --preset flim, or set Pattern mode in the settings."
                                      : " Use --preset flim.");
    case settings::FlimFix::SmallestStep: {
        // One fine step, with digits enough that it rounds to one again.
        char step[32];
        std::snprintf(step, sizeof step, "%.4g", 1250.0 / std::max(s.finePerCoarse, 1));
        return outcome.refusal + " Use --step-ps " + step + ".";
    }
    case settings::FlimFix::None:
        break;
    }
    return outcome.refusal;
}

std::string fineStepText(const engine::FineStepCalibration &result)
{
    char text[160];
    std::snprintf(text, sizeof text, "Fine steps per coarse step: %d (%.2f measured over %d steps)",
                  result.finePerCoarse, result.exact, result.steps);
    return text;
}

int runCalibratePhase(const CalibrateOptions &options)
{
    // Without --settings the measurement goes where the window keeps its
    // settings; what that file holds is kept, and measured with.
    std::optional<std::string> settingsFile = options.settingsFile;
    const std::string saveFile = settingsFile.value_or("config.txt");
    struct stat info {};
    if (!settingsFile && options.save && ::lstat(saveFile.c_str(), &info) == 0)
        settingsFile = saveFile;
    std::optional<settings::LoadedSettings> file;
    if (settingsFile) {
        file = readWholeFile(*settingsFile);
        if (!file)
            return exitUsage;
    }
    const CommandSettings cs{settings::settled(file ? file->settings : settings::Settings{}),
                             file ? file->referenceNamed : true};

    VirtualRig rig(options.virtualMode);
    EngineSession session(false);
    if (!connectOrExplain(session))
        return exitNoCamera;
    programReference(session, cs);
    if (!session.interrupted())
        session.run([&] { return session.engine().calibrateFineStep(); });
    RunOutcome outcome;
    outcome.interrupted = session.interrupted();
    outcome.stopSignal = session.stopSignal();
    if (outcome.interrupted)
        return exitCode(outcome);

    const engine::FineStepCalibration result = session.fineStepCalibration().value_or(engine::FineStepCalibration{});
    const int64_t measuredAt = QDateTime::currentSecsSinceEpoch();
    std::optional<std::string> saved;
    if (result.measured && options.save) {
        // The file as it was read, not as the limits settle it: only the
        // measurement changes.
        settings::Settings updated = file ? file->settings : settings::Settings{};
        updated.finePerCoarse = result.finePerCoarse;
        updated.finePerCoarseMeasured = result.finePerCoarse;
        updated.finePerCoarseMeasuredAt = measuredAt;
        // Written beside the file and renamed over it: a full disk leaves the
        // settings as they were, never half a file.
        QSaveFile out(QString::fromStdString(saveFile));
        const std::string text = settings::settingsText(updated);
        if (out.open(QIODevice::WriteOnly) && out.write(text.data(), qint64(text.size())) == qint64(text.size()) &&
            out.commit()) {
            saved = saveFile;
        } else {
            say("cannot write the settings file " + saveFile + ": " + out.errorString().toStdString() + ".");
            outcome.outputMissing = true;
        }
    }

    if (options.json) {
        QJsonObject json;
        json[QStringLiteral("measured")] = result.measured;
        json[QStringLiteral("finePerCoarse")] = result.measured ? QJsonValue(result.finePerCoarse) : QJsonValue();
        json[QStringLiteral("exact")] = result.measured ? QJsonValue(result.exact) : QJsonValue();
        json[QStringLiteral("steps")] = result.steps;
        json[QStringLiteral("measuredAt")] =
            result.measured ? QJsonValue(QString::fromStdString(acquisition::utcTimeText(measuredAt))) : QJsonValue();
        json[QStringLiteral("problem")] =
            result.measured ? QJsonValue() : QJsonValue(QString::fromStdString(result.problem));
        json[QStringLiteral("savedTo")] = saved ? QJsonValue(QString::fromStdString(*saved)) : QJsonValue();
        const QByteArray bytes = QJsonDocument(json).toJson(QJsonDocument::Indented);
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    } else if (result.measured) {
        std::printf("%s\n", fineStepText(result).c_str());
        if (saved)
            std::printf("Wrote settings to %s\n", saved->c_str());
    }
    std::fflush(stdout);
    if (!result.measured) {
        say("the fine steps per coarse step could not be measured: " +
            (result.problem.empty() ? std::string("the camera gave no result") : result.problem) + ".");
        outcome.linkFailed = true;
    }
    return exitCode(outcome);
}

} // namespace cli
