#include "mainwindow.h"

#include "flimcalibrationrun.h"
#include "formbinding.h"
#include "logview.h"
#include "mainwindowform.h"
#include "previewtools.h"
#include "screenfit.h"
#include "settingsfile.h"
#include "stopsignal.h"
#include "windowtext.h"

#include "cameraids.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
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
#include <QThread>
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
    logView = new ui::logview::LogView(ui->log);

    engine = new engine::Engine(this);
    engine->setObjectName(QStringLiteral("engine"));
    connect(engine, &engine::Engine::connected, this, &MainWindow::cameraConnected);
    connect(engine, &engine::Engine::firmwareIds, this, &MainWindow::showFirmwareIds);
    connect(engine, &engine::Engine::statusReported, this, [this](const engine::StatusReport &report) {
        if (report.reading)
            showStatus(*report.reading);
        if (report.phaseAverage)
            showPhase(*report.phaseAverage);
    });
    connect(engine, &engine::Engine::fineShifted, this, &MainWindow::fineShifted);
    connect(engine, &engine::Engine::previewFrameReady, this, &MainWindow::showPreviewFrame);
    connect(engine, &engine::Engine::progress, this, &MainWindow::showProgress);
    connect(engine, &engine::Engine::scanEnded, this, &MainWindow::scanEnded);
    connect(engine, &engine::Engine::busyChanged, this, &MainWindow::acquisitionBusy);
    connect(engine, &engine::Engine::jobFinished, this, &MainWindow::jobFinished);
    connect(engine, &engine::Engine::flimScanDone, this, &MainWindow::showFlimResults);
    connect(engine, &engine::Engine::recordingDone, this, &MainWindow::recordingDone);

    // The menu's actions are the buttons' own.
    connect(ui->actionPreview, &QAction::triggered, this, [this](bool on) {
        if (ui->previewButton->isEnabled() && ui->previewButton->isChecked() != on)
            ui->previewButton->click();
        ui->actionPreview->setChecked(ui->previewButton->isChecked());
    });
    connect(ui->previewButton, &QPushButton::toggled, ui->actionPreview, &QAction::setChecked);
    connect(ui->actionRecord, &QAction::triggered, this, [this] {
        if (ui->recordButton->isEnabled())
            ui->recordButton->click();
    });
    connect(ui->actionStop, &QAction::triggered, ui->stopButton, &QPushButton::click);
    for (const auto &[button, action] : {std::pair<QPushButton *, QAction *>{ui->previewButton, ui->actionPreview},
                                         {ui->recordButton, ui->actionRecord},
                                         {ui->stopButton, ui->actionStop}}) {
        // Enabled with their button, however the button was enabled.
        button->installEventFilter(this);
        action->setEnabled(button->isEnabled());
        button->setToolTip(button->toolTip().isEmpty()
                               ? tr("%1 (%2)").arg(action->text(), action->shortcut().toString(QKeySequence::NativeText))
                               : button->toolTip());
    }

    for (QWidget *control : std::initializer_list<QWidget *>{
             ui->recordButton, ui->doFLIM, ui->previewButton, ui->loadSettingsButton, ui->intFreq, ui->useExt,
             ui->fineShiftInc, ui->fineShiftDec, ui->fineShiftReset, ui->capFalling, ui->capCal, ui->capReset,
             ui->capInc, ui->capDec, ui->calibrateFlim})
        lockedControls.emplace_back(control, control->isEnabled());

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
    ui::formbinding::connectChanges(this, this, [this] { settingsChanged(); });
    setUpFlimPlan();
    connect(ui->contrastMin, &QSlider::valueChanged, this, &MainWindow::contrastChanged);
    connect(ui->contrastMax, &QSlider::valueChanged, this, &MainWindow::contrastChanged);

    // After the contrast label follows the sliders: restoring the remembered
    // limits shows them. The view is kept beside config.txt, not in it.
    previewTools = new PreviewTools(ui->tabPreview);
    previewTools->attach(ui, QStringLiteral("gatecam-view.ini"));
    setUpLiveLifetime();
    ui::screenfit::fitToScreen(this, ui->tabWidget);
}

MainWindow::~MainWindow()
{
    // A calibration being computed is given up, and its thread ends first.
    if (calibrationRun && calibrationRun->thread) {
        calibrationRun->stop->store(true);
        calibrationRun->thread->wait();
        delete calibrationRun->thread;
        calibrationRun->thread = nullptr;
    }
    // First: the engine's thread may still be writing while the window goes.
    delete logView;
    delete ui;
}

void MainWindow::on_actionQuit_triggered()
{
    quit(true);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The program ends by quit(), now or once the job has written its
    // frames; the window stays until then.
    event->ignore();
    quit(true);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    // A key reaches the window only when the widget with the focus, and
    // every widget around it, let it pass; a drop-down or menu that is open
    // and any dialog are windows of their own and keep theirs.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        !QApplication::activePopupWidget() && !QApplication::activeModalWidget()) {
        event->accept();
        quit(true);
        return;
    }
    QMainWindow::keyPressEvent(event);
}

bool MainWindow::quit(bool ask)
{
    if (quitWhenIdle)
        return true; // on its way already
    if (ask && engine->busy() && runningJob != engine::JobKind::LiveLifetime) {
        const bool scan = runningJob == engine::JobKind::FlimScan;
        QMessageBox box(QMessageBox::Question, tr("Quit gatecam"),
                        scan ? tr("A FLIM scan is running. Stop it and quit? The steps recorded so far and the "
                                  "whole frames of this step are kept.")
                             : tr("A recording is running. Stop it and quit? The whole frames received so far are "
                                  "written."),
                        QMessageBox::NoButton, this);
        box.setObjectName(QStringLiteral("quitQuestion"));
        QPushButton *stopAndQuit = box.addButton(tr("Stop and quit"), QMessageBox::AcceptRole);
        stopAndQuit->setObjectName(QStringLiteral("stopAndQuit"));
        QPushButton *goOn = box.addButton(scan ? tr("Continue the scan") : tr("Continue recording"),
                                          QMessageBox::RejectRole);
        goOn->setObjectName(QStringLiteral("goOn"));
        box.setDefaultButton(goOn);
        box.setEscapeButton(goOn);
        box.exec();
        if (box.clickedButton() != stopAndQuit)
            return false;
        if (quitWhenIdle)
            return true;
    }
    // A calibration under way ends with nothing saved.
    if (calibrationRun) {
        calibrationRun->stopped = true;
        calibrationRun->stop->store(true);
    }
    saveConfig();
    // A recording or scan under way is stopped first and its frames written;
    // the program ends when the engine reports it done.
    if (engine->busy()) {
        quitWhenIdle = true;
        engine->stop();
        ui->statusBar->showMessage(tr("Stopping the acquisition before quitting..."));
        return true;
    }
    QCoreApplication::quit();
    return true;
}

void MainWindow::saveConfig()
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
}

void MainWindow::quitOnStopSignals()
{
    auto *stopSignal = new engine::StopSignal(this);
    connect(stopSignal, &engine::StopSignal::requested, this, [this](int signalNumber) {
        std::cerr << "Quitting on signal " << signalNumber << "." << std::endl;
        // Whoever sent it has decided: no question.
        quit(false);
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
        showPreviewDepth();
        ui->acquisitionProgress->setRange(0, 1);
        ui->acquisitionProgress->setValue(0);
        ui->acquisitionProgress->setFormat(tr("Starting..."));
        ui->acquisitionProgress->setVisible(true);
        return;
    }
    for (const auto &locked : lockedControls)
        locked.first->setEnabled(locked.second);
    // A calibration computed from the scans can still be stopped.
    const bool computing = calibrationRun && calibrationRun->stage == FlimCalibrationRun::Stage::Computing;
    ui->stopButton->setEnabled(computing);
    ui->acquisitionProgress->setVisible(computing);
    showPreviewDepth();
    if (quitWhenIdle)
        QCoreApplication::quit();
}

void MainWindow::on_stopButton_clicked()
{
    if (engine->busy()) {
        if (calibrationScanning())
            calibrationRun->stopped = true;
        engine->stop();
        return;
    }
    if (calibrationRun && calibrationRun->stage == FlimCalibrationRun::Stage::Computing) {
        calibrationRun->stop->store(true);
        ui->statusBar->showMessage(tr("Stopping the FLIM calibration..."));
    }
}

void MainWindow::setProgressText(const QString &text)
{
    // On one line, the bar as wide as its text needs.
    QProgressBar *bar = ui->acquisitionProgress;
    bar->setFormat(text);
    const int needed = bar->fontMetrics().horizontalAdvance(text) + 4 * bar->fontMetrics().averageCharWidth();
    if (bar->minimumWidth() < needed)
        bar->setMinimumWidth(needed);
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
                                    ? tr(", %1 waiting for the disk").arg(ui::windowtext::bytes(double(p.bytesWaiting)))
                                    : QString();
        setProgressText(tr("%1 of %2, %3%4%5")
                            .arg(p.framesDone)
                            .arg(ui::windowtext::frames(p.framesAsked), ui::windowtext::bytesPerSecond(p.bytesPerSecond),
                                 secondsLeft(), waiting));
        return;
    }
    // A scan's bar runs over all its steps.
    const uint64_t total = uint64_t(p.steps) * p.framesAsked;
    const uint64_t done = uint64_t(p.step) * p.framesAsked + p.framesDone;
    ui->acquisitionProgress->setRange(0, int(std::min<uint64_t>(std::max<uint64_t>(total, 1), INT32_MAX)));
    ui->acquisitionProgress->setValue(int(std::min<uint64_t>(done, INT32_MAX)));
    setProgressText(tr("step %1 of %2: %3 of %4%5")
                        .arg(p.step + 1)
                        .arg(p.steps)
                        .arg(p.framesDone)
                        .arg(ui::windowtext::frames(p.framesAsked), secondsLeft()));
}

void MainWindow::beginAction()
{
    ui->statusBar->clearMessage();
    ui->statusBar->setToolTip(QString());
    clockMessage.clear();
}

void MainWindow::showMessage(QString text, int timeoutMs)
{
    ui->statusBar->showMessage(text, timeoutMs);
    // The status bar's message wraps onto more lines; the whole text is in
    // its tool tip and in the Log tab too.
    ui->statusBar->setToolTip(text);
    ui->log->appendPlainText(ui::logview::stampedLine(QTime::currentTime(), text.toStdString()));
}

void MainWindow::jobFinished(engine::JobKind, engine::JobId job, engine::JobState)
{
    if (job == statusJob)
        statusPending = false;
    // A calibration's scan has ended: the next one, or the calibration,
    // once the engine's last reports of this one are in.
    if (job == scanJob && calibrationScanning())
        QTimer::singleShot(0, this, &MainWindow::calibrationScanEnded);
    if (job == previewJob) {
        previewPending = false;
        // The next frame is due 200 ms after this one ended, however long it took.
        if (ui->previewButton->isChecked() && ui->tabWidget->currentIndex() == 0)
            previewTimer->start(pollIntervalMs);
    }
}

void MainWindow::on_actionAbout_triggered()
{
    auto hex = [](uint16_t id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')); };
    QMessageBox box(QMessageBox::NoIcon, tr("About gatecam"),
                    tr("<p><b>gatecam %1</b></p>"
                       "<p>Control and acquisition program for the time-gated SPAD camera (512 \u00d7 128 pixels).</p>"
                       "<p>Camera on USB %2:%3.</p>"
                       "<p>The program's messages are in the Log tab and on its standard output and standard error: "
                       "start it from a terminal to keep them.</p>"
                       "<p>Settings: %4</p>")
                        .arg(QStringLiteral(GATECAM_VERSION), hex(camera::vendorId), hex(camera::productId),
                             QDir::current().absoluteFilePath(QStringLiteral("config.txt")).toHtmlEscaped()),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("aboutBox"));
    box.setTextFormat(Qt::RichText);
    box.exec();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The Acquisition menu's actions are enabled with their buttons.
    if (event->type() == QEvent::EnabledChange) {
        if (watched == ui->previewButton)
            ui->actionPreview->setEnabled(ui->previewButton->isEnabled());
        else if (watched == ui->recordButton)
            ui->actionRecord->setEnabled(ui->recordButton->isEnabled());
        else if (watched == ui->stopButton)
            ui->actionStop->setEnabled(ui->stopButton->isEnabled());
    }
    return QMainWindow::eventFilter(watched, event);
}
