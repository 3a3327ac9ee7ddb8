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
#include <string>

namespace virtualcamera {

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

// What the virtual camera looks at, switched while it runs as an operator
// changes the sample under the microscope: the standard sample of cells,
// the uniform reference dye, or nothing with the shutter closed. Every
// sample is seen through the same sensor (the same chip: its skew, its hot
// pixels), so that a calibration on the references holds for the cells.
enum class VirtualSample { Cells, ReferenceDye, ShutterClosed };

// "cells", "dye" and "dark": the names the command line and the settings use.
const char *sampleName(VirtualSample sample);
bool sampleFromName(const std::string &name, VirtualSample &sample);

class SampleStage {
public:
    explicit SampleStage(SensorModel sensor = SensorModel::realistic(), uint64_t seed = 1);
    // The frames made from now on show `sample`; a frame being made keeps
    // the sample it began with.
    void select(VirtualSample sample);
    VirtualSample selected() const;
    std::shared_ptr<const PhotonCounter> counter(VirtualSample sample) const;
    // A pixel source that renders whichever sample is selected.
    CameraFpga::PixelSource pixelSource() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};

} // namespace virtualcamera
