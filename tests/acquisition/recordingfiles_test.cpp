// The files of a recording: sequence, header table, settings copy and
// OME-TIFF, their bytes for every bit depth and option, whether the frames
// come whole or in runs, and what happens when they cannot be opened or
// written.
#include "outputfile.h"
#include "recordingfiles.h"
#include "filesizelimit.h"
#include "tempdir.h"
#include "testframes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

using acquisition::FrameSequence;
using acquisition::OutputFile;
using acquisition::RecordingFiles;
using acquisition::RecordingOptions;

namespace {

// Drives RecordingFiles through open, settings, frames and close in a temporary folder, then
// compares file bytes, log and failures with values worked out separately from the testframes
// pixels. The expected... helpers model each format, and writeRecording holds the usual order of
// calls. Frames arrive either in one writeFrames call or between beginStream and endStream.
// Failures are provoked with missing folders, a directory in a file's place, /dev/full and a
// file-size limit. The OutputFile tests cover the layer of staged writes, where an error may not
// surface until the close.
void appendWord(std::string &bytes, uint32_t word)
{
    // Lowest byte first, whatever the byte order of the machine running the test.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(char(word >> (8 * i)));
}

// What the sequence file must hold for frames 0..frames-1 of
// testframes::makeSequence, worked out from the pixel values themselves.
std::string expectedSequence(uint32_t bits, bool softRate, uint32_t frames, bool stripHeader,
                             bool padBytes)
{
    std::string bytes;
    for (uint32_t f = 0; f < frames; ++f) {
        // With soft rate the header is two words, wait cycles before frame number; without it, the
        // frame number alone. Swapping the two would still give the right file size but the wrong
        // bytes.
        if (!stripHeader) {
            if (softRate)
                appendWord(bytes, testframes::waitCyclesOf(f));
            appendWord(bytes, testframes::frameNumberOf(f));
        }
        const auto values = testframes::framePixelValues(f, bits);
        // Padding applies only below 8 bits, where several pixels share a byte. At 8 and 16 bits
        // the option changes nothing and the packed form is expected.
        if (padBytes && bits <= 4) {
            for (uint32_t v : values)
                bytes.push_back(char(v << (8 - bits)));
        } else {
            const auto packed = testframes::packPixels(values, bits);
            bytes.append(packed.begin(), packed.end());
        }
    }
    return bytes;
}

// Here the frame number comes first and the wait cycles second, the reverse of the order in the
// sequence file. Stripping headers from the sequence has no effect on this table.
std::string expectedHeaders(bool softRate, uint32_t frames)
{
    std::string text;
    for (uint32_t f = 0; f < frames; ++f) {
        text += std::to_string(testframes::frameNumberOf(f));
        if (softRate)
            text += "," + std::to_string(testframes::waitCyclesOf(f));
        text += "\n";
    }
    return text;
}

// writeOmeTiff keeps its default; the tests that use these options expect no OME-TIFF line in the
// log.
RecordingOptions allFiles(bool stripHeader, bool padBytes)
{
    RecordingOptions options;
    options.writeSequence = true;
    options.stripHeader = stripHeader;
    options.padBytes = padBytes;
    options.writeHeader = true;
    options.writeSettings = true;
    return options;
}

// Holds what a finished recording reported, copied out because the RecordingFiles object is gone
// when writeRecording returns.
struct Written {
    std::string log;
    size_t frames = 0;
    std::vector<acquisition::WriteFailure> failures;
};

// A recording's output from open to close, as the window drives it.
Written writeRecording(const std::string &base, const RecordingOptions &options,
                       const std::vector<uint32_t> &words, int64_t received, uint32_t frameWords,
                       const std::string &settings = "settings text\n")
{
    std::ostringstream log;
    RecordingFiles files(base, options);
    files.open(log);
    files.writeSettings(settings, log);
    Written written;
    written.frames = files.writeFrames(FrameSequence(words.data(), received, frameWords));
    files.close(log);
    written.log = log.str();
    // Failures are read after close, since staged data may not reach the disk before then and a
    // full device would otherwise go unnoticed.
    written.failures = files.failures();
    return written;
}

class RecordingFilesTest
    : public testing::TestWithParam<std::tuple<uint32_t, bool, bool, bool>> {};

TEST_P(RecordingFilesTest, FilesHoldTheWholeFramesAsTheOptionsSay)
{
    const auto [bits, softRate, stripHeader, padBytes] = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string base = dir.path() + "/240305_140709045";
    const uint32_t frameWords = acquisition::frameWordsFor(bits, softRate);
    // Three whole frames, then half a frame: the camera stopped early.
    const auto words = testframes::makeSequence(bits, softRate, 3, frameWords / 2);

    const Written w = writeRecording(base, allFiles(stripHeader, padBytes), words,
                                     int64_t(words.size()), frameWords);

    // Three and a half frames were received; the half frame counts nowhere, neither in the total
    // nor in a file.
    EXPECT_EQ(w.frames, 3u);
    EXPECT_TRUE(w.failures.empty());
    EXPECT_EQ(fileBytes(base + "_sequence.bin"),
              expectedSequence(bits, softRate, 3, stripHeader, padBytes));
    EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(softRate, 3));
    EXPECT_EQ(fileBytes(base + "_settings.txt"), "settings text\n");
    // The closing report runs settings, headers, sequence, whatever order the files were opened
    // in.
    EXPECT_EQ(w.log, "Wrote settings to " + base + "_settings.txt\n" +
                         "Wrote headers to " + base + "_headers.csv\n" +
                         "Wrote sequence to " + base + "_sequence.bin\n");
    // Ties sequenceRecordBytes to the file really written, so the size calculation cannot drift
    // away from the writer.
    EXPECT_EQ(std::filesystem::file_size(base + "_sequence.bin"),
              3 * acquisition::sequenceRecordBytes(frameWords, allFiles(stripHeader, padBytes)));
}

// Five depths with three switches give 5 × 2 × 2 × 2 = 40 combinations, including those where
// padding has no effect.
INSTANTIATE_TEST_SUITE_P(DepthsRatesAndOptions, RecordingFilesTest,
                         testing::Combine(testing::Values(1u, 2u, 4u, 8u, 16u), testing::Bool(),
                                          testing::Bool(), testing::Bool()));

TEST(RecordingFiles, RecordSizes)
{
    struct Case {
        uint32_t bits;
        bool softRate, stripHeader, padBytes;
        size_t bytes;
    };
    // Each size is header plus pixels for 65536 pixels. One bit packs into 8192 bytes and pads out
    // to 65536, 16 bits take 131072, and the header adds 4 bytes, or 8 with soft rate, unless it
    // is stripped.
    const Case cases[] = {
        {1, false, false, false, 4 + 8192},   {1, true, false, true, 8 + 65536},
        {2, false, true, true, 65536},        {4, true, true, false, 32768},
        {8, false, false, true, 4 + 65536},   {16, true, false, true, 8 + 131072},
        {16, false, true, false, 131072},
    };
    for (const Case &c : cases) {
        RecordingOptions options = allFiles(c.stripHeader, c.padBytes);
        EXPECT_EQ(acquisition::sequenceRecordBytes(acquisition::frameWordsFor(c.bits, c.softRate), options), c.bytes)
            << c.bits << " bits";
    }
}

// Recordings larger than the staging buffer, so that pieces are staged,
// flushed and written straight from the recording buffer.
TEST(RecordingFiles, LargeRecordingsAreWrittenWhole)
{
    struct Case {
        uint32_t bits;
        bool softRate, stripHeader, padBytes;
        uint32_t frames;
    };
    // The amounts are about 9.8, 8.5 and 9.2 million bytes. Each case takes a different route:
    // headers kept and pixels unchanged, pixels expanded, or headers skipped between pixel areas.
    const Case cases[] = {
        {8, false, false, false, 150}, // one run straight from the buffer
        {1, true, false, true, 130},   // expanded in place in the staging buffer
        {16, true, true, false, 70},   // pixel areas gathered
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string base = dir.path() + "/large";
        const uint32_t frameWords = acquisition::frameWordsFor(c.bits, c.softRate);
        // The single extra word starts a frame that was not completed, so it must not reach the
        // files.
        const auto words = testframes::makeSequence(c.bits, c.softRate, c.frames, 1);
        const Written w = writeRecording(base, allFiles(c.stripHeader, c.padBytes), words,
                                         int64_t(words.size()), frameWords);
        EXPECT_EQ(w.frames, c.frames);
        EXPECT_TRUE(w.failures.empty());
        // Compared as a plain truth value, so a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(fileBytes(base + "_sequence.bin") ==
                    expectedSequence(c.bits, c.softRate, c.frames, c.stripHeader, c.padBytes))
            << c.bits << " bits";
        EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(c.softRate, c.frames));
    }
}

TEST(RecordingFiles, NoWholeFrameLeavesEmptyFilesAndAllReports)
{
    TempDir dir;
    const std::string base = dir.path() + "/empty";
    const uint32_t frameWords = acquisition::frameWordsFor(4, false);
    const auto words = testframes::makeSequence(4, false, 1, 0);
    // The vector holds a complete frame, but received is one word short of it, so no frame may be
    // written.
    const Written w = writeRecording(base, allFiles(false, false), words, frameWords - 1, frameWords);
    EXPECT_EQ(w.frames, 0u);
    ASSERT_TRUE(fileExists(base + "_sequence.bin"));
    ASSERT_TRUE(fileExists(base + "_headers.csv"));
    EXPECT_EQ(std::filesystem::file_size(base + "_sequence.bin"), 0u);
    EXPECT_EQ(std::filesystem::file_size(base + "_headers.csv"), 0u);
    EXPECT_EQ(fileBytes(base + "_settings.txt"), "settings text\n");
    EXPECT_EQ(w.log, "Wrote settings to " + base + "_settings.txt\n" +
                         "Wrote headers to " + base + "_headers.csv\n" +
                         "Wrote sequence to " + base + "_sequence.bin\n");
    // Nothing received is not a write failure, so the status gives the count alone.
    EXPECT_EQ(acquisition::recordingStatusText(w.frames, w.failures), "0 frames received.");
}

TEST(RecordingFiles, OnlyTheChosenFilesAreWritten)
{
    struct Case {
        bool writeSequence, stripHeader, padBytes, writeHeader, writeSettings;
    };
    // In the first case strip and pad are set while no sequence is written; they must neither
    // create that file nor alter the header table.
    const Case cases[] = {
        {false, true, true, true, false},
        {false, false, false, false, true},
        {true, false, false, false, false},
        {false, false, false, false, false},
    };
    const uint32_t frameWords = acquisition::frameWordsFor(2, true);
    const auto words = testframes::makeSequence(2, true, 2, 1);
    for (const Case &c : cases) {
        TempDir dir;
        const std::string base = dir.path() + "/some";
        RecordingOptions options;
        options.writeSequence = c.writeSequence;
        options.stripHeader = c.stripHeader;
        options.padBytes = c.padBytes;
        options.writeHeader = c.writeHeader;
        options.writeSettings = c.writeSettings;
        const Written w = writeRecording(base, options, words, int64_t(words.size()), frameWords);
        // The count is of whole frames handed over, so it stays 2 even when no file is chosen at
        // all.
        EXPECT_EQ(w.frames, 2u);
        EXPECT_EQ(fileExists(base + "_sequence.bin"), c.writeSequence);
        EXPECT_EQ(fileExists(base + "_headers.csv"), c.writeHeader);
        EXPECT_EQ(fileExists(base + "_settings.txt"), c.writeSettings);
        if (c.writeSequence) {
            // The one case that writes a sequence has strip and pad off, which is why both are
            // fixed to false here.
            EXPECT_EQ(fileBytes(base + "_sequence.bin"), expectedSequence(2, true, 2, false, false));
        }
        if (c.writeHeader) {
            EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(true, 2));
        }
        std::string log;
        if (c.writeSettings)
            log += "Wrote settings to " + base + "_settings.txt\n";
        if (c.writeHeader)
            log += "Wrote headers to " + base + "_headers.csv\n";
        if (c.writeSequence)
            log += "Wrote sequence to " + base + "_sequence.bin\n";
        EXPECT_EQ(w.log, log);
    }
}

TEST(RecordingFiles, FolderThatDoesNotExistIsReportedAndTheRecordingGoesOn)
{
    TempDir dir;
    const std::string base = dir.path() + "/not-there/240305_140709045";
    const uint32_t frameWords = acquisition::frameWordsFor(8, false);
    const auto words = testframes::makeSequence(8, false, 2, 1);
    const Written w = writeRecording(base, allFiles(false, false), words, int64_t(words.size()), frameWords);
    EXPECT_EQ(w.frames, 2u);
    // Open failures are logged as sequence, headers, settings, unlike the closing report, which
    // starts with the settings. The missing folder is not created.
    EXPECT_EQ(w.log, "Could not open " + base + "_sequence.bin\n" +
                         "Could not open " + base + "_headers.csv\n" +
                         "Could not open " + base + "_settings.txt\n");
    // A file that could not be opened appears in the log only. failures() covers files that were
    // opened and then lost data, so the status text does not mention these.
    EXPECT_TRUE(w.failures.empty());
    EXPECT_EQ(acquisition::recordingStatusText(w.frames, w.failures), "2 frames received.");
}

TEST(RecordingFiles, OneFileThatCannotBeOpenedLeavesTheOthers)
{
    TempDir dir;
    const std::string base = dir.path() + "/rec";
    // A directory in the way of the header table.
    std::filesystem::create_directory(base + "_headers.csv");
    const uint32_t frameWords = acquisition::frameWordsFor(4, true);
    const auto words = testframes::makeSequence(4, true, 2, 1);
    const Written w = writeRecording(base, allFiles(true, true), words, int64_t(words.size()), frameWords);
    // The open failure comes first because it is logged at once; the lines for the two good files
    // follow at the close.
    EXPECT_EQ(w.log, "Could not open " + base + "_headers.csv\n" +
                         "Wrote settings to " + base + "_settings.txt\n" +
                         "Wrote sequence to " + base + "_sequence.bin\n");
    EXPECT_EQ(fileBytes(base + "_sequence.bin"), expectedSequence(4, true, 2, true, true));
}

// A full disk: every file of the recording leads to a device that takes no
// data. The files were opened, so their failure shows when the data is
// written or at the close; none of them may be reported as written.
TEST(RecordingFiles, FullDiskIsReportedAsNotWritten)
{
    TempDir dir;
    const std::string base = dir.path() + "/full";
    // Opening follows the link and succeeds, while writing to /dev/full gives ENOSPC. This relies
    // on RecordingFiles accepting names that exist already.
    for (const char *suffix : {"_sequence.bin", "_headers.csv", "_settings.txt"})
        std::filesystem::create_symlink("/dev/full", base + suffix);
    const uint32_t frameWords = acquisition::frameWordsFor(1, false);
    const auto words = testframes::makeSequence(1, false, 3, 1);
    const Written w = writeRecording(base, allFiles(false, true), words, int64_t(words.size()), frameWords);
    const std::string reason = std::strerror(ENOSPC);
    // All three frames count as received although none reached a file; the loss shows in the
    // failures.
    EXPECT_EQ(w.frames, 3u);
    EXPECT_EQ(w.log, "Could not write " + base + "_settings.txt: " + reason + "\n" +
                         "Could not write " + base + "_headers.csv: " + reason + "\n" +
                         "Could not write " + base + "_sequence.bin: " + reason + "\n");
    ASSERT_EQ(w.failures.size(), 3u);
    // The status names files without their folder, in the order of the closing report, and gives
    // the shared reason once.
    EXPECT_EQ(acquisition::recordingStatusText(w.frames, w.failures),
              "3 frames received. Not written: full_settings.txt, full_headers.csv, "
              "full_sequence.bin (" + reason + ").");
}

// The file-size limit stops the sequence file part way, as a disk that fills
// up during the write does: what was written stays, the file is reported as
// not written, and the small header table, written in full, is cut to the
// frames the sequence file holds: it never lists a frame the sequence lacks.
TEST(RecordingFiles, DiskFillingUpDuringTheSequenceIsReported)
{
    TempDir dir;
    const std::string base = dir.path() + "/filling";
    const uint32_t frameWords = acquisition::frameWordsFor(8, true);
    const auto words = testframes::makeSequence(8, true, 60, 1);
    // A record is 8 + 65536 = 65544 bytes and the limit 3145851, so 47 frames fit, 3080568 bytes,
    // and the 48th is cut off part way. The odd 123 bytes keep the limit off a round block size.
    const rlim_t limit = (rlim_t(3) << 20) + 123;

    RecordingOptions options = allFiles(false, false);
    options.writeSettings = false;
    Written w;
    {
        // The limit object lives only for the recording; the checks that follow run outside its
        // scope.
        FileSizeLimit full(limit);
        ASSERT_TRUE(full.applied);
        w = writeRecording(base, options, words, int64_t(words.size()), frameWords);
    }

    // The file is cut back to the whole frames that fit under the limit.
    const size_t record = size_t(frameWords) * 4;
    const size_t whole = size_t(limit) / record;
    EXPECT_EQ(w.frames, 60u);
    // The header line already names the 47 frames although the sequence is reported after it, so
    // how much of the sequence survived must be known before the header table is finished.
    EXPECT_EQ(w.log, "Wrote headers to " + base + "_headers.csv\n" + base + "_headers.csv holds " +
                         std::to_string(whole) + " of 60 frames.\n" + "Could not write " + base +
                         "_sequence.bin: " + std::strerror(EFBIG) + "\n" + base + "_sequence.bin holds " +
                         std::to_string(whole) + " of 60 frames.\n");
    // Cutting the header table to match is not a failure of that file; only the sequence is
    // listed.
    ASSERT_EQ(w.failures.size(), 1u);
    EXPECT_EQ(w.failures[0].path, base + "_sequence.bin");
    const std::string written = fileBytes(base + "_sequence.bin");
    const std::string expected = expectedSequence(8, true, 60, false, false);
    EXPECT_EQ(written.size(), whole * record);
    EXPECT_TRUE(written == expected.substr(0, written.size()));
    EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(true, whole));
}

// The planes of an OME-TIFF as libtiff reads them, one strip a page (not
// chopped into smaller strips: "c").
std::vector<std::string> omePlanes(const std::string &path)
{
    std::vector<std::string> planes;
    TIFF *t = TIFFOpen(path.c_str(), "rc");
    // A file that does not open yields no planes, which the caller's check of the plane count then
    // catches.
    if (!t)
        return planes;
    // TIFFOpen has already read the first directory, so the loop uses it before asking for the
    // next; testing first would skip plane 0.
    do {
        std::string plane(size_t(TIFFStripSize(t)), '\0');
        // A short or failed read is replaced by a text that matches no expected plane, so the
        // comparison fails instead of passing on leftover zeros.
        if (TIFFReadEncodedStrip(t, 0, plane.data(), tmsize_t(plane.size())) != tmsize_t(plane.size()))
            plane = "unreadable";
        planes.push_back(plane);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return planes;
}

// Frame f of testframes as the OME-TIFF's plane holds it: one byte a pixel
// up to 8 bits (the value itself), two little-endian bytes at 16.
std::string expectedPlane(uint32_t f, uint32_t bits)
{
    std::string plane;
    // Values are not shifted up here: at 2 bits, 3 is stored as 0x03, while the padded sequence
    // file holds 0xC0.
    for (uint32_t v : testframes::framePixelValues(f, bits)) {
        plane.push_back(char(v));
        if (bits == 16)
            plane.push_back(char(v >> 8));
    }
    return plane;
}

// A set makes the comparison independent of the order in which the directory lists its entries.
std::set<std::string> filesIn(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Every file option alone and together, through both ways the frames reach
// the files: the whole sequence at once (writeFrames) and runs while they
// arrive (appendFrames). Exactly the files asked for are made, each holding
// every frame once, and each is reported in its place.
TEST(RecordingFiles, EachOptionWritesExactlyItsFilesWholeOrStreamed)
{
    struct Case {
        const char *what;
        uint32_t bits;
        bool sequence, strip, pad, headers, settings, ome;
    };
    const Case cases[] = {
        {"nothing", 4, false, false, false, false, false, false},
        {"sequence as received", 4, true, false, false, false, false, false},
        {"sequence without headers", 4, true, true, false, false, false, false},
        {"sequence with pad bytes", 4, true, false, true, false, false, false},
        {"pad bytes that do not apply", 8, true, false, true, false, false, false},
        {"header table", 4, false, false, false, true, false, false},
        {"settings", 4, false, false, false, false, true, false},
        {"OME-TIFF", 4, false, false, false, false, false, true},
        {"sequence as received and header table", 4, true, false, false, true, false, false},
        {"stripped sequence and header table", 16, true, true, false, true, false, false},
        {"header table and OME-TIFF", 4, false, false, false, true, false, true},
        {"everything as received", 8, true, false, false, true, true, true},
        {"everything with pad bytes", 2, true, true, true, true, true, true},
    };
    // An odd count, so that streaming in twos ends with a run of a single frame.
    constexpr uint32_t frames = 5;
    for (const Case &c : cases) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (streamed ? ", streamed" : ", whole"));
            TempDir dir;
            const std::string base = dir.path() + "/rec";
            const uint32_t frameWords = acquisition::frameWordsFor(c.bits, true);
            // The extra word reaches only the whole path, which must drop it; the streamed runs
            // are cut to exact frames.
            const auto words = testframes::makeSequence(c.bits, true, frames, 1);
            RecordingOptions options;
            options.writeSequence = c.sequence;
            options.stripHeader = c.strip;
            options.padBytes = c.pad;
            options.writeHeader = c.headers;
            options.writeSettings = c.settings;
            options.writeOmeTiff = c.ome;

            std::ostringstream log;
            RecordingFiles files(base, options);
            files.open(log);
            files.writeSettings("settings text\n", log);
            size_t written = 0;
            if (streamed) {
                // The stream is told the total and the frame size before the first run, and
                // endStream comes before close.
                files.beginStream(frames, frameWords);
                // Runs of two frames, the last of one.
                for (uint32_t f = 0; f < frames; f += 2) {
                    const uint32_t run = std::min(2u, frames - f);
                    // Each call returns the frames of its own run, so 2 + 2 + 1 must add up to 5.
                    written += files.appendFrames(
                        FrameSequence(words.data() + size_t(f) * frameWords, int64_t(run) * frameWords, frameWords));
                }
                files.endStream();
                EXPECT_EQ(files.streamedFrames(), frames);
            } else {
                written = files.writeFrames(FrameSequence(words.data(), int64_t(words.size()), frameWords));
            }
            files.close(log);
            EXPECT_EQ(written, frames);

            std::set<std::string> made;
            std::string lines;
            std::vector<std::string> whole;
            // Collects the folder contents, the log and the list from written() together, so the
            // calls below must stand in the order of the closing report.
            const auto expect = [&](bool on, const std::string &suffix, const char *what) {
                if (!on)
                    return;
                made.insert("rec" + suffix);
                lines += std::string("Wrote ") + what + " to " + base + suffix + "\n";
                whole.push_back(base + suffix);
            };
            expect(c.settings, "_settings.txt", "settings");
            expect(c.headers, "_headers.csv", "headers");
            expect(c.sequence, "_sequence.bin", "sequence");
            expect(c.ome, ".ome.tif", "OME-TIFF");
            // Comparing the whole folder also catches a stray or temporary file that no option
            // asked for.
            EXPECT_EQ(filesIn(dir.path()), made);
            EXPECT_EQ(log.str(), lines);
            EXPECT_EQ(files.written(), whole);
            EXPECT_TRUE(files.notWritten().empty());
            // Without a sequence file the answer is no value rather than 0, which would mean a
            // file holding no frames.
            EXPECT_EQ(files.sequenceFramesOnDisk(), c.sequence ? std::optional<uint64_t>(frames) : std::nullopt);

            if (c.sequence) {
                EXPECT_TRUE(fileBytes(base + "_sequence.bin") == expectedSequence(c.bits, true, frames, c.strip, c.pad));
            }
            if (c.headers) {
                EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(true, frames));
            }
            if (c.settings) {
                EXPECT_EQ(fileBytes(base + "_settings.txt"), "settings text\n");
            }
            if (c.ome) {
                const std::vector<std::string> planes = omePlanes(base + ".ome.tif");
                EXPECT_EQ(planes.size(), frames);
                // The size check above does not stop the test, so the loop is bounded by the
                // planes really read.
                for (uint32_t f = 0; f < std::min<size_t>(planes.size(), frames); ++f)
                    EXPECT_TRUE(planes[f] == expectedPlane(f, c.bits)) << "plane " << f;
            }
        }
    }
}

TEST(OutputFile, PiecesOfEverySizeArriveInOrder)
{
    TempDir dir;
    const std::string path = dir.path() + "/pieces.bin";
    const size_t staging = OutputFile::stagingBytes;
    // The sizes meet the staging limit from several sides: 1 and staging - 1 fill it exactly, 2
    // starts afresh, 3 × staging + 5 exceeds it on its own, and 0 must change nothing.
    const size_t sizes[] = {1, staging - 1, 2, staging, 0, 3 * staging + 5, 17, staging - 17, 9};
    std::string all;
    for (size_t size : sizes)
        for (size_t i = 0; i < size; ++i)
            all.push_back(char(all.size() * 131 + (all.size() >> 12)));
    OutputFile file;
    ASSERT_TRUE(file.open(path, OutputFile::Mode::Binary));
    size_t at = 0;
    for (size_t size : sizes) {
        file.append(all.data() + at, size);
        at += size;
    }
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.failed());
    EXPECT_TRUE(fileBytes(path) == all);
}

TEST(OutputFile, SmallWriteToAFullDeviceFailsAtTheClose)
{
    OutputFile file;
    ASSERT_TRUE(file.open("/dev/full", OutputFile::Mode::Text));
    file.append("1234\n", 5);
    // Five bytes merely wait in the staging buffer, so the append shows no error and the device
    // refuses them when close flushes. The reason must remain readable after that.
    EXPECT_FALSE(file.close());
    EXPECT_EQ(file.error(), std::strerror(ENOSPC));
}

TEST(OutputFile, OpenFailsWhereNoFileCanBe)
{
    TempDir dir;
    OutputFile file;
    // A missing parent folder and a path that is itself a directory must both be refused, and
    // neither attempt may leave the object marked open.
    EXPECT_FALSE(file.open(dir.path() + "/missing/x.bin", OutputFile::Mode::Binary));
    EXPECT_FALSE(file.open(dir.path(), OutputFile::Mode::Binary));
    EXPECT_FALSE(file.isOpen());
}

} // namespace

namespace {

TEST(OutputFile, BytesProducedInPlaceArriveInOrder)
{
    TempDir dir;
    const std::string path = dir.path() + "/produced.bin";
    OutputFile file;
    ASSERT_TRUE(file.open(path, OutputFile::Mode::Binary));
    std::string all;
    // 70 pieces of 65536 bytes: the staging buffer fills and is written more than once.
    for (int piece = 0; piece < 70; ++piece) {
        // The pointer is asked for again for each piece, since the staging buffer may have been
        // flushed and its free space moved. commit then tells how many of the reserved bytes
        // count.
        uint8_t *room = file.reserve(65536);
        for (size_t i = 0; i < 65536; ++i)
            room[i] = uint8_t(piece * 3 + i);
        file.commit(65536);
        // The single byte mixes append with reserve and shifts each later piece, so the pieces do
        // not line up with the staging buffer: 70 × 65537 bytes in all.
        file.append("|", 1);
        for (size_t i = 0; i < 65536; ++i)
            all.push_back(char(uint8_t(piece * 3 + i)));
        all.push_back('|');
    }
    EXPECT_TRUE(file.close());
    EXPECT_TRUE(fileBytes(path) == all);
}

TEST(OutputFile, NothingIsKeptForAFileThatIsNotOpen)
{
    OutputFile file;
    // Even without an open file, reserve must return memory that can be written to, so a producer
    // can run unchanged when its file could not be opened.
    uint8_t *room = file.reserve(100);
    ASSERT_NE(room, nullptr);
    std::memset(room, 1, 100);
    file.commit(100);
    file.append("abc", 3);
    // Discarded bytes are not an error, so close reports success for a file that was not opened.
    EXPECT_TRUE(file.close());
}

} // namespace
