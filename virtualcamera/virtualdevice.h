// The virtual camera as its USB controller presents it: bulk endpoints 0x01
// (OUT) and 0x81 (IN) with 1024-byte packets, vendor requests on endpoint 0,
// a wire log of what crossed the bus, and fault injection.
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
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace virtualcamera {

constexpr uint16_t vendorId = 0x04B4;
constexpr uint16_t productId = 0x00F1;
constexpr uint8_t bulkInEndpoint = 0x81;
constexpr uint8_t bulkOutEndpoint = 0x01;
constexpr size_t packetSize = 1024; // SuperSpeed bulk

// Bytes the camera has committed to send but makes only when the host reads
// them: a run of frames is known by its length from the start, and each
// frame is made as the IN transfers reach it. The device reads a source from
// its start to its end, never going back; it may step over bytes (the rest
// of a packet that overflowed the host's buffer) and may stop reading it at
// any point (a reset drops what was buffered). Dropping the last reference
// says no more of it will be read.
class InSource {
public:
    virtual ~InSource() = default;
    virtual size_t size() const = 0;
    // Copies `length` bytes from `offset` on into `to`; `offset` is at least
    // where the last read ended.
    virtual void read(size_t offset, uint8_t *to, size_t length) = 0;
};

// What the camera commits to the IN endpoint in answer to one OUT transfer:
// reply words it has at once and sources that make their bytes as they are
// read, in order, as one stream of bytes.
class InBurst {
public:
    void append(const uint8_t *data, size_t length);
    void appendWord(uint32_t word);
    void append(std::shared_ptr<InSource> source);
    size_t size() const { return total; }
    bool empty() const { return total == 0; }
    // Copies `length` bytes from `offset` on; offsets only grow from call to call.
    void read(size_t offset, uint8_t *to, size_t length);
    // Every byte, made now (for tests that look at a whole burst).
    std::vector<uint8_t> bytes();

private:
    struct Part {
        size_t start = 0;
        size_t size = 0;
        std::vector<uint8_t> bytes;     // when it has its bytes
        std::shared_ptr<InSource> made; // when they are made as read
    };
    std::vector<Part> parts;
    size_t total = 0;
    size_t cursor = 0; // the part the last read ended in
};

// The camera behind the USB controller. It receives every byte that arrives
// on the OUT endpoint, in order, however the host split it into transfers,
// and answers by appending to `inBurst`; one non-empty burst is committed
// to the IN endpoint after each call.
class VirtualFpga {
public:
    virtual ~VirtualFpga() = default;
    virtual void onBulkOut(const uint8_t *data, size_t length, InBurst &inBurst) = 0;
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

// How much of the traffic the wire log keeps. Full: every transfer with its
// bytes, for tests that look at what crossed the bus. Counts: only the
// counts of transfers and bytes, so that a long session (the demo, the
// command line) does not keep every frame it was sent.
enum class WireLogDetail { Full, Counts };

// Transfers and bytes since the wire log was last cleared, kept at either
// detail. Bytes are those the device took (OUT) or delivered (IN) and a
// control request's data stage; failed transfers count too.
struct WireCounts {
    uint64_t outTransfers = 0, outBytes = 0;
    uint64_t inTransfers = 0, inBytes = 0;
    uint64_t controlRequests = 0, controlBytes = 0;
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
    // Bytes committed to the IN endpoint that have not left it yet, made or not.
    size_t queuedInBytes() const;
    void clearIn();

    uint32_t fx3FirmwareId() const;
    void setFx3FirmwareId(uint32_t id);
    void setErrorCounters(uint32_t a, uint32_t b, uint32_t c);
    std::vector<uint32_t> errorCounters() const;

    // Full by default. The events logged so far stay when it changes.
    void setWireLogDetail(WireLogDetail detail);
    WireLogDetail wireLogDetail() const;
    WireCounts wireCounts() const;
    // The logged transfers (none at Counts).
    std::vector<WireEvent> wireLog() const;
    // Bytes taken by all OUT transfers, in order, and the same as words.
    std::vector<uint8_t> outBytes() const;
    std::vector<uint32_t> outWords() const;
    // Bytes delivered by all IN transfers, in order.
    std::vector<uint8_t> inBytes() const;
    std::vector<WireEvent> controlLog() const;
    // Forgets the logged transfers and the counts.
    void clearWireLog();
    // Number of host URBs the device holds right now (submitted, not reaped).
    size_t pendingUrbs() const;
    // IN transfers the host has handed over that wait for data, with none
    // finished and not yet reaped: the host is waiting on the camera.
    bool hostWaitsOnIn() const;
    // Waits until the host does, at most `bound`; whether it does.
    bool waitUntilHostWaitsOnIn(std::chrono::milliseconds bound) const;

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

    // A burst on its way out of the IN endpoint.
    struct QueuedBurst {
        InBurst burst;
        size_t length = 0; // bytes that leave: all of the burst, or what a fault left of it
        size_t sent = 0;   // bytes that have left
    };

    void completeLocked(const PendingUrb &urb, int status);
    // Counts the transfer of `bytes` and keeps it at Full detail.
    void logLocked(WireEvent &&event, size_t bytes);
    void stallLocked(uint8_t endpoint);
    void unplugLocked();
    void dropInLocked();
    // Size of the packet at the head of the IN endpoint (0: none): whole
    // 1024-byte packets from the start of each burst and a short one at its
    // end, unless a fault cut the head packet in two.
    size_t headPacketLocked() const;
    // Lets the armed fault strike when it is due within the next
    // `packetBytes`; true when no more data may leave now.
    bool strikesLocked(size_t packetBytes);
    void serveInLocked();
    void serveOutLocked();
    void acceptOutLocked(PendingUrb &urb);
    void queueInLocked(InBurst &&burst);
    void notifyLocked();
    int controlLocked(const SetupPacket &setup, uint8_t *data);
    bool stalledLocked(uint8_t endpoint) const;

    mutable std::mutex mutex;
    // Told of every change to the transfers the device holds.
    mutable std::condition_variable changed;
    VirtualFpga *fpga = nullptr;

    std::deque<QueuedBurst> inBursts;
    // The sizes of the next packets when a fault cut the head packet in two.
    std::deque<size_t> cutPackets;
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
    WireLogDetail logDetail = WireLogDetail::Full;
    WireCounts counts;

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

} // namespace virtualcamera
