// The camera's time bases as the window states them, each taken from the one
// place in the settings and acquisition libraries that defines it:
// - the readout clock ticks 10 ns (settings::ticksPerMillisecond); one
//   micro-frame takes settings::microFrameTicks of them to read;
// - a pattern column is one coarse step, 1.25 ns (acq::coarseStepPs);
// - a gate step ("cycle" of the gate times and sequence length) is one
//   pattern segment of settings' pattern::columnsPerSegment columns, 5 ns.
#pragma once

#include "flimscanfiles.h"
#include "frametiming.h"
#include "pattern.h"

namespace timefacts {

constexpr double readoutTickNs = 1e6 / double(settings::ticksPerMillisecond);
constexpr double patternColumnNs = acq::coarseStepPs / 1000.0;
constexpr double gateStepNs = pattern::columnsPerSegment * patternColumnNs;
constexpr double microFrameReadNs = settings::microFrameTicks * readoutTickNs;
constexpr double resetNs = settings::resetTicks * readoutTickNs;


} // namespace timefacts
