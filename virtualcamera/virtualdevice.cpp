/*
 * Plays the camera's USB side in memory. Bulk URBs from the host wait in pendingIn and pendingOut;
 * serveOutLocked hands OUT bytes to the FPGA model, its answers queue up as bursts in inBursts,
 * and serveInLocked cuts those into packets that fill the waiting IN buffers. Finished URBs go
 * through completeLocked into done, where hostReap takes them oldest first. Methods ending in
 * Locked expect the mutex to be held, and calling a locking method from under it would deadlock.
 * Whatever changes the pending or done queues ends with notifyLocked, once the queues are
 * consistent again.
 */
#include "virtualdevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace virtualcamera {

namespace {

// Vendor requests the USB controller's firmware answers.
constexpr uint8_t requestFpgaReset = 4;
constexpr uint8_t requestStreamReset = 5;
constexpr uint8_t requestFirmwareId = 16;
constexpr uint8_t requestErrorCounters = 19;
constexpr uint8_t requestClearCounters = 20;

// Bit 7 of a request type gives the direction of the data stage: set means device to host. The
// other bits here mark a vendor request.
constexpr uint8_t typeVendorOut = 0x40;
constexpr uint8_t typeVendorIn = 0xC0;

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void putWord(uint8_t *to, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        to[i] = static_cast<uint8_t>(word >> (8 * i));
}

} // namespace

// ---- bursts ---------------------------------------------------------------------

void InBurst::append(const uint8_t *data, size_t length)
{
    // Empty pieces add no part, so every part holds at least one byte and read() always moves
    // forward.
    if (length == 0)
        return;
    // Reply words that follow each other share one part.
    if (parts.empty() || parts.back().made) {
        Part part;
        // Parts lie end to end: each starts where the one before it stops. Three reply words make
        // one part of 12 bytes at 0, a source of 5000 bytes then starts at 12, and a word after
        // that opens a new part at 5012.
        part.start = total;
        parts.push_back(std::move(part));
    }
    Part &part = parts.back();
    part.bytes.insert(part.bytes.end(), data, data + length);
    part.size += length;
    total += length;
}

void InBurst::appendWord(uint32_t word)
{
    uint8_t bytes[4];
    putWord(bytes, word);
    append(bytes, sizeof bytes);
}

void InBurst::append(std::shared_ptr<InSource> source)
{
    // A null source counts as an empty one and is ignored.
    const size_t length = source ? source->size() : 0;
    if (length == 0)
        return;
    Part part;
    part.start = total;
    part.size = length;
    part.made = std::move(source);
    parts.push_back(std::move(part));
    total += length;
}

// Walks the parts from the cursor, which only moves forward; an offset before the current part
// would make the subtraction below wrap around. With 12 reply bytes followed by a source, reading
// 1024 bytes from 0 copies 12, steps to the next part and asks the source for 1012 from its own
// offset 0. When the parts run out first, the rest of the target is left untouched.
void InBurst::read(size_t offset, uint8_t *to, size_t length)
{
    while (length > 0 && cursor < parts.size()) {
        Part &part = parts[cursor];
        if (offset >= part.start + part.size) {
            // Nothing more is read from this part: a source can let its work go.
            part.made.reset();
            ++cursor;
            continue;
        }
        const size_t within = offset - part.start;
        const size_t n = std::min(length, part.size - within);
        if (part.made)
            part.made->read(within, to, n);
        else
            std::memcpy(to, part.bytes.data() + within, n);
        to += n;
        offset += n;
        length -= n;
    }
}

// Reads through the same cursor as read(), so it has to come before any other reading, and a burst
// of several parts can be read out only once.
std::vector<uint8_t> InBurst::bytes()
{
    std::vector<uint8_t> all(total);
    read(0, all.data(), all.size());
    return all;
}

// ---- the device -------------------------------------------------------------------

VirtualDevice::VirtualDevice() = default;
VirtualDevice::~VirtualDevice() = default;

// ---- device side ----------------------------------------------------------

void VirtualDevice::setFpga(VirtualFpga *fpga_)
{
    std::lock_guard<std::mutex> lock(mutex);
    fpga = fpga_;
}

void VirtualDevice::queueIn(const uint8_t *data, size_t length)
{
    InBurst burst;
    burst.append(data, length);
    std::lock_guard<std::mutex> lock(mutex);
    queueInLocked(std::move(burst));
    // Transfers that already wait are filled before the notification, so that it reports the
    // completions this data caused.
    serveInLocked();
    notifyLocked();
}

void VirtualDevice::queueInWords(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i)
        putWord(bytes.data() + 4 * i, words[i]);
    queueIn(bytes.data(), bytes.size());
}

// Commits a burst without serving it; callers run serveInLocked afterwards. While the device is
// unplugged or silent the burst vanishes. This is also the one place where an armed fault picks
// its burst, so bursts queued before the arming are not asked about.
void VirtualDevice::queueInLocked(InBurst &&burst)
{
    size_t length = burst.size();
    if (!plugged || silent || length == 0)
        return;
    // Once strikeAt is set the burst is chosen and the predicate is not asked again. It runs under
    // the mutex and so must not call back into the device.
    if (armedIn && !armedIn->strikeAt && armedIn->inBurst(length)) {
        // Rounds down to a packet boundary, and to the burst's end if the offset lies beyond it:
        // offset 3000 gives 2 * 1024 = 2048.
        const size_t cut = std::min(length, armedIn->offset / packetSize * packetSize);
        if (armedIn->fault == InFault::Silence) {
            // The camera stops part way: the rest of this burst never exists.
            length = cut;
            silent = true;
            armedIn.reset();
        } else {
            // The position is absolute in the stream of delivered bytes: what has left, plus what
            // is queued ahead, plus the cut. With 5000 delivered, 1000 queued and a cut of 2048,
            // the fault is due at 8048.
            armedIn->strikeAt = deliveredIn + inQueuedBytes + cut;
        }
    }
    // A silence that cuts at 0 leaves nothing to send. Queuing an empty burst would give
    // serveInLocked a head packet of size 0 and a loop without progress.
    if (length == 0)
        return;
    // The burst may still hold more than length bytes after a silence; the sending side goes by
    // length alone.
    inBursts.push_back(QueuedBurst{std::move(burst), length, 0});
    inQueuedBytes += length;
}

size_t VirtualDevice::queuedInBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return inQueuedBytes;
}

void VirtualDevice::clearIn()
{
    std::lock_guard<std::mutex> lock(mutex);
    dropInLocked();
}

void VirtualDevice::dropInLocked()
{
    inBursts.clear();
    // The cut sizes describe the head packet of the burst just dropped and would split the next
    // burst wrongly if they stayed.
    cutPackets.clear();
    inQueuedBytes = 0;
    // The burst an armed fault was to strike in is gone; it waits for another.
    if (armedIn)
        armedIn->strikeAt.reset();
}

uint32_t VirtualDevice::fx3FirmwareId() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return fx3Id;
}

void VirtualDevice::setFx3FirmwareId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    fx3Id = id;
}

void VirtualDevice::setErrorCounters(uint32_t a, uint32_t b, uint32_t c)
{
    std::lock_guard<std::mutex> lock(mutex);
    counters[0] = a;
    counters[1] = b;
    counters[2] = c;
}

std::vector<uint32_t> VirtualDevice::errorCounters() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return {counters[0], counters[1], counters[2]};
}

void VirtualDevice::setWireLogDetail(WireLogDetail detail)
{
    std::lock_guard<std::mutex> lock(mutex);
    logDetail = detail;
}

WireLogDetail VirtualDevice::wireLogDetail() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return logDetail;
}

WireCounts VirtualDevice::wireCounts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

std::vector<WireEvent> VirtualDevice::wireLog() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

std::vector<uint8_t> VirtualDevice::inBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t total = 0;
    for (const WireEvent &event : log)
        if (event.kind == WireEvent::Kind::BulkIn)
            total += event.data.size();
    // The total is summed first so that a long log is gathered without repeated reallocation.
    std::vector<uint8_t> bytes;
    bytes.reserve(total);
    for (const WireEvent &event : log)
        if (event.kind == WireEvent::Kind::BulkIn)
            bytes.insert(bytes.end(), event.data.begin(), event.data.end());
    return bytes;
}

std::vector<uint8_t> VirtualDevice::outBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint8_t> bytes;
    for (const WireEvent &event : log)
        if (event.kind == WireEvent::Kind::BulkOut)
            bytes.insert(bytes.end(), event.data.begin(), event.data.end());
    return bytes;
}

std::vector<uint32_t> VirtualDevice::outWords() const
{
    const std::vector<uint8_t> bytes = outBytes();
    // Up to three bytes left over at the end are dropped: 10 bytes give 2 words.
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                   uint32_t(bytes[4 * i + 3]) << 24;
    return words;
}

std::vector<WireEvent> VirtualDevice::controlLog() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<WireEvent> controls;
    for (const WireEvent &event : log)
        if (event.kind == WireEvent::Kind::Control)
            controls.push_back(event);
    return controls;
}

void VirtualDevice::clearWireLog()
{
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
    log.shrink_to_fit();
    counts = WireCounts{};
}

// The byte count comes separately because at Counts detail a bulk event arrives with empty data.
// Counting happens before the event is moved into the log.
void VirtualDevice::logLocked(WireEvent &&event, size_t bytes)
{
    switch (event.kind) {
    case WireEvent::Kind::BulkOut:
        ++counts.outTransfers;
        counts.outBytes += bytes;
        break;
    case WireEvent::Kind::BulkIn:
        ++counts.inTransfers;
        counts.inBytes += bytes;
        break;
    case WireEvent::Kind::Control:
        ++counts.controlRequests;
        counts.controlBytes += bytes;
        break;
    }
    if (logDetail == WireLogDetail::Full)
        log.push_back(std::move(event));
}

size_t VirtualDevice::pendingUrbs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // A bulk URB sits in one pending queue or in done, never in both, so the sum counts it once.
    return pendingIn.size() + pendingOut.size() + done.size();
}

bool VirtualDevice::hostWaitsOnIn() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !pendingIn.empty() && done.empty();
}

bool VirtualDevice::waitUntilHostWaitsOnIn(std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is spelled out here because hostWaitsOnIn() would lock the mutex a second
    // time. The wait wakes on notifyLocked, and on time-out the result is the condition's value at
    // that moment.
    return changed.wait_for(lock, bound, [this] { return !pendingIn.empty() && done.empty(); });
}

// ---- fault injection ------------------------------------------------------

void VirtualDevice::setOpenFaults(const OpenFaults &faults)
{
    std::lock_guard<std::mutex> lock(mutex);
    openFaults = faults;
}

void VirtualDevice::stallEndpoint(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    stallLocked(endpoint);
    notifyLocked();
}

// Ends the waiting transfers of one direction, which bit 7 of the endpoint selects. Queued bursts
// stay, and bytes an IN transfer had already received are still reported in its completion.
void VirtualDevice::stallLocked(uint8_t endpoint)
{
    std::deque<PendingUrb> &pending = (endpoint & 0x80) ? pendingIn : pendingOut;
    ((endpoint & 0x80) ? inStalled : outStalled) = true;
    while (!pending.empty()) {
        // Copied before the pop, which destroys the element.
        const PendingUrb urb = pending.front();
        pending.pop_front();
        completeLocked(urb, -EPIPE);
    }
}

void VirtualDevice::limitInBytes(std::optional<size_t> bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    inBudget = bytes;
    // A raised or lifted limit can free packets that were held back. The limit works on whole
    // packets: with 1500 bytes allowed, one packet of 1024 leaves and the next full one waits,
    // since only 476 remain.
    serveInLocked();
    notifyLocked();
}

void VirtualDevice::shortenNextOut(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Holds for one transfer; 0 is a valid value and differs from no value, as the transfer then
    // completes with nothing taken.
    nextOutShortBytes = bytes;
}

void VirtualDevice::holdOut(bool hold)
{
    std::lock_guard<std::mutex> lock(mutex);
    outHeld = hold;
    if (!hold) {
        // OUT goes first, because the FPGA's answers to the released transfers are what the
        // waiting IN transfers may receive.
        serveOutLocked();
        serveInLocked();
        notifyLocked();
    }
}

void VirtualDevice::failControlRequests(int count, int error)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The error is given as a positive errno; controlLocked negates it and counts down only while
    // the device is plugged in.
    controlFailures = count;
    controlFailErrno = error;
}

void VirtualDevice::unplug()
{
    std::lock_guard<std::mutex> lock(mutex);
    unplugLocked();
    notifyLocked();
}

// Leaves the notification to the caller, since a fault can also trigger it in the middle of
// serveInLocked.
void VirtualDevice::unplugLocked()
{
    plugged = false;
    for (std::deque<PendingUrb> *pending : {&pendingIn, &pendingOut}) {
        while (!pending->empty()) {
            const PendingUrb urb = pending->front();
            pending->pop_front();
            completeLocked(urb, -ENODEV);
        }
    }
    dropInLocked();
}

void VirtualDevice::plugIn()
{
    std::lock_guard<std::mutex> lock(mutex);
    plugged = true;
    // Cancels a countdown from plugInAtOpen, which could otherwise bring the device back after a
    // later unplug. A silence, an IN limit and an armed fault outlast the replugging.
    opensUntilPlugged = 0;
    inStalled = outStalled = false;
}

bool VirtualDevice::isPlugged() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return plugged;
}

void VirtualDevice::plugInAtOpen(int opens)
{
    std::lock_guard<std::mutex> lock(mutex);
    opensUntilPlugged = opens;
}

void VirtualDevice::strikeDuringIn(InFault fault, size_t offset, std::function<bool(size_t)> inBurst)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces a fault armed earlier. An empty strikeAt means that no burst has been chosen yet.
    armedIn = ArmedInFault{fault, offset, std::move(inBurst), std::nullopt};
}

bool VirtualDevice::inFaultArmed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // A Silence counts as struck as soon as its burst is committed, even though the bytes before
    // the cut may still be waiting to leave; the other faults stay armed until their position is
    // reached.
    return armedIn.has_value();
}

void VirtualDevice::resumeSending()
{
    std::lock_guard<std::mutex> lock(mutex);
    silent = false;
}

// Strikes just before the packet that would cross strikeAt. With strikeAt at 2048, the packets
// ending at 1024 and 2048 pass, and the one ending at 3072 triggers the fault. It can change the
// head packet even when it returns false, so the caller must ask for the size again.
bool VirtualDevice::strikesLocked(size_t packetBytes)
{
    if (!armedIn || !armedIn->strikeAt || deliveredIn + packetBytes <= *armedIn->strikeAt)
        return false;
    // Copied out because the reset destroys it. Disarming first keeps the fault to a single
    // strike.
    const InFault fault = armedIn->fault;
    armedIn.reset();
    switch (fault) {
    case InFault::Stall:
        stallLocked(bulkInEndpoint);
        return true;
    case InFault::Unplug:
        unplugLocked();
        return true;
    case InFault::CountedError:
        ++counters[1];
        return false;
    case InFault::ShortPacket: {
        // The packet goes out in two short ones; each ends the IN transfer
        // it lands in.
        const size_t head = headPacketLocked();
        if (head < 2)
            return false;
        // If the head is itself a piece of a cut packet, the two new pieces take its place.
        if (!cutPackets.empty())
            cutPackets.pop_front();
        // Pushed in reverse so that the smaller half leaves first: 1024 becomes 512 and 512, 5
        // becomes 2 and 3. The pieces add up to the old packet, so the packets after them keep
        // their boundaries.
        cutPackets.push_front(head - head / 2);
        cutPackets.push_front(head / 2);
        return false;
    }
    // Not reached with a strike position set: queueInLocked carries out a silence itself and
    // disarms it.
    case InFault::Silence:
        break;
    }
    return false;
}

// ---- host side --------------------------------------------------------------

void VirtualDevice::setReadyNotifier(std::function<void(bool)> notifier)
{
    std::lock_guard<std::mutex> lock(mutex);
    readyNotifier = std::move(notifier);
    // The new notifier hears the present state at once, and later calls report only changes from
    // it. It runs under the mutex, so it must not call the device's locking methods.
    lastReady = !done.empty();
    if (readyNotifier)
        readyNotifier(lastReady);
}

// Wakes the waiting threads every time, but calls the notifier only when done turns from empty to
// non-empty or back.
void VirtualDevice::notifyLocked()
{
    changed.notify_all();
    const bool ready = !done.empty();
    if (ready != lastReady) {
        lastReady = ready;
        if (readyNotifier)
            readyNotifier(ready);
    }
}

void VirtualDevice::hostConnected()
{
    std::lock_guard<std::mutex> lock(mutex);
    // With plugInAtOpen(3), two opens still find the device gone and the third brings it back.
    if (opensUntilPlugged > 0 && --opensUntilPlugged == 0) {
        plugged = true;
        inStalled = outStalled = false;
    }
    // The old client's URBs vanish without completions, as their buffers may no longer exist.
    // Bursts the camera has queued stay for the new client.
    pendingIn.clear();
    pendingOut.clear();
    done.clear();
    notifyLocked();
}

int VirtualDevice::hostReset()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged)
        return ENODEV;
    if (openFaults.resetErrno)
        return openFaults.resetErrno;
    // A bus reset clears halted endpoints.
    inStalled = outStalled = false;
    return 0;
}

int VirtualDevice::hostGetDriver(unsigned /*interfaceNumber*/, std::string &driver)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged)
        return ENODEV;
    if (openFaults.getDriverErrno)
        return openFaults.getDriverErrno;
    if (openFaults.boundDriver.empty())
        return ENODATA;
    driver = openFaults.boundDriver;
    return 0;
}

int VirtualDevice::hostSetConfiguration(unsigned configuration)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged)
        return ENODEV;
    if (openFaults.setConfigErrno)
        return openFaults.setConfigErrno;
    return configuration == 1 || configuration == 0 ? 0 : EINVAL;
}

int VirtualDevice::hostClaimInterface(unsigned interfaceNumber)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged)
        return ENODEV;
    if (openFaults.claimErrno)
        return openFaults.claimErrno;
    return interfaceNumber == 0 ? 0 : ENOENT;
}

int VirtualDevice::hostReleaseInterface(unsigned interfaceNumber)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged)
        return ENODEV;
    return interfaceNumber == 0 ? 0 : EINVAL;
}

// Nothing needs serving afterwards: the stall emptied the pending queue, and transfers submitted
// during it were completed at once.
int VirtualDevice::hostClearHalt(unsigned endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged)
        return ENODEV;
    ((endpoint & 0x80) ? inStalled : outStalled) = false;
    return 0;
}

int VirtualDevice::hostControl(const SetupPacket &setup, uint8_t *data)
{
    std::lock_guard<std::mutex> lock(mutex);
    return controlLocked(setup, data);
}

// Tries the cases in order: unplugged, injected failure, the controller's own requests, then the
// boot loader, whose refusal becomes a stall. The result is the number of bytes returned to the
// host or a negative errno, and each outcome is logged.
int VirtualDevice::controlLocked(const SetupPacket &setup, uint8_t *data)
{
    WireEvent event;
    event.kind = WireEvent::Kind::Control;
    event.setup = setup;
    event.length = setup.length;
    const bool toHost = setup.requestType & 0x80;
    // Data sent by the host is logged up front, so it is kept even when the request fails; data
    // for the host is added once the reply exists.
    if (!toHost && data)
        event.data.assign(data, data + setup.length);

    int result = 0;
    if (!plugged) {
        result = -ENODEV;
    } else if (controlFailures > 0) {
        --controlFailures;
        result = -controlFailErrno;
    } else if (setup.requestType == typeVendorOut && setup.request == requestFpgaReset) {
        if (fpga && setup.index == 0xFFFE)
            fpga->onFpgaReset(setup.value != 0);
    } else if (setup.requestType == typeVendorOut && setup.request == requestStreamReset) {
        // The controller drops what it had buffered for the host.
        dropInLocked();
    } else if (setup.requestType == typeVendorIn && setup.request == requestFirmwareId) {
        uint8_t reply[4];
        putWord(reply, fx3Id);
        // The host may ask for less than the full reply: a length of 2 returns the two low bytes.
        result = std::min<int>(setup.length, 4);
        std::memcpy(data, reply, static_cast<size_t>(result));
    } else if (setup.requestType == typeVendorIn && setup.request == requestErrorCounters) {
        uint8_t reply[12];
        for (int i = 0; i < 3; ++i)
            putWord(reply + 4 * i, counters[i]);
        result = std::min<int>(setup.length, 12);
        std::memcpy(data, reply, static_cast<size_t>(result));
    } else if ((setup.requestType & 0x7F) == typeVendorOut && setup.request == requestClearCounters) {
        counters[0] = counters[1] = counters[2] = 0;
    } else if (!bootLoader.control(setup, data, result)) {
        // Anything else is not in the controller's firmware: stall.
        result = -EPIPE;
    }

    if (toHost && result > 0)
        event.data.assign(data, data + result);
    event.status = result < 0 ? result : 0;
    const size_t bytes = event.data.size();
    logLocked(std::move(event), bytes);
    return result;
}

int VirtualDevice::hostSubmitControl(UrbTag tag, const SetupPacket &setup, uint8_t *data)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged)
        return ENODEV;
    // The request runs during submission. Its failure travels in the completion's status while the
    // submission itself succeeds; only an unplugged device refuses the submission, and then
    // nothing is logged.
    const int result = controlLocked(setup, data);
    UrbCompletion completion;
    completion.tag = tag;
    completion.status = result < 0 ? result : 0;
    completion.actualLength = result < 0 ? 0 : static_cast<size_t>(result);
    done.push_back(completion);
    notifyLocked();
    return 0;
}

bool VirtualDevice::stalledLocked(uint8_t endpoint) const
{
    return (endpoint & 0x80) ? inStalled : outStalled;
}

int VirtualDevice::hostSubmitBulk(UrbTag tag, uint8_t endpoint, uint8_t *buffer, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugged)
        return ENODEV;
    if (endpoint != bulkInEndpoint && endpoint != bulkOutEndpoint)
        return ENOENT;
    PendingUrb urb{tag, endpoint, buffer, length, 0};
    if (stalledLocked(endpoint)) {
        // A stall is reported through the completion, not as an error of the submission.
        completeLocked(urb, -EPIPE);
    } else if (endpoint & 0x80) {
        pendingIn.push_back(urb);
        serveInLocked();
    } else {
        pendingOut.push_back(urb);
        serveOutLocked();
        // The FPGA may have answered the OUT transfer with a burst that a waiting IN transfer can
        // take now.
        serveInLocked();
    }
    notifyLocked();
    return 0;
}

void VirtualDevice::serveOutLocked()
{
    while (!outHeld && !pendingOut.empty()) {
        PendingUrb urb = pendingOut.front();
        pendingOut.pop_front();
        acceptOutLocked(urb);
    }
}

// The FPGA sees only the bytes taken and gets a fresh burst for each transfer. The OUT transfer
// completes before its answer is queued, so the host reaps it ahead of any IN transfer that the
// answer finishes.
void VirtualDevice::acceptOutLocked(PendingUrb &urb)
{
    size_t taken = urb.length;
    if (nextOutShortBytes) {
        taken = std::min(taken, *nextOutShortBytes);
        nextOutShortBytes.reset();
    }
    urb.actual = taken;
    InBurst burst;
    if (fpga && taken > 0)
        fpga->onBulkOut(urb.buffer, taken, burst);
    completeLocked(urb, 0);
    if (!burst.empty())
        queueInLocked(std::move(burst));
}

size_t VirtualDevice::headPacketLocked() const
{
    if (!cutPackets.empty())
        return cutPackets.front();
    if (inBursts.empty())
        return 0;
    const QueuedBurst &head = inBursts.front();
    // A burst of 2500 bytes leaves as 1024, 1024 and 452. One of 2048 leaves as two full packets
    // with no empty packet after them, so an IN transfer with room left stays open and goes on
    // with the next burst.
    return std::min(packetSize, head.length - head.sent);
}

// Moves one packet per pass while a transfer waits and data is queued. A transfer ends when its
// buffer is full, when a packet is short or when a packet does not fit; otherwise it stays at the
// front and keeps what it has so far.
void VirtualDevice::serveInLocked()
{
    while (!pendingIn.empty() && !inBursts.empty()) {
        if (inBudget && headPacketLocked() > *inBudget)
            return; // the device has gone silent
        if (strikesLocked(headPacketLocked()))
            return;
        // Asked again because the fault check may just have cut this packet in two.
        const size_t packet = headPacketLocked();
        PendingUrb &urb = pendingIn.front();
        QueuedBurst &head = inBursts.front();
        const size_t room = urb.length - urb.actual;
        // With a buffer of 1500 bytes, the first packet leaves room for 476. A second full packet
        // then fills that room, its other 548 bytes are gone, and the transfer ends with
        // -EOVERFLOW.
        const size_t n = std::min(room, packet);
        // What does not fit the host's buffer is lost with the packet.
        head.burst.read(head.sent, urb.buffer + urb.actual, n);
        urb.actual += n;
        const bool overflow = packet > room;
        const bool shortPacket = packet < packetSize;
        // All counters move by the whole packet, not by the bytes copied. The sum of delivered and
        // queued bytes therefore stays the stream position of the queue's end, on which strikeAt
        // relies.
        inQueuedBytes -= packet;
        deliveredIn += packet;
        if (inBudget)
            *inBudget -= packet;
        head.sent += packet;
        if (!cutPackets.empty())
            cutPackets.pop_front();
        if (head.sent == head.length)
            inBursts.pop_front();
        if (overflow || shortPacket || urb.actual == urb.length) {
            const PendingUrb finished = urb;
            pendingIn.pop_front();
            completeLocked(finished, overflow ? -EOVERFLOW : 0);
        }
    }
}

// Expects the URB to be out of its pending queue already. The buffer is copied into the log here
// because it is only guaranteed until the host reaps the URB.
void VirtualDevice::completeLocked(const PendingUrb &urb, int status)
{
    WireEvent event;
    event.kind = (urb.endpoint & 0x80) ? WireEvent::Kind::BulkIn : WireEvent::Kind::BulkOut;
    event.endpoint = urb.endpoint;
    event.length = urb.length;
    event.status = status;
    // At Counts the frames are not copied at all.
    if (urb.actual > 0 && logDetail == WireLogDetail::Full)
        event.data.assign(urb.buffer, urb.buffer + urb.actual);
    logLocked(std::move(event), urb.actual);

    UrbCompletion completion;
    completion.tag = urb.tag;
    completion.status = status;
    completion.actualLength = urb.actual;
    done.push_back(completion);
}

// Finds only URBs that are still pending. One that has already finished gives false and keeps its
// completion for hostReap; a discarded IN transfer reports the bytes it had received.
bool VirtualDevice::hostDiscard(UrbTag tag)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (std::deque<PendingUrb> *pending : {&pendingIn, &pendingOut}) {
        for (auto it = pending->begin(); it != pending->end(); ++it) {
            if (it->tag == tag) {
                const PendingUrb urb = *it;
                pending->erase(it);
                completeLocked(urb, -ENOENT);
                notifyLocked();
                return true;
            }
        }
    }
    return false;
}

bool VirtualDevice::hostReap(UrbCompletion &completion)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (done.empty())
        return false;
    completion = done.front();
    done.pop_front();
    // Taking the last completion turns the ready state off.
    notifyLocked();
    return true;
}

// ---- FX3 boot loader ---------------------------------------------------------

Fx3BootLoader VirtualDevice::fx3BootLoader() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return bootLoader;
}

void VirtualDevice::setSpiEraseBusyPolls(int polls)
{
    std::lock_guard<std::mutex> lock(mutex);
    bootLoader.setEraseBusyPolls(polls);
}

} // namespace virtualcamera
