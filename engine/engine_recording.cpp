// The engine's recordings: one procedure for a recording of its own and for
// each step of a FLIM scan (receive into the ring while the writer takes the
// frames to disk, judge the end, finish the files), with its progress.
#include "engineworker.h"

namespace engine {

void Engine::Worker::record(const settings::Settings &s, JobId jobId)
{
    // After a stall or with the camera plugged in again, the link is opened
    // afresh; a blocked one would give nothing but an empty recording.
    // So it is after an exchange that got less than it asked for: what
    // the camera sent too late waits in the USB controller and would be
    // read as the start of this recording.
    if (!camera.ok() || camera.hadShortReceive())
        recoverConnection();
    Reporting run(q, currentJob, uint32_t(std::max(s.frameCount, 0)), ScanPlace{});
    if (stoppedBeforeStart(jobId)) {
        endAs(JobState::Stopped);
        run.outcome.report.end = RecordingReport::End::Stopped;
        run.finish();
        return;
    }
    RequestCheck check = recordingRequest(s);
    if (!check.request) {
        endAs(JobState::Failed);
        run.refuse(RecordingReport::Refusal::FrameCount, frameCountText(s.frameCount));
        return;
    }
    check.request->ring = ringPolicy();
    const Outcome outcome = recordInto(s, *check.request, 0, ScanPlace{});
    using End = RecordingReport::End;
    endAs(outcome.report.end == End::Complete  ? JobState::Done
          : outcome.report.end == End::Stopped ? JobState::Stopped
                                               : JobState::Failed);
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

void Engine::Worker::claimBaseName(RecordingReport &report, const std::string &folder,
                                   const acquisition::RecordingOptions &options)
{
    Clock now;
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        now = clock;
    }
    const acquisition::ClaimedBaseName claimed =
        acquisition::claimBaseName(folder, now ? now() : acquisition::localTimeNow(), options);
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

void Engine::Worker::reportFiles(RecordingReport &report, const acquisition::RecordingFiles &files)
{
    using Kind = RecordingReport::FileKind;
    const std::string &base = report.baseName;
    const auto kindOf = [&base](const std::string &path) {
        return path == acquisition::headersFileName(base)    ? Kind::Headers
               : path == acquisition::settingsFileName(base) ? Kind::Settings
               : path == acquisition::omeTiffFileName(base)  ? Kind::OmeTiff
                                                     : Kind::Sequence;
    };
    for (const std::string &path : files.written())
        report.written.push_back({kindOf(path), path});
    for (const acquisition::WriteFailure &failure : files.notWritten())
        report.notWritten.push_back({kindOf(failure.path), failure.path, failure.reason});
    for (const acquisition::RecordingFiles::Kept &k : files.keptFrames())
        report.kept.push_back({k.path, k.frames});
}

uint64_t Engine::Worker::fileBytesFor(const RecordingRequest &request, uint32_t length, ScanPlace place)
{
    uint64_t fileBytes = acquisition::recordingFileBytes(request.frames, length, request.files, request.folder.size());
    if (request.files.writeOmeTiff)
        fileBytes += acquisition::omeTiffFileBytes(request.frames, length);
    if (place.steps > 0 && place.step == 0)
        fileBytes += acquisition::flimScanFileBytes(place.steps, request.files.writeOmeTiff);
    return fileBytes;
}

Engine::WriterHook Engine::Worker::writerHookNow()
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    return writerHook;
}

RingPolicy Engine::Worker::ringPolicy()
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    return RingPolicy{ringBytes, ringWaits};
}

std::optional<double> Engine::Worker::diskRate(const std::string &folder)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    const auto known = diskRates.find(folder);
    if (known != diskRates.end())
        return known->second;
    const std::optional<double> rate = acquisition::measureWriteRate(folder);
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

void Engine::Worker::endReceive(const RecordingReport &report, camera::ReceiveEnd end, int64_t received,
                                uint64_t words)
{
    camera::log::write(camera::log::Severity::Info, report.baseName);
    camera::log::write(camera::log::Severity::Info, acquisition::receivedLine(received));
    // The stop has done its work; the exchanges that bring the link back
    // must not be cut short by it.
    if (end == camera::ReceiveEnd::Stopped)
        stopHonoured();
    // A receive that ended early leaves the rest of the camera's data
    // queued in the USB controller, where the next exchange would read it
    // as its own: the link is reset and opened again before anything else
    // goes to the camera.
    if (uint64_t(received) < words)
        recoverConnection();
}

bool Engine::Worker::discardedForUsbErrors(Outcome &outcome)
{
    if (camera.readAndClearUsbErrors() == 0)
        return false;
    outcome.report.end = RecordingReport::End::Discarded;
    camera::log::write(camera::log::Severity::Info, acquisition::usbProblemLine);
    camera::log::write(camera::log::Severity::Info, acquisition::dataDiscardedLine);
    recoverConnection();
    return true;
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

Engine::Worker::Outcome Engine::Worker::recordInto(const settings::Settings &s, const RecordingRequest &request,
                                                   uint32_t flimShift, ScanPlace place)
{
    using End = RecordingReport::End;
    const uint32_t frames = request.frames;
    Reporting run(q, currentJob, frames, place);
    Outcome &outcome = run.outcome;
    RecordingReport &report = outcome.report;

    // Without a link nothing would arrive: no files, no name.
    if (!camera.ok())
        return run.refuse(RecordingReport::Refusal::NoCamera, acquisition::cameraNotConnectedText);

    const uint32_t length = frameLength(s);
    const uint64_t words = acquisition::recordingWords(frames, length);
    const bool saves = request.savesFiles();
    report.savesFiles = saves;
    const uint64_t fileBytes = fileBytesFor(request, length, place);
    // The folder first: frames acquired into a folder that cannot take
    // them are lost, and its disk's rate is measured there.
    if (saves) {
        if (const std::optional<std::string> problem = acquisition::folderProblem(request.folder, fileBytes))
            return run.refuse(RecordingReport::Refusal::Folder, *problem);
    }
    // Memory and disk decide how long a recording may be, before anything
    // goes to the camera: an allocation the system cannot back gets the
    // program killed mid-stream, all frames lost, and a refused recording
    // leaves the camera as it was.
    acquisition::RingInputs ringInputs;
    ringInputs.recordingBytes = acquisition::recordingBytes(frames, length);
    ringInputs.available = acquisition::availableMemory();
    ringInputs.cameraBytesPerSecond =
        settings::dataBytesPerSecond(settings::frameTimingOf(s), s.bitsPerPixel, s.softRate);
    ringInputs.folder = request.folder.empty() ? std::string(".") : request.folder;
    ringInputs.fixedRing = request.ring.fixedBytes;
    // What goes to disk while the frames arrive: everything but the
    // settings copy, written before the first frame.
    acquisition::RecordingOptions settingsCopy;
    settingsCopy.writeSettings = request.files.writeSettings;
    ringInputs.diskBytes = fileBytes - acquisition::recordingFileBytes(0, length, settingsCopy, request.folder.size());
    if (acquisition::ringNeedsDiskRate(ringInputs))
        ringInputs.diskBytesPerSecond = diskRate(ringInputs.folder);
    // The OME-TIFF's description holds every frame's number and is built
    // in memory at the end.
    if (request.files.writeOmeTiff && ringInputs.available) {
        const uint64_t description = acquisition::omeDescriptionRoom(frames, length, {});
        if (4 * description > *ringInputs.available)
            return run.refuse(RecordingReport::Refusal::Memory,
                              acquisition::memoryShortText(4 * description, *ringInputs.available));
    }
    const acquisition::RingDecision decision = acquisition::planRing(ringInputs);
    if (!decision.plan)
        return run.refuse(RecordingReport::Refusal::Memory, decision.refusal);
    acquisition::FrameRing ring(length, frames, decision.plan->initialBytes, decision.plan->maxBytes);
    if (!ring.allocated())
        return run.refuse(RecordingReport::Refusal::Memory,
                          acquisition::memoryShortText(decision.plan->initialBytes, ringInputs.available.value_or(0)));
    ring.setWaitWhenFull(request.ring.waitsForWriter);

    claimBaseName(report, request.folder, request.files);
    acquisition::RecordingFiles files(report.baseName, request.files);
    // The files' own lines follow the receive's, as they always have.
    std::ostringstream fileLines;
    files.open(fileLines);
    // The settings are beside the data from the first frame on.
    if (request.files.writeSettings)
        files.writeSettings(request.settingsText, fileLines);
    files.beginStream(frames, length);
    // A scan's step sums its frames for the gate stack as they are written.
    std::vector<uint64_t> stepSum;
    acquisition::RecordingWriter::AfterRun sumFrames;
    if (place.scanFiles && request.files.writeOmeTiff) {
        stepSum.assign(acquisition::framePixels, 0);
        sumFrames = [&stepSum](const acquisition::FrameSequence &run) { acquisition::addFramePixels(run, stepSum); };
    }
    acquisition::RecordingWriter writer(ring, files, length, writerHookNow(), std::move(sumFrames));

    startSequence(s, flimShift);
    camera.setReceiveProgress(
        progressReporter(frames, length, place, [&writer] { return writer.framesWritten(); }));
    camera::RingSink<acquisition::FrameRing> sink(ring);
    const camera::Received got = camera.receiveInto(int64_t(words), sink, recordingTimeoutMs(frames, frameTimeout));
    const int64_t received = got.words;
    camera.setReceiveProgress({});
    ring.finish();
    endReceive(report, got.end, received, words);
    // Every whole frame reaches its files before they are judged.
    writer.join();
    // What was written goes again: none of it passes for a recording.
    if (discardedForUsbErrors(outcome)) {
        files.removeFiles();
        return run.finish();
    }

    const size_t count = size_t(writer.framesWritten());
    report.framesReceived = count;
    report.end = recordingEnd(got.end, count, frames);
    // A link that failed before a single frame arrived: the camera is gone
    // or unusable, and empty files would only pass for a recording.
    if (report.end == End::LinkError && count == 0) {
        files.removeFiles();
        report.cameraGone = !camera.ok();
        camera::log::write(camera::log::Severity::Error, noFrameText(frames, report.cameraGone));
        return run.finish();
    }
    if (report.end == End::DiskBehind)
        camera::log::write(camera::log::Severity::Warning, acquisition::diskBehindText(count));

    camera::log::writeLines(camera::log::Severity::Info, fileLines.str());
    files.endStream();
    if (count == 0)
        files.dropFramelessFiles();
    camera::log::write(camera::log::Severity::Info, acquisition::framesReceivedText(count));
    closeFiles(files);
    if (place.scanFiles) {
        // The step as it is on disk: the files there, whole or cut back to
        // whole frames, and the frames its sequence file holds.
        std::vector<std::string> onDisk = files.written();
        for (const acquisition::RecordingFiles::Kept &k : files.keptFrames())
            if (std::find(onDisk.begin(), onDisk.end(), k.path) == onDisk.end())
                onDisk.push_back(k.path);
        place.scanFiles->addStep({place.step, flimShift, place.finePosition, frames, report.baseName, onDisk,
                                  files.sequenceFramesOnDisk()},
                                 stepSum, count);
    }
    publishFinalProgress(count, frames, place);

    // The camera numbers its frames one after the other; anything else
    // means frames lost or data out of place. The files keep everything,
    // the operator is told, and the link starts afresh.
    if (const std::optional<acquisition::FrameNumberBreak> jump = writer.frameNumberBreak()) {
        report.frameNumberProblem = acquisition::frameNumberBreakText(*jump);
        camera::log::write(camera::log::Severity::Warning, "Frame numbers: " + report.frameNumberProblem);
        if (report.end == End::Complete && uint64_t(received) >= words)
            recoverConnection();
    }
    reportFiles(report, files);
    return run.finish();
}


} // namespace engine
