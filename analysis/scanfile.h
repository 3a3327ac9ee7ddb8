// A FLIM scan on disk, read back from its manifest ("<first base
// name>_flim.json", written beside the scan's recordings): the gate stack
// when the scan wrote one, otherwise every step's raw sequence file.
//
// Every number the manifest, a settings copy or the stack gives is checked
// before it is used: a damaged manifest is refused with the field it names,
// never read past. A step whose raw data did not reach the disk whole (the
// disk filled during the step) is left out, and the scan opens with the
// steps that are whole.
#pragma once

#include "gatestack.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace analysis {

enum class ScanSource {
    Any,      // the gate stack when the manifest names one that reads, else the raw files
    Stack,    // the gate stack only
    RawFiles, // the steps' sequence files only
};

// A step with frames that the scan's data does not hold whole.
struct LeftOutStep {
    uint32_t step = 0;  // 0-based, as the manifest counts steps
    std::string reason; // "its sequence file holds 37 of its 100 frames"
};

struct LoadedScan {
    GateStack stack;
    std::string manifestPath;
    std::string readFrom; // "gate stack <file>" or "raw files of N steps"
    // The scan's settings as the manifest lists them.
    std::vector<std::pair<std::string, std::string>> settings;
    uint32_t finePerCoarse = 0, stepSize = 0, totalSteps = 0;
    size_t stepsWithoutFrames = 0;
    // Steps with frames whose raw files are not whole, in the manifest's
    // order; they are not in the stack read from those files.
    std::vector<LeftOutStep> leftOut;
    // The FLIM calibration file the scan names ("calibration"), as a path
    // from here; empty when it names none.
    std::string calibrationFile;
};

// The scan a manifest describes; none, with `error` saying why, when the
// manifest is damaged or none of the steps it lists can be read. Throws
// nothing.
std::optional<LoadedScan> loadScan(const std::string &manifestPath, std::string &error,
                                   ScanSource source = ScanSource::Any);

// A scan's text in the manifest's settings, or "" when it has none.
std::string settingOf(const LoadedScan &scan, const std::string &key);

// The operator's sentence on the left-out steps, counted from 1 as the
// scan's progress counts them: "Steps 3 and 4 are not whole (step 3: no
// sequence file; step 4: its sequence file holds 37 of its 100 frames) and
// are left out." Empty when none is.
std::string leftOutText(const std::vector<LeftOutStep> &leftOut);

} // namespace analysis
