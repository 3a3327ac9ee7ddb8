#include "patterninput.h"

#include <QGridLayout>
#include <QPushButton>

PatternInput::PatternInput(QWidget *parent)
    : QWidget(parent)
{
    auto *grid = new QGridLayout(this);
    grid->setSpacing(0);
    for (int c = 0; c < pattern::maxColumns; ++c) {
        int gridRow = 0;
        for (std::vector<QPushButton *> *row : {&spadoffRow, &rechargeRow, &gateRow}) {
            auto *button = new QPushButton(this);
            row->push_back(button);
            button->setCheckable(true);
            grid->addWidget(button, gridRow++, c);
        }
    }
    setSegments(0);
}

int PatternInput::heightForWidth(int w) const
{
    return (w + 2) / 3;
}

void PatternInput::setSegments(int count)
{
    segments = pattern::clampSegments(count);
    const int active = segments * pattern::columnsPerSegment;
    for (int c = 0; c < pattern::maxColumns; ++c) {
        const bool enabled = c < active;
        spadoffRow[c]->setEnabled(enabled);
        rechargeRow[c]->setEnabled(enabled);
        gateRow[c]->setEnabled(enabled);
    }
}

PatternWord PatternInput::rowColumns(const std::vector<QPushButton *> &row)
{
    PatternWord columns = 0;
    for (int c = 0; c < pattern::maxColumns; ++c)
        if (row[c]->isChecked())
            columns |= PatternWord(1) << c;
    return columns;
}

void PatternInput::setRow(const std::vector<QPushButton *> &row, PatternWord word)
{
    for (int c = 0; c < pattern::maxColumns; ++c)
        row[c]->setChecked((word >> c) & 1);
}

void PatternInput::patterns(PatternWord &spadoff, PatternWord &recharge, PatternWord &gate, uint32_t shift,
                            bool activeOnly) const
{
    const int n = activeOnly ? segments * pattern::columnsPerSegment : pattern::maxColumns;
    spadoff = pattern::rotated(rowColumns(spadoffRow), n, shift);
    recharge = pattern::rotated(rowColumns(rechargeRow), n, shift);
    gate = pattern::rotated(rowColumns(gateRow), n, shift);
}

void PatternInput::currentPatterns(PatternWord &spadoff, PatternWord &recharge, PatternWord &gate,
                                   bool activeOnly) const
{
    patterns(spadoff, recharge, gate, 0, activeOnly);
}

void PatternInput::setSpadoffPattern(PatternWord word)
{
    setRow(spadoffRow, word);
}

void PatternInput::setRechargePattern(PatternWord word)
{
    setRow(rechargeRow, word);
}

void PatternInput::setGatePattern(PatternWord word)
{
    setRow(gateRow, word);
}
