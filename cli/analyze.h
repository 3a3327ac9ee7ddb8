// gatecam-cli analyze: a FLIM scan on disk analysed as the results window
// opens on it (analysis::scanResults and analysis::regionResult, the photon
// threshold derived from the scan unless one is given), written as the
// lifetime map and the intensity image (32-bit float TIFFs) and a JSON
// table of the regions' fits, with a short summary on standard output.
#pragma once

#include "lifetime.h"

#include <optional>
#include <string>
#include <vector>

namespace cli {

struct AnalyzeOptions {
    std::string scan;                 // a scan's manifest, or the folder that holds it
    std::string out;                  // the folder for the files; the manifest's when empty
    std::vector<std::string> regions; // "x,y,width,height" each; the whole image when none
    std::optional<int> minTailPhotons;
    bool json = false; // the JSON table on standard output instead of the summary
    std::string calibration; // a calibration file (gatecam-cli calibrate); none: uncalibrated
};

int runAnalyze(const AnalyzeOptions &options);

// The manifest `path` names: the file itself, or the one "*_flim.json" in
// a folder. None, with `why`, for a folder with none or several (named).
std::optional<std::string> manifestOf(const std::string &path, std::string &why);

// A region "x,y,width,height" in pixels, clipped to the image; none, with
// `why`, for a text that is not four whole numbers, a width or height
// below 1, or a rectangle wholly outside the 512 × 128 image.
std::optional<analysis::PixelRect> regionOf(const std::string &text, std::string &why);

// The files' names beside each other: "<out>/<scan>_lifetime.tif",
// "_intensity.tif" and "_results.json", <scan> the manifest's name without
// "_flim.json".
struct AnalyzeFiles {
    std::string lifetimeMap, intensity, table;
};
AnalyzeFiles analyzeFiles(const std::string &manifestPath, const std::string &outFolder);

} // namespace cli
