// The window's own wording of numbers: counts with the noun that agrees
// with them, sizes in binary units (KiB, MiB, GiB: the program counts bytes
// in powers of 2), rates and times rounded to the digits that mean
// something. The engine's standard-output lines keep their own wording.
#pragma once

#include <QString>

#include <cstdint>

namespace ui::windowtext {

// "1 frame", "2 frames", "0 frames".
QString count(uint64_t n, const QString &singular, const QString &plural);
inline QString frames(uint64_t n) { return count(n, QStringLiteral("frame"), QStringLiteral("frames")); }

// A figure with three significant digits and no exponent, without zeros
// that say nothing: 656.879 -> "657", 5.12 -> "5.12", 12.0 -> "12",
// 0.0625038 -> "0.0625".
QString rounded(double value);

// Bytes in the binary unit that keeps the figure between 1 and 1024:
// "512 bytes", "4.00 KiB", "18.8 MiB", "188 MiB", "1.46 GiB".
QString bytes(double count);
// The same per second: "382 MiB/s".
QString bytesPerSecond(double count);

// A time given in ns, in ns, µs, ms or s as fits: "850 ns", "11.25 ns" (to
// the 10 ps below 1 µs), "5.12 µs".
QString duration(double ns);

} // namespace ui::windowtext
