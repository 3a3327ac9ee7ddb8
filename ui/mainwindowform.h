// The main window's form: every action, layout and widget of the window,
// reached by its objectName. Building it sets no text (retranslateUi does)
// and calls no slot; connect-by-name is its last step.
#pragma once

class LiveView;
class PatternInput;
class QAction;
class QCheckBox;
class QDoubleSpinBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QStatusBar;
class QTabWidget;
class QVBoxLayout;
class QWidget;

class MainWindowForm {
public:
    QAction *actionQuit;
    QAction *actionOpenScan;
    // File: the settings to and from a file of the operator's choice.
    QAction *actionSaveSettings;
    QAction *actionLoadSettings;
    // Acquisition: the buttons of the Preview and Readout tabs, with keys.
    QAction *actionPreview;
    QAction *actionRecord;
    QAction *actionStop;
    // Help.
    QAction *actionAbout;
    QWidget *centralWidget;
    QVBoxLayout *verticalLayout;
    QTabWidget *tabWidget;

    // Tab 0: Preview
    QWidget *tabPreview;
    QGridLayout *gridLayout;
    QPushButton *previewButton;
    QSlider *contrastMin;
    QLabel *label_7;
    QLabel *contrastLabel;
    QPushButton *saveButton;
    QLabel *label_6;
    QSlider *contrastMax;
    QLineEdit *avgDisp;
    QLabel *avgLabel; // names avgDisp
    LiveView *liveView;

    // Tab 1: Gating
    QWidget *tabShutter;
    QVBoxLayout *verticalLayout_2;
    QGroupBox *groupBox;
    QComboBox *intFreq;
    QLabel *label;
    QLabel *label_2;
    QLineEdit *refPeriod;
    QLabel *label_3;
    QLabel *label_4;
    QLineEdit *extFreq;
    QLabel *label_5;
    QCheckBox *useExt;
    QLabel *label_11;
    QComboBox *gateMode;
    QCheckBox *rolling;
    QLabel *label_26;
    QSpinBox *repetitions;
    QLabel *label_27;
    QLineEdit *gateLengthNs;
    QSpinBox *gateLength;
    QLabel *label_28;
    QLabel *label_8;
    QLineEdit *totalGateUs;
    QLabel *label_36;
    QLabel *label_37;
    QGroupBox *groupBox_2;
    QLabel *label_13;
    QLineEdit *spadoffOffNs;
    QLabel *label_14;
    QLabel *label_15;
    QSpinBox *rechargeOn;
    QLineEdit *rechargeOnNs;
    QLabel *label_16;
    QLineEdit *rechargeOffNs;
    QSpinBox *rechargeOff;
    QLabel *label_17;
    QLineEdit *gateOffNs;
    QSpinBox *spadoffOn;
    QLineEdit *spadoffOnNs;
    QLabel *label_18;
    QLabel *label_19;
    QLabel *label_20;
    QLabel *label_21;
    QSpinBox *gateOff;
    QLabel *label_22;
    QLabel *label_23;
    QLineEdit *gateOnNs;
    QSpinBox *gateOn;
    QLabel *label_24;
    QLabel *label_25;
    QLineEdit *estDuty;
    QLabel *label_30;
    QSpinBox *spadoffOff;
    QGroupBox *groupBox_3;
    QVBoxLayout *verticalLayout_4;
    QFrame *frame;
    QLabel *label_12;
    QSpinBox *numPeriods;
    PatternInput *patternInput;
    QGroupBox *groupBox_4;
    QCheckBox *spadoffIdle;
    QCheckBox *rechargeIdle;
    QCheckBox *gateIdle;
    QSpinBox *holdoff;
    QLabel *label_29;
    QLineEdit *capState;
    QPushButton *capCal;
    QPushButton *capInc;
    QPushButton *capReset;
    QPushButton *capFalling;
    QPushButton *capDec;
    QLabel *label_32;
    QSpinBox *readoutLatency;
    QLabel *label_33;
    QLabel *label_34;
    QCheckBox *voidWarranty;
    QSpinBox *readoutPattern;
    QCheckBox *autoHoldoff;

    // Tab 2: Readout
    QWidget *tabReadout;
    QGroupBox *groupBox_5;
    QSpinBox *uFrameCount;
    QLabel *label_9;
    QLabel *label_10;
    QLabel *label_38;
    QSpinBox *frameCount;
    QLabel *label_39;
    QLabel *label_40;
    QComboBox *bitsPerPixel;
    QLabel *label_41;
    QSpinBox *uFrameDelay;
    QLabel *label_42;
    QLineEdit *uFrameDelayUs;
    QLabel *label_43;
    QSpinBox *frameDelay;
    QLabel *label_44;
    QLineEdit *frameDelayUs;
    QLabel *label_45;
    QCheckBox *resetBeforeFrame;
    QLabel *label_46;
    QLabel *label_47;
    QCheckBox *softRate;
    QLabel *label_48;
    QCheckBox *shiftMode;
    QFrame *frame_2;
    QLabel *label_50;
    QLineEdit *mbpsDisp;
    QLabel *label_51;
    QLabel *label_52;
    QLabel *bandwidthWarning;
    QLineEdit *sizeDisp;
    QLabel *label_53;
    QLabel *label_54;
    QLineEdit *fpsDisp;
    QLabel *label_55;
    QGroupBox *groupBox_6;
    QLineEdit *folderDisp;
    QLabel *label_49;
    QPushButton *folderButton;
    QCheckBox *writeSequence;
    QCheckBox *stripHeader;
    QCheckBox *writeHeader;
    QCheckBox *writeSettings;
    QPushButton *recordButton;
    QPushButton *loadSettingsButton;
    QCheckBox *padBytes;
    QCheckBox *writeOmeTiff;

    // Tab 3: FLIM
    QWidget *tabFlim;
    QLineEdit *tdcAvg;
    QPushButton *fineShiftDec;
    QPushButton *fineShiftInc;
    QSpinBox *coarseStart;
    QLabel *label_56;
    QLabel *label_57;
    QSpinBox *finePerCoarse;
    QLabel *label_60;
    QPlainTextEdit *plainTextEdit;
    QPushButton *fineShiftReset;
    QLabel *label_61;
    QSpinBox *stepSize;
    QSpinBox *totalSteps;
    QLabel *label_62;
    QLabel *label_63;
    QLabel *label_64;
    QPushButton *fineShiftResetPos;
    QSpinBox *fineShiftPos;
    QLabel *label_65;
    QLineEdit *totalData;
    QLabel *label_66;
    QLineEdit *totalShift;
    QLabel *label_67;
    QLabel *label_68;
    QPushButton *doFLIM;
    // The scan planned in ns and ps, and the fine step's calibration.
    QGroupBox *flimPlanBox;
    QLabel *labelFlimFrom;
    QDoubleSpinBox *flimStartNs;
    QLabel *labelFlimTo;
    QDoubleSpinBox *flimEndNs;
    QLabel *labelFlimNs;
    QCheckBox *flimOnePeriod;
    QLabel *labelFlimStep;
    QDoubleSpinBox *flimStepPs;
    QLabel *labelFlimPs;
    QLabel *labelFlimFrames;
    QSpinBox *flimFramesPerStep;
    QLabel *flimPlanText;
    QPushButton *flimPlanFix;
    QPushButton *calibrateFineStep;
    QLabel *fineStepMeasured;
    // The FLIM calibration with a reference dye, and which one scans use.
    QLabel *flimCalibrationState;
    QPushButton *calibrateFlim;

    // Tab 4: Log
    QWidget *tabLog;
    QGridLayout *gridLayout_2;
    QLabel *label_31;
    QLineEdit *fpgaFwTimestamp;
    QLabel *label_35;
    QLineEdit *fx3FwTimestamp;
    QPlainTextEdit *log;

    QMenuBar *menuBar;
    QMenu *menuFile;
    QMenu *menuAcquisition;
    QMenu *menuHelp;
    QStatusBar *statusBar;
    // The status bar's message, wrapped on as many lines as it needs (the
    // bar's own text would be cut to one line).
    QLabel *statusMessage;
    // On the status bar, seen from every tab: a recording's or a FLIM
    // scan's progress, and the button that ends it.
    QProgressBar *acquisitionProgress;
    QPushButton *stopButton;

    void setupUi(QMainWindow *MainWindow);
    void retranslateUi(QMainWindow *MainWindow);

private:
    // Every field's tool tip: its unit, its meaning and the time it makes
    // (formtips.cpp).
    void setToolTips();
};
