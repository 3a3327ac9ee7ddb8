// The settings text: what is written, and what reading makes of any text.
#include "fileaccess.h"
#include "settingsfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <limits>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

using namespace settings;

namespace {

// The groups a text reads as.
std::vector<SettingsGroup> groupsOf(std::string_view text)
{
    // Keeps the groups and drops the report of where reading stopped, so the tests that use it
    // check what was read and not why reading ended; ReadStops checks the reason.
    return parseSettingsText(text).groups;
}

// Groups hold their values as unsigned 64-bit words, so a negative expectation is given by its
// two's complement: -5 becomes 2^64 - 5, the word that signedValue turns back into -5. The same
// way -1 stands for 18446744073709551615.
std::vector<uint64_t> u(std::initializer_list<int64_t> values)
{
    std::vector<uint64_t> out;
    for (int64_t v : values)
        out.push_back(uint64_t(v));
    return out;
}

TEST(SettingsText, DefaultFileByteForByte)
{
    Settings s;
    s.window.x = 312;
    s.window.y = 95;
    // The text is compared whole, so the spaces that end the holdoff and imaging lines are part of
    // the format, and flim shares the line of readout. The gating line is in the form of mode 1,
    // where the third value is the gate length, 170.
    EXPECT_EQ(settingsText(s), "window 312 95 1000 700 0\n"
                               "spadoff 1 0 150 0\n"
                               "recharge 0 0 0 10\n"
                               "gate 0 0 10 150\n"
                               "gating 1 0 170 1\n"
                               "clocking 4 0 1 100\n"
                               "holdoff 0 1 \n"
                               "imaging 3 255 1 0 0 0 \n"
                               "readout 0 0 0 0 0 0 0 flim 0 60 1 1\n"
                               "basepath results\n"
                               "output 0\n");
}

TEST(SettingsText, EveryFieldInItsPlace)
{
    Settings s;
    s.window.x = -1680;
    s.window.y = -20;
    s.window.width = 1200;
    s.window.height = 800;
    s.window.tab = 3;
    s.spadoffIdle = false;
    // 2^56 - 1 has more digits than a double can hold exactly, so a pattern that passed through
    // floating point on its way to the text would come out as 72057594037927936.
    s.spadoffPattern = 72057594037927935ull;
    s.spadoffOn = 11;
    s.spadoffOff = 12;
    s.rechargeIdle = true;
    s.rechargePattern = 1ull << 55;
    s.rechargeOn = 13;
    s.rechargeOff = 14;
    s.gateIdle = true;
    s.gatePattern = 6;
    s.gateOn = 15;
    s.gateOff = 16;
    s.gateMode = 0;
    s.rolling = true;
    s.gateLength = 999; // not written in Pattern mode
    s.numPeriods = 3;
    s.repetitions = 400;
    s.intFreq = 7;
    s.useExt = true;
    // The two modes keep their own repetitions, and both go on the clocking line (5 400). The
    // gating line carries the repetitions in use, here the 400 of Pattern mode.
    s.classicRepetitions = 5;
    s.patternRepetitions = 400;
    s.holdoff = 17;
    s.autoHoldoff = false;
    s.bitsPerPixel = 0;
    s.uFrameCount = 1000000;
    s.frameCount = 20;
    s.uFrameDelay = 21;
    s.frameDelay = 22;
    s.resetBeforeFrame = true;
    s.softRate = true;
    s.shiftMode = false;
    s.writeSequence = true;
    s.stripHeader = false;
    s.padBytes = true;
    s.writeHeader = false;
    s.writeSettings = true;
    s.coarseStart = 23;
    s.finePerCoarse = 0;
    s.stepSize = 24;
    s.totalSteps = 10000;
    // Two spaces in a row and a UTF-8 letter must come out as they are: the folder is written
    // without quotes or escapes, which works because it takes the rest of its line.
    s.basePath = "/data/run  2/\xC2\xB5s";
    s.writeOmeTiff = true;
    // Nearly every number here is different from the others, so a value in a wrong place shows.
    // With mode 0 the third gating value is the number of periods, 3, and the gate length of 999
    // appears nowhere.
    EXPECT_EQ(settingsText(s), "window -1680 -20 1200 800 3\n"
                               "spadoff 0 72057594037927935 11 12\n"
                               "recharge 1 36028797018963968 13 14\n"
                               "gate 1 6 15 16\n"
                               "gating 0 1 3 400\n"
                               "clocking 7 1 5 400\n"
                               "holdoff 17 0 \n"
                               "imaging 0 1000000 20 21 22 1 \n"
                               "readout 1 0 1 0 1 0 1 flim 23 0 24 10000\n"
                               "basepath /data/run  2/\xC2\xB5s\n"
                               "output 1\n");
}

// The measured fine step comes after every line an older reader knows, and
// only once measured: settings that never had it keep the text above.
TEST(SettingsText, FineStepMeasurementReadsBackAsWritten)
{
    struct Case {
        int measured;
        int64_t at;
        const char *line; // the text's last line; none for a measurement never made
    };
    // The measured value alone decides whether the line is written. With 0 fine steps there is
    // none, even if a time is set; with 1 fine step and time 0 there is one. The last case takes
    // the time to the largest signed 64-bit number.
    const Case cases[] = {
        {0, 0, nullptr},
        {0, 1797450090, nullptr},
        {51, 1797450090, "finecal 51 1797450090\n"},
        {1, 0, "finecal 1 0\n"},
        {512, std::numeric_limits<int64_t>::max(), "finecal 512 9223372036854775807\n"},
    };
    for (const Case &c : cases) {
        Settings s;
        s.finePerCoarse = 48;
        s.finePerCoarseMeasured = c.measured;
        s.finePerCoarseMeasuredAt = c.at;
        const std::string text = settingsText(s);
        // The same settings without the measurement give the text to compare with, so the check
        // fails if the measurement changes any earlier line as well as if its own line is wrong.
        Settings never = s;
        never.finePerCoarseMeasured = 0;
        never.finePerCoarseMeasuredAt = 0;
        EXPECT_EQ(text, settingsText(never) + (c.line ? c.line : "")) << c.measured;

        // Loaded over default settings, so what is checked below must have come from the text. The
        // 48 comes from the second flim value and stays 48 beside a measurement of 51: reading a
        // measurement does not put it in use.
        std::istringstream in(text);
        const LoadedSettings loaded = loadSettingsText(in, Settings{});
        EXPECT_EQ(loaded.end.stop, ReadStop::None) << c.measured;
        EXPECT_EQ(loaded.settings.finePerCoarse, 48);
        // Without a line the time is lost along with the value: the second case goes in with a
        // time and comes back with 0 for both.
        EXPECT_EQ(loaded.settings.finePerCoarseMeasured, c.line ? c.measured : 0) << c.measured;
        EXPECT_EQ(loaded.settings.finePerCoarseMeasuredAt, c.line ? c.at : 0) << c.measured;
        EXPECT_EQ(settingsText(loaded.settings), text) << c.measured;
        // A scan step's copy keeps it, before the step's own line.
        const std::string copy = scanStepSettingsText(s, 1, 0, 2);
        EXPECT_EQ(copy, text + "flimstep 1 0 2\n");
    }
}

// The FLIM calibration's file comes last, only once one was made; a path
// with spaces reads back whole, one with a line break ends there.
TEST(SettingsText, FlimCalibrationFileReadsBackAsWritten)
{
    struct Case {
        const char *file;
        const char *line; // the text's last line; none without a calibration
        const char *readBack;
    };
    // In the last case the path carries a whole window line after its break. Written as it is, it
    // would read back as a second window group and move the window to x = 1, which the last check
    // of the loop would catch.
    const Case cases[] = {
        {"", nullptr, ""},
        {"/data/cal.json", "flimcal /data/cal.json\n", "/data/cal.json"},
        {"/data/run 2/\xC2\xB5 cal.json", "flimcal /data/run 2/\xC2\xB5 cal.json\n", "/data/run 2/\xC2\xB5 cal.json"},
        {"/data/a\nwindow 1 2 3 4 5", "flimcal /data/a\n", "/data/a"},
    };
    for (const Case &c : cases) {
        Settings s;
        // A measurement is set too, so that the finecal line is present and the calibration's line
        // is shown to come after it.
        s.finePerCoarseMeasured = 51;
        s.finePerCoarseMeasuredAt = 1797450090;
        s.flimCalibration = c.file;
        const std::string text = settingsText(s);
        Settings none = s;
        none.flimCalibration.clear();
        EXPECT_EQ(text, settingsText(none) + (c.line ? c.line : "")) << c.file;
        std::istringstream in(text);
        const LoadedSettings loaded = loadSettingsText(in, Settings{});
        EXPECT_EQ(loaded.end.stop, ReadStop::None) << c.file;
        EXPECT_EQ(loaded.settings.flimCalibration, c.readBack) << c.file;
        EXPECT_EQ(loaded.settings.window.x, Settings{}.window.x) << c.file;
    }
}

TEST(SettingsText, FolderEndsAtALineBreak)
{
    // What follows the break would be a valid holdoff line. It must not reach the file, where it
    // would replace the holdoff of 0 1 written further up.
    Settings s;
    s.basePath = "/data/a\nholdoff 9 0";
    const std::string text = settingsText(s);
    EXPECT_EQ(text.substr(text.rfind("basepath")), "basepath /data/a\noutput 0\n");
    // Looks at each holdoff group and not just the first, because a line smuggled in by the folder
    // would be a second group, after the real one, with the values 9 and 0.
    for (const SettingsGroup &group : groupsOf(text)) {
        if (group.keyword == Keyword::Holdoff) {
            EXPECT_EQ(group.values, u({0, 1}));
        }
    }
}

TEST(SettingsRead, WrittenTextReadsBackAsWritten)
{
    Settings s;
    s.window.x = -5;
    // This is 2^55 - 1, a pattern far beyond 32 bits, so a reader that kept its values in 32-bit
    // words would fail here.
    s.spadoffPattern = 0xFFFFFFFFFFFFFFull >> 1;
    s.gatePattern = 0x0F0F;
    s.basePath = "my results";
    const std::vector<SettingsGroup> groups = groupsOf(settingsText(s));
    // Eleven lines give twelve groups, since the readout line holds the flim group as well. The
    // assertion also guards the fixed indexes used below.
    ASSERT_EQ(groups.size(), 12u);
    const Keyword order[] = {Keyword::Window,  Keyword::Spadoff,  Keyword::Recharge, Keyword::Gate,
                             Keyword::Gating,  Keyword::Clocking, Keyword::Holdoff,  Keyword::Imaging,
                             Keyword::Readout, Keyword::Flim,     Keyword::Basepath, Keyword::Output};
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].keyword, order[i]) << i;
        EXPECT_TRUE(groups[i].complete()) << i;
    }
    EXPECT_EQ(groups[0].values, u({-5, 0, 1000, 700, 0}));
    // The stored word is 2^64 - 5; signedValue gives back the number as it was written.
    EXPECT_EQ(groups[0].signedValue(0), -5);
    EXPECT_EQ(groups[1].values, u({1, int64_t(0xFFFFFFFFFFFFFFull >> 1), 150, 0}));
    EXPECT_EQ(groups[3].values, u({0, 0x0F0F, 10, 150}));
    EXPECT_EQ(groups[4].values, u({1, 0, 170, 1}));
    EXPECT_EQ(groups[5].values, u({4, 0, 1, 100}));
    EXPECT_EQ(groups[6].values, u({0, 1}));
    EXPECT_EQ(groups[7].values, u({3, 255, 1, 0, 0, 0}));
    EXPECT_EQ(groups[8].values, u({0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(groups[9].values, u({0, 60, 1, 1}));
    EXPECT_EQ(groups[10].text, "my results");
    EXPECT_EQ(groups[11].values, u({0}));
}

TEST(SettingsRead, KeywordsInAnyOrderAndNumber)
{
    // A keyword may come twice, and each occurrence is a group of its own in the order of the
    // text. Line breaks carry no meaning between groups: the second flim and the window follow one
    // another on one line, after a blank line and some indentation.
    const auto groups = groupsOf("flim 1 2 3 4\nholdoff 5 0\n\n  flim 6 7 8 9 window 1 2 3 4 5");
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].keyword, Keyword::Flim);
    EXPECT_EQ(groups[0].values, u({1, 2, 3, 4}));
    EXPECT_EQ(groups[1].keyword, Keyword::Holdoff);
    EXPECT_EQ(groups[2].keyword, Keyword::Flim);
    EXPECT_EQ(groups[2].values, u({6, 7, 8, 9}));
    EXPECT_EQ(groups[3].keyword, Keyword::Window);
    EXPECT_TRUE(groups[3].complete());
}

TEST(SettingsRead, UnknownWordsAreSkippedOneByOne)
{
    // "exposure" and its numbers are not keywords; "Gate" and "holdoffs" are
    // not either (keywords are exact).
    const auto groups = groupsOf("exposure 3 4 5\nGate 1 2 3 4 holdoffs 9\nholdoff 7 0\n");
    // The numbers after an unknown word are skipped as unknown words too. If they stopped the
    // reading, the valid holdoff on the last line would be lost.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].keyword, Keyword::Holdoff);
    EXPECT_EQ(groups[0].values, u({7, 0}));
}

TEST(SettingsRead, ReadoutAndFlimOnOneLineOrTwo)
{
    // A readout group is full after seven values, so the next word is looked up as a keyword
    // whether a space or a line break stands before it.
    const auto oneLine = groupsOf("readout 1 0 1 0 1 0 1 flim 2 3 4 5\n");
    const auto twoLines = groupsOf("readout 1 0 1 0 1 0 1\nflim 2 3 4 5\n");
    ASSERT_EQ(oneLine.size(), 2u);
    ASSERT_EQ(twoLines.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(oneLine[i].keyword, twoLines[i].keyword);
        EXPECT_EQ(oneLine[i].values, twoLines[i].values);
    }
}

TEST(SettingsRead, BasepathIsTheRestOfItsLine)
{
    struct Case {
        const char *text;
        const char *folder;
    };
    // Blanks between the keyword and the folder are dropped, while blanks at the end of the line
    // stay: "/x  " keeps its two spaces. A carriage return before the line feed belongs to the
    // line's end and not to the folder. With nothing left on its line the folder is empty; it is
    // not taken from the next line.
    const Case cases[] = {
        {"basepath     results\n", "results"},
        {"basepath /home/lab/my data/run 1\nholdoff 1 1\n", "/home/lab/my data/run 1"},
        {"basepath \t C:\\Users\\lab\\SPAD data\r\n", "C:\\Users\\lab\\SPAD data"},
        {"basepath /no/line/end", "/no/line/end"},
        {"basepath \n", ""},
        {"basepath\nresults\n", ""},
        {"basepath /x  \n", "/x  "},
    };
    for (const Case &c : cases) {
        const auto groups = groupsOf(c.text);
        ASSERT_GE(groups.size(), 1u) << c.text;
        EXPECT_EQ(groups[0].keyword, Keyword::Basepath) << c.text;
        EXPECT_EQ(groups[0].text, c.folder) << c.text;
    }
    // Reading goes on after the folder's line.
    const auto groups = groupsOf(cases[1].text);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].keyword, Keyword::Holdoff);
}

TEST(SettingsRead, StopsAtTheFirstUnreadableNumber)
{
    struct Case {
        const char *text;
        size_t groups;
        // The values read before the bad word, in the last group delivered. Empty means that the
        // keyword's first value was already unreadable.
        std::vector<uint64_t> lastValues;
    };
    // The group in which reading stops is delivered and counted, and nothing after it is: in the
    // first case gate is well formed but is not reached. Limits belong to each value: window takes
    // signed 32-bit numbers, holdoff unsigned ones, gate's pattern all 64 bits, and clocking's
    // first value may be -1. A plus sign and leading zeros are accepted.
    const Case cases[] = {
        {"holdoff 7 x\ngate 1 2 3 4\n", 1, u({7})},
        {"flim 1 2 3 4 holdoff seven 0 flim 5 6 7 8", 2, {}},
        {"holdoff 7 0.5", 1, u({7})},
        {"holdoff 7 5x", 1, u({7})},
        {"holdoff 7", 1, u({7})},                      // text ends
        {"holdoff 4294967296 0", 1, {}},               // beyond unsigned 32-bit
        {"holdoff -1 0", 1, {}},                       // unsigned value
        {"holdoff +4294967295 0", 1, u({4294967295, 0})},
        {"window 2147483648 0 0 0 0", 1, {}},           // beyond signed 32-bit
        {"window -2147483648 -1 0 0 0", 1, u({-2147483648ll, -1, 0, 0, 0})},
        {"gate 1 18446744073709551615 2 3", 1, u({1, -1, 2, 3})},
        {"gate 1 18446744073709551616 2 3", 1, u({1})},
        {"clocking -1 1 2 3", 1, u({-1, 1, 2, 3})},
        {"clocking 1 1 -2 3", 1, u({1, 1})},
        {"imaging 3 - 1", 1, u({3})},
        {"holdoff 0000000000000000000000000000007 0", 1, u({7, 0})},
    };
    for (const Case &c : cases) {
        const auto groups = groupsOf(c.text);
        ASSERT_EQ(groups.size(), c.groups) << c.text;
        EXPECT_EQ(groups.back().values, c.lastValues) << c.text;
    }
}

// Where reading stopped, and why: a text the program wrote with one value
// damaged, and others, each with the line, keyword, value and word.
struct StopCase {
    const char *what;
    std::string text;
    ReadStop stop;
    // The line of the unreadable word, counted from 1, which may be below the line of its keyword.
    // A carriage return with its line feed counts as one break, and a carriage return alone as one
    // too. A text that ends with a break stops on the line before it, so "finecal 51" as the
    // twelfth line reports 12.
    size_t line;
    Keyword keyword;
    // Counted from 0, so it is also the number of values the group holds when reading stops.
    size_t valueIndex;
    // The offending word as it stood in the text, cut to 64 characters; empty when the text ended
    // before a word came.
    std::string word;
    size_t settingsRead; // keywords followed by a number, up to where reading stopped
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// StopCase. It names a failed case by its label in place of a dump of the whole structure.
void PrintTo(const StopCase &c, std::ostream *out) { *out << c.what; }

using namespace std::string_literals;

// The default text with one line replaced.
std::string writtenWith(const std::string &from, const std::string &to)
{
    std::string text = settingsText(Settings{});
    const size_t at = text.find(from);
    return at == std::string::npos ? "(no " + from + ")" : text.replace(at, from.size(), to);
}

class ReadStops : public testing::TestWithParam<StopCase> {};

TEST_P(ReadStops, NameTheLineKeywordAndWord)
{
    const StopCase &c = GetParam();
    const ParsedSettings parsed = parseSettingsText(c.text);
    EXPECT_EQ(parsed.end.stop, c.stop);
    EXPECT_EQ(parsed.end.line, c.line);
    EXPECT_EQ(parsed.end.keyword, c.keyword);
    EXPECT_EQ(parsed.end.valueIndex, c.valueIndex);
    EXPECT_EQ(parsed.end.word, c.word);
    EXPECT_EQ(parsed.end.settingsRead, c.settingsRead);
    // True for each case in the table, even where the first value is refused: a number that is
    // negative or out of range still shows that the text was meant as settings.
    EXPECT_TRUE(parsed.end.holdsSettings());
    // The group read last is the one reading stopped in, with the values before the word.
    ASSERT_FALSE(parsed.groups.empty());
    EXPECT_EQ(parsed.groups.back().keyword, c.keyword);
    // The refused word must leave no value behind: with "flim 0 60 5 -24" the index is 3 and the
    // group holds 0, 60 and 5.
    EXPECT_EQ(parsed.groups.back().values.size(), c.valueIndex);
}

// The last number of a case counts the keyword being read only if a number follows it. Twelve
// settings come before finecal: with "51.2", which is no whole number, the count stays 12, while
// "-51" is a number with a refused sign and makes it 13. A folder counts as one setting although
// no number follows it.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadStops,
    testing::Values(
        StopCase{"a negative count of steps", writtenWith("flim 0 60 1 1", "flim 0 60 5 -24"), ReadStop::Negative,
                 9, Keyword::Flim, 3, "-24", 10},
        StopCase{"a negative holdoff", writtenWith("holdoff 0 1 ", "holdoff -1 1"), ReadStop::Negative, 7,
                 Keyword::Holdoff, 0, "-1", 7},
        StopCase{"not a number", "imaging 3 NaN 1 0 0 0\n", ReadStop::NotANumber, 1, Keyword::Imaging, 1, "NaN", 1},
        StopCase{"a fraction", "holdoff 7 0\nflim 1 2.5 1 1\n", ReadStop::NotANumber, 2, Keyword::Flim, 1, "2.5", 2},
        StopCase{"a pattern beyond 64 bits", "holdoff 7 0\ngate 1 18446744073709551616 2 3\n",
                 ReadStop::BeyondRange, 2, Keyword::Gate, 1, "18446744073709551616", 2},
        StopCase{"a count beyond 32 bits", "\n\nholdoff 4294967296 0", ReadStop::BeyondRange, 3, Keyword::Holdoff,
                 0, "4294967296", 1},
        StopCase{"a position beyond a signed 32-bit number", "window -2147483649 0 0 0 0", ReadStop::BeyondRange, 1,
                 Keyword::Window, 0, "-2147483649", 1},
        StopCase{"a number too long to keep", "holdoff " + std::string(100, '9') + " 0", ReadStop::BeyondRange, 1,
                 Keyword::Holdoff, 0, std::string(64, '9'), 1},
        StopCase{"a value on the next line", "readout 1 0 1 0 1\nflim 1 2 3 4\n", ReadStop::NotANumber, 2,
                 Keyword::Readout, 5, "flim", 1},
        StopCase{"the text ends inside a keyword's values", "flim 3 40 2 5\nholdoff 7", ReadStop::TextEnded, 2,
                 Keyword::Holdoff, 1, "", 2},
        StopCase{"Windows line ends", "holdoff 7 0\r\n\r\nflim 1 2 x 4\r\n", ReadStop::NotANumber, 3,
                 Keyword::Flim, 2, "x", 2},
        StopCase{"old Mac line ends", "holdoff 7 0\r\rflim 1 x", ReadStop::NotANumber, 3, Keyword::Flim, 1, "x", 2},
        StopCase{"after a folder", "basepath /data/a b\nholdoff 7 -0", ReadStop::Negative, 2, Keyword::Holdoff, 1,
                 "-0", 2},
        StopCase{"a NUL byte glued to a number", "flim 1 2\0 3 4\n"s, ReadStop::NotANumber, 1, Keyword::Flim, 1,
                 "2\0"s, 1},
        // The measured fine step, damaged in a written text: after the
        // output line, on line 12.
        StopCase{"a measured fine step that is no whole number", writtenWith("output 0\n", "output 0\nfinecal 51.2 9"),
                 ReadStop::NotANumber, 12, Keyword::Finecal, 0, "51.2", 12},
        StopCase{"a negative measured fine step", writtenWith("output 0\n", "output 0\nfinecal -51 9"),
                 ReadStop::Negative, 12, Keyword::Finecal, 0, "-51", 13},
        StopCase{"a negative time of measurement", writtenWith("output 0\n", "output 0\nfinecal 51 -1797450090"),
                 ReadStop::Negative, 12, Keyword::Finecal, 1, "-1797450090", 13},
        StopCase{"a time of measurement beyond a signed 64-bit time",
                 writtenWith("output 0\n", "output 0\nfinecal 51 9223372036854775808"), ReadStop::BeyondRange, 12,
                 Keyword::Finecal, 1, "9223372036854775808", 13},
        StopCase{"a measurement without its time", writtenWith("output 0\n", "output 0\nfinecal 51\n"),
                 ReadStop::TextEnded, 12, Keyword::Finecal, 1, "", 13},
        StopCase{"a time written as a date", writtenWith("output 0\n", "output 0\nfinecal 51 2026-12-16T19:41:30Z\n"),
                 ReadStop::NotANumber, 12, Keyword::Finecal, 1, "2026-12-16T19:41:30Z", 13}),
    [](const testing::TestParamInfo<StopCase> &info) {
        // GoogleTest accepts letters, digits and underscores in the name of a case, so spaces and
        // punctuation are dropped. Names must also be unique: two labels that differ only in their
        // spaces or punctuation would collide.
        std::string name;
        // The cast keeps isalnum within its domain: a plain char may be negative, and a negative
        // argument other than EOF is undefined behaviour.
        for (const char *c = info.param.what; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name.push_back(*c);
        return name;
    });

TEST(SettingsRead, AWholeTextReadsToItsEnd)
{
    // The flimstep line is not a keyword to the reader. It and its three numbers are skipped as
    // unknown words, so the count stays at the twelve settings and the text still reads to its
    // end.
    const ParsedSettings parsed = parseSettingsText(scanStepSettingsText(Settings{}, 2, 0, 3));
    EXPECT_EQ(parsed.end.stop, ReadStop::None);
    EXPECT_EQ(parsed.end.settingsRead, 12u);
    EXPECT_EQ(readStopText(parsed.end), "");
}

// Texts in which no keyword is followed by a number: nothing to apply, whatever
// words they hold.
TEST(SettingsRead, TextsWithoutSettings)
{
    using namespace std::string_literals;
    // Three ways to hold no settings: no words at all, words that are not keywords (the NUL
    // between the letters of UTF-16 makes "holdoff" a different word), and a real keyword without
    // a number, as in the manifest, where "gate" is followed by "earlier".
    const std::string texts[] = {
        "",
        " \n\r\n\t",
        "sample 3, second run: looked fine\n",
        "\xFF\xFEh\0o\0l\0d\0o\0f\0f\0 \0007\0\n\0"s,
        // A scan's manifest: its prose holds the word "gate".
        "{\n  \"about\": \"a fine step up and a pattern rotation both open the gate earlier\",\n"
        "  \"imaging\": 3\n}\n",
    };
    for (const std::string &text : texts) {
        const ParsedSettings parsed = parseSettingsText(text);
        EXPECT_FALSE(parsed.end.holdsSettings()) << text;
        Settings s;
        std::istringstream in(text);
        // Loading such a text is no error and leaves the given settings as they were.
        EXPECT_EQ(settingsText(loadSettingsText(in, s).settings), settingsText(s)) << text;
    }
}

TEST(SettingsRead, StopTextsForTheOperator)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string says;
    };
    // Each kind of stop has its own sentence, and each sentence names what the value at that place
    // means. A backslash is itself shown as \x5C, so that it cannot be mistaken for the start of
    // an escaped byte, and three dots mark a word that was cut at 64 characters.
    const Case cases[] = {
        {writtenWith("flim 0 60 1 1", "flim 0 60 5 -24"), "line 9, 'flim': '-24' is not a count of steps"},
        {"imaging 3 NaN", "line 1, 'imaging': 'NaN' is not a whole number; a count of micro-frames is expected"},
        {"holdoff 4294967296",
         "line 1, 'holdoff': '4294967296' is beyond the range of a holdoff (0 to 4294967295)"},
        {"flim 1 2 3\n", "line 1, 'flim': the file ends where a count of steps is expected"},
        {"finecal 51 9223372036854775808", "line 1, 'finecal': '9223372036854775808' is beyond the range of a time "
                                           "in seconds since 1970 (0 to 9223372036854775807)"},
        {"finecal 51 -5", "line 1, 'finecal': '-5' is not a time in seconds since 1970"},
        // Bytes a terminal would not show as they are, and the beginning of a word too long to keep.
        {"output \x01\0\\\xFF\n"s, "line 1, 'output': '\\x01\\x00\\x5C\\xFF' is not a whole number; a 0 or 1 (write OME-TIFF) is expected"},
        {"output " + std::string(70, 'z'), ("line 1, 'output': '" + std::string(64, 'z') +
                                            "...' is not a whole number; a 0 or 1 (write OME-TIFF) is expected")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(readStopText(parseSettingsText(c.text).end), c.says) << c.text;
}

// Texts that are not what the writer makes: other line ends and separators,
// NUL and other bytes from a binary or UTF-16 file. Keywords are found only
// as whole words; a line break of any convention ends the folder.
TEST(SettingsRead, ForeignLineEndsAndBytes)
{
    using namespace std::string_literals;
    struct Group {
        Keyword keyword;
        std::vector<uint64_t> values;
        // Filled for a folder; empty for the groups that hold numbers.
        std::string text;
    };
    struct Case {
        const char *what;
        std::string text;
        std::vector<Group> groups;
    };
    // Where the NUL stands decides the outcome. Glued to the keyword it makes an unknown word,
    // which is skipped with its numbers, and flim is still read. Glued to the number 7 it makes an
    // unreadable value, so reading stops inside holdoff with no values and flim is not reached.
    const Case cases[] = {
        {"Windows line ends", "holdoff 7 0\r\nflim 1 2 3 4\r\n",
         {{Keyword::Holdoff, u({7, 0}), ""}, {Keyword::Flim, u({1, 2, 3, 4}), ""}}},
        {"tabs, vertical tabs and form feeds", "holdoff\t7\v0\fflim 1\t2 3 4",
         {{Keyword::Holdoff, u({7, 0}), ""}, {Keyword::Flim, u({1, 2, 3, 4}), ""}}},
        {"old Mac line ends", "holdoff 7 0\rflim 1 2 3 4\r",
         {{Keyword::Holdoff, u({7, 0}), ""}, {Keyword::Flim, u({1, 2, 3, 4}), ""}}},
        {"a folder line ended by a carriage return alone", "basepath my data\rholdoff 7 0\r",
         {{Keyword::Basepath, {}, "my data"}, {Keyword::Holdoff, u({7, 0}), ""}}},
        {"UTF-16 with its byte-order mark", "\xFF\xFEh\0o\0l\0d\0o\0f\0f\0 \0007\0 \0000\0\n\0"s, {}},
        {"a NUL byte glued to a keyword", "holdoff\0 7 0\nflim 1 2 3 4\n"s, {{Keyword::Flim, u({1, 2, 3, 4}), ""}}},
        {"a NUL byte glued to a number", "holdoff 7\0 0\nflim 1 2 3 4\n"s, {{Keyword::Holdoff, {}, ""}}},
        {"NUL and high bytes as words of their own", "\0\0 \xFF\xFE\x80 holdoff 7 0 \0"s,
         {{Keyword::Holdoff, u({7, 0}), ""}}},
        {"a keyword inside a longer word", "xholdoff 7 0 holdoffs 1 1 flim 1 2 3 4",
         {{Keyword::Flim, u({1, 2, 3, 4}), ""}}},
    };
    for (const Case &c : cases) {
        const auto groups = groupsOf(c.text);
        // Ends the test on a different count, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(groups.size(), c.groups.size()) << c.what;
        for (size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].keyword, c.groups[i].keyword) << c.what << ", group " << i;
            EXPECT_EQ(groups[i].values, c.groups[i].values) << c.what << ", group " << i;
            EXPECT_EQ(groups[i].text, c.groups[i].text) << c.what << ", group " << i;
        }
    }
}

// A buffer that hands out its text and then fails, as a file on a disk with
// a bad sector does: the reading error is thrown from the buffer.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(std::string text)
        : text(std::move(text))
    {
        // The pointers must be taken from the member, after the move: the parameter of the same
        // name has given up its text by now and ends with the constructor, while the buffer is
        // read long after.
        setg(this->text.data(), this->text.data(), this->text.data() + this->text.size());
    }

protected:
    // The stream calls this when the characters given to setg are used up, so the whole text is
    // delivered before the failure comes.
    int_type underflow() override { throw std::ios_base::failure("read error"); }

private:
    std::string text;
};

TEST(SettingsRead, AFailingReadEndsTheTextLikeTheEndOfAFile)
{
    // The text breaks off right after a digit. The 2 is kept as a value, although nobody can tell
    // whether more digits would have followed; the stop reason is what tells the caller that the
    // group may be wrong.
    FailingBuffer buffer("holdoff 7 0\nflim 1 2");
    std::istream in(&buffer);
    std::vector<SettingsGroup> groups;
    const ReadEnd end = readSettingsText(in, [&](const SettingsGroup &group) { groups.push_back(group); });
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].keyword, Keyword::Holdoff);
    EXPECT_EQ(groups[0].values, u({7, 0}));
    EXPECT_EQ(groups[1].keyword, Keyword::Flim);
    EXPECT_EQ(groups[1].values, u({1, 2}));
    // Not the end of the text: the read failed there, inside flim's values.
    EXPECT_EQ(end.stop, ReadStop::ReadFailed);
    EXPECT_EQ(end.line, 2u);
    EXPECT_EQ(end.keyword, Keyword::Flim);
    EXPECT_TRUE(end.error);
    EXPECT_TRUE(end.holdsSettings());

    // A folder cut short by the failure is delivered as far as it was read. No keyword is named
    // this time, since reading did not stop among the numbers of one.
    FailingBuffer folder("basepath /data/ru");
    std::istream folderIn(&folder);
    groups.clear();
    const ReadEnd folderEnd = readSettingsText(folderIn, [&](const SettingsGroup &group) { groups.push_back(group); });
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].text, "/data/ru");
    EXPECT_EQ(folderEnd.stop, ReadStop::ReadFailed);
    EXPECT_FALSE(folderEnd.keyword.has_value());
}

TEST(SettingsRead, AFolderOpenedAsAFileReadsAsEmpty)
{
    const char *tmp = std::getenv("TMPDIR");
    std::ifstream in(tmp && *tmp ? tmp : "/tmp");
    // On Linux a folder opens for reading like a file and it is the first read that fails, so a
    // check for an open stream is not enough to tell the two apart.
    ASSERT_TRUE(in.is_open());
    std::vector<SettingsGroup> groups;
    readSettingsText(in, [&](const SettingsGroup &group) { groups.push_back(group); });
    EXPECT_TRUE(groups.empty());
}

// ---- settings files ----------------------------------------------------------

std::string scratchFolder()
{
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in place, so it needs a string it can write to. The result is a
    // new folder that the caller has to remove, or an empty string if none could be made; the
    // tests assert on that before they build paths from it.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/settingsfile-XXXXXX";
    return mkdtemp(dir.data()) ? dir : std::string();
}

struct FileCase {
    const char *name;
    // Prepares the object to read and returns its path. It runs before file access is restricted,
    // and the path need not lie in the folder given, as the ReadFails case shows.
    std::function<std::string(const std::string &dir)> make; // the path to read
    FileProblem problem;
    std::string says; // fileProblemText
};

void PrintTo(const FileCase &c, std::ostream *out) { *out << c.name; }

// Gives each case a folder of its own, so that all of them can use the same file name without
// meeting what another case left behind.
class SettingsFiles : public testing::TestWithParam<FileCase> {
protected:
    void SetUp() override
    {
        dir = scratchFolder();
        // A fatal failure here keeps the test body from running. With an empty folder name the
        // cases would otherwise write to /config.txt at the root of the file system.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        std::error_code error;
        // The error code keeps a failed removal from throwing. A symbolic link is removed as a
        // link, so cleaning up after the EndlessDevice case does not touch the device it points
        // to.
        std::filesystem::remove_all(dir, error);
    }
    std::string dir;
};

void writeText(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of the statement, so the text is on file before
    // anyone reads it. Binary mode keeps the line ends as the test gives them.
    std::ofstream(path, std::ios::binary) << text;
}

TEST_P(SettingsFiles, SayWhyTheyCannotBeRead)
{
    const FileCase &c = GetParam();
    const std::string path = c.make(dir);
    Settings current;
    // Neither the default of 0 nor the 7 in the file, so the check for 7 further down shows that
    // the value came from the file.
    current.holdoff = 12;
    SettingsFileRead read;
    bool loads = false;
    {
        // The NoPermission case depends on this: a process run as root opens a file whatever its
        // mode. The block limits it to the two reads, so making the files before and removing them
        // afterwards are not affected.
        const WithoutFileAccessOverride asAnyone;
        read = readSettingsFile(path, current);
        loads = loadSettingsFile(path, current).has_value();
    }
    EXPECT_EQ(read.problem, c.problem);
    EXPECT_EQ(fileProblemText(read), c.says);
    EXPECT_EQ(read.loaded.has_value(), c.problem == FileProblem::None);
    if (read.loaded) {
        EXPECT_EQ(read.loaded->settings.holdoff, 7);
        EXPECT_EQ(read.loaded->end.stop, ReadStop::None);
    }
    // The shorter loading function has no reason to give, but it must succeed for exactly the same
    // files as the detailed one.
    EXPECT_EQ(loads, c.problem == FileProblem::None);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SettingsFiles,
    testing::Values(
        FileCase{"PlainFile",
                 [](const std::string &dir) {
                     writeText(dir + "/config.txt", "holdoff 7 0\n");
                     return dir + "/config.txt";
                 },
                 FileProblem::None, ""},
        FileCase{"Missing", [](const std::string &dir) { return dir + "/config.txt"; }, FileProblem::CannotOpen,
                 "No such file or directory"},
        FileCase{"NoPermission",
                 [](const std::string &dir) {
                     // The contents are the same as those of the plain file, so the mode set on
                     // the next line is the one thing that can make the difference.
                     writeText(dir + "/config.txt", "holdoff 7 0\n");
                     chmod((dir + "/config.txt").c_str(), 0);
                     return dir + "/config.txt";
                 },
                 FileProblem::CannotOpen, "Permission denied"},
        FileCase{"Folder", [](const std::string &dir) { return dir; }, FileProblem::Folder, "it is a folder"},
        // Nobody writes into it: reading must not wait for a writer.
        FileCase{"NamedPipe",
                 [](const std::string &dir) {
                     mkfifo((dir + "/config.txt").c_str(), 0600);
                     return dir + "/config.txt";
                 },
                 FileProblem::NotAFile, "it is not a regular file"},
        FileCase{"EndlessDevice",
                 [](const std::string &dir) {
                     // The link is followed and the kind of its target counts. Reading the device
                     // itself would not come to an end.
                     symlink("/dev/zero", (dir + "/config.txt").c_str());
                     return dir + "/config.txt";
                 },
                 FileProblem::NotAFile, "it is not a regular file"},
        // A regular file whose first read fails: this process's memory at address 0.
        FileCase{"ReadFails", [](const std::string &) { return std::string("/proc/self/mem"); },
                 FileProblem::CannotRead, "Input/output error"}),
    [](const testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

TEST(SettingsFile, ReadUpToADamagedLine)
{
    const std::string dir = scratchFolder();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/damaged_settings.txt";
    // The second line stops the reading at its fourth value. What came before it applies, so the
    // step size, the third flim value, becomes 3; the output line after it is not reached, and
    // OME-TIFF stays off.
    writeText(path, "holdoff 7 0\r\nflim 1 2 3 -4\r\noutput 1\r\n");
    const SettingsFileRead read = readSettingsFile(path, Settings{});
    ASSERT_TRUE(read.loaded.has_value());
    // Damaged contents are not a problem with the file: the read succeeds, and the stop is
    // reported with the loaded settings.
    EXPECT_EQ(read.problem, FileProblem::None);
    EXPECT_EQ(readStopText(read.loaded->end), "line 2, 'flim': '-4' is not a count of steps");
    EXPECT_EQ(read.loaded->settings.holdoff, 7);
    EXPECT_EQ(read.loaded->settings.stepSize, 3);
    EXPECT_FALSE(read.loaded->settings.writeOmeTiff);
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

TEST(SettingsRead, OverlongWordsAndLines)
{
    // A number of 100 digits is longer than the 64 characters kept of a word. It must stop the
    // reading as unreadable and not pass as its first digits.
    const std::string digits(100, '1');
    auto groups = groupsOf("holdoff 7 " + digits + " flim 1 2 3 4");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].values, u({7}));

    // An unknown word is skipped to its end whatever its length; the rest of it must not turn up
    // as a word of its own.
    groups = groupsOf(std::string(100000, 'x') + " holdoff 7 1");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].values, u({7, 1}));

    groups = groupsOf("basepath /" + std::string(100000, 'd') + "\nholdoff 7 1\n");
    ASSERT_EQ(groups.size(), 2u);
    // A folder is cut at 65536 characters, the slash included, and the rest of its line is
    // dropped, so that reading goes on with the holdoff on the next line.
    EXPECT_EQ(groups[0].text.size(), 65536u);
    EXPECT_EQ(groups[1].values, u({7, 1}));
}

// Every group of a shortened text but the last is the group of the whole
// text, and at most the last is incomplete.
void expectPrefixOf(const std::vector<SettingsGroup> &part, const std::vector<SettingsGroup> &whole,
                    const std::string &what)
{
    ASSERT_LE(part.size(), whole.size()) << what;
    // The last group is left out because the cut may fall inside a number: "imaging 3 255" cut by
    // one character reads as 3 and 25. Comparing i + 1 with the size also keeps an empty list from
    // wrapping around below zero.
    for (size_t i = 0; i + 1 < part.size(); ++i) {
        EXPECT_EQ(part[i].keyword, whole[i].keyword) << what;
        EXPECT_EQ(part[i].values, whole[i].values) << what;
        EXPECT_EQ(part[i].text, whole[i].text) << what;
    }
}

TEST(SettingsRead, TruncatedFileKeepsWhatWasComplete)
{
    Settings s;
    s.basePath = "some folder";
    const std::string text = settingsText(s);
    const auto whole = groupsOf(text);
    // Starts with the empty text and ends with the whole one, so each possible cut is tried, those
    // inside a keyword, a number or the folder among them.
    for (size_t length = 0; length <= text.size(); ++length)
        expectPrefixOf(groupsOf(std::string_view(text).substr(0, length)), whole,
                       "first " + std::to_string(length) + " bytes");
}

TEST(SettingsRead, RandomBytesAreReadSafely)
{
    // The seed is fixed and the remainders are taken straight from the generator, whose sequence
    // the standard defines, so a round that fails fails again in the next run.
    std::mt19937 random(20261215);
    const std::string alphabet = "0123456789 -+\n\r\tx";
    const char *keywords[] = {"window ", "gating ", "clocking ", "holdoff ", "spadoff ", "recharge ",
                              "gate ",   "imaging ", "readout ", "flim ",    "basepath "};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int pieces = int(random() % 40);
        for (int p = 0; p < pieces; ++p) {
            // A third of the pieces are keywords, a third are characters that numbers and
            // separators are made of, and a third are arbitrary bytes. Bytes alone would hardly
            // ever spell a keyword and so would not get as far as the reading of values.
            switch (random() % 3) {
            case 0:
                // The 11 is the number of entries in keywords and has to change with it.
                text += keywords[random() % 11];
                break;
            case 1:
                text += alphabet[random() % alphabet.size()];
                break;
            default:
                text += char(random() % 256);
                break;
            }
        }
        const auto groups = groupsOf(text);
        for (size_t i = 0; i < groups.size(); ++i) {
            // Two rules hold for any text: a group has no more values than its keyword takes, and
            // a group with fewer can only be the last, since reading stops there.
            EXPECT_LE(groups[i].values.size(), size_t(valueCount(groups[i].keyword)));
            if (i + 1 < groups.size()) {
                EXPECT_TRUE(groups[i].complete()) << "round " << round;
            }
        }
    }
}

} // namespace

namespace {

// Reads a text over the given settings: what the text does not name keeps its value from current.
settings::LoadedSettings loaded(const std::string &text, const Settings &current = Settings{})
{
    std::istringstream in(text);
    return settings::loadSettingsText(in, current);
}

TEST(SettingsLoad, WrittenSettingsLoadBackTheSame)
{
    Settings s;
    s.window = {-40, 12, 1300, 900, 2};
    s.spadoffIdle = false;
    s.spadoffPattern = 0xF0F0;
    s.gateIdle = true;
    s.gatePattern = 0x3;
    s.rechargeOn = 44;
    s.gateMode = 0;
    s.numPeriods = 3;
    s.repetitions = 90000;
    s.intFreq = 7;
    s.useExt = true;
    s.classicRepetitions = 12;
    // Equal to the repetitions above because the gating line, read in Pattern mode, sets both. Two
    // different numbers could not both come back.
    s.patternRepetitions = 90000;
    s.holdoff = 5;
    s.autoHoldoff = false;
    s.bitsPerPixel = 1;
    s.uFrameCount = 17;
    s.frameCount = 1000;
    s.resetBeforeFrame = true;
    s.softRate = true;
    s.writeSequence = true;
    s.padBytes = true;
    s.writeSettings = true;
    s.coarseStart = 7;
    s.finePerCoarse = 48;
    s.stepSize = 2;
    s.totalSteps = 30;
    s.basePath = "/data/run 7";
    const settings::LoadedSettings back = loaded(settingsText(s));
    // Comparing the texts compares each field that is written. The gate length is not among them
    // in Pattern mode, which is why it is not set above.
    EXPECT_EQ(settingsText(back.settings), settingsText(s));
    EXPECT_EQ(back.settings.numPeriods, 3);
    EXPECT_EQ(back.settings.repetitions, 90000);
    // True because the clocking line names reference 7, a choice the program has.
    EXPECT_TRUE(back.referenceNamed);
}

TEST(SettingsLoad, EachLineChangesOnlyWhatItNamesAndUnknownChoicesKeepTheCurrentOne)
{
    // These four differ from their defaults, so keeping the current value can be told apart from
    // falling back to the default.
    Settings current;
    current.gateMode = 0;
    current.bitsPerPixel = 2;
    current.intFreq = 6;
    current.gateLength = 33;
    struct Case {
        const char *text;
        std::function<void(Settings &)> expect; // the change from `current`
        bool referenceNamed;
    };
    // A line may be short: "holdoff 9" applies its one value and leaves the automatic holdoff
    // alone. "clocking 6" names the reference already in use, so no setting changes but the
    // reference counts as named; 8 and -1 are read as numbers yet are not choices, so it does not.
    const Case cases[] = {
        {"", [](Settings &) {}, false},
        {"holdoff 9", [](Settings &s) { s.holdoff = 9; }, false},
        // The third gating value belongs to the mode the line sets.
        {"gating 1 0 250 4", [](Settings &s) {
             // The mode goes from 0 to 1 on this line, so 250 is taken as a gate length and not as
             // periods, and the 4 also becomes the Classic repetitions. Those of Pattern mode stay
             // as they were.
             s.gateMode = 1;
             s.gateLength = 250;
             s.repetitions = 4;
             s.classicRepetitions = 4;
         }, false},
        {"gating 0 1 5 4", [](Settings &s) {
             s.rolling = true;
             s.numPeriods = 5;
             s.repetitions = 4;
             s.patternRepetitions = 4;
         }, false},
        // Choices the program does not have keep the current one.
        {"gating 2 0 5 4", [](Settings &s) {
             // Mode 2 does not exist, so mode 0 stays, and the rest of the line is read by that
             // mode: 5 is a number of periods.
             s.numPeriods = 5;
             s.repetitions = 4;
             s.patternRepetitions = 4;
         }, false},
        {"imaging 5 10", [](Settings &s) { s.uFrameCount = 10; }, false},
        {"clocking 8 1", [](Settings &s) { s.useExt = true; }, false},
        {"clocking -1", [](Settings &) {}, false},
        {"clocking 6", [](Settings &) {}, true},
        // Beyond an int: the largest int, for the form's range to clamp.
        {"imaging 3 4294967295", [](Settings &s) {
             s.bitsPerPixel = 3;
             s.uFrameCount = 2147483647;
         }, false},
        {"basepath /data/a b", [](Settings &s) { s.basePath = "/data/a b"; }, false},
    };
    for (const Case &c : cases) {
        Settings expected = current;
        c.expect(expected);
        const settings::LoadedSettings got = loaded(c.text, current);
        EXPECT_EQ(settingsText(got.settings), settingsText(expected)) << c.text;
        // Checked apart from the text, which leaves out the gate length in Pattern mode, the mode
        // of most of these cases.
        EXPECT_EQ(got.settings.gateLength, expected.gateLength) << c.text;
        EXPECT_EQ(got.referenceNamed, c.referenceNamed) << c.text;
    }
}

} // namespace

namespace {

// Every field away from its default, the new options included.
Settings unusual()
{
    Settings s;
    s.window = {15, 25, 1100, 750, 1};
    s.gateMode = 0;
    s.numPeriods = 2;
    s.bitsPerPixel = 4;
    s.softRate = true;
    s.writeSequence = true;
    s.stripHeader = true;
    s.coarseStart = 3;
    s.finePerCoarse = 4;
    s.totalSteps = 6;
    s.basePath = "/data/scan 3";
    s.writeOmeTiff = true;
    return s;
}

// A text as a reader that does not know `keyword` sees it: its name is a
// word like any other unknown one.
std::string unknownTo(std::string text, const std::string &keyword)
{
    // The line break before the name and the space after it limit the search to a keyword that
    // starts a line, so the same word inside a folder is passed over. A keyword on the first line,
    // or flim behind readout, is not found, and the text comes back unchanged.
    const size_t at = text.find("\n" + keyword + " ");
    if (at != std::string::npos)
        text.replace(at + 1, keyword.size(), "x" + keyword);
    return text;
}

TEST(SettingsNewOptions, ReadInBothDirections)
{
    const Settings s = unusual();
    Settings withoutNew = s;
    withoutNew.writeOmeTiff = Settings{}.writeOmeTiff;
    const std::string text = settingsText(s);
    const std::string oldText = text.substr(0, text.find("output "));
    // If the text had no output line, find would return npos and the shortened text would be the
    // whole one. This stops the test before it compares a text with itself.
    ASSERT_NE(oldText.size(), text.size());

    // A file of a program from before the options loads with their defaults.
    EXPECT_EQ(settingsText(loaded(oldText).settings), settingsText(withoutNew));
    // A reader that does not know them reads everything else as written.
    EXPECT_EQ(settingsText(loaded(unknownTo(text, "output")).settings), settingsText(withoutNew));
    // And this one reads them back.
    EXPECT_EQ(settingsText(loaded(text).settings), text);
    EXPECT_TRUE(loaded(text).settings.writeOmeTiff);
    // The line is written even when the option is off, so loading "output 0" over settings that
    // have it on turns it off.
    EXPECT_FALSE(loaded(settingsText(withoutNew), s).settings.writeOmeTiff);
}

TEST(SettingsNewOptions, AScanStepsCopyNamesItsPlaceAndLoadsAsTheScansSettings)
{
    const Settings s = unusual();
    const std::string text = scanStepSettingsText(s, 5, 1, 1);
    EXPECT_EQ(text, settingsText(s) + "flimstep 5 1 1\n");
    // Loading it sets the form as the scan had it, on top of anything.
    EXPECT_EQ(settingsText(loaded(text).settings), settingsText(s));
    EXPECT_EQ(settingsText(loaded(text, unusual()).settings), settingsText(s));
    // The step's line adds no group, so its place in the scan is there for people and other tools
    // to read and does not reach the settings.
    EXPECT_EQ(groupsOf(text).size(), groupsOf(settingsText(s)).size());
}

} // namespace
