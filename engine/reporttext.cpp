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
    return acq::shortRecordingText(0, asked, acq::ShortReason::LinkError) + " " +
           (cameraGone ? std::string(acq::cameraNotConnectedText) : std::string("No file written."));
}

OperatorText recordingText(const RecordingReport &r)
{
    using End = RecordingReport::End;
    const uint64_t count = r.framesReceived;
    const uint64_t frames = r.framesAsked;
    switch (r.end) {
    case End::Refused:
        return {r.refusal == RecordingReport::Refusal::NoCamera ? std::string(acq::cameraNotConnectedText)
                                                                : r.refusalWhy,
                lastingMs};
    case End::Discarded:
        return {acq::connectionErrorText, recordingMessageMs};
    case End::Stopped:
        // Stopped before it began: nothing was made.
        if (r.baseName.empty())
            return {acq::stoppedText(0, frames), lastingMs};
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
    // Each text ends in a full stop; what follows it joins the sentence.
    if (!r.frameNumberProblem.empty())
        text = text.substr(0, text.size() - 1) + "; " + r.frameNumberProblem + ".";
    if (!r.notWritten.empty()) {
        std::vector<acq::WriteFailure> failures;
        for (const RecordingReport::NotWritten &n : r.notWritten)
            failures.push_back({n.path, n.reason});
        text = acq::recordingStatusText(count, failures).replace(0, acq::framesReceivedText(count).size(), text);
    }
    std::vector<acq::RecordingFiles::Kept> kept;
    for (const RecordingReport::KeptFile &k : r.kept)
        kept.push_back({k.path, k.frames});
    text += acq::keptFramesText(kept, count);
    if (!r.savesFiles)
        text += std::string(" ") + acq::nothingSavedText;
    const bool clean = r.end == End::Complete && r.frameNumberProblem.empty() && r.notWritten.empty() && r.savesFiles;
    return {text, clean ? recordingMessageMs : lastingMs};
}

bool stepEndsScan(const RecordingReport &step)
{
    using End = RecordingReport::End;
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
            return {acq::flimZeroFinePerCoarseText};
        case ScanReport::Refusal::ClassicRange:
            return {acq::flimClassicRangeText(uint32_t(r.finePerCoarse), uint32_t(r.stepSize),
                                              uint32_t(r.totalSteps))};
        case ScanReport::Refusal::FrameCount:
        case ScanReport::Refusal::None:
            return {frameCountText(r.frameCount)};
        }
        break;
    case End::Stopped:
        return {acq::scanStoppedText(r.step, r.steps, r.framesKept, r.framesAsked)};
    case End::CameraGone:
        return {acq::scanEndedText(r.step, r.steps, notConnectedWhy)};
    case End::PhaseLost:
        return {acq::scanEndedText(r.step, r.steps, fineStepLostWhy)};
    case End::PhaseLimit:
        return {acq::flimLimitText};
    case End::StepFailed: {
        const std::string step = recordingText(r.lastStep).text;
        // A first step refused: the scan never began, and the refusal says why.
        if (r.lastStep.end == RecordingReport::End::Refused && r.step == 0)
            return {step};
        return {acq::scanEndedText(r.step, r.steps, step)};
    }
    }
    return {};
}

} // namespace engine
