// What a recording or scan that goes wrong leaves behind, and what it says:
// data of an earlier recording never passes for a later one's, a short
// recording says it is short, a missing camera makes no empty files, a scan
// stops where it cannot go on, and a reply that never came is no phase step.
#include "enginefixture.h"

#include "flimplan.h"
#include "recordingfolder.h"
#include "recordingtexts.h"

#include <QObject>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using End = engine::RecordingReport::End;
using InFault = virtualcamera::VirtualDevice::InFault;

// 8 bits per pixel: one header word (the frame number), then the pixels.
constexpr size_t frameBytes = 4 + 65536;

std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t wordAt(const std::string &bytes, size_t offset)
{
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i)
        w = (w << 8) | uint8_t(bytes[offset + i]);
    return w;
}

class IntegrityTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        QObject::connect(engine.get(), &engine::Engine::recordingDone, &receiver,
                         [this](const engine::RecordingReport &r) { reports.push_back(r); });
        setRecording(3, false, 4);
        setFiles(true, false, false, true, true);
    }

    // The FPGA-reset vendor request (4, hold) since the wire log was cleared.
    bool fpgaWasReset()
    {
        for (const virtualcamera::WireEvent &event : camera.device().controlLog())
            if (event.setup.request == 4 && event.setup.value == 1)
                return true;
        return false;
    }

    // A recording's sequence file holds `frames` whole frames whose numbers run on by one.
    void expectConsecutiveFrames(const engine::RecordingReport &r, size_t frames)
    {
        const std::string sequence = fileBytes(r.baseName + "_sequence.bin");
        ASSERT_EQ(sequence.size(), frames * frameBytes) << r.baseName;
        for (size_t i = 1; i < frames; ++i)
            EXPECT_EQ(wordAt(sequence, i * frameBytes), wordAt(sequence, (i - 1) * frameBytes) + 1) << i;
    }

    std::vector<engine::RecordingReport> reports;
};

// The camera goes silent after one whole frame: the recording times out with
// the rest of its data still to come. That tail must not open the next
// recording.
TEST_F(IntegrityTest, AShortRecordingSaysSoAndLeavesNothingForTheNext)
{
    varyingPixels();
    camera.device().limitInBytes(frameBytes + 3 * virtualcamera::packetSize);
    const Ran shortRun = record();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].end, End::Short);
    EXPECT_EQ(reports[0].framesReceived, 1u);
    ASSERT_FALSE(shortRun.messages.empty());
    EXPECT_EQ(shortRun.status(), "1 of 4 frames received (time-out).");
    EXPECT_EQ(shortRun.messages.back().timeoutMs, 0) << "stays until the operator's next action";
    // The link was reset before anything else went to the camera.
    EXPECT_TRUE(fpgaWasReset());
    expectConsecutiveFrames(reports[0], 1);

    camera.device().limitInBytes(std::nullopt);
    const Ran next = record();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(next.status(), "4 frames received.");
    EXPECT_EQ(reports[1].end, End::Complete);
    EXPECT_TRUE(reports[1].frameNumberProblem.empty()) << reports[1].frameNumberProblem;
    expectConsecutiveFrames(reports[1], 4);
    // The replies the camera owed when it went silent were dropped by a reset
    // before this recording; its file is the camera's stream for it, to the
    // last frame (the stream ends with one trailing word).
    EXPECT_TRUE(fpgaWasReset());
    ASSERT_GE(next.streamed.size(), 4 * frameBytes + 4);
    EXPECT_TRUE(fileBytes(reports[1].baseName + "_sequence.bin") ==
                next.streamed.substr(next.streamed.size() - 4 * frameBytes - 4, 4 * frameBytes));
}

// Bytes that were waiting in the USB controller before the recording began
// put every frame out of place: all is written, the operator is told where
// the numbers break, and the next recording starts from a reset link.
TEST_F(IntegrityTest, FrameNumbersThatBreakAreReportedAndTheLinkIsReset)
{
    varyingPixels();
    camera.device().queueInWords({5, 6});
    const Ran broken = record();
    ASSERT_EQ(reports.size(), 1u);
    const engine::RecordingReport &r = reports[0];
    EXPECT_EQ(r.framesReceived, 4u);
    EXPECT_EQ(r.written.size(), 3u);
    const std::string sequence = fileBytes(r.baseName + "_sequence.bin");
    ASSERT_EQ(sequence.size(), 4 * frameBytes) << "nothing is thrown away";
    const std::string expectedBreak =
        "frame numbers jump after frame 1 (5, then " + std::to_string(wordAt(sequence, frameBytes)) + ")";
    EXPECT_EQ(r.frameNumberProblem.rfind(expectedBreak, 0), 0u) << r.frameNumberProblem;
    EXPECT_EQ(broken.status(), "4 frames received; " + r.frameNumberProblem + ".");
    EXPECT_EQ(broken.messages.back().timeoutMs, 0);
    EXPECT_TRUE(std::find(broken.errLines.begin(), broken.errLines.end(),
                          "Frame numbers: " + r.frameNumberProblem) != broken.errLines.end())
        << broken.err;
    EXPECT_TRUE(fpgaWasReset());

    const Ran next = record();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(next.status(), "4 frames received.");
    expectConsecutiveFrames(reports[1], 4);
}

// A link that fails before the first frame (a stall) or a camera that is not
// there makes no files: empty ones would pass for a recording.
TEST_F(IntegrityTest, NoFramesFromAFailedLinkAndNoCameraMakeNoFiles)
{
    camera.device().strikeDuringIn(InFault::Stall, 0, [](size_t burstBytes) { return burstBytes >= frameBytes; });
    const Ran stalled = record();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].end, End::LinkError);
    EXPECT_TRUE(reports[0].written.empty());
    EXPECT_EQ(stalled.status(), "0 of 4 frames received (link error). No file written.");
    EXPECT_TRUE(filesIn(folder).empty());

    // Unplugged: the first recording finds out on the wire, the next one
    // before it sends anything. Neither makes a file.
    camera.unplug();
    const Ran gone = record();
    EXPECT_EQ(gone.status(), std::string("0 of 4 frames received (link error). ") + acquisition::cameraNotConnectedText);
    EXPECT_EQ(reports.back().end, End::LinkError);
    const Ran absent = record();
    EXPECT_EQ(absent.status(), acquisition::cameraNotConnectedText);
    EXPECT_EQ(reports.back().end, End::Refused);
    EXPECT_TRUE(absent.commands.empty());
    EXPECT_TRUE(filesIn(folder).empty());

    // Back on the bus: the next recording opens the link and records in full.
    camera.plugIn();
    const Ran back = record();
    EXPECT_EQ(back.status(), "4 frames received.");
    EXPECT_EQ(filesIn(folder).size(), 3u);
}

TEST_F(IntegrityTest, WithNoWriteBoxTheRecordingRunsAndSaysNothingWasSaved)
{
    setFiles(false, false, false, false, false);
    const Ran r = record();
    EXPECT_EQ(r.status(), std::string("4 frames received. ") + acquisition::nothingSavedText);
    EXPECT_EQ(r.messages.back().timeoutMs, 0);
    EXPECT_EQ(r.streamed.size(), 4 * frameBytes + 4);
    EXPECT_TRUE(filesIn(folder).empty());
}

// A scan whose camera leaves the bus and stays away stops at the first step
// it cannot reach, and says which steps were written.
TEST_F(IntegrityTest, AScanWhoseCameraStaysAwayStopsThere)
{
    form.frameCount = 2;
    form.finePerCoarse = 8;
    form.stepSize = 1;
    form.totalSteps = 3;
    size_t runs = 0;
    camera.device().strikeDuringIn(InFault::Unplug, frameBytes + 3 * virtualcamera::packetSize,
                                   [&runs](size_t burstBytes) { return burstBytes >= 2 * frameBytes && runs++ == 1; });
    const Ran r = scan();
    ASSERT_EQ(reports.size(), 2u) << r.out;
    EXPECT_EQ(reports[0].end, End::Complete);
    EXPECT_EQ(reports[1].end, End::LinkError);
    EXPECT_EQ(reports[1].framesReceived, 1u);
    EXPECT_EQ(r.status(), acquisition::scanEndedText(2, 3, "camera not connected"));
    // Step 1 whole, step 2 with its one whole frame, nothing for step 3;
    // and the scan's manifest of the two.
    EXPECT_EQ(filesIn(folder).size(), 7u);
    EXPECT_EQ(filesIn(folder).count(std::filesystem::path(reports[0].baseName + "_flim.json").filename().string()),
              1u);
    camera.plugIn();
}

// In Classic mode the coarse shift does nothing: a scan reaching past the
// first coarse step would record the same phases again under new names.
TEST_F(IntegrityTest, AClassicScanStaysWithinOneCoarseStep)
{
    form.gateMode = settings::classicMode;
    form.frameCount = 1;
    form.finePerCoarse = 4;
    form.stepSize = 1;
    struct Case {
        int steps;
        bool runs;
    };
    for (const Case c : {Case{8, false}, Case{5, false}, Case{4, true}}) {
        form.totalSteps = c.steps;
        reports.clear();
        const Ran r = scan();
        if (c.runs) {
            EXPECT_EQ(reports.size(), 4u) << c.steps;
            continue;
        }
        EXPECT_EQ(r.status(), acquisition::flimClassicRangeText(4, 1, uint32_t(c.steps))) << c.steps;
        EXPECT_TRUE(r.commands.empty()) << c.steps;
        EXPECT_TRUE(reports.empty()) << c.steps;
    }
    EXPECT_EQ(acquisition::flimClassicRangeText(4, 1, 8),
              "In Classic mode a FLIM scan stays within one coarse step: 4 steps of 1 fine step fit (4 fine steps "
              "per coarse step), 8 asked. FLIM scan not started.");
}

// The reply to a phase step that never arrives: the phase is unknown, and a
// recording now could be taken at the last step's phase under this step's
// name. The scan stops there.
TEST_F(IntegrityTest, AScanStopsWhereAPhaseStepGoesUnanswered)
{
    form.frameCount = 1;
    form.finePerCoarse = 8;
    form.stepSize = 1;
    form.totalSteps = 3;
    // Replies of one word: the move down to the scan's start, then one move
    // per step. The third is step 2's.
    size_t oneWordReplies = 0;
    camera.device().strikeDuringIn(InFault::Silence, 0,
                                   [&](size_t burstBytes) { return burstBytes == 4 && ++oneWordReplies == 3; });
    const Ran r = scan();
    camera.device().resumeSending();
    EXPECT_EQ(r.status(), acquisition::scanEndedText(1, 3, "the camera did not answer the phase step"));
    EXPECT_TRUE(std::find(r.errLines.begin(), r.errLines.end(), "Get Status failed") != r.errLines.end()) << r.err;
    ASSERT_EQ(reports.size(), 1u);
    // Step 1's three files and the manifest of that one step.
    EXPECT_EQ(filesIn(folder).size(), 4u);
}

TEST(FolderChecks, RoomAndWhatTheFilesTake)
{
    TempDir dir;
    // 8 bits, one header word: a frame of the sequence file with and without
    // its header, the header table's lines, the settings copy.
    struct Case {
        bool sequence, strip, pad, headers, settingsCopy;
        uint64_t bytes;
    };
    const Case cases[] = {
        {true, false, false, false, false, 10 * 65540},
        {true, true, false, false, false, 10 * 65536},
        {false, false, false, true, false, 10 * 32},
        {false, false, false, false, true, 1024 + 7},
        {true, false, false, true, true, 10 * 65540 + 10 * 32 + 1024 + 7},
    };
    for (const Case &c : cases) {
        acquisition::RecordingOptions files;
        files.writeSequence = c.sequence;
        files.stripHeader = c.strip;
        files.padBytes = c.pad;
        files.writeHeader = c.headers;
        files.writeSettings = c.settingsCopy;
        // The OME-TIFF is counted on its own (omeTiffFileBytes).
        files.writeOmeTiff = true;
        EXPECT_EQ(acquisition::recordingFileBytes(10, 16385, files, 7), c.bytes);
    }

    EXPECT_EQ(acquisition::folderProblem(dir.path(), 1), std::nullopt);
    const std::optional<std::string> full = acquisition::folderProblem(dir.path(), uint64_t(1) << 62);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->rfind("Not enough room in " + dir.path() + ": 4398046511104.0 MB needed, ", 0), 0u) << *full;
    EXPECT_EQ(acquisition::folderProblem(dir.path() + "/none", 1),
              "Folder " + dir.path() + "/none does not exist (No such file or directory). Nothing recorded.");
    // Nothing of the checks stays behind in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
