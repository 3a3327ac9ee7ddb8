/*
 * Turns a FLIM scan on disk into a lifetime map, an intensity image, a table of region fits and a
 * text or JSON report. Control runs in one pass: the scan argument is resolved to a manifest, the
 * region texts become rectangles, the scan and its calibration are loaded, the results are
 * computed, and then files are written. Refusals of the input come before the output folder is
 * made, so a mistyped region leaves nothing on disk. Helpers that can fail return an empty
 * optional and put the reason in a string, which the command prints before choosing the exit code.
 * A failed file write does not stop the remaining writes, but it does change the exit code.
 */
#include "analyze.h"

#include "calibrationfile.h"
#include "console.h"
#include "exitcodes.h"
#include "exports.h"
#include "results.h"
#include "scanfile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace cli {

namespace {

namespace fs = std::filesystem;

// Both the folder search and the naming of the output files depend on this ending, so a change
// here alters which scans are found and what their results are called.
constexpr const char *manifestEnd = "_flim.json";
// Region corners and sizes beyond this are no rectangle of a 512 × 128
// image, and are refused before any sum is made of them.
constexpr long regionLimit = 1000000;

// The size test must come first: for a text shorter than the ending, the unsigned subtraction
// would wrap around.
bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The format must take exactly one double, since nothing checks it against the argument. Text
// beyond 63 characters is cut off.
std::string printed(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Decimals that show an error to two significant digits, at least three,
// as the results window shows them.
int decimalsFor(double error)
{
    // Written as a negated comparison so that NaN lands here along with zero and negative errors;
    // none of them has a usable logarithm.
    if (!(error > 0) || !std::isfinite(error))
        return 3;
    // For an error of 0.0034, -log10 is about 2.47, rounded up to 3, plus 1 gives 4 decimals:
    // 0.0034. An error of 0.2 would need 2 and is raised to 3; very small errors stop at 6.
    return std::clamp(int(std::ceil(-std::log10(error))) + 1, 3, 6);
}

std::string nanoseconds(double ns, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, ns);
    return text;
}

std::string regionText(const analysis::RegionResult &r)
{
    std::string text = "Region " + std::to_string(r.rect.x) + "," + std::to_string(r.rect.y) + "," +
                       std::to_string(r.rect.width) + "," + std::to_string(r.rect.height) + " (" +
                       std::to_string(r.decay.pixels) + " pixels): ";
    // A failed fit reports its reason and returns here, so its lifetime, error and chi2 are not
    // printed as if they were measured.
    if (!r.fit.ok)
        return text + "no lifetime (" + r.fit.why + ")";
    // The error sets the decimals for the lifetime too, so both numbers end at the same digit.
    const int decimals = decimalsFor(r.fit.lifetimeErrorNs);
    return text + "tau " + nanoseconds(r.fit.lifetimeNs, decimals) + " +- " +
           nanoseconds(r.fit.lifetimeErrorNs, decimals) + " ns, chi2/dof " + printed("%.2f", r.fit.chi2Reduced) +
           ", " + std::to_string(r.fit.tail.planes.size()) + " delays and " + printed("%.0f", r.tailPhotons) +
           " of " + printed("%.0f", r.photons) + " photons in the tail";
}

std::string summary(const analysis::LoadedScan &scan, const analysis::ScanResults &results, bool derived)
{
    const analysis::GateStack &stack = scan.stack;
    std::string text = "Scan " + scan.manifestPath + ": " + std::to_string(stack.planes()) + " gate delays " +
                       printed("%g", analysis::stepPs(stack)) + " ps apart";
    // The period is held in ps and shown in ns; a scan without a positive one gets no mention of
    // it.
    if (stack.periodPs > 0)
        text += ", repetition period " + printed("%g", stack.periodPs / 1e3) + " ns";
    text += ", read from the " + scan.readFrom + "\n";
    text += "Photon threshold: " + printed("%g", results.map.minTailPhotons) + " photons in a pixel's tail" +
            (derived ? ", from the scan's photons" : "") + "; " + std::to_string(results.map.masked) + " of " +
            std::to_string(analysis::imagePixels) + " pixels without a lifetime\n";
    // An empty text selects the plain line, where 1e6 over the period in ps gives MHz: 12500 ps
    // gives 80 MHz.
    const std::string phasors = analysis::phasorRangeText(stack);
    if (phasors.empty())
        text += "Phasors at " + printed("%g", 1e6 / results.phasors.periodPs) + " MHz, the repetition frequency\n";
    else
        text += phasors + "\n";
    return text;
}

// Whole numbers from −limit to limit: a sign at most, then digits only.
std::optional<long> wholeNumber(const std::string &field)
{
    // Index of the first character that is not a sign: 0 for "12", 1 for "-12", 2 for "+-12",
    // which is refused, and npos for an empty text or a lone sign. The digit search from there
    // also refuses blanks, which strtol would skip at the front.
    const size_t digits = field.find_first_not_of("+-");
    if (field.empty() || field.size() > 12 || digits > 1 || digits == std::string::npos ||
        field.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so an older error would
    // otherwise refuse a good number. Twelve characters can still overflow a 32-bit long.
    errno = 0;
    const long v = std::strtol(field.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || v < -regionLimit || v > regionLimit)
        return std::nullopt;
    return v;
}

} // namespace

std::optional<std::string> manifestOf(const std::string &path, std::string &why)
{
    std::error_code error;
    if (!fs::is_directory(path, error))
        return path; // the loader says what else it is
    std::vector<std::string> found;
    // An error from opening the folder or from stepping to the next entry ends the loop and is
    // reported below. The entry's own file check uses a separate error code, so one unreadable
    // entry is skipped without ending the search.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        if (endsWith(name, manifestEnd) && it->is_regular_file(kind))
            found.push_back(name);
    }
    // A listing that broke off is refused even if a manifest was found, because a second one might
    // lie in the part not read.
    if (error) {
        why = "cannot read the folder " + path + ": " + error.message();
        return std::nullopt;
    }
    // Directory order is unspecified; sorting makes the message about several scans come out the
    // same each time.
    std::sort(found.begin(), found.end());
    if (found.size() == 1)
        return (fs::path(path) / found.front()).string();
    if (found.empty()) {
        why = "the folder " + path + " holds no FLIM scan manifest (*_flim.json)";
        return std::nullopt;
    }
    why = "the folder " + path + " holds " + std::to_string(found.size()) + " FLIM scans: ";
    for (size_t i = 0; i < found.size(); ++i)
        why += (i ? ", " : "") + found[i];
    why += "; name the manifest of one";
    return std::nullopt;
}

std::optional<analysis::PixelRect> regionOf(const std::string &text, std::string &why)
{
    std::vector<long> v;
    size_t from = 0;
    // Takes one field per turn and leaves after the one with no comma behind it. A trailing comma,
    // as in "1,2,3,", yields an empty last field, which is refused as not a number.
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::optional<long> n = wholeNumber(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (!n) {
            why = "it must be x,y,width,height in whole pixels";
            return std::nullopt;
        }
        v.push_back(*n);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (v.size() != 4) {
        why = "it must be x,y,width,height in whole pixels";
        return std::nullopt;
    }
    // Tested before clipping, so that an empty rectangle afterwards can only mean that the region
    // missed the image.
    if (v[2] < 1 || v[3] < 1) {
        why = "its width and height must be 1 pixel or more";
        return std::nullopt;
    }
    // The narrowing to int loses nothing, as each value is within regionLimit; a corner plus a
    // size is at most 2000000.
    const analysis::PixelRect r = analysis::clipped({int(v[0]), int(v[1]), int(v[2]), int(v[3])});
    if (r.width <= 0 || r.height <= 0) {
        why = "it lies outside the 512 x 128 image";
        return std::nullopt;
    }
    return r;
}

AnalyzeFiles analyzeFiles(const std::string &manifestPath, const std::string &outFolder)
{
    const fs::path manifest(manifestPath);
    std::string base = manifest.filename().string();
    // "a_flim.json" and "a.json" both give the base "a"; a name with neither ending is kept whole.
    // The longer ending is tried first, or "a_flim.json" would become "a_flim".
    if (endsWith(base, manifestEnd))
        base.resize(base.size() - std::strlen(manifestEnd));
    else if (endsWith(base, ".json"))
        base.resize(base.size() - 5);
    fs::path folder = outFolder.empty() ? manifest.parent_path() : fs::path(outFolder);
    // A manifest given as a bare file name has an empty parent path, which stands for the current
    // folder.
    if (folder.empty())
        folder = ".";
    AnalyzeFiles files;
    files.lifetimeMap = (folder / (base + "_lifetime.tif")).string();
    files.intensity = (folder / (base + "_intensity.tif")).string();
    files.table = (folder / (base + "_results.json")).string();
    return files;
}

int runAnalyze(const AnalyzeOptions &options)
{
    std::string why;
    const std::optional<std::string> manifest = manifestOf(options.scan, why);
    if (!manifest) {
        say(why + ".");
        return exitUsage;
    }
    std::vector<analysis::PixelRect> regions;
    // One bad region refuses the whole command, rather than leaving a table that lacks it.
    for (const std::string &text : options.regions) {
        const std::optional<analysis::PixelRect> r = regionOf(text, why);
        if (!r) {
            say("--region " + text + ": " + why + ".");
            return exitUsage;
        }
        regions.push_back(*r);
    }
    if (regions.empty())
        regions.push_back(analysis::wholeImage());

    std::string error;
    const std::optional<analysis::LoadedScan> scan = analysis::loadScan(*manifest, error);
    if (!scan) {
        say("the scan cannot be used: " + error + ".");
        return exitUsage;
    }
    if (const std::string notice = analysis::leftOutText(scan->leftOut); !notice.empty())
        say(notice);

    // The window's figures: its functions, its defaults.
    const std::optional<double> bar =
        options.minTailPhotons ? std::optional<double>(double(*options.minTailPhotons)) : std::nullopt;
    // A calibration given that cannot be used for this scan is refused:
    // figures quietly left uncalibrated would pass for calibrated. One the
    // scan names that cannot be used leaves them uncalibrated, and says why.
    analysis::ScanCalibration used = analysis::calibrationFor(*scan, options.calibration);
    if (used.refused) {
        say(used.whyNot + ".");
        return exitUsage;
    }
    const std::optional<analysis::Calibration> &calibration = used.calibration;
    analysis::ScanResults results = calibration ? analysis::scanResults(scan->stack, *calibration, bar)
                                            : analysis::scanResults(scan->stack, bar);
    results.calibration = analysis::calibrationText(calibration ? &*calibration : nullptr, used.file, used.whyNot);
    std::vector<analysis::RegionResult> fits;
    // The fits keep the order in which the regions were given and use the same calibration as the
    // map.
    for (const analysis::PixelRect &r : regions)
        fits.push_back(calibration ? analysis::regionResult(scan->stack, r, *calibration)
                                   : analysis::regionResult(scan->stack, r));

    const AnalyzeFiles files = analyzeFiles(*manifest, options.out);
    bool written = true;
    std::vector<std::string> wrote;
    if (!options.out.empty()) {
        std::error_code made;
        fs::create_directories(options.out, made);
        // The test is on what is there now, so a folder that already existed passes.
        if (!fs::is_directory(options.out)) {
            say("cannot make the folder " + options.out + ": " +
                (made ? made.message() : std::string("a file of that name is in the way")) + ".");
            return exitOutput;
        }
    }
    // As the window's export describes its map.
    const std::string source = ", from " + *manifest;
    // A file's name is entered here only after its write succeeded, and without its folder. The
    // table is therefore built after both images, so that it does not name one that failed.
    analysis::ResultsFiles names;
    if (analysis::writeFloatTiff(files.lifetimeMap, results.map.lifetimeNs,
                             "gatecam FLIM lifetime map in ns (NaN: masked)" + source, error)) {
        names.lifetimeMap = fs::path(files.lifetimeMap).filename().string();
        wrote.push_back(files.lifetimeMap);
    } else {
        say("could not write " + files.lifetimeMap + ": " + error + ".");
        written = false;
    }
    if (analysis::writeFloatTiff(files.intensity, results.map.intensity,
                             "gatecam FLIM intensity in photons over all gate delays" + source, error)) {
        names.intensity = fs::path(files.intensity).filename().string();
        wrote.push_back(files.intensity);
    } else {
        say("could not write " + files.intensity + ": " + error + ".");
        written = false;
    }
    // Without a threshold from the user, the table is told that it was derived, as the summary is.
    const std::string table = analysis::resultsJson(*scan, results, !bar, fits, names);
    if (analysis::writeTextFile(files.table, table, error)) {
        wrote.push_back(files.table);
    } else {
        say("could not write " + files.table + ": " + error + ".");
        written = false;
    }

    std::string out;
    // The JSON output is the same string as the table file, and is printed even if writing that
    // file failed.
    if (options.json) {
        out = table;
    } else {
        out = summary(*scan, results, !bar);
        out += results.calibration + "\n";
        for (const analysis::RegionResult &r : fits)
            out += regionText(r) + "\n";
        for (const std::string &path : wrote)
            out += "Wrote " + path + "\n";
    }
    // Written by length and not as a format, so a percent sign in a path is printed as it stands.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return written ? exitDone : exitOutput;
}

} // namespace cli
