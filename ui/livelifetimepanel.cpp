/*
 * Runs the live lifetime mode: gate sums come in, are averaged over a few seconds and turned into
 * a coloured lifetime picture with its readouts. addSums() only stores a block and marks it fresh;
 * a timer calls refresh(), which hands a snapshot to a worker thread, and imageMade() takes the
 * result back on the GUI thread. Two counters let late answers be dropped: readGeneration for
 * calibration reads, imageGeneration for images. attach() has to come before delays can be
 * proposed, and prepare() settles the calibration and the delays before it calls back so that a
 * run can start.
 */
#include "livelifetimepanel.h"

#include "acquisitionvalues.h"
#include "calibrationfile.h"
#include "flimrequest.h"
#include "lifetimeview.h"
#include "liveview.h"
#include "mainwindowform.h"

#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Typing in a delay or range box restarts the camera's job only once the
// operator pauses.
constexpr int settleMs = 400;

// A box for nanoseconds. The range is set before the value, because a spin box clamps its value to
// the range it has at that moment. With keyboard tracking off, valueChanged waits for Enter or the
// loss of focus instead of firing at each digit typed.
QDoubleSpinBox *nsBox(QWidget *parent, const char *name, double lo, double hi, double value, const QString &tip)
{
    auto *box = new QDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(lo, hi);
    box->setDecimals(2);
    box->setSingleStep(0.05);
    box->setSuffix(QStringLiteral(" ns"));
    box->setValue(value);
    box->setToolTip(tip);
    box->setKeyboardTracking(false);
    return box;
}

// Two decimals, as in the ns boxes. A NaN would come out as text, so showRegion() and
// showPointed() test a lifetime before they format it.
QString ns(double value)
{
    return QString::number(value, 'f', 2);
}

// Whole photons in groups of three digits: "26 718 852".
QString photonText(double photons)
{
    const QString digits = QString::number(std::llround(photons));
    QString grouped;
    for (int k = 0; k < digits.size(); ++k) {
        // A space goes in where the digits left are a multiple of three: 26718852 has 8 digits, so
        // before k = 2 (6 left) and k = 5 (3 left). The isDigit test keeps a minus sign from being
        // parted from its number: "-123" has 3 characters left at k = 1 but gets no space.
        if (k > 0 && (digits.size() - k) % 3 == 0 && digits.at(k - 1).isDigit())
            grouped += QChar(0x202F); // a narrow no-break space
        grouped += digits.at(k);
    }
    return grouped;
}

} // namespace

LiveLifetimePanel::LiveLifetimePanel(QWidget *parent)
    : QGroupBox(tr("Live lifetime"), parent)
{
    setObjectName(QStringLiteral("liveLifetimeBox"));

    startButton = new QPushButton(tr("Lifetime"));
    startButton->setObjectName(QStringLiteral("liveLifetimeButton"));
    startButton->setCheckable(true);
    startButton->setEnabled(false);
    startButton->setToolTip(
        tr("Live lifetime: the gate alternates between the two delays, frame by frame, and the picture shows each "
           "pixel's lifetime (colour) and photons (brightness). The preview pauses meanwhile. Stop, Record and a "
           "FLIM scan end it."));

    // Made without a parent, as the start button is: both get one in attach(), when the form's
    // grid takes them in.
    pictureBox = new QWidget;
    pictureBox->setObjectName(QStringLiteral("liveLifetimePicture"));
    auto *pictureColumn = new QVBoxLayout(pictureBox);
    pictureColumn->setContentsMargins(0, 0, 0, 0);
    pictureColumn->setSpacing(4);
    view = new LifetimeView(pictureBox);
    view->setObjectName(QStringLiteral("liveLifetimeView"));
    view->setToolTip(tr("Each pixel's lifetime as its colour, its photons as its brightness; black: no lifetime "
                        "(too few photons). Shift+drag draws a region to measure, a Shift+click removes it."));
    colourBar = new LifetimeColourBar(pictureBox);
    colourBar->setObjectName(QStringLiteral("liveLifetimeColourBar"));
    colourBar->setToolTip(tr("The lifetimes the colours stand for, in ns"));
    // The picture and its colour bar together, in the middle of the room
    // the preview picture had.
    pictureColumn->addStretch(1);
    pictureColumn->addWidget(view);
    pictureColumn->addWidget(colourBar);
    pictureColumn->addStretch(1);
    // Hidden explicitly, so that it stays hidden when it joins the form's grid; setRunning() shows
    // it.
    pictureBox->setVisible(false);

    windowSeconds = new QDoubleSpinBox(this);
    windowSeconds->setObjectName(QStringLiteral("liveWindowSeconds"));
    windowSeconds->setRange(0.5, 10);
    windowSeconds->setDecimals(1);
    windowSeconds->setSingleStep(0.5);
    windowSeconds->setSuffix(QStringLiteral(" s"));
    windowSeconds->setValue(2);
    windowSeconds->setKeyboardTracking(false);
    windowSeconds->setToolTip(tr("The lifetimes come from the frames of this many seconds, in s (0.5 to 10): "
                                 "longer is less noisy, shorter follows the sample faster"));
    shortestNs = nsBox(this, "liveShortestNs", 0.05, 100, analysis::liveShortestNs,
                       tr("The shortest lifetime you expect, in ns: with the longest, it sets the delays"));
    longestNs = nsBox(this, "liveLongestNs", 0.05, 100, analysis::liveLongestNs,
                      tr("The longest lifetime you expect, in ns: with the shortest, it sets the delays"));
    firstDelayNs = nsBox(this, "liveFirstDelayNs", -50, 200, analysis::liveFirstGateNs,
                         tr("The first gate's delay after the laser pulse, in ns: just after the excitation"));
    secondDelayNs = nsBox(this, "liveSecondDelayNs", -50, 200, analysis::liveFirstGateNs,
                          tr("The second gate's delay after the laser pulse, in ns: about 2.5 expected lifetimes "
                             "after the first"));
    colourMinNs = nsBox(this, "liveLifetimeMinNs", 0, 200, analysis::liveShortestNs,
                        tr("The lifetime at the blue end of the colours, in ns; shorter ones are blue too"));
    colourMaxNs = nsBox(this, "liveLifetimeMaxNs", 0, 200, analysis::liveLongestNs,
                        tr("The lifetime at the red end of the colours, in ns; longer ones are red too"));

    imageRate = new QLabel(QStringLiteral("\u2013"), this);
    imageRate->setObjectName(QStringLiteral("liveImageRate"));
    imageRate->setToolTip(tr("Lifetime images made per second (at most %1)").arg(1000 / refreshMs));
    calibrationState = new QLabel(this);
    calibrationState->setObjectName(QStringLiteral("liveCalibrationState"));
    calibrationState->setWordWrap(true);
    regionReadout = new QLabel(tr("Shift+drag on the lifetime picture to measure a region."), this);
    regionReadout->setObjectName(QStringLiteral("liveRegionReadout"));
    regionReadout->setWordWrap(true);
    regionReadout->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Two columns of controls, so that the tab stays as narrow as the
    // preview's own controls make it.
    auto *grid = new QGridLayout(this);
    grid->setVerticalSpacing(4);
    const auto label = [this](const QString &text, QWidget *buddy) {
        auto *l = new QLabel(text, this);
        l->setBuddy(buddy);
        return l;
    };
    const auto pair = [this](QWidget *first, const QString &between, QWidget *second) {
        auto *line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(first);
        line->addWidget(new QLabel(between, this));
        line->addWidget(second);
        line->addStretch();
        return line;
    };
    grid->addWidget(label(tr("Average over:"), windowSeconds), 0, 0);
    auto *windowLine = new QHBoxLayout;
    windowLine->addWidget(windowSeconds);
    windowLine->addStretch();
    grid->addLayout(windowLine, 0, 1);
    grid->addWidget(label(tr("Gate delays:"), firstDelayNs), 1, 0);
    grid->addLayout(pair(firstDelayNs, tr("and"), secondDelayNs), 1, 1);
    grid->addWidget(label(tr("Lifetimes from"), shortestNs), 0, 2);
    grid->addLayout(pair(shortestNs, tr("to"), longestNs), 0, 3);
    grid->addWidget(label(tr("Colours from"), colourMinNs), 1, 2);
    grid->addLayout(pair(colourMinNs, tr("to"), colourMaxNs), 1, 3);
    grid->addWidget(imageRate, 2, 0, 1, 2);
    grid->addWidget(calibrationState, 2, 2, 1, 2);
    grid->addWidget(regionReadout, 3, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    // The images are computed on this thread through imageMaker, an object that only gives queued
    // calls a thread to run on. It has no parent because an object with one cannot be moved to
    // another thread; it is deleted when the thread finishes.
    imageThread = new QThread(this);
    imageThread->setObjectName(QStringLiteral("liveLifetimeImages"));
    imageMaker = new QObject;
    imageMaker->moveToThread(imageThread);
    connect(imageThread, &QThread::finished, imageMaker, &QObject::deleteLater);
    imageThread->start();

    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(refreshMs);
    connect(refreshTimer, &QTimer::timeout, this, &LiveLifetimePanel::refresh);
    delaysSettle = new QTimer(this);
    delaysSettle->setSingleShot(true);
    delaysSettle->setInterval(settleMs);
    connect(delaysSettle, &QTimer::timeout, this, &LiveLifetimePanel::delaysChanged);

    // The sums already held give another picture under another window, so this asks for a new
    // image even if no further block arrives.
    connect(windowSeconds, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double seconds) {
        average.setWindow(seconds);
        fresh = true;
    });
    // Keeps the shortest below the longest by moving the other box: 12 typed against a longest of
    // 10 makes the longest 24, capped at that box's maximum. Its setValue runs the handler below
    // at once, so rangeChanged() can run twice; the second pass finds the boxes already set.
    connect(shortestNs, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double value) {
        if (longestNs->value() <= value)
            longestNs->setValue(std::min(longestNs->maximum(), value * 2));
        rangeChanged();
    });
    // The mirror case: a longest of 3 against a shortest of 4 makes the shortest 1.5, but not less
    // than that box's minimum.
    connect(longestNs, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double value) {
        if (shortestNs->value() >= value)
            shortestNs->setValue(std::max(shortestNs->minimum(), value / 2));
        rangeChanged();
    });
    connect(firstDelayNs, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &LiveLifetimePanel::delayEdited);
    connect(secondDelayNs, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &LiveLifetimePanel::delayEdited);
    // Colours change only the drawing, so these boxes act at once and leave the settle timer
    // alone.
    for (QDoubleSpinBox *box : {colourMinNs, colourMaxNs})
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &LiveLifetimePanel::recolour);
    connect(view, &LifetimeView::regionChanged, this, &LiveLifetimePanel::showRegion);
    connect(view, &LifetimeView::pointedAt, this, &LiveLifetimePanel::showPointed);
    connect(view, &LifetimeView::pointedAway, this, [this] {
        if (cursorReadout && isRunning)
            cursorReadout->clear();
    });

    // The boxes got their values before the connections above existed, so no signal has carried
    // them on. The bar, the scale and the average take them here.
    colourBar->setRange(colourMinNs->value(), colourMaxNs->value());
    scale.minNs = colourMinNs->value();
    scale.maxNs = colourMaxNs->value();
    average.setWindow(windowSeconds->value());
    showCalibrationState(tr("Calibrated when the settings name a FLIM calibration made with them (checked when "
                            "Lifetime starts)."));
    // One clock times both the blocks' arrival and the image rate; it has to run before either
    // reads it.
    clock.start();
}

LiveLifetimePanel::~LiveLifetimePanel()
{
    // An image being made finishes first; what it sends back is dropped
    // with the panel.
    imageThread->quit();
    // The wait is needed: the job on that thread uses this panel to post its result, and a QThread
    // must not be destroyed while it runs.
    imageThread->wait();
}

// Places the widgets in the form and keeps the way to the current settings. The status bar label
// is looked up by name and may be null, so each use of it checks first.
void LiveLifetimePanel::attach(MainWindowForm *f, std::function<settings::Settings()> settings)
{
    form = f;
    settingsOf = std::move(settings);
    // Beside Preview and Save; the controls across the tab below the
    // picture and the view bar; the lifetime picture where the preview's is.
    form->gridLayout->addWidget(startButton, 0, 2, 1, 1);
    form->gridLayout->addWidget(this, 4, 0, 1, 7);
    form->gridLayout->addWidget(pictureBox, 1, 0, 1, 6);
    cursorReadout = form->statusBar->findChild<QLabel *>(QStringLiteral("cursorReadout"));
    // Needs settingsOf, hence last. If the proposal differs from the boxes' starting values, the
    // settle timer starts here too.
    proposeDelays();
}

// Runs after either expected lifetime changes. It overwrites colour limits the operator has set.
void LiveLifetimePanel::rangeChanged()
{
    // The colours span the lifetimes expected; the delays suit them.
    colourMinNs->setValue(shortestNs->value());
    colourMaxNs->setValue(longestNs->value());
    // A new range drops delays typed by hand: the proposal replaces them, and calibrationRead()
    // may propose again.
    delaysMoved = false;
    proposeDelays();
}

// Fills both delay boxes from the expected lifetimes, the laser period, the gate width and the
// first gate's delay, which comes from the calibration if one is in use. Does nothing before
// attach().
void LiveLifetimePanel::proposeDelays()
{
    if (!settingsOf)
        return;
    const settings::Settings s = settingsOf();
    const double first = calibrationInUse() ? analysis::calibratedFirstGateNs(*calibrationInUse()) : analysis::liveFirstGateNs;
    // The internal reference's period; an external one's is not known here.
    const double period = s.useExt ? 0.0 : settings::referencePeriodNs(s.intFreq);
    const analysis::LiveDelays d =
        analysis::proposedLiveDelays(shortestNs->value(), longestNs->value(), period, settings::patternGateNs(s), first);
    // Kept to compare box with box below. The boxes round to two decimals and clamp, so comparing
    // with the raw proposal could report a change where the box shows none.
    const double before[2] = {firstDelayNs->value(), secondDelayNs->value()};
    // setValue calls delayEdited() at once; the flag keeps the proposal from counting as the
    // operator's edit.
    proposing = true;
    firstDelayNs->setValue(d.firstNs);
    secondDelayNs->setValue(d.secondNs);
    proposing = false;
    const QString why = tr("Proposed for lifetimes from %1 to %2 ns: the first gate %3 ns after the pulse%4, the "
                           "second %5 expected lifetimes (their geometric mean) later")
                            .arg(ns(shortestNs->value()), ns(longestNs->value()), ns(first),
                                 calibrationInUse() ? tr(" (from the calibration)") : QString())
                            .arg(analysis::liveGateGapLifetimes);
    firstDelayNs->setStatusTip(why);
    secondDelayNs->setStatusTip(why);
    // delayEdited() stayed silent, so a real change is announced from here, once for both boxes.
    if (before[0] != firstDelayNs->value() || before[1] != secondDelayNs->value())
        delaysSettle->start();
}

// An edit by the operator. delaysMoved then protects both delays from the proposal in
// calibrationRead() until the expected range changes. Each edit starts the wait anew, so
// delaysChanged goes out once, settleMs after the last one.
void LiveLifetimePanel::delayEdited()
{
    if (proposing)
        return;
    delaysMoved = true;
    delaysSettle->start();
}

engine::LiveLifetimeRequest LiveLifetimePanel::request() const
{
    // The gate alternates frame by frame (the engine's default), so that
    // both delays see the sample as it moves.
    engine::LiveLifetimeRequest r;
    r.firstDelayNs = firstDelayNs->value();
    r.secondDelayNs = secondDelayNs->value();
    // One block per refresh interval, so a tick of the timer has about one new block to show. The
    // 1000.0 keeps the fraction of a second.
    r.blockSeconds = refreshMs / 1000.0;
    return r;
}

// The calibration if it fits the settings, otherwise null, even when one was read. The pointer
// lasts only while the panel holds that calibration; refresh() hands its worker a shared pointer
// instead.
const analysis::Calibration *LiveLifetimePanel::calibrationInUse() const
{
    return calibrationHolds ? calibration.get() : nullptr;
}

// Settles the calibration for a run with these settings, then calls ready once. Without a
// calibration named, ready is called before this returns; otherwise later, from the event loop. A
// further prepare() or a cancel() before then means that this ready is not called.
void LiveLifetimePanel::prepare(const settings::Settings &s, std::function<void()> ready)
{
    const int generation = ++readGeneration;
    whenReady = std::move(ready);
    // The last run's calibration is given up first, so that it is not applied while the new one is
    // being read.
    calibration.reset();
    calibrationHolds = false;
    if (s.flimCalibration.empty()) {
        showCalibrationState(tr("Uncalibrated: the settings name no FLIM calibration (FLIM tab, Calibrate with a "
                                "reference)."));
        // A null result stands for "none named" and takes the same path as a finished read, so the
        // delays are still proposed and ready still called.
        calibrationRead(generation, nullptr, std::string(), s);
        return;
    }
    const QString name = QFileInfo(QString::fromStdString(s.flimCalibration)).fileName();
    showCalibrationState(tr("Reading the FLIM calibration %1...").arg(name));
    // About 2 MB of JSON: read on a thread of its own, never on the GUI's.
    auto result = std::make_shared<std::optional<analysis::Calibration>>();
    auto error = std::make_shared<std::string>();
    const std::string path = s.flimCalibration;
    // The thread writes into shared objects, which its lambda and the one below keep alive. They
    // are looked at only after finished, when the writing is over, so no lock is needed.
    QThread *reader = QThread::create([result, error, path] { *result = analysis::loadCalibration(path, *error); });
    connect(reader, &QThread::finished, this,
            [this, generation, result, error, s] { calibrationRead(generation, result, *error, s); });
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    reader->start();
}

// A read under way is not interrupted; its result no longer matches the generation and is dropped.
void LiveLifetimePanel::cancel()
{
    ++readGeneration;
    whenReady = nullptr;
}

void LiveLifetimePanel::calibrationRead(int generation, std::shared_ptr<std::optional<analysis::Calibration>> read,
                                        std::string error, settings::Settings s)
{
    if (generation != readGeneration)
        return; // cancelled, or another run prepared since
    // Two kinds of nothing: a null pointer means no calibration was named, an empty optional that
    // the file could not be read. Neither stops the run, which then goes on uncalibrated.
    if (read) {
        const QString path = QString::fromStdString(s.flimCalibration);
        const QString name = QFileInfo(path).fileName();
        if (!*read) {
            showCalibrationState(tr("Uncalibrated: the FLIM calibration %1 cannot be read: %2")
                                     .arg(name, QString::fromStdString(error)),
                                 path);
        } else {
            // Compared before the move below empties the value read. An empty text means that it
            // fits; otherwise the text is the reason shown to the operator.
            const std::string mismatch =
                analysis::liveCalibrationMismatch(**read, settings::acquisitionValues(s, settings::GatePlacement{}));
            calibration = std::make_shared<const analysis::Calibration>(std::move(**read));
            calibrationHolds = mismatch.empty();
            if (calibrationHolds)
                showCalibrationState(tr("Calibrated with %1: dark counts taken away, %2 hot pixels left out.")
                                         .arg(name)
                                         .arg(calibration->hotPixels()),
                                     path);
            else
                showCalibrationState(
                    tr("Uncalibrated: %1 does not hold here: %2").arg(name, QString::fromStdString(mismatch)), path);
        }
    }
    // Only now, since the first delay depends on whether a calibration is in use.
    if (!delaysMoved)
        proposeDelays();
    // The proposal above is part of the run about to start, not a change.
    delaysSettle->stop();
    // Taken out and cleared before the call, so that ready() may itself call prepare() without
    // losing the callback it sets there.
    if (auto ready = std::move(whenReady)) {
        whenReady = nullptr;
        ready();
    }
}

void LiveLifetimePanel::showCalibrationState(const QString &text, const QString &tip)
{
    calibrationState->setText(text);
    calibrationState->setToolTip(tip);
}

// Switches between the preview and the lifetime picture. Both ways everything gathered is dropped,
// so a run starts with no frames of the one before.
void LiveLifetimePanel::setRunning(bool on)
{
    isRunning = on;
    // Before attach() the picture box has no parent, and showing it would open a window of its
    // own.
    if (form) {
        form->liveView->setVisible(!on);
        pictureBox->setVisible(on);
    }
    average.clear();
    // An image still being made belongs to the old sums; imageMade() will see the older number and
    // drop it. The making flag is left alone, because that job is still under way.
    ++imageGeneration;
    shownSums.reset();
    image.reset();
    fresh = false;
    imageRateMeter.reset();
    if (on) {
        view->clearPicture();
        refreshTimer->start();
    } else {
        refreshTimer->stop();
        if (cursorReadout)
            cursorReadout->clear();
    }
    showRate();
    showRegion();
}

// Sums that arrive after the stop are ignored, so they cannot refill the cleared average.
void LiveLifetimePanel::addSums(engine::LiveGateSums sums)
{
    if (!isRunning)
        return;
    // Stamped with the time of arrival here, in seconds, not with a time from the camera.
    average.add(ui::lifetimepicture::block(std::move(sums)), double(clock.nsecsElapsed()) / 1e9);
    fresh = true;
}

// Starts an image if there is something new and none is being made. With one job at a time, a slow
// computation lowers the image rate instead of piling up a queue.
void LiveLifetimePanel::refresh()
{
    if (!fresh || making || average.sums().empty())
        return;
    // Cleared before the work starts: a block that arrives meanwhile sets it again, and the first
    // tick after the image is done makes the next one.
    fresh = false;
    making = true;
    // A snapshot, as the average goes on changing on the GUI thread while the worker reads.
    auto sums = std::make_shared<const analysis::LiveSums>(average.sums());
    // A share of the calibration keeps it alive for the worker even if prepare() resets the
    // panel's own.
    std::shared_ptr<const analysis::Calibration> used = calibrationHolds ? calibration : nullptr;
    const ui::lifetimepicture::Scale wanted = scale;
    const int generation = imageGeneration;
    QMetaObject::invokeMethod(
        imageMaker,
        [this, sums, used, wanted, generation] {
            QElapsedTimer took;
            took.start();
            auto made = std::make_shared<const analysis::LiveLifetimeImage>(
                analysis::liveLifetimeImage(*sums, used.get(), analysis::liveMinPhotons));
            ui::lifetimepicture::Scale s = wanted;
            // The brightness scale is found anew for each image and sent back with it, so that
            // recolour() can redraw at the same brightness.
            s.fullPhotons = ui::lifetimepicture::fullScalePhotons(*made);
            QImage picture = ui::lifetimepicture::picture(*made, s);
            const double ms = double(took.nsecsElapsed()) / 1e6;
            // Widgets may be touched only on the GUI thread, so the result goes back as a queued
            // call to the panel.
            QMetaObject::invokeMethod(
                this,
                [this, generation, sums, made, full = s.fullPhotons, picture, ms] {
                    imageMade(generation, sums, made, full, picture, ms);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void LiveLifetimePanel::imageMade(int generation, std::shared_ptr<const analysis::LiveSums> sums,
                                  std::shared_ptr<const analysis::LiveLifetimeImage> made, double fullPhotons,
                                  QImage picture, double ms)
{
    // Before the check below: a dropped image must free the way too, or refresh() would never
    // start another.
    making = false;
    if (generation != imageGeneration || !isRunning)
        return;
    const bool coloursMoved = scale.minNs != colourMinNs->value() || scale.maxNs != colourMaxNs->value();
    // The sums this image was made from, not the newest ones. The two are kept as a pair, so that
    // the region and rate readouts describe the picture on screen.
    shownSums = std::move(sums);
    image = std::move(made);
    scale.fullPhotons = fullPhotons;
    computeMs = ms;
    if (coloursMoved)
        recolour();
    else
        view->setPicture(picture, image->lifetimeNs, image->photons);
    imageRateMeter.frameArrived(double(clock.nsecsElapsed()) / 1e9);
    showRate();
    showRegion();
}

// Takes over the colour limits and redraws the last image with them. The lifetimes are not
// computed again, so this works between two images as well.
void LiveLifetimePanel::recolour()
{
    scale.minNs = colourMinNs->value();
    scale.maxNs = colourMaxNs->value();
    colourBar->setRange(scale.minNs, scale.maxNs);
    // Before the first image of a run only the colour bar changes.
    if (image)
        view->setPicture(ui::lifetimepicture::picture(*image, scale), image->lifetimeNs, image->photons);
}

// Shows the rate and the frame count, with the details of the last image in the tooltip. A dash
// stands for the rate while the meter has none to give.
void LiveLifetimePanel::showRate()
{
    const std::optional<double> rate = imageRateMeter.rate();
    if (!isRunning || !image || !shownSums) {
        imageRate->setText(QStringLiteral("\u2013"));
        return;
    }
    const analysis::LiveSums &sums = *shownSums;
    const uint64_t frames = sums.frames[0] + sums.frames[1];
    imageRate->setText(tr("%1 images/s from %2 frames")
                           .arg(rate ? QString::number(*rate, 'f', 1) : QStringLiteral("\u2013"))
                           .arg(frames));
    imageRate->setToolTip(tr("Lifetime images made per second (at most %1), each from the frames of the last %2 s "
                             "(%3 s of the camera's time): %4 at %5 ns and %6 at %7 ns; %8 pixels without a "
                             "lifetime; %9 ms to compute")
                              .arg(1000 / refreshMs)
                              .arg(average.window())
                              .arg(sums.seconds, 0, 'f', 2)
                              .arg(sums.frames[0])
                              .arg(ns(sums.delayNs[0]))
                              .arg(sums.frames[1])
                              .arg(ns(sums.delayNs[1]))
                              .arg(image->masked)
                              .arg(computeMs, 0, 'f', 1));
}

// Called when the region changes and after each image, so a region once drawn keeps following the
// sample. While there is no image it gives only the place and size.
void LiveLifetimePanel::showRegion()
{
    const QRect r = view->region();
    if (r.isEmpty()) {
        regionReadout->setText(tr("Shift+drag on the lifetime picture to measure a region."));
        return;
    }
    const QString where =
        tr("Region %1 \u00d7 %2 at x %3, y %4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
    if (!isRunning || !image || !shownSums) {
        regionReadout->setText(where + QLatin1Char('.'));
        return;
    }
    // Measured on the pair behind the picture, with the calibration in use, if there is one.
    const analysis::LiveRegion region = analysis::liveRegion(*shownSums, *image,
                                                     analysis::PixelRect{r.x(), r.y(), r.width(), r.height()},
                                                     calibrationInUse());
    // The region's own lifetime and the mean over its pixels are tested apart, as either can be
    // missing without the other.
    const QString lifetime =
        std::isnan(region.lifetimeNs) ? tr("no lifetime") : tr("\u03c4 %1 ns").arg(ns(region.lifetimeNs));
    const QString pixels = std::isnan(region.meanNs)
                               ? tr("no pixel with a lifetime")
                               : tr("pixels %1 \u00b1 %2 ns (%3 of %4 with a lifetime)")
                                     .arg(ns(region.meanNs), ns(region.spreadNs))
                                     .arg(region.withLifetime)
                                     .arg(region.pixels);
    regionReadout->setText(
        tr("%1: %2, %3; %4 photons").arg(where, lifetime, pixels, photonText(region.photons)));
}

// Names the pixel under the cursor in the form's status bar, and only during a run; outside one
// the label is left to others.
void LiveLifetimePanel::showPointed(int x, int y, double lifetimeNs, double photons)
{
    if (!cursorReadout || !isRunning)
        return;
    // Tested first: a negative count means that there is no picture yet, which is not the same as
    // a pixel without a lifetime.
    if (photons < 0)
        cursorReadout->setText(tr("x %1, y %2").arg(x).arg(y));
    else if (std::isnan(lifetimeNs))
        cursorReadout->setText(tr("x %1, y %2: no lifetime").arg(x).arg(y));
    else
        cursorReadout->setText(
            tr("x %1, y %2: \u03c4 %3 ns, %4 photons").arg(x).arg(y).arg(ns(lifetimeNs), photonText(photons)));
}
