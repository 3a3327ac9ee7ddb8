// The FLIM calibration file: saved and loaded back exactly, read by
// Debian's python3 with json, base64 and struct alone, damaged files refused
// with the field they break, and saves that fail leaving no file behind.
#include "base64.h"
#include "calibrationfile.h"
#include "tempdir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using json = nlohmann::ordered_json;
using analysis::Calibration;

// Names of the maps stored as float32le. damages() builds the same set of cases for each of them
// and appends "hot" itself, because that map has another type and byte count.
const char *const floatMapNames[] = {"darkPerMicroFrame", "timeZeroPs", "widthChangePs", "phasorFactorG",
                                     "phasorFactorS"};

// A calibration whose every map value differs with x and y, with negative,
// tiny, huge and subnormal values, and some hot pixels.
Calibration sample()
{
    Calibration c;
    c.referenceLifetimeNs = 4.1;
    // The last digit lies 1e-9 above 50000, so a writer that prints fewer than 14 significant
    // digits would load back as a different double and fail the exact comparison.
    c.periodPs = 50000.000000001;
    // The delays start at -1500.25 and rise by at least 97.65625 a step, since the loader refuses
    // a list that does not increase. The k * k term adds low digits that rounded text would lose.
    for (int k = 0; k < 40; ++k)
        c.delayPs.push_back(-1500.25 + 97.65625 * k + 1e-9 * k * k);
    // The quotes, the backslash and the two-byte µ make the text depend on correct JSON escaping
    // and UTF-8. The key's length at the end is one more thing to compare in the value.
    for (const std::string &key : analysis::calibrationSettingKeys())
        c.settings.emplace_back(key, key + " \"value\" \\ µs " + std::to_string(key.size()));
    c.madeAt = "2026-12-16T19:41:30Z";
    c.response.openPs = -1234.5678901234;
    c.response.widthPs = 3000.25;
    c.response.sigmaPs = 120.1;
    c.response.tailFraction = 0.1234567890123;
    c.response.tailPs = 55.5;
    c.darkPerMicroFrame.resize(analysis::imagePixels);
    c.hot.resize(analysis::imagePixels);
    c.timeZeroPs.resize(analysis::imagePixels);
    c.widthChangePs.resize(analysis::imagePixels);
    c.phasorFactorG.resize(analysis::imagePixels);
    c.phasorFactorS.resize(analysis::imagePixels);
    for (size_t p = 0; p < analysis::imagePixels; ++p) {
        // Pixels run row by row: p = 516 gives x = 516 % 512 = 4 and y = 516 / 512 = 1. Every test
        // here that names a pixel uses this order.
        const float x = float(p % analysis::imageWidth), y = float(p / analysis::imageWidth);
        c.darkPerMicroFrame[p] = 1e-4f * x + 1e-7f * y + 1e-9f;
        // About one pixel in 97 comes out hot, some 675 of the 65536. The factors 7 and 13 shift
        // the pattern from row to row, so swapped axes or an offset would show.
        c.hot[p] = (int(x) * 7 + int(y) * 13) % 97 == 0 ? 1 : 0;
        c.timeZeroPs[p] = (x - 256) * 1.25f + y * 0.0312f;
        c.widthChangePs[p] = float(std::sin(double(p)) * 40);
        c.phasorFactorG[p] = 1 + 0.001f * (y - x);
        // Where x or y is 0 the product is -0.0, so the whole first row and column of this map
        // also test that the sign of zero is kept.
        c.phasorFactorS[p] = -0.002f * x * y / 1000;
    }
    // These edge values come after the loop, which would otherwise overwrite them: negative zero,
    // the smallest subnormal, the largest finite values of both signs and the smallest normal
    // float. All are finite, so the file must accept them.
    c.timeZeroPs[1] = -0.0f;
    c.timeZeroPs[2] = std::numeric_limits<float>::denorm_min();
    c.widthChangePs[3] = std::numeric_limits<float>::max();
    c.widthChangePs[4] = -std::numeric_limits<float>::max();
    c.phasorFactorS[5] = std::numeric_limits<float>::min();
    return c;
}

// Compares bytes because == calls -0.0 and 0.0 equal, and a lost sign would go unseen. The sizes
// are checked first, so memcmp does not read past the shorter vector.
bool sameBits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The doubles are compared with EXPECT_EQ, with no tolerance: the text in the file must carry
// enough digits to give back the identical value. EXPECT rather than ASSERT lets one run list all
// the fields that differ.
void expectSame(const Calibration &a, const Calibration &b)
{
    EXPECT_EQ(a.referenceLifetimeNs, b.referenceLifetimeNs);
    EXPECT_EQ(a.periodPs, b.periodPs);
    EXPECT_EQ(a.delayPs, b.delayPs);
    EXPECT_EQ(a.settings, b.settings);
    EXPECT_EQ(a.madeAt, b.madeAt);
    EXPECT_EQ(a.response.openPs, b.response.openPs);
    EXPECT_EQ(a.response.widthPs, b.response.widthPs);
    EXPECT_EQ(a.response.sigmaPs, b.response.sigmaPs);
    EXPECT_EQ(a.response.tailFraction, b.response.tailFraction);
    EXPECT_EQ(a.response.tailPs, b.response.tailPs);
    EXPECT_EQ(a.hot, b.hot);
    EXPECT_TRUE(sameBits(a.darkPerMicroFrame, b.darkPerMicroFrame));
    EXPECT_TRUE(sameBits(a.timeZeroPs, b.timeZeroPs));
    EXPECT_TRUE(sameBits(a.widthChangePs, b.widthChangePs));
    EXPECT_TRUE(sameBits(a.phasorFactorG, b.phasorFactorG));
    EXPECT_TRUE(sameBits(a.phasorFactorS, b.phasorFactorS));
}

// Lists files and folders directly inside dir, hidden ones included, without going deeper.
// Comparing the whole set lets a test notice a temporary file that a save left behind.
std::set<std::string> namesIn(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

void writeText(const std::string &path, const std::string &text)
{
    // Binary mode keeps zero bytes and line ends as given. The stream closes when the function
    // returns, so the text is in the file before a test loads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string encode(const std::vector<uint8_t> &bytes) { return testsupport::base64(bytes); }

// `bytes` in place of the map's bytes from `at` on (`at` a multiple of 3).
void patchMap(json &file, const char *map, size_t at, const std::vector<uint8_t> &bytes)
{
    // A reference to the string inside the JSON, so the replacement below changes the file itself
    // and not a copy. get_ref throws if the value is not text.
    std::string &text = file[map]["base64"].get_ref<std::string &>();
    // The number of bytes should be a multiple of 3 unless they end the map, since otherwise the
    // encoding ends in '=' and the padding would land inside the text. That is why a 4-byte float
    // is patched with two more zero bytes.
    const std::string patch = encode(bytes);
    // Three bytes make four characters: byte 12 starts at character 16, and six bytes replace
    // eight characters. The last hot pixel, byte 65535, starts at character 87380, the final
    // group. The text keeps its length.
    text.replace(at / 3 * 4, patch.size(), patch);
}

// GoogleTest makes a new fixture object for each test, so dir and path() are not shared between
// tests. Only savedText() is.
class CalibrationFile : public ::testing::Test {
protected:
    TempDir dir;
    std::string path() const { return dir.path() + "/calibration.json"; }

    // The sample as saved, parsed: what the damaged files are made from.
    static const std::string &savedText()
    {
        // Built on the first call and kept for the rest of the process, so the large file is
        // encoded once however many tests start from it. Callers must copy or parse it, not change
        // it.
        static const std::string text = [] {
            TempDir d;
            std::string error;
            const std::string p = d.path() + "/c.json";
            // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must
            // return a string. A failure is reported in whichever test calls first.
            EXPECT_TRUE(analysis::saveCalibration(sample(), p, error)) << error;
            return fileBytes(p);
        }();
        return text;
    }
};

TEST_F(CalibrationFile, LoadsWhatWasSavedExactly)
{
    const Calibration c = sample();
    std::string error;
    ASSERT_TRUE(analysis::saveCalibration(c, path(), error)) << error;
    EXPECT_TRUE(error.empty());
    const auto loaded = analysis::loadCalibration(path(), error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(loaded->consistent());
    expectSame(c, *loaded);
    // Guards the comparison above: if the sample had no hot pixels, a loader that returned an
    // empty pattern would still match.
    EXPECT_GT(loaded->hotPixels(), 100u);

    // The informative fields as the file describes them.
    const json file = json::parse(fileBytes(path()));
    EXPECT_EQ(file["format"], "gatecam FLIM calibration");
    EXPECT_EQ(file["version"], Calibration::formatVersion);
    EXPECT_EQ(file["hotPixels"], c.hotPixels());
    const std::string about = file["about"].get<std::string>();
    // Ties the description to the contents: a field added to the file without being named in
    // "about" fails here, and the loop below does the same for the parts of "response".
    for (const auto &item : file.items()) {
        if (item.key() != "format" && item.key() != "version" && item.key() != "about") {
            EXPECT_NE(about.find(item.key()), std::string::npos) << item.key() << " is not in about";
        }
    }
    for (const auto &item : file["response"].items())
        EXPECT_NE(about.find(item.key()), std::string::npos) << item.key() << " is not in about";
    // Nothing but the calibration may remain, so a save that works through a temporary file must
    // have renamed or removed it.
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"calibration.json"});
}

TEST_F(CalibrationFile, FileModeFollowsTheUmask)
{
    // The umask belongs to the whole process. It is set to a known value so that the result does
    // not depend on the shell that started the test.
    const mode_t old = umask(022);
    std::string error;
    const bool saved = analysis::saveCalibration(sample(), path(), error);
    // Put back before the ASSERT below, which would leave the test early and pass 022 on to the
    // tests that follow.
    umask(old);
    ASSERT_TRUE(saved) << error;
    struct stat info {};
    ASSERT_EQ(stat(path().c_str(), &info), 0);
    // 0666 without the bits of 022 is 0644. A file created by mkstemp has mode 0600 and would fail
    // here unless its mode were widened. The mask 0777 drops the file type bits.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Debian's python3 reads the maps, pixel (x, y) at value y × 512 + x, and
// the fields as the program wrote them.
TEST_F(CalibrationFile, PythonReadsTheSameValues)
{
    // A missing interpreter fails the test instead of skipping it, so the check cannot silently
    // drop out of a run.
    ASSERT_TRUE(fileExists("/usr/bin/python3")) << "Debian's python3 is needed";
    const Calibration c = sample();
    std::string error;
    ASSERT_TRUE(analysis::saveCalibration(c, path(), error)) << error;
    const std::string out = dir.path() + "/readback.txt";
    // The source folder is a string literal from the build, joined to its neighbours at compile
    // time. The single quotes keep the shell from splitting paths that contain spaces.
    const std::string command = "/usr/bin/python3 '" GATECAM_TEST_SOURCE_DIR "/calibration_readback.py' '" + path() +
                                "' '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::map<std::string, std::vector<std::string>> rows; // "map y" → values
    std::map<std::string, std::string> facts;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<double> delays;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        // Fields are split at tabs. getline yields no field after a trailing tab, so a line that
        // ends in an empty value comes out one field short.
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        ASSERT_GE(f.size(), 2u) << line;
        if (f[0] == "row") {
            ASSERT_GE(f.size(), 3u);
            // The key joins map and row number, such as "timeZeroPs 5", and the values start at
            // the fourth field, one for each x.
            rows[f[1] + " " + f[2]] = std::vector<std::string>(f.begin() + 3, f.end());
        } else if (f[0] == "setting") {
            // A setting with an empty value arrives with two fields only, and is stored as empty
            // text instead of reading past the end.
            settings.emplace_back(f[1], f.size() > 2 ? f[2] : "");
        } else if (f[0] == "delay") {
            delays.push_back(std::strtod(f[2].c_str(), nullptr));
        } else {
            // A line of two fields is stored under its first, as "version" → "1". A longer one is
            // stored under its first two, as "number periodPs", with the last field as the value.
            facts[f[0] + (f.size() > 2 ? " " + f[1] : "")] = f.back();
        }
    }
    EXPECT_EQ(facts["format"], "gatecam FLIM calibration");
    EXPECT_EQ(facts["version"], "1");
    // If the script left out a fact, operator[] gives empty text and strtod gives 0. The numbers
    // expected here are all different from 0, so the gap still fails.
    EXPECT_EQ(std::strtod(facts["number referenceLifetimeNs"].c_str(), nullptr), c.referenceLifetimeNs);
    EXPECT_EQ(std::strtod(facts["number periodPs"].c_str(), nullptr), c.periodPs);
    EXPECT_EQ(std::strtod(facts["number response.openPs"].c_str(), nullptr), c.response.openPs);
    EXPECT_EQ(std::strtod(facts["number response.tailFraction"].c_str(), nullptr), c.response.tailFraction);
    EXPECT_EQ(delays, c.delayPs);
    EXPECT_EQ(settings, c.settings);
    EXPECT_EQ(facts["hotPixels"], std::to_string(c.hotPixels()));
    EXPECT_EQ(facts["hotCounted"], std::to_string(c.hotPixels()));

    const std::pair<const char *, const std::vector<float> *> maps[] = {
        {"darkPerMicroFrame", &c.darkPerMicroFrame}, {"timeZeroPs", &c.timeZeroPs},
        {"widthChangePs", &c.widthChangePs},         {"phasorFactorG", &c.phasorFactorG},
        {"phasorFactorS", &c.phasorFactorS},
    };
    for (const auto &[name, values] : maps) {
        // Mismatches are counted, and only the first pixel is kept, so a wrong byte order gives
        // one message instead of thousands. imagePixels is one past the last pixel and stands for
        // none.
        size_t differ = 0, first = analysis::imagePixels;
        for (int y = 0; y < analysis::imageHeight; ++y) {
            // operator[] returns an empty row if the script wrote none. The size check must
            // therefore come before the values are indexed.
            const std::vector<std::string> &row = rows[std::string(name) + " " + std::to_string(y)];
            ASSERT_EQ(row.size(), size_t(analysis::imageWidth)) << name << " row " << y;
            for (int x = 0; x < analysis::imageWidth; ++x) {
                const size_t p = size_t(y) * analysis::imageWidth + size_t(x);
                // The text is read as a double and narrowed to float, which gives the stored bits
                // back only if the digits were enough. The byte comparison also catches a lost
                // sign of zero.
                const float v = float(std::strtod(row[size_t(x)].c_str(), nullptr));
                if (std::memcmp(&v, &(*values)[p], sizeof v) != 0 && ++differ == 1)
                    first = p;
            }
        }
        EXPECT_EQ(differ, 0u) << name << " differs first at pixel " << first;
    }
    // The hot map holds small integers, so it is compared as text: to_string turns the byte into
    // "0" or "1", and output such as "1.0" or "True" would count as different.
    size_t differ = 0;
    for (int y = 0; y < analysis::imageHeight; ++y) {
        const std::vector<std::string> &row = rows["hot " + std::to_string(y)];
        ASSERT_EQ(row.size(), size_t(analysis::imageWidth)) << "hot row " << y;
        for (int x = 0; x < analysis::imageWidth; ++x)
            if (row[size_t(x)] != std::to_string(c.hot[size_t(y) * analysis::imageWidth + size_t(x)]))
                ++differ;
    }
    EXPECT_EQ(differ, 0u);
}

// One way to break a good file: damage edits a parsed copy of it, and what labels the case in a
// failure.
struct Damage {
    std::string what;
    std::function<void(json &)> damage;
    std::vector<std::string> said; // each in the message
};

std::vector<Damage> damages()
{
    // The helpers return functions that run long after the helper has returned, so key and value
    // are captured by copy. References would dangle by then.
    const auto set = [](const std::string &key, json value) {
        return [key, value](json &f) { f[key] = value; };
    };
    const auto drop = [](const std::string &key) { return [key](json &f) { f.erase(key); }; };
    const auto setIn = [](const std::string &object, const std::string &key, json value) {
        return [object, key, value](json &f) { f[object][key] = value; };
    };
    // json::array is spelled out because a braced list of pairs that start with text would become
    // an object. In the patched floats, bytes 0, 0, 0xc0, 0x7f are a little-endian NaN and 0, 0,
    // 0x80, 0xff are minus infinity. Pixel 516 starts at byte 2064, a multiple of 3 as patchMap
    // needs.
    std::vector<Damage> d = {
        {"another format", set("format", "gatecam FLIM scan"), {"not a FLIM calibration", "gatecam FLIM scan"}},
        {"format a number", set("format", 1), {"not a FLIM calibration", "format"}},
        {"no format", drop("format"), {"not a FLIM calibration", "\"format\""}},
        {"version 2", set("version", 2), {"made by a newer gatecam (version 2); this one reads version 1"}},
        {"version 0", set("version", 0), {"version 0", "reads version 1"}},
        {"version -1", set("version", -1), {"version -1", "reads version 1"}},
        {"version text", set("version", "1"), {"version is \"1\"", "whole number"}},
        {"version 1.5", set("version", 1.5), {"version is 1.5", "whole number"}},
        {"no version", drop("version"), {"version is missing"}},
        {"no madeAt", drop("madeAt"), {"madeAt is missing"}},
        {"madeAt a number", set("madeAt", 5), {"madeAt is 5", "text"}},
        {"no lifetime", drop("referenceLifetimeNs"), {"referenceLifetimeNs is missing"}},
        {"lifetime text", set("referenceLifetimeNs", "4.1"), {"referenceLifetimeNs is \"4.1\"", "number"}},
        {"lifetime null", set("referenceLifetimeNs", nullptr), {"referenceLifetimeNs is null", "number"}},
        {"lifetime 0", set("referenceLifetimeNs", 0), {"referenceLifetimeNs is 0", "above 0"}},
        {"lifetime negative", set("referenceLifetimeNs", -2), {"referenceLifetimeNs is -2"}},
        {"lifetime 1000.5", set("referenceLifetimeNs", 1000.5), {"referenceLifetimeNs is 1000.5", "at most 1000"}},
        {"no period", drop("periodPs"), {"periodPs is missing"}},
        {"period 0", set("periodPs", 0), {"periodPs is 0", "above 0"}},
        {"period 2e12", set("periodPs", 2e12), {"periodPs is 2e+12", "1e12"}},
        {"period a list", set("periodPs", json::array({1})), {"periodPs is a list"}},
        {"no delays", drop("delayPs"), {"delayPs is missing"}},
        {"delays an object", set("delayPs", json::object()), {"delayPs is an object"}},
        {"delays empty", set("delayPs", json::array()), {"delayPs is empty"}},
        {"a delay text", set("delayPs", json::array({0, "5"})), {"delayPs[1] is \"5\"", "number"}},
        {"a delay 2e12", set("delayPs", json::array({0, 2e12})), {"delayPs[1] is 2e+12", "1e12"}},
        {"delays back", set("delayPs", json::array({0, 10, 10})), {"delayPs[2]", "increase"}},
        {"no settings", drop("settings"), {"settings is missing"}},
        {"settings a list", set("settings", json::array()), {"settings is a list"}},
        {"a setting a number", setIn("settings", "gateOnNs", 5), {"settings.gateOnNs is 5", "text"}},
        {"no response", drop("response"), {"response is missing"}},
        {"response a number", set("response", 3), {"response is 3"}},
        {"width 0", setIn("response", "widthPs", 0), {"response.widthPs is 0", "above 0"}},
        {"sigma -1", setIn("response", "sigmaPs", -1), {"response.sigmaPs is -1", "above 0"}},
        {"tail fraction 1.5", setIn("response", "tailFraction", 1.5), {"response.tailFraction is 1.5", "0 to 1"}},
        {"tail fraction -0.1", setIn("response", "tailFraction", -0.1), {"response.tailFraction is -0.1"}},
        {"tail -1", setIn("response", "tailPs", -1), {"response.tailPs is -1"}},
        {"open 2e12", setIn("response", "openPs", -2e12), {"response.openPs is -2e+12"}},
        {"open text", setIn("response", "openPs", "0"), {"response.openPs is \"0\""}},
        {"NaN at pixel 3", [](json &f) { patchMap(f, "timeZeroPs", 12, {0, 0, 0xc0, 0x7f, 0, 0}); },
         {"timeZeroPs holds nan at pixel x 3, y 0", "finite"}},
        {"infinity at pixel 516",
         [](json &f) { patchMap(f, "phasorFactorS", 4 * 516, {0, 0, 0x80, 0xff, 0, 0}); },
         {"phasorFactorS holds -inf at pixel x 4, y 1", "finite"}},
        {"hot value 2", [](json &f) { patchMap(f, "hot", 513, {2, 0, 0}); }, {"hot holds 2 at pixel x 1, y 1", "0 or 1"}},
        {"hot 255 at the last pixel",
         [](json &f) { patchMap(f, "hot", analysis::imagePixels - 1, {255}); },
         {"hot holds 255 at pixel x 511, y 127"}},
    };
    // Capturing the pointer by value is enough, since it points to a string literal that lives as
    // long as the program.
    for (const char *required : {"openPs", "widthPs", "sigmaPs", "tailFraction", "tailPs"})
        d.push_back({std::string("no response ") + required, [required](json &f) { f["response"].erase(required); },
                     {std::string("response.") + required + " is missing"}});
    std::vector<std::string> maps(std::begin(floatMapNames), std::end(floatMapNames));
    maps.push_back("hot");
    for (const std::string &m : maps) {
        const std::string type = m == "hot" ? "uint8" : "float32le";
        // 65536 bytes for the hot map and 262144 for a float map. Both leave one byte over when
        // divided by 3, which the cases on cut and overlong data below rely on.
        const size_t bytes = m == "hot" ? analysis::imagePixels : analysis::imagePixels * 4;
        d.push_back({m + " missing", drop(m), {m + " is missing"}});
        d.push_back({m + " a list", set(m, json::array()), {m + " is a list"}});
        // The hot map is given the float type, which is valid in its neighbours, so the loader
        // must check the type against the map and not just against a list of known types.
        d.push_back({m + " of another type", setIn(m, "type", m == "hot" ? "float32le" : "float64"),
                     {m + ".type is", "\"" + type + "\""}});
        d.push_back({m + " without type", [m](json &f) { f[m].erase("type"); }, {m + ".type is missing"}});
        d.push_back({m + " 511 wide", setIn(m, "width", 511), {m + ".width is 511", "512 × 128"}});
        d.push_back({m + " height text", setIn(m, "height", "128"), {m + ".height is \"128\""}});
        d.push_back({m + " 64 high", setIn(m, "height", 64), {m + ".height is 64"}});
        d.push_back({m + " without base64", [m](json &f) { f[m].erase("base64"); }, {m + ".base64 is missing"}});
        d.push_back({m + " base64 a number", setIn(m, "base64", 7), {m + ".base64 is 7"}});
        // The index counts from 0 and the message from 1, so index 1000 is reported as character
        // 1001.
        d.push_back({m + " bad base64 character",
                     [m](json &f) { f[m]["base64"].get_ref<std::string &>()[1000] = '!'; },
                     {m + ".base64 is not base64", "character 1001 is '!'"}});
        // '=' belongs to the base64 alphabet only as padding at the end, so a decoder that skips
        // it or stops there would miss this damage.
        d.push_back({m + " padding inside",
                     [m](json &f) { f[m]["base64"].get_ref<std::string &>()[6] = '='; },
                     {m + ".base64 is not base64", "character 7 is '='"}});
        d.push_back({m + " cut by a group",
                     [m](json &f) {
                         // Removing a whole group leaves valid base64, so only the byte count can
                         // reveal it. The last group holds one byte: the hot map decodes to 65535
                         // bytes instead of 65536.
                         std::string &t = f[m]["base64"].get_ref<std::string &>();
                         t.resize(t.size() - 4);
                     },
                     {m + ".base64 holds", "takes " + std::to_string(bytes)}});
        d.push_back({m + " cut inside a group",
                     [m](json &f) {
                         std::string &t = f[m]["base64"].get_ref<std::string &>();
                         // Three characters fewer leave a single character in the last group. One
                         // character carries 6 bits, too few for a byte, so the text itself is
                         // invalid.
                         t.resize(t.size() - 3);
                     },
                     {m + ".base64 is not base64"}});
        d.push_back({m + " of 1000 bytes", setIn(m, "base64", encode(std::vector<uint8_t>(1000, 0))),
                     {m + ".base64 holds 1000 bytes", "takes " + std::to_string(bytes)}});
        // One byte more fits in the last group in place of padding, so the text is exactly as long
        // as the right one: 87384 characters for the hot map. Checking the text length alone would
        // let this through.
        d.push_back({m + " a byte too long", setIn(m, "base64", encode(std::vector<uint8_t>(bytes + 1, 0))),
                     {m + ".base64 holds " + std::to_string(bytes + 1) + " bytes"}});
        d.push_back({m + " empty", setIn(m, "base64", ""), {m + ".base64 holds 0 bytes"}});
    }
    return d;
}

TEST_F(CalibrationFile, RefusesDamagedFieldsNamingThem)
{
    const json good = json::parse(savedText());
    for (const Damage &d : damages()) {
        SCOPED_TRACE(d.what);
        // A fresh copy for each case, so that damage does not add up and the message can only come
        // from this one field.
        json file = good;
        d.damage(file);
        writeText(path(), file.dump(1));
        // Declared inside the loop, so a message left from the case before cannot satisfy the
        // checks below.
        std::string error;
        const auto loaded = analysis::loadCalibration(path(), error);
        EXPECT_FALSE(loaded);
        EXPECT_NE(error.find(path()), std::string::npos) << error;
        for (const std::string &s : d.said)
            EXPECT_NE(error.find(s), std::string::npos) << "\"" << s << "\" is not in: " << error;
    }
}

TEST_F(CalibrationFile, IgnoresInformativeAndUnknownFields)
{
    json file = json::parse(savedText());
    file.erase("about");
    // Text where the writer puts a number: the count must come from the hot map itself, so this
    // value can be neither needed nor checked.
    file["hotPixels"] = "many";
    file["addedLater"] = json::object({{"x", 1}});
    writeText(path(), file.dump());
    std::string error;
    const auto loaded = analysis::loadCalibration(path(), error);
    ASSERT_TRUE(loaded) << error;
    expectSame(sample(), *loaded);
}

// Files that are not a calibration's JSON at all, or cut short.
TEST_F(CalibrationFile, RefusesWhatIsNotACalibration)
{
    const std::string &whole = savedText();
    struct Case {
        std::string what;
        std::string text;
        std::string said;
    };
    // The list and the string are valid JSON and get past the parser, so the look-up of "format"
    // must cope with a top level that is not an object. The zero-byte text is given its length,
    // because a plain literal would end at the zero.
    std::vector<Case> cases = {
        {"empty", "", "is empty"},
        {"text", "a calibration\n", "not JSON"},
        {"a list", "[1, 2]", "has no \"format\""},
        {"a string", "\"gatecam FLIM calibration\"", "has no \"format\""},
        {"deep lists", std::string(100000, '[') + std::string(100000, ']'), "nest deeper"},
        {"many keys", [] {
             std::string t = "{";
             for (int i = 0; i < 2000; ++i)
                 t += "\"k" + std::to_string(i) + "\":0,";
             return t + "\"end\":0}";
         }(),
         "more keys"},
        {"zero bytes", std::string("{\0}", 3), "not JSON"},
    };
    // The cuts fall in the first fields, in the map data and just before the end. Taking off three
    // characters still removes the closing brace if the file ends in a line break.
    for (size_t cut : {size_t(1), size_t(2), size_t(17), size_t(200), size_t(1500), whole.size() / 3,
                       whole.size() / 2, whole.size() - 3})
        cases.push_back({"cut at " + std::to_string(cut), whole.substr(0, cut), "not JSON"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeText(path(), c.text);
        std::string error;
        EXPECT_FALSE(analysis::loadCalibration(path(), error));
        EXPECT_NE(error.find(path()), std::string::npos) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

TEST_F(CalibrationFile, RefusesFoldersMissingAndHugeFiles)
{
    // One string serves all the loads in this test. The expected texts differ from one another, so
    // an old message left in it would not pass for a new one.
    std::string error;
    EXPECT_FALSE(analysis::loadCalibration(dir.path(), error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;

    EXPECT_FALSE(analysis::loadCalibration(dir.path() + "/none.json", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    // /dev/null exists and can be opened, but it is a device, so a check for existence alone would
    // accept it and then read nothing.
    EXPECT_FALSE(analysis::loadCalibration("/dev/null", error));
    EXPECT_NE(error.find("is not a file"), std::string::npos) << error;

    // Larger than any calibration: refused before it is read.
    {
        // The stream is a temporary and closes at the end of the statement, before truncate
        // changes the size.
        std::ofstream(path()) << "{";
    }
    // The shift binds tighter than the |, so the size is 67108864 | 1 = 67108865, one byte over 64
    // MiB. truncate extends the file with zeros, so the test need not write that much.
    ASSERT_EQ(truncate(path().c_str(), off_t(64) << 20 | 1), 0);
    EXPECT_FALSE(analysis::loadCalibration(path(), error));
    EXPECT_NE(error.find("67108865 bytes"), std::string::npos) << error;
}

TEST_F(CalibrationFile, SaveReplacesAnExistingFileWhole)
{
    // A larger file at the path, then a calibration, then another: each
    // save leaves exactly its own file.
    writeText(path(), std::string(3 << 20, 'x'));
    // The old file has 3145728 bytes, while the base64 of the six maps takes 1835024. A save that
    // wrote over it without cutting it would leave x's after the JSON, and the load below would
    // fail.
    std::string error;
    Calibration first = sample();
    ASSERT_TRUE(analysis::saveCalibration(first, path(), error)) << error;
    ASSERT_TRUE(analysis::loadCalibration(path(), error)) << error;

    Calibration second = sample();
    // Shorter lists than in the first calibration, so values left over from the earlier file would
    // show in the comparison or in the file's size.
    second.delayPs.resize(10);
    second.settings.resize(2);
    second.referenceLifetimeNs = 2.5;
    second.hot.assign(analysis::imagePixels, 0);
    second.timeZeroPs.assign(analysis::imagePixels, -3.5f);
    ASSERT_TRUE(analysis::saveCalibration(second, path(), error)) << error;
    const auto loaded = analysis::loadCalibration(path(), error);
    ASSERT_TRUE(loaded) << error;
    expectSame(second, *loaded);

    const std::string other = dir.path() + "/other.json";
    ASSERT_TRUE(analysis::saveCalibration(second, other, error)) << error;
    // The same calibration saved to a new path gives the size to expect. A longer file here would
    // hold remains of the first one.
    EXPECT_EQ(fileBytes(path()).size(), fileBytes(other).size());
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"calibration.json", "other.json"}));
}

// Saves that cannot be made say the system's reason and leave the folder as
// it was.
TEST_F(CalibrationFile, FailedSaveLeavesNoFile)
{
    const std::string existing = dir.path() + "/existing.json";
    std::string error;
    ASSERT_TRUE(analysis::saveCalibration(sample(), existing, error)) << error;
    // The exact bytes are kept, because the failed save at the end must leave this file unchanged
    // and not merely loadable.
    const std::string before = fileBytes(existing);
    std::filesystem::create_directory(dir.path() + "/folder");
    writeText(dir.path() + "/plain", "a file");

    struct Case {
        std::string what, path, reason;
    };
    const Case cases[] = {
        {"a folder that is not there", dir.path() + "/missing/c.json", "No such file or directory"},
        {"a folder that is a file", dir.path() + "/plain/c.json", "Not a directory"},
        {"over a folder", dir.path() + "/folder", "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(analysis::saveCalibration(sample(), c.path, error));
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The set is compared after each failed case, so a temporary file or a newly made folder
        // shows at once. The next line looks inside the folder that was the target, where a file
        // could also have been put.
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"existing.json", "folder", "plain"}));
        EXPECT_TRUE(namesIn(dir.path() + "/folder").empty());
    }
    EXPECT_FALSE(fileExists(dir.path() + "/missing"));

    // A full disk, as a file size limit makes one: the old file stays whole.
    {
        // By default SIGXFSZ ends the process when a write passes the size limit. While it is
        // ignored, the write fails with EFBIG instead, and the save can report "File too large".
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old);
        rlimit limit {}, saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        limit = saved;
        // Far below the 1.8 MB or so of a calibration, so the write fails partway through. Only
        // the soft limit changes: the hard limit stays, which allows the old value to be restored.
        limit.rlim_cur = 100000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        Calibration other = sample();
        // Makes the new contents differ from the old, so that a replaced file could not pass for
        // an untouched one.
        other.referenceLifetimeNs = 1;
        const bool ok = analysis::saveCalibration(other, existing, error);
        // Limit and signal handling are restored before the checks, because they apply to
        // everything the process writes, the test's own output included.
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &old, nullptr);
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find("File too large"), std::string::npos) << error;
        EXPECT_EQ(fileBytes(existing), before);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"existing.json", "folder", "plain"}));
    }
}

// Saved by a user without write permission to the folder (root has it
// everywhere: as root, the save is made by a child process as nobody).
TEST_F(CalibrationFile, FailedSaveIntoReadOnlyFolder)
{
    const std::string folder = dir.path() + "/readonly";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // The user nobody must be able to pass through the parent folder. If it were closed to others,
    // the save would be denied there and the test would not reach the read-only folder.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const Calibration c = sample();
    const std::string target = folder + "/c.json";
    std::string error;
    bool saved = false;
    if (geteuid() != 0) {
        saved = analysis::saveCalibration(c, target, error);
    } else {
        // The child works in its own copy of the memory, so its error text has to come back
        // through a pipe, and its result as the exit status.
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(channel[0]);
            // The group is changed first, because after setuid the process is no longer root and
            // may not change it.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            std::string why;
            const bool ok = analysis::saveCalibration(c, target, why);
            const ssize_t unused = write(channel[1], why.data(), why.size());
            (void)unused;
            // _exit skips destructors and exit handlers, so the child does not clean up the
            // parent's folder or report test results. Status 0 means the save was refused, 1 that
            // it succeeded and 2 that the user could not be changed.
            _exit(ok ? 1 : 0);
        }
        // The parent must close its own writing end. Otherwise read would never see the end of the
        // data and the loop below would wait forever.
        close(channel[1]);
        char buffer[4096];
        // The message may arrive in pieces, so they are appended until read returns 0, when the
        // child has ended and its writing end is closed.
        for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;)
            error.append(buffer, size_t(n));
        close(channel[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become nobody";
        saved = WEXITSTATUS(status) == 1;
    }
    EXPECT_FALSE(saved);
    EXPECT_NE(error.find(target + ": Permission denied"), std::string::npos) << error;
    EXPECT_TRUE(namesIn(folder).empty());
    chmod(folder.c_str(), 0755);
}

// The writer refuses what the reader would, and writes nothing.
TEST_F(CalibrationFile, SaveRefusesWhatCouldNotBeLoaded)
{
    struct Case {
        std::string what;
        std::function<void(Calibration &)> damage;
        std::string said;
    };
    // The limits are those of the loader, tested on the values in memory. Pixel 600 is 512 + 88,
    // hence x 88, y 1 in the message.
    const Case cases[] = {
        {"no maps", [](Calibration &c) { c.phasorFactorS.clear(); }, "phasorFactorS holds 0 values"},
        {"no hot map", [](Calibration &c) { c.hot.clear(); }, "hot holds 0 values"},
        {"NaN lifetime", [](Calibration &c) { c.referenceLifetimeNs = std::nan(""); }, "referenceLifetimeNs is nan"},
        {"infinite dark counts",
         [](Calibration &c) { c.darkPerMicroFrame[600] = std::numeric_limits<float>::infinity(); },
         "darkPerMicroFrame holds inf at pixel x 88, y 1"},
        {"hot 3", [](Calibration &c) { c.hot[7] = 3; }, "hot holds 3 at pixel x 7, y 0"},
        {"no delays", [](Calibration &c) { c.delayPs.clear(); }, "delayPs is empty"},
        {"no width", [](Calibration &c) { c.response.widthPs = 0; }, "response.widthPs is 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new sample for each case, so one damaged field does not hide the next.
        Calibration cal = sample();
        c.damage(cal);
        std::string error;
        EXPECT_FALSE(analysis::saveCalibration(cal, path(), error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        // Holds after each case, so a refusal must neither create the target nor leave a temporary
        // file.
        EXPECT_TRUE(namesIn(dir.path()).empty());
    }
}

} // namespace
