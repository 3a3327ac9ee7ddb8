// The Preview tab's live lifetime: its controls (the averaging window, the
// lifetimes expected, the two gate delays, the colour scale), the lifetime
// picture that takes the preview picture's place while the mode is on, its
// colour bar, the cursor and region readouts, how many lifetime images a
// second it makes, and whether its lifetimes are calibrated.
//
// It turns the engine's sums into lifetimes: each block of sums goes into a
// running average over the window, and at most ten times a second the
// average becomes a lifetime image and its picture, on a thread of its own
// (4 to 10 ms for the 65536 pixels, measured on two cores shared with other
// work: too long for the GUI thread ten times a second). The FLIM calibration the settings
// name is read on a thread of its own before a run, and used when it was
// made with these settings.
// The window starts and ends the camera's job (mainwindow_livelifetime.cpp).
#pragma once

#include "engine.h"
#include "framestats.h"
#include "lifetimepicture.h"
#include "livelifetime.h"
#include "settings.h"

#include <QElapsedTimer>
#include <QGroupBox>
#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class LifetimeColourBar;
class LifetimeView;
class MainWindowForm;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QThread;
class QTimer;

class LiveLifetimePanel : public QGroupBox {
    Q_OBJECT
public:
    // How often at most the average becomes a lifetime image.
    static constexpr int refreshMs = 100;

    explicit LiveLifetimePanel(QWidget *parent = nullptr);
    ~LiveLifetimePanel() override;

    // Takes its place on the Preview tab: the Lifetime button beside
    // Preview, the controls below the picture, the lifetime picture in the
    // preview picture's place while on. `settings` gives the window's
    // settings, for the delays it proposes (the gate, the period).
    void attach(MainWindowForm *form, std::function<settings::Settings()> settings);

    QPushButton *button() const { return startButton; }

    // Before a run under `s`: the FLIM calibration the settings name is read
    // on a thread of its own and checked against them, the delays proposed
    // again unless the operator moved them, and then `ready` is called (at
    // once without a calibration), unless cancel() came first.
    void prepare(const settings::Settings &s, std::function<void()> ready);
    void cancel();

    // The request the controls make.
    engine::LiveLifetimeRequest request() const;

    // On: the lifetime picture in the preview picture's place, averaged
    // afresh. Off: the preview picture back.
    void setRunning(bool on);
    bool running() const { return isRunning; }

    // A block of sums from the camera.
    void addSums(engine::LiveGateSums sums);

signals:
    // The delays asked for have changed (moved by the operator, or proposed
    // anew for a new range), once the typing has settled.
    void delaysChanged();

private:
    void refresh();
    void imageMade(int generation, std::shared_ptr<const analysis::LiveSums> sums,
                   std::shared_ptr<const analysis::LiveLifetimeImage> made, double fullPhotons, QImage picture,
                   double ms);
    void recolour();
    void proposeDelays();
    void rangeChanged();
    void delayEdited();
    void calibrationRead(int generation, std::shared_ptr<std::optional<analysis::Calibration>> read,
                         std::string error, settings::Settings s);
    void showCalibrationState(const QString &text, const QString &tip = QString());
    void showRate();
    void showRegion();
    void showPointed(int x, int y, double lifetimeNs, double photons);
    const analysis::Calibration *calibrationInUse() const;

    MainWindowForm *form = nullptr;
    std::function<settings::Settings()> settingsOf;

    QPushButton *startButton;
    QWidget *pictureBox; // the lifetime picture and its colour bar
    LifetimeView *view;
    LifetimeColourBar *colourBar;
    QDoubleSpinBox *windowSeconds;
    QDoubleSpinBox *shortestNs;
    QDoubleSpinBox *longestNs;
    QDoubleSpinBox *firstDelayNs;
    QDoubleSpinBox *secondDelayNs;
    QDoubleSpinBox *colourMinNs;
    QDoubleSpinBox *colourMaxNs;
    QLabel *imageRate;
    QLabel *calibrationState;
    QLabel *regionReadout;
    QLabel *cursorReadout = nullptr; // the status bar's, shared with the preview
    QTimer *refreshTimer;
    QTimer *delaysSettle;

    bool isRunning = false;
    // The delays follow the proposal until the operator moves one; a new
    // range proposes them again.
    bool delaysMoved = false;
    bool proposing = false;

    analysis::LiveAverage average;
    bool fresh = false; // sums arrived since the last image was asked for
    // The images are made on a thread of their own, one at a time; one made
    // for an earlier run (another generation) is not shown.
    QThread *imageThread;
    QObject *imageMaker; // lives on imageThread
    bool making = false;
    int imageGeneration = 0;
    // The image on show and the sums it was made from.
    std::shared_ptr<const analysis::LiveSums> shownSums;
    std::shared_ptr<const analysis::LiveLifetimeImage> image;
    ui::lifetimepicture::Scale scale;
    QElapsedTimer clock;
    acquisition::FrameRateMeter imageRateMeter;
    double computeMs = 0;

    // The calibration read for the run, and whether it holds for its settings.
    std::shared_ptr<const analysis::Calibration> calibration;
    bool calibrationHolds = false;
    int readGeneration = 0;
    std::function<void()> whenReady;
};
