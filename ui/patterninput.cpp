/*
 * Builds a grid of toggle buttons and translates between their pressed states and one pattern word
 * per signal, bit c standing for column c. The buttons are the only store of the pattern: the
 * setters press and release them, and the readers collect the words from them on each call. The
 * segment count is kept beside them; it decides which columns are enabled and, for an active-only
 * read, over how many columns the words are rotated.
 */
#include "patterninput.h"

#include "timefacts.h"
#include "windowtext.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVariant>

namespace {

// A pressed column is filled dark, an unpressed one light; a column not in
// use is greyed either way, its pressed state still told apart. A segment
// starts with a darker line on the left.
const char *const buttonStyle =
    "QPushButton { background: #f7f7f7; border: 1px solid #a8a8a8; border-left-color: #d0d0d0; margin: 0; "
    "padding: 0; min-width: 7px; min-height: 18px; }"
    "QPushButton[segmentStart=\"true\"] { border-left: 2px solid #505050; }"
    "QPushButton:hover { background: #dde8f7; }"
    "QPushButton:checked { background: #1c5bb8; border-color: #0d3470; }"
    "QPushButton:disabled { background: #e4e4e4; border-color: #cacaca; }"
    "QPushButton:checked:disabled { background: #6f8bb5; border-color: #56719a; }";

} // namespace

// Grid row 0 holds the headings and grid column 0 the signal names, so the toggle of signal r and
// column c sits at r + 1, c + 1.
PatternInput::PatternInput(QWidget *parent)
    : QWidget(parent)
{
    auto *grid = new QGridLayout(this);
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    const QString rowNames[rows] = {tr("spadoff"), tr("recharge"), tr("gate")};
    const QString rowTips[rows] = {
        tr("spadoff: the SPADs are switched off in the columns pressed"),
        tr("recharge: the SPADs are recharged in the columns pressed"),
        tr("gate: the gate is open, counting photons, in the columns pressed")};
    for (int r = 0; r < rows; ++r) {
        auto *label = new QLabel(rowNames[r], this);
        label->setObjectName(QStringLiteral("patternRow%1").arg(r));
        label->setToolTip(rowTips[r]);
        label->setContentsMargins(0, 0, 6, 0);
        grid->addWidget(label, r + 1, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
    // A heading spans headedEvery cells, so its text does not widen the narrow column it names. At
    // 1.25 ns a column, column 8 is headed with 10 ns.
    for (int c = 0; c < settings::pattern::maxColumns; c += headedEvery) {
        auto *head = new QLabel(ui::windowtext::duration(c * ui::timefacts::patternColumnNs), this);
        head->setObjectName(QStringLiteral("patternColumn%1").arg(c));
        head->setToolTip(tr("Column %1 starts %2 after the start of the pattern; a column is %3.")
                             .arg(c)
                             .arg(ui::windowtext::duration(c * ui::timefacts::patternColumnNs),
                                  ui::windowtext::duration(ui::timefacts::patternColumnNs)));
        grid->addWidget(head, 0, c + 1, 1, headedEvery, Qt::AlignLeft | Qt::AlignBottom);
    }
    for (int c = 0; c < settings::pattern::maxColumns; ++c) {
        int r = 0;
        // The vectors must be listed in the order of rowNames, since r picks both the tool tip and
        // the grid row. One button is appended to each per column, which makes the vector index
        // the column number.
        for (std::vector<QPushButton *> *row : {&spadoffRow, &rechargeRow, &gateRow}) {
            auto *button = new QPushButton(this);
            row->push_back(button);
            button->setCheckable(true);
            // The style sheet selects on this property. It is set before the sheet is, because a
            // later change would not restyle the button by itself.
            button->setProperty("segmentStart", QVariant(c % settings::pattern::columnsPerSegment == 0));
            button->setToolTip(tr("%1, column %2: %3 to %4")
                                   .arg(rowNames[r])
                                   .arg(c)
                                   .arg(ui::windowtext::duration(c * ui::timefacts::patternColumnNs),
                                        ui::windowtext::duration((c + 1) * ui::timefacts::patternColumnNs)));
            // A click leaves the keyboard focus where it was; Tab still reaches the button.
            button->setFocusPolicy(Qt::TabFocus);
            grid->addWidget(button, r + 1, c + 1);
            ++r;
        }
        grid->setColumnStretch(c + 1, 1);
    }
    // One style for all the toggles, set once on the editor.
    setStyleSheet(QLatin1String(buttonStyle));
    // Comes last because it indexes all three vectors up to maxColumns.
    setSegments(0);
}

QPushButton *PatternInput::button(int row, int column) const
{
    // Checked before the casts below, which would turn a negative column into a huge index.
    if (column < 0 || column >= settings::pattern::maxColumns)
        return nullptr;
    switch (row) {
    case Spadoff:
        return spadoffRow[size_t(column)];
    case Recharge:
        return rechargeRow[size_t(column)];
    case Gate:
        return gateRow[size_t(column)];
    default:
        return nullptr;
    }
}

// Greys columns without releasing them: what was pressed beyond the new count stays pressed and is
// usable again when the count grows.
void PatternInput::setSegments(int count)
{
    segments = settings::pattern::clampSegments(count);
    const int active = segments * settings::pattern::columnsPerSegment;
    for (int c = 0; c < settings::pattern::maxColumns; ++c) {
        const bool enabled = c < active;
        spadoffRow[c]->setEnabled(enabled);
        rechargeRow[c]->setEnabled(enabled);
        gateRow[c]->setEnabled(enabled);
    }
}

// Reads all columns, disabled ones included. Columns 0 and 3 pressed give 1 + 8 = 9. The 1 is
// widened before the shift, as a plain int is too narrow for the high columns.
camera::PatternWord PatternInput::rowColumns(const std::vector<QPushButton *> &row)
{
    camera::PatternWord columns = 0;
    for (int c = 0; c < settings::pattern::maxColumns; ++c)
        if (row[c]->isChecked())
            columns |= camera::PatternWord(1) << c;
    return columns;
}

// Replaces the whole row: a 0 bit releases its button, so the word 9 leaves only columns 0 and 3
// pressed.
void PatternInput::setRow(const std::vector<QPushButton *> &row, camera::PatternWord word)
{
    for (int c = 0; c < settings::pattern::maxColumns; ++c)
        row[c]->setChecked((word >> c) & 1);
}

void PatternInput::patterns(camera::PatternWord &spadoff, camera::PatternWord &recharge,
                            camera::PatternWord &gate, uint32_t shift, bool activeOnly) const
{
    // The width within which the shift wraps round: the segments in use, or the full editor. The
    // buttons themselves do not move.
    const int n = activeOnly ? segments * settings::pattern::columnsPerSegment : settings::pattern::maxColumns;
    spadoff = settings::pattern::rotated(rowColumns(spadoffRow), n, shift);
    recharge = settings::pattern::rotated(rowColumns(rechargeRow), n, shift);
    gate = settings::pattern::rotated(rowColumns(gateRow), n, shift);
}

void PatternInput::currentPatterns(camera::PatternWord &spadoff, camera::PatternWord &recharge,
                                   camera::PatternWord &gate, bool activeOnly) const
{
    patterns(spadoff, recharge, gate, 0, activeOnly);
}

void PatternInput::setSpadoffPattern(camera::PatternWord word)
{
    setRow(spadoffRow, word);
}

void PatternInput::setRechargePattern(camera::PatternWord word)
{
    setRow(rechargeRow, word);
}

void PatternInput::setGatePattern(camera::PatternWord word)
{
    setRow(gateRow, word);
}
