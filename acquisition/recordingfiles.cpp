#include "recordingfiles.h"

#include "padbytes.h"
#include "recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace acq {

namespace {

// Longest header line: two words of up to 10 digits, a comma and a line end.
constexpr size_t maxHeaderLine = 32;

size_t formatHeaderLine(const CameraFrame &frame, char *out)
{
    char *end = out + maxHeaderLine;
    const uint32_t *header = frame.header();
    const uint32_t count = frame.headerWords();
    char *p = std::to_chars(out, end, header[count - 1]).ptr;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        *p++ = ',';
        p = std::to_chars(p, end, header[i]).ptr;
    }
    return size_t(p - out);
}

bool expands(const CameraFrame &frame, const RecordingOptions &options)
{
    return options.padBytes && padBytesApply(frame.bitsPerPixel());
}

std::string fileNameOnly(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string sequenceFileName(const std::string &baseName) { return baseName + "_sequence.bin"; }
std::string headersFileName(const std::string &baseName) { return baseName + "_headers.csv"; }
std::string settingsFileName(const std::string &baseName) { return baseName + "_settings.txt"; }
std::string omeTiffFileName(const std::string &baseName) { return baseName + ".ome.tif"; }

const char *const omeAcquisitionNamespace = "gatecam/acquisition";
const char *const omeFrameNumberNamespace = "gatecam/frame-number";
const char *const omeWaitCycleNamespace = "gatecam/wait-cycles";

uint64_t omeTiffFileBytes(uint64_t frames, uint32_t frameWords)
{
    const uint32_t bits = bitsPerPixelOf(frameWords);
    const size_t planeBytes = size_t(framePixels) * (bits > 8 ? 2 : 1);
    // The settings, and a frame number and a wait-cycle count per plane
    // (<M K="4294967295">4294967295</M> and its line end, 35 bytes each).
    const uint64_t description = 16384 + frames * 2 * 35;
    return classicTiffBound(frames, planeBytes, size_t(description));
}

OmeImage recordingOmeImage(const std::string &name, const FrameSequence &frames, const KeyValues &acquisition)
{
    OmeImage image;
    image.name = name;
    const uint32_t bits = bitsPerPixelOf(frames.frameWords());
    image.type = bits > 8 ? OmePixelType::UInt16 : OmePixelType::UInt8;
    image.significantBits = bits;
    image.planes = uint32_t(frames.count());
    image.maps.push_back({omeAcquisitionNamespace, acquisition});
    OmeMap numbers{omeFrameNumberNamespace, {}};
    OmeMap waits{omeWaitCycleNamespace, {}};
    numbers.values.reserve(frames.count());
    for (size_t i = 0; i < frames.count(); ++i) {
        const CameraFrame frame = frames.frame(i);
        numbers.values.emplace_back(std::to_string(i), std::to_string(frame.frameNumber()));
        if (frame.hasWaitCycles())
            waits.values.emplace_back(std::to_string(i), std::to_string(frame.waitCycles()));
    }
    image.maps.push_back(std::move(numbers));
    if (!waits.values.empty())
        image.maps.push_back(std::move(waits));
    return image;
}

std::string headerLine(const CameraFrame &frame)
{
    char text[maxHeaderLine];
    return std::string(text, formatHeaderLine(frame, text));
}

size_t sequenceRecordBytes(uint32_t frameWords, const RecordingOptions &options)
{
    const uint32_t bits = bitsPerPixelOf(frameWords);
    const size_t header = options.stripHeader ? 0 : size_t(4) * headerWordsOf(frameWords);
    const size_t pixels = options.padBytes && padBytesApply(bits) ? expandedFrameBytes
                                                                  : size_t(framePixels) * bits / 8;
    return header + pixels;
}

RecordingFiles::RecordingFiles(std::string baseName, RecordingOptions options)
    : base(std::move(baseName)), opts(options)
{
}

void RecordingFiles::notOpened(const OutputFile &file, std::ostream &out)
{
    out << "Could not open " << file.path() << std::endl;
    unopened.push_back({file.path(), file.error()});
}

void RecordingFiles::open(std::ostream &out)
{
    if (opts.writeSequence && !sequence.open(sequenceFileName(base), OutputFile::Mode::Binary)) {
        notOpened(sequence, out);
        opts.writeSequence = false;
    }
    if (opts.writeHeader && !headers.open(headersFileName(base), OutputFile::Mode::Text)) {
        notOpened(headers, out);
        opts.writeHeader = false;
    }
    if (opts.writeOmeTiff && !ome.open(omeTiffFileName(base))) {
        out << "Could not open " << ome.path() << std::endl;
        unopened.push_back({ome.path(), ome.error()});
        opts.writeOmeTiff = false;
    }
}

std::vector<WriteFailure> RecordingFiles::notWritten() const
{
    std::vector<WriteFailure> all = unopened;
    all.insert(all.end(), failed.begin(), failed.end());
    return all;
}

void RecordingFiles::writeSettings(const std::string &text, std::ostream &out)
{
    if (!opts.writeSettings)
        return;
    const std::string name = settingsFileName(base);
    OutputFile file;
    if (!file.open(name, OutputFile::Mode::Text)) {
        notOpened(file, out);
        return;
    }
    file.append(text.data(), text.size());
    if (file.close()) {
        out << "Wrote settings to " << name << std::endl;
        whole.push_back(name);
    } else {
        out << "Could not write " << name << ": " << file.error() << std::endl;
        failed.push_back({name, file.error()});
    }
}

void RecordingFiles::writeFrame(const CameraFrame &frame)
{
    if (opts.writeHeader) {
        char *line = reinterpret_cast<char *>(headers.reserve(maxHeaderLine));
        size_t length = formatHeaderLine(frame, line);
        line[length++] = '\n';
        headers.commit(length);
        headerEnds.push_back((headerEnds.empty() ? 0 : headerEnds.back()) + length);
    }
    if (opts.writeSequence) {
        if (!opts.stripHeader)
            sequence.append(frame.header(), size_t(4) * frame.headerWords());
        if (expands(frame, opts)) {
            uint8_t *pixels = sequence.reserve(expandedFrameBytes);
            expandPadBytes(frame.pixelBytes(), frame.bitsPerPixel(), pixels);
            sequence.commit(expandedFrameBytes);
        } else {
            sequence.append(frame.pixelBytes(), frame.pixelByteCount());
        }
        sequenceEnds.push_back((sequenceEnds.empty() ? 0 : sequenceEnds.back()) +
                               sequenceRecordBytes(frame.frameWords(), opts));
    }
}

size_t RecordingFiles::writeFrames(const FrameSequence &frames)
{
    const size_t count = frames.count();
    if (count == 0)
        return 0;
    if (opts.writeOmeTiff)
        writeOme(frames);
    const bool recordsAsReceived =
        opts.writeSequence && !opts.stripHeader && !expands(frames.frame(0), opts);
    if (!recordsAsReceived) {
        for (size_t i = 0; i < count; ++i)
            writeFrame(frames.frame(i));
        return count;
    }
    // Records as received lie back to back in the recording buffer: the
    // sequence file is one run of the buffer, written straight from it.
    if (opts.writeHeader) {
        const bool sequenceOn = opts.writeSequence;
        opts.writeSequence = false;
        for (size_t i = 0; i < count; ++i)
            writeFrame(frames.frame(i));
        opts.writeSequence = sequenceOn;
    }
    sequence.append(frames.data(), count * frames.frameWords() * size_t(4));
    const uint64_t record = uint64_t(frames.frameWords()) * 4;
    for (size_t i = 0; i < count; ++i)
        sequenceEnds.push_back((sequenceEnds.empty() ? 0 : sequenceEnds.back()) + record);
    return count;
}

void RecordingFiles::writeOme(const FrameSequence &frames)
{
    const std::string name = fileNameOnly(base);
    if (!ome.begin(recordingOmeImage(name, frames, opts.acquisition)))
        return;
    const uint32_t bits = bitsPerPixelOf(frames.frameWords());
    uint16_t probe = 1;
    uint8_t low = 0;
    std::memcpy(&low, &probe, 1);
    const bool swap16 = bits == 16 && low == 0; // the camera's samples are little-endian
    const bool direct = bits == 8 || (bits == 16 && !swap16);
    std::unique_ptr<uint8_t[]> plane(direct ? nullptr : new uint8_t[size_t(framePixels) * 2]);
    for (size_t i = 0; i < frames.count(); ++i) {
        const CameraFrame frame = frames.frame(i);
        const uint8_t *pixels = frame.pixelBytes();
        if (!direct) {
            if (bits == 16) {
                for (size_t k = 0; k < size_t(framePixels) * 2; k += 2) {
                    plane[k] = pixels[k + 1];
                    plane[k + 1] = pixels[k];
                }
            } else {
                unpackPixels(pixels, bits, plane.get());
            }
            pixels = plane.get();
        }
        if (!ome.writePlane(pixels, direct))
            return;
    }
}

void RecordingFiles::closeOne(OutputFile &file, const char *what, std::ostream &out,
                              const std::vector<uint64_t> &frameEnds)
{
    if (file.close()) {
        out << "Wrote " << what << " to " << file.path() << std::endl;
        whole.push_back(file.path());
        return;
    }
    out << "Could not write " << file.path() << ": " << file.error() << std::endl;
    failed.push_back({file.path(), file.error()});
    // What reached the disk stays, cut back to the end of its last whole
    // frame: a reader walking the file by frames finds nothing torn.
    struct stat info {};
    if (stat(file.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const uint64_t size = uint64_t(info.st_size);
    const auto past = std::upper_bound(frameEnds.begin(), frameEnds.end(), size);
    const size_t frames = size_t(past - frameEnds.begin());
    const uint64_t keep = frames == 0 ? 0 : frameEnds[frames - 1];
    if (keep != size && ::truncate(file.path().c_str(), off_t(keep)) != 0)
        return;
    kept.push_back({file.path(), frames});
    out << file.path() << " holds " << frames << " of " << frameEnds.size() << " frames." << std::endl;
}

void RecordingFiles::close(std::ostream &out)
{
    if (opts.writeHeader)
        closeOne(headers, "headers", out, headerEnds);
    if (opts.writeSequence)
        closeOne(sequence, "sequence", out, sequenceEnds);
    if (opts.writeOmeTiff) {
        if (ome.close()) {
            out << "Wrote OME-TIFF to " << ome.path() << std::endl;
            whole.push_back(ome.path());
        } else {
            out << "Could not write " << ome.path() << ": " << ome.error() << std::endl;
            failed.push_back({ome.path(), ome.error()});
        }
    }
}

std::string recordingStatusText(size_t frames, const std::vector<WriteFailure> &failures)
{
    std::string text = framesReceivedText(frames);
    if (failures.empty())
        return text;
    text += " Not written: ";
    for (size_t i = 0; i < failures.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += fileNameOnly(failures[i].path);
    }
    text += " (" + failures.front().reason + ").";
    return text;
}

std::string keptFramesText(const std::vector<RecordingFiles::Kept> &kept, size_t frames)
{
    if (kept.empty())
        return std::string();
    std::string text = " Kept whole: ";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += fileNameOnly(kept[i].path) + " " + std::to_string(kept[i].frames) + " of " +
                std::to_string(frames) + " frames";
    }
    return text + ".";
}

} // namespace acq
