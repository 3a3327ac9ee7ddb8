// The FLIM tab's scan in the operator's units: the range of gate delays and
// the step, planned into the raw fields (initial coarse shift, step
// increment, number of steps) the scan runs; a plan the settings cannot run
// says why, with a button for the change that fixes it; and the fine step's
// calibration. The planning itself is settings::planFlimRequest.
#include "mainwindow.h"
#include "recordingrequest.h"

#include "finecalibration.h"
#include "flimrequest.h"
#include "mainwindowform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>

#include <cmath>

void MainWindow::setUpFlimPlan()
{
    const settings::FlimRequest proposed = settings::proposedFlimRequest(currentSettings());
    ui->flimStartNs->setValue(proposed.startNs);
    ui->flimEndNs->setValue(proposed.endNs > 0 ? proposed.endNs : 15.0);
    ui->flimOnePeriod->setChecked(proposed.onePeriod);
    ui->flimStepPs->setValue(proposed.stepPs);
    ui->flimFramesPerStep->setValue(ui->frameCount->value());

    const auto replan = [this] {
        flimPlanned = true;
        updateFlimPlan();
    };
    connect(ui->flimStartNs, qOverload<double>(&QDoubleSpinBox::valueChanged), this, replan);
    connect(ui->flimEndNs, qOverload<double>(&QDoubleSpinBox::valueChanged), this, replan);
    connect(ui->flimStepPs, qOverload<double>(&QDoubleSpinBox::valueChanged), this, replan);
    connect(ui->flimOnePeriod, &QCheckBox::toggled, this, replan);
    // Frames per step are the Readout tab's frame count, seen from here.
    connect(ui->flimFramesPerStep, qOverload<int>(&QSpinBox::valueChanged), this, [this](int frames) {
        ui->frameCount->setValue(frames);
    });
    // A raw field typed by hand: the scan runs the raw fields as they are.
    for (QSpinBox *raw : {ui->coarseStart, ui->stepSize, ui->totalSteps})
        connect(raw, qOverload<int>(&QSpinBox::valueChanged), this, [this] {
            if (writingFlimPlan)
                return;
            flimPlanned = false;
            updateFlimPlan();
        });
    connect(engine, &engine::Engine::fineStepCalibrated, this, &MainWindow::fineStepCalibrated);
    flimPlanSetUp = true;
    showFineStepMeasured();
    updateFlimPlan();
}

settings::FlimRequest MainWindow::flimRequest() const
{
    settings::FlimRequest r;
    r.startNs = ui->flimStartNs->value();
    r.endNs = ui->flimEndNs->value();
    r.onePeriod = ui->flimOnePeriod->isChecked();
    r.stepPs = ui->flimStepPs->value();
    r.framesPerStep = uint32_t(std::max(ui->frameCount->value(), 1));
    return r;
}

void MainWindow::updateFlimPlan()
{
    if (!flimPlanSetUp || writingFlimPlan)
        return;
    const bool onePeriod = ui->flimOnePeriod->isChecked();
    ui->flimStartNs->setEnabled(!onePeriod);
    ui->flimEndNs->setEnabled(!onePeriod);
    {
        const QSignalBlocker blocker(ui->flimFramesPerStep);
        ui->flimFramesPerStep->setValue(ui->frameCount->value());
    }
    const settings::Settings s = currentSettings();
    ui->flimPlanFix->setVisible(false);
    if (!flimPlanned) {
        const double stepPs = s.finePerCoarse > 0 ? s.stepSize * 1250.0 / s.finePerCoarse : 0;
        ui->flimPlanText->setText(tr("The raw fields are set by hand: %n recording(s), %1 fine steps (%2 ps) apart. "
                                     "Change the delays or the step to plan the scan here.",
                                     "", s.totalSteps)
                                      .arg(s.stepSize)
                                      .arg(stepPs, 0, 'f', 0));
        return;
    }
    const settings::FlimPlanOutcome outcome = settings::planFlimRequest(s, flimRequest());
    if (!outcome.plan) {
        ui->flimPlanText->setText(QString::fromStdString(outcome.refusal));
        if (outcome.fix != settings::FlimFix::None) {
            ui->flimPlanFix->setText(QString::fromStdString(outcome.fixText));
            ui->flimPlanFix->setVisible(true);
        }
        return;
    }
    // One period is placed by the plan: its delays show where they fall.
    if (onePeriod) {
        const QSignalBlocker start(ui->flimStartNs), end(ui->flimEndNs);
        ui->flimStartNs->setValue(outcome.plan->firstDelayNs);
        ui->flimEndNs->setValue(outcome.plan->lastDelayNs);
    }
    // The raw fields take the plan when the scan starts: until then they
    // stay as the operator and config.txt have them.
    ui->flimPlanText->setText(tr("Plan: %1.").arg(QString::fromStdString(settings::flimPlanText(
        *outcome.plan, uint32_t(std::max(ui->frameCount->value(), 1))))));
}

void MainWindow::writeFlimPlan(const settings::FlimRequestPlan &plan)
{
    writingFlimPlan = true;
    ui->coarseStart->setValue(int(plan.coarseStart));
    ui->stepSize->setValue(int(plan.stepSize));
    ui->totalSteps->setValue(int(plan.totalSteps));
    writingFlimPlan = false;
}

void MainWindow::on_flimPlanFix_clicked()
{
    applyFlimFix(settings::planFlimRequest(currentSettings(), flimRequest()).fix);
}

void MainWindow::applyFlimFix(settings::FlimFix fix)
{
    switch (fix) {
    case settings::FlimFix::None:
        return;
    case settings::FlimFix::FlimPreset: {
        const int frequencyBefore = ui->intFreq->currentIndex();
        showSettings(settings::flimPreset(currentSettings()));
        // The form was filled without its signals: the camera's clock is
        // programmed for the preset's frequency here, as a change of the
        // combo box or a loaded file does it.
        if (ui->intFreq->currentIndex() != frequencyBefore || !referenceSelected)
            on_intFreq_currentIndexChanged(ui->intFreq->currentIndex());
        showMessage(tr("The FLIM preset is set: Pattern mode at 20 MHz, a 2.5 ns gate 15 ns after the pulse, "
                       "8000 micro-frames of 16 bits, the gate stack written as OME-TIFF."),
                    0);
        break;
    }
    case settings::FlimFix::SmallestStep: {
        const int fine = std::max(currentSettings().finePerCoarse, 1);
        ui->flimStepPs->setValue(std::ceil(1250.0 / fine));
        break;
    }
    }
    flimPlanned = true;
    updateFlimPlan();
}

bool MainWindow::flimScanReady()
{
    // A fine step never measured, measured long ago or other than measured
    // puts every delay off. The operator who set the raw fields by hand is
    // told; a planned scan asks first.
    const settings::FineCalibrationCheck check =
        settings::checkFineCalibration(currentSettings(), QDateTime::currentSecsSinceEpoch());
    const QString stale = QString::fromStdString(settings::fineCalibrationWarning(check, settings::CalibrateBy::Window));
    if (!flimPlanned) {
        if (!stale.isEmpty())
            showMessage(stale, 0);
        return true;
    }
    if (!stale.isEmpty()) {
        QMessageBox ask(QMessageBox::Warning, tr("FLIM scan"), stale, QMessageBox::Cancel, this);
        ask.setObjectName(QStringLiteral("flimStaleQuestion"));
        QPushButton *anyway = ask.addButton(tr("Scan anyway"), QMessageBox::AcceptRole);
        ask.exec();
        if (ask.clickedButton() != anyway)
            return false;
    }
    settings::FlimPlanOutcome outcome = settings::planFlimRequest(currentSettings(), flimRequest());
    if (!outcome.plan && outcome.fix != settings::FlimFix::None) {
        QMessageBox ask(QMessageBox::Question, tr("FLIM scan"), QString::fromStdString(outcome.refusal),
                        QMessageBox::Cancel, this);
        ask.setObjectName(QStringLiteral("flimFixQuestion"));
        QPushButton *fixButton = ask.addButton(QString::fromStdString(outcome.fixText), QMessageBox::AcceptRole);
        ask.setDefaultButton(fixButton);
        ask.exec();
        if (ask.clickedButton() != fixButton)
            return false;
        applyFlimFix(outcome.fix);
        outcome = settings::planFlimRequest(currentSettings(), flimRequest());
    }
    if (!outcome.plan) {
        showMessage(tr("FLIM scan not started: %1").arg(QString::fromStdString(outcome.refusal)), 0);
        return false;
    }
    // A scan that writes nothing has nothing to analyse.
    const settings::Settings s = currentSettings();
    if (!engine::savesFiles(s)) {
        QMessageBox ask(QMessageBox::Question, tr("FLIM scan"),
                        tr("This scan would save nothing: no Write box on the Readout tab is ticked."),
                        QMessageBox::Cancel, this);
        ask.setObjectName(QStringLiteral("flimNothingSavedQuestion"));
        QPushButton *write = ask.addButton(tr("Write the gate stack (OME-TIFF)"), QMessageBox::AcceptRole);
        ask.setDefaultButton(write);
        ask.exec();
        if (ask.clickedButton() != write)
            return false;
        ui->writeOmeTiff->setChecked(true);
    }
    writeFlimPlan(*outcome.plan);
    updateFlimPlan();
    return true;
}

void MainWindow::on_calibrateFineStep_clicked()
{
    beginAction();
    ui->calibrateFineStep->setEnabled(false);
    ui->fineStepMeasured->setText(tr("Measuring..."));
    engine->calibrateFineStep();
}

void MainWindow::fineStepCalibrated(engine::FineStepCalibration result)
{
    ui->calibrateFineStep->setEnabled(true);
    if (!result.measured) {
        showMessage(tr("The fine step could not be measured: %1. Fine steps per coarse step unchanged.")
                        .arg(QString::fromStdString(result.problem)),
                    0);
        showFineStepMeasured();
        return;
    }
    fineStepMeasuredValue = result.finePerCoarse;
    fineStepMeasuredAt = QDateTime::currentSecsSinceEpoch();
    ui->finePerCoarse->setValue(result.finePerCoarse);
    showFineStepMeasured();
    showMessage(tr("Fine steps per coarse step: %1 (%2 measured over %3 steps).")
                    .arg(result.finePerCoarse)
                    .arg(result.exact, 0, 'f', 2)
                    .arg(result.steps),
                0);
    updateFlimPlan();
}

void MainWindow::showFineStepMeasured()
{
    if (fineStepMeasuredAt <= 0) {
        ui->fineStepMeasured->setText(tr("Fine step not measured yet."));
        return;
    }
    const QDateTime at = QDateTime::fromSecsSinceEpoch(fineStepMeasuredAt);
    ui->fineStepMeasured->setText(tr("%1 fine steps per coarse step, measured %2.")
                                      .arg(fineStepMeasuredValue)
                                      .arg(at.toString(QStringLiteral("yyyy-MM-dd hh:mm"))));
}
