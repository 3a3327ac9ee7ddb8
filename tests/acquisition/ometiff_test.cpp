// A recording's OME-TIFF and raw files as others read them: tifffile and
// tiffinfo for the OME-TIFF, tools/read_sequence.py for the raw sequence,
// for every bit depth with and without soft frame rate, header strip and pad
// bytes; BigTIFF past the classic limit; the failures a file can meet.
#include "acquisitionvalues.h"
#include "ometiff.h"
#include "readback.h"
#include "recordingfiles.h"
#include "filesizelimit.h"
#include "settingsfile.h"
#include "tempdir.h"
#include "testframes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

using acquisition::FrameSequence;
using acquisition::RecordingFiles;
using acquisition::RecordingOptions;
using readback::Fact;

namespace {

// Writes recordings and single OME-TIFF files into temporary folders, then checks them through
// outside readers and through the log and result lists that RecordingFiles keeps. The table test
// crosses bit depth with three options: settingsFor turns a case into settings, SetUp writes the
// files and runs the readers, and the test body compares the facts and pixels they hand back with
// what testframes predicts. Other tests drive OmeTiffFile directly, in the order open, begin, one
// writePlane per plane, close. The last three give RecordingFiles recordings that cannot end in a
// finished file.
constexpr uint32_t wholeFrames = 3;
const uint32_t bitDepths[] = {1, 2, 4, 8, 16};

// The settings hold the depth as an exponent of two, not as a number of bits: 1, 2, 4, 8 and 16
// become 0, 1, 2, 3 and 4. A depth between two powers would take the higher index, so 12 would
// give 4.
int bitsIndex(uint32_t bits)
{
    int index = 0;
    while ((1u << index) < bits)
        ++index;
    return index;
}

// The fields are filled by position in allCases, so their order there and here must agree.
struct Case {
    uint32_t bits;
    bool softRate, strip, pad;

    // Becomes part of the test's name, so it must differ for each case and hold only letters,
    // digits and underscores. A 4-bit case with soft rate and pad bytes is "4bit_soft_pad".
    std::string name() const
    {
        return std::to_string(bits) + "bit" + (softRate ? "_soft" : "") + (strip ? "_strip" : "") +
               (pad ? "_pad" : "");
    }
};

// GoogleTest finds this by its name and argument type when it prints a parameter; without it a
// failing case would appear as raw bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name(); }

// Five depths times three independent switches give 5 * 2 * 2 * 2 = 40 recordings. Strip and pad
// are also crossed with 8 and 16 bits, so the readers must get the same samples there too.
std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (uint32_t bits : bitDepths)
        for (bool soft : {false, true})
            for (bool strip : {false, true})
                for (bool pad : {false, true})
                    cases.push_back({bits, soft, strip, pad});
    return cases;
}

// Sets only what the table varies or what switches a file on. Everything else stays at the
// defaults of Settings, and the test body expects some of those defaults in the file's metadata.
settings::Settings settingsFor(const Case &c)
{
    settings::Settings s;
    s.bitsPerPixel = bitsIndex(c.bits);
    s.softRate = c.softRate;
    s.writeSequence = true;
    s.stripHeader = c.strip;
    s.padBytes = c.pad;
    s.writeHeader = true;
    s.writeSettings = true;
    s.writeOmeTiff = true;
    s.frameCount = int(wholeFrames);
    return s;
}

// The values of frames 0..n-1 of testframes::makeSequence, as the readers
// hand them over: one sample of 1 or 2 bytes per pixel, little-endian.
std::vector<uint8_t> expectedSamples(uint32_t bits, uint32_t frames)
{
    // Values are not shifted up to fill the byte: a 4-bit pixel of 15 is expected as 15, whether
    // or not the raw file was padded.
    std::vector<uint8_t> bytes;
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t v : testframes::framePixelValues(f, bits)) {
            // The low byte goes first, so a 16-bit value of 0x1234 becomes 0x34, 0x12. At the
            // lower depths the value fits in this one byte.
            bytes.push_back(uint8_t(v));
            if (bits == 16)
                bytes.push_back(uint8_t(v >> 8));
        }
    return bytes;
}

// Each recording of the table is written as the engine writes it, then read
// back by one run of the readers.
class RecordingReadBack : public testing::TestWithParam<Case> {
protected:
    // A fatal assertion here keeps the test body from running, so the body can rely on the files
    // and the readers' results being there.
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        const Case c = GetParam();
        base = dir.path() + "/240305_140709045";
        const settings::Settings s = settingsFor(c);
        // Soft frame rate takes part in the frame's size in words, so the generator, the writer
        // and the size check in the test body all have to use the same pair of depth and switch.
        const uint32_t frameWords = acquisition::frameWordsFor(c.bits, c.softRate);
        // Whole frames, then half a frame: the camera stopped early.
        const auto words = testframes::makeSequence(c.bits, c.softRate, wholeFrames, frameWords / 2);
        RecordingOptions options;
        options.writeSequence = true;
        options.stripHeader = c.strip;
        options.padBytes = c.pad;
        options.writeHeader = true;
        options.writeSettings = true;
        options.writeOmeTiff = s.writeOmeTiff;
        // The acquisition values come from the same settings object as the settings text, with a
        // default gate placement, which is why the test body can compare them with fixed strings.
        options.acquisition = settings::acquisitionValues(s, settings::GatePlacement{});
        RecordingFiles files(base, options);
        std::ostringstream out;
        files.open(out);
        files.writeSettings(settings::settingsText(s), out);
        // The sequence is given a pointer into words together with the full length, half frame
        // included. Splitting it into whole frames is left to the code under test, and the readers
        // must then find three frames, not four.
        files.writeFrames(FrameSequence(words.data(), int64_t(words.size()), frameWords));
        files.close(out);
        // Taken after close, so that it also holds what close reports about the finished files.
        log = out.str();
        // Each request names a reader, its input and the stem for its results. The stems differ
        // because both readers work on the same recording, and the test body looks the results up
        // under these two suffixes.
        ASSERT_TRUE(readback::run({{"tiff", acquisition::omeTiffFileName(base), base + "-tiff"},
                                   {"sequence", base, base + "-sequence"}},
                                  dir.path() + "/requests.txt"));
    }

    TempDir dir;
    std::string base;
    std::string log;
};

// Both readers are held to one shape and one list of samples, so the OME-TIFF and the raw sequence
// are also checked against each other.
TEST_P(RecordingReadBack, OthersReadBackWhatTheCameraSent)
{
    const Case c = GetParam();
    const std::string omePath = acquisition::omeTiffFileName(base);
    // The log is searched for this line rather than compared whole, because the other files of the
    // recording are reported in it as well.
    EXPECT_NE(log.find("Wrote OME-TIFF to " + omePath + "\n"), std::string::npos) << log;
    // The room the check before a recording asks for is enough.
    EXPECT_LE(std::filesystem::file_size(omePath),
              acquisition::omeTiffFileBytes(wholeFrames, acquisition::frameWordsFor(c.bits, c.softRate)));
    // Depths below 16 are stored one pixel to a byte, so a 1-bit recording is also uint8; its real
    // depth shows only in SignificantBits.
    const char *type = c.bits == 16 ? "uint16" : "uint8";
    // Slowest axis first: frames, then rows, then columns. The half frame at the end must not
    // raise the 3.
    const std::vector<Fact> shape = {{std::to_string(wholeFrames), "128", "512"}};
    const std::vector<uint8_t> samples = expectedSamples(c.bits, wholeFrames);
    {
        SCOPED_TRACE("tifffile");
        const std::vector<Fact> f = readback::facts(base + "-tiff");
        // The reader's own error text is shown and the test stops, since the comparisons below
        // would only fail in its wake.
        ASSERT_TRUE(readback::named(f, "error").empty()) << readback::value(f, "error");
        EXPECT_EQ(readback::value(f, "ome"), "1");
        EXPECT_EQ(readback::value(f, "bigtiff"), "0");
        EXPECT_EQ(readback::value(f, "pages"), std::to_string(wholeFrames));
        EXPECT_EQ(readback::value(f, "axes"), "TYX");
        EXPECT_EQ(readback::named(f, "shape"), shape);
        EXPECT_EQ(readback::value(f, "dtype"), type);
        // Compared with == inside EXPECT_TRUE because EXPECT_EQ would try to print both lists,
        // each at least 196608 bytes long.
        EXPECT_TRUE(readback::pixels(base + "-tiff") == samples) << "pixels differ";

        EXPECT_EQ(readback::value(f, "pixels", "SizeX"), "512");
        EXPECT_EQ(readback::value(f, "pixels", "SizeY"), "128");
        EXPECT_EQ(readback::value(f, "pixels", "SizeZ"), "1");
        EXPECT_EQ(readback::value(f, "pixels", "SizeC"), "1");
        EXPECT_EQ(readback::value(f, "pixels", "SizeT"), std::to_string(wholeFrames));
        EXPECT_EQ(readback::value(f, "pixels", "Type"), type);
        EXPECT_EQ(readback::value(f, "pixels", "SignificantBits"), std::to_string(c.bits));
        EXPECT_EQ(readback::value(f, "pixels", "DimensionOrder"), "XYZCT");

        // Each plane's frame number and, with soft frame rate, its wait
        // cycles; the settings the frames were taken with.
        std::vector<Fact> numbers, waits;
        // Keyed by name, so these entries may come in any order, while numbers and waits are
        // compared as lists and must follow the order of the planes.
        std::map<std::string, std::string> values;
        // Each map fact is a namespace, a key and a value. For the two per-plane namespaces the
        // key is the plane's index, so a frame number stored under the wrong plane fails the
        // comparison.
        for (const Fact &m : readback::named(f, "map")) {
            if (m[0] == acquisition::omeFrameNumberNamespace)
                numbers.push_back({m[1], m[2]});
            if (m[0] == acquisition::omeWaitCycleNamespace)
                waits.push_back({m[1], m[2]});
            if (m[0] == acquisition::omeAcquisitionNamespace)
                values[m[1]] = m[2];
        }
        // Without soft frame rate expectedWaits stays empty, so the file must then hold no wait
        // cycles at all, not zeros.
        std::vector<Fact> expectedNumbers, expectedWaits;
        for (uint32_t i = 0; i < wholeFrames; ++i) {
            expectedNumbers.push_back({std::to_string(i), std::to_string(testframes::frameNumberOf(i))});
            if (c.softRate)
                expectedWaits.push_back({std::to_string(i), std::to_string(testframes::waitCyclesOf(i))});
        }
        EXPECT_EQ(numbers, expectedNumbers);
        EXPECT_EQ(waits, expectedWaits);
        // A key that is missing from the file reads as an empty string here and so fails the
        // comparison.
        EXPECT_EQ(values["bitsPerPixel"], std::to_string(c.bits));
        EXPECT_EQ(values["softFrameRate"], c.softRate ? "1" : "0");
        // settingsFor touches none of the values from here on; they are what default settings and
        // a default gate placement give. A change to those defaults has to be followed here.
        EXPECT_EQ(values["gatingMode"], "Classic");
        EXPECT_EQ(values["microFrames"], "255");
        EXPECT_EQ(values["referenceFrequencyMHz"], "50");
        EXPECT_EQ(values["gateOnNs"], "50");
        EXPECT_EQ(values["gateOffNs"], "750");
        EXPECT_EQ(values["coarseShift"], "0");
        EXPECT_EQ(values["finePosition"], "0");
    }
    {
        SCOPED_TRACE("tiffinfo");
        // A second reader, independent of tifffile. It must end with status 0 and also print no
        // error text.
        const readback::Command info = readback::tiffinfo(omePath, base + "-tiffinfo");
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.errors, "");
        // One directory per whole frame, each with the full size and sample width, so a page that
        // lacks its own tags lowers one of these counts.
        EXPECT_EQ(readback::occurrences(info.output, "TIFF Directory at offset"), wholeFrames);
        EXPECT_EQ(readback::occurrences(info.output, "Image Width: 512 Image Length: 128"), wholeFrames);
        EXPECT_EQ(readback::occurrences(info.output, c.bits == 16 ? "Bits/Sample: 16" : "Bits/Sample: 8"),
                  wholeFrames);
        // The XML describes the whole file and belongs to a single page; repeating it on each page
        // would give 3 here.
        EXPECT_EQ(readback::occurrences(info.output, "ImageDescription: <?xml"), 1u);
    }
    {
        SCOPED_TRACE("read_sequence.py");
        const std::vector<Fact> f = readback::facts(base + "-sequence");
        ASSERT_TRUE(readback::named(f, "error").empty()) << readback::value(f, "error");
        EXPECT_EQ(readback::named(f, "shape"), shape);
        EXPECT_EQ(readback::value(f, "dtype"), type);
        // The same samples as for the OME-TIFF, with stripped headers or padded bytes too:
        // read_sequence.py has to undo both, so that neither option changes the values a user
        // gets.
        EXPECT_TRUE(readback::pixels(base + "-sequence") == samples) << "pixels differ";
        std::vector<Fact> numbers;
        for (uint32_t i = 0; i < wholeFrames; ++i)
            numbers.push_back({std::to_string(testframes::frameNumberOf(i))});
        EXPECT_EQ(readback::named(f, "number"), numbers);
    }
}

// The name generator replaces GoogleTest's running index, so one case can be picked with a filter
// on its depth and options.
INSTANTIATE_TEST_SUITE_P(EveryDepthAndOption, RecordingReadBack, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name(); });

// The OME-XML against the rules of the OME schema (2016-06) that a reader
// relies on: element order, ID forms and references that resolve.
TEST(OmeXml, FollowsTheSchemasStructure)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    acquisition::OmeImage image;
    // Characters that XML reserves, here and in the map below. Left unescaped they would make the
    // description unreadable, and the key and value are compared in their plain form further down.
    image.name = "a <name> & \"quotes\"";
    image.type = acquisition::OmePixelType::UInt32;
    image.significantBits = 32;
    // Must match the two writePlane calls below and the two labels of the modulo axis.
    image.planes = 2;
    image.maps.push_back({"gatecam/test", {{"key <1>", "value & more"}, {"empty", ""}}});
    // Left at its defaults except for the labels; the modulo check below spells out what those
    // defaults are.
    image.moduloAlongT = acquisition::OmeModulo{};
    image.moduloAlongT->labels = {0, 312.5};
    acquisition::OmeTiffFile file;
    const std::string path = dir.path() + "/structure.ome.tif";
    ASSERT_TRUE(file.open(path));
    ASSERT_TRUE(file.begin(image));
    // One plane of 512 * 128 = 65536 samples, each at the highest value 32 bits can hold.
    const std::vector<uint32_t> plane(65536, 0xFFFFFFFFu);
    ASSERT_TRUE(file.writePlane(plane.data()));
    ASSERT_TRUE(file.writePlane(plane.data()));
    ASSERT_TRUE(file.close()) << file.error();
    ASSERT_TRUE(readback::run({{"tiff", path, path}}, dir.path() + "/requests.txt"));
    const std::vector<Fact> f = readback::facts(path);
    ASSERT_TRUE(readback::named(f, "error").empty()) << readback::value(f, "error");

    EXPECT_EQ(readback::value(f, "root"), "OME");
    // Lists the children under their parent's element name in the order the reader reports them,
    // because the checks below concern order as well as presence.
    std::map<std::string, std::vector<std::string>> children;
    std::set<std::string> annotationIds;
    for (const Fact &c : readback::named(f, "child")) {
        children[c[0]].push_back(c[1]);
        if (c[0] == "StructuredAnnotations")
            annotationIds.insert(c[2]);
        // The schema's ID forms: the kind, a colon, then anything but white space.
        const std::map<std::string, std::string> idKinds = {{"Image", "Image:"},
                                                            {"Pixels", "Pixels:"},
                                                            {"Channel", "Channel:"},
                                                            {"MapAnnotation", "Annotation:"},
                                                            {"XMLAnnotation", "Annotation:"}};
        const auto kind = idKinds.find(c[1]);
        if (kind != idKinds.end()) {
            // "Image:0" passes. "Image:" fails because nothing follows the colon, and "Image:a b"
            // fails on the space. Both kinds of annotation share the prefix "Annotation:".
            const std::string &id = c[2];
            EXPECT_TRUE(id.size() > kind->second.size() && id.compare(0, kind->second.size(), kind->second) == 0 &&
                        id.find_first_of(" \t\r\n", kind->second.size()) == std::string::npos)
                << c[1] << " " << id;
        }
    }
    using Names = std::vector<std::string>;
    EXPECT_EQ(children["OME"], (Names{"Image", "StructuredAnnotations"}));
    // Two references because the image carries two annotations: the modulo description and its one
    // map.
    EXPECT_EQ(children["Image"], (Names{"Pixels", "AnnotationRef", "AnnotationRef"}));
    EXPECT_EQ(children["Pixels"], (Names{"Channel", "TiffData"}));
    EXPECT_EQ(children["StructuredAnnotations"], (Names{"XMLAnnotation", "MapAnnotation"}));
    // Equality of the two sets works both ways: a reference without an annotation fails, and so
    // does an annotation that nothing refers to.
    std::set<std::string> referenced;
    for (const Fact &r : readback::named(f, "annotationref"))
        referenced.insert(r[0]);
    EXPECT_EQ(referenced, annotationIds);

    EXPECT_EQ(readback::value(f, "dtype"), "uint32");
    EXPECT_EQ(readback::value(f, "pixels", "SignificantBits"), "32");
    EXPECT_EQ(readback::value(readback::named(f, "map"), "gatecam/test", "key <1>"), "value & more");
    EXPECT_EQ(readback::named(f, "label"), (std::vector<Fact>{{"0"}, {"312.5"}}));
    EXPECT_EQ(readback::named(f, "modulo"),
              (std::vector<Fact>{{"ModuloAlongT", "Type=lifetime", "TypeDescription=Gated", "Unit=ps"}}));
    // tifffile takes the planes along T as the lifetime axis.
    EXPECT_EQ(readback::value(f, "axes"), "HYX");
}

// A file that could pass the classic limit is written as BigTIFF; the bound
// the choice rests on is never below a classic file's real size.
TEST(OmeTiffFile, BigTiffExactlyWhenTheClassicBoundPassesTheLimit)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    acquisition::OmeImage image;
    image.type = acquisition::OmePixelType::UInt16;
    image.significantBits = 12;
    image.planes = 3;
    image.maps.push_back({"gatecam/test", {{"frames", "3"}}});
    std::vector<uint16_t> planes(3 * 65536);
    for (size_t i = 0; i < planes.size(); ++i)
        planes[i] = uint16_t((i * 2654435761u) >> 20);

    // Writes the same image each time, so the limit given to begin is the only thing that can
    // change the format. The choice is made there, before any plane is written, and read back
    // after close.
    const auto write = [&](const std::string &path, uint64_t limit) {
        acquisition::OmeTiffFile file;
        EXPECT_TRUE(file.open(path));
        EXPECT_TRUE(file.begin(image, limit));
        for (uint32_t p = 0; p < image.planes; ++p)
            EXPECT_TRUE(file.writePlane(planes.data() + size_t(p) * 65536));
        EXPECT_TRUE(file.close()) << file.error();
        return file.bigTiff();
    };
    const std::string classic = dir.path() + "/classic.ome.tif";
    EXPECT_FALSE(write(classic, acquisition::OmeTiffFile::classicLimit));
    // With a real size of N bytes the limit becomes N - 1. A bound that is at least N must exceed
    // it and give BigTIFF; a bound below the real size could leave the file classic and fail here.
    const uint64_t size = std::filesystem::file_size(classic);
    const std::string big = dir.path() + "/big.ome.tif";
    EXPECT_TRUE(write(big, size - 1));

    ASSERT_TRUE(readback::run({{"tiff", classic, classic}, {"tiff", big, big}}, dir.path() + "/requests.txt"));
    // The samples as they lie in memory, which on a little-endian machine is the low-byte-first
    // order the readers deliver.
    std::vector<uint8_t> expected(reinterpret_cast<const uint8_t *>(planes.data()),
                                  reinterpret_cast<const uint8_t *>(planes.data() + planes.size()));
    // Both formats must give the same pixels and metadata; only the bigtiff fact may differ.
    for (const auto &[path, bigTiff] : {std::pair{classic, "0"}, std::pair{big, "1"}}) {
        const std::vector<Fact> f = readback::facts(path);
        ASSERT_TRUE(readback::named(f, "error").empty()) << readback::value(f, "error");
        EXPECT_EQ(readback::value(f, "bigtiff"), bigTiff) << path;
        EXPECT_EQ(readback::value(f, "pixels", "SignificantBits"), "12") << path;
        EXPECT_TRUE(readback::pixels(path) == expected) << path;
    }
}

TEST(OmeTiffFile, ClassicBoundCoversTheRealFile)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Row {
        acquisition::OmePixelType type;
        uint32_t planes;
        size_t mapEntries;
    };
    // A smallest file with an empty map, one whose 4000 entries make the description long, and one
    // with the widest samples used here. Together they vary each of the bound's three inputs:
    // planes, bytes per plane and length of the description.
    for (const Row row : {Row{acquisition::OmePixelType::UInt8, 1, 0}, Row{acquisition::OmePixelType::UInt8, 40, 4000},
                          Row{acquisition::OmePixelType::UInt32, 5, 10}}) {
        acquisition::OmeImage image;
        image.type = row.type;
        image.planes = row.planes;
        image.maps.push_back({"gatecam/test", {}});
        for (size_t i = 0; i < row.mapEntries; ++i)
            image.maps.back().values.emplace_back(std::to_string(i), std::to_string(i * 7919));
        const std::string path = dir.path() + "/bound.ome.tif";
        acquisition::OmeTiffFile file;
        ASSERT_TRUE(file.open(path));
        ASSERT_TRUE(file.begin(image));
        const std::vector<uint8_t> plane(65536 * acquisition::bytesPerSample(row.type), 0x5A);
        for (uint32_t p = 0; p < row.planes; ++p)
            ASSERT_TRUE(file.writePlane(plane.data()));
        ASSERT_TRUE(file.close()) << file.error();
        // The XML is built again only for its length. The new UUID differs from the one in the
        // file, but UUID text has a fixed length, so the size is not affected.
        const size_t description = acquisition::omeXml(image, acquisition::newUuid(), false).size();
        EXPECT_LE(std::filesystem::file_size(path), acquisition::classicTiffBound(row.planes, plane.size(), description))
            << row.planes << " planes";
    }
}

// The tests below compare the whole log and the full result lists, so any other file switched on
// would add entries they do not expect.
RecordingOptions omeOnly()
{
    RecordingOptions options;
    options.writeOmeTiff = true;
    return options;
}

TEST(RecordingOmeTiff, ARecordingWithoutAWholeFrameLeavesNoFile)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string base = dir.path() + "/empty";
    const uint32_t frameWords = acquisition::frameWordsFor(8, false);
    // No whole frame and one word less than a frame: the longest recording that still holds
    // nothing to write.
    const auto words = testframes::makeSequence(8, false, 0, frameWords - 1);
    RecordingFiles files(base, omeOnly());
    std::ostringstream log;
    files.open(log);
    // The count returned is of whole frames, so the incomplete one gives 0.
    EXPECT_EQ(files.writeFrames(FrameSequence(words.data(), int64_t(words.size()), frameWords)), 0u);
    files.close(log);
    const std::string path = acquisition::omeTiffFileName(base);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(log.str(), "Could not write " + path + ": no frame to write\n");
    // Having nothing to write is listed under notWritten, with its path, so that a caller can
    // still tell the user which file is missing.
    ASSERT_EQ(files.notWritten().size(), 1u);
    EXPECT_EQ(files.notWritten()[0].path, path);
    EXPECT_TRUE(files.written().empty());
}

TEST(RecordingOmeTiff, AFolderThatIsNotThereIsReportedAtOpen)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The folder "missing" is never created, so opening the file fails with ENOENT.
    const std::string base = dir.path() + "/missing/rec";
    RecordingFiles files(base, omeOnly());
    std::ostringstream log;
    files.open(log);
    const uint32_t frameWords = acquisition::frameWordsFor(4, true);
    const auto words = testframes::makeSequence(4, true, 2, 1);
    // The frames are still counted although no file is open: the result tells how many whole
    // frames the data held, not how many reached the disk.
    EXPECT_EQ(files.writeFrames(FrameSequence(words.data(), int64_t(words.size()), frameWords)), 2u);
    files.close(log);
    const std::string path = acquisition::omeTiffFileName(base);
    // The one line comes from open; neither writeFrames nor close may report the same file again.
    EXPECT_EQ(log.str(), "Could not open " + path + "\n");
    ASSERT_EQ(files.openFailures().size(), 1u);
    EXPECT_EQ(files.openFailures()[0].reason, std::strerror(ENOENT));
    EXPECT_TRUE(files.failures().empty());
}

// A file that stops growing part way (here the process's file-size limit,
// as a full disk would) is reported with the system's reason, never as written.
TEST(RecordingOmeTiff, AWriteThatFailsIsReportedWithItsReason)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string base = dir.path() + "/limited";
    const uint32_t frameWords = acquisition::frameWordsFor(8, false);
    // More than one staging window, so that the failure falls mid-file.
    const uint32_t frames = uint32_t(acquisition::OmeTiffFile::stagingBytes / 65536) + 20;
    const auto words = testframes::makeSequence(8, false, frames, 1);
    RecordingFiles files(base, omeOnly());
    std::ostringstream log;
    {
        // The limit lies 100000 bytes past the window, about one and a half frames, so the file
        // runs into it well before its 20 extra frames are through. The block spans open, write
        // and close so that all three run under the limit.
        FileSizeLimit full(acquisition::OmeTiffFile::stagingBytes + 100000);
        ASSERT_TRUE(full.applied);
        files.open(log);
        files.writeFrames(FrameSequence(words.data(), int64_t(words.size()), frameWords));
        files.close(log);
    }

    const std::string path = acquisition::omeTiffFileName(base);
    // A TIFF cut short would announce pages it does not hold: it goes.
    EXPECT_EQ(log.str(), "Could not write " + path + ": " + std::strerror(EFBIG) + "\nRemoved " + path +
                             ": it could not be finished.\n");
    EXPECT_FALSE(std::filesystem::exists(path));
    // One failure gives one entry, even though close still runs after the write has gone wrong.
    ASSERT_EQ(files.failures().size(), 1u);
    EXPECT_EQ(files.failures()[0].path, path);
    EXPECT_TRUE(files.written().empty());
}

} // namespace
