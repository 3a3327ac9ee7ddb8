// The pattern editor: which buttons are in use, and how the three rows become
// the PatternWords the camera's gating unit receives.
#include "patterninput.h"
#include "qtestapp.h"

#include <QColor>
#include <QGridLayout>
#include <QImage>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

constexpr camera::PatternWord all56 = 72057594037927935ull; // 2^56 - 1

// ---- pure rotation and masking ---------------------------------------------

struct RotationCase {
    camera::PatternWord columns;
    int columnCount;
    uint32_t shift;
    camera::PatternWord expected;
};

class Rotation : public testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, BitIHoldsColumnIPlusShiftModuloTheColumnsInUse)
{
    const RotationCase c = GetParam();
    EXPECT_EQ(settings::pattern::rotated(c.columns, c.columnCount, c.shift), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pattern, Rotation,
    testing::Values(
        // Two segments (8 columns), columns 0 and 1 on.
        RotationCase{0b11, 8, 0, 3}, RotationCase{0b11, 8, 1, 129}, RotationCase{0b11, 8, 7, 6},
        RotationCase{0b11, 8, 8, 3}, RotationCase{0b11, 8, 17, 129},
        // A column beyond those in use never contributes, however it is rotated.
        RotationCase{camera::PatternWord(1) << 20, 16, 0, 0}, RotationCase{camera::PatternWord(1) << 20, 16, 5, 0},
        RotationCase{camera::PatternWord(1) << 20, 24, 0, camera::PatternWord(1) << 20},
        RotationCase{camera::PatternWord(1) << 20, 24, 4, camera::PatternWord(1) << 16},
        // No column in use: nothing, whatever the row holds.
        RotationCase{~camera::PatternWord(0), 0, 0, 0}, RotationCase{~camera::PatternWord(0), 0, 3, 0},
        // All 56 columns: bits 56 to 63 stay 0.
        RotationCase{~camera::PatternWord(0), 56, 0, all56}, RotationCase{~camera::PatternWord(0), 56, 13, all56},
        RotationCase{camera::PatternWord(1) << 55, 56, 55, 1}, RotationCase{1, 56, 1, camera::PatternWord(1) << 55},
        // The sum of bit and shift wraps at 2^32 before the modulo: with 12
        // columns and shift 2^32 - 1, bit 1 reads column 0.
        RotationCase{1, 12, 0xFFFFFFFFu, 2}));

TEST(PatternMask, BitsAbove55NameNoColumn)
{
    EXPECT_EQ(settings::pattern::masked(~camera::PatternWord(0)), all56);
    EXPECT_EQ(settings::pattern::masked(camera::PatternWord(0xFF) << 56), 0u);
    EXPECT_EQ(settings::pattern::masked(0x00F0000000000001ull), 0x00F0000000000001ull);
}

TEST(PatternSegments, CountIsHeldBetween0And14)
{
    const std::pair<int, int> cases[] = {{-5, 0}, {-1, 0}, {0, 0}, {1, 1}, {3, 3}, {14, 14}, {15, 14}, {20, 14}};
    for (const auto &[count, expected] : cases)
        EXPECT_EQ(settings::pattern::clampSegments(count), expected) << "count " << count;
}

// ---- the widget --------------------------------------------------------------

class PatternEditor : public testing::Test {
protected:
    // Row 0 spadoff, 1 recharge, 2 gate; one column per pattern step.
    QPushButton *button(int row, int column) const { return editor.button(row, column); }

    void expectEnabledColumns(int enabledColumns) const
    {
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 56; ++column)
                EXPECT_EQ(button(row, column)->isEnabled(), column < enabledColumns)
                    << "row " << row << " column " << column;
    }

    struct Words {
        camera::PatternWord spadoff = 0xDEAD, recharge = 0xDEAD, gate = 0xDEAD;
    };
    Words read(uint32_t shift, bool activeOnly) const
    {
        Words w;
        editor.patterns(w.spadoff, w.recharge, w.gate, shift, activeOnly);
        return w;
    }
    Words current(bool activeOnly) const
    {
        Words w;
        editor.currentPatterns(w.spadoff, w.recharge, w.gate, activeOnly);
        return w;
    }

    TestApp app;
    PatternInput editor;
};

TEST_F(PatternEditor, StartsWithThreeRowsOf56UncheckedDisabledToggles)
{
    auto *grid = qobject_cast<QGridLayout *>(editor.layout());
    ASSERT_NE(grid, nullptr);
    // A row of column heads above, the row names on the left.
    EXPECT_EQ(grid->rowCount(), 4);
    EXPECT_EQ(grid->columnCount(), 57);
    EXPECT_EQ(grid->horizontalSpacing(), 0);
    EXPECT_EQ(grid->verticalSpacing(), 0);
    EXPECT_EQ(editor.findChildren<QPushButton *>().size(), 168);
    EXPECT_EQ(button(3, 0), nullptr);
    EXPECT_EQ(button(0, 56), nullptr);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 56; ++column) {
            QPushButton *b = button(row, column);
            ASSERT_NE(b, nullptr);
            // In its place on the grid, in the order of the rows and columns.
            QLayoutItem *item = grid->itemAtPosition(row + 1, column + 1);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->widget(), b);
            EXPECT_TRUE(b->isCheckable());
            EXPECT_FALSE(b->isChecked());
            EXPECT_FALSE(b->isEnabled());
            EXPECT_TRUE(b->text().isEmpty());
        }
    const Words w = read(0, true);
    EXPECT_EQ(w.spadoff, 0u);
    EXPECT_EQ(w.recharge, 0u);
    EXPECT_EQ(w.gate, 0u);
}

TEST_F(PatternEditor, SegmentsEnableFourColumnsEachUpTo56)
{
    editor.setSegments(3);
    expectEnabledColumns(12);
    editor.setSegments(14);
    expectEnabledColumns(56);
    editor.setSegments(1);
    expectEnabledColumns(4);
    editor.setSegments(20);
    expectEnabledColumns(56);
    editor.setSegments(-2);
    expectEnabledColumns(0);
}

TEST_F(PatternEditor, EachRowFillsItsOwnWordRotatedByTheShift)
{
    editor.setSegments(2);
    button(0, 0)->setChecked(true);
    button(0, 1)->setChecked(true);
    button(1, 3)->setChecked(true);
    button(2, 7)->setChecked(true);

    const std::pair<uint32_t, Words> cases[] = {
        {0, {3, 8, 128}},
        {1, {129, 4, 64}},
        {7, {6, 16, 1}},
        {8, {3, 8, 128}},
    };
    for (const auto &[shift, expected] : cases) {
        const Words w = read(shift, true);
        EXPECT_EQ(w.spadoff, expected.spadoff) << "shift " << shift;
        EXPECT_EQ(w.recharge, expected.recharge) << "shift " << shift;
        EXPECT_EQ(w.gate, expected.gate) << "shift " << shift;
    }
}

TEST_F(PatternEditor, ADisabledColumnCountsOnlyWhenAllColumnsAreAskedFor)
{
    editor.setSegments(4); // columns 0 to 15
    button(2, 20)->setChecked(true);
    EXPECT_EQ(read(0, true).gate, 0u);
    EXPECT_EQ(current(true).gate, 0u);
    EXPECT_EQ(current(false).gate, camera::PatternWord(1) << 20);
    // Disabling a column keeps its state; it counts again once in use.
    editor.setSegments(6);
    EXPECT_TRUE(button(2, 20)->isChecked());
    EXPECT_EQ(read(0, true).gate, camera::PatternWord(1) << 20);
}

TEST_F(PatternEditor, LoadingAWordDropsBits56To63)
{
    editor.setGatePattern(~camera::PatternWord(0));
    for (int column = 0; column < 56; ++column) {
        EXPECT_TRUE(button(2, column)->isChecked()) << column;
        EXPECT_FALSE(button(0, column)->isChecked()) << column;
        EXPECT_FALSE(button(1, column)->isChecked()) << column;
    }
    const Words w = current(false);
    EXPECT_EQ(w.gate, all56);
    EXPECT_EQ(w.spadoff, 0u);
    EXPECT_EQ(w.recharge, 0u);
}

TEST_F(PatternEditor, SettersWorkOnAllColumnsAndEnableNothing)
{
    editor.setSegments(1);
    const camera::PatternWord spadoff = 0x00A5000000000F0Full;
    const camera::PatternWord recharge = 0x0081000000000001ull;
    const camera::PatternWord gate = 0x0000000080000010ull;
    editor.setSpadoffPattern(spadoff);
    editor.setRechargePattern(recharge);
    editor.setGatePattern(gate);
    expectEnabledColumns(4);
    Words w = current(false);
    EXPECT_EQ(w.spadoff, spadoff);
    EXPECT_EQ(w.recharge, recharge);
    EXPECT_EQ(w.gate, gate);
    // Only column 0 to 3 are in use yet.
    w = read(0, true);
    EXPECT_EQ(w.spadoff, 0xFu);
    EXPECT_EQ(w.recharge, 0x1u);
    EXPECT_EQ(w.gate, 0u);
    editor.setSegments(14);
    w = read(0, true);
    EXPECT_EQ(w.spadoff, spadoff);
    EXPECT_EQ(w.gate, gate);
    // A second load replaces the row, it does not add to it.
    editor.setSpadoffPattern(0x2);
    EXPECT_EQ(current(false).spadoff, 0x2u);
}

// A pressed column looks other than an unpressed one, in use or not: the
// fill differs clearly (not a faint shade of grey).
TEST_F(PatternEditor, APressedColumnIsFilledDark)
{
    editor.setSegments(1);
    editor.resize(editor.sizeHint().expandedTo(QSize(700, 80)));
    auto fill = [](QPushButton *b) {
        const QImage image = b->grab().toImage();
        return QColor(image.pixel(image.width() / 2, image.height() / 2));
    };
    for (const int column : {2, 30}) { // in use, and beyond the segments in use
        SCOPED_TRACE(column);
        QPushButton *b = button(PatternInput::Gate, column);
        b->setChecked(false);
        const QColor off = fill(b);
        b->setChecked(true);
        const QColor on = fill(b);
        EXPECT_GT(off.lightness() - on.lightness(), 60) << off.name().toStdString() << " " << on.name().toStdString();
        EXPECT_GT(on.saturation(), 60) << on.name().toStdString();
    }
}

} // namespace
