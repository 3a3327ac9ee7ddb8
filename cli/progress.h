// A recording's or a scan's progress on standard error: a bar redrawn in
// place on a terminal, one line a second into a file or pipe, nothing with
// --quiet.
#pragma once

#include "engine.h"

#include <QElapsedTimer>

#include <cstdio>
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

    // Draws the bar at once; writes a line for the first report and then at
    // most one a second, and always for a step's or recording's last.
    void show(const engine::Progress &p);
    // Ends the bar's line before other text goes to the terminal.
    void finishLine();

    Style style() const { return chosen; }

private:
    std::FILE *out;
    Style chosen;
    QElapsedTimer sinceLine;
    bool barDrawn = false;
};

} // namespace cli
