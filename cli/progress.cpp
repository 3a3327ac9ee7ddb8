#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>

namespace cli {

namespace {

// What waits in memory for the disk is told from a megabyte on.
constexpr uint64_t waitingWorthAWord = uint64_t(1) << 20;

// One line a second is enough for a log and little enough for a long scan.
constexpr qint64 lineIntervalMs = 1000;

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

bool lastOfStep(const engine::Progress &p)
{
    return p.framesDone >= p.framesAsked || p.secondsLeft == 0;
}

} // namespace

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

ProgressPrinter::LineStart::LineStart(std::streambuf *target_, std::FILE *bar_, std::atomic<bool> &barOnLine_)
    : target(target_)
    , bar(bar_)
    , barOnLine(barOnLine_)
{
}

void ProgressPrinter::LineStart::endBar()
{
    if (barOnLine.exchange(false)) {
        std::fputc('\n', bar);
        std::fflush(bar);
    }
}

int ProgressPrinter::LineStart::overflow(int c)
{
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    endBar();
    return target->sputc(traits_type::to_char_type(c));
}

std::streamsize ProgressPrinter::LineStart::xsputn(const char *s, std::streamsize n)
{
    endBar();
    return target->sputn(s, n);
}

int ProgressPrinter::LineStart::sync()
{
    return target->pubsync();
}

ProgressPrinter::ProgressPrinter(std::FILE *out_, bool quiet)
    : out(out_)
    , chosen(quiet ? Style::None : isatty(fileno(out_)) ? Style::Bar : Style::Lines)
{
    if (chosen == Style::Bar && isatty(STDOUT_FILENO)) {
        lineStart = std::make_unique<LineStart>(std::cout.rdbuf(), out, barDrawn);
        coutBuffer = std::cout.rdbuf(lineStart.get());
    }
}

ProgressPrinter::~ProgressPrinter()
{
    finishLine();
    if (coutBuffer) {
        std::cout.flush();
        std::cout.rdbuf(coutBuffer);
    }
}

void ProgressPrinter::show(const engine::Progress &p)
{
    switch (chosen) {
    case Style::None:
        return;
    case Style::Bar:
        // Redrawn from the line's start, the rest of the line cleared.
        std::fprintf(out, "\r%s\033[K", progressBar(p, 30).c_str());
        std::fflush(out);
        barDrawn.store(true);
        return;
    case Style::Lines:
        if (sinceLine.isValid() && sinceLine.elapsed() < lineIntervalMs && !lastOfStep(p))
            return;
        sinceLine.start();
        std::fprintf(out, "%s\n", progressLine(p).c_str());
        std::fflush(out);
        return;
    }
}

void ProgressPrinter::finishLine()
{
    if (barDrawn.exchange(false)) {
        std::fputc('\n', out);
        std::fflush(out);
    }
}

} // namespace cli
