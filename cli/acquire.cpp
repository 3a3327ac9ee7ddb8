#include "acquire.h"

#include "cameraframe.h"
#include "deriveddisplays.h"
#include "exitcodes.h"
#include "flimplan.h"
#include "recordingfiles.h"
#include "session.h"
#include "settingsfile.h"
#include "usbpresence.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QJsonDocument>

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

void say(const std::string &text)
{
    std::fprintf(stderr, "gatecam-cli: %s\n", text.c_str());
    std::fflush(stderr);
}

struct CommandSettings {
    settings::Settings s;
    // The camera's reference clock is programmed from the settings, as the
    // window does when it reads a settings file that names one.
    bool programReference = true;
};

std::optional<CommandSettings> loadSettings(const std::optional<std::string> &fileName)
{
    if (!fileName)
        return CommandSettings{settings::settled(settings::Settings{}), true};
    const settings::SettingsFileRead read = settings::readSettingsFile(*fileName, settings::Settings{});
    if (!read.loaded) {
        say("cannot read the settings file " + *fileName + ": " + settings::fileProblemText(read) + ".");
        return std::nullopt;
    }
    // A script acts on the whole file or not at all: settings read only up
    // to a damaged line would record with the rest at their defaults, the
    // output files the file asks for among them.
    const settings::ReadEnd &end = read.loaded->end;
    if (!end.holdsSettings()) {
        say("the settings file " + *fileName +
            " holds no settings (settings files are as the window writes them: config.txt, <base>_settings.txt).");
        return std::nullopt;
    }
    if (end.stop != settings::ReadStop::None) {
        say("the settings file " + *fileName + " cannot be used: " + settings::readStopText(end) + ".");
        return std::nullopt;
    }
    return CommandSettings{settings::settled(read.loaded->settings), read.loaded->referenceNamed};
}

// A recording that received frames and wrote files but no OME-TIFF among
// them, although one was asked for. Without a frame there is no OME-TIFF to
// write: a recording stopped before its first frame lost nothing.
bool omeTiffMissing(const std::vector<engine::RecordingReport> &reports)
{
    for (const engine::RecordingReport &report : reports) {
        if (report.written.empty() || report.framesReceived == 0)
            continue;
        if (std::none_of(report.written.begin(), report.written.end(), isOmeTiff))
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
    const std::optional<acq::FlimPlan> plan =
        acq::flimPlan(uint32_t(s.finePerCoarse), uint32_t(s.stepSize), totalSteps);
    if (!plan) {
        say(acq::flimZeroFinePerCoarseText);
        return false;
    }
    if (s.gateMode == settings::classicMode && !plan->steps.empty() && plan->steps.back().coarseShift > 0) {
        say(acq::flimClassicRangeText(uint32_t(s.finePerCoarse), uint32_t(s.stepSize), totalSteps));
        return false;
    }
    return true;
}

// The recording's folder, made when missing; frames taken for a folder that
// cannot hold them would be lost.
bool prepareFolder(const std::string &folder)
{
    const QString path = QString::fromStdString(folder);
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir()) {
        say("cannot make the output folder " + folder + ".");
        return false;
    }
    if (::access(QFile::encodeName(path).constData(), W_OK | X_OK) != 0) {
        say("cannot write into the output folder " + folder + ".");
        return false;
    }
    return true;
}

void warnIfNothingSaved(const settings::Settings &s)
{
    if (!s.writeSequence && !s.writeHeader && !s.writeSettings && !s.writeOmeTiff)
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

// Opens the camera through the engine; says why not when it cannot.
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
        session.run(engine::JobKind::Reference, [&] { session.engine().selectInternalFrequency(cs.s.intFreq); });
}

} // namespace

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
    session.run(engine::JobKind::Status, [&session] { session.engine().readUsbErrors(); });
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
    cs->s.frameCount = options.frames;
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
        session.run(engine::JobKind::Recording, [&] { session.engine().record(cs->s); });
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

int runFlim(const FlimOptions &options)
{
    std::optional<CommandSettings> cs = loadSettings(options.settingsFile);
    if (!cs)
        return exitUsage;
    settings::Settings &s = cs->s;
    s.finePerCoarse = options.finePerCoarse;
    s.stepSize = options.stepSize;
    s.totalSteps = options.steps;
    if (options.frames)
        s.frameCount = *options.frames;
    else if (s.frameCount < 1 || s.frameCount > 1000000) {
        say("the settings file asks for " + std::to_string(s.frameCount) +
            " frames a step, outside the window's 1 to 1000000: give --frames.");
        return exitUsage;
    }
    // The engine refuses a scan it cannot place only once the camera is
    // open; the plan follows from the settings alone, so a script learns of
    // it as of any other unusable setting, with nothing touched.
    if (!scanPlanUsable(s))
        return exitUsage;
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
        session.run(engine::JobKind::FlimScan, [&] { session.engine().flimScan(s); });
    RunOutcome outcome;
    outcome.recordingsAsked = uint32_t(options.steps);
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
    session.run(engine::JobKind::Preview, [&] { session.engine().previewFrame(cs->s); });

    RunOutcome outcome;
    outcome.interrupted = session.interrupted();
    outcome.stopSignal = session.stopSignal();
    if (outcome.interrupted)
        return exitCode(outcome);
    const std::optional<QByteArray> &pixels = session.previewPixels();
    if (!pixels || pixels->size() != int(acq::framePixels)) {
        say("no preview frame arrived from the camera.");
        outcome.linkFailed = true;
        return exitCode(outcome);
    }
    // The raw counts, one byte a pixel, row 0 at the top as the window shows it.
    const QImage image(reinterpret_cast<const uchar *>(pixels->constData()), int(acq::frameColumns),
                       int(acq::frameRows), int(acq::frameColumns), QImage::Format_Grayscale8);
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

} // namespace cli
