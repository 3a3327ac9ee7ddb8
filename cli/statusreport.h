// What `gatecam-cli status` tells: the identification, the clock state, the
// phase average, as text for a person or as JSON for a script.
#pragma once

#include "engine.h"

#include <QJsonObject>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// What the engine reported while it opened the link.
struct CameraStatus {
    bool idsRead = false;
    uint32_t fx3FirmwareId = 0;
    uint32_t fpgaFirmwareId = 0;
    bool fpgaIdRead = false;
    std::optional<engine::StatusReading> reading;
    std::optional<double> phaseAverage;
    // The USB controller's three transfer-error counters, as they stand.
    std::optional<std::array<uint32_t, 3>> usbErrors;
};

// Keys, the firmware ids and words as JSON numbers, the clock's flags as
// booleans:
//   fx3FirmwareId, fpgaFirmwareId (null when not read),
//   clock: {statusWord, programmed, locked, externalSelected,
//           lockedToExternal, phaseShiftLimit, message (null: none)},
//   externalFrequencyMHz, captureState, phaseAverage (null when not read),
//   usbErrorCounters: [three counts] (null when not read).
// A value that was not read is null.
QJsonObject statusJson(const CameraStatus &status);

// The same as lines of "Name: value", ids and words in the hexadecimal the
// window shows.
std::string statusText(const CameraStatus &status);

} // namespace cli
