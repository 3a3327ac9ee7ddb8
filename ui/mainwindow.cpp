#include "mainwindow.h"

#include "mainwindowform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeySequence>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <sstream>

namespace {

// The two-step unlock of the expert controls holds for the whole run of the
// process and is never saved: every start begins locked.
bool warrantyAsked = false;
bool warrantyVoided = false;

constexpr int pollIntervalMs = 200;

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new MainWindowForm)
{
    ui->setupUi(this);

    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &MainWindow::on_actionQuit_triggered);

    previewTimer = new QTimer(this);
    previewTimer->setObjectName(QStringLiteral("previewTimer"));
    previewTimer->setInterval(pollIntervalMs);
    connect(previewTimer, &QTimer::timeout, this, &MainWindow::updatePreview);
    statusTimer = new QTimer(this);
    statusTimer->setObjectName(QStringLiteral("statusTimer"));
    statusTimer->setInterval(pollIntervalMs);
    connect(statusTimer, &QTimer::timeout, this, &MainWindow::updateStatus);

    connectCamera();

    lastGateMode = 1;
    classicRepetitions = 1;
    patternRepetitions = 100;

    readSettings("config.txt");
    settingsChanged();

    // Connected only now, so that restoring the settings file above does not
    // recompute the derived displays once per restored widget.
    auto changed = [this](auto *widget, auto signal) { connect(widget, signal, this, &MainWindow::settingsChanged); };
    const auto comboIndex = qOverload<int>(&QComboBox::currentIndexChanged);
    const auto spinValue = qOverload<int>(&QSpinBox::valueChanged);
    changed(ui->gateMode, comboIndex);
    changed(ui->rolling, &QCheckBox::stateChanged);
    changed(ui->repetitions, spinValue);
    changed(ui->spadoffOff, spinValue);
    changed(ui->spadoffOn, spinValue);
    changed(ui->rechargeOff, spinValue);
    changed(ui->rechargeOn, spinValue);
    changed(ui->gateOff, spinValue);
    changed(ui->gateOn, spinValue);
    changed(ui->numPeriods, spinValue);
    changed(ui->spadoffIdle, &QCheckBox::stateChanged);
    changed(ui->rechargeIdle, &QCheckBox::stateChanged);
    changed(ui->gateIdle, &QCheckBox::stateChanged);
    changed(ui->gateLength, spinValue);
    changed(ui->holdoff, spinValue);
    changed(ui->autoHoldoff, &QCheckBox::stateChanged);
    changed(ui->shiftMode, &QCheckBox::stateChanged);
    changed(ui->uFrameCount, spinValue);
    changed(ui->frameCount, spinValue);
    changed(ui->bitsPerPixel, comboIndex);
    changed(ui->uFrameDelay, spinValue);
    changed(ui->frameDelay, spinValue);
    changed(ui->resetBeforeFrame, &QCheckBox::stateChanged);
    changed(ui->softRate, &QCheckBox::stateChanged);
    changed(ui->writeSequence, &QCheckBox::stateChanged);
    changed(ui->finePerCoarse, spinValue);
    changed(ui->stepSize, spinValue);
    changed(ui->totalSteps, spinValue);
    connect(ui->contrastMin, &QSlider::valueChanged, this, &MainWindow::contrastChanged);
    connect(ui->contrastMax, &QSlider::valueChanged, this, &MainWindow::contrastChanged);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::on_actionQuit_triggered()
{
    // The new text is written whole beside the old file and only then takes
    // its place: a write that fails half-way (a full disk) leaves the last
    // good settings, never a torn file. Quitting goes ahead either way.
    std::ostringstream text;
    saveSettings(text);
    const std::string bytes = text.str();
    // Unbuffered, so a short write shows here: the toolkit's buffered flush
    // at commit() does not notice a partial write.
    QSaveFile file(QStringLiteral("config.txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
            file.cancelWriting();
        file.commit();
    }
    QCoreApplication::quit();
}

void MainWindow::on_tabWidget_currentChanged(int index)
{
    // The preview needs the camera's whole attention, and the clock status
    // only matters while the operator looks at the Gating or FLIM tab.
    switch (index) {
    case 0:
        if (ui->previewButton->isChecked())
            updatePreview();
        statusTimer->stop();
        break;
    case 1:
    case 3:
        previewTimer->stop();
        updateStatus();
        break;
    default:
        previewTimer->stop();
        statusTimer->stop();
        break;
    }
}

void MainWindow::on_voidWarranty_clicked(bool checked)
{
    if (checked && !warrantyAsked) {
        warrantyAsked = true;
        ui->voidWarranty->setText(tr("Really?"));
        ui->voidWarranty->setChecked(false);
        return;
    }
    if (checked)
        warrantyVoided = true;
    else if (!warrantyVoided)
        return;

    // Readout timing and data-capture calibration can make the camera
    // deliver garbage; they stay locked until the operator insists twice.
    ui->voidWarranty->setText(tr("Warranty void"));
    ui->voidWarranty->setChecked(true);
    ui->readoutLatency->setEnabled(true);
    ui->readoutPattern->setEnabled(true);
    ui->capFalling->setEnabled(true);
    ui->capCal->setEnabled(true);
    ui->capReset->setEnabled(true);
    ui->capInc->setEnabled(true);
    ui->capDec->setEnabled(true);
}
