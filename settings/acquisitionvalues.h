// The settings a recording was taken with, as key-value pairs a reader of
// the OME-TIFF or of a FLIM scan's manifest can use without this program:
// times in ns and ps rather than in the camera's register units, gate
// patterns as rows of 0 and 1, column 0 first.
//
// Keys: bitsPerPixel, gatingMode (Classic or Pattern), referenceInput
// (internal or external), referencePeriodNs and referenceFrequencyMHz (for
// the internal reference), microFrames, framesAsked, gateRepetitions; in
// Classic mode gatePeriodNs and the on and off times of gate, spadoff and
// recharge (gateOnNs, gateOffNs, ...); in Pattern mode referencePeriods,
// patternColumns, patternColumnPs, gatePattern, spadoffPattern and
// rechargePattern (as drawn, before any rotation) and patternRotation; then
// coarseStart, coarseShift, finePosition, finePerCoarse, flimStep (in a scan
// only), softFrameRate, rollingShutter, microFrameDelayNs, frameDelayNs,
// resetBeforeFrame, shiftMode and holdoff.
//
// Kept with the settings it reads; the list type is the acquisition layer's,
// which writes it into the files.
#pragma once

#include "ometiff.h"
#include "settings.h"

#include <cstdint>
#include <optional>

namespace settings {

// Where the gate of a recording sat: in a FLIM scan, the step's pattern
// rotation on top of coarseStart and its fine position above the scan's
// lowest phase (acquisition::FlimStep's coarseShift and target). Outside a scan both
// are 0: the gate sits where the Gating tab and the fine-shift buttons put it.
struct GatePlacement {
    uint32_t coarseShift = 0;
    uint32_t finePosition = 0;
    std::optional<uint32_t> flimStep; // 0-based step of a scan
};

acquisition::KeyValues acquisitionValues(const Settings &s, const GatePlacement &place);

} // namespace settings
