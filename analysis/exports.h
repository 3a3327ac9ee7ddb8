// What the FLIM results are saved as: the lifetime map as a 32-bit float
// TIFF (ns, NaN where masked) that image tools open as it is, and a
// region's decay as CSV.
#pragma once

#include "lifetime.h"

#include <string>
#include <vector>

namespace flim {

// One 512 × 128 page of 32-bit IEEE floats, row 0 first; the description
// says what the values are. False with `error` when it could not be written.
bool writeLifetimeTiff(const std::string &path, const std::vector<float> &lifetimeNs, const std::string &description,
                       std::string &error);

// The decay of a region, one line per plane: delay_ps, counts, photons,
// photons_sd, in_tail (1 or 0), fit_photons (empty outside the tail or
// without a fit). Lines starting with '#' before the header say which region
// and what the fit gave.
std::string decayCsv(const Decay &decay, const PixelRect &region, const ExpFit *fit);
bool writeDecayCsv(const std::string &path, const Decay &decay, const PixelRect &region, const ExpFit *fit,
                   std::string &error);

} // namespace flim
