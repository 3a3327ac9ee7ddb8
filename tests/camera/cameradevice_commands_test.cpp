// The command operations of CameraDevice through the real libusb
// against the virtual camera and its FPGA: the words on the wire, the query
// replies and their messages, and the operations on a camera that is not open.
#include "camerafpga.h"
#include "cameradevice.h"
#include "emulatedcamera.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using camera::CameraDevice;
using Severity = camera::log::Severity;
using Word = std::pair<uint8_t, uint32_t>; // target, payload word

// Drives CameraDevice operations in two settings and compares what they send, return and log with
// fixed expectations. CameraCommands opens the device on an emulated camera backed by a virtual
// FPGA; its tests call an operation, then read the wire log for the words, the log capture for the
// messages and the FPGA state for the effect. Wire log and FPGA state build up during a test, so
// the setup calls come first and the log is cleared before the calls under test. NotOpen takes a
// table of operations and runs each on a device that was not opened, counting the "Blocked" lines
// it logs.
class CameraCommands : public testing::Test {
protected:
    // The FPGA is attached before the device opens, and the wire log is cleared last, so that a
    // test starts with an empty log whatever opening the device sent. A failed ASSERT_TRUE here
    // makes GoogleTest skip the test body but still run TearDown.
    void SetUp() override
    {
        fpga.setEchoLog(false);
        camera.device().setFpga(&fpga);
        device.open(0x04B4, 0x00F1);
        ASSERT_TRUE(device.ok()) << device.lastError();
        camera.device().clearWireLog();
    }
    void TearDown() override
    {
        device.close();
        // Members are destroyed in reverse order of declaration, so fpga goes before camera.
        // Without this line the emulated device would hold a pointer to a destroyed FPGA in
        // between.
        camera.device().setFpga(nullptr);
    }

    // The OUT transfers since the last clear, each as (target, word) when it
    // is one single-word packet; anything else fails the test.
    std::vector<Word> commandTransfers()
    {
        std::vector<Word> words;
        for (const virtualcamera::WireEvent &event : camera.device().wireLog()) {
            if (event.kind != virtualcamera::WireEvent::Kind::BulkOut)
                continue;
            // EXPECT_EQ records the failure but goes on, so the check after it is what keeps at()
            // from reading past the end of a short transfer.
            EXPECT_EQ(event.data.size(), 8u);
            if (event.data.size() != 8)
                continue;
            // Builds a little-endian word from the four bytes at offset i, whatever the byte order
            // of the host.
            const auto at = [&](int i) {
                return uint32_t(event.data[i]) | uint32_t(event.data[i + 1]) << 8 |
                       uint32_t(event.data[i + 2]) << 16 | uint32_t(event.data[i + 3]) << 24;
            };
            // The header word has the target in its top byte and the number of payload words in
            // the 24 bits below. Header 0x02000001 is thus one word for target 2, and the word
            // itself follows at offset 4.
            EXPECT_EQ(at(0) & 0x00FFFFFF, 1u);
            words.emplace_back(static_cast<uint8_t>(at(0) >> 24), at(4));
        }
        return words;
    }

    // Gives the OUT transfers as they are, with no check of their size, for tests that expect
    // nothing to be sent or sends longer than the 8 bytes commandTransfers() accepts.
    std::vector<virtualcamera::WireEvent> outTransfers()
    {
        std::vector<virtualcamera::WireEvent> out;
        for (const virtualcamera::WireEvent &event : camera.device().wireLog())
            if (event.kind == virtualcamera::WireEvent::Kind::BulkOut)
                out.push_back(event);
        return out;
    }

    virtualcamera::EmulatedCamera camera;
    virtualcamera::CameraFpga fpga;
    CameraDevice device;
};

TEST_F(CameraCommands, WireLogShowsThePartsEdgeCaseWordsOnePacketEach)
{
    LogCapture log;
    device.setWindow(0, 127);
    device.setMicroFrameCount(0x12345678);
    // Widths out of range are replaced, with a warning, not refused: 3 becomes 4 and 32 becomes
    // 16. The words carry the width less one, so 4 shows as the 3 in 0x30000030 and 0xC0000300,
    // and 16 as the F in 0x300000F0 and 0xC0000F00.
    device.setBitDepth(3);
    device.setBitDepth(32);
    // The gate pattern is split at bit 28: of 0xFFFFFFFFF the low 28 bits go out in 0x7FFFFFFF and
    // the eight above them in 0xE00000FF. The next call sets the top byte as well, which does not
    // reach the camera: its words are 0xE0000000 and 0x70000001, and the pattern read back is 1.
    device.setPatternTiming(1, 2, 0x0000000FFFFFFFFFull, 0, 0);
    device.setPatternTiming(1, 2, 0xFF00000000000001ull, 0, 0);
    EXPECT_EQ(device.fineShiftUp(1024, true) & (1u << 29), 0u);
    // 0x1000000 needs 25 bits. The word sent is 0xB0000000 with none of them set, so the camera
    // ends with a frame count of 0.
    device.setFrameCount(0x1000000);
    EXPECT_EQ(log.text(Severity::Warning),
              "Illegal bitwidth 3 requested. Set to 4.\nIllegal bitwidth 32 requested. Set to 16.\n");
    EXPECT_EQ(log.entries().size(), 2u) << "nothing else logged";

    // The four words that open both setPatternTiming calls. They do not depend on the gate
    // pattern; the first two arguments, 1 and 2, show in the last two words.
    const std::vector<Word> pattern = {{2, 0xE0000FF7}, {2, 0x00000000}, {2, 0x10000001}, {2, 0x20000002}};
    // The order is that of the calls above: window, micro-frame count, the two bit depths, the two
    // pattern timings, fine shift, frame count. The micro-frame count 0x12345678 is split at bit
    // 24, into 0xE0000012 and 0x40345678.
    std::vector<Word> expected = {{3, 0xE000007F}, {3, 0x90000000}, {3, 0xE0000FFE}, {3, 0xC000007F},
                                  {3, 0xE0000012}, {3, 0x40345678},
                                  {3, 0xE0000FEF}, {3, 0x30000030}, {3, 0xE0000FFD}, {3, 0xC0000300},
                                  {3, 0xE0000FEF}, {3, 0x300000F0}, {3, 0xE0000FFD}, {3, 0xC0000F00}};
    expected.insert(expected.end(), pattern.begin(), pattern.end());
    expected.insert(expected.end(), {{2, 0xE00000FF}, {2, 0x7FFFFFFF}, {2, 0xE0000000}, {2, 0x80000000},
                                     {2, 0xE0000000}, {2, 0x90000000}});
    expected.insert(expected.end(), pattern.begin(), pattern.end());
    expected.insert(expected.end(), {{2, 0xE0000000}, {2, 0x70000001}, {2, 0xE0000000}, {2, 0x80000000},
                                     {2, 0xE0000000}, {2, 0x90000000}});
    expected.insert(expected.end(), {{1, 0x40010000}, {1, 0x00000000}, {3, 0xB0000000}});
    EXPECT_EQ(commandTransfers(), expected);

    // The camera took them as the words mean them.
    const virtualcamera::FpgaState state = fpga.state();
    EXPECT_EQ(state.readout.microFrames, 0x12345678u);
    EXPECT_EQ(state.readout.bitDepth(), 16u);
    EXPECT_EQ(state.readout.frameCount, 0u);
    EXPECT_EQ(state.gating.spadoffPattern, 0x0000000000000001ull);
    EXPECT_EQ(state.clock.finePhase, 0);
    EXPECT_EQ(state.unknownWords, 0u);
}

TEST_F(CameraCommands, ClockStatusReplyIsPrintedInHexadecimal)
{
    // Without the FPGA the reply can be any word, e.g. 0x89.
    camera.device().setFpga(nullptr);
    // With no FPGA attached nothing would answer the query, so the reply has to be queued before
    // the read.
    camera.device().queueInWords({0x89});
    LogCapture log;
    EXPECT_EQ(device.readClockStatus(false), 0x89u);
    EXPECT_EQ(log.text(Severity::Info), "Clk status: 89\n");
}

TEST_F(CameraCommands, QueriesAgainstTheVirtualCamera)
{
    fpga.setFirmwareId(0x0ABCDEF0);
    device.setInternalFrequency(5); // 66 MHz
    LogCapture log;
    // Passing false logs the reply and passing true leaves it out, which is why four reads give
    // two lines. The ID is printed without its leading zero.
    EXPECT_EQ(device.readSystemId(false), 0x0ABCDEF0u);
    EXPECT_EQ(device.readClockStatus(false), 0x8Eu);
    EXPECT_EQ(device.readClockStatus(true), 0x8Eu);
    EXPECT_EQ(device.readSystemId(true), 0x0ABCDEF0u);
    EXPECT_EQ(log.text(Severity::Info), "System ID: abcdef0\nClk status: 8e\n");
    EXPECT_EQ(fpga.state().clock.internalMHz, 66u);
}

TEST_F(CameraCommands, FineShiftsUpToTheLimitSetBit29)
{
    // With a limit of 2 the first two shifts bring the phase to 1 and 2 and return a plain 0x8E.
    // The third finds no room: the phase stays at 2 and bit 29 is set, also in a later status
    // read. One shift down clears the bit and leaves the phase at 1, as the last line checks.
    fpga.setFinePhaseLimit(2);
    device.setInternalFrequency(7);
    LogCapture log;
    EXPECT_EQ(device.fineShiftUp(1, false), 0x8Eu);
    EXPECT_EQ(device.fineShiftUp(1, true), 0x8Eu);
    EXPECT_EQ(device.fineShiftUp(1, false), 0x2000008Eu);
    EXPECT_EQ(device.readClockStatus(true), 0x2000008Eu);
    EXPECT_EQ(device.fineShiftDown(1, true), 0x8Eu);
    EXPECT_EQ(log.text(Severity::Info), "Shift status: 8e\nShift status: 2000008e\n");
    EXPECT_EQ(fpga.state().clock.finePhase, 1);
}

TEST_F(CameraCommands, SynchronizeClockSelectsTheExternalReference)
{
    device.setInternalFrequency(6);
    fpga.setExternalFrequencyKHz(80000);
    // Drops the word sent by setInternalFrequency, which would otherwise head the list compared
    // below.
    camera.device().clearWireLog();
    // Held in an optional so that emplace() can later replace it with a fresh capture, and the
    // second call's lines are compared without those of the first.
    std::optional<LogCapture> log(std::in_place);
    EXPECT_EQ(device.synchronizeClock(true), 0);
    // The estimate is a note for the operator; the status a reply.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                "Estimated external clock frequency: 80MHz. Attempting synchronisation.",
                                "Clk status: 8f"}));
    EXPECT_EQ(log->text(Severity::Note), "Estimated external clock frequency: 80MHz. Attempting synchronisation.\n");
    EXPECT_EQ(log->text(Severity::Info), "Clk status: 8f\n");
    EXPECT_EQ(commandTransfers(), (std::vector<Word>{{1, 0x00000000}, {1, 0x10000000}, {1, 0x20000001}, {1, 0}}));

    log.emplace();
    // Going back to the internal clock logs no estimate, and the status differs from the external
    // one in bit 0: 0x8E against 0x8F.
    EXPECT_EQ(device.synchronizeClock(false), 0);
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"Clk status: 8e"}));
    EXPECT_EQ(log->text(Severity::Info), "Clk status: 8e\n");
}

TEST_F(CameraCommands, StatusAndPhaseReadsAreOneSendEach)
{
    device.setInternalFrequency(4);
    device.selectReference(true);
    device.calibrateCapture();
    device.increaseCaptureDelay();
    device.setCaptureFallingEdge(true);
    camera.device().clearWireLog();

    uint32_t status[3] = {};
    EXPECT_EQ(device.readStatus(status), 3);
    EXPECT_EQ(status[0], 80000u);
    EXPECT_EQ(status[1], 0x8Fu);
    EXPECT_EQ(status[2], 0x00010D11u);
    uint32_t samples[8] = {};
    EXPECT_EQ(device.readPhase(samples), 8);
    uint32_t sum = 0;
    for (uint32_t s : samples)
        sum += s;
    // The division drops the remainder, so any sum of the eight samples from 102400 to 104447
    // passes.
    EXPECT_EQ(sum / 2048, 50u);

    const std::vector<virtualcamera::WireEvent> out = outTransfers();
    // Each read is a single transfer, of 20 and 36 bytes. commandTransfers() would fail on both
    // sizes, hence outTransfers().
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data.size(), 20u);
    EXPECT_EQ(out[1].data.size(), 36u);
}

TEST_F(CameraCommands, DataCaptureButtonsChangeTheStateWordTheStatusReadShows)
{
    uint32_t before[3] = {};
    ASSERT_EQ(device.readStatus(before), 3);
    // The order matters, because each state is compared with the one just before it and not with
    // the first. The decrease has an increase to undo, and the reset comes after the other four.
    const std::vector<std::function<void()>> buttons = {
        [&] { device.setCaptureFallingEdge(true); }, [&] { device.calibrateCapture(); },
        [&] { device.increaseCaptureDelay(); },      [&] { device.decreaseCaptureDelay(); },
        [&] { device.resetCapture(); }};
    uint32_t previous = before[2];
    for (size_t i = 0; i < buttons.size(); ++i) {
        buttons[i]();
        uint32_t after[3] = {};
        ASSERT_EQ(device.readStatus(after), 3);
        EXPECT_NE(after[2], previous) << i;
        previous = after[2];
    }
}

TEST_F(CameraCommands, InternalFrequencyOutsideTheTableSendsNothing)
{
    device.setInternalFrequency(8);
    device.setInternalFrequency(0xFFFFFFFF);
    EXPECT_TRUE(outTransfers().empty());
    // Index 0 is valid and sends one word. Finding exactly that word in the log also shows again
    // that the two calls before it sent nothing.
    device.setInternalFrequency(0);
    EXPECT_EQ(commandTransfers(), (std::vector<Word>{{1, 0x30020109}}));
}

TEST_F(CameraCommands, ReadoutStrobe6StreamsTheProgrammedFrame)
{
    // The preview's override of the readout settings, then the frame it receives.
    device.setSequenceMode(false);
    device.setSoftFrameRate(false);
    // 65544 bytes are 16386 words, one more than the number set here. The first word reads 1, the
    // next 16384 hold 65536 pixels of one byte each, and one word is left after them.
    device.setFrameWords(16385);
    device.readoutStrobe(4);
    device.setupSnapshot(3);
    device.setBitDepthAndStrobe(8);
    device.readoutStrobe(6);
    std::vector<uint32_t> frame(16386);
    EXPECT_EQ(device.receiveBytes(65544, frame.data(), 1000), 65544);
    EXPECT_EQ(frame[0], 1u);
    const auto *pixels = reinterpret_cast<const uint8_t *>(frame.data() + 1);
    // The snapshot was set up with 3, and the brightest pixel must reach exactly that count.
    EXPECT_EQ(*std::max_element(pixels, pixels + 65536), 3);
    EXPECT_TRUE(fpga.log().empty());
}

// ---- a camera that is not open ---------------------------------------------------

size_t countLines(const std::string &text, const std::string &line)
{
    size_t count = 0;
    std::istringstream in(text);
    // Compares whole lines, so a longer message that merely contains the text does not count. A
    // newline at the end adds no empty line, and empty text gives 0.
    for (std::string l; std::getline(in, l);)
        count += l == line;
    return count;
}

// One operation on an unopened device with what it must log and return. The call yields int64_t so
// that setters, which return 0 from their lambda, and queries fit the same table.
struct BlockedCase {
    const char *name;
    std::function<int64_t(CameraDevice &)> call;
    size_t blocked;           // words sent plus replies awaited
    const char *failure;      // the query's own message, or ""
    int64_t result;
};

// Needs no emulated camera or FPGA, since the device is not opened.
class NotOpen : public testing::TestWithParam<BlockedCase> {};

TEST_P(NotOpen, PrintsBlockedPerWordAndPerReplyAndQueriesReturnZero)
{
    const BlockedCase c = GetParam();
    CameraDevice device;
    LogCapture log;
    const int64_t result = c.call(device);
    // No reply to report; the problems are on the error side of the log.
    EXPECT_EQ(log.text(Severity::Info), "");
    // Gathers every severity but Info, because a case's own message need not be an error: the one
    // about an illegal bit width is a warning. "Blocked" itself is counted among the errors alone.
    std::string errors;
    for (const LogCapture::Entry &entry : log.entries())
        if (entry.severity != Severity::Info)
            errors += entry.line + "\n";
    EXPECT_EQ(countLines(log.text(Severity::Error), "Blocked"), c.blocked) << errors;
    if (*c.failure) {
        EXPECT_EQ(countLines(errors, c.failure), 1u) << errors;
    }
    EXPECT_EQ(result, c.result);
}

// A setter that sends `words` words and awaits nothing.
#define SETTER(name, call, words)                                                                                \
    BlockedCase{name, [](CameraDevice &d) { d.call; return int64_t(0); }, words, "", 0}

// The counts add up from parts: setBitDepthAndStrobe is the 4 words of setBitDepth plus 1 for the
// strobe, and fineShiftUp is the shift word, the status query and its reply, 3 in all. A send of
// several words counts once, so readStatus and readPhase stand at 2. The names become test names
// and must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, NotOpen,
    testing::Values(
        BlockedCase{"setWindow", [](CameraDevice &d) { d.setWindow(0, 127); return int64_t(0); }, 4, "", 0},
        BlockedCase{"setBitDepthAndStrobe", [](CameraDevice &d) { d.setBitDepthAndStrobe(5); return int64_t(0); },
                    5, "Illegal bitwidth 5 requested. Set to 8.", 0},
        BlockedCase{"setupSnapshot", [](CameraDevice &d) { d.setupSnapshot(1); return int64_t(0); }, 7, "", 0},
        BlockedCase{"setRollingShutter", [](CameraDevice &d) { d.setRollingShutter(true); return int64_t(0); }, 4,
                    "", 0},
        BlockedCase{"setClassicTiming",
                    [](CameraDevice &d) { d.setClassicTiming(1, 2, 3, 4, 5, 6, 7, 8); return int64_t(0); }, 10, "", 0},
        BlockedCase{"setPatternTiming",
                    [](CameraDevice &d) { d.setPatternTiming(1, 2, 3, 4, 5); return int64_t(0); }, 10, "", 0},
        BlockedCase{"readoutStrobe", [](CameraDevice &d) { d.readoutStrobe(6); return int64_t(0); }, 1, "", 0},
        BlockedCase{"readClockStatus", [](CameraDevice &d) { return int64_t(d.readClockStatus(false)); }, 2,
                    "Get Status failed", 0},
        BlockedCase{"fineShiftUp", [](CameraDevice &d) { return int64_t(d.fineShiftUp(1, false)); }, 3,
                    "Get Status failed", 0},
        BlockedCase{"fineShiftDown", [](CameraDevice &d) { return int64_t(d.fineShiftDown(1, true)); }, 3,
                    "Get Status failed", 0},
        BlockedCase{"readSystemId", [](CameraDevice &d) { return int64_t(d.readSystemId(false)); }, 2,
                    "Get ID failed", 0},
        BlockedCase{"synchronizeClock", [](CameraDevice &d) { return int64_t(d.synchronizeClock(true)); }, 3,
                    "Connection error.", -1},
        BlockedCase{"readStatus", [](CameraDevice &d) { uint32_t r[3]; return d.readStatus(r); }, 2, "", 0},
        BlockedCase{"readPhase", [](CameraDevice &d) { uint32_t r[8]; return d.readPhase(r); }, 2, "", 0},
        BlockedCase{"calibrateCapture", [](CameraDevice &d) { d.calibrateCapture(); return int64_t(0); }, 1, "",
                    0},
        SETTER("setReadoutLatency", setReadoutLatency(3), 2), SETTER("setReadoutPattern", setReadoutPattern(3), 2),
        SETTER("setBitDepth", setBitDepth(8), 4), SETTER("setMicroFrameCount", setMicroFrameCount(9), 2),
        SETTER("setupSnapshotWindow", setupSnapshotWindow(1, 2, 3), 7),
        SETTER("setSequenceMode", setSequenceMode(true), 2), SETTER("setSoftFrameRate", setSoftFrameRate(true), 4),
        SETTER("setResetBeforeFrame", setResetBeforeFrame(true), 2), SETTER("setShiftMode", setShiftMode(true), 2),
        SETTER("setReadoutBit16", setReadoutBit16(), 2), SETTER("clearReadoutBit16", clearReadoutBit16(), 2),
        SETTER("setFrameWords", setFrameWords(1), 1), SETTER("setFrameDelay", setFrameDelay(1), 1),
        SETTER("setMicroFrameDelay", setMicroFrameDelay(1), 1), SETTER("setFrameCount", setFrameCount(1), 1),
        SETTER("setIdleLevels", setIdleLevels(7), 2), SETTER("selectClassicMode", selectClassicMode(true), 2),
        SETTER("setGateBits5to8", setGateBits5to8(1), 2), SETTER("setHoldoff", setHoldoff(1), 1),
        SETTER("selectReference", selectReference(true), 1), SETTER("setInternalFrequency", setInternalFrequency(0), 1),
        SETTER("setCaptureFallingEdge", setCaptureFallingEdge(true), 1), SETTER("resetCapture", resetCapture(), 1),
        SETTER("increaseCaptureDelay", increaseCaptureDelay(), 1),
        SETTER("decreaseCaptureDelay", decreaseCaptureDelay(), 1)
        ),
    [](const testing::TestParamInfo<BlockedCase> &info) { return std::string(info.param.name); });
#undef SETTER

} // namespace
