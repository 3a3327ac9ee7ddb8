// The engine's camera link: opening it and bringing it back after trouble,
// the status and the phase, the clock manager's reference and fine steps,
// and the data-capture calibration.
#include "engineworker.h"

namespace engine {

void Engine::Worker::connectCamera()
{
    camera.open(camera::vendorId, camera::productId);
    if (camera.ok()) {
        refreshDeviceInfo();
    } else {
        endAs(JobState::Failed);
        emit q.connected(false);
    }
}

void Engine::Worker::recoverConnection()
{
    // A camera that was reset, or unplugged and plugged in again, may have
    // restarted its clock manager: its phase is not known until a
    // reference is selected.
    phaseFromReset.reset();
    camera.resetAndReopen();
    if (camera.ok())
        refreshDeviceInfo();
}

void Engine::Worker::readStatus(bool verbose)
{
    uint32_t reply[camera::commandwords::statusReplyWords] = {};
    if (camera.readStatus(reply) != camera::commandwords::statusReplyWords) {
        camera::log::write(camera::log::Severity::Error, "Read status error.");
        return;
    }
    if (verbose)
        camera::log::writeLines(camera::log::Severity::Info, acquisition::verboseStatusLines(reply[0], reply[1]));
    StatusReport report;
    report.job = currentJob;
    report.reading = StatusReading{reply[0], reply[1], reply[2]};
    report.phaseAverage = readPhase();
    emit q.statusReported(report);
}

void Engine::Worker::readUsbErrors()
{
    const auto counters = camera.readUsbErrorCounters();
    const std::array<uint32_t, 3> c = counters.value_or(std::array<uint32_t, 3>{});
    emit q.usbErrorsRead(c[0], c[1], c[2], counters.has_value());
}

void Engine::Worker::selectInternalFrequency(int index)
{
    camera.setInternalFrequency(uint32_t(index));
    readStatus(false);
}

void Engine::Worker::selectReference(bool external)
{
    camera.selectReference(external);
    phaseFromReset = 0;
    readStatus(true);
}

void Engine::Worker::fineShift(bool up)
{
    // A reply that never came is no step taken: the position stays.
    const std::optional<uint32_t> reply = camera.fineShift(up, 1, true);
    notePhaseMove(reply, up ? 1 : -1);
    emit q.fineShifted(up, reply && acquisition::fineStepAccepted(*reply), reply.has_value());
    readStatus(false);
}

void Engine::Worker::calibrateFineStep()
{
    FineStepCalibration result;
    if (!camera.ok() || camera.hadShortReceive())
        recoverConnection();
    if (!camera.ok()) {
        result.problem = notConnectedWhy;
        emit q.fineStepCalibrated(result);
        return;
    }
    // Two coarse steps of the largest fine-step count a clock manager of
    // this kind has, and the steps after the wrap: within the phase
    // shifter's range from its middle. Where the range ends first, the
    // other direction is tried from the starting point.
    constexpr int maxSteps = 250;
    const auto readOnce = [this](std::vector<double> &readings) {
        uint32_t samples[camera::commandwords::phaseReplyWords] = {};
        if (camera.readPhase(samples) != camera::commandwords::phaseReplyWords)
            return false;
        readings.push_back(acquisition::tdcAverage(samples));
        return true;
    };
    std::string why;
    bool limitMet = false;
    for (const bool up : {true, false}) {
        std::vector<double> readings;
        if (!readOnce(readings)) {
            why = "the camera did not answer the phase reading";
            break;
        }
        int taken = 0;
        bool atLimit = false;
        while (taken < maxSteps && !acquisition::fineStepSearchDone(readings)) {
            const std::optional<uint32_t> reply = camera.fineShift(up, 1, true);
            if (!reply) {
                phaseFromReset.reset();
                why = fineStepLostWhy;
                break;
            }
            if (!acquisition::fineStepAccepted(*reply)) {
                atLimit = true;
                break;
            }
            ++taken;
            if (!readOnce(readings)) {
                why = "the camera did not answer the phase reading";
                break;
            }
        }
        // Back to where the operator had it.
        if (taken > 0 && !camera.fineShift(!up, uint32_t(taken), true)) {
            phaseFromReset.reset();
            if (why.empty())
                why = fineStepLostWhy;
        }
        result.steps += taken;
        if (!why.empty())
            break;
        const acquisition::FineStepSearch found = acquisition::searchFineStep(readings);
        if (found.finePerCoarse && !atLimit) {
            result.measured = true;
            result.exact = *found.finePerCoarse;
            result.finePerCoarse = int(std::lround(result.exact));
            break;
        }
        if (!atLimit) {
            why = acquisition::fineStepProblemText(found.problem);
            break;
        }
        // The range ended this way: the other way, from the start.
        why.clear();
        limitMet = true;
    }
    if (!result.measured)
        result.problem = why.empty() && limitMet ? "the phase shifter reached the end of its range" : why;
    emit q.fineStepCalibrated(result);
    readStatus(false);
}

void Engine::Worker::capture(CaptureAction action)
{
    switch (action) {
    case CaptureAction::RisingEdge:
        camera.setCaptureFallingEdge(false);
        break;
    case CaptureAction::FallingEdge:
        camera.setCaptureFallingEdge(true);
        break;
    case CaptureAction::Calibrate:
        camera.calibrateCapture();
        break;
    case CaptureAction::Reset:
        camera.resetCapture();
        break;
    case CaptureAction::Increase:
        camera.increaseCaptureDelay();
        break;
    case CaptureAction::Decrease:
        camera.decreaseCaptureDelay();
        break;
    }
}

void Engine::Worker::notePhaseMove(const std::optional<uint32_t> &reply, int steps)
{
    if (!reply)
        phaseFromReset.reset();
    else if (phaseFromReset && acquisition::fineStepAccepted(*reply))
        *phaseFromReset += steps;
}

void Engine::Worker::refreshDeviceInfo()
{
    readFirmwareIds();
    readStatus(false);
    emit q.connected(true);
}

void Engine::Worker::readFirmwareIds()
{
    // A failed request shows 0, never whatever the buffer held before.
    const uint32_t fx3Id = camera.readFx3FirmwareId();
    camera.sendCommands(camera::commandwords::readSystemId());
    uint32_t fpgaId = 0;
    if (camera.receive(1, &fpgaId, exchangeTimeoutMs) != 1) {
        camera::log::write(camera::log::Severity::Error, "Read timestamp error.");
        emit q.firmwareIds(fx3Id, 0, false);
        return;
    }
    emit q.firmwareIds(fx3Id, fpgaId, true);
}

std::optional<double> Engine::Worker::readPhase()
{
    uint32_t samples[camera::commandwords::phaseReplyWords] = {};
    if (camera.readPhase(samples) != camera::commandwords::phaseReplyWords) {
        camera::log::write(camera::log::Severity::Error, "Read phase error.");
        return std::nullopt;
    }
    return acquisition::tdcAverage(samples);
}

} // namespace engine
