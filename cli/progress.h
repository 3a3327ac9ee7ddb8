// A recording's or a scan's progress as text: a line for a log, a bar for a
// terminal (console.h says where they go).
#pragma once

#include "engine.h"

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

} // namespace cli
