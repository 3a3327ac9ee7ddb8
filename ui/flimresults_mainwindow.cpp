// The window's ways to the FLIM results: File, Open scan… for a scan's
// manifest on disk, and the end of a scan.
#include "flimcalibrationrun.h"
#include "flimresults.h"
#include "logview.h"
#include "mainwindow.h"
#include "mainwindowform.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTime>

void MainWindow::on_actionOpenScan_triggered()
{
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Open scan"), QString::fromStdString(currentSettings().basePath),
        tr("FLIM scan manifests (*_flim.json);;All files (*)"));
    if (!path.isEmpty())
        showFlimResults(path);
}

void MainWindow::showFlimResults(const QString &manifestPath)
{
    // At the end of a scan the status bar holds the scan's own outcome (its
    // frames, a stop, a file not written): what the results have to say goes
    // to the Log tab and the results window instead.
    const bool scanEnded = sender() == engine;
    // The scans of a calibration with a reference are the calibration's, not
    // results to look at.
    if (scanEnded && calibrationScanning()) {
        calibrationRun->manifest = manifestPath;
        return;
    }
    const auto log = [this](const QString &text) {
        ui->log->appendPlainText(ui::logview::stampedLine(QTime::currentTime(), text.toStdString()));
    };
    const QString name = QFileInfo(manifestPath).fileName();
    QString error;
    // A window of its own (FlimResults says how), the main window's child:
    // it goes when the main window does.
    FlimResults *view = FlimResults::fromManifest(manifestPath, this, &error);
    if (!view) {
        if (scanEnded)
            log(tr("No FLIM results to show for %1: %2.").arg(name, error));
        else
            showMessage(tr("Could not open the scan: %1").arg(error), 0);
        return;
    }
    if (!view->notice().isEmpty())
        log(tr("FLIM results of %1: %2").arg(name, view->notice()));
    view->show();
}
