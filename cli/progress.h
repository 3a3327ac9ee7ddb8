// A recording's or a scan's progress on standard error: a bar redrawn in
// place on a terminal, one line a second into a file or pipe, nothing with
// --quiet.
#pragma once

#include "engine.h"

#include <QElapsedTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <streambuf>
#include <string>

namespace cli {

// "3 s", "2 min 05 s", "1 h 02 min".
std::string durationText(double seconds);

// One line for a log: "Recording: 412 of 10000 frames, 35.2 MB/s, 12 s left";
// a scan's steps count from 1: "FLIM step 3 of 20: 412 of 1000 frames, ...".
// The rate and the time left only once they are known.
std::string progressLine(const engine::Progress &p);

// The same as a bar of `width` cells for a terminal line:
// "[#####-----] 412/10000 frames  35.2 MB/s  12 s left", after "step 3/20 "
// for a scan.
std::string progressBar(const engine::Progress &p, int width);

class ProgressPrinter {
public:
    enum class Style { Bar, Lines, None };
    // Bar when `out` is a terminal, Lines otherwise; None when quiet.
    ProgressPrinter(std::FILE *out, bool quiet);
    ~ProgressPrinter();
    ProgressPrinter(const ProgressPrinter &) = delete;
    ProgressPrinter &operator=(const ProgressPrinter &) = delete;

    // Draws the bar at once; writes a line for the first report and then at
    // most one a second, and always for a step's or recording's last.
    void show(const engine::Progress &p);
    // Ends the bar's line before other text goes to the terminal.
    void finishLine();

    Style style() const { return chosen; }

private:
    // The engine's lines on standard output (from its own thread) start on
    // a line of their own when the bar holds the terminal's current line.
    class LineStart : public std::streambuf {
    public:
        LineStart(std::streambuf *target, std::FILE *bar, std::atomic<bool> &barOnLine);

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char *s, std::streamsize n) override;
        int sync() override;

    private:
        void endBar();
        std::streambuf *target;
        std::FILE *bar;
        std::atomic<bool> &barOnLine;
    };

    std::FILE *out;
    Style chosen;
    QElapsedTimer sinceLine;
    std::atomic<bool> barDrawn{false};
    std::unique_ptr<LineStart> lineStart;
    std::streambuf *coutBuffer = nullptr;
};

} // namespace cli
