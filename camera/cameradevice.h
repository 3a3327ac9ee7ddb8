// The USB connection to the camera: an FX3 USB 3 controller in front of the
// camera's FPGA. Words of 32 bits travel least significant byte first on bulk
// endpoints 0x01 (OUT) and 0x81 (IN); vendor requests go to endpoint 0.
//
// Every operation is synchronous: it submits libusb transfers and drives
// libusb's event handling on the caller's thread until it ends. Errors are
// printed on the standard error stream and kept in the status code; a
// non-zero status blocks bulk operations until the connection is opened again.
//
// One thread uses the link at a time. The exceptions are requestStop(),
// clearStop() and stopRequested(), which any thread may call at any time: the
// window's Stop button ends a long receive running on the acquisition thread.
#pragma once

#include "commandwords.h"
#include "receivesink.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

struct libusb_device_handle;
struct libusb_transfer;

class CameraDevice {
public:
    // Size of one pool transfer, and the number kept in flight while streaming.
    static constexpr int transferSize = 8192;
    static constexpr int poolSize = 32;
    static constexpr unsigned char inEndpoint = 0x81;
    static constexpr unsigned char outEndpoint = 0x01;

    CameraDevice();
    CameraDevice(uint16_t vendorId, uint16_t productId);
    ~CameraDevice();
    CameraDevice(const CameraDevice &) = delete;
    CameraDevice &operator=(const CameraDevice &) = delete;

    void open(uint16_t vendorId, uint16_t productId);
    bool ok() const { return status == 0; }
    void close();
    int32_t resetAndReopen();

    int64_t receive(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData = false);
    int64_t receiveBytes(int64_t bytes, void *buffer, uint32_t timeoutMs, bool returnOnFirstData = false);
    // The same receive of `words` words with the bytes handed to `sink` as
    // they arrive, one copy from the transfer pool each: the camera sees
    // exactly the transfers of receive(). When the sink has no room the
    // receive ends with the words placed so far and sinkWasFull(); the
    // link is then blocked as after a stop (the camera may still be sending).
    int64_t receiveInto(int64_t words, ReceiveSink &sink, uint32_t timeoutMs);
    int64_t send(int64_t words, const uint32_t *buffer, uint32_t timeoutMs);
    int64_t sendBytes(int64_t bytes, const void *buffer, uint32_t timeoutMs);
    int64_t writeCommand(uint8_t target, uint32_t word, uint32_t timeoutMs);
    int32_t controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            unsigned char *data, uint16_t length, uint32_t timeoutMs);

    void allocateTransfers();
    void freeTransfers();
    void discardCarry();
    static void printTransfer(const libusb_transfer *transfer);

    // The USB controller's own vendor requests (2000 ms each). Neither checks
    // the outcome beyond controlTransfer's message: a failed request reads as
    // zero, never as whatever a buffer held before.
    //
    // The controller firmware's identification word (its build time stamp).
    uint32_t readFx3FirmwareId();
    // Reads the controller's three USB transfer-error counters, then clears
    // them; returns them ORed, so non-zero means the controller saw trouble
    // on the connection since the last call.
    uint32_t readAndClearUsbErrors();
    // The three counters as they stand, not cleared (request 19 alone); none
    // when the request failed.
    std::optional<std::array<uint32_t, 3>> readUsbErrorCounters();

    // ---- Stopping a receive from another thread -----------------------------
    //
    // A receive that finds a stop requested, at its start or while it waits,
    // submits nothing more, cancels what is in flight, waits until libusb has
    // handed every transfer back and returns the whole words that arrived. It
    // prints nothing. The status is then stoppedStatus: the camera may still
    // be sending the rest of the recording, so bulk operations stay blocked
    // until resetAndReopen() has the controller drop it. Sends ignore a stop;
    // a command is never cut in half.
    static constexpr int32_t stoppedStatus = -10; // LIBUSB_ERROR_INTERRUPTED
    // Sets the stop and wakes libusb's event handling. Safe from any thread,
    // whether or not a receive runs and whether or not the link is open.
    void requestStop();
    // The stop stays requested until cleared; open() and resetAndReopen()
    // leave it alone.
    void clearStop();
    bool stopRequested() const { return stopFlag.load(); }
    // Whether the last receive ended for a stop (until the link is opened again).
    bool wasStopped() const { return stoppedReceive; }
    // Whether a receive since the link was opened got fewer words than it
    // asked for. What the camera sends after a receive gave up waits in the
    // USB controller and would open the next exchange; only opening the link
    // again (resetAndReopen) drops it.
    bool hadShortReceive() const { return shortReceive; }
    // Whether the last receive into a sink ended because the sink was full.
    bool sinkWasFull() const { return sinkFull; }

    // Called on the receiving thread each time an IN transfer comes back
    // during a receive, with the bytes placed in the caller's buffer so far
    // by that receive. Empty: none. Of the link it may only request a stop.
    void setReceiveProgress(std::function<void(int64_t bytesReceived)> callback);

    // Command operations (one method per camera setting or query) are
    // declared below this line.
    //
    // Defined in cameradevice_commands.cpp with the words of
    // commandwords.h. Setters send one writeCommand (2000 ms) per word and
    // check nothing; queries await their reply words with 2000 ms.

    // Any list of command words, one writeCommand each, in order: the
    // settings' words (settings::settingsCommands) go out through here.
    void sendCommands(const Commands &commands);

    // Readout unit (target 3).
    void setWindow(uint32_t first, uint32_t last);
    void setReadoutLatency(uint32_t n);
    void setReadoutPattern(uint32_t p);
    void setBitDepth(uint32_t bits); // prints "Illegal bitwidth ..." for other than 1, 2, 4, 8, 16
    void setBitDepthAndStrobe(uint32_t bits);
    void setMicroFrameCount(uint32_t n);
    void setupSnapshot(uint32_t n);
    void setupSnapshotWindow(uint32_t n, uint32_t first, uint32_t last);
    void setSequenceMode(bool on);
    void setSoftFrameRate(bool on);
    void setResetBeforeFrame(bool on);
    void setShiftMode(bool on);
    void setRollingShutter(bool on);
    void setReadoutBit16();
    void clearReadoutBit16();
    void setFrameWords(uint32_t n);
    void setFrameDelay(uint32_t n);
    void setMicroFrameDelay(uint32_t n);
    void setFrameCount(uint32_t n);
    void readoutStrobe(uint32_t n);

    // Gating unit (target 2). Patterns are 64-bit PatternWords; bits 63-56 are not sent.
    void setIdleLevels(uint32_t levels);
    void selectClassicMode(bool on);
    void setGateBits5to8(uint32_t n);
    void setHoldoff(uint32_t n);
    void setClassicTiming(uint32_t period, uint32_t repeats, uint32_t spadoffOn, uint32_t spadoffOff,
                          uint32_t rechargeOn, uint32_t rechargeOff, uint32_t gateOn, uint32_t gateOff);
    void setPatternTiming(uint32_t period, uint32_t repeats, uint64_t spadoffPattern, uint64_t rechargePattern,
                          uint64_t gatePattern);

    // Clock unit (target 1). The queries return the reply, or 0 after
    // "Get Status failed"; unless quiet they print "Clk status: " or
    // "Shift status: " and the reply in hexadecimal. Bit 29 of a shift's
    // reply: the fine phase shift limit was reached.
    uint32_t readClockStatus(bool quiet);
    uint32_t fineShiftUp(uint32_t steps, bool quiet);
    uint32_t fineShiftDown(uint32_t steps, bool quiet);
    // The same move with the words of fineShiftUp or fineShiftDown; none
    // when the reply did not arrive, which must not pass for a step taken.
    std::optional<uint32_t> fineShift(bool up, uint32_t steps, bool quiet);
    int32_t synchronizeClock(bool useExternal); // 0, or -1 after "Connection error."
    // The reference selection word alone (the window's selectReference sends it,
    // then reads the status).
    void selectReference(bool external);
    // The internal reference frequency word for intFreq index 0 to 7;
    // another index sends nothing.
    void setInternalFrequency(uint32_t index);

    // Identification unit (target 15): the reply, or 0 after "Get ID failed";
    // unless quiet prints "System ID: " and the reply in hexadecimal.
    uint32_t readSystemId(bool quiet);

    // Data-capture unit (target 5), the five buttons of the Gating tab.
    void setCaptureFallingEdge(bool falling);
    void calibrateCapture();
    void resetCapture();
    void increaseCaptureDelay();
    void decreaseCaptureDelay();

    // The two multi-word exchanges of the status display, each one `send` and one
    // `receive` (2000 ms each). They return the number of reply words that
    // arrived (3 and 8 when complete) and print nothing of their own: the
    // messages ("Read status error.", "Read phase error.") are the caller's.
    // readStatus fills: external frequency (kHz), clock status, data-capture state.
    int64_t readStatus(uint32_t reply[3]);
    int64_t readPhase(uint32_t samples[8]);

    // Read-only views for diagnostics and tests.
    int32_t statusCode() const { return status; }
    int32_t inPacketSizeValue() const { return inPacketSize; }
    int32_t outPacketSizeValue() const { return outPacketSize; }
    int32_t carriedBytes() const { return carryLength - carryPos; }
    int transferPoolSize() const { return static_cast<int>(transfers.size()); }
    bool isInterfaceClaimed() const { return interfaceClaimed; }

private:
    static void onReceiveComplete(libusb_transfer *transfer);
    static void onSendComplete(libusb_transfer *transfer);
    // A transfer is back from libusb: count it and let its state set the status.
    static CameraDevice *transferReturned(libusb_transfer *transfer);

    int inTransferLength() const;
    int outTransferLength() const;
    bool submit(libusb_transfer *transfer, unsigned char endpoint, unsigned char *buffer, int length,
                void (*callback)(libusb_transfer *), uint32_t timeoutMs);
    bool submitReceive(libusb_transfer *transfer, unsigned char *poolBuffer, uint32_t timeoutMs);
    bool submitSend(libusb_transfer *transfer, uint32_t timeoutMs);
    // True when it ended because a stop was requested (stoppable only).
    bool waitForTransfers(bool stoppable);
    int64_t receiveWords(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData);
    int64_t endStoppedReceive();
    // Puts the next bytes of the receive where they belong (the caller's
    // buffer or the sink); returns how many found room.
    int64_t place(const unsigned char *from, int64_t bytes);
    void cancelInFlight();
    void printError(const char *prefix, int code) const;

    uint16_t vendorId = 0;
    uint16_t productId = 0;
    libusb_device_handle *handle = nullptr;
    bool interfaceClaimed = false;
    int32_t inPacketSize = 0;
    int32_t outPacketSize = 0;
    int32_t status = -1;
    std::vector<libusb_transfer *> transfers;
    std::vector<unsigned char *> buffers;
    unsigned char carry[transferSize] = {};
    int32_t carryLength = 0;
    int32_t carryPos = 0;
    unsigned char *userBuffer = nullptr;
    ReceiveSink *sink = nullptr; // the receive's destination when not userBuffer
    bool sinkFull = false;
    int64_t requestedBytes = 0;
    int64_t inFlightBytes = 0;
    int64_t doneBytes = 0;
    int32_t shortTransfers = 0;

    // Bookkeeping of our own: whether libusb_init succeeded and has not been
    // matched by libusb_exit yet, and how many transfers libusb still holds.
    bool libusbInitialised = false;
    int transfersInFlight = 0;

    // requestStop may run on another thread while this one initialises or
    // exits libusb: waking the event handling of a context that is not there
    // would touch freed memory.
    std::mutex contextMutex;
    std::atomic<bool> stopFlag{false};
    bool stoppedReceive = false;
    bool shortReceive = false;
    std::function<void(int64_t)> progress;
};
