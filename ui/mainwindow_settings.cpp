// The window's settings: derived displays and inter-widget limits, the
// translation of the widgets into camera commands, and the settings file.
// The arithmetic lives in the settings library; these members read the form,
// write it back and talk to the camera.
#include "mainwindow.h"

#include "camerasettings.h"
#include "deriveddisplays.h"
#include "mainwindowform.h"
#include "patterninput.h"
#include "settingsfile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <istream>
#include <ostream>

namespace {

settings::FormValues readForm(const MainWindowForm &ui)
{
    settings::FormValues f;
    f.intFreq = ui.intFreq->currentIndex();
    f.gateMode = ui.gateMode->currentIndex();
    f.rolling = ui.rolling->isChecked();
    f.repetitions = ui.repetitions->value();
    f.repetitionsEnabled = ui.repetitions->isEnabled();
    f.gateLength = ui.gateLength->value();
    f.numPeriods = ui.numPeriods->value();
    f.spadoffOn = ui.spadoffOn->value();
    f.spadoffOff = ui.spadoffOff->value();
    f.rechargeOn = ui.rechargeOn->value();
    f.rechargeOff = ui.rechargeOff->value();
    f.gateOn = ui.gateOn->value();
    f.gateOff = ui.gateOff->value();
    f.spadoffIdle = ui.spadoffIdle->isChecked();
    f.rechargeIdle = ui.rechargeIdle->isChecked();
    f.gateIdle = ui.gateIdle->isChecked();
    f.holdoff = ui.holdoff->value();
    f.autoHoldoff = ui.autoHoldoff->isChecked();
    f.readoutLatency = ui.readoutLatency->value();
    f.readoutPattern = ui.readoutPattern->value();
    f.uFrameCount = ui.uFrameCount->value();
    f.frameCount = ui.frameCount->value();
    f.bitsPerPixel = ui.bitsPerPixel->currentIndex();
    f.uFrameDelay = ui.uFrameDelay->value();
    f.frameDelay = ui.frameDelay->value();
    f.resetBeforeFrame = ui.resetBeforeFrame->isChecked();
    f.softRate = ui.softRate->isChecked();
    f.shiftMode = ui.shiftMode->isChecked();
    f.writeSequence = ui.writeSequence->isChecked();
    f.coarseStart = ui.coarseStart->value();
    f.finePerCoarse = ui.finePerCoarse->value();
    f.stepSize = ui.stepSize->value();
    f.totalSteps = ui.totalSteps->value();
    return f;
}

void setText(QLineEdit *edit, const std::string &text)
{
    edit->setText(QString::fromStdString(text));
}

// A number from the file for a widget's int setter: anything larger than an
// int reaches the widget as the largest int, which its range then clamps.
int widgetValue(uint64_t value)
{
    return int(std::min<uint64_t>(value, INT_MAX));
}

// The remembered repetitions stay within what the spin box can show.
int32_t repetitionsValue(uint64_t value)
{
    return int32_t(std::clamp<uint64_t>(value, 1, settings::maxGateSteps));
}

} // namespace

void MainWindow::settingsChanged()
{
    const settings::RepetitionMemory memory{lastGateMode, classicRepetitions, patternRepetitions};
    const std::optional<settings::DerivedDisplays> d = settings::deriveDisplays(readForm(*ui), memory);
    if (!d)
        return;

    lastGateMode = d->memory.lastGateMode;
    classicRepetitions = d->memory.classic;
    patternRepetitions = d->memory.pattern;
    {
        // The limits and the values they bound are written as one settled
        // state: a nested update from a half-written form would remember a
        // repetition count bounded by the previous mode's gate length.
        const QSignalBlocker periods(ui->numPeriods);
        const QSignalBlocker length(ui->gateLength);
        const QSignalBlocker repetitions(ui->repetitions);
        ui->numPeriods->setMaximum(d->numPeriodsMaximum);
        ui->numPeriods->setValue(d->numPeriods);
        ui->patternInput->setSegments(d->segments);
        ui->gateLength->setEnabled(d->gateLengthEnabled);
        ui->gateLength->setRange(d->gateLengthMinimum, d->gateLengthMaximum);
        ui->gateLength->setValue(d->gateLength);
        ui->repetitions->setMaximum(d->repetitionsMaximum);
        ui->repetitions->setValue(d->repetitions);
        ui->repetitions->setEnabled(d->repetitionsEnabled);
    }

    setText(ui->spadoffOffNs, d->spadoffOffNs);
    setText(ui->spadoffOnNs, d->spadoffOnNs);
    setText(ui->rechargeOffNs, d->rechargeOffNs);
    setText(ui->rechargeOnNs, d->rechargeOnNs);
    setText(ui->gateOffNs, d->gateOffNs);
    setText(ui->gateOnNs, d->gateOnNs);
    if (d->estDuty)
        setText(ui->estDuty, *d->estDuty);
    setText(ui->gateLengthNs, d->gateLengthNs);
    ui->holdoff->setEnabled(d->holdoffEnabled);
    setText(ui->totalGateUs, d->totalGateUs);
    setText(ui->uFrameDelayUs, d->uFrameDelayUs);
    setText(ui->frameDelayUs, d->frameDelayUs);
    setText(ui->fpsDisp, d->fpsDisp);
    setText(ui->mbpsDisp, d->mbpsDisp);
    setText(ui->sizeDisp, d->sizeDisp);
    ui->stripHeader->setEnabled(d->stripHeaderEnabled);
    ui->padBytes->setEnabled(d->padBytesEnabled);
    ui->coarseStart->setMaximum(d->coarseStartMaximum);
    setText(ui->totalShift, d->totalShift);
    setText(ui->totalData, d->totalData);
}

void MainWindow::applySettings(uint32_t flimShift)
{
    const std::optional<settings::CameraSettings> c = settings::cameraSettings(readForm(*ui), flimShift);
    if (!c)
        return;

    camera.setIdleLevels(c->idleLevels);
    // Both timing operations select their gating mode in the camera first.
    if (c->classic) {
        camera.setClassicTiming(c->period, c->repeats, c->spadoffOn, c->spadoffOff, c->rechargeOn, c->rechargeOff,
                                c->gateOn, c->gateOff);
    } else {
        PatternWord spadoff = 0, recharge = 0, gate = 0;
        ui->patternInput->patterns(spadoff, recharge, gate, c->patternShift, true);
        camera.setPatternTiming(c->period, c->repeats, spadoff, recharge, gate);
    }
    camera.setHoldoff(c->holdoff);
    camera.setRollingShutter(c->rolling);
    camera.setMicroFrameCount(c->microFrames);
    camera.setFrameCount(c->lastFrame);
    camera.setBitDepth(c->bitDepth);
    camera.setFrameWords(uint32_t(c->frameWords));
    camera.setMicroFrameDelay(c->microFrameDelay);
    camera.setFrameDelay(c->frameDelay);
    camera.setSoftFrameRate(c->softRate);
    camera.setResetBeforeFrame(c->resetBeforeFrame);
    camera.setShiftMode(c->shiftMode);
    camera.setReadoutBit16();
    camera.setReadoutLatency(c->readoutLatency);
    camera.setReadoutPattern(c->readoutPattern);

    frameWords = c->frameWords;
    frameTimeout = c->frameTimeout;
}

void MainWindow::saveSettings(std::ostream &out)
{
    settings::SettingsSnapshot s;
    s.windowX = pos().x();
    s.windowY = pos().y();
    s.windowWidth = width();
    s.windowHeight = height();
    s.tab = ui->tabWidget->currentIndex();
    // The editor's whole rows, unrotated: columns beyond the current segment
    // count are kept for when the pattern grows again.
    ui->patternInput->currentPatterns(s.spadoff.pattern, s.recharge.pattern, s.gate.pattern, false);
    s.spadoff.idle = ui->spadoffIdle->isChecked();
    s.spadoff.on = ui->spadoffOn->value();
    s.spadoff.off = ui->spadoffOff->value();
    s.recharge.idle = ui->rechargeIdle->isChecked();
    s.recharge.on = ui->rechargeOn->value();
    s.recharge.off = ui->rechargeOff->value();
    s.gate.idle = ui->gateIdle->isChecked();
    s.gate.on = ui->gateOn->value();
    s.gate.off = ui->gateOff->value();
    s.gateMode = ui->gateMode->currentIndex();
    s.rolling = ui->rolling->isChecked();
    s.gateLength = ui->gateLength->value();
    s.numPeriods = ui->numPeriods->value();
    s.repetitions = ui->repetitions->value();
    s.intFreq = ui->intFreq->currentIndex();
    s.useExt = ui->useExt->isChecked();
    s.classicRepetitions = classicRepetitions;
    s.patternRepetitions = patternRepetitions;
    s.holdoff = ui->holdoff->value();
    s.autoHoldoff = ui->autoHoldoff->isChecked();
    s.bitsPerPixel = ui->bitsPerPixel->currentIndex();
    s.uFrameCount = ui->uFrameCount->value();
    s.frameCount = ui->frameCount->value();
    s.uFrameDelay = ui->uFrameDelay->value();
    s.frameDelay = ui->frameDelay->value();
    s.resetBeforeFrame = ui->resetBeforeFrame->isChecked();
    s.softRate = ui->softRate->isChecked();
    s.shiftMode = ui->shiftMode->isChecked();
    s.writeSequence = ui->writeSequence->isChecked();
    s.stripHeader = ui->stripHeader->isChecked();
    s.padBytes = ui->padBytes->isChecked();
    s.writeHeader = ui->writeHeader->isChecked();
    s.writeSettings = ui->writeSettings->isChecked();
    s.coarseStart = ui->coarseStart->value();
    s.finePerCoarse = ui->finePerCoarse->value();
    s.stepSize = ui->stepSize->value();
    s.totalSteps = ui->totalSteps->value();
    s.basePath = ui->folderDisp->text().toStdString();
    out << settings::settingsText(s) << std::flush;
}

void MainWindow::readSettings(const std::string &fileName)
{
    // Only a plain file is a settings file: opening a named pipe nobody
    // writes into would hold the window for good, and a device such as
    // /dev/zero never ends.
    struct stat info {};
    if (stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    std::ifstream in(fileName);
    if (!in)
        return;

    // Every value goes through its widget's setter, with the widget's usual
    // signals, right after it has been read.
    settings::readSettingsText(in, [this](const settings::SettingsGroup &g) {
        using settings::Keyword;
        const size_t n = g.values.size();
        const auto flag = [&](size_t i) { return g.values[i] != 0; };
        const auto value = [&](size_t i) { return widgetValue(g.values[i]); };
        PatternInput *const patterns = ui->patternInput;
        const auto signalLine = [&](QCheckBox *idle, void (PatternInput::*setPattern)(PatternWord),
                                    QSpinBox *on, QSpinBox *off) {
            if (n > 0)
                idle->setChecked(flag(0));
            if (n > 1)
                (patterns->*setPattern)(g.values[1]);
            if (n > 2)
                on->setValue(value(2));
            if (n > 3)
                off->setValue(value(3));
        };
        const auto boxes = [&](std::initializer_list<QSpinBox *> spinBoxes, size_t first) {
            size_t i = first;
            for (QSpinBox *box : spinBoxes) {
                if (i < n)
                    box->setValue(value(i));
                ++i;
            }
        };
        const auto checks = [&](std::initializer_list<QCheckBox *> checkBoxes, size_t first) {
            size_t i = first;
            for (QCheckBox *box : checkBoxes) {
                if (i < n)
                    box->setChecked(flag(i));
                ++i;
            }
        };

        switch (g.keyword) {
        case Keyword::Window:
            if (n > 1)
                move(g.signedValue(0), g.signedValue(1));
            if (n > 3)
                resize(g.signedValue(2), g.signedValue(3));
            if (n > 4)
                ui->tabWidget->setCurrentIndex(g.signedValue(4));
            break;
        case Keyword::Gating:
            // An index the combo box does not have would leave the gating
            // mode unselected; the mode in use stays instead.
            if (n > 0 && g.values[0] < uint64_t(ui->gateMode->count()))
                ui->gateMode->setCurrentIndex(int(g.values[0]));
            checks({ui->rolling}, 1);
            if (n > 2)
                (ui->gateMode->currentIndex() == settings::classicMode ? ui->gateLength : ui->numPeriods)
                    ->setValue(value(2));
            if (n > 3) {
                ui->repetitions->setValue(value(3));
                (ui->gateMode->currentIndex() == settings::classicMode ? classicRepetitions : patternRepetitions) =
                    repetitionsValue(g.values[3]);
            }
            break;
        case Keyword::Clocking:
            if (n > 0) {
                // The reference clock is programmed even when the index does
                // not change: the camera may have been switched since. An
                // index the combo box does not have would leave the window
                // without a reference frequency, and nothing could then be
                // sent to the camera; the one in use stays instead.
                const int reference = g.signedValue(0);
                if (reference == ui->intFreq->currentIndex())
                    on_intFreq_currentIndexChanged(reference);
                else if (reference >= 0 && reference < ui->intFreq->count())
                    ui->intFreq->setCurrentIndex(reference);
            }
            checks({ui->useExt}, 1);
            if (n > 2)
                classicRepetitions = repetitionsValue(g.values[2]);
            if (n > 3)
                patternRepetitions = repetitionsValue(g.values[3]);
            break;
        case Keyword::Holdoff:
            boxes({ui->holdoff}, 0);
            checks({ui->autoHoldoff}, 1);
            break;
        case Keyword::Spadoff:
            signalLine(ui->spadoffIdle, &PatternInput::setSpadoffPattern, ui->spadoffOn, ui->spadoffOff);
            break;
        case Keyword::Recharge:
            signalLine(ui->rechargeIdle, &PatternInput::setRechargePattern, ui->rechargeOn, ui->rechargeOff);
            break;
        case Keyword::Gate:
            signalLine(ui->gateIdle, &PatternInput::setGatePattern, ui->gateOn, ui->gateOff);
            break;
        case Keyword::Imaging:
            // Without a bit depth the frame length would not match what the
            // camera sends; an unknown index keeps the one in use.
            if (n > 0 && g.values[0] < uint64_t(ui->bitsPerPixel->count()))
                ui->bitsPerPixel->setCurrentIndex(int(g.values[0]));
            boxes({ui->uFrameCount, ui->frameCount, ui->uFrameDelay, ui->frameDelay}, 1);
            checks({ui->resetBeforeFrame}, 5);
            break;
        case Keyword::Readout:
            checks({ui->softRate, ui->shiftMode, ui->writeSequence, ui->stripHeader, ui->padBytes, ui->writeHeader,
                    ui->writeSettings},
                   0);
            break;
        case Keyword::Flim:
            boxes({ui->coarseStart, ui->finePerCoarse, ui->stepSize, ui->totalSteps}, 0);
            break;
        case Keyword::Basepath:
            ui->folderDisp->setText(QString::fromStdString(g.text));
            break;
        }
    });
}

void MainWindow::on_loadSettingsButton_clicked()
{
    const QString fileName = QFileDialog::getOpenFileName(this, tr("Choose settings file"), ui->folderDisp->text());
    if (fileName.isEmpty())
        return;
    readSettings(fileName.toUtf8().toStdString());
}
