// The window's words for the engine's reports: a recording's (or a scan
// step's) end, with the folder and the name its files went under, and a
// scan's end, on the status bar and in the Log tab.
#include "mainwindow.h"

#include "reporttext.h"
#include "windowtext.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

void MainWindow::recordingDone(engine::RecordingReport r)
{
    if (calibrationScanning())
        calibrationStepDone(r);
    // A step that ended its scan is said by the scan's end.
    if (r.steps > 0 && engine::stepEndsScan(r))
        return;
    using End = engine::RecordingReport::End;
    const engine::OperatorText said = engine::recordingText(r);
    QString text = QString::fromStdString(said.text);
    QString files;
    if (!r.written.empty() && !r.baseName.empty()) {
        const QFileInfo base(QString::fromStdString(r.baseName));
        QStringList suffixes;
        for (const engine::RecordingReport::File &file : r.written) {
            const QString name = QFileInfo(QString::fromStdString(file.path)).fileName();
            suffixes << (name.startsWith(base.fileName()) ? name.mid(base.fileName().size()) : name);
        }
        files = tr("Saved in %1 as %2 (%3).")
                    .arg(QDir::toNativeSeparators(base.absolutePath()), base.fileName(),
                         suffixes.join(QStringLiteral(", ")));
    }
    const bool plain = r.end == End::Complete && r.notWritten.empty() && r.kept.empty() &&
                       r.frameNumberProblem.empty();
    if (plain)
        text = tr("%1 received.").arg(ui::windowtext::frames(r.framesReceived)) + QLatin1Char(' ') +
               (files.isEmpty() ? tr("Nothing saved: no Write box is ticked.") : files);
    else if (!files.isEmpty() && r.notWritten.empty() && r.kept.empty())
        // A stop, a time-out: what happened, and where the frames are.
        // Files that failed are named in the text already.
        text += QLatin1Char(' ') + files;
    showMessage(text, said.timeoutMs);
}

void MainWindow::scanEnded(engine::ScanReport r)
{
    const engine::OperatorText said = engine::scanText(r);
    if (!said.text.empty())
        showMessage(QString::fromStdString(said.text), said.timeoutMs);
}
