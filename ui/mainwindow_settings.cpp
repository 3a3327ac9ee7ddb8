// The window's settings: the form read into and filled from one settings
// value through the binding table, the derived displays and inter-widget
// limits, and the settings file. The arithmetic lives in the settings
// library; these members move values between it and the widgets.
#include "mainwindow.h"

#include "deriveddisplays.h"
#include "formbinding.h"
#include "mainwindowform.h"
#include "patterninput.h"
#include "settingsfile.h"
#include "timefacts.h"
#include "windowtext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QPushButton>
#include <QLineEdit>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>

#include <cerrno>
#include <memory>
#include <vector>

namespace {

void setText(QLineEdit *edit, const std::string &text)
{
    edit->setText(QString::fromStdString(text));
}

bool rawFieldsAreDefaults(const settings::Settings &s)
{
    const settings::Settings defaults;
    return s.coarseStart == defaults.coarseStart && s.stepSize == defaults.stepSize &&
           s.totalSteps == defaults.totalSteps;
}

} // namespace

settings::Settings MainWindow::currentSettings() const
{
    settings::Settings s;
    ui::formbinding::readForm(this, s);
    s.window = {pos().x(), pos().y(), width(), height(), ui->tabWidget->currentIndex()};
    s.repetitionsEnabled = ui->repetitions->isEnabled();
    s.classicRepetitions = repetitionMemory.classic;
    s.patternRepetitions = repetitionMemory.pattern;
    // The editor's whole rows, unrotated: columns beyond the current segment
    // count are kept for when the pattern grows again.
    ui->patternInput->currentPatterns(s.spadoffPattern, s.rechargePattern, s.gatePattern, false);
    // The fine step's last measurement has no field of its own.
    s.finePerCoarseMeasured = fineStepMeasuredValue;
    s.finePerCoarseMeasuredAt = fineStepMeasuredAt;
    s.flimCalibration = flimCalibrationFile;
    return s;
}

void MainWindow::settingsChanged()
{
    updateDerived(currentSettings());
    updateFlimPlan();
}

void MainWindow::updateDerived(const settings::Settings &form)
{
    const std::optional<settings::DerivedDisplays> d = settings::deriveDisplays(form, repetitionMemory);
    if (!d)
        return;

    repetitionMemory = d->memory;
    {
        // The limits and the values they bound are written as one settled
        // state: a nested update from a half-written form would remember a
        // repetition count bounded by the previous mode's gate length.
        const QSignalBlocker periods(ui->numPeriods);
        const QSignalBlocker length(ui->gateLength);
        const QSignalBlocker repetitions(ui->repetitions);
        ui->numPeriods->setMaximum(d->numPeriodsMaximum);
        ui->numPeriods->setValue(d->numPeriods);
        ui->patternInput->setSegments(d->segments);
        ui->gateLength->setEnabled(d->gateLengthEnabled);
        ui->gateLength->setRange(d->gateLengthMinimum, d->gateLengthMaximum);
        ui->gateLength->setValue(d->gateLength);
        ui->repetitions->setMaximum(d->repetitionsMaximum);
        ui->repetitions->setValue(d->repetitions);
        ui->repetitions->setEnabled(d->repetitionsEnabled);
    }

    setText(ui->spadoffOffNs, d->spadoffOffNs);
    setText(ui->spadoffOnNs, d->spadoffOnNs);
    setText(ui->rechargeOffNs, d->rechargeOffNs);
    setText(ui->rechargeOnNs, d->rechargeOnNs);
    setText(ui->gateOffNs, d->gateOffNs);
    setText(ui->gateOnNs, d->gateOnNs);
    if (d->estDuty)
        setText(ui->estDuty, *d->estDuty);
    setText(ui->gateLengthNs, d->gateLengthNs);
    ui->holdoff->setEnabled(d->holdoffEnabled);
    setText(ui->totalGateUs, d->totalGateUs);
    setText(ui->uFrameDelayUs, d->uFrameDelayUs);
    setText(ui->frameDelayUs, d->frameDelayUs);
    // Rates and sizes to the digits that mean something, in the units
    // their labels state (frames/s, MiB/s, MiB), from the same figures.
    settings::FrameTimingInput timing = settings::frameTimingOf(form);
    timing.gateLength = d->gateLength;
    timing.repetitions = d->repetitions;
    const double periodTicks = double(settings::framePeriodTicks(timing));
    const double frameMiB = settings::frameMegabytes(form.bitsPerPixel, form.softRate);
    const double framesPerSecond =
        periodTicks > 0 ? 1e9 / (periodTicks * ui::timefacts::readoutTickNs) : 0.0;
    ui->fpsDisp->setText(ui::windowtext::rounded(framesPerSecond));
    ui->mbpsDisp->setText(ui::windowtext::rounded(frameMiB * framesPerSecond));
    ui->sizeDisp->setText(ui::windowtext::rounded(form.frameCount * frameMiB));
    ui->fpsDisp->setToolTip(tr("Frames the camera makes per second with these settings: %1 frames/s, one every %2.")
                                .arg(QString::fromStdString(d->fpsDisp),
                                     ui::windowtext::duration(periodTicks * ui::timefacts::readoutTickNs)));
    // What the Classic and the Pattern timing leave unused is disabled.
    const bool classic = form.gateMode == settings::classicMode;
    ui->groupBox_2->setEnabled(classic);
    ui->groupBox_3->setEnabled(!classic);
    showPreviewDepth();
    ui->stripHeader->setEnabled(d->stripHeaderEnabled);
    ui->padBytes->setEnabled(d->padBytesEnabled);
    ui->coarseStart->setMaximum(d->coarseStartMaximum);
    setText(ui->totalShift, d->totalShift);
    ui->totalData->setText(ui::windowtext::rounded(form.totalSteps * (form.frameCount * frameMiB)));
}

void MainWindow::showSettings(const settings::Settings &s)
{
    {
        // Every value first, then the limits once: a limit computed from a
        // half-filled form would clip a value the settings hold.
        std::vector<std::unique_ptr<QSignalBlocker>> blockers;
        for (QObject *widget : ui::formbinding::boundWidgets(this))
            blockers.push_back(std::make_unique<QSignalBlocker>(widget));
        ui::formbinding::fillForm(this, s);
        ui->patternInput->setSpadoffPattern(s.spadoffPattern);
        ui->patternInput->setRechargePattern(s.rechargePattern);
        ui->patternInput->setGatePattern(s.gatePattern);
    }
    repetitionMemory.classic = s.classicRepetitions;
    repetitionMemory.pattern = s.patternRepetitions;

    // The widgets whose range depends on other settings may have clipped
    // their value to the range of the settings shown before.
    settings::Settings shown = currentSettings();
    shown.numPeriods = s.numPeriods;
    shown.gateLength = s.gateLength;
    shown.repetitions = s.repetitions;
    updateDerived(shown);
    {
        const QSignalBlocker blocker(ui->coarseStart);
        ui->coarseStart->setValue(s.coarseStart);
    }
    // Raw scan fields that someone set are run as they are; untouched ones
    // are planned in ns and ps.
    fineStepMeasuredValue = s.finePerCoarseMeasured;
    fineStepMeasuredAt = s.finePerCoarseMeasuredAt;
    if (flimPlanSetUp)
        showFineStepMeasured();
    flimPlanned = rawFieldsAreDefaults(s);
    updateFlimPlan();
    if (s.flimCalibration != flimCalibrationFile) {
        flimCalibrationFile = s.flimCalibration;
        flimCalibrationMadeAt.clear();
        flimCalibrationReferenceNs = 0;
    }
    showFlimCalibrationState();
}

bool MainWindow::readSettings(const std::string &fileName, bool chosen)
{
    const QString name = QString::fromStdString(fileName);
    const settings::Settings current = currentSettings();
    const settings::SettingsFileRead read = settings::readSettingsFile(fileName, current);
    if (!read.loaded) {
        // No config.txt yet is how every first start begins.
        if (chosen || read.problem != settings::FileProblem::CannotOpen || read.error.value() != ENOENT)
            showMessage(tr("Cannot read %1: %2; nothing changed.")
                            .arg(name, QString::fromStdString(settings::fileProblemText(read))),
                        0);
        return false;
    }
    // A recording's raw file, a scan's manifest or notes chosen by mistake
    // hold no settings and change nothing.
    const settings::ReadEnd &end = read.loaded->end;
    if (!end.holdsSettings()) {
        showMessage(tr("%1 holds no gatecam settings; nothing changed.").arg(name), 0);
        return false;
    }
    const settings::Settings &s = read.loaded->settings;

    if (s.window.x != current.window.x || s.window.y != current.window.y)
        move(s.window.x, s.window.y);
    if (s.window.width != current.window.width || s.window.height != current.window.height)
        resize(s.window.width, s.window.height);
    showSettings(s);
    if (s.window.tab != current.window.tab)
        ui->tabWidget->setCurrentIndex(s.window.tab);
    // The reference clock is programmed even when the index does not
    // change: the camera may have been switched since.
    if (read.loaded->referenceNamed)
        on_intFreq_currentIndexChanged(s.intFreq);

    // What came before a damaged line is in use; what follows it is not
    // read at all, since a value out of its place would set the wrong field.
    if (end.stop != settings::ReadStop::None) {
        showMessage(tr("Reading %1 stopped at %2. The settings before it are loaded; the rest of the file was not "
                       "read.")
                        .arg(name, QString::fromStdString(settings::readStopText(end))),
                    0);
        return false;
    }
    return true;
}

void MainWindow::applySettings(uint32_t flimShift)
{
    engine->applySettings(currentSettings(), flimShift);
}

void MainWindow::on_actionLoadSettings_triggered()
{
    if (ui->loadSettingsButton->isEnabled())
        on_loadSettingsButton_clicked();
}

void MainWindow::on_actionSaveSettings_triggered()
{
    beginAction();
    const QString fileName = QFileDialog::getSaveFileName(this, tr("Save settings"),
                                                          ui->folderDisp->text() + QStringLiteral("/settings.txt"),
                                                          tr("Settings (*.txt);;All files (*)"));
    if (fileName.isEmpty())
        return;
    // Written whole beside the old file, then put in its place, as config.txt is.
    const std::string bytes = settings::settingsText(currentSettings());
    QSaveFile file(fileName);
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
                   file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
    if (!written)
        file.cancelWriting();
    written = file.commit() && written;
    showMessage(written ? tr("Settings saved to %1.").arg(fileName)
                        : tr("The settings could not be written to %1: %2").arg(fileName, file.errorString()),
                0);
}

void MainWindow::on_loadSettingsButton_clicked()
{
    beginAction();
    const QString fileName = QFileDialog::getOpenFileName(this, tr("Choose settings file"), ui->folderDisp->text());
    if (fileName.isEmpty())
        return;
    if (readSettings(fileName.toUtf8().toStdString(), true))
        ui->statusBar->showMessage(tr("Settings loaded from %1.").arg(fileName));
}
