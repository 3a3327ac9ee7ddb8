// gatecam-cli live-lifetime: the live view's lifetime without a window. The
// engine alternates the gate between two delays for a number of seconds;
// the lifetime and intensity maps of everything summed are written as
// 32-bit float TIFFs, with each region's lifetime on standard output.
#pragma once

#include "virtualrig.h"

#include <optional>
#include <string>
#include <vector>

namespace cli {

struct LiveLifetimeOptions {
    VirtualMode virtualMode = VirtualMode::Off;
    std::optional<std::string> settingsFile;
    bool flimPreset = false;                  // the FLIM gate preset on top of the settings
    std::optional<int> finePerCoarse;         // replaces the settings'
    double seconds = 2;                       // how long it sums
    std::vector<double> delaysNs;             // two, or none: proposed for the lifetimes
    std::vector<double> lifetimesNs;          // the range expected, two, or none: the default
    std::string out;                          // the lifetime map; the intensity beside it
    std::vector<std::string> regions;         // "x,y,width,height" each
    std::string calibration;                  // a calibration file; the settings' otherwise
    bool quiet = false;
};

int runLiveLifetime(const LiveLifetimeOptions &options);

// The intensity map's name beside the lifetime map's: "map.tif" gives
// "map_intensity.tif".
std::string liveIntensityPath(const std::string &lifetimePath);

} // namespace cli
