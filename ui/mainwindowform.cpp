/*
 * Builds the main window's widgets in code and gives them their names, places, ranges, starting
 * values and texts. setupUi creates the actions, the five tab pages, the menus and the status bar,
 * then has retranslateUi write the texts, fits the labels to them, picks the combo box entries and
 * last connects the window's slots by object name. That order matters, because label sizes and
 * combo indexes depend on the texts, and the slots are found through the names. The small
 * templates and helpers ahead of setupUi make one named widget at a time. What is set here is a
 * starting state: MainWindow later changes limits, enabled states and figures through the same
 * pointers.
 */
#include "mainwindowform.h"

#include "liveview.h"
#include "patterninput.h"
#include "recordingrequest.h"
#include "screenfit.h"
#include "settings.h"
#include "timefacts.h"
#include "windowtext.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QKeySequence>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Makes a widget under a parent, which then owns and deletes it, and gives it its object name. The
// name is more than a label: connectSlotsByName at the end of setupUi matches it against slots
// such as on_loadSettingsButton_clicked.
template <class W>
W *create(QWidget *parent, const char *name)
{
    // A null parent is allowed and used for the tab pages, which get their owner when addTab takes
    // them in.
    W *widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Adds a fixed rectangle, in the parent's coordinates, to what create does. It suits parents
// without a layout: there nothing moves the widget when the parent is resized, while a layout
// would override the rectangle.
template <class W>
W *placed(QWidget *parent, const char *name, int x, int y, int width, int height)
{
    W *widget = create<W>(parent, name);
    widget->setGeometry(QRect(x, y, width, height));
    return widget;
}

// The label has no text yet; retranslateUi supplies it, and fitTexts then enlarges the rectangle
// given here if the text needs more room.
QLabel *makeLabel(QWidget *parent, const char *name, int x, int y, int width, int height)
{
    return placed<QLabel>(parent, name, x, y, width, height);
}

// Makes a placed spin box whose range is set before its value. A new QSpinBox runs from 0 to 99
// and setValue clips to the range in force, so 850 written first would end up as 99. A value
// outside the limits passed in is clipped to them without a message.
QSpinBox *spinBox(QWidget *parent, const char *name, int minimum, int maximum, int value, int x, int y,
                  int width, int height)
{
    QSpinBox *box = placed<QSpinBox>(parent, name, x, y, width, height);
    box->setMinimum(minimum);
    box->setMaximum(maximum);
    box->setValue(value);
    return box;
}

// A line edit that only the program writes.
QLineEdit *display(QWidget *parent, const char *name, int x, int y, int width, int height)
{
    // Read-only stops typing but not setText, and the user can still select and copy the figure.
    QLineEdit *edit = placed<QLineEdit>(parent, name, x, y, width, height);
    edit->setReadOnly(true);
    return edit;
}

// Lets a layout stretch a widget sideways but not in height. The height then comes from the size
// hint or the widget's minimum height, whichever is greater. The height-for-width flag is copied
// over because a new policy would drop it.
QSizePolicy fixedHeightPolicy(QWidget *widget)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    return policy;
}

// The places above suit compact desktop fonts. With a wider font a label or
// check box grows to fit its text, about its own centre line, rather than
// cutting the text off.
void fitTexts(const QWidget *container)
{
    // Looks at direct children only, so a container nested in another needs a call of its own, as
    // flimPlanBox inside tabFlim gets.
    for (QObject *child : container->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        // A child that is no widget, such as a layout, casts to null in the line above;
        // qobject_cast accepts null, so both tests fail and the child is skipped before it is
        // used.
        if (!qobject_cast<QLabel *>(widget) && !qobject_cast<QCheckBox *>(widget))
            continue;
        // The larger of the placed size and the size hint is taken for each direction, so a text
        // shorter than its place does not shrink the widget.
        const QRect place = widget->geometry();
        const QSize needed = widget->sizeHint();
        const int width = std::max(place.width(), needed.width());
        const int height = std::max(place.height(), needed.height());
        // The left edge stays and extra width goes to the right, while extra height is split above
        // and below. A label at y = 30, 13 high, that needs 17 moves up by (17 - 13) / 2 = 2 and
        // covers 28 to 45, so its centre stays at 36.5 beside its field. An odd difference is
        // rounded down by the integer division.
        widget->setGeometry(place.x(), place.y() - (height - place.height()) / 2, width, height);
    }
}

} // namespace

// Builds the whole form into the given window, which owns the widgets through their parents; the
// members are plain pointers into that tree. It is meant to run once per window, since a second
// run would create a second set and point the members at it. Code that uses a member must run
// after this call.
void MainWindowForm::setupUi(QMainWindow *MainWindow)
{
    // The values every setting widget starts with: the program's defaults.
    const settings::Settings defaults;
    // A name the caller has already given the window is kept.
    if (MainWindow->objectName().isEmpty())
        MainWindow->setObjectName(QString::fromLatin1("MainWindow"));
    // Start size and minimum are the same. The placed boxes reach x = 10 + 961 = 971 on their
    // page, and the layout's margins of 11 on both sides leave the tab widget 1000 - 22 = 978, so
    // there is little width to spare.
    MainWindow->resize(1000, 700);
    MainWindow->setMinimumSize(QSize(1000, 700));

    // The actions belong to the window and are named like the widgets, so slots such as
    // on_actionSaveSettings_triggered are connected by name too.
    actionQuit = new QAction(MainWindow);
    actionQuit->setObjectName(QString::fromLatin1("actionQuit"));
    actionOpenScan = new QAction(MainWindow);
    actionOpenScan->setObjectName(QString::fromLatin1("actionOpenScan"));
    // Holds the addresses of the member pointers, not their values: the loop below writes each new
    // action into its member through them. The members hold nothing usable before that, so the
    // shortcuts must be set after the loop.
    const std::pair<QAction **, const char *> actions[] = {
        {&actionSaveSettings, "actionSaveSettings"}, {&actionLoadSettings, "actionLoadSettings"},
        {&actionPreview, "actionPreview"},           {&actionRecord, "actionRecord"},
        {&actionStop, "actionStop"},                 {&actionAbout, "actionAbout"}};
    for (const auto &[action, name] : actions) {
        *action = new QAction(MainWindow);
        (*action)->setObjectName(QString::fromLatin1(name));
    }
    // Quit, Save, Open and HelpContents are standard keys that Qt maps to the platform's own
    // habit; the other shortcuts are spelled out and are the same on each platform.
    actionQuit->setShortcut(QKeySequence::Quit);
    actionSaveSettings->setShortcut(QKeySequence::Save);
    actionLoadSettings->setShortcut(QKeySequence::Open);
    actionOpenScan->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    actionPreview->setShortcut(QKeySequence(Qt::Key_F5));
    // Checkable because it mirrors previewButton. Its changed signal also matters elsewhere:
    // setUpLiveLifetime listens to it to learn when the Lifetime button may be enabled. It starts
    // disabled, like the button, until the camera is there.
    actionPreview->setCheckable(true);
    actionPreview->setEnabled(false);
    actionRecord->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    actionStop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    actionStop->setEnabled(false);
    actionAbout->setShortcut(QKeySequence::HelpContents);

    centralWidget = create<QWidget>(MainWindow, "centralWidget");
    centralWidget->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
    verticalLayout = new QVBoxLayout(centralWidget);
    verticalLayout->setSpacing(6);
    verticalLayout->setContentsMargins(11, 11, 11, 11);
    verticalLayout->setObjectName(QString::fromLatin1("verticalLayout"));
    // The pages are added below in the order of their indexes, 0 to 4. That index is saved with
    // the settings as window.tab and restored by readSettings, so a page inserted between them
    // would make older settings files open a different tab.
    tabWidget = create<QTabWidget>(centralWidget, "tabWidget");
    tabWidget->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding));

    // ---- Tab 0: Preview ----------------------------------------------------
    tabPreview = create<QWidget>(nullptr, "tabPreview");
    // Three rows and six columns: row 0 has the buttons and the headline, row 1 the picture across
    // the full width, row 2 the mean and the contrast controls. A widget added to the page should
    // fit this grid, or the column span of liveView has to grow with it.
    gridLayout = new QGridLayout(tabPreview);
    gridLayout->setSpacing(6);
    gridLayout->setContentsMargins(11, 11, 11, 11);
    gridLayout->setObjectName(QString::fromLatin1("gridLayout"));

    previewButton = create<QPushButton>(tabPreview, "previewButton");
    // Disabled until the window enables it. Its checked state is also how the window knows that
    // the preview is on: liveLifetimeToggled reads it to decide whether the preview resumes
    // afterwards.
    previewButton->setEnabled(false);
    previewButton->setCheckable(true);
    gridLayout->addWidget(previewButton, 0, 0, 1, 1);

    contrastMin = create<QSlider>(tabPreview, "contrastMin");
    // The two contrast sliders cover the 256 levels of an 8-bit preview pixel. This one keeps Qt's
    // starting value of 0 and contrastMax is set to 255, so the preview opens with the full range,
    // as the starting text "0 : 255" says.
    contrastMin->setMaximum(255);
    contrastMin->setOrientation(Qt::Horizontal);
    gridLayout->addWidget(contrastMin, 2, 3, 1, 1);

    label_7 = create<QLabel>(tabPreview, "label_7");
    gridLayout->addWidget(label_7, 0, 3, 1, 3);

    contrastLabel = create<QLabel>(tabPreview, "contrastLabel");
    gridLayout->addWidget(contrastLabel, 2, 4, 1, 1);

    saveButton = create<QPushButton>(tabPreview, "saveButton");
    gridLayout->addWidget(saveButton, 0, 1, 1, 1);

    label_6 = create<QLabel>(tabPreview, "label_6");
    gridLayout->addWidget(label_6, 2, 2, 1, 1);

    contrastMax = create<QSlider>(tabPreview, "contrastMax");
    contrastMax->setMaximum(255);
    contrastMax->setValue(255);
    contrastMax->setOrientation(Qt::Horizontal);
    contrastMax->setTickPosition(QSlider::NoTicks);
    gridLayout->addWidget(contrastMax, 2, 5, 1, 1);

    // Built without display(), because the grid and not a rectangle places it; the read-only flag
    // is therefore set by hand.
    avgDisp = create<QLineEdit>(tabPreview, "avgDisp");
    avgDisp->setSizePolicy(fixedHeightPolicy(avgDisp));
    avgDisp->setReadOnly(true);
    gridLayout->addWidget(avgDisp, 2, 1, 1, 1);
    avgLabel = create<QLabel>(tabPreview, "avgLabel");
    avgLabel->setBuddy(avgDisp);
    gridLayout->addWidget(avgLabel, 2, 0, 1, 1, Qt::AlignRight | Qt::AlignVCenter);

    liveView = create<LiveView>(tabPreview, "liveView");
    // The minimum keeps the layout from giving the picture fewer pixels than one frame is wide and
    // high.
    liveView->setMinimumSize(QSize(LiveView::frameWidth, LiveView::frameHeight));
    gridLayout->addWidget(liveView, 1, 0, 1, 6);

    // addTab takes over the page, which was made without a parent. The title stays empty until
    // retranslateUi sets it through indexOf, and this holds for the other pages too.
    tabWidget->addTab(tabPreview, QString());

    // ---- Tab 1: Gating -----------------------------------------------------
    tabShutter = create<QWidget>(nullptr, "tabShutter");
    // The page stacks four boxes. Three have a fixed height, so spare height goes to groupBox_3
    // with the pattern editor.
    verticalLayout_2 = new QVBoxLayout(tabShutter);
    verticalLayout_2->setSpacing(6);
    verticalLayout_2->setContentsMargins(11, 11, 11, 11);
    verticalLayout_2->setObjectName(QString::fromLatin1("verticalLayout_2"));

    groupBox = create<QGroupBox>(tabShutter, "groupBox");
    groupBox->setSizePolicy(fixedHeightPolicy(groupBox));
    // Children placed by coordinates do not count in a box's size hint, so the minimum height is
    // what makes room for them. The lowest field here ends at 120 + 25 = 145, inside the 160; a
    // further row would need a larger minimum.
    groupBox->setMinimumSize(QSize(0, 160));
    // Empty for now: the entries come in retranslateUi, and the default index can be chosen only
    // after that.
    intFreq = placed<QComboBox>(groupBox, "intFreq", 210, 20, 71, 22);
    label = makeLabel(groupBox, "label", 10, 30, 166, 13);
    label_2 = makeLabel(groupBox, "label_2", 590, 60, 101, 13);
    refPeriod = display(groupBox, "refPeriod", 712, 50, 71, 25);
    label_3 = makeLabel(groupBox, "label_3", 790, 60, 14, 13);
    label_4 = makeLabel(groupBox, "label_4", 10, 60, 166, 13);
    extFreq = display(groupBox, "extFreq", 210, 50, 71, 25);
    label_5 = makeLabel(groupBox, "label_5", 290, 60, 22, 13);
    useExt = placed<QCheckBox>(groupBox, "useExt", 590, 20, 160, 20);
    label_11 = makeLabel(groupBox, "label_11", 10, 100, 34, 13);
    gateMode = placed<QComboBox>(groupBox, "gateMode", 60, 90, 340, 22);
    rolling = placed<QCheckBox>(groupBox, "rolling", 460, 90, 283, 20);
    label_26 = makeLabel(groupBox, "label_26", 460, 130, 67, 13);
    // The limits here and on gateLength are starting ones. MainWindow::updateDerived replaces them
    // with limits derived from the other settings, with the signals of both boxes blocked so that
    // a half-updated form triggers nothing.
    repetitions = spinBox(groupBox, "repetitions", 1, 200000, defaults.repetitions, 540, 120, 101, 23);
    label_27 = makeLabel(groupBox, "label_27", 320, 130, 14, 13);
    gateLengthNs = display(groupBox, "gateLengthNs", 242, 120, 71, 25);
    gateLength = spinBox(groupBox, "gateLength", 0, 200000, defaults.gateLength, 130, 120, 101, 23);
    label_28 = makeLabel(groupBox, "label_28", 10, 130, 99, 13);
    label_8 = makeLabel(groupBox, "label_8", 295, 20, 278, 26);
    totalGateUs = display(groupBox, "totalGateUs", 745, 120, 71, 25);
    label_36 = makeLabel(groupBox, "label_36", 660, 130, 71, 13);
    label_37 = makeLabel(groupBox, "label_37", 825, 130, 14, 13);
    verticalLayout_2->addWidget(groupBox);

    // Enabled in Classic mode, while groupBox_3 is enabled otherwise; updateDerived switches the
    // two whenever it has derived figures.
    groupBox_2 = create<QGroupBox>(tabShutter, "groupBox_2");
    groupBox_2->setSizePolicy(fixedHeightPolicy(groupBox_2));
    groupBox_2->setMinimumSize(QSize(0, 110));
    // Read down the left column, then down the right, the six times follow one sequence: spadoff
    // off, recharge on, recharge off, gate on, gate off, spadoff on. The starting texts show it as
    // 0, 0, 50, 50, 750 and 750 ns. A spin box holds each setting, and the read-only field next to
    // it shows the same time in ns, written by updateDerived.
    label_13 = makeLabel(groupBox_2, "label_13", 280, 30, 14, 13);
    spadoffOffNs = display(groupBox_2, "spadoffOffNs", 202, 20, 71, 25);
    label_14 = makeLabel(groupBox_2, "label_14", 0, 60, 75, 13);
    label_15 = makeLabel(groupBox_2, "label_15", 280, 60, 14, 13);
    rechargeOn = spinBox(groupBox_2, "rechargeOn", 0, 200000, defaults.rechargeOn, 90, 50, 101, 23);
    rechargeOnNs = display(groupBox_2, "rechargeOnNs", 202, 50, 71, 25);
    label_16 = makeLabel(groupBox_2, "label_16", 280, 90, 14, 13);
    rechargeOffNs = display(groupBox_2, "rechargeOffNs", 202, 80, 71, 25);
    rechargeOff = spinBox(groupBox_2, "rechargeOff", 0, 200000, defaults.rechargeOff, 90, 80, 101, 23);
    label_17 = makeLabel(groupBox_2, "label_17", 0, 90, 76, 13);
    gateOffNs = display(groupBox_2, "gateOffNs", 510, 50, 71, 25);
    spadoffOn = spinBox(groupBox_2, "spadoffOn", 0, 200000, defaults.spadoffOn, 398, 80, 101, 23);
    spadoffOnNs = display(groupBox_2, "spadoffOnNs", 510, 80, 71, 25);
    label_18 = makeLabel(groupBox_2, "label_18", 318, 30, 49, 13);
    label_19 = makeLabel(groupBox_2, "label_19", 318, 90, 66, 13);
    label_20 = makeLabel(groupBox_2, "label_20", 588, 60, 14, 13);
    label_21 = makeLabel(groupBox_2, "label_21", 588, 30, 14, 13);
    gateOff = spinBox(groupBox_2, "gateOff", 0, 200000, defaults.gateOff, 398, 50, 101, 23);
    label_22 = makeLabel(groupBox_2, "label_22", 318, 60, 50, 13);
    label_23 = makeLabel(groupBox_2, "label_23", 588, 90, 14, 13);
    gateOnNs = display(groupBox_2, "gateOnNs", 510, 20, 71, 25);
    gateOn = spinBox(groupBox_2, "gateOn", 0, 200000, defaults.gateOn, 398, 20, 101, 23);
    label_24 = makeLabel(groupBox_2, "label_24", 785, 90, 14, 13);
    label_25 = makeLabel(groupBox_2, "label_25", 640, 90, 54, 13);
    // updateDerived writes this field only when it has a duty to show; otherwise the previous text
    // stays.
    estDuty = display(groupBox_2, "estDuty", 705, 80, 71, 25);
    label_30 = makeLabel(groupBox_2, "label_30", 0, 30, 67, 13);
    spadoffOff = spinBox(groupBox_2, "spadoffOff", 0, 200000, defaults.spadoffOff, 90, 20, 101, 23);
    verticalLayout_2->addWidget(groupBox_2);

    groupBox_3 = create<QGroupBox>(tabShutter, "groupBox_3");
    // Unlike the other boxes on this page, this one has a layout, so the editor grows with the
    // window. The placed row with the number of periods sits in a frame of its own with a minimum
    // height of 52, since a layout would ignore its coordinates.
    verticalLayout_4 = new QVBoxLayout(groupBox_3);
    verticalLayout_4->setSpacing(6);
    verticalLayout_4->setContentsMargins(11, 11, 11, 11);
    verticalLayout_4->setObjectName(QString::fromLatin1("verticalLayout_4"));
    frame = create<QFrame>(groupBox_3, "frame");
    frame->setSizePolicy(fixedHeightPolicy(frame));
    frame->setMinimumSize(QSize(0, 52));
    frame->setFrameShape(QFrame::NoFrame);
    frame->setFrameShadow(QFrame::Plain);
    label_12 = makeLabel(frame, "label_12", 10, 20, 111, 13);
    // The upper limit of 7 is replaced by updateDerived, which also hands the resulting number of
    // segments to patternInput, so editor and box change together.
    numPeriods = spinBox(frame, "numPeriods", 1, 7, defaults.numPeriods, 145, 10, 101, 23);
    verticalLayout_4->addWidget(frame);
    patternInput = create<PatternInput>(groupBox_3, "patternInput");
    patternInput->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
    patternInput->setMinimumSize(QSize(560, 30));
    verticalLayout_4->addWidget(patternInput);
    verticalLayout_2->addWidget(groupBox_3);

    groupBox_4 = create<QGroupBox>(tabShutter, "groupBox_4");
    groupBox_4->setSizePolicy(fixedHeightPolicy(groupBox_4));
    groupBox_4->setMinimumSize(QSize(0, 90));
    // This box and autoHoldoff take their first state from the defaults. A check box without such
    // a line starts clear until settings are shown.
    spadoffIdle = placed<QCheckBox>(groupBox_4, "spadoffIdle", 10, 20, 97, 20);
    spadoffIdle->setChecked(defaults.spadoffIdle);
    rechargeIdle = placed<QCheckBox>(groupBox_4, "rechargeIdle", 10, 40, 106, 20);
    gateIdle = placed<QCheckBox>(groupBox_4, "gateIdle", 10, 60, 97, 20);
    holdoff = spinBox(groupBox_4, "holdoff", 0, 200000, defaults.holdoff, 200, 50, 101, 23);
    // Starts disabled; updateDerived enables it according to holdoffEnabled.
    holdoff->setEnabled(false);
    label_29 = makeLabel(groupBox_4, "label_29", 140, 30, 44, 13);
    capState = display(groupBox_4, "capState", 660, 60, 81, 26);
    capCal = placed<QPushButton>(groupBox_4, "capCal", 750, 60, 85, 27);
    // The data capture buttons start disabled, and nothing in setupUi enables them; that is left
    // to the window. The same goes for readoutLatency and readoutPattern below.
    capCal->setEnabled(false);
    capInc = placed<QPushButton>(groupBox_4, "capInc", 840, 60, 111, 27);
    capInc->setEnabled(false);
    capReset = placed<QPushButton>(groupBox_4, "capReset", 750, 30, 85, 27);
    capReset->setEnabled(false);
    capFalling = placed<QPushButton>(groupBox_4, "capFalling", 660, 30, 81, 27);
    capFalling->setEnabled(false);
    capFalling->setCheckable(true);
    capDec = placed<QPushButton>(groupBox_4, "capDec", 840, 30, 111, 27);
    capDec->setEnabled(false);
    label_32 = makeLabel(groupBox_4, "label_32", 570, 40, 77, 13);
    readoutLatency = spinBox(groupBox_4, "readoutLatency", 0, 255, defaults.readoutLatency, 465, 30, 101, 23);
    readoutLatency->setEnabled(false);
    label_33 = makeLabel(groupBox_4, "label_33", 350, 40, 94, 13);
    label_34 = makeLabel(groupBox_4, "label_34", 350, 70, 95, 13);
    voidWarranty = placed<QCheckBox>(groupBox_4, "voidWarranty", 330, 20, 102, 20);
    readoutPattern = spinBox(groupBox_4, "readoutPattern", 0, 32767, defaults.readoutPattern, 465, 60, 101, 23);
    readoutPattern->setEnabled(false);
    readoutPattern->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // The pattern is shown and typed in hexadecimal: entering 10 means 16, and the maximum of
    // 32767 reads 7fff, which is 15 bits. The value the program reads and writes is an ordinary
    // int.
    readoutPattern->setDisplayIntegerBase(16);
    autoHoldoff = placed<QCheckBox>(groupBox_4, "autoHoldoff", 200, 30, 97, 20);
    autoHoldoff->setChecked(defaults.autoHoldoff);
    verticalLayout_2->addWidget(groupBox_4);

    tabWidget->addTab(tabShutter, QString());

    // ---- Tab 2: Readout ----------------------------------------------------
    tabReadout = create<QWidget>(nullptr, "tabReadout");

    // This page has no layout. Its boxes are stacked by their coordinates (9 + 331 = 340, where
    // frame_2 begins), so a change to one box's height means moving those below it.
    groupBox_5 = placed<QGroupBox>(tabReadout, "groupBox_5", 10, 9, 961, 331);
    uFrameCount = spinBox(groupBox_5, "uFrameCount", 1, 1000000, defaults.uFrameCount, 220, 20, 121, 23);
    label_9 = makeLabel(groupBox_5, "label_9", 10, 30, 161, 13);
    label_10 = makeLabel(groupBox_5, "label_10", 350, 20, 536, 26);
    label_38 = makeLabel(groupBox_5, "label_38", 10, 70, 179, 13);
    // The limits come from the engine, and flimFramesPerStep on the FLIM tab uses the same pair.
    // Both boxes stand for the same frame count, so with different limits a value passed from one
    // to the other could be clipped.
    frameCount = spinBox(groupBox_5, "frameCount", engine::minFramesPerRecording, engine::maxFramesPerRecording,
                         defaults.frameCount, 220, 60, 121, 23);
    label_39 = makeLabel(groupBox_5, "label_39", 350, 70, 380, 13);
    label_40 = makeLabel(groupBox_5, "label_40", 10, 110, 142, 13);
    bitsPerPixel = placed<QComboBox>(groupBox_5, "bitsPerPixel", 220, 100, 121, 22);
    label_41 = makeLabel(groupBox_5, "label_41", 350, 110, 477, 13);
    // Entered in readout ticks, as is frameDelay; the read-only fields beside them give the same
    // delays in µs.
    uFrameDelay = spinBox(groupBox_5, "uFrameDelay", 0, 1000000, defaults.uFrameDelay, 220, 140, 121, 23);
    label_42 = makeLabel(groupBox_5, "label_42", 10, 150, 139, 13);
    uFrameDelayUs = display(groupBox_5, "uFrameDelayUs", 350, 140, 71, 25);
    label_43 = makeLabel(groupBox_5, "label_43", 430, 150, 219, 13);
    frameDelay = spinBox(groupBox_5, "frameDelay", 0, 1000000, defaults.frameDelay, 220, 180, 121, 23);
    label_44 = makeLabel(groupBox_5, "label_44", 10, 190, 132, 13);
    frameDelayUs = display(groupBox_5, "frameDelayUs", 350, 180, 71, 25);
    label_45 = makeLabel(groupBox_5, "label_45", 430, 190, 325, 13);
    resetBeforeFrame = placed<QCheckBox>(groupBox_5, "resetBeforeFrame", 200, 260, 140, 20);
    label_46 = makeLabel(groupBox_5, "label_46", 350, 270, 402, 13);
    label_47 = makeLabel(groupBox_5, "label_47", 350, 230, 360, 13);
    softRate = placed<QCheckBox>(groupBox_5, "softRate", 200, 220, 113, 20);
    softRate->setChecked(false);
    label_48 = makeLabel(groupBox_5, "label_48", 350, 310, 218, 13);
    shiftMode = placed<QCheckBox>(groupBox_5, "shiftMode", 200, 300, 80, 20);

    // A row of results, filled by updateDerived. With frames of 0.25 MiB at 1000 frames/s the data
    // rate shows 250 MiB/s, and 2000 such frames give a total of 500 MiB.
    frame_2 = placed<QFrame>(tabReadout, "frame_2", 10, 340, 961, 51);
    label_50 = makeLabel(frame_2, "label_50", 290, 20, 100, 13);
    mbpsDisp = display(frame_2, "mbpsDisp", 410, 10, 71, 25);
    label_51 = makeLabel(frame_2, "label_51", 218, 20, 18, 13);
    label_52 = makeLabel(frame_2, "label_52", 488, 20, 31, 13);
    bandwidthWarning = makeLabel(frame_2, "bandwidthWarning", 530, 20, 177, 13);
    sizeDisp = display(frame_2, "sizeDisp", 850, 10, 71, 25);
    label_53 = makeLabel(frame_2, "label_53", 930, 20, 17, 13);
    label_54 = makeLabel(frame_2, "label_54", 780, 20, 58, 13);
    fpsDisp = display(frame_2, "fpsDisp", 140, 10, 71, 25);
    label_55 = makeLabel(frame_2, "label_55", 10, 20, 109, 13);

    groupBox_6 = placed<QGroupBox>(tabReadout, "groupBox_6", 10, 390, 961, 201);
    // Left editable here, so a path can be typed as well as chosen. The dialogs for loading and
    // saving settings open in the folder this field names.
    folderDisp = placed<QLineEdit>(groupBox_6, "folderDisp", 108, 20, 520, 25);
    label_49 = makeLabel(groupBox_6, "label_49", 10, 30, 79, 13);
    folderButton = placed<QPushButton>(groupBox_6, "folderButton", 637, 10, 85, 41);
    writeSequence = placed<QCheckBox>(groupBox_6, "writeSequence", 10, 60, 155, 20);
    stripHeader = placed<QCheckBox>(groupBox_6, "stripHeader", 185, 60, 236, 20);
    // This box and padBytes start disabled; updateDerived enables them when the other settings
    // give them a use.
    stripHeader->setEnabled(false);
    writeHeader = placed<QCheckBox>(groupBox_6, "writeHeader", 10, 80, 299, 20);
    writeSettings = placed<QCheckBox>(groupBox_6, "writeSettings", 10, 100, 176, 20);
    recordButton = placed<QPushButton>(groupBox_6, "recordButton", 10, 130, 211, 51);
    // The Load settings action checks whether this button is enabled before it does anything, so
    // disabling the button blocks the menu entry and its shortcut as well.
    loadSettingsButton = placed<QPushButton>(groupBox_6, "loadSettingsButton", 240, 130, 211, 51);
    padBytes = placed<QCheckBox>(groupBox_6, "padBytes", 450, 60, 85, 20);
    padBytes->setEnabled(false);
    writeOmeTiff = placed<QCheckBox>(groupBox_6, "writeOmeTiff", 240, 100, 200, 20);

    tabWidget->addTab(tabReadout, QString());

    // ---- Tab 3: FLIM -------------------------------------------------------
    tabFlim = create<QWidget>(nullptr, "tabFlim");
    tdcAvg = display(tabFlim, "tdcAvg", 170, 530, 112, 26);
    tdcAvg->setSizePolicy(fixedHeightPolicy(tdcAvg));
    fineShiftDec = placed<QPushButton>(tabFlim, "fineShiftDec", 290, 560, 51, 27);
    fineShiftInc = placed<QPushButton>(tabFlim, "fineShiftInc", 350, 560, 51, 27);
    // Made without range or value, so it runs from 0 to 99 at first. updateDerived sets the
    // maximum from the other settings, and showSettings writes the value only after that, because
    // a value above the old maximum would be clipped.
    coarseStart = placed<QSpinBox>(tabFlim, "coarseStart", 170, 160, 112, 24);
    label_56 = makeLabel(tabFlim, "label_56", 10, 170, 106, 13);
    label_57 = makeLabel(tabFlim, "label_57", 10, 540, 140, 13);
    finePerCoarse = spinBox(tabFlim, "finePerCoarse", 0, 512, defaults.finePerCoarse, 170, 200, 112, 24);
    label_60 = makeLabel(tabFlim, "label_60", 10, 210, 129, 13);
    plainTextEdit = placed<QPlainTextEdit>(tabFlim, "plainTextEdit", 10, 10, 961, 131);
    plainTextEdit->setReadOnly(true);
    // Narrower on a small screen, its lines wrapped, rather than cut off.
    ui::screenfit::followPageWidth(plainTextEdit, 560);
    fineShiftReset = placed<QPushButton>(tabFlim, "fineShiftReset", 290, 530, 111, 27);
    label_61 = makeLabel(tabFlim, "label_61", 10, 250, 91, 13);
    // The minimum of 1 here and on totalSteps rules out a scan that does not move and one without
    // steps.
    stepSize = spinBox(tabFlim, "stepSize", 1, 10000, defaults.stepSize, 170, 240, 112, 24);
    totalSteps = spinBox(tabFlim, "totalSteps", 1, 10000, defaults.totalSteps, 170, 280, 112, 24);
    label_62 = makeLabel(tabFlim, "label_62", 10, 290, 131, 13);
    label_63 = makeLabel(tabFlim, "label_63", 240, 570, 31, 16);
    label_64 = makeLabel(tabFlim, "label_64", 70, 610, 79, 13);
    fineShiftResetPos = placed<QPushButton>(tabFlim, "fineShiftResetPos", 290, 600, 111, 27);
    // Shows a position that the program keeps: read-only blocks typing, while setValue still
    // works, as when liveLifetimeEnded puts it to 0. A position beyond 512 either way would be
    // clipped to the limit.
    fineShiftPos = spinBox(tabFlim, "fineShiftPos", -512, 512, 0, 170, 600, 112, 24);
    fineShiftPos->setReadOnly(true);
    fineShiftPos->setButtonSymbols(QAbstractSpinBox::NoButtons);
    label_65 = makeLabel(tabFlim, "label_65", 330, 210, 164, 13);
    totalData = display(tabFlim, "totalData", 520, 200, 112, 26);
    totalData->setSizePolicy(fixedHeightPolicy(totalData));
    label_66 = makeLabel(tabFlim, "label_66", 640, 210, 17, 13);
    totalShift = display(tabFlim, "totalShift", 520, 160, 112, 26);
    totalShift->setSizePolicy(fixedHeightPolicy(totalShift));
    label_67 = makeLabel(tabFlim, "label_67", 330, 170, 61, 13);
    label_68 = makeLabel(tabFlim, "label_68", 640, 170, 17, 13);
    doFLIM = placed<QPushButton>(tabFlim, "doFLIM", 370, 260, 211, 51);

    // Ends at 318 + 205 = 523, just above the fine shift row at 530, so it cannot grow downwards
    // without moving that row.
    flimPlanBox = placed<QGroupBox>(tabFlim, "flimPlanBox", 10, 318, 961, 205);
    labelFlimFrom = makeLabel(flimPlanBox, "labelFlimFrom", 10, 30, 120, 13);
    flimStartNs = placed<QDoubleSpinBox>(flimPlanBox, "flimStartNs", 140, 24, 90, 24);
    labelFlimTo = makeLabel(flimPlanBox, "labelFlimTo", 238, 30, 20, 13);
    flimEndNs = placed<QDoubleSpinBox>(flimPlanBox, "flimEndNs", 262, 24, 90, 24);
    labelFlimNs = makeLabel(flimPlanBox, "labelFlimNs", 358, 30, 20, 13);
    flimOnePeriod = placed<QCheckBox>(flimPlanBox, "flimOnePeriod", 400, 27, 260, 20);
    labelFlimStep = makeLabel(flimPlanBox, "labelFlimStep", 10, 64, 120, 13);
    flimStepPs = placed<QDoubleSpinBox>(flimPlanBox, "flimStepPs", 140, 58, 90, 24);
    labelFlimPs = makeLabel(flimPlanBox, "labelFlimPs", 238, 64, 20, 13);
    labelFlimFrames = makeLabel(flimPlanBox, "labelFlimFrames", 400, 64, 120, 13);
    flimFramesPerStep = spinBox(flimPlanBox, "flimFramesPerStep", engine::minFramesPerRecording,
                                engine::maxFramesPerRecording, defaults.frameCount, 530, 58, 90, 24);
    // The plan's text varies in length, so it wraps in a place of 700 by 66 instead of running
    // under the buttons that start at x = 720. It can be selected with the mouse, for copying.
    flimPlanText = makeLabel(flimPlanBox, "flimPlanText", 10, 92, 700, 66);
    flimPlanText->setWordWrap(true);
    flimPlanText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    flimPlanText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    flimPlanFix = placed<QPushButton>(flimPlanBox, "flimPlanFix", 720, 92, 230, 30);
    // Hidden explicitly, so that showing the box around it does not bring it up; it stays hidden
    // until something calls setVisible(true) on it.
    flimPlanFix->setVisible(false);
    calibrateFineStep = placed<QPushButton>(flimPlanBox, "calibrateFineStep", 720, 20, 230, 30);
    fineStepMeasured = makeLabel(flimPlanBox, "fineStepMeasured", 720, 54, 230, 32);
    fineStepMeasured->setWordWrap(true);
    // The calibration with a reference dye, and the one scans use.
    flimCalibrationState = makeLabel(flimPlanBox, "flimCalibrationState", 10, 162, 700, 36);
    flimCalibrationState->setWordWrap(true);
    flimCalibrationState->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    flimCalibrationState->setTextInteractionFlags(Qt::TextSelectableByMouse);
    calibrateFlim = placed<QPushButton>(flimPlanBox, "calibrateFlim", 720, 165, 230, 30);
    // Both ends of the delay range share one set-up, with delays before the pulse allowed as
    // negative values. The range is needed before any value is written: a new QDoubleSpinBox stops
    // at 99.99 and does not go below 0. One click on an arrow moves the delay by 0.5 ns.
    for (QDoubleSpinBox *box : {flimStartNs, flimEndNs})
        box->setRange(-1000, 1000), box->setDecimals(2), box->setSingleStep(0.5);
    // From 1 ps to 100 ns, in whole ps. The lower limit also lifts the box's initial 0 to 1, so a
    // step of zero cannot be entered. The arrows move by 25 ps, about one fine step of the clock
    // manager by the help text above; four clicks from 100 give 200 ps.
    flimStepPs->setRange(1, 100000);
    flimStepPs->setDecimals(0);
    flimStepPs->setSingleStep(25);

    tabWidget->addTab(tabFlim, QString());

    // ---- Tab 4: Log --------------------------------------------------------
    tabLog = create<QWidget>(nullptr, "tabLog");
    // Row 0 holds two pairs of label and field for the firmware timestamps; the log fills row 1
    // across all four columns.
    gridLayout_2 = new QGridLayout(tabLog);
    gridLayout_2->setSpacing(6);
    gridLayout_2->setContentsMargins(11, 11, 11, 11);
    gridLayout_2->setObjectName(QString::fromLatin1("gridLayout_2"));
    label_31 = create<QLabel>(tabLog, "label_31");
    gridLayout_2->addWidget(label_31, 0, 0, 1, 1);
    fpgaFwTimestamp = create<QLineEdit>(tabLog, "fpgaFwTimestamp");
    fpgaFwTimestamp->setReadOnly(true);
    gridLayout_2->addWidget(fpgaFwTimestamp, 0, 1, 1, 1);
    label_35 = create<QLabel>(tabLog, "label_35");
    gridLayout_2->addWidget(label_35, 0, 2, 1, 1);
    fx3FwTimestamp = create<QLineEdit>(tabLog, "fx3FwTimestamp");
    fx3FwTimestamp->setReadOnly(true);
    gridLayout_2->addWidget(fx3FwTimestamp, 0, 3, 1, 1);
    log = create<QPlainTextEdit>(tabLog, "log");
    log->setReadOnly(true);
    gridLayout_2->addWidget(log, 1, 0, 1, 4);

    tabWidget->addTab(tabLog, QString());

    verticalLayout->addWidget(tabWidget);
    // The window takes ownership of the central widget and resizes it with itself; the layout
    // inside passes the new size on to the tab widget.
    MainWindow->setCentralWidget(centralWidget);

    // ---- Menu, tool bar, status bar ----------------------------------------
    menuBar = create<QMenuBar>(MainWindow, "menuBar");
    menuBar->setGeometry(QRect(0, 0, 1000, 19));
    menuFile = create<QMenu>(menuBar, "menuFile");
    MainWindow->setMenuBar(menuBar);
    menuAcquisition = create<QMenu>(menuBar, "menuAcquisition");
    menuHelp = create<QMenu>(menuBar, "menuHelp");
    statusBar = create<QStatusBar>(MainWindow, "statusBar");
    MainWindow->setStatusBar(statusBar);
    // The first of the bar's permanent widgets, stretching over the room the
    // bar's own one-line message would have: that is left empty.
    statusMessage = create<QLabel>(statusBar, "statusMessage");
    statusMessage->setWordWrap(true);
    statusMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // With Ignored, the text's natural width does not count in the layout. A long message then
    // wraps in the room there is instead of forcing the window wider.
    statusMessage->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusMessage->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    statusBar->addPermanentWidget(statusMessage, 1);
    // Code goes on calling showMessage on the bar, which still keeps the message and its time-out.
    // When the message changes the label follows, and when it times out the signal carries an
    // empty string, which clears the label. Text written straight into the label would be lost at
    // the next message.
    QObject::connect(statusBar, &QStatusBar::messageChanged, statusMessage, &QLabel::setText);
    acquisitionProgress = create<QProgressBar>(statusBar, "acquisitionProgress");
    // A range of 0 to 1 with value 0 draws an empty bar; a range of 0 to 0 would show Qt's moving
    // busy indicator instead.
    acquisitionProgress->setRange(0, 1);
    acquisitionProgress->setValue(0);
    acquisitionProgress->setMinimumWidth(320);
    acquisitionProgress->setVisible(false);
    statusBar->addPermanentWidget(acquisitionProgress);
    // Being in the status bar, Stop can be reached from each tab. The permanent widgets stand in
    // the order they are added: message, progress, Stop. It starts disabled, as actionStop does,
    // because nothing runs yet.
    stopButton = create<QPushButton>(statusBar, "stopButton");
    stopButton->setEnabled(false);
    statusBar->addPermanentWidget(stopButton);

    // Menus are added in their order on the bar; a further one goes before
    // Help (menuBar->insertMenu(menuHelp->menuAction(), menu)).
    menuBar->addAction(menuFile->menuAction());
    // Creating a menu with the bar as its parent does not put it on the bar; adding its menuAction
    // does.
    menuBar->addAction(menuAcquisition->menuAction());
    menuBar->addAction(menuHelp->menuAction());
    menuFile->addAction(actionLoadSettings);
    menuFile->addAction(actionSaveSettings);
    menuFile->addSeparator();
    menuFile->addAction(actionOpenScan);
    menuFile->addSeparator();
    menuFile->addAction(actionQuit);
    menuAcquisition->addAction(actionPreview);
    menuAcquisition->addAction(actionRecord);
    menuAcquisition->addAction(actionStop);
    menuHelp->addAction(actionAbout);

    // Has to come before the fitting below: an unlabelled widget asks for hardly any width, so
    // fitTexts would leave it at its placed size and a longer text would be cut off.
    retranslateUi(MainWindow);
    // The containers whose labels and check boxes are placed by coordinates. Those with a layout,
    // such as tabPreview and groupBox_3, are left out because the layout sizes their children. A
    // new container with placed labels has to be added here, even when the one around it is
    // already listed.
    const QWidget *placedContainers[] = {groupBox, groupBox_2, frame, groupBox_4, groupBox_5, frame_2, groupBox_6,
                                         tabFlim, flimPlanBox};
    for (const QWidget *container : placedContainers) {
        ui::screenfit::fitFields(container);
        fitTexts(container);
    }

    // The combo boxes get their items in retranslateUi, so their indexes are
    // set only now; nothing is connected yet, so no slot runs.
    tabWidget->setCurrentIndex(0);
    // The settings hold positions in these lists, not the frequency or the bit count themselves,
    // so the default can be passed on as the index.
    intFreq->setCurrentIndex(defaults.intFreq);
    gateMode->setCurrentIndex(defaults.gateMode);
    bitsPerPixel->setCurrentIndex(defaults.bitsPerPixel);

    // Connects slots named on_<object name>_<signal>, such as on_intFreq_currentIndexChanged, to
    // the widget or action of that name below the window. It must come last, once the widgets
    // exist and the pages have their parent. A name changed in setupUi without its slot still
    // builds, but the connection is gone.
    QMetaObject::connectSlotsByName(MainWindow);
}

// Writes the texts in the current language. It also refills the combo boxes, which leaves them on
// their first entry, and puts the starting figures and the default folder back into their fields.
// Whoever calls it again after setupUi must therefore restore the chosen indexes and values
// afterwards.
void MainWindowForm::retranslateUi(QMainWindow *MainWindow)
{
    // Looks texts up under the fixed context "MainWindow", which a translation file has to use as
    // well; without a translation the source text comes back. The source is read as UTF-8, so
    // characters such as µ and … may stand in it.
    auto tr = [](const char *text) { return QCoreApplication::translate("MainWindow", text); };

    MainWindow->setWindowTitle(tr("gatecam"));
    stopButton->setText(tr("Stop"));
    actionQuit->setText(tr("Quit"));
    actionOpenScan->setText(tr("Open scan…"));
    actionSaveSettings->setText(tr("Save settings…"));
    actionLoadSettings->setText(tr("Load settings…"));
    actionPreview->setText(tr("Preview"));
    actionRecord->setText(tr("Record sequence"));
    actionStop->setText(tr("Stop"));
    actionAbout->setText(tr("About gatecam"));

    previewButton->setText(tr("Preview"));
    // The window completes it with the figures of the form (MainWindow::updateDerived).
    label_7->setText(tr("Preview: 8-bit frames, whatever the bit depth of the Readout tab."));
    avgLabel->setText(tr("Mean shown:"));
    contrastLabel->setText(tr("0 : 255"));
    saveButton->setText(tr("Save Preview"));
    label_6->setText(tr("Contrast:"));
    // The page is found by its pointer, not by a number, so the title stays with its page if the
    // order of the tabs changes.
    tabWidget->setTabText(tabWidget->indexOf(tabPreview), tr("Preview"));

    groupBox->setTitle(tr("Gating"));
    // Without clearing first, a second call would append the list to the old one and the box would
    // offer each frequency twice.
    intFreq->clear();
    // The position is what the settings store: 0 is 20 MHz and 7 is 100 MHz. A new frequency in
    // the middle would give saved settings another meaning.
    intFreq->insertItems(0, QStringList() << tr("20 MHz") << tr("25 MHz") << tr("33 MHz") << tr("40 MHz")
                                          << tr("50 MHz") << tr("66 MHz") << tr("80 MHz") << tr("100 MHz"));
    label->setText(tr("Internal reference frequency:"));
    label_2->setText(tr("Reference period:"));
    refPeriod->setText(tr("20"));
    label_3->setText(tr("ns"));
    label_4->setText(tr("External reference frequency:"));
    label_5->setText(tr("MHz"));
    useExt->setText(tr("Use external reference"));
    label_11->setText(tr("Mode:"));
    gateMode->clear();
    // Pattern is entry 0 and Classic entry 1. The stored mode is this index, and updateDerived
    // compares it with settings::classicMode, so the order here must agree with that constant.
    gateMode->insertItems(0, QStringList()
                                 << tr("Pattern - Define signal pattern over reference period(s)")
                                 << tr("Classic - Define on/off times for gating signals"));
    rolling->setText(tr("Overlap shutter and readout (rolling shutter)"));
    label_26->setText(tr("Repetitions:"));
    label_27->setText(tr("ns"));
    // A starting figure, like the other numbers written as texts here; updateDerived replaces it
    // once it has derived the real ones.
    gateLengthNs->setText(tr("850"));
    label_28->setText(tr("Sequence length:"));
    // Broken into two lines by hand, to suit the label's height of 26, twice the 13 of the
    // one-line labels.
    label_8->setText(tr("Selected internal reference should match\nmeasured external reference to lock clocks."));
    totalGateUs->setText(tr("0.85"));
    label_36->setText(tr("Total length:"));
    label_37->setText(tr("\u00b5s"));

    groupBox_2->setTitle(tr("Classic timing"));
    label_13->setText(tr("ns"));
    spadoffOffNs->setText(tr("0"));
    label_14->setText(tr("Recharge on:"));
    label_15->setText(tr("ns"));
    rechargeOnNs->setText(tr("0"));
    label_16->setText(tr("ns"));
    rechargeOffNs->setText(tr("50"));
    label_17->setText(tr("Recharge off:"));
    gateOffNs->setText(tr("750"));
    spadoffOnNs->setText(tr("750"));
    label_18->setText(tr("Gate on:"));
    label_19->setText(tr("Spadoff on:"));
    label_20->setText(tr("ns"));
    label_21->setText(tr("ns"));
    label_22->setText(tr("Gate off:"));
    label_23->setText(tr("ns"));
    gateOnNs->setText(tr("50"));
    label_24->setText(tr("%"));
    label_25->setText(tr("Est. duty:"));
    // Agrees with the other starting figures: a gate open from 50 to 750 ns in a sequence of 850
    // ns gives 700 / 850, about 82.3 %.
    estDuty->setText(tr("82.3"));
    label_30->setText(tr("Spadoff off:"));

    groupBox_3->setTitle(tr("Pattern timing"));
    label_12->setText(tr("Number of periods:"));

    groupBox_4->setTitle(tr("Advanced controls"));
    spadoffIdle->setText(tr("Spadoff idle"));
    rechargeIdle->setText(tr("Recharge idle"));
    gateIdle->setText(tr("Gate idle"));
    label_29->setText(tr("Holdoff:"));
    capCal->setText(tr("Calibrate"));
    capInc->setText(tr("Increase delay"));
    capReset->setText(tr("Reset"));
    capFalling->setText(tr("Falling"));
    capDec->setText(tr("Decrease delay"));
    label_32->setText(tr("Data capture:"));
    label_33->setText(tr("Readout latency:"));
    label_34->setText(tr("Readout pattern:"));
    voidWarranty->setText(tr("Void warranty"));
    autoHoldoff->setText(tr("Auto"));
    tabWidget->setTabText(tabWidget->indexOf(tabShutter), tr("Gating"));

    groupBox_5->setTitle(tr("Accumulation"));
    label_9->setText(tr("Number of \u00b5frames/frame:"));
    // The duration is filled in after translation, so a translated text has to keep %1. Taking it
    // from timefacts keeps the sentence in step with the constant the program uses.
    label_10->setText(tr("One \u00b5frame is read from the chip in %1.\nThis is the number of \u00b5frames read from "
                         "the chip for one frame transferred to the computer.")
                          .arg(ui::windowtext::duration(ui::timefacts::microFrameReadNs)));
    label_38->setText(tr("Number of frames to generate:"));
    label_39->setText(tr("This is the maximum number of frames generated by the camera."));
    label_40->setText(tr("Number of bits per pixel:"));
    bitsPerPixel->clear();
    // The index is not the bit count: 0 to 4 stand for 1, 2, 4, 8 and 16 bits, so a stored 3 means
    // 8 bits per pixel. Code that needs the number of bits has to convert it.
    bitsPerPixel->insertItems(0, QStringList() << tr("1") << tr("2") << tr("4") << tr("8") << tr("16"));
    label_41->setText(tr("Number of bits per pixel for one frame. The pixels saturate on the maximum value."));
    label_42->setText(tr("Delay between \u00b5frames:"));
    uFrameDelayUs->setText(tr("0"));
    label_43->setText(tr("\u00b5s between \u00b5frames in a frame (ticks of %1).").arg(ui::windowtext::duration(ui::timefacts::readoutTickNs)));
    label_44->setText(tr("Delay between frames:"));
    frameDelayUs->setText(tr("0"));
    label_45->setText(tr("\u00b5s before reading the first \u00b5frame of a new frame (ticks of %1).")
                          .arg(ui::windowtext::duration(ui::timefacts::readoutTickNs)));
    resetBeforeFrame->setText(tr("Reset before frame"));
    label_46->setText(tr("Puts a %1 reset sequence before the first \u00b5frame of a new frame.")
                          .arg(ui::windowtext::duration(ui::timefacts::resetNs)));
    label_47->setText(tr("Wait for transfer and mark time when bandwidth is insufficient."));
    softRate->setText(tr("Soft framerate"));
    label_48->setText(tr("Shift in pixel values instead of adding."));
    shiftMode->setText(tr("Shift bits"));
    label_50->setText(tr("Desired datarate:"));
    mbpsDisp->setText(tr("0"));
    label_51->setText(tr("frames/s"));
    label_52->setText(tr("MiB/s"));
    // Both figures are the same rate: 400,000,000 bytes divided by 1,048,576 is about 381 MiB. The
    // field beside it counts in MiB/s, so 381 is the one to compare.
    bandwidthWarning->setText(tr("(at most 400 MB/s, 381 MiB/s, inside the camera)"));
    sizeDisp->setText(tr("0"));
    label_53->setText(tr("MiB"));
    label_54->setText(tr("Total size:"));
    fpsDisp->setText(tr("0"));
    label_55->setText(tr("Desired framerate:"));
    groupBox_6->setTitle(tr("Recording"));
    // A path is a value and not a text to translate, so it comes from the default settings without
    // tr.
    folderDisp->setText(QString::fromStdString(settings::Settings{}.basePath));
    label_49->setText(tr("Output folder:"));
    folderButton->setText(tr("Change..."));
    writeSequence->setText(tr("Write image sequence"));
    stripHeader->setText(tr("Strip frame numbers and wait cycles"));
    writeHeader->setText(tr("Write frame numbers and wait cycles to extra file"));
    writeSettings->setText(tr("Write settings to extra file"));
    recordButton->setText(tr("Record sequence"));
    loadSettingsButton->setText(tr("Load settings"));
    padBytes->setText(tr("Pad bytes"));
    writeOmeTiff->setText(tr("Write OME-TIFF"));
    tabWidget->setTabText(tabWidget->indexOf(tabReadout), tr("Readout"));

    fineShiftDec->setText(tr("-"));
    fineShiftInc->setText(tr("+"));
    label_56->setText(tr("Initial coarse shift:"));
    label_57->setText(tr("Fine shift measurement:"));
    label_60->setText(tr("Fine steps per coarse:"));
    // The sizes named in this text belong together: 1.25 ns is 1250 ps, so about 50 fine steps of
    // 25 ps make one coarse step.
    plainTextEdit->setPlainText(tr(
        "A FLIM scan records the sample at a series of gate delays: the gate pattern of the Gating tab is moved "
        "against the laser pulse in coarse steps of 1.25 ns (one pattern column) and fine steps of the clock "
        "manager (about 25 ps). Say the range of delays and the step below; the program works out the camera's "
        "steps and shows what the scan covers, how long it takes and how much data it makes.\n"
        "The size of a fine step changes with the camera's temperature: press \"Calibrate the fine step\" once "
        "the camera is warm, and again after a few hours. The raw fields on the left are what the scan runs; "
        "typing in them sets the scan by hand."));
    fineShiftReset->setText(tr("Reset DCM"));
    label_61->setText(tr("Step increment:"));
    label_62->setText(tr("Total number of steps:"));
    label_63->setText(tr("Shift:"));
    label_64->setText(tr("Shift position:"));
    fineShiftResetPos->setText(tr("Reset position"));
    label_65->setText(tr("Total size of requested data:"));
    label_66->setText(tr("MiB"));
    label_67->setText(tr("Total shift:"));
    label_68->setText(tr("ns"));
    doFLIM->setText(tr("Record FLIM sequence"));
    flimPlanBox->setTitle(tr("Scan in ns and ps"));
    labelFlimFrom->setText(tr("Gate delays from:"));
    labelFlimTo->setText(tr("to"));
    labelFlimNs->setText(tr("ns"));
    flimOnePeriod->setText(tr("One repetition period of the laser"));
    labelFlimStep->setText(tr("Delay step:"));
    labelFlimPs->setText(tr("ps"));
    labelFlimFrames->setText(tr("Frames per step:"));
    calibrateFineStep->setText(tr("Calibrate the fine step"));
    calibrateFlim->setText(tr("Calibrate with a reference…"));
    // The state before any calibration is named; showFlimCalibrationState is called when settings
    // are shown.
    flimCalibrationState->setText(tr("No FLIM calibration: lifetimes are uncalibrated."));
    // Shared by the tool tips of both ends of the range, so the definition is worded and
    // translated once. By its rule, column 4 of the pattern opens 4 × 1.25 = 5 ns after the pulse.
    const QString delayTip = tr("Gate delay: the time from the laser pulse to the gate's opening, as the gate "
                                "pattern places it (column j of the pattern opens j × 1.25 ns after the pulse).");
    flimStartNs->setToolTip(tr("The earliest gate delay of the scan, in ns.") + QLatin1Char(' ') + delayTip);
    flimEndNs->setToolTip(tr("The latest gate delay of the scan, in ns.") + QLatin1Char(' ') + delayTip);
    // The period is the inverse of the laser's frequency: 1 / 20 MHz is 50 ns, and 80 MHz would
    // give 12.5 ns, or ten pattern columns.
    flimOnePeriod->setToolTip(tr("Delays from 0 over one repetition period of the laser (50 ns at 20 MHz): the "
                                 "whole decay, and phasors at the laser's frequency."));
    // With fine steps of about 25 ps, a request of 100 ps is about four of them, while 110 ps lies
    // between whole steps and cannot be met exactly.
    flimStepPs->setToolTip(tr("The delay between two recordings of the scan, in ps. It is used as a whole number "
                              "of fine steps of the clock manager."));
    flimFramesPerStep->setToolTip(tr("Frames recorded at each delay: the Readout tab's frame count."));
    calibrateFineStep->setToolTip(tr("Measures how many fine phase steps make one 1.25 ns coarse step: the phase "
                                     "is stepped until its measurement wraps around, then moved back."));
    calibrateFlim->setToolTip(tr("Calibrates lifetimes with two scans of this tab's plan: one with the shutter "
                                 "closed (dark counts, hot pixels), one of a reference dye of known lifetime (the "
                                 "gate's response and its skew across the array). Scans after it record the "
                                 "calibration, and their results use it."));
    tabWidget->setTabText(tabWidget->indexOf(tabFlim), tr("FLIM"));

    label_31->setText(tr("FPGA firmware timestamp:"));
    label_35->setText(tr("FX3 firmware timestamp:"));
    tabWidget->setTabText(tabWidget->indexOf(tabLog), tr("Log"));

    menuFile->setTitle(tr("File"));
    menuAcquisition->setTitle(tr("Acquisition"));
    menuHelp->setTitle(tr("Help"));
    // Runs after the tool tips set above, so for a widget that gets one in both places the one
    // from setToolTips stands.
    setToolTips();
}
