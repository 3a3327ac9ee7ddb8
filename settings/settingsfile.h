// The settings text: every setting of the Gating, Readout and FLIM tabs, the
// pattern editor, the output folder and the window's place, as keywords with
// whitespace-separated values. The same text is "config.txt" (read at start,
// written at quit) and the settings copy beside a recording, and any such
// file can be loaded again.
#pragma once

#include "settings.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

// The whole text, with "\n" line ends. Options added since the first
// version of the text come in lines of their own after "basepath"
// ("output": writeOmeTiff), so that a reader that does not know them skips
// them as unknown words and reads everything else as before.
std::string settingsText(const Settings &s);

// The settings copy of one recording of a FLIM scan: the text above and a
// line "flimstep <step> <coarse shift> <fine position>" (the step counted
// from 0, its pattern rotation on top of coarseStart, its fine steps above
// the scan's lowest phase). The settings all steps share do not tell one
// step's recording from another; this line does. Reading skips it: loading
// the file sets the form as the scan had it.
std::string scanStepSettingsText(const Settings &s, uint32_t step, uint32_t coarseShift, uint32_t finePosition);

enum class Keyword {
    Window,
    Gating,
    Clocking,
    Holdoff,
    Spadoff,
    Recharge,
    Gate,
    Imaging,
    Readout,
    Flim,
    Basepath,
    Output
};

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

// Gating modes, bit depths and reference frequencies a settings text can choose.
constexpr int gateModeCount = 2;
constexpr int bitDepthCount = 5;
constexpr int referenceCount = 8;

// One group applied to a set of settings: the fields it names take its
// values, numbers beyond an int's range as the largest int; an index the
// program does not have (gating mode, bit depth, reference) keeps the one in
// use, since without it nothing could be sent to the camera. The third gating
// value is the gate length in Classic mode and the number of reference
// periods in Pattern mode, after the group's own mode has been applied; its
// repetitions are also remembered for that mode.
void applySettingsGroup(Settings &s, const SettingsGroup &group);

// A settings text read on top of `current`. `referenceNamed`: the text chose
// a reference frequency (the camera's clock is to be programmed again, even
// with the index in use: the camera may have been switched since).
struct LoadedSettings {
    Settings settings;
    bool referenceNamed = false;
};
LoadedSettings loadSettingsText(std::istream &in, const Settings &current);
// The same from a file; none when it is not a plain file that can be read.
std::optional<LoadedSettings> loadSettingsFile(const std::string &fileName, const Settings &current);

} // namespace settings
