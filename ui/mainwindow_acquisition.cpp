// The window's camera-facing actions, each forwarded to the engine, and what
// the engine reports back: status and clock, preview, recording, FLIM scan.
#include "mainwindow.h"
#include "recordingrequest.h"
#include "reporttext.h"

#include "cameraframe.h"
#include "clockstatus.h"
#include "liveview.h"
#include "mainwindowform.h"
#include "previewcontrast.h"
#include "previewtools.h"
#include "windowtext.h"

#include "frametiming.h"

#include <QCheckBox>
#include <QStringList>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <string>

namespace {

constexpr int pollIntervalMs = 200;

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

// Bit 7 of the clock status word: an internal frequency has been programmed.
bool clockProgrammed(uint32_t status)
{
    return status & 0x80;
}

} // namespace

// ---- Device status, clock reference and fine phase shift ---------------------

void MainWindow::cameraConnected(bool ok)
{
    if (!ok)
        return;
    // While a recording runs the button waits for its end, enabled then.
    if (controlsLocked) {
        for (auto &locked : lockedControls)
            if (locked.first == ui->previewButton)
                locked.second = true;
        return;
    }
    ui->previewButton->setEnabled(true);
}

void MainWindow::showFirmwareIds(quint32 fx3FirmwareId, quint32 fpgaFirmwareId, bool fpgaIdRead)
{
    ui->fx3FwTimestamp->setText(text(acquisition::hexText(fx3FirmwareId)));
    if (fpgaIdRead)
        ui->fpgaFwTimestamp->setText(text(acquisition::hexText(fpgaFirmwareId)));
}

void MainWindow::showStatus(engine::StatusReading reading)
{
    // A camera that starts with its clock unprogrammed gets the reference
    // the form shows (from config.txt), as if the operator had chosen it;
    // unless one is on its way already, from config.txt naming it.
    if (!firstStatusSeen) {
        firstStatusSeen = true;
        if (!clockProgrammed(reading.status) && !referenceSelected)
            on_intFreq_currentIndexChanged(ui->intFreq->currentIndex());
    }
    if (const auto message = acquisition::clockStatusMessage(reading.status, ui->useExt->isChecked())) {
        clockMessage = text(message->text);
        ui->statusBar->showMessage(clockMessage, message->timeoutMs);
    } else if (!clockMessage.isEmpty()) {
        // A clock message that no longer holds (the clock has been programmed
        // since, or locked as the form says) does not stay on the bar.
        if (ui->statusBar->currentMessage() == clockMessage)
            ui->statusBar->clearMessage();
        clockMessage.clear();
    }
    ui->extFreq->setText(text(acquisition::extFreqText(reading.extFreqKHz)));
    // Set, not clicked: the camera's state is shown, nothing is sent back.
    ui->useExt->setChecked(acquisition::externalLocked(reading.status));
    ui->capState->setText(text(acquisition::hexText(reading.captureState)));
}

void MainWindow::showPhase(double average)
{
    ui->tdcAvg->setText(QString::number(average, 'g', 6));
}

void MainWindow::selectReference(bool external)
{
    referenceSelected = true;
    engine->selectReference(external);
}

void MainWindow::updateStatus()
{
    // While a recording or scan has the camera, nothing else is asked of it;
    // the polling goes on and reaches the camera again afterwards.
    if (!statusPending && !engine->busy()) {
        statusPending = true;
        statusJob = engine->readStatus(false);
    }
    const int tab = ui->tabWidget->currentIndex();
    if (tab == 1 || tab == 3)
        statusTimer->start(pollIntervalMs);
}

void MainWindow::on_intFreq_currentIndexChanged(int refClkIndex)
{
    const auto reference = acquisition::internalReference(refClkIndex);
    if (!reference)
        return;
    referenceSelected = true;
    engine->selectInternalFrequency(refClkIndex);
    ui->refPeriod->setText(QString::number(reference->periodNs, 'g', 6));
    settingsChanged();
}

void MainWindow::on_useExt_clicked(bool state)
{
    selectReference(state);
}

void MainWindow::on_fineShiftInc_clicked()
{
    engine->fineShift(true);
}

void MainWindow::on_fineShiftDec_clicked()
{
    engine->fineShift(false);
}

void MainWindow::fineShifted(bool up, bool accepted, bool answered)
{
    if (!answered)
        showMessage(QString::fromUtf8(engine::fineStepLostText), 0);
    if (accepted)
        ui->fineShiftPos->setValue(ui->fineShiftPos->value() + (up ? 1 : -1));
}

void MainWindow::on_fineShiftReset_clicked()
{
    // Selecting the reference again restarts the clock manager at phase zero.
    selectReference(ui->useExt->isChecked());
    ui->fineShiftPos->setValue(0);
}

void MainWindow::on_fineShiftResetPos_clicked()
{
    ui->fineShiftPos->setValue(0);
}

void MainWindow::on_capFalling_clicked(bool checked)
{
    engine->capture(checked ? engine::CaptureAction::FallingEdge : engine::CaptureAction::RisingEdge);
}

void MainWindow::on_capCal_clicked()
{
    engine->capture(engine::CaptureAction::Calibrate);
}

void MainWindow::on_capReset_clicked()
{
    engine->capture(engine::CaptureAction::Reset);
}

void MainWindow::on_capInc_clicked()
{
    engine->capture(engine::CaptureAction::Increase);
}

void MainWindow::on_capDec_clicked()
{
    engine->capture(engine::CaptureAction::Decrease);
}

// ---- Preview ---------------------------------------------------------------

void MainWindow::on_previewButton_clicked()
{
    if (ui->previewButton->isChecked()) {
        beginAction();
        updatePreview();
    } else {
        previewTimer->stop();
    }
}

void MainWindow::updatePreview()
{
    if (previewPending)
        return;
    if (engine->busy()) {
        // The camera records; the preview resumes after it.
        if (ui->previewButton->isChecked())
            previewTimer->start(pollIntervalMs);
        return;
    }
    previewPending = true;
    previewJob = engine->previewFrame(currentSettings());
}

void MainWindow::showPreviewFrame(QByteArray pixels, quint32 microFrames)
{
    if (pixels.size() != int(acquisition::framePixels))
        return;
    uint8_t *data = reinterpret_cast<uint8_t *>(pixels.data());
    // The counts are measured before the stretch maps them in place.
    ui->liveView->setCounts(data);
    previewTools->showCounts(data, microFrames);
    const acquisition::ContrastTable table =
        acquisition::contrastTable(microFrames, ui->contrastMin->value(), ui->contrastMax->value());
    const uint32_t sum = acquisition::applyContrast(data, acquisition::framePixels, table);
    ui->liveView->setData(data);
    ui->avgDisp->setText(ui::windowtext::rounded(acquisition::previewMean(sum)));
}

void MainWindow::contrastChanged()
{
    ui->contrastLabel->setText(
        text(acquisition::contrastLabelText(ui->contrastMin->value(), ui->contrastMax->value())));
}

void MainWindow::showPreviewDepth()
{
    const bool paused = controlsLocked;
    if (previewTools)
        previewTools->setPaused(paused);
    if (paused) {
        ui->label_7->setText(tr("The preview pauses while a recording or FLIM scan has the camera; it goes on when "
                                "that ends."));
        return;
    }
    const uint32_t recorded = settings::bitsPerPixel(ui->bitsPerPixel->currentIndex());
    const uint32_t microFrames = acquisition::previewMicroFrames(uint32_t(std::max(ui->uFrameCount->value(), 1)));
    ui->label_7->setText(tr("Preview: 8-bit frames, each of %1 (recordings: %2 bits per pixel, %3).")
                             .arg(ui::windowtext::count(microFrames, tr("\u00b5frame"), tr("\u00b5frames")))
                             .arg(recorded)
                             .arg(ui::windowtext::count(uint64_t(std::max(ui->uFrameCount->value(), 1)), tr("\u00b5frame"),
                                                    tr("\u00b5frames"))));
}

void MainWindow::on_saveButton_clicked()
{
    beginAction();
    const QString suggested = ui->folderDisp->text() + QStringLiteral("/live.png");
    const QString fileName = QFileDialog::getSaveFileName(this, tr("Choose save file name"), suggested);
    if (fileName.isNull())
        return;
    ui->liveView->saveImage(fileName);
}

// ---- Sequence recording and FLIM scan ---------------------------------------

void MainWindow::on_folderButton_clicked()
{
    beginAction();
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Choose save folder"), ui->folderDisp->text(),
                                                             QFileDialog::ShowDirsOnly);
    // A cancelled chooser keeps the folder; an empty one would send the next
    // recording to the root of the file system.
    if (folder.isEmpty())
        return;
    ui->folderDisp->setText(folder);
}

bool MainWindow::folderReady(const settings::Settings &s)
{
    // The engine's own check of the recording's folder: without a file to
    // write (the OME-TIFF is a file as the others are) it does not matter;
    // one that exists is checked further before the camera starts.
    const engine::RequestCheck check = engine::recordingRequest(s);
    if (!check.request || engine::folderState(*check.request) != engine::FolderState::Missing)
        return true;
    const QString folder = QString::fromStdString(s.basePath);
    // The program's own default folder is made without asking; any other
    // name may be a typing error, and a folder made there would hide it.
    if (s.basePath != settings::Settings{}.basePath) {
        const auto answer = QMessageBox::question(
            this, tr("Create folder"), tr("The folder %1 does not exist. Create it and record?").arg(folder),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            ui->statusBar->showMessage(tr("Folder %1 does not exist. Nothing recorded.").arg(folder));
            return false;
        }
    }
    if (engine::makeFolder(s.basePath) == engine::FolderProblem::CannotMake) {
        ui->statusBar->showMessage(tr("Folder %1 could not be created. Nothing recorded.").arg(folder));
        return false;
    }
    return true;
}

bool MainWindow::recordingSavesSomething()
{
    const settings::Settings s = currentSettings();
    if (engine::savesFiles(s))
        return true;
    QMessageBox box(QMessageBox::Question, tr("Record sequence"),
                    tr("No Write box is ticked: this recording would save nothing. Tick Write image sequence, "
                       "and save the frames to %1?")
                        .arg(QString::fromStdString(s.basePath)),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("nothingSavedQuestion"));
    QPushButton *tick = box.addButton(tr("Tick Write image sequence and record"), QMessageBox::AcceptRole);
    tick->setObjectName(QStringLiteral("tickWriteSequence"));
    QPushButton *anyway = box.addButton(tr("Record without saving"), QMessageBox::DestructiveRole);
    anyway->setObjectName(QStringLiteral("recordWithoutSaving"));
    QPushButton *cancel = box.addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelRecording"));
    box.setDefaultButton(tick);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == tick) {
        ui->writeSequence->setChecked(true);
        return true;
    }
    if (box.clickedButton() == anyway)
        return true;
    ui->statusBar->showMessage(tr("Nothing recorded."));
    return false;
}

void MainWindow::on_recordButton_clicked()
{
    beginAction();
    if (!recordingSavesSomething())
        return;
    const settings::Settings s = currentSettings();
    if (folderReady(s)) {
        runningJob = engine::JobKind::Recording;
        engine->record(s);
    }
}

void MainWindow::on_doFLIM_clicked()
{
    beginAction();
    if (const std::optional<settings::Settings> s = plannedFlimScan())
        runFlimScan(*s);
}

std::optional<settings::Settings> MainWindow::plannedFlimScan()
{
    if (!flimScanReady())
        return std::nullopt;
    const settings::Settings s = currentSettings();
    if (!folderReady(s))
        return std::nullopt;
    return s;
}

void MainWindow::runFlimScan(const settings::Settings &s)
{
    runningJob = engine::JobKind::FlimScan;
    scanJob = engine->flimScan(s);
}

