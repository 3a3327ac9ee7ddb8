// Connects the fluorescent sample (scene.h) to the virtual FPGA: turns the
// state of the FPGA's clock, gating and readout units into an exposure and
// renders the frame's photon counts from it.
//
// Not taken into account: the idle levels, the spadoff and recharge signals
// (they shape the SPAD's recovery, which the model does not simulate), the
// hold-off and the rolling shutter.
#pragma once

#include "camerafpga.h"
#include "scene.h"

#include <memory>

namespace vcam {

// One fine phase step of the ideal clock manager moves the gate against the
// laser pulse by this much (earlier for a step up). Fifty fine steps make one
// 1.25 ns column of a gate pattern. The realistic clock's step is
// ClockUnit::fineStepNs().
constexpr double finePhaseStepNs = 0.025;
// One column of a gate pattern.
constexpr double patternColumnNs = 1.25;
// Classic gate times and the gate period count in these.
constexpr double gateTimeUnitNs = 5.0;

// Laser period from the selected reference: the internal frequency, or the
// measured external one. An unprogrammed clock is taken as 20 MHz.
double laserPeriodNs(const ClockUnit &clock);

Exposure exposureFor(const FpgaState &state);

// A pixel source for CameraFpga::setPixelSource that images `counter`'s
// sample.
CameraFpga::PixelSource samplePixelSource(std::shared_ptr<const PhotonCounter> counter);

} // namespace vcam
