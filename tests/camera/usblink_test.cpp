// The camera's USB link through the real libusb against the virtual camera,
// and the controller's vendor requests the camera makes over it.
#include "cameradevice.h"
#include "cameraids.h"
#include "emulatedcamera.h"
#include "logcapture.h"
#include "usblink.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using camera::LinkStatus;
using camera::UsbLink;
using virtualcamera::WireEvent;

namespace {

// Drives the USB link against an emulated camera and compares what a caller sees with what went
// over the wire. A typical test opens the device, queues bytes or arms a fault in the virtual
// device, makes one call inside errorsOf, then checks the returned word count, the exact log text,
// the link state and the logged transfers. The fixture holds the camera and the device together,
// so faults and data must be set up before the call that is to meet them. Bulk failures block the
// link until it is opened again, while time-outs and refused control requests leave it usable, and
// many tests finish by proving which of the two happened.
constexpr uint16_t vid = 0x04B4;
constexpr uint16_t pid = 0x00F1;

// The i >> 8 term makes neighbouring 256-byte blocks differ, because i * 7 alone repeats every 256
// bytes. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2, so data shifted by a whole block
// or packet shows up in a comparison. Different seeds keep two queued batches apart.
std::vector<uint8_t> patternBytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// The lines an action logged, each with its line end: the link reports
// only errors, so a line of any other severity fails the test.
std::string errorsOf(const std::function<void()> &action)
{
    // The capture has to exist before the action runs and lives only as long as this call, so each
    // call returns just the lines of its own action.
    LogCapture log;
    action();
    for (const LogCapture::Entry &entry : log.entries())
        EXPECT_EQ(entry.severity, camera::log::Severity::Error) << entry.line;
    return log.text(camera::log::Severity::Error);
}

// The link alone (UsbLink), or the camera over it (CameraDevice) for the
// controller's own requests.
template <class Device>
class OnTheCamera : public testing::Test {
protected:
    // Declaration order matters: virtualDevice is bound from camera, and members are destroyed in
    // reverse, so device is torn down while the camera it talks to still exists.
    virtualcamera::EmulatedCamera camera;
    virtualcamera::VirtualDevice &virtualDevice = camera.device();
    Device device;

    // A failed ASSERT leaves only this helper, not the test that called it. The log is cleared
    // last so that the transfers a test compares do not include traffic from opening.
    void openCamera()
    {
        device.open(vid, pid);
        ASSERT_TRUE(device.ok()) << "error " << device.lastError();
        virtualDevice.clearWireLog();
    }

    // The lengths are those the host asked for, not those that moved: a 1024-byte request answered
    // with 8 bytes is listed as 1024, and an outgoing 12-byte transfer cut to 4 is listed as 12.
    std::vector<size_t> transferLengths(WireEvent::Kind kind) const
    {
        std::vector<size_t> lengths;
        for (const WireEvent &event : virtualDevice.wireLog())
            if (event.kind == kind)
                lengths.push_back(event.length);
        return lengths;
    }

    // No transfer may be left with the device once a call has returned.
    void expectNothingInFlight() const { EXPECT_EQ(virtualDevice.pendingUrbs(), 0u); }
};

using CameraLink = OnTheCamera<UsbLink>;
using CameraController = OnTheCamera<camera::CameraDevice>;

// ---- before open ------------------------------------------------------------

TEST(CameraLinkClosed, BulkOperationsAreBlockedBeforeOpen)
{
    UsbLink device;
    uint32_t words[4] = {};
    const std::vector<std::pair<const char *, std::function<int64_t()>>> operations = {
        {"receive", [&] { return device.receive(4, words, 100); }},
        {"send", [&] { return device.send(4, words, 100); }},
        {"writeCommand", [&] { return device.writeCommand(3, 5, 100); }},
    };
    for (const auto &[name, operation] : operations) {
        // Starting from -1 shows that the 0 checked below was returned by the operation and is not
        // a leftover.
        int64_t result = -1;
        const std::string err = errorsOf([&] { result = operation(); });
        EXPECT_EQ(result, 0) << name;
        EXPECT_EQ(err, "Blocked\n") << name;
    }
    EXPECT_FALSE(device.ok());
    // Being blocked is not itself recorded as an error: the state stays NotOpen and lastError
    // stays 0.
    EXPECT_EQ(device.status(), LinkStatus::NotOpen);
    EXPECT_EQ(device.lastError(), 0);
}

TEST(CameraLinkClosed, NeverOpenedObjectIsSafeToUseAndDestroy)
{
    auto device = std::make_unique<UsbLink>();
    std::string err = errorsOf([&] {
        // Control transfers do not pass the check that makes bulk operations log "Blocked".
        // Without a handle they fail with a negative result and their own message.
        EXPECT_LT(device->controlTransfer(0x40, 4, 0, 0, nullptr, 0, 100), 0);
        device->close();
        device->close();
    });
    EXPECT_NE(err.find("Error in control transfer: "), std::string::npos);
    device.reset(); // destructor after close: no double libusb_exit, no null handle
}

TEST(CameraLinkClosed, OpenWithoutCameraReportsAndStaysSafe)
{
    virtualcamera::EmulatedCamera camera;
    camera.setPresent(false);
    UsbLink device;
    const std::string err = errorsOf([&] { device.open(vid, pid); });
    EXPECT_EQ(err, "Error opening the device\n");
    EXPECT_EQ(device.status(), LinkStatus::NotOpen);
    uint32_t word = 0;
    EXPECT_EQ(errorsOf([&] { EXPECT_EQ(device.receive(1, &word, 100), 0); }), "Blocked\n");
    // resetAndReopen on an object without handle: control requests fail, the
    // reopen finds no camera, nothing crashes.
    errorsOf([&] { device.resetAndReopen(); });
    EXPECT_EQ(device.status(), LinkStatus::NotOpen);
    camera.setPresent(true);
    // resetAndReopen takes no ids and has to work even though no open has yet succeeded on this
    // object.
    errorsOf([&] { device.resetAndReopen(); });
    EXPECT_TRUE(device.ok());
}

// ---- open -------------------------------------------------------------------

TEST_F(CameraLink, OpenClaimsTheInterfaceAndBuildsThePool)
{
    openCamera();
    EXPECT_TRUE(device.isInterfaceClaimed());
    EXPECT_EQ(device.inPacketSizeValue(), 1024);
    EXPECT_EQ(device.outPacketSizeValue(), 1024);
    // With transfers of up to 8192 bytes, a full pool covers 32 * 8192 = 262144 bytes, or 65536
    // words. The streaming and interruption tests choose their sizes from this.
    EXPECT_EQ(device.transferPoolSize(), 32);
}

// One way for open to fail. Steps that fail with a libusb code leave the link Failed and keep that
// code. A camera that cannot be found or opened, or one held by a kernel driver, leaves it NotOpen
// with error 0.
struct OpenFailure {
    const char *name;
    std::function<void(virtualcamera::EmulatedCamera &)> inject;
    // Without the line end, which the test adds before comparing.
    const char *message;
    LinkStatus status;
    int error; // what lastError() keeps
};

class CameraLinkOpenFailure : public testing::TestWithParam<OpenFailure> {};

TEST_P(CameraLinkOpenFailure, StopsAtTheFailingStepWithItsMessage)
{
    const OpenFailure &failure = GetParam();
    virtualcamera::EmulatedCamera camera;
    // The fault has to be in place before open, since open runs through all its steps in one call.
    failure.inject(camera);
    UsbLink device;
    const std::string err = errorsOf([&] { device.open(vid, pid); });
    // Comparing the whole text, not a part of it, also proves that open stopped there: a later
    // step that failed too would add a second line.
    EXPECT_EQ(err, std::string(failure.message) + "\n");
    EXPECT_EQ(device.status(), failure.status);
    EXPECT_EQ(device.lastError(), failure.error);
    // Holds for each case, including the one where claiming is the step that fails.
    EXPECT_FALSE(device.isInterfaceClaimed());
    uint32_t word = 0;
    EXPECT_EQ(errorsOf([&] { device.send(1, &word, 100); }), "Blocked\n");
}

// Begins with default faults and lets the caller change one, so a case fails at a single step and
// the others keep their defaults.
virtualcamera::VirtualDevice::OpenFaults faults(std::function<void(virtualcamera::VirtualDevice::OpenFaults &)> set)
{
    virtualcamera::VirtualDevice::OpenFaults f;
    set(f);
    return f;
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// made of letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    EachStep, CameraLinkOpenFailure,
    testing::Values(
        OpenFailure{"absent", [](virtualcamera::EmulatedCamera &c) { c.setPresent(false); }, "Error opening the device",
                    LinkStatus::NotOpen, 0},
        OpenFailure{"node", [](virtualcamera::EmulatedCamera &c) { c.setNodeOpenable(false); }, "Error opening the device",
                    LinkStatus::NotOpen, 0},
        OpenFailure{"reset",
                    [](virtualcamera::EmulatedCamera &c) {
                        // The fault is an errno from the device node, while the test expects what
                        // libusb makes of it: EIO arrives as LIBUSB_ERROR_OTHER here, EBUSY as
                        // LIBUSB_ERROR_BUSY in the cases below.
                        c.device().setOpenFaults(faults([](auto &f) { f.resetErrno = EIO; }));
                    },
                    "Error resetting the device: LIBUSB_ERROR_OTHER", LinkStatus::Failed, LIBUSB_ERROR_OTHER},
        OpenFailure{"driverQuery",
                    [](virtualcamera::EmulatedCamera &c) {
                        c.device().setOpenFaults(faults([](auto &f) { f.getDriverErrno = EIO; }));
                    },
                    "Error checking for kernel driver: LIBUSB_ERROR_OTHER", LinkStatus::Failed, LIBUSB_ERROR_OTHER},
        OpenFailure{"driverBound",
                    [](virtualcamera::EmulatedCamera &c) {
                        // The query itself succeeds in this case and names a driver, so there is
                        // no libusb code to report or keep.
                        c.device().setOpenFaults(faults([](auto &f) { f.boundDriver = "usbtest"; }));
                    },
                    "Error: Kernel driver active.", LinkStatus::NotOpen, 0},
        OpenFailure{"configuration",
                    [](virtualcamera::EmulatedCamera &c) {
                        c.device().setOpenFaults(faults([](auto &f) { f.setConfigErrno = EBUSY; }));
                    },
                    "Error setting the configuration: LIBUSB_ERROR_BUSY", LinkStatus::Failed, LIBUSB_ERROR_BUSY},
        OpenFailure{"claim",
                    [](virtualcamera::EmulatedCamera &c) {
                        c.device().setOpenFaults(faults([](auto &f) { f.claimErrno = EBUSY; }));
                    },
                    "Error claiming the interface: LIBUSB_ERROR_BUSY", LinkStatus::Failed, LIBUSB_ERROR_BUSY}),
    [](const testing::TestParamInfo<OpenFailure> &info) { return std::string(info.param.name); });

// ---- receive ----------------------------------------------------------------

TEST_F(CameraLink, ReceiveOfNothingReturnsAtOnceAndKeepsTheCarry)
{
    openCamera();
    // Leave 1020 bytes in the carry: 2049 words asked, 9216 bytes delivered.
    const std::vector<uint8_t> bytes = patternBytes(9216, 1);
    virtualDevice.queueIn(bytes.data(), bytes.size());
    std::vector<uint32_t> words(2049);
    ASSERT_EQ(device.receive(2049, words.data(), 1000), 2049);
    ASSERT_EQ(device.carriedBytes(), 1020);
    virtualDevice.clearWireLog();

    // The carry could serve this call and the time-out would allow a wait, but a request for zero
    // words must touch neither the carry nor the bus.
    EXPECT_EQ(device.receive(0, words.data(), 1000), 0);
    EXPECT_EQ(device.carriedBytes(), 1020);
    EXPECT_TRUE(transferLengths(WireEvent::Kind::BulkIn).empty());
}

TEST_F(CameraLink, LongReceiveSplitsIntoPoolTransfersAndCarriesTheOverflow)
{
    openCamera();
    const std::vector<uint8_t> bytes = patternBytes(9216, 3);
    virtualDevice.queueIn(bytes.data(), bytes.size());
    std::vector<uint8_t> first(2049 * 4);
    ASSERT_EQ(device.receive(2049, reinterpret_cast<uint32_t *>(first.data()), 1000), 2049);
    // 2049 words are 8196 bytes: one full transfer of 8192, then 4 bytes more. The second request
    // is rounded up to a whole 1024-byte packet, because a packet larger than the request would
    // overflow it. The camera fills both, 9216 bytes in all, and 9216 - 8196 = 1020 are carried.
    EXPECT_EQ(transferLengths(WireEvent::Kind::BulkIn), (std::vector<size_t>{8192, 1024}));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin()));
    EXPECT_EQ(device.carriedBytes(), 1020);

    // The carried bytes come first in the next receive, then new data.
    const std::vector<uint8_t> more = patternBytes(8, 200);
    virtualDevice.queueIn(more.data(), more.size());
    virtualDevice.clearWireLog();
    std::vector<uint8_t> second(1024);
    ASSERT_EQ(device.receive(256, reinterpret_cast<uint32_t *>(second.data()), 1000), 256);
    // The first receive handed out 2049 * 4 = 8196 bytes, so the carry begins at that offset of
    // the first batch.
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 1020, bytes.begin() + 8196));
    EXPECT_TRUE(std::equal(second.begin() + 1020, second.end(), more.begin()));
    // Of the 1024 bytes wanted, 1020 come from the carry. The missing 4 still cost a whole-packet
    // request, which the 8 queued bytes end early as a short packet.
    EXPECT_EQ(transferLengths(WireEvent::Kind::BulkIn), (std::vector<size_t>{1024}));
}

TEST_F(CameraLink, ReceiveServedFromTheCarryAloneLeavesTheRestForLater)
{
    openCamera();
    const std::vector<uint8_t> bytes = patternBytes(9216, 5);
    virtualDevice.queueIn(bytes.data(), bytes.size());
    std::vector<uint32_t> words(2049);
    ASSERT_EQ(device.receive(2049, words.data(), 1000), 2049);
    virtualDevice.clearWireLog();

    uint32_t two[2] = {};
    EXPECT_EQ(device.receive(2, two, 1000), 2);
    EXPECT_EQ(std::memcmp(two, bytes.data() + 8196, 8), 0);
    // Two words take 8 of the 1020 carried bytes and leave 1012.
    EXPECT_EQ(device.carriedBytes(), 1012);
    EXPECT_TRUE(transferLengths(WireEvent::Kind::BulkIn).empty()) << "the carry alone must serve it";
}

TEST_F(CameraLink, StreamingRecordingArrivesWholeAndInOrder)
{
    openCamera();
    // More than the pool holds at once, so transfers are re-armed from their
    // completions; ends with a short packet like a sequence's trailing word.
    const size_t words = 3 * 32 * 2048 + 1;
    const std::vector<uint8_t> bytes = patternBytes(words * 4, 9);
    virtualDevice.queueIn(bytes.data(), bytes.size());
    std::vector<uint8_t> received(words * 4);
    EXPECT_EQ(device.receive(static_cast<int64_t>(words), reinterpret_cast<uint32_t *>(received.data()), 2000),
              static_cast<int64_t>(words));
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(device.carriedBytes(), 0);
    expectNothingInFlight();
}

TEST_F(CameraLink, ReceiveTimeOutReturnsTheWholeWordsThatArrived)
{
    openCamera();
    struct Case {
        size_t delivered;
        int64_t expectedWords;
    };
    // 2048 bytes: two full packets, then the camera goes quiet inside the transfer.
    for (const Case c : {Case{0, 0}, Case{2048, 512}}) {
        const std::vector<uint8_t> bytes = patternBytes(c.delivered, 11);
        virtualDevice.queueIn(bytes.data(), bytes.size());
        std::vector<uint8_t> buffer(4000);
        int64_t got = -1;
        const std::string err =
            errorsOf([&] { got = device.receive(1000, reinterpret_cast<uint32_t *>(buffer.data()), 150); });
        EXPECT_EQ(got, c.expectedWords) << c.delivered;
        // A receive that times out logs nothing and does not block the link, unlike a send, which
        // reports its time-out.
        EXPECT_EQ(err, "") << c.delivered;
        EXPECT_TRUE(device.ok());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
        expectNothingInFlight();
    }
}

TEST_F(CameraLink, ReceiveAfterALimitStopsMidRecordingAndKeepsWhatCame)
{
    openCamera();
    const std::vector<uint8_t> bytes = patternBytes(64 * 1024 + 4, 13);
    virtualDevice.queueIn(bytes.data(), bytes.size());
    // The whole recording is queued, but only 20480 bytes are let through: two full transfers of
    // 8192 and half of a third. The time-out ends the receive, which returns 5120 of the 16385
    // words asked for.
    virtualDevice.limitInBytes(20 * 1024);
    std::vector<uint8_t> buffer(bytes.size());
    int64_t got = -1;
    const std::string err = errorsOf(
        [&] { got = device.receive(static_cast<int64_t>(bytes.size() / 4), reinterpret_cast<uint32_t *>(buffer.data()), 200); });
    EXPECT_EQ(got, 20 * 1024 / 4);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 20 * 1024, bytes.begin()));
    expectNothingInFlight();
}

// ---- send -------------------------------------------------------------------

TEST_F(CameraLink, SendSplitsIntoTransfersOfTheExactLength)
{
    openCamera();
    struct Case {
        int64_t words;
        std::vector<size_t> lengths;
    };
    // Outgoing lengths are not rounded up to packets as incoming ones are. 2049 words go out as
    // 8192 + 4 bytes, and 4096 words as two full transfers with no empty one after them.
    for (const Case &c : {Case{3, {12}}, Case{2049, {8192, 4}}, Case{4096, {8192, 8192}}}) {
        virtualDevice.clearWireLog();
        const std::vector<uint8_t> bytes = patternBytes(static_cast<size_t>(c.words) * 4, 17);
        EXPECT_EQ(device.send(c.words, reinterpret_cast<const uint32_t *>(bytes.data()), 1000), c.words);
        EXPECT_EQ(transferLengths(WireEvent::Kind::BulkOut), c.lengths) << c.words;
        EXPECT_EQ(virtualDevice.outBytes(), bytes) << c.words;
    }
}

TEST_F(CameraLink, WriteCommandSendsOnePacketWithItsHeader)
{
    openCamera();
    // The result counts words, not bytes: the header word and the value word make 2.
    EXPECT_EQ(device.writeCommand(3, 5, 2000), 2);
    // Both words travel least significant byte first. The first argument, 3, is the top byte of
    // the header word 0x03000001, and the second, 5, is the whole second word.
    EXPECT_EQ(virtualDevice.outBytes(), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(transferLengths(WireEvent::Kind::BulkOut), (std::vector<size_t>{8}));
}

TEST_F(CameraLink, SendTimeOutIsReportedButDoesNotBlock)
{
    openCamera();
    virtualDevice.holdOut(true);
    uint32_t words[2] = {1, 2};
    int64_t sent = -1;
    const std::string err = errorsOf([&] { sent = device.send(2, words, 150); });
    EXPECT_EQ(sent, 0);
    // The transfer that timed out took none of its bytes, so it also counts
    // as a short one.
    EXPECT_EQ(err, "Error: Short packet(s) in outgoing transfers.\nError sending data: LIBUSB_ERROR_TIMEOUT\n");
    EXPECT_TRUE(device.ok());
    expectNothingInFlight();
    virtualDevice.holdOut(false);
    // The same object sends again without being reopened, which shows that the time-out did not
    // block the link.
    EXPECT_EQ(device.send(2, words, 1000), 2);
}

TEST_F(CameraLink, ShortOutgoingTransferIsReportedAndTheRestSent)
{
    openCamera();
    // Only the next transfer is cut, to 4 of its 12 bytes. The link must go on from byte 4 and
    // send the remaining 8, neither repeating the start nor skipping the rest.
    virtualDevice.shortenNextOut(4);
    const std::vector<uint8_t> bytes = patternBytes(12, 23);
    int64_t sent = -1;
    const std::string err =
        errorsOf([&] { sent = device.send(3, reinterpret_cast<const uint32_t *>(bytes.data()), 1000); });
    EXPECT_EQ(err, "Error: Short packet(s) in outgoing transfers.\n");
    // All three words count as sent, although the first transfer came back short.
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(transferLengths(WireEvent::Kind::BulkOut), (std::vector<size_t>{12, 8}));
    EXPECT_EQ(virtualDevice.outBytes(), bytes);
    EXPECT_TRUE(device.ok());
}

// ---- stalls, unplug, interrupted event handling -----------------------------

TEST_F(CameraLink, StallBlocksEveryBulkOperationUntilResetAndReopen)
{
    // Bit 0x80 of an endpoint address marks the direction towards the host, so 0x81 is the
    // receiving endpoint and 0x01 the sending one. The second round calls open on an object the
    // first round left open.
    for (const uint8_t endpoint : {uint8_t(0x81), uint8_t(0x01)}) {
        SCOPED_TRACE(endpoint);
        openCamera();
        virtualDevice.stallEndpoint(endpoint);
        uint32_t words[4] = {};
        std::string err;
        if (endpoint & 0x80) {
            err = errorsOf([&] { EXPECT_EQ(device.receive(4, words, 1000), 0); });
            EXPECT_EQ(err, "Error receiving data: LIBUSB_ERROR_IO\n");
        } else {
            err = errorsOf([&] { EXPECT_EQ(device.send(4, words, 1000), 0); });
            // The stalled transfer took none of its bytes, so it is reported as short before the
            // error itself, as with a send that times out.
            EXPECT_EQ(err, "Error: Short packet(s) in outgoing transfers.\nError sending data: LIBUSB_ERROR_IO\n");
        }
        EXPECT_EQ(device.status(), LinkStatus::Failed);
        EXPECT_EQ(device.lastError(), LIBUSB_ERROR_IO);
        expectNothingInFlight();

        // A stall in one direction blocks both: whichever endpoint failed, each of the three calls
        // returns 0 and logs its own "Blocked" line.
        err = errorsOf([&] {
            EXPECT_EQ(device.receive(1, words, 100), 0);
            EXPECT_EQ(device.send(1, words, 100), 0);
            EXPECT_EQ(device.writeCommand(3, 1, 100), 0);
        });
        EXPECT_EQ(err, "Blocked\nBlocked\nBlocked\n");

        errorsOf([&] { device.resetAndReopen(); });
        ASSERT_TRUE(device.ok());
        // Both directions are tried after the reopen, so recovery is proved for the endpoint that
        // stalled and for the other one too.
        virtualDevice.queueInWords({0xCAFE});
        EXPECT_EQ(device.receive(1, words, 1000), 1);
        EXPECT_EQ(words[0], 0xCAFEu);
        EXPECT_EQ(device.writeCommand(3, 1, 1000), 2);
    }
}

TEST_F(CameraLink, ResetAndReopenSendsItsVendorRequestsAroundTheReopen)
{
    openCamera();
    const int32_t result = device.resetAndReopen();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(device.ok());
    struct Expected {
        uint8_t type, request;
        uint16_t value, index;
    };
    // Order is part of the check. Type 0x40 is a vendor request to the device with the data
    // direction outwards. The first and last differ only in their value, 1 and then 0, with
    // request 5 between them.
    const std::vector<Expected> expected = {{0x40, 4, 1, 0xFFFE}, {0x40, 5, 0, 0}, {0x40, 4, 0, 0xFFFE}};
    const std::vector<WireEvent> controls = virtualDevice.controlLog();
    ASSERT_EQ(controls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(controls[i].setup.requestType, expected[i].type) << i;
        EXPECT_EQ(controls[i].setup.request, expected[i].request) << i;
        EXPECT_EQ(controls[i].setup.value, expected[i].value) << i;
        EXPECT_EQ(controls[i].setup.index, expected[i].index) << i;
        // A length of 0 means that none of these requests has a data stage.
        EXPECT_EQ(controls[i].setup.length, 0) << i;
    }
}

TEST_F(CameraLink, ResetAndReopenDropsTheCarry)
{
    openCamera();
    const std::vector<uint8_t> bytes = patternBytes(9216, 29);
    virtualDevice.queueIn(bytes.data(), bytes.size());
    std::vector<uint32_t> words(2049);
    ASSERT_EQ(device.receive(2049, words.data(), 1000), 2049);
    ASSERT_EQ(device.carriedBytes(), 1020);
    device.resetAndReopen();
    // Carried bytes belong to the stream before the reset. If they were kept, the next receive
    // would place them in front of new data and shift it.
    EXPECT_EQ(device.carriedBytes(), 0);
}

TEST_F(CameraLink, UnplugDuringReceiveEndsItAndBlocksUntilTheCameraIsBack)
{
    openCamera();
    std::vector<uint8_t> buffer(64 * 1024);
    // The delay lets the receive get its transfers waiting first, and its 5000 ms time-out is far
    // longer, so it is the unplugging that ends it. An unplug before the call would take the
    // submit path instead, with different messages.
    std::thread unplugger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        camera.unplug();
    });
    int64_t got = -1;
    const std::string err = errorsOf(
        [&] { got = device.receive(16 * 1024, reinterpret_cast<uint32_t *>(buffer.data()), 5000); });
    // The thread must be joined before the test can return, as destroying a joinable std::thread
    // ends the process.
    unplugger.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(err, "Error receiving data: LIBUSB_ERROR_IO\n");
    EXPECT_FALSE(device.ok());
    expectNothingInFlight();

    // Gone from the bus: the re-open cannot find it.
    errorsOf([&] { device.resetAndReopen(); });
    // The failed reopen moves the link from Failed to NotOpen, and a later resetAndReopen must
    // still be able to recover from there.
    EXPECT_EQ(device.status(), LinkStatus::NotOpen);
    camera.plugIn();
    errorsOf([&] { device.resetAndReopen(); });
    EXPECT_TRUE(device.ok());
}

// An empty function rather than SIG_IGN, because an ignored signal does not interrupt poll(). The
// default action of SIGUSR1 would end the process.
void ignoreSignal(int) {}

TEST_F(CameraLink, FailedEventHandlingCancelsEveryTransferBeforeReturning)
{
    openCamera();
    // A signal interrupts libusb's poll(): event handling fails while the
    // pool waits for data that is not coming.
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);
    // The signal goes once the pool's transfers wait with the camera, and
    // again each second the receive has not ended: one that came before the
    // receive reached poll() is lost on a busy machine.
    const pthread_t self = pthread_self();
    // Guards returned, which the receiving thread sets and the interrupting thread reads.
    std::mutex returnedMutex;
    std::condition_variable returnedChanged;
    bool returned = false;
    std::thread interrupter([&] {
        std::unique_lock<std::mutex> lock(returnedMutex);
        while (!returned) {
            // The lock is dropped while waiting for the host and sending the signal, so the
            // receiving thread can set returned without being held up for that second.
            lock.unlock();
            if (virtualDevice.waitUntilHostWaitsOnIn(std::chrono::seconds(1)))
                pthread_kill(self, SIGUSR1);
            lock.lock();
            // Returns early once the receive has ended. Otherwise the loop goes round after a
            // second and sends another signal.
            returnedChanged.wait_for(lock, std::chrono::seconds(1), [&] { return returned; });
        }
    });
    // 256 KiB is exactly 32 transfers of 8192 bytes, so the whole pool is waiting when the signal
    // arrives. The buffer is on the heap so that it can be released before the end of the test.
    auto buffer = std::make_unique<std::vector<uint8_t>>(256 * 1024, 0xEE);
    int64_t got = -1;
    const std::string err = errorsOf([&] {
        // The 60-second time-out is meant to stay out of play, so that the interruption is what
        // ends the call.
        got = device.receive(64 * 1024, reinterpret_cast<uint32_t *>(buffer->data()), 60000);
        std::lock_guard<std::mutex> lock(returnedMutex);
        returned = true;
        returnedChanged.notify_all();
    });
    // The join comes before the old handler is restored. A signal sent after that would meet the
    // previous action, which by default ends the process.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(got, 0);
    EXPECT_EQ(err, "Error handling events: LIBUSB_ERROR_INTERRUPTED\n"
                   "Error receiving data: LIBUSB_ERROR_INTERRUPTED\n");
    expectNothingInFlight();
    // Data arriving now must not land in the caller's (released) buffer.
    buffer.reset();
    const std::vector<uint8_t> late = patternBytes(8192, 31);
    virtualDevice.queueIn(late.data(), late.size());
    // A transfer still pending would have taken these 8192 bytes, one full transfer, out of the
    // queue.
    EXPECT_EQ(virtualDevice.queuedInBytes(), late.size()) << "nothing may still be waiting for data";
}

TEST_F(CameraLink, UnpluggedWhileIdleTheNextTransferFailsToSubmit)
{
    openCamera();
    camera.unplug();
    uint32_t words[2] = {};
    // With the camera gone before the call, submitting already fails and the code is NO_DEVICE.
    // Unplugging during a transfer gives LIBUSB_ERROR_IO instead, and this path logs no
    // short-packet line.
    const std::string err = errorsOf([&] { EXPECT_EQ(device.send(2, words, 1000), 0); });
    EXPECT_EQ(err, "Error submitting transfer: LIBUSB_ERROR_NO_DEVICE\n"
                   "Error sending data: LIBUSB_ERROR_NO_DEVICE\n");
    EXPECT_EQ(device.status(), LinkStatus::Failed);
    EXPECT_EQ(device.lastError(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(errorsOf([&] { device.receive(1, words, 100); }), "Blocked\n");
    camera.plugIn();
    errorsOf([&] { device.resetAndReopen(); });
    EXPECT_TRUE(device.ok());
}

TEST_F(CameraLink, ByteCountsAreWholeWords)
{
    openCamera();
    const std::vector<uint8_t> bytes = patternBytes(8, 37);
    // Byte counts are rounded down to whole words: 7 bytes send one word and return 4, and 11
    // bytes below ask for two words and return 8.
    EXPECT_EQ(device.sendBytes(7, bytes.data(), 1000), 4);
    EXPECT_EQ(virtualDevice.outBytes(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4));
    virtualDevice.queueIn(bytes.data(), bytes.size());
    uint8_t in[8] = {};
    EXPECT_EQ(device.receiveBytes(11, in, 1000), 8);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), in));
}

TEST(CameraLinkDiagnostics, PrintTransferNamesDirectionLengthsAndState)
{
    struct Case {
        unsigned char endpoint;
        int length, actual, state;
        const char *line;
    };
    // SHORT depends only on actual being less than requested, not on the code: the overflow case
    // moved all 4 bytes and is not marked, while the timed-out one moved 4 of 12 and is.
    const Case cases[] = {
        {0x81, 8192, 8192, LIBUSB_TRANSFER_COMPLETED, "Transfer: IN, requested: 8192, actual: 8192, code: COMPLETED"},
        {0x01, 12, 4, LIBUSB_TRANSFER_TIMED_OUT, "Transfer: OUT, SHORT, requested: 12, actual: 4, code: TIMED_OUT"},
        {0x81, 1024, 0, LIBUSB_TRANSFER_STALL, "Transfer: IN, SHORT, requested: 1024, actual: 0, code: STALL"},
        {0x81, 4, 4, LIBUSB_TRANSFER_OVERFLOW, "Transfer: IN, requested: 4, actual: 4, code: OVERFLOW"},
        // 7: inside the status type's range of values, but no status libusb names.
        {0x01, 4, 4, 7, "Transfer: OUT, requested: 4, actual: 4, code: UNKNOWN"},
    };
    for (const Case &c : cases) {
        libusb_transfer transfer{};
        transfer.endpoint = c.endpoint;
        transfer.length = c.length;
        transfer.actual_length = c.actual;
        transfer.status = static_cast<libusb_transfer_status>(c.state);
        EXPECT_EQ(errorsOf([&] { UsbLink::printTransfer(&transfer); }), std::string(c.line) + "\n");
    }
}

// ---- control requests ---------------------------------------------------------

TEST_F(CameraLink, ControlRequestFailureIsReportedWithoutBlocking)
{
    openCamera();
    // Makes just the next control request fail. The device refuses it with a stall, which libusb
    // reports as LIBUSB_ERROR_PIPE.
    virtualDevice.failControlRequests(1);
    int32_t result = 0;
    const std::string err =
        errorsOf([&] { result = device.controlTransfer(0x40, 5, 0, 0, nullptr, 0, 1000); });
    EXPECT_EQ(result, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(err, "Error in control transfer: LIBUSB_ERROR_PIPE\n");
    // Unlike a bulk stall, a refused control request leaves the link open for bulk operations.
    EXPECT_TRUE(device.ok());
}

TEST_F(CameraLink, ControllerAnswersFirmwareIdAndErrorCounters)
{
    openCamera();
    virtualDevice.setFx3FirmwareId(0x12AB34CD);
    virtualDevice.setErrorCounters(1, 0x200, 0x30000);
    unsigned char id[4] = {};
    ASSERT_EQ(device.controlTransfer(0xC0, 16, 0, 0, id, 4, 1000), 4);
    // The reply has its least significant byte first, so CD 34 AB 12 gives 0x12AB34CD. The top
    // byte is widened to uint32_t before the shift so that it cannot run into an int's sign bit.
    EXPECT_EQ(id[0] | id[1] << 8 | id[2] << 16 | uint32_t(id[3]) << 24, 0x12AB34CDu);

    unsigned char counters[12] = {};
    ASSERT_EQ(device.controlTransfer(0xC0, 19, 0, 0, counters, 12, 1000), 12);
    // Three 4-byte counters in a row: 1 sits in byte 0, 0x200 puts 2 in byte 5 (4 + 1), and
    // 0x30000 puts 3 in byte 10 (8 + 2).
    EXPECT_EQ(counters[0], 1);
    EXPECT_EQ(counters[5], 0x02);
    EXPECT_EQ(counters[10], 0x03);
    // Request 20 carries no data and clears the counters. Reading them with request 19 does not,
    // hence the second read to see the zeros.
    ASSERT_EQ(device.controlTransfer(0xC0, 20, 0, 0, nullptr, 0, 1000), 0);
    ASSERT_EQ(device.controlTransfer(0xC0, 19, 0, 0, counters, 12, 1000), 12);
    EXPECT_EQ(std::vector<unsigned char>(counters, counters + 12), std::vector<unsigned char>(12, 0));
}

TEST(ControllerReplies, WordsAreLeastSignificantByteFirstAndTheCountersAreORed)
{
    struct Case {
        unsigned char bytes[12];
        uint32_t firstWord;
        uint32_t errorWord;
    };
    // The first word comes from bytes 0 to 3 alone, the error word from all twelve. In the last
    // row 0xFFFFFFFF and 1 must stay 0xFFFFFFFF, where adding them would wrap to 0.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0}, 0x12345678, 0x12345678},
        // One error in each counter at a different place: none hides another.
        {{1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0}, 1, 0x30201},
        // Only the last counter, top byte: nothing is lost to sign or width.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, 0, 0x80000000},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0}, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(camera::littleEndianWord(c.bytes), c.firstWord) << std::hex << c.firstWord;
        EXPECT_EQ(camera::usbErrorWord(c.bytes), c.errorWord) << std::hex << c.errorWord;
    }
}

// Value and index are left out because controlRequests checks that they are 0 for each logged
// request.
struct ControlRequest {
    uint8_t type, request;
    uint16_t length;
};

std::vector<ControlRequest> controlRequests(const virtualcamera::VirtualDevice &device)
{
    std::vector<ControlRequest> requests;
    for (const WireEvent &event : device.controlLog()) {
        EXPECT_EQ(event.setup.value, 0);
        EXPECT_EQ(event.setup.index, 0);
        requests.push_back({event.setup.requestType, event.setup.request, event.setup.length});
    }
    return requests;
}

// EXPECT_EQ on vectors of requests needs this comparison.
bool operator==(const ControlRequest &a, const ControlRequest &b)
{
    return a.type == b.type && a.request == b.request && a.length == b.length;
}

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The casts to
// int matter because a uint8_t would be printed as a character.
void PrintTo(const ControlRequest &r, std::ostream *os)
{
    *os << "{type " << int(r.type) << ", request " << int(r.request) << ", length " << r.length << "}";
}

// The controller's answers, and a controller that refuses the request: a
// failed read is reported by controlTransfer and reads as zero.
struct ControllerCase {
    const char *name;
    // How many of the next control requests are refused. With 1, the read fails and the clearing
    // request after it goes through.
    int failures;
    uint32_t expectedId, expectedErrors;
    const char *err;
};

// Adds the parameter through WithParamInterface, because the fixture already derives from
// testing::Test and TestWithParam would bring in that base a second time.
class CameraLinkController : public CameraController, public testing::WithParamInterface<ControllerCase> {};

TEST_P(CameraLinkController, FirmwareIdIsOneFourByteRequest)
{
    const ControllerCase &c = GetParam();
    openCamera();
    virtualDevice.setFx3FirmwareId(0x12AB34CD);
    virtualDevice.failControlRequests(c.failures);
    // Starts at a non-zero value so that the 0 expected from a refused read must come from the
    // call.
    uint32_t id = 1;
    EXPECT_EQ(errorsOf([&] { id = device.readFx3FirmwareId(); }), c.err);
    EXPECT_EQ(id, c.expectedId);
    EXPECT_EQ(controlRequests(virtualDevice), (std::vector<ControlRequest>{{0xC0, 16, 4}}));
    EXPECT_TRUE(device.ok());
}

TEST_P(CameraLinkController, ErrorCountersAreReadThenCleared)
{
    const ControllerCase &c = GetParam();
    openCamera();
    virtualDevice.setErrorCounters(1, 0x200, 0x30000);
    virtualDevice.failControlRequests(c.failures);
    uint32_t errors = 1;
    EXPECT_EQ(errorsOf([&] { errors = device.readAndClearUsbErrors(); }), c.err);
    EXPECT_EQ(errors, c.expectedErrors);
    // The refused read is logged too, so both cases see the same two requests, and the clear must
    // follow the read or the counts would be lost unseen.
    EXPECT_EQ(controlRequests(virtualDevice), (std::vector<ControlRequest>{{0xC0, 19, 12}, {0xC0, 20, 0}}));
    // Cleared even after a failed read.
    EXPECT_EQ(virtualDevice.errorCounters(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(device.readAndClearUsbErrors(), 0u);
    EXPECT_TRUE(device.ok());
}

// 0x30201 is the three counters ORed together: 1 | 0x200 | 0x30000.
INSTANTIATE_TEST_SUITE_P(
    Requests, CameraLinkController,
    testing::Values(ControllerCase{"answered", 0, 0x12AB34CD, 0x30201, ""},
                    ControllerCase{"refused", 1, 0, 0, "Error in control transfer: LIBUSB_ERROR_PIPE\n"}),
    [](const testing::TestParamInfo<ControllerCase> &info) { return std::string(info.param.name); });

TEST_F(CameraController, ErrorCountedPartWayThroughARecordingIsReported)
{
    openCamera();
    const std::vector<uint8_t> bytes = patternBytes(64 * 1024, 53);
    // The error is counted once 20480 of the 65536 bytes have passed, while the data itself
    // arrives complete. The receive therefore looks normal, and only reading the counters
    // afterwards reveals the error.
    virtualDevice.strikeDuringIn(virtualcamera::VirtualDevice::InFault::CountedError, 20 * 1024, [](size_t) { return true; });
    virtualDevice.queueIn(bytes.data(), bytes.size());
    std::vector<uint8_t> received(bytes.size());
    EXPECT_EQ(device.receive(int64_t(bytes.size() / 4), reinterpret_cast<uint32_t *>(received.data()), 2000),
              int64_t(bytes.size() / 4));
    EXPECT_EQ(received, bytes);
    EXPECT_NE(device.readAndClearUsbErrors(), 0u);
    // The first call cleared the counters, so the same error is not reported twice.
    EXPECT_EQ(device.readAndClearUsbErrors(), 0u);
}

// ---- close --------------------------------------------------------------------

TEST_F(CameraLink, ClosedObjectRefusesBulkOperationsWithoutWaiting)
{
    openCamera();
    virtualDevice.clearWireLog();
    device.close();
    device.close();
    uint32_t words[2] = {};
    const std::string err = errorsOf([&] {
        // The 5000 ms time-outs would make a real wait obvious. A closed object returns 0 at once,
        // and the empty transfer log below shows that no receive was issued.
        EXPECT_EQ(device.receive(2, words, 5000), 0);
        EXPECT_EQ(device.send(2, words, 5000), 0);
    });
    EXPECT_EQ(err, "Blocked\nBlocked\n");
    EXPECT_TRUE(transferLengths(WireEvent::Kind::BulkIn).empty());
    // Closing, even twice, is not final: the same object can be opened again.
    device.open(vid, pid);
    EXPECT_TRUE(device.ok());
}

} // namespace
