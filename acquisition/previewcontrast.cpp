/*
 * Turns 8-bit photon counts into display grey levels through a 256-entry lookup table.
 * contrastTable takes its factor from previewScale, so the table has to be built anew when the
 * micro-frame count or a slider changes; applyContrast then maps the pixels in place. The
 * remaining functions check frame numbers and word the messages.
 */
#include "previewcontrast.h"

#include <algorithm>
#include <cmath>

namespace acquisition {

uint32_t previewMicroFrames(uint32_t uFrameCount)
{
    return uFrameCount > 255 ? 255 : uFrameCount;
}

uint32_t previewScale(uint32_t microFrames)
{
    return 256 / (microFrames + 1);
}

ContrastTable contrastTable(uint32_t microFrames, int lo, int hi)
{
    const uint32_t scale = previewScale(microFrames);
    // With 15 micro-frames the scale is 16. Sliders at 40 and 80 give a gain of 6.375, so raw 4
    // becomes 64, then 24 × 6.375 = 153.
    const double gain = hi - lo >= 1 ? 255.0 / (hi - lo) : 255.0;
    ContrastTable table{};
    for (int raw = 0; raw < 256; ++raw) {
        const int64_t scaled = int64_t(scale) * raw;
        const double v = gain * double(scaled - lo);
        if (v < 0)
            table[raw] = 0;
        else
            table[raw] = uint8_t(std::min(std::floor(v + 0.5), 255.0));
    }
    return table;
}

uint32_t applyContrast(uint8_t *pixels, size_t count, const ContrastTable &table)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t shown = table[pixels[i]];
        pixels[i] = shown;
        sum += shown;
    }
    return sum;
}

std::string contrastLabelText(int lo, int hi)
{
    return std::to_string(lo) + " : " + std::to_string(hi);
}

FrameNumberCheck checkPreviewFrameNumber(uint32_t expected, uint32_t got)
{
    FrameNumberCheck check;
    check.unexpected = expected != 0 && expected != got;
    // Wraps to 0 after 4294967295, and the next check then expects nothing.
    check.nextExpected = got + 1;
    return check;
}

std::string unexpectedFrameLines(uint32_t got, uint32_t expected)
{
    return "Unexpected frame number.\nGot: " + std::to_string(got) + ", expected: " +
           std::to_string(expected) + "\n";
}

} // namespace acquisition
