// The displays' number formats match the toolkit's own formatting of the
// same numbers, whatever the locale.
#include "numberformat.h"

#include <QString>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

using namespace settings;

namespace {

const double values[] = {
    0, -0.0, 0.85, 656.8791670772162, 41.0574537374885, 0.06250381469726562, 82.35294117647059, 17.647058823529413,
    0.25, 0.75, 1.25, 2.5, 99.95, 0.05, 0.15, 1e-5, 1.5e-7, 0.0001, 123456789.0, 1e6, 999999.5, 100000,
    12.5004, 2.5e15, std::numeric_limits<double>::infinity(),
};

TEST(NumberFormat, G6AsTheToolkit)
{
    for (double v : values)
        EXPECT_EQ(formatG6(v), QString::number(v, 'g', 6).toStdString()) << v;
}

TEST(NumberFormat, F1AsTheToolkit)
{
    for (double v : values)
        EXPECT_EQ(formatF1(v), QString::number(v, 'f', 1).toStdString()) << v;
}

TEST(NumberFormat, DecimalPointUnderAnyLocale)
{
    // The toolkit sets the C library's locale from the desktop's.
    const char *german = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!german)
        german = std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(formatG6(0.85), "0.85");
    EXPECT_EQ(formatF1(82.35), "82.3");
    EXPECT_EQ(formatInteger(-1234567), "-1234567");
    std::setlocale(LC_ALL, "C");
}

} // namespace
