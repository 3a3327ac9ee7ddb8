// The operator's words for the engine's reports: the status bar's texts of
// a recording, a scan's step and a scan, made from the reports' values.
// The front ends say them (the window on its status bar and Log tab, the
// command line on its standard error stream); the engine does not, and
// uses them only for its own log line of a link lost before the first frame.
#pragma once

#include "reports.h"

#include <string>

namespace engine {

// How long a text stays: 0 until the next one.
constexpr int lastingMs = 0;
constexpr int recordingMessageMs = 3000;

struct OperatorText {
    std::string text;
    int timeoutMs = lastingMs;
};

// A recording's text: "10 frames received.", "Stopped: 412 of 10000 frames
// written.", a refusal's reason, with the files that were not written or
// were cut back. A clean recording's text goes after recordingMessageMs;
// any other stays.
OperatorText recordingText(const RecordingReport &report);

// A scan's step that ends the scan (stopped, refused, files lost) is said
// by the scan's text instead of its own.
bool stepEndsScan(const RecordingReport &step);

// A scan's closing text: "FLIM scan stopped in step 3 of 20: ...", a
// refusal's reason; empty for a scan that recorded every step (its last
// step's text says it).
OperatorText scanText(const ScanReport &report);

// A fine phase step the camera did not answer.
extern const char *const fineStepLostText;
// Why a job could not go on, in the middle of a sentence.
extern const char *const notConnectedWhy;  // "camera not connected"
extern const char *const fineStepLostWhy;  // "the camera did not answer the phase step"

// The engine's log line for a link that failed before the first frame:
// "0 of 10 frames received (link error). No file written." (or "Camera
// not connected...").
std::string noFrameText(uint64_t asked, bool cameraGone);

} // namespace engine
