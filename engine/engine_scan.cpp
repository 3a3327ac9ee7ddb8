// The engine's FLIM scans: one recording per gate position, the scan's
// manifest and stack.
#include "engineworker.h"

namespace engine {

void Engine::Worker::flimScan(const settings::Settings &s, JobId jobId)
{
    using End = ScanReport::End;
    // However it ends, the scan's report goes out last, after the manifest
    // (FinishScan below) and the steps' reports; the job is Failed unless
    // the scan comes to its end or is stopped.
    struct Reported {
        Worker &worker;
        ScanReport report;
        ~Reported()
        {
            worker.endAs(report.end == End::Complete  ? JobState::Done
                         : report.end == End::Stopped ? JobState::Stopped
                                                      : JobState::Failed);
            emit worker.q.scanEnded(report);
        }
        void end(End how, uint32_t at)
        {
            report.end = how;
            report.step = at;
        }
    } scan{*this, {}};
    ScanReport &report = scan.report;
    report.job = currentJob;
    report.finePerCoarse = s.finePerCoarse;
    report.stepSize = s.stepSize;
    report.totalSteps = s.totalSteps;
    report.frameCount = s.frameCount;
    report.framesAsked = uint64_t(std::max(s.frameCount, 0));

    const uint32_t totalSteps = uint32_t(std::max(s.totalSteps, 0));
    const std::optional<acquisition::FlimPlan> plan =
        acquisition::flimPlan(uint32_t(s.finePerCoarse), uint32_t(s.stepSize), totalSteps);
    if (!plan) {
        report.refusal = ScanReport::Refusal::ZeroFinePerCoarse;
        scan.end(End::NotStarted, 0);
        return;
    }
    // Classic timing has no pattern to rotate: steps beyond the first
    // coarse step would repeat the phases of the first ones.
    if (s.gateMode == settings::classicMode && !plan->steps.empty() && plan->steps.back().coarseShift > 0) {
        report.refusal = ScanReport::Refusal::ClassicRange;
        scan.end(End::NotStarted, 0);
        return;
    }
    if (!recordingRequest(s).request) {
        report.refusal = ScanReport::Refusal::FrameCount;
        scan.end(End::NotStarted, 0);
        return;
    }

    // A link that an earlier operation left blocked, or with data of an
    // exchange that gave up waiting, is opened again first.
    if (!camera.ok() || camera.hadShortReceive())
        recoverConnection();
    const uint32_t steps = uint32_t(plan->steps.size());
    report.steps = steps;
    if (!camera.ok() && steps > 0) {
        scan.end(End::CameraGone, 0);
        return;
    }
    // Selecting the reference restarts the clock manager at phase zero; the
    // scan starts half a coarse step below it.
    selectReference(s.useExt);
    camera.fineShiftDown(plan->initialDown, true);
    phaseFromReset.reset();

    acquisition::FlimScanSetup scanSetup;
    scanSetup.finePerCoarse = uint32_t(s.finePerCoarse);
    scanSetup.stepSize = uint32_t(s.stepSize);
    scanSetup.totalSteps = steps;
    scanSetup.coarseStart = uint32_t(std::max(s.coarseStart, 0));
    scanSetup.writeStack = s.writeOmeTiff;
    scanSetup.settings = settings::acquisitionValues(s, settings::GatePlacement{});
    scanSetup.calibrationFile = s.flimCalibration;
    if (s.finePerCoarseMeasured > 0)
        scanSetup.finePerCoarseMeasured =
            acquisition::FineStepMeasurement{uint32_t(s.finePerCoarseMeasured), s.finePerCoarseMeasuredAt};
    acquisition::FlimScanFiles scanFiles(scanSetup);
    // Whatever ends the scan, the steps taken are one data set, and
    // whoever shows results learns where its manifest is.
    struct FinishScan {
        Worker &worker;
        acquisition::FlimScanFiles &files;
        ScanReport &report;
        ~FinishScan() { report.manifest = worker.finishScan(files); }
    } finishScan{*this, scanFiles, report};

    for (uint32_t k = 0; k < steps; ++k) {
        if (stoppedBeforeStart(jobId)) {
            scan.end(End::Stopped, k);
            return;
        }
        const acquisition::FlimStep &step = plan->steps[k];
        std::optional<uint32_t> reply;
        if (!camera.ok()) {
            // An earlier step lost the link (a stall, the camera off the
            // bus); each step tries to open it again, so that one lost
            // recording does not cost the rest of the scan. The camera's
            // phase is not to be trusted then: moves sent meanwhile were
            // lost, and a camera that was unplugged has restarted. The step
            // goes to its phase from the reset phase, as the scan began.
            recoverConnection();
            if (!camera.ok()) {
                // The camera stays away: the steps to come would all be empty.
                scan.end(End::CameraGone, k);
                return;
            }
            selectReference(s.useExt);
            camera.fineShiftDown(plan->initialDown, true);
            reply = camera.fineShift(true, step.target, true);
        } else {
            // A move by 0 steps still goes out: its reply tells whether the
            // phase shifter sits at its limit.
            reply = camera.fineShift(step.up, step.moveSteps, true);
        }
        // Where the phase is now, for whoever moves it next.
        phaseFromReset.reset();
        if (reply && acquisition::fineStepAccepted(*reply))
            phaseFromReset = int(step.target) - int(plan->initialDown);
        // A lost reply leaves the phase unknown: a recording now could be
        // taken at the previous step's phase under this step's name.
        if (!reply) {
            scan.end(End::PhaseLost, k);
            return;
        }
        if (!acquisition::fineStepAccepted(*reply)) {
            scan.end(End::PhaseLimit, k);
            return;
        }
        settings::GatePlacement gate;
        gate.coarseShift = step.coarseShift;
        gate.finePosition = step.target;
        gate.flimStep = k;
        // The same request for every step, but for the gate's place; the
        // frames were checked above.
        RecordingRequest request = *recordingRequest(s, gate).request;
        request.ring = ringPolicy();
        const Outcome outcome = recordInto(s, request, step.coarseShift, ScanPlace{k, steps, step.target, &scanFiles});
        if (outcome.stopped()) {
            report.framesKept = outcome.report.framesReceived;
            scan.end(End::Stopped, k);
            return;
        }
        // A step refused, or whose files did not all reach the disk (a disk
        // that filled), is not complete, and the steps after it would go
        // the same way.
        if (stepEndsScan(outcome.report)) {
            report.lastStep = outcome.report;
            scan.end(End::StepFailed, k);
            return;
        }
    }
    scan.end(End::Complete, steps);
}

std::string Engine::Worker::finishScan(acquisition::FlimScanFiles &files)
{
    std::ostringstream lines;
    files.finish(lines);
    camera::log::writeLines(camera::log::Severity::Info, lines.str());
    if (!files.manifestFile().empty())
        emit q.flimScanDone(QString::fromStdString(files.manifestFile()));
    return files.manifestFile();
}

} // namespace engine
