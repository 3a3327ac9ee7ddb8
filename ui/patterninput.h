// The pattern editor of the Gating tab: three rows of toggle buttons, one row
// per gating signal (spadoff, recharge, gate) and one column per 5 ns pattern
// step. The button states are the only copy of the pattern.
#pragma once

#include "commandwords.h" // PatternWord: bit i = the signal is on in pattern step i

#include <QWidget>

#include <cstdint>
#include <vector>

class QPushButton;

namespace pattern {

constexpr int maxColumns = 56;
constexpr int columnsPerSegment = 4;
constexpr int maxSegments = maxColumns / columnsPerSegment;
constexpr PatternWord columnMask = (PatternWord(1) << maxColumns) - 1;

// Segment count the editor uses for a requested count: above 14 is 14, and a
// negative count means no segment at all.
int clampSegments(int count);

// Bits 56 to 63 of a loaded word name no column and are dropped.
constexpr PatternWord masked(PatternWord word) { return word & columnMask; }

// The first `columnCount` columns of a row (bit c = column c checked), read
// from column `shift` onward and wrapped after the last one: bit i of the
// result holds column (i + shift) mod columnCount, with the sum taken as an
// unsigned 32-bit value. Columns at and beyond `columnCount` never contribute.
PatternWord rotated(PatternWord columns, int columnCount, uint32_t shift);

} // namespace pattern

class PatternInput : public QWidget {
    Q_OBJECT
public:
    explicit PatternInput(QWidget *parent = nullptr);

    int heightForWidth(int w) const override;

    void patterns(PatternWord &spadoff, PatternWord &recharge, PatternWord &gate, uint32_t shift,
                  bool activeOnly) const;
    void currentPatterns(PatternWord &spadoff, PatternWord &recharge, PatternWord &gate, bool activeOnly) const;
    void setSpadoffPattern(PatternWord word);
    void setRechargePattern(PatternWord word);
    void setGatePattern(PatternWord word);

    int segmentCount() const { return segments; }

public slots:
    void setSegments(int count);

private:
    static PatternWord rowColumns(const std::vector<QPushButton *> &row);
    static void setRow(const std::vector<QPushButton *> &row, PatternWord word);

    int segments = 0;
    std::vector<QPushButton *> spadoffRow;
    std::vector<QPushButton *> rechargeRow;
    std::vector<QPushButton *> gateRow;
};
