// The tool tips of the form's fields: what each one means, in which unit it
// counts, and where the time it makes is shown. The time bases come from
// timefacts.h, so a tip never states a figure of its own.
#include "mainwindowform.h"
#include "patterninput.h"
#include "timefacts.h"
#include "windowtext.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

namespace {

// Looks the text up in the "MainWindow" translation context. With no translation loaded,
// translate() returns the source text unchanged, so the %1 markers are still there for the arg()
// calls that follow.
QString tr(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// "5 ns" and the like, for the tips.
QString t(double ns)
{
    // The same formatter serves each time base below, so a step, a column and a tick are written
    // in one style.
    return ui::windowtext::duration(ns);
}

} // namespace

// Sets the whole set of tips in one pass. The widgets and the two actions must exist before the
// call, because each pointer is used without a check, and the actions need their shortcuts by
// then, because the key text is copied into the tips here. Calling it again simply replaces the
// tips, for instance after a shortcut or the language has changed.
void MainWindowForm::setToolTips()
{
    using namespace ui::timefacts;
    // Three units that are easy to mix up: gating lengths and Classic times count gate steps, the
    // pattern editor counts columns, and the readout delays count ticks. A tip given the wrong
    // string still reads well but states a wrong time.
    const QString gateStep = t(gateStepNs);
    const QString tick = t(readoutTickNs);
    const QString column = t(patternColumnNs);

    // ---- Gating ---------------------------------------------------------------
    intFreq->setToolTip(tr("The reference clock the camera makes for itself, in MHz. Its period is shown under "
                           "Reference period; in Pattern mode the pattern spans whole periods."));
    refPeriod->setToolTip(tr("The period of the internal reference clock, in ns."));
    extFreq->setToolTip(tr("The frequency the camera measures on its reference input, in MHz (a laser's sync "
                           "output, say)."));
    useExt->setToolTip(tr("Lock the camera's clock to the reference input instead of its own. The internal "
                          "frequency chosen should match the one measured."));
    // arg() is applied to the result of tr(), not to its argument: the translation is looked up by
    // the constant text with %1 in it, and a text already filled in would find no entry.
    gateMode->setToolTip(tr("Pattern: the gating signals are drawn column by column (%1 each) in the editor "
                            "below. Classic: each signal has an on and an off time in the Classic timing group.")
                             .arg(column));
    rolling->setToolTip(tr("Gate while the previous \u00b5frame is read out (rolling shutter): one gate sequence "
                           "per \u00b5frame, and the frame takes no extra time for the gating."));
    gateLength->setToolTip(tr("Length of one gate sequence, in gate steps of %1; the time is shown beside it in "
                              "ns. In Pattern mode it is the pattern's length and set by the number of periods.")
                               .arg(gateStep));
    // A plain product, without the extra step of the Classic times below: if a gate step were 5
    // ns, a length of 10 would make 50 ns.
    gateLengthNs->setToolTip(tr("Length of one gate sequence in ns: Sequence length \u00d7 %1.").arg(gateStep));
    repetitions->setToolTip(tr("How many times the gate sequence runs for each \u00b5frame. The whole gating time "
                               "is shown under Total length, in \u00b5s."));
    totalGateUs->setToolTip(tr("Gating time of one \u00b5frame in \u00b5s: sequence length \u00d7 repetitions."));
    // A sentence frame for the six Classic fields: %1 takes the event, %2 the gate step. arg()
    // returns a new string and leaves this one unfilled, so it can be used six times; its
    // two-argument form fills both markers in one pass, so a percent sign in the event text would
    // not be taken for a marker.
    const QString classicTime = tr("%1, in gate steps of %2 from the start of the sequence; the signal switches at "
                                   "the end of the step, shown beside it in ns. Pattern mode does not use it.");
    // The spadoff signal is on while the SPADs are off, so the field for its end speaks of
    // switching them on, and the next field, for its start, of switching them off. The crossed
    // wording is intended.
    spadoffOff->setToolTip(classicTime.arg(tr("When the SPADs are switched back on (spadoff ends)"), gateStep));
    spadoffOn->setToolTip(classicTime.arg(tr("When the SPADs are switched off (spadoff starts)"), gateStep));
    rechargeOn->setToolTip(classicTime.arg(tr("When the recharge of the SPADs starts"), gateStep));
    rechargeOff->setToolTip(classicTime.arg(tr("When the recharge of the SPADs ends"), gateStep));
    gateOn->setToolTip(classicTime.arg(tr("When the gate opens and photons start to count"), gateStep));
    gateOff->setToolTip(classicTime.arg(tr("When the gate closes"), gateStep));
    // The signal switches at the end of its step, hence the + 1: if a gate step were 5 ns, an
    // entry of 0 would show 5 ns and an entry of 10 would show 55 ns.
    const QString classicNs = tr("The time of the field beside it in ns: (steps + 1) \u00d7 %1.").arg(gateStep);
    // One text fits all six displays because it refers to the field beside it and names no signal.
    for (QLineEdit *ns : {spadoffOffNs, spadoffOnNs, rechargeOnNs, rechargeOffNs, gateOnNs, gateOffNs})
        ns->setToolTip(classicNs);
    estDuty->setToolTip(tr("Estimated duty cycle of the gate: the share of the sequence it is open, in per cent."));
    // arg() fills the lowest-numbered marker still left, so the order of the calls matters: the
    // column count goes to %1 first, then the pair goes to %2 and %3. The count comes from the
    // settings' own constant, so the tip follows it.
    numPeriods->setToolTip(tr("Reference periods the pattern spans; the editor below gets %1 columns of %2 for "
                              "each %3 segment of them.")
                               .arg(settings::pattern::columnsPerSegment)
                               .arg(column, gateStep));
    patternInput->setToolTip(tr("The gating signals over the pattern, one column every %1: press a column to "
                                "switch the signal on there. Greyed columns lie beyond the periods in use.")
                                 .arg(column));
    // Ticked means the signal is on, which for spadoff means the detectors are off; for recharge
    // and gate, ticked is the active state. The bracket in the tip is there for that difference.
    spadoffIdle->setToolTip(tr("Level of the spadoff signal between gate sequences: ticked is on (SPADs off)."));
    rechargeIdle->setToolTip(tr("Level of the recharge signal between gate sequences: ticked is on."));
    gateIdle->setToolTip(tr("Level of the gate between gate sequences: ticked is open."));
    holdoff->setToolTip(tr("Hold-off between gate sequences, a count of gate steps of %1. Untick Auto to set it.")
                            .arg(gateStep));
    autoHoldoff->setToolTip(tr("The program sets the hold-off from the gating mode."));
    voidWarranty->setToolTip(tr("Unlocks the readout timing and the data-capture calibration, which can make "
                                "the camera deliver garbage: tick twice."));
    readoutLatency->setToolTip(tr("Readout latency, a count of the readout clock's ticks of %1. Expert setting.")
                                   .arg(tick));
    readoutPattern->setToolTip(tr("Readout pattern word, in hexadecimal. Expert setting."));
    capState->setToolTip(tr("The data capture's state word as the camera reports it, in hexadecimal."));
    capFalling->setToolTip(tr("Capture the chip's data on the falling clock edge (pressed) or the rising one."));
    capCal->setToolTip(tr("Calibrate the data capture's delay."));
    capReset->setToolTip(tr("Reset the data capture's delay."));
    capInc->setToolTip(tr("Increase the data capture's delay by one step."));
    capDec->setToolTip(tr("Decrease the data capture's delay by one step."));

    // ---- Readout --------------------------------------------------------------
    uFrameCount->setToolTip(tr("\u00b5frames added up into one frame, each read from the chip in %1. The live "
                               "preview counts at most 255 of them.")
                                .arg(t(microFrameReadNs)));
    frameCount->setToolTip(tr("Frames a recording asks the camera for (and each step of a FLIM scan)."));
    // The largest value of n bits is 2^n - 1, so a 4-bit pixel stops at 15 and an 8-bit one at
    // 255.
    bitsPerPixel->setToolTip(tr("Bits per pixel of a recorded frame; a pixel saturates at its largest value. The "
                                "live preview is always 8 bits."));
    // Entered in ticks but shown in µs, so a factor of 1000 lies between the two besides the tick
    // itself: with a tick of 10 ns, 500 ticks would be 5 µs. Unlike the Classic times, no extra
    // step is added.
    uFrameDelay->setToolTip(tr("Pause between two \u00b5frames of a frame, in readout clock ticks of %1; the time "
                               "is shown beside it in \u00b5s.")
                                .arg(tick));
    uFrameDelayUs->setToolTip(tr("The pause between \u00b5frames in \u00b5s: ticks \u00d7 %1.").arg(tick));
    frameDelay->setToolTip(tr("Pause before the first \u00b5frame of each frame, in readout clock ticks of %1; the "
                              "time is shown beside it in \u00b5s.")
                               .arg(tick));
    frameDelayUs->setToolTip(tr("The pause before each frame in \u00b5s: ticks \u00d7 %1.").arg(tick));
    // The reset has a fixed length taken from the time facts, so the tip gives a time and no count
    // of ticks.
    resetBeforeFrame->setToolTip(tr("Reset the chip for %1 before the first \u00b5frame of each frame.")
                                     .arg(t(resetNs)));
    softRate->setToolTip(tr("When the link cannot keep up, the camera waits and counts the wait (the wait "
                            "cycles written with each frame) instead of losing frames."));
    shiftMode->setToolTip(tr("Shift the \u00b5frames' bits into the pixel instead of adding them up."));
    fpsDisp->setToolTip(tr("Frames the camera makes per second with these settings."));
    // The escapes spell a superscript 20: one MiB is 1,048,576 bytes, about 5 per cent more than a
    // million, so the figure reads lower than one in MB/s.
    mbpsDisp->setToolTip(tr("Data the camera sends per second with these settings, in MiB/s (2\u00b2\u2070 bytes)."));
    sizeDisp->setToolTip(tr("Data of the whole recording, in MiB (2\u00b2\u2070 bytes)."));
    folderDisp->setToolTip(tr("The folder recordings go into; each recording's files are named after the time it "
                              "starts."));
    folderButton->setToolTip(tr("Choose the output folder."));
    // <base> is shown to the user as it stands, for the common start of a recording's file names;
    // it is not a marker that arg() fills.
    writeSequence->setToolTip(tr("Write the frames, raw, to <base>_sequence.bin."));
    stripHeader->setToolTip(tr("Leave each frame's number and wait cycles out of the sequence file."));
    padBytes->setToolTip(tr("Widen pixels of 1, 2 or 4 bits to one byte each in the sequence file."));
    writeHeader->setToolTip(tr("Write each frame's number and wait cycles to <base>_headers.csv."));
    writeSettings->setToolTip(tr("Write the settings to <base>_settings.txt before the camera starts."));
    writeOmeTiff->setToolTip(tr("Write the frames as one multi-page OME-TIFF, <base>.ome.tif."));
    // NativeText writes the keys the way the platform does, which differs between macOS and the
    // others. An action without a shortcut would leave empty brackets in the tip.
    recordButton->setToolTip(tr("Record the frames asked for into the output folder (%1).")
                                 .arg(actionRecord->shortcut().toString(QKeySequence::NativeText)));
    loadSettingsButton->setToolTip(tr("Load settings from a file (%1).")
                                       .arg(actionLoadSettings->shortcut().toString(QKeySequence::NativeText)));

    // ---- FLIM -----------------------------------------------------------------
    coarseStart->setToolTip(tr("Coarse steps of %1 (pattern columns) the gate pattern is rotated by at the start of "
                               "the scan.")
                                .arg(column));
    finePerCoarse->setToolTip(tr("Fine phase steps of the clock manager that make one coarse step of %1; it "
                                 "changes with the camera's temperature (Calibrate the fine step).")
                                  .arg(column));
    // With 100 fine steps to a coarse one, an increment of 25 moves the gate by a quarter of a
    // pattern column between recordings.
    stepSize->setToolTip(tr("Fine phase steps between two recordings of the scan; the time is %1 \u00d7 step "
                            "increment / fine steps per coarse.")
                             .arg(column));
    // Counts recordings, not the gaps between them: 11 recordings have 10 steps from the first
    // delay to the last, which is the stretch the next tip describes.
    totalSteps->setToolTip(tr("Recordings the scan makes, one per gate delay."));
    totalShift->setToolTip(tr("The delays the scan covers from first to last recording, in ns."));
    totalData->setToolTip(tr("Data of the whole scan, in MiB (2\u00b2\u2070 bytes)."));
    tdcAvg->setToolTip(tr("The clock manager's phase measurement, an average of the camera's readings."));
    fineShiftInc->setToolTip(tr("Move the gate one fine phase step later."));
    fineShiftDec->setToolTip(tr("Move the gate one fine phase step earlier."));
    // Two resets that the tips have to keep apart: this one is described as moving the phase
    // itself, the next as setting only the count to 0 where the phase stands.
    fineShiftReset->setToolTip(tr("Restart the clock manager at phase zero."));
    fineShiftResetPos->setToolTip(tr("Count the fine steps from here (sets Shift position to 0)."));
    fineShiftPos->setToolTip(tr("Fine phase steps moved since the clock manager's phase zero."));
    doFLIM->setToolTip(tr("Record one sequence at each gate delay of the scan."));
    flimPlanFix->setToolTip(tr("Apply the change that lets the scan run."));
    // The widget's name is a general one; its tip is what ties it to the FLIM scan.
    plainTextEdit->setToolTip(tr("What a FLIM scan does."));
}
