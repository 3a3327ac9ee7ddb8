#include "commandwords.h"

#include <array>

namespace camera::commandwords {

namespace {

constexpr CommandTarget clock = CommandTarget::Clock;
constexpr CommandTarget gating = CommandTarget::Gating;
constexpr CommandTarget readout = CommandTarget::Readout;
constexpr CommandTarget capture = CommandTarget::DataCapture;

// An E-word of targets 2 and 3 is either a field mask (low 12 bits: a 0 for
// each field the next word writes) or the extra operand of the next word.
constexpr uint32_t eWord(uint32_t operand)
{
    return 0xE0000000u | operand;
}

// Field masks of the multi-field registers (target 3 opcodes 3 and 0xC,
// target 2 opcode 0): all fields kept but the ones named.
constexpr uint32_t field0 = 0xFFE;
constexpr uint32_t field1 = 0xFFD;
constexpr uint32_t field2 = 0xFFB;
constexpr uint32_t field3 = 0xFF7;
constexpr uint32_t field4 = 0xFEF;
constexpr uint32_t field5 = 0xFDF;
constexpr uint32_t fields0to2 = 0xFF8;

void append(Commands &to, const Commands &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

BitDepthChoice chooseBitDepth(uint32_t bits)
{
    BitDepthChoice choice;
    if (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16) {
        choice.accepted = bits;
        return choice;
    }
    uint32_t d = 1;
    while (d < bits && d <= 15)
        d *= 2;
    choice.accepted = d;
    choice.legal = false;
    choice.message = "Illegal bitwidth " + std::to_string(bits) + " requested. Set to " + std::to_string(d) + ".";
    return choice;
}

// ---- readout unit ------------------------------------------------------------

Commands setWindow(uint32_t first, uint32_t last)
{
    // Opcode 9 takes the first row with the last row as its extra operand;
    // field 0 of register 0xC holds the window height.
    return {{readout, eWord(last & 0xFFF)},
            {readout, 0x90000000u | (first & 0xFFF)},
            {readout, eWord(field0)},
            {readout, 0xC0000000u | ((last - first) & 0xFF)}};
}

Commands setReadoutLatency(uint32_t n)
{
    return {{readout, eWord((n & 0xFF) << 4)}, {readout, 0x80000000u}};
}

Commands setReadoutPattern(uint32_t p)
{
    // Bit 3 of the extra operand tells opcode 8 that it carries the pattern,
    // not the latency.
    return {{readout, eWord(0x8 | ((p >> 12) & 7))}, {readout, 0x80000000u | (p & 0xFFF)}};
}

Commands setBitDepth(uint32_t bits)
{
    const uint32_t d = chooseBitDepth(bits).accepted;
    // Register 3 keeps the depth as a pattern of ones in field 4 (bits 7-4),
    // register 0xC as a count in field 1 (bits 11-8).
    return {{readout, eWord(field4)},
            {readout, 0x30000000u | (((d - 1) << 4) & 0xFF)},
            {readout, eWord(field1)},
            {readout, 0xC0000000u | (((d - 1) & 0xF) << 8)}};
}

Commands setBitDepthAndStrobe(uint32_t bits)
{
    Commands words = setBitDepth(bits);
    append(words, readoutStrobe(3));
    return words;
}

Commands setMicroFrameCount(uint32_t n)
{
    return {{readout, eWord(n >> 24)}, {readout, 0x40000000u | (n & 0xFFFFFF)}};
}

Commands setupSnapshot(uint32_t n)
{
    return setupSnapshotWindow(n, 0, 127);
}

Commands setupSnapshotWindow(uint32_t n, uint32_t first, uint32_t last)
{
    Commands words = setWindow(first, last);
    append(words, setMicroFrameCount(n));
    append(words, readoutStrobe(5));
    return words;
}

Commands setSequenceMode(bool on)
{
    return {{readout, eWord(field1)}, {readout, on ? 0x30000002u : 0x30000000u}};
}

Commands setSoftFrameRate(bool on)
{
    return {{readout, eWord(field5)},
            {readout, on ? 0x30000100u : 0x30000000u},
            {readout, eWord(field2)},
            {readout, on ? 0xC0001000u : 0xC0000000u}};
}

Commands setResetBeforeFrame(bool on)
{
    return {{readout, eWord(field2)}, {readout, on ? 0x30000004u : 0x30000000u}};
}

Commands setShiftMode(bool on)
{
    return {{readout, eWord(field3)}, {readout, on ? 0x30000008u : 0x30000000u}};
}

Commands setRollingShutter(bool on)
{
    // Readout and gating both need to know that shutter and readout overlap.
    return {{readout, eWord(field0)},
            {readout, on ? 0x30000001u : 0x30000000u},
            {gating, eWord(field4)},
            {gating, on ? 0x00000010u : 0x00000000u}};
}

Commands setReadoutBit16()
{
    return {{readout, eWord(field3)}, {readout, 0xC0010000u}};
}

Commands clearReadoutBit16()
{
    return {{readout, eWord(field3)}, {readout, 0xC0000000u}};
}

Commands setFrameWords(uint32_t n)
{
    return {{readout, 0x50000000u | (n & 0xFFFFFF)}};
}

Commands setFrameDelay(uint32_t n)
{
    return {{readout, 0x60000000u | (n & 0xFFFFFF)}};
}

Commands setMicroFrameDelay(uint32_t n)
{
    return {{readout, 0x70000000u | (n & 0xFFFFFF)}};
}

Commands setFrameCount(uint32_t n)
{
    return {{readout, 0xB0000000u | (n & 0xFFFFFF)}};
}

Commands readoutStrobe(uint32_t n)
{
    return {{readout, n}};
}

// ---- gating unit -------------------------------------------------------------

Commands setIdleLevels(uint32_t levels)
{
    return {{gating, eWord(fields0to2)}, {gating, levels}};
}

Commands selectClassicMode(bool on)
{
    return {{gating, eWord(field3)}, {gating, on ? 0x00000008u : 0x00000000u}};
}

Commands setGateBits5to8(uint32_t n)
{
    return {{gating, eWord(field5)}, {gating, (n & 0xF) << 5}};
}

Commands setHoldoff(uint32_t n)
{
    return {{gating, 0x30000000u | (n & 0xFFFFFF)}};
}

Commands setClassicTiming(uint32_t period, uint32_t repeats, uint32_t spadoffOn, uint32_t spadoffOff,
                          uint32_t rechargeOn, uint32_t rechargeOff, uint32_t gateOn, uint32_t gateOff)
{
    Commands words = selectClassicMode(true);
    append(words, {{gating, 0x10000000u | (period & 0xFFFFFF)},
                   {gating, 0x20000000u | (repeats & 0xFFFFFF)},
                   {gating, eWord(spadoffOn & 0xFFFFF)},
                   {gating, 0x40000000u | (spadoffOff & 0xFFFFF)},
                   {gating, eWord(rechargeOn & 0xFFFFF)},
                   {gating, 0x50000000u | (rechargeOff & 0xFFFFF)},
                   {gating, eWord(gateOn & 0xFFFFF)},
                   {gating, 0x60000000u | (gateOff & 0xFFFFF)}});
    return words;
}

Commands setPatternTiming(uint32_t period, uint32_t repeats, PatternWord spadoffPattern,
                          PatternWord rechargePattern, PatternWord gatePattern)
{
    Commands words = selectClassicMode(false);
    append(words, {{gating, 0x10000000u | (period & 0xFFFFFF)}, {gating, 0x20000000u | (repeats & 0xFFFFFF)}});
    // A pattern has 56 steps: bits 55-28 travel in the E-word, 27-0 in the
    // word itself; bits 63-56 are dropped.
    const std::array<std::pair<uint32_t, PatternWord>, 3> patterns = {
        {{7, spadoffPattern}, {8, rechargePattern}, {9, gatePattern}}};
    for (const auto &[opcode, pattern] : patterns) {
        words.push_back({gating, eWord(static_cast<uint32_t>(pattern >> 28) & 0x0FFFFFFF)});
        words.push_back({gating, (opcode << 28) | (static_cast<uint32_t>(pattern) & 0x0FFFFFFF)});
    }
    return words;
}

// ---- clock unit ----------------------------------------------------------------

Command clockStatusQuery()
{
    return {clock, 0x00000000u};
}

Command externalFrequencyQuery()
{
    return {clock, 0x10000000u};
}

Commands readClockStatus()
{
    return {clockStatusQuery()};
}

Commands fineShiftUp(uint32_t steps)
{
    return {{clock, 0x40010000u | (steps & 0x3FF)}, clockStatusQuery()};
}

Commands fineShiftDown(uint32_t steps)
{
    // Bit 10 gives the direction.
    return {{clock, 0x40010400u | (steps & 0x3FF)}, clockStatusQuery()};
}

Commands synchronizeClockQueries()
{
    return {clockStatusQuery(), externalFrequencyQuery()};
}

Commands selectReference(bool external)
{
    return {{clock, external ? 0x20000001u : 0x20000000u}};
}

std::optional<Command> internalFrequency(uint32_t index)
{
    // Clock manager settings for 20, 25, 33, 40, 50, 66, 80 and 100 MHz.
    static constexpr uint32_t words[8] = {0x30020109, 0x30050107, 0x30060105, 0x30030104,
                                          0x30000103, 0x30070102, 0x30040304, 0x30010101};
    if (index > 7)
        return std::nullopt;
    return Command{clock, words[index]};
}

// ---- identification unit ----------------------------------------------------

Commands readSystemId()
{
    return {{CommandTarget::Identification, 0x00000000u}};
}

// ---- data-capture unit ------------------------------------------------------

Commands setCaptureFallingEdge(bool falling)
{
    return {{capture, falling ? 0x00000001u : 0x00000000u}};
}

Commands calibrateCapture()
{
    return {{capture, 0x40000001u}};
}

Commands resetCapture()
{
    return {{capture, 0x50000001u}};
}

Commands increaseCaptureDelay()
{
    return {{capture, 0x10000101u}};
}

Commands decreaseCaptureDelay()
{
    return {{capture, 0x10000001u}};
}

// ---- multi-word exchanges ---------------------------------------------------

std::vector<uint32_t> statusReadWords()
{
    return {packetHeader(CommandTarget::Clock, 2), externalFrequencyQuery().word, clockStatusQuery().word,
            packetHeader(CommandTarget::DataCapture, 1), 0xE0000000u};
}

std::vector<uint32_t> phaseReadWords()
{
    std::vector<uint32_t> words{packetHeader(CommandTarget::PhaseMeasurement, phaseReplyWords)};
    words.insert(words.end(), phaseReplyWords, 0x10000002u);
    return words;
}

} // namespace camera::commandwords
