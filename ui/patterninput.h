// The pattern editor of the Gating tab: three rows of toggle buttons, one row
// per gating signal (spadoff, recharge, gate), labelled on the left, and one
// column per 1.25 ns pattern column, every 8th column headed with the time it
// starts at. A pressed button (the signal on in that column) is filled dark;
// the columns beyond the segments in use are greyed. The window fills it
// from the settings and reads it back into them.
#pragma once

#include "pattern.h" // PatternWord: bit i = the signal is on in pattern step i

#include <QWidget>

#include <cstdint>
#include <vector>

class QPushButton;

class PatternInput : public QWidget {
    Q_OBJECT
public:
    enum Row { Spadoff = 0, Recharge = 1, Gate = 2 };
    static constexpr int rows = 3;
    // Columns headed with their time: every 8th.
    static constexpr int headedEvery = 8;

    explicit PatternInput(QWidget *parent = nullptr);

    void patterns(camera::PatternWord &spadoff, camera::PatternWord &recharge, camera::PatternWord &gate,
                  uint32_t shift, bool activeOnly) const;
    void currentPatterns(camera::PatternWord &spadoff, camera::PatternWord &recharge, camera::PatternWord &gate,
                         bool activeOnly) const;
    void setSpadoffPattern(camera::PatternWord word);
    void setRechargePattern(camera::PatternWord word);
    void setGatePattern(camera::PatternWord word);

    int segmentCount() const { return segments; }
    // The toggle of one row and column (0-based), or null outside the editor.
    QPushButton *button(int row, int column) const;

public slots:
    void setSegments(int count);

private:
    static camera::PatternWord rowColumns(const std::vector<QPushButton *> &row);
    static void setRow(const std::vector<QPushButton *> &row, camera::PatternWord word);

    int segments = 0;
    std::vector<QPushButton *> spadoffRow;
    std::vector<QPushButton *> rechargeRow;
    std::vector<QPushButton *> gateRow;
};
