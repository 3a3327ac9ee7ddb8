// libFuzzer entry point for the FLIM calibration file (analysis::loadCalibration).
// The input is the file's bytes, written to a file of its own and loaded;
// so that a small input can stand for a whole calibration (its maps are
// 1.8 MB of base64), these tokens in it are replaced before it is written:
//
//   $F  the base64 of a float32le map of 512 × 128 finite values
//   $H  the base64 of a uint8 hot-pixel map of 0s and 1s
//   $N  a float32le map whose pixel (3, 2) is a NaN
//   $2  a uint8 map whose pixel (5, 1) is 2
//
// (at most eight tokens an input; later ones stay as they are).
//
// Whatever the file holds, the loader must return a calibration or say why.
// A calibration it returns must be whole (consistent(), every number within
// the file's ranges); saved again, it must save and load back the same.
#include "base64.h"
#include "calibrationfile.h"
#include "fuzzcheck.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

constexpr size_t tokenLimit = 8;

std::string folder;
std::string floatMap, hotMap, nanMap, twoMap;

std::string base64(const std::vector<uint8_t> &bytes) { return testsupport::base64(bytes); }

std::string floats(size_t nanAt)
{
    std::vector<uint8_t> bytes(analysis::imagePixels * 4);
    for (size_t p = 0; p < analysis::imagePixels; ++p) {
        float v = float(int(p % 1000) - 500) * 0.25f;
        if (p == nanAt)
            v = std::nanf("");
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        for (size_t b = 0; b < 4; ++b)
            bytes[4 * p + b] = uint8_t(bits >> (8 * b));
    }
    return base64(bytes);
}

std::string bytes(size_t twoAt)
{
    std::vector<uint8_t> values(analysis::imagePixels);
    for (size_t p = 0; p < analysis::imagePixels; ++p)
        values[p] = p == twoAt ? 2 : (p % 101 == 0 ? 1 : 0);
    return base64(values);
}

std::string expanded(std::string_view input)
{
    std::string out;
    size_t tokens = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '$' && i + 1 < input.size() && tokens < tokenLimit) {
            const std::string *map = nullptr;
            switch (input[i + 1]) {
            case 'F': map = &floatMap; break;
            case 'H': map = &hotMap; break;
            case 'N': map = &nanMap; break;
            case '2': map = &twoMap; break;
            default: break;
            }
            if (map) {
                out += *map;
                ++tokens;
                ++i;
                continue;
            }
        }
        out += input[i];
    }
    return out;
}

size_t filesInFolder()
{
    DIR *dir = opendir(folder.c_str());
    FUZZ_CHECK(dir != nullptr);
    size_t n = 0;
    while (const dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++n;
    closedir(dir);
    return n;
}

// A new file each time: rewriting one in place makes ext4 flush it to disk.
void writeFile(const std::string &path, const std::string &bytes)
{
    unlink(path.c_str());
    std::FILE *file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    FUZZ_CHECK(std::fclose(file) == 0);
}

bool within(double v, double low, bool aboveLow, double high)
{
    return std::isfinite(v) && (aboveLow ? v > low : v >= low) && v <= high;
}

void checkWhole(const analysis::Calibration &c)
{
    FUZZ_CHECK(c.consistent());
    FUZZ_CHECK(within(c.referenceLifetimeNs, 0, true, 1000));
    FUZZ_CHECK(within(c.periodPs, 0, true, 1e12));
    FUZZ_CHECK(!c.delayPs.empty());
    for (size_t k = 0; k < c.delayPs.size(); ++k) {
        FUZZ_CHECK(within(c.delayPs[k], -1e12, false, 1e12));
        if (k > 0)
            FUZZ_CHECK(c.delayPs[k] > c.delayPs[k - 1]);
    }
    FUZZ_CHECK(within(c.response.openPs, -1e12, false, 1e12));
    FUZZ_CHECK(within(c.response.widthPs, 0, true, 1e12));
    FUZZ_CHECK(within(c.response.sigmaPs, 0, true, 1e12));
    FUZZ_CHECK(within(c.response.tailFraction, 0, false, 1));
    FUZZ_CHECK(within(c.response.tailPs, 0, false, 1e12));
    for (const std::vector<float> *m :
         {&c.darkPerMicroFrame, &c.timeZeroPs, &c.widthChangePs, &c.phasorFactorG, &c.phasorFactorS})
        for (float v : *m)
            FUZZ_CHECK(std::isfinite(v));
    for (uint8_t h : c.hot)
        FUZZ_CHECK(h <= 1);
}

bool sameFloats(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Settings' text that is not UTF-8 is saved with U+FFFD in its place, so
// only valid text comes back the same.
bool validUtf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/calibration_fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    floatMap = floats(analysis::imagePixels);
    hotMap = bytes(analysis::imagePixels);
    nanMap = floats(2 * analysis::imageWidth + 3);
    twoMap = bytes(analysis::imageWidth + 5);
    std::atexit([] {
        unlink((folder + "/calibration.json").c_str());
        unlink((folder + "/saved.json").c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = folder + "/calibration.json", savedPath = folder + "/saved.json";
    writeFile(path, expanded(std::string_view(reinterpret_cast<const char *>(data), size)));

    std::string error;
    const auto loaded = analysis::loadCalibration(path, error);
    FUZZ_CHECK(loaded ? error.empty() : !error.empty());
    if (!loaded)
        return 0;
    checkWhole(*loaded);

    // Saved and loaded again: the same calibration, and no file but its own.
    unlink(savedPath.c_str());
    std::string saveError;
    FUZZ_CHECK(analysis::saveCalibration(*loaded, savedPath, saveError));
    FUZZ_CHECK(saveError.empty());
    FUZZ_CHECK(filesInFolder() == 2);
    const auto again = analysis::loadCalibration(savedPath, error);
    FUZZ_CHECK(again);
    const analysis::Calibration &a = *loaded, &b = *again;
    FUZZ_CHECK(a.referenceLifetimeNs == b.referenceLifetimeNs && a.periodPs == b.periodPs);
    FUZZ_CHECK(a.delayPs == b.delayPs);
    FUZZ_CHECK(a.settings.size() == b.settings.size());
    for (size_t i = 0; i < a.settings.size(); ++i)
        if (validUtf8(a.settings[i].first) && validUtf8(a.settings[i].second))
            FUZZ_CHECK(a.settings[i] == b.settings[i]);
    if (validUtf8(a.madeAt))
        FUZZ_CHECK(a.madeAt == b.madeAt);
    FUZZ_CHECK(a.response.openPs == b.response.openPs && a.response.widthPs == b.response.widthPs &&
               a.response.sigmaPs == b.response.sigmaPs && a.response.tailFraction == b.response.tailFraction &&
               a.response.tailPs == b.response.tailPs);
    FUZZ_CHECK(a.hot == b.hot);
    FUZZ_CHECK(sameFloats(a.darkPerMicroFrame, b.darkPerMicroFrame) && sameFloats(a.timeZeroPs, b.timeZeroPs) &&
               sameFloats(a.widthChangePs, b.widthChangePs) && sameFloats(a.phasorFactorG, b.phasorFactorG) &&
               sameFloats(a.phasorFactorS, b.phasorFactorS));
    return 0;
}
