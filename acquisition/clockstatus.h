// What the camera's clock unit and USB controller report, turned into what the
// operator sees. The status reply is three words: the measured frequency of
// the external reference input in kHz, the clock status word and the
// data-capture state. In the status word bit 0 reports the external
// reference as selected, bit 3 the clock manager locked, bits 3..0 all set a
// lock to the external reference, bit 7 a programmed clock, and bit 29 a fine
// phase shift that has reached its limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace acq {

// Words sent to ask for the status reply (three words back).
constexpr uint32_t statusRequestWords[5] = {0x01000002, 0x10000000, 0x00000000, 0x05000001,
                                            0xE0000000};
constexpr int statusReplyWords = 3;
// Words sent to ask for the eight phase-measurement samples.
constexpr uint32_t phaseRequestWords[9] = {0x06000008, 0x10000002, 0x10000002, 0x10000002,
                                           0x10000002, 0x10000002, 0x10000002, 0x10000002,
                                           0x10000002};
constexpr int phaseSamples = 8;

constexpr uint32_t phaseLimitBit = 0x20000000;

struct StatusReply {
    uint32_t extFreqKHz = 0;
    uint32_t status = 0;
    uint32_t capState = 0;
};

// A status-bar message; timeoutMs 0 keeps it until another replaces it.
struct StatusMessage {
    std::string text;
    int timeoutMs = 0;
};

// The clock message for a status word, given whether the "Use external
// reference" box showed external so far; none when the status bar is left alone.
std::optional<StatusMessage> clockStatusMessage(uint32_t status, bool useExtChecked);

// "Use external reference" as the camera reports it: locked to the external input.
inline bool externalLocked(uint32_t status) { return (status & 0xF) == 0xF; }

// Measured external frequency in MHz, three decimals ("80.000").
std::string extFreqText(uint32_t extFreqKHz);

// The four lines of a verbose status read, each ended with '\n'.
std::string verboseStatusLines(uint32_t extFreqKHz, uint32_t status);

// Lower-case hexadecimal without prefix or leading zeros.
std::string hexText(uint32_t word);

// A number in the shortest general format of six significant digits ("16.666", "1").
std::string generalText(double value);

// Phase-measurement average: the sum of the eight samples, wrapping at 2^32
// like the camera's own accumulator, divided by 2048.
double tdcAverage(const uint32_t samples[phaseSamples]);

// A fine step is accepted unless the clock unit reports its limit. A reply
// that never arrived reads as 0 and so counts as accepted.
inline bool fineStepAccepted(uint32_t reply) { return (reply & phaseLimitBit) == 0; }

struct InternalReference {
    const char *itemText; // the "intFreq" item
    uint32_t word;        // sent to the clock unit (target 1)
    double periodNs;
};
// The internal reference for an "intFreq" index; none outside 0..7
// (including -1 while the combo box is empty).
std::optional<InternalReference> internalReference(int index);

// The word that selects the reference input (target 1).
inline uint32_t referenceSelectWord(bool external) { return external ? 0x20000001 : 0x20000000; }

// Data-capture calibration commands (target 5).
inline uint32_t captureEdgeWord(bool falling) { return falling ? 0x00000001 : 0x00000000; }
constexpr uint32_t captureCalibrateWord = 0x40000001;
constexpr uint32_t captureResetWord = 0x50000001;
constexpr uint32_t captureIncrementWord = 0x10000101;
constexpr uint32_t captureDecrementWord = 0x10000001;

// A little-endian word from the data stage of a vendor request.
uint32_t littleEndianWord(const unsigned char bytes[4]);
// The USB controller's three error counters (request 19, 12 bytes), ORed:
// non-zero when it saw trouble on the connection.
uint32_t usbErrorWord(const unsigned char bytes[12]);

} // namespace acq
