#include "usblink.h"

#include "cameraids.h"
#include "log.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>

namespace camera {

namespace {

using requestType::vendorOut;
constexpr unsigned controlTimeoutMs = 2000;

void printLine(const char *text)
{
    log::write(log::Severity::Error, text);
}

int rank(ReceiveEnd end)
{
    // In the order of ReceiveEnd: Complete, TimedOut, Stopped, SinkFull, Failed, Blocked.
    static constexpr int ranks[] = {0, 1, 3, 4, 2, 2};
    return ranks[static_cast<int>(end)];
}

} // namespace

void UsbLink::TransferDeleter::operator()(libusb_transfer *transfer) const
{
    libusb_free_transfer(transfer);
}

UsbLink::UsbLink() = default;

UsbLink::~UsbLink()
{
    close();
    // If the interface could not be released, close() left the handle open;
    // the context cannot go before it.
    pool.clear();
    if (handle) {
        libusb_close(handle);
        handle = nullptr;
    }
    libusb_context *made = nullptr;
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        std::swap(made, ctx);
    }
    if (made)
        libusb_exit(made);
}

void UsbLink::printError(const char *prefix, int code) const
{
    log::write(log::Severity::Error, std::string(prefix) + libusb_error_name(code));
}

void UsbLink::fail(int code)
{
    linkStatus = LinkStatus::Failed;
    errorCode = code;
}

void UsbLink::noteEnd(ReceiveEnd end)
{
    if (rank(end) > rank(receiveEnd))
        receiveEnd = end;
}

void UsbLink::open(uint16_t vendorId_, uint16_t productId_)
{
    // A second open of a live connection would leak the first handle and
    // pool; give them back first.
    if (handle)
        close();

    vendorId = vendorId_;
    productId = productId_;
    linkStatus = LinkStatus::NotOpen;
    errorCode = 0;
    receiveEnd = ReceiveEnd::Complete;
    shortSinceOpen = false;

    if (!ctx) {
        libusb_context *made = nullptr;
        const int result = libusb_init(&made);
        if (result < 0) {
            printError("Error initialising libusb: ", result);
            fail(result);
            return;
        }
        std::lock_guard<std::mutex> lock(contextMutex);
        ctx = made;
    }

    handle = libusb_open_device_with_vid_pid(ctx, vendorId, productId);
    if (!handle) {
        printLine("Error opening the device");
        return;
    }

    int result = libusb_reset_device(handle);
    if (result < 0) {
        printError("Error resetting the device: ", result);
        fail(result);
        return;
    }

    // The camera's firmware reports its kernel-driver state on interface 1.
    result = libusb_kernel_driver_active(handle, 1);
    if (result == LIBUSB_ERROR_NOT_SUPPORTED) {
        // Platforms without kernel drivers cannot have one bound.
    } else if (result < 0) {
        printError("Error checking for kernel driver: ", result);
        fail(result);
        return;
    } else if (result == 1) {
        printLine("Error: Kernel driver active.");
        return;
    }

    result = libusb_set_configuration(handle, 1);
    if (result < 0) {
        printError("Error setting the configuration: ", result);
        fail(result);
        return;
    }

    result = libusb_claim_interface(handle, 0);
    if (result < 0) {
        printError("Error claiming the interface: ", result);
        fail(result);
        return;
    }
    interfaceClaimed = true;

    libusb_device *device = libusb_get_device(handle);
    inPacketSize = libusb_get_max_packet_size(device, inEndpoint);
    if (inPacketSize < 0) {
        printError("Error getting IN EP packet size: ", inPacketSize);
        fail(inPacketSize);
        return;
    }
    outPacketSize = libusb_get_max_packet_size(device, outEndpoint);
    if (outPacketSize < 0) {
        printError("Error getting OUT EP packet size: ", outPacketSize);
        fail(outPacketSize);
        return;
    }

    if (allocateTransfers())
        linkStatus = LinkStatus::Open;
}

bool UsbLink::allocateTransfers()
{
    while (pool.size() < poolSize) {
        PoolTransfer entry;
        entry.transfer.reset(libusb_alloc_transfer(0));
        try {
            entry.buffer = std::make_unique<unsigned char[]>(transferSize);
        } catch (const std::bad_alloc &) {
        }
        if (!entry.transfer || !entry.buffer) {
            printLine("Error allocating transfer.");
            return false;
        }
        pool.push_back(std::move(entry));
    }
    return true;
}

void UsbLink::close()
{
    // Every operation has reaped its transfers before it returned: libusb
    // holds none of the pool now.
    pool.clear();
    bool released = true;
    if (interfaceClaimed) {
        const int result = libusb_release_interface(handle, 0);
        if (result < 0) {
            printError("Error releasing the interface: ", result);
            fail(result);
            released = false;
            // A camera that has left the bus holds no claim any more; its
            // handle must still be closed, or a re-open after replugging
            // would keep finding the dead device.
            if (result != LIBUSB_ERROR_NO_DEVICE)
                return;
        }
        interfaceClaimed = false;
    }
    if (handle) {
        libusb_close(handle);
        handle = nullptr;
    }
    if (released) {
        linkStatus = LinkStatus::NotOpen;
        errorCode = 0;
    }
}

int32_t UsbLink::resetAndReopen()
{
    controlTransfer(vendorOut, request::fpgaReset, request::fpgaHold, request::fpgaResetIndex, nullptr, 0,
                    controlTimeoutMs);
    controlTransfer(vendorOut, request::streamReset, 0, 0, nullptr, 0, controlTimeoutMs);
    close();
    carryPos = carryLength = 0;
    open(vendorId, productId);
    return controlTransfer(vendorOut, request::fpgaReset, request::fpgaRelease, request::fpgaResetIndex, nullptr, 0,
                           controlTimeoutMs);
}

void UsbLink::requestStop()
{
    // The flag first: the woken receive must find it set.
    stopFlag.store(true);
    std::lock_guard<std::mutex> lock(contextMutex);
    if (ctx)
        libusb_interrupt_event_handler(ctx);
}

void UsbLink::clearStop()
{
    stopFlag.store(false);
}

void UsbLink::setReceiveProgress(std::function<void(int64_t)> callback)
{
    progress = std::move(callback);
}

int32_t UsbLink::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 unsigned char *data, uint16_t length, uint32_t timeoutMs)
{
    int result = LIBUSB_ERROR_NO_DEVICE;
    if (handle)
        result = libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
    if (result < 0)
        printError("Error in control transfer: ", result);
    return result;
}

void UsbLink::discardCarry()
{
    carryLength = 0;
    carryPos = 0;
}

int UsbLink::inTransferLength() const
{
    const int64_t rest = requestedBytes - (doneBytes + inFlightBytes);
    if (rest >= transferSize)
        return transferSize;
    const int64_t packet = inPacketSize > 0 ? inPacketSize : 1;
    return static_cast<int>((rest + packet - 1) / packet * packet);
}

int UsbLink::outTransferLength() const
{
    const int64_t rest = requestedBytes - (doneBytes + inFlightBytes);
    return rest > transferSize ? transferSize : static_cast<int>(rest);
}

bool UsbLink::submit(libusb_transfer *transfer, unsigned char endpoint, unsigned char *buffer, int length,
                     void (*callback)(libusb_transfer *), uint32_t timeoutMs)
{
    libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer, length, callback, this, timeoutMs);
    const int result = libusb_submit_transfer(transfer);
    if (result != 0) {
        transferError = result;
        if (endpoint == inEndpoint)
            noteEnd(ReceiveEnd::Failed);
        printError("Error submitting transfer: ", result);
        return false;
    }
    inFlightBytes += length;
    ++transfersInFlight;
    return true;
}

bool UsbLink::submitReceive(libusb_transfer *transfer, unsigned char *poolBuffer, uint32_t timeoutMs)
{
    return submit(transfer, inEndpoint, poolBuffer, inTransferLength(), &UsbLink::onReceiveComplete, timeoutMs);
}

bool UsbLink::submitSend(libusb_transfer *transfer, uint32_t timeoutMs)
{
    // OUT transfers send straight from the caller's words.
    return submit(transfer, outEndpoint, userBuffer + doneBytes + inFlightBytes, outTransferLength(),
                  &UsbLink::onSendComplete, timeoutMs);
}

UsbLink *UsbLink::transferReturned(libusb_transfer *transfer)
{
    auto *self = static_cast<UsbLink *>(transfer->user_data);
    --self->transfersInFlight;
    const bool in = (transfer->endpoint & 0x80) != 0;
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        // A time-out does not hide a failure of another transfer.
        if (self->transferError == 0)
            self->transferError = LIBUSB_ERROR_TIMEOUT;
        if (in)
            self->noteEnd(ReceiveEnd::TimedOut);
        break;
    default:
        // Cancelled ones too: the link cancels only after it noted why, a
        // stop or a failure, which outranks this.
        self->transferError = LIBUSB_ERROR_IO;
        if (in)
            self->noteEnd(ReceiveEnd::Failed);
        break;
    }
    return self;
}

bool UsbLink::waitForTransfers(bool stoppable)
{
    bool stopped = false;
    while (inFlightBytes != 0) {
        const int result = libusb_handle_events_completed(ctx, nullptr);
        // A stop ends the wait whatever woke it; any other wake-up without an
        // error (another thread's interrupt, a transfer of someone else's)
        // just waits on.
        if (stoppable && (stopRequested() || receiveEnd == ReceiveEnd::SinkFull)) {
            noteEnd(ReceiveEnd::Stopped);
            stopped = true;
            break;
        }
        if (result != 0) {
            printError("Error handling events: ", result);
            transferError = result;
            if (stoppable)
                noteEnd(ReceiveEnd::Failed);
            break;
        }
    }
    // Transfers still out (the event handling failed) would otherwise write
    // into or read from the caller's buffer after we return.
    if (transfersInFlight > 0) {
        // The cancelled transfers come back as CANCELLED; keep the code that
        // says why the wait ended.
        const int reason = transferError;
        cancelInFlight();
        transferError = reason;
    }
    return stopped;
}

void UsbLink::cancelInFlight()
{
    for (const PoolTransfer &entry : pool)
        libusb_cancel_transfer(entry.transfer.get()); // NOT_FOUND for those not in flight
    // Pump events until libusb has handed every transfer back. Each call
    // returns at the latest after libusb's own wait limit, and a cancelled
    // transfer comes back promptly; give up only if event handling itself
    // keeps failing, which leaves the device unusable anyway.
    int failures = 0;
    while (transfersInFlight > 0 && failures < 100) {
        timeval tv{0, 100000};
        if (libusb_handle_events_timeout_completed(ctx, &tv, nullptr) != 0)
            ++failures;
    }
}

int64_t UsbLink::receive(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData)
{
    const Received received = receiveWords(words, buffer, timeoutMs, returnOnFirstData);
    if (received.words < words && !returnOnFirstData)
        shortSinceOpen = true;
    return received.words;
}

Received UsbLink::receiveInto(int64_t words, ReceiveSink &into, uint32_t timeoutMs)
{
    sink = &into;
    const Received received = receiveWords(words, nullptr, timeoutMs, false);
    sink = nullptr;
    if (received.words < words)
        shortSinceOpen = true;
    return received;
}

int64_t UsbLink::place(const unsigned char *from, int64_t bytes)
{
    if (!sink) {
        std::memcpy(userBuffer + doneBytes, from, static_cast<size_t>(bytes));
        doneBytes += bytes;
        return bytes;
    }
    int64_t placed = 0;
    while (placed < bytes && receiveEnd != ReceiveEnd::SinkFull) {
        const auto [to, room] = sink->room();
        if (room == 0) {
            noteEnd(ReceiveEnd::SinkFull);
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

Received UsbLink::receiveWords(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData)
{
    if (!ok() || !handle || pool.empty()) {
        printLine("Blocked");
        receiveEnd = ReceiveEnd::Blocked;
        return {0, receiveEnd};
    }
    receiveEnd = ReceiveEnd::Complete;
    transferError = 0;
    doneBytes = 0;
    inFlightBytes = 0;
    requestedBytes = 4 * words;
    userBuffer = reinterpret_cast<unsigned char *>(buffer);

    for (;;) {
        if (doneBytes >= requestedBytes)
            return {doneBytes / 4, receiveEnd};
        if (stopRequested()) {
            noteEnd(ReceiveEnd::Stopped);
            return endStoppedReceive();
        }

        const int64_t fromCarry = std::min<int64_t>(carryLength - carryPos, requestedBytes - doneBytes);
        if (fromCarry > 0) {
            place(carry.data() + carryPos, fromCarry);
            carryPos += static_cast<int32_t>(fromCarry);
            if (receiveEnd == ReceiveEnd::SinkFull)
                return endStoppedReceive();
        }
        if (returnOnFirstData && doneBytes > 0)
            return {doneBytes / 4, receiveEnd};
        if (doneBytes >= requestedBytes)
            return {doneBytes / 4, receiveEnd};

        carryLength = carryPos = 0;

        for (size_t i = 0; i < pool.size() && doneBytes + inFlightBytes < requestedBytes && !stopRequested() &&
                           receiveEnd != ReceiveEnd::SinkFull;
             ++i) {
            if (!submitReceive(pool[i].transfer.get(), pool[i].buffer.get(), timeoutMs))
                break;
        }

        // Completions stop re-arming transfers once a stop is requested, so
        // the wait may also end on its own with the request unfilled.
        const bool interrupted = waitForTransfers(true);
        if (!interrupted && stopRequested() && doneBytes < requestedBytes)
            noteEnd(ReceiveEnd::Stopped);
        if (receiveEnd == ReceiveEnd::Stopped || receiveEnd == ReceiveEnd::SinkFull)
            return endStoppedReceive();

        if (transferError != 0 && transferError != LIBUSB_ERROR_TIMEOUT) {
            printError("Error receiving data: ", transferError);
            fail(transferError);
            return {doneBytes / 4, receiveEnd};
        }
        if (transferError == LIBUSB_ERROR_TIMEOUT)
            return {doneBytes / 4, receiveEnd};
    }
}

Received UsbLink::endStoppedReceive()
{
    // Every transfer is back, so nothing writes into the caller's buffer any
    // more; but the camera may still be sending, and what the controller
    // holds is the rest of the stopped recording, not a reply to what comes next.
    linkStatus = LinkStatus::Stopped;
    return {doneBytes / 4, receiveEnd};
}

void UsbLink::onReceiveComplete(libusb_transfer *transfer)
{
    UsbLink *self = transferReturned(transfer);

    self->inFlightBytes -= transfer->length;

    const int64_t n = transfer->actual_length;
    const int64_t remaining = self->requestedBytes - self->doneBytes;
    if (self->receiveEnd == ReceiveEnd::SinkFull) {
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
            std::memcpy(self->carry.data() + self->carryLength, transfer->buffer + remaining,
                        static_cast<size_t>(kept));
            self->carryLength += static_cast<int32_t>(kept);
        }
    }

    if (self->transferError == 0 && self->doneBytes + self->inFlightBytes < self->requestedBytes &&
        !self->stopRequested() && self->receiveEnd != ReceiveEnd::SinkFull)
        self->submitReceive(transfer, transfer->buffer, transfer->timeout);

    if (self->progress)
        self->progress(self->doneBytes);
}

int64_t UsbLink::send(int64_t words, const uint32_t *buffer, uint32_t timeoutMs)
{
    if (!ok() || !handle || pool.empty()) {
        printLine("Blocked");
        return 0;
    }
    transferError = 0;
    doneBytes = 0;
    inFlightBytes = 0;
    requestedBytes = 4 * words;
    // OUT transfers read straight from the caller's words; libusb never
    // writes into an OUT buffer.
    userBuffer = reinterpret_cast<unsigned char *>(const_cast<uint32_t *>(buffer));
    shortTransfers = 0;

    for (size_t i = 0; i < pool.size() && doneBytes + inFlightBytes < requestedBytes; ++i) {
        if (!submitSend(pool[i].transfer.get(), timeoutMs))
            break;
    }

    waitForTransfers(false);

    if (shortTransfers != 0) {
        printLine("Error: Short packet(s) in outgoing transfers.");
        shortTransfers = 0;
    }
    if (transferError < 0)
        printError("Error sending data: ", transferError);
    // A send that timed out leaves the link open.
    if (transferError != 0 && transferError != LIBUSB_ERROR_TIMEOUT)
        fail(transferError);
    return doneBytes / 4;
}

void UsbLink::onSendComplete(libusb_transfer *transfer)
{
    UsbLink *self = transferReturned(transfer);
    if (transfer->actual_length != transfer->length)
        ++self->shortTransfers;

    self->inFlightBytes -= transfer->length;
    self->doneBytes += transfer->actual_length;

    if (self->transferError != 0 || self->doneBytes + self->inFlightBytes >= self->requestedBytes)
        return;
    self->submitSend(transfer, transfer->timeout);
}

int64_t UsbLink::receiveBytes(int64_t bytes, void *buffer, uint32_t timeoutMs, bool returnOnFirstData)
{
    const int64_t words = receive(bytes / 4, static_cast<uint32_t *>(buffer), timeoutMs, returnOnFirstData);
    return words >= 0 ? words * 4 : words;
}

int64_t UsbLink::sendBytes(int64_t bytes, const void *buffer, uint32_t timeoutMs)
{
    const int64_t words = send(bytes / 4, static_cast<const uint32_t *>(buffer), timeoutMs);
    return words >= 0 ? words * 4 : words;
}

int64_t UsbLink::writeCommand(uint8_t target, uint32_t word, uint32_t timeoutMs)
{
    const uint32_t packet[2] = {(static_cast<uint32_t>(target) << 24) | 1u, word};
    return send(2, packet, timeoutMs);
}

void UsbLink::printTransfer(const libusb_transfer *transfer)
{
    static const char *const states[] = {"COMPLETED", "ERROR",     "TIMED_OUT", "CANCELLED",
                                         "STALL",     "NO_DEVICE", "OVERFLOW"};
    const int state = transfer->status;
    std::ostringstream line;
    line << "Transfer: " << ((transfer->endpoint & 0x80) ? "IN" : "OUT")
         << (transfer->actual_length != transfer->length ? ", SHORT" : "") << ", requested: " << transfer->length
         << ", actual: " << transfer->actual_length
         << ", code: " << (state >= 0 && state <= 6 ? states[state] : "UNKNOWN");
    log::write(log::Severity::Error, line.str());
}

} // namespace camera
