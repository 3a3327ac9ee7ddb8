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

namespace acquisition {

// The status reply and the phase samples are read by the camera link
// (CameraDevice::readStatus, readPhase); the words live with the camera's
// other words.
constexpr int phaseSamples = 8;

constexpr uint32_t phaseLimitBit = 0x20000000;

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
    double periodNs;
};
// The internal reference for an "intFreq" index; none outside 0..7
// (including -1 while the combo box is empty). The camera link has its word.
std::optional<InternalReference> internalReference(int index);

} // namespace acquisition
