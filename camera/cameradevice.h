// The camera as the program talks to it: its commands and queries (one
// method per camera setting or query, with the words of commandwords.h) and
// the USB controller's own vendor requests, over a UsbLink (usblink.h) that
// carries them. What callers need of the link is forwarded; link() gives the
// rest.
//
// One thread uses the camera at a time; requestStop(), clearStop() and
// stopRequested() may come from any thread (see UsbLink).
#pragma once

#include "commandwords.h"
#include "usblink.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace camera {

class CameraDevice {
public:
    CameraDevice() = default;
    CameraDevice(const CameraDevice &) = delete;
    CameraDevice &operator=(const CameraDevice &) = delete;

    // ---- The link ------------------------------------------------------------
    UsbLink &link() { return usb; }
    const UsbLink &link() const { return usb; }

    void open(uint16_t vendorId, uint16_t productId) { usb.open(vendorId, productId); }
    bool ok() const { return usb.ok(); }
    void close() { usb.close(); }
    int32_t resetAndReopen() { return usb.resetAndReopen(); }
    LinkStatus status() const { return usb.status(); }
    int lastError() const { return usb.lastError(); }

    int64_t receive(int64_t words, uint32_t *buffer, uint32_t timeoutMs, bool returnOnFirstData = false)
    {
        return usb.receive(words, buffer, timeoutMs, returnOnFirstData);
    }
    int64_t receiveBytes(int64_t bytes, void *buffer, uint32_t timeoutMs, bool returnOnFirstData = false)
    {
        return usb.receiveBytes(bytes, buffer, timeoutMs, returnOnFirstData);
    }
    Received receiveInto(int64_t words, ReceiveSink &sink, uint32_t timeoutMs)
    {
        return usb.receiveInto(words, sink, timeoutMs);
    }
    int64_t send(int64_t words, const uint32_t *buffer, uint32_t timeoutMs)
    {
        return usb.send(words, buffer, timeoutMs);
    }
    int64_t writeCommand(uint8_t target, uint32_t word, uint32_t timeoutMs)
    {
        return usb.writeCommand(target, word, timeoutMs);
    }
    int32_t controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            unsigned char *data, uint16_t length, uint32_t timeoutMs)
    {
        return usb.controlTransfer(requestType, request, value, index, data, length, timeoutMs);
    }
    ReceiveEnd lastReceiveEnd() const { return usb.lastReceiveEnd(); }
    bool hadShortReceive() const { return usb.hadShortReceive(); }
    void requestStop() { usb.requestStop(); }
    void clearStop() { usb.clearStop(); }
    bool stopRequested() const { return usb.stopRequested(); }
    void setReceiveProgress(std::function<void(int64_t bytesReceived)> callback)
    {
        usb.setReceiveProgress(std::move(callback));
    }

    // ---- The USB controller's own vendor requests (2000 ms each) -------------
    //
    // Neither checks the outcome beyond controlTransfer's message: a failed
    // request reads as zero, never as whatever a buffer held before.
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

    // ---- The camera's commands -------------------------------------------------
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

private:
    UsbLink usb;
};

} // namespace camera
