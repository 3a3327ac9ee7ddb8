/*
 * Limits segment counts and rotates a pattern row's columns, keeping no state between calls.
 */
#include "pattern.h"

namespace settings::pattern {

int clampSegments(int count)
{
    if (count < 0)
        return 0;
    return count > maxSegments ? maxSegments : count;
}

camera::PatternWord rotated(camera::PatternWord columns, int columnCount, uint32_t shift)
{
    // An empty row must leave here, or the modulo below would divide by zero.
    if (columnCount <= 0)
        return 0;
    const uint32_t n = static_cast<uint32_t>(columnCount > maxColumns ? maxColumns : columnCount);
    camera::PatternWord word = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // With 8 columns and shift 3, bit 0 takes column 3 and bit 5 wraps to column 0.
        const uint32_t column = static_cast<uint32_t>(i + shift) % n;
        if ((columns >> column) & 1)
            word |= camera::PatternWord(1) << i;
    }
    return word;
}

} // namespace settings::pattern
