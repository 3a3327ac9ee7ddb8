// The FLIM calibration from the command line, as a user makes one on the
// virtual camera: the phase calibrated, a dark scan and a reference dye's
// scan, `calibrate --save`, then the cells' scan, which records the
// calibration, and `analyze`, which uses it.
#include "cliprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>

namespace {

using clitest::contains;
using clitest::Result;
using clitest::run;

class CalibrateCommand : public testing::Test {
protected:
    // The scans, once for the whole suite: they take some seconds each.
    static void SetUpTestSuite()
    {
        folder = new QTemporaryDir();
        const QString at = folder->path();
        ASSERT_EQ(run({"calibrate-phase", "--virtual", "--save"}, at).exitCode, 0);
        // The command records its own dark and reference scans, the virtual
        // camera's sample changed for each.
        const Result r = run({"calibrate", "--settings", "config.txt", "--virtual", "--preset", "flim",
                              "--one-period", "--step-ps", "625", "--frames", "8", "--dark-frames", "2",
                              "--lifetime-ns", "2.5", "--out", "recorded.json", "--quiet"},
                             at);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(contains(r.out, "Calibration written to recorded.json")) << r.out;
        ASSERT_TRUE(QDir(at).rename(QStringLiteral("recorded_dark"), QStringLiteral("dark")));
        ASSERT_TRUE(QDir(at).rename(QStringLiteral("recorded_reference"), QStringLiteral("dye")));
    }
    static void TearDownTestSuite() { delete folder; }

    static Result calibrate(const std::vector<std::string> &more)
    {
        std::vector<std::string> args = {"calibrate", "--dark", "dark", "--reference", "dye", "--lifetime-ns", "2.5"};
        args.insert(args.end(), more.begin(), more.end());
        return run(args, folder->path());
    }

    static QTemporaryDir *folder;
};

QTemporaryDir *CalibrateCommand::folder = nullptr;

TEST_F(CalibrateCommand, TheCellsScanRecordsItAndAnalyzeUsesIt)
{
    const QString at = folder->path();
    const Result made = calibrate({"--out", "cal.json", "--save", "config.txt"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(contains(made.out, "Calibration written to cal.json")) << made.out;
    EXPECT_TRUE(contains(clitest::fileText(at + "/config.txt"), "flimcal " + QDir(at).absoluteFilePath("cal.json").toStdString()));

    const Result cells = run({"flim", "--settings", "config.txt", "--virtual", "--preset", "flim", "--one-period",
                              "--step-ps", "625", "--frames", "4", "--out", "cells", "--quiet"},
                             at);
    ASSERT_EQ(cells.exitCode, 0) << cells.err;
    // The cells A to D and a strip of background, against their lifetimes.
    const std::vector<std::pair<std::string, double>> regions = {{"70,45,40,40", 0.5},  {"195,40,40,40", 1.5},
                                                                 {"325,50,40,40", 3.0}, {"435,40,40,36", 5.0},
                                                                 {"0,0,30,128", 2.0}};
    std::vector<std::string> args = {"analyze", "cells"};
    for (const auto &r : regions)
        args.insert(args.end(), {"--region", r.first});
    const Result analysed = run(args, at);
    ASSERT_EQ(analysed.exitCode, 0) << analysed.err;
    EXPECT_TRUE(contains(analysed.out, "Calibrated with " + QDir(at).absoluteFilePath("cal.json").toStdString()))
        << analysed.out;
    const QRegularExpression tau(QStringLiteral("Region ([0-9,]+) .*: tau ([0-9.]+) \\+-"));
    size_t found = 0;
    for (auto m = tau.globalMatch(QString::fromStdString(analysed.out)); m.hasNext();) {
        const QRegularExpressionMatch match = m.next();
        for (const auto &r : regions)
            if (match.captured(1).toStdString() == r.first) {
                ++found;
                EXPECT_NEAR(match.captured(2).toDouble(), r.second, 0.02 * r.second) << r.first;
            }
    }
    EXPECT_EQ(found, regions.size()) << analysed.out;

    // The calibration gone: the figures say they are uncalibrated, and why.
    ASSERT_TRUE(QFile::rename(at + "/cal.json", at + "/cal.moved"));
    const Result without = run({"analyze", "cells", "--region", "70,45,40,40"}, at);
    ASSERT_TRUE(QFile::rename(at + "/cal.moved", at + "/cal.json"));
    EXPECT_EQ(without.exitCode, 0) << without.err;
    EXPECT_TRUE(contains(without.out, "Uncalibrated (the calibration ")) << without.out;
    EXPECT_TRUE(contains(without.out, "cannot be used")) << without.out;

    // A calibration given for the wrong scan is refused, not ignored.
    const Result wrong = run({"analyze", "cells", "--calibration", "config.txt"}, at);
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_TRUE(contains(wrong.err, "cannot be used")) << wrong.err;
}

TEST_F(CalibrateCommand, WhatCannotCalibrateIsRefusedAndNothingWritten)
{
    const QString at = folder->path();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"the dark scan as the reference", {"calibrate", "--dark", "dark", "--reference", "dark", "--lifetime-ns",
                                            "2.5", "--out", "bad.json"}, "too dim to calibrate"},
        {"no scan there", {"calibrate", "--dark", "nowhere", "--reference", "dye", "--lifetime-ns", "2.5", "--out",
                           "bad.json"}, "the dark scan cannot be used"},
        {"a lifetime out of range", {"calibrate", "--dark", "dark", "--reference", "dye", "--lifetime-ns", "-1",
                                     "--out", "bad.json"}, "--lifetime-ns"},
        {"a settings file that is none", {"calibrate", "--dark", "dark", "--reference", "dye", "--lifetime-ns", "2.5",
                                          "--out", "bad.json", "--save", "dark"}, "cannot be used"},
        {"a sample without the virtual camera", {"status", "--virtual-sample", "dye"}, "needs --virtual"},
        {"scans given and a plan", {"calibrate", "--dark", "dark", "--reference", "dye", "--settings", "config.txt",
                                    "--lifetime-ns", "2.5", "--out", "bad.json"}, "cannot go with"},
        {"half of the scans", {"calibrate", "--dark", "dark", "--lifetime-ns", "2.5", "--out", "bad.json"},
         "--reference"},
        {"no terminal to ask on", {"calibrate", "--settings", "config.txt", "--one-period", "--step-ps", "625",
                                   "--lifetime-ns", "2.5", "--out", "bad.json"}, "no terminal to ask on"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args, at);
        EXPECT_EQ(r.exitCode, 2) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
    }
    EXPECT_FALSE(QFileInfo::exists(at + "/bad.json"));
}

} // namespace
