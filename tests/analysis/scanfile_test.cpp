// Scans written by the program's own writers (each step's recording files,
// the scan's manifest and gate stack) read back by the analysis: every bit
// depth and file option of the raw files, the stack, and what it says when
// the files are not there or not what the manifest says.
#include "acquisitionvalues.h"
#include "flimplan.h"
#include "flimscanfiles.h"
#include "recordingfiles.h"
#include "scanfile.h"
#include "settingsfile.h"
#include "tempdir.h"
#include "testframes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

namespace {

// With a stepSize of 3 and 4 fine positions to a coarse shift, neighbouring steps lie 1250 × 3 / 4
// = 937.5 ps apart, so the expected delays are not whole picoseconds.
constexpr uint32_t finePerCoarse = 4;
constexpr uint32_t stepSize = 3;
constexpr uint32_t steps = 4;
// Exposures count micro-frames, not frames: with 37 in each frame, steps 0, 1 and 3 come to 37, 74
// and 148, and no two planes share a figure that could hide a mix-up.
constexpr int microFrames = 37;
// Step k takes k + 1 frames, so that every step's sums differ; step 2 none.
uint32_t framesOf(uint32_t k) { return k == 2 ? 0 : k + 1; }

// One way of writing a scan. The tables fill it by position, so the order of the flags matters:
// three of them (softRate, strip, pad) shape the sequence files, settingsCopy adds a settings file
// to each recording, and stack adds the gate stack.
struct FilesCase {
    const char *name;
    int bitsIndex; // 0..4: 1, 2, 4, 8, 16 bits
    bool softRate, strip, pad, settingsCopy, stack;
};

std::ostream &operator<<(std::ostream &out, const FilesCase &c) { return out << c.name; }

// Writes a small scan of four steps into the test's own folder and knows what reading it back must
// give. The tests below call writeScan, damage the files or the manifest where their case asks for
// it, load the scan, and hand the stack to expectScan.
class ScanWriter : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so nothing is written to paths
    // that begin at the root when there is no temporary folder.
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    // The manifest's settings and each step's settings copy both come from this form, so the two
    // agree until a test changes one of them.
    settings::Settings formOf(const FilesCase &c) const
    {
        settings::Settings form;
        // This is an index, not a frequency; expectScan relies on it giving a period of 50000 ps.
        form.intFreq = 0; // 20 MHz
        form.bitsPerPixel = c.bitsIndex;
        form.softRate = c.softRate;
        form.stripHeader = c.strip;
        form.padBytes = c.pad;
        form.uFrameCount = microFrames;
        form.finePerCoarse = int(finePerCoarse);
        form.stepSize = int(stepSize);
        form.totalSteps = int(steps);
        return form;
    }

    // Writes the scan as the engine does; returns the manifest's path.
    std::string writeScan(const FilesCase &c)
    {
        const settings::Settings form = formOf(c);
        // The form holds the index, while the frame helpers take the depth itself: index 4 gives
        // 16 bits.
        const uint32_t bits = settings::bitsPerPixel(c.bitsIndex);
        acquisition::FlimScanSetup setup;
        setup.finePerCoarse = finePerCoarse;
        setup.stepSize = stepSize;
        setup.totalSteps = steps;
        setup.writeStack = c.stack;
        setup.settings = settings::acquisitionValues(form, settings::GatePlacement{});
        acquisition::FlimScanFiles scan(setup);
        std::ostringstream log;
        for (uint32_t k = 0; k < steps; ++k) {
            const acquisition::FlimStep step = acquisition::flimStep(finePerCoarse, stepSize, k);
            // The names scan0 to scan3 are fixed, because the cases below delete, cut and rewrite
            // these files by name.
            const std::string base = dir.path() + "/scan" + std::to_string(k);
            // For step 2 this asks for no frames, so frames.count() is 0 below and the step writes
            // no recording.
            const std::vector<uint32_t> words = testframes::makeSequence(bits, c.softRate, framesOf(k), 1);
            const acquisition::FrameSequence frames(words.data(), int64_t(words.size()),
                                            acquisition::frameWordsFor(bits, c.softRate));
            // What the manifest will say about the step. It is filled in whether or not the step
            // has frames; only its list of files depends on that.
            acquisition::FlimStepFiles f;
            f.step = k;
            f.coarseShift = step.coarseShift;
            f.finePosition = step.target;
            f.framesAsked = framesOf(k);
            f.baseName = base;
            if (frames.count() > 0) {
                acquisition::RecordingOptions options;
                options.writeSequence = true;
                options.stripHeader = c.strip;
                options.padBytes = c.pad;
                options.writeSettings = c.settingsCopy;
                acquisition::RecordingFiles files(base, options);
                // The order counts: the recording is opened first, then takes its settings text
                // and its frames, and is closed before the names of its files are asked for and
                // before any test cuts them.
                files.open(log);
                files.writeSettings(settings::scanStepSettingsText(form, k, step.coarseShift, step.target), log);
                files.writeFrames(frames);
                files.close(log);
                // These names become the step's "files" list in the manifest, which
                // withoutSequenceFile and several damage cases edit.
                f.files = files.written();
            }
            // Step 2 is added too, with an empty file list, so the manifest lists four steps
            // although only three have recordings; stepsWithoutFrames is checked against this.
            scan.addStep(f, frames);
        }
        // Comes after the last step, since it completes the scan's own files. The check below is
        // an EXPECT because an ASSERT cannot be used in a function that returns a value; a failed
        // write is reported and the test goes on.
        scan.finish(log);
        EXPECT_TRUE(scan.failures().empty()) << log.str();
        // The manifest is named after the first step's recording: scan0 gives scan0_flim.json, the
        // name the broken cases use.
        return acquisition::flimManifestFileName(dir.path() + "/scan0");
    }

    // What the stack must hold: planes by increasing delay, i.e. from the
    // last step with frames back to the first; only the steps of `leftOut`
    // are missing.
    void expectScan(const analysis::GateStack &stack, const FilesCase &c, const std::set<uint32_t> &leftOut = {})
    {
        // The expected values are worked out here from the step numbers and the test frames, not
        // read from the scan's files, so an error shared by writer and reader still shows.
        const uint32_t bits = settings::bitsPerPixel(c.bitsIndex);
        std::vector<uint32_t> withFrames;
        // The test k-- > 0 counts an unsigned number down without wrapping: k takes 3, 2, 1, 0.
        // Step 2 has no frames, so a whole scan gives {3, 1, 0}, and leaving out step 3 gives {1,
        // 0}.
        for (uint32_t k = steps; k-- > 0;)
            if (framesOf(k) > 0 && leftOut.count(k) == 0)
                withFrames.push_back(k);
        // Fatal, because the loop below indexes the stack's planes by the length of withFrames.
        ASSERT_EQ(stack.planes(), withFrames.size());
        EXPECT_EQ(stack.periodPs, 50000.0);
        // The double comes first, so the division by 4 keeps its fraction: 937.5 ps.
        const double stepPs = 1250.0 * stepSize / finePerCoarse;
        for (size_t plane = 0; plane < withFrames.size(); ++plane) {
            const uint32_t k = withFrames[plane];
            // Delays count back from the scan's last step, whether or not it was read: step 3 lies
            // at 0, step 1 at 1875 and step 0 at 2812.5 ps. With step 3 left out the first plane
            // stays at 1875; the delays are not shifted to begin at 0.
            EXPECT_DOUBLE_EQ(stack.delayPs[plane], double(steps - 1 - k) * stepPs) << c.name << " plane " << plane;
            EXPECT_EQ(stack.exposures[plane], double(microFrames) * framesOf(k)) << c.name << " plane " << plane;
            std::vector<uint32_t> sums(analysis::imagePixels, 0);
            for (uint32_t f = 0; f < framesOf(k); ++f) {
                // The frame number starts again at 0 in each step, so step 0 holds frame 0 alone
                // and step 3 the sum of frames 0 to 3. A plane given the wrong step's frames
                // therefore has different sums.
                const std::vector<uint32_t> values = testframes::framePixelValues(f, bits);
                for (size_t p = 0; p < sums.size(); ++p)
                    sums[p] += values[p];
            }
            // Compared as whole vectors inside EXPECT_TRUE, so that a mismatch prints one sentence
            // naming the plane and the step rather than pixel values.
            const std::vector<uint32_t> got(stack.plane(plane), stack.plane(plane) + analysis::imagePixels);
            EXPECT_TRUE(got == sums) << c.name << ": plane " << plane << " does not hold step " << k << "'s sums";
        }
    }

    TempDir dir;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time, beside the one that ScanWriter already has.
class ScanFileTest : public ScanWriter, public testing::WithParamInterface<FilesCase> {};

TEST_P(ScanFileTest, ReadsWhatTheScanWrote)
{
    const FilesCase &c = GetParam();
    const std::string manifest = writeScan(c);
    std::string error;
    // No source is named here, so the loader chooses; readFrom below shows that it takes the stack
    // when the scan has one and the raw files otherwise.
    const std::optional<analysis::LoadedScan> scan = analysis::loadScan(manifest, error);
    ASSERT_TRUE(scan) << error;
    // Three steps, not four: the step without frames has no raw file and is counted in
    // stepsWithoutFrames instead.
    EXPECT_EQ(scan->readFrom, c.stack ? "gate stack scan0_flim.ome.tif" : "raw files of 3 steps");
    EXPECT_EQ(scan->stepsWithoutFrames, 1u);
    EXPECT_EQ(scan->finePerCoarse, finePerCoarse);
    // Settings are handed out as text, so the number is compared in its written form, "37".
    EXPECT_EQ(analysis::settingOf(*scan, "microFrames"), std::to_string(microFrames));
    expectScan(scan->stack, c);

    // The raw files alone give the same.
    const std::optional<analysis::LoadedScan> raw = analysis::loadScan(manifest, error, analysis::ScanSource::RawFiles);
    // For the two cases with a stack this is the only check of their raw files, as the first load
    // read the stack. Both sources must meet the same expectations, so they also agree with each
    // other.
    ASSERT_TRUE(raw) << error;
    expectScan(raw->stack, c);
}

// After the name and the bit index come softRate, strip, pad, settingsCopy and stack. Each of the
// five depths is read once from raw files alone; two further cases write a stack. Three cases
// write no settings copies.
const FilesCase filesCases[] = {
    {"Bits1", 0, false, false, false, true, false},
    {"Bits2Padded", 1, false, false, true, true, false},
    {"Bits4PaddedStrippedNoSettings", 2, true, true, true, false, false},
    {"Bits8SoftRateNoSettings", 3, true, false, false, false, false},
    {"Bits16Stripped", 4, false, true, false, true, false},
    {"Bits16Stack", 4, false, false, false, true, true},
    {"Bits4SoftRateStack", 2, true, false, true, false, true},
};

// The case's name becomes the last part of the test's name, so it must be unique in its table and
// made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Files, ScanFileTest, testing::ValuesIn(filesCases),
                         [](const testing::TestParamInfo<FilesCase> &info) { return std::string(info.param.name); });

// ---- what cannot be read -------------------------------------------------------

struct BrokenCase {
    const char *name;
    bool stack;
    // Changes the written scan; `dir` is its folder.
    void (*breakIt)(const std::string &dir);
    // The source asked for in the load that must fail; loads then tells whether ScanSource::Any
    // still opens the same scan.
    analysis::ScanSource source;
    const char *says; // part of the error
    bool loads;       // the other source still gives the scan
};

std::ostream &operator<<(std::ostream &out, const BrokenCase &c) { return out << c.name; }

// Replaces the whole file: trunc drops what it held, and binary mode keeps line ends as given on
// every platform.
void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// BrokenCase; whatever they need has to come through the folder's path.
const BrokenCase brokenCases[] = {
    {"NoManifest", false, [](const std::string &d) { std::filesystem::remove(d + "/scan0_flim.json"); },
     analysis::ScanSource::Any, "cannot read", false},
    {"NotJson", false, [](const std::string &d) { writeText(d + "/scan0_flim.json", "{ \"format\": "); },
     analysis::ScanSource::Any, "is not a FLIM scan manifest", false},
    {"OtherJson", false, [](const std::string &d) { writeText(d + "/scan0_flim.json", "{\"format\": \"x\"}"); },
     analysis::ScanSource::Any, "is not a FLIM scan manifest", false},
    // Every step's sequence file short: no step is left to open.
    {"EverySequenceShort", false,
     [](const std::string &d) {
         // scan2 is not in the list because step 2 wrote no file, and resize_file throws on a
         // missing one. A 16-bit frame with its header takes 131076 bytes, so 100000 bytes hold no
         // whole frame.
         for (const char *name : {"scan0", "scan1", "scan3"})
             std::filesystem::resize_file(d + "/" + name + "_sequence.bin", 100000);
     },
     analysis::ScanSource::Any, "no step of the scan is whole (step 1: its sequence file holds 0 of its 1 frame; ", false},
    // Without its stack the scan still reads from its raw files.
    {"StackMissing", true, [](const std::string &d) { std::filesystem::remove(d + "/scan0_flim.ome.tif"); },
     analysis::ScanSource::Stack, "cannot read", true},
    {"StackNotTiff", true, [](const std::string &d) { writeText(d + "/scan0_flim.ome.tif", "not a TIFF"); },
     analysis::ScanSource::Stack, "cannot read", true},
    {"NoStackWritten", false, [](const std::string &) {}, analysis::ScanSource::Stack, "no gate stack", true},
};

class BrokenScanTest : public ScanWriter, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenScanTest, SaysWhy)
{
    const BrokenCase &b = GetParam();
    // All cases break the same 16-bit scan; only the stack differs, so a case can take away one
    // source and leave the other.
    const FilesCase c{"Bits16", 4, false, false, false, true, b.stack};
    const std::string manifest = writeScan(c);
    b.breakIt(dir.path());
    std::string error;
    // The load comes back empty and gives its reason in error. Only a part of the text is
    // compared, as the rest may hold the path of the temporary folder.
    EXPECT_FALSE(analysis::loadScan(manifest, error, b.source)) << b.name;
    EXPECT_NE(error.find(b.says), std::string::npos) << b.name << ": " << error;
    // Reuses error, so the message printed below belongs to this second load. Where the case
    // already asked for Any, it repeats the first load and must fail again.
    const std::optional<analysis::LoadedScan> any = analysis::loadScan(manifest, error, analysis::ScanSource::Any);
    EXPECT_EQ(bool(any), b.loads) << b.name << ": " << error;
    // Falling back must give the full scan, every plane included, not merely something that opens.
    if (any)
        expectScan(any->stack, c);
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenScanTest, testing::ValuesIn(brokenCases),
                         [](const testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

// ---- a scan whose disk filled during a step ------------------------------------

using json = nlohmann::json;

// json::parse throws on text that is not JSON, which fails the calling test; it is meant for
// manifests that writeScan has just written.
json readJson(const std::string &path)
{
    std::ifstream in(path);
    return json::parse(in);
}

// The indented form puts a space after each colon; WholeNumbersWrittenWithAFraction searches the
// file for "frames": 4.0 in just that form.
void writeJson(const std::string &path, const json &value) { writeText(path, value.dump(2)); }

// A 4-byte header and 65536 pixels of 2 bytes make 131076 bytes. This fits only files written
// without stripping or padding, as the partial cases write them.
constexpr uint64_t record16 = 4 + 131072; // a 16-bit frame with its header

// Files as a step that the full disk cut short leaves them.
void withoutSequenceFile(json &m, size_t step)
{
    // Builds a new list instead of erasing while iterating. Only the manifest in memory changes:
    // the sequence file stays on disk, and the caller must write the manifest back.
    json kept = json::array();
    for (const json &f : m["steps"][step]["files"])
        if (f.get<std::string>().find("_sequence.bin") == std::string::npos)
            kept.push_back(f);
    m["steps"][step]["files"] = kept;
}

void shortened(const std::string &dir, const char *base, uint64_t frames)
{
    // The extra 1000 bytes are the start of one more frame: 2 frames give 2 × 131076 + 1000 =
    // 263152 bytes. Asked for all 4 frames of scan3, the call makes the file longer instead, and
    // resize_file fills the added bytes with zeros.
    std::filesystem::resize_file(dir + "/" + base + "_sequence.bin", frames * record16 + 1000);
}

// A scan with damage that costs it single steps but not the whole: loading must succeed, leave out
// the steps named here and say why.
struct PartialCase {
    const char *name;
    bool settingsCopy;
    // Changes the written scan: its folder and its manifest.
    void (*breakIt)(const std::string &dir, json &manifest);
    // Counted from 0 as in the code, while the sentence counts from 1 as the operator does: {1}
    // goes with "Step 2".
    std::vector<uint32_t> leftOut; // steps, from 0
    const char *says;              // the operator's sentence
};

std::ostream &operator<<(std::ostream &out, const PartialCase &c) { return out << c.name; }

// Step 2, the third one, is not named in any sentence: a step that asked for no frames is not a
// step that lost them.
const PartialCase partialCases[] = {
    {"StepWithoutSequenceFile", true, [](const std::string &, json &m) { withoutSequenceFile(m, 1); }, {1},
     "Step 2 is not whole (no sequence file) and is left out."},
    {"SequenceFileHoldsFewerFrames", true, [](const std::string &d, json &) { shortened(d, "scan3", 2); }, {3},
     "Step 4 is not whole (its sequence file holds 2 of its 4 frames) and is left out."},
    // Without settings copies the whole steps give the frame's layout.
    {"ShortWithoutSettingsCopy", false, [](const std::string &d, json &) { shortened(d, "scan3", 2); }, {3},
     "Step 4 is not whole (its sequence file holds 2 of its 4 frames) and is left out."},
    // A recording killed inside a write ends in part of a frame: its whole
    // frames are all there.
    {"EndsInPartOfAFrame", false, [](const std::string &d, json &) { shortened(d, "scan3", 4); }, {}, ""},
    {"SequenceFileGone", true,
     [](const std::string &d, json &) { std::filesystem::remove(d + "/scan1_sequence.bin"); }, {1},
     "Step 2 is not whole (its sequence file scan1_sequence.bin cannot be read) and is left out."},
    {"FramesWrittenFewer", true,
     [](const std::string &d, json &m) {
         // The file is cut to match the manifest's count, so both tell of 2 frames, and the
         // sentence must give the manifest's reason, not the one about the sequence file.
         m["steps"][3]["framesWritten"] = 2;
         shortened(d, "scan3", 2);
     },
     {3}, "Step 4 is not whole (2 of its 4 frames were written) and is left out."},
    // The file on disk is checked whatever the manifest says.
    {"FramesWrittenButFileShort", false,
     [](const std::string &d, json &m) {
         // Here the two disagree: the manifest claims all 4 frames and the file holds 3, so the
         // reason must come from the file.
         m["steps"][3]["framesWritten"] = 4;
         shortened(d, "scan3", 3);
     },
     {3}, "Step 4 is not whole (its sequence file holds 3 of its 4 frames) and is left out."},
    {"FramesWrittenWhole", false,
     [](const std::string &, json &m) {
         // Covers the step without frames as well, which then reads 0 written of 0 and must not
         // count as cut short.
         for (json &step : m["steps"])
             step["framesWritten"] = step["frames"];
     },
     {}, ""},
    {"TwoSteps", true,
     [](const std::string &d, json &m) {
         // Each step has its own reason, so the sentence has to name the reasons step by step.
         // Cutting scan3 to 0 frames still leaves 1000 bytes in it, and step 0 is the only one
         // left to read.
         withoutSequenceFile(m, 1);
         shortened(d, "scan3", 0);
     },
     {1, 3},
     "Steps 2 and 4 are not whole (step 2: no sequence file; step 4: its sequence file holds 0 of its 4 frames) "
     "and are left out."},
};

class PartialScanTest : public ScanWriter, public testing::WithParamInterface<PartialCase> {};

TEST_P(PartialScanTest, OpensTheWholeStepsAndNamesTheOthers)
{
    const PartialCase &p = GetParam();
    // Written without a stack, as a stack would let ScanSource::Any open the scan without looking
    // at the raw files.
    const FilesCase c{"Bits16", 4, false, false, false, p.settingsCopy, false};
    const std::string manifest = writeScan(c);
    // breakIt may change the files, the manifest or both. The manifest is edited in memory and
    // must be written back before loading, since loadScan is given only its path.
    json m = readJson(manifest);
    p.breakIt(dir.path(), m);
    writeJson(manifest, m);

    // With no stack to choose, both sources have to give the same steps, the same sentence and the
    // same planes.
    for (analysis::ScanSource source : {analysis::ScanSource::Any, analysis::ScanSource::RawFiles}) {
        std::string error;
        const std::optional<analysis::LoadedScan> scan = analysis::loadScan(manifest, error, source);
        ASSERT_TRUE(scan) << p.name << ": " << error;
        std::vector<uint32_t> leftOut;
        for (const analysis::LeftOutStep &s : scan->leftOut)
            leftOut.push_back(s.step);
        EXPECT_EQ(leftOut, p.leftOut) << p.name;
        EXPECT_EQ(analysis::leftOutText(scan->leftOut), p.says) << p.name;
        // Three steps have frames, so 0, 1 or 2 left out give "3 steps", "2 steps" or "1 step";
        // only two left out needs the singular.
        EXPECT_EQ(scan->readFrom, "raw files of " + std::to_string(3 - p.leftOut.size()) +
                                      (p.leftOut.size() == 2 ? " step" : " steps"));
        expectScan(scan->stack, c, std::set<uint32_t>(p.leftOut.begin(), p.leftOut.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(DiskFull, PartialScanTest, testing::ValuesIn(partialCases),
                         [](const testing::TestParamInfo<PartialCase> &info) { return std::string(info.param.name); });

// A scan that wrote no image sequence and no stack (header tables and
// settings copies only) has nothing to open, and says so.
TEST_F(ScanWriter, ScanWithoutImagesSaysSo)
{
    // The settings copies keep the steps' file lists from being empty once the sequence files are
    // taken out, so the loader has to tell files from image files.
    const FilesCase c{"Bits16", 4, false, false, false, true, false};
    const std::string manifest = writeScan(c);
    json m = readJson(manifest);
    for (size_t k = 0; k < m["steps"].size(); ++k)
        withoutSequenceFile(m, k);
    writeJson(manifest, m);
    std::string error;
    // The two messages differ by what was asked for: without a named source the stack is mentioned
    // too, with RawFiles only the sequences.
    EXPECT_FALSE(analysis::loadScan(manifest, error));
    EXPECT_EQ(error, "the scan wrote no gate stack and no image sequence");
    EXPECT_FALSE(analysis::loadScan(manifest, error, analysis::ScanSource::RawFiles));
    EXPECT_EQ(error, "the scan wrote no image sequence");
}

struct LeftOutCase {
    const char *name;
    std::vector<analysis::LeftOutStep> leftOut;
    const char *says;
};

// The wording rules, with steps given from 0 and shown from 1. Three steps in a row become a range
// ("1 to 3"), while two neighbours stay listed ("3, 4 and 6"). One shared reason is given once;
// several are given by step. After four reasons the rest are only counted: in the last case steps
// 5, 6 and 7 become "3 more steps".
const LeftOutCase leftOutCases[] = {
    {"None", {}, ""},
    {"OneStep", {{3, "no sequence file"}}, "Step 4 is not whole (no sequence file) and is left out."},
    {"RunsShareAReason",
     {{0, "no sequence file"}, {1, "no sequence file"}, {2, "no sequence file"}, {4, "no sequence file"}},
     "Steps 1 to 3 and 5 are not whole (no sequence file) and are left out."},
    {"ReasonsByStep",
     {{2, "no sequence file"}, {3, "its sequence file holds 37 of its 100 frames"}, {5, "no sequence file"}},
     "Steps 3, 4 and 6 are not whole (steps 3 and 6: no sequence file; step 4: its sequence file holds 37 of its "
     "100 frames) and are left out."},
    {"ManyReasons",
     {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {4, "e"}, {5, "f"}, {6, "e"}},
     "Steps 1 to 7 are not whole (step 1: a; step 2: b; step 3: c; step 4: d; 3 more steps) and are left out."},
};

TEST(LeftOutText, NamesTheStepsAndWhy)
{
    // The names are added to the failures because all cases run in one test, and an EXPECT lets
    // the later ones run after a mismatch.
    for (const LeftOutCase &c : leftOutCases)
        EXPECT_EQ(analysis::leftOutText(c.leftOut), c.says) << c.name;
}

// ---- damaged manifests ----------------------------------------------------------

struct DamageCase {
    const char *name;
    bool stack, settingsCopy;
    void (*damage)(json &manifest);
    analysis::ScanSource source; // the source that is refused
    // Most of these texts end in the semicolon that follows the value, so the value is compared to
    // its end: "is -1;" would not match a message about -10.
    const char *says;        // part of the error
    // True only for damage that concerns the stack alone, where the raw files still give the scan.
    bool anyLoads;           // the scan still opens from the other source
    // The sequence files cut to hold their frames in records of this many
    // bytes, as the manifest's damaged bit depth would have them; 0: as written.
    uint64_t recordBytes = 0;
};

std::ostream &operator<<(std::ostream &out, const DamageCase &c) { return out << c.name; }

// Wraps an empty list depth times: nested(0) is [] and nested(2) is [[[]]]. The loop builds it
// from the inside out.
json nested(int depth)
{
    json value = json::array();
    for (int i = 0; i < depth; ++i)
        value = json::array({value});
    return value;
}

constexpr analysis::ScanSource anySource = analysis::ScanSource::Any, stackSource = analysis::ScanSource::Stack;

// Two kinds of refusal meet here. A value that its field cannot hold, of the wrong type, negative
// or far too large, refuses the manifest for every source. A stack plane that reads as a number
// but does not fit the steps, or is given twice, refuses only the stack. So 1000000000000 stops
// the scan, while 4000000000, which still fits 32 bits, leaves the raw files to open.
const DamageCase damageCases[] = {
    {"StackPlaneHuge", true, true, [](json &m) { m["steps"][0]["stackPlane"] = 1000000000000; }, anySource,
     "steps[0].stackPlane is 1000000000000;", false},
    // A plane past those the steps can have: the stack is refused, the raw
    // files open.
    {"StackPlanePastTheSteps", true, true, [](json &m) { m["steps"][0]["stackPlane"] = 4000000000u; }, stackSource,
     "steps[0].stackPlane is 4000000000, past the last plane the scan's 4 steps can have", true},
    {"StackPlaneTwice", true, true, [](json &m) { m["steps"][1]["stackPlane"] = m["steps"][0]["stackPlane"]; },
     stackSource, "steps[1].stackPlane gives plane", true},
    {"StackPlaneNegative", true, true, [](json &m) { m["steps"][0]["stackPlane"] = -1; }, anySource,
     "steps[0].stackPlane is -1;", false},
    {"StackPlaneText", true, true, [](json &m) { m["steps"][0]["stackPlane"] = "0"; }, anySource,
     "steps[0].stackPlane is \"0\";", false},
    // Bit depths the camera does not have, with sequence files whose size
    // fits them (a header word and the pixels), and with settings copies.
    {"BitsPerPixel12", false, false, [](json &m) { m["settings"]["bitsPerPixel"] = 12; }, anySource,
     "the setting bitsPerPixel is 12;", false, 4 + 65536 * 12 / 8},
    {"BitsPerPixel3", false, false, [](json &m) { m["settings"]["bitsPerPixel"] = 3; }, anySource,
     "the setting bitsPerPixel is 3;", false, 4 + 65536 * 3 / 8},
    {"BitsPerPixel5", false, false, [](json &m) { m["settings"]["bitsPerPixel"] = 5; }, anySource,
     "the setting bitsPerPixel is 5;", false, 4 + 65536 * 5 / 8},
    {"BitsPerPixel12WithCopies", false, true, [](json &m) { m["settings"]["bitsPerPixel"] = 12; }, anySource,
     "the setting bitsPerPixel is 12;", false},
    {"BitsPerPixelHuge", false, false, [](json &m) { m["settings"]["bitsPerPixel"] = 1e300; }, anySource,
     "the setting bitsPerPixel is 1e+300;", false},
    {"BitsPerPixelText", false, false, [](json &m) { m["settings"]["bitsPerPixel"] = "sixteen"; }, anySource,
     "the setting bitsPerPixel is \"sixteen\";", false},
    {"MicroFramesNegative", false, true, [](json &m) { m["settings"]["microFrames"] = -3; }, anySource,
     "the setting microFrames is -3;", false},
    {"MicroFramesFraction", false, true, [](json &m) { m["settings"]["microFrames"] = 0.5; }, anySource,
     "the setting microFrames is 0.5;", false},
    {"ReferencePeriodNegative", false, true, [](json &m) { m["settings"]["referencePeriodNs"] = -50; },
     anySource, "the setting referencePeriodNs is -50;", false},
    {"SoftFrameRateTwo", false, false, [](json &m) { m["settings"]["softFrameRate"] = 2; }, anySource,
     "the setting softFrameRate is 2;", false},
    {"SettingsList", false, true, [](json &m) { m["settings"] = json::array(); }, anySource,
     "settings is a list;", false},
    {"SettingsNestDeep", false, true, [](json &m) { m["settings"]["x"] = nested(100); }, anySource,
     "nest deeper", false},
    // Step counts and frames.
    {"FramesNegative", false, true, [](json &m) { m["steps"][0]["frames"] = -5; }, anySource,
     "steps[0].frames is -5;", false},
    {"FramesFraction", false, true, [](json &m) { m["steps"][0]["frames"] = 1.5; }, anySource,
     "steps[0].frames is 1.5;", false},
    {"FramesHuge", false, true, [](json &m) { m["steps"][0]["frames"] = 1e30; }, anySource,
     "steps[0].frames is 1e+30;", false},
    {"FramesPastUint64", false, true, [](json &m) { m["steps"][0]["frames"] = 18446744073709551615u; }, anySource,
     "steps[0].frames is 18446744073709551615;", false},
    {"FramesText", false, true, [](json &m) { m["steps"][0]["frames"] = "1"; }, anySource,
     "steps[0].frames is \"1\";", false},
    {"FramesTrue", false, true, [](json &m) { m["steps"][0]["frames"] = true; }, anySource,
     "steps[0].frames is true;", false},
    {"FramesWrittenMore", false, true, [](json &m) { m["steps"][0]["framesWritten"] = 2; }, anySource,
     "steps[0].framesWritten is 2, more than its 1 frame", false},
    {"StepNegative", false, true, [](json &m) { m["steps"][2]["step"] = -1; }, anySource,
     "steps[2].step is -1;", false},
    {"FinePerCoarseNegative", false, true, [](json &m) { m["finePerCoarse"] = -1; }, anySource,
     "finePerCoarse is -1;", false},
    {"TotalStepsHuge", false, true, [](json &m) { m["totalSteps"] = 1e20; }, anySource, "totalSteps is 1e+20;",
     false},
    {"StepSizeText", false, true, [](json &m) { m["stepSize"] = "3"; }, anySource, "stepSize is \"3\";", false},
    {"GateDelayText", false, true, [](json &m) { m["steps"][1]["gateDelayPs"] = "late"; }, anySource,
     "steps[1].gateDelayPs is \"late\";", false},
    {"GateDelayHuge", false, true, [](json &m) { m["steps"][1]["gateDelayPs"] = 1e300; }, anySource,
     "steps[1].gateDelayPs is 1e+300;", false},
    {"GateDelayMissing", false, true, [](json &m) { m["steps"][1].erase("gateDelayPs"); }, anySource,
     "steps[1].gateDelayPs is missing", false},
    // Lists and names.
    {"StepsObject", false, true, [](json &m) { m["steps"] = json::object(); }, anySource, "steps is an object;",
     false},
    {"StepsMissing", false, true, [](json &m) { m.erase("steps"); }, anySource, "it lists no steps", false},
    {"StepNumber", false, true, [](json &m) { m["steps"][0] = 5; }, anySource, "steps[0] is 5;", false},
    {"FilesText", false, true, [](json &m) { m["steps"][0]["files"] = "scan0_sequence.bin"; }, anySource,
     "steps[0].files is \"scan0_sequence.bin\";", false},
    {"FilesNumber", false, true, [](json &m) { m["steps"][0]["files"] = json::array({7}); }, anySource,
     "steps[0].files lists 7,", false},
    {"FileElsewhere", false, true, [](json &m) { m["steps"][0]["files"] = json::array({"../scan0_sequence.bin"}); },
     anySource, "steps[0].files lists \"../scan0_sequence.bin\", not the name of a file beside the manifest",
     false},
    {"FileNamedTwice", false, true, [](json &m) { m["steps"][1]["files"] = m["steps"][0]["files"]; }, anySource,
     "steps[1].files names scan0_sequence.bin, which steps[0] names too", false},
    {"StackNumber", true, true, [](json &m) { m["stack"] = 7; }, anySource, "stack is 7;", false},
    {"StackElsewhere", true, true, [](json &m) { m["stack"] = "/etc/passwd"; }, anySource,
     "stack is \"/etc/passwd\";", false},
    {"CalibrationNumber", false, true, [](json &m) { m["calibration"] = 3; }, anySource, "calibration is 3;", false},
    {"CalibrationEmpty", false, true, [](json &m) { m["calibration"] = ""; }, anySource, "calibration is \"\";",
     false},
};

class DamagedManifestTest : public ScanWriter, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedManifestTest, IsRefusedByTheFieldItNames)
{
    const DamageCase &d = GetParam();
    const FilesCase c{"Bits16", 4, false, false, false, d.settingsCopy, d.stack};
    const std::string manifest = writeScan(c);
    json m = readJson(manifest);
    d.damage(m);
    writeJson(manifest, m);
    // Makes the file sizes agree with the damaged depth, so that size alone gives nothing away and
    // the depth itself must be refused. At 12 bits a record is 4 + 98304 = 98308 bytes, and scan3
    // with 4 frames shrinks from 524304 to 393232 bytes. Steps without frames have no file to
    // resize.
    if (d.recordBytes > 0)
        for (uint32_t k = 0; k < steps; ++k)
            if (framesOf(k) > 0)
                std::filesystem::resize_file(dir.path() + "/scan" + std::to_string(k) + "_sequence.bin",
                                             framesOf(k) * d.recordBytes);
    std::string error;
    EXPECT_FALSE(analysis::loadScan(manifest, error, d.source)) << d.name;
    EXPECT_NE(error.find(d.says), std::string::npos) << d.name << ": " << error;
    // For damage to the stack's planes this second load must pass over the stack and read the raw
    // files; for all other cases it repeats the refusal.
    const std::optional<analysis::LoadedScan> any = analysis::loadScan(manifest, error, analysis::ScanSource::Any);
    EXPECT_EQ(bool(any), d.anyLoads) << d.name << ": " << error;
    if (any)
        expectScan(any->stack, c);
}

INSTANTIATE_TEST_SUITE_P(Fields, DamagedManifestTest, testing::ValuesIn(damageCases),
                         [](const testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

// Whole numbers written as JSON writes fractions still read: 1.0 frames is a frame.
TEST_F(ScanWriter, WholeNumbersWrittenWithAFraction)
{
    const FilesCase c{"Bits16", 4, false, false, false, false, false};
    const std::string manifest = writeScan(c);
    json m = readJson(manifest);
    // Reading the count as a double and storing it again changes the JSON type, so 4 is written as
    // 4.0 and step 2's count as 0.0.
    for (json &step : m["steps"])
        step["frames"] = step["frames"].get<double>();
    m["settings"]["bitsPerPixel"] = 16.0;
    writeJson(manifest, m);
    // Makes sure the file really holds the fraction form; otherwise the load below would pass
    // without testing it. The 4.0 is step 3's frame count.
    ASSERT_NE(fileBytes(manifest).find("\"frames\": 4.0"), std::string::npos);
    std::string error;
    const std::optional<analysis::LoadedScan> scan = analysis::loadScan(manifest, error);
    ASSERT_TRUE(scan) << error;
    expectScan(scan->stack, c);
}

// A bit depth the camera does not have adds nothing: its pixels would lie
// past the frame's pixel area.
TEST(PixelArea, OnlyTheCameraBitDepths)
{
    // 65536 pixels of 2 bytes, the largest area a camera depth needs. With every bit set, each
    // pixel reads the highest value its depth allows, wherever its bits lie.
    const std::vector<uint8_t> area(131072, 0xff);
    for (uint32_t bits : {0u, 3u, 5u, 6u, 12u, 32u, 64u}) {
        // Starts at 7 rather than 0, so that adding to the sums and clearing them would both be
        // noticed.
        std::vector<uint32_t> sums(analysis::imagePixels, 7);
        // Packed: at most the 16-bit area's bytes are there to read.
        EXPECT_FALSE(analysis::addPixelArea(area.data(), bits, false, sums.data())) << bits;
        EXPECT_FALSE(analysis::addPixelArea(area.data(), bits, true, sums.data())) << bits;
        EXPECT_EQ(sums, std::vector<uint32_t>(analysis::imagePixels, 7)) << bits;
        EXPECT_EQ(analysis::pixelAreaBytes(bits, false), 0u) << bits;
    }
    for (uint32_t bits : {1u, 2u, 4u, 8u, 16u}) {
        std::vector<uint32_t> sums(analysis::imagePixels, 0);
        EXPECT_TRUE(analysis::addPixelArea(area.data(), bits, false, sums.data())) << bits;
        // The last pixel is the one to check, as it is reached only if the whole area is walked
        // with the right spacing. It reads 1 at 1 bit, 15 at 4 bits and 65535 at 16 bits.
        EXPECT_EQ(sums[analysis::imagePixels - 1], (1u << bits) - 1) << bits;
        // From 8192 bytes at 1 bit to 131072 at 16 bits; a refused depth has 0 bytes above.
        EXPECT_EQ(analysis::pixelAreaBytes(bits, false), analysis::imagePixels * bits / 8) << bits;
    }
}

// Steps at the same delay add up, in memory as on disk.
TEST(GateStackBuilder, StepsAtOneDelayAddUp)
{
    analysis::GateStackBuilder builder(12500);
    const std::vector<uint32_t> words = testframes::makeSequence(8, false, 2, 1);
    const acquisition::FrameSequence frames(words.data(), int64_t(words.size()), acquisition::frameWordsFor(8, false));
    // The delays arrive out of order and one of them twice, so the builder has to sort the planes
    // and find the one already there. The last argument is the micro-frames of one frame.
    builder.addFrames(500, frames, 10);
    builder.addFrames(0, frames, 10);
    builder.addFrames(500, frames, 20);
    // A sequence of no words holds no frames, so it must not leave an empty plane at 250 ps.
    builder.addFrames(250, acquisition::FrameSequence(words.data(), 0, acquisition::frameWordsFor(8, false)), 10);
    const analysis::GateStack stack = builder.take();
    EXPECT_EQ(stack.delayPs, (std::vector<double>{0, 500}));
    // Each call adds its 2 frames times the micro-frames: 2 × 10 = 20 at delay 0, and 2 × 10 + 2 ×
    // 20 = 60 at 500 ps.
    EXPECT_EQ(stack.exposures, (std::vector<double>{20, 60}));
    EXPECT_EQ(stack.periodPs, 12500);
    const std::vector<uint32_t> f0 = testframes::framePixelValues(0, 8), f1 = testframes::framePixelValues(1, 8);
    // Looks at 66 pixels spread over the image; the odd stride moves to another column each time.
    for (size_t p = 0; p < analysis::imagePixels; p += 997) {
        EXPECT_EQ(stack.plane(0)[p], f0[p] + f1[p]) << p;
        // The same two frames were added twice at 500 ps. The photons simply double; the different
        // micro-frame counts change the exposure, not the sums.
        EXPECT_EQ(stack.plane(1)[p], 2 * (f0[p] + f1[p])) << p;
    }
    // take() leaves the builder without planes, so what was taken is no longer in it.
    EXPECT_EQ(builder.planes(), 0u);
}

} // namespace
