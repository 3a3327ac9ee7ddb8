// Device-facing work of the window: status and clock, preview, recording,
// output files and the FLIM scan.
#include "mainwindow.h"

#include "basename.h"
#include "cameraframe.h"
#include "clockstatus.h"
#include "flimplan.h"
#include "frametiming.h"
#include "liveview.h"
#include "mainwindowform.h"
#include "previewcontrast.h"
#include "recording.h"
#include "recordingfiles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t cameraVendorId = 0x04B4;
constexpr uint16_t cameraProductId = 0x00F1;
constexpr uint32_t exchangeTimeoutMs = 2000;
constexpr int pollIntervalMs = 200;

// Vendor requests to the USB controller: its firmware identification word,
// its three transfer-error counters, and clearing them.
constexpr uint8_t vendorIn = 0xC0;
constexpr uint8_t requestFx3FirmwareId = 16;
constexpr uint8_t requestUsbErrorCounters = 19;
constexpr uint8_t requestUsbErrorReset = 20;

// The frame number the next preview frame should carry; 0 expects nothing.
// The camera numbers frames across previews and recordings alike, so it is
// kept for the whole run: the first preview after a recording reports the
// recording's frames as a jump.
uint32_t expectedPreviewFrame = 0;

QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace

// ---- Device status, clock reference and fine phase shift ---------------------

void MainWindow::connectCamera()
{
    camera.open(cameraVendorId, cameraProductId);
    if (camera.ok())
        refreshDeviceInfo();
}

void MainWindow::recoverConnection()
{
    camera.resetAndReopen();
    if (camera.ok())
        refreshDeviceInfo();
}

void MainWindow::refreshDeviceInfo()
{
    readFirmwareTimestamps();
    readStatus(false);
    ui->previewButton->setEnabled(true);
}

void MainWindow::readFirmwareTimestamps()
{
    // The request's outcome is not checked: a failed one shows 0, never
    // whatever the buffer held before.
    unsigned char id[4] = {};
    camera.controlTransfer(vendorIn, requestFx3FirmwareId, 0, 0, id, sizeof id, exchangeTimeoutMs);
    ui->fx3FwTimestamp->setText(text(acq::hexText(acq::littleEndianWord(id))));

    camera.writeCommand(15, 0, exchangeTimeoutMs);
    uint32_t fpgaId = 0;
    if (camera.receive(1, &fpgaId, exchangeTimeoutMs) != 1) {
        std::cerr << "Read timestamp error." << std::endl;
        return;
    }
    ui->fpgaFwTimestamp->setText(text(acq::hexText(fpgaId)));
}

void MainWindow::readStatus(bool verbose)
{
    uint32_t reply[acq::statusReplyWords] = {};
    if (camera.readStatus(reply) != acq::statusReplyWords) {
        std::cerr << "Read status error." << std::endl;
        return;
    }
    const uint32_t frequencyKHz = reply[0];
    const uint32_t status = reply[1];
    const uint32_t captureState = reply[2];

    if (verbose)
        std::cout << acq::verboseStatusLines(frequencyKHz, status) << std::flush;
    if (const auto message = acq::clockStatusMessage(status, ui->useExt->isChecked()))
        ui->statusBar->showMessage(text(message->text), message->timeoutMs);
    ui->extFreq->setText(text(acq::extFreqText(frequencyKHz)));
    // Set, not clicked: the camera's state is shown, nothing is sent back.
    ui->useExt->setChecked(acq::externalLocked(status));
    ui->capState->setText(text(acq::hexText(captureState)));
    readPhase();
}

double MainWindow::readPhase()
{
    uint32_t samples[acq::phaseSamples] = {};
    if (camera.readPhase(samples) != acq::phaseSamples) {
        std::cerr << "Read phase error." << std::endl;
        return 200;
    }
    const double average = acq::tdcAverage(samples);
    ui->tdcAvg->setText(QString::number(average, 'g', 6));
    return average;
}

uint32_t MainWindow::usbErrorCounters()
{
    // A failed request counts as no errors seen rather than as whatever the
    // buffer held; the recording's own word count still shows a short stream.
    unsigned char counters[12] = {};
    camera.controlTransfer(vendorIn, requestUsbErrorCounters, 0, 0, counters, sizeof counters,
                           exchangeTimeoutMs);
    camera.controlTransfer(vendorIn, requestUsbErrorReset, 0, 0, nullptr, 0, exchangeTimeoutMs);
    return acq::usbErrorWord(counters);
}

void MainWindow::selectReference(bool external)
{
    camera.writeCommand(1, acq::referenceSelectWord(external), exchangeTimeoutMs);
    readStatus(true);
}

void MainWindow::updateStatus()
{
    readStatus(false);
    const int tab = ui->tabWidget->currentIndex();
    if (tab == 1 || tab == 3)
        statusTimer->start(pollIntervalMs);
}

void MainWindow::on_intFreq_currentIndexChanged(int refClkIndex)
{
    const auto reference = acq::internalReference(refClkIndex);
    if (!reference)
        return;
    camera.writeCommand(1, reference->word, exchangeTimeoutMs);
    ui->refPeriod->setText(QString::number(reference->periodNs, 'g', 6));
    readStatus(false);
    settingsChanged();
}

void MainWindow::on_useExt_clicked(bool state)
{
    selectReference(state);
}

void MainWindow::on_fineShiftInc_clicked()
{
    if (acq::fineStepAccepted(camera.fineShiftUp(1, true)))
        ui->fineShiftPos->setValue(ui->fineShiftPos->value() + 1);
    readStatus(false);
}

void MainWindow::on_fineShiftDec_clicked()
{
    if (acq::fineStepAccepted(camera.fineShiftDown(1, true)))
        ui->fineShiftPos->setValue(ui->fineShiftPos->value() - 1);
    readStatus(false);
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
    camera.writeCommand(5, acq::captureEdgeWord(checked), exchangeTimeoutMs);
}

void MainWindow::on_capCal_clicked()
{
    camera.writeCommand(5, acq::captureCalibrateWord, exchangeTimeoutMs);
}

void MainWindow::on_capReset_clicked()
{
    camera.writeCommand(5, acq::captureResetWord, exchangeTimeoutMs);
}

void MainWindow::on_capInc_clicked()
{
    camera.writeCommand(5, acq::captureIncrementWord, exchangeTimeoutMs);
}

void MainWindow::on_capDec_clicked()
{
    camera.writeCommand(5, acq::captureDecrementWord, exchangeTimeoutMs);
}

// ---- Preview ---------------------------------------------------------------

void MainWindow::on_previewButton_clicked()
{
    if (ui->previewButton->isChecked())
        updatePreview();
    else
        previewTimer->stop();
}

void MainWindow::updatePreview()
{
    acquirePreviewFrame();
    readStatus(false);
    // The next frame is due 200 ms after this one ended, however long it took.
    if (ui->previewButton->isChecked())
        previewTimer->start(pollIntervalMs);
}

void MainWindow::acquirePreviewFrame()
{
    // A link that an earlier transfer left blocked (a stall, the camera off
    // the bus) stays blocked until it is opened again: the next frame does so.
    if (!camera.ok())
        recoverConnection();
    const uint32_t microFrames = acq::previewMicroFrames(uint32_t(ui->uFrameCount->value()));
    applySettings(0);

    // One 8-bit frame of the full sensor, whatever the operator's readout
    // settings; the next applySettings sends those again.
    camera.setSequenceMode(false);
    camera.setSoftFrameRate(false);
    camera.setFrameWords(acq::previewFrameWords);
    camera.readoutStrobe(4);
    camera.setupSnapshot(microFrames);
    camera.setBitDepthAndStrobe(8);
    camera.readoutStrobe(6);

    std::vector<uint32_t> buffer(acq::previewReceiveBytes / 4);
    if (camera.receiveBytes(acq::previewReceiveBytes, buffer.data(), uint32_t(frameTimeout) + 200, false) !=
        acq::previewReceiveBytes) {
        std::cerr << "Read preview error." << std::endl;
        return;
    }

    const acq::CameraFrame frame(buffer.data(), acq::previewFrameWords);
    const acq::FrameNumberCheck check = acq::checkPreviewFrameNumber(expectedPreviewFrame, frame.frameNumber());
    if (check.unexpected)
        std::cerr << acq::unexpectedFrameLines(frame.frameNumber(), expectedPreviewFrame) << std::flush;
    expectedPreviewFrame = check.nextExpected;

    uint8_t *pixels = reinterpret_cast<uint8_t *>(buffer.data() + frame.headerWords());
    const acq::ContrastTable table =
        acq::contrastTable(microFrames, ui->contrastMin->value(), ui->contrastMax->value());
    const uint32_t sum = acq::applyContrast(pixels, acq::framePixels, table);
    ui->liveView->setData(pixels);
    ui->avgDisp->setText(QString::number(acq::previewMean(sum), 'g', 6));
}

void MainWindow::contrastChanged()
{
    ui->contrastLabel->setText(
        text(acq::contrastLabelText(ui->contrastMin->value(), ui->contrastMax->value())));
}

void MainWindow::on_saveButton_clicked()
{
    const QString suggested = ui->folderDisp->text() + QStringLiteral("/live.png");
    const QString fileName = QFileDialog::getSaveFileName(this, tr("Choose save file name"), suggested);
    if (fileName.isNull())
        return;
    ui->liveView->saveImage(fileName);
}

// ---- Sequence recording and output files -----------------------------------

namespace {

constexpr int recordingMessageMs = 3000;

// The base name of the last recording of this run.
std::string lastBaseName;

// Set by a recording that was refused before the camera was started (not
// enough memory for its buffer); a FLIM scan stops there, since every further
// step would be refused alike.
bool recordingRefused = false;

// A fresh base name. The time stamp counts milliseconds, and short recordings
// of a FLIM scan can follow each other faster than that; the second would
// overwrite the files of the first, so the name waits for the next millisecond.
std::string newBaseName(const std::string &folder)
{
    std::string name = acq::baseName(folder, acq::localTimeNow());
    while (name == lastBaseName) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        name = acq::baseName(folder, acq::localTimeNow());
    }
    lastBaseName = name;
    return name;
}

// The receive's time-out per bulk transfer: the whole sequence's duration and
// a margin, held within what a transfer time-out can express.
uint32_t recordingTimeoutMs(uint32_t frameCount, int32_t frameTimeoutMs)
{
    const uint64_t frameMs = uint64_t(std::max<int32_t>(frameTimeoutMs, 0));
    const uint64_t total = uint64_t(frameCount) * frameMs + 200;
    return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

} // namespace

void MainWindow::on_folderButton_clicked()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Choose save folder"), ui->folderDisp->text(),
                                                             QFileDialog::ShowDirsOnly);
    // A cancelled chooser keeps the folder; an empty one would send the next
    // recording to the root of the file system.
    if (folder.isEmpty())
        return;
    ui->folderDisp->setText(folder);
}

void MainWindow::on_recordButton_clicked()
{
    // After a stall or with the camera plugged in again, the link is opened
    // afresh; a blocked one would give nothing but an empty recording.
    if (!camera.ok())
        recoverConnection();
    recSequence(0);
}

void MainWindow::recSequence(uint32_t flimShift)
{
    recordingRefused = false;
    const std::string base = newBaseName(ui->folderDisp->text().toStdString());

    // The whole sequence lands in one buffer. It is weighed against the memory
    // the system can really give before anything goes to the camera: an
    // allocation the system cannot back gets the program killed mid-stream,
    // all frames lost, and a refused recording leaves the camera as it was.
    // The frame length is the one applySettings gives the camera below.
    const uint32_t frames = uint32_t(ui->frameCount->value());
    const uint32_t length = uint32_t(
        std::max<int32_t>(settings::frameWords(ui->bitsPerPixel->currentIndex(), ui->softRate->isChecked()), 0));
    const uint64_t words = acq::recordingWords(frames, length);
    const uint64_t needed = acq::recordingBytes(frames, length);
    const std::optional<uint64_t> available = acq::availableMemory();
    std::unique_ptr<uint32_t[]> buffer;
    if (!available || acq::recordingFits(needed, *available))
        buffer = acq::allocateRecordingBuffer(words);
    if (!buffer) {
        ui->statusBar->showMessage(text(acq::memoryShortText(needed, available.value_or(0))));
        recordingRefused = true;
        return;
    }

    applySettings(flimShift);
    camera.readoutStrobe(4);
    camera.setSequenceMode(true);
    camera.readoutStrobe(5);
    camera.readoutStrobe(6);
    const int64_t received =
        camera.receive(int64_t(words), buffer.get(), recordingTimeoutMs(frames, frameTimeout), false);
    std::cout << base << std::endl;
    std::cout << acq::receivedLine(received) << std::endl;

    // The USB controller counts the transfer errors it saw; with any of them
    // the data may be corrupt, so none of it reaches a file.
    if (usbErrorCounters() != 0) {
        ui->statusBar->showMessage(text(acq::connectionErrorText), recordingMessageMs);
        std::cout << acq::usbProblemLine << std::endl;
        std::cout << acq::dataDiscardedLine << std::endl;
        recoverConnection();
        return;
    }

    acq::RecordingOptions options;
    options.writeSequence = ui->writeSequence->isChecked();
    options.stripHeader = ui->stripHeader->isChecked();
    options.padBytes = ui->padBytes->isChecked();
    options.writeHeader = ui->writeHeader->isChecked();
    options.writeSettings = ui->writeSettings->isChecked();
    acq::RecordingFiles files(base, options);
    files.open(std::cout);
    if (options.writeSettings) {
        std::ostringstream settingsText;
        saveSettings(settingsText);
        files.writeSettings(settingsText.str(), std::cout);
    }

    const acq::FrameSequence sequence(buffer.get(), received, length);
    const size_t count = files.writeFrames(sequence);
    std::cout << acq::framesReceivedText(count) << std::endl;
    files.close(std::cout);

    // A file that could not be opened or written stays on the status bar
    // until the operator's next action replaces it: the frames it should
    // have held are gone.
    const std::vector<acq::WriteFailure> notWritten = files.notWritten();
    ui->statusBar->showMessage(text(acq::recordingStatusText(count, notWritten)),
                               notWritten.empty() ? recordingMessageMs : 0);
}

// ---- FLIM scan -------------------------------------------------------------

void MainWindow::on_doFLIM_clicked()
{
    const std::optional<acq::FlimPlan> plan =
        acq::flimPlan(uint32_t(ui->finePerCoarse->value()), uint32_t(ui->stepSize->value()),
                      uint32_t(ui->totalSteps->value()));
    if (!plan) {
        ui->statusBar->showMessage(text(acq::flimZeroFinePerCoarseText));
        return;
    }

    // A link that an earlier operation left blocked is opened again first.
    if (!camera.ok())
        recoverConnection();
    // Selecting the reference restarts the clock manager at phase zero; the
    // scan starts half a coarse step below it.
    selectReference(ui->useExt->isChecked());
    camera.fineShiftDown(plan->initialDown, true);

    for (const acq::FlimStep &step : plan->steps) {
        uint32_t reply = 0;
        if (!camera.ok()) {
            // An earlier step lost the link (a stall, the camera off the
            // bus); each step tries to open it again, so that one lost
            // recording does not cost the rest of the scan. The camera's
            // phase is not to be trusted then: moves sent meanwhile were
            // lost, and a camera that was unplugged has restarted. The step
            // goes to its phase from the reset phase, as the scan began.
            recoverConnection();
            selectReference(ui->useExt->isChecked());
            camera.fineShiftDown(plan->initialDown, true);
            reply = camera.fineShiftUp(step.target, true);
        } else {
            // A move by 0 steps still goes out: its reply tells whether the
            // phase shifter sits at its limit.
            reply = step.up ? camera.fineShiftUp(step.moveSteps, true) : camera.fineShiftDown(step.moveSteps, true);
        }
        if (!acq::fineStepAccepted(reply)) {
            ui->statusBar->showMessage(text(acq::flimLimitText));
            return;
        }
        recSequence(step.coarseShift);
        if (recordingRefused)
            return;
    }
}
