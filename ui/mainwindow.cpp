#include "mainwindow.h"

#include "formbinding.h"
#include "logview.h"
#include "mainwindowform.h"
#include "previewtools.h"
#include "screenfit.h"
#include "settingsfile.h"
#include "stopsignal.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <iostream>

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
    // Before the engine starts, so that its first words are shown too.
    logView = new logview::LogView(ui->log);

    engine = new engine::Engine(this);
    engine->setObjectName(QStringLiteral("engine"));
    connect(engine, &engine::Engine::connected, this, &MainWindow::cameraConnected);
    connect(engine, &engine::Engine::firmwareIds, this, &MainWindow::showFirmwareIds);
    connect(engine, &engine::Engine::statusRead, this, &MainWindow::showStatus);
    connect(engine, &engine::Engine::phaseRead, this, &MainWindow::showPhase);
    connect(engine, &engine::Engine::fineShifted, this, &MainWindow::fineShifted);
    connect(engine, &engine::Engine::previewFrameReady, this, &MainWindow::showPreviewFrame);
    connect(engine, &engine::Engine::progress, this, &MainWindow::showProgress);
    connect(engine, &engine::Engine::message, this, &MainWindow::showMessage);
    connect(engine, &engine::Engine::busyChanged, this, &MainWindow::acquisitionBusy);
    connect(engine, &engine::Engine::jobFinished, this, &MainWindow::jobFinished);
    connect(engine, &engine::Engine::flimScanDone, this, &MainWindow::showFlimResults);

    for (QWidget *control : std::initializer_list<QWidget *>{
             ui->recordButton, ui->doFLIM, ui->previewButton, ui->loadSettingsButton, ui->intFreq, ui->useExt,
             ui->fineShiftInc, ui->fineShiftDec, ui->fineShiftReset, ui->capFalling, ui->capCal, ui->capReset,
             ui->capInc, ui->capDec})
        lockedControls.emplace_back(control, control->isEnabled());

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

    engine->connectCamera();

    // The program's defaults, then what config.txt says.
    showSettings(settings::Settings{});
    readSettings("config.txt");

    // Connected only now, so that filling the form above does not recompute
    // the derived displays once per widget.
    formbinding::connectChanges(this, this, [this] { settingsChanged(); });
    setUpFlimPlan();
    connect(ui->contrastMin, &QSlider::valueChanged, this, &MainWindow::contrastChanged);
    connect(ui->contrastMax, &QSlider::valueChanged, this, &MainWindow::contrastChanged);

    // After the contrast label follows the sliders: restoring the remembered
    // limits shows them. The view is kept beside config.txt, not in it.
    previewTools = new PreviewTools(ui->tabPreview);
    previewTools->attach(ui, QStringLiteral("gatecam-view.ini"));
    screenfit::fitToScreen(this, ui->tabWidget);
}

MainWindow::~MainWindow()
{
    // First: the engine's thread may still be writing while the window goes.
    delete logView;
    delete ui;
}

void MainWindow::on_actionQuit_triggered()
{
    // The new text is written whole beside the old file and only then takes
    // its place: a write that fails half-way (a full disk) leaves the last
    // good settings, never a torn file. Quitting goes ahead either way.
    const std::string bytes = settings::settingsText(currentSettings());
    // Unbuffered, so a short write shows here: the toolkit's buffered flush
    // at commit() does not notice a partial write.
    QSaveFile file(QStringLiteral("config.txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
            file.cancelWriting();
        file.commit();
    }
    // A recording or scan under way is stopped first and its frames written;
    // the program ends when the engine reports it done.
    if (engine->busy()) {
        quitWhenIdle = true;
        engine->stop();
        ui->statusBar->showMessage(tr("Stopping the acquisition before quitting..."));
        return;
    }
    QCoreApplication::quit();
}

void MainWindow::quitOnStopSignals()
{
    auto *stopSignal = new engine::StopSignal(this);
    connect(stopSignal, &engine::StopSignal::requested, this, [this](int signalNumber) {
        std::cerr << "Quitting on signal " << signalNumber << "." << std::endl;
        on_actionQuit_triggered();
    });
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
    for (QWidget *button : {static_cast<QWidget *>(ui->capFalling), static_cast<QWidget *>(ui->capCal),
                            static_cast<QWidget *>(ui->capReset), static_cast<QWidget *>(ui->capInc),
                            static_cast<QWidget *>(ui->capDec)}) {
        button->setEnabled(true);
        for (auto &locked : lockedControls)
            if (locked.first == button)
                locked.second = true;
    }
    // While an acquisition runs, the buttons wait for its end.
    if (controlsLocked)
        for (auto &locked : lockedControls)
            locked.first->setEnabled(false);
}

// ---- while a recording or a scan runs --------------------------------------

void MainWindow::acquisitionBusy(bool)
{
    // The engine's own state: an "ended" that arrives after the next
    // recording was queued must not unlock the controls during it.
    const bool busy = engine->busy();
    if (busy == controlsLocked)
        return;
    controlsLocked = busy;
    if (busy) {
        for (auto &locked : lockedControls) {
            locked.second = locked.first->isEnabled();
            locked.first->setEnabled(false);
        }
        ui->stopButton->setEnabled(true);
        ui->acquisitionProgress->setRange(0, 1);
        ui->acquisitionProgress->setValue(0);
        ui->acquisitionProgress->setFormat(tr("Starting..."));
        ui->acquisitionProgress->setVisible(true);
        return;
    }
    for (const auto &locked : lockedControls)
        locked.first->setEnabled(locked.second);
    ui->stopButton->setEnabled(false);
    ui->acquisitionProgress->setVisible(false);
    if (quitWhenIdle)
        QCoreApplication::quit();
}

void MainWindow::on_stopButton_clicked()
{
    engine->stop();
}

void MainWindow::showProgress(engine::Progress p)
{
    const auto secondsLeft = [&p]() {
        return p.secondsLeft < 0 ? QString() : tr(", %1 s left").arg(qRound64(p.secondsLeft));
    };
    if (p.steps == 0) {
        ui->acquisitionProgress->setRange(0, int(std::min<uint64_t>(p.framesAsked, INT32_MAX)));
        ui->acquisitionProgress->setValue(int(std::min<uint64_t>(p.framesDone, INT32_MAX)));
        // What the disk has yet to take shows once it is worth a word.
        const QString waiting = p.bytesWaiting >= (uint64_t(1) << 20)
                                    ? tr(", %1 MB waiting for the disk").arg(p.bytesWaiting >> 20)
                                    : QString();
        ui->acquisitionProgress->setFormat(tr("%1 of %2 frames, %3 MB/s%4%5")
                                               .arg(p.framesDone)
                                               .arg(p.framesAsked)
                                               .arg(p.bytesPerSecond / 1e6, 0, 'f', 1)
                                               .arg(secondsLeft())
                                               .arg(waiting));
        return;
    }
    // A scan's bar runs over all its steps.
    const uint64_t total = uint64_t(p.steps) * p.framesAsked;
    const uint64_t done = uint64_t(p.step) * p.framesAsked + p.framesDone;
    ui->acquisitionProgress->setRange(0, int(std::min<uint64_t>(std::max<uint64_t>(total, 1), INT32_MAX)));
    ui->acquisitionProgress->setValue(int(std::min<uint64_t>(done, INT32_MAX)));
    ui->acquisitionProgress->setFormat(tr("step %1 of %2: %3 of %4 frames%5")
                                           .arg(p.step + 1)
                                           .arg(p.steps)
                                           .arg(p.framesDone)
                                           .arg(p.framesAsked)
                                           .arg(secondsLeft()));
}

void MainWindow::showMessage(QString text, int timeoutMs)
{
    ui->statusBar->showMessage(text, timeoutMs);
    // A long text may not fit the status bar: it is whole in its tool tip
    // and in the Log tab.
    ui->statusBar->setToolTip(text);
    ui->log->appendPlainText(logview::stampedLine(QTime::currentTime(), text.toStdString()));
}

void MainWindow::jobFinished(engine::JobKind kind)
{
    if (kind == engine::JobKind::Status)
        statusPending = false;
    if (kind == engine::JobKind::Preview) {
        previewPending = false;
        // The next frame is due 200 ms after this one ended, however long it took.
        if (ui->previewButton->isChecked() && ui->tabWidget->currentIndex() == 0)
            previewTimer->start(pollIntervalMs);
    }
}
