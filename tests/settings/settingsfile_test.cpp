// The settings text: what is written, and what reading makes of any text.
#include "settingsfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ios>
#include <random>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

using namespace settings;

namespace {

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
    s.basePath = "/data/run  2/\xC2\xB5s";
    s.writeOmeTiff = true;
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

TEST(SettingsText, FolderEndsAtALineBreak)
{
    Settings s;
    s.basePath = "/data/a\nholdoff 9 0";
    const std::string text = settingsText(s);
    EXPECT_EQ(text.substr(text.rfind("basepath")), "basepath /data/a\noutput 0\n");
    for (const SettingsGroup &group : parseSettingsText(text)) {
        if (group.keyword == Keyword::Holdoff) {
            EXPECT_EQ(group.values, u({0, 1}));
        }
    }
}

TEST(SettingsRead, WrittenTextReadsBackAsWritten)
{
    Settings s;
    s.window.x = -5;
    s.spadoffPattern = 0xFFFFFFFFFFFFFFull >> 1;
    s.gatePattern = 0x0F0F;
    s.basePath = "my results";
    const std::vector<SettingsGroup> groups = parseSettingsText(settingsText(s));
    ASSERT_EQ(groups.size(), 12u);
    const Keyword order[] = {Keyword::Window,  Keyword::Spadoff,  Keyword::Recharge, Keyword::Gate,
                             Keyword::Gating,  Keyword::Clocking, Keyword::Holdoff,  Keyword::Imaging,
                             Keyword::Readout, Keyword::Flim,     Keyword::Basepath, Keyword::Output};
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].keyword, order[i]) << i;
        EXPECT_TRUE(groups[i].complete()) << i;
    }
    EXPECT_EQ(groups[0].values, u({-5, 0, 1000, 700, 0}));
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
    const auto groups = parseSettingsText("flim 1 2 3 4\nholdoff 5 0\n\n  flim 6 7 8 9 window 1 2 3 4 5");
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
    const auto groups = parseSettingsText("exposure 3 4 5\nGate 1 2 3 4 holdoffs 9\nholdoff 7 0\n");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].keyword, Keyword::Holdoff);
    EXPECT_EQ(groups[0].values, u({7, 0}));
}

TEST(SettingsRead, ReadoutAndFlimOnOneLineOrTwo)
{
    const auto oneLine = parseSettingsText("readout 1 0 1 0 1 0 1 flim 2 3 4 5\n");
    const auto twoLines = parseSettingsText("readout 1 0 1 0 1 0 1\nflim 2 3 4 5\n");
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
        const auto groups = parseSettingsText(c.text);
        ASSERT_GE(groups.size(), 1u) << c.text;
        EXPECT_EQ(groups[0].keyword, Keyword::Basepath) << c.text;
        EXPECT_EQ(groups[0].text, c.folder) << c.text;
    }
    // Reading goes on after the folder's line.
    const auto groups = parseSettingsText(cases[1].text);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].keyword, Keyword::Holdoff);
}

TEST(SettingsRead, StopsAtTheFirstUnreadableNumber)
{
    struct Case {
        const char *text;
        size_t groups;
        std::vector<uint64_t> lastValues;
    };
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
        const auto groups = parseSettingsText(c.text);
        ASSERT_EQ(groups.size(), c.groups) << c.text;
        EXPECT_EQ(groups.back().values, c.lastValues) << c.text;
    }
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
        std::string text;
    };
    struct Case {
        const char *what;
        std::string text;
        std::vector<Group> groups;
    };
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
        const auto groups = parseSettingsText(c.text);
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
        setg(this->text.data(), this->text.data(), this->text.data() + this->text.size());
    }

protected:
    int_type underflow() override { throw std::ios_base::failure("read error"); }

private:
    std::string text;
};

TEST(SettingsRead, AFailingReadEndsTheTextLikeTheEndOfAFile)
{
    FailingBuffer buffer("holdoff 7 0\nflim 1 2");
    std::istream in(&buffer);
    std::vector<SettingsGroup> groups;
    readSettingsText(in, [&](const SettingsGroup &group) { groups.push_back(group); });
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].keyword, Keyword::Holdoff);
    EXPECT_EQ(groups[0].values, u({7, 0}));
    EXPECT_EQ(groups[1].keyword, Keyword::Flim);
    EXPECT_EQ(groups[1].values, u({1, 2}));

    FailingBuffer folder("basepath /data/ru");
    std::istream folderIn(&folder);
    groups.clear();
    readSettingsText(folderIn, [&](const SettingsGroup &group) { groups.push_back(group); });
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].text, "/data/ru");
}

TEST(SettingsRead, AFolderOpenedAsAFileReadsAsEmpty)
{
    const char *tmp = std::getenv("TMPDIR");
    std::ifstream in(tmp && *tmp ? tmp : "/tmp");
    ASSERT_TRUE(in.is_open());
    std::vector<SettingsGroup> groups;
    readSettingsText(in, [&](const SettingsGroup &group) { groups.push_back(group); });
    EXPECT_TRUE(groups.empty());
}

TEST(SettingsRead, OverlongWordsAndLines)
{
    const std::string digits(100, '1');
    auto groups = parseSettingsText("holdoff 7 " + digits + " flim 1 2 3 4");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].values, u({7}));

    groups = parseSettingsText(std::string(100000, 'x') + " holdoff 7 1");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].values, u({7, 1}));

    groups = parseSettingsText("basepath /" + std::string(100000, 'd') + "\nholdoff 7 1\n");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].text.size(), 65536u);
    EXPECT_EQ(groups[1].values, u({7, 1}));
}

// Every group of a shortened text but the last is the group of the whole
// text, and at most the last is incomplete.
void expectPrefixOf(const std::vector<SettingsGroup> &part, const std::vector<SettingsGroup> &whole,
                    const std::string &what)
{
    ASSERT_LE(part.size(), whole.size()) << what;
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
    const auto whole = parseSettingsText(text);
    for (size_t length = 0; length <= text.size(); ++length)
        expectPrefixOf(parseSettingsText(std::string_view(text).substr(0, length)), whole,
                       "first " + std::to_string(length) + " bytes");
}

TEST(SettingsRead, RandomBytesAreReadSafely)
{
    std::mt19937 random(20261215);
    const std::string alphabet = "0123456789 -+\n\r\tx";
    const char *keywords[] = {"window ", "gating ", "clocking ", "holdoff ", "spadoff ", "recharge ",
                              "gate ",   "imaging ", "readout ", "flim ",    "basepath "};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int pieces = int(random() % 40);
        for (int p = 0; p < pieces; ++p) {
            switch (random() % 3) {
            case 0:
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
        const auto groups = parseSettingsText(text);
        for (size_t i = 0; i < groups.size(); ++i) {
            EXPECT_LE(groups[i].values.size(), size_t(valueCount(groups[i].keyword)));
            if (i + 1 < groups.size()) {
                EXPECT_TRUE(groups[i].complete()) << "round " << round;
            }
        }
    }
}

} // namespace

namespace {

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
    EXPECT_EQ(settingsText(back.settings), settingsText(s));
    EXPECT_EQ(back.settings.numPeriods, 3);
    EXPECT_EQ(back.settings.repetitions, 90000);
    EXPECT_TRUE(back.referenceNamed);
}

TEST(SettingsLoad, EachLineChangesOnlyWhatItNamesAndUnknownChoicesKeepTheCurrentOne)
{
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
    const Case cases[] = {
        {"", [](Settings &) {}, false},
        {"holdoff 9", [](Settings &s) { s.holdoff = 9; }, false},
        // The third gating value belongs to the mode the line sets.
        {"gating 1 0 250 4", [](Settings &s) {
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
    ASSERT_NE(oldText.size(), text.size());

    // A file of a program from before the options loads with their defaults.
    EXPECT_EQ(settingsText(loaded(oldText).settings), settingsText(withoutNew));
    // A reader that does not know them reads everything else as written.
    EXPECT_EQ(settingsText(loaded(unknownTo(text, "output")).settings), settingsText(withoutNew));
    // And this one reads them back.
    EXPECT_EQ(settingsText(loaded(text).settings), text);
    EXPECT_TRUE(loaded(text).settings.writeOmeTiff);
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
    EXPECT_EQ(parseSettingsText(text).size(), parseSettingsText(settingsText(s)).size());
}

} // namespace
