// The live preview's grey-level stretch. A preview frame is 8 bits per
// pixel, each pixel the photon count of up to 255 micro-frames; the count is
// scaled so that the largest possible count reaches the top of the range,
// then the window between the two contrast sliders is stretched to 0..255.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace acquisition {

// The camera counts at most 255 micro-frames into an 8-bit preview pixel.
uint32_t previewMicroFrames(uint32_t uFrameCount);

// 256 / (n + 1): brings a count of n to at most 255.
uint32_t previewScale(uint32_t microFrames);

// Display value for each raw pixel value, for `microFrames` micro-frames per
// frame and the sliders at `lo` and `hi` (0..255). With hi not above lo the
// stretch is a threshold: above lo is white, the rest black.
using ContrastTable = std::array<uint8_t, 256>;
ContrastTable contrastTable(uint32_t microFrames, int lo, int hi);

// Maps `count` pixels in place through the table; returns the sum of the
// mapped values (at most 65536 × 255 for a frame, well inside 32 bits).
uint32_t applyContrast(uint8_t *pixels, size_t count, const ContrastTable &table);

// Mean grey level of a 65536-pixel preview from its sum.
inline double previewMean(uint32_t sum) { return double(sum) / 65536.0; }

// "%1 : %2" for the contrast label.
std::string contrastLabelText(int lo, int hi);

// Frame-number check of consecutive preview frames. `expected` 0 means
// nothing is expected (the first frame since start).
struct FrameNumberCheck {
    bool unexpected = false;
    uint32_t nextExpected = 0;
};
FrameNumberCheck checkPreviewFrameNumber(uint32_t expected, uint32_t got);
// The two diagnostic lines of an unexpected frame number, each ended with '\n'.
std::string unexpectedFrameLines(uint32_t got, uint32_t expected);

// Bytes one preview receive must deliver: the 8-bit frame with its one
// header word, and the sequence's trailing word.
constexpr int64_t previewReceiveBytes = 65544;
constexpr uint32_t previewFrameWords = 16385;

} // namespace acquisition
