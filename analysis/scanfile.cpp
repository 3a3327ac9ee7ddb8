/*
 * Loads a FLIM scan from its JSON manifest into a LoadedScan, taking the gate stack either from a
 * TIFF of summed planes or by adding up the steps' raw sequence files. loadScan turns exceptions
 * into error text around readScan, which checks the manifest's fields before it opens any image
 * data. The checked Step and ScanFigures values are what readStack and readRawFiles work from.
 * Each of these hands over its stack only on success, so when the source allows it a failed TIFF
 * can be followed by the raw files.
 */
#include "scanfile.h"

#include "cameraframe.h"
#include "recordingfiles.h"
#include "settingsfile.h"

#include "jsontext.h"

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include <sys/stat.h>

namespace analysis {

namespace {

using json = nlohmann::json;

// Largest count accepted from a manifest. It is what lets checked values be cast to uint32_t
// without loss.
constexpr uint64_t countLimit = std::numeric_limits<uint32_t>::max();
// A scan of thousands of steps has a manifest of a few megabytes; anything
// far larger is not one, and is not read into memory.
constexpr uint64_t manifestLimit = uint64_t(64) << 20;
// The manifest nests three levels; deeper values are refused before any
// recursive walk of them.
constexpr int depthLimit = 32;
// Gate delays within one second, repetition periods up to one second: far
// beyond any scan, well inside what the fits compute with.
constexpr double delayLimitPs = 1e12;
constexpr double periodLimitNs = 1e9;

// One entry of the manifest after readSteps has checked it. readStack and readRawFiles keep
// pointers to these, so the vector that holds them must not change while they run.
struct Step {
    size_t entry = 0;   // index in the manifest's steps
    uint32_t number = 0; // the step's own count, from 0
    double delayPs = 0;
    uint64_t frames = 0;
    // Empty when the manifest does not say; then only the file's size tells whether the step is
    // whole.
    std::optional<uint64_t> framesWritten;
    // The step's page in the TIFF, from 0; empty for a step that has no plane there.
    std::optional<uint64_t> stackPlane;
    std::string sequenceName; // as the manifest lists it, or empty
    std::string sequenceFile; // full path, or empty
    std::string settingsFile; // full path, or empty
};

std::string folderOf(const std::string &path)
{
    // "/a/b.json" gives "/a", "/b.json" gives "/" and "b.json" gives ".", so a file name can be
    // appended after a slash in each case.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool endsWith(const std::string &text, const std::string &end)
{
    // The length is tested first, as the subtraction would wrap around for a text shorter than its
    // ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string textOf(const json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "";
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them and the
    // whole scan would be refused for one setting.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string shown(const json &value) { return shownJson(value); }

std::string framesText(uint64_t frames) { return std::to_string(frames) + (frames == 1 ? " frame" : " frames"); }

// Names a field as the manifest's reader would look it up, with the index from 0: field(2,
// "frames") gives "steps[2].frames".
std::string field(size_t entry, const char *key) { return "steps[" + std::to_string(entry) + "]." + key; }

// A whole number from 0 to `limit`; JSON writes 100 and 100.0 alike.
std::optional<uint64_t> wholeOf(const json &value, uint64_t limit)
{
    // Unsigned values are taken first because is_number_integer holds for them too, and one above
    // the int64_t range would turn negative in the branch below.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        return n <= limit ? std::optional<uint64_t>(n) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        return n >= 0 && uint64_t(n) <= limit ? std::optional<uint64_t>(uint64_t(n)) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range is tested before the cast, since converting a double that does not fit is
        // undefined. 100.0 passes; 2.5 fails against its floor.
        if (std::isfinite(d) && d >= 0 && d <= double(limit) && d == std::floor(d))
            return uint64_t(d);
    }
    return std::nullopt;
}

// The whole number at `key`, or none when the key is absent or null; false,
// with `why` naming the field, when it holds anything else.
bool readWhole(const json &object, const char *key, const std::string &name, uint64_t limit,
               std::optional<uint64_t> &out, std::string &why)
{
    // An absent or null key is a success with `out` empty, so callers choose their own default;
    // only a wrong value returns false.
    out.reset();
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    out = wholeOf(*it, limit);
    if (!out)
        why = name + " is " + shown(*it) + "; it must be a whole number from 0 to " + std::to_string(limit);
    return bool(out);
}

// A setting's number: the settings hold numbers as JSON numbers, or as text
// in a manifest edited by hand.
std::optional<double> settingNumber(const json &value)
{
    if (value.is_number())
        return value.get<double>();
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The whole text has to be a number: "12 ns" stops at the space and is refused, and
        // "1e400" overflows to infinity. The empty text needs its own test, because strtod then
        // stops at once on the terminator.
        if (!text.empty() && end && *end == '\0' && std::isfinite(v))
            return v;
    }
    return std::nullopt;
}

// The scan's settings that the reading needs, checked.
struct ScanFigures {
    // Multiplied by a step's frames to give the exposures behind its counts; 0 when the manifest
    // does not give it.
    double microFrames = 0;
    // Repetition period, 0 when none is given.
    double periodPs = 0;
    uint32_t bits = 0; // 0: none given
    bool softRate = false;
};

// Takes the settings the readers compute with. One that is absent, null or an empty text keeps its
// default; one that is present but out of range makes the whole scan damaged instead of being
// guessed at.
bool readFigures(const json &settings, ScanFigures &figures, std::string &why)
{
    const auto given = [&settings](const char *key) -> const json * {
        const auto it = settings.find(key);
        if (it == settings.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string &>().empty()))
            return nullptr;
        return &*it;
    };
    const auto refuse = [&why](const char *key, const json &value, const std::string &must) {
        why = "the setting " + std::string(key) + " is " + shown(value) + "; " + must;
        return false;
    };
    if (const json *v = given("microFrames")) {
        const std::optional<double> n = settingNumber(*v);
        if (!n || *n < 0 || *n > double(countLimit) || *n != std::floor(*n))
            return refuse("microFrames", *v, "it must be a whole number from 0 to " + std::to_string(countLimit));
        figures.microFrames = *n;
    }
    if (const json *v = given("referencePeriodNs")) {
        const std::optional<double> n = settingNumber(*v);
        if (!n || *n < 0 || *n > periodLimitNs)
            return refuse("referencePeriodNs", *v, "it must be a number of ns from 0 to 1000000000");
        // The manifest gives ns and the stack works in ps: 50 becomes 50000.
        figures.periodPs = *n * 1e3;
    }
    if (const json *v = given("bitsPerPixel")) {
        const std::optional<double> n = settingNumber(*v);
        // Only a whole number from 0 to 16 is cast, as casting a negative or huge double to
        // uint32_t is undefined. Others are passed on as 0, which is not among the camera's
        // depths.
        if (!n || !cameraBitDepth(*n >= 0 && *n <= 16 && *n == std::floor(*n) ? uint32_t(*n) : 0))
            return refuse("bitsPerPixel", *v, "the camera's bit depths are 1, 2, 4, 8 and 16");
        figures.bits = uint32_t(*n);
    }
    if (const json *v = given("softFrameRate")) {
        const std::optional<double> n = settingNumber(*v);
        if (!n || (*n != 0 && *n != 1))
            return refuse("softFrameRate", *v, "it must be 0 or 1");
        figures.softRate = *n == 1;
    }
    return true;
}

// A file the manifest names: a plain name, beside the manifest.
bool plainName(const std::string &name) { return !name.empty() && name.find('/') == std::string::npos; }

// The manifest's steps, every number checked; false with `why` naming the
// first damaged field.
bool readSteps(const json &list, const std::string &folder, std::vector<Step> &steps, std::string &why)
{
    if (!list.is_array()) {
        why = "steps is " + shown(list) + "; it must be the list of the scan's steps";
        return false;
    }
    // Sequence file names seen so far, each with the index of the entry that named it, for the
    // check on duplicates at the end of the loop.
    std::vector<std::pair<std::string, size_t>> sequenceNames;
    for (size_t i = 0; i < list.size(); ++i) {
        const json &s = list[i];
        if (!s.is_object()) {
            why = "steps[" + std::to_string(i) + "] is " + shown(s) + "; it must be a step";
            return false;
        }
        Step step;
        step.entry = i;
        std::optional<uint64_t> number, frames;
        // The chain stops at the first bad field, so `why` describes that one. The step number's
        // limit is one lower than the others, so that the number counted from 1 still fits 32
        // bits.
        if (!readWhole(s, "step", field(i, "step"), countLimit - 1, number, why) ||
            !readWhole(s, "frames", field(i, "frames"), countLimit, frames, why) ||
            !readWhole(s, "framesWritten", field(i, "framesWritten"), countLimit, step.framesWritten, why) ||
            !readWhole(s, "stackPlane", field(i, "stackPlane"), countLimit, step.stackPlane, why))
            return false;
        // An entry without a number of its own takes its place in the list.
        step.number = uint32_t(number.value_or(std::min<uint64_t>(i, countLimit - 1)));
        step.frames = frames.value_or(0);
        // Frames left out count as 0, so an entry with framesWritten above 0 but no frames is
        // refused here as well.
        if (step.framesWritten && *step.framesWritten > step.frames) {
            why = field(i, "framesWritten") + " is " + std::to_string(*step.framesWritten) + ", more than its " +
                  framesText(step.frames);
            return false;
        }

        // Unlike the counts, the delay has no default: without it the step's photons could not be
        // placed in the decay. Negative delays are allowed.
        const auto delay = s.find("gateDelayPs");
        if (delay == s.end()) {
            why = field(i, "gateDelayPs") + " is missing";
            return false;
        }
        if (!delay->is_number() || !std::isfinite(delay->get<double>()) ||
            std::fabs(delay->get<double>()) > delayLimitPs) {
            why = field(i, "gateDelayPs") + " is " + shown(*delay) +
                  "; it must be a number of ps from -1000000000000 to 1000000000000";
            return false;
        }
        step.delayPs = delay->get<double>();

        // A missing or null list is accepted. The step then has no sequence file, which matters
        // only if the raw files are read.
        const auto files = s.find("files");
        if (files != s.end() && !files->is_null()) {
            if (!files->is_array()) {
                why = field(i, "files") + " is " + shown(*files) + "; it must be a list of file names";
                return false;
            }
            for (const json &f : *files) {
                if (!f.is_string() || !plainName(f.get_ref<const std::string &>())) {
                    why = field(i, "files") + " lists " + shown(f) + ", not the name of a file beside the manifest";
                    return false;
                }
                const std::string &name = f.get_ref<const std::string &>();
                // Files are told apart by their endings and others are passed over; should two
                // names share an ending, the later one is used.
                if (endsWith(name, "_sequence.bin")) {
                    step.sequenceName = name;
                    step.sequenceFile = folder + "/" + name;
                } else if (endsWith(name, "_settings.txt")) {
                    step.settingsFile = folder + "/" + name;
                }
            }
        }
        // Each step records into files of its own; a file named twice would
        // add the same frames to two gate delays.
        if (!step.sequenceName.empty()) {
            for (const auto &[name, entry] : sequenceNames)
                if (name == step.sequenceName) {
                    why = field(i, "files") + " names " + name + ", which steps[" + std::to_string(entry) +
                          "] names too";
                    return false;
                }
            sequenceNames.emplace_back(step.sequenceName, i);
        }
        steps.push_back(std::move(step));
    }
    return true;
}

bool plainFile(const std::string &path, uint64_t &size)
{
    // stat follows links, so a link to a regular file counts as one. Folders, pipes and devices
    // are refused: their size says nothing about what could be read.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    size = uint64_t(info.st_size);
    return true;
}

void keepMessage(std::string *out, const char *module, const char *format, va_list args)
{
    // A message longer than 511 characters is cut. Each call overwrites the last one, so the
    // string holds the most recent error.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *out = std::string(module ? module : "libtiff") + ": " + text;
}

// `user` is the string given when the handler was set. Returning 1 tells libtiff that the error is
// dealt with, so it does not go on to the process-wide handler.
int tiffError(TIFF *, void *user, const char *module, const char *format, va_list args)
{
    keepMessage(static_cast<std::string *>(user), module, format, args);
    return 1;
}

// Warnings are dropped, and by returning 1 kept from the process-wide handler too.
int tiffWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// The stack's planes, checked against the manifest's steps.
bool readStack(const std::string &path, const std::vector<Step> &steps, const ScanFigures &figures,
               GateStack &stack, std::string &error)
{
    // Each plane belongs to one step: no more planes than steps.
    std::vector<const Step *> byPlane;
    // Turns the steps' plane numbers into a table from page to step. With planes 0, none and 1 on
    // three steps, byPlane holds the first and the third step.
    for (const Step &s : steps)
        if (s.stackPlane) {
            // Checked before the resize below, so that the table never grows past the number of
            // steps, however large a plane number the manifest holds.
            if (*s.stackPlane >= steps.size()) {
                error = field(s.entry, "stackPlane") + " is " + std::to_string(*s.stackPlane) +
                        ", past the last plane the scan's " + std::to_string(steps.size()) +
                        (steps.size() == 1 ? " step can have" : " steps can have");
                return false;
            }
            const size_t plane = size_t(*s.stackPlane);
            if (plane >= byPlane.size())
                byPlane.resize(plane + 1, nullptr);
            if (byPlane[plane]) {
                error = field(s.entry, "stackPlane") + " gives plane " + std::to_string(plane) +
                        " to a second step, steps[" + std::to_string(byPlane[plane]->entry) + "] has it";
                return false;
            }
            byPlane[plane] = &s;
        }
    // The resize fills gaps with null: planes 0 and 2 without a 1 leave an empty place, and that
    // page's delay would be unknown.
    for (const Step *s : byPlane)
        if (!s) {
            error = "the manifest leaves a plane of the gate stack without a step";
            return false;
        }
    if (byPlane.empty()) {
        error = "the manifest names no plane of the gate stack";
        return false;
    }

    // Declared before the closer, so it outlives the open TIFF, whose error handler writes into
    // it.
    std::string message;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, nullptr);
    TIFF *tiff = TIFFOpenExt(path.c_str(), "r", options);
    // libtiff copies what it needs from the options while opening, so they can go whether or not
    // the open succeeded.
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        error = "cannot read " + path + (message.empty() ? "" : ": " + message);
        return false;
    }
    // Closes the file on each of the returns below.
    const std::unique_ptr<TIFF, void (*)(TIFF *)> closer(tiff, TIFFClose);

    GateStackBuilder builder(figures.periodPs);
    std::vector<uint32_t> plane(imagePixels);
    size_t page = 0;
    do {
        // The plain TIFFGetField leaves its variable alone when a tag is absent, so a page without
        // a size keeps 0 and fails the check below.
        uint32_t width = 0, height = 0;
        uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
        // A row of the plane is exactly what one scanline read writes.
        if (width != uint32_t(imageWidth) || height != uint32_t(imageHeight) || bits != 32 || samples != 1 ||
            format != SAMPLEFORMAT_UINT || TIFFIsTiled(tiff) ||
            TIFFScanlineSize64(tiff) != uint64_t(imageWidth) * sizeof(uint32_t)) {
            error = path + ": page " + std::to_string(page) + " is not a 512 × 128 plane of 32-bit counts";
            return false;
        }
        // Tested before byPlane is indexed with this page.
        if (page >= byPlane.size()) {
            error = path + " has more planes than the manifest names";
            return false;
        }
        // Rows are written straight into their place in the plane; the scanline size checked above
        // is what keeps a row from running into the next one.
        for (uint32_t row = 0; row < height; ++row)
            if (TIFFReadScanline(tiff, plane.data() + size_t(row) * imageWidth, row, 0) < 0) {
                error = "cannot read " + path + (message.empty() ? "" : ": " + message);
                return false;
            }
        const Step &s = *byPlane[page];
        // The last argument is the exposures summed in this plane: 255 micro-frames over 100
        // frames make 25500.
        builder.addSums(s.delayPs, plane.data(), figures.microFrames * double(s.frames));
        ++page;
    } while (TIFFReadDirectory(tiff));
    // TIFFReadDirectory returns 0 after the last page and also when the next one cannot be read.
    // Comparing the counts catches a file that ends early.
    if (page != byPlane.size()) {
        error = path + " has " + std::to_string(page) + " planes, the manifest names " +
                std::to_string(byPlane.size());
        return false;
    }
    // Set only once all pages are read, so a failure leaves the caller's stack as it was.
    stack = builder.take();
    return true;
}

// How a step's sequence file lays out its frames.
struct Layout {
    uint32_t bits = 0;
    bool padded = false;
    size_t headerBytes = 0;
    // Bytes from the start of one frame to the start of the next; file sizes are divided by this
    // to count frames.
    size_t recordBytes() const { return headerBytes + pixelAreaBytes(bits, padded); }
};

// Layout according to the settings file saved with the step. None when there is no such file, it
// cannot be loaded or its bit depth is not one of the camera's; the caller then goes by the
// manifest's figures.
std::optional<Layout> layoutOfCopy(const std::string &settingsFile)
{
    if (settingsFile.empty())
        return std::nullopt;
    const auto loaded = settings::loadSettingsFile(settingsFile, settings::Settings{});
    if (!loaded)
        return std::nullopt;
    const settings::Settings &form = loaded->settings;
    Layout layout;
    layout.bits = settings::bitsPerPixel(form.bitsPerPixel);
    if (!cameraBitDepth(layout.bits))
        return std::nullopt;
    // Padding counts only below 8 bits; layoutHolding follows the same rule.
    layout.padded = form.padBytes && layout.bits < 8;
    const uint32_t words = acquisition::frameWordsFor(layout.bits, form.softRate);
    // Header words are 4 bytes each. A recording made without headers starts at once with its
    // pixels.
    layout.headerBytes = form.stripHeader ? 0 : size_t(4) * acquisition::headerWordsOf(words);
    return layout;
}

// The step's layout when its file holds its frames: from its settings copy
// when there is one; otherwise the one of the scan's bit depth and soft
// frame rate whose records fill the file exactly.
std::optional<Layout> layoutHolding(const Step &s, uint64_t fileBytes, const std::optional<Layout> &copy,
                                    const ScanFigures &figures)
{
    // A settings copy is direct evidence of the layout, so the file only has to be large enough;
    // bytes after the last frame are tolerated.
    if (copy && s.frames > 0 && fileBytes / copy->recordBytes() >= s.frames)
        return copy;
    if (!cameraBitDepth(figures.bits))
        return std::nullopt;
    const uint32_t words = acquisition::frameWordsFor(figures.bits, figures.softRate);
    // Without a copy, header and padding are found by trying them, with the header and unpadded
    // first; the first exact fit is taken.
    for (bool strip : {false, true})
        for (bool pad : {false, true}) {
            if (pad && figures.bits >= 8)
                continue;
            Layout l;
            l.bits = figures.bits;
            l.padded = pad;
            l.headerBytes = strip ? 0 : size_t(4) * acquisition::headerWordsOf(words);
            // The fit must be exact because nothing else confirms the guess. With 10 frames and
            // 1000-byte records, 10000 bytes fit; 10500 leave 500 over and do not.
            if (s.frames > 0 && fileBytes % l.recordBytes() == 0 && fileBytes / l.recordBytes() == s.frames)
                return l;
        }
    return std::nullopt;
}

// "3", "3 and 4", "1 to 3, 5 and 7": steps counted from 1, runs of three
// or more as ranges. `one`: a single step.
std::string stepList(std::vector<uint64_t> numbers, bool &one)
{
    // The list is taken by value because it is sorted here and rid of repeats; the run search
    // below relies on both.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    one = numbers.size() == 1;
    std::vector<std::string> parts;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        // From i to j are j - i + 1 numbers, so 2 means a run of three. 1, 2, 3, 5, 7 gives "1 to
        // 3, 5 and 7", while 3, 4 stays "3 and 4".
        if (j - i >= 2) {
            parts.push_back(std::to_string(numbers[i]) + " to " + std::to_string(numbers[j]));
        } else {
            for (size_t k = i; k <= j; ++k)
                parts.push_back(std::to_string(numbers[k]));
        }
        i = j + 1;
    }
    std::string text;
    // Only the last part is joined with "and", the ones between with commas.
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

// The parts of the operator's sentence on left-out steps: the steps ("3 and
// 4", "1 to 5 and 7") and the reasons, named by step when they differ
// ("step 3: no sequence file; step 4: ...").
struct LeftOutWording {
    std::string steps, why;
    bool one = false; // a single step
};

LeftOutWording wordingOf(const std::vector<LeftOutStep> &leftOut)
{
    // Steps that share a reason are named together, reasons in the order
    // their first step comes; a long list stops after a few reasons.
    constexpr size_t reasonsShown = 4;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> reasons;
    std::unordered_map<std::string, size_t> reasonAt;
    std::vector<uint64_t> all;
    for (const LeftOutStep &s : leftOut) {
        // Steps count from 0 in the manifest and from 1 in the operator's text.
        const uint64_t number = uint64_t(s.step) + 1;
        all.push_back(number);
        // The map holds a place in `reasons`, not a pointer, as the vector moves its elements when
        // it grows.
        const auto [it, added] = reasonAt.emplace(s.reason, reasons.size());
        if (added)
            reasons.push_back({s.reason, {}});
        reasons[it->second].second.push_back(number);
    }
    LeftOutWording w;
    w.steps = stepList(all, w.one);
    // With one shared reason the steps are not repeated, since `steps` already lists them.
    if (reasons.size() == 1) {
        w.why = reasons.front().first;
        return w;
    }
    size_t more = 0;
    for (size_t i = 0; i < reasons.size(); ++i) {
        if (i >= reasonsShown) {
            // Counts steps, not reasons: a fifth reason with two steps and a sixth with one end
            // the text with "3 more steps".
            more += reasons[i].second.size();
            continue;
        }
        bool single = false;
        const std::string steps = stepList(reasons[i].second, single);
        w.why += (i ? "; " : "") + std::string(single ? "step " : "steps ") + steps + ": " + reasons[i].first;
    }
    if (more > 0)
        w.why += "; " + std::to_string(more) + (more == 1 ? " more step" : " more steps");
    return w;
}

// A step with frames, ready to be read, or why it is left out.
struct StepFile {
    // Points into the vector readRawFiles was given.
    const Step *step = nullptr;
    uint64_t bytes = 0;
    // The copy is kept apart from the accepted layout, because it still serves to count frames
    // when the file turns out too short for it.
    std::optional<Layout> copy, layout;
    std::string leftOut; // the reason, when it is
};

// Adds up each step's frames in three passes: the first judges each file by itself, the second
// settles those still without a layout, the third reads. Between them a non-empty leftOut marks a
// step as dropped. One bad step does not fail the scan; it fails only when no step could be read.
bool readRawFiles(const std::vector<Step> &steps, const ScanFigures &figures, GateStack &stack, size_t &read,
                  std::vector<LeftOutStep> &leftOut, bool &anySequence, std::string &error)
{
    std::vector<StepFile> files;
    anySequence = false;
    for (const Step &s : steps) {
        // A step that received no frames is not reported as left out; readScan counts such steps
        // separately.
        if (s.frames == 0)
            continue;
        StepFile f;
        f.step = &s;
        if (s.sequenceFile.empty()) {
            f.leftOut = "no sequence file";
        } else {
            anySequence = true;
            // The manifest's own count comes first: a step known to be cut short needs no look at
            // its file.
            if (s.framesWritten && *s.framesWritten < s.frames)
                f.leftOut = std::to_string(*s.framesWritten) + " of its " + framesText(s.frames) + " were written";
            else if (!plainFile(s.sequenceFile, f.bytes))
                f.leftOut = "its sequence file " + s.sequenceName + " cannot be read";
            else {
                f.copy = layoutOfCopy(s.settingsFile);
                f.layout = layoutHolding(s, f.bytes, f.copy, figures);
            }
        }
        files.push_back(std::move(f));
    }

    // Every step of a scan records alike: a step whose file its frames do
    // not fill exactly (a killed recording may end in part of a frame) takes
    // the layout of its settings copy, or else that of a whole step, to count
    // the frames it holds.
    std::optional<Layout> scanLayout;
    // The first step whose layout is known stands for the scan.
    for (const StepFile &f : files)
        if (f.layout && !scanLayout)
            scanLayout = f.layout;
    for (StepFile &f : files) {
        if (!f.leftOut.empty() || f.layout)
            continue;
        const Step &s = *f.step;
        const std::optional<Layout> counting = f.copy ? f.copy : scanLayout;
        // The division drops a partial last frame. With 1000-byte records and 10 frames, 10400
        // bytes hold all 10 and the step is accepted; 9400 hold 9 and it is left out.
        if (counting && f.bytes / counting->recordBytes() >= s.frames)
            f.layout = counting;
        else if (counting)
            f.leftOut = "its sequence file holds " + std::to_string(f.bytes / counting->recordBytes()) + " of its " +
                        framesText(s.frames);
        else if (figures.bits == 0)
            f.leftOut = "no settings copy and no bit depth in the manifest";
        else
            f.leftOut = "its sequence file does not hold " + framesText(s.frames) + " of " +
                        std::to_string(figures.bits) + " bits";
    }

    GateStackBuilder builder(figures.periodPs);
    std::vector<uint32_t> sums(imagePixels);
    std::vector<uint8_t> record;
    read = 0;
    for (StepFile &f : files) {
        if (!f.leftOut.empty())
            continue;
        const Step &s = *f.step;
        const Layout &layout = *f.layout;
        std::ifstream in(s.sequenceFile, std::ios::binary);
        record.resize(layout.recordBytes());
        // The buffer is shared by the steps; without clearing it, each would also carry the counts
        // of those before it.
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint64_t frame = 0; frame < s.frames && f.leftOut.empty(); ++frame) {
            // A short read ends the step with a reason, and the test after the loop then skips it,
            // so its partial sums never reach the builder.
            if (!in.read(reinterpret_cast<char *>(record.data()), std::streamsize(record.size())))
                f.leftOut = "its sequence file " + s.sequenceName + " could not be read at frame " +
                            std::to_string(frame + 1);
            else
                addPixelArea(record.data() + layout.headerBytes, layout.bits, layout.padded, sums.data());
        }
        if (!f.leftOut.empty())
            continue;
        builder.addSums(s.delayPs, sums.data(), figures.microFrames * double(s.frames));
        ++read;
    }
    // Collected only now, because the reading pass can add reasons too. The wording of the error
    // below needs the complete list.
    for (const StepFile &f : files)
        if (!f.leftOut.empty())
            leftOut.push_back({f.step->number, f.leftOut});

    // Tells the ways of ending up empty apart: no step had frames, none named a sequence file, or
    // each was dropped for a reason.
    if (read == 0) {
        if (files.empty())
            error = "no step of the scan received frames";
        else if (!anySequence)
            error = "the scan wrote no image sequence";
        else
            error = "no step of the scan is whole (" + wordingOf(leftOut).why + ")";
        return false;
    }
    stack = builder.take();
    return true;
}

// The manifest's text, refused when it is too large or nests too deep to be one.
json parseManifest(const std::string &path, uint64_t size)
{
    // Tested before the text is allocated, since the size comes from the file itself.
    if (size > manifestLimit)
        throw std::runtime_error("it holds " + std::to_string(size) + " bytes, more than any manifest");
    std::ifstream in(path, std::ios::binary);
    std::string text(size_t(size), '\0');
    // Fails if the file has become shorter since its size was taken.
    if (!in.read(text.data(), std::streamsize(text.size())))
        throw std::runtime_error("it could not be read whole");
    // The callback sees each value with its depth while parsing. Its exception leaves the parser
    // and ends up in readScan's message; returning true keeps the value.
    return json::parse(text, [](int depth, json::parse_event_t, json &) {
        if (depth > depthLimit)
            throw std::runtime_error("its values nest deeper than any manifest's");
        return true;
    });
}

std::optional<LoadedScan> readScan(const std::string &manifestPath, std::string &error, ScanSource source)
{
    uint64_t size = 0;
    if (!plainFile(manifestPath, size)) {
        error = "cannot read " + manifestPath;
        return std::nullopt;
    }
    json m;
    try {
        m = parseManifest(manifestPath, size);
    } catch (const std::bad_alloc &) {
        // Passed on so that loadScan reports the lack of memory; the handler below would call the
        // file no manifest.
        throw;
    } catch (const std::exception &e) {
        error = manifestPath + " is not a FLIM scan manifest: " + e.what();
        return std::nullopt;
    }
    // The order matters: each test makes the next one valid, and the format text is read only once
    // it is known to be a string.
    if (!m.is_object() || !m.contains("format") || !m["format"].is_string() ||
        m["format"].get_ref<const std::string &>() != "gatecam FLIM scan") {
        error = manifestPath + " is not a FLIM scan manifest";
        return std::nullopt;
    }

    LoadedScan scan;
    scan.manifestPath = manifestPath;
    const std::string folder = folderOf(manifestPath);
    std::vector<Step> steps;
    std::string stackName;
    ScanFigures figures;
    std::string why;
    // Refers to `why` as it stands at the call, so `why` must be set first. The returned nullopt
    // converts to readScan's result.
    const auto damaged = [&]() {
        error = manifestPath + " is damaged: " + why;
        return std::nullopt;
    };
    std::optional<uint64_t> finePerCoarse, stepSize, totalSteps;
    if (!readWhole(m, "finePerCoarse", "finePerCoarse", countLimit, finePerCoarse, why) ||
        !readWhole(m, "stepSize", "stepSize", countLimit, stepSize, why) ||
        !readWhole(m, "totalSteps", "totalSteps", countLimit, totalSteps, why))
        return damaged();
    // The casts lose nothing, as readWhole has held the values to countLimit. A missing figure
    // becomes 0.
    scan.finePerCoarse = uint32_t(finePerCoarse.value_or(0));
    scan.stepSize = uint32_t(stepSize.value_or(0));
    scan.totalSteps = uint32_t(totalSteps.value_or(0));

    if (const auto it = m.find("calibration"); it != m.end() && !it->is_null()) {
        if (!it->is_string() || it->get_ref<const std::string &>().empty()) {
            why = "calibration is " + shown(*it) + "; it must be the calibration file's path, or null";
            return damaged();
        }
        // A path relative to the manifest's folder, as a scan moved with its
        // calibration beside it would name it.
        const std::string path = it->get<std::string>();
        // For a manifest in /scans/a, "cal.json" becomes "/scans/a/cal.json" while
        // "/data/cal.json" is kept. front() needs the text not to be empty, which was refused
        // above. The file is not opened here; calibrationFor does that.
        scan.calibrationFile = path.front() == '/' ? path : folder + "/" + path;
    }
    if (const auto it = m.find("stack"); it != m.end() && !it->is_null()) {
        if (!it->is_string() || !plainName(it->get_ref<const std::string &>())) {
            why = "stack is " + shown(*it) + "; it must be the name of the stack's file beside the manifest, or null";
            return damaged();
        }
        stackName = it->get<std::string>();
    }
    if (const auto it = m.find("settings"); it != m.end() && !it->is_null()) {
        if (!it->is_object()) {
            why = "settings is " + shown(*it) + "; it must be the scan's settings";
            return damaged();
        }
        // Each setting is kept as text, including those readFigures does not look at, so that
        // settingOf can find them.
        for (const auto &item : it->items())
            scan.settings.emplace_back(item.key(), textOf(item.value()));
        if (!readFigures(*it, figures, why))
            return damaged();
    }
    const auto list = m.find("steps");
    if (list == m.end()) {
        why = "it lists no steps";
        return damaged();
    }
    if (!readSteps(*list, folder, steps, why))
        return damaged();
    if (steps.empty()) {
        error = manifestPath + " names no step";
        return std::nullopt;
    }
    for (const Step &s : steps)
        if (s.frames == 0)
            ++scan.stepsWithoutFrames;

    std::string stackError;
    // A stack that cannot be read is not the end when the source allows raw files: stackError is
    // kept and joined to the raw files' error if those fail as well.
    if (source != ScanSource::RawFiles && !stackName.empty()) {
        if (readStack(folder + "/" + stackName, steps, figures, scan.stack, stackError)) {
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
    bool anySequence = false;
    std::string rawError;
    if (!readRawFiles(steps, figures, scan.stack, read, scan.leftOut, anySequence, rawError)) {
        // One sentence for both lacks, used only if some step did receive frames; otherwise
        // readRawFiles' own message that none did is the better one.
        if (stackName.empty() && source == ScanSource::Any && !anySequence && scan.stepsWithoutFrames < steps.size())
            error = "the scan wrote no gate stack and no image sequence";
        else
            error = stackError.empty() ? rawError : stackError + "; " + rawError;
        return std::nullopt;
    }
    scan.readFrom = "raw files of " + std::to_string(read) + (read == 1 ? " step" : " steps");
    return scan;
}

} // namespace

std::string settingOf(const LoadedScan &scan, const std::string &key)
{
    // The first match is returned. An absent key and a setting that was null both give an empty
    // text.
    for (const auto &kv : scan.settings)
        if (kv.first == key)
            return kv.second;
    return "";
}

std::string leftOutText(const std::vector<LeftOutStep> &leftOut)
{
    if (leftOut.empty())
        return "";
    // For two steps with the same reason this reads "Steps 3 and 4 are not whole (no sequence
    // file) and are left out."
    const LeftOutWording w = wordingOf(leftOut);
    return (w.one ? "Step " : "Steps ") + w.steps + (w.one ? " is" : " are") + " not whole (" + w.why + ") and " +
           (w.one ? "is" : "are") + " left out.";
}

// Does not let standard exceptions out: on failure the result is empty and `error` says why. An
// error left from an earlier call is cleared first.
std::optional<LoadedScan> loadScan(const std::string &manifestPath, std::string &error, ScanSource source)
{
    error.clear();
    try {
        return readScan(manifestPath, error, source);
    } catch (const std::bad_alloc &) {
        error = "not enough memory to read the scan " + manifestPath;
    } catch (const std::exception &e) {
        error = "cannot read the scan " + manifestPath + ": " + e.what();
    }
    return std::nullopt;
}

} // namespace analysis
