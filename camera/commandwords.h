// The camera's command words, as pure functions: the
// arguments of one camera operation in, the words it sends out, each with the
// FPGA unit it is addressed to. CameraDevice sends them one writeCommand per
// word; tests check them without a device.
//
// All masks of the word layouts are applied here, so out-of-range arguments lose their
// high bits silently, exactly as the camera would receive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camera {

// The 8-bit unit number in a packet header (bits 31-24).
enum class CommandTarget : uint8_t {
    Clock = 1,            // reference selection and frequency, fine phase shift, clock status
    Gating = 2,           // gate timing and patterns, idle levels, hold-off
    Readout = 3,          // row window, bit depth, micro-frames, frame count and length, delays, flags, strobes
    DataCapture = 5,      // data-capture calibration and state
    PhaseMeasurement = 6, // phase samples
    Identification = 15,  // FPGA firmware identification word
};

// A 32-bit payload word: bits 31-28 the opcode, bits 27-0 the operand.
using CommandWord = uint32_t;

// One payload word and the unit it goes to: one writeCommand.
struct Command {
    CommandTarget target;
    CommandWord word;
    bool operator==(const Command &other) const { return target == other.target && word == other.word; }
    bool operator!=(const Command &other) const { return !(*this == other); }
};
using Commands = std::vector<Command>;

// One 64-bit pattern of a gating signal, bit i = pattern step i.
using PatternWord = uint64_t;

// Packet header: target in bits 31-24, payload word count in bits 23-0.
constexpr uint32_t packetHeader(CommandTarget target, uint32_t payloadWords)
{
    return (static_cast<uint32_t>(target) << 24) | (payloadWords & 0xFFFFFF);
}

namespace commandwords {

// Bit-depth legality: 1, 2, 4, 8 and 16 are accepted as they are; any other
// value is replaced by d, which starts at 1 and doubles while d < bits and
// d <= 15, and the camera link prints `message` on the standard error stream.
struct BitDepthChoice {
    uint32_t accepted = 1;
    bool legal = true;
    std::string message; // empty when legal
};
BitDepthChoice chooseBitDepth(uint32_t bits);

// ---- readout unit (target 3) -------------------------------------------
Commands setWindow(uint32_t first, uint32_t last);
Commands setReadoutLatency(uint32_t n);
Commands setReadoutPattern(uint32_t p);
// The words for the accepted depth of chooseBitDepth(bits).
Commands setBitDepth(uint32_t bits);
Commands setBitDepthAndStrobe(uint32_t bits);
Commands setMicroFrameCount(uint32_t n);
Commands setupSnapshot(uint32_t n);
Commands setupSnapshotWindow(uint32_t n, uint32_t first, uint32_t last);
Commands setSequenceMode(bool on);
Commands setSoftFrameRate(bool on);
Commands setResetBeforeFrame(bool on);
Commands setShiftMode(bool on);
Commands setRollingShutter(bool on); // readout and gating unit
Commands setReadoutBit16();
Commands clearReadoutBit16();
Commands setFrameWords(uint32_t n);
Commands setFrameDelay(uint32_t n);
Commands setMicroFrameDelay(uint32_t n);
Commands setFrameCount(uint32_t n);
Commands readoutStrobe(uint32_t n); // n = 3, 4, 5, 6

// ---- gating unit (target 2) --------------------------------------------
Commands setIdleLevels(uint32_t levels);
Commands selectClassicMode(bool on);
Commands setGateBits5to8(uint32_t n);
Commands setHoldoff(uint32_t n);
Commands setClassicTiming(uint32_t period, uint32_t repeats, uint32_t spadoffOn, uint32_t spadoffOff,
                          uint32_t rechargeOn, uint32_t rechargeOff, uint32_t gateOn, uint32_t gateOff);
Commands setPatternTiming(uint32_t period, uint32_t repeats, PatternWord spadoffPattern,
                          PatternWord rechargePattern, PatternWord gatePattern);

// ---- clock unit (target 1) ---------------------------------------------
// Query words: each makes the camera send one reply word.
Command clockStatusQuery();            // reply: clock status word
Command externalFrequencyQuery();      // reply: external reference frequency in kHz
Commands readClockStatus();
Commands fineShiftUp(uint32_t steps);   // then the status query
Commands fineShiftDown(uint32_t steps); // then the status query
// The two queries that open synchronizeClock; replies: status, frequency.
Commands synchronizeClockQueries();
Commands selectReference(bool external);
// Index 0 to 7 = 20, 25, 33, 40, 50, 66, 80, 100 MHz; other
// indexes have no word.
std::optional<Command> internalFrequency(uint32_t index);

// ---- identification unit (target 15) ------------------------------------
Commands readSystemId();

// ---- data-capture unit (target 5) ----------------------------------------
Commands setCaptureFallingEdge(bool falling);
Commands calibrateCapture();
Commands resetCapture();
Commands increaseCaptureDelay();
Commands decreaseCaptureDelay();

// ---- multi-word exchanges: the raw words of one `send` -----------------
// Status read: clock packet with the frequency and status queries, then
// data-capture packet with the state query; replies: frequency (kHz), clock
// status, data-capture state.
std::vector<uint32_t> statusReadWords();
constexpr int statusReplyWords = 3;
// Phase read: one phase-measurement packet with eight sample queries.
std::vector<uint32_t> phaseReadWords();
constexpr int phaseReplyWords = 8;

} // namespace commandwords

} // namespace camera
