// The commands that go through the acquisition engine: status, record,
// flim and preview. Each returns the program's exit code (exitcodes.h).
#pragma once

#include "virtualrig.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

struct StatusOptions {
    VirtualMode virtualMode = VirtualMode::Off;
    bool json = false;
};

struct RecordOptions {
    VirtualMode virtualMode = VirtualMode::Off;
    std::string settingsFile;
    int frames = 1;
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
    int finePerCoarse = 1;
    int stepSize = 1;
    int steps = 1;
    std::optional<int> frames; // per step; the settings file's otherwise
    std::string out;
    bool quiet = false;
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

// The image format a preview file's name asks for ("PNG", "TIFF"); empty
// for any other name.
std::string previewFormat(const std::string &fileName);

} // namespace cli
