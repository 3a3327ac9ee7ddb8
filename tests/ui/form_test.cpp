// The main window's form as built: names, classes, ranges, initial values and
// states, places in the layouts, creation order, texts, and that building it
// calls no slot before connect-by-name.
#include "liveview.h"
#include "mainwindowform.h"
#include "patterninput.h"
#include "qtestapp.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A window with two of MainWindow's by-name slots, counting their calls.
class FormHost : public QMainWindow {
    Q_OBJECT
public:
    // Both counters start at 0 and rise by one for a slot call, so a test can tell no call, one
    // call and a doubled connection (2 for one change) apart.
    int intFreqChanges = 0;
    int tabChanges = 0;
    // −1 is no tab's index, so a slot that was not called cannot be mistaken for a switch to tab
    // 0.
    int lastTab = -1;
private slots:
    // Connected through its name alone: QMetaObject::connectSlotsByName reads on_<object
    // name>_<signal> and looks for a child with that object name. Renaming the combo, the slot or
    // its int parameter breaks the match without a compile error, and the child has to exist when
    // the connecting is done.
    void on_intFreq_currentIndexChanged(int) { ++intFreqChanges; }
    // Matched by name like the combo's slot, here to the object "tabWidget" and its
    // currentChanged(int).
    void on_tabWidget_currentChanged(int index)
    {
        ++tabChanges;
        lastTab = index;
    }
};

// Google Test constructs a new fixture for each test, so a test may change values or call
// retranslateUi without the next one noticing. The tests read the form in two ways: through the
// pointers of MainWindowForm and through object names under the window.
class Form : public testing::Test {
protected:
    // Runs after the members are constructed, so the window already exists when the form is built
    // into it.
    void SetUp() override
    {
        testApp();
        form.setupUi(&window);
    }

    // Searches all descendants of the window, not just direct children, and matches both the name
    // and the class. A widget of that name but another class gives null just as a missing one
    // does, so callers assert the result before using it.
    template <class T>
    T *find(const char *name) const
    {
        return window.findChild<T *>(QString::fromLatin1(name));
    }

    // Names of the direct children of `parent` that are widgets with names of
    // their own, in creation order.
    static std::vector<std::string> childNames(const QWidget *parent)
    {
        // QObject::children() lists children as they were added, which is what makes the result a
        // creation order; raising or lowering a widget would move it in that list. Layouts are
        // children too and are dropped by the widget test, and names starting with "qt_" are those
        // Qt gives its own helper widgets.
        std::vector<std::string> names;
        for (const QObject *child : parent->children())
            if (child->isWidgetType() && !child->objectName().isEmpty() && !child->objectName().startsWith("qt_"))
                names.push_back(child->objectName().toStdString());
        return names;
    }

    // Has to stay above the window: members are constructed in the order they are declared, before
    // SetUp runs, and Qt aborts if a widget is constructed while there is no QApplication.
    TestApp app;
    FormHost window;
    MainWindowForm form;
};

// The texts of a combo's items in index order, so that one comparison checks their number, wording
// and order together. An empty combo gives an empty list.
QStringList items(const QComboBox *box)
{
    QStringList list;
    for (int i = 0; i < box->count(); ++i)
        list << box->itemText(i);
    return list;
}

TEST_F(Form, WindowMenuAndBars)
{
    EXPECT_EQ(window.objectName(), "MainWindow");
    EXPECT_EQ(window.size(), QSize(1000, 700));
    // The minimum equals the start size, so the operator can enlarge the window but not shrink it
    // below the room the fixed places need.
    EXPECT_EQ(window.minimumSize(), QSize(1000, 700));
    EXPECT_EQ(window.windowTitle(), "gatecam");
    EXPECT_EQ(window.centralWidget(), form.centralWidget);
    // The tab widget is the sole item of the central layout; with both policies Expanding it takes
    // up all the room a larger window gives.
    EXPECT_EQ(form.verticalLayout->count(), 1);
    EXPECT_EQ(form.verticalLayout->itemAt(0)->widget(), form.tabWidget);
    EXPECT_EQ(form.tabWidget->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(form.tabWidget->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    EXPECT_EQ(window.menuBar(), form.menuBar);
    // Asserted, not just expected, because the lines below index the list with 0 to 2.
    ASSERT_EQ(form.menuBar->actions().size(), 3);
    EXPECT_EQ(form.menuBar->actions().at(0), form.menuFile->menuAction());
    EXPECT_EQ(form.menuBar->actions().at(1), form.menuAcquisition->menuAction());
    EXPECT_EQ(form.menuBar->actions().at(2), form.menuHelp->menuAction());
    EXPECT_EQ(form.menuFile->title(), "File");
    EXPECT_EQ(form.menuAcquisition->title(), "Acquisition");
    EXPECT_EQ(form.menuHelp->title(), "Help");
    // Each menu's entries, separators left out, with their keys.
    struct Entry {
        // The action is kept as a pointer, so the test checks that the menu holds the form's own
        // action and not merely one with the same text.
        QAction *action;
        const char *name, *text;
        // Built from a key combination or from a standard key such as QKeySequence::Open, which Qt
        // turns into the running platform's binding, Ctrl+O for instance. Comparing with the
        // standard key keeps the test independent of the platform.
        QKeySequence key;
    };
    // Leaves separators out, so that dividing a menu differently does not shift the indexes
    // compared with the table.
    auto entries = [](const QMenu *menu) {
        std::vector<QAction *> list;
        for (QAction *a : menu->actions())
            if (!a->isSeparator())
                list.push_back(a);
        return list;
    };
    // The order inside the lists matters as well: entry i of a menu is compared with entry i of
    // its list, so moving an action in the form means moving its row here.
    const std::pair<QMenu *, std::vector<Entry>> menus[] = {
        {form.menuFile,
         {{form.actionLoadSettings, "actionLoadSettings", "Load settings…", QKeySequence::Open},
          {form.actionSaveSettings, "actionSaveSettings", "Save settings…", QKeySequence::Save},
          {form.actionOpenScan, "actionOpenScan", "Open scan…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)},
          {form.actionQuit, "actionQuit", "Quit", QKeySequence::Quit}}},
        {form.menuAcquisition,
         {{form.actionPreview, "actionPreview", "Preview", QKeySequence(Qt::Key_F5)},
          {form.actionRecord, "actionRecord", "Record sequence", QKeySequence(Qt::CTRL | Qt::Key_R)},
          {form.actionStop, "actionStop", "Stop", QKeySequence(Qt::CTRL | Qt::Key_Period)}}},
        {form.menuHelp, {{form.actionAbout, "actionAbout", "About gatecam", QKeySequence::HelpContents}}},
    };
    // Declared outside the loop so that it gathers the keys of all three menus: a key used in File
    // and again in Acquisition is caught. insert() reports false in `second` when the text is
    // already there. An action without a key adds the empty text, so two of those would clash as
    // well.
    std::set<QString> keys;
    for (const auto &[menu, expected] : menus) {
        const std::vector<QAction *> actions = entries(menu);
        // A differing count ends the test here, before actions[i] could run past the end of the
        // shorter list.
        ASSERT_EQ(actions.size(), expected.size()) << menu->title().toStdString();
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(actions[i], expected[i].action) << expected[i].name;
            EXPECT_EQ(actions[i]->objectName(), expected[i].name);
            // Read as UTF-8 because of the "…" in some texts, which is not a Latin-1 character.
            EXPECT_EQ(actions[i]->text(), QString::fromUtf8(expected[i].text)) << expected[i].name;
            EXPECT_EQ(actions[i]->shortcut(), expected[i].key) << expected[i].name;
            // No two entries share a key.
            EXPECT_TRUE(keys.insert(actions[i]->shortcut().toString()).second) << expected[i].name;
        }
    }
    // No empty tool bar strip under the menu.
    EXPECT_TRUE(window.findChildren<QToolBar *>().isEmpty());
    EXPECT_EQ(window.statusBar(), form.statusBar);
    EXPECT_EQ(form.statusBar->objectName(), "statusBar");
    // An acquisition's progress and its Stop button sit on the status bar,
    // seen from every tab; both wait for an acquisition.
    EXPECT_EQ(form.acquisitionProgress->objectName(), "acquisitionProgress");
    EXPECT_EQ(form.acquisitionProgress->parentWidget(), form.statusBar);
    // The test does not show the window, so isVisible() would be false for any widget in it.
    // isVisibleTo() asks instead whether the bar would appear if the window were shown, and so is
    // false just when the bar or something between it and the window was hidden on purpose.
    EXPECT_FALSE(form.acquisitionProgress->isVisibleTo(&window));
    EXPECT_EQ(form.stopButton->objectName(), "stopButton");
    EXPECT_EQ(form.stopButton->parentWidget(), form.statusBar);
    EXPECT_EQ(form.stopButton->text(), "Stop");
    // Stop can be seen from the start but not pressed, unlike the progress bar, which is hidden.
    EXPECT_FALSE(form.stopButton->isEnabled());
}

TEST_F(Form, FiveTabsInOrderStartingOnPreview)
{
    // Object name first, then the text on the tab. The two need not agree: "tabShutter" shows
    // "Gating", so code that looks tabs up by name must not use the text.
    const std::pair<const char *, const char *> tabs[] = {
        {"tabPreview", "Preview"}, {"tabShutter", "Gating"}, {"tabReadout", "Readout"},
        {"tabFlim", "FLIM"},       {"tabLog", "Log"},
    };
    // widget(i) gives null past the last tab and would be dereferenced in the loop, so the count
    // is asserted first.
    ASSERT_EQ(form.tabWidget->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(form.tabWidget->widget(i)->objectName(), tabs[i].first) << i;
        EXPECT_EQ(form.tabWidget->tabText(i), tabs[i].second) << i;
    }
    EXPECT_EQ(form.tabWidget->currentIndex(), 0);
}

TEST_F(Form, CombosHoldTheirItemsAndStartOnTheirDefaults)
{
    EXPECT_EQ(items(form.intFreq), QStringList({"20 MHz", "25 MHz", "33 MHz", "40 MHz", "50 MHz", "66 MHz",
                                                "80 MHz", "100 MHz"}));
    // Indexes count from 0: 20, 25, 33, 40, 50 puts 50 MHz at 4. Its period, 1/50 MHz = 20 ns, is
    // the "20" that refPeriod starts with in StartTexts, so the two defaults have to change
    // together.
    EXPECT_EQ(form.intFreq->currentIndex(), 4);
    EXPECT_EQ(form.intFreq->currentText(), "50 MHz");
    EXPECT_EQ(items(form.gateMode),
              QStringList({"Pattern - Define signal pattern over reference period(s)",
                           "Classic - Define on/off times for gating signals"}));
    // Classic is the second item but the default, so the index must be set explicitly; a combo
    // left alone stands on its first item.
    EXPECT_EQ(form.gateMode->currentIndex(), 1);
    EXPECT_EQ(items(form.bitsPerPixel), QStringList({"1", "2", "4", "8", "16"}));
    // Index 3 of 1, 2, 4, 8, 16 is 8 bits. The index is not the number of bits, nor does it count
    // from 1.
    EXPECT_EQ(form.bitsPerPixel->currentIndex(), 3);
    EXPECT_EQ(form.bitsPerPixel->currentText(), "8");
}

TEST_F(Form, RetranslatingRefillsTheCombosInsteadOfAddingToThem)
{
    // SetUp has built the form already, so the items are there when this runs. If it added them
    // without clearing, the counts would be 16, 4 and 10 instead of 8, 2 and 5.
    form.retranslateUi(&window);
    EXPECT_EQ(form.intFreq->count(), 8);
    EXPECT_EQ(form.gateMode->count(), 2);
    EXPECT_EQ(form.bitsPerPixel->count(), 5);
    // The last item is looked at too, so a refill that kept the count but lost the order or an
    // entry at the end would show.
    EXPECT_EQ(form.intFreq->itemText(7), "100 MHz");
}

// One row of the spin box table: object name, both limits (inclusive) and the value right after
// the form is built.
struct SpinCase {
    const char *name;
    int minimum, maximum, value;
};

// A spin box clamps a value to the range it has at that moment, and Qt's default range is 0 to 99.
// A form that set readoutPattern to 2188 before widening its range would therefore start at 99,
// which the value check shows.
TEST_F(Form, SpinBoxRangesAndStartValues)
{
    const SpinCase cases[] = {
        {"repetitions", 1, 200000, 1},     {"gateLength", 0, 200000, 170},   {"rechargeOn", 0, 200000, 0},
        {"rechargeOff", 0, 200000, 10},    {"spadoffOn", 0, 200000, 150},    {"gateOff", 0, 200000, 150},
        {"gateOn", 0, 200000, 10},         {"spadoffOff", 0, 200000, 0},     {"numPeriods", 1, 7, 1},
        {"holdoff", 0, 200000, 0},         {"readoutLatency", 0, 255, 11},   {"readoutPattern", 0, 32767, 2188},
        {"uFrameCount", 1, 1000000, 255},  {"frameCount", 1, 1000000, 1},    {"uFrameDelay", 0, 1000000, 0},
        {"frameDelay", 0, 1000000, 0},     {"coarseStart", 0, 99, 0},        {"finePerCoarse", 0, 512, 60},
        {"stepSize", 1, 10000, 1},         {"totalSteps", 1, 10000, 1},      {"fineShiftPos", -512, 512, 0},
        {"flimFramesPerStep", 1, 1000000, 1},
    };
    // Makes the table work both ways: the loop finds a row without a spin box, and the check after
    // it finds a spin box without a row. A new QSpinBox in the form thus needs a row here. A
    // QDoubleSpinBox is another class and is not asked for.
    std::set<std::string> covered;
    for (const SpinCase &c : cases) {
        auto *box = find<QSpinBox>(c.name);
        ASSERT_NE(box, nullptr) << c.name;
        EXPECT_EQ(box->minimum(), c.minimum) << c.name;
        EXPECT_EQ(box->maximum(), c.maximum) << c.name;
        EXPECT_EQ(box->value(), c.value) << c.name;
        EXPECT_EQ(box->singleStep(), 1) << c.name;
        // With no prefix or suffix the field shows the bare number, so a unit has to be given
        // outside it, by a label or the tool tip.
        EXPECT_TRUE(box->prefix().isEmpty() && box->suffix().isEmpty()) << c.name;
        covered.insert(c.name);
    }
    // No spin box of the form is left out of the table above.
    for (QSpinBox *box : window.findChildren<QSpinBox *>())
        EXPECT_TRUE(covered.count(box->objectName().toStdString())) << box->objectName().toStdString();
}

TEST_F(Form, ReadoutPatternIsHexadecimalAndFineShiftPositionOnlyShows)
{
    EXPECT_EQ(form.readoutPattern->displayIntegerBase(), 16);
    // The start value 2188 is 8·256 + 8·16 + 12, hence 88c. Lower-casing leaves open which case
    // the box shows its digits in.
    EXPECT_EQ(form.readoutPattern->text().toLower(), "88c");
    EXPECT_EQ(form.readoutPattern->buttonSymbols(), QAbstractSpinBox::NoButtons);
    EXPECT_FALSE(form.readoutPattern->isReadOnly());

    EXPECT_TRUE(form.fineShiftPos->isReadOnly());
    EXPECT_EQ(form.fineShiftPos->buttonSymbols(), QAbstractSpinBox::NoButtons);
    // Read-only stops the operator's typing, not setValue(), so the program can still show a
    // position here. The range still applies: −512 is the lowest value accepted, and 513 is
    // clamped to 512.
    form.fineShiftPos->setValue(-512);
    EXPECT_EQ(form.fineShiftPos->value(), -512);
    form.fineShiftPos->setValue(513);
    EXPECT_EQ(form.fineShiftPos->value(), 512);
    // The others keep their step buttons and show decimal.
    EXPECT_EQ(form.readoutLatency->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
    EXPECT_EQ(form.readoutLatency->displayIntegerBase(), 10);
}

TEST_F(Form, OnlyTheExpertAndDependentControlsStartDisabled)
{
    // The complete list of widgets disabled at the start. A control that gains or loses its
    // initial disabling has to be added or removed here.
    const std::set<std::string> disabled = {"previewButton", "holdoff",  "readoutLatency", "readoutPattern",
                                            "capCal",        "capInc",   "capReset",       "capFalling",
                                            "capDec",        "stripHeader", "padBytes", "stopButton"};
    // Counts the disabled names actually met. Without the comparison after the loop, a name in the
    // set that no widget carries any more would go unnoticed; all 12 have to turn up.
    int seen = 0;
    for (QWidget *widget : window.findChildren<QWidget *>()) {
        const std::string name = widget->objectName().toStdString();
        if (name.empty() || widget->objectName().startsWith("qt_") || widget->parentWidget() == form.patternInput)
            continue;
        // isEnabled() is also false when a parent is disabled, so a disabled group box or tab
        // would show up here through its named children, not just by its own name.
        EXPECT_EQ(widget->isEnabled(), disabled.count(name) == 0) << name;
        seen += disabled.count(name) ? 1 : 0;
    }
    EXPECT_EQ(seen, static_cast<int>(disabled.size()));
}

TEST_F(Form, OnlySpadoffIdleAndAutoHoldoffStartChecked)
{
    // Names are gathered and compared as a set, so an extra checked box fails as surely as a
    // missing one, and the message shows which it is. The order of creation does not matter.
    std::set<std::string> checked;
    for (QCheckBox *box : window.findChildren<QCheckBox *>())
        if (box->isChecked())
            checked.insert(box->objectName().toStdString());
    EXPECT_EQ(checked, (std::set<std::string>{"spadoffIdle", "autoHoldoff"}));

    // These two are push buttons that stay down when pressed, and both start up. The set below
    // checks the reverse, that no other push button outside the pattern editor is checkable.
    for (QPushButton *button : {form.previewButton, form.capFalling}) {
        EXPECT_TRUE(button->isCheckable()) << button->objectName().toStdString();
        EXPECT_FALSE(button->isChecked()) << button->objectName().toStdString();
    }
    std::set<std::string> checkable;
    for (QPushButton *button : window.findChildren<QPushButton *>())
        if (button->isCheckable() && button->parentWidget() != form.patternInput)
            checkable.insert(button->objectName().toStdString());
    EXPECT_EQ(checkable, (std::set<std::string>{"previewButton", "capFalling"}));
}

TEST_F(Form, LineEditsTheOperatorTypesInAreTheOnlyEditableOnes)
{
    // Fields that show derived or measured values are line edits as well, so a new one has to be
    // made read-only or it appears in this set. The skipped "qt_" names are the editors inside
    // spin boxes, which accept typing.
    std::set<std::string> editable;
    for (QLineEdit *edit : window.findChildren<QLineEdit *>()) {
        if (edit->objectName().startsWith("qt_"))
            continue;
        if (!edit->isReadOnly())
            editable.insert(edit->objectName().toStdString());
    }
    EXPECT_EQ(editable, (std::set<std::string>{"folderDisp"}));
    EXPECT_TRUE(form.plainTextEdit->isReadOnly());
    EXPECT_TRUE(form.log->isReadOnly());
    EXPECT_TRUE(form.log->toPlainText().isEmpty());
}

TEST_F(Form, StartTexts)
{
    // The derived texts must agree with the spin boxes' start values, as no slot runs to compute
    // them while the form is built. At 5 ns a step, gateLength 170 gives 850 ns, spadoffOn and
    // gateOff 150 give 750 ns, and rechargeOff and gateOn 10 give 50 ns; one repetition of 850 ns
    // makes the 0.85 µs in totalGateUs. Changing a default there means changing its text here.
    const std::pair<const char *, const char *> edits[] = {
        {"refPeriod", "20"},     {"extFreq", ""},        {"gateLengthNs", "850"}, {"totalGateUs", "0.85"},
        {"spadoffOffNs", "0"},   {"rechargeOnNs", "0"},  {"rechargeOffNs", "50"}, {"gateOffNs", "750"},
        {"spadoffOnNs", "750"},  {"gateOnNs", "50"},     {"estDuty", "82.3"},     {"capState", ""},
        {"uFrameDelayUs", "0"},  {"frameDelayUs", "0"},  {"mbpsDisp", "0"},       {"sizeDisp", "0"},
        {"fpsDisp", "0"},        {"folderDisp", "results"}, {"tdcAvg", ""},       {"totalData", ""},
        {"totalShift", ""},      {"avgDisp", ""},        {"fpgaFwTimestamp", ""}, {"fx3FwTimestamp", ""},
    };
    for (const auto &[name, text] : edits) {
        auto *edit = find<QLineEdit>(name);
        ASSERT_NE(edit, nullptr) << name;
        EXPECT_EQ(edit->text(), QString::fromUtf8(text)) << name;
    }
    // The bandwidth label gives one limit in two units: 400,000,000 / 1,048,576 is about 381
    // MiB/s. The line breaks are part of the texts compared, because these labels are broken by
    // hand.
    const std::pair<const char *, const char *> labels[] = {
        {"contrastLabel", "0 : 255"},
        {"label_37", "\u00b5s"},
        {"label_8", "Selected internal reference should match\nmeasured external reference to lock clocks."},
        {"label_9", "Number of \u00b5frames/frame:"},
        {"bandwidthWarning", "(at most 400 MB/s, 381 MiB/s, inside the camera)"},
        {"label_51", "frames/s"},
        {"label_52", "MiB/s"},
        {"label_53", "MiB"},
        {"label_66", "MiB"},
        {"label_10", "One \u00b5frame is read from the chip in 5.12 \u00b5s.\nThis is the number of \u00b5frames read "
                     "from the chip for one frame transferred to the computer."},
        {"label_63", "Shift:"},
    };
    for (const auto &[name, text] : labels) {
        auto *label = find<QLabel>(name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_EQ(label->text(), QString::fromUtf8(text)) << name;
    }
    EXPECT_EQ(form.voidWarranty->text(), "Void warranty");
    EXPECT_EQ(form.capInc->text(), "Increase delay");
    EXPECT_EQ(form.writeHeader->text(), "Write frame numbers and wait cycles to extra file");
    EXPECT_EQ(form.stripHeader->text(), "Strip frame numbers and wait cycles");
    EXPECT_EQ(form.groupBox_3->title(), "Pattern timing");

    // The FLIM tab's help speaks to an operator: what a scan does, and the
    // button that measures the fine step (no sum for the operator to do, no
    // names of the camera's chips).
    const QString help = form.plainTextEdit->toPlainText();
    // One line break, so the help is two paragraphs.
    EXPECT_EQ(help.count('\n'), 1);
    EXPECT_TRUE(help.startsWith("A FLIM scan records the sample at a series of gate delays"));
    // The wording is taken from the button itself, so renaming the button without adapting the
    // help fails here.
    EXPECT_TRUE(help.contains(form.calibrateFineStep->text())) << help.toStdString();
    for (const char *word : {"divide", "Spartan", "DCM", "PVT", "TDC"})
        EXPECT_FALSE(help.contains(QLatin1String(word))) << word;
}

TEST_F(Form, SlidersRunFrom0To255)
{
    for (QSlider *slider : {form.contrastMin, form.contrastMax}) {
        EXPECT_EQ(slider->orientation(), Qt::Horizontal);
        EXPECT_EQ(slider->minimum(), 0);
        EXPECT_EQ(slider->maximum(), 255);
    }
    // The full span, matching the "0 : 255" that contrastLabel starts with.
    EXPECT_EQ(form.contrastMin->value(), 0);
    EXPECT_EQ(form.contrastMax->value(), 255);
    EXPECT_EQ(form.contrastMax->tickPosition(), QSlider::NoTicks);
}

TEST_F(Form, PreviewAndLogTabsAreLaidOutOnGrids)
{
    // Where a widget sits in a grid, as {row, column, rowSpan, columnSpan}. As a vector the four
    // numbers are compared at once and printed together when they differ.
    auto cell = [](QGridLayout *grid, QWidget *widget) {
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(grid->indexOf(widget), &row, &column, &rowSpan, &columnSpan);
        return std::vector<int>{row, column, rowSpan, columnSpan};
    };
    using Cell = std::vector<int>;
    EXPECT_EQ(cell(form.gridLayout, form.previewButton), (Cell{0, 0, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout, form.saveButton), (Cell{0, 1, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout, form.label_7), (Cell{0, 3, 1, 3}));
    // The view spans all six columns, 0 to 5, under the buttons and over the contrast controls.
    // Adding a column to the bottom row would mean widening this span too.
    EXPECT_EQ(cell(form.gridLayout, form.liveView), (Cell{1, 0, 1, 6}));
    // The mean shown has a label of its own, before it.
    EXPECT_EQ(cell(form.gridLayout, form.avgLabel), (Cell{2, 0, 1, 1}));
    // A label's buddy gets the focus when the label's mnemonic is used, and ties the two together
    // beyond their neighbouring cells.
    EXPECT_EQ(form.avgLabel->buddy(), form.avgDisp);
    EXPECT_EQ(cell(form.gridLayout, form.avgDisp), (Cell{2, 1, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout, form.label_6), (Cell{2, 2, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout, form.contrastMin), (Cell{2, 3, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout, form.contrastLabel), (Cell{2, 4, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout, form.contrastMax), (Cell{2, 5, 1, 1}));
    EXPECT_EQ(form.liveView->minimumSize(), QSize(512, 128));
    EXPECT_EQ(form.liveView->parentWidget(), form.tabPreview);

    EXPECT_EQ(cell(form.gridLayout_2, form.label_31), (Cell{0, 0, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout_2, form.fpgaFwTimestamp), (Cell{0, 1, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout_2, form.label_35), (Cell{0, 2, 1, 1}));
    EXPECT_EQ(cell(form.gridLayout_2, form.fx3FwTimestamp), (Cell{0, 3, 1, 1}));
    // The log spans the four columns that the two firmware labels and their fields take up above
    // it.
    EXPECT_EQ(cell(form.gridLayout_2, form.log), (Cell{1, 0, 1, 4}));
}

TEST_F(Form, GatingTabStacksFourGroupsWithThePatternEditorBelowItsFrame)
{
    ASSERT_EQ(form.verticalLayout_2->count(), 4);
    EXPECT_EQ(form.verticalLayout_2->itemAt(0)->widget(), form.groupBox);
    EXPECT_EQ(form.verticalLayout_2->itemAt(1)->widget(), form.groupBox_2);
    EXPECT_EQ(form.verticalLayout_2->itemAt(2)->widget(), form.groupBox_3);
    EXPECT_EQ(form.verticalLayout_2->itemAt(3)->widget(), form.groupBox_4);
    // With a Fixed vertical policy these three groups do not grow with the window. groupBox_3,
    // checked after the loop, is the one of the four left free to, so the pattern editor gets the
    // spare height.
    const std::pair<QGroupBox *, int> fixedHeights[] = {{form.groupBox, 160}, {form.groupBox_2, 110},
                                                        {form.groupBox_4, 90}};
    for (const auto &[box, height] : fixedHeights) {
        EXPECT_EQ(box->sizePolicy().verticalPolicy(), QSizePolicy::Fixed) << box->objectName().toStdString();
        EXPECT_EQ(box->minimumHeight(), height) << box->objectName().toStdString();
    }
    EXPECT_NE(form.groupBox_3->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    ASSERT_EQ(form.verticalLayout_4->count(), 2);
    EXPECT_EQ(form.verticalLayout_4->itemAt(0)->widget(), form.frame);
    EXPECT_EQ(form.verticalLayout_4->itemAt(1)->widget(), form.patternInput);
    EXPECT_EQ(form.patternInput->parentWidget(), form.groupBox_3);
    EXPECT_EQ(form.patternInput->minimumSize(), QSize(560, 30));
    // The editor starts without segments; building the form alone puts no pattern in it.
    EXPECT_EQ(form.patternInput->segmentCount(), 0);
    EXPECT_EQ(form.frame->minimumHeight(), 52);
    EXPECT_EQ(form.frame->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(form.numPeriods->parentWidget(), form.frame);
}

// Qt puts widgets into the tab-key order as they are constructed, so moving a construction line in
// setupUi changes how the operator steps through the fields. Labels are listed too, which fixes
// the whole sequence and not just that of the fields.
TEST_F(Form, WidgetsAreCreatedInTheirFocusOrder)
{
    using Names = std::vector<std::string>;
    EXPECT_EQ(childNames(form.groupBox_2),
              (Names{"label_13", "spadoffOffNs", "label_14", "label_15", "rechargeOn", "rechargeOnNs", "label_16",
                     "rechargeOffNs", "rechargeOff", "label_17", "gateOffNs", "spadoffOn", "spadoffOnNs", "label_18",
                     "label_19", "label_20", "label_21", "gateOff", "label_22", "label_23", "gateOnNs", "gateOn",
                     "label_24", "label_25", "estDuty", "label_30", "spadoffOff"}));
    EXPECT_EQ(childNames(form.groupBox_4),
              (Names{"spadoffIdle", "rechargeIdle", "gateIdle", "holdoff", "label_29", "capState", "capCal",
                     "capInc", "capReset", "capFalling", "capDec", "label_32", "readoutLatency", "label_33",
                     "label_34", "voidWarranty", "readoutPattern", "autoHoldoff"}));
    // Direct children only, so flimPlanBox stands here as a single name and its contents are
    // compared separately below.
    EXPECT_EQ(childNames(form.tabFlim),
              (Names{"tdcAvg", "fineShiftDec", "fineShiftInc", "coarseStart", "label_56", "label_57",
                     "finePerCoarse", "label_60", "plainTextEdit", "fineShiftReset", "label_61", "stepSize",
                     "totalSteps", "label_62", "label_63", "label_64", "fineShiftResetPos", "fineShiftPos",
                     "label_65", "totalData", "label_66", "totalShift", "label_67", "label_68", "doFLIM",
                     "flimPlanBox"}));
    EXPECT_EQ(childNames(form.flimPlanBox),
              (Names{"labelFlimFrom", "flimStartNs", "labelFlimTo", "flimEndNs", "labelFlimNs", "flimOnePeriod",
                     "labelFlimStep", "flimStepPs", "labelFlimPs", "labelFlimFrames", "flimFramesPerStep",
                     "flimPlanText", "flimPlanFix", "calibrateFineStep", "fineStepMeasured",
                     "flimCalibrationState", "calibrateFlim"}));
    EXPECT_EQ(childNames(form.tabReadout), (Names{"groupBox_5", "frame_2", "groupBox_6"}));
    EXPECT_EQ(childNames(form.groupBox_6),
              (Names{"folderDisp", "label_49", "folderButton", "writeSequence", "stripHeader", "writeHeader",
                     "writeSettings", "recordButton", "loadSettingsButton", "padBytes", "writeOmeTiff"}));
}

TEST_F(Form, EachLabelStaysBesideTheControlItNames)
{
    // Built again with a common Linux desktop font, DejaVu Sans at 13 pixels
    // (10 pt at 96 dpi), much wider than the compact fonts the places were
    // drawn for.
    FormHost host;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    // Set before setupUi, so the widgets take over the font as they are created and anything the
    // form measures while building is measured with it.
    host.setFont(font);
    MainWindowForm built;
    built.setupUi(&host);
    // Hides the fixture's find(), which would search the other window, the one built with the
    // default font.
    auto find = [&host](const char *name) { return host.findChild<QWidget *>(QString::fromLatin1(name)); };

    // Label, then the control it names to its right on the same line.
    const std::pair<const char *, const char *> pairs[] = {
        {"label", "intFreq"},        {"label_4", "extFreq"},       {"label_2", "refPeriod"},
        {"label_28", "gateLength"},  {"label_26", "repetitions"},  {"label_36", "totalGateUs"},
        {"label_30", "spadoffOff"},  {"label_14", "rechargeOn"},   {"label_17", "rechargeOff"},
        {"label_18", "gateOn"},      {"label_22", "gateOff"},      {"label_19", "spadoffOn"},
        {"label_25", "estDuty"},     {"label_12", "numPeriods"},   {"label_33", "readoutLatency"},
        {"label_34", "readoutPattern"}, {"label_9", "uFrameCount"}, {"label_38", "frameCount"},
        {"label_40", "bitsPerPixel"}, {"label_42", "uFrameDelay"}, {"label_44", "frameDelay"},
        {"label_55", "fpsDisp"},     {"label_50", "mbpsDisp"},     {"label_54", "sizeDisp"},
        {"label_49", "folderDisp"},  {"label_56", "coarseStart"},  {"label_60", "finePerCoarse"},
        {"label_61", "stepSize"},    {"label_62", "totalSteps"},   {"label_65", "totalData"},
        {"label_67", "totalShift"},  {"label_64", "fineShiftPos"}, {"label_57", "tdcAvg"},
    };
    for (const auto &[labelName, controlName] : pairs) {
        QWidget *label = find(labelName);
        QWidget *control = find(controlName);
        ASSERT_TRUE(label && control) << labelName;
        // geometry() is relative to the parent, so the two rectangles can be compared only if the
        // parent is the same.
        EXPECT_EQ(label->parentWidget(), control->parentWidget()) << labelName;
        // QRect::right() and bottom() are the last pixel inside, not the first one past it: a
        // label at x = 10 with a width of 50 has right() = 59.
        const QRect l = label->geometry();
        const QRect c = control->geometry();
        // Not cut off, not covered, and on the control's line.
        EXPECT_GE(l.width(), label->sizeHint().width()) << labelName;
        EXPECT_LE(l.right(), c.left()) << labelName;
        // Being on one line means that the vertical extents overlap, not that the tops agree,
        // since a label is often lower than its field. A label from 12 to 28 and a field from 10
        // to 33 are on one line.
        EXPECT_TRUE(l.top() < c.bottom() && c.top() < l.bottom()) << labelName;
        // Nothing else stands between them.
        for (QObject *other : label->parentWidget()->children()) {
            auto *between = qobject_cast<QWidget *>(other);
            if (!between || between == label || between == control)
                continue;
            // A widget splits the pair if it is on the label's line and its left edge lies
            // strictly between the left edges of label and control. A unit label after the control
            // starts further right and does not count, nor does a field that ends before the label
            // begins.
            const QRect b = between->geometry();
            const bool onTheLine = l.top() < b.bottom() && b.top() < l.bottom();
            EXPECT_FALSE(onTheLine && b.left() > l.left() && b.left() < c.left())
                << labelName << " and " << controlName << " are split by " << between->objectName().toStdString();
        }
    }
}

TEST_F(Form, BuildingCallsNoSlotAndConnectsThemByNameLast)
{
    // Items and indexes were set before connect-by-name: nothing was called.
    EXPECT_EQ(window.intFreqChanges, 0);
    // Adding the first item to a combo, or the first tab to a tab widget, already changes the
    // current index and emits the signal. Connecting before the form was filled would therefore
    // leave these counters above 0.
    EXPECT_EQ(window.tabChanges, 0);
    // Has to differ from the start index 4, because setting the current index again emits nothing.
    // A count of exactly 1 shows that the slot is connected, and connected once.
    form.intFreq->setCurrentIndex(5);
    EXPECT_EQ(window.intFreqChanges, 1);
    // Index 3 is the FLIM tab; lastTab shows that the new index is what reaches the slot.
    form.tabWidget->setCurrentIndex(3);
    EXPECT_EQ(window.tabChanges, 1);
    EXPECT_EQ(window.lastTab, 3);
}

} // namespace

#include "form_test.moc"

namespace {

// Every field of the Gating, Readout and FLIM tabs says in its tool tip what
// it means; those that count cycles say the cycle's time, and those with a
// derived time beside them say where it is.
TEST_F(Form, EveryFieldOfTheSettingsTabsHasAToolTip)
{
    // Counted so that the loop cannot pass by finding nothing to check, for instance if the tabs
    // were empty or the filter skipped too much.
    int fields = 0;
    for (QWidget *tab : {form.tabShutter, form.tabReadout, form.tabFlim})
        for (QWidget *w : tab->findChildren<QWidget *>()) {
            // QAbstractButton takes in push buttons and check boxes alike, and QAbstractSpinBox
            // both whole-number and decimal boxes, so a new field of these kinds needs a tip
            // without any change here.
            const bool field = qobject_cast<QAbstractSpinBox *>(w) || qobject_cast<QComboBox *>(w) ||
                               qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w) ||
                               qobject_cast<QPlainTextEdit *>(w);
            // The spin boxes' own line edits are parts of them.
            if (!field || w->objectName().startsWith("qt_") || qobject_cast<QAbstractSpinBox *>(w->parentWidget()))
                continue;
            ++fields;
            // Trimmed first, so a tip of blanks alone counts as missing.
            EXPECT_FALSE(w->toolTip().trimmed().isEmpty())
                << tab->objectName().toStdString() << ": " << w->objectName().toStdString();
        }
    // 168 is the editor's 3 rows times 56 columns, one toggle for each cell; more than 60 other
    // fields have to be found besides.
    EXPECT_GT(fields, 60 + 168); // the form's fields and the pattern editor's toggles

    // What the tips of the counting fields must say.
    const std::pair<const char *, std::vector<const char *>> tips[] = {
        {"gateLength", {"gate steps of 5 ns", "beside it in ns"}},
        {"gateLengthNs", {"5 ns"}},
        {"spadoffOff", {"gate steps of 5 ns", "beside it in ns"}},
        {"spadoffOn", {"gate steps of 5 ns", "beside it in ns"}},
        {"rechargeOn", {"gate steps of 5 ns"}},
        {"rechargeOff", {"gate steps of 5 ns"}},
        {"gateOn", {"gate steps of 5 ns"}},
        {"gateOff", {"gate steps of 5 ns"}},
        {"holdoff", {"5 ns"}},
        {"repetitions", {"Total length", "\u00b5s"}},
        {"numPeriods", {"1.25 ns", "5 ns"}},
        {"readoutLatency", {"10 ns"}},
        {"uFrameCount", {"5.12 \u00b5s"}},
        {"uFrameDelay", {"ticks of 10 ns", "beside it in \u00b5s"}},
        {"frameDelay", {"ticks of 10 ns", "beside it in \u00b5s"}},
        {"resetBeforeFrame", {"5.12 \u00b5s"}},
        {"mbpsDisp", {"MiB/s"}},
        {"sizeDisp", {"MiB"}},
        {"totalData", {"MiB"}},
        {"coarseStart", {"1.25 ns"}},
        {"finePerCoarse", {"1.25 ns"}},
        {"stepSize", {"1.25 ns"}},
        {"intFreq", {"MHz"}},
        {"refPeriod", {"ns"}},
        {"totalShift", {"ns"}},
        {"flimStepPs", {"ps"}},
    };
    for (const auto &[name, words] : tips) {
        // Looked up as a plain QWidget because the table mixes spin boxes, line edits, combos and
        // buttons; toolTip() belongs to QWidget.
        auto *w = find<QWidget>(name);
        ASSERT_NE(w, nullptr) << name;
        for (const char *word : words)
            EXPECT_TRUE(w->toolTip().contains(QString::fromUtf8(word)))
                << name << ": \"" << w->toolTip().toStdString() << "\" lacks \"" << word << "\"";
    }
}

// The pattern editor's rows and every 8th column are labelled, the columns
// with the time they start at.
TEST_F(Form, ThePatternEditorNamesItsRowsAndColumns)
{
    // Collected in row order, so the comparison also fixes which row index stands for which
    // signal: 0 spadoff, 1 recharge, 2 gate.
    QStringList rows;
    for (int r = 0; r < PatternInput::rows; ++r) {
        auto *label = form.patternInput->findChild<QLabel *>(QStringLiteral("patternRow%1").arg(r));
        ASSERT_NE(label, nullptr) << r;
        rows << label->text();
    }
    EXPECT_EQ(rows, QStringList({"spadoff", "recharge", "gate"}));
    QStringList heads;
    // A column lasts 1.25 ns, so 8 columns make the 10 ns between headings. Columns 0, 8, 16 and
    // so on to 48 give the seven texts expected; the whole width is 56 · 1.25 = 70 ns.
    for (int c = 0; c < 56; c += PatternInput::headedEvery) {
        auto *label = form.patternInput->findChild<QLabel *>(QStringLiteral("patternColumn%1").arg(c));
        ASSERT_NE(label, nullptr) << c;
        heads << label->text();
    }
    EXPECT_EQ(heads, QStringList({"0 ns", "10 ns", "20 ns", "30 ns", "40 ns", "50 ns", "60 ns"}));
    // Columns count from 0: column 9 starts at 9 · 1.25 = 11.25 ns and ends where column 10
    // starts, at 12.5 ns.
    EXPECT_EQ(form.patternInput->button(PatternInput::Gate, 9)->toolTip(), "gate, column 9: 11.25 ns to 12.5 ns");
}

} // namespace
