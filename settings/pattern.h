// The gate patterns of Pattern mode: one row per gating signal, one column
// per 1.25 ns pattern step, four columns to a segment of the reference
// period. A row is held as a word, bit c = column c on.
#pragma once

#include "commandwords.h" // PatternWord

#include <cstdint>

namespace settings::pattern {

constexpr int maxColumns = 56;
constexpr int columnsPerSegment = 4;
constexpr int maxSegments = maxColumns / columnsPerSegment;
constexpr camera::PatternWord columnMask = (camera::PatternWord(1) << maxColumns) - 1;

// Segment count the editor uses for a requested count: above 14 is 14, and a
// negative count means no segment at all.
int clampSegments(int count);

// Bits 56 to 63 of a loaded word name no column and are dropped.
constexpr camera::PatternWord masked(camera::PatternWord word) { return word & columnMask; }

// The first `columnCount` columns of a row (bit c = column c checked), read
// from column `shift` onward and wrapped after the last one: bit i of the
// result holds column (i + shift) mod columnCount, with the sum taken as an
// unsigned 32-bit value. Columns at and beyond `columnCount` never contribute.
camera::PatternWord rotated(camera::PatternWord columns, int columnCount, uint32_t shift);

} // namespace settings::pattern
