#include "scanfile.h"

#include "cameraframe.h"
#include "recordingfiles.h"
#include "settingsfile.h"

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace flim {

namespace {

using json = nlohmann::json;

struct Step {
    double delayPs = 0;
    uint64_t frames = 0;
    long stackPlane = -1;
    std::string sequenceFile; // full path, or empty
    std::string settingsFile; // full path, or empty
};

std::string folderOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string textOf(const json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "";
    return value.dump();
}

double numberOf(const std::string &text)
{
    if (text.empty())
        return 0;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && std::isfinite(v) ? v : 0;
}

bool plainFile(const std::string &path, uint64_t &size)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    size = uint64_t(info.st_size);
    return true;
}

void keepMessage(std::string *out, const char *module, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *out = std::string(module ? module : "libtiff") + ": " + text;
}

int tiffError(TIFF *, void *user, const char *module, const char *format, va_list args)
{
    keepMessage(static_cast<std::string *>(user), module, format, args);
    return 1;
}

int tiffWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// The stack's planes, checked against the manifest's steps.
bool readStack(const std::string &path, const std::vector<Step> &steps, double microFrames, double periodPs,
               GateStack &stack, std::string &error)
{
    std::vector<const Step *> byPlane;
    for (const Step &s : steps)
        if (s.stackPlane >= 0) {
            if (size_t(s.stackPlane) >= byPlane.size())
                byPlane.resize(size_t(s.stackPlane) + 1, nullptr);
            byPlane[size_t(s.stackPlane)] = &s;
        }
    for (const Step *s : byPlane)
        if (!s) {
            error = "the manifest leaves a plane of the gate stack without a step";
            return false;
        }
    if (byPlane.empty()) {
        error = "the manifest names no plane of the gate stack";
        return false;
    }

    std::string message;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, nullptr);
    TIFF *tiff = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        error = "cannot read " + path + (message.empty() ? "" : ": " + message);
        return false;
    }
    const std::unique_ptr<TIFF, void (*)(TIFF *)> closer(tiff, TIFFClose);

    GateStackBuilder builder(periodPs);
    std::vector<uint32_t> plane(imagePixels);
    size_t page = 0;
    do {
        uint32_t width = 0, height = 0;
        uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
        if (width != uint32_t(imageWidth) || height != uint32_t(imageHeight) || bits != 32 || samples != 1 ||
            format != SAMPLEFORMAT_UINT || TIFFIsTiled(tiff)) {
            error = path + ": page " + std::to_string(page) + " is not a 512 × 128 plane of 32-bit counts";
            return false;
        }
        if (page >= byPlane.size()) {
            error = path + " has more planes than the manifest names";
            return false;
        }
        for (uint32_t row = 0; row < height; ++row)
            if (TIFFReadScanline(tiff, plane.data() + size_t(row) * imageWidth, row, 0) < 0) {
                error = "cannot read " + path + (message.empty() ? "" : ": " + message);
                return false;
            }
        const Step &s = *byPlane[page];
        builder.addSums(s.delayPs, plane.data(), microFrames * double(s.frames));
        ++page;
    } while (TIFFReadDirectory(tiff));
    if (page != byPlane.size()) {
        error = path + " has " + std::to_string(page) + " planes, the manifest names " +
                std::to_string(byPlane.size());
        return false;
    }
    stack = builder.take();
    return true;
}

// How a step's sequence file lays out its frames.
struct Layout {
    uint32_t bits = 0;
    bool padded = false;
    size_t headerBytes = 0;
    size_t recordBytes() const
    {
        return headerBytes + (padded ? imagePixels : imagePixels * bits / 8);
    }
};

// The layout from the step's settings copy when there is one; otherwise the
// one of the manifest's bit depth and soft frame rate whose records fill the
// file exactly.
bool layoutOf(const Step &s, uint64_t fileBytes, uint32_t manifestBits, bool manifestSoftRate, Layout &layout,
              std::string &error)
{
    if (!s.settingsFile.empty()) {
        if (const auto loaded = settings::loadSettingsFile(s.settingsFile, settings::Settings{})) {
            const settings::Settings &form = loaded->settings;
            acq::RecordingOptions options;
            options.stripHeader = form.stripHeader;
            options.padBytes = form.padBytes;
            const uint32_t bits = settings::bitsPerPixel(form.bitsPerPixel);
            const uint32_t words = acq::frameWordsFor(bits, form.softRate);
            layout.bits = bits;
            layout.padded = form.padBytes && bits < 8;
            layout.headerBytes = acq::sequenceRecordBytes(words, options) - layout.recordBytes();
            if (s.frames > 0 && fileBytes >= s.frames * layout.recordBytes())
                return true;
        }
    }
    if (manifestBits == 0) {
        error = s.sequenceFile + ": no settings copy and no bit depth in the manifest";
        return false;
    }
    const uint32_t words = acq::frameWordsFor(manifestBits, manifestSoftRate);
    for (bool strip : {false, true})
        for (bool pad : {false, true}) {
            if (pad && manifestBits >= 8)
                continue;
            Layout l;
            l.bits = manifestBits;
            l.padded = pad;
            l.headerBytes = strip ? 0 : size_t(4) * acq::headerWordsOf(words);
            if (s.frames > 0 && fileBytes == s.frames * l.recordBytes()) {
                layout = l;
                return true;
            }
        }
    error = s.sequenceFile + " does not hold " + std::to_string(s.frames) + " frames of " +
            std::to_string(manifestBits) + " bits";
    return false;
}

bool readRawFiles(const std::vector<Step> &steps, double microFrames, double periodPs, uint32_t bits,
                  bool softRate, GateStack &stack, size_t &read, std::string &error)
{
    GateStackBuilder builder(periodPs);
    std::vector<uint32_t> sums(imagePixels);
    std::vector<uint8_t> record;
    read = 0;
    for (const Step &s : steps) {
        if (s.frames == 0)
            continue;
        if (s.sequenceFile.empty()) {
            error = "a step with frames has no sequence file";
            return false;
        }
        uint64_t size = 0;
        if (!plainFile(s.sequenceFile, size)) {
            error = "cannot read " + s.sequenceFile;
            return false;
        }
        Layout layout;
        if (!layoutOf(s, size, bits, softRate, layout, error))
            return false;
        std::ifstream in(s.sequenceFile, std::ios::binary);
        record.resize(layout.recordBytes());
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint64_t f = 0; f < s.frames; ++f) {
            if (!in.read(reinterpret_cast<char *>(record.data()), std::streamsize(record.size()))) {
                error = "cannot read frame " + std::to_string(f) + " of " + s.sequenceFile;
                return false;
            }
            addPixelArea(record.data() + layout.headerBytes, layout.bits, layout.padded, sums.data());
        }
        builder.addSums(s.delayPs, sums.data(), microFrames * double(s.frames));
        ++read;
    }
    if (read == 0) {
        error = "no step of the scan received frames";
        return false;
    }
    stack = builder.take();
    return true;
}

} // namespace

std::string settingOf(const LoadedScan &scan, const std::string &key)
{
    for (const auto &kv : scan.settings)
        if (kv.first == key)
            return kv.second;
    return "";
}

std::optional<LoadedScan> loadScan(const std::string &manifestPath, std::string &error, ScanSource source)
{
    error.clear();
    uint64_t size = 0;
    if (!plainFile(manifestPath, size)) {
        error = "cannot read " + manifestPath;
        return std::nullopt;
    }
    json m;
    try {
        std::ifstream in(manifestPath);
        m = json::parse(in);
    } catch (const std::exception &e) {
        error = manifestPath + " is not a FLIM scan manifest: " + e.what();
        return std::nullopt;
    }

    LoadedScan scan;
    scan.manifestPath = manifestPath;
    std::vector<Step> steps;
    std::string stackName;
    try {
        if (!m.is_object() || m.value("format", std::string()) != "gatecam FLIM scan") {
            error = manifestPath + " is not a FLIM scan manifest";
            return std::nullopt;
        }
        scan.finePerCoarse = m.value("finePerCoarse", 0u);
        scan.stepSize = m.value("stepSize", 0u);
        scan.totalSteps = m.value("totalSteps", 0u);
        if (m.contains("stack") && m["stack"].is_string())
            stackName = m["stack"].get<std::string>();
        if (m.contains("settings") && m["settings"].is_object())
            for (const auto &item : m["settings"].items())
                scan.settings.emplace_back(item.key(), textOf(item.value()));
        const std::string folder = folderOf(manifestPath);
        for (const json &s : m.at("steps")) {
            Step step;
            step.delayPs = s.at("gateDelayPs").get<double>();
            step.frames = s.value("frames", uint64_t(0));
            if (s.contains("stackPlane") && s["stackPlane"].is_number_integer())
                step.stackPlane = s["stackPlane"].get<long>();
            if (s.contains("files"))
                for (const json &f : s["files"]) {
                    const std::string name = f.get<std::string>();
                    if (endsWith(name, "_sequence.bin"))
                        step.sequenceFile = folder + "/" + name;
                    else if (endsWith(name, "_settings.txt"))
                        step.settingsFile = folder + "/" + name;
                }
            if (step.frames == 0)
                ++scan.stepsWithoutFrames;
            steps.push_back(step);
        }
    } catch (const std::exception &e) {
        error = manifestPath + " is not a FLIM scan manifest: " + e.what();
        return std::nullopt;
    }
    if (steps.empty()) {
        error = manifestPath + " names no step";
        return std::nullopt;
    }

    const double microFrames = numberOf(settingOf(scan, "microFrames"));
    const double periodPs = numberOf(settingOf(scan, "referencePeriodNs")) * 1e3;
    const uint32_t bits = uint32_t(numberOf(settingOf(scan, "bitsPerPixel")));
    const bool softRate = numberOf(settingOf(scan, "softFrameRate")) != 0;

    std::string stackError;
    if (source != ScanSource::RawFiles && !stackName.empty()) {
        const std::string path = folderOf(manifestPath) + "/" + stackName;
        if (readStack(path, steps, microFrames, periodPs, scan.stack, stackError)) {
            scan.readFrom = "gate stack " + stackName;
            return scan;
        }
    } else if (source == ScanSource::Stack) {
        stackError = "the scan wrote no gate stack";
    }
    if (source == ScanSource::Stack) {
        error = stackError;
        return std::nullopt;
    }
    size_t read = 0;
    std::string rawError;
    if (!readRawFiles(steps, microFrames, periodPs, bits, softRate, scan.stack, read, rawError)) {
        error = stackError.empty() ? rawError : stackError + "; " + rawError;
        return std::nullopt;
    }
    scan.readFrom = "raw files of " + std::to_string(read) + (read == 1 ? " step" : " steps");
    return scan;
}

} // namespace flim
