// gatecam-cli fx3 load and fx3 flash against the virtual camera's FX3 boot
// loader, with a real FX3 image that nobody here wrote
// (tests/camera/data/README.md) and broken copies of it: what reached the
// controller, as the virtual camera sums it up, and the exit codes.
#include "cliprocess.h"

#include "exitcodes.h"
#include "firmwareloader.h"

#include <QRegularExpression>

#include <sys/stat.h>

#include <cstdio>
#include <functional>

namespace {

using namespace clitest;
namespace fw = camera::firmwareloader;

// fileText gives an empty string for a file it cannot open, so an unreadable image comes back as
// an empty vector, not as an error.
std::vector<unsigned char> imageBytes()
{
    const std::string text = fileText(QStringLiteral(GATECAM_FX3_IMAGE));
    // The braces take the iterator pair as a range, and each char becomes an unsigned char: a byte
    // of 0xff is 255 here, not -1.
    return {text.begin(), text.end()};
}

// What the virtual camera's summary line says, by its wording.
struct Summary {
    // Tests assert this before they look at the figures. The counts start at 0, which is also what
    // a refusal expects, so a missing summary line would otherwise pass for "no requests".
    bool found = false;
    unsigned long requests = 0, ramBytes = 0, sectors = 0, flashBytes = 0;
    std::string start;
};

// Searches the whole of standard error for the one line, so other messages around it do no harm.
// The pattern repeats the virtual camera's wording: a change there must be made here too, or
// `found` stays false. The last group is greedy but cannot cross a line break, so it runs to the
// line's last full stop: "; not started." gives "not started".
Summary summaryOf(const std::string &err)
{
    const QRegularExpression line(QStringLiteral(
        "Virtual camera: (\\d+) control requests; (\\d+) bytes written to RAM; (\\d+) flash sectors erased; (\\d+) "
        "bytes written to the SPI flash; (.*)\\."));
    const QRegularExpressionMatch m = line.match(QString::fromStdString(err));
    Summary s;
    if (!m.hasMatch())
        return s;
    s.found = true;
    s.requests = m.captured(1).toULong();
    s.ramBytes = m.captured(2).toULong();
    s.sectors = m.captured(3).toULong();
    s.flashBytes = m.captured(4).toULong();
    s.start = m.captured(5).toStdString();
    return s;
}

// Eight lower-case digits, padded with zeros: 0x100 gives "0x00000100". The tests look for this
// text in the output, so it has to match the program's own way of writing addresses.
std::string hexAddress(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

// The expected figures come from walking the same image here, so the test holds for another image
// as well. The entry point is checked twice: in what the loader prints, and in what the virtual
// camera says reached it.
TEST(Fx3, LoadPutsEverySectionIntoRamAndStartsAtTheEntryPoint)
{
    QTemporaryDir dir;
    const std::vector<unsigned char> image = imageBytes();
    const fw::ImageLayout layout = fw::walkImage(image.data(), long(image.size()));
    ASSERT_TRUE(layout.terminated);
    unsigned long sectionBytes = 0;
    // Section lengths are in words of 4 bytes while the summary counts bytes: a section of 256
    // words adds 1024.
    for (const fw::ImageSection &section : layout.sections)
        sectionBytes += 4 * section.words;

    const Result r = run({"fx3", "load", "--virtual", GATECAM_FX3_IMAGE}, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "started it at " + hexAddress(layout.entryPoint))) << r.out;
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.ramBytes, sectionBytes);
    EXPECT_EQ(s.start, "started at " + hexAddress(layout.entryPoint));
    // A load must leave the SPI flash alone.
    EXPECT_EQ(s.flashBytes, 0u);
}

TEST(Fx3, FlashErasesTheSectorsTheImageTakesAndWritesItWhole)
{
    QTemporaryDir dir;
    const size_t length = imageBytes().size();
    const Result r = run({"fx3", "flash", "--virtual", GATECAM_FX3_IMAGE}, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const size_t sector = 0x10000;
    // Rounds up, as a sector used in part is erased too: 150000 bytes give 215535 / 65536 = 3
    // sectors, and exactly 65536 bytes give 1.
    const size_t sectors = (length + sector - 1) / sector;
    // Sectors count from 0. The " of" after the number keeps sector 1 from being found in the line
    // of sector 10; a sector erased beyond these shows in the summary's count below.
    for (size_t k = 0; k < sectors; ++k)
        EXPECT_TRUE(contains(r.out, "Erased sector " + std::to_string(k) + " of SPI flash\n")) << r.out;
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.sectors, sectors);
    EXPECT_EQ(s.flashBytes, length);
    EXPECT_EQ(s.ramBytes, 0u);
    EXPECT_EQ(s.start, "not started");
}

struct BrokenCase {
    const char *name;
    std::function<void(std::vector<unsigned char> &)> change; // none: no file at all
    const char *loaderSays;                                   // on standard output
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its
// messages.
void PrintTo(const BrokenCase &c, std::ostream *out) { *out << c.name; }

class BrokenImage : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenImage, IsRefusedWithTheLoadersMessageAndNothingSent)
{
    const BrokenCase &c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("broken.img"));
    // An empty std::function tests false, so for the "Missing" case the path is passed on without
    // a file behind it.
    if (c.change) {
        std::vector<unsigned char> image = imageBytes();
        c.change(image);
        // The file object ends with this block, which flushes and closes it before the program
        // opens the path.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char *>(image.data()), qint64(image.size()));
    }
    // Both actions have to refuse the same file, each in a process of its own with its own
    // summary.
    for (const char *action : {"load", "flash"}) {
        SCOPED_TRACE(action);
        const Result r = run({"fx3", action, "--virtual", path.toStdString()}, dir.path());
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, cli::exitUsage) << r.err;
        EXPECT_TRUE(contains(r.out, c.loaderSays)) << r.out;
        EXPECT_TRUE(contains(r.err, "nothing was sent")) << r.err;
        const Summary s = summaryOf(r.err);
        ASSERT_TRUE(s.found) << r.err;
        // Not even one control request may go out: the image has to be judged whole before the
        // first transfer.
        EXPECT_EQ(s.requests, 0u);
        EXPECT_EQ(s.start, "not started");
    }
}

// Each change spoils one thing. Flipping a bit of byte 112 (4 + 8 + 100) keeps the size and the
// leading 'CY', so the refusal has to come from the checksum; halving the file keeps its start
// intact.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BrokenImage,
    testing::Values(BrokenCase{"Missing", nullptr, "File not found"},
                    BrokenCase{"NoSignature", [](std::vector<unsigned char> &b) { b[0] = 'X'; }, "'CY'"},
                    BrokenCase{"DataByteChanged", [](std::vector<unsigned char> &b) { b[4 + 8 + 100] ^= 0x01; },
                               "Checksum error in firmware binary"},
                    BrokenCase{"CutShort", [](std::vector<unsigned char> &b) { b.resize(b.size() / 2); },
                               "runs past the end of the image"}),
    [](const testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

// A path that names no file: each is refused for what it is before any
// device is looked for, and never read (an endless device would never end).
struct NoFileCase {
    const char *name;
    // Returns whether the thing was made. The test asserts it, so a failed setup is not taken for
    // the program's refusal.
    std::function<bool(const QString &path)> make;
    const char *loaderSays; // on standard output
};

void PrintTo(const NoFileCase &c, std::ostream *out) { *out << c.name; }

class ImageThatIsNoFile : public testing::TestWithParam<NoFileCase> {};

// Opening a pipe that has no writer would block, and /dev/zero has no end. A program that tried
// either would outlive the bound in finish(), be killed and show up here as not finished.
TEST_P(ImageThatIsNoFile, IsRefusedForWhatItIsAndNothingSent)
{
    const NoFileCase &c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.img"));
    ASSERT_TRUE(c.make(path));
    const Result r = run({"fx3", "load", "--virtual", path.toStdString()}, dir.path());
    ASSERT_TRUE(r.finished) << "the image was waited on or read without end\n" << r.err;
    EXPECT_EQ(r.exitCode, cli::exitUsage) << r.err;
    EXPECT_TRUE(contains(r.out, c.loaderSays)) << r.out;
    // The path does exist, so the message for a missing file would be the wrong reason.
    EXPECT_FALSE(contains(r.out, "File not found")) << r.out;
    EXPECT_TRUE(contains(r.err, "nothing was sent")) << r.err;
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.requests, 0u);
}

// mkfifo is a C call and needs the path in the file system's 8-bit encoding. QFile::link takes the
// target first, so firmware.img becomes a symbolic link to /dev/zero.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ImageThatIsNoFile,
    testing::Values(NoFileCase{"Folder", [](const QString &path) { return QDir().mkdir(path); },
                               "Image file is a folder"},
                    NoFileCase{"NamedPipe",
                               [](const QString &path) { return mkfifo(QFile::encodeName(path).constData(), 0600) == 0; },
                               "Image file is not a regular file"},
                    NoFileCase{"EndlessDevice", [](const QString &path) { return QFile::link("/dev/zero", path); },
                               "Image file is not a regular file"}),
    [](const testing::TestParamInfo<NoFileCase> &info) { return std::string(info.param.name); });

} // namespace
