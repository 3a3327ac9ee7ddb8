/*
 * Turns the reports of a finished command into one exit status by testing causes in a fixed order
 * and returning at the first that applies. The same test for lost files serves both the verdict on
 * a single recording and the status of the whole run. Nothing here keeps state or yields
 * exitUsage; a command returns that itself.
 */
#include "exitcodes.h"

#include "recordingfiles.h"

#include <algorithm>

namespace cli {

// Fixed text, not built from ExitCode or stoppedExitCode(): a changed code must be changed here
// too.
const char *const exitCodesText = "Exit codes:\n"
                                  "  0    done\n"
                                  "  2    usage: a wrong command line, or a settings file, FX3 image or scan manifest\n"
                                  "       (analyze) that cannot be used\n"
                                  "  3    no camera found or no permission to open it (see the udev hint), or not\n"
                                  "       in the mode the command needs (fx3: boot loader; others: running firmware)\n"
                                  "  4    fewer frames or steps than asked (also a recording stopped because the disk could\n"
                                  "       not keep up), a link error, a frame-number jump, or a fine step that could not be\n"
                                  "       measured\n"
                                  "  5    an output file could not be written\n"
                                  "  130  stopped by Ctrl-C (SIGINT); the whole frames received are written\n"
                                  "  143  stopped by SIGTERM, as by Ctrl-C\n"
                                  "  129  stopped by SIGHUP, as by Ctrl-C\n";

bool outputLost(const engine::RecordingReport &report)
{
    return std::any_of(report.notWritten.begin(), report.notWritten.end(),
                       [&report](const engine::RecordingReport::NotWritten &file) {
                           // With 0 frames a missing OmeTiff is passed over but another kind still
                           // counts; from 1 frame on, every listed file does.
                           return report.framesReceived > 0 || file.kind != engine::RecordingReport::FileKind::OmeTiff;
                       });
}

bool recordingFailed(const engine::RecordingReport &report)
{
    using End = engine::RecordingReport::End;
    // Stopped is no failure here, whereas exitCode() counts it as incomplete unless a signal
    // explains it.
    return (report.end != End::Complete && report.end != End::Stopped) ||
           report.refusal != engine::RecordingReport::Refusal::None || !report.frameNumberProblem.empty() ||
           outputLost(report);
}

int stoppedExitCode(int signalNumber)
{
    return 128 + signalNumber;
}

int exitCode(const RunOutcome &outcome)
{
    using End = engine::RecordingReport::End;
    using Refusal = engine::RecordingReport::Refusal;
    if (!outcome.cameraOpened)
        return exitNoCamera;
    // Each cause has its own pass over the reports, so rank decides and not sequence: Folder in
    // step 1 and NoCamera in step 3 give 3.
    for (const engine::RecordingReport &report : outcome.reports)
        if (report.refusal == Refusal::NoCamera)
            return exitNoCamera;
    if (outcome.outputMissing)
        return exitOutput;
    for (const engine::RecordingReport &report : outcome.reports)
        if (report.refusal == Refusal::Folder)
            return exitOutput;
    for (const engine::RecordingReport &report : outcome.reports)
        if (outputLost(report))
            return exitOutput;
    if (outcome.interrupted)
        return stoppedExitCode(outcome.stopSignal);
    // A scan of 10 steps with 7 reports ends here, even if all 7 are complete.
    if (outcome.linkFailed || outcome.reports.size() < outcome.recordingsAsked)
        return exitIncomplete;
    for (const engine::RecordingReport &report : outcome.reports)
        if (report.end != End::Complete || !report.frameNumberProblem.empty())
            return exitIncomplete;
    return exitDone;
}

} // namespace cli
