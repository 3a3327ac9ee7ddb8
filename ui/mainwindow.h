// The main window: a view of the settings and of what the camera reports.
// It binds the form to one settings value, forwards the operator's actions to
// the acquisition engine, which talks to the camera on a thread of its own,
// and shows what comes back. While a recording or a FLIM scan runs, the
// window keeps responding, shows the progress, and offers Stop.
#pragma once

#include "deriveddisplays.h"
#include "engine.h"
#include "flimrequest.h"
#include "settings.h"

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class MainWindowForm;
struct FlimCalibrationRun;
struct FlimCalibrationOutcome;
class LiveLifetimePanel;
class PreviewTools;
class QCloseEvent;
class QKeyEvent;
class QTimer;
namespace ui::logview {
class LogView;
}

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The form as settings, with the window's place and remembered counts.
    settings::Settings currentSettings() const;

    // What the calibration with a reference (FLIM tab) needs under the
    // microscope: the shutter closed for the dark scan, the reference dye
    // for the reference scan, and the sample back afterwards.
    enum class SampleRole { Dark, Reference, Sample };
    // Puts `role`'s sample in place; false: the operator cancelled, nothing
    // is measured. Without one, the window asks the operator to do it.
    using SampleChanger = std::function<bool(SampleRole)>;
    // A front end that can change the sample itself (the virtual camera)
    // sets it; an empty one brings the operator's questions back.
    void setSampleChanger(SampleChanger changer);

signals:
    // The calibration with a reference has ended: `saved` when a new one
    // was saved and is in use; `text` is what the status bar says.
    void flimCalibrationFinished(bool saved, QString text);

public slots:
    // The FLIM results of the scan a manifest describes, in a window of
    // their own; when a scan ends, the engine's flimScanDone brings them.
    void showFlimResults(const QString &manifestPath);

protected:
    // Closing the window is quitting: the settings saved, and a question
    // first while a recording or scan runs.
    void closeEvent(QCloseEvent *event) override;
    // Escape quits, as File, Quit does, when nothing in the window took it
    // (an open drop-down, a menu, an editor, a dialog take it first).
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void on_actionQuit_triggered();
    void on_actionOpenScan_triggered();
    void on_actionSaveSettings_triggered();
    void on_actionLoadSettings_triggered();
    void on_actionAbout_triggered();
    void on_intFreq_currentIndexChanged(int refClkIndex);
    void on_folderButton_clicked();
    void settingsChanged();
    void applySettings(uint32_t flimShift = 0);
    void on_useExt_clicked(bool state);
    void on_fineShiftInc_clicked();
    void on_fineShiftDec_clicked();
    void on_fineShiftReset_clicked();
    void on_fineShiftResetPos_clicked();
    void on_previewButton_clicked();
    void on_saveButton_clicked();
    void on_loadSettingsButton_clicked();
    void on_recordButton_clicked();
    void on_doFLIM_clicked();
    void on_stopButton_clicked();
    void updatePreview();
    void contrastChanged();
    void updateStatus();
    void on_tabWidget_currentChanged(int index);
    void on_capFalling_clicked(bool checked);
    void on_capCal_clicked();
    void on_capReset_clicked();
    void on_capInc_clicked();
    void on_capDec_clicked();
    void on_voidWarranty_clicked(bool checked);
    void on_flimPlanFix_clicked();
    void on_calibrateFineStep_clicked();
    void on_calibrateFlim_clicked();
    void fineStepCalibrated(engine::FineStepCalibration result);

    // What the engine reports.
    void cameraConnected(bool ok);
    void showFirmwareIds(quint32 fx3FirmwareId, quint32 fpgaFirmwareId, bool fpgaIdRead);
    void showStatus(engine::StatusReading reading);
    void showPhase(double average);
    void fineShifted(bool up, bool accepted, bool answered);
    void showPreviewFrame(QByteArray pixels, quint32 microFrames);
    void showProgress(engine::Progress progress);
    void showMessage(QString text, int timeoutMs);
    void acquisitionBusy(bool busy);
    void jobFinished(engine::JobKind kind, engine::JobId job, engine::JobState state);
    void recordingDone(engine::RecordingReport report);
    void scanEnded(engine::ScanReport report);

public:
    // SIGINT, SIGTERM and SIGHUP quit the program as Quit does: a recording
    // or scan under way is stopped and its whole frames written first.
    void quitOnStopSignals();

private:
    // Quitting, however asked for. `ask`: while a recording or scan runs,
    // the operator is asked first (a stop signal does not ask). False when
    // the operator chose to go on.
    bool quit(bool ask);
    // config.txt written whole, or left as it was.
    void saveConfig();
    // A new action of the operator's starts: the message of the last one
    // goes.
    void beginAction();
    // A recording that would save no file: the operator is told before it
    // starts and may tick Write image sequence. False: nothing is recorded.
    bool recordingSavesSomething();
    // The line above the live view: the bit depth and micro-frames of the
    // preview, or that it pauses while a recording runs.
    void showPreviewDepth();
    void setProgressText(const QString &text);
    bool eventFilter(QObject *watched, QEvent *event) override;

    // Settings: the form filled from a value, the derived displays, the file.
    void showSettings(const settings::Settings &s);
    void updateDerived(const settings::Settings &form);
    // The settings a file holds, up to where reading stopped, into the form.
    // Anything but a whole settings file is said on the status bar and in
    // the Log tab, but for a missing file not `chosen` by the operator (no
    // config.txt yet). True when the whole file was read.
    bool readSettings(const std::string &fileName, bool chosen = false);
    void selectReference(bool external);
    // The output folder of a recording exists, made now if need be (the
    // default one at once, another after asking); false: nothing is recorded.
    bool folderReady(const settings::Settings &s);

    // The FLIM scan planned in ns and ps (mainwindow_flim.cpp): set up once
    // the form is filled, the plan written into the raw fields, a refused
    // plan's fix applied, and before a scan the plan in force or the
    // operator's fix.
    void setUpFlimPlan();
    settings::FlimRequest flimRequest() const;
    void updateFlimPlan();
    void applyFlimFix(settings::FlimFix fix);
    void writeFlimPlan(const settings::FlimRequestPlan &plan);
    bool flimScanReady();
    void showFineStepMeasured();
    // A scan of the FLIM tab's plan: the plan in force or fixed (the
    // operator's questions), and its folder ready. The settings it runs
    // with; none when it is not to run. runFlimScan starts it.
    std::optional<settings::Settings> plannedFlimScan();
    void runFlimScan(const settings::Settings &s);

    // The calibration with a reference (mainwindow_calibration.cpp): a dark
    // and a reference scan of the plan, their calibration computed on a
    // thread of its own and saved, and the settings naming it.
    bool changeSample(SampleRole role);
    bool calibrationScanning() const;
    void calibrationStepDone(const engine::RecordingReport &report);
    void calibrationScanEnded();
    void computeFlimCalibration();
    void flimCalibrationComputed(const FlimCalibrationOutcome &outcome);
    void endFlimCalibration(bool saved, const QString &text);
    void showFlimCalibrationState();

    // The live lifetime (mainwindow_livelifetime.cpp): the Preview tab's
    // Lifetime mode, its camera job started, started again with new delays
    // and ended, and how it ended said. The engine counts it among its long
    // jobs, as it does a recording; the window leaves the controls free
    // while it runs alone, since Record and a FLIM scan end it.
    void setUpLiveLifetime();
    void liveLifetimeToggled(bool on);
    void startLiveLifetime();
    void stopLiveLifetime();
    void liveLifetimeEnded(const engine::LiveLifetimeReport &report);
    bool liveLifetimeAlone() const;
    void releaseControlsForLiveLifetime();
    void setLiveLifetimeButtonEnabled(bool on);

    MainWindowForm *ui;
    LiveLifetimePanel *liveLifetime = nullptr;
    enum class LiveLifetimeState { Off, Preparing, Running, Ending };
    LiveLifetimeState liveLifetimeState = LiveLifetimeState::Off;
    bool liveLifetimeRestart = false; // ended to start again with the delays moved
    bool liveLifetimeStopAsked = false;
    bool previewResumes = false;      // the preview ran before, and goes on after
    PreviewTools *previewTools = nullptr; // the live view's measuring tools beside the picture
    ui::logview::LogView *logView = nullptr; // the program's output in the Log tab
    engine::Engine *engine;
    QTimer *previewTimer = nullptr;
    QTimer *statusTimer = nullptr;
    settings::RepetitionMemory repetitionMemory;
    // A preview frame or a status read is queued and has not come back yet:
    // the timers do not stack up more behind a camera that is slow to answer.
    bool previewPending = false;
    bool statusPending = false;
    // The window's own jobs, followed by their ids: the preview frame and
    // the status read under way, the last FLIM scan and live lifetime.
    engine::JobId previewJob = 0;
    engine::JobId statusJob = 0;
    engine::JobId scanJob = 0;
    engine::JobId liveJob = 0;
    // The first status reading since start has been seen; a reference was
    // selected since start (the camera's clock is being programmed).
    bool firstStatusSeen = false;
    // The clock message the status bar shows, until the clock's state moves on.
    QString clockMessage;
    bool referenceSelected = false;
    // Quit was asked for while a recording or scan ran: it is stopped, its
    // frames written, and then the program ends.
    bool quitWhenIdle = false;
    // What the job under way is, for the question before quitting.
    engine::JobKind runningJob = engine::JobKind::Recording;
    // The base name and folder of the recording that ended last, for the
    // text that closes it.
    // The engine's text for the recording that just ended, and what the
    // window says instead (empty: the engine's text as it is).
    // The controls that start camera work, with their state before a
    // recording or scan disabled them.
    std::vector<std::pair<QWidget *, bool>> lockedControls;
    bool controlsLocked = false;
    // The scan is planned in ns and ps (false: the raw fields were set by
    // hand or loaded), and the fine step's last measurement (seconds since
    // the epoch; 0: never).
    bool flimPlanSetUp = false;
    bool flimPlanned = true;
    bool writingFlimPlan = false;
    int fineStepMeasuredValue = 0;
    qint64 fineStepMeasuredAt = 0;
    // The FLIM calibration the settings name (no field of its own), what is
    // known of it, and the calibration with a reference under way.
    std::string flimCalibrationFile;
    QString flimCalibrationMadeAt; // UTC, when made here
    double flimCalibrationReferenceNs = 0;
    SampleChanger sampleChanger;
    std::unique_ptr<FlimCalibrationRun> calibrationRun;
};
