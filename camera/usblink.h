// The USB link to the camera: an FX3 USB 3 controller in front of the
// camera's FPGA. Words of 32 bits travel least significant byte first on bulk
// endpoints 0x01 (OUT) and 0x81 (IN); vendor requests go to endpoint 0.
//
// Every operation is synchronous: it submits libusb transfers and drives
// libusb's event handling on the caller's thread until it ends. The link has
// a libusb context of its own, made at its first open and kept until it is
// destroyed: reopening the link, or another link, never touches a context
// someone else uses. Errors go to the log (camera/log.h) and leave the link
// Failed with the libusb code kept for the messages; a link that is not Open
// blocks bulk operations until it is opened again.
//
// One thread uses the link at a time. The exceptions are requestStop(),
// clearStop() and stopRequested(), which any thread may call at any time: the
// window's Stop button ends a long receive running on the acquisition thread.
#pragma once

#include "receivesink.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace camera {

// Where the link stands. Bulk operations run only on an Open link.
enum class LinkStatus {
    Open,    // opened, and nothing has gone wrong since
    NotOpen, // never opened, closed, or the open found no camera it could take
    Stopped, // a receive ended for a stop or a full sink: the camera may still be sending
    Failed,  // a libusb call failed; lastError() says which code
};

// How a receive ended, set while it runs: by the transfers as they come
// back, by the sink when it has no room, by a stop when it is noticed.
enum class ReceiveEnd {
    Complete, // every word asked for arrived (or, on the first data, some did)
    TimedOut, // the camera sent fewer words than asked before the time-out; the link stays open
    Stopped,  // a stop was requested
    SinkFull, // the sink had no room for the next bytes
    Failed,   // a transfer, the event handling or a submission failed; the link is Failed
    Blocked,  // the link was not Open: nothing was asked of the camera
};

// A receive's whole words and how it ended.
struct Received {
    int64_t words = 0;
    ReceiveEnd end = ReceiveEnd::Complete;
};

class UsbLink {
public:
    // Size of one pool transfer, and the number kept in flight while streaming.
    static constexpr int transferSize = 8192;
    static constexpr int poolSize = 32;
    static constexpr unsigned char inEndpoint = 0x81;
    static constexpr unsigned char outEndpoint = 0x01;

    UsbLink();
    ~UsbLink();
    UsbLink(const UsbLink &) = delete;
    UsbLink &operator=(const UsbLink &) = delete;

    void open(uint16_t vendorId, uint16_t productId);
    bool ok() const { return linkStatus == LinkStatus::Open; }
    void close();
    // Holds the FPGA in reset, has the controller drop what it buffered,
    // opens the link again and lets the FPGA run; returns the last
    // request's result.
    int32_t resetAndReopen();

    LinkStatus status() const { return linkStatus; }
    // The libusb code of the failure that left the link Failed; 0 on a link
    // that is not Failed.
    int lastError() const { return errorCode; }

    int64_t receive(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData = false);
    int64_t receiveBytes(int64_t bytes, void *buffer, uint32_t timeoutMs, bool returnOnFirstData = false);
    // The same receive of `words` words with the bytes handed to `sink` as
    // they arrive, one copy from the transfer pool each: the camera sees
    // exactly the transfers of receive(). When the sink has no room the
    // receive ends SinkFull with the words placed so far; the link is then
    // Stopped as after a stop (the camera may still be sending).
    Received receiveInto(int64_t words, ReceiveSink &sink, uint32_t timeoutMs);
    int64_t send(int64_t words, const uint32_t *buffer, uint32_t timeoutMs);
    int64_t sendBytes(int64_t bytes, const void *buffer, uint32_t timeoutMs);
    int64_t writeCommand(uint8_t target, uint32_t word, uint32_t timeoutMs);
    int32_t controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            unsigned char *data, uint16_t length, uint32_t timeoutMs);

    void discardCarry();
    static void printTransfer(const libusb_transfer *transfer);

    // How the last receive ended; Complete again once the link is opened.
    ReceiveEnd lastReceiveEnd() const { return receiveEnd; }
    // Whether a receive since the link was opened got fewer words than it
    // asked for. What the camera sends after a receive gave up waits in the
    // USB controller and would open the next exchange; only opening the link
    // again (resetAndReopen) drops it.
    bool hadShortReceive() const { return shortSinceOpen; }

    // ---- Stopping a receive from another thread -----------------------------
    //
    // A receive that finds a stop requested, at its start or while it waits,
    // submits nothing more, cancels what is in flight, waits until libusb has
    // handed every transfer back and returns the whole words that arrived. It
    // logs nothing. It ends Stopped and leaves the link Stopped: the camera
    // may still be sending the rest of the recording, so bulk operations stay
    // blocked until resetAndReopen() has the controller drop it. Sends ignore
    // a stop; a command is never cut in half.
    //
    // Sets the stop and wakes the link's event handling. Safe from any thread,
    // whether or not a receive runs and whether or not the link is open.
    void requestStop();
    // The stop stays requested until cleared; open() and resetAndReopen()
    // leave it alone.
    void clearStop();
    bool stopRequested() const { return stopFlag.load(); }

    // Called on the receiving thread each time an IN transfer comes back
    // during a receive, with the bytes placed in the caller's buffer so far
    // by that receive. Empty: none. Of the link it may only request a stop.
    void setReceiveProgress(std::function<void(int64_t bytesReceived)> callback);

    // Read-only views for diagnostics and tests.
    libusb_context *context() const { return ctx; }
    int32_t inPacketSizeValue() const { return inPacketSize; }
    int32_t outPacketSizeValue() const { return outPacketSize; }
    int32_t carriedBytes() const { return carryLength - carryPos; }
    int transferPoolSize() const { return static_cast<int>(pool.size()); }
    bool isInterfaceClaimed() const { return interfaceClaimed; }

private:
    struct TransferDeleter {
        void operator()(libusb_transfer *transfer) const;
    };
    // One transfer of the pool and the buffer its IN data lands in. Freed
    // only with the pool, when libusb holds none of them.
    struct PoolTransfer {
        std::unique_ptr<libusb_transfer, TransferDeleter> transfer;
        std::unique_ptr<unsigned char[]> buffer;
    };

    static void onReceiveComplete(libusb_transfer *transfer);
    static void onSendComplete(libusb_transfer *transfer);
    // A transfer is back from libusb: count it and note how it ended.
    static UsbLink *transferReturned(libusb_transfer *transfer);

    void fail(int code);
    // A receive's end as it happens: a stop outranks a failure, a failure a
    // time-out, and a full sink everything.
    void noteEnd(ReceiveEnd end);
    bool allocateTransfers();
    int inTransferLength() const;
    int outTransferLength() const;
    bool submit(libusb_transfer *transfer, unsigned char endpoint, unsigned char *buffer, int length,
                void (*callback)(libusb_transfer *), uint32_t timeoutMs);
    bool submitReceive(libusb_transfer *transfer, unsigned char *poolBuffer, uint32_t timeoutMs);
    bool submitSend(libusb_transfer *transfer, uint32_t timeoutMs);
    // True when it ended because a stop was requested or the sink is full
    // (stoppable only).
    bool waitForTransfers(bool stoppable);
    Received receiveWords(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData);
    Received endStoppedReceive();
    // Puts the next bytes of the receive where they belong (the caller's
    // buffer or the sink); returns how many found room.
    int64_t place(const unsigned char *from, int64_t bytes);
    void cancelInFlight();
    void printError(const char *prefix, int code) const;

    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // Made at the first open, exited when the link goes; changed and read
    // by other threads (requestStop) only under contextMutex.
    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
    bool interfaceClaimed = false;
    int32_t inPacketSize = 0;
    int32_t outPacketSize = 0;
    LinkStatus linkStatus = LinkStatus::NotOpen;
    int errorCode = 0;
    std::vector<PoolTransfer> pool;
    std::array<unsigned char, transferSize> carry{};
    int32_t carryLength = 0;
    int32_t carryPos = 0;

    // The running operation. What went wrong in it keeps its libusb code in
    // transferError: a transfer that came back failed (LIBUSB_ERROR_IO) or
    // timed out (LIBUSB_ERROR_TIMEOUT), a submission or the event handling
    // that failed; after that no transfer is re-armed.
    unsigned char *userBuffer = nullptr;
    ReceiveSink *sink = nullptr; // the receive's destination when not userBuffer
    int64_t requestedBytes = 0;
    int64_t inFlightBytes = 0;
    int64_t doneBytes = 0;
    int32_t shortTransfers = 0;
    int transferError = 0;
    int transfersInFlight = 0;

    ReceiveEnd receiveEnd = ReceiveEnd::Complete;
    bool shortSinceOpen = false;

    // requestStop may run on another thread while this one makes or exits
    // the context: waking the event handling of a context that is not there
    // would touch freed memory.
    std::mutex contextMutex;
    std::atomic<bool> stopFlag{false};
    std::function<void(int64_t)> progress;
};

} // namespace camera
