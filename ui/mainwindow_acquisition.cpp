// Device-facing work of the window: status and clock, preview, recording,
// output files and the FLIM scan.
#include "mainwindow.h"

#include "liveview.h"
#include "mainwindowform.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <iomanip>
#include <iostream>

namespace {

constexpr uint16_t cameraVendorId = 0x04B4;
constexpr uint16_t cameraProductId = 0x00F1;
constexpr uint32_t exchangeTimeoutMs = 2000;
constexpr int pollIntervalMs = 200;

// Vendor request to the USB controller: its firmware identification word.
constexpr uint8_t vendorIn = 0xC0;
constexpr uint8_t requestFx3FirmwareId = 16;

// Clock status word bits.
constexpr uint32_t statusExternal = 1u << 0;
constexpr uint32_t statusLocked = 1u << 3;
constexpr uint32_t statusExternalInUse = 0xF; // selected, present, measured and locked
constexpr uint32_t statusProgrammed = 1u << 7;
constexpr uint32_t statusShiftLimit = 1u << 29;

constexpr int statusMessageMs = 3000;

QString hex(uint32_t word)
{
    return QString::number(word, 16);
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
}

void MainWindow::refreshDeviceInfo()
{
    readFirmwareTimestamps();
    readStatus(false);
    ui->previewButton->setEnabled(true);
}

void MainWindow::readFirmwareTimestamps()
{
    unsigned char id[4] = {};
    // A failed request leaves the field empty rather than showing a made-up id.
    if (camera.controlTransfer(vendorIn, requestFx3FirmwareId, 0, 0, id, sizeof id, exchangeTimeoutMs) ==
        static_cast<int32_t>(sizeof id)) {
        const uint32_t word = uint32_t(id[0]) | uint32_t(id[1]) << 8 | uint32_t(id[2]) << 16 | uint32_t(id[3]) << 24;
        ui->fx3FwTimestamp->setText(hex(word));
    }

    camera.writeCommand(15, 0, exchangeTimeoutMs);
    uint32_t fpgaId = 0;
    if (camera.receive(1, &fpgaId, exchangeTimeoutMs) != 1) {
        std::cerr << "Read timestamp error." << std::endl;
        return;
    }
    ui->fpgaFwTimestamp->setText(hex(fpgaId));
}

void MainWindow::readStatus(bool verbose)
{
    // Two packets in one transfer: the clock unit's frequency and status
    // queries, then the data-capture unit's state query.
    const uint32_t query[5] = {0x01000002, 0x10000000, 0x00000000, 0x05000001, 0xE0000000};
    camera.send(5, query, exchangeTimeoutMs);
    uint32_t reply[3] = {};
    if (camera.receive(3, reply, exchangeTimeoutMs) != 3) {
        std::cerr << "Read status error." << std::endl;
        return;
    }
    const uint32_t frequencyKHz = reply[0];
    const uint32_t status = reply[1];
    const uint32_t captureState = reply[2];

    if (verbose) {
        std::cout << "External frequency: " << frequencyKHz * 1000.0 << " Hz" << std::endl;
        std::cout << "Status: 0x" << std::hex << std::setw(8) << std::setfill('0') << status << std::dec
                  << std::setfill(' ') << std::endl;
        std::cout << "External: " << ((status & statusExternal) ? "yes" : "no") << std::endl;
        std::cout << "Locked: " << ((status & statusLocked) ? "yes" : "no") << std::endl;
    }

    const bool external = status & statusExternal;
    const bool locked = status & statusLocked;
    if (!(status & statusProgrammed))
        ui->statusBar->showMessage(tr("Clock not programmed."));
    else if (status & statusShiftLimit)
        ui->statusBar->showMessage(tr("Phase shift limit reached."), statusMessageMs);
    else if (external && locked && !ui->useExt->isChecked())
        ui->statusBar->showMessage(tr("Clock locked to external reference."));
    else if (locked && !external && ui->useExt->isChecked())
        ui->statusBar->showMessage(tr("Clock locked to internal reference."));

    ui->extFreq->setText(QString::number(frequencyKHz / 1000.0, 'f', 3));
    ui->useExt->setChecked((status & statusExternalInUse) == statusExternalInUse);
    ui->capState->setText(hex(captureState));
    readPhase();
}

double MainWindow::readPhase()
{
    uint32_t query[9] = {0x06000008};
    for (int i = 1; i < 9; ++i)
        query[i] = 0x10000002;
    camera.send(9, query, exchangeTimeoutMs);
    uint32_t samples[8] = {};
    if (camera.receive(8, samples, exchangeTimeoutMs) != 8) {
        std::cerr << "Read phase error." << std::endl;
        return 200;
    }
    uint32_t sum = 0;
    for (uint32_t sample : samples)
        sum += sample;
    const double average = sum / 2048.0;
    ui->tdcAvg->setText(QString::number(average, 'g', 6));
    return average;
}

uint32_t MainWindow::usbErrorCounters()
{
    return 0;
}

void MainWindow::selectReference(bool)
{
}

void MainWindow::updateStatus()
{
    readStatus(false);
    const int tab = ui->tabWidget->currentIndex();
    if (tab == 1 || tab == 3)
        statusTimer->start(pollIntervalMs);
}

void MainWindow::on_intFreq_currentIndexChanged(int)
{
}

void MainWindow::on_useExt_clicked(bool)
{
}

void MainWindow::on_fineShiftInc_clicked()
{
}

void MainWindow::on_fineShiftDec_clicked()
{
}

void MainWindow::on_fineShiftReset_clicked()
{
}

void MainWindow::on_fineShiftResetPos_clicked()
{
}

void MainWindow::on_capFalling_clicked(bool)
{
}

void MainWindow::on_capCal_clicked()
{
}

void MainWindow::on_capReset_clicked()
{
}

void MainWindow::on_capInc_clicked()
{
}

void MainWindow::on_capDec_clicked()
{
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
}

void MainWindow::contrastChanged()
{
}

void MainWindow::on_saveButton_clicked()
{
}

// ---- Sequence recording and output files -----------------------------------

void MainWindow::on_folderButton_clicked()
{
}

void MainWindow::on_recordButton_clicked()
{
}

void MainWindow::recSequence(uint32_t)
{
}

// ---- FLIM scan -------------------------------------------------------------

void MainWindow::on_doFLIM_clicked()
{
}
