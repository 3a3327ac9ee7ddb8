// The calibration with a reference under way in the main window
// (mainwindow_calibration.cpp), as the window's other parts see it.
#pragma once

#include "settings.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class QThread;

// What the calibration's thread found.
struct FlimCalibrationOutcome {
    bool saved = false;
    bool stopped = false;  // Stop came before the file was written
    std::string error;     // why there is none
    std::string madeAt;    // UTC
    size_t hotPixels = 0;
    double widthPs = 0, sigmaPs = 0, timeZeroLowPs = 0, timeZeroHighPs = 0;
};

struct FlimCalibrationRun {
    enum class Stage { Dark, Reference, Computing };
    Stage stage = Stage::Dark;
    double lifetimeNs = 0;
    QString path; // whole
    settings::Settings darkSettings, referenceSettings;
    QString darkManifest;
    // The scan under way: its manifest, its steps recorded whole, the steps
    // it has, and why it ended early.
    QString manifest;
    uint32_t stepsDone = 0;
    uint32_t steps = 0;
    QString problem;
    bool stopped = false;
    // The sample is not the one the operator left (the shutter closed, the dye).
    bool sampleMoved = false;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    QThread *thread = nullptr;
};
