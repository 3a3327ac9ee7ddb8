// The window's ways to the FLIM results: File, Open scan… for a scan's
// manifest on disk, and the end of a scan.
#include "flimresults.h"
#include "mainwindow.h"

#include <QFileDialog>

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
    QString error;
    FlimResults *view = FlimResults::fromManifest(manifestPath, this, &error);
    if (!view) {
        showMessage(tr("Could not open the scan: %1").arg(error), 0);
        return;
    }
    view->show();
}
