// How a receive ends, as the link reports it with the words and keeps it
// for later, through the real libusb against the virtual camera; and links
// that each have a libusb context of their own: two at once, and one opened
// again and again while another thread stops it.
#include "cameraids.h"
#include "emulatedcamera.h"
#include "logcapture.h"
#include "usblink.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using camera::LinkStatus;
using camera::ReceiveEnd;
using camera::UsbLink;
using Severity = camera::log::Severity;

std::vector<uint8_t> patternBytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

const char *name(ReceiveEnd end)
{
    switch (end) {
    case ReceiveEnd::Complete:
        return "Complete";
    case ReceiveEnd::TimedOut:
        return "TimedOut";
    case ReceiveEnd::Stopped:
        return "Stopped";
    case ReceiveEnd::SinkFull:
        return "SinkFull";
    case ReceiveEnd::Failed:
        return "Failed";
    case ReceiveEnd::Blocked:
        return "Blocked";
    }
    return "?";
}

// A sink with room for `capacity` bytes in all, handed out in pieces of at
// most `piece` bytes, as a ring hands out what its writer has emptied.
class BoundedSink : public camera::ReceiveSink {
public:
    BoundedSink(size_t capacity, size_t piece) : bytes(capacity), piece(piece) {}
    std::pair<unsigned char *, size_t> room() override
    {
        return {bytes.data() + used, std::min(piece, bytes.size() - used)};
    }
    void filled(size_t n) override { used += n; }
    std::vector<uint8_t> received() const { return {bytes.begin(), bytes.begin() + long(used)}; }

private:
    std::vector<uint8_t> bytes;
    size_t piece;
    size_t used = 0;
};

constexpr size_t recordingBytes = 1024 * 1024;
constexpr int64_t recordingWords = int64_t(recordingBytes / 4);

struct EndCase {
    const char *name;
    // What the camera will do, or what befalls the link, before the receive.
    std::function<void(virtualcamera::EmulatedCamera &, UsbLink &)> arrange;
    bool intoSink;     // receiveInto a sink of sinkBytes, else receive into a buffer
    size_t sinkBytes;  // room of the sink
    bool stopOnFirstProgress;
    ReceiveEnd end;
    int64_t words;     // -1: some, but fewer than asked
    LinkStatus status; // afterwards
    int lastError;
    const char *errors; // what the receive logged
};

void PrintTo(const EndCase &c, std::ostream *out)
{
    *out << c.name;
}

class ReceiveEnds : public testing::TestWithParam<EndCase> {
protected:
    virtualcamera::EmulatedCamera camera;
    virtualcamera::VirtualDevice &virtualDevice = camera.device();
    UsbLink link;
};

TEST_P(ReceiveEnds, AreSetAsTheReceiveRunsAndReturnedWithTheWords)
{
    const EndCase &c = GetParam();
    link.open(camera::vendorId, camera::productId);
    ASSERT_TRUE(link.ok());
    c.arrange(camera, link);
    const std::vector<uint8_t> recording = patternBytes(recordingBytes, 3);
    virtualDevice.queueIn(recording.data(), recording.size());
    if (c.stopOnFirstProgress)
        link.setReceiveProgress([&](int64_t) { link.requestStop(); });

    LogCapture log;
    camera::Received got;
    std::vector<uint8_t> arrived;
    if (c.intoSink) {
        BoundedSink sink(c.sinkBytes, 5000);
        got = link.receiveInto(recordingWords, sink, 300);
        arrived = sink.received();
    } else {
        arrived.assign(recordingBytes, 0xEE);
        got.words = link.receive(recordingWords, reinterpret_cast<uint32_t *>(arrived.data()), 300);
        got.end = link.lastReceiveEnd();
        arrived.resize(size_t(std::max<int64_t>(got.words, 0)) * 4);
    }

    EXPECT_EQ(name(got.end), std::string(name(c.end)));
    EXPECT_EQ(name(link.lastReceiveEnd()), std::string(name(c.end))) << "kept for later";
    if (c.words >= 0) {
        EXPECT_EQ(got.words, c.words);
    } else {
        EXPECT_GT(got.words, 0);
        EXPECT_LT(got.words, recordingWords);
    }
    // Whatever the end, the words returned are the recording's first ones.
    ASSERT_LE(arrived.size(), recording.size());
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), recording.begin()));
    EXPECT_EQ(link.status(), c.status);
    EXPECT_EQ(link.lastError(), c.lastError);
    EXPECT_EQ(link.hadShortReceive(), got.words < recordingWords);
    EXPECT_EQ(log.text(Severity::Error), c.errors);
    EXPECT_EQ(log.entries().size(), log.lines(Severity::Error).size()) << "the link logs only errors";
    EXPECT_EQ(virtualDevice.pendingUrbs(), 0u) << "a transfer is still with the camera";

    // Opening the link again starts afresh, whatever the end was.
    link.clearStop();
    link.setReceiveProgress({});
    virtualDevice.resumeSending();
    camera.plugIn();
    link.resetAndReopen();
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link.lastReceiveEnd(), ReceiveEnd::Complete);
    EXPECT_FALSE(link.hadShortReceive());
}

void nothing(virtualcamera::EmulatedCamera &, UsbLink &) {}

INSTANTIATE_TEST_SUITE_P(
    EachEnd, ReceiveEnds,
    testing::Values(
        EndCase{"complete", nothing, false, 0, false, ReceiveEnd::Complete, recordingWords, LinkStatus::Open, 0, ""},
        EndCase{"completeIntoSink", nothing, true, recordingBytes, false, ReceiveEnd::Complete, recordingWords,
                LinkStatus::Open, 0, ""},
        // The camera goes quiet after 20 KiB: the rest never comes.
        EndCase{"timedOut", [](virtualcamera::EmulatedCamera &c, UsbLink &) { c.device().limitInBytes(20 * 1024); }, false,
                0, false, ReceiveEnd::TimedOut, 20 * 1024 / 4, LinkStatus::Open, 0, ""},
        EndCase{"timedOutIntoSink", [](virtualcamera::EmulatedCamera &c, UsbLink &) { c.device().limitInBytes(20 * 1024); },
                true, recordingBytes, false, ReceiveEnd::TimedOut, 20 * 1024 / 4, LinkStatus::Open, 0, ""},
        EndCase{"stoppedBeforeItStarts", [](virtualcamera::EmulatedCamera &, UsbLink &l) { l.requestStop(); }, false, 0,
                false, ReceiveEnd::Stopped, 0, LinkStatus::Stopped, 0, ""},
        // The progress callback is where the engine's Stop may come from.
        EndCase{"stoppedPartWay", nothing, false, 0, true, ReceiveEnd::Stopped, -1, LinkStatus::Stopped, 0, ""},
        // 100000 bytes of room: not a whole number of transfers or pieces.
        EndCase{"sinkFull", nothing, true, 100000, false, ReceiveEnd::SinkFull, 100000 / 4, LinkStatus::Stopped, 0,
                ""},
        // A full sink is no Stop of the operator's, even with one requested.
        EndCase{"sinkFullAndStopped", nothing, true, 4000, true, ReceiveEnd::SinkFull, 1000, LinkStatus::Stopped, 0,
                ""},
        EndCase{"stalled", [](virtualcamera::EmulatedCamera &c, UsbLink &) { c.device().stallEndpoint(0x81); }, false, 0,
                false, ReceiveEnd::Failed, 0, LinkStatus::Failed, LIBUSB_ERROR_IO,
                "Error receiving data: LIBUSB_ERROR_IO\n"},
        EndCase{"stalledPartWay",
                [](virtualcamera::EmulatedCamera &c, UsbLink &) {
                    c.device().strikeDuringIn(virtualcamera::VirtualDevice::InFault::Stall, 64 * 1024,
                                              [](size_t) { return true; });
                },
                true, recordingBytes, false, ReceiveEnd::Failed, -1, LinkStatus::Failed, LIBUSB_ERROR_IO,
                "Error receiving data: LIBUSB_ERROR_IO\n"},
        EndCase{"blocked", [](virtualcamera::EmulatedCamera &, UsbLink &l) { l.close(); }, false, 0, false,
                ReceiveEnd::Blocked, 0, LinkStatus::NotOpen, 0, "Blocked\n"}),
    [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// ---- links with contexts of their own ------------------------------------------

TEST(LinkContexts, TwoLinksLiveAtOnceAndOneGoingLeavesTheOther)
{
    virtualcamera::EmulatedCamera camera;
    UsbLink first;
    first.open(camera::vendorId, camera::productId);
    ASSERT_TRUE(first.ok());
    auto second = std::make_unique<UsbLink>();
    LogCapture log;
    // The boot loader is not on the bus: the second link finds nothing, but
    // it has made a context of its own for looking.
    second->open(camera::vendorId, camera::bootLoaderProductId);
    EXPECT_EQ(second->status(), LinkStatus::NotOpen);
    ASSERT_NE(first.context(), nullptr);
    ASSERT_NE(second->context(), nullptr);
    EXPECT_NE(first.context(), second->context());

    // A stop of the second link is not one of the first.
    second->requestStop();
    const std::vector<uint8_t> bytes = patternBytes(64 * 1024, 5);
    camera.device().queueIn(bytes.data(), bytes.size());
    std::vector<uint8_t> received(bytes.size());
    EXPECT_EQ(first.receive(int64_t(bytes.size() / 4), reinterpret_cast<uint32_t *>(received.data()), 2000),
              int64_t(bytes.size() / 4));
    EXPECT_EQ(first.lastReceiveEnd(), ReceiveEnd::Complete);
    EXPECT_EQ(received, bytes);

    // The second link's context goes with it; the first one's stays.
    second.reset();
    camera.device().queueInWords({0xCAFE});
    uint32_t word = 0;
    EXPECT_EQ(first.receive(1, &word, 1000), 1);
    EXPECT_EQ(word, 0xCAFEu);
    EXPECT_EQ(first.writeCommand(3, 1, 1000), 2);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Error opening the device"}));
}

TEST(LinkContexts, ReopenedLinkKeepsItsContextAndWorksWhileAnotherThreadStopsIt)
{
    virtualcamera::EmulatedCamera camera;
    UsbLink link;
    link.open(camera::vendorId, camera::productId);
    ASSERT_TRUE(link.ok());
    libusb_context *const context = link.context();
    ASSERT_NE(context, nullptr);

    // Stops come from another thread while the link closes and opens again:
    // the context they wake must be there each time.
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        while (!finished)
            link.requestStop();
    });
    for (int i = 0; i < 10; ++i) {
        link.resetAndReopen();
        EXPECT_TRUE(link.ok()) << i;
        EXPECT_EQ(link.context(), context) << i;
    }
    finished = true;
    stopper.join();
    link.clearStop();

    const std::vector<uint8_t> bytes = patternBytes(96 * 1024 + 4, 9);
    camera.device().queueIn(bytes.data(), bytes.size());
    std::vector<uint8_t> received(bytes.size());
    EXPECT_EQ(link.receive(int64_t(bytes.size() / 4), reinterpret_cast<uint32_t *>(received.data()), 2000),
              int64_t(bytes.size() / 4));
    EXPECT_EQ(link.lastReceiveEnd(), ReceiveEnd::Complete);
    EXPECT_EQ(received, bytes);

    // Unplugged and back: the same context finds the camera again.
    camera.unplug();
    LogCapture log;
    link.resetAndReopen();
    EXPECT_EQ(link.status(), LinkStatus::NotOpen);
    camera.plugIn();
    link.resetAndReopen();
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link.context(), context);
    camera.device().queueInWords({0xBEEF});
    uint32_t word = 0;
    EXPECT_EQ(link.receive(1, &word, 1000), 1);
    EXPECT_EQ(word, 0xBEEFu);
}

} // namespace
