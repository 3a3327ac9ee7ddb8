// The engine's preview frames and recordings: the camera's sequences, the
// ring, the files and their progress.
#include "engineworker.h"

namespace engine {

void Engine::Worker::applySettings(const settings::Settings &s, uint32_t flimShift)
{
    // Without a reference frequency nothing is sent, and the frame
    // figures of the last settings sent stay.
    const std::optional<settings::CameraSettings> c = settings::cameraSettings(s, flimShift);
    if (!c)
        return;
    camera.sendCommands(settings::settingsCommands(*c));
    frameTimeout = c->frameTimeout;
}

void Engine::Worker::previewFrame(const settings::Settings &s)
{
    acquirePreviewFrame(s);
    readStatus(false);
}

void Engine::Worker::record(const settings::Settings &s, JobId jobId)
{
    // After a stall or with the camera plugged in again, the link is opened
    // afresh; a blocked one would give nothing but an empty recording.
    // So it is after an exchange that got less than it asked for: what
    // the camera sent too late waits in the USB controller and would be
    // read as the start of this recording.
    if (!camera.ok() || camera.hadShortReceive())
        recoverConnection();
    if (stoppedBeforeStart(jobId)) {
        endAs(JobState::Stopped);
        emit q.message(text(acq::stoppedText(0, uint32_t(std::max(s.frameCount, 0)))), 0);
        return;
    }
    const Outcome outcome = recordStreamed(s);
    using End = RecordingReport::End;
    endAs(outcome.report.end == End::Complete  ? JobState::Done
          : outcome.report.end == End::Stopped ? JobState::Stopped
                                               : JobState::Failed);
    emit q.message(text(outcome.report.statusText), outcome.statusTimeoutMs);
}

void Engine::Worker::setRingBytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    ringBytes = bytes;
}

void Engine::Worker::setRingWaitsForWriter(bool wait)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    ringWaits = wait;
}

void Engine::Worker::setWriteRate(const std::string &folder, double bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    diskRates[folder.empty() ? std::string(".") : folder] = bytesPerSecond;
}

void Engine::Worker::setWriterHook(WriterHook hook)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    writerHook = std::move(hook);
}

void Engine::Worker::setClock(Clock c)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    clock = std::move(c);
}

void Engine::Worker::acquirePreviewFrame(const settings::Settings &s)
{
    // A link that an earlier transfer left blocked (a stall, the camera off
    // the bus) stays blocked until it is opened again: the next frame does so.
    if (!camera.ok())
        recoverConnection();
    const uint32_t microFrames = acq::previewMicroFrames(uint32_t(s.uFrameCount));
    applySettings(s, 0);

    // One 8-bit frame of the full sensor, whatever the operator's readout
    // settings; the next settings sent restore those.
    camera.setSequenceMode(false);
    camera.setSoftFrameRate(false);
    camera.setFrameWords(acq::previewFrameWords);
    camera.readoutStrobe(4);
    camera.setupSnapshot(microFrames);
    camera.setBitDepthAndStrobe(8);
    camera.readoutStrobe(6);

    std::vector<uint32_t> buffer(acq::previewReceiveBytes / 4);
    if (camera.receiveBytes(acq::previewReceiveBytes, buffer.data(), uint32_t(frameTimeout) + 200, false) !=
        acq::previewReceiveBytes) {
        camera::log::write(camera::log::Severity::Error, "Read preview error.");
        return;
    }

    const acq::CameraFrame frame(buffer.data(), acq::previewFrameWords);
    const acq::FrameNumberCheck check = acq::checkPreviewFrameNumber(expectedPreviewFrame, frame.frameNumber());
    if (check.unexpected)
        camera::log::writeLines(camera::log::Severity::Warning, acq::unexpectedFrameLines(frame.frameNumber(), expectedPreviewFrame));
    expectedPreviewFrame = check.nextExpected;

    const QByteArray pixels(reinterpret_cast<const char *>(frame.pixelBytes()), int(acq::framePixels));
    emit q.previewFrameReady(pixels, microFrames);
}

void Engine::Worker::claimBaseName(RecordingReport &report, const std::string &folder,
                                   const acq::RecordingOptions &options)
{
    Clock now;
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        now = clock;
    }
    const acq::ClaimedBaseName claimed =
        acq::claimBaseName(folder, now ? now() : acq::localTimeNow(), options);
    report.baseName = claimed.baseName;
    if (claimed.renamed()) {
        report.nameTaken = claimed.firstChoice;
        camera::log::write(camera::log::Severity::Note, "The name " + claimed.firstChoice + " is taken by another recording: this one is " +
                                                      claimed.baseName + ".");
    }
    emit q.baseNameChosen(QString::fromStdString(claimed.baseName));
}

void Engine::Worker::publishProgress(const Progress &p)
{
    std::lock_guard<std::mutex> lock(progressMutex);
    latestProgress = p;
    if (progressPosted)
        return;
    progressPosted = true;
    QMetaObject::invokeMethod(
        &q,
        [this] {
            Progress newest;
            {
                std::lock_guard<std::mutex> lock(progressMutex);
                newest = latestProgress;
                progressPosted = false;
            }
            emit q.progress(newest);
        },
        Qt::QueuedConnection);
}

std::function<void(int64_t)> Engine::Worker::progressReporter(uint32_t frames, uint32_t frameWords, ScanPlace place,
                                              std::function<uint64_t()> written)
{
    const auto start = std::chrono::steady_clock::now();
    const uint64_t frameBytes = uint64_t(frameWords) * 4;
    const JobId job = currentJob;
    return [=](int64_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        Progress p;
        p.job = job;
        p.kind = place.steps > 0 ? JobKind::FlimScan : JobKind::Recording;
        p.framesAsked = frames;
        p.framesDone = frameBytes > 0 ? std::min<uint64_t>(uint64_t(bytes) / frameBytes, frames) : 0;
        p.step = place.step;
        p.steps = place.steps;
        const double seconds = std::chrono::duration<double>(now - start).count();
        if (seconds > 0 && bytes > 0) {
            p.bytesPerSecond = double(bytes) / seconds;
            const uint64_t stepBytes = uint64_t(frames) * frameBytes;
            const uint64_t laterSteps = place.steps > place.step ? place.steps - place.step - 1 : 0;
            const double left = double(stepBytes > uint64_t(bytes) ? stepBytes - uint64_t(bytes) : 0) +
                                double(laterSteps) * double(stepBytes);
            p.secondsLeft = left / p.bytesPerSecond;
        }
        if (written) {
            p.framesWritten = written();
            const uint64_t onDisk = p.framesWritten * frameBytes;
            p.bytesWaiting = uint64_t(bytes) > onDisk ? uint64_t(bytes) - onDisk : 0;
        }
        publishProgress(p);
    };
}

void Engine::Worker::describeEnd(Outcome &outcome, size_t count, const std::vector<acq::WriteFailure> &notWritten,
                        const std::vector<acq::RecordingFiles::Kept> &kept, bool savesFiles)
{
    using End = RecordingReport::End;
    RecordingReport &report = outcome.report;
    const uint64_t frames = report.framesAsked;
    for (const acq::WriteFailure &failure : notWritten)
        report.notWritten.push_back(failure.path);
    for (const acq::RecordingFiles::Kept &k : kept)
        report.kept.push_back({k.path, k.frames});
    // Anything but a complete recording with every file written stays on
    // the status bar until the operator's next action replaces it.
    std::string text;
    switch (report.end) {
    case End::Stopped:
        text = acq::stoppedText(count, frames);
        break;
    case End::DiskBehind:
        text = acq::diskBehindText(count);
        break;
    case End::Short:
        text = acq::shortRecordingText(count, frames, acq::ShortReason::TimeOut);
        break;
    case End::LinkError:
        text = acq::shortRecordingText(count, frames, acq::ShortReason::LinkError);
        break;
    default:
        text = acq::framesReceivedText(count);
        break;
    }
    if (!report.frameNumberProblem.empty())
        text = text.substr(0, text.size() - 1) + "; " + report.frameNumberProblem + ".";
    if (!notWritten.empty())
        text = acq::recordingStatusText(count, notWritten).replace(0, acq::framesReceivedText(count).size(), text);
    text += acq::keptFramesText(kept, count);
    if (!savesFiles)
        text += std::string(" ") + acq::nothingSavedText;
    report.statusText = text;
    const bool clean = report.end == End::Complete && report.frameNumberProblem.empty() && notWritten.empty() &&
                       savesFiles;
    outcome.statusTimeoutMs = clean ? recordingMessageMs : 0;
}

uint64_t Engine::Worker::fileBytesFor(const settings::Settings &s, uint32_t frames, uint32_t length, ScanPlace place)
{
    const acq::FileOptions fileOptions{s.writeSequence, s.stripHeader, s.padBytes, s.writeHeader,
                                       s.writeSettings};
    uint64_t fileBytes = acq::recordingFileBytes(frames, length, fileOptions, s.basePath.size());
    if (s.writeOmeTiff)
        fileBytes += acq::omeTiffFileBytes(frames, length);
    if (place.steps > 0 && place.step == 0)
        fileBytes += acq::flimScanFileBytes(place.steps, s.writeOmeTiff);
    return fileBytes;
}

bool Engine::Worker::savesFiles(const settings::Settings &s)
{
    return s.writeSequence || s.writeHeader || s.writeSettings || s.writeOmeTiff;
}

std::optional<double> Engine::Worker::diskRate(const std::string &folder)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    const auto known = diskRates.find(folder);
    if (known != diskRates.end())
        return known->second;
    const std::optional<double> rate = acq::measureWriteRate(folder);
    if (rate)
        diskRates[folder] = *rate;
    return rate;
}

void Engine::Worker::startSequence(const settings::Settings &s, uint32_t flimShift)
{
    applySettings(s, flimShift);
    camera.readoutStrobe(4);
    camera.setSequenceMode(true);
    camera.readoutStrobe(5);
    camera.readoutStrobe(6);
}

Engine::Worker::Received Engine::Worker::endReceive(const RecordingReport &report, int64_t received, uint64_t words)
{
    Received r;
    r.stopped = camera.lastReceiveEnd() == camera::ReceiveEnd::Stopped;
    r.linkFailed = !r.stopped && !camera.ok();
    camera::log::write(camera::log::Severity::Info, report.baseName);
    camera::log::write(camera::log::Severity::Info, acq::receivedLine(received));
    // The stop has done its work; the exchanges that bring the link back
    // must not be cut short by it.
    if (r.stopped)
        stopHonoured();
    // A receive that ended early leaves the rest of the camera's data
    // queued in the USB controller, where the next exchange would read it
    // as its own: the link is reset and opened again before anything else
    // goes to the camera.
    if (uint64_t(received) < words)
        recoverConnection();
    return r;
}

bool Engine::Worker::discardedForUsbErrors(Outcome &outcome)
{
    if (camera.readAndClearUsbErrors() == 0)
        return false;
    outcome.report.end = RecordingReport::End::Discarded;
    outcome.report.statusText = acq::connectionErrorText;
    outcome.statusTimeoutMs = recordingMessageMs;
    camera::log::write(camera::log::Severity::Info, acq::usbProblemLine);
    camera::log::write(camera::log::Severity::Info, acq::dataDiscardedLine);
    recoverConnection();
    return true;
}

Engine::Worker::Outcome Engine::Worker::recordStreamed(const settings::Settings &s)
{
    using End = RecordingReport::End;
    const uint32_t frames = uint32_t(s.frameCount);
    Reporting run(q, currentJob, frames, ScanPlace{});
    Outcome &outcome = run.outcome;
    RecordingReport &report = outcome.report;

    if (!camera.ok())
        return run.refuse(RecordingReport::Refusal::NoCamera, acq::cameraNotConnectedText);

    const uint32_t length = frameLength(s);
    const uint64_t words = acq::recordingWords(frames, length);
    const bool saves = savesFiles(s);
    // The folder first: frames acquired into a folder that cannot take
    // them are lost, and its disk's rate is measured there.
    if (saves) {
        if (const std::optional<std::string> problem =
                acq::folderProblem(s.basePath, fileBytesFor(s, frames, length, ScanPlace{})))
            return run.refuse(RecordingReport::Refusal::Folder, *problem);
    }
    // Memory and disk decide how long a recording may be, before
    // anything goes to the camera.
    acq::RingInputs ringInputs;
    ringInputs.recordingBytes = acq::recordingBytes(frames, length);
    ringInputs.available = acq::availableMemory();
    ringInputs.cameraBytesPerSecond =
        settings::dataBytesPerSecond(settings::frameTimingOf(s), s.bitsPerPixel, s.softRate);
    ringInputs.folder = s.basePath.empty() ? std::string(".") : s.basePath;
    WriterHook hook;
    bool waits = false;
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        waits = ringWaits;
        ringInputs.fixedRing = ringBytes;
        hook = writerHook;
    }
    ringInputs.diskBytes = fileBytesFor(s, frames, length, ScanPlace{}) -
                           (s.writeSettings ? acq::recordingFileBytes(0, length, {false, false, false, false, true},
                                                                      s.basePath.size())
                                            : 0);
    if (acq::ringNeedsDiskRate(ringInputs))
        ringInputs.diskBytesPerSecond = diskRate(ringInputs.folder);
    // The OME-TIFF's description holds every frame's number and is built
    // in memory at the end.
    if (s.writeOmeTiff && ringInputs.available) {
        const uint64_t description = acq::omeDescriptionRoom(frames, length, {});
        if (4 * description > *ringInputs.available)
            return run.refuse(RecordingReport::Refusal::Memory,
                          acq::memoryShortText(4 * description, *ringInputs.available));
    }
    const acq::RingDecision decision = acq::planRing(ringInputs);
    if (!decision.plan)
        return run.refuse(RecordingReport::Refusal::Memory, decision.refusal);
    acq::FrameRing ring(length, frames, decision.plan->initialBytes, decision.plan->maxBytes);
    if (!ring.allocated())
        return run.refuse(RecordingReport::Refusal::Memory,
                      acq::memoryShortText(decision.plan->initialBytes, ringInputs.available.value_or(0)));
    ring.setWaitWhenFull(waits);

    const acq::RecordingOptions options = recordingOptions(s, acq::GatePlacement{});
    claimBaseName(report, s.basePath, options);
    acq::RecordingFiles files(report.baseName, options);
    // The files' own lines follow the receive's, as they always have.
    std::ostringstream fileLines;
    files.open(fileLines);
    // The settings are beside the data from the first frame on.
    if (s.writeSettings)
        files.writeSettings(settings::settingsText(s), fileLines);
    files.beginStream(frames, length);
    acq::RecordingWriter writer(ring, files, length, hook);

    startSequence(s, 0);
    camera.setReceiveProgress(
        progressReporter(frames, length, ScanPlace{}, [&writer] { return writer.framesWritten(); }));
    camera::RingSink<acq::FrameRing> sink(ring);
    const camera::Received got = camera.receiveInto(int64_t(words), sink, recordingTimeoutMs(frames, frameTimeout));
    const int64_t received = got.words;
    camera.setReceiveProgress({});
    ring.finish();
    const bool ringFull = got.end == camera::ReceiveEnd::SinkFull;
    const Received ended = endReceive(report, received, words);
    const bool stopped = ended.stopped;
    const bool linkFailed = ended.linkFailed && !ringFull;
    // Every whole frame reaches its files before they are judged.
    writer.join();
    // What was written goes again: none of it passes for a recording.
    if (discardedForUsbErrors(outcome)) {
        files.removeFiles();
        return run.finish();
    }

    const size_t count = size_t(writer.framesWritten());
    report.framesReceived = count;
    report.end = ringFull  ? End::DiskBehind
                 : stopped ? End::Stopped
                 : count < frames ? (linkFailed ? End::LinkError : End::Short)
                                  : End::Complete;
    // A link that failed before a single frame arrived: empty files
    // would only pass for a recording.
    if (linkFailed && count == 0) {
        files.removeFiles();
        report.statusText = acq::shortRecordingText(0, frames, acq::ShortReason::LinkError) + " " +
                            (camera.ok() ? std::string("No file written.") : acq::cameraNotConnectedText);
        camera::log::write(camera::log::Severity::Error, report.statusText);
        return run.finish();
    }
    if (ringFull)
        camera::log::write(camera::log::Severity::Warning, acq::diskBehindText(count));

    camera::log::writeLines(camera::log::Severity::Info, fileLines.str());
    files.endStream();
    if (count == 0)
        files.dropFramelessFiles();
    camera::log::write(camera::log::Severity::Info, acq::framesReceivedText(count));
    closeFiles(files);
    publishFinalProgress(count, frames, ScanPlace{});

    if (const std::optional<acq::FrameNumberBreak> jump = writer.frameNumberBreak()) {
        report.frameNumberProblem = acq::frameNumberBreakText(*jump);
        camera::log::write(camera::log::Severity::Warning, "Frame numbers: " + report.frameNumberProblem);
        if (report.end == End::Complete && uint64_t(received) >= words)
            recoverConnection();
    }
    report.written = files.written();
    describeEnd(outcome, count, files.notWritten(), files.keptFrames(), saves);
    return run.finish();
}

void Engine::Worker::publishFinalProgress(size_t count, uint32_t frames, ScanPlace place)
{
    Progress p;
    p.job = currentJob;
    p.kind = place.steps > 0 ? JobKind::FlimScan : JobKind::Recording;
    p.framesDone = count;
    p.framesAsked = frames;
    p.step = place.step;
    p.steps = place.steps;
    p.secondsLeft = 0;
    publishProgress(p);
}

Engine::Worker::Outcome Engine::Worker::recordSequence(const settings::Settings &s, uint32_t flimShift, ScanPlace place)
{
    using End = RecordingReport::End;
    const uint32_t frames = uint32_t(s.frameCount);
    Reporting run(q, currentJob, frames, place);
    Outcome &outcome = run.outcome;
    RecordingReport &report = outcome.report;

    // Without a link nothing would arrive: no files, no name.
    if (!camera.ok())
        return run.refuse(RecordingReport::Refusal::NoCamera, acq::cameraNotConnectedText);

    const uint32_t length = frameLength(s);
    // The whole sequence lands in one buffer. It is weighed against the
    // memory the system can really give before anything goes to the
    // camera: an allocation the system cannot back gets the program
    // killed mid-stream, all frames lost, and a refused recording leaves
    // the camera as it was. The frame length is the one the settings give
    // the camera below.
    const uint64_t words = acq::recordingWords(frames, length);
    const uint64_t needed = acq::recordingBytes(frames, length);
    const std::optional<uint64_t> available = acq::availableMemory();
    if (available && !acq::recordingFits(needed, *available))
        return run.refuse(RecordingReport::Refusal::Memory, acq::memoryShortText(needed, *available));

    // The folder is checked before anything goes to the camera: frames
    // acquired into a folder that cannot take them are lost.
    const bool saves = savesFiles(s);
    if (saves) {
        if (const std::optional<std::string> problem =
                acq::folderProblem(s.basePath, fileBytesFor(s, frames, length, place)))
            return run.refuse(RecordingReport::Refusal::Folder, *problem);
    }

    const std::unique_ptr<uint32_t[]> buffer = acq::allocateRecordingBuffer(words);
    if (!buffer)
        return run.refuse(RecordingReport::Refusal::Memory, acq::memoryShortText(needed, available.value_or(0)));

    acq::GatePlacement gate;
    if (place.steps > 0) {
        gate.coarseShift = flimShift;
        gate.finePosition = place.finePosition;
        gate.flimStep = place.step;
    }
    const acq::RecordingOptions options = recordingOptions(s, gate);
    claimBaseName(report, s.basePath, options);
    acq::RecordingFiles files(report.baseName, options);
    // The files' own lines follow the receive's, as they always have.
    std::ostringstream fileLines;
    files.open(fileLines);
    if (s.writeSettings)
        files.writeSettings(place.steps > 0 ? settings::scanStepSettingsText(s, place.step, flimShift,
                                                                             place.finePosition)
                                            : settings::settingsText(s),
                            fileLines);

    startSequence(s, flimShift);
    camera.setReceiveProgress(progressReporter(frames, length, place));
    const int64_t received =
        camera.receive(int64_t(words), buffer.get(), recordingTimeoutMs(frames, frameTimeout), false);
    camera.setReceiveProgress({});
    const Received ended = endReceive(report, received, words);
    const bool stopped = ended.stopped;
    const bool linkFailed = ended.linkFailed;
    if (discardedForUsbErrors(outcome)) {
        files.removeFiles();
        return run.finish();
    }

    const acq::FrameSequence sequence(buffer.get(), received, length);
    const size_t count = sequence.count();
    report.framesReceived = count;
    report.end = stopped ? End::Stopped : count < frames ? (linkFailed ? End::LinkError : End::Short) : End::Complete;

    // A link that failed before a single frame arrived: the camera is
    // gone or unusable, and empty files would only pass for a recording.
    if (linkFailed && count == 0) {
        files.removeFiles();
        report.statusText = acq::shortRecordingText(0, frames, acq::ShortReason::LinkError) + " " +
                            (camera.ok() ? std::string("No file written.") : acq::cameraNotConnectedText);
        camera::log::write(camera::log::Severity::Error, report.statusText);
        return run.finish();
    }

    camera::log::writeLines(camera::log::Severity::Info, fileLines.str());
    if (count == 0)
        files.dropFramelessFiles();
    files.writeFrames(sequence);
    camera::log::write(camera::log::Severity::Info, acq::framesReceivedText(count));
    closeFiles(files);
    if (place.scanFiles) {
        // The step as it is on disk: the files there, whole or cut back
        // to whole frames, and the frames its sequence file holds.
        std::vector<std::string> onDisk = files.written();
        for (const acq::RecordingFiles::Kept &k : files.keptFrames())
            if (std::find(onDisk.begin(), onDisk.end(), k.path) == onDisk.end())
                onDisk.push_back(k.path);
        place.scanFiles->addStep({place.step, flimShift, place.finePosition, frames, report.baseName,
                                  onDisk, files.sequenceFramesOnDisk()},
                                 sequence);
    }

    publishFinalProgress(count, frames, place);

    // The camera numbers its frames one after the other; anything else
    // means frames lost or data out of place. The files keep everything,
    // the operator is told, and the link starts afresh.
    if (const std::optional<acq::FrameNumberBreak> jump = acq::frameNumberBreak(sequence)) {
        report.frameNumberProblem = acq::frameNumberBreakText(*jump);
        camera::log::write(camera::log::Severity::Warning, "Frame numbers: " + report.frameNumberProblem);
        if (report.end != End::Stopped && uint64_t(received) >= words)
            recoverConnection();
    }

    report.written = files.written();
    describeEnd(outcome, count, files.notWritten(), files.keptFrames(), saves);
    return run.finish();
}

} // namespace engine
