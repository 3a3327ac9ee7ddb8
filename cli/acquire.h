// The commands that go through the acquisition engine: status, record,
// flim, preview and calibrate-phase. Each returns the program's exit code
// (exitcodes.h).
#pragma once

#include "engine.h"
#include "flimrequest.h"
#include "virtualrig.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

class EngineSession;

// ---- shared by the commands that drive the camera --------------------------

struct CommandSettings {
    settings::Settings s;
    // The camera's reference clock is programmed from the settings, as the
    // window does when it reads a settings file that names one.
    bool programReference = true;
};

// The settings file, read whole and settled (the program's defaults
// without one); says why not when it cannot be used.
std::optional<CommandSettings> loadSettings(const std::optional<std::string> &fileName);

// The same, with the FLIM gate preset on top when asked, and the fine steps
// per coarse step replaced when given.
std::optional<CommandSettings> loadFlimSettings(const std::optional<std::string> &fileName, bool flimPreset,
                                                std::optional<int> finePerCoarse);

// Says on standard error (unless quiet) when the settings' fine steps per
// coarse step were never measured, differ from those measured, or are old.
void warnOfFineStep(const settings::Settings &s, bool quiet);

// An output folder, made when missing and checked for writing; says why not.
// Frames taken for a folder that cannot hold them would be lost.
bool prepareFolder(const std::string &folder);

// Opens the camera through the engine; says why not when it cannot.
bool connectOrExplain(EngineSession &session);

// The reference clock programmed from the settings, when they name one.
void programReference(EngineSession &session, const CommandSettings &cs);

// ---- the commands ------------------------------------------------------------

struct StatusOptions {
    VirtualMode virtualMode = VirtualMode::Off;
    bool json = false;
};

struct RecordOptions {
    VirtualMode virtualMode = VirtualMode::Off;
    std::string settingsFile;
    std::optional<int> frames; // the settings file's otherwise
    std::string out;
    bool omeTiff = false;
    bool quiet = false;
    // Memory for the frames on their way to disk, in MB of 2^20 bytes, never
    // grown: a recording that fills it stops. 0: sized from the memory and
    // the disk's write rate.
    uint64_t ringMegabytes = 0;
};

struct FlimOptions {
    VirtualMode virtualMode = VirtualMode::Off;
    std::string settingsFile;
    // Replaces the settings' fine steps per coarse step; the raw form needs it.
    std::optional<int> finePerCoarse;
    // The scan in fine steps (the FLIM tab's raw fields) ...
    int stepSize = 1;
    int steps = 1;
    // ... or, when given, in ns and ps, planned from the settings.
    std::optional<settings::FlimRequest> request;
    // The FLIM gate preset (settings::flimPreset) on top of the settings file.
    bool flimPreset = false;
    std::optional<int> frames; // per step; the settings file's otherwise
    std::string out;
    bool quiet = false;
};

struct CalibrateOptions {
    VirtualMode virtualMode = VirtualMode::Off;
    std::optional<std::string> settingsFile;
    bool json = false;
    // The measurement written into the settings file (config.txt without
    // --settings): finePerCoarse and the "finecal" line.
    bool save = false;
};

struct PreviewOptions {
    VirtualMode virtualMode = VirtualMode::Off;
    std::optional<std::string> settingsFile;
    std::string out;
};

int runStatus(const StatusOptions &options);
int runRecord(const RecordOptions &options);
int runFlim(const FlimOptions &options);
int runPreview(const PreviewOptions &options);
int runCalibratePhase(const CalibrateOptions &options);

// What the command line says to a refused FLIM plan: its reason and how the
// command line fixes it, "... needs Pattern mode. Use --preset flim, or set
// Pattern mode in the settings."
std::string flimRefusalText(const settings::FlimPlanOutcome &outcome, const settings::Settings &s);

// "Fine steps per coarse step: 51 (51.18 measured over 112 steps)"
std::string fineStepText(const engine::FineStepCalibration &result);

// The image format a preview file's name asks for ("PNG", "TIFF"); empty
// for any other name.
std::string previewFormat(const std::string &fileName);

} // namespace cli
