#include "numberformat.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

namespace settings {

namespace {

std::ostringstream classicStream()
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

} // namespace

std::string formatInteger(int64_t value)
{
    return std::to_string(value);
}

std::string formatG6(double value)
{
    if (value == 0)
        value = 0; // no "-0"
    std::ostringstream out = classicStream();
    out << std::setprecision(6) << value;
    return out.str();
}

std::string formatF1(double value)
{
    if (value == 0)
        value = 0;
    // The stream rounds an exact tie to even (0.25 -> 0.2); the displays round
    // it away from zero (0.25 -> 0.3). A binary double lies exactly halfway
    // between two decimals only at .25 and .75, where 4 x value is whole.
    if (std::isfinite(value) && std::fabs(value) < 1e15) {
        const double quarters = value * 4;
        if (quarters == std::floor(quarters) && std::fmod(quarters, 2) != 0)
            value += std::copysign(0.05, value);
    }
    std::ostringstream out = classicStream();
    out << std::fixed << std::setprecision(1) << value;
    return out.str();
}

} // namespace settings
