// The camera's time bases as the window states them, each taken from the one
// place in the settings and acquisition libraries that defines it:
// - the readout clock ticks 10 ns (settings::ticksPerMillisecond); one
//   micro-frame takes settings::microFrameTicks of them to read;
// - a pattern column is one coarse step, 1.25 ns (acquisition::coarseStepPs);
// - a gate step ("cycle" of the gate times and sequence length) is one
//   pattern segment of settings' settings::pattern::columnsPerSegment columns, 5 ns.
#pragma once

#include "flimscanfiles.h"
#include "frametiming.h"
#include "pattern.h"

namespace ui::timefacts {

constexpr double readoutTickNs = 1e6 / double(settings::ticksPerMillisecond);
constexpr double patternColumnNs = acquisition::coarseStepPs / 1000.0;
constexpr double gateStepNs = settings::pattern::columnsPerSegment * patternColumnNs;
constexpr double microFrameReadNs = settings::microFrameTicks * readoutTickNs;
constexpr double resetNs = settings::resetTicks * readoutTickNs;


} // namespace ui::timefacts
