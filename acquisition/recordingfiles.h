// The files a recording leaves beside each other under its base name: the
// raw frame stream ("_sequence.bin"), the per-frame header table
// ("_headers.csv"), a copy of the settings ("_settings.txt") and the frames
// as one multi-page OME-TIFF (".ome.tif") for image and FLIM tools.
//
// Use, after the data has arrived and the USB check has passed:
//   RecordingFiles files(baseName, options);
//   files.open(std::cout);                 // "Could not open ..." lines
//   files.writeSettings(text, std::cout);  // when the option is on
//   count = files.writeFrames(sequence);  // the OME-TIFF from the whole sequence
//   ... report the count ...
//   files.close(std::cout);                // "Wrote ..." or "Could not write ..." lines
//   statusBar: recordingStatusText(count, files.notWritten())
#pragma once

#include "cameraframe.h"
#include "ometiff.h"
#include "outputfile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace acquisition {

struct RecordingOptions {
    bool writeSequence = false; // "Write image sequence"
    bool stripHeader = false;   // leave the header words out of the sequence file
    bool padBytes = false;      // 1, 2 and 4-bit pixels one byte each
    bool writeHeader = false;   // the header table
    bool writeSettings = false; // the settings copy
    bool writeOmeTiff = false;  // "Write OME-TIFF"
    // The settings the OME-TIFF carries as its map annotation
    // (settings::acquisitionValues).
    KeyValues acquisition;
};

std::string sequenceFileName(const std::string &baseName);
std::string headersFileName(const std::string &baseName);
std::string settingsFileName(const std::string &baseName);
std::string omeTiffFileName(const std::string &baseName);

// The OME description of a recording's frames: T = frames, 8-bit samples
// for 1 to 8 bits per pixel and 16-bit ones for 16, SignificantBits the bit
// depth; the acquisition values, each frame's number and, with soft frame
// rate, its wait-cycle count as map annotations keyed by the plane index.
OmeImage recordingOmeImage(const std::string &name, const FrameSequence &frames, const KeyValues &acquisition);

// Bytes the OME-XML of a recording of `frames` frames can take at most, with
// every frame's number (and wait-cycle count) at its longest.
uint64_t omeDescriptionRoom(uint64_t frames, uint32_t frameWords, const KeyValues &acquisition);

// The most a recording's OME-TIFF can take on disk, for the room check
// before the camera starts.
uint64_t omeTiffFileBytes(uint64_t frames, uint32_t frameWords);

// Map annotation namespaces of the OME-TIFFs.
extern const char *const omeAcquisitionNamespace;
extern const char *const omeFrameNumberNamespace;
extern const char *const omeWaitCycleNamespace;

// One line of the header table, without the line end: the frame number,
// then the header words before it (the wait-cycle count), in decimal.
std::string headerLine(const CameraFrame &frame);

// Bytes one frame takes in the sequence file with these options.
size_t sequenceRecordBytes(uint32_t frameWords, const RecordingOptions &options);

struct WriteFailure {
    std::string path;
    std::string reason;
};

class RecordingFiles {
public:
    RecordingFiles(std::string baseName, RecordingOptions options);

    // Opens the sequence and header files the options ask for. A file that
    // cannot be opened is reported on `out` and left out of this recording.
    void open(std::ostream &out);

    // Writes the settings copy when the option is on: "Wrote settings to "
    // after a complete write, "Could not open " or "Could not write " otherwise.
    void writeSettings(const std::string &text, std::ostream &out);

    // One frame to the sequence file and the header table; the OME-TIFF
    // describes the whole sequence up front, so only writeFrames fills it.
    void writeFrame(const CameraFrame &frame);
    // Writes every whole frame of the sequence; returns how many there were.
    // The sequence's buffer stays in place until close(): the OME-TIFF's
    // 8- and 16-bit planes go to the file from there.
    size_t writeFrames(const FrameSequence &sequence);

    // ---- Written while the frames arrive ------------------------------------
    //
    // beginStream() once before the first frame: the OME-TIFF is begun for
    // every frame asked, its description with room for all their numbers.
    void beginStream(uint64_t framesAsked, uint32_t frameWords);
    // A run of whole frames that follows the last: written to the sequence
    // file and the header table as writeFrames does, each plane to the
    // OME-TIFF, then everything staged goes to the operating system, the
    // sequence file before the header table: the table never lists a frame
    // the sequence file does not hold, and a file ends between frames.
    // Returns how many frames the run had.
    size_t appendFrames(const FrameSequence &frames);
    // After the last run, before close(): the OME-TIFF's description is
    // written again for the frames that came.
    void endStream();
    // Frames written by appendFrames so far.
    uint64_t streamedFrames() const { return streamed; }

    // Closes every file without a word and removes those this recording
    // made: data that must not pass for a recording (the USB controller saw
    // transfer errors, the link failed before a frame arrived).
    void removeFiles();

    // Closes the sequence file, the header table and the OME-TIFF, and
    // reports the header table, the sequence file and the OME-TIFF:
    // "Wrote headers to " / "Wrote sequence to " / "Wrote OME-TIFF to " only
    // when everything reached the file, "Could not write " with the reason
    // otherwise. A sequence file cut short (a full disk) is cut back to its
    // whole frames and the header table to the same frames, each said with
    // "<path> holds N of M frames."; an OME-TIFF that could not be finished
    // is removed ("Removed <path>: ..."). A recording without a whole frame
    // leaves no OME-TIFF: a TIFF needs at least one page.
    void close(std::ostream &out);

    // Files that failed while being written or closed, in the order reported.
    const std::vector<WriteFailure> &failures() const { return failed; }
    // Files that could not be opened, in the order reported.
    const std::vector<WriteFailure> &openFailures() const { return unopened; }
    // Every file asked for that did not reach the disk whole: those that
    // could not be opened, then those that failed while being written.
    std::vector<WriteFailure> notWritten() const;

    // Files that reached the disk whole, in the order reported.
    const std::vector<std::string> &written() const { return whole; }

    // A sequence or header file whose writing failed part way is cut back
    // to the whole frames it holds (the header table to no more than the
    // sequence file holds): no file ends in part of a frame. How many each
    // such file keeps, in the order reported.
    struct Kept {
        std::string path;
        size_t frames = 0;
    };
    const std::vector<Kept> &keptFrames() const { return kept; }

    // Whole frames the sequence file holds after close(): all written, or
    // those it was cut back to; none when there is no sequence file.
    std::optional<uint64_t> sequenceFramesOnDisk() const;

    // The options as asked; the files written may be fewer (open(),
    // dropFramelessFiles()).
    const RecordingOptions &options() const { return opts; }

    // A recording that got no whole frame leaves no file without one: the
    // sequence file, the header table and the OME-TIFF are closed and
    // removed (the settings copy stays, it says what was tried). Before
    // close().
    void dropFramelessFiles();

private:
    struct Closed {
        bool ok = false;   // everything written reached the file
        std::string error; // why not
        bool cut = false;  // cut back to `held` frames
        size_t frames = 0; // frames written to it
        size_t held = 0;   // whole frames it holds
    };
    // `recordBytes`: the length of each frame's record, 0 for a line a frame;
    // `frames`: how many were written; `limit`: the most frames it may keep.
    Closed closeOne(OutputFile &file, uint64_t recordBytes, size_t frames, size_t limit);
    void reportClosed(const OutputFile &file, const Closed &closed, const char *what, std::ostream &out);
    void notOpened(const OutputFile &file, std::ostream &out);
    void writeOme(const FrameSequence &frames);
    // One frame's line of the header table; one frame's record of the
    // sequence file, as the options lay it out.
    void writeHeaderLine(const CameraFrame &frame);
    void writeRecord(const CameraFrame &frame);
    // The frames to the sequence file and the header table, each as far as
    // it is being written (the OME-TIFF takes its planes apart).
    void writeSequenceAndHeaders(const FrameSequence &frames);

    std::string base;
    RecordingOptions opts;
    // The files this recording writes: those the options ask for, less
    // those that could not be opened or were dropped.
    struct Writing {
        bool sequence = false, headers = false, ome = false;
    };
    Writing writing;
    OutputFile sequence;
    OutputFile headers;
    OmeTiffFile ome;
    std::vector<WriteFailure> failed;
    std::vector<WriteFailure> unopened;
    std::vector<std::string> whole;
    std::vector<Kept> kept;
    size_t sequenceFrames = 0;
    uint64_t sequenceRecord = 0;
    size_t headerFrames = 0;
    uint64_t streamed = 0;
    // Of the frames written while they arrived, for the OME-TIFF's description.
    uint32_t streamFrameWords = 0;
    std::vector<uint32_t> frameNumbers;
    std::vector<uint32_t> waitCycles;
    std::unique_ptr<uint8_t[]> plane;
};

// " Kept whole: a 1 of 4 frames, b 0 of 4 frames." for files cut back, or
// nothing; names without their folder.
std::string keptFramesText(const std::vector<RecordingFiles::Kept> &kept, size_t frames);

// The operator's status-bar text after a recording: "%1 frames received."
// and, when files could not be written, which ones and why.
std::string recordingStatusText(size_t frames, const std::vector<WriteFailure> &failures);

} // namespace acquisition
