// The firmware loader through the real libusb against the virtual
// camera's FX3 boot loader and SPI flash, with a real FX3 image that nobody
// here wrote (tests/camera/data/README.md lists what it holds) and mutated
// copies of it.
#include "cameradevice.h"
#include "emulatedcamera.h"
#include "firmwareloader.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fw = camera::firmwareloader;
using camera::CameraDevice;
using Severity = camera::log::Severity;

// What the image's README lists: load address and byte count of each section,
// the entry point and the checksum.
struct ListedSection {
    // The image stores a section's length in 32-bit words while this list gives bytes, so
    // comparisons multiply the stored number by 4. The byte counts listed are multiples of 4.
    uint32_t address;
    uint32_t bytes;
};
// Kept in the order of the image, because offsets are found by adding up the sections that come
// before.
const std::vector<ListedSection> listedSections = {
    {0x00000100, 9088}, {0x40003000, 65536}, {0x40013000, 52052}, {0x40030000, 8952}, {0x400322F8, 8}};
constexpr uint32_t listedEntryPoint = 0x400104F8;
// Made up of the 4-byte header, five section headers of 8 bytes, 135636 data bytes and the 12-byte
// terminator.
constexpr long listedLength = 135692;
// Offset of the terminating section: header, then each section's 8 header bytes and data.
long terminatorOffset()
{
    // Starts after the 4 header bytes. For the listed sections the result is 4 + 5 * 8 + 135636 =
    // 135680; the 12 bytes from there to listedLength are a zero length, the entry point and the
    // checksum.
    long offset = 4;
    for (const ListedSection &s : listedSections)
        offset += 8 + s.bytes;
    return offset;
}

std::vector<unsigned char> readFile(const std::string &path)
{
    // A file that cannot be opened gives an empty vector and no error, which the length check in
    // SetUp then catches.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putWord(std::vector<unsigned char> &bytes, size_t offset, uint32_t word)
{
    // Writes the word lowest byte first, as the image stores it, whatever the byte order of the
    // host: 0x10000000 becomes 00 00 00 10. at() throws beyond the end, so a change that also
    // resizes the image must do that first.
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<unsigned char>(word >> (8 * i));
}

// Gives a test the listed image in memory and a directory of its own. The process number and test
// name in the directory's name keep parallel runs apart. A file made through write() is removed
// again in TearDown; a test that creates one another way has to remove it itself, or the directory
// stays behind.
class FirmwareFiles : public testing::Test {
protected:
    void SetUp() override
    {
        original = readFile(GATECAM_FX3_IMAGE);
        // The offsets used by the tests hold only for this one image, so a different file must
        // fail here and not as a puzzling mismatch later.
        ASSERT_EQ(static_cast<long>(original.size()), listedLength);
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterized test contains a slash, as in
        // GivesItsCodeAndMessage/badSignature. Left in, it would ask for a directory inside one
        // that does not exist, and mkdir creates only one level.
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fwtest-" +
              std::to_string(getpid()) + "-" + name;
        mkdir(dir.c_str(), 0700);
    }
    void TearDown() override
    {
        // Files go first, because rmdir removes only an empty directory.
        for (const std::string &path : written)
            std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string &name, const std::vector<unsigned char> &bytes)
    {
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Recorded for TearDown. The stream is flushed and closed when it goes out of scope at the
        // return, so the caller finds the complete file.
        written.push_back(path);
        return path;
    }

    // The listed image as read from disk. Tests change a copy, so their offsets keep counting from
    // the unchanged layout.
    std::vector<unsigned char> original;
    std::string dir;
    std::vector<std::string> written;
};

// ---- readFirmwareImage -------------------------------------------------------------

struct ReadCase {
    // One change to the image with the exact code and log text the reader must give for it; a
    // result of 0 means the image is accepted and the text is empty.
    const char *name;
    std::function<void(std::vector<unsigned char> &)> mutate;
    int result;
    const char *message;
};

class ReadImage : public FirmwareFiles, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadImage, GivesItsCodeAndMessage)
{
    const ReadCase c = GetParam();
    std::vector<unsigned char> bytes = original;
    c.mutate(bytes);
    const std::string path = write("image.img", bytes);
    // As large as the biggest image the reader accepts, since the call is given no buffer size.
    // The length starts at -1, a value no file can have, so a length that is never set shows up.
    std::vector<unsigned char> buffer(fw::maxImageSize, 0xEE);
    long length = -1;
    LogCapture log;
    EXPECT_EQ(fw::readFirmwareImage(path.c_str(), buffer.data(), &length), c.result);
    EXPECT_EQ(log.text(Severity::Info), c.message);
    // Length and contents are compared only for an accepted image. What a refused one does to the
    // buffer is checked in BrokenImageFile.
    if (c.result == 0) {
        EXPECT_EQ(length, static_cast<long>(bytes.size()));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
    }
}

// The reader looks at the size, then at the signature in bytes 0 and 1, the control byte 2 and the
// type byte 3, but not at the sections, so an image padded with zeros to exactly 0x40000 bytes
// passes. One byte more is refused for its size although its header is sound. A file of one byte
// must fail on the signature without a second byte being there.
INSTANTIATE_TEST_SUITE_P(
    Mutations, ReadImage,
    testing::Values(
        ReadCase{"original", [](std::vector<unsigned char> &) {}, 0, ""},
        ReadCase{"badSignature", [](std::vector<unsigned char> &b) { b[1] = 'Z'; }, -4,
                 "Image does not have 'CY' at start. aborting\n"},
        ReadCase{"controlBit0", [](std::vector<unsigned char> &b) { b[2] |= 1; }, -5,
                 "Image does not contain executable code\n"},
        ReadCase{"typeB2", [](std::vector<unsigned char> &b) { b[3] = 0xB2; }, -6,
                 "Not a normal FW binary with checksum\n"},
        ReadCase{"exactlyMaximumSize", [](std::vector<unsigned char> &b) { b.resize(0x40000, 0); }, 0, ""},
        ReadCase{"oneByteTooLarge", [](std::vector<unsigned char> &b) { b.resize(0x40001, 0); }, -2,
                 "File size exceeds maximum firmware image size\n"},
        ReadCase{"oneByte", [](std::vector<unsigned char> &b) { b.resize(1); }, -4,
                 "Image does not have 'CY' at start. aborting\n"}),
    [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST_F(FirmwareFiles, MissingFileAndDirectoryAreRefusedForWhatTheyAre)
{
    std::vector<unsigned char> buffer(fw::maxImageSize);
    long length = 0;
    // Both cases give the same code, -3, so only the message tells a missing file from a folder.
    const std::pair<std::string, const char *> cases[] = {
        {dir + "/nothing.img", "File not found\n"},
        {dir, "Image file is a folder\n"},
    };
    for (const auto &[path, says] : cases) {
        // A new capture in each round, so that the text holds only the message of the case at
        // hand.
        LogCapture log;
        EXPECT_EQ(fw::readFirmwareImage(path.c_str(), buffer.data(), &length), -3) << path;
        EXPECT_EQ(log.text(Severity::Info), says) << path;
    }
}

// ---- walking the sections of an image ----------------------------------------

constexpr uint32_t listedChecksum = 0x16A2220B;

TEST_F(FirmwareFiles, RealImageWalksToItsListedSections)
{
    // Walking only describes the image: it needs no device, and it returns the stored checksum
    // beside the computed one without judging them.
    const fw::ImageLayout layout = fw::walkImage(original.data(), static_cast<long>(original.size()));
    ASSERT_EQ(layout.sections.size(), listedSections.size());
    long offset = 4;
    for (size_t i = 0; i < listedSections.size(); ++i) {
        // A section's offset is that of its 8-byte header; its data begins 8 bytes later.
        EXPECT_EQ(layout.sections[i].offset, offset) << i;
        EXPECT_EQ(layout.sections[i].address, listedSections[i].address) << i;
        EXPECT_EQ(4 * layout.sections[i].words, listedSections[i].bytes) << i;
        offset += 8 + listedSections[i].bytes;
    }
    EXPECT_TRUE(layout.terminated);
    // -1 means that no section failed to fit.
    EXPECT_EQ(layout.badOffset, -1);
    EXPECT_EQ(layout.entryPoint, listedEntryPoint);
    EXPECT_EQ(layout.checksum, listedChecksum);
    // The sum of the data words, modulo 2^32, must equal the checksum stored in the terminator.
    // Lengths and load addresses are not part of the sum.
    EXPECT_EQ(layout.dataSum, listedChecksum);
}

TEST_F(FirmwareFiles, FlippedDataBitChangesOnlyTheSum)
{
    std::vector<unsigned char> image = original;
    // Byte 9109 of the image. Words are stored lowest byte first, so bit 0 of a word's second byte
    // is worth 0x100 in the sum.
    unsigned char &flipped = image[4 + 8 + 9088 + 8 + 1]; // second byte of the second section's first word
    flipped ^= 0x01;
    const fw::ImageLayout layout = fw::walkImage(image.data(), static_cast<long>(image.size()));
    EXPECT_TRUE(layout.terminated);
    EXPECT_EQ(layout.sections.size(), listedSections.size());
    EXPECT_EQ(layout.checksum, listedChecksum);
    // The flip may have set or cleared the bit, so its new state decides whether the sum rose or
    // fell by 0x100. The stored checksum must not follow it.
    EXPECT_EQ(layout.dataSum, (flipped & 0x01) ? listedChecksum + 0x100 : listedChecksum - 0x100);
}

// Tells three endings apart: a terminator was found, a section does not fit (badOffset is where
// its header starts), or the bytes ran out with neither. The last has terminated false and
// badOffset -1, as when the image stops exactly behind a data section.
struct WalkCase {
    const char *name;
    std::function<void(std::vector<unsigned char> &)> mutate;
    size_t wholeSections; // found before the walk stops
    long badOffset;       // -1: none
    bool terminated;
};

void PrintTo(const WalkCase &c, std::ostream *out) { *out << c.name; }

class WalkImage : public FirmwareFiles, public testing::WithParamInterface<WalkCase> {};

TEST_P(WalkImage, StopsWhereTheImageStopsFitting)
{
    const WalkCase c = GetParam();
    std::vector<unsigned char> image = original;
    c.mutate(image);
    // Exactly as long as the image, so a read past it is a read past the buffer.
    const std::vector<unsigned char> exact(image.begin(), image.end());
    const fw::ImageLayout layout = fw::walkImage(exact.data(), static_cast<long>(exact.size()));
    EXPECT_EQ(layout.sections.size(), c.wholeSections);
    EXPECT_EQ(layout.badOffset, c.badOffset);
    EXPECT_EQ(layout.terminated, c.terminated);
    // The sum is computed again here, byte by byte, over the sections the walk reported. It must
    // match even when the walk stopped early, so data of a section that does not fit may not leak
    // into dataSum.
    uint32_t sum = 0;
    for (const fw::ImageSection &section : layout.sections) {
        // Fatal, because the loop below reads these bytes. The 64-bit arithmetic matters: 4 *
        // 0x40000000 is 2^32, which would become 0 in 32 bits and let a far too long section pass
        // this check.
        ASSERT_LE(int64_t(section.offset) + 8 + 4 * int64_t(section.words), int64_t(exact.size()));
        for (uint32_t i = 0; i < section.words; ++i)
            for (int b = 0; b < 4; ++b)
                sum += uint32_t(exact[size_t(section.offset) + 8 + 4 * i + size_t(b)]) << (8 * b);
    }
    EXPECT_EQ(layout.dataSum, sum);
}

// Offset 9100: the image header, the first section's header and its data. The word stored there is
// the second section's length.
const long secondSection = 4 + 8 + 9088;

// The section at `offset` claims `words` data words.
std::function<void(std::vector<unsigned char> &)> sectionLength(long offset, uint32_t words)
{
    // Captures by value, since the returned function is called long after this one's arguments are
    // gone.
    return [offset, words](std::vector<unsigned char> &b) { putWord(b, static_cast<size_t>(offset), words); };
}

// Four times this word count is exactly the first section's 9088 bytes and
// a whole 2^32 more: a byte count kept in 32 bits makes it look sound.
constexpr uint32_t wrapsToTheFirstSection = 0x40000000 + 9088 / 4;

// What 32-bit arithmetic would make of these lengths: 0x3FFFFFFE words are 0xFFFFFFF8 bytes, and
// with the 8 header bytes the step forward becomes 0. 0x3FFFFFFF gives a step of 4, into the
// section's own header, and both 0x40000000 and 0x80000000 give 8, into its data. The truncated
// cases must name the offset of the section that was cut, not the place of the cut.
INSTANTIATE_TEST_SUITE_P(
    Mutations, WalkImage,
    testing::Values(
        WalkCase{"hugeLength", [](std::vector<unsigned char> &b) { putWord(b, secondSection, 0x10000000); }, 1,
                 secondSection, false},
        WalkCase{"largestLength", [](std::vector<unsigned char> &b) { putWord(b, secondSection, 0xFFFFFFFF); }, 1,
                 secondSection, false},
        // Lengths whose byte count does not fit in 32 bits. Wrapped, the
        // walk would stay on this section for good (3FFFFFFE), take words of
        // its header or data for the next section, or take the first
        // section as sound.
        WalkCase{"length3FFFFFFE", sectionLength(secondSection, 0x3FFFFFFE), 1, secondSection, false},
        WalkCase{"length3FFFFFFF", sectionLength(secondSection, 0x3FFFFFFF), 1, secondSection, false},
        WalkCase{"length40000000", sectionLength(secondSection, 0x40000000), 1, secondSection, false},
        WalkCase{"length80000000", sectionLength(secondSection, 0x80000000), 1, secondSection, false},
        WalkCase{"lengthWrappingToTheSectionItself", sectionLength(4, wrapsToTheFirstSection), 0, 4, false},
        WalkCase{"truncatedInsideASection", [](std::vector<unsigned char> &b) { b.resize(secondSection + 8 + 100); },
                 1, secondSection, false},
        WalkCase{"truncatedInsideASectionHeader", [](std::vector<unsigned char> &b) { b.resize(secondSection + 7); },
                 1, secondSection, false},
        WalkCase{"truncatedInsideTheTerminator",
                 [](std::vector<unsigned char> &b) { b.resize(static_cast<size_t>(terminatorOffset() + 11)); }, 5,
                 terminatorOffset(), false},
        WalkCase{"endsAfterTheLastDataSection",
                 [](std::vector<unsigned char> &b) { b.resize(static_cast<size_t>(terminatorOffset())); }, 5, -1,
                 false},
        WalkCase{"bytesAfterTheTerminatorAreNotLookedAt",
                 [](std::vector<unsigned char> &b) { b.insert(b.end(), {0xFF, 0xFF, 0xFF}); }, 5, -1, true},
        WalkCase{"headerOnly", [](std::vector<unsigned char> &b) { b.resize(4); }, 0, -1, false},
        WalkCase{"shorterThanTheHeader", [](std::vector<unsigned char> &b) { b.resize(3); }, 0, -1, false},
        WalkCase{"terminatorRightAfterTheHeader",
                 [](std::vector<unsigned char> &b) {
                     // 16 bytes are the header and one terminator. The zero written over the first
                     // section's length turns it into the terminator, so the two words behind it
                     // are taken as entry point and checksum.
                     b.resize(16);
                     putWord(b, 4, 0);
                 },
                 0, -1, true}),
    [](const testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

// ---- downloads into the virtual camera -----------------------------------------

class FirmwareDevice : public FirmwareFiles {
protected:
    void SetUp() override
    {
        FirmwareFiles::SetUp();
        device.open(0x04B4, 0x00F1);
        ASSERT_TRUE(device.ok());
        // Opening the device may leave traffic in the log. The tests count requests exactly, or
        // demand none, so the log has to start empty here.
        camera.device().clearWireLog();
    }
    void TearDown() override
    {
        // Closed while the camera still exists, and before the base class removes the files.
        device.close();
        FirmwareFiles::TearDown();
    }
    // The loader's messages are the log's Info lines (the standard output,
    // as they always were); the link's own, errors.
    int download(const std::vector<unsigned char> &image, std::string &out, std::string *errors = nullptr)
    {
        // Has to exist before the download starts, and its text must be copied out before it goes
        // out of scope.
        LogCapture log;
        const int result = fw::downloadToRam(device, image.data(), static_cast<long>(image.size()));
        out = log.text(Severity::Info);
        if (errors)
            *errors = log.text(Severity::Error);
        return result;
    }

    // Declared before the device, so it is there when the device is opened and is destroyed after
    // it.
    virtualcamera::EmulatedCamera camera;
    CameraDevice device;
};

TEST_F(FirmwareDevice, RealImageLandsByteForByteAndStartsAtItsEntryPoint)
{
    std::vector<unsigned char> buffer(fw::maxImageSize);
    long length = 0;
    // Fatal, because the download below would otherwise send a buffer that holds no image.
    ASSERT_EQ(fw::readFirmwareImage(GATECAM_FX3_IMAGE, buffer.data(), &length), 0);
    ASSERT_EQ(length, listedLength);
    LogCapture log;
    EXPECT_EQ(fw::downloadToRam(device, buffer.data(), length), 0);
    EXPECT_EQ(log.text(Severity::Info), "");

    const virtualcamera::Fx3BootLoader loader = camera.device().fx3BootLoader();
    long offset = 4;
    size_t chunks = 0;
    for (const ListedSection &s : listedSections) {
        // Reads the section back from the loader's memory at its load address and compares it with
        // the image data, which starts 8 bytes after the section's header.
        const std::vector<uint8_t> ram = loader.ram(s.address, s.bytes);
        EXPECT_TRUE(std::equal(ram.begin(), ram.end(), original.begin() + offset + 8)) << std::hex << s.address;
        offset += 8 + s.bytes;
        // Rounds up to whole chunks of 2048 bytes: 9088 bytes take 5. The five sections take 5 +
        // 32 + 26 + 5 + 1 = 69 writes, so a chunk never spans two sections.
        chunks += (s.bytes + 2047) / 2048;
    }
    EXPECT_EQ(loader.ramWrites().size(), chunks);
    for (const virtualcamera::Fx3BootLoader::Transfer &t : loader.ramWrites())
        EXPECT_LE(t.length, 2048u);
    ASSERT_TRUE(loader.entryPoint().has_value());
    EXPECT_EQ(*loader.entryPoint(), listedEntryPoint);
    EXPECT_EQ(loader.starts(), 1);

    // The start request is the last one: 0xA0 without data, entry point in value and index.
    const std::vector<virtualcamera::WireEvent> controls = camera.device().controlLog();
    // The writes and the start request, 70 in all, with no status reads or retries between them.
    // Fatal, since back() on an empty log is undefined.
    ASSERT_EQ(controls.size(), chunks + 1);
    const virtualcamera::SetupPacket start = controls.back().setup;
    // 0x40 is a vendor request to the device itself, from host to device.
    EXPECT_EQ(start.requestType, 0x40);
    EXPECT_EQ(start.request, 0xA0);
    // The 32-bit entry point 0x400104F8 is split over two 16-bit fields, its low half in the value
    // and its high half in the index.
    EXPECT_EQ(start.value, 0x04F8);
    EXPECT_EQ(start.index, 0x4001);
    EXPECT_EQ(start.length, 0);
}

TEST_F(FirmwareDevice, FlippedDataByteIsAChecksumErrorAndStartsNothing)
{
    std::vector<unsigned char> image = original;
    // Byte 100 of the first section's data. Lengths, addresses and the stored checksum stay as
    // they are, so only the sum can reveal the change.
    image[4 + 8 + 100] ^= 0x01;
    std::string out;
    EXPECT_EQ(download(image, out), fw::downloadChecksumError);
    EXPECT_EQ(out, "Checksum error in firmware binary\n");
    EXPECT_FALSE(camera.device().fx3BootLoader().entryPoint().has_value());
    // Not one section of an image known to be corrupt reaches the controller.
    EXPECT_TRUE(camera.device().controlLog().empty());
}

// Has no expected code or message, because the cases below share one code and one phrase.
struct BoundsCase {
    const char *name;
    std::function<void(std::vector<unsigned char> &)> mutate;
};

class SectionPastTheEnd : public FirmwareDevice, public testing::WithParamInterface<BoundsCase> {};

TEST_P(SectionPastTheEnd, IsRefusedBeforeAnyRequest)
{
    std::vector<unsigned char> image = original;
    GetParam().mutate(image);
    std::string out;
    EXPECT_EQ(download(image, out), fw::downloadOutOfBounds);
    // Only the phrase is searched for, since the offset and the image length in the message differ
    // from case to case.
    EXPECT_NE(out.find("runs past the end of the image"), std::string::npos) << out;
    // The bad section often comes late in the image. An empty log shows that the whole image is
    // checked before the first section is sent, and not each section just before its own write.
    EXPECT_TRUE(camera.device().controlLog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Mutations, SectionPastTheEnd,
    testing::Values(
        BoundsCase{"hugeLength", [](std::vector<unsigned char> &b) { putWord(b, 4 + 8 + 9088, 0x10000000); }},
        BoundsCase{"lengthOneWordTooMany",
                   [](std::vector<unsigned char> &b) {
                       // After the last data section's header the file holds five
                       // words (its two and the terminator's three); claim six.
                       const long last = terminatorOffset() - 8 - 8;
                       // The last data section starts at 135680 - 16 = 135664. Behind its header
                       // there are 20 bytes up to the end of the image, five words, so a claim of
                       // six is the smallest that does not fit.
                       putWord(b, static_cast<size_t>(last), 6);
                   }},
        BoundsCase{"truncatedInsideASection", [](std::vector<unsigned char> &b) { b.resize(4 + 8 + 9088 + 8 + 100); }},
        BoundsCase{"truncatedInsideTheTerminator",
                   [](std::vector<unsigned char> &b) { b.resize(static_cast<size_t>(terminatorOffset() + 10)); }},
        BoundsCase{"trailingBytesAfterALastSection",
                   [](std::vector<unsigned char> &b) {
                       // Three bytes are too few for another section header, so this counts as a
                       // section running past the end. With the image ending exactly here the
                       // result would be downloadNoTerminator.
                       b.resize(static_cast<size_t>(terminatorOffset()));
                       b.insert(b.end(), {0, 0, 0});
                   }}),
    [](const testing::TestParamInfo<BoundsCase> &info) { return std::string(info.param.name); });

TEST_F(FirmwareDevice, NoTerminatingSectionSendsNothingSilently)
{
    std::vector<unsigned char> image = original;
    // The cut falls exactly on a section boundary, so the sections that are left do fit. Without a
    // terminator there is neither an entry point nor a checksum to compare, and the loader answers
    // with its own code but no message.
    image.resize(static_cast<size_t>(terminatorOffset()));
    std::string out;
    EXPECT_EQ(download(image, out), fw::downloadNoTerminator);
    EXPECT_EQ(out, "");
    const virtualcamera::Fx3BootLoader loader = camera.device().fx3BootLoader();
    EXPECT_FALSE(loader.entryPoint().has_value());
    EXPECT_TRUE(loader.ramWrites().empty());
    EXPECT_TRUE(camera.device().controlLog().empty());
}

// ---- broken image files, from the disk to the controller ----------------------

// Every kind of broken image file, read and then, when the reading accepts
// it, downloaded: each gives its code and message, the caller's buffer is
// not touched by a file that is refused, and the controller sees no request
// at all for an image that is not whole and sound.
struct BrokenFileCase {
    const char *name;
    // Puts the file at `path`, from the listed image.
    std::function<void(const std::string &path, const std::vector<unsigned char> &image)> make;
    // When this is anything but imageOk the download is not tried, and the two download fields
    // below are mere fillers of 0 and "".
    int readResult;
    const char *readMessage;
    int downloadResult; // when the reading accepts the file
    const char *downloadMessage;
};

void PrintTo(const BrokenFileCase &c, std::ostream *out) { *out << c.name; }

void writeBytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    // Does not record the path as write() does; the fixture that uses it removes its one file
    // itself.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The image with a change made to it.
std::function<void(const std::string &, const std::vector<unsigned char> &)>
mutated(std::function<void(std::vector<unsigned char> &)> change)
{
    // Keeps its own copy of the change, because the table entry outlives this call, and applies it
    // to a copy of the image so that the fixture's stays whole.
    return [change](const std::string &path, const std::vector<unsigned char> &image) {
        std::vector<unsigned char> bytes = image;
        change(bytes);
        writeBytes(path, bytes);
    };
}

class BrokenImageFile : public FirmwareDevice, public testing::WithParamInterface<BrokenFileCase> {
protected:
    void TearDown() override
    {
        // remove() deletes a file, a pipe or an empty directory, and of a symbolic link the link
        // and not its target, so one call fits whatever the case has made. It must come before the
        // base class's TearDown, whose rmdir needs an empty directory. In the Missing case it
        // simply fails.
        std::remove(path.c_str());
        FirmwareDevice::TearDown();
    }
    std::string path;
};

TEST_P(BrokenImageFile, GivesItsCodeAndMessageAndSendsNothing)
{
    const BrokenFileCase c = GetParam();
    path = dir + "/broken.img";
    c.make(path, original);

    // The 0xEE fill makes a stray write to the buffer visible when the file is refused.
    std::vector<unsigned char> buffer(fw::maxImageSize, 0xEE);
    long length = -1;
    LogCapture log;
    EXPECT_EQ(fw::readFirmwareImage(path.c_str(), buffer.data(), &length), c.readResult);
    EXPECT_EQ(log.text(Severity::Info), c.readMessage);
    if (c.readResult == fw::imageOk) {
        // The length started at -1, so this fails if the reader accepts the file without setting
        // it, before that length reaches the download.
        ASSERT_GE(length, 0);
        // A second capture, so that the download's messages are compared apart from the reader's.
        LogCapture log;
        EXPECT_EQ(fw::downloadToRam(device, buffer.data(), length), c.downloadResult);
        EXPECT_EQ(log.text(Severity::Info), c.downloadMessage);
    } else {
        // A refused file may not leave even its first bytes in the caller's buffer, so reading
        // straight into it before the checks are done would fail here.
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xEE; }));
    }
    EXPECT_TRUE(camera.device().controlLog().empty());
    EXPECT_FALSE(camera.device().fx3BootLoader().entryPoint().has_value());
}

// 9100, the number that the expected messages spell out.
const long secondSectionAt = 4 + 8 + 9088;
const char *const secondSectionPastTheEnd =
    "Firmware section at offset 9100 runs past the end of the image (135692 bytes); nothing loaded\n";

// The files that cannot be read or have a bad header end at the reader; from HeaderOnly on, the
// reader accepts them and the download must refuse. SectionPastTheEnd claims 0x10000 words, 262144
// bytes, more than the image holds. CutInsideASectionHeader leaves 9100 + 5 = 9105 bytes, the
// length its message names. BadChecksum alters the last byte of the image, part of the stored
// checksum, while DataChangedInTheLastSection alters the byte just before the terminator.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BrokenImageFile,
    testing::Values(
        BrokenFileCase{"Missing", [](const std::string &, const std::vector<unsigned char> &) {}, fw::imageNotFound,
                       "File not found\n", 0, ""},
        BrokenFileCase{"Empty", [](const std::string &path, const std::vector<unsigned char> &) { writeBytes(path, {}); },
                       fw::imageNoSignature, "Image does not have 'CY' at start. aborting\n", 0, ""},
        BrokenFileCase{"ADirectory",
                       [](const std::string &path, const std::vector<unsigned char> &) { mkdir(path.c_str(), 0700); },
                       fw::imageNotFound, "Image file is a folder\n", 0, ""},
        // Nobody writes into it: opening it for reading must not wait for a writer.
        BrokenFileCase{"ANamedPipe",
                       [](const std::string &path, const std::vector<unsigned char> &) { mkfifo(path.c_str(), 0600); },
                       fw::imageNotFound, "Image file is not a regular file\n", 0, ""},
        // Endless: never read.
        BrokenFileCase{"ADeviceNode",
                       [](const std::string &path, const std::vector<unsigned char> &) {
                           // Creating a device node takes privileges, but a link to one does not.
                           // The reader must therefore judge what the link leads to, not the link.
                           symlink("/dev/zero", path.c_str());
                       },
                       fw::imageNotFound, "Image file is not a regular file\n", 0, ""},
        // There but not to be opened: the system's reason.
        BrokenFileCase{"ALinkToItself",
                       [](const std::string &path, const std::vector<unsigned char> &) {
                           // The link names itself, so resolving it never ends and the system
                           // reports an error other than a missing file.
                           symlink(path.c_str(), path.c_str());
                       },
                       fw::imageNotFound, "Image file cannot be read: Too many levels of symbolic links\n", 0, ""},
        BrokenFileCase{"FarTooBig",
                       [](const std::string &path, const std::vector<unsigned char> &image) {
                           // 5 GiB, sparse: refused by its size without being read.
                           writeBytes(path, image);
                           // The cast comes before the shift, because 5 << 30 does not fit in a
                           // 32-bit int. Only the file's size grows; the added range takes up no
                           // disk space.
                           truncate(path.c_str(), off_t(5) << 30);
                       },
                       fw::imageTooLarge, "File size exceeds maximum firmware image size\n", 0, ""},
        BrokenFileCase{"LowerCaseSignature", mutated([](std::vector<unsigned char> &b) { b[0] = 'c'; b[1] = 'y'; }),
                       fw::imageNoSignature, "Image does not have 'CY' at start. aborting\n", 0, ""},
        BrokenFileCase{"SignatureOnly", mutated([](std::vector<unsigned char> &b) { b.resize(2); }),
                       fw::imageNotExecutable, "Image does not contain executable code\n", 0, ""},
        BrokenFileCase{"NoImageType", mutated([](std::vector<unsigned char> &b) { b.resize(3); }),
                       fw::imageWrongType, "Not a normal FW binary with checksum\n", 0, ""},
        BrokenFileCase{"HeaderOnly", mutated([](std::vector<unsigned char> &b) { b.resize(4); }), fw::imageOk, "",
                       fw::downloadNoTerminator, ""},
        BrokenFileCase{"CutInsideASectionHeader",
                       mutated([](std::vector<unsigned char> &b) { b.resize(secondSectionAt + 5); }), fw::imageOk, "",
                       fw::downloadOutOfBounds,
                       "Firmware section at offset 9100 runs past the end of the image (9105 bytes); nothing loaded\n"},
        BrokenFileCase{"SectionPastTheEnd", mutated(sectionLength(secondSectionAt, 0x00010000)), fw::imageOk, "",
                       fw::downloadOutOfBounds, secondSectionPastTheEnd},
        // Section lengths whose byte count does not fit in 32 bits.
        BrokenFileCase{"SectionLength3FFFFFFE", mutated(sectionLength(secondSectionAt, 0x3FFFFFFE)), fw::imageOk,
                       "", fw::downloadOutOfBounds, secondSectionPastTheEnd},
        BrokenFileCase{"SectionLength3FFFFFFF", mutated(sectionLength(secondSectionAt, 0x3FFFFFFF)), fw::imageOk,
                       "", fw::downloadOutOfBounds, secondSectionPastTheEnd},
        BrokenFileCase{"SectionLength40000000", mutated(sectionLength(secondSectionAt, 0x40000000)), fw::imageOk,
                       "", fw::downloadOutOfBounds, secondSectionPastTheEnd},
        BrokenFileCase{"SectionLength80000000", mutated(sectionLength(secondSectionAt, 0x80000000)), fw::imageOk,
                       "", fw::downloadOutOfBounds, secondSectionPastTheEnd},
        BrokenFileCase{"SectionLengthFFFFFFFF", mutated(sectionLength(secondSectionAt, 0xFFFFFFFF)), fw::imageOk,
                       "", fw::downloadOutOfBounds, secondSectionPastTheEnd},
        // Checksum and terminator as in the listed image: only the length
        // keeps it from being loaded and started.
        BrokenFileCase{"FirstSectionLengthWrappingToItself", mutated(sectionLength(4, wrapsToTheFirstSection)),
                       fw::imageOk, "", fw::downloadOutOfBounds,
                       "Firmware section at offset 4 runs past the end of the image (135692 bytes); nothing loaded\n"},
        BrokenFileCase{"BadChecksum",
                       mutated([](std::vector<unsigned char> &b) { b[b.size() - 1] ^= 0x80; }), fw::imageOk, "",
                       fw::downloadChecksumError, "Checksum error in firmware binary\n"},
        BrokenFileCase{"DataChangedInTheLastSection",
                       mutated([](std::vector<unsigned char> &b) { b[static_cast<size_t>(terminatorOffset()) - 1] ^= 1; }),
                       fw::imageOk, "", fw::downloadChecksumError, "Checksum error in firmware binary\n"},
        BrokenFileCase{"NoTerminatingSection",
                       mutated([](std::vector<unsigned char> &b) { b.resize(static_cast<size_t>(terminatorOffset())); }),
                       fw::imageOk, "", fw::downloadNoTerminator, ""}),
    [](const testing::TestParamInfo<BrokenFileCase> &info) { return std::string(info.param.name); });

TEST_F(FirmwareDevice, RamWriteRefusedByTheControllerStopsTheDownload)
{
    // A valid image whose one section lies outside the FX3's memory.
    std::vector<unsigned char> image = {'C', 'Y', 0x1C, 0xB0};
    // Header 4, section header 8, two data words 8 and terminator 12: 32 bytes.
    image.resize(4 + 8 + 8 + 12, 0);
    putWord(image, 4, 2);
    putWord(image, 8, 0x20000000);
    putWord(image, 12, 0x11111111);
    putWord(image, 16, 0x22222222);
    putWord(image, 20, 0);
    putWord(image, 24, 0x20000000);
    // The checksum is 0x11111111 + 0x22222222 = 0x33333333. It has to be right, or the image would
    // be refused before the write this test is about.
    putWord(image, 28, 0x33333333);
    std::string out;
    std::string errors;
    EXPECT_EQ(download(image, out, &errors), fw::downloadWriteFailed);
    // The controller's stall is logged as an error by the link, while the loader's own two lines
    // arrive as Info.
    EXPECT_EQ(errors, "Error in control transfer: LIBUSB_ERROR_PIPE\n");
    EXPECT_EQ(out, "Vendor write to FX3 RAM failed\nFailed to download data to FX3 RAM\n");
    EXPECT_FALSE(camera.device().fx3BootLoader().entryPoint().has_value());
}

TEST_F(FirmwareDevice, FailedStartRequestIsReportedAndIgnored)
{
    // No data sections: the start request is the only request.
    std::vector<unsigned char> image = {'C', 'Y', 0x1C, 0xB0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x40, 0, 0, 0, 0};
    // Exactly one request is made to fail, and it is the start request, as the image has no data
    // to write. Its checksum of 0 matches the empty sum.
    camera.device().failControlRequests(1);
    std::string out;
    // The result is still downloadStarted: the failure is only logged, with libusb's number -9 for
    // a stall.
    EXPECT_EQ(download(image, out), fw::downloadStarted);
    EXPECT_EQ(out, "Ignored error in control transfer: -9\n");
}

TEST_F(FirmwareDevice, WriteRamOf3000WordsGoesInChunksOfAtMost2048Bytes)
{
    std::vector<unsigned char> data(12000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    // The address advances by 2048, or 0x800, with each chunk, and 12000 = 5 * 2048 + 1760 leaves
    // a shorter sixth one, which is sent at its real length.
    EXPECT_EQ(fw::writeRam(device, data.data(), 0x40010000, 12000), 0);
    const virtualcamera::Fx3BootLoader loader = camera.device().fx3BootLoader();
    std::vector<std::pair<uint32_t, size_t>> chunks;
    for (const auto &t : loader.ramWrites())
        chunks.emplace_back(t.address, t.length);
    EXPECT_EQ(chunks, (std::vector<std::pair<uint32_t, size_t>>{{0x40010000, 2048},
                                                                {0x40010800, 2048},
                                                                {0x40011000, 2048},
                                                                {0x40011800, 2048},
                                                                {0x40012000, 2048},
                                                                {0x40012800, 1760}}));
    EXPECT_EQ(loader.ram(0x40010000, 12000), std::vector<uint8_t>(data.begin(), data.end()));
}

// ---- SPI flash -----------------------------------------------------------------

TEST_F(FirmwareDevice, SpiFlashWriteOf5000BytesUsesPages0And8And16)
{
    std::vector<unsigned char> data(5000);
    // Mixing in the higher bits of the index makes neighbouring 256-byte pages differ, so a page
    // written to the wrong place shows.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i ^ (i >> 8));
    EXPECT_EQ(fw::writeSpiFlash(device, data.data(), 5000), 0);
    std::vector<std::pair<uint16_t, uint16_t>> requests; // index, length
    for (const virtualcamera::WireEvent &e : camera.device().controlLog()) {
        EXPECT_EQ(e.setup.request, 0xC2);
        EXPECT_EQ(e.setup.value, 0);
        // The index is a page number, not a byte address. A chunk of 2048 bytes covers 8 pages of
        // 256, hence 0, 8 and 16, and the last request carries only the 904 bytes that remain.
        requests.emplace_back(e.setup.index, e.setup.length);
    }
    EXPECT_EQ(requests, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 2048}, {8, 2048}, {16, 904}}));
    EXPECT_EQ(camera.device().fx3BootLoader().flash(0, 5000), std::vector<uint8_t>(data.begin(), data.end()));
}

TEST_F(FirmwareDevice, RamReadsBackThroughTheBootLoader)
{
    const std::vector<unsigned char> data = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(fw::writeRam(device, data.data(), 0x00000100, 8), 0);
    std::vector<unsigned char> back(8);
    // 0xC0 is the device-to-host form of the vendor request. The address 0x00000100 is split as in
    // a write, low half in the value and high half in the index, and the result is the number of
    // bytes read.
    EXPECT_EQ(device.controlTransfer(0xC0, 0xA0, 0x0100, 0x0000, back.data(), 8, 1000), 8);
    EXPECT_EQ(back, data);
}

TEST_F(FirmwareDevice, SpiFlashProgrammingOnlyClearsBitsUntilErased)
{
    const std::vector<unsigned char> low(256, 0x0F);
    const std::vector<unsigned char> high(256, 0xF0);
    ASSERT_EQ(fw::writeSpiFlash(device, low.data(), 256), 0);
    // Without an erase the new data can only turn ones into zeros, so 0x0F and 0xF0 leave 0x00.
    // The write itself still reports success.
    ASSERT_EQ(fw::writeSpiFlash(device, high.data(), 256), 0);
    EXPECT_EQ(camera.device().fx3BootLoader().flash(0, 256), std::vector<uint8_t>(256, 0x00));
    // With no busy polls the erase is finished at the first status read. It sets the bytes to
    // 0xFF, after which 0xF0 can be stored as it is.
    camera.device().setSpiEraseBusyPolls(0);
    LogCapture log;
    ASSERT_EQ(fw::eraseSpiSector(device, 0, [] {}), 0);
    ASSERT_EQ(fw::writeSpiFlash(device, high.data(), 256), 0);
    EXPECT_EQ(camera.device().fx3BootLoader().flash(0, 256), std::vector<uint8_t>(256, 0xF0));
}

TEST_F(FirmwareDevice, SpiFlashWriteFailureStops)
{
    std::vector<unsigned char> data(5000, 0x5A);
    // Only the next request fails. The 5000 bytes would take three, so a single entry in the log
    // proves that the loader stopped there and did not go on with later pages.
    camera.device().failControlRequests(1);
    LogCapture log;
    EXPECT_EQ(fw::writeSpiFlash(device, data.data(), 5000), -1);
    EXPECT_EQ(log.text(Severity::Info), "Write to SPI flash failed\n");
    EXPECT_EQ(camera.device().controlLog().size(), 1u);
}

TEST_F(FirmwareDevice, SectorEraseWaitsOutTheBusyFlash)
{
    // Zeros, because the erased state is 0xFF and the erase would not show on a blank page.
    std::vector<unsigned char> data(256, 0x00);
    ASSERT_EQ(fw::writeSpiFlash(device, data.data(), 256), 0); // page 0: sector 0
    camera.device().setSpiEraseBusyPolls(2);
    int waits = 0;
    LogCapture log;
    // The callback takes the place of a real pause between polls, so the test runs at full speed
    // and can count the waits.
    EXPECT_EQ(fw::eraseSpiSector(device, 0, [&] { ++waits; }), 0);
    EXPECT_EQ(log.text(Severity::Info), "Erased sector 0 of SPI flash\n");
    EXPECT_EQ(waits, 3); // busy, busy, then ready: one wait after each poll
    const virtualcamera::Fx3BootLoader loader = camera.device().fx3BootLoader();
    EXPECT_EQ(loader.flash(0, 256), std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(loader.erasedSectors(), std::vector<uint16_t>{0});
}

TEST_F(FirmwareDevice, SectorEraseThatStaysBusyTimesOut)
{
    // Far more than the ten polls the loader makes, so the flash is still busy when it gives up.
    camera.device().setSpiEraseBusyPolls(1000);
    int waits = 0;
    LogCapture log;
    // -3 stands for the timeout, as against -1 for a refused erase and -2 for a failed status
    // read.
    EXPECT_EQ(fw::eraseSpiSector(device, 7, [&] { ++waits; }), -3);
    EXPECT_EQ(log.text(Severity::Info), "Timed out on SPI status read\n");
    EXPECT_EQ(waits, 10);
    EXPECT_EQ(camera.device().controlLog().size(), 11u); // the erase and ten status polls
}

TEST_F(FirmwareDevice, SectorEraseRefused)
{
    LogCapture log;
    // The refusal comes from the device, not from a range check in the loader.
    EXPECT_EQ(fw::eraseSpiSector(device, 0xFFFF, [] {}), -1); // beyond the flash: the controller stalls
    EXPECT_EQ(log.text(Severity::Info), "SPI sector erase failed\n");
}

TEST_F(FirmwareDevice, StatusReadFailureDuringTheErase)
{
    // Two busy polls make sure that the loader polls a second time. The failure is armed inside
    // the wait callback, after the first poll; armed before the call it would hit the erase
    // request itself and give -1.
    camera.device().setSpiEraseBusyPolls(2);
    LogCapture log;
    // The first poll says busy; the second poll fails.
    EXPECT_EQ(fw::eraseSpiSector(device, 1, [&] { camera.device().failControlRequests(1); }), -2);
    EXPECT_EQ(log.text(Severity::Info), "SPI status read failed\n");
}

} // namespace
