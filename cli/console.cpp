#include "console.h"

#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace cli {

namespace {

// One line a second is enough for a log and little enough for a long scan.
constexpr qint64 lineIntervalMs = 1000;

// Cells of the bar: the line with a scan's step, the rate and the time
// left stays within 80 columns.
constexpr int barCells = 30;

bool lastOfStep(const engine::Progress &p)
{
    return p.framesDone >= p.framesAsked || p.secondsLeft == 0;
}

// A terminal that can take the cursor back to the line's start and clear
// the rest of the line; a "dumb" one (an editor's shell buffer) cannot.
bool redrawsLines(std::FILE *stream)
{
    if (!isatty(fileno(stream)))
        return false;
    const char *term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

} // namespace

void say(const std::string &text)
{
    std::fprintf(stderr, "gatecam-cli: %s\n", text.c_str());
    std::fflush(stderr);
}

Console::Streams Console::standardStreams(bool quiet)
{
    Streams s;
    s.progress = quiet ? Progress::None : redrawsLines(stderr) ? Progress::Bar : Progress::Lines;
    s.outOnBarTerminal = s.progress == Progress::Bar && isatty(fileno(stdout));
    return s;
}

Console::Console(const Streams &streams, bool quiet_)
    : out(streams.out)
    , err(streams.err)
    , style(streams.progress)
    , outOnBarTerminal(streams.outOnBarTerminal)
    , quiet(quiet_)
{
}

Console::~Console()
{
    if (engineOutBuffer) {
        std::cout.flush();
        std::cerr.flush();
        std::cout.rdbuf(coutBefore);
        std::cerr.rdbuf(cerrBefore);
        engineOutBuffer->flushRest();
        engineErrBuffer->flushRest();
    }
    endProgress();
}

void Console::takeEngineStreams()
{
    if (engineOutBuffer)
        return;
    engineOutBuffer = std::make_unique<LineBuffer>([this](const std::string &line) { engineOut(line); });
    engineErrBuffer = std::make_unique<LineBuffer>([this](const std::string &line) { engineErr(line); });
    coutBefore = std::cout.rdbuf(engineOutBuffer.get());
    cerrBefore = std::cerr.rdbuf(engineErrBuffer.get());
}

void Console::writeLineLocked(std::FILE *stream, const std::string &line)
{
    // A line on the bar's terminal takes the bar's place; the bar is drawn
    // again under it.
    const bool onBar = !bar.empty() && (stream == err || outOnBarTerminal);
    if (onBar) {
        std::fputs("\r\033[K", err);
        std::fflush(err);
    }
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    if (onBar)
        drawBarLocked();
}

void Console::drawBarLocked()
{
    // A line longer than the terminal is wide would wrap, and the carriage
    // return would redraw only its last part: it is cut to the width.
    std::string shown = bar;
    winsize size{};
    if (::ioctl(fileno(err), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && shown.size() >= size.ws_col)
        shown.resize(size_t(size.ws_col) - 1);
    std::fprintf(err, "\r%s\033[K", shown.c_str());
    std::fflush(err);
}

void Console::baseName(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex);
    announced.push_back(name);
    writeLineLocked(out, name);
}

void Console::error(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex);
    writeLineLocked(err, line);
}

void Console::note(const std::string &line)
{
    if (quiet)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    writeLineLocked(err, line);
}

bool Console::engineJustSaid(const std::string &line) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !lastEngineErr.empty() && lastEngineErr == line;
}

void Console::engineOut(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The engine names the recording again after its receive: said already.
    const auto said = std::find(announced.begin(), announced.end(), line);
    if (said != announced.end()) {
        announced.erase(said);
        return;
    }
    if (!quiet)
        writeLineLocked(out, line);
}

void Console::engineErr(const std::string &line)
{
    // The engine writes to its error stream only what went wrong, or a
    // name it could not have: said also when quiet.
    std::lock_guard<std::mutex> lock(mutex);
    lastEngineErr = line;
    writeLineLocked(err, line);
}

void Console::progress(const engine::Progress &p)
{
    std::lock_guard<std::mutex> lock(mutex);
    switch (style) {
    case Progress::None:
        return;
    case Progress::Bar: {
        // The engine reports after every transfer; the terminal needs a
        // new picture only when the text changes.
        const std::string now = progressBar(p, barCells);
        if (now == bar)
            return;
        bar = now;
        drawBarLocked();
        return;
    }
    case Progress::Lines: {
        // A report that says no more than the last line (the engine's last
        // figures of a step, then its closing report of the same frames).
        const std::pair<uint32_t, uint64_t> at{p.step, p.framesDone};
        if (lastLine == at)
            return;
        if (sinceLine.isValid() && sinceLine.elapsed() < lineIntervalMs && !lastOfStep(p))
            return;
        sinceLine.start();
        lastLine = at;
        std::fprintf(err, "%s\n", progressLine(p).c_str());
        std::fflush(err);
        return;
    }
    }
}

void Console::endProgress()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (bar.empty())
        return;
    std::fputc('\n', err);
    std::fflush(err);
    bar.clear();
}

Console::LineBuffer::LineBuffer(std::function<void(const std::string &)> take_)
    : take(std::move(take_))
{
}

void Console::LineBuffer::flushRest()
{
    std::string rest;
    {
        std::lock_guard<std::mutex> lock(mutex);
        rest.swap(pending);
    }
    if (!rest.empty())
        take(rest);
}

int Console::LineBuffer::overflow(int c)
{
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize Console::LineBuffer::xsputn(const char *s, std::streamsize n)
{
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::streamsize i = 0; i < n; ++i) {
            if (s[i] == '\n') {
                lines.push_back(std::move(pending));
                pending.clear();
            } else {
                pending.push_back(s[i]);
            }
        }
    }
    for (const std::string &line : lines)
        take(line);
    return n;
}

} // namespace cli
