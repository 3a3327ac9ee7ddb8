// Sequence recordings by the engine, against the virtual camera through the
// real libusb: the files hold exactly what the camera streamed, a short
// stream gives its whole frames and says it is short, USB errors discard
// everything, a folder that cannot take the files or a recording too large
// for memory is refused before anything goes to the camera, and a file that
// cannot be written whole is reported as such.
#include "addressspacelimit.h"
#include "enginefixture.h"
#include "filesizelimit.h"
#include "streamfiles.h"

#include "recordingmemory.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>

namespace {

using streamfiles::expectedHeaders;
using streamfiles::expectedSequence;
using streamfiles::frameBytesOf;

bool hasText(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool allDigits(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// yyMMdd_hhmmsszzz
bool isTimeStamp(const std::string &name)
{
    return name.size() == 16 && allDigits(name.substr(0, 6)) && name[6] == '_' && allDigits(name.substr(7));
}

struct DepthCase {
    int bitsIndex;
    bool softRate;
    const char *kib; // amount received for two frames and the trailing word
};

class RecordingDepthTest : public EngineTest, public testing::WithParamInterface<DepthCase> {};

TEST_P(RecordingDepthTest, FilesHoldTheStreamedFramesAsTheOptionsSay)
{
    const DepthCase dc = GetParam();
    const uint32_t bits = 1u << dc.bitsIndex;
    const size_t headerWords = dc.softRate ? 2 : 1;
    varyingPixels();
    setRecording(dc.bitsIndex, dc.softRate, 2);
    form.frameDelay = 4321; // the wait cycles the camera reports

    for (const bool strip : {false, true}) {
        for (const bool pad : {false, true}) {
            SCOPED_TRACE(testing::Message() << "strip " << strip << ", pad " << pad);
            setFiles(true, strip, pad, true, true);
            const Ran r = record();

            ASSERT_EQ(r.lines.size(), 6u) << r.out;
            const std::string base = r.lines[0];
            ASSERT_EQ(base.substr(0, folder.size() + 1), folder + "/");
            EXPECT_TRUE(isTimeStamp(base.substr(folder.size() + 1))) << base;
            EXPECT_EQ(r.lines[1], std::string(dc.kib) + "k of memory bytes received");
            EXPECT_EQ(r.lines[2], "Wrote settings to " + base + "_settings.txt");
            EXPECT_EQ(r.lines[3], "2 frames received.");
            EXPECT_EQ(r.lines[4], "Wrote headers to " + base + "_headers.csv");
            EXPECT_EQ(r.lines[5], "Wrote sequence to " + base + "_sequence.bin");
            ASSERT_EQ(r.messages.size(), 1u);
            EXPECT_EQ(r.status(), "2 frames received.");

            // The camera really streamed two frames of this depth, and the trailing word.
            const virtualcamera::StreamRun run = fpga.state().runs.back();
            EXPECT_EQ(run.frames, 2u);
            EXPECT_EQ(run.bitDepth, bits);
            EXPECT_EQ(run.headerWords, headerWords);
            ASSERT_EQ(r.streamed.size(), 2 * frameBytesOf(bits, dc.softRate) + 4);

            const std::string sequence = fileBytes(base + "_sequence.bin");
            const size_t pixelBytes = pad && bits <= 4 ? 65536 : 8192 * bits;
            EXPECT_EQ(sequence.size(), 2 * ((strip ? 0 : 4 * headerWords) + pixelBytes));
            EXPECT_TRUE(sequence == expectedSequence(r.streamed, bits, dc.softRate, strip, pad));

            const std::string headers = fileBytes(base + "_headers.csv");
            EXPECT_EQ(headers, expectedHeaders(r.streamed, bits, dc.softRate));
            const std::string wait = dc.softRate ? ",4321" : "";
            EXPECT_EQ(headers, std::to_string(run.firstFrame) + wait + "\n" + std::to_string(run.firstFrame + 1) +
                                   wait + "\n");

            // The settings as they were for this recording.
            const std::string copy = fileBytes(base + "_settings.txt");
            EXPECT_TRUE(hasText(copy, "\nimaging " + std::to_string(dc.bitsIndex) + " 255 2 0 4321 0 \n")) << copy;
            EXPECT_TRUE(hasText(copy, std::string("\nreadout ") + (dc.softRate ? "1" : "0") + " 0 1 " +
                                           (strip ? "1 " : "0 ") + (pad ? "1 " : "0 ") + "1 1 flim "))
                << copy;
            EXPECT_TRUE(hasText(copy, "\nbasepath " + folder + "\n")) << copy;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, RecordingDepthTest,
                         testing::Values(DepthCase{0, false, "16.0117"}, DepthCase{0, true, "16.0195"},
                                         DepthCase{1, false, "32.0117"}, DepthCase{1, true, "32.0195"},
                                         DepthCase{2, false, "64.0117"}, DepthCase{2, true, "64.0195"},
                                         DepthCase{3, false, "128.012"}, DepthCase{3, true, "128.02"},
                                         DepthCase{4, false, "256.012"}, DepthCase{4, true, "256.02"}),
                         [](const testing::TestParamInfo<DepthCase> &info) {
                             return "Bits" + std::to_string(1 << info.param.bitsIndex) +
                                    (info.param.softRate ? "SoftRate" : "");
                         });

TEST_F(EngineTest, OptionsOffLeaveTheirFilesOut)
{
    setRecording(1, false, 1);
    // Strip and pad without the sequence file change nothing.
    setFiles(false, true, true, true, false);
    const Ran r = record();
    ASSERT_EQ(r.lines.size(), 4u) << r.out;
    const std::string base = r.lines[0];
    EXPECT_EQ(r.lines[2], "1 frames received.");
    EXPECT_EQ(r.lines[3], "Wrote headers to " + base + "_headers.csv");
    EXPECT_EQ(filesIn(folder), std::set<std::string>{base.substr(folder.size() + 1) + "_headers.csv"});
    EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(r.streamed, 2, false));
}

struct ShortCase {
    size_t deliveredBytes;
    size_t frames;
    const char *kib;
};

class ShortStreamTest : public EngineTest, public testing::WithParamInterface<ShortCase> {};

TEST_P(ShortStreamTest, OnlyWholeFramesReachTheFiles)
{
    const ShortCase sc = GetParam();
    varyingPixels();
    setRecording(3, false, 4);
    setFiles(true, false, false, true, true);
    // The camera goes silent part way; the receive's transfers time out.
    camera.device().limitInBytes(sc.deliveredBytes);
    const Ran r = record();
    camera.device().limitInBytes(std::nullopt);
    camera.device().clearIn();

    ASSERT_EQ(r.streamed.size(), sc.deliveredBytes);
    // Without a whole frame there is no sequence file or header table to
    // write: the settings copy says what was tried.
    ASSERT_EQ(r.lines.size(), sc.frames > 0 ? 6u : 4u) << r.out;
    const std::string base = r.lines[0];
    EXPECT_EQ(r.lines[1], std::string(sc.kib) + "k of memory bytes received");
    EXPECT_EQ(r.lines[2], "Wrote settings to " + base + "_settings.txt");
    EXPECT_EQ(r.lines[3], std::to_string(sc.frames) + " frames received.");
    if (sc.frames > 0) {
        EXPECT_EQ(r.lines[4], "Wrote headers to " + base + "_headers.csv");
        EXPECT_EQ(r.lines[5], "Wrote sequence to " + base + "_sequence.bin");
    } else {
        EXPECT_FALSE(fileExists(base + "_sequence.bin"));
        EXPECT_FALSE(fileExists(base + "_headers.csv"));
    }
    // The operator is told the recording is short, until the next message.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.status(), std::to_string(sc.frames) + " of 4 frames received (time-out).");
    EXPECT_EQ(r.messages.back().timeoutMs, 0);

    const std::string sequence = fileBytes(base + "_sequence.bin");
    EXPECT_EQ(sequence.size(), sc.frames * 65540);
    EXPECT_TRUE(sequence == r.streamed.substr(0, sc.frames * 65540));
    EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(r.streamed, 8, false));
    EXPECT_TRUE(fileExists(base + "_settings.txt"));
}

INSTANTIATE_TEST_SUITE_P(Cuts, ShortStreamTest,
                         testing::Values(
                             // The third frame three words short (the camera sends whole packets).
                             ShortCase{3 * 65540 - 12, 2, "192"},
                             // Not one whole frame: no empty files.
                             ShortCase{1024, 0, "1"}),
                         [](const testing::TestParamInfo<ShortCase> &info) {
                             return std::to_string(info.param.frames) + "WholeFrames";
                         });

TEST_F(EngineTest, UsbErrorsDiscardTheDataAndRecoverTheConnection)
{
    varyingPixels();
    setRecording(3, false, 2);
    setFiles(true, false, false, true, true);
    const uint32_t resetsBefore = fpga.state().resets;
    camera.device().setErrorCounters(0, 3, 0);

    const Ran r = record();
    ASSERT_EQ(r.lines.size(), 4u) << r.out;
    EXPECT_EQ(r.lines[1], "128.012k of memory bytes received");
    EXPECT_EQ(r.lines[2], "Problems with USB connection detected. Possible data corruption.");
    EXPECT_EQ(r.lines[3], "FPGA reset, data discarded. Check your USB cable.");
    EXPECT_EQ(r.status(), "Connection error. Please check cable and retry.");
    EXPECT_TRUE(filesIn(folder).empty());
    // The counters were read and cleared, and the FPGA was reset on the way
    // to a fresh connection.
    EXPECT_EQ(camera.device().errorCounters(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_GT(fpga.state().resets, resetsBefore);
    EXPECT_EQ(connects, (std::vector<bool>{true, true}));

    const Ran again = record();
    ASSERT_EQ(again.lines.size(), 6u) << again.out;
    const std::string base = again.lines[0];
    EXPECT_EQ(again.lines[3], "2 frames received.");
    EXPECT_EQ(again.status(), "2 frames received.");
    EXPECT_TRUE(fileBytes(base + "_sequence.bin") == again.streamed.substr(0, 2 * 65540));
    EXPECT_EQ(filesIn(folder).size(), 3u);
}

TEST_F(EngineTest, CounterRequestThatFailsCountsAsNoErrors)
{
    varyingPixels();
    setRecording(3, false, 2);
    setFiles(true, false, false, false, false);
    // The controller counted errors, but the request for its counters (the
    // recording's first control request) stalls: nothing is read, nothing
    // uninitialised is acted on.
    camera.device().setErrorCounters(7, 0, 0);
    camera.device().failControlRequests(1, EPIPE);
    const Ran r = record();
    EXPECT_TRUE(hasText(r.err, "Error in control transfer: ")) << r.err;
    ASSERT_EQ(r.lines.size(), 4u) << r.out;
    EXPECT_EQ(r.lines[2], "2 frames received.");
    EXPECT_TRUE(fileBytes(r.lines[0] + "_sequence.bin") == r.streamed.substr(0, 2 * 65540));
}

struct FolderCase {
    const char *name;
    const char *folder;  // under the test's directory
    bool fileInItsPlace; // a file of that name instead of a folder
};

void PrintTo(const FolderCase &c, std::ostream *out) { *out << c.name; }

class FolderRefusalTest : public EngineTest, public testing::WithParamInterface<FolderCase> {};

TEST_P(FolderRefusalTest, IsRefusedBeforeAnythingGoesToTheCamera)
{
    const FolderCase c = GetParam();
    setRecording(0, true, 3);
    setFiles(true, false, false, true, true);
    const std::string bad = dir.path() + "/" + c.folder;
    if (c.fileInItsPlace)
        std::ofstream(bad) << "not a folder";
    form.basePath = bad;
    const virtualcamera::FpgaState before = fpga.state();

    // Frames taken into a folder that cannot hold them would be lost.
    const Ran r = record();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(camera.device().wireLog().empty());
    EXPECT_EQ(fpga.state().runs.size(), before.runs.size());
    EXPECT_EQ(filesIn(folder), std::set<std::string>{});
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.status(), c.fileInItsPlace ? bad + " is not a folder. Nothing recorded."
                                           : "Folder " + bad + " does not exist (" + std::strerror(ENOENT) +
                                                 "). Nothing recorded.");
    EXPECT_EQ(r.messages.back().timeoutMs, 0);
    EXPECT_EQ(std::filesystem::is_directory(bad), false);

    // The next recording, into a folder that exists, is complete.
    form.basePath = folder;
    const Ran next = record();
    ASSERT_EQ(next.lines.size(), 6u) << next.out;
    EXPECT_TRUE(fileBytes(next.lines[0] + "_sequence.bin") == expectedSequence(next.streamed, 1, true, false, false));
    EXPECT_EQ(next.status(), "3 frames received.");
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderRefusalTest,
                         testing::Values(FolderCase{"Missing", "no-such-folder", false},
                                         FolderCase{"MissingParent", "no-such-folder/out", false},
                                         FolderCase{"FileInItsPlace", "a-file", true}),
                         [](const testing::TestParamInfo<FolderCase> &info) { return std::string(info.param.name); });

TEST_F(EngineTest, FileCutShortByAFullDiskIsReportedAsNotWritten)
{
    varyingPixels();
    setRecording(3, false, 2);
    setFiles(true, false, false, true, true);

    // The file-size limit stands in for a full disk: writes beyond it fail
    // with EFBIG, which the program must not take for success.
    Ran r;
    {
        FileSizeLimit full(70000);
        ASSERT_TRUE(full.applied);
        r = record();
    }

    ASSERT_EQ(r.lines.size(), 8u) << r.out;
    const std::string base = r.lines[0];
    const std::string name = base.substr(folder.size() + 1);
    EXPECT_EQ(r.lines[2], "Wrote settings to " + base + "_settings.txt");
    EXPECT_EQ(r.lines[3], "2 frames received.");
    EXPECT_EQ(r.lines[4], "Wrote headers to " + base + "_headers.csv");
    // The header table lists no frame the sequence file lacks.
    EXPECT_EQ(r.lines[5], base + "_headers.csv holds 1 of 2 frames.");
    EXPECT_EQ(r.lines[6], "Could not write " + base + "_sequence.bin: " + std::strerror(EFBIG));
    EXPECT_EQ(r.lines[7], base + "_sequence.bin holds 1 of 2 frames.");
    EXPECT_EQ(r.status(), "2 frames received. Not written: " + name + "_sequence.bin (" + std::strerror(EFBIG) +
                              "). Kept whole: " + name + "_headers.csv 1 of 2 frames, " + name +
                              "_sequence.bin 1 of 2 frames.");
    EXPECT_EQ(fileBytes(base + "_headers.csv"), expectedHeaders(r.streamed.substr(0, 65540), 8, false));
    EXPECT_EQ(r.messages.back().timeoutMs, 0);
    // What was written stays on disk, cut back to its whole frame.
    const std::string partial = fileBytes(base + "_sequence.bin");
    EXPECT_EQ(partial.size(), 65540u);
    EXPECT_TRUE(partial == r.streamed.substr(0, 65540));
}

struct MemoryCase {
    const char *name;
    int bitsIndex;
    bool softRate;
    int frames;
};

void PrintTo(const MemoryCase &c, std::ostream *out) { *out << c.name; }

class MemoryRefusalTest : public EngineTest, public testing::WithParamInterface<MemoryCase> {};

TEST_P(MemoryRefusalTest, IsRefusedBeforeAnythingGoesToTheCamera)
{
    const MemoryCase c = GetParam();
    setRecording(c.bitsIndex, c.softRate, c.frames);
    // The header table alone: the folder has room for it whatever the disk,
    // and its frames go to disk, at a rate said slow: memory and that rate
    // decide.
    setFiles(false, false, false, true, false);
    engine->setWriteRate(folder, 1000.0);
    const uint64_t frameWords = 2048u * (1u << c.bitsIndex) + (c.softRate ? 2 : 1);
    const uint64_t needed = 4 * (uint64_t(c.frames) * frameWords + 1);
    std::ostringstream neededMB;
    neededMB << std::fixed << std::setprecision(1) << needed / 1048576.0;
    const virtualcamera::FpgaState before = fpga.state();

    Ran r;
    {
        AddressSpaceLimit limit;
        ASSERT_TRUE(limit.applied);
        const auto available = acquisition::availableMemory();
        ASSERT_TRUE(available);
        EXPECT_LE(*available, AddressSpaceLimit::room);
        r = record();
    }
    EXPECT_EQ(r.out, "");
    // Not one request, command or transfer reached the camera.
    EXPECT_TRUE(camera.device().wireLog().empty());
    EXPECT_EQ(fpga.state().runs.size(), before.runs.size());
    EXPECT_TRUE(filesIn(folder).empty());

    const std::string message = r.status();
    const std::string head = "Not enough memory for this recording: " + neededMB.str() + " MB to record, ";
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    EXPECT_NE(message.find(" MB free, and the disk cannot keep up: the camera sends "), std::string::npos) << message;
    EXPECT_NE(message.find(folder + " takes 0.0 MB/s, so "), std::string::npos) << message;
    const std::string tail = " MB would wait in memory. Nothing recorded.";
    ASSERT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    // The free figure is what the process can really take, not the machine's.
    const double freeMB = std::stod(message.substr(head.size()));
    EXPECT_LE(freeMB, AddressSpaceLimit::room / 1048576.0) << message;

    // With the frame count lowered, the next recording goes ahead.
    form.frameCount = 1;
    setFiles(true, false, false, true, true);
    const Ran next = record();
    ASSERT_EQ(next.lines.size(), 6u) << next.out;
    EXPECT_EQ(next.lines[3], "1 frames received.");
    EXPECT_EQ(fileBytes(next.lines[0] + "_sequence.bin").size(), 4 * frameWords);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MemoryRefusalTest,
    testing::Values(
        // The form's largest count at the largest and the smallest frame.
        MemoryCase{"LargestCountAt16BitsSoftRate", 4, true, 1000000},
        MemoryCase{"LargestCountAt1Bit", 0, false, 1000000},
        // 4 × (32769 × 32769 + 1) bytes is 2^32 + 262152: wrapped to 32 bits,
        // a buffer of 256 KiB would be filled with 4 GiB.
        MemoryCase{"ByteCountPast32Bits", 4, false, 32769},
        // 131072 × 32769 + 1 words is 2^32 + 131073.
        MemoryCase{"WordCountPast32Bits", 4, false, 131072}),
    [](const testing::TestParamInfo<MemoryCase> &info) { return std::string(info.param.name); });

TEST_F(EngineTest, PreviewAfterARecordingReportsTheJumpOnce)
{
    form.uFrameCount = 1;
    // A fresh engine expects no particular number of its first frame.
    const Ran first = preview();
    EXPECT_EQ(first.err, "");
    ASSERT_EQ(first.previews.size(), 1u);
    EXPECT_EQ(preview().err, "");
    const uint32_t lastPreviewed = fpga.state().runs.back().firstFrame;

    setRecording(2, false, 3);
    setFiles(false, false, false, false, false);
    const Ran r = record();
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "3 frames received.");

    EXPECT_EQ(preview().err, "Unexpected frame number.\nGot: " + std::to_string(lastPreviewed + 4) +
                                 ", expected: " + std::to_string(lastPreviewed + 1) + "\n");
    EXPECT_EQ(preview().err, "");
}

} // namespace
