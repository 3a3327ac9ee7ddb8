/*
 * Produces what an analysis leaves behind: an image as a float TIFF, a decay as CSV and the
 * results of a scan as JSON. decayCsv and resultsJson only build text; writeTextFile puts text on
 * disk, and writeDecayCsv joins the two steps for a decay. Files are written directly under their
 * final name, so a write that fails partway removes the file, and what was there before is lost. A
 * number that is missing or not finite becomes an empty field in the CSV, while the JSON has null
 * for a missing fit or file name.
 */
#include "exports.h"

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace analysis {

namespace {

// `user` is the string registered in writeFloatTiff. A later error replaces an earlier one, and
// text beyond 511 characters is cut. Returning 1 tells libtiff that the error is handled, so its
// global handler does not print it.
int tiffError(TIFF *, void *user, const char *module, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *static_cast<std::string *>(user) = std::string(module ? module : "libtiff") + ": " + text;
    return 1;
}

// Returning 1 without doing anything keeps warnings off the standard error output.
int tiffWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Shortest text that reads back as the same value.
std::string number(double v)
{
    if (!std::isfinite(v))
        return "";
    char text[40];
    // Tries more digits until the text reads back equal: 0.1 is done at 6 digits, while 1/3 needs
    // 16. Seventeen are enough for any double, so the loop ends with an exact text.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    return text;
}

} // namespace

bool writeFloatTiff(const std::string &path, const std::vector<float> &values, const std::string &description,
                    std::string &error)
{
    // Checked before the file is opened, since opening for writing would already empty an existing
    // one.
    if (values.size() != imagePixels) {
        error = "the image does not have 512 × 128 values";
        return false;
    }
    // libtiff keeps the address of this string, so it has to outlive the TIFF handle.
    std::string message;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, nullptr);
    TIFF *tiff = TIFFOpenExt(path.c_str(), "w", options);
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        error = message.empty() ? std::strerror(errno) : message;
        return false;
    }
    // TIFFSetField takes variable arguments and cannot convert them, so each cast has to match the
    // type libtiff reads for that tag. The chain stops at the first tag refused. One strip holds
    // all rows, which lets a single call write the image.
    bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(imageWidth)) &&
              TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(imageHeight)) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1)) &&
              TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(32)) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP)) &&
              TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK)) &&
              TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE)) &&
              TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(imageHeight)) &&
              TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) &&
              TIFFSetField(tiff, TIFFTAG_SOFTWARE, "gatecam");
    if (ok) {
        // A copy, because libtiff takes a pointer to data it may change, and `values` belongs to
        // the caller.
        std::vector<float> rows(values);
        ok = TIFFWriteEncodedStrip(tiff, 0, rows.data(), tmsize_t(rows.size() * sizeof(float))) >= 0;
    }
    // The call stands first so that it runs even when an earlier step failed; the failure is still
    // kept in `ok`.
    ok = TIFFWriteDirectory(tiff) && ok;
    TIFFClose(tiff);
    if (!ok) {
        error = message.empty() ? "cannot write " + path : message;
        std::remove(path.c_str());
    }
    return ok;
}

// Writes one row for each entry of decay.photons, and reads delayPs, counts and variance at the
// same index, so these must be at least as long. Without a successful fit the lifetime line is
// left out and the last column stays empty.
std::string decayCsv(const Decay &decay, const PixelRect &rect, const ExpFit *fit)
{
    const PixelRect r = clipped(rect);
    std::string out;
    out += "# region x " + std::to_string(r.x) + " y " + std::to_string(r.y) + " width " +
           std::to_string(r.width) + " height " + std::to_string(r.height) + " (" + std::to_string(decay.pixels) +
           " pixels)\n";
    // NaN marks a plane outside the fit's tail, and number() turns it into an empty field.
    std::vector<double> fitted(decay.photons.size(), std::nan(""));
    std::vector<bool> inTail(decay.photons.size(), false);
    if (fit && fit->ok) {
        out += "# lifetime_ns " + number(fit->lifetimeNs) + " error_ns " + number(fit->lifetimeErrorNs) +
               " reduced_chi2 " + number(fit->chi2Reduced) + "\n";
        // planes and timePs run in parallel: entry j of the tail belongs to plane k of the decay.
        // Planes beyond the decay are skipped, and a missing exposure counts as 0.
        for (size_t j = 0; j < fit->tail.planes.size(); ++j) {
            const size_t k = fit->tail.planes[j];
            if (k < fitted.size()) {
                inTail[k] = true;
                fitted[k] = fit->at(fit->tail.timePs[j], k < decay.exposure.size() ? decay.exposure[k] : 0.0);
            }
        }
    }
    out += "delay_ps,counts,photons,photons_sd,in_tail,fit_photons\n";
    for (size_t k = 0; k < decay.photons.size(); ++k) {
        // The file gives the standard deviation, not the variance: a variance of 25 is written as
        // 5.
        out += number(decay.delayPs[k]) + "," + number(decay.counts[k]) + "," + number(decay.photons[k]) + "," +
               number(std::sqrt(decay.variance[k])) + "," + (inTail[k] ? "1" : "0") + "," + number(fitted[k]) +
               "\n";
    }
    return out;
}

bool writeDecayCsv(const std::string &path, const Decay &decay, const PixelRect &region, const ExpFit *fit,
                   std::string &error)
{
    return writeTextFile(path, decayCsv(decay, region, fit), error);
}

bool writeTextFile(const std::string &path, const std::string &text, std::string &error)
{
    // Binary mode keeps line ends as they are in `text`. Opening empties an existing file at once.
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int why = ok ? 0 : errno;
    // Buffered data may meet a full disk only here or in fclose, so both results count. The file
    // is closed in any case, and the first error is the one reported.
    if (std::fflush(file) != 0 && ok) {
        ok = false;
        why = errno;
    }
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        why = errno;
    }
    if (!ok) {
        error = why ? std::strerror(why) : "cannot write " + path;
        std::remove(path.c_str());
    }
    return ok;
}

// Keys stay present when there is no value, with null in their place, so a reader of the file need
// not test for missing ones.
std::string resultsJson(const LoadedScan &scan, const ScanResults &results, bool thresholdDerived,
                        const std::vector<RegionResult> &regions, const ResultsFiles &files)
{
    using json = nlohmann::ordered_json;
    const auto orNull = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
    const GateStack &stack = scan.stack;
    json j;
    j["format"] = "gatecam FLIM results";
    j["version"] = 1;
    j["manifest"] = scan.manifestPath;
    j["readFrom"] = scan.readFrom;
    json left = json::array();
    // The nested braces of name and value pairs make one JSON object per step.
    for (const LeftOutStep &s : scan.leftOut)
        left.push_back({{"step", s.step}, {"reason", s.reason}});
    j["leftOut"] = left;
    j["gateDelays"] = stack.planes();
    j["stepPs"] = stepPs(stack);
    // Picoseconds to nanoseconds: 12500 gives 12.5. A period of 0 or less counts as unknown.
    j["repetitionPeriodNs"] = stack.periodPs > 0 ? json(stack.periodPs / 1e3) : json(nullptr);
    j["calibrated"] = results.calibrated;
    j["calibration"] = results.calibration;
    j["minTailPhotons"] = results.map.minTailPhotons;
    j["thresholdFromScan"] = thresholdDerived;
    j["maskedPixels"] = results.map.masked;
    // A period in ps gives MHz as 1e6 / period, so 12500 ps is 80 MHz.
    j["phasorFrequencyMHz"] = results.phasors.periodPs > 0 ? json(1e6 / results.phasors.periodPs) : json(nullptr);
    j["phasorsAtRepetitionFrequency"] = reachesPeriod(stack);
    j["lifetimeMap"] = files.lifetimeMap.empty() ? json(nullptr) : json(files.lifetimeMap);
    j["intensity"] = files.intensity.empty() ? json(nullptr) : json(files.intensity);
    json list = json::array();
    for (const RegionResult &r : regions) {
        json region;
        region["x"] = r.rect.x;
        region["y"] = r.rect.y;
        region["width"] = r.rect.width;
        region["height"] = r.rect.height;
        region["pixels"] = r.decay.pixels;
        region["photons"] = r.photons;
        region["tailPhotons"] = r.tailPhotons;
        region["tailDelays"] = r.fit.tail.planes.size();
        // A region has either the fit's figures or, in noFit, the reason there are none. The
        // tail's photons and delays are given in both cases.
        region["tauNs"] = r.fit.ok ? orNull(r.fit.lifetimeNs) : json(nullptr);
        region["tauErrorNs"] = r.fit.ok ? orNull(r.fit.lifetimeErrorNs) : json(nullptr);
        region["chi2Reduced"] = r.fit.ok ? orNull(r.fit.chi2Reduced) : json(nullptr);
        region["degreesOfFreedom"] = r.fit.ok ? json(r.fit.degreesOfFreedom) : json(nullptr);
        region["noFit"] = r.fit.ok ? json(nullptr) : json(r.fit.why);
        list.push_back(region);
    }
    j["regions"] = list;
    // Paths may hold bytes that are not UTF-8; they are replaced, where the library's default
    // would throw.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace analysis
