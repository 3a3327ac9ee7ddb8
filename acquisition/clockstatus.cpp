/*
 * Turns the clock unit's words into operator texts, and averages the phase samples. The number
 * texts built with streams use the classic locale, so the decimal separator does not depend on the
 * user's settings.
 */
#include "clockstatus.h"

#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>

namespace acquisition {

std::optional<StatusMessage> clockStatusMessage(uint32_t status, bool useExtChecked)
{
    const bool programmed = status & 0x80;
    const bool limit = status & phaseLimitBit;
    const bool external = status & 0x1;
    const bool locked = status & 0x8;
    // The order of the tests is the priority: without the programmed bit the other bits are not
    // reported, and the phase limit goes before the lock messages.
    if (!programmed)
        return StatusMessage{"Clock not programmed.", 0};
    if (limit)
        return StatusMessage{"Phase shift limit reached.", 3000};
    // A lock is announced only when it disagrees with the box: 0x89 gives this message while the
    // box is unchecked and none once it is checked.
    if (locked && external && !useExtChecked)
        return StatusMessage{"Clock locked to external reference.", 0};
    if (locked && !external && useExtChecked)
        return StatusMessage{"Clock locked to internal reference.", 0};
    return std::nullopt;
}

std::string extFreqText(uint32_t extFreqKHz)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(3) << extFreqKHz / 1000.0;
    return text.str();
}

std::string verboseStatusLines(uint32_t extFreqKHz, uint32_t status)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "External frequency: " << extFreqKHz * 1000.0 << " Hz\n";
    // setw holds for one output only, but hex stays in force, so dec resets it.
    out << "Status: 0x" << std::hex << std::setw(8) << std::setfill('0') << status << std::dec
        << '\n';
    out << "External: " << ((status & 0x1) ? "yes" : "no") << '\n';
    out << "Locked: " << ((status & 0x8) ? "yes" : "no") << '\n';
    return out.str();
}

std::string hexText(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", word);
    return text;
}

std::string generalText(double value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::setprecision(6) << value;
    return text.str();
}

double tdcAverage(const uint32_t samples[phaseSamples])
{
    // Unsigned arithmetic gives the wrap at 2^32. Eight samples of 256 sum to 2048 and average 1.
    uint32_t sum = 0;
    for (int i = 0; i < phaseSamples; ++i)
        sum += samples[i];
    return sum / 2048.0;
}

std::optional<InternalReference> internalReference(int index)
{
    static const InternalReference table[8] = {
        {"20 MHz", 50},     {"25 MHz", 40},
        {"33 MHz", 33.333}, {"40 MHz", 25},
        {"50 MHz", 20},     {"66 MHz", 16.666},
        {"80 MHz", 12.5},   {"100 MHz", 10},
    };
    // The cast turns -1 into a huge value, so one comparison rejects both ends.
    if (unsigned(index) > 7)
        return std::nullopt;
    return table[index];
}

} // namespace acquisition
