#include "samplesource.h"

#include <atomic>
#include <vector>

namespace virtualcamera {

double laserPeriodNs(const ClockUnit &clock)
{
    if (clock.external && clock.externalKHz > 0)
        return 1e6 / clock.externalKHz;
    // 33 and 66 stand for a third and two thirds of 100 MHz.
    switch (clock.internalMHz) {
    case 0:
        return 50.0;
    case 33:
        return 30.0;
    case 66:
        return 15.0;
    default:
        return 1000.0 / clock.internalMHz;
    }
}

Exposure exposureFor(const FpgaState &state)
{
    const GatingUnit &g = state.gating;
    Exposure e;
    e.laserPeriodNs = laserPeriodNs(state.clock);
    // The period register holds the gate period in 5 ns units, less two.
    e.gatePeriodNs = (g.period + 2) * gateTimeUnitNs;
    e.gatesPerMicroFrame = g.repeats + 1;
    // A fine step up advances the camera's clock against the laser, so the
    // gate opens earlier: the same direction as a rotation of the gate
    // pattern by one column, which c fine steps up stand for in a FLIM scan.
    e.phaseShiftNs = -state.clock.finePhase * state.clock.fineStepNs();
    e.microFrames = state.readout.microFrames;
    e.bitDepth = 16; // the FPGA saturates at the stream's depth itself

    if (g.classicMode()) {
        const double on = g.gateOn * gateTimeUnitNs, off = g.gateOff * gateTimeUnitNs;
        if (off > on) {
            e.windowsNs.push_back({on, off});
        } else if (off < on) {
            // The gate stays open across the end of the period.
            e.windowsNs.push_back({on, e.gatePeriodNs});
            e.windowsNs.push_back({0.0, off});
        }
    } else {
        // Runs of set bits become one window each.
        int start = -1;
        for (int column = 0; column <= 56; ++column) {
            const bool open = column < 56 && ((g.gatePattern >> column) & 1);
            if (open && start < 0)
                start = column;
            if (!open && start >= 0) {
                e.windowsNs.push_back({start * patternColumnNs, column * patternColumnNs});
                start = -1;
            }
        }
    }
    return e;
}

CameraFpga::PixelSource samplePixelSource(std::shared_ptr<const PhotonCounter> counter)
{
    return [counter](uint32_t frame, const FpgaState &state, uint32_t *counts) {
        std::vector<uint16_t> pixels;
        counter->render(exposureFor(state), frame, pixels);
        for (uint32_t i = 0; i < framePixels; ++i)
            counts[i] = pixels[i];
    };
}

const char *sampleName(VirtualSample sample)
{
    switch (sample) {
    case VirtualSample::Cells:
        return "cells";
    case VirtualSample::ReferenceDye:
        return "dye";
    case VirtualSample::ShutterClosed:
        return "dark";
    }
    return "cells";
}

bool sampleFromName(const std::string &name, VirtualSample &sample)
{
    for (VirtualSample s : {VirtualSample::Cells, VirtualSample::ReferenceDye, VirtualSample::ShutterClosed})
        if (name == sampleName(s)) {
            sample = s;
            return true;
        }
    return false;
}

struct SampleStage::Shared {
    std::shared_ptr<const PhotonCounter> counters[3];
    std::atomic<int> selected{0};
};

SampleStage::SampleStage(SensorModel sensor, uint64_t seed) : shared(std::make_shared<Shared>())
{
    shared->counters[0] = std::make_shared<const PhotonCounter>(Scene::standard(), sensor, seed);
    shared->counters[1] = std::make_shared<const PhotonCounter>(Scene::referenceDye(), sensor, seed);
    shared->counters[2] = std::make_shared<const PhotonCounter>(Scene::shutterClosed(), sensor, seed);
}

void SampleStage::select(VirtualSample sample) { shared->selected.store(int(sample)); }

VirtualSample SampleStage::selected() const { return VirtualSample(shared->selected.load()); }

std::shared_ptr<const PhotonCounter> SampleStage::counter(VirtualSample sample) const
{
    return shared->counters[int(sample)];
}

CameraFpga::PixelSource SampleStage::pixelSource() const
{
    std::shared_ptr<Shared> s = shared;
    return [s](uint32_t frame, const FpgaState &state, uint32_t *counts) {
        const PhotonCounter &counter = *s->counters[s->selected.load()];
        std::vector<uint16_t> pixels;
        counter.render(exposureFor(state), frame, pixels);
        for (uint32_t i = 0; i < framePixels; ++i)
            counts[i] = pixels[i];
    };
}

} // namespace virtualcamera
