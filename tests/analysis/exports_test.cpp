// The exported lifetime map and region decay, read back by tifffile and by
// Python's csv module (Debian's packages, through /usr/bin/python3).
#include "exports.h"
#include "lifetime.h"
#include "synthetic.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using Fields = std::vector<std::string>;

// Runs readback.py; the facts it wrote, one per line.
std::vector<Fields> readBack(const std::string &kind, const std::string &path, const std::string &out)
{
    // Single quotes keep a path with spaces one shell argument. The script is handed the output
    // name without an extension, and the facts are then read from that name plus .txt.
    const std::string command = "/usr/bin/python3 '" GATECAM_TEST_SOURCE_DIR "/readback.py' " + kind + " '" + path +
                                "' '" + out + "'";
    // EXPECT, not ASSERT, because a function that returns a value cannot hold a fatal assertion.
    // After a failure the reading goes on, and a missing facts file gives an empty list.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<Fields> facts;
    std::ifstream in(out + ".txt");
    for (std::string line; std::getline(in, line);) {
        Fields f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        // std::getline yields nothing after a final tab: "a\tb\t" splits into two fields, and the
        // third is added here. Rows outside the tail end in an empty fit_photons and need it to
        // count six fields.
        if (!line.empty() && line.back() == '\t')
            f.push_back(""); // an empty last field
        facts.push_back(f);
    }
    return facts;
}

// Facts with this name in file order, the name itself removed: shape, 128, 512 gives {128, 512}.
// Blank lines are skipped before f[0] is read, and no match gives an empty list.
std::vector<Fields> named(const std::vector<Fields> &facts, const std::string &name)
{
    std::vector<Fields> found;
    for (const Fields &f : facts)
        if (!f.empty() && f[0] == name)
            found.emplace_back(f.begin() + 1, f.end());
    return found;
}

class ExportsTest : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no path is built on an empty
    // folder name.
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    TempDir dir;
};

TEST_F(ExportsTest, LifetimeMapIsAFloatTiff)
{
    std::vector<float> map(analysis::imagePixels);
    // Values rise along columns and, more slowly, down rows, so swapped axes show: pixel 513
    // (column 1, row 1) holds 0.0101. Every seventh pixel is NaN.
    for (size_t p = 0; p < map.size(); ++p)
        map[p] = p % 7 == 0 ? NAN : float(p % 512) * 0.01f + float(p / 512) * 1e-4f;
    const std::string path = dir.path() + "/lifetime.tif";
    std::string error;
    ASSERT_TRUE(analysis::writeLifetimeTiff(path, map, "lifetime in ns", error)) << error;

    const std::vector<Fields> facts = readBack("tiff", path, dir.path() + "/tiff");
    EXPECT_EQ(named(facts, "dtype"), std::vector<Fields>{{"float32"}});
    // Rows come first. The outer parentheses keep the macro from splitting its arguments at the
    // comma inside the braces.
    EXPECT_EQ(named(facts, "shape"), (std::vector<Fields>{{"128", "512"}}));
    EXPECT_EQ(named(facts, "pages"), std::vector<Fields>{{"1"}});
    EXPECT_EQ(named(facts, "description"), std::vector<Fields>{{"lifetime in ns"}});
    const std::string values = fileBytes(dir.path() + "/tiff.values");
    // Fatal, since the loop below copies four bytes for each pixel out of this buffer.
    ASSERT_EQ(values.size(), map.size() * 4);
    size_t differ = 0;
    for (size_t p = 0; p < map.size(); ++p) {
        float v;
        std::memcpy(&v, values.data() + 4 * p, 4);
        // NaN never equals itself, so two NaNs are matched explicitly.
        if (!(v == map[p] || (std::isnan(v) && std::isnan(map[p]))))
            ++differ;
    }
    EXPECT_EQ(differ, 0u);
}

TEST_F(ExportsTest, TiffThatCannotBeWrittenSaysWhy)
{
    std::string error;
    EXPECT_FALSE(analysis::writeLifetimeTiff(dir.path() + "/no/such/folder/map.tif",
                                         std::vector<float>(analysis::imagePixels), "", error));
    EXPECT_FALSE(error.empty());
    // Ten values are not a whole image: the call is refused and leaves no file behind.
    EXPECT_FALSE(analysis::writeLifetimeTiff(dir.path() + "/short.tif", std::vector<float>(10), "", error));
    EXPECT_FALSE(fileExists(dir.path() + "/short.tif"));
}

// The region's decay, one row a plane, with the fit over the tail.
TEST_F(ExportsTest, RegionDecayIsCsv)
{
    const synthetic::Scan scan{50, 2.5, -1.0, 0.25, 40, 20000};
    const analysis::GateStack stack = synthetic::uniformStack(scan, 1.5, 0.2);
    const analysis::PixelRect region{500, 120, 30, 30}; // clipped to 12 × 8
    const analysis::Decay decay = analysis::decayOf(stack, region);
    const analysis::ExpFit fit = analysis::fitDecay(decay, stack);
    ASSERT_TRUE(fit.ok) << fit.why;
    const std::string path = dir.path() + "/decay.csv";
    std::string error;
    ASSERT_TRUE(analysis::writeDecayCsv(path, decay, region, &fit, error)) << error;

    const std::vector<Fields> facts = readBack("csv", path, dir.path() + "/csv");
    EXPECT_EQ(named(facts, "header"),
              (std::vector<Fields>{{"delay_ps", "counts", "photons", "photons_sd", "in_tail", "fit_photons"}}));
    const std::vector<Fields> comments = named(facts, "comment");
    ASSERT_EQ(comments.size(), 2u);
    // The size written is the clipped one: 512 − 500 = 12 columns and 128 − 120 = 8 rows, 96
    // pixels.
    EXPECT_EQ(comments[0][0], "region x 500 y 120 width 12 height 8 (96 pixels)");
    EXPECT_EQ(comments[1][0].rfind("lifetime_ns ", 0), 0u) << comments[1][0];
    // Skips the 12 characters of "lifetime_ns " to reach the number.
    EXPECT_NEAR(std::strtod(comments[1][0].c_str() + 12, nullptr), fit.lifetimeNs, 1e-9);

    const std::vector<Fields> rows = named(facts, "row");
    ASSERT_EQ(rows.size(), stack.planes());
    size_t tail = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].size(), 6u) << k;
        // Exact equality: the decimal text must carry enough digits to give back the same double.
        EXPECT_EQ(std::strtod(rows[k][0].c_str(), nullptr), stack.delayPs[k]);
        EXPECT_EQ(std::strtod(rows[k][1].c_str(), nullptr), decay.counts[k]);
        EXPECT_EQ(std::strtod(rows[k][2].c_str(), nullptr), decay.photons[k]);
        // The file holds the deviation, the decay its square: a variance of 400 reads back as 20.
        EXPECT_EQ(std::strtod(rows[k][3].c_str(), nullptr), std::sqrt(decay.variance[k]));
        const bool inTail = rows[k][4] == "1";
        EXPECT_EQ(rows[k][5].empty(), !inTail) << k;
        if (inTail) {
            ++tail;
            // The fit follows the photons within a few of their deviations.
            const double fitted = std::strtod(rows[k][5].c_str(), nullptr);
            // With a variance of 400 the fit may lie 101 photons away; the added 1 leaves room
            // where the variance is near zero.
            EXPECT_NEAR(fitted, decay.photons[k], 5 * std::sqrt(decay.variance[k]) + 1) << k;
        }
    }
    EXPECT_EQ(tail, fit.tail.planes.size());
}

} // namespace
