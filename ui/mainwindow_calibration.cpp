// The FLIM tab's calibration with a reference: two scans of the tab's plan,
// one with the shutter closed (dark counts, hot pixels) and one of a dye of
// known lifetime (the gate's response and its skew across the array); the
// calibration computed from their files on a thread of its own, saved, and
// named in the settings, so that the scans after it record it and their
// results use it. The scans are the engine's own FLIM scans, started as the
// scan button starts one; their results window does not open.
#include "mainwindow.h"
#include "reporttext.h"

#include "calibration.h"
#include "calibrationfile.h"
#include "flimscanfiles.h"
#include "flimcalibrationrun.h"
#include "logview.h"
#include "mainwindowform.h"
#include "scanfile.h"
#include "windowtext.h"

#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {


// The text goes into the calibration and, through the outcome, into flimCalibrationMadeAt, where
// showFlimCalibrationState parses it as an ISO date and turns it into local time.
std::string utcNow() { return acquisition::utcTimeText(int64_t(std::time(nullptr))); }

// On the calibration's thread: the two scans read, the calibration
// computed and written. Stop is honoured up to the writing.
FlimCalibrationOutcome computeCalibration(const std::string &darkManifest, const std::string &referenceManifest,
                                          double lifetimeNs, const std::string &path,
                                          const std::shared_ptr<std::atomic<bool>> &stop)
{
    FlimCalibrationOutcome o;
    std::string error;
    // Both scans are read before the stop flag is first looked at, so a stop during reading takes
    // effect after the second file, and a read error is reported ahead of it.
    const std::optional<analysis::LoadedScan> dark = analysis::loadScan(darkManifest, error);
    if (!dark) {
        o.error = "the dark scan cannot be read: " + error;
        return o;
    }
    const std::optional<analysis::LoadedScan> reference = analysis::loadScan(referenceManifest, error);
    if (!reference) {
        o.error = "the reference scan cannot be read: " + error;
        return o;
    }
    if (stop->load()) {
        o.stopped = true;
        return o;
    }
    analysis::CalibrationInput in;
    // The input points into the two loaded scans rather than copying their stacks, so dark and
    // reference must outlive the calibrate call, as these locals do.
    in.dark = &dark->stack;
    in.reference = &reference->stack;
    in.referenceLifetimeNs = lifetimeNs;
    in.darkSettings = dark->settings;
    in.referenceSettings = reference->settings;
    std::optional<analysis::Calibration> c = analysis::calibrate(in, error);
    if (!c) {
        o.error = error;
        return o;
    }
    // calibrate is not given the flag, so a stop pressed while it works shows here. The finished
    // result is then dropped before anything is written to path.
    if (stop->load()) {
        o.stopped = true;
        return o;
    }
    // Stamped before saving, so that the saved calibration and the outcome carry the same time.
    c->madeAt = utcNow();
    if (!analysis::saveCalibration(*c, path, error)) {
        o.error = "it could not be written to " + path + ": " + error;
        return o;
    }
    o.saved = true;
    o.madeAt = c->madeAt;
    o.hotPixels = c->hotPixels();
    o.widthPs = c->response.widthPs;
    o.sigmaPs = c->response.sigmaPs;
    // On an empty range minmax_element returns the end iterators, which must not be dereferenced.
    // Without time-zero values the outcome keeps its initial low and high.
    if (!c->timeZeroPs.empty()) {
        const auto [lo, hi] = std::minmax_element(c->timeZeroPs.begin(), c->timeZeroPs.end());
        o.timeZeroLowPs = *lo;
        o.timeZeroHighPs = *hi;
    }
    return o;
}

// What the operator says before the scans: the reference's lifetime, the
// frames of each scan and where the calibration goes.
class FlimCalibrationDialog : public QDialog {
public:
    // The lifetime, frames and file passed in are proposals the operator may change. OK merely
    // closes the dialog: whether the file's folder exists is checked by on_calibrateFlim_clicked.
    // The widgets end up as children of the dialog, which deletes them.
    FlimCalibrationDialog(const QString &plan, double lifetimeNs, int frames, const QString &file, QWidget *parent)
        : QDialog(parent)
    {
        setObjectName(QStringLiteral("flimCalibrationDialog"));
        setWindowTitle(tr("Calibrate with a reference"));
        auto *layout = new QVBoxLayout(this);
        auto *about = new QLabel(
            tr("Two scans of the FLIM tab's plan (%1): first with the shutter closed, for the dark counts and the "
               "hot pixels; then of a uniform reference dye of known lifetime, for the gate's response and its "
               "skew across the array. The window says when to change the sample. Scans after it record the "
               "calibration, and their results use it.")
                .arg(plan),
            this);
        about->setWordWrap(true);
        layout->addWidget(about);
        auto *form = new QFormLayout;
        lifetime = new QDoubleSpinBox(this);
        lifetime->setObjectName(QStringLiteral("referenceLifetimeNs"));
        // Range and decimals come before the value, because setValue clamps and rounds to what is
        // in force. With Qt's defaults of 99.99 at most and two decimals, 150 would become 99.99
        // and 2.512 would become 2.51. The lower bound keeps zero out.
        lifetime->setRange(0.01, 1000);
        lifetime->setDecimals(3);
        lifetime->setSingleStep(0.1);
        lifetime->setSuffix(tr(" ns"));
        lifetime->setValue(lifetimeNs);
        lifetime->setToolTip(tr("The reference dye's fluorescence lifetime, in ns: Coumarin 6 in ethanol 2.5 ns, "
                                "fluorescein in 0.1 M NaOH 4.0 ns, rhodamine B in water 1.7 ns."));
        form->addRow(tr("Reference lifetime:"), lifetime);
        darkFrames = frameBox("darkFramesPerStep", frames);
        darkFrames->setToolTip(tr("Frames at each delay of the dark scan: a few are enough for the dark counts."));
        form->addRow(tr("Frames per step, dark scan:"), darkFrames);
        referenceFrames = frameBox("referenceFramesPerStep", frames);
        referenceFrames->setToolTip(tr("Frames at each delay of the reference scan: enough for 2000 photons in a "
                                       "typical pixel over the scan."));
        form->addRow(tr("Frames per step, reference scan:"), referenceFrames);
        auto *fileRow = new QHBoxLayout;
        fileEdit = new QLineEdit(file, this);
        fileEdit->setObjectName(QStringLiteral("calibrationFile"));
        fileEdit->setMinimumWidth(fileEdit->fontMetrics().horizontalAdvance(file) + 24);
        fileEdit->setToolTip(tr("The calibration is saved here (about 2 MB), replacing a file of that name."));
        auto *browse = new QPushButton(tr("Choose…"), this);
        browse->setObjectName(QStringLiteral("calibrationFileBrowse"));
        connect(browse, &QPushButton::clicked, this, [this] {
            const QString chosen = QFileDialog::getSaveFileName(this, tr("Save the FLIM calibration"),
                                                                fileEdit->text(),
                                                                tr("FLIM calibrations (*.json);;All files (*)"));
            // A cancelled file dialog returns an empty string; the path already in the field then
            // stays.
            if (!chosen.isEmpty())
                fileEdit->setText(chosen);
        });
        fileRow->addWidget(fileEdit, 1);
        fileRow->addWidget(browse);
        form->addRow(tr("Save to:"), fileRow);
        layout->addLayout(form);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->button(QDialogButtonBox::Ok)->setText(tr("Start the dark scan"));
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }

    double lifetimeNs() const { return lifetime->value(); }
    int framesDark() const { return darkFrames->value(); }
    int framesReference() const { return referenceFrames->value(); }
    // Trimmed, so a field of blanks counts as empty, which the caller treats like Cancel.
    QString file() const { return fileEdit->text().trimmed(); }

private:
    // Makes a frame count box for either scan. A count below 1 is raised to 1, and the range is
    // set before the value because a QSpinBox starts with a maximum of 99, which would cut 500
    // down to 99.
    QSpinBox *frameBox(const char *name, int frames)
    {
        auto *box = new QSpinBox(this);
        box->setObjectName(QString::fromLatin1(name));
        box->setRange(1, 1000000);
        box->setValue(std::max(frames, 1));
        return box;
    }

    QDoubleSpinBox *lifetime;
    QSpinBox *darkFrames;
    QSpinBox *referenceFrames;
    QLineEdit *fileEdit;
};

} // namespace

// A changer set here answers in place of the message boxes of changeSample; an empty one brings
// the boxes back.
void MainWindow::setSampleChanger(SampleChanger changer)
{
    sampleChanger = std::move(changer);
}

// Returns whether to go on: true for OK, false for Cancel or a closed box. Before a scan a false
// ends the calibration; for SampleRole::Sample the callers ignore the answer, as no scan follows.
// The box runs its own event loop, so other slots of the window can run before this returns.
bool MainWindow::changeSample(SampleRole role)
{
    if (sampleChanger)
        return sampleChanger(role);
    QString text;
    const char *name = "";
    switch (role) {
    case SampleRole::Dark:
        text = tr("Close the shutter, or block the light to the camera, for the dark scan; then press OK.");
        name = "calibrationDarkQuestion";
        break;
    case SampleRole::Reference:
        text = tr("Place the reference dye (%1 ns) under the microscope and open the shutter, for the reference "
                  "scan; then press OK.")
                   .arg(calibrationRun ? calibrationRun->lifetimeNs : analysis::coumarin6LifetimeNs);
        name = "calibrationReferenceQuestion";
        break;
    case SampleRole::Sample:
        text = tr("Put the sample back under the microscope: the calibration's scans are over.");
        name = "calibrationSampleQuestion";
        break;
    }
    QMessageBox box(QMessageBox::Information, tr("FLIM calibration"), text, QMessageBox::Ok | QMessageBox::Cancel,
                    this);
    box.setObjectName(QString::fromLatin1(name));
    box.setDefaultButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Ok;
}

// Collects the plan and the operator's answers, creates the run and starts the dark scan. From
// there calibrationStepDone gathers the reports of the steps and calibrationScanEnded moves the
// run on to the reference scan and the computation.
void MainWindow::on_calibrateFlim_clicked()
{
    beginAction();
    // A non-null calibrationRun marks a calibration under way, from its creation below until
    // endFlimCalibration or a quit resets it, so a second one cannot start over it.
    if (calibrationRun || engine->busy())
        return;
    // The plan in force, as the scan button has it: its questions first.
    const std::optional<settings::Settings> planned = plannedFlimScan();
    if (!planned)
        return;
    const settings::Settings &s = *planned;
    // The step in ps, for the dialog's text alone: a stepSize of 2 with 50 fine steps per coarse
    // step gives 2 * 1250 / 50 = 50 ps. The test avoids a division by zero and shows 0 instead.
    const double stepPs = s.finePerCoarse > 0 ? s.stepSize * 1250.0 / s.finePerCoarse : 0;
    const QString folder = QDir(QString::fromStdString(s.basePath)).absolutePath();
    FlimCalibrationDialog ask(
        tr("%1, %2 ps apart")
            .arg(ui::windowtext::count(uint64_t(std::max(s.totalSteps, 0)), tr("delay"), tr("delays")))
            .arg(stepPs, 0, 'f', 0),
        flimCalibrationReferenceNs > 0 ? flimCalibrationReferenceNs : analysis::coumarin6LifetimeNs, s.frameCount,
        QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("flim_calibration.json"))), this);
    if (ask.exec() != QDialog::Accepted || ask.file().isEmpty())
        return;
    // A relative name lands in the scans' folder and an absolute one stays as typed: "cal.json"
    // becomes a file beside the scans. The folder is checked now, so that a wrong one is found
    // before two scans have been measured.
    const QFileInfo file(QDir(folder).absoluteFilePath(QDir::fromNativeSeparators(ask.file())));
    if (!file.absoluteDir().exists()) {
        showMessage(tr("FLIM calibration not started: the folder %1 is not there.")
                        .arg(QDir::toNativeSeparators(file.absolutePath())),
                    0);
        return;
    }

    calibrationRun = std::make_unique<FlimCalibrationRun>();
    FlimCalibrationRun &run = *calibrationRun;
    run.lifetimeNs = ask.lifetimeNs();
    run.path = QDir::cleanPath(file.absoluteFilePath());
    // Both scans copy the same plan and differ in frames per step alone, so that dark and
    // reference are taken at the same gate delays.
    run.darkSettings = s;
    run.darkSettings.frameCount = ask.framesDark();
    run.referenceSettings = s;
    run.referenceSettings.frameCount = ask.framesReference();
    ui->calibrateFlim->setEnabled(false);
    // sampleMoved is not yet set here, so a refusal ends the run without asking for the sample to
    // be put back.
    if (!changeSample(SampleRole::Dark)) {
        endFlimCalibration(false, tr("FLIM calibration cancelled; nothing changed."));
        return;
    }
    // From here an end through endFlimCalibration, whether by a stop, a failed scan or a refusal,
    // first asks for the sample to be put back.
    run.sampleMoved = true;
    showMessage(tr("FLIM calibration: the dark scan, with the shutter closed."), 0);
    runFlimScan(run.darkSettings);
}

// False without a run and again while the calibration is computed, when no scan belongs to it any
// more. calibrationScanEnded relies on this to ignore the end of other scans.
bool MainWindow::calibrationScanning() const
{
    return calibrationRun && calibrationRun->stage != FlimCalibrationRun::Stage::Computing;
}

// Adds one step's report to the scan's tally. It needs a run, since calibrationRun is dereferenced
// unchecked.
void MainWindow::calibrationStepDone(const engine::RecordingReport &report)
{
    FlimCalibrationRun &run = *calibrationRun;
    using End = engine::RecordingReport::End;
    // A report without a step count leaves the total learned from an earlier one in place.
    if (report.steps > 0)
        run.steps = report.steps;
    // A step counts when it ran to its end and both notWritten and kept are empty. A complete step
    // with an entry in either falls through to the last branch and is recorded as a problem; the
    // first problem is the one kept for the message.
    if (report.end == End::Complete && report.notWritten.empty() && report.kept.empty())
        ++run.stepsDone;
    else if (report.end == End::Stopped)
        run.stopped = true;
    else if (run.problem.isEmpty())
        run.problem = QString::fromStdString(engine::recordingText(report).text);
}

// Decides what follows a scan, in this order: nothing if it was not the calibration's, a silent
// end when the program quits, a message for a stop or a short scan, then the reference scan after
// the dark one or the computation after the reference.
void MainWindow::calibrationScanEnded()
{
    if (!calibrationScanning())
        return;
    FlimCalibrationRun &run = *calibrationRun;
    if (quitWhenIdle) {
        // The program ends: nothing more is measured or asked.
        calibrationRun.reset();
        return;
    }
    const bool dark = run.stage == FlimCalibrationRun::Stage::Dark;
    const QString which = dark ? tr("dark") : tr("reference");
    // If no report gave a step count, the plan's total stands in. The clamp to 0 keeps a negative
    // total from turning into a huge unsigned number.
    const uint32_t steps =
        run.steps > 0 ? run.steps : uint32_t(std::max((dark ? run.darkSettings : run.referenceSettings).totalSteps, 0));
    if (run.stopped) {
        endFlimCalibration(false, tr("FLIM calibration stopped during the %1 scan: nothing saved, the calibration in "
                                     "use is unchanged.")
                                      .arg(which));
        return;
    }
    // A calibration needs the manifest to load and every step counted: 99 of 100 steps is refused.
    // A stop is tested before this, so it gets its own message and not that of a failed scan.
    if (run.manifest.isEmpty() || run.stepsDone < steps) {
        const QString why = run.problem.isEmpty() ? QString() : tr(" (%1)").arg(run.problem);
        endFlimCalibration(false, tr("FLIM calibration not made: the %1 scan ended after %2 of %3 steps%4. Nothing "
                                     "changed.")
                                      .arg(which)
                                      .arg(run.stepsDone)
                                      .arg(steps)
                                      .arg(why));
        return;
    }
    if (dark) {
        // The two scans share these fields, so the dark manifest is put aside and the tally
        // cleared. Left at 100 of 100, the dark scan's counts would let a reference scan that
        // broke off early pass the check above.
        run.darkManifest = run.manifest;
        run.manifest.clear();
        run.stepsDone = run.steps = 0;
        run.problem.clear();
        run.stage = FlimCalibrationRun::Stage::Reference;
        // The stage is already Reference and sampleMoved is still true, so a refusal here also
        // leads to the request to put the sample back.
        if (!changeSample(SampleRole::Reference)) {
            endFlimCalibration(false, tr("FLIM calibration cancelled; nothing changed."));
            return;
        }
        showMessage(tr("FLIM calibration: the reference scan, of the dye of %1 ns.").arg(run.lifetimeNs), 0);
        runFlimScan(run.referenceSettings);
        return;
    }
    // The stage changes before the box opens, so that the end of another scan arriving meanwhile
    // is not taken for the calibration's. sampleMoved is cleared because the sample is asked for
    // here, while the computation needs just the files; endFlimCalibration then does not ask
    // again.
    run.stage = FlimCalibrationRun::Stage::Computing;
    run.sampleMoved = false;
    changeSample(SampleRole::Sample);
    computeFlimCalibration();
}

// Shows the computation as work of unknown length and runs it on its own thread, so that the
// window keeps responding. The result comes back through the thread's finished signal.
void MainWindow::computeFlimCalibration()
{
    FlimCalibrationRun &run = *calibrationRun;
    showMessage(tr("FLIM calibration: computing it from the two scans..."), 0);
    // A range of 0 to 0 makes the bar a busy indicator, as the computation reports no progress.
    ui->acquisitionProgress->setRange(0, 0);
    setProgressText(tr("Computing the FLIM calibration..."));
    ui->acquisitionProgress->setVisible(true);
    ui->stopButton->setEnabled(true);

    // Held by both lambdas, so it lives until the later of them is gone. The worker fills it
    // before finished is emitted and the window reads it afterwards, so it needs no lock.
    auto outcome = std::make_shared<FlimCalibrationOutcome>();
    // The worker gets copies of the paths and the lifetime and touches neither the window nor the
    // run. The stop flag is shared by pointer and stays valid even if the run is reset first.
    QThread *thread = QThread::create([outcome, dark = run.darkManifest.toStdString(),
                                       reference = run.manifest.toStdString(), lifetime = run.lifetimeNs,
                                       path = run.path.toStdString(), stop = run.stop] {
        *outcome = computeCalibration(dark, reference, lifetime, path, stop);
    });
    thread->setObjectName(QStringLiteral("flimCalibration"));
    run.thread = thread;
    // With the window as context, this runs on the window's thread, where the widgets may be
    // touched.
    connect(thread, &QThread::finished, this, [this, thread, outcome] {
        thread->deleteLater();
        // If the run has ended or another has taken its place, the late result is dropped; the
        // thread object is released either way.
        if (!calibrationRun || calibrationRun->thread != thread)
            return;
        calibrationRun->thread = nullptr;
        flimCalibrationComputed(*outcome);
    });
    thread->start();
}

// Sorts the outcome into stopped, failed or saved. The settings change in the last case alone, so
// after a stop or an error they still name the previous calibration.
void MainWindow::flimCalibrationComputed(const FlimCalibrationOutcome &o)
{
    if (o.stopped) {
        endFlimCalibration(false, tr("FLIM calibration stopped: nothing saved, the calibration in use is unchanged."));
        return;
    }
    if (!o.saved) {
        endFlimCalibration(false, tr("FLIM calibration not made: %1. Nothing changed.")
                                      .arg(QString::fromStdString(o.error)));
        return;
    }
    // The path and the lifetime are taken from the run before endFlimCalibration, which destroys
    // it.
    const QString path = calibrationRun->path;
    flimCalibrationFile = QDir::toNativeSeparators(path).toStdString();
    flimCalibrationMadeAt = QString::fromStdString(o.madeAt);
    flimCalibrationReferenceNs = calibrationRun->lifetimeNs;
    // Named in config.txt at once: the calibration holds beyond this run.
    saveConfig();
    endFlimCalibration(true, tr("FLIM calibration saved to %1: %2 hot pixels, a gate %3 ps wide with edges of %4 ps "
                                "(sigma), time-zero from %5 to %6 ps across the array. The scans from now on record "
                                "it and config.txt names it.")
                                 .arg(QDir::toNativeSeparators(path))
                                 .arg(o.hotPixels)
                                 .arg(o.widthPs, 0, 'f', 0)
                                 .arg(o.sigmaPs, 0, 'f', 0)
                                 .arg(o.timeZeroLowPs, 0, 'f', 0)
                                 .arg(o.timeZeroHighPs, 0, 'f', 0));
}

// The common end of a calibration, saved or not. It destroys the run, so a caller's reference into
// it is invalid afterwards and the caller must return without using it.
void MainWindow::endFlimCalibration(bool saved, const QString &text)
{
    if (calibrationRun && calibrationRun->sampleMoved) {
        // Cleared before the box opens, so that a second call arriving through the box's event
        // loop does not ask again.
        calibrationRun->sampleMoved = false;
        changeSample(SampleRole::Sample);
    }
    calibrationRun.reset();
    // Enabled again, or once the recording under way has ended.
    bool locked = false;
    // While the controls are locked, enabling the button directly would make it usable in the
    // middle of a recording. Its stored state is set to true instead.
    for (auto &control : lockedControls)
        if (control.first == ui->calibrateFlim && controlsLocked) {
            control.second = true;
            locked = true;
        }
    if (!locked)
        ui->calibrateFlim->setEnabled(true);
    // With the engine busy, the bar and the stop button are in use by a recording and are left
    // alone.
    if (!engine->busy()) {
        ui->acquisitionProgress->setVisible(false);
        ui->stopButton->setEnabled(false);
    }
    showMessage(text, 0);
    showFlimCalibrationState();
    // Emitted last, so that a receiver finds the run gone and the label up to date, and may start
    // another calibration.
    emit flimCalibrationFinished(saved, text);
}

// Tells three cases apart: no calibration named, one named whose file is gone, and one in use. It
// tests that the file exists but does not read it, so a damaged file still shows as in use.
void MainWindow::showFlimCalibrationState()
{
    QLabel *state = ui->flimCalibrationState;
    if (flimCalibrationFile.empty()) {
        state->setText(tr("No FLIM calibration: lifetimes are uncalibrated."));
        state->setToolTip(tr("Calibrate with a reference makes one from a dark scan and a scan of a dye of known "
                             "lifetime."));
        return;
    }
    const QString path = QString::fromStdString(flimCalibrationFile);
    const QFileInfo file(path);
    state->setToolTip(QDir::toNativeSeparators(file.absoluteFilePath()));
    if (!file.exists()) {
        state->setText(tr("The FLIM calibration %1 is not there: lifetimes are uncalibrated.").arg(file.fileName()));
        return;
    }
    // Without a readable stamp in the settings, the file's modification time stands in.
    QDateTime made = QDateTime::fromString(flimCalibrationMadeAt, Qt::ISODate);
    if (!made.isValid())
        made = file.lastModified();
    QString text = tr("FLIM calibration in use: %1, made %2")
                       .arg(file.fileName(), made.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm")));
    // The lifetime is left out when none is known, which a value of 0 or less means here.
    if (flimCalibrationReferenceNs > 0)
        text += tr(" with a reference of %1 ns").arg(flimCalibrationReferenceNs);
    state->setText(text + QLatin1Char('.'));
}
