// gatecam-cli live-lifetime on the virtual camera: the maps it writes, read
// back by tifffile, give the sample's lifetimes; what it cannot run is
// refused before the camera runs; Ctrl-C writes what was summed.
#include "cliprocess.h"

#include "floattiff.h"
#include "scene.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <signal.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace clitest;

// 51 fine steps to a coarse step of 1.25 ns make a fine step about 24.5 ps. Tests add their own
// options behind these through with().
const std::vector<std::string> presetArgs = {"live-lifetime", "--virtual", "--preset", "flim", "--fine-per-coarse",
                                             "51"};

// `args` is a copy, so the shared presetArgs stays as it is from one case to the next.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A square of `half` pixels about a region's centre, as --region takes it.
std::string boxAbout(const virtualcamera::SceneRegion &r, int half)
{
    // Left, top, width, height: a centre of (100, 50) with half 6 gives "94,44,12,12". A fraction
    // in the centre is dropped. The program has to repeat this text unchanged in its "Region"
    // line, as regionTau searches for it.
    return std::to_string(int(r.centreX) - half) + "," + std::to_string(int(r.centreY) - half) + "," +
           std::to_string(2 * half) + "," + std::to_string(2 * half);
}

// The lifetime the "Region x,y,w,h: tau T ns" line of `box` gives.
double regionTau(const std::string &out, const std::string &box)
{
    // The box holds just digits and commas, so it can stand in the pattern unescaped. Without a
    // matching line the result is NaN, which fails every EXPECT_NEAR, so a missing region cannot
    // pass.
    const QRegularExpression line(QStringLiteral("Region %1: tau ([0-9.]+) ns").arg(QString::fromStdString(box)));
    const QRegularExpressionMatch m = line.match(QString::fromStdString(out));
    return m.hasMatch() ? m.captured(1).toDouble() : std::nan("");
}

TEST(LiveLifetimeCommand, WritesTheMapsAndEachRegionsLifetime)
{
    QTemporaryDir dir;
    const virtualcamera::Scene scene = virtualcamera::Scene::standard();
    const virtualcamera::SceneRegion &shortest = scene.regions()[1], &longest = scene.regions()[4];
    // Pins the two regions picked by index: should the standard scene change, the test stops here
    // instead of comparing against the wrong lifetimes.
    ASSERT_EQ(shortest.lifetimeNs, 0.5);
    ASSERT_EQ(longest.lifetimeNs, 5.0);
    const std::string a = boxAbout(shortest, 6), d = boxAbout(longest, 6);
    // Seconds of the clock: on a loaded machine the emulated camera gives
    // fewer frames in them, and the figures are held loosely.
    const Result r = run(with(presetArgs, {"--seconds", "2", "--out", "maps/live.tif", "--region", a, "--region", d}),
                         dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Live lifetime: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Uncalibrated: no calibration named.")) << r.out;
    // A tenth either way: 0.45 to 0.55 ns here, 4.5 to 5.5 ns for the longest.
    EXPECT_NEAR(regionTau(r.out, a), 0.5, 0.05) << r.out;
    EXPECT_NEAR(regionTau(r.out, d), 5.0, 0.5) << r.out;
    // The program runs in `dir` and prints the path as it was given, so the message is matched in
    // relative form while the files are opened by full path. The folder "maps" does not exist
    // beforehand; the command has to make it.
    const std::string lifetimePath = dir.filePath(QStringLiteral("maps/live.tif")).toStdString();
    const std::string intensityPath = dir.filePath(QStringLiteral("maps/live_intensity.tif")).toStdString();
    EXPECT_TRUE(contains(r.out, "Wrote maps/live.tif\nWrote maps/live_intensity.tif\n")) << r.out;

    // readBack writes its results to files named after the scratch path, so each map gets its own.
    const FloatImage lifetime = readBack(lifetimePath, dir.filePath(QStringLiteral("l")).toStdString());
    const FloatImage intensity = readBack(intensityPath, dir.filePath(QStringLiteral("i")).toStdString());
    // 512 × 128 values. A failed readBack leaves the vector empty, so this must stop the test
    // before the pixels are indexed below.
    ASSERT_EQ(lifetime.values.size(), 65536u);
    ASSERT_EQ(intensity.values.size(), 65536u);
    EXPECT_EQ(lifetime.dtype, "float32");
    EXPECT_TRUE(contains(lifetime.description, "lifetime map in ns")) << lifetime.description;
    // Each cell's middle: the mean of the pixels' lifetimes there.
    for (size_t k = 1; k < scene.regions().size(); ++k) {
        // Region 0 is left out. From each other one a square of 7 × 7 pixels is taken, 3 to either
        // side of the centre.
        const virtualcamera::SceneRegion &cell = scene.regions()[k];
        double sum = 0;
        int n = 0;
        for (int y = int(cell.centreY) - 3; y <= int(cell.centreY) + 3; ++y)
            for (int x = int(cell.centreX) - 3; x <= int(cell.centreX) + 3; ++x) {
                // Values lie row by row, 512 to a row: x 100, y 64 is index 32868.
                const float tau = lifetime.values[size_t(y) * 512 + size_t(x)];
                // A pixel without a lifetime is NaN and would turn the whole sum into NaN.
                if (!std::isnan(tau)) {
                    sum += tau;
                    ++n;
                }
                EXPECT_GT(intensity.values[size_t(y) * 512 + size_t(x)], 100) << cell.name;
            }
        // At least 41 of the 49 pixels need a lifetime, so a mean over a few lucky ones does not
        // count.
        ASSERT_GT(n, 40) << cell.name;
        EXPECT_NEAR(sum / n, cell.lifetimeNs, 0.1 * cell.lifetimeNs) << cell.name << "\n" << r.out;
    }
}

TEST(LiveLifetimeCommand, RefusesWhatItCannotRunBeforeTheCameraRuns)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int exitCode;
        const char *says;
    };
    // The first case leaves out presetArgs because the missing preset is its point. Column 600
    // lies beyond the 512 of the image, none.json is looked for in an empty folder, and /proc lets
    // no one make a folder. Code 2 is a usage error, 5 an output that cannot be made.
    const std::vector<Case> cases = {
        {"the default settings gate in Classic mode",
         {"live-lifetime", "--virtual", "--fine-per-coarse", "51", "--out", "m.tif"}, 2, "--preset flim"},
        {"delays and lifetimes both", with(presetArgs, {"--delays", "1,3", "--lifetimes-ns", "1,2", "--out", "m.tif"}),
         2, "excludes"},
        {"a region off the image", with(presetArgs, {"--region", "600,0,5,5", "--out", "m.tif"}), 2, "--region"},
        {"a calibration that is not there", with(presetArgs, {"--calibration", "none.json", "--out", "m.tif"}), 2,
         "none.json cannot be used"},
        {"a folder that cannot be made", with(presetArgs, {"--out", "/proc/gatecam/m.tif"}), 5, "cannot make"},
    };
    for (const Case &c : cases) {
        // A new folder for each case, so a file left by one cannot be blamed on the next.
        QTemporaryDir dir;
        const Result r = run(c.args, dir.path());
        ASSERT_TRUE(r.finished) << c.what;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.what << ": " << r.err;
        EXPECT_FALSE(contains(r.out, "Live lifetime:")) << c.what;
        EXPECT_TRUE(filesIn(dir.path()).isEmpty()) << c.what;
    }
}

TEST(LiveLifetimeCommand, CtrlCWritesWhatWasSummed)
{
    QTemporaryDir dir;
    QProcess process;
    // 600 seconds is well past the 90 of boundMs: a run that ignored the signal would be killed by
    // finish() and fail as not finished.
    start(process, with(presetArgs, {"--seconds", "600", "--out", "live.tif"}), dir.path());
    ASSERT_TRUE(process.waitForStarted(boundMs));
    // It says so once the first frames are summed.
    std::string err;
    const QDeadlineTimer deadline(boundMs);
    while (!contains(err, "Ctrl-C ends it") && process.state() == QProcess::Running && !deadline.hasExpired()) {
        // The wait watches standard output, the default read channel, so text on standard error
        // does not end it. The short limit brings the loop round to read that stream.
        process.waitForReadyRead(100);
        // Reading takes the bytes out of the process, so they are gathered here: the message may
        // arrive in two pieces.
        err += process.readAllStandardError().toStdString();
    }
    ASSERT_TRUE(contains(err, "Ctrl-C ends it")) << err;
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGINT), 0);
    const Result r = finish(process);
    // Holds only for a normal exit: the program has to catch SIGINT and end by itself, as dying of
    // the signal counts as a crash.
    ASSERT_TRUE(r.finished);
    // 128 + 2, the shell's convention for a program ended by SIGINT.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_TRUE(contains(r.out, "Wrote live.tif")) << r.out << r.err;
    EXPECT_TRUE(filesIn(dir.path()).contains(QStringLiteral("live_intensity.tif")));
}

} // namespace

namespace {

TEST(LiveLifetimeCommand, HelpAndManualPageNameEveryOption)
{
    QTemporaryDir dir;
    const clitest::Result r = clitest::run({"live-lifetime", "--help"}, dir.path());
    ASSERT_EQ(r.exitCode, 0);
    std::string page = fileBytes(GATECAM_CLI_MAN_PAGE);
    // The page's source writes a hyphen as "\-", so "\-\-out" has to become "--out" before the
    // options can be found in it.
    page = QString::fromStdString(page).replace(QStringLiteral("\\-"), QStringLiteral("-")).toStdString();
    EXPECT_TRUE(clitest::contains(page, ".B gatecam-cli live-lifetime\n"));
    // A new option has to be added to this list by hand to be checked in both texts.
    for (const char *option : {"--out", "--settings", "--preset", "--fine-per-coarse", "--seconds", "--delays",
                               "--lifetimes-ns", "--region", "--calibration", "--quiet", "--virtual"}) {
        EXPECT_TRUE(clitest::contains(r.out, option)) << option << "\n" << r.out;
        EXPECT_TRUE(clitest::contains(page, option)) << option;
    }
}

} // namespace
