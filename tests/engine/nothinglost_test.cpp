// Recordings that meet and disks that fill: two recordings that start in the
// same millisecond keep their own files, a disk that fills part way leaves
// files that agree with each other and a report that says what is on disk,
// and a recording without a frame leaves no empty files.
#include "enginefixture.h"

#include "basename.h"
#include "filesizelimit.h"

#include <QObject>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using End = engine::RecordingReport::End;

constexpr size_t frame8Bytes = 4 + 65536;
constexpr size_t frame16Bytes = 4 + 131072;

std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t lineCount(const std::string &text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

class NothingLostTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        QObject::connect(engine.get(), &engine::Engine::recordingDone, &receiver,
                         [this](const engine::RecordingReport &r) { reports.push_back(r); });
        varyingPixels();
    }

    // The header table of a sequence file with its frame numbers kept.
    static std::string headersOf(const std::string &sequence, size_t recordBytes)
    {
        std::string text;
        for (size_t at = 0; at + recordBytes <= sequence.size(); at += recordBytes) {
            uint32_t number = 0;
            for (int i = 3; i >= 0; --i)
                number = (number << 8) | uint8_t(sequence[at + size_t(i)]);
            text += std::to_string(number) + "\n";
        }
        return text;
    }

    std::vector<engine::RecordingReport> reports;
};

// With the clock stopped, every recording starts in the same millisecond: each
// gets a name of its own, whatever files it writes, and says it was renamed.
TEST_F(NothingLostTest, RecordingsInTheSameMillisecondKeepTheirOwnFiles)
{
    acquisition::LocalTime frozen;
    frozen.year = 2026;
    frozen.month = 12;
    frozen.day = 16;
    frozen.hour = 9;
    frozen.minute = 30;
    frozen.second = 5;
    frozen.millisecond = 42;
    engine->setClock([frozen] { return frozen; });
    const std::string first = acquisition::baseName(folder, frozen);

    struct Case {
        int bitsIndex;
        int frames;
        bool sequence, headers, settingsCopy;
        size_t recordBytes;
    };
    const std::vector<Case> cases = {
        {3, 4, true, true, true, frame8Bytes},     // 8 bits, every file
        {4, 3, true, true, true, frame16Bytes},    // 16 bits, every file
        {3, 2, false, true, false, frame8Bytes},   // only the header table
        {4, 2, true, false, false, frame16Bytes},  // only the sequence
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        setRecording(c.bitsIndex, false, c.frames);
        setFiles(c.sequence, false, false, c.headers, c.settingsCopy);
        const Ran r = record();
        ASSERT_EQ(reports.size(), i + 1);
        const engine::RecordingReport &report = reports.back();
        EXPECT_EQ(report.end, End::Complete) << i;
        const std::string expected = i == 0 ? first : first + "-" + std::to_string(i + 1);
        EXPECT_EQ(report.baseName, expected);
        EXPECT_EQ(report.nameTaken, i == 0 ? std::string() : first);
        if (i > 0) {
            EXPECT_NE(r.err.find("The name " + first + " is taken"), std::string::npos) << r.err;
        }
    }
    // Every recording's files are its own, as it wrote them.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const std::string base = reports[i].baseName;
        if (c.sequence) {
            EXPECT_EQ(fileBytes(base + "_sequence.bin").size(), size_t(c.frames) * c.recordBytes) << base;
        } else {
            EXPECT_FALSE(std::filesystem::exists(base + "_sequence.bin")) << base;
        }
        if (c.headers) {
            EXPECT_EQ(lineCount(fileBytes(base + "_headers.csv")), size_t(c.frames)) << base;
        }
        if (c.settingsCopy) {
            EXPECT_NE(fileBytes(base + "_settings.txt").find("imaging " + std::to_string(c.bitsIndex) + " "),
                      std::string::npos)
                << base;
        }
    }
}

// The disk fills while a streamed recording with every file on is written:
// the sequence file keeps its whole frames, the header table lists exactly
// those, the OME-TIFF that could not be finished is gone, and the report says
// so.
TEST_F(NothingLostTest, AFullDiskLeavesFilesThatAgree)
{
    constexpr int frames = 40;
    setRecording(3, false, frames);
    setFiles(true, false, false, true, true);
    form.writeOmeTiff = true;
    constexpr size_t limit = size_t(1) << 20;
    constexpr size_t held = limit / frame8Bytes;
    Ran r;
    {
        FileSizeLimit full(limit);
        ASSERT_TRUE(full.applied);
        r = record();
    }
    ASSERT_EQ(reports.size(), 1u);
    const engine::RecordingReport &report = reports[0];
    const std::string base = report.baseName;
    const std::string sequence = fileBytes(base + "_sequence.bin");
    ASSERT_EQ(sequence.size(), held * frame8Bytes);
    EXPECT_TRUE(sequence == r.streamed.substr(0, sequence.size()));
    EXPECT_EQ(fileBytes(base + "_headers.csv"), headersOf(sequence, frame8Bytes));
    EXPECT_FALSE(std::filesystem::exists(base + ".ome.tif"));

    // Each file not written, by its kind and its path.
    std::set<std::pair<engine::RecordingReport::FileKind, std::string>> notWritten;
    for (const engine::RecordingReport::NotWritten &n : report.notWritten)
        notWritten.insert({n.kind, n.path});
    EXPECT_EQ(notWritten.count({engine::RecordingReport::FileKind::Sequence, base + "_sequence.bin"}), 1u);
    EXPECT_EQ(notWritten.count({engine::RecordingReport::FileKind::OmeTiff, base + ".ome.tif"}), 1u);
    ASSERT_EQ(report.kept.size(), 2u);
    for (const engine::RecordingReport::KeptFile &k : report.kept)
        EXPECT_EQ(k.frames, held) << k.path;
    EXPECT_NE(r.out.find(base + "_headers.csv holds " + std::to_string(held) + " of " + std::to_string(frames) +
                         " frames."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Removed " + base + ".ome.tif"), std::string::npos) << r.out;
    EXPECT_NE(r.status().find("Not written"), std::string::npos) << r.status();
}

// The disk fills during a scan's first step: the scan stops there and says
// the step is not complete, and the manifest says what the step's sequence
// file holds.
TEST_F(NothingLostTest, AFullDiskEndsAScanWithAManifestOfWhatIsOnDisk)
{
    form.gateMode = 0;
    form.numPeriods = settings::maxPeriods(form.intFreq);
    form.gatePattern = 1;
    form = settled(form);
    constexpr int frames = 20;
    setRecording(3, false, frames);
    setFiles(true, false, false, true, true);
    form.finePerCoarse = 50;
    form.stepSize = 5;
    form.totalSteps = 3;
    constexpr size_t limit = size_t(1) << 20;
    constexpr size_t held = limit / frame8Bytes;
    Ran r;
    {
        FileSizeLimit full(limit);
        ASSERT_TRUE(full.applied);
        r = scan();
    }
    ASSERT_EQ(reports.size(), 1u);
    const std::string base = reports[0].baseName;
    EXPECT_EQ(fileBytes(base + "_sequence.bin").size(), held * frame8Bytes);
    EXPECT_EQ(lineCount(fileBytes(base + "_headers.csv")), held);
    EXPECT_EQ(r.status().rfind("FLIM scan stopped in step 1 of 3: ", 0), 0u) << r.status();
    EXPECT_EQ(r.status().find("complete"), std::string::npos) << r.status();

    const std::string manifest = fileBytes(base + "_flim.json");
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("\"frames\": " + std::to_string(frames)), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"framesWritten\": " + std::to_string(held)), std::string::npos) << manifest;
    const std::string sequenceName = std::filesystem::path(base + "_sequence.bin").filename().string();
    EXPECT_NE(manifest.find("\"" + sequenceName + "\""), std::string::npos) << manifest;
}

// The camera sends less than one frame: the recording says so and leaves no
// empty sequence file, header table or OME-TIFF; the settings copy stays.
TEST_F(NothingLostTest, ARecordingWithoutAFrameLeavesNoEmptyFiles)
{
    setRecording(3, false, 3);
    setFiles(true, false, false, true, true);
    form.writeOmeTiff = true;
    camera.device().limitInBytes(frame8Bytes / 2);
    const Ran r = record();
    ASSERT_EQ(reports.size(), 1u);
    const engine::RecordingReport &report = reports[0];
    EXPECT_EQ(report.framesReceived, 0u);
    EXPECT_EQ(filesIn(folder), std::set<std::string>{std::filesystem::path(report.baseName).filename().string() +
                                                     "_settings.txt"});
    EXPECT_TRUE(report.notWritten.empty());
}

} // namespace
