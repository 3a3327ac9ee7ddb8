/*
 * Gathers the per-pixel sums of a FLIM scan step by step, then writes them as one OME-TIFF stack
 * together with a JSON manifest. addStep parks each sum in a scratch file, so memory use does not
 * grow by a plane per step, and keeps the step's details in a list. finish sorts the steps by gate
 * delay, copies the sums into the stack and describes the result in the manifest. It has to come
 * after the last addStep, because it does its work only once. Both output files are named after
 * the first step's base name.
 */
#include "flimscanfiles.h"

#include "fileio.h"

#include "outputfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <numeric>

namespace acquisition {

namespace {

// One plane as stored in the scratch file: 65536 sums of 4 bytes, 262144 bytes.
constexpr size_t sumBytes = size_t(framePixels) * sizeof(uint32_t);

std::string fileNameOnly(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder part of a path: "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string folderOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        // Unsigned, because a byte above 0x7f could otherwise compare as negative, pass for a
        // control character and index outside the hex table. Such bytes go out unchanged, so the
        // result is valid UTF-8 only if the text was.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A value that is a JSON number as it stands goes out as one.
bool isJsonNumber(const std::string &t)
{
    size_t i = 0;
    // Moves i over a run of digits and returns how many there were, so that a missing digit group
    // shows as 0.
    const auto digits = [&] {
        const size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < t.size() && t[i] == '-')
        ++i;
    // JSON allows no further digits after a leading zero. "007" stops after its first character,
    // fails the final length check and is written as a string.
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (digits() == 0)
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (digits() == 0)
            return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    // Anything left over, such as the unit in "20 MHz", makes the value a string.
    return i == t.size();
}

std::string jsonValue(const std::string &text) { return isJsonNumber(text) ? text : jsonString(text); }

} // namespace

const char *const omeFlimStepNamespace = "gatecam/flim-step";
const char *const omeFlimFramesNamespace = "gatecam/flim-frames";

std::string utcTimeText(int64_t secondsSince1970)
{
    // time_t may be narrower than 64 bits; the comparison below finds a value that the cast
    // changed.
    const time_t time = time_t(secondsSince1970);
    struct tm utc {};
    char text[64];
    // A time beyond what the calendar functions hold is said as it was given.
    if (int64_t(time) != secondsSince1970 || !gmtime_r(&time, &utc) ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        return std::to_string(secondsSince1970) + " s since 1970";
    return text;
}

std::string flimManifestFileName(const std::string &firstBaseName) { return firstBaseName + "_flim.json"; }
std::string flimStackFileName(const std::string &firstBaseName) { return firstBaseName + "_flim.ome.tif"; }

double flimGateShiftPs(uint32_t finePerCoarse, uint32_t coarseShift, uint32_t finePosition)
{
    const uint64_t advance = uint64_t(coarseShift) * finePerCoarse + finePosition;
    // Returns a plain 0 here, since negating a zero product would give -0.0. The same test keeps
    // the division from a zero divisor.
    if (advance == 0 || finePerCoarse == 0)
        return 0.0;
    // The shift is negative because an advance opens the gate earlier. With 50 fine steps per
    // coarse step, coarse shift 2 and fine position 10 make an advance of 110, or 2.2 coarse
    // steps.
    return -(double(advance) * coarseStepPs / finePerCoarse);
}

uint64_t flimScanFileBytes(uint64_t steps, bool stack)
{
    // A manifest line of a step stays well under 1 KiB with its file names;
    // the settings under 16 KiB.
    const uint64_t manifest = 16384 + steps * 1024;
    if (!stack)
        return manifest;
    // Besides the fixed part, this leaves room for what writeStack adds per plane: an entry in
    // each of two maps and a delay label.
    const uint64_t description = 16384 + steps * 2 * 35 + steps * 32;
    // The last term is for the scratch file, which holds a second copy of the sums while the stack
    // is being written and stays open until the object is destroyed.
    return manifest + classicTiffBound(steps, sumBytes, size_t(description)) + steps * sumBytes;
}

FlimScanFiles::FlimScanFiles(FlimScanSetup s)
    : setup(std::move(s))
{
    // The delay and shift calculations divide by this value, so it is kept at 1 or more from here
    // on.
    setup.finePerCoarse = std::max<uint32_t>(setup.finePerCoarse, 1);
}

FlimScanFiles::~FlimScanFiles()
{
    // The file has no name any more, so closing the descriptor also gives its disk space back.
    if (scratch >= 0)
        ::close(scratch);
}

// The step's place in the scan as a single count of fine steps. Sorting and delay labels both rest
// on it, so that coarse and fine moves compare directly.
uint64_t FlimScanFiles::advanceOf(const Step &s) const
{
    return uint64_t(s.files.coarseShift) * setup.finePerCoarse + s.files.finePosition;
}

void FlimScanFiles::addStep(const FlimStepFiles &step, const FrameSequence &frames)
{
    // Stays empty when no stack is wanted or no frame arrived. The other overload then stores no
    // plane but still records the step.
    std::vector<uint64_t> sum;
    if (setup.writeStack && frames.count() > 0) {
        sum.assign(framePixels, 0);
        addFramePixels(frames, sum);
    }
    addStep(step, sum, frames.count());
}

void FlimScanFiles::addStep(const FlimStepFiles &step, const std::vector<uint64_t> &sum, uint64_t frames)
{
    Step s;
    s.files = step;
    s.frames = frames;
    // A sum of the wrong size is not stored. After a first scratch error no further sums are kept
    // either, as finish will not write a stack then.
    if (setup.writeStack && s.frames > 0 && sum.size() == framePixels && scratchError.empty()) {
        if (scratch < 0) {
            // Unnamed as soon as it exists: nothing is left behind, whatever
            // becomes of the program.
            std::string pattern = folderOf(step.baseName) + "/.gatecam-flim-XXXXXX";
            // mkostemp replaces the X characters in place, which is why the pattern is a
            // modifiable string; the unlink below needs the name it filled in.
            scratch = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (scratch < 0)
                scratchError = std::strerror(errno);
            else
                ::unlink(pattern.c_str());
        }
        if (scratch >= 0) {
            std::vector<uint32_t> plane(framePixels);
            // Sums beyond 32 bits stay at 4294967295 instead of wrapping to a small value. A
            // 16-bit pixel at full scale reaches that after 65537 frames.
            for (size_t k = 0; k < framePixels; ++k)
                plane[k] = uint32_t(std::min<uint64_t>(sum[k], std::numeric_limits<uint32_t>::max()));
            // slotCount advances only after a complete write, so slots have no gaps and slot n
            // starts at n × sumBytes: slot 3 at byte 786432.
            if (writeAllAt(scratch, plane.data(), sumBytes, uint64_t(slotCount) * sumBytes))
                s.slot = slotCount++;
            else
                scratchError = std::strerror(errno ? errno : EIO);
        }
    }
    // The step is recorded whether or not its sum was stored, so the manifest lists it in either
    // case.
    added.push_back(std::move(s));
}

// Copies the stored sums into the stack in the given order. On failure it returns false with the
// reason in why.
bool FlimScanFiles::writeStack(const std::string &path, const std::vector<size_t> &order, std::string &why)
{
    // The largest advance belongs to the earliest gate, which becomes delay 0. Advances 0, 50 and
    // 100 at 50 fine steps per coarse step get delays of 2, 1 and 0 coarse steps.
    uint64_t latest = 0;
    for (const Step &s : added)
        latest = std::max(latest, advanceOf(s));
    OmeImage image;
    image.name = fileNameOnly(path);
    image.type = OmePixelType::UInt32;
    image.significantBits = 32;
    image.maps.push_back({omeAcquisitionNamespace, setup.settings});
    OmeMap stepOf{omeFlimStepNamespace, {}};
    OmeMap framesOf{omeFlimFramesNamespace, {}};
    OmeModulo modulo;
    std::vector<const Step *> planes;
    for (size_t i : order) {
        const Step &s = added[i];
        if (s.slot < 0)
            continue;
        // Steps without a stored sum were skipped above, so plane numbers run on without gaps and
        // can differ from the step numbers; the two maps keep the connection.
        const std::string plane = std::to_string(planes.size());
        stepOf.values.emplace_back(plane, std::to_string(s.files.step));
        framesOf.values.emplace_back(plane, std::to_string(s.frames));
        modulo.labels.push_back(double(latest - advanceOf(s)) * coarseStepPs / setup.finePerCoarse);
        // The pointers refer into added, which must not grow while they are in use.
        planes.push_back(&s);
    }
    image.planes = uint32_t(planes.size());
    image.maps.push_back(std::move(stepOf));
    image.maps.push_back(std::move(framesOf));
    image.moduloAlongT = std::move(modulo);

    OmeTiffFile file;
    if (file.open(path) && file.begin(image)) {
        std::vector<uint32_t> plane(framePixels);
        for (const Step *s : planes) {
            // Slots are read in delay order, not in the order they were written. A read error is
            // unknown to the TIFF writer, so its reason is set here and close() is not asked for
            // one.
            if (!readAllAt(scratch, plane.data(), sumBytes, uint64_t(s->slot) * sumBytes)) {
                why = std::string("reading back the sums: ") + std::strerror(errno ? errno : EIO);
                file.close();
                return false;
            }
            if (!file.writePlane(plane.data()))
                break;
        }
    }
    // A failed open, begin or writePlane also arrives here, and close() then supplies the verdict
    // and the error text.
    const bool ok = file.close();
    if (!ok)
        why = file.error();
    return ok;
}

// Builds the whole JSON text in memory. There must be at least one step, which finish ensures,
// because the stack's name comes from the first.
std::string FlimScanFiles::manifest(const std::vector<size_t> &order, bool stack) const
{
    uint64_t latest = 0;
    for (const Step &s : added)
        latest = std::max(latest, advanceOf(s));
    std::vector<int64_t> planeOf(added.size(), -1);
    int64_t plane = 0;
    // Counts planes by the same order and the same slot test as writeStack. The two must change
    // together, or stackPlane would point at the wrong plane. Without a stack each entry stays -1
    // and is written as null.
    for (size_t i : order)
        if (stack && added[i].slot >= 0)
            planeOf[i] = plane++;

    const std::string first = added.front().files.baseName;
    std::string j = "{\n";
    j += "  \"format\": \"gatecam FLIM scan\",\n";
    j += "  \"version\": 1,\n";
    j += "  \"coarseStepPs\": " + decimalText(coarseStepPs) + ",\n";
    j += "  \"finePerCoarse\": " + std::to_string(setup.finePerCoarse) + ",\n";
    if (const std::optional<FineStepMeasurement> &m = setup.finePerCoarseMeasured)
        j += "  \"finePerCoarseMeasured\": {\"value\": " + std::to_string(m->finePerCoarse) +
             ", \"measuredAt\": " + jsonString(utcTimeText(m->measuredAt)) + "},\n";
    else
        j += "  \"finePerCoarseMeasured\": null,\n";
    j += "  \"calibration\": " + (setup.calibrationFile.empty() ? std::string("null") : jsonString(setup.calibrationFile)) +
         ",\n";
    j += "  \"stepSize\": " + std::to_string(setup.stepSize) + ",\n";
    j += "  \"totalSteps\": " + std::to_string(setup.totalSteps) + ",\n";
    j += "  \"coarseStart\": " + std::to_string(setup.coarseStart) + ",\n";
    // A step size of 0 is handled apart so that the result is 0 and not -0.0.
    const double perStep = setup.stepSize == 0 ? 0.0 : -(double(setup.stepSize) * coarseStepPs / setup.finePerCoarse);
    j += "  \"gateShiftPerStepPs\": " + decimalText(perStep) + ",\n";
    j += "  \"gateMoves\": \"earlier\",\n";
    j += "  \"about\": " +
         jsonString("gateShiftPs: the gate's shift against step 0 in ps; negative opens the gate earlier against "
                    "the excitation (a fine step up and a pattern rotation both open it earlier). gateDelayPs: how "
                    "much later the gate opens than the earliest gate of the scan, the stack's lifetime label. "
                    "stackPlane: the step's plane in the stack, which holds the per-pixel sum of its frames, "
                    "planes ordered by increasing gate delay; null without one. frames: the frames the step "
                    "received (and its plane sums); framesWritten: the whole frames its sequence file holds, "
                    "absent without a sequence file. calibration: the FLIM calibration file (gatecam-cli calibrate) "
                    "the scan's analysis uses, null when none was made.") +
         ",\n";
    j += "  \"stack\": " + (stack ? jsonString(fileNameOnly(flimStackFileName(first))) : std::string("null")) + ",\n";
    j += "  \"settings\": {";
    for (size_t i = 0; i < setup.settings.size(); ++i)
        j += std::string(i ? ",\n    " : "\n    ") + jsonString(setup.settings[i].first) + ": " +
             jsonValue(setup.settings[i].second);
    j += setup.settings.empty() ? "},\n" : "\n  },\n";
    j += "  \"steps\": [";
    // Steps are listed in the order they were added, unlike the planes, which go by delay.
    for (size_t i = 0; i < added.size(); ++i) {
        const Step &s = added[i];
        const FlimStepFiles &f = s.files;
        j += i ? ",\n    {" : "\n    {";
        j += "\"step\": " + std::to_string(f.step);
        j += ", \"coarseShift\": " + std::to_string(f.coarseShift);
        j += ", \"finePosition\": " + std::to_string(f.finePosition);
        j += ", \"gateShiftPs\": " + decimalText(flimGateShiftPs(setup.finePerCoarse, f.coarseShift, f.finePosition));
        j += ", \"gateDelayPs\": " + decimalText(double(latest - advanceOf(s)) * coarseStepPs / setup.finePerCoarse);
        j += ", \"framesAsked\": " + std::to_string(f.framesAsked);
        j += ", \"frames\": " + std::to_string(s.frames);
        // The key is left out when there is no count, so a reader can tell that from a count of 0.
        if (f.sequenceFrames)
            j += ", \"framesWritten\": " + std::to_string(*f.sequenceFrames);
        j += ", \"stackPlane\": " + (planeOf[i] >= 0 ? std::to_string(planeOf[i]) : std::string("null"));
        // Names go in without their folder, so the manifest still fits after the folder is moved.
        j += ", \"baseName\": " + jsonString(fileNameOnly(f.baseName));
        j += ", \"files\": [";
        for (size_t k = 0; k < f.files.size(); ++k)
            j += (k ? ", " : "") + jsonString(fileNameOnly(f.files[k]));
        j += "]}";
    }
    j += added.empty() ? "]\n" : "\n  ]\n";
    j += "}\n";
    return j;
}

void FlimScanFiles::finish(std::ostream &out)
{
    // A second call does nothing, and a scan without steps leaves no files. The flag is set before
    // writing, so a failed attempt is not repeated.
    if (finished || added.empty())
        return;
    finished = true;
    const std::string first = added.front().files.baseName;

    // Planes by increasing gate delay, that is by decreasing advance; steps
    // at the same place keep their order.
    std::vector<size_t> order(added.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Advances 0, 30, 60 and 30 give the order 2, 1, 3, 0.
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return advanceOf(added[a]) > advanceOf(added[b]); });

    // With no frames in the whole scan there is nothing to sum, so the stack is left out without
    // being reported as a failure.
    const bool framesTaken =
        std::any_of(added.begin(), added.end(), [](const Step &s) { return s.frames > 0; });
    bool stack = false;
    if (setup.writeStack && framesTaken) {
        const std::string path = flimStackFileName(first);
        // An earlier scratch error becomes the reason reported here, and writeStack is then not
        // called.
        std::string why = scratchError;
        stack = why.empty() && writeStack(path, order, why);
        if (stack) {
            out << "Wrote FLIM stack to " << path << std::endl;
            whole.push_back(path);
        } else {
            out << "Could not write " << path << ": " << why << std::endl;
            failed.push_back({path, why});
        }
    }

    const std::string path = flimManifestFileName(first);
    // Made after the stack, because its stack name and plane numbers depend on whether the stack
    // was written. If that failed, the manifest is still written, with null in those places.
    const std::string text = manifest(order, stack);
    OutputFile file;
    if (!file.open(path, OutputFile::Mode::Text)) {
        out << "Could not write " << path << ": " << file.error() << std::endl;
        failed.push_back({path, file.error()});
        return;
    }
    file.append(text.data(), text.size());
    // Only a successful close counts the manifest as written; until then manifestPath is not set.
    if (file.close()) {
        out << "Wrote FLIM manifest to " << path << std::endl;
        whole.push_back(path);
        manifestPath = path;
    } else {
        out << "Could not write " << path << ": " << file.error() << std::endl;
        failed.push_back({path, file.error()});
    }
}

} // namespace acquisition
