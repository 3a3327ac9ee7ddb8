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

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr uint32_t finePerCoarse = 4;
constexpr uint32_t stepSize = 3;
constexpr uint32_t steps = 4;
constexpr int microFrames = 37;
// Step k takes k + 1 frames, so that every step's sums differ; step 2 none.
uint32_t framesOf(uint32_t k) { return k == 2 ? 0 : k + 1; }

struct FilesCase {
    const char *name;
    int bitsIndex; // 0..4: 1, 2, 4, 8, 16 bits
    bool softRate, strip, pad, settingsCopy, stack;
};

std::ostream &operator<<(std::ostream &out, const FilesCase &c) { return out << c.name; }

class ScanWriter : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    settings::Settings formOf(const FilesCase &c) const
    {
        settings::Settings form;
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
        const uint32_t bits = settings::bitsPerPixel(c.bitsIndex);
        acq::FlimScanSetup setup;
        setup.finePerCoarse = finePerCoarse;
        setup.stepSize = stepSize;
        setup.totalSteps = steps;
        setup.writeStack = c.stack;
        setup.settings = acq::acquisitionValues(form, acq::GatePlacement{});
        acq::FlimScanFiles scan(setup);
        std::ostringstream log;
        for (uint32_t k = 0; k < steps; ++k) {
            const acq::FlimStep step = acq::flimStep(finePerCoarse, stepSize, k);
            const std::string base = dir.path() + "/scan" + std::to_string(k);
            const std::vector<uint32_t> words = testframes::makeSequence(bits, c.softRate, framesOf(k), 1);
            const acq::FrameSequence frames(words.data(), int64_t(words.size()),
                                            acq::frameWordsFor(bits, c.softRate));
            acq::FlimStepFiles f;
            f.step = k;
            f.coarseShift = step.coarseShift;
            f.finePosition = step.target;
            f.framesAsked = framesOf(k);
            f.baseName = base;
            if (frames.count() > 0) {
                acq::RecordingOptions options;
                options.writeSequence = true;
                options.stripHeader = c.strip;
                options.padBytes = c.pad;
                options.writeSettings = c.settingsCopy;
                acq::RecordingFiles files(base, options);
                files.open(log);
                files.writeSettings(settings::scanStepSettingsText(form, k, step.coarseShift, step.target), log);
                files.writeFrames(frames);
                files.close(log);
                f.files = files.written();
            }
            scan.addStep(f, frames);
        }
        scan.finish(log);
        EXPECT_TRUE(scan.failures().empty()) << log.str();
        return acq::flimManifestFileName(dir.path() + "/scan0");
    }

    // What the stack must hold: planes by increasing delay, i.e. from the
    // last step with frames back to the first.
    void expectScan(const flim::GateStack &stack, const FilesCase &c)
    {
        const uint32_t bits = settings::bitsPerPixel(c.bitsIndex);
        std::vector<uint32_t> withFrames;
        for (uint32_t k = steps; k-- > 0;)
            if (framesOf(k) > 0)
                withFrames.push_back(k);
        ASSERT_EQ(stack.planes(), withFrames.size());
        EXPECT_EQ(stack.periodPs, 50000.0);
        const double stepPs = 1250.0 * stepSize / finePerCoarse;
        for (size_t plane = 0; plane < withFrames.size(); ++plane) {
            const uint32_t k = withFrames[plane];
            EXPECT_DOUBLE_EQ(stack.delayPs[plane], double(steps - 1 - k) * stepPs) << c.name << " plane " << plane;
            EXPECT_EQ(stack.exposures[plane], double(microFrames) * framesOf(k)) << c.name << " plane " << plane;
            std::vector<uint32_t> sums(flim::imagePixels, 0);
            for (uint32_t f = 0; f < framesOf(k); ++f) {
                const std::vector<uint32_t> values = testframes::framePixelValues(f, bits);
                for (size_t p = 0; p < sums.size(); ++p)
                    sums[p] += values[p];
            }
            const std::vector<uint32_t> got(stack.plane(plane), stack.plane(plane) + flim::imagePixels);
            EXPECT_TRUE(got == sums) << c.name << ": plane " << plane << " does not hold step " << k << "'s sums";
        }
    }

    TempDir dir;
};

class ScanFileTest : public ScanWriter, public testing::WithParamInterface<FilesCase> {};

TEST_P(ScanFileTest, ReadsWhatTheScanWrote)
{
    const FilesCase &c = GetParam();
    const std::string manifest = writeScan(c);
    std::string error;
    const std::optional<flim::LoadedScan> scan = flim::loadScan(manifest, error);
    ASSERT_TRUE(scan) << error;
    EXPECT_EQ(scan->readFrom, c.stack ? "gate stack scan0_flim.ome.tif" : "raw files of 3 steps");
    EXPECT_EQ(scan->stepsWithoutFrames, 1u);
    EXPECT_EQ(scan->finePerCoarse, finePerCoarse);
    EXPECT_EQ(flim::settingOf(*scan, "microFrames"), std::to_string(microFrames));
    expectScan(scan->stack, c);

    // The raw files alone give the same.
    const std::optional<flim::LoadedScan> raw = flim::loadScan(manifest, error, flim::ScanSource::RawFiles);
    ASSERT_TRUE(raw) << error;
    expectScan(raw->stack, c);
}

const FilesCase filesCases[] = {
    {"Bits1", 0, false, false, false, true, false},
    {"Bits2Padded", 1, false, false, true, true, false},
    {"Bits4PaddedStrippedNoSettings", 2, true, true, true, false, false},
    {"Bits8SoftRateNoSettings", 3, true, false, false, false, false},
    {"Bits16Stripped", 4, false, true, false, true, false},
    {"Bits16Stack", 4, false, false, false, true, true},
    {"Bits4SoftRateStack", 2, true, false, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Files, ScanFileTest, testing::ValuesIn(filesCases),
                         [](const testing::TestParamInfo<FilesCase> &info) { return std::string(info.param.name); });

// ---- what cannot be read -------------------------------------------------------

struct BrokenCase {
    const char *name;
    bool stack;
    // Changes the written scan; `dir` is its folder.
    void (*breakIt)(const std::string &dir);
    flim::ScanSource source;
    const char *says; // part of the error
    bool loads;       // the other source still gives the scan
};

std::ostream &operator<<(std::ostream &out, const BrokenCase &c) { return out << c.name; }

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

const BrokenCase brokenCases[] = {
    {"NoManifest", false, [](const std::string &d) { std::filesystem::remove(d + "/scan0_flim.json"); },
     flim::ScanSource::Any, "cannot read", false},
    {"NotJson", false, [](const std::string &d) { writeText(d + "/scan0_flim.json", "{ \"format\": "); },
     flim::ScanSource::Any, "is not a FLIM scan manifest", false},
    {"OtherJson", false, [](const std::string &d) { writeText(d + "/scan0_flim.json", "{\"format\": \"x\"}"); },
     flim::ScanSource::Any, "is not a FLIM scan manifest", false},
    {"SequenceMissing", false, [](const std::string &d) { std::filesystem::remove(d + "/scan1_sequence.bin"); },
     flim::ScanSource::Any, "cannot read", false},
    {"SequenceShort", false,
     [](const std::string &d) { std::filesystem::resize_file(d + "/scan3_sequence.bin", 100000); },
     flim::ScanSource::Any, "does not hold 4 frames", false},
    // Without its stack the scan still reads from its raw files.
    {"StackMissing", true, [](const std::string &d) { std::filesystem::remove(d + "/scan0_flim.ome.tif"); },
     flim::ScanSource::Stack, "cannot read", true},
    {"StackNotTiff", true, [](const std::string &d) { writeText(d + "/scan0_flim.ome.tif", "not a TIFF"); },
     flim::ScanSource::Stack, "cannot read", true},
    {"NoStackWritten", false, [](const std::string &) {}, flim::ScanSource::Stack, "no gate stack", true},
};

class BrokenScanTest : public ScanWriter, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenScanTest, SaysWhy)
{
    const BrokenCase &b = GetParam();
    const FilesCase c{"Bits16", 4, false, false, false, true, b.stack};
    const std::string manifest = writeScan(c);
    b.breakIt(dir.path());
    std::string error;
    EXPECT_FALSE(flim::loadScan(manifest, error, b.source)) << b.name;
    EXPECT_NE(error.find(b.says), std::string::npos) << b.name << ": " << error;
    const std::optional<flim::LoadedScan> any = flim::loadScan(manifest, error, flim::ScanSource::Any);
    EXPECT_EQ(bool(any), b.loads) << b.name << ": " << error;
    if (any)
        expectScan(any->stack, c);
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenScanTest, testing::ValuesIn(brokenCases),
                         [](const testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

// Steps at the same delay add up, in memory as on disk.
TEST(GateStackBuilder, StepsAtOneDelayAddUp)
{
    flim::GateStackBuilder builder(12500);
    const std::vector<uint32_t> words = testframes::makeSequence(8, false, 2, 1);
    const acq::FrameSequence frames(words.data(), int64_t(words.size()), acq::frameWordsFor(8, false));
    builder.addFrames(500, frames, 10);
    builder.addFrames(0, frames, 10);
    builder.addFrames(500, frames, 20);
    builder.addFrames(250, acq::FrameSequence(words.data(), 0, acq::frameWordsFor(8, false)), 10);
    const flim::GateStack stack = builder.take();
    EXPECT_EQ(stack.delayPs, (std::vector<double>{0, 500}));
    EXPECT_EQ(stack.exposures, (std::vector<double>{20, 60}));
    EXPECT_EQ(stack.periodPs, 12500);
    const std::vector<uint32_t> f0 = testframes::framePixelValues(0, 8), f1 = testframes::framePixelValues(1, 8);
    for (size_t p = 0; p < flim::imagePixels; p += 997) {
        EXPECT_EQ(stack.plane(0)[p], f0[p] + f1[p]) << p;
        EXPECT_EQ(stack.plane(1)[p], 2 * (f0[p] + f1[p])) << p;
    }
    EXPECT_EQ(builder.planes(), 0u);
}

} // namespace
