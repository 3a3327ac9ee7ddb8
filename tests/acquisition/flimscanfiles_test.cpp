// A FLIM scan's manifest and gate stack, fed with synthetic frames as the
// engine feeds it after each step, read back by json and tifffile.
#include "acquisitionvalues.h"
#include "flimplan.h"
#include "flimscanfiles.h"
#include "readback.h"
#include "tempdir.h"
#include "testframes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

using readback::Fact;

namespace {

// Must describe the same frames as the form in scan(), whose bitsPerPixel of 2 selects 4 bits. The
// synthetic frames are packed with this value, so changing one without the other would make the
// stack read them wrongly.
constexpr uint32_t bits = 4;
constexpr bool softRate = true;
constexpr uint32_t framesPerStep = 3;

// Step k's frames: frames k .. k + framesPerStep − 1 of the test pattern, so
// that every step's sum differs.
std::vector<uint32_t> stepWords(uint32_t k, uint32_t frames)
{
    // The length of one packed frame in 32-bit words, which is the stride needed to cut whole
    // frames off the front.
    const uint32_t frameWords = acquisition::frameWordsFor(bits, softRate);
    // The pattern starts at frame 0, so k + frames of them are made and the first k dropped. For k
    // = 2 and three frames, five are made and frames 2, 3 and 4 stay. With frames = 0 all k frames
    // are dropped.
    const std::vector<uint32_t> all = testframes::makeSequence(bits, softRate, k + frames, 1);
    return std::vector<uint32_t>(all.begin() + size_t(k) * frameWords, all.end());
}

// The expected plane is summed from the pattern's plain pixel values, not from the packed words,
// so an error in unpacking cannot cancel out. Step 1 sums frames 1, 2 and 3. Neighbouring steps
// share two of their three frames.
std::vector<uint32_t> stepSum(uint32_t k, uint32_t frames)
{
    // 65536 is 128 rows of 512 pixels. Three 4-bit frames add up to at most 45 in a pixel, far
    // below the limit of 32 bits.
    std::vector<uint32_t> sum(65536, 0);
    for (uint32_t f = k; f < k + frames; ++f) {
        const std::vector<uint32_t> values = testframes::framePixelValues(f, bits);
        for (size_t p = 0; p < sum.size(); ++p)
            sum[p] += values[p];
    }
    return sum;
}

// Shifts the bytes out lowest first, so the result does not depend on the byte order of the
// machine: 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> littleEndian(const std::vector<uint32_t> &values)
{
    std::vector<uint8_t> bytes;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
    return bytes;
}

// Adding 10 keeps the ending at two digits for k up to 89, so the names sort in step order. The
// path only serves as a base, and suffixes are appended to it.
std::string stepBase(const std::string &folder, uint32_t k) { return folder + "/2403051407" + std::to_string(10 + k); }

// scan() plays the engine's part and returns the log, and read() turns a written file into facts.
// GoogleTest builds a new fixture for each test, so no test sees another's files.
class FlimScanFilesTest : public testing::Test {
protected:
    // With an empty path stepBase() would point at the root of the file system. A fatal failure
    // here keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    // A scan of `steps` steps of c fine steps per coarse and step size s;
    // the steps in `empty` received no frame.
    std::string scan(uint32_t c, uint32_t s, uint32_t steps, bool stack, const std::set<uint32_t> &empty = {},
                     std::optional<acquisition::FineStepMeasurement> measured = std::nullopt)
    {
        settings::Settings form;
        form.bitsPerPixel = 2; // 4 bits
        form.softRate = softRate;
        form.finePerCoarse = int(c);
        form.stepSize = int(s);
        form.totalSteps = int(steps);
        form.frameCount = int(framesPerStep);
        acquisition::FlimScanSetup setup;
        setup.finePerCoarse = c;
        setup.stepSize = s;
        setup.totalSteps = steps;
        setup.writeStack = stack;
        // These values reach both outputs: the tests find bitsPerPixel again among the manifest's
        // settings and in the stack's map annotation.
        setup.settings = settings::acquisitionValues(form, settings::GatePlacement{});
        setup.finePerCoarseMeasured = measured;
        // One object serves the whole scan: it is built before the first step, given the steps in
        // order, and finished once after the last.
        acquisition::FlimScanFiles files(setup);
        for (uint32_t k = 0; k < steps; ++k) {
            const acquisition::FlimStep step = acquisition::flimStep(c, s, k);
            // An empty step still asks for three frames, so the manifest can tell frames asked
            // from frames received.
            const uint32_t frames = empty.count(k) ? 0 : framesPerStep;
            const std::vector<uint32_t> words = stepWords(k, frames);
            acquisition::FlimStepFiles record;
            record.step = k;
            record.coarseShift = step.coarseShift;
            record.finePosition = step.target;
            record.framesAsked = framesPerStep;
            record.baseName = stepBase(dir.path(), k);
            // These names are only entered in the record. Nothing creates the files, which is why
            // the folder listing in a later test does not expect them.
            if (frames > 0)
                record.files = {record.baseName + "_sequence.bin", record.baseName + "_settings.txt"};
            // The length counts words, not frames. The words live for this pass of the loop only,
            // so whatever finish() needs of them has to be taken during this call.
            files.addStep(record, acquisition::FrameSequence(words.data(), int64_t(words.size()),
                                                     acquisition::frameWordsFor(bits, softRate)));
        }
        std::ostringstream log;
        files.finish(log);
        return log.str();
    }

    // Leaves its request file in the test's folder, so a test that lists the folder must do so
    // before calling this. The checks are EXPECT because GoogleTest's ASSERT needs a function
    // returning void.
    std::vector<Fact> read(const std::string &kind, const std::string &path)
    {
        EXPECT_TRUE(readback::run({{kind, path, path}}, dir.path() + "/requests-" + kind + ".txt"));
        const std::vector<Fact> f = readback::facts(path);
        EXPECT_TRUE(readback::named(f, "error").empty()) << readback::value(f, "error");
        return f;
    }

    TempDir dir;
};

// c = 4, s = 1, N = 6: the coarse shift moves on at step 4. Each step opens
// the gate 312.5 ps earlier; the stack holds the latest-opening gate, step 0,
// last.
TEST_F(FlimScanFilesTest, ManifestAndStackOfAScanWhoseCoarseShiftChanges)
{
    constexpr uint32_t c = 4, s = 1, n = 6;
    // Both output names derive from the base name of step 0, whatever the number of steps.
    const std::string first = stepBase(dir.path(), 0);
    const std::string manifestPath = acquisition::flimManifestFileName(first);
    const std::string stackPath = acquisition::flimStackFileName(first);
    // 2026-12-16T19:41:30Z
    EXPECT_EQ(scan(c, s, n, true, {}, acquisition::FineStepMeasurement{51, 1797450090}),
              "Wrote FLIM stack to " + stackPath + "\nWrote FLIM manifest to " + manifestPath + "\n");

    // The estimate has to cover more than the two finished files: the added term is one plane of
    // 32-bit sums per step, here 6 × 65536 × 4 = 1572864 bytes.
    EXPECT_LE(std::filesystem::file_size(manifestPath) + std::filesystem::file_size(stackPath) +
                  n * 65536 * sizeof(uint32_t),
              acquisition::flimScanFileBytes(n, true));

    const std::vector<Fact> m = read("manifest", manifestPath);
    EXPECT_EQ(readback::value(m, "finePerCoarse"), "4");
    EXPECT_EQ(readback::value(m, "finePerCoarseMeasured"), "{\"value\": 51, \"measuredAt\": \"2026-12-16T19:41:30Z\"}");
    EXPECT_EQ(readback::value(m, "stepSize"), "1");
    EXPECT_EQ(readback::value(m, "totalSteps"), "6");
    EXPECT_EQ(readback::value(m, "coarseStepPs"), "1250");
    EXPECT_EQ(readback::value(m, "gateMoves"), "\"earlier\"");
    // Exact comparison works because −1250 × 1 / 4 = −312.5 has an exact binary form.
    EXPECT_EQ(std::strtod(readback::value(m, "gateShiftPerStepPs").c_str(), nullptr), -1250.0 * s / c);
    EXPECT_EQ(readback::value(m, "stack"), "\"" + std::filesystem::path(stackPath).filename().string() + "\"");
    EXPECT_EQ(readback::value(m, "setting", "bitsPerPixel"), "4");
    EXPECT_EQ(readback::value(m, "setting", "gatingMode"), "\"Classic\"");

    const std::vector<Fact> steps = readback::named(m, "step");
    ASSERT_EQ(steps.size(), n);
    // Collects the distinct shifts, so the check after the loop proves that the scan really
    // crossed a coarse step: 0 for steps 0 to 3, 1 for steps 4 and 5.
    std::set<std::string> coarseShifts;
    std::vector<double> delays(n);
    for (uint32_t k = 0; k < n; ++k) {
        const Fact &step = steps[k];
        const std::string base = std::filesystem::path(stepBase(dir.path(), k)).filename().string();
        EXPECT_EQ(step[0], std::to_string(k));
        EXPECT_EQ(step[1], std::to_string(k * s / c)) << k;
        EXPECT_EQ(step[2], std::to_string(k * s % c)) << k;
        // The product is unsigned, so it is converted to double before the minus sign; negated
        // first, it would wrap. Step 5 gives −1562.5 ps.
        EXPECT_EQ(std::strtod(step[3].c_str(), nullptr), -double(k * s) * 1250 / c) << k;
        delays[k] = std::strtod(step[4].c_str(), nullptr);
        // Delays count from the earliest gate, that of the last step: step 0 has 5 × 312.5 =
        // 1562.5 ps and step 5 has 0.
        EXPECT_EQ(delays[k], double((n - 1 - k) * s) * 1250 / c) << k;
        EXPECT_EQ(step[5], std::to_string(framesPerStep));
        EXPECT_EQ(step[6], std::to_string(framesPerStep));
        EXPECT_EQ(step[7], std::to_string(n - 1 - k)) << k;
        // From the ninth field on, a step lists its base name and then its files, all without the
        // folder.
        EXPECT_EQ(Fact(step.begin() + 8, step.end()),
                  (Fact{base, base + "_sequence.bin", base + "_settings.txt"}));
        coarseShifts.insert(step[1]);
    }
    EXPECT_EQ(coarseShifts.size(), 2u);

    const std::vector<Fact> t = read("tiff", stackPath);
    EXPECT_EQ(readback::named(t, "shape"), (std::vector<Fact>{{std::to_string(n), "128", "512"}}));
    EXPECT_EQ(readback::value(t, "dtype"), "uint32");
    // The planes are stored along T, but the lifetime modulo makes tifffile report that axis as H,
    // so SizeT is 6 while no T appears here.
    EXPECT_EQ(readback::value(t, "axes"), "HYX");
    EXPECT_EQ(readback::value(t, "pixels", "SizeT"), std::to_string(n));
    EXPECT_EQ(readback::value(t, "pixels", "SignificantBits"), "32");
    EXPECT_EQ(readback::named(t, "modulo"),
              (std::vector<Fact>{{"ModuloAlongT", "Type=lifetime", "TypeDescription=Gated", "Unit=ps"}}));
    // Plane p is the step whose gate opens p × 312.5 ps after the earliest:
    // its label is the manifest's delay for that step, and it holds that
    // step's frames summed.
    const std::vector<Fact> labels = readback::named(t, "label");
    ASSERT_EQ(labels.size(), n);
    std::vector<uint32_t> expected;
    for (uint32_t p = 0; p < n; ++p) {
        const uint32_t k = n - 1 - p;
        EXPECT_EQ(std::strtod(labels[p][0].c_str(), nullptr), delays[k]) << p;
        // The stack carries its own map from plane to step, so a plane can be traced back without
        // the manifest: plane 0 gives step 5.
        EXPECT_EQ(readback::value(readback::named(t, "map"), acquisition::omeFlimStepNamespace, std::to_string(p)),
                  std::to_string(k));
        const std::vector<uint32_t> sum = stepSum(k, framesPerStep);
        expected.insert(expected.end(), sum.begin(), sum.end());
    }
    // Compares the planes joined in stack order, so a swapped pair fails just as a wrong sum does.
    EXPECT_TRUE(readback::pixels(stackPath) == littleEndian(expected)) << "stack pixels differ";
    EXPECT_EQ(readback::value(readback::named(t, "map"), acquisition::omeAcquisitionNamespace, "bitsPerPixel"), "4");
}

// A step whose data was discarded is in the manifest with no frame and no
// plane; without OME-TIFF there is no stack, and the scan leaves nothing
// else behind (its scratch file has no name).
TEST_F(FlimScanFilesTest, StepsWithoutFramesAndScansWithoutStack)
{
    // Steps 0 to 3 sit 0, 2, 4 and 6 fine steps along, which gives coarse shifts 0, 0, 1 and 2.
    constexpr uint32_t c = 3, s = 2, n = 4;
    for (const bool stack : {true, false}) {
        SCOPED_TRACE(stack ? "stack" : "no stack");
        // Both passes use the same base names, so a stack left by the first would turn up in the
        // second's listing.
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove_all(entry.path());
        const std::string first = stepBase(dir.path(), 0);
        const std::string log = scan(c, s, n, stack, {1});
        const std::string stackPath = acquisition::flimStackFileName(first);
        const std::string manifestPath = acquisition::flimManifestFileName(first);
        EXPECT_EQ(log, (stack ? "Wrote FLIM stack to " + stackPath + "\n" : std::string()) +
                           "Wrote FLIM manifest to " + manifestPath + "\n");
        std::set<std::string> names;
        // Listed before the first read(), which adds files of its own to the folder.
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            names.insert(entry.path().filename().string());
        std::set<std::string> expectedNames = {std::filesystem::path(manifestPath).filename().string()};
        if (stack)
            expectedNames.insert(std::filesystem::path(stackPath).filename().string());
        EXPECT_EQ(names, expectedNames);

        const std::vector<Fact> m = read("manifest", manifestPath);
        EXPECT_EQ(readback::value(m, "stack"),
                  stack ? "\"" + std::filesystem::path(stackPath).filename().string() + "\"" : "null");
        // Settings whose fine step was never measured say so.
        EXPECT_EQ(readback::value(m, "finePerCoarseMeasured"), "null");
        const std::vector<Fact> steps = readback::named(m, "step");
        ASSERT_EQ(steps.size(), n);
        EXPECT_EQ(steps[1][6], "0");
        EXPECT_EQ(steps[1][7], "null");
        // Planes by increasing delay, step 1 left out: steps 3, 2, 0.
        const std::vector<std::string> planes = {stack ? "2" : "null", "null", stack ? "1" : "null",
                                                 stack ? "0" : "null"};
        for (uint32_t k = 0; k < n; ++k)
            EXPECT_EQ(steps[k][7], planes[k]) << k;
        if (!stack)
            continue;
        const std::vector<Fact> t = read("tiff", stackPath);
        const std::vector<Fact> labels = readback::named(t, "label");
        ASSERT_EQ(labels.size(), 3u);
        // Each pair is a plane and its step. Leaving out step 1 must not close the gap: the delays
        // are 0, about 833 and 2500 ps, with nothing near 1667. Comparing with the manifest's own
        // numbers avoids rounding thirds here.
        for (const auto &[plane, k] : {std::pair{0, 3}, std::pair{1, 2}, std::pair{2, 0}})
            EXPECT_EQ(std::strtod(labels[plane][0].c_str(), nullptr), std::strtod(steps[k][4].c_str(), nullptr))
                << plane;
    }
}

// writeStack is on to show that the flag alone creates no file: without a step there is no base
// name to derive one from.
TEST_F(FlimScanFilesTest, AScanWithoutAStepWritesNothing)
{
    acquisition::FlimScanSetup setup;
    setup.writeStack = true;
    acquisition::FlimScanFiles files(setup);
    std::ostringstream log;
    files.finish(log);
    EXPECT_EQ(log.str(), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace

// The time of a fine-step measurement as the manifest gives it: UTC, ISO
// 8601, also past 2038; a time no calendar holds is given as it was.
TEST(FlimManifestTime, IsUtcInIso8601)
{
    // Covers the epoch itself, leap days in 2000 and 2040, and a value above 2147483647, the
    // largest a signed 32-bit count of seconds can hold. The largest 64-bit value takes the
    // fallback and comes back as a plain number of seconds.
    const std::pair<int64_t, const char *> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951825600, "2000-02-29T12:00:00Z"},
        {1797450090, "2026-12-16T19:41:30Z"},
        {2214172799, "2040-02-29T23:59:59Z"},
        {std::numeric_limits<int64_t>::max(), "9223372036854775807 s since 1970"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(acquisition::utcTimeText(seconds), text) << seconds;
}
