// The virtual camera as its USB controller presents it: bulk endpoints 0x01
// (OUT) and 0x81 (IN) with 1024-byte packets, vendor requests on endpoint 0,
// a wire log of everything that crossed the bus, and fault injection.
//
// This is the transport-independent device model: no Qt, no libusb, no
// umockdev. The usbdevfs handler (usbhandler.h) translates the kernel's URB
// interface into the calls of the "host side" below; the camera's FPGA model
// sits behind the endpoints as a VirtualFpga and talks back through the
// IN queue. Everything is guarded by one mutex: the host side runs on
// umockdev's worker thread, tests call the device side from their own.
#pragma once

#include "fx3bootloader.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vcam {

constexpr uint16_t vendorId = 0x04B4;
constexpr uint16_t productId = 0x00F1;
constexpr uint8_t bulkInEndpoint = 0x81;
constexpr uint8_t bulkOutEndpoint = 0x01;
constexpr size_t packetSize = 1024; // SuperSpeed bulk

// The camera behind the USB controller. It receives every byte that arrives
// on the OUT endpoint, in order, however the host split it into transfers,
// and answers by appending to `inBurst`; one non-empty burst is committed
// to the IN endpoint after each call.
class VirtualFpga {
public:
    virtual ~VirtualFpga() = default;
    virtual void onBulkOut(const uint8_t *data, size_t length, std::vector<uint8_t> &inBurst) = 0;
    // Vendor request 4 with value 1 holds the FPGA in reset; value 0 releases it.
    virtual void onFpgaReset(bool /*held*/) {}
};

struct SetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

struct WireEvent {
    enum class Kind { BulkOut, BulkIn, Control };
    Kind kind = Kind::BulkOut;
    uint8_t endpoint = 0;
    size_t length = 0;          // bytes the host asked to move
    std::vector<uint8_t> data;  // OUT: bytes the device took; IN: bytes delivered; control: data stage
    int status = 0;             // 0 or a negative errno as the kernel reports it
    SetupPacket setup;          // control requests only
};

// Identifies one URB of the host; opaque to the model.
using UrbTag = uint64_t;

struct UrbCompletion {
    UrbTag tag = 0;
    int status = 0;          // 0, -ENOENT (discarded), -EPIPE (stall), -ENODEV (unplugged), -EOVERFLOW
    size_t actualLength = 0; // IN: bytes written into the URB's buffer; OUT: bytes taken
};

class VirtualDevice {
public:
    VirtualDevice();
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice &) = delete;
    VirtualDevice &operator=(const VirtualDevice &) = delete;

    // ---- device side: the camera, and tests --------------------------------

    void setFpga(VirtualFpga *fpga);
    // Commits bytes to the IN endpoint as one burst: full 1024-byte packets,
    // and a short packet for the rest, which ends the IN transfer that
    // receives it (as the controller commits a partial buffer).
    void queueIn(const uint8_t *data, size_t length);
    void queueInWords(const std::vector<uint32_t> &words);
    size_t queuedInBytes() const;
    void clearIn();

    uint32_t fx3FirmwareId() const;
    void setFx3FirmwareId(uint32_t id);
    void setErrorCounters(uint32_t a, uint32_t b, uint32_t c);
    std::vector<uint32_t> errorCounters() const;

    std::vector<WireEvent> wireLog() const;
    // Bytes taken by all OUT transfers, in order, and the same as words.
    std::vector<uint8_t> outBytes() const;
    std::vector<uint32_t> outWords() const;
    std::vector<WireEvent> controlLog() const;
    void clearWireLog();
    // Number of host URBs the device holds right now (submitted, not reaped).
    size_t pendingUrbs() const;

    // ---- fault injection ---------------------------------------------------

    struct OpenFaults {
        int resetErrno = 0;        // USBDEVFS_RESET fails with this errno
        int getDriverErrno = 0;    // USBDEVFS_GETDRIVER fails with this errno (ENODATA = no driver)
        std::string boundDriver;   // non-empty: a kernel driver of this name is bound
        int setConfigErrno = 0;    // USBDEVFS_SETCONFIGURATION fails
        int claimErrno = 0;        // USBDEVFS_CLAIMINTERFACE fails (EBUSY: claimed elsewhere)
    };
    void setOpenFaults(const OpenFaults &faults);

    // The endpoint answers every transfer with a stall (-EPIPE) until the
    // host clears the halt or resets the device. Pending transfers stall now.
    void stallEndpoint(uint8_t endpoint);
    // From now on, at most `bytes` more bytes leave the IN endpoint; after
    // that the device goes silent (transfers time out). nullopt: no limit.
    void limitInBytes(std::optional<size_t> bytes);
    // The next OUT transfer takes only `bytes` of its data and completes short.
    void shortenNextOut(size_t bytes);
    // The next OUT transfers are never taken: the host's time-out fires.
    void holdOut(bool hold);
    // The next `count` control requests fail with this errno (EPIPE: stall).
    void failControlRequests(int count, int error = 32 /* EPIPE */);
    // The device leaves the bus: pending transfers end with -ENODEV and every
    // later request fails with ENODEV until plugIn().
    void unplug();
    void plugIn();
    bool isPlugged() const;
    // An unplugged device comes back on the bus when the host opens it for
    // the `opens`-th time from now on: the operator plugs the cable in again
    // while the program keeps trying to reach the camera.
    void plugInAtOpen(int opens);

    // A fault that strikes part way through what the camera sends. `inBurst`
    // picks the burst it strikes in: it is asked about every burst the camera
    // commits to the IN endpoint from now on, with the burst's length, until
    // it answers true. Once `offset` bytes of that burst have left the
    // endpoint (rounded down to whole packets), the fault strikes, once:
    //  - Silence: the camera stops sending. The rest of the burst and every
    //    later burst are never produced, until resumeSending().
    //  - Stall: the IN endpoint stalls, as stallEndpoint(); the rest of the
    //    data stays in the controller.
    //  - Unplug: the device leaves the bus, as unplug().
    //  - CountedError: the controller counts a transfer error in its second
    //    error counter (vendor request 19); the data goes on.
    //  - ShortPacket: the controller commits a partial buffer: the next
    //    packet leaves as two short ones, each of which ends the IN transfer
    //    it lands in; nothing is lost.
    enum class InFault { Silence, Stall, Unplug, CountedError, ShortPacket };
    void strikeDuringIn(InFault fault, size_t offset, std::function<bool(size_t burstBytes)> inBurst);
    // Whether a fault is armed that has not struck yet.
    bool inFaultArmed() const;
    // The camera sends again (after a Silence); nothing it dropped comes back.
    void resumeSending();

    // ---- host side: called by the usbdevfs handler ------------------------

    // A new open of the device node: forget URBs of the previous client.
    void hostConnected();
    // Returns 0 or a positive errno for the ioctl to fail with.
    int hostReset();
    int hostGetDriver(unsigned interfaceNumber, std::string &driver);
    int hostSetConfiguration(unsigned configuration);
    int hostClaimInterface(unsigned interfaceNumber);
    int hostReleaseInterface(unsigned interfaceNumber);
    int hostClearHalt(unsigned endpoint);
    // Control request; `data` holds `setup.length` bytes (filled for IN).
    // Returns the bytes transferred or a negative errno.
    int hostControl(const SetupPacket &setup, uint8_t *data);
    // Bulk URBs. The buffer stays valid until the URB is reaped. Returns 0 or
    // a positive errno for SUBMITURB to fail with.
    int hostSubmitBulk(UrbTag tag, uint8_t endpoint, uint8_t *buffer, size_t length);
    // Control URBs complete at once with the result of hostControl.
    int hostSubmitControl(UrbTag tag, const SetupPacket &setup, uint8_t *data);
    // Moves a pending URB to the done queue with -ENOENT. False: unknown.
    bool hostDiscard(UrbTag tag);
    // Pops the oldest completion. False: none ready.
    bool hostReap(UrbCompletion &completion);
    // Called with true when completions become ready, false when none are
    // left, so the handler can make the node poll as writable or not.
    void setReadyNotifier(std::function<void(bool)> notifier);

    // ---- FX3 boot loader and SPI flash (vendor requests 0xA0, 0xC2, 0xC4, 0xC5)

    Fx3BootLoader fx3BootLoader() const; // a copy of its RAM, flash and request logs
    void setSpiEraseBusyPolls(int polls);

private:
    struct PendingUrb {
        UrbTag tag;
        uint8_t endpoint;
        uint8_t *buffer;
        size_t length;
        size_t actual;
    };

    struct ArmedInFault {
        InFault fault;
        size_t offset;
        std::function<bool(size_t)> inBurst;
        std::optional<size_t> strikeAt; // in bytes delivered since construction
    };

    void completeLocked(const PendingUrb &urb, int status);
    void stallLocked(uint8_t endpoint);
    void unplugLocked();
    void dropInLocked();
    // Lets the armed fault strike when it is due within the next
    // `packetBytes`; true when no more data may leave now.
    bool strikesLocked(size_t packetBytes);
    void serveInLocked();
    void serveOutLocked();
    void acceptOutLocked(PendingUrb &urb);
    void queueInLocked(const uint8_t *data, size_t length);
    void notifyLocked();
    int controlLocked(const SetupPacket &setup, uint8_t *data);
    bool stalledLocked(uint8_t endpoint) const;

    mutable std::mutex mutex;
    VirtualFpga *fpga = nullptr;

    std::deque<std::vector<uint8_t>> inPackets; // each at most packetSize; a short one ends a transfer
    size_t inQueuedBytes = 0;
    std::optional<size_t> inBudget;
    size_t deliveredIn = 0; // bytes that left the IN endpoint since construction
    std::optional<ArmedInFault> armedIn;
    bool silent = false;

    std::deque<PendingUrb> pendingIn;
    std::deque<PendingUrb> pendingOut;
    std::deque<UrbCompletion> done;
    std::function<void(bool)> readyNotifier;
    bool lastReady = false;

    uint32_t fx3Id = 0x20261215;
    uint32_t counters[3] = {0, 0, 0};

    std::vector<WireEvent> log;

    OpenFaults openFaults;
    bool inStalled = false;
    bool outStalled = false;
    std::optional<size_t> nextOutShortBytes;
    bool outHeld = false;
    int controlFailures = 0;
    int controlFailErrno = 32;
    bool plugged = true;
    int opensUntilPlugged = 0;
    Fx3BootLoader bootLoader;
};

} // namespace vcam
