#include "flimresults.h"

#include "exports.h"
#include "screenfit.h"

#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWindow>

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
#include <qwt_text.h>

#include <algorithm>
#include <cmath>
#include <limits>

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
    data->setValueMatrix(matrix, analysis::imageWidth);
    data->setInterval(Qt::XAxis, QwtInterval(0, analysis::imageWidth));
    data->setInterval(Qt::YAxis, QwtInterval(0, analysis::imageHeight));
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

// A plot's title in the window's own font: Qwt's larger bold default takes
// room the plots need on a small screen.
void setPlotTitle(QwtPlot *plot, const QString &text)
{
    QwtText title(text);
    title.setFont(plot->font());
    plot->setTitle(title);
}

// An axis title in the window's own font, as small as the scale's numbers.
void setAxisTitle(QwtPlot *plot, QwtPlot::Axis axis, const QString &text)
{
    QwtText title(text);
    title.setFont(plot->font());
    plot->setAxisTitle(axis, title);
}

// Holds an image plot so that the image keeps square pixels: the plot takes
// the largest size within the holder at which its 512 × 128 pixels are
// drawn as wide as they are high, centred, whatever shape the window gives
// the holder.
class SquarePixels : public QWidget {
public:
    SquarePixels(QwtPlot *plot, QWidget *parent)
        : QWidget(parent)
        , plot(plot)
    {
        plot->setParent(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    // As high as the width it has needs, so that the images take no more
    // height than they can fill and the plots below them the rest; as wide
    // as one screen pixel an image pixel. Never under 0.4 screen pixels an
    // image pixel.
    QSize sizeHint() const override
    {
        const QSize beside = overhead();
        const int across = width() > beside.width() + smallest ? width() - beside.width() : analysis::imageWidth;
        return beside + QSize(analysis::imageWidth, int(std::lround(double(across) * analysis::imageHeight /
                                                                 analysis::imageWidth)));
    }
    QSize minimumSizeHint() const override
    {
        return overhead() + QSize(smallest, smallest * analysis::imageHeight / analysis::imageWidth);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        place();
        // The height it would like follows the width it got; the width it
        // gets does not depend on that height, so this settles at once.
        if (event->size().width() != event->oldSize().width())
            updateGeometry();
    }

private:
    // The image as the plot draws it, in screen pixels: the axes span the
    // image exactly, so the image takes the whole of each scale's length
    // (known once the plot is laid out, before its scales are).
    QSizeF drawn() const
    {
        return QSizeF(std::fabs(plot->canvasMap(QwtPlot::xBottom).pDist()),
                      std::fabs(plot->canvasMap(QwtPlot::yLeft).pDist()));
    }

    // What the plot takes beside its image: title, axes, colour bar, margins.
    QSize overhead() const
    {
        if (!laidOut) {
            // Measured once on a plot laid out at some size, until it is placed.
            plot->resize(800, 300);
            plot->updateLayout();
            laidOut = true;
        }
        const QSizeF image = drawn();
        return QSize(std::max(0, plot->width() - int(std::lround(image.width()))),
                     std::max(0, plot->height() - int(std::lround(image.height()))));
    }

    void place()
    {
        // Twice: a new size can change what the plot takes beside the image
        // (a title that wraps), the second pass takes that in.
        for (int pass = 0; pass < 2; ++pass) {
            const QSize beside = overhead();
            const int roomX = std::max(1, width() - beside.width());
            const int roomY = std::max(1, height() - beside.height());
            int w = roomX;
            int h = int(std::lround(double(w) * analysis::imageHeight / analysis::imageWidth));
            if (h > roomY) {
                h = roomY;
                w = int(std::lround(double(h) * analysis::imageWidth / analysis::imageHeight));
            }
            const QSize size(w + beside.width(), h + beside.height());
            const QRect where(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
            if (plot->geometry() == where)
                break;
            plot->setGeometry(where);
            plot->updateLayout();
        }
    }

    static constexpr int smallest = 208; // screen pixels across the image
    QwtPlot *plot;
    mutable bool laidOut = false;
};

// Scrolls what it holds only as far as it must: the content takes the
// whole width and height there are room for, but never less than its
// layout's minimum, the height taken at the width given (texts that wrap
// take more lines when narrow). A resizable QScrollArea would keep the
// content at its preferred height instead, and scroll a window that has
// room for everything.
class FittingScroll : public QScrollArea {
public:
    explicit FittingScroll(QWidget *parent)
        : QScrollArea(parent)
    {
        setWidgetResizable(false);
    }

    void hold(QWidget *content)
    {
        setWidget(content);
        content->installEventFilter(this);
        fit();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            QMetaObject::invokeMethod(this, [this] { fit(); }, Qt::QueuedConnection);
        return QScrollArea::eventFilter(watched, event);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        fit();
    }

private:
    QSize needed(int width) const
    {
        QWidget *content = widget();
        const QSize least = content->minimumSizeHint();
        const int w = std::max(width, least.width());
        int h = least.height();
        if (QLayout *layout = content->layout(); layout && layout->hasHeightForWidth())
            h = std::max(h, layout->minimumHeightForWidth(w));
        return QSize(w, h);
    }

    void fit()
    {
        QWidget *content = widget();
        if (!content)
            return;
        const QSize room = maximumViewportSize();
        QSize size = needed(room.width());
        // A vertical scroll bar takes its width from the room.
        if (size.height() > room.height())
            size = needed(room.width() - verticalScrollBar()->sizeHint().width());
        size.setHeight(std::max(size.height(), room.height() - (size.width() > room.width()
                                                                     ? horizontalScrollBar()->sizeHint().height()
                                                                     : 0)));
        if (content->size() != size)
            content->resize(size);
    }
};

// The least the window can be made on any screen; below what its content
// needs (about 730 × 450 pixels), the content scrolls.
constexpr int smallestWidth = 320;
constexpr int smallestHeight = 240;

} // namespace

FlimResults::FlimResults(analysis::GateStack stack, const QString &source, QWidget *parent)
    : FlimResults(std::move(stack), source, analysis::ScanCalibration{}, parent)
{
}

FlimResults::FlimResults(analysis::GateStack stack, const QString &source, analysis::ScanCalibration calibration,
                         QWidget *parent)
    : QWidget(parent, Qt::Window), scan(std::move(stack)), sourceName(source),
      used(std::move(calibration.calibration))
{
    setObjectName(QStringLiteral("flimResults"));
    setWindowTitle(tr("FLIM results – %1").arg(QFileInfo(source).fileName()));
    setAttribute(Qt::WA_DeleteOnClose);
    // The main window's closing ends the program, results open or not.
    setAttribute(Qt::WA_QuitOnClose, false);
    buildWindow();
    calibrationSentence = QString::fromStdString(
        analysis::calibrationText(used ? &*used : nullptr, calibration.file, calibration.whyNot));
    results = used ? analysis::scanResults(scan, *used) : analysis::scanResults(scan);
    // A threshold beyond what the field holds (no scan has that many
    // photons in a tail) is the field's largest.
    if (results.map.minTailPhotons > double(minPhotons->maximum())) {
        analysis::maskBelow(results.map, double(minPhotons->maximum()));
        results.phasors = phasorsOfMap();
    }
    {
        const QSignalBlocker quiet(minPhotons);
        minPhotons->setValue(int(results.map.minTailPhotons));
    }
    minPhotons->setToolTip(
        tr("Pixels with fewer photons in the part of their tail their lifetime comes from have no lifetime "
           "(nor, with fewer over all delays, a phasor). It starts at %1, from the scan's own photons: the "
           "dimmest hundredth of the pixels with a lifetime has fewer.")
            .arg(results.map.minTailPhotons));
    updateMap();
    autoLifetimeRange();
    selectRegion(QRect(0, 0, analysis::imageWidth, analysis::imageHeight));
}

FlimResults::~FlimResults() = default;

FlimResults *FlimResults::fromManifest(const QString &manifestPath, QWidget *parent, QString *error)
{
    std::string why;
    std::optional<analysis::LoadedScan> loaded = analysis::loadScan(manifestPath.toStdString(), why);
    if (!loaded) {
        if (error)
            *error = QString::fromStdString(why);
        return nullptr;
    }
    // The calibration the scan names, when it holds for the scan.
    analysis::ScanCalibration calibration = analysis::calibrationFor(*loaded);
    auto *view = new FlimResults(std::move(loaded->stack), manifestPath, std::move(calibration), parent);
    view->readFrom = QString::fromStdString(loaded->readFrom);
    view->showScanText();
    view->setNotice(QString::fromStdString(analysis::leftOutText(loaded->leftOut)));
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
    plot->setAxisScale(QwtPlot::xBottom, 0, analysis::imageWidth);
    // Row 0 at the top, as the camera's frames are shown.
    plot->setAxisScale(QwtPlot::yLeft, analysis::imageHeight, 0);
    // No axis titles: the scales are the sensor's pixels, and the room is
    // the image's.
    // Placed by its SquarePixels holder, never drawn below a quarter of its pixels.
    plot->setMinimumSize(0, 0);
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
    // Everything scrolls together in a window smaller than what it holds.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new FittingScroll(this);
    scroll->setObjectName(QStringLiteral("resultsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("resultsContent"));
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);

    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    scanLabel = new QLabel(content);
    scanLabel->setObjectName(QStringLiteral("scanLabel"));
    scanLabel->setWordWrap(true);
    layout->addWidget(scanLabel);
    noticeLabel = new QLabel(content);
    noticeLabel->setObjectName(QStringLiteral("scanNotice"));
    noticeLabel->setWordWrap(true);
    noticeLabel->setStyleSheet(QStringLiteral("color: #a04000;"));
    noticeLabel->hide();
    layout->addWidget(noticeLabel);

    auto *grid = new QGridLayout;
    intensityView = imagePlot("intensityPlot", intensityImage, intensityRegion);
    setPlotTitle(intensityView, tr("Intensity (photons)"));
    intensityImage->setColorMap(new IntensityColours);
    lifetimeView = imagePlot("lifetimePlot", lifetimeImage, lifetimeRegion);
    setPlotTitle(lifetimeView, tr("Lifetime"));
    lifetimeImage->setColorMap(new LifetimeColours);
    lifetimeView->enableAxis(QwtPlot::yRight);
    lifetimeView->axisWidget(QwtPlot::yRight)->setColorBarEnabled(true);
    lifetimeView->axisWidget(QwtPlot::yRight)->setColorBarWidth(14);
    setAxisTitle(lifetimeView, QwtPlot::yRight, tr("τ (ns)"));

    decayView = new QwtPlot(content);
    decayView->setObjectName(QStringLiteral("decayPlot"));
    setAxisTitle(decayView, QwtPlot::xBottom, tr("gate delay (ns)"));
    setAxisTitle(decayView, QwtPlot::yLeft, tr("photons"));
    decayView->setAxisScaleEngine(QwtPlot::yLeft, new QwtLogScaleEngine);
    decayView->setMinimumSize(240, 110);
    // High or low as the room left below the images: what its contents
    // would like does not count against the images and the controls.
    decayView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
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

    phasorView = new QwtPlot(content);
    phasorView->setObjectName(QStringLiteral("phasorPlot"));
    setAxisTitle(phasorView, QwtPlot::xBottom, tr("g"));
    setAxisTitle(phasorView, QwtPlot::yLeft, tr("s"));
    phasorView->setAxisScale(QwtPlot::xBottom, 0, 1.05);
    phasorView->setAxisScale(QwtPlot::yLeft, 0, 0.6);
    phasorView->setMinimumSize(240, 110);
    phasorView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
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
    // Beside the phasors: why they are not at the excitation's frequency.
    phasorNote = new QLabel(content);
    phasorNote->setObjectName(QStringLiteral("phasorNote"));
    phasorNote->setWordWrap(true);
    phasorNote->setStyleSheet(QStringLiteral("color: #a04000;"));
    phasorNote->hide();
    auto *phasorColumn = new QVBoxLayout;
    phasorColumn->addWidget(phasorView, 1);
    phasorColumn->addWidget(phasorNote);

    // The images side by side, as high as their width has them when there
    // is room; the decay and the phasors below them take the rest.
    grid->setSpacing(4);
    grid->addWidget(new SquarePixels(intensityView, content), 0, 0);
    grid->addWidget(new SquarePixels(lifetimeView, content), 0, 1);
    grid->addWidget(decayView, 1, 0);
    grid->addLayout(phasorColumn, 1, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);
    layout->addLayout(grid, 1);

    regionLabel = new QLabel(content);
    regionLabel->setObjectName(QStringLiteral("regionLabel"));
    regionLabel->setWordWrap(true);
    layout->addWidget(regionLabel);

    // The controls in four groups, two lines of two, each group kept
    // together; the threshold's label wraps in a narrow window.
    const auto group = [content](std::initializer_list<QWidget *> widgets) {
        auto *line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        for (QWidget *w : widgets)
            line->addWidget(w);
        line->addStretch(1);
        auto *holder = new QWidget(content);
        holder->setLayout(line);
        return holder;
    };
    lifetimeMin = new QDoubleSpinBox(content);
    lifetimeMax = new QDoubleSpinBox(content);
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
    auto *autoRange = new QPushButton(tr("Auto"), content);
    autoRange->setObjectName(QStringLiteral("autoRange"));
    connect(autoRange, &QPushButton::clicked, this, &FlimResults::autoLifetimeRange);
    minPhotons = new QSpinBox(content);
    minPhotons->setObjectName(QStringLiteral("minPhotons"));
    minPhotons->setRange(1, std::numeric_limits<int>::max());
    minPhotons->setKeyboardTracking(false);
    connect(minPhotons, qOverload<int>(&QSpinBox::valueChanged), this, &FlimResults::minimumPhotonsEdited);
    auto *minPhotonsLabel = new QLabel(tr("Fewest photons in a pixel's tail"), content);
    minPhotonsLabel->setWordWrap(true);
    referenceLifetime = new QDoubleSpinBox(content);
    referenceLifetime->setObjectName(QStringLiteral("referenceLifetime"));
    referenceLifetime->setRange(0, 100);
    referenceLifetime->setDecimals(3);
    referenceLifetime->setValue(2.0);
    referenceLifetime->setSuffix(tr(" ns"));
    // Number fields may give up the room their largest value would take.
    for (QAbstractSpinBox *box : std::initializer_list<QAbstractSpinBox *>{lifetimeMin, lifetimeMax, minPhotons,
                                                                           referenceLifetime})
        box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *calibrate = new QPushButton(tr("Calibrate phasors on region"), content);
    calibrate->setObjectName(QStringLiteral("calibrateButton"));
    calibrate->setToolTip(tr("The selected region holds a reference of the lifetime given (a dye of known "
                             "lifetime): the gate's own response is divided out of every phasor."));
    connect(calibrate, &QPushButton::clicked, this, &FlimResults::calibrateClicked);
    auto *exportMap = new QPushButton(tr("Export map…"), content);
    exportMap->setObjectName(QStringLiteral("exportLifetimeButton"));
    exportMap->setToolTip(tr("The lifetime map as a 32-bit float TIFF, in ns, masked pixels not a number"));
    connect(exportMap, &QPushButton::clicked, this, &FlimResults::exportLifetimeClicked);
    auto *exportCurve = new QPushButton(tr("Export decay…"), content);
    exportCurve->setObjectName(QStringLiteral("exportDecayButton"));
    exportCurve->setToolTip(tr("The region's decay and its fit as CSV"));
    connect(exportCurve, &QPushButton::clicked, this, &FlimResults::exportDecayClicked);

    const auto line = [layout](QWidget *first, QWidget *second) {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(first);
        row->addWidget(second, 1);
        layout->addLayout(row);
    };
    line(group({new QLabel(tr("Lifetime from"), content), lifetimeMin, new QLabel(tr("to"), content), lifetimeMax,
                autoRange}),
         group({minPhotonsLabel, minPhotons}));
    // Calibration and export on a line of their own.
    line(group({new QLabel(tr("Reference"), content), referenceLifetime, calibrate}), group({exportMap, exportCurve}));

    scroll->hold(content);
    setMinimumSize(smallestWidth, smallestHeight);
    resize(1200, 800);
}

void FlimResults::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Qt makes a window with a parent its parent's transient, which window
    // systems keep above the parent and out of the taskbar: this one is a
    // window of its own, shown before the window system is told of it.
    if (QWindow *handle = windowHandle(); handle && handle->transientParent())
        handle->setTransientParent(nullptr);
    if (fitted)
        return;
    fitted = true;
    // Within the screen it opens on, frame included where the window system
    // says how large that is: as large as it was made, where there is room.
    QScreen *screen = windowHandle() ? windowHandle()->screen() : nullptr;
    if (!screen)
        return;
    QMargins frame;
    if (windowHandle())
        frame = windowHandle()->frameMargins();
    const QRect available = screen->availableGeometry().marginsRemoved(frame);
    const QRect placed = ui::screenfit::fittedGeometry(geometry(), available);
    if (placed.size() != size())
        resize(placed.size());
    if (placed.topLeft() != geometry().topLeft())
        move(placed.topLeft() - QPoint(frame.left(), frame.top()));
}

void FlimResults::updateMap()
{
    const analysis::LifetimeMap &map = results.map;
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
    const analysis::LifetimeMap &map = results.map;
    const double step = analysis::stepPs(scan);
    // The scan by its file's name; the folder it is in on hovering.
    scanLabel->setToolTip(sourceName);
    // To the tenth of a ps and the hundredth of a ns: the fine step's own
    // precision, not the division's digits.
    QString text = tr("%1: %2 gate delays %3 ps apart")
                       .arg(QFileInfo(sourceName).fileName())
                       .arg(scan.planes())
                       .arg(QString::number(step, 'f', 1));
    if (scan.periodPs > 0)
        text += tr(", repetition period %1 ns").arg(scan.periodPs / 1e3);
    if (map.tail.valid()) {
        const size_t first = map.tail.planes.front(), last = map.tail.planes.back();
        text += tr("; lifetimes from the tail of %1 delays, %2 to %3 ns%4")
                    .arg(map.tail.planes.size())
                    .arg(QString::number(scan.delayPs[first] / 1e3, 'f', 2))
                    .arg(QString::number(scan.delayPs[last] / 1e3, 'f', 2))
                    .arg(map.tail.wraps ? tr(" (on around the period)") : QString());
    } else {
        text += tr("; no decay to fit after the peak");
    }
    text += tr("; %1 pixels masked (fewer than %2 photons in the tail)").arg(map.masked).arg(map.minTailPhotons);
    if (!readFrom.isEmpty())
        text += tr(", read from the %1").arg(readFrom);
    // Whether the figures are calibrated, and with which calibration, in the
    // same paragraph: a line of its own would take the plots' room on a
    // small screen.
    scanLabel->setText(text + QStringLiteral(". ") + calibrationSentence);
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
    double low = quantile(results.map.lifetimeNs, 0.02), high = quantile(results.map.lifetimeNs, 0.98);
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

void FlimResults::setMinimumPhotons(int photons) { minPhotons->setValue(photons); }

int FlimResults::minimumPhotons() const { return minPhotons->value(); }

void FlimResults::minimumPhotonsEdited()
{
    // The pixels' lifetimes stay; only which of them show changes.
    analysis::maskBelow(results.map, double(minPhotons->value()));
    results.phasors = phasorsOfMap();
    updateMap();
    updatePhasors();
}

void FlimResults::pickedOnImage(const QRectF &rect)
{
    const QRectF r = rect.normalized();
    const int x0 = std::clamp(int(std::floor(r.left())), 0, analysis::imageWidth);
    const int y0 = std::clamp(int(std::floor(r.top())), 0, analysis::imageHeight);
    // The pixels under both corners belong to the region.
    const int x1 = std::clamp(int(std::floor(r.right())) + 1, 0, analysis::imageWidth);
    const int y1 = std::clamp(int(std::floor(r.bottom())) + 1, 0, analysis::imageHeight);
    if (x1 > x0 && y1 > y0)
        selectRegion(QRect(x0, y0, x1 - x0, y1 - y0));
}

void FlimResults::selectRegion(const QRect &pixels)
{
    const analysis::PixelRect r = analysis::clipped({pixels.x(), pixels.y(), pixels.width(), pixels.height()});
    selected = QRect(r.x, r.y, r.width, r.height);
    const QRectF shape(r.x, r.y, r.width, r.height);
    intensityRegion->setRect(shape);
    lifetimeRegion->setRect(shape);
    if (used) {
        regionDecayCalibrated = analysis::calibratedDecay(scan, *used, analysis::pixelsOf(r));
        regionFigures = analysis::regionResult(scan, r, *used);
    } else {
        regionFigures = analysis::regionResult(scan, r);
    }
    updateRegion();
    updatePhasors();
    intensityView->replot();
    lifetimeView->replot();
    emit regionChanged(selected);
}

void FlimResults::updateRegion()
{
    const analysis::Decay &decay = regionFigures.decay;
    const analysis::ExpFit &fit = regionFigures.fit;
    QVector<QPointF> all, tail;
    for (size_t k = 0; k < decay.photons.size(); ++k)
        if (decay.photons[k] > 0)
            all.append(QPointF(decay.delayPs[k] / 1e3, decay.photons[k]));
    QVector<QPointF> fitted, around;
    QString text = tr("Region x %1, y %2, %3 × %4: ")
                       .arg(selected.x())
                       .arg(selected.y())
                       .arg(selected.width())
                       .arg(selected.height());
    if (fit.ok && used) {
        // Every delay is fitted, by the decay seen through the gate's
        // response (analysis::reconvolutionFit): the model drawn finely between
        // the delays, for the region's mean time-zero and gate width, its
        // edges as much wider as the region's time-zeros spread.
        const analysis::RegionDecay &region = regionDecayCalibrated;
        std::vector<double> exposures = decay.exposure;
        double exposure = 1;
        if (!exposures.empty()) {
            std::nth_element(exposures.begin(), exposures.begin() + std::ptrdiff_t(exposures.size() / 2),
                             exposures.end());
            exposure = exposures[exposures.size() / 2] > 0 ? exposures[exposures.size() / 2] : 1.0;
        }
        const double step = analysis::stepPs(scan);
        // Where the model falls to nothing or below (a constant below zero)
        // the log scale has no place for it: the curve breaks there and
        // goes on, on the second curve, where it comes back.
        QVector<QPointF> *run = &fitted;
        for (size_t k = 0; k < decay.photons.size(); ++k) {
            if (decay.photons[k] > 0)
                tail.append(QPointF(decay.delayPs[k] / 1e3, decay.photons[k]));
            const bool last = k + 1 == decay.photons.size();
            for (int i = 0; i < (last ? 1 : 8); ++i) {
                const double t = decay.delayPs[k] + step * i / 8;
                const double expected = analysis::reconvolvedAt(fit, region, scan, *used, t, exposure);
                if (expected > 0)
                    run->append(QPointF(t / 1e3, expected));
                else if (!fitted.isEmpty())
                    run = &around;
            }
        }
        const int decimals = decimalsFor(fit.lifetimeErrorNs);
        const size_t pixels = size_t(selected.width()) * size_t(selected.height());
        text += tr("τ = %1 ± %2 ns, χ²/dof %3; fitted with the gate's response over all %4 delays: %5 of %6 "
                   "photons after the pulse, dark counts taken away; %7 hot pixels left out")
                    .arg(nanoseconds(fit.lifetimeNs, decimals))
                    .arg(nanoseconds(fit.lifetimeErrorNs, decimals))
                    .arg(fit.chi2Reduced, 0, 'f', 2)
                    .arg(decay.photons.size())
                    .arg(regionFigures.tailPhotons, 0, 'f', 0)
                    .arg(regionFigures.photons, 0, 'f', 0)
                    .arg(pixels - std::min(pixels, region.kept.size()));
        setPlotTitle(decayView, tr("Decay: τ = %1 ± %2 ns")
                                .arg(nanoseconds(fit.lifetimeNs, decimals))
                                .arg(nanoseconds(fit.lifetimeErrorNs, decimals)));
    } else if (fit.ok) {
        // The fit drawn finely over each run of the tail; a tail that goes on
        // around the period continues from the scan's first delay.
        double median = 0;
        std::vector<double> exposures = decay.exposure;
        if (!exposures.empty()) {
            std::nth_element(exposures.begin(), exposures.begin() + std::ptrdiff_t(exposures.size() / 2),
                             exposures.end());
            median = exposures[exposures.size() / 2];
        }
        const double step = analysis::stepPs(scan);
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
        text += tr("τ = %1 ± %2 ns, χ²/dof %3; tail: %4 delays, %5 of %6 photons")
                    .arg(nanoseconds(fit.lifetimeNs, decimals))
                    .arg(nanoseconds(fit.lifetimeErrorNs, decimals))
                    .arg(fit.chi2Reduced, 0, 'f', 2)
                    .arg(fit.tail.planes.size())
                    .arg(regionFigures.tailPhotons, 0, 'f', 0)
                    .arg(regionFigures.photons, 0, 'f', 0);
        setPlotTitle(decayView, tr("Decay: τ = %1 ± %2 ns")
                                .arg(nanoseconds(fit.lifetimeNs, decimals))
                                .arg(nanoseconds(fit.lifetimeErrorNs, decimals)));
    } else {
        text += tr("no lifetime (%1)").arg(QString::fromStdString(fit.why));
        setPlotTitle(decayView, tr("Decay"));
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

analysis::Phasor FlimResults::regionPhasor() const
{
    return phasorCalibration.apply(regionPhasorMeasured());
}

analysis::Phasor FlimResults::regionPhasorMeasured() const
{
    if (used) {
        const analysis::PixelRect r{selected.x(), selected.y(), selected.width(), selected.height()};
        return analysis::calibratedPhasorOf(scan, *used, analysis::pixelsOf(r));
    }
    return analysis::phasorOf(regionFigures.decay, scan);
}

analysis::PhasorMap FlimResults::phasorsOfMap() const
{
    return used ? analysis::calibratedPhasorMap(scan, *used, results.map.minTailPhotons)
                : analysis::phasorsFor(scan, results.map);
}

QString FlimResults::calibrationText() const
{
    return calibrationSentence;
}

void FlimResults::updatePhasors()
{
    const analysis::PhasorMap &phasors = results.phasors;
    QVector<QPointF> points;
    for (int y = selected.top(); y <= selected.bottom(); ++y)
        for (int x = selected.left(); x <= selected.right(); ++x) {
            const size_t p = size_t(y) * analysis::imageWidth + size_t(x);
            if (std::isnan(phasors.g[p]))
                continue;
            const analysis::Phasor c = phasorCalibration.apply(analysis::Phasor(phasors.g[p], phasors.s[p]));
            points.append(QPointF(c.real(), c.imag()));
        }
    phasorPoints->setSamples(points);
    const analysis::Phasor mean = regionPhasor();
    regionMarker->setValue(mean.real(), mean.imag());

    const double megahertz = phasors.periodPs > 0 ? 1e6 / phasors.periodPs : 0;
    QString title = tr("Phasor at %1 MHz").arg(megahertz, 0, 'g', 4);
    // Calibrated with the scan's calibration or on a region: which one, the
    // scan's paragraph and the operator know (a longer title is cut off in
    // a small window).
    if (used || phasorCalibration.calibrated)
        title += tr(", calibrated");
    else
        title += tr(", not calibrated");
    setPlotTitle(phasorView, title);
    const QString note = QString::fromStdString(analysis::phasorRangeText(scan));
    phasorNote->setText(note);
    phasorNote->setVisible(!note.isEmpty());
    phasorView->replot();
}

void FlimResults::calibrateOnRegion(double lifetimeNs)
{
    phasorCalibration = analysis::calibrationFrom(regionPhasorMeasured(), lifetimeNs, results.phasors.periodPs);
    updatePhasors();
}

void FlimResults::calibrateClicked() { calibrateOnRegion(referenceLifetime->value()); }

bool FlimResults::exportLifetime(const QString &path, QString *error) const
{
    std::string why;
    const std::string description = "gatecam FLIM lifetime map in ns (NaN: masked), from " +
                                    sourceName.toStdString();
    const bool ok = analysis::writeLifetimeTiff(path.toStdString(), results.map.lifetimeNs, description, why);
    if (!ok && error)
        *error = QString::fromStdString(why);
    return ok;
}

bool FlimResults::exportDecay(const QString &path, QString *error) const
{
    std::string why;
    const analysis::PixelRect r{selected.x(), selected.y(), selected.width(), selected.height()};
    const analysis::ExpFit &fit = regionFigures.fit;
    const bool ok = analysis::writeDecayCsv(path.toStdString(), regionFigures.decay, r, fit.ok ? &fit : nullptr, why);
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
