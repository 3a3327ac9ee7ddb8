// Stopping a long receive from another thread, and the progress a receive
// reports, through the real libusb against the virtual camera.
#include "cameraids.h"
#include "emulatedcamera.h"
#include "logcapture.h"
#include "usblink.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using camera::LinkStatus;
using camera::ReceiveEnd;
using camera::UsbLink;
using virtualcamera::WireEvent;

namespace {

// Long enough for any wait on the other thread; a stop that works takes a
// fraction of a second.
constexpr auto bound = std::chrono::seconds(20);
// libusb's "no time-out": a receive that misses the stop would wait for ever,
// so it cannot end on its own and pass for a stopped one.
constexpr uint32_t noTimeout = 0;

std::vector<uint8_t> patternBytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// Whether the thread sleeps in poll(), where libusb waits for events: a stop
// that comes now can only be noticed by waking it.
bool sleepsInPoll(long tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1; // the file says "running" while the thread runs
    return file >> number && (number == SYS_poll || number == SYS_ppoll);
}

bool waitUntil(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// What the receiving thread reports, for the other threads to wait on.
class ProgressLog {
public:
    void report(int64_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(bytes);
        }
        changed.notify_all();
    }
    // Wakes waiters to look at something other than the reports.
    void poke() { changed.notify_all(); }
    bool waitFor(const std::function<bool(int64_t latest)> &done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] { return done(reports.empty() ? 0 : reports.back()); });
    }
    std::vector<int64_t> all() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.clear();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> reports;
};

class CameraLinkStop : public testing::Test {
protected:
    virtualcamera::EmulatedCamera camera;
    virtualcamera::VirtualDevice &virtualDevice = camera.device();
    UsbLink device;
    ProgressLog progress;

    void openCamera()
    {
        device.open(camera::vendorId, camera::productId);
        ASSERT_TRUE(device.ok()) << "error " << device.lastError();
        device.setReceiveProgress([this](int64_t bytes) { progress.report(bytes); });
        virtualDevice.clearWireLog();
    }

    // Everything that left the camera's IN endpoint since the log was cleared.
    std::vector<uint8_t> streamedBytes() const
    {
        std::vector<uint8_t> bytes;
        for (const WireEvent &event : virtualDevice.wireLog())
            if (event.kind == WireEvent::Kind::BulkIn)
                bytes.insert(bytes.end(), event.data.begin(), event.data.end());
        return bytes;
    }

    size_t wireEvents() const { return virtualDevice.wireLog().size(); }
};

// How the camera sends while the host is stopped.
struct StopCase {
    const char *name;
    // Whether the camera goes silent part way, and the stop comes once the
    // receive waits in libusb for more; otherwise the camera keeps sending, a
    // chunk at a time in step with the host, and transfers are being re-armed
    // when the stop comes.
    bool silent;
    size_t stopAfterBytes; // the stop is requested once the progress says this much arrived
};

class CameraLinkStopDuringReceive : public CameraLinkStop, public testing::WithParamInterface<StopCase> {};

TEST_P(CameraLinkStopDuringReceive, EndsWithTheWordsThatCameAndBlocksUntilReopened)
{
    const StopCase &c = GetParam();
    openCamera();
    const std::vector<uint8_t> recording = patternBytes(size_t(4) << 20, 41);
    // Not a whole number of pool transfers, so that a transfer holds part of
    // its data when it is cancelled.
    const size_t chunk = 20 * 1024;
    // Rounded down to whole packets by the camera: 36.5 pool transfers.
    const size_t silentAfter = 300 * 1024 + 512;

    std::atomic<size_t> fed{0};
    std::thread feeder;
    if (c.silent) {
        virtualDevice.strikeDuringIn(virtualcamera::VirtualDevice::InFault::Silence, silentAfter, [](size_t) { return true; });
        virtualDevice.queueIn(recording.data(), recording.size());
    } else {
        feeder = std::thread([&] {
            while (fed < recording.size() && !device.stopRequested()) {
                // At most two chunks ahead of the host.
                const int64_t needed = static_cast<int64_t>(fed) - static_cast<int64_t>(chunk);
                progress.waitFor([&](int64_t latest) { return latest >= needed || device.stopRequested(); });
                if (device.stopRequested())
                    break;
                virtualDevice.queueIn(recording.data() + fed, chunk);
                fed += chunk;
            }
        });
    }

    std::vector<uint8_t> buffer(recording.size(), 0xEE);
    std::atomic<bool> returned{false};
    std::atomic<long> receiverId{0};
    int64_t got = -1;
    std::optional<LogCapture> log(std::in_place);
    std::thread receiver([&] {
        receiverId = syscall(SYS_gettid);
        got = device.receive(static_cast<int64_t>(recording.size() / 4), reinterpret_cast<uint32_t *>(buffer.data()),
                             noTimeout);
        returned = true;
        progress.poke();
    });

    bool arrived = progress.waitFor([&](int64_t latest) { return latest >= int64_t(c.stopAfterBytes); });
    if (c.silent)
        arrived = arrived && waitUntil([&] { return sleepsInPoll(receiverId); });
    device.requestStop();
    progress.poke();
    const bool ended = progress.waitFor([&](int64_t) { return returned.load(); });
    if (!ended) {
        // The stop was missed: let the receive fill up so that it can be joined.
        virtualDevice.resumeSending();
        virtualDevice.queueIn(recording.data(), recording.size());
    }
    receiver.join();
    if (feeder.joinable())
        feeder.join();
    const std::vector<LogCapture::Entry> logged = log->entries();
    log.reset();
    ASSERT_TRUE(arrived) << "the receive never got as far as the stop was to come";
    ASSERT_TRUE(ended) << "the stop did not end the waiting receive";

    EXPECT_TRUE(logged.empty()) << logged.front().line;
    EXPECT_EQ(device.lastReceiveEnd(), ReceiveEnd::Stopped);
    EXPECT_EQ(device.status(), LinkStatus::Stopped);
    EXPECT_EQ(virtualDevice.pendingUrbs(), 0u) << "a transfer is still with the camera";

    // Every byte that left the camera is in the caller's buffer, in order, and
    // nothing else: the returned words are a prefix of the recording.
    const std::vector<uint8_t> streamed = streamedBytes();
    EXPECT_GE(got * 4, int64_t(c.stopAfterBytes));
    EXPECT_LT(got * 4, int64_t(recording.size())) << "the receive was not stopped part way";
    ASSERT_EQ(got * 4, int64_t(streamed.size()));
    EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), buffer.begin()));
    EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), recording.begin()));

    const std::vector<int64_t> reports = progress.all();
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), got * 4);

    // The camera's leftovers must not be read as the answer to what comes next.
    const size_t eventsBefore = wireEvents();
    uint32_t word = 0;
    log.emplace();
    EXPECT_EQ(device.receive(1, &word, 1000), 0);
    EXPECT_EQ(device.writeCommand(3, 1, 1000), 0);
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"Blocked", "Blocked"}));
    EXPECT_EQ(log->text(camera::log::Severity::Error), "Blocked\nBlocked\n");
    log.reset();
    EXPECT_EQ(wireEvents(), eventsBefore);

    // The reopen drops what the controller still held; the stop stays
    // requested until cleared, and then a whole receive works again.
    virtualDevice.resumeSending();
    ASSERT_EQ(device.resetAndReopen(), 0);
    EXPECT_TRUE(device.ok());
    EXPECT_EQ(device.lastReceiveEnd(), ReceiveEnd::Complete);
    EXPECT_TRUE(device.stopRequested());
    device.clearStop();
    progress.clear();
    const std::vector<uint8_t> fresh = patternBytes(64 * 1024, 97);
    virtualDevice.queueIn(fresh.data(), fresh.size());
    std::vector<uint8_t> again(fresh.size());
    EXPECT_EQ(device.receive(int64_t(fresh.size() / 4), reinterpret_cast<uint32_t *>(again.data()), 2000),
              int64_t(fresh.size() / 4));
    EXPECT_EQ(again, fresh);
    EXPECT_TRUE(device.ok());
    const std::vector<int64_t> freshReports = progress.all();
    ASSERT_FALSE(freshReports.empty());
    EXPECT_TRUE(std::is_sorted(freshReports.begin(), freshReports.end()));
    EXPECT_EQ(freshReports.back(), int64_t(fresh.size()));
}

INSTANTIATE_TEST_SUITE_P(CameraSending, CameraLinkStopDuringReceive,
                         testing::Values(StopCase{"silentPartWay", true, 36 * UsbLink::transferSize},
                                         StopCase{"stillSending", false, 1024 * 1024}),
                         [](const testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

TEST_F(CameraLinkStop, StopRequestedBeforeOpenIsKeptAndTheReceiveReadsNothing)
{
    device.requestStop(); // never opened: no libusb yet
    EXPECT_TRUE(device.stopRequested());
    openCamera();
    EXPECT_TRUE(device.stopRequested());

    const std::vector<uint8_t> bytes = patternBytes(8192, 43);
    virtualDevice.queueIn(bytes.data(), bytes.size());
    std::vector<uint32_t> words(bytes.size() / 4);
    LogCapture log;
    EXPECT_EQ(device.receive(int64_t(words.size()), words.data(), noTimeout), 0);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(device.lastReceiveEnd(), ReceiveEnd::Stopped);
    EXPECT_EQ(device.status(), LinkStatus::Stopped);
    EXPECT_EQ(virtualDevice.queuedInBytes(), bytes.size()) << "the stopped receive took data";
    EXPECT_EQ(wireEvents(), 0u);
    EXPECT_TRUE(progress.all().empty());
}

TEST_F(CameraLinkStop, WakingTheEventHandlingWithoutAStopChangesNothing)
{
    openCamera();
    // The receive waits for the rest of its words in libusb when its event
    // handling is woken for something else than a stop (libusb wakes it for
    // its own reasons too).
    const std::vector<uint8_t> bytes = patternBytes(64 * 1024, 47);
    const size_t first = 24 * 1024;
    virtualDevice.queueIn(bytes.data(), first);
    std::vector<uint8_t> buffer(bytes.size());
    std::atomic<bool> returned{false};
    std::atomic<long> receiverId{0};
    int64_t got = -1;
    std::optional<LogCapture> log(std::in_place);
    std::thread receiver([&] {
        receiverId = syscall(SYS_gettid);
        got = device.receive(int64_t(bytes.size() / 4), reinterpret_cast<uint32_t *>(buffer.data()), noTimeout);
        returned = true;
        progress.poke();
    });
    const bool arrived = progress.waitFor([&](int64_t latest) { return latest >= int64_t(first); }) &&
                         waitUntil([&] { return sleepsInPoll(receiverId); });
    libusb_interrupt_event_handler(device.context());
    virtualDevice.queueIn(bytes.data() + first, bytes.size() - first);
    const bool ended = progress.waitFor([&](int64_t) { return returned.load(); });
    if (!ended)
        device.requestStop();
    receiver.join();
    const std::vector<LogCapture::Entry> logged = log->entries();
    log.reset();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(ended);
    EXPECT_EQ(got, int64_t(bytes.size() / 4));
    EXPECT_EQ(buffer, bytes);
    EXPECT_TRUE(logged.empty()) << logged.front().line;
    EXPECT_EQ(device.lastReceiveEnd(), ReceiveEnd::Complete);
    EXPECT_TRUE(device.ok());
}

TEST_F(CameraLinkStop, SendsAreNeverStopped)
{
    openCamera();
    device.requestStop();
    std::vector<uint32_t> words(3 * 2048 + 5);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint32_t>(i * 2654435761u);
    LogCapture log;
    EXPECT_EQ(device.send(int64_t(words.size()), words.data(), 2000), int64_t(words.size()));
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(virtualDevice.outWords(), words);
    EXPECT_TRUE(device.ok());
    EXPECT_EQ(device.lastReceiveEnd(), ReceiveEnd::Complete);
}

TEST(CameraLinkStopClosed, StopFromAnotherThreadWhileTheLinkOpensAndCloses)
{
    virtualcamera::EmulatedCamera camera;
    UsbLink device;
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        while (!finished)
            device.requestStop();
    });
    for (int i = 0; i < 20; ++i) {
        device.open(camera::vendorId, camera::productId);
        EXPECT_TRUE(device.ok()) << i;
        device.close();
    }
    finished = true;
    stopper.join();
    device.requestStop(); // closed
    EXPECT_TRUE(device.stopRequested());
    device.clearStop();
    EXPECT_FALSE(device.stopRequested());
}

} // namespace
