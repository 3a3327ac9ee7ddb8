#include "flimresults.h"

#include "exports.h"

#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <qwt_color_map.h>
#include <qwt_matrix_raster_data.h>
#include <qwt_picker_machine.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_grid.h>
#include <qwt_plot_marker.h>
#include <qwt_plot_picker.h>
#include <qwt_plot_shapeitem.h>
#include <qwt_plot_spectrogram.h>
#include <qwt_scale_engine.h>
#include <qwt_scale_widget.h>
#include <qwt_symbol.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;

// Pixels without a value (masked) show in this colour on the images.
const QRgb maskedColour = qRgb(48, 48, 48);

// False colour from short (blue) to long (red) lifetimes.
class LifetimeColours : public QwtLinearColorMap {
public:
    LifetimeColours()
        : QwtLinearColorMap(QColor(40, 40, 200), QColor(220, 30, 30))
    {
        addColorStop(0.25, QColor(0, 170, 230));
        addColorStop(0.5, QColor(40, 190, 60));
        addColorStop(0.75, QColor(240, 210, 0));
    }
    QRgb rgb(const QwtInterval &interval, double value) const override
    {
        return std::isnan(value) ? maskedColour : QwtLinearColorMap::rgb(interval, value);
    }
};

class IntensityColours : public QwtLinearColorMap {
public:
    IntensityColours()
        : QwtLinearColorMap(Qt::black, Qt::white)
    {
    }
    QRgb rgb(const QwtInterval &interval, double value) const override
    {
        return std::isnan(value) ? maskedColour : QwtLinearColorMap::rgb(interval, value);
    }
};

QwtMatrixRasterData *rasterOf(const std::vector<float> &values, double low, double high)
{
    auto *data = new QwtMatrixRasterData;
    QVector<double> matrix(int(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        matrix[int(i)] = values[i];
    data->setValueMatrix(matrix, flim::imageWidth);
    data->setInterval(Qt::XAxis, QwtInterval(0, flim::imageWidth));
    data->setInterval(Qt::YAxis, QwtInterval(0, flim::imageHeight));
    data->setInterval(Qt::ZAxis, QwtInterval(low, high));
    return data;
}

// The value below which a fraction `q` of the finite values lie.
double quantile(const std::vector<float> &values, double q)
{
    std::vector<float> finite;
    for (float v : values)
        if (std::isfinite(v))
            finite.push_back(v);
    if (finite.empty())
        return std::nan("");
    const size_t at = std::min(finite.size() - 1, size_t(q * double(finite.size())));
    std::nth_element(finite.begin(), finite.begin() + std::ptrdiff_t(at), finite.end());
    return finite[at];
}

QString nanoseconds(double ns, int decimals = 3) { return QString::number(ns, 'f', decimals); }

// Decimals that show an error to two significant digits, at least three.
int decimalsFor(double errorNs)
{
    if (!(errorNs > 0) || !std::isfinite(errorNs))
        return 3;
    return std::clamp(int(std::ceil(-std::log10(errorNs))) + 1, 3, 6);
}

} // namespace

FlimResults::FlimResults(flim::GateStack stack, const QString &source, QWidget *parent)
    : QDialog(parent), scan(std::move(stack)), sourceName(source)
{
    setObjectName(QStringLiteral("flimResults"));
    setWindowTitle(tr("FLIM results – %1").arg(QFileInfo(source).fileName()));
    setAttribute(Qt::WA_DeleteOnClose);
    buildWindow();
    updateMap();
    autoLifetimeRange();
    phasors = flim::phasorMap(scan, double(minPhotons->value()));
    selectRegion(QRect(0, 0, flim::imageWidth, flim::imageHeight));
}

FlimResults::~FlimResults() = default;

FlimResults *FlimResults::fromManifest(const QString &manifestPath, QWidget *parent, QString *error)
{
    std::string why;
    std::optional<flim::LoadedScan> loaded = flim::loadScan(manifestPath.toStdString(), why);
    if (!loaded) {
        if (error)
            *error = QString::fromStdString(why);
        return nullptr;
    }
    auto *view = new FlimResults(std::move(loaded->stack), manifestPath, parent);
    view->readFrom = QString::fromStdString(loaded->readFrom);
    view->showScanText();
    view->setNotice(QString::fromStdString(flim::leftOutText(loaded->leftOut)));
    return view;
}

void FlimResults::setNotice(const QString &text)
{
    noticeLabel->setText(text);
    noticeLabel->setVisible(!text.isEmpty());
}

QString FlimResults::notice() const { return noticeLabel->text(); }

QwtPlot *FlimResults::imagePlot(const char *name, QwtPlotSpectrogram *&spectrogram, QwtPlotShapeItem *&shape)
{
    auto *plot = new QwtPlot(this);
    plot->setObjectName(QString::fromLatin1(name));
    plot->setAxisScale(QwtPlot::xBottom, 0, flim::imageWidth);
    // Row 0 at the top, as the camera's frames are shown.
    plot->setAxisScale(QwtPlot::yLeft, flim::imageHeight, 0);
    plot->setAxisTitle(QwtPlot::xBottom, tr("x (pixels)"));
    plot->setAxisTitle(QwtPlot::yLeft, tr("y"));
    plot->setMinimumSize(520, 220);
    spectrogram = new QwtPlotSpectrogram;
    spectrogram->setRenderThreadCount(0);
    spectrogram->attach(plot);
    shape = new QwtPlotShapeItem;
    shape->setPen(QPen(Qt::white, 1.5, Qt::DashLine));
    shape->setZ(spectrogram->z() + 1);
    shape->attach(plot);

    auto *picker = new QwtPlotPicker(QwtPlot::xBottom, QwtPlot::yLeft, QwtPicker::RectRubberBand,
                                     QwtPicker::AlwaysOff, plot->canvas());
    picker->setObjectName(QString::fromLatin1(name) + QStringLiteral("Picker"));
    picker->setStateMachine(new QwtPickerDragRectMachine);
    picker->setRubberBandPen(QPen(Qt::white));
    connect(picker, qOverload<const QRectF &>(&QwtPlotPicker::selected), this, &FlimResults::pickedOnImage);
    return plot;
}

void FlimResults::buildWindow()
{
    auto *layout = new QVBoxLayout(this);
    scanLabel = new QLabel(this);
    scanLabel->setObjectName(QStringLiteral("scanLabel"));
    scanLabel->setWordWrap(true);
    layout->addWidget(scanLabel);
    noticeLabel = new QLabel(this);
    noticeLabel->setObjectName(QStringLiteral("scanNotice"));
    noticeLabel->setWordWrap(true);
    noticeLabel->setStyleSheet(QStringLiteral("color: #a04000;"));
    noticeLabel->hide();
    layout->addWidget(noticeLabel);

    auto *grid = new QGridLayout;
    intensityView = imagePlot("intensityPlot", intensityImage, intensityRegion);
    intensityView->setTitle(tr("Intensity (photons)"));
    intensityImage->setColorMap(new IntensityColours);
    lifetimeView = imagePlot("lifetimePlot", lifetimeImage, lifetimeRegion);
    lifetimeView->setTitle(tr("Lifetime"));
    lifetimeImage->setColorMap(new LifetimeColours);
    lifetimeView->enableAxis(QwtPlot::yRight);
    lifetimeView->axisWidget(QwtPlot::yRight)->setColorBarEnabled(true);
    lifetimeView->axisWidget(QwtPlot::yRight)->setColorBarWidth(14);
    lifetimeView->setAxisTitle(QwtPlot::yRight, tr("τ (ns)"));

    decayView = new QwtPlot(this);
    decayView->setObjectName(QStringLiteral("decayPlot"));
    decayView->setAxisTitle(QwtPlot::xBottom, tr("gate delay (ns)"));
    decayView->setAxisTitle(QwtPlot::yLeft, tr("photons"));
    decayView->setAxisScaleEngine(QwtPlot::yLeft, new QwtLogScaleEngine);
    decayView->setMinimumSize(420, 220);
    (new QwtPlotGrid)->attach(decayView);
    decayPoints = new QwtPlotCurve(tr("decay"));
    decayPoints->setStyle(QwtPlotCurve::NoCurve);
    decayPoints->setSymbol(new QwtSymbol(QwtSymbol::Ellipse, QBrush(), QPen(Qt::darkGray), QSize(5, 5)));
    decayPoints->attach(decayView);
    tailPoints = new QwtPlotCurve(tr("tail"));
    tailPoints->setStyle(QwtPlotCurve::NoCurve);
    tailPoints->setSymbol(new QwtSymbol(QwtSymbol::Ellipse, QBrush(QColor(30, 90, 200)), QPen(QColor(30, 90, 200)),
                                        QSize(5, 5)));
    tailPoints->attach(decayView);
    for (QwtPlotCurve **c : {&fitCurve, &fitCurveAround}) {
        *c = new QwtPlotCurve(tr("fit"));
        (*c)->setPen(QPen(QColor(220, 30, 30), 2));
        (*c)->attach(decayView);
    }

    phasorView = new QwtPlot(this);
    phasorView->setObjectName(QStringLiteral("phasorPlot"));
    phasorView->setAxisTitle(QwtPlot::xBottom, tr("g"));
    phasorView->setAxisTitle(QwtPlot::yLeft, tr("s"));
    phasorView->setAxisScale(QwtPlot::xBottom, 0, 1.05);
    phasorView->setAxisScale(QwtPlot::yLeft, 0, 0.6);
    phasorView->setMinimumSize(420, 240);
    (new QwtPlotGrid)->attach(phasorView);
    auto *semicircle = new QwtPlotCurve(tr("single exponentials"));
    QVector<QPointF> arc;
    for (int i = 0; i <= 180; ++i)
        arc.append(QPointF(0.5 + 0.5 * std::cos(pi * i / 180), 0.5 * std::sin(pi * i / 180)));
    semicircle->setSamples(arc);
    semicircle->setPen(QPen(Qt::black, 1));
    semicircle->attach(phasorView);
    phasorPoints = new QwtPlotCurve(tr("pixels"));
    phasorPoints->setStyle(QwtPlotCurve::Dots);
    phasorPoints->setPen(QPen(QColor(30, 90, 200, 120), 2));
    phasorPoints->attach(phasorView);
    regionMarker = new QwtPlotMarker;
    regionMarker->setSymbol(new QwtSymbol(QwtSymbol::Cross, QBrush(), QPen(QColor(220, 30, 30), 2), QSize(13, 13)));
    regionMarker->attach(phasorView);

    grid->addWidget(intensityView, 0, 0);
    grid->addWidget(lifetimeView, 1, 0);
    grid->addWidget(decayView, 0, 1);
    grid->addWidget(phasorView, 1, 1);
    layout->addLayout(grid, 1);

    regionLabel = new QLabel(this);
    regionLabel->setObjectName(QStringLiteral("regionLabel"));
    regionLabel->setWordWrap(true);
    layout->addWidget(regionLabel);

    auto *controls = new QHBoxLayout;
    controls->addWidget(new QLabel(tr("Lifetime from"), this));
    lifetimeMin = new QDoubleSpinBox(this);
    lifetimeMax = new QDoubleSpinBox(this);
    lifetimeMin->setObjectName(QStringLiteral("lifetimeMin"));
    lifetimeMax->setObjectName(QStringLiteral("lifetimeMax"));
    for (QDoubleSpinBox *box : {lifetimeMin, lifetimeMax}) {
        box->setRange(0, 1000);
        box->setDecimals(2);
        box->setSingleStep(0.1);
        box->setSuffix(tr(" ns"));
        box->setKeyboardTracking(false);
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &FlimResults::rangeEdited);
    }
    controls->addWidget(lifetimeMin);
    controls->addWidget(new QLabel(tr("to"), this));
    controls->addWidget(lifetimeMax);
    auto *autoRange = new QPushButton(tr("Auto"), this);
    autoRange->setObjectName(QStringLiteral("autoRange"));
    connect(autoRange, &QPushButton::clicked, this, &FlimResults::autoLifetimeRange);
    controls->addWidget(autoRange);
    controls->addSpacing(16);
    controls->addWidget(new QLabel(tr("Fewest photons in a pixel's tail"), this));
    minPhotons = new QSpinBox(this);
    minPhotons->setObjectName(QStringLiteral("minPhotons"));
    minPhotons->setRange(1, 1000000);
    minPhotons->setValue(int(flim::MapOptions{}.minTailPhotons));
    minPhotons->setKeyboardTracking(false);
    connect(minPhotons, qOverload<int>(&QSpinBox::valueChanged), this, &FlimResults::minimumPhotonsEdited);
    controls->addWidget(minPhotons);
    controls->addStretch(1);
    layout->addLayout(controls);
    // Calibration and export on a line of their own.
    controls = new QHBoxLayout;
    controls->addWidget(new QLabel(tr("Reference"), this));
    referenceLifetime = new QDoubleSpinBox(this);
    referenceLifetime->setObjectName(QStringLiteral("referenceLifetime"));
    referenceLifetime->setRange(0, 100);
    referenceLifetime->setDecimals(3);
    referenceLifetime->setValue(2.0);
    referenceLifetime->setSuffix(tr(" ns"));
    controls->addWidget(referenceLifetime);
    auto *calibrate = new QPushButton(tr("Calibrate phasors on region"), this);
    calibrate->setObjectName(QStringLiteral("calibrateButton"));
    calibrate->setToolTip(tr("The selected region holds a reference of the lifetime given (a dye of known "
                             "lifetime): the gate's own response is divided out of every phasor."));
    connect(calibrate, &QPushButton::clicked, this, &FlimResults::calibrateClicked);
    controls->addWidget(calibrate);
    controls->addStretch(1);
    auto *exportMap = new QPushButton(tr("Export lifetime map…"), this);
    exportMap->setObjectName(QStringLiteral("exportLifetimeButton"));
    connect(exportMap, &QPushButton::clicked, this, &FlimResults::exportLifetimeClicked);
    controls->addWidget(exportMap);
    auto *exportCurve = new QPushButton(tr("Export decay…"), this);
    exportCurve->setObjectName(QStringLiteral("exportDecayButton"));
    connect(exportCurve, &QPushButton::clicked, this, &FlimResults::exportDecayClicked);
    controls->addWidget(exportCurve);
    layout->addLayout(controls);
    // The window's smallest size is set once, here, before it has a native
    // window, rather than by the layout each time the texts change.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    setMinimumSize(980, 700);
    resize(1200, 800);
}

void FlimResults::updateMap()
{
    flim::MapOptions options;
    options.minTailPhotons = double(minPhotons->value());
    map = flim::lifetimeMap(scan, options);

    const double brightest = quantile(map.intensity, 0.995);
    const double top = std::isfinite(brightest) && brightest > 0 ? brightest : 1.0;
    intensityImage->setData(rasterOf(map.intensity, 0, top));
    lifetimeImage->setData(rasterOf(map.lifetimeNs, lifetimeMin->value(), lifetimeMax->value()));
    showScanText();
    intensityView->replot();
    lifetimeView->replot();
}

void FlimResults::showScanText()
{
    const double step = flim::stepPs(scan);
    QString text = tr("%1: %2 gate delays %3 ps apart").arg(sourceName).arg(scan.planes()).arg(step);
    if (scan.periodPs > 0)
        text += tr(", repetition period %1 ns").arg(scan.periodPs / 1e3);
    if (map.tail.valid()) {
        const size_t first = map.tail.planes.front(), last = map.tail.planes.back();
        text += tr("; lifetimes from the tail of %1 delays, %2 to %3 ns%4")
                    .arg(map.tail.planes.size())
                    .arg(scan.delayPs[first] / 1e3)
                    .arg(scan.delayPs[last] / 1e3)
                    .arg(map.tail.wraps ? tr(" (on around the period)") : QString());
    } else {
        text += tr("; no decay to fit after the peak");
    }
    text += tr("; %1 pixels masked").arg(map.masked);
    if (!readFrom.isEmpty())
        text += tr(", read from the %1").arg(readFrom);
    scanLabel->setText(text);
}

void FlimResults::setLifetimeRange(double minNs, double maxNs)
{
    if (!(maxNs > minNs))
        maxNs = minNs + 0.01;
    const QSignalBlocker a(lifetimeMin), b(lifetimeMax);
    lifetimeMin->setValue(minNs);
    lifetimeMax->setValue(maxNs);
    rangeEdited();
}

double FlimResults::lifetimeMinimum() const { return lifetimeMin->value(); }
double FlimResults::lifetimeMaximum() const { return lifetimeMax->value(); }

void FlimResults::autoLifetimeRange()
{
    double low = quantile(map.lifetimeNs, 0.02), high = quantile(map.lifetimeNs, 0.98);
    if (!std::isfinite(low) || !std::isfinite(high)) {
        low = 0;
        high = 5;
    }
    setLifetimeRange(std::floor(low * 10) / 10, std::ceil(high * 10) / 10);
}

void FlimResults::rangeEdited()
{
    double low = lifetimeMin->value(), high = lifetimeMax->value();
    if (!(high > low))
        high = low + 0.01;
    const QwtInterval range(low, high);
    if (auto *data = dynamic_cast<QwtMatrixRasterData *>(lifetimeImage->data()))
        data->setInterval(Qt::ZAxis, range);
    lifetimeView->axisWidget(QwtPlot::yRight)->setColorMap(range, new LifetimeColours);
    lifetimeView->setAxisScale(QwtPlot::yRight, low, high);
    lifetimeImage->invalidateCache();
    lifetimeView->replot();
}

void FlimResults::minimumPhotonsEdited()
{
    updateMap();
    phasors = flim::phasorMap(scan, double(minPhotons->value()));
    updatePhasors();
}

void FlimResults::pickedOnImage(const QRectF &rect)
{
    const QRectF r = rect.normalized();
    const int x0 = std::clamp(int(std::floor(r.left())), 0, flim::imageWidth);
    const int y0 = std::clamp(int(std::floor(r.top())), 0, flim::imageHeight);
    // The pixels under both corners belong to the region.
    const int x1 = std::clamp(int(std::floor(r.right())) + 1, 0, flim::imageWidth);
    const int y1 = std::clamp(int(std::floor(r.bottom())) + 1, 0, flim::imageHeight);
    if (x1 > x0 && y1 > y0)
        selectRegion(QRect(x0, y0, x1 - x0, y1 - y0));
}

void FlimResults::selectRegion(const QRect &pixels)
{
    const flim::PixelRect r = flim::clipped({pixels.x(), pixels.y(), pixels.width(), pixels.height()});
    selected = QRect(r.x, r.y, r.width, r.height);
    const QRectF shape(r.x, r.y, r.width, r.height);
    intensityRegion->setRect(shape);
    lifetimeRegion->setRect(shape);
    decay = flim::decayOf(scan, r);
    fit = flim::fitDecay(decay, scan);
    updateRegion();
    updatePhasors();
    intensityView->replot();
    lifetimeView->replot();
    emit regionChanged(selected);
}

void FlimResults::updateRegion()
{
    QVector<QPointF> all, tail;
    for (size_t k = 0; k < decay.photons.size(); ++k)
        if (decay.photons[k] > 0)
            all.append(QPointF(decay.delayPs[k] / 1e3, decay.photons[k]));
    QVector<QPointF> fitted, around;
    QString text = tr("Region x %1, y %2, %3 × %4 pixels: ")
                       .arg(selected.x())
                       .arg(selected.y())
                       .arg(selected.width())
                       .arg(selected.height());
    if (fit.ok) {
        // The fit drawn finely over each run of the tail; a tail that goes on
        // around the period continues from the scan's first delay.
        double median = 0;
        std::vector<double> exposures = decay.exposure;
        if (!exposures.empty()) {
            std::nth_element(exposures.begin(), exposures.begin() + std::ptrdiff_t(exposures.size() / 2),
                             exposures.end());
            median = exposures[exposures.size() / 2];
        }
        const double step = flim::stepPs(scan);
        const std::vector<size_t> &planes = fit.tail.planes;
        QVector<QPointF> *run = &fitted;
        for (size_t j = 0; j < planes.size(); ++j) {
            const size_t k = planes[j];
            if (decay.photons[k] > 0)
                tail.append(QPointF(decay.delayPs[k] / 1e3, decay.photons[k]));
            if (j > 0 && k < planes[j - 1])
                run = &around;
            const bool runGoesOn = j + 1 < planes.size() && planes[j + 1] > k;
            for (int i = 0; i < (runGoesOn ? 8 : 1); ++i) {
                const double dt = step * i / 8;
                run->append(QPointF((decay.delayPs[k] + dt) / 1e3, fit.at(fit.tail.timePs[j] + dt, median)));
            }
        }
        const int decimals = decimalsFor(fit.lifetimeErrorNs);
        text += tr("τ = %1 ± %2 ns (χ²/dof %3, %4 delays in the tail)")
                    .arg(nanoseconds(fit.lifetimeNs, decimals))
                    .arg(nanoseconds(fit.lifetimeErrorNs, decimals))
                    .arg(fit.chi2Reduced, 0, 'f', 2)
                    .arg(fit.tail.planes.size());
        decayView->setTitle(tr("Decay: τ = %1 ± %2 ns")
                                .arg(nanoseconds(fit.lifetimeNs, decimals))
                                .arg(nanoseconds(fit.lifetimeErrorNs, decimals)));
    } else {
        text += tr("no lifetime (%1)").arg(QString::fromStdString(fit.why));
        decayView->setTitle(tr("Decay"));
    }
    decayPoints->setSamples(all);
    tailPoints->setSamples(tail);
    fitCurve->setSamples(fitted);
    fitCurveAround->setSamples(around);
    regionLabel->setText(text);
    decayView->setAxisAutoScale(QwtPlot::xBottom);
    decayView->setAxisAutoScale(QwtPlot::yLeft);
    decayView->replot();
}

flim::Phasor FlimResults::regionPhasor() const
{
    return phasorCalibration.apply(flim::phasorOf(decay, scan));
}

void FlimResults::updatePhasors()
{
    QVector<QPointF> points;
    for (int y = selected.top(); y <= selected.bottom(); ++y)
        for (int x = selected.left(); x <= selected.right(); ++x) {
            const size_t p = size_t(y) * flim::imageWidth + size_t(x);
            if (std::isnan(phasors.g[p]))
                continue;
            const flim::Phasor c = phasorCalibration.apply(flim::Phasor(phasors.g[p], phasors.s[p]));
            points.append(QPointF(c.real(), c.imag()));
        }
    phasorPoints->setSamples(points);
    const flim::Phasor mean = regionPhasor();
    regionMarker->setValue(mean.real(), mean.imag());

    const double megahertz = phasors.periodPs > 0 ? 1e6 / phasors.periodPs : 0;
    QString title = tr("Phasor at %1 MHz").arg(megahertz, 0, 'g', 4);
    if (phasorCalibration.calibrated)
        title += tr(", calibrated");
    else
        title += tr(", not calibrated");
    if (!flim::coversPeriod(scan))
        title += tr(" (the scan does not cover one repetition period)");
    phasorView->setTitle(title);
    phasorView->replot();
}

void FlimResults::calibrateOnRegion(double lifetimeNs)
{
    phasorCalibration = flim::calibrationFrom(flim::phasorOf(decay, scan), lifetimeNs, phasors.periodPs);
    updatePhasors();
}

void FlimResults::calibrateClicked() { calibrateOnRegion(referenceLifetime->value()); }

bool FlimResults::exportLifetime(const QString &path, QString *error) const
{
    std::string why;
    const std::string description = "gatecam FLIM lifetime map in ns (NaN: masked), from " +
                                    sourceName.toStdString();
    const bool ok = flim::writeLifetimeTiff(path.toStdString(), map.lifetimeNs, description, why);
    if (!ok && error)
        *error = QString::fromStdString(why);
    return ok;
}

bool FlimResults::exportDecay(const QString &path, QString *error) const
{
    std::string why;
    const flim::PixelRect r{selected.x(), selected.y(), selected.width(), selected.height()};
    const bool ok = flim::writeDecayCsv(path.toStdString(), decay, r, fit.ok ? &fit : nullptr, why);
    if (!ok && error)
        *error = QString::fromStdString(why);
    return ok;
}

void FlimResults::exportLifetimeClicked()
{
    QString base = sourceName;
    base.replace(QStringLiteral("_flim.json"), QString());
    const QString path = QFileDialog::getSaveFileName(this, tr("Export lifetime map"), base + "_lifetime.tif",
                                                      tr("TIFF images (*.tif *.tiff)"));
    QString error;
    if (!path.isEmpty() && !exportLifetime(path, &error))
        QMessageBox::warning(this, tr("Export lifetime map"), tr("Could not write %1: %2").arg(path, error));
}

void FlimResults::exportDecayClicked()
{
    QString base = sourceName;
    base.replace(QStringLiteral("_flim.json"), QString());
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Export decay"), base + "_decay.csv", tr("CSV files (*.csv)"));
    QString error;
    if (!path.isEmpty() && !exportDecay(path, &error))
        QMessageBox::warning(this, tr("Export decay"), tr("Could not write %1: %2").arg(path, error));
}
