// What gatecam-cli's exit status tells a script, and how the outcome of a
// command decides it.
#pragma once

#include "engine.h"

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

enum ExitCode : int {
    exitDone = 0,
    exitUsage = 2,      // the command line, or a file it names, cannot be used
    exitNoCamera = 3,   // no camera (or boot loader) found or opened
    exitIncomplete = 4, // fewer frames than asked, a link error, a frame-number jump
    exitOutput = 5,     // an output file could not be written
    exitStopped = 130,  // Ctrl-C; SIGTERM and SIGHUP give 143 and 129 (stoppedExitCode)
};

// A run stopped by a signal: 128 and the signal's number, as a shell reports
// a program that the signal ended (130 for Ctrl-C, 143 for SIGTERM, 129 for
// SIGHUP), although the program stopped in order and wrote its files.
int stoppedExitCode(int signalNumber);

// The exit codes as --help, the manual page and README list them.
extern const char *const exitCodesText;

// What a command came to.
struct RunOutcome {
    bool cameraOpened = true;
    bool interrupted = false;       // Ctrl-C, SIGTERM or SIGHUP arrived
    int stopSignal = SIGINT;        // which of them, when one did
    uint32_t recordingsAsked = 0;   // 1 for a recording, the steps of a scan
    std::vector<engine::RecordingReport> reports;
    bool linkFailed = false;        // an exchange outside a recording failed (a preview frame, a phase measurement)
    bool outputMissing = false;     // an output the command writes itself, or asked for, is not on disk
};

// A file the recording asked for is not on disk although it could have
// been. A recording without a frame has no OME-TIFF to write (a TIFF holds
// at least one page): that it has none is no loss.
bool outputLost(const engine::RecordingReport &report);

// The recording went wrong: refused, cut short other than by Stop, its data
// discarded or out of order, or a file lost. The operator is to hear why
// even when nothing else is said.
bool recordingFailed(const engine::RecordingReport &report);

// The camera first: without it nothing else happened. Then lost output,
// since frames that were received but are not on disk are the worst
// outcome; then a stop signal, which explains any shortfall; then every shortfall
// of the data itself.
int exitCode(const RunOutcome &outcome);

} // namespace cli
