// A 512 x 128 picture drawn sharp at any zoom and screen density: each
// device pixel shows the frame pixel under its centre, so that nothing is
// scaled again afterwards and what the screen shows under the cursor is the
// pixel the readout names. The preview picture and the live lifetime's
// picture are drawn so.
#pragma once

#include <QRect>
#include <QRectF>

#include <cmath>
#include <vector>

namespace ui::pixelgrid {

// The device pixels that a widget area covers, at `ratio` device pixels a
// widget pixel.
inline QRect deviceRect(const QRectF &area, double ratio)
{
    const int left = int(std::floor(area.left() * ratio));
    const int top = int(std::floor(area.top() * ratio));
    const int right = int(std::ceil(area.right() * ratio));
    const int bottom = int(std::ceil(area.bottom() * ratio));
    return QRect(left, top, right - left, bottom - top);
}

// The frame column (or row) under the centre of each of `count` device
// pixels from `first`, for a picture whose frame starts at `originAt`
// widget pixels with `scale` widget pixels a frame pixel; -1 where no frame
// pixel of the `size` is.
inline std::vector<int> frameIndexes(int first, int count, double ratio, double originAt, double scale, int size)
{
    std::vector<int> indexes(size_t(count > 0 ? count : 0));
    for (int k = 0; k < count; ++k) {
        const int i = int(std::floor(((first + k + 0.5) / ratio - originAt) / scale));
        indexes[size_t(k)] = i >= 0 && i < size ? i : -1;
    }
    return indexes;
}

} // namespace ui::pixelgrid
