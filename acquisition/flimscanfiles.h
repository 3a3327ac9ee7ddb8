// A FLIM scan as one data set: the manifest beside the scan's recordings
// ("<first base name>_flim.json") and, with OME-TIFF on, the gate stack
// ("<first base name>_flim.ome.tif").
//
// The gate moves against the excitation in two parts: coarse steps of one
// pattern column (1250 ps, a rotation of the gate pattern) and fine steps of
// the clock manager, finePerCoarse of them to a coarse step. Both a fine step
// up and a pattern rotation open the gate earlier, so step k of a scan with
// step size s opens it k × s × 1250 / finePerCoarse ps earlier than step 0:
// its gate shift is that figure, negative. Its gate delay is how much later
// its gate opens than the earliest gate of the scan, and orders the stack:
// plane 0 holds the earliest gate, so that a decay runs down the planes.
//
// Use, by whoever runs the scan:
//   FlimScanFiles scan(setup);
//   for each step: record it, then scan.addStep(step, frames);
//   scan.finish(std::cout);   // also after a scan that ended early
#pragma once

#include "cameraframe.h"
#include "ometiff.h"
#include "recordingfiles.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace acquisition {

constexpr double coarseStepPs = 1250;

// The fine steps per coarse step as measured on the camera, and when.
struct FineStepMeasurement {
    uint32_t finePerCoarse = 0; // rounded
    int64_t measuredAt = 0;     // seconds since 1970-01-01 UTC
};

struct FlimScanSetup {
    uint32_t finePerCoarse = 1; // at least 1
    uint32_t stepSize = 1;
    uint32_t totalSteps = 0;
    uint32_t coarseStart = 0;
    bool writeStack = false; // "Write OME-TIFF"
    KeyValues settings;      // the scan's settings (acquisitionValues without a step)
    // The last measurement of the fine step the settings knew of; none when
    // it was never measured. The scan's delays are as true as finePerCoarse,
    // and whoever reads the scan later can tell how that figure was found.
    std::optional<FineStepMeasurement> finePerCoarseMeasured;
    // The FLIM calibration file (settings' "flimcal") the scan's analysis
    // is to use; empty when none was made.
    std::string calibrationFile;
};

// One step as recorded.
struct FlimStepFiles {
    uint32_t step = 0;         // 0-based
    uint32_t coarseShift = 0;  // pattern columns on top of coarseStart (FlimStep::coarseShift)
    uint32_t finePosition = 0; // fine steps above the scan's lowest phase (FlimStep::target)
    uint64_t framesAsked = 0;
    std::string baseName;           // path prefix of the step's files
    std::vector<std::string> files; // the step's files on disk: written whole, or cut back to whole frames
    // Whole frames the step's sequence file holds (fewer than it received
    // when the disk filled); none when the step wrote no sequence file.
    std::optional<uint64_t> sequenceFrames;
};

// A time as the manifest gives it: "2026-12-16T19:41:30Z" (UTC).
std::string utcTimeText(int64_t secondsSince1970);

std::string flimManifestFileName(const std::string &firstBaseName); // "_flim.json"
std::string flimStackFileName(const std::string &firstBaseName);    // "_flim.ome.tif"

// The gate's shift against step 0 for a step placed `coarseShift` columns and
// `finePosition` fine steps above the scan's start, in ps: negative, the gate
// opens earlier.
double flimGateShiftPs(uint32_t finePerCoarse, uint32_t coarseShift, uint32_t finePosition);

// The most a scan of `steps` steps adds on disk to its recordings: the
// manifest and, with the stack, the stack and the scratch file of sums.
uint64_t flimScanFileBytes(uint64_t steps, bool stack);

// Map annotation namespaces of the gate stack: plane index → step, and
// plane index → frames summed in it.
extern const char *const omeFlimStepNamespace;
extern const char *const omeFlimFramesNamespace;

class FlimScanFiles {
public:
    explicit FlimScanFiles(FlimScanSetup setup);
    ~FlimScanFiles();
    FlimScanFiles(const FlimScanFiles &) = delete;
    FlimScanFiles &operator=(const FlimScanFiles &) = delete;

    // After each step, with the whole frames it received (none when its data
    // was discarded). With the stack on, the frames' per-pixel sum is kept
    // (saturating at 2^32 − 1) in an unnamed scratch file beside the
    // recordings, not in memory: a scan may have thousands of steps.
    void addStep(const FlimStepFiles &step, const FrameSequence &frames);
    // The same with the step's per-pixel sum made as its frames arrived
    // (framePixels values, row 0 first; ignored without frames).
    void addStep(const FlimStepFiles &step, const std::vector<uint64_t> &sum, uint64_t frames);

    // Writes the stack (steps without frames have no plane) and then the
    // manifest, each reported on `out` as "Wrote FLIM stack to " / "Wrote
    // FLIM manifest to " or "Could not write <path>: <reason>". Nothing
    // without a step. Once only.
    void finish(std::ostream &out);

    const std::vector<std::string> &written() const { return whole; }
    const std::vector<WriteFailure> &failures() const { return failed; }
    size_t steps() const { return added.size(); }
    // The manifest's path once finish() has written it whole; empty before.
    const std::string &manifestFile() const { return manifestPath; }

private:
    struct Step {
        FlimStepFiles files;
        uint64_t frames = 0;
        int64_t slot = -1; // place of its sum in the scratch file, -1: none
    };

    bool writeStack(const std::string &path, const std::vector<size_t> &order, std::string &why);
    std::string manifest(const std::vector<size_t> &order, bool stack) const;
    uint64_t advanceOf(const Step &s) const;

    FlimScanSetup setup;
    std::vector<Step> added;
    int scratch = -1;
    std::string scratchError;
    int64_t slotCount = 0;
    bool finished = false;
    std::vector<std::string> whole;
    std::vector<WriteFailure> failed;
    std::string manifestPath;
};

} // namespace acquisition
