// The main window: owns the form, the camera connection and the two polling
// timers. Every device-facing feature of the program is a member here; the
// widgets are the settings model.
#pragma once

#include "cameradevice.h"

#include <QMainWindow>

#include <cstdint>
#include <iosfwd>
#include <string>

class MainWindowForm;
class QTimer;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void on_actionQuit_triggered();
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
    void recSequence(uint32_t flimShift = 0);
    void on_doFLIM_clicked();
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

private:
    // Device status, clock reference and fine phase shift.
    void connectCamera();
    void recoverConnection();
    void refreshDeviceInfo();
    void readFirmwareTimestamps();
    void readStatus(bool verbose);
    double readPhase();
    uint32_t usbErrorCounters();
    void selectReference(bool external);

    // Preview.
    void acquirePreviewFrame();

    // Settings file.
    void saveSettings(std::ostream &out);
    void readSettings(const std::string &fileName);

    MainWindowForm *ui;
    CameraDevice camera;
    QTimer *previewTimer = nullptr;
    QTimer *statusTimer = nullptr;
    int32_t lastGateMode = 1;
    int32_t classicRepetitions = 1;
    int32_t patternRepetitions = 100;
    int32_t frameWords = 0;
    int32_t frameTimeout = 0;
};
