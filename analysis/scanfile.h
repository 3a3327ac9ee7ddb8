// A FLIM scan on disk, read back from its manifest ("<first base
// name>_flim.json", written beside the scan's recordings): the gate stack
// when the scan wrote one, otherwise every step's raw sequence file.
#pragma once

#include "gatestack.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flim {

enum class ScanSource {
    Any,      // the gate stack when the manifest names one that reads, else the raw files
    Stack,    // the gate stack only
    RawFiles, // the steps' sequence files only
};

struct LoadedScan {
    GateStack stack;
    std::string manifestPath;
    std::string readFrom; // "gate stack <file>" or "raw files of N steps"
    // The scan's settings as the manifest lists them.
    std::vector<std::pair<std::string, std::string>> settings;
    uint32_t finePerCoarse = 0, stepSize = 0, totalSteps = 0;
    size_t stepsWithoutFrames = 0;
};

// The scan a manifest describes; none, with `error` saying why, when the
// manifest or the data it names cannot be read.
std::optional<LoadedScan> loadScan(const std::string &manifestPath, std::string &error,
                                   ScanSource source = ScanSource::Any);

// A scan's text in the manifest's settings, or "" when it has none.
std::string settingOf(const LoadedScan &scan, const std::string &key);

} // namespace flim
