/*
 * Turns the values of a recording's or scan's report into the sentence an operator reads, with the
 * time it stays. recordingText first returns the endings whose sentence stands alone, then builds
 * the others in steps: how the recording ended, frame number trouble, unwritten files, shortened
 * files. scanText picks a scan's closing sentence and calls recordingText for a failed step, so
 * both share their wording. The functions keep no state between calls.
 */
#include "reporttext.h"

#include "flimplan.h"
#include "recordingtexts.h"
#include "recordingfiles.h"
#include "recordingrequest.h"

#include <vector>

namespace engine {

const char *const fineStepLostText = "The camera did not answer the phase step: position unchanged.";

const char *const notConnectedWhy = "camera not connected";
const char *const fineStepLostWhy = "the camera did not answer the phase step";

std::string noFrameText(uint64_t asked, bool cameraGone)
{
    // Two sentences: the short count with 0 frames, then either the lost connection or that there
    // is no file. recordingText returns the same text for a link error without frames.
    return acquisition::shortRecordingText(0, asked, acquisition::ShortReason::LinkError) + " " +
           (cameraGone ? std::string(acquisition::cameraNotConnectedText) : std::string("No file written."));
}

OperatorText recordingText(const RecordingReport &r)
{
    using End = RecordingReport::End;
    const uint64_t count = r.framesReceived;
    const uint64_t frames = r.framesAsked;
    // Endings with nothing further to add return here; a break leads to the second switch, which
    // starts a text that the later steps extend.
    switch (r.end) {
    case End::Refused:
        return {r.refusal == RecordingReport::Refusal::NoCamera ? std::string(acquisition::cameraNotConnectedText)
                                                                : r.refusalWhy,
                lastingMs};
    case End::Discarded:
        return {acquisition::connectionErrorText, recordingMessageMs};
    case End::Stopped:
        // Stopped before it began: nothing was made.
        if (r.baseName.empty())
            return {acquisition::stoppedText(0, frames), lastingMs};
        break;
    case End::LinkError:
        if (count == 0)
            return {noFrameText(frames, r.cameraGone), lastingMs};
        break;
    default:
        break;
    }
    std::string text;
    switch (r.end) {
    case End::Stopped:
        text = acquisition::stoppedText(count, frames);
        break;
    case End::DiskBehind:
        text = acquisition::diskBehindText(count);
        break;
    case End::Short:
        text = acquisition::shortRecordingText(count, frames, acquisition::ShortReason::TimeOut);
        break;
    case End::LinkError:
        text = acquisition::shortRecordingText(count, frames, acquisition::ShortReason::LinkError);
        break;
    default:
        text = acquisition::framesReceivedText(count);
        break;
    }
    // Each text ends in a full stop; what follows it joins the sentence.
    if (!r.frameNumberProblem.empty())
        text = text.substr(0, text.size() - 1) + "; " + r.frameNumberProblem + ".";
    if (!r.notWritten.empty()) {
        std::vector<acquisition::WriteFailure> failures;
        for (const RecordingReport::NotWritten &n : r.notWritten)
            failures.push_back({n.path, n.reason});
        // Relies on the status text opening with exactly framesReceivedText(count). That many
        // characters are swapped for the text built so far, so "10 frames received." gives way to,
        // say, the stopped sentence, and the failures listed after it stay.
        text = acquisition::recordingStatusText(count, failures).replace(0, acquisition::framesReceivedText(count).size(), text);
    }
    std::vector<acquisition::RecordingFiles::Kept> kept;
    for (const RecordingReport::KeptFile &k : r.kept)
        kept.push_back({k.path, k.frames});
    text += acquisition::keptFramesText(kept, count);
    if (!r.savesFiles)
        text += std::string(" ") + acquisition::nothingSavedText;
    // savesFiles is part of the test, so a complete run that saved nothing keeps its text until
    // the next one.
    const bool clean = r.end == End::Complete && r.frameNumberProblem.empty() && r.notWritten.empty() && r.savesFiles;
    return {text, clean ? recordingMessageMs : lastingMs};
}

bool stepEndsScan(const RecordingReport &step)
{
    using End = RecordingReport::End;
    // A short, disk-behind or link-error step counts only when a file was not written.
    return step.end == End::Stopped || step.end == End::Refused || !step.notWritten.empty();
}

OperatorText scanText(const ScanReport &r)
{
    using End = ScanReport::End;
    switch (r.end) {
    case End::Complete:
        return {};
    case End::NotStarted:
        switch (r.refusal) {
        case ScanReport::Refusal::ZeroFinePerCoarse:
            return {acquisition::flimZeroFinePerCoarseText};
        case ScanReport::Refusal::ClassicRange:
            return {acquisition::flimClassicRangeText(uint32_t(r.finePerCoarse), uint32_t(r.stepSize),
                                              uint32_t(r.totalSteps))};
        case ScanReport::Refusal::FrameCount:
        case ScanReport::Refusal::None:
            return {frameCountText(r.frameCount)};
        }
        break;
    case End::Stopped:
        return {acquisition::scanStoppedText(r.step, r.steps, r.framesKept, r.framesAsked)};
    case End::CameraGone:
        return {acquisition::scanEndedText(r.step, r.steps, notConnectedWhy)};
    case End::PhaseLost:
        return {acquisition::scanEndedText(r.step, r.steps, fineStepLostWhy)};
    case End::PhaseLimit:
        return {acquisition::flimLimitText};
    case End::StepFailed: {
        // Only the step's text is taken, not its timeout: the scan's closing text stays, even
        // where the step's own would go after 3000 ms.
        const std::string step = recordingText(r.lastStep).text;
        // A first step refused: the scan never began, and the refusal says why.
        if (r.lastStep.end == RecordingReport::End::Refused && r.step == 0)
            return {step};
        return {acquisition::scanEndedText(r.step, r.steps, step)};
    }
    }
    return {};
}

} // namespace engine
