// What the virtual camera looks at: a fluorescent sample under pulsed laser
// excitation, imaged by a gated SPAD array.
//
// The model, in brief:
// - A laser pulse at the start of every reference period excites the sample;
//   each region's fluorescence decays exponentially with its lifetime. With
//   pulses repeating every T, the intensity a time s after the last pulse is
//   (B / tau) e^(-s/tau) / (1 - e^(-T/tau)): B photons per pulse in all, the
//   tails of earlier pulses included.
// - The gate is open during windows within each gate period; the gate period
//   repeats `gatesPerMicroFrame` times per micro-frame, locked to the laser
//   (both start together at the beginning of a micro-frame). The fine phase
//   shift moves every window later by `phaseShiftNs`.
// - In each micro-frame a pixel detects at most one photon: with probability
//   1 - e^(-lambda), lambda being the photons expected in all its open windows
//   of that micro-frame, dark counts included. A frame's pixel value is the
//   number of micro-frames that detected, drawn from the binomial
//   distribution over the micro-frames, and saturates at the largest value of
//   the bit depth.
// - The sensor (sensormodel.h) is realistic unless told otherwise: the
//   timing response smears the decay, the gate's edges are soft, skewed and
//   of uneven width across the array, and the dark counts and the
//   efficiency differ from pixel to pixel. The ideal sensor
//   (SensorModel::ideal()) is the perfect camera: a delta pulse, a gate that
//   opens and closes at once in every pixel, and the scene's dark counts in
//   every pixel.
// - Not modelled: the spadoff and recharge signals, the rolling shutter,
//   afterpulsing and crosstalk.
#pragma once

#include "sensormodel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace virtualcamera {

constexpr int sensorWidth = 512;
constexpr int sensorHeight = 128;
constexpr int sensorPixels = sensorWidth * sensorHeight;

struct SceneRegion {
    std::string name;
    double lifetimeNs;      // fluorescence lifetime
    double photonsPerPulse; // detected photons per laser pulse at full brightness, whole decay
    // An ellipse in pixel coordinates; the background region has radii 0.
    double centreX, centreY, radiusX, radiusY;
};

class Scene {
public:
    // The sample the demo and the tests look at: a dim background and four
    // cells of different lifetimes and brightness.
    static Scene standard();
    // The reference samples a FLIM user calibrates with: a uniform layer of
    // a dye of known lifetime filling the field (by default Coumarin 6 in
    // ethanol, 2.5 ns, bright enough for some 10^4 photons a pixel in a
    // one-period FLIM scan), and the shutter closed (dark counts alone).
    static constexpr double referenceDyeLifetimeNs = 2.5;
    static Scene referenceDye(double lifetimeNs = referenceDyeLifetimeNs, double photonsPerPulse = 0.05);
    static Scene shutterClosed();

    const std::vector<SceneRegion> &regions() const { return regionList; }
    // Index into regions() of the region that pixel (x, y) shows; 0 is the
    // background.
    int regionAt(int x, int y) const;
    // Relative brightness of the pixel within its region (1 at a cell's
    // centre, falling towards its edge), in `brightnessLevels` steps.
    double shadingAt(int x, int y) const;
    // Every pixel's dark counts on a sensor without a dark count map.
    double darkCountsPerSecond() const { return darkRate; }

    static constexpr int brightnessLevels = 8;

    Scene(std::vector<SceneRegion> regions, double darkCountsPerSecond);

private:
    std::vector<SceneRegion> regionList;
    double darkRate;
};

// How the camera is set to expose one frame.
struct Exposure {
    double laserPeriodNs = 50.0;                      // reference period: one pulse each
    double gatePeriodNs = 850.0;                      // one gate period
    uint32_t gatesPerMicroFrame = 1;                  // gate periods per micro-frame
    std::vector<std::pair<double, double>> windowsNs; // open gate windows within a gate period [start, end)
    double phaseShiftNs = 0.0;                        // fine phase: moves every window later
    uint32_t microFrames = 255;
    int bitDepth = 8;
};

// Photons a region sends into one window [startNs, endNs) measured from the
// start of the micro-frame, with the laser pulsing every laserPeriodNs.
double photonsInWindow(double photonsPerPulse, double lifetimeNs, double laserPeriodNs, double startNs,
                       double endNs);

// Expected photons (dark counts included) in one micro-frame for a region at
// a given relative brightness, on the ideal sensor.
double photonsPerMicroFrame(const Exposure &exposure, const SceneRegion &region, double shading,
                            double darkCountsPerSecond);

// The same for pixel (x, y) of `sensor`: the decay smeared by the timing
// response, counted through the pixel's own gate (its skew, its width, soft
// edges), times its efficiency, plus its dark counts over the time its gate
// is open (the scene's rate `darkCountsPerSecond` on a sensor without a dark
// count map). Computed edge by edge; the renderer's tables are held to it.
double photonsPerMicroFrame(const Exposure &exposure, const SceneRegion &region, double shading,
                            const SensorModel &sensor, int x, int y, double darkCountsPerSecond);

// Renders frames of the scene: counts per pixel, row after row (index
// y * 512 + x). Reproducible: the same seed and frame number give the same
// frame.
//
// On the ideal sensor pixels of the same region and brightness share one
// detection probability. On any other every pixel has its own: worked out
// once per exposure (the sensor's response tabulated per region over the
// range of edge shifts the chip has, read per pixel) and kept for the next
// frames of that exposure.
class PhotonCounter {
public:
    // The realistic sensor, SensorModel::realistic().
    explicit PhotonCounter(Scene scene, uint64_t seed = 1);
    PhotonCounter(Scene scene, SensorModel sensor, uint64_t seed = 1);
    const Scene &scene() const { return sceneModel; }
    const SensorModel &sensor() const { return *sensorModel; }
    void render(const Exposure &exposure, uint64_t frameNumber, std::vector<uint16_t> &pixels) const;
    // The photons every pixel expects in one micro-frame of the exposure,
    // dark counts included: what render() draws its counts from.
    std::vector<double> expectedPhotons(const Exposure &exposure) const;

    struct Plan;
    struct PlanCache;

private:
    void renderIdeal(const Exposure &exposure, uint64_t frameNumber, std::vector<uint16_t> &pixels) const;
    std::shared_ptr<const Plan> planFor(const Exposure &exposure) const;

    Scene sceneModel;
    std::shared_ptr<const SensorModel> sensorModel;
    uint64_t seed;
    // Per pixel: region index and brightness level, fixed by the scene.
    std::vector<uint8_t> pixelRegion;
    std::vector<uint8_t> pixelLevel;
    std::shared_ptr<PlanCache> plans;
};

} // namespace virtualcamera
