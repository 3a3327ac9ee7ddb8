#include "exports.h"

#include <tiffio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace flim {

namespace {

int tiffError(TIFF *, void *user, const char *module, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *static_cast<std::string *>(user) = std::string(module ? module : "libtiff") + ": " + text;
    return 1;
}

int tiffWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Shortest text that reads back as the same value.
std::string number(double v)
{
    if (!std::isfinite(v))
        return "";
    char text[40];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    return text;
}

} // namespace

bool writeLifetimeTiff(const std::string &path, const std::vector<float> &lifetimeNs, const std::string &description,
                       std::string &error)
{
    if (lifetimeNs.size() != imagePixels) {
        error = "the map does not have 512 × 128 values";
        return false;
    }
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
        std::vector<float> rows(lifetimeNs);
        ok = TIFFWriteEncodedStrip(tiff, 0, rows.data(), tmsize_t(rows.size() * sizeof(float))) >= 0;
    }
    ok = TIFFWriteDirectory(tiff) && ok;
    TIFFClose(tiff);
    if (!ok) {
        error = message.empty() ? "cannot write " + path : message;
        std::remove(path.c_str());
    }
    return ok;
}

std::string decayCsv(const Decay &decay, const PixelRect &rect, const ExpFit *fit)
{
    const PixelRect r = clipped(rect);
    std::string out;
    out += "# region x " + std::to_string(r.x) + " y " + std::to_string(r.y) + " width " +
           std::to_string(r.width) + " height " + std::to_string(r.height) + " (" + std::to_string(decay.pixels) +
           " pixels)\n";
    std::vector<double> fitted(decay.photons.size(), std::nan(""));
    std::vector<bool> inTail(decay.photons.size(), false);
    if (fit && fit->ok) {
        out += "# lifetime_ns " + number(fit->lifetimeNs) + " error_ns " + number(fit->lifetimeErrorNs) +
               " reduced_chi2 " + number(fit->chi2Reduced) + "\n";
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
        out += number(decay.delayPs[k]) + "," + number(decay.counts[k]) + "," + number(decay.photons[k]) + "," +
               number(std::sqrt(decay.variance[k])) + "," + (inTail[k] ? "1" : "0") + "," + number(fitted[k]) +
               "\n";
    }
    return out;
}

bool writeDecayCsv(const std::string &path, const Decay &decay, const PixelRect &region, const ExpFit *fit,
                   std::string &error)
{
    const std::string text = decayCsv(decay, region, fit);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = std::strerror(errno);
        return false;
    }
    out << text;
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace flim
