// gatecam-cli analyze on scans of the virtual camera's sample that
// gatecam-cli flim --virtual made, as a script runs them: its files read
// back by tifffile and a JSON reader, its numbers the FLIM results window's
// for the same scan (the window opened offscreen on the same manifest),
// every region of the sample with lifetimes at the threshold the scan's
// photons give, the phasors' sentence for a scan short of a period, and
// what it refuses (exit code 2) or cannot write (exit code 5).
#include "analyze.h"

#include "flimresults.h"
#include "floattiff.h"
#include "qtestapp.h"
#include "scanfile.h"
#include "scene.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct CliRun {
    bool finished = false;
    int exitCode = -1;
    std::string out, err;
};

// gatecam-cli with `args`, in `folder`, until it ends (a generous bound: a
// run that outlives it is killed and counts as hung).
CliRun cli(const std::vector<std::string> &args, const std::string &folder)
{
    testApp();
    QStringList list;
    for (const std::string &a : args)
        list << QString::fromStdString(a);
    QProcess process;
    process.setWorkingDirectory(QString::fromStdString(folder));
    process.start(QStringLiteral(GATECAM_CLI), list);
    CliRun r;
    if (!process.waitForStarted(90000))
        return r;
    if (!process.waitForFinished(180000))
        process.kill();
    else
        r.finished = process.exitStatus() == QProcess::NormalExit;
    process.waitForFinished(10000);
    r.exitCode = process.exitCode();
    r.out = process.readAllStandardOutput().toStdString();
    r.err = process.readAllStandardError().toStdString();
    return r;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

void writeFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string onlyManifestIn(const std::string &folder)
{
    std::string found;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 10 && name.compare(name.size() - 10, 10, "_flim.json") == 0) {
            if (!found.empty())
                return "";
            found = entry.path().string();
        }
    }
    return found;
}

// Equal float for float, NaN where the other has NaN.
size_t differing(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size())
        return std::max(a.size(), b.size());
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            ++n;
    return n;
}

class AnalyzeTest : public testing::Test {
protected:
    void SetUp() override { testApp(); }

    // Scans of the sample, one frame a step, each made the first time a
    // test of this process asks for it: "period", one repetition period in
    // steps of 1250 ps, and "short", 0 to 10 ns.
    static std::string scan(const std::string &name)
    {
        if (!scans)
            scans = new TempDir;
        std::string &made = manifests[name];
        if (!made.empty())
            return made;
        writeFile(scans->path() + "/settings.txt", "readout 0 0 0 0 0 0 0\noutput 1\n");
        std::vector<std::string> args = {"flim", "--settings", "settings.txt", "--preset", "flim"};
        if (name == "period")
            args.push_back("--one-period");
        else
            args.insert(args.end(), {"--range-ns", "0,10"});
        args.insert(args.end(), {"--step-ps", "1250", "--frames", "1", "--virtual", "--quiet", "--out", name});
        const CliRun r = cli(args, scans->path());
        made = r.finished && r.exitCode == 0 ? onlyManifestIn(scans->path() + "/" + name) : "";
        EXPECT_FALSE(made.empty()) << "the " << name << " scan was not made: exit code " << r.exitCode << "\n"
                                   << r.err;
        return made;
    }
    static void TearDownTestSuite()
    {
        delete scans;
        scans = nullptr;
        manifests.clear();
    }

    static json tableIn(const std::string &path)
    {
        std::ifstream in(path);
        return json::parse(in, nullptr, false);
    }

    static TempDir *scans;
    static std::map<std::string, std::string> manifests;
    TempDir dir;
};

TempDir *AnalyzeTest::scans = nullptr;
std::map<std::string, std::string> AnalyzeTest::manifests;

// The same scan in the results window and through analyze: the threshold,
// the masked pixels, each region's fit and photons, float for float the
// two images, and τ printed alike.
TEST_F(AnalyzeTest, TheNumbersAreTheResultsWindows)
{
    const std::string manifest = scan("period");
    ASSERT_FALSE(manifest.empty());
    const std::string out = dir.path() + "/results";
    const std::vector<QRect> regions = {QRect(60, 40, 60, 40), QRect(190, 40, 50, 40), QRect(430, 30, 200, 60)};
    std::vector<std::string> args = {"analyze", fs::path(manifest).parent_path().string(), "--out", out};
    for (const QRect &r : regions)
        for (const std::string &a : {std::string("--region"), std::to_string(r.x()) + "," + std::to_string(r.y()) +
                                                                   "," + std::to_string(r.width()) + "," +
                                                                   std::to_string(r.height())})
            args.push_back(a);
    const CliRun run = cli(args, dir.path());
    ASSERT_TRUE(run.finished) << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const cli::AnalyzeFiles files = cli::analyzeFiles(manifest, out);
    const json table = tableIn(files.table);
    ASSERT_TRUE(table.is_object()) << fileBytes(files.table);
    ASSERT_EQ(table["regions"].size(), regions.size());

    QString error;
    std::unique_ptr<FlimResults> view(FlimResults::fromManifest(QString::fromStdString(manifest), nullptr, &error));
    ASSERT_TRUE(view) << error.toStdString();
    EXPECT_EQ(table["manifest"], manifest);
    EXPECT_EQ(table["minTailPhotons"].get<double>(), double(view->minimumPhotons()));
    EXPECT_EQ(table["minTailPhotons"].get<double>(), view->lifetimes().minTailPhotons);
    EXPECT_TRUE(table["thresholdFromScan"].get<bool>());
    EXPECT_EQ(table["maskedPixels"].get<size_t>(), view->lifetimes().masked);
    EXPECT_EQ(table["gateDelays"].get<size_t>(), view->stack().planes());
    EXPECT_EQ(table["repetitionPeriodNs"].get<double>(), 50.0);
    EXPECT_TRUE(table["phasorsAtRepetitionFrequency"].get<bool>());
    EXPECT_EQ(table["phasorFrequencyMHz"].get<double>(), 1e6 / view->phasorMap().periodPs);

    for (size_t i = 0; i < regions.size(); ++i) {
        view->selectRegion(regions[i]);
        const json &r = table["regions"][i];
        const QRect clipped(r["x"].get<int>(), r["y"].get<int>(), r["width"].get<int>(), r["height"].get<int>());
        EXPECT_EQ(clipped, view->region()) << i;
        const analysis::ExpFit &fit = view->regionFit();
        ASSERT_TRUE(fit.ok) << i << ": " << fit.why;
        EXPECT_EQ(r["pixels"].get<size_t>(), view->regionDecay().pixels) << i;
        EXPECT_EQ(r["photons"].get<double>(), view->regionPhotons()) << i;
        EXPECT_EQ(r["tailPhotons"].get<double>(), view->regionTailPhotons()) << i;
        EXPECT_EQ(r["tailDelays"].get<size_t>(), fit.tail.planes.size()) << i;
        EXPECT_EQ(r["tauNs"].get<double>(), fit.lifetimeNs) << i;
        EXPECT_EQ(r["tauErrorNs"].get<double>(), fit.lifetimeErrorNs) << i;
        EXPECT_EQ(r["chi2Reduced"].get<double>(), fit.chi2Reduced) << i;
        EXPECT_EQ(r["degreesOfFreedom"].get<int>(), fit.degreesOfFreedom) << i;
        EXPECT_TRUE(r["noFit"].is_null()) << i;

        // τ ± its error as the window's label and the summary print them.
        const QString label = view->findChild<QLabel *>(QStringLiteral("regionLabel"))->text();
        const QRegularExpressionMatch shown =
            QRegularExpression(QStringLiteral("τ = ([0-9.]+) ± ([0-9.]+) ns")).match(label);
        ASSERT_TRUE(shown.hasMatch()) << label.toStdString();
        const std::string said = "Region " + std::to_string(clipped.x()) + "," + std::to_string(clipped.y()) + "," +
                                 std::to_string(clipped.width()) + "," + std::to_string(clipped.height()) + " (" +
                                 std::to_string(view->regionDecay().pixels) + " pixels): tau " +
                                 shown.captured(1).toStdString() + " +- " + shown.captured(2).toStdString() + " ns";
        EXPECT_TRUE(contains(run.out, said)) << said << "\n" << run.out;
    }

    const FloatImage lifetime = readBack(files.lifetimeMap, dir.path() + "/lifetime");
    EXPECT_EQ(lifetime.dtype, "float32");
    EXPECT_EQ(lifetime.description, "gatecam FLIM lifetime map in ns (NaN: masked), from " + manifest);
    EXPECT_EQ(differing(lifetime.values, view->lifetimes().lifetimeNs), 0u);
    const FloatImage intensity = readBack(files.intensity, dir.path() + "/intensity");
    EXPECT_EQ(intensity.dtype, "float32");
    EXPECT_EQ(intensity.description, "gatecam FLIM intensity in photons over all gate delays, from " + manifest);
    EXPECT_EQ(differing(intensity.values, view->lifetimes().intensity), 0u);
    EXPECT_EQ(table["lifetimeMap"], fs::path(files.lifetimeMap).filename().string());
    EXPECT_EQ(table["intensity"], fs::path(files.intensity).filename().string());

    const std::string threshold = "Photon threshold: " + std::to_string(view->minimumPhotons()) +
                                  " photons in a pixel's tail, from the scan's photons; " +
                                  std::to_string(view->lifetimes().masked) + " of 65536 pixels without a lifetime\n";
    EXPECT_TRUE(contains(run.out, threshold)) << run.out;
    EXPECT_TRUE(contains(run.out, "Phasors at 20 MHz, the repetition frequency\n")) << run.out;
    for (const std::string &path : {files.lifetimeMap, files.intensity, files.table})
        EXPECT_TRUE(contains(run.out, "Wrote " + path + "\n")) << path << "\n" << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
}

// At the threshold the scan's photons give, every region of the sample, its
// dim background too, has lifetimes in nearly all its pixels, and they are
// its own: the medians within a tenth of the truth.
TEST_F(AnalyzeTest, EveryRegionOfTheSampleHasLifetimes)
{
    const std::string manifest = scan("period");
    ASSERT_FALSE(manifest.empty());
    const CliRun run = cli({"analyze", manifest, "--out", dir.path(), "--json"}, dir.path());
    ASSERT_TRUE(run.finished) << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const cli::AnalyzeFiles files = cli::analyzeFiles(manifest, dir.path());
    // --json: the table on standard output, as written; the whole image its one region.
    EXPECT_EQ(run.out, fileBytes(files.table));
    const json table = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(table.is_object()) << run.out;
    ASSERT_EQ(table["regions"].size(), 1u);
    EXPECT_EQ(table["regions"][0]["pixels"].get<size_t>(), analysis::imagePixels);

    const FloatImage lifetime = readBack(files.lifetimeMap, dir.path() + "/lifetime");
    ASSERT_EQ(lifetime.values.size(), analysis::imagePixels);
    const virtualcamera::Scene scene = virtualcamera::Scene::standard();
    for (size_t region = 0; region < scene.regions().size(); ++region) {
        std::vector<float> found;
        size_t pixels = 0;
        for (int y = 0; y < analysis::imageHeight; ++y)
            for (int x = 0; x < analysis::imageWidth; ++x)
                if (size_t(scene.regionAt(x, y)) == region) {
                    ++pixels;
                    const float tau = lifetime.values[size_t(y) * analysis::imageWidth + size_t(x)];
                    if (std::isfinite(tau))
                        found.push_back(tau);
                }
        const virtualcamera::SceneRegion &truth = scene.regions()[region];
        EXPECT_GE(double(found.size()), 0.95 * double(pixels)) << truth.name;
        ASSERT_FALSE(found.empty()) << truth.name;
        std::nth_element(found.begin(), found.begin() + std::ptrdiff_t(found.size() / 2), found.end());
        EXPECT_NEAR(found[found.size() / 2], truth.lifetimeNs, 0.1 * truth.lifetimeNs) << truth.name;
        std::printf("%-10s %zu of %zu pixels with a lifetime, median %.3f ns\n", truth.name.c_str(), found.size(),
                    pixels, double(found[found.size() / 2]));
    }
    std::printf("Threshold %g photons, %zu pixels masked\n", table["minTailPhotons"].get<double>(),
                table["maskedPixels"].get<size_t>());
}

// A threshold given is the window's with the same number set.
TEST_F(AnalyzeTest, AThresholdGiven)
{
    const std::string manifest = scan("period");
    ASSERT_FALSE(manifest.empty());
    const CliRun run = cli({"analyze", manifest, "--out", dir.path(), "--min-tail-photons", "40"}, dir.path());
    ASSERT_TRUE(run.finished) << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json table = tableIn(cli::analyzeFiles(manifest, dir.path()).table);
    EXPECT_EQ(table["minTailPhotons"].get<double>(), 40.0);
    EXPECT_FALSE(table["thresholdFromScan"].get<bool>());
    QString error;
    std::unique_ptr<FlimResults> view(FlimResults::fromManifest(QString::fromStdString(manifest), nullptr, &error));
    ASSERT_TRUE(view) << error.toStdString();
    ASSERT_NE(view->minimumPhotons(), 40);
    view->setMinimumPhotons(40);
    EXPECT_EQ(table["maskedPixels"].get<size_t>(), view->lifetimes().masked);
    EXPECT_GT(view->lifetimes().masked, 0u);
    EXPECT_TRUE(contains(run.out, "Photon threshold: 40 photons in a pixel's tail; ")) << run.out;
}

// A scan short of one repetition period: its phasors at what it covers,
// and the sentence that says which range would do.
TEST_F(AnalyzeTest, AScanShortOfAPeriodSaysWhatPhasorsNeed)
{
    const std::string manifest = scan("short");
    ASSERT_FALSE(manifest.empty());
    const CliRun run = cli({"analyze", manifest, "--out", dir.path()}, dir.path());
    ASSERT_TRUE(run.finished) << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string error;
    const std::optional<analysis::LoadedScan> scan = analysis::loadScan(manifest, error);
    ASSERT_TRUE(scan) << error;
    const double covered = analysis::coveredPs(scan->stack);
    ASSERT_LT(covered, 40000);
    char sentence[160];
    std::snprintf(sentence, sizeof sentence,
                  "Phasors need delays over one repetition period (50 ns); this scan covers %.1f ns.\n",
                  covered / 1e3);
    EXPECT_TRUE(contains(run.out, sentence)) << sentence << run.out;
    const json table = tableIn(cli::analyzeFiles(manifest, dir.path()).table);
    EXPECT_FALSE(table["phasorsAtRepetitionFrequency"].get<bool>());
    EXPECT_NEAR(table["phasorFrequencyMHz"].get<double>(), 1e6 / covered, 1e-9);
}

// ---- what is refused ------------------------------------------------------------

struct RefusalCase {
    const char *name;
    std::vector<std::string> args;
    const char *said; // on standard error
};

void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

// Regions and the threshold are read before the scan: "scan_flim.json"
// need not be there for them.
const RefusalCase refusalCases[] = {
    {"NoScan", {}, "SCAN is required"},
    {"NoSuchFile", {"none_flim.json"}, "gatecam-cli: the scan cannot be used: cannot read none_flim.json.\n"},
    {"FolderWithoutAScan", {"empty"}, "gatecam-cli: the folder empty holds no FLIM scan manifest (*_flim.json).\n"},
    {"FolderWithTwoScans", {"two"},
     "gatecam-cli: the folder two holds 2 FLIM scans: a_flim.json, b_flim.json; name the manifest of one.\n"},
    {"NotAManifest", {"settings.txt"}, "gatecam-cli: the scan cannot be used: settings.txt is not a FLIM scan manifest"},
    {"DamagedManifest", {"damaged_flim.json"},
     "gatecam-cli: the scan cannot be used: damaged_flim.json is damaged: steps[0].frames is -3; it must be a whole "
     "number from 0 to 4294967295.\n"},
    {"RegionOfThree", {"scan_flim.json", "--region", "1,2,3"},
     "gatecam-cli: --region 1,2,3: it must be x,y,width,height in whole pixels.\n"},
    {"RegionOfWords", {"scan_flim.json", "--region", "a,b,c,d"}, "--region a,b,c,d: it must be x,y,width,height"},
    {"RegionOfSpaces", {"scan_flim.json", "--region", "1, 2,3,4"}, "it must be x,y,width,height"},
    {"RegionBeyondAnyImage", {"scan_flim.json", "--region", "99999999999,0,1,1"}, "it must be x,y,width,height"},
    {"RegionOutside", {"scan_flim.json", "--region", "600,0,10,10"},
     "gatecam-cli: --region 600,0,10,10: it lies outside the 512 x 128 image.\n"},
    {"RegionOfNoWidth", {"scan_flim.json", "--region", "0,0,0,10"},
     "gatecam-cli: --region 0,0,0,10: its width and height must be 1 pixel or more.\n"},
    {"NoPhotons", {"scan_flim.json", "--min-tail-photons", "0"}, "--min-tail-photons"},
};

class AnalyzeRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(AnalyzeRefusal, ExitCode2AndWhyAndNoFiles)
{
    const RefusalCase &c = GetParam();
    TempDir dir;
    fs::create_directories(dir.path() + "/empty");
    fs::create_directories(dir.path() + "/two");
    writeFile(dir.path() + "/two/a_flim.json", "{}");
    writeFile(dir.path() + "/two/b_flim.json", "{}");
    writeFile(dir.path() + "/settings.txt", "readout 0 0 0 0 0 0 0\noutput 1\n");
    writeFile(dir.path() + "/damaged_flim.json",
              R"({"format": "gatecam FLIM scan", "steps": [{"step": 0, "frames": -3, "gateDelayPs": 0}]})");
    const std::string out = dir.path() + "/out";
    std::vector<std::string> args = {"analyze"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--out", out});
    const CliRun run = cli(args, dir.path());
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(contains(run.err, c.said)) << c.said << "\n" << run.err;
    EXPECT_FALSE(fs::exists(out)) << "files written for a refused analysis";
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalyzeRefusal, testing::ValuesIn(refusalCases),
                         [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// ---- what cannot be written ------------------------------------------------------

TEST_F(AnalyzeTest, AnOutputFolderThatCannotBeMadeIsExitCode5)
{
    writeFile(dir.path() + "/file", "a file where the folder would go");
    const std::string manifest = scan("period");
    ASSERT_FALSE(manifest.empty());
    const CliRun run = cli({"analyze", manifest, "--out", dir.path() + "/file/results"}, dir.path());
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_TRUE(contains(run.err, "gatecam-cli: cannot make the folder " + dir.path() + "/file/results: ")) << run.err;
}

// A folder where the lifetime map would go: the map is not written (nor the
// folder touched), the others are, and the table says there is no map.
TEST_F(AnalyzeTest, AFileThatCannotBeWrittenIsExitCode5AndTheOthersStay)
{
    const std::string manifest = scan("period");
    ASSERT_FALSE(manifest.empty());
    const cli::AnalyzeFiles files = cli::analyzeFiles(manifest, dir.path());
    fs::create_directories(files.lifetimeMap);
    const CliRun run = cli({"analyze", manifest, "--out", dir.path()}, dir.path());
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_TRUE(contains(run.err, "gatecam-cli: could not write " + files.lifetimeMap + ": ")) << run.err;
    EXPECT_TRUE(fs::is_directory(files.lifetimeMap));
    EXPECT_FALSE(contains(run.out, "Wrote " + files.lifetimeMap)) << run.out;
    EXPECT_TRUE(contains(run.out, "Wrote " + files.intensity)) << run.out;
    const json table = tableIn(files.table);
    ASSERT_TRUE(table.is_object());
    EXPECT_TRUE(table["lifetimeMap"].is_null());
    EXPECT_EQ(readBack(files.intensity, dir.path() + "/intensity").values.size(), analysis::imagePixels);
}

// ---- help, manual page and names -----------------------------------------------------

TEST(AnalyzeHelp, HelpAndManualPageNameItsOptions)
{
    TempDir dir;
    const CliRun program = cli({"--help"}, dir.path());
    EXPECT_TRUE(contains(program.out, "  analyze ")) << program.out;
    const CliRun run = cli({"analyze", "--help"}, dir.path());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string page = fileBytes(GATECAM_CLI_MAN_PAGE);
    page = QString::fromStdString(page).replace(QStringLiteral("\\-"), QStringLiteral("-")).toStdString();
    EXPECT_TRUE(contains(page, ".B gatecam-cli analyze\n"));
    for (const char *option : {"SCAN", "--out", "--region", "--min-tail-photons", "--json"}) {
        EXPECT_TRUE(contains(run.out, option)) << option << "\n" << run.out;
        EXPECT_TRUE(contains(page, option)) << option;
    }
}

// A region clipped to the image as the window clips a rectangle drawn over
// its edge; the files named after the manifest.
TEST(AnalyzeNames, RegionsAndFiles)
{
    struct RegionCase {
        const char *text;
        analysis::PixelRect rect;
    };
    for (const RegionCase &c : {RegionCase{"0,0,512,128", {0, 0, 512, 128}},
                                RegionCase{"-10,-20,30,40", {0, 0, 20, 20}},
                                RegionCase{"500,120,40,40", {500, 120, 12, 8}},
                                RegionCase{"511,127,1,1", {511, 127, 1, 1}},
                                RegionCase{"+3,4,5,6", {3, 4, 5, 6}}}) {
        std::string why;
        const std::optional<analysis::PixelRect> r = cli::regionOf(c.text, why);
        ASSERT_TRUE(r) << c.text << ": " << why;
        EXPECT_EQ(r->x, c.rect.x) << c.text;
        EXPECT_EQ(r->y, c.rect.y) << c.text;
        EXPECT_EQ(r->width, c.rect.width) << c.text;
        EXPECT_EQ(r->height, c.rect.height) << c.text;
    }
    for (const char *refused : {"", "1,2,3,4,", ",1,2,3,4", "1,2,3,4,5", "1.5,2,3,4", "512,0,4,4", "0,-4,4,4",
                                "0,0,4,-1", "1000001,0,1,1"}) {
        std::string why;
        EXPECT_FALSE(cli::regionOf(refused, why)) << refused;
        EXPECT_FALSE(why.empty()) << refused;
    }

    struct FilesCase {
        const char *manifest, *out, *lifetime, *intensity, *table;
    };
    for (const FilesCase &c : {
             FilesCase{"/data/s/261216_1_flim.json", "", "/data/s/261216_1_lifetime.tif",
                       "/data/s/261216_1_intensity.tif", "/data/s/261216_1_results.json"},
             FilesCase{"261216_1_flim.json", "", "./261216_1_lifetime.tif", "./261216_1_intensity.tif",
                       "./261216_1_results.json"},
             FilesCase{"/data/s/scan.json", "/out", "/out/scan_lifetime.tif", "/out/scan_intensity.tif",
                       "/out/scan_results.json"},
         }) {
        const cli::AnalyzeFiles f = cli::analyzeFiles(c.manifest, c.out);
        EXPECT_EQ(f.lifetimeMap, c.lifetime);
        EXPECT_EQ(f.intensity, c.intensity);
        EXPECT_EQ(f.table, c.table);
    }
}

} // namespace
