// The number formats of the derived displays, the same whatever locale the
// operator's desktop runs in (the window's line edits show C-locale numbers).
#pragma once

#include <cstdint>
#include <string>

namespace settings {

// Plain decimal.
std::string formatInteger(int64_t value);

// General format with 6 significant digits, as printf's %g: trailing zeros
// dropped, exponent notation for very large or very small values.
std::string formatG6(double value);

// Fixed-point with one decimal; a value exactly halfway between two
// decimals is rounded away from zero.
std::string formatF1(double value);

} // namespace settings
