// What the FLIM results are saved as: the lifetime map as a 32-bit float
// TIFF (ns, NaN where masked) that image tools open as it is, a region's
// decay as CSV, and a scan's results with its regions' fits as JSON.
#pragma once

#include "lifetime.h"
#include "results.h"
#include "scanfile.h"

#include <string>
#include <vector>

namespace analysis {

// One 512 × 128 page of 32-bit IEEE floats, row 0 first; the description
// says what the values are. False with `error` when it could not be written
// (and no file is left behind).
bool writeFloatTiff(const std::string &path, const std::vector<float> &values, const std::string &description,
                    std::string &error);
inline bool writeLifetimeTiff(const std::string &path, const std::vector<float> &lifetimeNs,
                              const std::string &description, std::string &error)
{
    return writeFloatTiff(path, lifetimeNs, description, error);
}

// The decay of a region, one line per plane: delay_ps, counts, photons,
// photons_sd, in_tail (1 or 0), fit_photons (empty outside the tail or
// without a fit). Lines starting with '#' before the header say which region
// and what the fit gave.
std::string decayCsv(const Decay &decay, const PixelRect &region, const ExpFit *fit);
bool writeDecayCsv(const std::string &path, const Decay &decay, const PixelRect &region, const ExpFit *fit,
                   std::string &error);

// A scan's results as one JSON object: the scan (manifest, what it was
// read from, steps left out, delays, repetition period), the map's photon
// threshold and masked pixels, the phasors' frequency, the files beside it,
// and per region its rectangle, pixels, photons and fit (tauNs,
// tauErrorNs, chi2Reduced; null, with noFit saying why, without one).
// Numbers are written so that they read back as the same doubles.
struct ResultsFiles {
    std::string lifetimeMap, intensity; // names of the TIFFs, or empty
};
std::string resultsJson(const LoadedScan &scan, const ScanResults &results, bool thresholdDerived,
                        const std::vector<RegionResult> &regions, const ResultsFiles &files);

// `text` written to `path` whole, or false with the system's reason and no
// file left behind.
bool writeTextFile(const std::string &path, const std::string &text, std::string &error);

} // namespace analysis
