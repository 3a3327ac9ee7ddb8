// The settings text: every setting of the Gating, Readout and FLIM tabs, the
// pattern editor, the output folder and the window's place, as keywords with
// whitespace-separated values. The same text is "config.txt" (read at start,
// written at quit) and the settings copy beside a recording, and any such
// file can be loaded again.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

struct SignalSettings {
    bool idle = false;
    uint64_t pattern = 0; // the editor's row over all 56 columns, unrotated
    int32_t on = 0;
    int32_t off = 0;
};

// One file's worth of settings, as the writer takes them.
struct SettingsSnapshot {
    int32_t windowX = 0, windowY = 0, windowWidth = 1000, windowHeight = 700, tab = 0;
    SignalSettings spadoff{true, 0, 150, 0};
    SignalSettings recharge{false, 0, 0, 10};
    SignalSettings gate{false, 0, 10, 150};
    int32_t gateMode = 1;
    bool rolling = false;
    int32_t gateLength = 170; // written in Classic mode
    int32_t numPeriods = 1;   // written in Pattern mode
    int32_t repetitions = 1;
    int32_t intFreq = 4;
    bool useExt = false;
    int32_t classicRepetitions = 1;
    int32_t patternRepetitions = 100;
    int32_t holdoff = 0;
    bool autoHoldoff = true;
    int32_t bitsPerPixel = 3, uFrameCount = 255, frameCount = 1, uFrameDelay = 0, frameDelay = 0;
    bool resetBeforeFrame = false;
    bool softRate = false, shiftMode = false, writeSequence = false, stripHeader = false, padBytes = false,
         writeHeader = false, writeSettings = false;
    int32_t coarseStart = 0, finePerCoarse = 60, stepSize = 1, totalSteps = 1;
    std::string basePath = "results"; // UTF-8
};

// The whole text, with "\n" line ends.
std::string settingsText(const SettingsSnapshot &s);

enum class Keyword { Window, Gating, Clocking, Holdoff, Spadoff, Recharge, Gate, Imaging, Readout, Flim, Basepath };

// Values a keyword takes.
int valueCount(Keyword keyword);

// One keyword as read, with the values that were read after it, in order.
// Fewer values than the keyword takes mean the next one could not be read as
// a number of its kind (or the text ended); reading stops there, and the
// values before it are applied all the same. Signed values are stored as
// their two's complement; `text` is the rest of the line for "basepath".
struct SettingsGroup {
    Keyword keyword = Keyword::Window;
    std::vector<uint64_t> values;
    std::string text;

    bool complete() const { return int(values.size()) == valueCount(keyword); }
    int32_t signedValue(size_t i) const { return int32_t(int64_t(values.at(i))); }
};

// Reads keywords in any order and number; any other word is skipped. Each
// group is handed to `apply` as soon as it has been read, so reading any
// file, however large, holds no more than one group and one word at a time.
void readSettingsText(std::istream &in, const std::function<void(const SettingsGroup &)> &apply);

// The same for a text in memory, with the groups collected.
std::vector<SettingsGroup> parseSettingsText(std::string_view text);

} // namespace settings
