// The Preview tab's live lifetime, as the window runs it: the Lifetime
// button starts the engine's job with the panel's delays (once the FLIM
// calibration the settings name has been read), the preview pauses
// meanwhile, delays moved while it runs start it again, and Stop, the
// button, Record and a FLIM scan end it; how it ended goes to the status bar
// and the Log tab, and the preview goes on if it ran before.
#include "mainwindow.h"

#include "flimcalibrationrun.h"
#include "lifetimepicture.h"
#include "livelifetimepanel.h"
#include "mainwindowform.h"

#include <QAction>
#include <QCoreApplication>
#include <QProgressBar>
#include <QSpinBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

namespace {

// The end of a live lifetime that never reached the camera: nothing to say.
engine::LiveLifetimeReport nothingStarted()
{
    engine::LiveLifetimeReport r;
    r.end = engine::LiveLifetimeReport::End::Refused;
    r.phaseRestored = true;
    return r;
}

} // namespace

void MainWindow::setUpLiveLifetime()
{
    liveLifetime = new LiveLifetimePanel(ui->tabPreview);
    liveLifetime->attach(ui, [this] { return currentSettings(); });
    QPushButton *button = liveLifetime->button();
    lockedControls.emplace_back(button, button->isEnabled());

    connect(button, &QPushButton::toggled, this, &MainWindow::liveLifetimeToggled);
    connect(liveLifetime, &LiveLifetimePanel::delaysChanged, this, [this] {
        if (liveLifetimeState != LiveLifetimeState::Running || !liveLifetimeAlone() || liveLifetimeStopAsked)
            return;
        liveLifetimeRestart = true;
        liveLifetimeStopAsked = true;
        engine->stop(liveJob);
    });
    connect(engine, &engine::Engine::liveGateSums, liveLifetime, &LiveLifetimePanel::addSums);
    connect(engine, &engine::Engine::liveLifetimeEnded, this, &MainWindow::liveLifetimeEnded);
    // After acquisitionBusy, which has locked the controls as for a
    // recording: the live lifetime alone leaves them free.
    connect(engine, &engine::Engine::busyChanged, this, [this] {
        if (liveLifetimeAlone())
            releaseControlsForLiveLifetime();
        else if (quitWhenIdle && !engine->busy())
            QCoreApplication::quit();
    });
    // Enabled once the camera is there, with Preview (whose action follows
    // the button): the camera may have answered before this was set up.
    connect(ui->actionPreview, &QAction::changed, this, [this] {
        if (ui->previewButton->isEnabled() && liveLifetimeState == LiveLifetimeState::Off && !controlsLocked)
            liveLifetime->button()->setEnabled(true);
    });
    // The preview chosen while the live lifetime runs ends it.
    connect(ui->previewButton, &QPushButton::toggled, this, [this](bool on) {
        if (!on || liveLifetimeState == LiveLifetimeState::Off)
            return;
        previewResumes = false;
        liveLifetime->button()->setChecked(false);
    });
    // Record and a FLIM scan queued while it runs end it: the controls are
    // locked for them at once, not only when the engine reports its end.
    for (QPushButton *start : {ui->recordButton, ui->doFLIM})
        connect(start, &QPushButton::clicked, this, [this] {
            if (liveLifetimeState != LiveLifetimeState::Off && runningJob != engine::JobKind::LiveLifetime &&
                engine->busy())
                acquisitionBusy(true);
        });
    connect(ui->calibrateFlim, &QPushButton::clicked, this, [this] {
        if (liveLifetimeAlone())
            showMessage(tr("The live lifetime has the camera: switch Lifetime off on the Preview tab, then "
                           "calibrate."),
                        0);
    });
}

bool MainWindow::liveLifetimeAlone() const
{
    return (liveLifetimeState == LiveLifetimeState::Running || liveLifetimeState == LiveLifetimeState::Ending) &&
           runningJob == engine::JobKind::LiveLifetime;
}

void MainWindow::setLiveLifetimeButtonEnabled(bool on)
{
    QPushButton *button = liveLifetime->button();
    // While a recording or scan runs, the button waits for its end.
    if (controlsLocked) {
        for (auto &locked : lockedControls)
            if (locked.first == button)
                locked.second = on;
        return;
    }
    button->setEnabled(on);
}

void MainWindow::releaseControlsForLiveLifetime()
{
    if (controlsLocked) {
        controlsLocked = false;
        for (const auto &locked : lockedControls)
            locked.first->setEnabled(locked.second);
        ui->acquisitionProgress->setVisible(false);
        showPreviewDepth();
    }
    ui->stopButton->setEnabled(true);
}

void MainWindow::liveLifetimeToggled(bool on)
{
    if (on) {
        if (liveLifetimeState != LiveLifetimeState::Off)
            return;
        beginAction();
        // The live lifetime's frames replace the preview's.
        previewResumes = ui->previewButton->isChecked();
        if (previewResumes) {
            ui->previewButton->setChecked(false);
            previewTimer->stop();
        }
        liveLifetimeState = LiveLifetimeState::Preparing;
        liveLifetimeRestart = false;
        liveLifetimeStopAsked = false;
        liveLifetime->setRunning(true);
        liveLifetime->prepare(currentSettings(), [this] { startLiveLifetime(); });
        return;
    }
    if (liveLifetimeState == LiveLifetimeState::Preparing) {
        // Nothing reached the camera yet: nothing to say.
        liveLifetime->cancel();
        liveLifetimeEnded(nothingStarted());
        return;
    }
    if (liveLifetimeState == LiveLifetimeState::Running)
        stopLiveLifetime();
}

void MainWindow::startLiveLifetime()
{
    if (liveLifetimeState != LiveLifetimeState::Preparing)
        return;
    // A recording or scan started while the calibration was read has the
    // camera: the live lifetime gives way.
    if (engine->busy()) {
        liveLifetimeEnded(nothingStarted());
        return;
    }
    // Set before the engine hears of it: its busyChanged comes at once.
    liveLifetimeState = LiveLifetimeState::Running;
    runningJob = engine::JobKind::LiveLifetime;
    liveJob = engine->liveLifetime(currentSettings(), liveLifetime->request());
    releaseControlsForLiveLifetime();
}

void MainWindow::stopLiveLifetime()
{
    liveLifetimeRestart = false;
    liveLifetimeState = LiveLifetimeState::Ending;
    // Until the engine has ended it and put the phase back.
    liveLifetime->button()->setEnabled(false);
    // A recording or scan queued meanwhile ends it anyway; only the live
    // lifetime itself is stopped.
    if (runningJob == engine::JobKind::LiveLifetime && !liveLifetimeStopAsked) {
        liveLifetimeStopAsked = true;
        engine->stop(liveJob);
    }
}

void MainWindow::liveLifetimeEnded(const engine::LiveLifetimeReport &report)
{
    if (liveLifetimeState == LiveLifetimeState::Off)
        return;
    liveLifetimeStopAsked = false;
    using End = engine::LiveLifetimeReport::End;
    if (liveLifetimeRestart && report.end == End::Stopped && !quitWhenIdle &&
        liveLifetime->button()->isChecked()) {
        // The same run with the delays the operator moved; the average
        // starts afresh at the new delays.
        liveLifetimeRestart = false;
        liveLifetimeState = LiveLifetimeState::Preparing;
        startLiveLifetime();
        return;
    }
    liveLifetimeRestart = false;
    liveLifetimeState = LiveLifetimeState::Off;
    {
        const QSignalBlocker quiet(liveLifetime->button());
        liveLifetime->button()->setChecked(false);
    }
    liveLifetime->setRunning(false);
    setLiveLifetimeButtonEnabled(true);
    if (!controlsLocked) {
        // Stop stays for a calibration still being computed.
        const bool computing = calibrationRun && calibrationRun->stage == FlimCalibrationRun::Stage::Computing;
        ui->stopButton->setEnabled(computing || (engine->busy() && runningJob != engine::JobKind::LiveLifetime));
    }
    if (ui::lifetimepicture::endsAtPhaseZero(report))
        ui->fineShiftPos->setValue(0);
    // A report of nothing (switched off before it started) says nothing.
    const QString text = ui::lifetimepicture::endText(report, runningJob);
    if (!text.isEmpty())
        showMessage(text, 0);
    // A recording or scan queued after it has the camera now.
    if (engine->busy() && runningJob != engine::JobKind::LiveLifetime)
        acquisitionBusy(true);
    if (previewResumes) {
        previewResumes = false;
        ui->previewButton->setChecked(true);
        updatePreview();
    }
}
