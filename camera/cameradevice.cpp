#include "cameradevice.h"

#include "log.h"

#include "cameraids.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

using camera::requestType::vendorIn;
using camera::requestType::vendorOut;
namespace request = camera::request;
constexpr unsigned controlTimeoutMs = 2000;

static_assert(CameraDevice::stoppedStatus == LIBUSB_ERROR_INTERRUPTED);

void printLine(const char *text)
{
    camera::log::write(camera::log::Severity::Error, text);
}

} // namespace

CameraDevice::CameraDevice() = default;

CameraDevice::CameraDevice(uint16_t vendorId, uint16_t productId)
{
    open(vendorId, productId);
}

CameraDevice::~CameraDevice()
{
    close();
    // If the interface could not be released, close() left the handle and
    // the library open; the pool is gone either way.
    transfers.clear();
    buffers.clear();
}

void CameraDevice::printError(const char *prefix, int code) const
{
    camera::log::write(camera::log::Severity::Error, std::string(prefix) + libusb_error_name(code));
}

void CameraDevice::open(uint16_t vendorId_, uint16_t productId_)
{
    // A second open of a live connection would leak the first handle and
    // pool; give them back first.
    if (handle)
        close();

    vendorId = vendorId_;
    productId = productId_;
    stoppedReceive = false;
    shortReceive = false;

    if (!libusbInitialised) {
        std::unique_lock<std::mutex> lock(contextMutex);
        status = libusb_init(nullptr);
        if (status < 0) {
            lock.unlock();
            printError("Error initialising libusb: ", status);
            return;
        }
        libusbInitialised = true;
    }
    status = 0;

    handle = libusb_open_device_with_vid_pid(nullptr, vendorId, productId);
    if (!handle) {
        printLine("Error opening the device");
        status = 1;
        return;
    }

    status = libusb_reset_device(handle);
    if (status < 0) {
        printError("Error resetting the device: ", status);
        return;
    }

    // The camera's firmware reports its kernel-driver state on interface 1.
    status = libusb_kernel_driver_active(handle, 1);
    if (status == LIBUSB_ERROR_NOT_SUPPORTED) {
        // Platforms without kernel drivers cannot have one bound.
        status = 0;
    } else if (status < 0) {
        printError("Error checking for kernel driver: ", status);
        return;
    } else if (status == 1) {
        printLine("Error: Kernel driver active.");
        return;
    }

    status = libusb_set_configuration(handle, 1);
    if (status < 0) {
        printError("Error setting the configuration: ", status);
        return;
    }

    status = libusb_claim_interface(handle, 0);
    if (status < 0) {
        printError("Error claiming the interface: ", status);
        return;
    }
    interfaceClaimed = true;

    libusb_device *device = libusb_get_device(handle);
    inPacketSize = libusb_get_max_packet_size(device, inEndpoint);
    if (inPacketSize < 0) {
        status = inPacketSize;
        printError("Error getting IN EP packet size: ", status);
        return;
    }
    outPacketSize = libusb_get_max_packet_size(device, outEndpoint);
    if (outPacketSize < 0) {
        status = outPacketSize;
        printError("Error getting OUT EP packet size: ", status);
        return;
    }

    allocateTransfers();
}

void CameraDevice::allocateTransfers()
{
    while (transfers.size() < poolSize) {
        libusb_transfer *transfer = libusb_alloc_transfer(0);
        unsigned char *buffer = new (std::nothrow) unsigned char[transferSize];
        if (!transfer || !buffer) {
            if (transfer)
                libusb_free_transfer(transfer);
            delete[] buffer;
            printLine("Error allocating transfer.");
            status = 1;
            return;
        }
        transfers.push_back(transfer);
        buffers.push_back(buffer);
    }
}

void CameraDevice::freeTransfers()
{
    for (size_t i = 0; i < transfers.size(); ++i) {
        libusb_free_transfer(transfers[i]);
        delete[] buffers[i];
    }
    transfers.clear();
    buffers.clear();
}

void CameraDevice::close()
{
    freeTransfers();
    if (interfaceClaimed) {
        status = libusb_release_interface(handle, 0);
        if (status < 0) {
            printError("Error releasing the interface: ", status);
            // A camera that has left the bus holds no claim any more; its
            // handle must still be closed, or a re-open after replugging
            // would keep finding the dead device.
            if (status != LIBUSB_ERROR_NO_DEVICE)
                return;
        }
        interfaceClaimed = false;
    }
    if (handle) {
        libusb_close(handle);
        handle = nullptr;
    }
    if (libusbInitialised) {
        std::lock_guard<std::mutex> lock(contextMutex);
        libusb_exit(nullptr);
        libusbInitialised = false;
    }
}

int32_t CameraDevice::resetAndReopen()
{
    controlTransfer(vendorOut, request::fpgaReset, request::fpgaHold, request::fpgaResetIndex, nullptr, 0,
                    controlTimeoutMs);
    controlTransfer(vendorOut, request::streamReset, 0, 0, nullptr, 0, controlTimeoutMs);
    close();
    carryPos = carryLength = 0;
    status = 0;
    open(vendorId, productId);
    return controlTransfer(vendorOut, request::fpgaReset, request::fpgaRelease, request::fpgaResetIndex, nullptr, 0,
                           controlTimeoutMs);
}

uint32_t CameraDevice::readFx3FirmwareId()
{
    unsigned char id[request::fx3FirmwareIdLength] = {};
    controlTransfer(vendorIn, request::fx3FirmwareId, 0, 0, id, sizeof id, controlTimeoutMs);
    return camera::littleEndianWord(id);
}

uint32_t CameraDevice::readAndClearUsbErrors()
{
    // Cleared whether or not the read worked: the next reading then covers
    // only what happens from now on.
    unsigned char counters[request::usbErrorCountersLength] = {};
    controlTransfer(vendorIn, request::usbErrorCounters, 0, 0, counters, sizeof counters, controlTimeoutMs);
    controlTransfer(vendorIn, request::clearUsbErrors, 0, 0, nullptr, 0, controlTimeoutMs);
    return camera::usbErrorWord(counters);
}

std::optional<std::array<uint32_t, 3>> CameraDevice::readUsbErrorCounters()
{
    unsigned char counters[request::usbErrorCountersLength] = {};
    if (controlTransfer(vendorIn, request::usbErrorCounters, 0, 0, counters, sizeof counters, controlTimeoutMs) !=
        int32_t(sizeof counters))
        return std::nullopt;
    return std::array<uint32_t, 3>{camera::littleEndianWord(counters), camera::littleEndianWord(counters + 4),
                                   camera::littleEndianWord(counters + 8)};
}

void CameraDevice::requestStop()
{
    // The flag first: the woken receive must find it set.
    stopFlag.store(true);
    std::lock_guard<std::mutex> lock(contextMutex);
    if (libusbInitialised)
        libusb_interrupt_event_handler(nullptr);
}

void CameraDevice::clearStop()
{
    stopFlag.store(false);
}

void CameraDevice::setReceiveProgress(std::function<void(int64_t)> callback)
{
    progress = std::move(callback);
}

int32_t CameraDevice::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                      unsigned char *data, uint16_t length, uint32_t timeoutMs)
{
    int result = LIBUSB_ERROR_NO_DEVICE;
    if (handle)
        result = libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
    if (result < 0)
        printError("Error in control transfer: ", result);
    return result;
}

void CameraDevice::discardCarry()
{
    carryLength = 0;
    carryPos = 0;
}

int CameraDevice::inTransferLength() const
{
    const int64_t rest = requestedBytes - (doneBytes + inFlightBytes);
    if (rest >= transferSize)
        return transferSize;
    const int64_t packet = inPacketSize > 0 ? inPacketSize : 1;
    return static_cast<int>((rest + packet - 1) / packet * packet);
}

int CameraDevice::outTransferLength() const
{
    const int64_t rest = requestedBytes - (doneBytes + inFlightBytes);
    return rest > transferSize ? transferSize : static_cast<int>(rest);
}

bool CameraDevice::submit(libusb_transfer *transfer, unsigned char endpoint, unsigned char *buffer, int length,
                          void (*callback)(libusb_transfer *), uint32_t timeoutMs)
{
    libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer, length, callback, this, timeoutMs);
    const int result = libusb_submit_transfer(transfer);
    if (result != 0) {
        status = result;
        printError("Error submitting transfer: ", result);
        return false;
    }
    inFlightBytes += length;
    ++transfersInFlight;
    return true;
}

bool CameraDevice::submitReceive(libusb_transfer *transfer, unsigned char *poolBuffer, uint32_t timeoutMs)
{
    return submit(transfer, inEndpoint, poolBuffer, inTransferLength(), &CameraDevice::onReceiveComplete, timeoutMs);
}

bool CameraDevice::submitSend(libusb_transfer *transfer, uint32_t timeoutMs)
{
    // OUT transfers send straight from the caller's words.
    return submit(transfer, outEndpoint, userBuffer + doneBytes + inFlightBytes, outTransferLength(),
                  &CameraDevice::onSendComplete, timeoutMs);
}

CameraDevice *CameraDevice::transferReturned(libusb_transfer *transfer)
{
    auto *self = static_cast<CameraDevice *>(transfer->user_data);
    --self->transfersInFlight;
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED)
        self->status = transfer->status == LIBUSB_TRANSFER_TIMED_OUT ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_IO;
    return self;
}

bool CameraDevice::waitForTransfers(bool stoppable)
{
    bool stopped = false;
    while (inFlightBytes != 0) {
        const int result = libusb_handle_events_completed(nullptr, nullptr);
        // A stop ends the wait whatever woke it; any other wake-up without an
        // error (another thread's interrupt, a transfer of someone else's)
        // just waits on.
        if (stoppable && (stopRequested() || sinkFull)) {
            stopped = true;
            break;
        }
        if (result != 0) {
            printError("Error handling events: ", result);
            status = result;
            break;
        }
    }
    // Transfers still out (the event handling failed) would otherwise write
    // into or read from the caller's buffer after we return.
    if (transfersInFlight > 0) {
        // The cancelled transfers come back as CANCELLED; keep the code that
        // says why the wait ended.
        const int32_t reason = status;
        cancelInFlight();
        status = reason;
    }
    return stopped;
}

void CameraDevice::cancelInFlight()
{
    for (libusb_transfer *transfer : transfers)
        libusb_cancel_transfer(transfer); // NOT_FOUND for those not in flight
    // Pump events until libusb has handed every transfer back. Each call
    // returns at the latest after libusb's own wait limit, and a cancelled
    // transfer comes back promptly; give up only if event handling itself
    // keeps failing, which leaves the device unusable anyway.
    int failures = 0;
    while (transfersInFlight > 0 && failures < 100) {
        timeval tv{0, 100000};
        if (libusb_handle_events_timeout_completed(nullptr, &tv, nullptr) != 0)
            ++failures;
    }
}

int64_t CameraDevice::receive(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData)
{
    const int64_t received = receiveWords(words, buffer, timeoutMs, returnOnFirstData);
    if (received < words && !returnOnFirstData)
        shortReceive = true;
    return received;
}

int64_t CameraDevice::receiveInto(int64_t words, ReceiveSink &into, uint32_t timeoutMs)
{
    sink = &into;
    sinkFull = false;
    const int64_t received = receive(words, nullptr, timeoutMs, false);
    sink = nullptr;
    return received;
}

int64_t CameraDevice::place(const unsigned char *from, int64_t bytes)
{
    if (!sink) {
        std::memcpy(userBuffer + doneBytes, from, static_cast<size_t>(bytes));
        doneBytes += bytes;
        return bytes;
    }
    int64_t placed = 0;
    while (placed < bytes && !sinkFull) {
        const auto [to, room] = sink->room();
        if (room == 0) {
            sinkFull = true;
            break;
        }
        const size_t piece = static_cast<size_t>(std::min<int64_t>(int64_t(room), bytes - placed));
        std::memcpy(to, from + placed, piece);
        sink->filled(piece);
        placed += int64_t(piece);
        doneBytes += int64_t(piece);
    }
    return placed;
}

int64_t CameraDevice::receiveWords(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData)
{
    if (status != 0 || !handle || transfers.empty()) {
        printLine("Blocked");
        return 0;
    }
    if (!sink)
        sinkFull = false;
    doneBytes = 0;
    inFlightBytes = 0;
    requestedBytes = 4 * words;
    userBuffer = reinterpret_cast<unsigned char *>(buffer);

    for (;;) {
        if (doneBytes >= requestedBytes)
            return doneBytes / 4;
        if (stopRequested())
            return endStoppedReceive();

        const int64_t fromCarry =
            std::min<int64_t>(carryLength - carryPos, requestedBytes - doneBytes);
        if (fromCarry > 0) {
            place(carry + carryPos, fromCarry);
            carryPos += static_cast<int32_t>(fromCarry);
            if (sinkFull)
                return endStoppedReceive();
        }
        if (returnOnFirstData && doneBytes > 0)
            return doneBytes / 4;
        if (doneBytes >= requestedBytes)
            return doneBytes / 4;

        carryLength = carryPos = 0;

        for (size_t i = 0;
             i < transfers.size() && doneBytes + inFlightBytes < requestedBytes && !stopRequested() && !sinkFull;
             ++i) {
            if (!submitReceive(transfers[i], buffers[i], timeoutMs))
                break;
        }

        // Completions stop re-arming transfers once a stop is requested, so
        // the wait may also end on its own with the request unfilled.
        if (waitForTransfers(true) || ((stopRequested() || sinkFull) && doneBytes < requestedBytes))
            return endStoppedReceive();

        if (status < 0 && status != LIBUSB_ERROR_TIMEOUT) {
            printError("Error receiving data: ", status);
            return doneBytes / 4;
        }
        if (status == LIBUSB_ERROR_TIMEOUT) {
            status = 0;
            return doneBytes / 4;
        }
        if (status != 0)
            return doneBytes / 4;
    }
}

int64_t CameraDevice::endStoppedReceive()
{
    // Every transfer is back, so nothing writes into the caller's buffer any
    // more; but the camera may still be sending, and what the controller
    // holds is the rest of the stopped recording, not a reply to what comes next.
    status = stoppedStatus;
    // A full sink is no Stop of the operator's.
    stoppedReceive = !sinkFull;
    return doneBytes / 4;
}

void CameraDevice::onReceiveComplete(libusb_transfer *transfer)
{
    CameraDevice *self = transferReturned(transfer);

    self->inFlightBytes -= transfer->length;

    const int64_t n = transfer->actual_length;
    const int64_t remaining = self->requestedBytes - self->doneBytes;
    if (self->sinkFull) {
        // The receive ends with what found room; nothing after a gap.
    } else if (n < remaining) {
        self->place(transfer->buffer, n);
    } else {
        self->place(transfer->buffer, remaining);
        // Bytes beyond the request wait in the carry for the next receive.
        // Appended, never written over bytes an earlier transfer left there.
        const int64_t overflow = n - remaining;
        const int64_t room = transferSize - self->carryLength;
        const int64_t kept = std::min(overflow, room);
        if (kept > 0) {
            std::memcpy(self->carry + self->carryLength, transfer->buffer + remaining, static_cast<size_t>(kept));
            self->carryLength += static_cast<int32_t>(kept);
        }
    }

    if (self->status == 0 && self->doneBytes + self->inFlightBytes < self->requestedBytes &&
        !self->stopRequested() && !self->sinkFull)
        self->submitReceive(transfer, transfer->buffer, transfer->timeout);

    if (self->progress)
        self->progress(self->doneBytes);
}

int64_t CameraDevice::send(int64_t words, const uint32_t *buffer, uint32_t timeoutMs)
{
    if (status != 0 || !handle || transfers.empty()) {
        printLine("Blocked");
        return 0;
    }
    doneBytes = 0;
    inFlightBytes = 0;
    requestedBytes = 4 * words;
    // OUT transfers read straight from the caller's words; libusb never
    // writes into an OUT buffer.
    userBuffer = reinterpret_cast<unsigned char *>(const_cast<uint32_t *>(buffer));
    shortTransfers = 0;

    for (size_t i = 0; i < transfers.size() && doneBytes + inFlightBytes < requestedBytes; ++i) {
        if (!submitSend(transfers[i], timeoutMs))
            break;
    }

    waitForTransfers(false);

    if (shortTransfers != 0) {
        printLine("Error: Short packet(s) in outgoing transfers.");
        shortTransfers = 0;
    }
    if (status < 0)
        printError("Error sending data: ", status);
    if (status == LIBUSB_ERROR_TIMEOUT)
        status = 0;
    return doneBytes / 4;
}

void CameraDevice::onSendComplete(libusb_transfer *transfer)
{
    CameraDevice *self = transferReturned(transfer);
    if (transfer->actual_length != transfer->length)
        ++self->shortTransfers;

    self->inFlightBytes -= transfer->length;
    self->doneBytes += transfer->actual_length;

    if (self->status != 0 || self->doneBytes + self->inFlightBytes >= self->requestedBytes)
        return;
    self->submitSend(transfer, transfer->timeout);
}

int64_t CameraDevice::receiveBytes(int64_t bytes, void *buffer, uint32_t timeoutMs, bool returnOnFirstData)
{
    const int64_t words = receive(bytes / 4, static_cast<uint32_t *>(buffer), timeoutMs, returnOnFirstData);
    return words >= 0 ? words * 4 : words;
}

int64_t CameraDevice::sendBytes(int64_t bytes, const void *buffer, uint32_t timeoutMs)
{
    const int64_t words = send(bytes / 4, static_cast<const uint32_t *>(buffer), timeoutMs);
    return words >= 0 ? words * 4 : words;
}

int64_t CameraDevice::writeCommand(uint8_t target, uint32_t word, uint32_t timeoutMs)
{
    const uint32_t packet[2] = {(static_cast<uint32_t>(target) << 24) | 1u, word};
    return send(2, packet, timeoutMs);
}

void CameraDevice::printTransfer(const libusb_transfer *transfer)
{
    static const char *const states[] = {"COMPLETED", "ERROR",     "TIMED_OUT", "CANCELLED",
                                         "STALL",     "NO_DEVICE", "OVERFLOW"};
    const int state = transfer->status;
    std::ostringstream line;
    line << "Transfer: " << ((transfer->endpoint & 0x80) ? "IN" : "OUT")
         << (transfer->actual_length != transfer->length ? ", SHORT" : "") << ", requested: " << transfer->length
         << ", actual: " << transfer->actual_length
         << ", code: " << (state >= 0 && state <= 6 ? states[state] : "UNKNOWN");
    camera::log::write(camera::log::Severity::Error, line.str());
}
