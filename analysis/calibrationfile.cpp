/*
 * Turns a Calibration into one JSON text and back, and accepts the same set of numbers in both
 * directions. Saving runs problemOf, builds the whole text in memory with fileText, and hands it
 * to writeWhole, which puts it in place by renaming a finished temporary file. Loading goes
 * through readFile, a parse with limits, the format and version checks, then readFields for
 * presence and types, and finally the same problemOf for ranges. Helpers report trouble by
 * returning false or an empty result with a sentence in a string argument, and the two public
 * functions turn exceptions into such a sentence too.
 */
#include "calibrationfile.h"

#include "gatestack.h"

#include "jsontext.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace analysis {

namespace {

// Ordered, so that the settings keep their order through the file.
using json = nlohmann::ordered_json;

// Written into the file and compared exactly on reading, so changing this text makes files that
// are already saved unreadable.
const char *const formatName = "gatecam FLIM calibration";

// A calibration's file is about 2 MB; anything far larger is not one, and
// is not read into memory.
constexpr uint64_t fileLimit = uint64_t(64) << 20;
// A calibration nests three levels and holds some fifty keys and a value a
// gate delay; more is refused while parsing, before the objects' key
// searches or the values' memory could grow with it.
constexpr int depthLimit = 32;
// Counted over the whole document, not per object, and so is the value limit.
constexpr size_t keyLimit = 1000;
// A base64 string counts as one value however long it is, so in practice this bounds the list of
// delays.
constexpr size_t valueLimit = 1000000;

// The sentences in the Range constants below spell these two limits out as text, so a change here
// needs a change there.
constexpr double lifetimeLimitNs = 1000;
constexpr double timeLimitPs = 1e12;

// This goes into the file for people who open it; nothing here reads it back. It describes the
// layout in words, so it has to follow changes to the fields, their units or the order of the
// pixels.
const char *const aboutText =
    "A FLIM calibration of the gatecam SPAD camera (512 x 128 pixels), from a dark scan and a scan of a reference "
    "dye of known lifetime. format and version name the file's layout; madeAt is when it was made (UTC); "
    "referenceLifetimeNs is the dye's lifetime in ns; periodPs the scans' repetition period in ps; delayPs the "
    "reference scan's gate delays in ps, one a plane; settings the scan settings the calibration holds for; "
    "response the gate response: openPs the delay at which the gate of a pixel without skew opens at the pulse, "
    "widthPs its width between the edges' half heights, sigmaPs the edges' and jitter's Gaussian sigma, "
    "tailFraction the share of photons in the response's exponential tail and tailPs its time constant; "
    "hotPixels how many pixels the hot map marks. Each map is an object of type (float32le: 4-byte "
    "little-endian IEEE floats; uint8: one byte a pixel), width, height and base64 (standard base64 of the "
    "values, rows from y = 0, x fastest: pixel (x, y) is value y * width + x). darkPerMicroFrame holds each "
    "pixel's dark counts in photons a micro-frame; hot is 1 for a hot pixel, left out of the analysis, 0 "
    "otherwise; timeZeroPs how much later in ps the pixel's gate opens than openPs says, widthChangePs how much "
    "later still it closes; phasorFactorG and phasorFactorS, real and imaginary, the complex factor that "
    "calibrates the pixel's phasor.";

// Ties a map's name in the file to the Calibration member that holds it, so that checking, writing
// and reading can loop over one table instead of repeating the code for each map.
struct FloatMap {
    const char *name;
    std::vector<float> Calibration::*values;
};
// A row added here is at once checked by problemOf, written by fileText and demanded by
// readFields, so files saved without that map would then be refused as damaged.
const FloatMap floatMaps[] = {
    {"darkPerMicroFrame", &Calibration::darkPerMicroFrame},
    {"timeZeroPs", &Calibration::timeZeroPs},
    {"widthChangePs", &Calibration::widthChangePs},
    {"phasorFactorG", &Calibration::phasorFactorG},
    {"phasorFactorS", &Calibration::phasorFactorS},
};
const char *const hotName = "hot";
const char *const floatType = "float32le";
const char *const byteType = "uint8";

std::string reasonOf(int error) { return std::error_code(error, std::generic_category()).message(); }

// Used for messages only, not for the file. Twelve significant digits keep ordinary delays exact,
// but two values that differ only beyond them look the same in the text.
std::string numberText(double v)
{
    std::ostringstream s;
    s << std::setprecision(12) << v;
    return s.str();
}

std::string shown(const json &value) { return shownJson(value); }

// Undoes the row-by-row order of the maps: with 512 pixels a row, value 1000 is x 488 (1000 %
// 512), y 1 (1000 / 512).
std::string pixelText(size_t p)
{
    return "pixel x " + std::to_string(p % imageWidth) + ", y " + std::to_string(p / imageWidth);
}

// ---- base64 (RFC 4648, '=' padding, no line breaks) ----

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits, highest
// first. The hot map's 65536 bytes are 21845 groups and one byte over, so they give 21846 * 4 =
// 87384 characters.
std::string base64(const std::vector<uint8_t> &bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes may be left over. The missing ones count as zero bits, and each is marked
    // by one '=': the single byte 0x4D becomes "TQ==".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | (rest > 1 ? uint32_t(bytes[i + 1]) << 8 : 0u);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest > 1 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// The bytes `text` encodes; false, with `why`, when it is not base64.
bool unbase64(const std::string &text, std::vector<uint8_t> &out, std::string &why)
{
    // Built on the first call and then shared. It gives the 6-bit value of a character, and -1 for
    // one outside the alphabet, which includes '='.
    static const auto table = [] {
        std::array<int8_t, 256> t;
        t.fill(-1);
        for (int i = 0; i < 64; ++i)
            t[uint8_t(alphabet[i])] = int8_t(i);
        return t;
    }();
    const size_t n = text.size();
    if (n % 4 != 0) {
        why = "its " + std::to_string(n) + " characters are not a whole number of groups of 4";
        return false;
    }
    // Only the last two characters can be padding. In "A===" the padding is therefore 2, and the
    // '=' in second place is reported as a bad character.
    size_t padding = 0;
    if (n >= 4 && text[n - 1] == '=')
        padding = text[n - 2] == '=' ? 2 : 1;
    out.clear();
    out.reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            const size_t at = i + j;
            const unsigned char ch = static_cast<unsigned char>(text[at]);
            int8_t d = table[ch];
            // A padding '=' stands for six zero bits, so the last group decodes like the others.
            // The surplus bytes this makes are cut off after the loop: "TQ==" gives 4D 00 00, of
            // which one byte stays.
            if (ch == '=' && at >= n - padding)
                d = 0;
            if (d < 0) {
                // Positions count from 1. A byte that is not printable ASCII is shown as a number,
                // so that control characters and pieces of UTF-8 do not get into the message.
                std::ostringstream s;
                s << "character " << at + 1 << " is ";
                if (ch >= 0x20 && ch < 0x7f)
                    s << '\'' << ch << '\'';
                else
                    s << "byte " << unsigned(ch);
                why = s.str();
                return false;
            }
            v = v << 6 | uint32_t(d);
        }
        out.push_back(uint8_t(v >> 16));
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    out.resize(out.size() - padding);
    return true;
}

// Takes the bytes out by shifting, lowest first, so the result is the same on any byte order of
// the machine: 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F.
std::vector<uint8_t> floatBytes(const std::vector<float> &values)
{
    std::vector<uint8_t> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        static_assert(sizeof bits == sizeof(float), "IEEE single floats");
        std::memcpy(&bits, &values[i], sizeof bits);
        for (size_t b = 0; b < 4; ++b)
            bytes[4 * i + b] = uint8_t(bits >> (8 * b));
    }
    return bytes;
}

// The inverse of floatBytes, bit for bit. Bytes beyond a multiple of four would be dropped
// silently; readMap has checked the exact length before this is called. NaN and infinity pass
// through here and are caught by problemOf.
std::vector<float> floatsOf(const std::vector<uint8_t> &bytes)
{
    std::vector<float> values(bytes.size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        for (size_t b = 0; b < 4; ++b)
            bits |= uint32_t(bytes[4 * i + b]) << (8 * b);
        std::memcpy(&values[i], &bits, sizeof bits);
    }
    return values;
}

// ---- the checks both the writer and the reader make ----

struct Range {
    double low;
    bool aboveLow; // the low end itself is outside
    double high;
    const char *text;
    bool holds(double v) const { return std::isfinite(v) && (aboveLow ? v > low : v >= low) && v <= high; }
};
// The low end is open here, so a lifetime of 0 is refused, whereas tailRange further down accepts
// a tail of 0.
const Range lifetimeRange{0, true, lifetimeLimitNs, "above 0 and at most 1000 (ns)"};
const Range periodRange{0, true, timeLimitPs, "above 0 and at most 1e12 (ps)"};
// Also used for response.openPs, which like a delay may be negative.
const Range delayRange{-timeLimitPs, false, timeLimitPs, "finite and within ±1e12 (ps)"};
// Also used for response.sigmaPs, so a sigma of 0 is refused.
const Range widthRange{0, true, timeLimitPs, "above 0 and at most 1e12 (ps)"};
const Range fractionRange{0, false, 1, "from 0 to 1"};
const Range tailRange{0, false, timeLimitPs, "from 0 to 1e12 (ps)"};

// Leaves `why` alone when the value holds, which lets problemOf chain several calls with || and
// return the message of the first that fails.
bool inRange(double v, const Range &range, const std::string &name, std::string &why)
{
    if (range.holds(v))
        return true;
    why = name + " is " + numberText(v) + "; it must be " + range.text;
    return false;
}

// Why the calibration cannot be in a file; empty when it can.
std::string problemOf(const Calibration &c)
{
    // Both saveCalibration and readCalibration call this, so a calibration that saves also passes
    // the range checks on loading. A tighter rule here would make existing files that break it
    // unreadable.
    std::string why;
    if (!inRange(c.referenceLifetimeNs, lifetimeRange, "referenceLifetimeNs", why) ||
        !inRange(c.periodPs, periodRange, "periodPs", why))
        return why;
    if (c.delayPs.empty())
        return "delayPs is empty; it must list the reference scan's gate delays";
    // The delays must rise strictly: 0, 50, 50 fails at delayPs[2]. Each is checked for its range
    // before it is compared, so the comparison sees finite numbers only.
    for (size_t k = 0; k < c.delayPs.size(); ++k) {
        const std::string name = "delayPs[" + std::to_string(k) + "]";
        if (!inRange(c.delayPs[k], delayRange, name, why))
            return why;
        if (k > 0 && !(c.delayPs[k] > c.delayPs[k - 1]))
            return name + " is " + numberText(c.delayPs[k]) + ", not above delayPs[" + std::to_string(k - 1) +
                   "] (" + numberText(c.delayPs[k - 1]) + "); the delays must increase";
    }
    if (!inRange(c.response.openPs, delayRange, "response.openPs", why) ||
        !inRange(c.response.widthPs, widthRange, "response.widthPs", why) ||
        !inRange(c.response.sigmaPs, widthRange, "response.sigmaPs", why) ||
        !inRange(c.response.tailFraction, fractionRange, "response.tailFraction", why) ||
        !inRange(c.response.tailPs, tailRange, "response.tailPs", why))
        return why;
    // Sizes are checked before the values, and the first bad pixel ends the search, so the message
    // names one place instead of listing them all.
    for (const FloatMap &m : floatMaps) {
        const std::vector<float> &values = c.*m.values;
        if (values.size() != imagePixels)
            return std::string(m.name) + " holds " + std::to_string(values.size()) + " values; the camera has " +
                   std::to_string(imagePixels) + " pixels";
        for (size_t p = 0; p < values.size(); ++p)
            if (!std::isfinite(values[p]))
                return std::string(m.name) + " holds " + numberText(values[p]) + " at " + pixelText(p) +
                       "; its values must be finite";
    }
    if (c.hot.size() != imagePixels)
        return std::string(hotName) + " holds " + std::to_string(c.hot.size()) + " values; the camera has " +
               std::to_string(imagePixels) + " pixels";
    // The element type has no negative values, so a test against 1 is enough to leave only 0 and
    // 1.
    for (size_t p = 0; p < c.hot.size(); ++p)
        if (c.hot[p] > 1)
            return std::string(hotName) + " holds " + std::to_string(c.hot[p]) + " at " + pixelText(p) +
                   "; it must be 0 or 1";
    // Comes last, so that the checks above, which name the field at fault, get to speak first.
    if (!c.consistent())
        return "the maps are incomplete";
    return {};
}

// ---- writing ----

json mapObject(const char *type, const std::vector<uint8_t> &bytes)
{
    json m = json::object();
    m["type"] = type;
    m["width"] = imageWidth;
    m["height"] = imageHeight;
    m["base64"] = base64(bytes);
    return m;
}

// Needs a calibration that problemOf has passed: the JSON library writes a number that is not
// finite as null, which readNumber would refuse on loading. The keys appear in the file in the
// order they are set here.
std::string fileText(const Calibration &c)
{
    json root = json::object();
    root["format"] = formatName;
    root["version"] = Calibration::formatVersion;
    root["about"] = aboutText;
    root["madeAt"] = c.madeAt;
    root["referenceLifetimeNs"] = c.referenceLifetimeNs;
    root["periodPs"] = c.periodPs;
    root["delayPs"] = c.delayPs;
    // Settings go in one by one to keep their order. Should a key occur twice, the file holds it
    // once, with the later value.
    json settings = json::object();
    for (const auto &[key, value] : c.settings)
        settings[key] = value;
    root["settings"] = std::move(settings);
    json response = json::object();
    response["openPs"] = c.response.openPs;
    response["widthPs"] = c.response.widthPs;
    response["sigmaPs"] = c.response.sigmaPs;
    response["tailFraction"] = c.response.tailFraction;
    response["tailPs"] = c.response.tailPs;
    root["response"] = std::move(response);
    // Computed from the map at the time of saving. The reader does not look at it, so a count
    // edited by hand changes nothing.
    root["hotPixels"] = c.hotPixels();
    root["darkPerMicroFrame"] = mapObject(floatType, floatBytes(c.darkPerMicroFrame));
    root[hotName] = mapObject(byteType, c.hot);
    // The dark map is already written, ahead of the hot map, so the loop passes over it. Without
    // the test it would be encoded a second time under the same key.
    for (const FloatMap &m : floatMaps)
        if (std::string(m.name) != "darkPerMicroFrame")
            root[m.name] = mapObject(floatType, floatBytes(c.*m.values));
    // Text that is not UTF-8 (a setting's value) is written with U+FFFD
    // in its place rather than refused.
    return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The folder to create the temporary file in and to sync afterwards: "a.json" gives ".", "/a.json"
// gives "/", and "/data/a.json" gives "/data".
std::string folderOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The part after the last slash, or the whole path when there is none.
std::string baseOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `text` into `path` through a temporary file beside it.
bool writeWhole(const std::string &path, const std::string &text, std::string &error)
{
    // Shared by all saves in the process, so that two threads saving at once get different
    // temporary names. The process id in the name does the same between processes.
    static std::atomic<unsigned> counter{0};
    const std::string folder = folderOf(path);
    // The name is cut so that the dot, the suffix and the numbers added to it do not push a long
    // file name over the file system's limit.
    const std::string base = baseOf(path).substr(0, 100);
    std::string temp;
    int fd = -1;
    int failure = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The temporary file sits in the target's own folder because rename cannot cross file
        // systems. Saving "/data/a.json" in process 4711 starts with
        // "/data/.a.json.saving-4711-0".
        temp = folder + "/." + base + ".saving-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        // O_EXCL makes the call fail rather than open a file that is already there, for instance
        // one left by a process with the same id. In that case the loop tries the next number;
        // other errors end it at once.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        error = "cannot write " + path + ": " + reasonOf(errno);
        return false;
    }
    size_t written = 0;
    // A write may take only part of the data, so the loop goes on from where it stopped. A signal
    // leads to another try, and a write that takes nothing without an error is treated as a full
    // disk, which keeps the loop from running forever.
    while (written < text.size() && failure == 0) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0)
            written += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            failure = n < 0 ? errno : ENOSPC;
    }
    // The data has to be on the disk before the rename. Otherwise a power cut could leave the new
    // name pointing at a file whose contents never arrived, with the old file gone.
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    // The descriptor is closed whether or not something failed before, and an earlier error is
    // kept, since it is the one that explains the failure.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    // This step replaces the old file in one go: another program opening `path` finds either the
    // old contents or the whole new ones.
    if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        failure = errno;
    // On any failure up to here `path` is untouched, and only the temporary file has to go.
    if (failure != 0) {
        ::unlink(temp.c_str());
        error = "cannot write " + path + ": " + reasonOf(failure);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the folder is not reported: the new file is already in place by
    // then, and the save counts as done.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// ---- reading ----

// The file's bytes; false, with `error`, when it is not a file that could
// be a calibration or cannot be read.
bool readFile(const std::string &path, std::string &text, std::string &error)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the pipe
    // is then refused below. For a regular file the flag makes no difference.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read " + path + ": " + reasonOf(errno);
        return false;
    }
    // Closes the descriptor on each way out of the function, including an exception when the
    // buffer cannot be allocated.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = "cannot read " + path + ": " + reasonOf(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = path + " is a folder, not a calibration file";
        return false;
    }
    // Pipes and devices have no meaningful size, and the limit and the buffer below both rest on
    // the size.
    if (!S_ISREG(info.st_mode)) {
        error = path + " is not a file";
        return false;
    }
    const uint64_t size = uint64_t(info.st_size);
    if (size > fileLimit) {
        error = path + " is not a FLIM calibration: it holds " + std::to_string(size) +
                " bytes, more than any calibration (at most " + std::to_string(fileLimit >> 20) + " MiB)";
        return false;
    }
    if (size == 0) {
        error = path + " is empty, not a FLIM calibration";
        return false;
    }
    // The buffer is fixed at the size seen by fstat. Bytes added to the file later are not read,
    // and a file that has become shorter is reported after the loop.
    text.assign(size_t(size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n > 0)
            got += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0) {
            error = "cannot read " + path + ": " + reasonOf(errno);
            return false;
        } else
            break;
    }
    if (got < text.size()) {
        error = "cannot read " + path + " whole: it grew shorter while being read";
        return false;
    }
    return true;
}

// The parse error without the library's "[json.exception.…] " prefix.
std::string parseMessage(const char *what)
{
    std::string text = what;
    if (!text.empty() && text[0] == '[') {
        const size_t end = text.find("] ");
        if (end != std::string::npos)
            text = text.substr(end + 2);
    }
    return text;
}

// Looks up `key`, while `name` is the full path used in messages, such as "response.openPs". The
// pointer refers into `object`, so it holds only while that lives and is not changed.
const json *member(const json &object, const char *key, const std::string &name, std::string &why)
{
    const auto it = object.find(key);
    if (it == object.end()) {
        why = name + " is missing";
        return nullptr;
    }
    return &*it;
}

// Whole numbers are accepted as well as fractions, so 12500 and 12500.0 read the same. The range
// is left to problemOf.
bool readNumber(const json &object, const char *key, const std::string &name, double &out, std::string &why)
{
    const json *v = member(object, key, name, why);
    if (!v)
        return false;
    if (!v->is_number()) {
        why = name + " is " + shown(*v) + "; it must be a number";
        return false;
    }
    out = v->get<double>();
    return true;
}

bool readText(const json &object, const char *key, const std::string &name, std::string &out, std::string &why)
{
    const json *v = member(object, key, name, why);
    if (!v)
        return false;
    if (!v->is_string()) {
        why = name + " is " + shown(*v) + "; it must be text";
        return false;
    }
    out = v->get<std::string>();
    return true;
}

// `what` completes the message, as in "it must be an object of type, width, height and base64". On
// success `out` points into `object`.
bool readObject(const json &object, const char *key, const std::string &name, const json *&out,
                const char *what, std::string &why)
{
    out = member(object, key, name, why);
    if (!out)
        return false;
    if (!out->is_object()) {
        why = name + " is " + shown(*out) + "; it must be an object " + what;
        return false;
    }
    return true;
}

// A map's bytes, `bytesPerValue` a pixel, checked for its type and size.
bool readMap(const json &root, const char *name, const char *type, size_t bytesPerValue,
             std::vector<uint8_t> &bytes, std::string &why)
{
    const std::string field = name;
    const json *m = nullptr;
    if (!readObject(root, name, field, m, "of type, width, height and base64", why))
        return false;
    std::string mapType;
    if (!readText(*m, "type", field + ".type", mapType, why))
        return false;
    // The type is compared before the data is decoded, so that bytes of another layout are never
    // taken for this one.
    if (mapType != type) {
        why = field + ".type is " + shown(m->at("type")) + "; it must be \"" + type + "\"";
        return false;
    }
    const std::pair<const char *, int> sides[] = {{"width", imageWidth}, {"height", imageHeight}};
    for (const auto &[key, expected] : sides) {
        double side = 0;
        if (!readNumber(*m, key, field + "." + key, side, why))
            return false;
        // Compared as doubles, so 512.0 passes, while 512.5 is refused instead of being cut to
        // 512.
        if (side != double(expected)) {
            why = field + "." + key + " is " + shown(m->at(key)) + "; the camera's maps are " +
                  std::to_string(imageWidth) + " × " + std::to_string(imageHeight);
            return false;
        }
    }
    const json *text = member(*m, "base64", field + ".base64", why);
    if (!text)
        return false;
    if (!text->is_string()) {
        why = field + ".base64 is " + shown(*text) + "; it must be text";
        return false;
    }
    // Decodes straight from the string inside the JSON value, by reference, which saves copying
    // some 350000 characters for each float map.
    std::string bad;
    if (!unbase64(text->get_ref<const std::string &>(), bytes, bad)) {
        why = field + ".base64 is not base64: " + bad;
        return false;
    }
    // With 65536 pixels this is 65536 bytes for the hot map and 262144 for a float map.
    const size_t expected = imagePixels * bytesPerValue;
    if (bytes.size() != expected) {
        why = field + ".base64 holds " + std::to_string(bytes.size()) + " bytes; a " + std::to_string(imageWidth) +
              " × " + std::to_string(imageHeight) + " map of " + type + " takes " + std::to_string(expected);
        return false;
    }
    return true;
}

// The calibration's fields from a file's object, each checked for its
// presence and type; their ranges are problemOf's.
bool readFields(const json &root, Calibration &c, std::string &why)
{
    if (!readText(root, "madeAt", "madeAt", c.madeAt, why) ||
        !readNumber(root, "referenceLifetimeNs", "referenceLifetimeNs", c.referenceLifetimeNs, why) ||
        !readNumber(root, "periodPs", "periodPs", c.periodPs, why))
        return false;

    const json *delays = member(root, "delayPs", "delayPs", why);
    if (!delays)
        return false;
    if (!delays->is_array()) {
        why = "delayPs is " + shown(*delays) + "; it must be a list of the gate delays";
        return false;
    }
    c.delayPs.reserve(delays->size());
    for (size_t k = 0; k < delays->size(); ++k) {
        const json &d = (*delays)[k];
        if (!d.is_number()) {
            why = "delayPs[" + std::to_string(k) + "] is " + shown(d) + "; it must be a number";
            return false;
        }
        c.delayPs.push_back(d.get<double>());
    }

    const json *settings = nullptr;
    if (!readObject(root, "settings", "settings", settings, "of the settings' text", why))
        return false;
    // Keys are taken as they come, in the file's order, without a check against a list of known
    // settings. A long key is cut to 37 characters and "..." in the message.
    for (const auto &item : settings->items()) {
        if (!item.value().is_string()) {
            const std::string &key = item.key();
            why = "settings." + (key.size() > 40 ? key.substr(0, 37) + "..." : key) + " is " + shown(item.value()) +
                  "; a setting's value must be text";
            return false;
        }
        c.settings.emplace_back(item.key(), item.value().get<std::string>());
    }

    const json *response = nullptr;
    if (!readObject(root, "response", "response", response, "of the gate response's figures", why))
        return false;
    if (!readNumber(*response, "openPs", "response.openPs", c.response.openPs, why) ||
        !readNumber(*response, "widthPs", "response.widthPs", c.response.widthPs, why) ||
        !readNumber(*response, "sigmaPs", "response.sigmaPs", c.response.sigmaPs, why) ||
        !readNumber(*response, "tailFraction", "response.tailFraction", c.response.tailFraction, why) ||
        !readNumber(*response, "tailPs", "response.tailPs", c.response.tailPs, why))
        return false;

    std::vector<uint8_t> bytes;
    if (!readMap(root, hotName, byteType, 1, bytes, why))
        return false;
    // The buffer is moved out and then used again for the float maps; that works because unbase64
    // clears it before filling it.
    c.hot = std::move(bytes);
    for (const FloatMap &m : floatMaps) {
        if (!readMap(root, m.name, floatType, 4, bytes, why))
            return false;
        c.*m.values = floatsOf(bytes);
    }
    return true;
}

// The order of the checks decides the wording: a file without the right format is called no
// calibration at all, and only one that has it can be called damaged or made by a newer version.
std::optional<Calibration> readCalibration(const std::string &path, std::string &error)
{
    std::string text;
    if (!readFile(path, text, error))
        return std::nullopt;
    json root;
    try {
        size_t keys = 0, values = 0;
        // The library calls this during the parse, so a limit stops the work midway by throwing.
        // Returning true keeps the value just parsed.
        root = json::parse(text, [&](int depth, json::parse_event_t event, json &) {
            if (depth > depthLimit)
                throw std::runtime_error("its values nest deeper than a calibration's");
            if (event == json::parse_event_t::key && ++keys > keyLimit)
                throw std::runtime_error("it holds more keys than a calibration");
            if (event == json::parse_event_t::value && ++values > valueLimit)
                throw std::runtime_error("it holds more values than a calibration");
            return true;
        });
    } catch (const json::exception &e) {
        error = path + " is not a FLIM calibration: it is not JSON (" + parseMessage(e.what()) + ")";
        return std::nullopt;
    } catch (const std::runtime_error &e) {
        error = path + " is not a FLIM calibration: " + e.what();
        return std::nullopt;
    }
    text = std::string(); // its memory back before the maps are decoded

    const auto format = root.is_object() ? root.find("format") : root.end();
    if (!root.is_object() || format == root.end()) {
        error = path + " is not a FLIM calibration: it has no \"format\": \"" + formatName + "\"";
        return std::nullopt;
    }
    if (!format->is_string() || format->get_ref<const std::string &>() != formatName) {
        error = path + " is not a FLIM calibration: its format is " + shown(*format);
        return std::nullopt;
    }
    const std::string readable = std::to_string(Calibration::formatVersion);
    const auto version = root.find("version");
    if (version == root.end()) {
        error = path + " is damaged: version is missing";
        return std::nullopt;
    }
    // A version that is not a number becomes NaN and so takes the same path as 1.5. Comparing as a
    // double also lets a very large number through to the message about a newer version.
    const double v = version->is_number() ? version->get<double>() : std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(v) || v != std::floor(v)) {
        error = path + " is damaged: version is " + shown(*version) + "; it must be a whole number";
        return std::nullopt;
    }
    if (v > Calibration::formatVersion) {
        error = path + " was made by a newer gatecam (version " + shown(*version) + "); this one reads version " +
                readable;
        return std::nullopt;
    }
    if (v < Calibration::formatVersion) {
        error = path + " has version " + shown(*version) + ", which no gatecam wrote; this one reads version " +
                readable;
        return std::nullopt;
    }

    Calibration c;
    std::string why;
    // problemOf runs only when readFields has succeeded, so `why` holds the reason from whichever
    // of the two failed.
    if (!readFields(root, c, why) || !(why = problemOf(c)).empty()) {
        error = path + " is damaged: " + why;
        return std::nullopt;
    }
    return c;
}

} // namespace

bool saveCalibration(const Calibration &calibration, const std::string &path, std::string &error)
{
    error.clear();
    // The whole text exists before a file is created, so running out of memory while encoding
    // touches nothing on disk. std::bad_alloc is caught first, because the handler for
    // std::exception would take it as well.
    try {
        if (const std::string why = problemOf(calibration); !why.empty()) {
            error = "the calibration cannot be saved: " + why;
            return false;
        }
        return writeWhole(path, fileText(calibration), error);
    } catch (const std::bad_alloc &) {
        error = "cannot write " + path + ": not enough memory";
    } catch (const std::exception &e) {
        error = "cannot write " + path + ": " + e.what();
    }
    return false;
}

std::optional<Calibration> loadCalibration(const std::string &path, std::string &error)
{
    error.clear();
    // The readers return false for the faults they look for; what arrives here as an exception is
    // lack of memory or something the standard or JSON library throws.
    try {
        return readCalibration(path, error);
    } catch (const std::bad_alloc &) {
        error = "cannot read " + path + ": not enough memory";
    } catch (const std::exception &e) {
        error = "cannot read " + path + ": " + e.what();
    }
    return std::nullopt;
}

} // namespace analysis
