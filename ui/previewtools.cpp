/*
 * Shows the numbers behind the live picture and holds the controls for how it is drawn. The
 * constructor only builds widgets; attach() then places them in the form, restores the remembered
 * view and connects the signals, so it has to run before the controls have any effect. Each frame
 * enters through showCounts(), which keeps a copy of the counts and their histogram; the auto
 * contrast and the raw save work from that copy, not from the picture. Changes to the view are
 * written to the settings file as they happen.
 */
#include "previewtools.h"

#include "colourmap.h"
#include "histogramview.h"
#include "liveview.h"
#include "mainwindowform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <tiffio.h>

#include <string>

namespace {

// Keys of the remembered view.
constexpr const char *contrastLowKey = "view/contrastLow";
constexpr const char *contrastHighKey = "view/contrastHigh";
constexpr const char *colourMapKey = "view/colourMap";
constexpr const char *markSaturatedKey = "view/markSaturated";
constexpr const char *logHistogramKey = "view/logHistogram";
// Stored as zoomChanged reports it, so a zoom between the buttons' factors comes back too.
constexpr const char *zoomKey = "view/zoom";

// Three significant digits without trailing zeros: 2.0 gives 2 and 1.2599 gives 1.26, each
// followed by the multiplication sign.
QString zoomText(double zoom)
{
    return QString::number(zoom, 'g', 3) + QStringLiteral("\u00d7");
}

// Shows a dash until the first value arrives. The text can be selected with the mouse, for
// copying.
QLabel *valueLabel(QWidget *parent, const char *name)
{
    auto *label = new QLabel(QStringLiteral("\u2013"), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// Returns false if the file cannot be opened or written in full, and a partly written file is
// removed. An existing file of that name is overwritten. counts must hold a whole frame, row after
// row; microFrames goes only into the description text.
bool writeCountsTiff(const QString &fileName, const std::vector<uint8_t> &counts, uint32_t microFrames)
{
    TIFF *tif = TIFFOpen(QFile::encodeName(fileName).constData(), "w");
    if (!tif)
        return false;
    const std::string description = "gatecam preview frame: raw counts of " + std::to_string(microFrames) +
                                    " micro-frames, 8 bits, saturated at 255";
    // TIFFSetField takes variable arguments and cannot convert them, so each value is cast to the
    // type libtiff reads for that tag.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(LiveView::frameWidth));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(LiveView::frameHeight));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    // The whole picture is one strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(LiveView::frameHeight));
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "gatecam");
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    std::vector<uint8_t> row(LiveView::frameWidth);
    bool ok = true;
    // Stops at the first row that fails. With 512 columns, row 2 starts at count 1024.
    for (int y = 0; ok && y < LiveView::frameHeight; ++y) {
        // libtiff may change the row it is given.
        std::copy_n(counts.begin() + ptrdiff_t(y) * LiveView::frameWidth, LiveView::frameWidth, row.begin());
        ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) == 1;
    }
    // Flushed before closing because TIFFClose returns nothing: an error in the last writes, such
    // as a full disk, would otherwise pass as success.
    ok = ok && TIFFFlush(tif) == 1;
    TIFFClose(tif);
    // Done after the close, since some platforms refuse to delete an open file.
    if (!ok)
        QFile::remove(fileName);
    return ok;
}

} // namespace

// Needs neither the form nor the live view. The buttons that work on a frame start disabled, and
// showCounts() enables them.
PreviewTools::PreviewTools(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("previewTools"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    auto *title = new QLabel(tr("<b>Raw frame, in counts</b>"), this);
    column->addWidget(title);
    auto *numbers = new QFormLayout;
    numbers->setVerticalSpacing(2);
    numbers->setLabelAlignment(Qt::AlignLeft);
    meanValue = valueLabel(this, "countMean");
    minimumValue = valueLabel(this, "countMinimum");
    maximumValue = valueLabel(this, "countMaximum");
    saturatedValue = valueLabel(this, "countSaturated");
    frameRateValue = valueLabel(this, "frameRate");
    numbers->addRow(tr("Mean:"), meanValue);
    numbers->addRow(tr("Minimum:"), minimumValue);
    numbers->addRow(tr("Maximum:"), maximumValue);
    numbers->addRow(tr("Saturated (255):"), saturatedValue);
    numbers->addRow(tr("Frame rate:"), frameRateValue);
    saturatedValue->setToolTip(tr("Pixels at 255, the most an 8-bit preview pixel holds"));
    frameRateValue->setToolTip(tr("Preview frames per second as they arrive"));
    column->addLayout(numbers);

    histogram = new HistogramView(this);
    histogram->setObjectName(QStringLiteral("histogram"));
    column->addWidget(histogram);
    auto *histogramRow = new QHBoxLayout;
    logHistogram = new QCheckBox(tr("Log scale"), this);
    logHistogram->setObjectName(QStringLiteral("logHistogram"));
    autoButton = new QPushButton(tr("Auto"), this);
    autoButton->setObjectName(QStringLiteral("autoContrast"));
    autoButton->setToolTip(tr("Contrast limits at the 0.1th and 99.9th percentile of the counts"));
    autoButton->setEnabled(false);
    histogramRow->addWidget(logHistogram);
    histogramRow->addStretch();
    histogramRow->addWidget(autoButton);
    column->addLayout(histogramRow);

    saveRawButton = new QPushButton(tr("Save raw frame..."), this);
    saveRawButton->setObjectName(QStringLiteral("saveRawButton"));
    saveRawButton->setToolTip(tr("The counts of the last frame as an 8-bit TIFF, not the picture"));
    saveRawButton->setEnabled(false);
    column->addWidget(saveRawButton);
    column->addStretch();

    // Below the contrast sliders: how the picture is shown.
    viewBar = new QWidget(this);
    viewBar->setObjectName(QStringLiteral("viewBar"));
    auto *viewRow = new QHBoxLayout(viewBar);
    viewRow->setContentsMargins(0, 0, 0, 0);
    auto *coloursLabel = new QLabel(tr("Colours:"), viewBar);
    colourChoice = new QComboBox(viewBar);
    colourChoice->setObjectName(QStringLiteral("colourMap"));
    // The item's data is the map's fixed name, which is what gets remembered and looked up; the
    // visible text is translated and would change with the language.
    colourChoice->addItem(tr("Grey"), ui::colourmap::name(ui::colourmap::Map::Grey));
    colourChoice->addItem(tr("Viridis"), ui::colourmap::name(ui::colourmap::Map::Viridis));
    coloursLabel->setBuddy(colourChoice);
    viewRow->addWidget(coloursLabel);
    viewRow->addWidget(colourChoice);
    markSaturated = new QCheckBox(tr("Saturated in red"), viewBar);
    markSaturated->setObjectName(QStringLiteral("markSaturated"));
    markSaturated->setToolTip(tr("Pixels at 255 in red on the picture"));
    // Holds until attach() puts the remembered choice in its place.
    markSaturated->setChecked(true);
    viewRow->addSpacing(8);
    viewRow->addWidget(markSaturated);
    viewRow->addSpacing(8);
    viewRow->addWidget(new QLabel(tr("Zoom:"), viewBar));
    const std::pair<const char *, double> zooms[] = {
        {"zoomFit", LiveView::fit}, {"zoom1", 1.0}, {"zoom2", 2.0}, {"zoom4", 4.0}};
    for (const auto &[name, factor] : zooms) {
        auto *button = new QToolButton(viewBar);
        button->setObjectName(QString::fromLatin1(name));
        button->setText(factor == LiveView::fit ? tr("Fit") : zoomText(factor));
        button->setCheckable(true);
        // Each button is kept with its factor, so that attach() can connect it and showZoom() can
        // tell which one matches.
        zoomButtons.emplace_back(button, factor);
        viewRow->addWidget(button);
    }
    zoomValue = new QLabel(viewBar);
    zoomValue->setObjectName(QStringLiteral("zoomValue"));
    zoomValue->setToolTip(tr("Screen pixels per frame pixel; the mouse wheel zooms about the cursor, dragging pans"));
    viewRow->addWidget(zoomValue);
    viewRow->addStretch();

    // As wide as the screen allows, beside a picture that takes the rest.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setMaximumWidth(320);
    // showCounts() stamps frames with the time since this start. Restarting the clock between
    // frames would make their arrival times run backwards.
    clock.start();
}

// Defined here, where QSettings is a complete type, as deleting it through the memory pointer
// requires.
PreviewTools::~PreviewTools() = default;

// Expects a form whose widgets already exist and which outlives this object, as only the pointer
// is kept. To be called once: a second call would connect every signal twice.
void PreviewTools::attach(MainWindowForm *f, const QString &memoryFile)
{
    form = f;
    // The tools take grid column 6 beside rows 0 to 3, and the view bar takes row 3 under columns
    // 0 to 5. Adding the bar to this layout also moves it out of this widget, its first parent.
    form->gridLayout->addWidget(this, 0, 6, 4, 1);
    form->gridLayout->addWidget(viewBar, 3, 0, 1, 6);
    // The picture fits any size now, and the line above it may wrap: the tab
    // then fits a small screen beside the tools.
    form->liveView->setMinimumSize(LiveView::frameWidth / 2, LiveView::frameHeight / 2);
    form->label_7->setWordWrap(true);
    form->avgDisp->setToolTip(tr("Mean grey level of the picture as shown, after the contrast stretch"));

    cursorReadout = new QLabel(form->statusBar);
    cursorReadout->setObjectName(QStringLiteral("cursorReadout"));
    // Wide enough for the longest text, so the status bar does not shift as the cursor moves.
    cursorReadout->setMinimumWidth(cursorReadout->fontMetrics().horizontalAdvance(
        tr("x %1, y %2: %3 counts").arg(511).arg(127).arg(255)));
    form->statusBar->insertPermanentWidget(0, cursorReadout);

    // What was remembered, before anything is connected to remember it again.
    memory = std::make_unique<QSettings>(QFileInfo(memoryFile).absoluteFilePath(), QSettings::IniFormat);
    LiveView *view = form->liveView;
    // The slider's present value is the default, so a missing key leaves the form's own setting
    // alone.
    form->contrastMin->setValue(memory->value(contrastLowKey, form->contrastMin->value()).toInt());
    form->contrastMax->setValue(memory->value(contrastHighKey, form->contrastMax->value()).toInt());
    const ui::colourmap::Map map = ui::colourmap::fromName(memory->value(colourMapKey).toString());
    // Looked up by the name of the map the picture gets, so box and picture agree.
    colourChoice->setCurrentIndex(colourChoice->findData(ui::colourmap::name(map)));
    view->setColourMap(map);
    markSaturated->setChecked(memory->value(markSaturatedKey, true).toBool());
    view->setMarkSaturated(markSaturated->isChecked());
    logHistogram->setChecked(memory->value(logHistogramKey, false).toBool());
    histogram->setLogarithmic(logHistogram->isChecked());
    // Set by hand, because the sliders' handlers are not connected yet.
    histogram->setLimits(form->contrastMin->value(), form->contrastMax->value());
    view->setZoom(memory->value(zoomKey, LiveView::fit).toDouble());
    // Asks the view for its zoom instead of repeating the stored number, so the buttons show what
    // is in force.
    showZoom(view->zoom());

    // The sliders and the histogram's lines are the same two limits.
    connect(form->contrastMin, &QSlider::valueChanged, this, [this](int value) {
        histogram->setLimits(value, form->contrastMax->value());
        remember(contrastLowKey, value);
    });
    connect(form->contrastMax, &QSlider::valueChanged, this, [this](int value) {
        histogram->setLimits(form->contrastMin->value(), value);
        remember(contrastHighKey, value);
    });
    // Only moves the sliders; their handlers above pass the limits on and remember them. A slider
    // whose value does not change emits nothing, so dragging 10 to 200 into 20 to 200 runs only
    // the lower one's handler.
    connect(histogram, &HistogramView::limitsDragged, this, [this](int lo, int hi) {
        form->contrastMin->setValue(lo);
        form->contrastMax->setValue(hi);
    });
    connect(logHistogram, &QCheckBox::toggled, this, [this](bool on) {
        histogram->setLogarithmic(on);
        remember(logHistogramKey, on);
    });
    connect(autoButton, &QPushButton::clicked, this, &PreviewTools::autoContrast);
    // The signal may have several overloads, hence QOverload. The index is ignored, since the
    // map's name is in the item's data.
    connect(colourChoice, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this, view](int) {
        const ui::colourmap::Map chosen = ui::colourmap::fromName(colourChoice->currentData().toString());
        view->setColourMap(chosen);
        remember(colourMapKey, ui::colourmap::name(chosen));
    });
    connect(markSaturated, &QCheckBox::toggled, this, [this, view](bool on) {
        view->setMarkSaturated(on);
        remember(markSaturatedKey, on);
    });
    // A click only asks the view for the zoom; showing and remembering it are left to zoomChanged.
    // The factor is copied by name because a structured binding cannot be captured directly before
    // C++20.
    for (const auto &[button, factor] : zoomButtons)
        connect(button, &QToolButton::clicked, view, [view, factor = factor] { view->setZoom(factor); });
    connect(view, &LiveView::zoomChanged, this, [this](double zoom) {
        showZoom(zoom);
        remember(zoomKey, zoom);
    });
    connect(view, &LiveView::pointedAt, this, [this](int x, int y, int count) {
        // A negative count means that there is none for this pixel, so only the position is shown.
        cursorReadout->setText(count < 0 ? tr("x %1, y %2").arg(x).arg(y)
                                         : tr("x %1, y %2: %3 counts").arg(x).arg(y).arg(count));
    });
    connect(view, &LiveView::pointedAway, cursorReadout, &QLabel::clear);
    connect(saveRawButton, &QPushButton::clicked, this, &PreviewTools::saveRawFrame);
    // A stopped preview has no rate; the next start measures afresh.
    connect(form->previewButton, &QPushButton::toggled, this, [this](bool on) {
        if (!on) {
            frameRate.reset();
            showFrameRate();
        }
    });
}

// Does nothing until attach() has opened the settings file. QSettings writes to disk in its own
// time, so frequent calls while a slider moves are cheap.
void PreviewTools::remember(const char *key, const QVariant &value)
{
    if (memory)
        memory->setValue(QString::fromLatin1(key), value);
}

// counts must point to LiveView::frameBytes bytes. They are copied, so the caller may reuse its
// buffer once this returns.
void PreviewTools::showCounts(const uint8_t *counts, uint32_t microFrames)
{
    lastCounts.assign(counts, counts + LiveView::frameBytes);
    lastMicroFrames = microFrames;
    // The numbers, the drawn histogram and the auto contrast all derive from this one histogram,
    // so they describe the same frame.
    lastHistogram = acquisition::frameHistogram(counts, LiveView::frameBytes);
    const acquisition::FrameStats stats = acquisition::frameStats(lastHistogram);
    meanValue->setText(QString::number(stats.mean, 'f', 2));
    minimumValue->setText(QString::number(stats.minimum));
    maximumValue->setText(QString::number(stats.maximum));
    // A preview pixel is one byte, so frameBytes is also the number of pixels. In a frame of 512 x
    // 128, 328 saturated pixels read 0.50 %.
    saturatedValue->setText(tr("%1 (%2 %)")
                                .arg(stats.saturated)
                                .arg(100.0 * double(stats.saturated) / double(LiveView::frameBytes), 0, 'f', 2));
    // Red when any pixel has saturated: its count is then a lower bound.
    saturatedValue->setStyleSheet(stats.saturated ? QStringLiteral("color: #d00000; font-weight: bold")
                                                  : QString());
    histogram->setHistogram(lastHistogram, microFrames);
    // Nanoseconds to seconds.
    frameRate.frameArrived(double(clock.nsecsElapsed()) / 1e9);
    showFrameRate();
    autoButton->setEnabled(true);
    saveRawButton->setEnabled(true);
}

// Resets the rate on pausing and on resuming alike, so the gap between never counts as a frame
// interval. A frame that arrives while paused still updates the counts, but the rate line goes on
// saying paused.
void PreviewTools::setPaused(bool on)
{
    paused = on;
    // The rate after the pause is measured afresh.
    frameRate.reset();
    showFrameRate();
}

void PreviewTools::showFrameRate()
{
    if (paused) {
        frameRateValue->setText(tr("paused"));
        frameRateValue->setToolTip(tr("The preview pauses while a recording or FLIM scan has the camera."));
        return;
    }
    frameRateValue->setToolTip(QString());
    // Empty while there is no rate to give, which shows as a dash.
    const std::optional<double> rate = frameRate.rate();
    frameRateValue->setText(rate ? tr("%1 frames/s").arg(*rate, 0, 'f', 1) : QStringLiteral("\u2013"));
}

// Compared exactly: the buttons' factors 1, 2 and 4 have no rounding in a double. A zoom of 2
// checks its button and clears the text; a zoom of 3 checks none and is written out. setChecked()
// does not emit clicked, so this cannot set the zoom again.
void PreviewTools::showZoom(double zoom)
{
    bool onAButton = false;
    for (const auto &[button, factor] : zoomButtons) {
        button->setChecked(factor == zoom);
        onAButton |= factor == zoom;
    }
    // The wheel's zooms between the buttons' are named beside them.
    zoomValue->setText(onAButton ? QString() : zoomText(zoom));
}

// Does nothing before the first frame or before attach(). Moving the sliders runs their handlers,
// so the histogram's lines and the remembered limits follow.
void PreviewTools::autoContrast()
{
    if (lastCounts.empty() || !form)
        return;
    const acquisition::ContrastLimits limits = acquisition::autoContrast(lastHistogram, lastMicroFrames);
    // The upper first when it rises, so the two never cross on the way.
    if (limits.hi >= form->contrastMax->value()) {
        // From 50 to 100 up to 120 to 200, the steps are 50 to 200, then 120 to 200. The lower
        // first would put 120 above 100.
        form->contrastMax->setValue(limits.hi);
        form->contrastMin->setValue(limits.lo);
    } else {
        // From 50 to 100 down to 10 to 40, the steps are 10 to 100, then 10 to 40. The upper first
        // would put 40 below 50.
        form->contrastMin->setValue(limits.lo);
        form->contrastMax->setValue(limits.hi);
    }
}

// Suggests raw.tif in the folder shown on the Readout tab. The counts are read after the dialog
// closes, so a frame shown meanwhile is the one written.
void PreviewTools::saveRawFrame()
{
    if (lastCounts.empty() || !form)
        return;
    const QString suggested = form->folderDisp->text() + QStringLiteral("/raw.tif");
    const QString fileName = QFileDialog::getSaveFileName(this, tr("Save raw frame"), suggested,
                                                          tr("TIFF images (*.tif *.tiff)"));
    // The dialog was cancelled.
    if (fileName.isEmpty())
        return;
    if (writeRawFrame(fileName))
        form->statusBar->showMessage(tr("Raw frame saved to %1.").arg(fileName));
    else
        form->statusBar->showMessage(tr("Raw frame could not be written to %1.").arg(fileName));
}

// The save without dialog or message. Without a frame it returns false and creates no file.
bool PreviewTools::writeRawFrame(const QString &fileName)
{
    return !lastCounts.empty() && writeCountsTiff(fileName, lastCounts, lastMicroFrames);
}
