// The FLIM calibration on disk: one JSON file (UTF-8), written by
// saveCalibration and read back by loadCalibration.
//
// The file, version 1 (Calibration::formatVersion), is one JSON object:
//
//   "format"              "gatecam FLIM calibration"
//   "version"             1; a reader refuses a file of a higher version
//                         (made by a newer gatecam) and of any other
//   "about"               a sentence on the fields below; informative, not read
//   "madeAt"              when the calibration was made, UTC text as
//                         "2026-12-16T19:41:30Z"; informative, any text
//   "referenceLifetimeNs" the reference dye's lifetime: above 0, at most 1000 ns
//   "periodPs"            the scans' repetition period: above 0, at most 1e12 ps
//   "delayPs"             the reference scan's gate delays in ps, one a
//                         plane: at least one, each finite and within
//                         ±1e12 ps, increasing down the list
//   "settings"            an object of text values: the scan settings the
//                         calibration holds for (calibrationSettingKeys()),
//                         in the order the program lists them
//   "response"            the gate response (gateresponse.h), an object:
//                           "openPs"       finite, within ±1e12 ps
//                           "widthPs"      above 0, at most 1e12 ps
//                           "sigmaPs"      above 0, at most 1e12 ps
//                           "tailFraction" from 0 to 1
//                           "tailPs"       from 0 to 1e12 ps
//   "hotPixels"           how many pixels the "hot" map marks; informative,
//                         not read
//   and the per-pixel maps, each an object
//     {"type": T, "width": 512, "height": 128, "base64": "..."}:
//   "darkPerMicroFrame"   T "float32le": each pixel's dark counts, photons a micro-frame
//   "hot"                 T "uint8": 1 for a hot pixel (left out), 0 for the others
//   "timeZeroPs"          T "float32le": how much later the pixel's gate opens
//                         than response.openPs says, ps (may be negative)
//   "widthChangePs"       T "float32le": how much later still it closes, ps
//   "phasorFactorG"       T "float32le": the pixel's complex phasor factor, real
//   "phasorFactorS"       T "float32le": and imaginary
//
// A map's "base64" is standard base64 (RFC 4648, alphabet A–Z a–z 0–9 + /,
// '=' padding, no line breaks) of its 512 × 128 values, row after row from
// y = 0 at the top, x fastest within a row: the value of pixel (x, y) is
// value number y × 512 + x. A "float32le" value is 4 bytes, an IEEE 754
// single-precision number with its least significant byte first (262144
// bytes a map), and finite; a "uint8" value is one byte, 0 or 1 (65536 bytes
// a map).
//
// The maps hold 1.8 MB of base64, the file about 2 MB; a reader takes at
// most 64 MiB. Other fields are ignored, so a later version may add fields
// that version 1 readers skip; it raises "version" only when a version 1
// reader would misread the file.
#pragma once

#include "calibration.h"

#include <optional>
#include <string>

namespace analysis {

// Writes `calibration` to `path`, replacing the file there. The file is
// written beside it under a temporary name and renamed over `path` once
// it is whole, so that a failed save (a full disk, a folder that is not
// there or not writable) leaves whatever `path` held and no file of its
// own. False, with `error` saying why (the system's reason), when it
// fails, or when the calibration is incomplete or holds numbers the file
// may not (loadCalibration would refuse it). Throws nothing.
bool saveCalibration(const Calibration &calibration, const std::string &path, std::string &error);

// The calibration saved in `path`; none, with `error` naming the field and
// what is wrong with it, when the file is not one or is damaged. A
// calibration it returns is consistent() and its numbers are within the
// ranges above. Throws nothing.
std::optional<Calibration> loadCalibration(const std::string &path, std::string &error);

} // namespace analysis
