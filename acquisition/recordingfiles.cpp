/*
 * Turns camera frames into up to four files that share one base name: a sequence file, a header
 * table, an OME-TIFF and a settings text. After open(), writeFrames takes a recording held in
 * memory, whereas beginStream, appendFrames and endStream take it run by run. Both ways meet in
 * writeSequenceAndHeaders, while the TIFF gets its planes separately. The `writing` flags steer
 * the work: a file that fails to open is dropped and the others go on. close() settles what
 * reached the disk and fills `whole`, `failed` and `kept`, from which sequenceFramesOnDisk
 * answers.
 */
#include "recordingfiles.h"

#include "padbytes.h"
#include "recordingtexts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>

namespace acquisition {

namespace {

// Longest header line: two words of up to 10 digits, a comma and a line end.
constexpr size_t maxHeaderLine = 32;

// Puts the last header word first and the others after it in order: header words 5 and 117 give
// "117,5". No line end is added and no terminating null, so callers must use the returned length.
// Two words take at most 21 characters, which leaves room in maxHeaderLine for the '\n' of
// writeHeaderLine.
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

// sequenceRecordBytes makes the same choice from the frame's word count. The two must agree,
// because closeOne cuts a damaged sequence file at multiples of that record length.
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

// An upper bound worked out before any frame exists. Samples of more than 8 bits take two bytes,
// the others one, since packed pixels are unpacked for the TIFF. For 10000 frames the description
// is put at 16384 + 10000 × 70 = 716384 bytes.
uint64_t omeTiffFileBytes(uint64_t frames, uint32_t frameWords)
{
    const uint32_t bits = bitsPerPixelOf(frameWords);
    const size_t planeBytes = size_t(framePixels) * (bits > 8 ? 2 : 1);
    // The settings, and a frame number and a wait-cycle count per plane
    // (<M K="4294967295">4294967295</M> and its line end, 35 bytes each).
    const uint64_t description = 16384 + frames * 2 * 35;
    return classicTiffBound(frames, planeBytes, size_t(description));
}

namespace {

// The OME description of a recording's frames from their numbers and, with
// soft frame rate, their wait-cycle counts (empty without).
OmeImage omeImageOf(const std::string &name, uint32_t frameWords, const KeyValues &acquisition,
                    const std::vector<uint32_t> &numbers, const std::vector<uint32_t> &waits)
{
    OmeImage image;
    image.name = name;
    const uint32_t bits = bitsPerPixelOf(frameWords);
    image.type = bits > 8 ? OmePixelType::UInt16 : OmePixelType::UInt8;
    image.significantBits = bits;
    image.planes = uint32_t(numbers.size());
    // The acquisition map has to stay the first one: beginStream keeps just maps[0] when it
    // announces a stream whose frame numbers are not known yet.
    image.maps.push_back({omeAcquisitionNamespace, acquisition});
    // Pairs the plane's index, as text, with its value: numbers 117 and 118 become "0" → "117" and
    // "1" → "118".
    const auto map = [](const char *ns, const std::vector<uint32_t> &values) {
        OmeMap m{ns, {}};
        m.values.reserve(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            m.values.emplace_back(std::to_string(i), std::to_string(values[i]));
        return m;
    };
    image.maps.push_back(map(omeFrameNumberNamespace, numbers));
    if (!waits.empty())
        image.maps.push_back(map(omeWaitCycleNamespace, waits));
    return image;
}

} // namespace

// Measures the generated text instead of adding up tag lengths, so it follows changes in omeXml or
// omeImageOf. If one frame gave 3000 bytes and two gave 3100, 10000 frames would need 3000 + 9999
// × 100 + 1024 = 1003924. The 1024 bytes are spare room.
uint64_t omeDescriptionRoom(uint64_t frames, uint32_t frameWords, const KeyValues &acquisition)
{
    // The text of one and of two frames with the longest numbers there are;
    // every further frame adds what the second added.
    const std::string key = std::to_string(frames > 0 ? frames - 1 : 0);
    const auto text = [&](size_t n) {
        OmeImage image = omeImageOf("", frameWords, acquisition, std::vector<uint32_t>(n, UINT32_MAX),
                                    headerWordsOf(frameWords) >= 2 ? std::vector<uint32_t>(n, UINT32_MAX)
                                                                   : std::vector<uint32_t>());
        image.planes = uint32_t(std::min<uint64_t>(frames, UINT32_MAX));
        // The sample texts hold just planes 0 and 1, whose indexes are one digit long. Giving them
        // the highest index, "9999" for 10000 frames, makes the measured growth per frame cover
        // the longest key. The acquisition map keeps its real keys.
        for (OmeMap &map : image.maps)
            if (map.ns != omeAcquisitionNamespace)
                for (auto &kv : map.values)
                    kv.first = key;
        return uint64_t(omeXml(image, newUuid(), false).size());
    };
    const uint64_t one = text(1), two = text(2);
    return one + (frames > 1 ? (frames - 1) * (two - one) : 0) + 1024;
}

// Needs the finished sequence, as it reads the number of every frame. Frames without wait cycles
// add nothing to `waits`, and when it stays empty omeImageOf leaves that map out.
OmeImage recordingOmeImage(const std::string &name, const FrameSequence &frames, const KeyValues &acquisition)
{
    std::vector<uint32_t> numbers, waits;
    numbers.reserve(frames.count());
    for (size_t i = 0; i < frames.count(); ++i) {
        const CameraFrame frame = frames.frame(i);
        numbers.push_back(frame.frameNumber());
        if (frame.hasWaitCycles())
            waits.push_back(frame.waitCycles());
    }
    return omeImageOf(name, frames.frameWords(), acquisition, numbers, waits);
}

std::string headerLine(const CameraFrame &frame)
{
    char text[maxHeaderLine];
    return std::string(text, formatHeaderLine(frame, text));
}

// Length of one frame in the sequence file. A 4-bit frame with one header word takes 4 + 32768 =
// 32772 bytes packed, or 4 + 65536 = 65540 expanded; without its header it is 4 bytes shorter.
size_t sequenceRecordBytes(uint32_t frameWords, const RecordingOptions &options)
{
    const uint32_t bits = bitsPerPixelOf(frameWords);
    const size_t header = options.stripHeader ? 0 : size_t(4) * headerWordsOf(frameWords);
    const size_t pixels = options.padBytes && padBytesApply(bits) ? expandedFrameBytes
                                                                  : size_t(framePixels) * bits / 8;
    return header + pixels;
}

// `writing` is filled from `opts`, not from the parameter that has been moved from, so `opts` must
// be declared before it in the class. The flags start as what was asked for and are cleared later
// when a file drops out.
RecordingFiles::RecordingFiles(std::string baseName, RecordingOptions options)
    : base(std::move(baseName)), opts(std::move(options)),
      writing{opts.writeSequence, opts.writeHeader, opts.writeOmeTiff}
{
}

void RecordingFiles::notOpened(const OutputFile &file, std::ostream &out)
{
    out << "Could not open " << file.path() << std::endl;
    unopened.push_back({file.path(), file.error()});
}

// Each file is opened on its own, and a failure clears just that file's flag. The later steps test
// these flags rather than the options, so the recording goes on with the files that did open.
void RecordingFiles::open(std::ostream &out)
{
    if (writing.sequence && !sequence.open(sequenceFileName(base), OutputFile::Mode::Binary)) {
        notOpened(sequence, out);
        writing.sequence = false;
    }
    if (writing.headers && !headers.open(headersFileName(base), OutputFile::Mode::Text)) {
        notOpened(headers, out);
        writing.headers = false;
    }
    if (writing.ome && !ome.open(omeTiffFileName(base))) {
        out << "Could not open " << ome.path() << std::endl;
        unopened.push_back({ome.path(), ome.error()});
        writing.ome = false;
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
    // The result of the append is not looked at here; close() alone decides whether the settings
    // count as written.
    file.append(text.data(), text.size());
    if (file.close()) {
        out << "Wrote settings to " << name << std::endl;
        whole.push_back(name);
    } else {
        out << "Could not write " << name << ": " << file.error() << std::endl;
        failed.push_back({name, file.error()});
    }
}

// Formats straight into the file's buffer: the longest possible line is reserved, then just the
// length really used is committed. `headerFrames` counts lines handed over, not lines on disk;
// closeOne finds out the latter if something fails.
void RecordingFiles::writeHeaderLine(const CameraFrame &frame)
{
    char *line = reinterpret_cast<char *>(headers.reserve(maxHeaderLine));
    size_t length = formatHeaderLine(frame, line);
    line[length++] = '\n';
    headers.commit(length);
    ++headerFrames;
}

// Writes the header words, unless stripped, and then the pixels, either expanded directly into the
// file's buffer or as received. The record length is noted for closeOne, which relies on it being
// the same for the whole file.
void RecordingFiles::writeRecord(const CameraFrame &frame)
{
    if (!opts.stripHeader)
        sequence.append(frame.header(), size_t(4) * frame.headerWords());
    if (expands(frame, opts)) {
        uint8_t *pixels = sequence.reserve(expandedFrameBytes);
        expandPadBytes(frame.pixelBytes(), frame.bitsPerPixel(), pixels);
        sequence.commit(expandedFrameBytes);
    } else {
        sequence.append(frame.pixelBytes(), frame.pixelByteCount());
    }
    ++sequenceFrames;
    sequenceRecord = sequenceRecordBytes(frame.frameWords(), opts);
}

void RecordingFiles::writeFrame(const CameraFrame &frame)
{
    if (writing.headers)
        writeHeaderLine(frame);
    if (writing.sequence)
        writeRecord(frame);
}

void RecordingFiles::writeSequenceAndHeaders(const FrameSequence &frames)
{
    const size_t count = frames.count();
    // Frame 0 can speak for the whole run because a sequence has one frame size and so one bit
    // depth. Stripped headers or expanded pixels change the layout, and such frames have to be
    // written one at a time.
    const bool recordsAsReceived =
        writing.sequence && count > 0 && !opts.stripHeader && !expands(frames.frame(0), opts);
    if (!recordsAsReceived) {
        for (size_t i = 0; i < count; ++i)
            writeFrame(frames.frame(i));
        return;
    }
    // Records as received lie back to back in the recording buffer: the
    // sequence file is one run of the buffer, written straight from it.
    if (writing.headers)
        for (size_t i = 0; i < count; ++i)
            writeHeaderLine(frames.frame(i));
    sequence.append(frames.data(), count * frames.frameWords() * size_t(4));
    sequenceFrames += count;
    sequenceRecord = uint64_t(frames.frameWords()) * 4;
}

// For a recording that is complete in memory. The TIFF can be begun with its final description
// here, since the frame numbers are already known. The count returned is that of the frames handed
// in; write failures show up in close().
size_t RecordingFiles::writeFrames(const FrameSequence &frames)
{
    const size_t count = frames.count();
    if (count == 0)
        return 0;
    if (writing.ome)
        writeOme(frames);
    writeSequenceAndHeaders(frames);
    return count;
}

namespace {

// A frame's pixels as the OME-TIFF's plane wants them: 8- and 16-bit ones as
// they are (on a little-endian machine), packed ones one byte each. Returns
// the samples and whether they are the frame's own.
std::pair<const uint8_t *, bool> omePlane(const CameraFrame &frame, std::unique_ptr<uint8_t[]> &plane)
{
    const uint32_t bits = frame.bitsPerPixel();
    // Finds the machine's byte order: the first byte of a 16-bit 1 is 1 on a little-endian machine
    // and 0 on a big-endian one. Only in the second case must 16-bit samples have their bytes
    // swapped.
    uint16_t probe = 1;
    uint8_t low = 0;
    std::memcpy(&low, &probe, 1);
    const bool swap16 = bits == 16 && low == 0; // the camera's samples are little-endian
    const uint8_t *pixels = frame.pixelBytes();
    if (bits == 8 || (bits == 16 && !swap16))
        return {pixels, true};
    // Made at first need and used again for later frames, so its samples last only until the next
    // call. The `false` returned with it tells the caller that they do not lie in the frame. Two
    // bytes per pixel are enough for both swapped and unpacked samples.
    if (!plane)
        plane.reset(new uint8_t[size_t(framePixels) * 2]);
    if (bits == 16) {
        for (size_t k = 0; k < size_t(framePixels) * 2; k += 2) {
            plane[k] = pixels[k + 1];
            plane[k + 1] = pixels[k];
        }
    } else {
        unpackPixels(pixels, bits, plane.get());
    }
    return {plane.get(), false};
}

} // namespace

void RecordingFiles::writeOme(const FrameSequence &frames)
{
    const std::string name = fileNameOnly(base);
    if (!ome.begin(recordingOmeImage(name, frames, opts.acquisition)))
        return;
    for (size_t i = 0; i < frames.count(); ++i) {
        const auto [pixels, own] = omePlane(frames.frame(i), plane);
        if (!ome.writePlane(pixels, own))
            return;
    }
}

// Comes after open() and before the first appendFrames. The word count is stored ahead of the
// early return because endStream builds the final description from it.
void RecordingFiles::beginStream(uint64_t framesAsked, uint32_t frameWords)
{
    streamFrameWords = frameWords;
    if (!writing.ome || framesAsked == 0)
        return;
    // The description is written again at the end with the frame numbers
    // that came; its room is that of every frame asked with the longest
    // numbers there are.
    OmeImage announced = omeImageOf(fileNameOnly(base), frameWords, opts.acquisition, {}, {});
    announced.planes = uint32_t(framesAsked);
    announced.maps.resize(1);
    ome.begin(announced, OmeTiffFile::classicLimit, size_t(omeDescriptionRoom(framesAsked, frameWords, opts.acquisition)));
}

size_t RecordingFiles::appendFrames(const FrameSequence &frames)
{
    const size_t count = frames.count();
    for (size_t i = 0; i < count; ++i) {
        const CameraFrame frame = frames.frame(i);
        ++streamed;
        if (!writing.ome)
            continue;
        // Numbers are collected before the test for a failed TIFF, so the lists cover every frame
        // that came and not just those whose planes were written.
        frameNumbers.push_back(frame.frameNumber());
        if (frame.hasWaitCycles())
            waitCycles.push_back(frame.waitCycles());
        if (!ome.failed()) {
            const auto [pixels, own] = omePlane(frame, plane);
            (void)own;
            ome.writePlane(pixels, false);
        }
    }
    if (count == 0)
        return 0;
    // The OME-TIFF has had its planes above, one by one as they came.
    writeSequenceAndHeaders(frames);
    if (writing.sequence)
        sequence.flush();
    if (writing.headers)
        headers.flush();
    return count;
}

// Replaces the announced description with one built from the frames that came: if 412 of 10000
// arrived, it states 412 planes. It has to run after the last appendFrames and before close().
void RecordingFiles::endStream()
{
    if (writing.ome)
        ome.describe(omeImageOf(fileNameOnly(base), streamFrameWords, opts.acquisition, frameNumbers, waitCycles));
}

// The paths are gathered first because isOpen() is what tells which files were made, and it is
// asked before the files are closed. The settings file was closed when it was written, so its name
// comes from the option instead.
void RecordingFiles::removeFiles()
{
    std::vector<std::string> made;
    if (sequence.isOpen())
        made.push_back(sequence.path());
    if (headers.isOpen())
        made.push_back(headers.path());
    if (ome.isOpen())
        made.push_back(ome.path());
    if (opts.writeSettings)
        made.push_back(settingsFileName(base));
    sequence.close();
    headers.close();
    ome.close();
    for (const std::string &path : made)
        ::unlink(path.c_str());
    whole.clear();
}

namespace {

// Where a text file's last whole line ends, and how many lines it holds up
// to there, counting no more than `limit` lines; reads it through once.
std::pair<uint64_t, size_t> wholeLines(const std::string &path, size_t limit)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {0, 0};
    std::vector<char> piece(size_t(1) << 20);
    uint64_t offset = 0, end = 0;
    size_t lines = 0;
    // `offset` is the file position where the current piece starts and moves on only after the
    // piece is scanned, so `end` is right across pieces. "117\n118\n11" gives an end of 8 and 2
    // lines; the torn third line is not counted.
    for (size_t n; (n = std::fread(piece.data(), 1, piece.size(), f)) > 0; offset += n) {
        for (size_t i = 0; i < n; ++i) {
            if (piece[i] == '\n' && lines < limit) {
                ++lines;
                end = offset + i + 1;
            }
        }
    }
    std::fclose(f);
    return {end, lines};
}

} // namespace

// A `recordBytes` of 0 means the file is measured by lines instead of fixed records. A file that
// closed well is still cut when it has more frames than `limit`, and then stays ok with `cut` set.
RecordingFiles::Closed RecordingFiles::closeOne(OutputFile &file, uint64_t recordBytes, size_t frames, size_t limit)
{
    Closed c;
    c.ok = file.close();
    c.error = file.error();
    c.frames = frames;
    c.held = frames;
    if (c.ok && frames <= limit)
        return c;
    // What reached the disk stays, cut back to the end of its last whole
    // frame, and to no more frames than `limit`: a reader walking the file
    // by frames finds nothing torn, and no file lists a frame the sequence
    // file lacks. Records of the sequence file are all of one length; the
    // header table has a line a frame.
    c.cut = true;
    struct stat info {};
    // Only a regular file can be measured and shortened. For anything else no kept frames are
    // claimed.
    if (stat(file.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        c.cut = false;
        c.held = 0;
        return c;
    }
    const uint64_t size = uint64_t(info.st_size);
    uint64_t keep = 0;
    size_t held = 0;
    if (recordBytes > 0) {
        // The smallest of three bounds: whole records on disk, frames handed over and the limit.
        // With records of 32772 bytes, a file of 100000 bytes and 10 frames, 3 are held and the
        // file is cut to 98316 bytes.
        held = size_t(std::min<uint64_t>({size / recordBytes, frames, limit}));
        keep = uint64_t(held) * recordBytes;
    } else {
        std::tie(keep, held) = wholeLines(file.path(), std::min(frames, limit));
    }
    c.held = held;
    // When the file already ends on a whole frame there is nothing to cut, but `cut` stays set so
    // that the number held is still reported. A failed cut turns an otherwise good file into a
    // failed one.
    if (keep != size && ::truncate(file.path().c_str(), off_t(keep)) != 0) {
        c.cut = false;
        if (c.ok) {
            c.ok = false;
            c.error = std::strerror(errno);
        }
    }
    return c;
}

// Both parts can apply to one file: a header table shortened to match the sequence file was
// written without error and yet holds fewer frames than it was given.
void RecordingFiles::reportClosed(const OutputFile &file, const Closed &c, const char *what, std::ostream &out)
{
    if (c.ok) {
        out << "Wrote " << what << " to " << file.path() << std::endl;
        whole.push_back(file.path());
    } else {
        out << "Could not write " << file.path() << ": " << c.error << std::endl;
        failed.push_back({file.path(), c.error});
    }
    if (c.cut) {
        kept.push_back({file.path(), c.held});
        out << file.path() << " holds " << c.held << " of " << c.frames << " frames." << std::endl;
    }
}

// Looks in `kept` first, since a cut file holds fewer frames than `sequenceFrames` counts. The
// answer comes from what close() recorded, so it is of use only afterwards; none means the file is
// in neither list.
std::optional<uint64_t> RecordingFiles::sequenceFramesOnDisk() const
{
    const std::string path = sequenceFileName(base);
    for (const Kept &k : kept)
        if (k.path == path)
            return k.frames;
    if (std::find(whole.begin(), whole.end(), path) != whole.end())
        return sequenceFrames;
    return std::nullopt;
}

// Closes before unlinking and then resets the flags, so a later close() neither touches nor
// reports these files. The settings file is left where it is.
void RecordingFiles::dropFramelessFiles()
{
    for (OutputFile *file : {&sequence, &headers}) {
        if (file->isOpen()) {
            file->close();
            ::unlink(file->path().c_str());
        }
    }
    if (ome.isOpen()) {
        ome.close();
        ::unlink(ome.path().c_str());
    }
    writing = Writing{};
}

void RecordingFiles::close(std::ostream &out)
{
    // The sequence file first: the header table is cut to the frames it holds.
    Closed sequenceClosed, headersClosed;
    if (writing.sequence)
        sequenceClosed = closeOne(sequence, sequenceRecord, sequenceFrames, SIZE_MAX);
    // If the sequence file kept 411 of 412 frames, the table is cut to 411 lines. Without a
    // sequence file there is nothing to match, and SIZE_MAX sets no limit.
    if (writing.headers)
        headersClosed = closeOne(headers, 0, headerFrames, writing.sequence ? sequenceClosed.held : SIZE_MAX);
    if (writing.headers)
        reportClosed(headers, headersClosed, "headers", out);
    if (writing.sequence)
        reportClosed(sequence, sequenceClosed, "sequence", out);
    if (writing.ome) {
        if (ome.close()) {
            out << "Wrote OME-TIFF to " << ome.path() << std::endl;
            whole.push_back(ome.path());
        } else {
            out << "Could not write " << ome.path() << ": " << ome.error() << std::endl;
            failed.push_back({ome.path(), ome.error()});
            // A TIFF whose pages stop short of what its directories and its
            // description announce is no image a reader can trust; the
            // frames are in the sequence file when it was asked for.
            if (::unlink(ome.path().c_str()) == 0)
                out << "Removed " << ome.path() << ": it could not be finished." << std::endl;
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

// Begins with a space so that it can follow another sentence, and is empty when no file was cut: "
// Kept whole: a_sequence.bin 411 of 412 frames."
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

} // namespace acquisition
