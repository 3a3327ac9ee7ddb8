// gatecam-cli as a script runs it, against the virtual camera: the help of
// every command and the manual page, usage errors, status, a recording and
// one stopped by Ctrl-C, a FLIM scan and a preview image, each checked in
// the files it leaves and its exit code.
#include "cliprocess.h"

#include "acquire.h"
#include "camerafpga.h"
#include "cameraframe.h"
#include "clockstatus.h"
#include "exitcodes.h"
#include "frametiming.h"
#include "previewcontrast.h"
#include "settingsfile.h"
#include "virtualdevice.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>

namespace {

using namespace clitest;

// ---- help and the manual page ----------------------------------------------

struct HelpCase {
    const char *name;
    std::vector<std::string> command;
    std::vector<std::string> mentions; // options, positionals or commands its help lists
};

void PrintTo(const HelpCase &c, std::ostream *out) { *out << c.name; }

const std::vector<HelpCase> helpCases = {
    {"Program", {}, {"status", "record", "flim", "preview", "calibrate-phase", "fx3"}},
    {"Status", {"status"}, {"--json", "--virtual", "--virtual-as"}},
    {"Record", {"record"}, {"--settings", "--frames", "--out", "--ome-tiff", "--ring-mb", "--quiet", "--virtual", "--virtual-as"}},
    {"Flim",
     {"flim"},
     {"--settings", "--fine-per-coarse", "--step", "--steps", "--range-ns", "--one-period", "--step-ps", "--preset",
      "--frames", "--out", "--quiet", "--virtual", "--virtual-as"}},
    {"Preview", {"preview"}, {"--out", "--settings", "--virtual", "--virtual-as"}},
    {"CalibratePhase", {"calibrate-phase"}, {"--settings", "--json", "--save", "--virtual", "--virtual-as"}},
    {"Fx3", {"fx3"}, {"load", "flash"}},
    {"Fx3Load", {"fx3", "load"}, {"IMAGE", "--virtual", "--virtual-as"}},
    {"Fx3Flash", {"fx3", "flash"}, {"IMAGE", "--virtual", "--virtual-as"}},
};

// The exit codes as the program lists them: the number leading each line.
std::vector<std::string> listedExitCodes()
{
    std::vector<std::string> codes;
    std::istringstream lines(cli::exitCodesText);
    for (std::string line; std::getline(lines, line);) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^  (\\d+) ")).match(QString::fromStdString(line));
        if (m.hasMatch())
            codes.push_back(m.captured(1).toStdString());
    }
    return codes;
}

class Help : public testing::TestWithParam<HelpCase> {};

TEST_P(Help, ListsItsOptionsAndTheExitCodes)
{
    const HelpCase &c = GetParam();
    QTemporaryDir dir;
    std::vector<std::string> args = c.command;
    args.push_back("--help");
    const Result r = run(args, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string usage = "Usage: gatecam-cli";
    for (const std::string &word : c.command)
        usage += " " + word;
    EXPECT_TRUE(contains(r.out, usage + " ")) << r.out;
    for (const std::string &mention : c.mentions)
        EXPECT_TRUE(contains(r.out, mention)) << mention << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, cli::exitCodesText)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, Help, testing::ValuesIn(helpCases),
                         [](const testing::TestParamInfo<HelpCase> &info) { return std::string(info.param.name); });

// The manual page names every command and option the help lists, and every exit code.
TEST(ManualPage, CoversEveryCommandOptionAndExitCode)
{
    std::string page = fileText(QStringLiteral(GATECAM_CLI_MAN_PAGE));
    ASSERT_FALSE(page.empty());
    page = QString::fromStdString(page).replace(QStringLiteral("\\-"), QStringLiteral("-")).toStdString();
    for (const HelpCase &c : helpCases)
        for (const std::string &mention : c.mentions)
            EXPECT_TRUE(contains(page, mention)) << mention;
    const size_t exitStatus = page.find(".SH EXIT STATUS");
    ASSERT_NE(exitStatus, std::string::npos);
    for (const std::string &code : listedExitCodes())
        EXPECT_TRUE(contains(page.substr(exitStatus), ".B " + code + "\n")) << code;
}

// ---- usage errors ------------------------------------------------------------

// A settings file as the window writes it: its defaults, 8-bit frames, every file.
settings::Settings eightBitSettings()
{
    settings::Settings s;
    s.bitsPerPixel = 3;
    s.writeSequence = true;
    s.writeHeader = true;
    s.writeSettings = true;
    return s;
}

QString writeSettings(const QTemporaryDir &dir, const settings::Settings &s, const char *name = "settings.txt")
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    const std::string text = settings::settingsText(s);
    file.write(text.data(), qint64(text.size()));
    return path;
}

struct UsageCase {
    const char *name;
    // SETTINGS and OUT stand for a settings file and an output folder,
    // NOFRAMES for a settings file of no frames.
    std::vector<std::string> args;
    const char *says; // on standard error
};

void PrintTo(const UsageCase &c, std::ostream *out) { *out << c.name; }

class UsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, ExitsWith2AndTouchesNothing)
{
    const UsageCase &c = GetParam();
    QTemporaryDir dir;
    const QString settingsFile = writeSettings(dir, eightBitSettings());
    settings::Settings noFrames = eightBitSettings();
    noFrames.frameCount = 0;
    const QString noFramesFile = writeSettings(dir, noFrames, "noframes.txt");
    const QString out = dir.filePath(QStringLiteral("out"));
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "SETTINGS"   ? settingsFile.toStdString()
                       : a == "NOFRAMES" ? noFramesFile.toStdString()
                       : a == "OUT"      ? out.toStdString()
                                         : a);
    const Result r = run(args, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitUsage) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(contains(r.err, "virtual camera")) << "the camera was reached:\n" << r.err;
    EXPECT_FALSE(QFileInfo::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageError,
    testing::Values(
        UsageCase{"NoCommand",
                  {},
                  "A command (status, record, flim, preview, calibrate-phase, calibrate, live-lifetime, analyze, fx3) is required"},
        UsageCase{"UnknownCommand", {"bogus"}, "not expected: bogus"},
        UsageCase{"UnknownFx3Action", {"fx3", "unload", "--virtual", "x.img"}, "unload"},
        // Without --frames the settings file's count, held to the same limits.
        UsageCase{"RecordOfNoFramesInTheSettings",
                  {"record", "--virtual", "--settings", "NOFRAMES", "--out", "OUT"},
                  "gatecam-cli: the settings file asks for 0 frames, outside the window's 1 to 1000000: give "
                  "--frames.\n"},
        UsageCase{"RecordOfNoFrames",
                  {"record", "--virtual", "--settings", "SETTINGS", "--frames", "0", "--out", "OUT"},
                  "--frames"},
        UsageCase{"RecordOfTooManyFrames",
                  {"record", "--virtual", "--settings", "SETTINGS", "--frames", "99999999999", "--out", "OUT"},
                  "--frames"},
        UsageCase{"MissingSettingsFile",
                  {"record", "--virtual", "--settings", "nothing.txt", "--frames", "3", "--out", "OUT"},
                  "cannot read the settings file nothing.txt"},
        UsageCase{"SettingsFileIsAFolder",
                  {"flim", "--virtual", "--settings", ".", "--fine-per-coarse", "4", "--step", "1", "--steps", "2",
                   "--out", "OUT"},
                  "cannot read the settings file ."},
        UsageCase{"NoFineStepsPerCoarseStep",
                  {"flim", "--virtual", "--settings", "SETTINGS", "--fine-per-coarse", "0", "--step", "1", "--steps",
                   "2", "--out", "OUT"},
                  "--fine-per-coarse"},
        UsageCase{"ScanOfNoFramesAStep",
                  {"flim", "--virtual", "--settings", "NOFRAMES", "--fine-per-coarse", "4", "--step", "1", "--steps",
                   "2", "--out", "OUT"},
                  "give --frames"},
        // Classic timing has no pattern to rotate: 8 steps of 1 fine step
        // would need a second coarse step of 4 fine steps.
        UsageCase{"ClassicScanBeyondOneCoarseStep",
                  {"flim", "--virtual", "--settings", "SETTINGS", "--fine-per-coarse", "4", "--step", "1", "--steps",
                   "8", "--out", "OUT"},
                  "gatecam-cli: In Classic mode a FLIM scan stays within one coarse step: 4 steps of 1 fine step fit "
                  "(4 fine steps per coarse step), 8 asked. FLIM scan not started.\n"},
        // A scan in ns and ps is planned from the settings before the camera
        // is reached; a plan they cannot run says what fixes it.
        UsageCase{"RangeBeyondWhatClassicModeReaches",
                  {"flim", "--virtual", "--settings", "SETTINGS", "--range-ns", "0,20", "--step-ps", "1000", "--out",
                   "OUT"},
                  "gatecam-cli: Classic mode keeps the gate within one coarse step (1.25 ns); a 20.0 ns range needs "
                  "Pattern mode. Use --preset flim, or set Pattern mode in the settings.\n"},
        UsageCase{"StepFinerThanAFineStep",
                  {"flim", "--virtual", "--settings", "SETTINGS", "--preset", "flim", "--range-ns", "0,5", "--step-ps",
                   "1", "--out", "OUT"},
                  "gatecam-cli: A step of 1 ps is finer than one fine step (20.8 ps): the smallest step is 20.8 ps. "
                  "Use --step-ps 20.83.\n"},
        UsageCase{"FineStepsAndNsMixed",
                  {"flim", "--virtual", "--settings", "SETTINGS", "--fine-per-coarse", "4", "--steps", "3",
                   "--one-period", "--step-ps", "500", "--out", "OUT"},
                  "--steps (in fine steps) cannot go with --one-period and --step-ps (in ns and ps)"},
        UsageCase{"FineStepsWithoutFinePerCoarse",
                  {"flim", "--virtual", "--settings", "SETTINGS", "--step", "1", "--steps", "3", "--out", "OUT"},
                  "--fine-per-coarse is required"},
        UsageCase{"NsWithoutAStep",
                  {"flim", "--virtual", "--settings", "SETTINGS", "--range-ns", "0,5", "--out", "OUT"},
                  "--step-ps is required"},
        UsageCase{"NoScanAsked", {"flim", "--virtual", "--settings", "SETTINGS", "--out", "OUT"}, "A scan ("},
        UsageCase{"PreviewInAnotherFormat", {"preview", "--virtual", "--out", "OUT.bmp"}, "PNG"},
        UsageCase{"UnknownVirtualMode", {"status", "--virtual-as", "elsewhere"}, "--virtual-as"},
        UsageCase{"Fx3WithoutAnAction", {"fx3"}, "An fx3 action (load, flash) is required"},
        UsageCase{"Fx3LoadWithoutAnImage", {"fx3", "load", "--virtual"}, "IMAGE"}),
    [](const testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

// ---- options that are no options -------------------------------------------------

struct MistypedCase {
    const char *name;
    std::vector<std::string> args; // SETTINGS and OUT as above
    const char *says;              // on standard error
};

void PrintTo(const MistypedCase &c, std::ostream *out) { *out << c.name; }

class MistypedOption : public testing::TestWithParam<MistypedCase> {};

// The option typed is named, with the one it likely stands for; not the
// option it stood for as missing.
TEST_P(MistypedOption, IsNamedNotReportedAsTheOptionMissing)
{
    const MistypedCase &c = GetParam();
    QTemporaryDir dir;
    const QString settingsFile = writeSettings(dir, eightBitSettings());
    const QString out = dir.filePath(QStringLiteral("out"));
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "SETTINGS" ? settingsFile.toStdString() : a == "OUT" ? out.toStdString() : a);
    const Result r = run(args, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitUsage) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.says) << r.err;
    EXPECT_FALSE(contains(r.err, "is required")) << r.err;
    EXPECT_FALSE(contains(r.err, "virtual camera")) << "the camera was reached:\n" << r.err;
    EXPECT_FALSE(QFileInfo::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MistypedOption,
    testing::Values(
        MistypedCase{"SettingForSettings",
                     {"record", "--virtual", "--setting", "SETTINGS", "--frames", "2", "--out", "OUT"},
                     "--setting is not an option of gatecam-cli record (did you mean --settings?)"},
        MistypedCase{"OutMisspelt",
                     {"record", "--virtual", "--settings", "SETTINGS", "--oot", "OUT"},
                     "--oot is not an option of gatecam-cli record (did you mean --out?)"},
        MistypedCase{"FinePerCoarseMisspelt",
                     {"flim", "--virtual", "--settings", "SETTINGS", "--fine-per-corse", "4", "--step", "1",
                      "--steps", "2", "--out", "OUT"},
                     "--fine-per-corse is not an option of gatecam-cli flim (did you mean --fine-per-coarse?)"},
        MistypedCase{"NothingNear",
                     {"record", "--virtual", "--settings", "SETTINGS", "--colour", "red", "--out", "OUT"},
                     "--colour is not an option of gatecam-cli record"},
        // An option of another command, with everything the command needs.
        MistypedCase{"OfAnotherCommand",
                     {"record", "--virtual", "--settings", "SETTINGS", "--steps", "3", "--out", "OUT"},
                     "--steps is not an option of gatecam-cli record"}),
    [](const testing::TestParamInfo<MistypedCase> &info) { return std::string(info.param.name); });

// ---- settings files that cannot be used ------------------------------------------

// The text the window writes for `s`, with one line replaced.
std::string textWith(const settings::Settings &s, const std::string &from, const std::string &to)
{
    std::string text = settings::settingsText(s);
    const size_t at = text.find(from);
    return at == std::string::npos ? "(no " + from + ")" : text.replace(at, from.size(), to);
}

// The text up to and with `part`: a file cut short there.
std::string cutAfter(const std::string &text, const std::string &part)
{
    const size_t at = text.find(part);
    return at == std::string::npos ? "(no " + part + ")" : text.substr(0, at + part.size());
}

struct SettingsFileCase {
    const char *name;
    std::string content; // of the file "settings.txt"
    std::string says;    // after "gatecam-cli: the settings file <path> "
};

void PrintTo(const SettingsFileCase &c, std::ostream *out) { *out << c.name; }

// The settings the first cases damage: every file on, the OME-TIFF too,
// which a recording on the defaults would not write.
settings::Settings everyFile()
{
    settings::Settings s = eightBitSettings();
    s.writeOmeTiff = true;
    return s;
}

std::string bytesWithoutLetters()
{
    std::string bytes;
    for (int k = 0; k < 4096; ++k)
        bytes.push_back(char(0x80 | (k * 37) % 128));
    return bytes;
}

const std::string noSettings =
    "holds no settings (settings files are as the window writes them: config.txt, <base>_settings.txt).";

class UnusableSettings : public testing::TestWithParam<SettingsFileCase> {};

// Settings read up to a damaged line and run with the rest at the program's
// defaults would record something else than the file says: every command
// that takes a settings file refuses it before the camera is reached.
TEST_P(UnusableSettings, AreRefusedWithExit2NamingWhereReadingStopped)
{
    const SettingsFileCase &c = GetParam();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(c.content.data(), qint64(c.content.size())), qint64(c.content.size()));
    }
    const std::string out = dir.filePath(QStringLiteral("out")).toStdString();
    const std::string settingsFile = file.toStdString();
    const std::vector<std::vector<std::string>> commands = {
        {"record", "--virtual", "--settings", settingsFile, "--frames", "2", "--out", out},
        {"flim", "--virtual", "--settings", settingsFile, "--fine-per-coarse", "4", "--step", "1", "--steps", "2",
         "--frames", "1", "--out", out},
        {"preview", "--virtual", "--settings", settingsFile, "--out", out + ".png"},
        {"calibrate-phase", "--virtual", "--settings", settingsFile, "--save"},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command.front());
        const Result r = run(command, dir.path());
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, cli::exitUsage) << r.err;
        EXPECT_TRUE(contains(r.err, "gatecam-cli: the settings file " + settingsFile + " " + c.says + "\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "virtual camera")) << "the camera was reached:\n" << r.err;
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(out)));
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(out + ".png")));
        EXPECT_EQ(fileText(file), c.content) << "the settings file was written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableSettings,
    testing::Values(
        SettingsFileCase{"ANegativeStepCount", textWith(everyFile(), "flim 0 60 1 1", "flim 0 60 5 -24"),
                         "cannot be used: line 9, 'flim': '-24' is not a count of steps."},
        SettingsFileCase{"ANegativeHoldoff", textWith(everyFile(), "holdoff 0 1 ", "holdoff -1 1"),
                         "cannot be used: line 7, 'holdoff': '-1' is not a holdoff."},
        SettingsFileCase{"NotANumber", textWith(everyFile(), "imaging 3 255 ", "imaging 3 NaN "),
                         "cannot be used: line 8, 'imaging': 'NaN' is not a whole number; a count of micro-frames is "
                         "expected."},
        SettingsFileCase{"APatternBeyond64Bits", textWith(everyFile(), "gate 0 0 ", "gate 0 18446744073709551616 "),
                         "cannot be used: line 4, 'gate': '18446744073709551616' is beyond the range of a gate "
                         "pattern (0 to 18446744073709551615)."},
        SettingsFileCase{"CutInsideTheReadoutFlags", cutAfter(settings::settingsText(everyFile()), "readout 0 0 1 0 "),
                         "cannot be used: line 9, 'readout': the file ends where a 0 or 1 (pad bytes) is expected."},
        SettingsFileCase{"Empty", "", noSettings},
        SettingsFileCase{"BinaryBytes", bytesWithoutLetters(), noSettings},
        // Its prose holds the word "gate", never followed by a number.
        SettingsFileCase{"AScanManifest",
                         "{\n  \"format\": \"gatecam FLIM scan\",\n  \"about\": \"negative opens the gate earlier "
                         "against the excitation\",\n  \"stepSize\": 5\n}\n",
                         noSettings}),
    [](const testing::TestParamInfo<SettingsFileCase> &info) { return std::string(info.param.name); });

// A settings file that is there but cannot be opened is named with the
// system's reason, not as a file of another kind.
TEST(UnreadableSettings, SayTheSystemsReason)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.txt"));
    ASSERT_TRUE(QFile::link(file, file)); // a link to itself
    const Result r = run({"record", "--virtual", "--settings", file.toStdString(), "--frames", "2", "--out",
                          dir.filePath(QStringLiteral("out")).toStdString()},
                         dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitUsage) << r.err;
    EXPECT_TRUE(contains(r.err, "gatecam-cli: cannot read the settings file " + file.toStdString() +
                                    ": Too many levels of symbolic links.\n"))
        << r.err;
}

// ---- status ------------------------------------------------------------------

TEST(Status, JsonHoldsWhatTheVirtualCameraReports)
{
    QTemporaryDir dir;
    const Result r = run({"status", "--virtual", "--json"}, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.err;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out;
    const QJsonObject json = doc.object();
    // Numbers are JSON numbers and flags booleans, as a script's parser reads them.
    for (const char *key : {"fx3FirmwareId", "fpgaFirmwareId", "externalFrequencyMHz", "captureState", "phaseAverage"})
        EXPECT_TRUE(json[QLatin1String(key)].isDouble()) << key << "\n" << r.out;
    for (const QJsonValue count : json[QStringLiteral("usbErrorCounters")].toArray())
        EXPECT_TRUE(count.isDouble()) << r.out;
    EXPECT_EQ(json[QStringLiteral("usbErrorCounters")].toArray().size(), 3);
    EXPECT_TRUE(json[QStringLiteral("clock")].toObject()[QStringLiteral("statusWord")].isDouble()) << r.out;
    for (const char *flag : {"programmed", "locked", "externalSelected", "lockedToExternal", "phaseShiftLimit"})
        EXPECT_TRUE(json[QStringLiteral("clock")].toObject()[QLatin1String(flag)].isBool()) << flag;

    // A fresh virtual camera: its controller's and FPGA's ids, its clock as
    // it starts (not programmed), its reference input and its phase unit.
    const virtualcamera::VirtualDevice device;
    const virtualcamera::FpgaState fpga;
    EXPECT_EQ(json[QStringLiteral("fx3FirmwareId")].toDouble(), double(device.fx3FirmwareId()));
    EXPECT_EQ(json[QStringLiteral("fpgaFirmwareId")].toDouble(), double(fpga.firmwareId));
    const QJsonObject clock = json[QStringLiteral("clock")].toObject();
    EXPECT_EQ(clock[QStringLiteral("statusWord")].toDouble(), double(fpga.clock.status()));
    EXPECT_FALSE(clock[QStringLiteral("programmed")].toBool(true));
    EXPECT_FALSE(clock[QStringLiteral("locked")].toBool(true));
    EXPECT_FALSE(clock[QStringLiteral("externalSelected")].toBool(true));
    EXPECT_TRUE(clock[QStringLiteral("message")].isString());
    EXPECT_DOUBLE_EQ(json[QStringLiteral("externalFrequencyMHz")].toDouble(), fpga.clock.externalKHz / 1000.0);
    EXPECT_EQ(json[QStringLiteral("captureState")].toDouble(), double(fpga.capture.state()));
    // Eight samples at phase 0 of the camera's clock as gatecam-cli's
    // virtual camera models it (its phase offset in counts), whose spread
    // cancels, summed and divided by 2048.
    EXPECT_DOUBLE_EQ(json[QStringLiteral("phaseAverage")].toDouble(),
                     8.0 * std::floor(virtualcamera::PhaseUnit::offsetPs * virtualcamera::PhaseUnit::countsPerPs) / 2048);
}

TEST(Status, TextNamesEachValue)
{
    QTemporaryDir dir;
    const Result r = run({"status", "--virtual"}, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const virtualcamera::VirtualDevice device;
    EXPECT_TRUE(contains(r.out, "FX3 firmware: " + acquisition::hexText(device.fx3FirmwareId()) + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "FPGA firmware: " + acquisition::hexText(virtualcamera::FpgaState{}.firmwareId) + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Clock programmed: no\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Phase average: ")) << r.out;
}

// ---- a camera in the other mode ----------------------------------------------

struct ModeCase {
    const char *name;
    std::vector<std::string> args; // SETTINGS, OUT and IMAGE stand for files
    const char *says;
};

void PrintTo(const ModeCase &c, std::ostream *out) { *out << c.name; }

class WrongMode : public testing::TestWithParam<ModeCase> {};

TEST_P(WrongMode, IsRefusedWithExit3AndSendsNothing)
{
    const ModeCase &c = GetParam();
    QTemporaryDir dir;
    const QString settingsFile = writeSettings(dir, eightBitSettings());
    const QString out = dir.filePath(QStringLiteral("out"));
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "SETTINGS" ? settingsFile.toStdString()
                       : a == "OUT"    ? out.toStdString()
                       : a == "IMAGE"  ? std::string(GATECAM_FX3_IMAGE)
                                       : a);
    const Result r = run(args, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitNoCamera) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(filesIn(out).isEmpty());
    if (args.front() == "fx3") {
        EXPECT_TRUE(contains(r.err, "Virtual camera: 0 control requests;")) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongMode,
    testing::Values(
        ModeCase{"StatusOfABootLoader", {"status", "--virtual-as", "bootloader"}, "fx3 load IMAGE"},
        ModeCase{"RecordingOnABootLoader",
                 {"record", "--virtual-as", "bootloader", "--settings", "SETTINGS", "--frames", "2", "--out", "OUT"},
                 "runs its boot loader (USB 04b4:00f3)"},
        ModeCase{"CalibrationOnABootLoader",
                 {"calibrate-phase", "--virtual-as", "bootloader"},
                 "runs its boot loader (USB 04b4:00f3)"},
        ModeCase{"LoadIntoARunningCamera",
                 {"fx3", "load", "--virtual-as", "camera", "IMAGE"},
                 "The camera runs its firmware already (USB 04b4:00f1)"},
        ModeCase{"FlashARunningCamera",
                 {"fx3", "flash", "--virtual-as", "camera", "IMAGE"},
                 "The camera runs its firmware already (USB 04b4:00f1)"}),
    [](const testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

// ---- recordings ----------------------------------------------------------------

size_t frameBytes(const settings::Settings &s)
{
    return 4 * size_t(settings::frameWords(s.bitsPerPixel, s.softRate));
}

// The base names of the recordings in a folder, with the files each has: a
// recording has its sequence file.
std::map<QString, QStringList> recordingsIn(const QString &folder)
{
    std::map<QString, QStringList> bases;
    const QString sequence = QStringLiteral("_sequence.bin");
    for (const QString &name : filesIn(folder))
        if (name.endsWith(sequence))
            bases[name.left(name.size() - sequence.size())];
    for (const QString &name : filesIn(folder))
        for (auto &[base, files] : bases)
            if (name.startsWith(base) && name.size() > base.size() && !name.at(base.size()).isDigit())
                files << name.mid(base.size());
    return bases;
}

// The frame numbers of a header table, one a line.
std::vector<uint64_t> frameNumbers(const std::string &headers)
{
    std::vector<uint64_t> numbers;
    std::istringstream lines(headers);
    for (std::string line; std::getline(lines, line);)
        numbers.push_back(std::stoull(line));
    return numbers;
}

bool consecutive(const std::vector<uint64_t> &numbers)
{
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] != numbers[0] + i)
            return false;
    return true;
}

// One recording's files: `frames` whole frames in the sequence, their
// numbers running on by one in the header table, and the settings copy
// that the window writes for `expected` (a scan's step adds a line of its
// own after it).
void expectRecording(const QString &folder, const QString &base, uint64_t frames, const settings::Settings &expected,
                     bool scanStep = false)
{
    const QString prefix = folder + QLatin1Char('/') + base;
    const std::string sequence = fileText(prefix + QStringLiteral("_sequence.bin"));
    EXPECT_EQ(sequence.size(), frames * frameBytes(expected)) << base.toStdString();
    const std::vector<uint64_t> numbers = frameNumbers(fileText(prefix + QStringLiteral("_headers.csv")));
    EXPECT_EQ(numbers.size(), frames);
    EXPECT_TRUE(consecutive(numbers));
    // The sequence starts with the first frame's header word: its number.
    if (sequence.size() >= 4 && !numbers.empty()) {
        const auto *b = reinterpret_cast<const unsigned char *>(sequence.data());
        EXPECT_EQ(uint64_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24), numbers.front());
    }
    const std::string copy = fileText(prefix + QStringLiteral("_settings.txt"));
    const std::string text = settings::settingsText(expected);
    if (scanStep)
        EXPECT_EQ(copy.substr(0, text.size()), text);
    else
        EXPECT_EQ(copy, text);
}

// What the settings file says, with the command line's values on top.
settings::Settings loaded(const QString &file)
{
    const std::optional<settings::LoadedSettings> l = settings::loadSettingsFile(file.toStdString(), settings::Settings{});
    EXPECT_TRUE(l.has_value());
    return l ? l->settings : settings::Settings{};
}

TEST(Record, WritesTheFilesTheSettingsAskFor)
{
    QTemporaryDir dir;
    const QString settingsFile = writeSettings(dir, eightBitSettings());
    const QString out = dir.filePath(QStringLiteral("new/folder"));
    const Result r = run({"record", "--virtual", "--settings", settingsFile.toStdString(), "--frames", "5", "--out",
                          out.toStdString()},
                         dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::map<QString, QStringList> recordings = recordingsIn(out);
    ASSERT_EQ(recordings.size(), 1u) << filesIn(out).join(QLatin1Char(' ')).toStdString();
    const auto &[base, files] = *recordings.begin();
    EXPECT_EQ(files, (QStringList{"_headers.csv", "_sequence.bin", "_settings.txt"}));
    settings::Settings expected = loaded(settingsFile);
    expected.frameCount = 5;
    expected.basePath = out.toStdString();
    expectRecording(out, base, 5, expected);
    EXPECT_TRUE(contains(r.out, "Wrote sequence to " + out.toStdString() + "/" + base.toStdString())) << r.out;
    // Not a terminal: progress as lines, the last with every frame.
    EXPECT_TRUE(contains(r.err, "Recording: 5 of 5 frames")) << r.err;
}

TEST(Record, OmeTiffHoldsEveryFrame)
{
    QTemporaryDir dir;
    const QString settingsFile = writeSettings(dir, eightBitSettings());
    const QString out = dir.filePath(QStringLiteral("out"));
    const Result r = run({"record", "--virtual", "--ome-tiff", "--settings", settingsFile.toStdString(), "--frames",
                          "3", "--out", out.toStdString()},
                         dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::map<QString, QStringList> recordings = recordingsIn(out);
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_TRUE(recordings.begin()->second.contains(QStringLiteral(".ome.tif")));
    QImageReader tiff(out + QLatin1Char('/') + recordings.begin()->first + QStringLiteral(".ome.tif"));
    EXPECT_EQ(tiff.imageCount(), 3);
    EXPECT_EQ(tiff.size(), QSize(int(acquisition::frameColumns), int(acquisition::frameRows)));
}

const std::string virtualNote = "gatecam-cli runs on the virtual camera, an emulated camera inside this program.\n";

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t occurrences(const std::vector<std::string> &lines, const std::string &line)
{
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// The paths the program names its recordings by: the output folder as
// given and each base name in it, in the order they were taken.
std::vector<std::string> basePaths(const QString &out)
{
    std::vector<std::string> paths;
    for (const auto &[base, files] : recordingsIn(out))
        paths.push_back(out.toStdString() + "/" + base.toStdString());
    return paths;
}

// --quiet: standard output names each recording and nothing more, and
// standard error says only that the camera is the virtual one (errors
// aside, see Quiet.StillSaysWhyARecordingOrAScanWasRefused).
TEST(Quiet, SaysTheBaseNamesAndNothingElse)
{
    QTemporaryDir dir;
    const std::string settingsFile = writeSettings(dir, eightBitSettings()).toStdString();
    const QString recording = dir.filePath(QStringLiteral("recording"));
    const QString scan = dir.filePath(QStringLiteral("scan"));
    const std::vector<std::pair<QString, std::vector<std::string>>> commands = {
        {recording,
         {"record", "--virtual", "-q", "--settings", settingsFile, "--frames", "2", "--out", recording.toStdString()}},
        {scan,
         {"flim", "--virtual", "--quiet", "--settings", settingsFile, "--fine-per-coarse", "4", "--step", "1",
          "--steps", "3", "--frames", "2", "--out", scan.toStdString()}},
    };
    for (const auto &[out, command] : commands) {
        SCOPED_TRACE(command.front());
        const Result r = run(command, dir.path());
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> bases = basePaths(out);
        EXPECT_EQ(bases.size(), command.front() == "flim" ? 3u : 1u);
        EXPECT_EQ(linesOf(r.out), bases) << r.out;
        EXPECT_EQ(r.err, virtualNote);
    }
}

// A recording's lines on standard output without a terminal, each once:
// its base name first, the frames received, the files; the result is not
// said again on standard error, and no line is drawn over.
TEST(Record, SaysEachLineOnceAndPlainly)
{
    QTemporaryDir dir;
    const std::string settingsFile = writeSettings(dir, eightBitSettings()).toStdString();
    const QString out = dir.filePath(QStringLiteral("out"));
    const Result r =
        run({"record", "--virtual", "--settings", settingsFile, "--frames", "5", "--out", out.toStdString()},
            dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> bases = basePaths(out);
    ASSERT_EQ(bases.size(), 1u);
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), bases.front()) << r.out;
    EXPECT_EQ(occurrences(lines, bases.front()), 1u) << r.out;
    EXPECT_EQ(occurrences(lines, "5 frames received."), 1u) << r.out;
    EXPECT_EQ(occurrences(lines, "Wrote settings to " + bases.front() + "_settings.txt"), 1u) << r.out;
    EXPECT_FALSE(contains(r.err, "frames received")) << r.err;
    for (const std::string *text : {&r.out, &r.err}) {
        EXPECT_FALSE(contains(*text, "\r")) << *text;
        EXPECT_FALSE(contains(*text, "\033")) << *text;
    }
}

// The base name is said when the recording has it, before its first frame:
// with both streams in one pipe, it comes before the first progress line,
// which the first transfer of frames brings.
TEST(Record, SaysTheBaseNameBeforeTheFirstFrame)
{
    QTemporaryDir dir;
    const std::string settingsFile = writeSettings(dir, eightBitSettings()).toStdString();
    const QString out = dir.filePath(QStringLiteral("out"));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    start(process, {"record", "--virtual", "--settings", settingsFile, "--frames", "200", "--out", out.toStdString()},
          dir.path());
    ASSERT_TRUE(process.waitForStarted(boundMs));
    const Result r = finish(process);
    ASSERT_TRUE(r.finished) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::vector<std::string> bases = basePaths(out);
    ASSERT_EQ(bases.size(), 1u);
    const std::vector<std::string> lines = linesOf(r.out);
    const auto named = std::find(lines.begin(), lines.end(), bases.front());
    const auto progress = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string &line) { return line.rfind("Recording: ", 0) == 0; });
    ASSERT_NE(named, lines.end()) << r.out;
    ASSERT_NE(progress, lines.end()) << r.out;
    EXPECT_LT(named, progress) << r.out;
    EXPECT_EQ(occurrences(lines, bases.front()), 1u) << r.out;
}

// On a terminal: one progress line, redrawn in place, left under the
// engine's lines when the run ends; each recording's name and result once.
// On a narrow terminal the line is cut to its width: a line that wrapped
// could not be redrawn in place.
TEST(Terminal, LeavesOneProgressLineAndSaysTheResultOnce)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        size_t recordings;
        const char *bar; // the last progress line
        unsigned short columns;
    };
    const Case cases[] = {
        {"record", {"record", "--frames", "300"}, 1, "] 300/300 frames", 0},
        {"flim",
         {"flim", "--fine-per-coarse", "4", "--step", "1", "--steps", "3", "--frames", "100"},
         3,
         "step 3/3 [##############################] 100/100 frames",
         0},
        {"record on 40 columns", {"record", "--frames", "300"}, 1, "[##############################] 300/", 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const std::string settingsFile = writeSettings(dir, eightBitSettings()).toStdString();
        const QString out = dir.filePath(QStringLiteral("out"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--virtual", "--settings", settingsFile, "--out", out.toStdString()});
        const Result r = runOnTerminal(args, dir.path(), c.columns);
        ASSERT_TRUE(r.finished) << r.out;
        EXPECT_EQ(r.exitCode, 0) << r.out;
        const std::vector<std::string> screen = screenLines(r.out);
        ASSERT_FALSE(screen.empty());
        const QRegularExpression bar(QStringLiteral("^(step \\d+/\\d+ )?\\[[#-]+\\] \\d"));
        const size_t bars = size_t(std::count_if(screen.begin(), screen.end(), [&](const std::string &line) {
            return bar.match(QString::fromStdString(line)).hasMatch();
        }));
        std::string shown;
        for (const std::string &line : screen)
            shown += line + "\n";
        EXPECT_EQ(bars, 1u) << shown;
        EXPECT_TRUE(contains(screen.back(), c.bar)) << shown;
        if (c.columns > 0) {
            EXPECT_LT(screen.back().size(), size_t(c.columns)) << shown;
        }
        const std::vector<std::string> bases = basePaths(out);
        EXPECT_EQ(bases.size(), c.recordings);
        for (const std::string &base : bases)
            EXPECT_EQ(occurrences(screen, base), 1u) << base << "\n" << shown;
        const std::string received = std::string(c.options.back()) + " frames received.";
        EXPECT_EQ(occurrences(screen, received), c.recordings) << shown;
    }
}

// Without --frames, the settings file's frame count.
TEST(Record, WithoutFramesRecordsTheSettingsFilesCount)
{
    QTemporaryDir dir;
    settings::Settings s = eightBitSettings();
    s.frameCount = 4;
    const QString settingsFile = writeSettings(dir, s);
    const QString out = dir.filePath(QStringLiteral("out"));
    const Result r = run({"record", "--virtual", "--settings", settingsFile.toStdString(), "--out", out.toStdString()},
                         dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::map<QString, QStringList> recordings = recordingsIn(out);
    ASSERT_EQ(recordings.size(), 1u);
    settings::Settings expected = loaded(settingsFile);
    expected.basePath = out.toStdString();
    expectRecording(out, recordings.begin()->first, 4, expected);
    EXPECT_TRUE(contains(r.out, "4 frames received.\n")) << r.out;
}

// --quiet keeps progress and the informational lines off standard error,
// never the reason a recording or scan was refused. /proc is a folder the
// system takes no files in; the engine finds it out when it tries.
TEST(Quiet, StillSaysWhyARecordingOrAScanWasRefused)
{
    QTemporaryDir dir;
    const std::string settingsFile = writeSettings(dir, eightBitSettings()).toStdString();
    const std::vector<std::vector<std::string>> commands = {
        {"record", "--virtual", "--quiet", "--settings", settingsFile, "--frames", "2", "--out", "/proc"},
        {"flim", "--virtual", "--quiet", "--settings", settingsFile, "--fine-per-coarse", "4", "--step", "1",
         "--steps", "2", "--frames", "1", "--out", "/proc"},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command.front());
        const Result r = run(command, dir.path());
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, cli::exitOutput) << r.err;
        EXPECT_TRUE(contains(r.err, "/proc")) << "nothing says why:\n" << r.err;
        EXPECT_FALSE(contains(r.err, "Recording:")) << r.err;
        EXPECT_FALSE(contains(r.err, "FLIM step")) << r.err;
    }
}

TEST(Record, OutputFolderThatCannotBeMadeIsExit5BeforeTheCamera)
{
    QTemporaryDir dir;
    const QString settingsFile = writeSettings(dir, eightBitSettings());
    // A file where the folder should be.
    const QString out = writeSettings(dir, eightBitSettings(), "taken");
    const Result r = run({"record", "--virtual", "--settings", settingsFile.toStdString(), "--frames", "2", "--out",
                          out.toStdString()},
                         dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitOutput) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot make the output folder")) << r.err;
}

TEST(Record, CtrlCStopsAndKeepsTheWholeFramesReceived)
{
    QTemporaryDir dir;
    const settings::Settings s = eightBitSettings();
    const QString settingsFile = writeSettings(dir, s);
    const QString out = dir.filePath(QStringLiteral("out"));
    const uint64_t asked = 3000; // far more than arrive before the stop
    QProcess process;
    start(process, {"record", "--virtual", "--settings", settingsFile.toStdString(), "--frames",
                    std::to_string(asked), "--out", out.toStdString()},
          dir.path());
    ASSERT_TRUE(process.waitForStarted(boundMs));
    process.setReadChannel(QProcess::StandardError);

    // Once frames are arriving, Ctrl-C.
    std::string err;
    const QRegularExpression arriving(QStringLiteral("Recording: [1-9]\\d* of "));
    QDeadlineTimer deadline(boundMs);
    while (!arriving.match(QString::fromStdString(err)).hasMatch() && !deadline.hasExpired() &&
           process.state() == QProcess::Running) {
        process.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
        err += process.readAllStandardError().toStdString();
    }
    ASSERT_TRUE(arriving.match(QString::fromStdString(err)).hasMatch()) << err;
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGINT), 0);

    Result r = finish(process);
    r.err = err + r.err;
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitStopped) << r.err;
    EXPECT_TRUE(contains(r.err, "Stopped: ")) << r.err;

    const std::map<QString, QStringList> recordings = recordingsIn(out);
    ASSERT_EQ(recordings.size(), 1u);
    const QString base = recordings.begin()->first;
    const std::string sequence = fileText(out + QLatin1Char('/') + base + QStringLiteral("_sequence.bin"));
    ASSERT_EQ(sequence.size() % frameBytes(s), 0u) << sequence.size();
    const uint64_t kept = sequence.size() / frameBytes(s);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, asked);
    settings::Settings expected = loaded(settingsFile);
    expected.frameCount = int(asked);
    expected.basePath = out.toStdString();
    expectRecording(out, base, kept, expected);
}

// ---- FLIM scan -------------------------------------------------------------------

TEST(Flim, WritesOneRecordingPerStep)
{
    QTemporaryDir dir;
    const QString settingsFile = writeSettings(dir, eightBitSettings());
    const QString out = dir.filePath(QStringLiteral("scan"));
    const Result r = run({"flim", "--virtual", "--settings", settingsFile.toStdString(), "--fine-per-coarse", "4",
                          "--step", "1", "--steps", "3", "--frames", "2", "--out", out.toStdString()},
                         dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    settings::Settings expected = loaded(settingsFile);
    expected.finePerCoarse = 4;
    expected.stepSize = 1;
    expected.totalSteps = 3;
    expected.frameCount = 2;
    expected.basePath = out.toStdString();
    const std::map<QString, QStringList> recordings = recordingsIn(out);
    ASSERT_EQ(recordings.size(), 3u) << filesIn(out).join(QLatin1Char(' ')).toStdString();
    for (const auto &[base, files] : recordings) {
        SCOPED_TRACE(base.toStdString());
        for (const char *file : {"_headers.csv", "_sequence.bin", "_settings.txt"})
            EXPECT_TRUE(files.contains(QLatin1String(file))) << file;
        expectRecording(out, base, 2, expected, true);
    }
    EXPECT_TRUE(contains(r.err, "FLIM step 3 of 3: 2 of 2 frames")) << r.err;
}

// The manifest of the one scan in a folder.
QJsonObject scanManifest(const QString &folder)
{
    const QStringList manifests = QDir(folder).entryList({QStringLiteral("*_flim.json")}, QDir::Files);
    EXPECT_EQ(manifests.size(), 1) << filesIn(folder).join(QLatin1Char(' ')).toStdString();
    if (manifests.size() != 1)
        return {};
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(fileText(folder + QLatin1Char('/') + manifests.front())),
                                &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    return doc.object();
}

// The gate delays of a scan's steps, from the earliest.
std::vector<double> gateDelays(const QJsonObject &manifest)
{
    std::vector<double> delays;
    for (const QJsonValue &step : manifest[QStringLiteral("steps")].toArray())
        delays.push_back(step.toObject()[QStringLiteral("gateDelayPs")].toDouble(-1));
    std::sort(delays.begin(), delays.end());
    return delays;
}

// The plan's earliest and latest gate delay, in ns, as said before the scan.
std::optional<std::pair<double, double>> plannedDelays(const std::string &err)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("gatecam-cli: FLIM scan: \\d+ steps of \\d+ ps from ([0-9.]+) to ([0-9.]+) ns"))
            .match(QString::fromStdString(err));
    if (!m.hasMatch())
        return std::nullopt;
    return std::pair{m.captured(1).toDouble(), m.captured(2).toDouble()};
}

const char *const neverMeasured = "gatecam-cli: The fine steps per coarse step (60) were never measured";

// A scan asked for in ns and ps, on the FLIM gate preset: the plan is said
// before the scan (not with --quiet, nor the warning that the fine step was
// never measured), and the steps move the gate by the step asked, over the
// range asked.
TEST(Flim, InNsAndPsCoversTheRangeAsked)
{
    constexpr double startNs = 0, endNs = 5, stepPs = 1250; // 60 fine steps of the settings' 60 to a coarse step
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        QTemporaryDir dir;
        const QString settingsFile = writeSettings(dir, eightBitSettings());
        const QString out = dir.filePath(QStringLiteral("scan"));
        std::vector<std::string> args = {"flim", "--virtual", "--settings", settingsFile.toStdString(), "--preset",
                                         "flim", "--range-ns", "0,5", "--step-ps", "1250", "--frames", "1", "--out",
                                         out.toStdString()};
        if (quiet)
            args.push_back("--quiet");
        const Result r = run(args, dir.path());
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(contains(r.err, neverMeasured), !quiet) << r.err;

        const QJsonObject manifest = scanManifest(out);
        EXPECT_EQ(manifest[QStringLiteral("finePerCoarse")].toInt(), 60);
        EXPECT_TRUE(manifest[QStringLiteral("finePerCoarseMeasured")].isNull());
        EXPECT_EQ(manifest[QStringLiteral("settings")].toObject()[QStringLiteral("gatingMode")].toString(),
                  QStringLiteral("Pattern"));
        const std::vector<double> delays = gateDelays(manifest);
        ASSERT_GE(delays.size(), 2u);
        for (size_t k = 1; k < delays.size(); ++k)
            EXPECT_DOUBLE_EQ(delays[k] - delays[k - 1], stepPs) << k;
        EXPECT_EQ(delays.size(), size_t(manifest[QStringLiteral("totalSteps")].toInt()));

        const std::optional<std::pair<double, double>> planned = plannedDelays(r.err);
        EXPECT_EQ(planned.has_value(), !quiet) << r.err;
        if (!planned)
            continue;
        // No delay asked for lies more than a step from one scanned.
        const auto [firstNs, lastNs] = *planned;
        EXPECT_LE(firstNs, startNs + stepPs / 1000);
        EXPECT_GE(firstNs, startNs - stepPs / 1000);
        EXPECT_GE(lastNs, endNs);
        EXPECT_LE(lastNs, endNs + stepPs / 1000);
        EXPECT_NEAR((lastNs - firstNs) * 1000, delays.back() - delays.front(), 10); // the plan says 10 ps
    }
}

// ---- the fine step ---------------------------------------------------------------

// The fine steps to a coarse step of the virtual camera's clock at its
// temperature, as the model has it.
int modelFinePerCoarse()
{
    return int(std::lround(virtualcamera::ClockUnit::finePerCoarseAt(virtualcamera::ClockUnit{}.temperatureC)));
}

TEST(CalibratePhase, MeasuresTheVirtualCamerasFineStep)
{
    QTemporaryDir dir;
    const Result text = run({"calibrate-phase", "--virtual"}, dir.path());
    ASSERT_TRUE(text.finished) << text.err;
    EXPECT_EQ(text.exitCode, 0) << text.err;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^Fine steps per coarse step: (\\d+) \\((\\d+\\.\\d\\d) measured over (\\d+) "
                                          "steps\\)\n$"))
            .match(QString::fromStdString(text.out));
    ASSERT_TRUE(m.hasMatch()) << text.out;
    EXPECT_EQ(m.captured(1).toInt(), modelFinePerCoarse());
    EXPECT_NEAR(m.captured(2).toDouble(), virtualcamera::ClockUnit::finePerCoarseAt(virtualcamera::ClockUnit{}.temperatureC), 0.5);
    EXPECT_GT(m.captured(3).toInt(), 0);
    // Nothing is saved unless asked.
    EXPECT_TRUE(filesIn(dir.path()).isEmpty());

    const Result json = run({"calibrate-phase", "--virtual", "--json"}, dir.path());
    ASSERT_TRUE(json.finished) << json.err;
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_TRUE(o[QStringLiteral("measured")].toBool());
    EXPECT_EQ(o[QStringLiteral("finePerCoarse")].toInt(), modelFinePerCoarse());
    EXPECT_NEAR(o[QStringLiteral("exact")].toDouble(), m.captured(2).toDouble(), 0.01);
    EXPECT_TRUE(o[QStringLiteral("measuredAt")].toString().endsWith(QLatin1Char('Z')));
    EXPECT_TRUE(o[QStringLiteral("problem")].isNull());
    EXPECT_TRUE(o[QStringLiteral("savedTo")].isNull());
}

// --save puts the measurement into the settings file, the rest of it as it
// was; a scan on that file then has nothing to warn of, and its manifest
// says when the figure was measured.
TEST(CalibratePhase, SavedMeasurementReachesTheScan)
{
    QTemporaryDir dir;
    settings::Settings s = eightBitSettings();
    s.window.x = 312;
    s.holdoff = 7;
    const QString settingsFile = writeSettings(dir, s);
    const int64_t before = QDateTime::currentSecsSinceEpoch();
    const Result calibration = run({"calibrate-phase", "--virtual", "--settings", settingsFile.toStdString(), "--save"},
                                   dir.path());
    const int64_t after = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(calibration.finished) << calibration.err;
    ASSERT_EQ(calibration.exitCode, 0) << calibration.err;
    EXPECT_TRUE(contains(calibration.out, "Wrote settings to " + settingsFile.toStdString() + "\n")) << calibration.out;
    const settings::Settings saved = loaded(settingsFile);
    EXPECT_EQ(saved.finePerCoarse, modelFinePerCoarse());
    EXPECT_EQ(saved.finePerCoarseMeasured, modelFinePerCoarse());
    EXPECT_GE(saved.finePerCoarseMeasuredAt, before);
    EXPECT_LE(saved.finePerCoarseMeasuredAt, after);
    settings::Settings expected = s;
    expected.finePerCoarse = saved.finePerCoarse;
    expected.finePerCoarseMeasured = saved.finePerCoarseMeasured;
    expected.finePerCoarseMeasuredAt = saved.finePerCoarseMeasuredAt;
    EXPECT_EQ(fileText(settingsFile), settings::settingsText(expected));

    const QString out = dir.filePath(QStringLiteral("scan"));
    const Result scan = run({"flim", "--virtual", "--settings", settingsFile.toStdString(), "--preset", "flim",
                             "--range-ns", "0,5", "--step-ps", "1250", "--frames", "1", "--out", out.toStdString()},
                            dir.path());
    ASSERT_TRUE(scan.finished) << scan.err;
    EXPECT_EQ(scan.exitCode, 0) << scan.err;
    EXPECT_FALSE(contains(scan.err, "The fine steps per coarse step (")) << scan.err;
    const QJsonObject manifest = scanManifest(out);
    EXPECT_EQ(manifest[QStringLiteral("finePerCoarse")].toInt(), modelFinePerCoarse());
    const QJsonObject measured = manifest[QStringLiteral("finePerCoarseMeasured")].toObject();
    EXPECT_EQ(measured[QStringLiteral("value")].toInt(), modelFinePerCoarse());
    EXPECT_EQ(measured[QStringLiteral("measuredAt")].toString(),
              QDateTime::fromSecsSinceEpoch(saved.finePerCoarseMeasuredAt, Qt::UTC).toString(Qt::ISODate));
    // The step asked is 51 fine steps of 24.5 ps: 1250 ps again.
    const std::vector<double> delays = gateDelays(manifest);
    ASSERT_GE(delays.size(), 2u);
    EXPECT_DOUBLE_EQ(delays[1] - delays[0], 1250.0);
}

// Without --settings the measurement goes where the window keeps its
// settings, config.txt in the working folder: made from the program's
// defaults when missing, its other settings kept when there, and left alone
// when it cannot be used.
TEST(CalibratePhase, SaveWithoutSettingsUsesConfigTxt)
{
    struct Case {
        const char *what;
        std::optional<std::string> config; // the file before
        int exitCode;
    };
    settings::Settings mine = eightBitSettings();
    mine.window.y = 95;
    mine.coarseStart = 3;
    const Case cases[] = {
        {"none", std::nullopt, 0},
        {"the window's", settings::settingsText(mine), 0},
        {"damaged", textWith(mine, "holdoff 0 1 ", "holdoff -1 1"), cli::exitUsage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("config.txt"));
        if (c.config) {
            QFile f(config);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.config->data(), qint64(c.config->size()));
        }
        const Result r = run({"calibrate-phase", "--virtual", "--save"}, dir.path());
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode != 0) {
            EXPECT_EQ(fileText(config), *c.config);
            EXPECT_TRUE(contains(r.err, "gatecam-cli: the settings file config.txt cannot be used: line 7")) << r.err;
            continue;
        }
        EXPECT_TRUE(contains(r.out, "Wrote settings to config.txt\n")) << r.out;
        const settings::Settings saved = loaded(config);
        settings::Settings expected = c.config ? mine : settings::Settings{};
        expected.finePerCoarse = modelFinePerCoarse();
        expected.finePerCoarseMeasured = modelFinePerCoarse();
        expected.finePerCoarseMeasuredAt = saved.finePerCoarseMeasuredAt;
        EXPECT_GT(saved.finePerCoarseMeasuredAt, 0);
        EXPECT_EQ(fileText(config), settings::settingsText(expected));
    }
}

// ---- preview ------------------------------------------------------------------------

struct PreviewCase {
    const char *name;
    const char *file;
};

void PrintTo(const PreviewCase &c, std::ostream *out) { *out << c.name; }

class Preview : public testing::TestWithParam<PreviewCase> {};

TEST_P(Preview, WritesTheRawCountsOfOneFrame)
{
    QTemporaryDir dir;
    settings::Settings s;
    s.uFrameCount = 5; // few micro-frames: no count can exceed them
    const QString settingsFile = writeSettings(dir, s);
    const QString image = dir.filePath(QString::fromLatin1(GetParam().file));
    const Result r =
        run({"preview", "--virtual", "--settings", settingsFile.toStdString(), "--out", image.toStdString()},
            dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const uint32_t microFrames = acquisition::previewMicroFrames(uint32_t(s.uFrameCount));
    EXPECT_TRUE(contains(r.out, "(" + std::to_string(microFrames) + " micro-frames)")) << r.out;

    const QImage picture(image);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), int(acquisition::frameColumns));
    EXPECT_EQ(picture.height(), int(acquisition::frameRows));
    EXPECT_TRUE(picture.isGrayscale());
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    int highest = 0;
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x)
            highest = std::max(highest, int(grey.constScanLine(y)[x]));
    // The sample's bright cells count photons; the raw counts stay within
    // the micro-frames, where a contrast-stretched picture would reach 255.
    EXPECT_GT(highest, 0);
    EXPECT_LE(highest, int(microFrames));
}

INSTANTIATE_TEST_SUITE_P(Formats, Preview,
                         testing::Values(PreviewCase{"Png", "frame.png"}, PreviewCase{"Tiff", "frame.tiff"},
                                         PreviewCase{"Tif", "frame.TIF"}),
                         [](const testing::TestParamInfo<PreviewCase> &info) { return std::string(info.param.name); });

// ---- a preview image that cannot be written whole ---------------------------------

// Its child may write files of `fileLimit` bytes at most; a write past it
// fails ("File too large") instead of ending the program.
class LimitedProcess : public QProcess {
public:
    rlim_t fileLimit = RLIM_INFINITY;

protected:
    void setupChildProcess() override
    {
        const rlimit limit{fileLimit, fileLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
    }
};

// A full disk, as /dev/full is one: the system's reason, exit code 5, and
// the device left as it is.
TEST(PreviewWrite, OnAFullDiskSaysSo)
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("frame.png"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), image));
    const Result r = run({"preview", "--virtual", "--out", image.toStdString()}, dir.path());
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitOutput) << r.err;
    EXPECT_TRUE(contains(r.err, "gatecam-cli: cannot write " + image.toStdString() + ": No space left on device\n"))
        << r.err;
    EXPECT_EQ(QFileInfo(image).symLinkTarget(), QStringLiteral("/dev/full"));
}

// An image cut short is no image: none is left behind.
TEST(PreviewWrite, PartWrittenIsRemoved)
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("frame.tif")); // 64 KiB of pixels, uncompressed
    LimitedProcess process;
    process.fileLimit = 16384;
    start(process, {"preview", "--virtual", "--out", image.toStdString()}, dir.path());
    ASSERT_TRUE(process.waitForStarted(boundMs));
    const Result r = finish(process);
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, cli::exitOutput) << r.err;
    EXPECT_TRUE(contains(r.err, "gatecam-cli: cannot write " + image.toStdString() + ": File too large\n")) << r.err;
    EXPECT_FALSE(QFileInfo::exists(image));
}

} // namespace
