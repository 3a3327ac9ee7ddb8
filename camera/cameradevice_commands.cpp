// The command operations of CameraDevice: each sends the words
// of its commandwords function, one writeCommand packet per word, and the
// queries read their replies. Results of writes are not checked: a failed or
// blocked send is reported by the link itself and the next word still goes out.
#include "cameradevice.h"
#include "commandwords.h"
#include "log.h"

#include <optional>
#include <sstream>

namespace camera {

namespace {

constexpr uint32_t commandTimeoutMs = 2000;
constexpr uint32_t replyTimeoutMs = 2000;

void sendAll(CameraDevice &device, const Commands &commands)
{
    for (const Command &command : commands)
        device.writeCommand(static_cast<uint8_t>(command.target), command.word, commandTimeoutMs);
}

// Sends the words, then awaits one reply word. On a short reply prints
// `failure` as an error and returns none; otherwise, unless quiet, reports
// `label` and the reply in lower-case hexadecimal.
std::optional<uint32_t> singleWordReply(CameraDevice &device, const Commands &commands, bool quiet,
                                        const char *failure, const char *label)
{
    sendAll(device, commands);
    uint32_t reply = 0;
    if (device.receive(1, &reply, replyTimeoutMs, false) != 1) {
        log::write(log::Severity::Error, failure);
        return std::nullopt;
    }
    if (!quiet) {
        std::ostringstream line;
        line << label << std::hex << reply;
        log::write(log::Severity::Info, line.str());
    }
    return reply;
}

// The same, with a reply that never came read as 0.
uint32_t singleWordQuery(CameraDevice &device, const Commands &commands, bool quiet, const char *failure,
                         const char *label)
{
    return singleWordReply(device, commands, quiet, failure, label).value_or(0);
}

} // namespace

void CameraDevice::sendCommands(const Commands &commands)
{
    sendAll(*this, commands);
}

// ---- readout unit ------------------------------------------------------------

void CameraDevice::setWindow(uint32_t first, uint32_t last)
{
    sendAll(*this, commandwords::setWindow(first, last));
}

void CameraDevice::setReadoutLatency(uint32_t n)
{
    sendAll(*this, commandwords::setReadoutLatency(n));
}

void CameraDevice::setReadoutPattern(uint32_t p)
{
    sendAll(*this, commandwords::setReadoutPattern(p));
}

void CameraDevice::setBitDepth(uint32_t bits)
{
    const commandwords::BitDepthChoice choice = commandwords::chooseBitDepth(bits);
    if (!choice.legal)
        log::write(log::Severity::Warning, choice.message);
    sendAll(*this, commandwords::setBitDepth(choice.accepted));
}

void CameraDevice::setBitDepthAndStrobe(uint32_t bits)
{
    setBitDepth(bits);
    readoutStrobe(3);
}

void CameraDevice::setMicroFrameCount(uint32_t n)
{
    sendAll(*this, commandwords::setMicroFrameCount(n));
}

void CameraDevice::setupSnapshot(uint32_t n)
{
    setWindow(0, 127);
    setMicroFrameCount(n);
    readoutStrobe(5);
}

void CameraDevice::setupSnapshotWindow(uint32_t n, uint32_t first, uint32_t last)
{
    setWindow(first, last);
    setMicroFrameCount(n);
    readoutStrobe(5);
}

void CameraDevice::setSequenceMode(bool on)
{
    sendAll(*this, commandwords::setSequenceMode(on));
}

void CameraDevice::setSoftFrameRate(bool on)
{
    sendAll(*this, commandwords::setSoftFrameRate(on));
}

void CameraDevice::setResetBeforeFrame(bool on)
{
    sendAll(*this, commandwords::setResetBeforeFrame(on));
}

void CameraDevice::setShiftMode(bool on)
{
    sendAll(*this, commandwords::setShiftMode(on));
}

void CameraDevice::setRollingShutter(bool on)
{
    sendAll(*this, commandwords::setRollingShutter(on));
}

void CameraDevice::setReadoutBit16()
{
    sendAll(*this, commandwords::setReadoutBit16());
}

void CameraDevice::clearReadoutBit16()
{
    sendAll(*this, commandwords::clearReadoutBit16());
}

void CameraDevice::setFrameWords(uint32_t n)
{
    sendAll(*this, commandwords::setFrameWords(n));
}

void CameraDevice::setFrameDelay(uint32_t n)
{
    sendAll(*this, commandwords::setFrameDelay(n));
}

void CameraDevice::setMicroFrameDelay(uint32_t n)
{
    sendAll(*this, commandwords::setMicroFrameDelay(n));
}

void CameraDevice::setFrameCount(uint32_t n)
{
    sendAll(*this, commandwords::setFrameCount(n));
}

void CameraDevice::readoutStrobe(uint32_t n)
{
    sendAll(*this, commandwords::readoutStrobe(n));
}

// ---- gating unit -------------------------------------------------------------

void CameraDevice::setIdleLevels(uint32_t levels)
{
    sendAll(*this, commandwords::setIdleLevels(levels));
}

void CameraDevice::selectClassicMode(bool on)
{
    sendAll(*this, commandwords::selectClassicMode(on));
}

void CameraDevice::setGateBits5to8(uint32_t n)
{
    sendAll(*this, commandwords::setGateBits5to8(n));
}

void CameraDevice::setHoldoff(uint32_t n)
{
    sendAll(*this, commandwords::setHoldoff(n));
}

void CameraDevice::setClassicTiming(uint32_t period, uint32_t repeats, uint32_t spadoffOn, uint32_t spadoffOff,
                                    uint32_t rechargeOn, uint32_t rechargeOff, uint32_t gateOn, uint32_t gateOff)
{
    sendAll(*this, commandwords::setClassicTiming(period, repeats, spadoffOn, spadoffOff, rechargeOn, rechargeOff,
                                                  gateOn, gateOff));
}

void CameraDevice::setPatternTiming(uint32_t period, uint32_t repeats, uint64_t spadoffPattern,
                                    uint64_t rechargePattern, uint64_t gatePattern)
{
    sendAll(*this,
            commandwords::setPatternTiming(period, repeats, spadoffPattern, rechargePattern, gatePattern));
}

// ---- clock unit ----------------------------------------------------------------

uint32_t CameraDevice::readClockStatus(bool quiet)
{
    return singleWordQuery(*this, commandwords::readClockStatus(), quiet, "Get Status failed", "Clk status: ");
}

uint32_t CameraDevice::fineShiftUp(uint32_t steps, bool quiet)
{
    return singleWordQuery(*this, commandwords::fineShiftUp(steps), quiet, "Get Status failed", "Shift status: ");
}

std::optional<uint32_t> CameraDevice::fineShift(bool up, uint32_t steps, bool quiet)
{
    return singleWordReply(*this, up ? commandwords::fineShiftUp(steps) : commandwords::fineShiftDown(steps), quiet,
                           "Get Status failed", "Shift status: ");
}

uint32_t CameraDevice::fineShiftDown(uint32_t steps, bool quiet)
{
    return singleWordQuery(*this, commandwords::fineShiftDown(steps), quiet, "Get Status failed",
                           "Shift status: ");
}

int32_t CameraDevice::synchronizeClock(bool useExternal)
{
    sendAll(*this, commandwords::synchronizeClockQueries());
    uint32_t reply[2] = {0, 0};
    if (receive(2, reply, replyTimeoutMs, false) != 2) {
        log::write(log::Severity::Error, "Connection error.");
        return -1;
    }
    if (useExternal) {
        std::ostringstream line;
        line << "Estimated external clock frequency: " << reply[1] / 1000.0 << "MHz. Attempting synchronisation.";
        log::write(log::Severity::Note, line.str());
    }
    selectReference(useExternal);
    readClockStatus(false);
    return 0;
}

void CameraDevice::selectReference(bool external)
{
    sendAll(*this, commandwords::selectReference(external));
}

void CameraDevice::setInternalFrequency(uint32_t index)
{
    if (const auto command = commandwords::internalFrequency(index))
        sendAll(*this, {*command});
}

// ---- identification unit ----------------------------------------------------

uint32_t CameraDevice::readSystemId(bool quiet)
{
    return singleWordQuery(*this, commandwords::readSystemId(), quiet, "Get ID failed", "System ID: ");
}

// ---- data-capture unit ------------------------------------------------------

void CameraDevice::setCaptureFallingEdge(bool falling)
{
    sendAll(*this, commandwords::setCaptureFallingEdge(falling));
}

void CameraDevice::calibrateCapture()
{
    sendAll(*this, commandwords::calibrateCapture());
}

void CameraDevice::resetCapture()
{
    sendAll(*this, commandwords::resetCapture());
}

void CameraDevice::increaseCaptureDelay()
{
    sendAll(*this, commandwords::increaseCaptureDelay());
}

void CameraDevice::decreaseCaptureDelay()
{
    sendAll(*this, commandwords::decreaseCaptureDelay());
}

// ---- multi-word exchanges ---------------------------------------------------

int64_t CameraDevice::readStatus(uint32_t reply[3])
{
    const std::vector<uint32_t> words = commandwords::statusReadWords();
    send(static_cast<int64_t>(words.size()), words.data(), commandTimeoutMs);
    return receive(commandwords::statusReplyWords, reply, replyTimeoutMs, false);
}

int64_t CameraDevice::readPhase(uint32_t samples[8])
{
    const std::vector<uint32_t> words = commandwords::phaseReadWords();
    send(static_cast<int64_t>(words.size()), words.data(), commandTimeoutMs);
    return receive(commandwords::phaseReplyWords, samples, replyTimeoutMs, false);
}

} // namespace camera
