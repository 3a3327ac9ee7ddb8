// The pattern editor of the Gating tab: three rows of toggle buttons, one row
// per gating signal (spadoff, recharge, gate) and one column per 5 ns pattern
// step. The window fills it from the settings and reads it back into them.
#pragma once

#include "pattern.h" // PatternWord: bit i = the signal is on in pattern step i

#include <QWidget>

#include <cstdint>
#include <vector>

class QPushButton;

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
