// Pad-bytes expansion: pixels of 1, 2 or 4 bits written one byte each, the
// value in the byte's high bits, so that ordinary 8-bit image tools show
// them with full contrast (1-bit pixels as 0 or 128, 4-bit pixels as 0 to 240).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace acquisition {

// Output bytes of one expanded frame: one per pixel.
constexpr size_t expandedFrameBytes = 65536;

// Whether the expansion applies at this bit depth.
inline bool padBytesApply(uint32_t bitsPerPixel)
{
    return bitsPerPixel == 1 || bitsPerPixel == 2 || bitsPerPixel == 4;
}

// Expands the packed pixel area of one frame (8192 × bitsPerPixel bytes) into
// `out`, 65536 bytes in pixel order. bitsPerPixel must be 1, 2 or 4.
void expandPadBytes(const uint8_t *pixelArea, uint32_t bitsPerPixel, uint8_t *out);

// Expands `inBytes` packed bytes; writes inBytes × 8 / bitsPerPixel bytes.
void expandPadBytes(const uint8_t *packed, size_t inBytes, uint32_t bitsPerPixel, uint8_t *out);

// Pixels of one packed frame area as one value per byte, 0 to 2^bits − 1:
// 8192 × bits bytes in, 65536 bytes out. bits is 1, 2, 4 or 8.
void unpackPixels(const uint8_t *packed, uint32_t bits, uint8_t *out);

// The ways the expansion can run: the lookup table alone, or 16- or 32-byte
// vectors with the table for what is left over. expandPadBytes takes the
// last one this processor supports; all give the same bytes.
enum class PadBytesPath { Table, Sse2, Avx2 };
std::vector<PadBytesPath> padBytesPaths();
void expandPadBytesVia(PadBytesPath path, const uint8_t *packed, size_t inBytes, uint32_t bitsPerPixel,
                       uint8_t *out);

} // namespace acquisition
