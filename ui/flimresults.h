// The FLIM results of one scan, in a window of their own (a top-level
// window with its own taskbar entry, not a dialog over the main window):
// the intensity image and the lifetime map (false colour, its scale in ns,
// range adjustable) drawn with square pixels, the decay of a region drawn on
// either image with its single-exponential fit, and the region's pixels on
// the phasor plot with the universal semicircle. The lifetime map exports as
// a 32-bit float TIFF, the region's decay as CSV. Plots are Qwt's.
//
// It opens with the results as analysis::scanResults gives them, the photon
// threshold derived from the scan, and fits the screen it opens on: what
// does not fit scrolls. A scan whose manifest names a FLIM calibration that
// holds for it (analysis::calibrationFor) has its results calibrated: hot pixels
// left out, dark counts taken away, regions fitted with the gate response,
// phasors calibrated pixel by pixel; a line says which calibration, or why
// the figures are uncalibrated.
//
// It opens when a scan ends (the engine's flimScanDone) and from File, Open
// scan… for a scan's manifest on disk.
#pragma once

#include "lifetime.h"
#include "phasor.h"
#include "results.h"
#include "scanfile.h"

#include <QWidget>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QwtPlot;
class QwtPlotCurve;
class QwtPlotMarker;
class QwtPlotShapeItem;
class QwtPlotSpectrogram;

class FlimResults : public QWidget {
    Q_OBJECT
public:
    // The results of a scan already read; `source` names it in the window.
    // A window of its own with a parent too: the parent owns it, but does
    // not hold it above itself.
    FlimResults(analysis::GateStack stack, const QString &source, QWidget *parent = nullptr);
    // The same with the scan's calibration, or none and why (results.h).
    FlimResults(analysis::GateStack stack, const QString &source, analysis::ScanCalibration calibration,
                QWidget *parent = nullptr);
    ~FlimResults() override;

    // The scan of a manifest, or none when it cannot be read: `error` says why.
    // Steps left out of the scan (their files not whole) are named in the
    // window's notice.
    static FlimResults *fromManifest(const QString &manifestPath, QWidget *parent, QString *error);

    // What the operator should know about the scan's data, above the images;
    // nothing shows while it is empty.
    void setNotice(const QString &text);
    QString notice() const;

    // The region whose decay and phasors are shown, in pixels (the whole
    // image at first). Drawing a rectangle on either image selects it.
    void selectRegion(const QRect &pixels);
    QRect region() const { return selected; }
    const analysis::Decay &regionDecay() const { return regionFigures.decay; }
    const analysis::ExpFit &regionFit() const { return regionFigures.fit; }
    // The region's phasor, calibrated when a reference was taken.
    analysis::Phasor regionPhasor() const;
    const analysis::GateStack &stack() const { return scan; }
    const analysis::LifetimeMap &lifetimes() const { return results.map; }
    const analysis::PhasorMap &phasorMap() const { return results.phasors; }
    // The region's photons over all planes and in its tail.
    double regionPhotons() const { return regionFigures.photons; }
    double regionTailPhotons() const { return regionFigures.tailPhotons; }

    // Pixels with fewer photons in their tail have no lifetime (and, with
    // fewer over all planes, no phasor); derived from the scan at first.
    void setMinimumPhotons(int photons);
    int minimumPhotons() const;

    // The lifetimes the colours span, in ns.
    void setLifetimeRange(double minNs, double maxNs);
    double lifetimeMinimum() const;
    double lifetimeMaximum() const;
    // From the 2nd to the 98th percentile of the map's lifetimes.
    void autoLifetimeRange();

    // The scan's FLIM calibration in use, or none; what the window says of it.
    const analysis::Calibration *scanCalibration() const { return used ? &*used : nullptr; }
    QString calibrationText() const;

    // Takes the selected region as the reference of `lifetimeNs`.
    void calibrateOnRegion(double lifetimeNs);
    const analysis::PhasorCalibration &calibration() const { return phasorCalibration; }

    bool exportLifetime(const QString &path, QString *error) const;
    bool exportDecay(const QString &path, QString *error) const;

    // Where the plots show the pixels: plot coordinates of the pixel grid.
    QwtPlot *intensityPlot() const { return intensityView; }
    QwtPlot *lifetimePlot() const { return lifetimeView; }

signals:
    void regionChanged(const QRect &pixels);

private slots:
    void rangeEdited();
    void minimumPhotonsEdited();
    void calibrateClicked();
    void exportLifetimeClicked();
    void exportDecayClicked();
    void pickedOnImage(const QRectF &rect);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();
    void updateMap();
    void showScanText();
    void updateRegion();
    void updatePhasors();
    // The phasors of the map's threshold, calibrated when the map is.
    analysis::PhasorMap phasorsOfMap() const;
    // The region's phasor before a calibration on a region.
    analysis::Phasor regionPhasorMeasured() const;
    QwtPlot *imagePlot(const char *name, QwtPlotSpectrogram *&spectrogram, QwtPlotShapeItem *&shape);

    analysis::GateStack scan;
    QString sourceName;
    QString readFrom; // the files the scan was read from, when it came from disk
    analysis::ScanResults results;
    std::optional<analysis::Calibration> used; // the scan's calibration, when one holds
    QString calibrationSentence;           // analysis::calibrationText's
    // A calibrated region's decay: the pixels kept, their mean time-zero
    // and its spread (the fit's model is drawn with them).
    analysis::RegionDecay regionDecayCalibrated;
    analysis::PhasorCalibration phasorCalibration;
    QRect selected;
    analysis::RegionResult regionFigures;
    bool fitted = false; // to its screen, at its first show

    QLabel *scanLabel = nullptr;
    QLabel *noticeLabel = nullptr;
    QLabel *regionLabel = nullptr;
    QLabel *phasorNote = nullptr;
    QwtPlot *intensityView = nullptr;
    QwtPlot *lifetimeView = nullptr;
    QwtPlot *decayView = nullptr;
    QwtPlot *phasorView = nullptr;
    QwtPlotSpectrogram *intensityImage = nullptr;
    QwtPlotSpectrogram *lifetimeImage = nullptr;
    QwtPlotShapeItem *intensityRegion = nullptr;
    QwtPlotShapeItem *lifetimeRegion = nullptr;
    QwtPlotCurve *decayPoints = nullptr;
    QwtPlotCurve *tailPoints = nullptr;
    QwtPlotCurve *fitCurve = nullptr;
    QwtPlotCurve *fitCurveAround = nullptr; // the part of a tail that runs on around the period
    QwtPlotCurve *phasorPoints = nullptr;
    QwtPlotMarker *regionMarker = nullptr;
    QDoubleSpinBox *lifetimeMin = nullptr;
    QDoubleSpinBox *lifetimeMax = nullptr;
    QSpinBox *minPhotons = nullptr;
    QDoubleSpinBox *referenceLifetime = nullptr;
};
