// The measuring tools beside the preview picture: the raw frame's numbers in
// counts (mean, extremes, saturated pixels) and the measured frame rate, the
// histogram with the contrast limits and Auto, the colour map and the
// saturation marks, the zoom, the cursor readout on the status bar, and the
// raw frame saved as an 8-bit TIFF of its counts. None of it depends on the
// contrast stretch except the limits it sets.
//
// The view (contrast limits, colour map, saturation marks, histogram scale,
// zoom) is remembered in an INI file of its own beside config.txt, whose
// content stays as it is.
#pragma once

#include "framestats.h"

#include <QElapsedTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class HistogramView;
class MainWindowForm;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSettings;
class QToolButton;

class PreviewTools : public QWidget {
    Q_OBJECT
public:
    explicit PreviewTools(QWidget *parent = nullptr);
    ~PreviewTools() override;

    // Takes its place beside the picture on the Preview tab and its readout
    // on the status bar, ties itself to the picture, the contrast sliders and
    // the Preview button, and restores the view remembered in `memoryFile`.
    void attach(MainWindowForm *form, const QString &memoryFile);

    // A preview frame's raw counts (65536 bytes, row 0 first) and the
    // micro-frames it was exposed for, before the contrast stretch.
    void showCounts(const uint8_t *counts, uint32_t microFrames);

    // The last frame's counts as an 8-bit greyscale TIFF, 512 x 128; false
    // when no frame has arrived or the file could not be written whole.
    bool writeRawFrame(const QString &fileName);

    // A recording or scan has the camera: the preview waits, and its frame
    // rate says so instead of the last rate measured.
    void setPaused(bool paused);

private slots:
    void autoContrast();
    void saveRawFrame();

private:
    void remember(const char *key, const QVariant &value);
    void showZoom(double zoom);
    void showFrameRate();

    MainWindowForm *form = nullptr;
    std::unique_ptr<QSettings> memory;

    QLabel *meanValue;
    QLabel *minimumValue;
    QLabel *maximumValue;
    QLabel *saturatedValue;
    QLabel *frameRateValue;
    HistogramView *histogram;
    QCheckBox *logHistogram;
    QPushButton *autoButton;
    QComboBox *colourChoice;
    QCheckBox *markSaturated;
    std::vector<std::pair<QToolButton *, double>> zoomButtons;
    QLabel *zoomValue;
    QWidget *viewBar; // colours, saturation marks and zoom, below the sliders
    QPushButton *saveRawButton;
    QLabel *cursorReadout = nullptr;

    std::vector<uint8_t> lastCounts; // empty before the first frame
    uint32_t lastMicroFrames = 0;
    acquisition::Histogram lastHistogram{};
    acquisition::FrameRateMeter frameRate;
    bool paused = false;
    QElapsedTimer clock;
};
