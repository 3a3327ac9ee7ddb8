// The virtual camera's frames through the real libusb to CameraDevice, made
// as the transfers reach them: the bytes of the whole run rendered at once,
// the first frame of a huge run before the run is made, memory and the wire
// log over a long run, and the device's fault knobs on a run made as it is
// read, which must act as on the same bytes queued whole.
#include "cameradevice.h"
#include "camerafpga.h"
#include "emulatedcamera.h"
#include "runwords.h"
#include "wholerun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using virtualcamera::CameraFpga;
using virtualcamera::VirtualDevice;
using virtualcamera::WireEvent;
using InFault = VirtualDevice::InFault;

// The same two numbers that otherprocess.cpp opens the device with; change them in both places.
constexpr uint16_t vid = 0x04B4;
constexpr uint16_t pid = 0x00F1;
// Timeout in milliseconds for each command word that Rig::send() writes.
constexpr uint32_t commandMs = 2000;

// Length of one frame in 32-bit words without the soft frame rate, the same count
// runwords::readout() programs. At 8 bits it is 1 + 2048 * 8 = 16385 words or 65540 bytes, four
// bytes more than 64 KiB, so frames do not end on packet boundaries and a packet can carry the end
// of one frame and the start of the next.
uint32_t frameWordsAt(uint32_t bits)
{
    return 1 + 2048 * bits;
}

// The FPGA, the emulated camera and the link, opened.
struct Rig {
    // The FPGA outlives the emulated device that calls it.
    CameraFpga fpga;
    // Members are destroyed in reverse order, so the link goes before the camera it talks to, and
    // the camera before the FPGA.
    virtualcamera::EmulatedCamera camera;
    camera::CameraDevice device;

    // Without the FPGA the camera still takes the command words but makes no frames; runWith()
    // uses this to queue the bytes itself. The device may fail to open, so a test checks
    // device.ok() before going on.
    explicit Rig(bool withFpga = true)
    {
        fpga.setEchoLog(false);
        if (withFpga)
            camera.device().setFpga(&fpga);
        device.open(vid, pid);
    }
    ~Rig()
    {
        // The link is closed while the FPGA is still attached; only then is the camera told to
        // forget it.
        device.close();
        camera.device().setFpga(nullptr);
    }

    // Each word goes out as a command of its own, in the order given. The start alone is therefore
    // one OUT transfer of 8 bytes, which the wire count test relies on.
    void send(uint8_t target, const std::vector<uint32_t> &words)
    {
        for (uint32_t word : words)
            device.writeCommand(target, word, commandMs);
    }

    // A sequence of `frames` frames at `bits` of the sample's exposure.
    void setUpRun(uint32_t bits, uint32_t frames)
    {
        send(runwords::clockUnit, runwords::sampleClock);
        send(runwords::gatingUnit, runwords::sampleGating);
        // The register holds the frame count minus one: 300 frames are sent as 299, in the word
        // 0xB000012B. At least one frame must be asked for, since zero would wrap around to
        // 0xFFFFFFFF.
        send(runwords::readoutUnit, runwords::readout(bits, false, true, frames - 1));
        send(runwords::readoutUnit, runwords::microFrames(255));
    }

    // The word 6 to the readout unit starts the run. otherprocess.cpp writes the same word itself.
    void start() { send(runwords::readoutUnit, {6}); }

    // What the run just started sends, rendered whole.
    std::vector<uint8_t> expected(const CameraFpga::PixelSource &source, uint32_t firstFrames = UINT32_MAX)
    {
        // The registers are read at the time of this call, so call it before another command
        // changes them. The default limit leaves the run uncut; a limit of 1 gives the first frame
        // without the word that ends the run.
        return wholerun::render(wholerun::atStrobe(fpga.state()), source, firstFrames);
    }
};

std::vector<uint8_t> bytesOf(const std::vector<uint32_t> &words)
{
    // Copies the words in the host's byte order, to be compared with bytes from the wire.
    const auto *bytes = reinterpret_cast<const uint8_t *>(words.data());
    return std::vector<uint8_t>(bytes, bytes + 4 * words.size());
}

TEST(FrameStream, AWholeRunThroughLibusbIsTheRunRenderedAtOnce)
{
    Rig rig;
    ASSERT_TRUE(rig.device.ok());
    const auto sample = runwords::sample(11);
    rig.fpga.setPixelSource(sample);
    const uint32_t frames = 300, frameWords = frameWordsAt(8);
    rig.setUpRun(8, frames);
    rig.start();
    const std::vector<uint8_t> expected = rig.expected(sample);

    // One word more than the frames hold: a run ends with a word that gives its number of frames.
    // Here that makes 300 * 16385 + 1 = 4915501 words.
    std::vector<uint32_t> received(size_t(frames) * frameWords + 1);
    EXPECT_EQ(rig.device.receive(int64_t(received.size()), received.data(), 5000), int64_t(received.size()));
    EXPECT_TRUE(bytesOf(received) == expected);
    // Nothing may be left over: a byte still queued would reach the next receive as the start of
    // its data.
    EXPECT_EQ(rig.camera.device().queuedInBytes(), 0u);
    EXPECT_EQ(rig.fpga.generation().framesMade, frames);
}

TEST(FrameStream, TheFirstFrameOfAHundredThousandFrameRunArrivesBeforeTheRunIsMade)
{
    Rig rig;
    ASSERT_TRUE(rig.device.ok());
    rig.fpga.setPixelSource(runwords::hashedCounts);
    const uint32_t frameWords = frameWordsAt(8);
    rig.setUpRun(8, 100000);
    rig.start();
    // The queue reports the length of the whole run although its frames are not made yet: 100000 *
    // 65540 + 4 = 6554000004 bytes. That is beyond 32 bits, hence the size_t at the start of the
    // product.
    EXPECT_EQ(rig.camera.device().queuedInBytes(), size_t(100000) * frameWords * 4 + 4);

    std::vector<uint32_t> first(frameWords);
    ASSERT_EQ(rig.device.receive(frameWords, first.data(), 5000), int64_t(frameWords));
    // No command was sent since the start, so the registers still describe this run.
    const std::vector<uint8_t> expected = rig.expected(runwords::hashedCounts, 1);
    EXPECT_TRUE(bytesOf(first) == expected);
    // The frame, the next one that ends its last packet, and no more than
    // the look-ahead past the first.
    const size_t frameBytes = size_t(frameWords) * 4;
    // One frame was received, so one plus the look-ahead bounds what may have been made by now,
    // out of 100000.
    EXPECT_LE(rig.fpga.generation().framesMade, 1 + CameraFpga::defaultLookAhead);
    EXPECT_LE(rig.fpga.generation().peakBufferedBytes, CameraFpga::defaultLookAhead * frameBytes);

    // Stopped as a recording is: the controller drops the rest, and the
    // next run's frames are numbered after the whole of this one.
    rig.device.resetAndReopen();
    ASSERT_TRUE(rig.device.ok());
    EXPECT_EQ(rig.camera.device().queuedInBytes(), 0u);
    // Only the frame count is written again, as zero for a single frame; depth, gating and clock
    // stay as setUpRun() left them.
    rig.send(runwords::readoutUnit, {0xB0000000});
    rig.start();
    std::vector<uint32_t> next(frameWords + 1);
    ASSERT_EQ(rig.device.receive(int64_t(next.size()), next.data(), 5000), int64_t(next.size()));
    // Numbering counts the frames the first run was set to send, not the few that were made.
    EXPECT_EQ(next[0], 100001u);
    // The closing word counts the frames of this run alone, unlike the frame number, which runs
    // on.
    EXPECT_EQ(next.back(), 1u);
    EXPECT_LE(rig.fpga.generation().framesMade, 2 + CameraFpga::defaultLookAhead);
}

TEST(FrameStream, ALinkInAnotherProcessGetsTheRunThroughUmockdevsCopies)
{
    Rig rig;
    ASSERT_TRUE(rig.device.ok());
    rig.fpga.setPixelSource(runwords::hashedCounts);
    // 3 * 4097 + 1 = 12292 words, which the child gets as its argument and must receive in full to
    // exit with 0.
    const uint32_t frames = 3, words = frames * frameWordsAt(2) + 1;
    // Only the set-up happens here. The child sends the start, so rig.start() must not be called
    // as well.
    rig.setUpRun(2, frames);
    const std::string command = std::string(GATECAM_OTHER_PROCESS) + " " + std::to_string(words);
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::vector<uint8_t> received;
    uint8_t buffer[65536];
    // Read to the end of the pipe before pclose(), as a child with more to write than the pipe
    // holds would otherwise never finish.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
        received.insert(received.end(), buffer, buffer + n);
    EXPECT_EQ(pclose(child), 0);
    // Rendered in this process from the registers set above, and compared with what the child
    // received and wrote out.
    EXPECT_TRUE(received == rig.expected(runwords::hashedCounts));
    EXPECT_EQ(received.size(), size_t(words) * 4);
}

// Under AddressSanitizer freed memory waits in quarantine, so the peak
// counts what was allocated and freed on the way, not what is kept.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool peakShowsWhatIsKept = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test of __has_feature sits in an #if of its own because a compiler without that macro could
// not parse its call in the #elif line.
constexpr bool peakShowsWhatIsKept = false;
#else
constexpr bool peakShowsWhatIsKept = true;
#endif
#else
constexpr bool peakShowsWhatIsKept = true;
#endif

// This process's resident memory (VmRSS) or its peak (VmHWM), in bytes.
uint64_t memoryLine(const std::string &name)
{
    // The kernel gives one value per line, in kB: "VmRSS: 1234 kB" returns 1234 * 1024 = 1263616.
    // A name that is not found returns 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind() from position 0 matches only at the start of the line, and the colon keeps a
        // name from matching a longer one.
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream in(line.substr(name.size() + 1));
            uint64_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

TEST(FrameStream, ALongRunAtCountsKeepsNoFramesAndItsMemoryStaysWithinTheLookAhead)
{
    Rig rig;
    ASSERT_TRUE(rig.device.ok());
    // At this detail the log adds up transfers and bytes but keeps no events, so wireLog() stays
    // empty while wireCounts() goes on counting.
    rig.camera.device().setWireLogDetail(virtualcamera::WireLogDetail::Counts);
    rig.fpga.setPixelSource(runwords::hashedCounts);
    const uint32_t frames = 2000, piece = 50, frameWords = frameWordsAt(8);
    const size_t frameBytes = size_t(frameWords) * 4;
    rig.setUpRun(8, frames);

    // Cleared after the set-up so that the start is the only OUT transfer counted below.
    rig.camera.device().clearWireLog();
    // The peak from here on (the kernel's high-water mark starts again).
    std::ofstream("/proc/self/clear_refs") << "5";
    // Taken before the receive buffer is allocated, so the growth includes that buffer of 50 *
    // 65540 bytes, about 3.3 MB.
    const uint64_t before = memoryLine("VmRSS");
    rig.start();
    std::vector<uint32_t> words(size_t(piece) * frameWords);
    uint32_t numbered = 0;
    for (uint32_t f = 0; f < frames; f += piece) {
        ASSERT_EQ(rig.device.receive(int64_t(words.size()), words.data(), 5000), int64_t(words.size())) << f;
        // Checks the number at the head of each frame, which counts from 1: the first frame of the
        // second piece, f = 50 and k = 0, must carry 51.
        for (uint32_t k = 0; k < piece; ++k)
            numbered += words[size_t(k) * frameWords] == f + k + 1;
    }
    uint32_t trailing = 0;
    EXPECT_EQ(rig.device.receive(1, &trailing, 5000), 1);
    const uint64_t growth = memoryLine("VmHWM") - before;

    EXPECT_EQ(numbered, frames);
    EXPECT_EQ(trailing, frames);
    EXPECT_LE(rig.fpga.generation().peakBufferedBytes, CameraFpga::defaultLookAhead * frameBytes);
    EXPECT_EQ(rig.fpga.generation().framesMade, frames);
    // 131 MB went through; the log kept its counts alone.
    if (peakShowsWhatIsKept) {
        EXPECT_LT(growth, uint64_t(24) << 20);
    }
    EXPECT_TRUE(rig.camera.device().wireLog().empty());
    const virtualcamera::WireCounts counts = rig.camera.device().wireCounts();
    // 2000 * 65540 + 4 = 131080004 bytes, the last four being the word that ends the run.
    EXPECT_EQ(counts.inBytes, frames * frameBytes + 4);
    EXPECT_EQ(counts.outTransfers, 1u); // the start
    EXPECT_EQ(counts.outBytes, 8u);
}

TEST(FrameStream, TheCountsOfTheWireLogAreThoseOfItsTransfers)
{
    Rig rig;
    ASSERT_TRUE(rig.device.ok());
    rig.fpga.setPixelSource(runwords::hashedCounts);
    rig.setUpRun(4, 30);
    rig.camera.device().clearWireLog();
    rig.start();
    std::vector<uint32_t> words(30 * frameWordsAt(4) + 1);
    ASSERT_EQ(rig.device.receive(int64_t(words.size()), words.data(), 5000), int64_t(words.size()));
    // Gives the log its one control request, of 12 bytes, so that all three kinds of event are
    // compared.
    rig.device.readUsbErrorCounters();

    virtualcamera::WireCounts fromLog;
    // Adds the events up by kind, to be held against the counts the device kept itself.
    for (const WireEvent &event : rig.camera.device().wireLog()) {
        switch (event.kind) {
        case WireEvent::Kind::BulkOut:
            ++fromLog.outTransfers;
            fromLog.outBytes += event.data.size();
            break;
        case WireEvent::Kind::BulkIn:
            ++fromLog.inTransfers;
            fromLog.inBytes += event.data.size();
            break;
        case WireEvent::Kind::Control:
            ++fromLog.controlRequests;
            fromLog.controlBytes += event.data.size();
            break;
        }
    }
    const virtualcamera::WireCounts counts = rig.camera.device().wireCounts();
    EXPECT_EQ(counts.outTransfers, fromLog.outTransfers);
    EXPECT_EQ(counts.outBytes, fromLog.outBytes);
    EXPECT_EQ(counts.inTransfers, fromLog.inTransfers);
    // The IN bytes are checked against the words received as well as the log, so log and counter
    // cannot agree on a wrong total.
    EXPECT_EQ(counts.inBytes, words.size() * 4);
    EXPECT_EQ(counts.inBytes, fromLog.inBytes);
    EXPECT_EQ(counts.controlRequests, 1u);
    EXPECT_EQ(counts.controlBytes, 12u);
    EXPECT_EQ(rig.camera.device().inBytes(), bytesOf(words));
}

// ---- the fault knobs on a run made as it is read ------------------------------

// What the host saw: the words of its receives, the IN transfers on the wire,
// and the device afterwards.
struct Seen {
    // The return value of each receive in order, kept unchecked because a fault may cut it short.
    std::vector<int64_t> got;
    std::vector<uint32_t> words;
    std::vector<std::pair<size_t, int>> inTransfers; // bytes, status
    std::vector<uint8_t> inBytes;
    std::vector<uint32_t> counters;
    bool plugged = false;
    // Bytes still waiting in the device at the end, which tells a fault that drops the rest from
    // one that holds it back.
    size_t queued = 0;
};

struct KnobCase {
    // Also the suffix of the test's name, so it must be unique and made of letters and digits.
    const char *name;
    // Armed before the run starts; frameBytes of the run's 8-bit frames.
    std::function<void(VirtualDevice &, size_t frameBytes)> arm;
    // What the host does once the run has started: its receives.
    std::function<void(Rig &, std::vector<int64_t> &got, std::vector<uint32_t> &words)> host;
    // What the knob visibly did.
    std::function<void(const Seen &, size_t frameBytes)> shows;
};

// Six frames at 8 bits with the closing word make 6 * 65540 + 4 = 393244 bytes; the faults below
// strike at offsets within them.
constexpr uint32_t knobFrames = 6;

// Plays one case on a new rig. With queueWhole null the FPGA makes the run as it is read, and its
// bytes, rendered at once, go to `made`; otherwise there is no FPGA and the given bytes are
// queued. If the device does not open, the result is empty and so is `made`, which the size check
// in the test catches.
Seen runWith(const KnobCase &c, const std::vector<uint8_t> *queueWhole, std::vector<uint8_t> *made)
{
    Rig rig(queueWhole == nullptr);
    Seen seen;
    if (!rig.device.ok())
        return seen;
    rig.fpga.setPixelSource(runwords::hashedCounts);
    rig.setUpRun(8, knobFrames);
    rig.camera.device().clearWireLog();
    // Armed after the set-up and before the start, so the knob is in place before the first byte
    // of the run can go out.
    c.arm(rig.camera.device(), size_t(frameWordsAt(8)) * 4);
    rig.start();
    // Queued after the start word, so that both ways the host has sent the same commands before it
    // receives.
    if (queueWhole)
        rig.camera.device().queueIn(queueWhole->data(), queueWhole->size());
    else if (made)
        *made = rig.expected(runwords::hashedCounts);
    c.host(rig, seen.got, seen.words);
    // Transfers that brought no data are left out; those that did keep their status, even when it
    // is an error.
    for (const WireEvent &event : rig.camera.device().wireLog())
        if (event.kind == WireEvent::Kind::BulkIn && !event.data.empty())
            seen.inTransfers.emplace_back(event.data.size(), event.status);
    seen.inBytes = rig.camera.device().inBytes();
    seen.counters = rig.camera.device().errorCounters();
    seen.plugged = rig.camera.device().isPlugged();
    seen.queued = rig.camera.device().queuedInBytes();
    return seen;
}

// All of the run in one receive, as a recording takes it.
void receiveAll(Rig &rig, std::vector<int64_t> &got, std::vector<uint32_t> &words, uint32_t timeoutMs)
{
    // Filled with zeros, so that the words a fault kept from arriving compare equal between the
    // two ways.
    words.assign(size_t(knobFrames) * frameWordsAt(8) + 1, 0);
    got.push_back(rig.device.receive(int64_t(words.size()), words.data(), timeoutMs));
}

class FaultKnob : public testing::TestWithParam<KnobCase> {};

// Runs the case twice, first with frames made on demand, then with the bytes of that same run
// queued whole, and requires the host to see the same both times. Only the first result goes to
// shows(), since the comparisons before it carry its findings over to the second.
TEST_P(FaultKnob, ActsOnARunMadeAsReadAsOnItsBytesQueuedWhole)
{
    std::vector<uint8_t> run;
    const Seen made = runWith(GetParam(), nullptr, &run);
    ASSERT_EQ(run.size(), size_t(knobFrames) * frameWordsAt(8) * 4 + 4);
    const Seen whole = runWith(GetParam(), &run, nullptr);
    EXPECT_EQ(made.got, whole.got);
    EXPECT_TRUE(made.words == whole.words);
    EXPECT_EQ(made.inTransfers, whole.inTransfers);
    EXPECT_TRUE(made.inBytes == whole.inBytes);
    EXPECT_EQ(made.counters, whole.counters);
    EXPECT_EQ(made.plugged, whole.plugged);
    EXPECT_EQ(made.queued, whole.queued);
    GetParam().shows(made, size_t(frameWordsAt(8)) * 4);
}

// Accepts every burst, so where a fault strikes is set by its byte offset alone.
const auto anyBurst = [](size_t) { return true; };

size_t wholePackets(size_t bytes)
{
    // The division comes first and drops the remainder. With packets of 1024 bytes, as the split
    // into two of 512 below implies, 2 * 65540 + 3000 = 134080 becomes 130 * 1024 = 133120.
    return bytes / virtualcamera::packetSize * virtualcamera::packetSize;
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, FaultKnob,
    testing::Values(
        KnobCase{"shortPacketInTheSecondFrame",
                 [](VirtualDevice &d, size_t frame) { d.strikeDuringIn(InFault::ShortPacket, frame + 5000, anyBurst); },
                 [](Rig &rig, std::vector<int64_t> &got, std::vector<uint32_t> &words) {
                     receiveAll(rig, got, words, 2000);
                 },
                 [](const Seen &seen, size_t) {
                     // The packet went out as two of 512 bytes, each ending a transfer; nothing was lost.
                     EXPECT_EQ(std::count(seen.inTransfers.begin(), seen.inTransfers.end(), std::make_pair(size_t(512), 0)), 1);
                     EXPECT_EQ(seen.inBytes.size(), knobFrames * frameWordsAt(8) * 4 + 4);
                 }},
        KnobCase{"countedErrorInTheThirdFrame",
                 [](VirtualDevice &d, size_t frame) {
                     d.strikeDuringIn(InFault::CountedError, 2 * frame + 4096, anyBurst);
                 },
                 [](Rig &rig, std::vector<int64_t> &got, std::vector<uint32_t> &words) {
                     receiveAll(rig, got, words, 2000);
                 },
                 [](const Seen &seen, size_t) {
                     // The struck error raises the second of the three counters by one, and the
                     // run still arrives complete.
                     EXPECT_EQ(seen.counters, (std::vector<uint32_t>{0, 1, 0}));
                     EXPECT_EQ(seen.inBytes.size(), knobFrames * frameWordsAt(8) * 4 + 4);
                 }},
        KnobCase{"silenceInTheThirdFrame",
                 [](VirtualDevice &d, size_t frame) { d.strikeDuringIn(InFault::Silence, 2 * frame + 3000, anyBurst); },
                 [](Rig &rig, std::vector<int64_t> &got, std::vector<uint32_t> &words) {
                     // The rest never comes, so the receive waits out its timeout; 300 ms keeps
                     // that short.
                     receiveAll(rig, got, words, 300);
                 },
                 [](const Seen &seen, size_t frame) {
                     EXPECT_EQ(seen.inBytes.size(), wholePackets(2 * frame + 3000));
                     // Silence drops what was still to be sent, whereas a stall or a limit leaves
                     // it queued.
                     EXPECT_EQ(seen.queued, 0u);
                 }},
        KnobCase{"stallAfterTheFirstFrame",
                 [](VirtualDevice &d, size_t frame) { d.strikeDuringIn(InFault::Stall, frame + 2048, anyBurst); },
                 [](Rig &rig, std::vector<int64_t> &got, std::vector<uint32_t> &words) {
                     receiveAll(rig, got, words, 2000);
                 },
                 [](const Seen &seen, size_t frame) {
                     EXPECT_EQ(seen.inBytes.size(), wholePackets(frame + 2048));
                     // The last transfer with data carries the stall status: packets sent before
                     // the stall are delivered along with the error.
                     EXPECT_EQ(seen.inTransfers.back().second, -EPIPE);
                     // What was not sent stays queued: 393244 - 67584 = 325660 bytes.
                     EXPECT_EQ(seen.queued, knobFrames * frame + 4 - wholePackets(frame + 2048));
                 }},
        KnobCase{"unplugInTheFourthFrame",
                 [](VirtualDevice &d, size_t frame) { d.strikeDuringIn(InFault::Unplug, 3 * frame, anyBurst); },
                 [](Rig &rig, std::vector<int64_t> &got, std::vector<uint32_t> &words) {
                     receiveAll(rig, got, words, 2000);
                 },
                 [](const Seen &seen, size_t frame) {
                     // 3 * 65540 = 196620 bytes round down to 192 packets, 196608 bytes, so the
                     // last 12 bytes of the third frame are not sent.
                     EXPECT_EQ(seen.inBytes.size(), wholePackets(3 * frame));
                     EXPECT_FALSE(seen.plugged);
                 }},
        KnobCase{"limitPartWayThroughTheThirdFrame",
                 [](VirtualDevice &d, size_t frame) { d.limitInBytes(2 * frame + 777); },
                 [](Rig &rig, std::vector<int64_t> &got, std::vector<uint32_t> &words) {
                     receiveAll(rig, got, words, 300);
                 },
                 [](const Seen &seen, size_t frame) {
                     EXPECT_EQ(seen.inBytes.size(), wholePackets(2 * frame + 777));
                     // The limit of 131857 bytes lets 128 whole packets through, 131072 bytes, and
                     // holds the other 262172 in the queue.
                     EXPECT_EQ(seen.queued, knobFrames * frame + 4 - wholePackets(2 * frame + 777));
                 }},
        KnobCase{"clearedAfterTwoFrames", [](VirtualDevice &, size_t) {},
                 [](Rig &rig, std::vector<int64_t> &got, std::vector<uint32_t> &words) {
                     words.assign(2 * frameWordsAt(8), 0);
                     got.push_back(rig.device.receive(int64_t(words.size()), words.data(), 2000));
                     rig.camera.device().clearIn();
                     std::vector<uint32_t> rest(frameWordsAt(8));
                     got.push_back(rig.device.receive(int64_t(rest.size()), rest.data(), 300));
                     // The whole buffer is appended whatever the second receive returned; words
                     // that did not arrive stay zero.
                     words.insert(words.end(), rest.begin(), rest.end());
                 },
                 [](const Seen &seen, size_t frame) {
                     // The packet that ended the second frame, and nothing after the clear.
                     EXPECT_EQ(seen.inBytes.size(), wholePackets(2 * frame) + virtualcamera::packetSize);
                     EXPECT_EQ(seen.queued, 0u);
                 }}),
    [](const testing::TestParamInfo<KnobCase> &info) { return std::string(info.param.name); });

} // namespace
