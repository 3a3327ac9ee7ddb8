// What a command that drives the engine says while it runs, on standard
// output and standard error: the program's own lines, the engine's (which
// it writes to std::cout and std::cerr from its own thread), the base name
// of each recording the moment it is chosen, and the progress.
//
// On a terminal the progress is one line at the bottom, redrawn in place;
// a line for either stream first clears it and it is drawn again below, so
// that one bar is left when the run ends. Into a file or pipe it is plain
// lines, one a second at most. --quiet leaves standard output to the base
// names and standard error to what went wrong.
#pragma once

#include "engine.h"

#include <QElapsedTimer>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>

namespace cli {

// "gatecam-cli: <text>" on standard error, at once: the program's word on
// what it cannot do, or why.
void say(const std::string &text);

class Console {
public:
    enum class Progress { Bar, Lines, None };

    struct Streams {
        std::FILE *out = stdout;
        std::FILE *err = stderr;
        Progress progress = Progress::Lines;
        // Standard output is the terminal the bar is drawn on: its lines clear the bar first.
        bool outOnBarTerminal = false;
    };
    // Bar when standard error is a terminal that can redraw a line, Lines
    // when it is not; None when quiet.
    static Streams standardStreams(bool quiet);

    Console(const Streams &streams, bool quiet);
    // Gives std::cout and std::cerr back, with any unfinished line of the
    // engine's, and leaves the bar's line.
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // From now on until destroyed, what the engine writes to std::cout and
    // std::cerr goes through here, line by line.
    void takeEngineStreams();

    // Any thread. The base name of a recording that is about to start, on
    // standard output at once (also when quiet); the engine's own line of
    // it, which comes after the receive, is then left out.
    void baseName(const std::string &name);
    // A line on standard error that is said whatever --quiet says: why
    // something went wrong.
    void error(const std::string &line);
    // A line on standard error that --quiet leaves out.
    void note(const std::string &line);
    // Whether the engine's last line on standard error was `line`: the
    // engine says some failures there before its message repeats them.
    bool engineJustSaid(const std::string &line) const;

    void progress(const engine::Progress &p);
    // The bar, when one is drawn, stays as it is, on a line of its own.
    void endProgress();

    Progress progressStyle() const { return style; }

    // The engine's lines, as takeEngineStreams() hands them over; public
    // for the tests.
    void engineOut(const std::string &line);
    void engineErr(const std::string &line);

private:
    // A stream buffer that hands each whole line written to it to `take`.
    class LineBuffer : public std::streambuf {
    public:
        explicit LineBuffer(std::function<void(const std::string &)> take);
        // The rest of an unfinished line, as a line.
        void flushRest();

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char *s, std::streamsize n) override;

    private:
        std::function<void(const std::string &)> take;
        std::mutex mutex;
        std::string pending;
    };

    void writeLineLocked(std::FILE *stream, const std::string &line);
    void drawBarLocked();

    std::FILE *out;
    std::FILE *err;
    Progress style;
    bool outOnBarTerminal;
    bool quiet;

    mutable std::mutex mutex;
    std::string bar;      // the bar as drawn; empty when none is on the screen
    QElapsedTimer sinceLine;
    std::optional<std::pair<uint32_t, uint64_t>> lastLine; // step and frames of the last progress line
    std::deque<std::string> announced; // base names said whose engine line is still to come
    std::string lastEngineErr;

    std::unique_ptr<LineBuffer> engineOutBuffer, engineErrBuffer;
    std::streambuf *coutBefore = nullptr;
    std::streambuf *cerrBefore = nullptr;
};

} // namespace cli
