// The files a recording leaves beside each other under its base name: the
// raw frame stream ("_sequence.bin"), the per-frame header table
// ("_headers.csv") and a copy of the settings ("_settings.txt").
//
// Use, after the data has arrived and the USB check has passed:
//   RecordingFiles files(baseName, options);
//   files.open(std::cout);                 // "Could not open ..." lines
//   files.writeSettings(text, std::cout);  // when the option is on
//   count = files.writeFrames(sequence);
//   ... report the count ...
//   files.close(std::cout);                // "Wrote ..." or "Could not write ..." lines
//   statusBar: recordingStatusText(count, files.notWritten())
#pragma once

#include "cameraframe.h"
#include "outputfile.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace acq {

struct RecordingOptions {
    bool writeSequence = false; // "Write image sequence"
    bool stripHeader = false;   // leave the header words out of the sequence file
    bool padBytes = false;      // 1, 2 and 4-bit pixels one byte each
    bool writeHeader = false;   // the header table
    bool writeSettings = false; // the settings copy
};

std::string sequenceFileName(const std::string &baseName);
std::string headersFileName(const std::string &baseName);
std::string settingsFileName(const std::string &baseName);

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

    void writeFrame(const CameraFrame &frame);
    // Writes every whole frame of the sequence; returns how many there were.
    size_t writeFrames(const FrameSequence &sequence);

    // Closes the header table, then the sequence file, and reports each:
    // "Wrote headers to " / "Wrote sequence to " only when everything
    // reached the file, "Could not write " with the reason otherwise.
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

    const RecordingOptions &options() const { return opts; }

private:
    void closeOne(OutputFile &file, const char *what, std::ostream &out);
    void notOpened(const OutputFile &file, std::ostream &out);

    std::string base;
    RecordingOptions opts;
    OutputFile sequence;
    OutputFile headers;
    std::vector<WriteFailure> failed;
    std::vector<WriteFailure> unopened;
    std::vector<std::string> whole;
};

// The operator's status-bar text after a recording: "%1 frames received."
// and, when files could not be written, which ones and why.
std::string recordingStatusText(size_t frames, const std::vector<WriteFailure> &failures);

} // namespace acq
