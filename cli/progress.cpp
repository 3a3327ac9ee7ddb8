/*
 * Turns an engine::Progress into a log line or a terminal bar. Both take the same optional parts
 * in the same order (rate, time left, data waiting for the disk) and leave out those that are
 * unknown or too small to mention.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

namespace cli {

namespace {

// What waits in memory for the disk is told from a megabyte on.
constexpr uint64_t waitingWorthAWord = uint64_t(1) << 20;

// The classic locale keeps digits plain whatever the global locale is: 10000 is not grouped and
// the decimal sign is a point.
std::ostringstream classicStream()
{
    std::ostringstream s;
    s.imbue(std::locale::classic());
    return s;
}

std::string rateText(double bytesPerSecond)
{
    std::ostringstream s = classicStream();
    s << std::fixed << std::setprecision(1) << bytesPerSecond / 1e6 << " MB/s";
    return s.str();
}

} // namespace

// Rounding comes before the unit is chosen, so 59.6 gives "1 min 00 s" and not "60 s". From an
// hour on the seconds are dropped: 3725 gives "1 h 02 min". Negative input counts as 0.
std::string durationText(double seconds)
{
    const long total = std::lround(std::max(seconds, 0.0));
    std::ostringstream s = classicStream();
    if (total < 60) {
        s << total << " s";
    } else if (total < 3600) {
        s << total / 60 << " min " << std::setw(2) << std::setfill('0') << total % 60 << " s";
    } else {
        s << total / 3600 << " h " << std::setw(2) << std::setfill('0') << (total % 3600) / 60 << " min";
    }
    return s.str();
}

std::string progressLine(const engine::Progress &p)
{
    std::ostringstream s = classicStream();
    if (p.steps > 0)
        s << "FLIM step " << p.step + 1 << " of " << p.steps << ": ";
    else
        s << "Recording: ";
    s << p.framesDone << " of " << p.framesAsked << " frames";
    if (p.bytesPerSecond > 0)
        s << ", " << rateText(p.bytesPerSecond);
    if (p.secondsLeft >= 0)
        s << ", " << durationText(p.secondsLeft) << " left";
    if (p.bytesWaiting >= waitingWorthAWord)
        s << ", " << (p.bytesWaiting >> 20) << " MB waiting for the disk";
    return s.str();
}

std::string progressBar(const engine::Progress &p, int width)
{
    std::ostringstream s = classicStream();
    if (p.steps > 0)
        s << "step " << p.step + 1 << "/" << p.steps << " ";
    const int cells = std::max(width, 1);
    // Capped at the frames asked, or `cells - filled` could go negative and become a huge length.
    // Division rounds down: 999 of 1000 in 10 cells fills 9. With no frames asked the bar is full,
    // which also avoids dividing by zero.
    const uint64_t done = std::min(p.framesDone, p.framesAsked);
    const int filled = p.framesAsked > 0 ? int(done * uint64_t(cells) / p.framesAsked) : cells;
    s << "[" << std::string(size_t(filled), '#') << std::string(size_t(cells - filled), '-') << "] " << p.framesDone
      << "/" << p.framesAsked << " frames";
    if (p.bytesPerSecond > 0)
        s << "  " << rateText(p.bytesPerSecond);
    if (p.secondsLeft >= 0)
        s << "  " << durationText(p.secondsLeft) << " left";
    if (p.bytesWaiting >= waitingWorthAWord)
        s << "  " << (p.bytesWaiting >> 20) << " MB to disk";
    return s.str();
}

} // namespace cli
