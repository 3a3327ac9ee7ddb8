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
#include <system_error>
#include <vector>

namespace settings {

// The whole text, with "\n" line ends. Options added since the first
// version of the text come in lines of their own after "basepath"
// ("output": writeOmeTiff), so that a reader that does not know them skips
// them as unknown words and reads everything else as before. The last,
// "finecal <fine steps per coarse step> <seconds since 1970, UTC>", is the
// measured fine step and when it was measured, and is written only once it
// has been: the text of settings that never had it stays as it was.
// "flimcal <file>" (the rest of the line) names the FLIM calibration the
// scans use, written only once one was made.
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
    Flimcal,
    Output,
    Finecal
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

// Why reading a settings text stopped before its end. Nothing after such a
// place is read: a value out of its place would set the wrong field.
enum class ReadStop {
    None,        // the whole text was read
    NotANumber,  // a word that is no whole decimal number ("x", "0.5", "NaN", the next keyword)
    Negative,    // a negative number where only zero or more can be (a count, a time, a flag)
    BeyondRange, // a number beyond what its value can hold (past 32 or 64 bits, or 63 for a time)
    TextEnded,   // the text ended before the keyword's last value
    ReadFailed,  // the text could not be read on (a disk error)
};

// Where reading a settings text ended, and whether it found any settings.
struct ReadEnd {
    ReadStop stop = ReadStop::None;
    // 1-based line of the word that could not be read; for TextEnded the
    // keyword's line, for ReadFailed the line reading had reached. A line
    // ends at "\n", "\r\n" or a lone "\r".
    size_t line = 0;
    // The keyword whose values were being read, and which of them (0-based);
    // none for a read that failed between keywords.
    std::optional<Keyword> keyword;
    size_t valueIndex = 0;
    // The word as it stands in the text, its first bytes only when it is
    // longer than any number (`wordCut`); empty for TextEnded and ReadFailed.
    std::string word;
    bool wordCut = false;
    std::error_code error; // ReadFailed: the system's reason
    // Keywords followed by a number (basepath: by its line), whether or not
    // the number could be read. A text without any holds no settings: it is
    // no settings file at all, such as a recording's raw frames, an empty
    // file or a scan's manifest, whose prose may hold a word such as "gate".
    size_t settingsRead = 0;

    bool holdsSettings() const { return settingsRead > 0; }
};

// Where and why reading stopped, for the operator: "line 9, 'flim': '-24' is
// not a count of steps". Empty when the whole text was read.
std::string readStopText(const ReadEnd &end);

// What a value of a keyword is, with its article: "a count of steps".
std::string valueName(Keyword keyword, size_t index);
// The keyword as the text spells it.
const char *keywordName(Keyword keyword);

// Reads keywords in any order and number; any other word is skipped. Each
// group is handed to `apply` as soon as it has been read, so reading any
// file, however large, holds no more than one group and one word at a time.
// A group cut short by a word that is not a number of its kind is handed
// over too, and reading stops after it.
ReadEnd readSettingsText(std::istream &in, const std::function<void(const SettingsGroup &)> &apply);

// The same for a text in memory, with the groups collected.
struct ParsedSettings {
    std::vector<SettingsGroup> groups;
    ReadEnd end;
};
ParsedSettings parseSettingsText(std::string_view text);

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
// with the index in use: the camera may have been switched since). `end`:
// where reading stopped; the settings hold what was read before it.
struct LoadedSettings {
    Settings settings;
    bool referenceNamed = false;
    ReadEnd end;
};
LoadedSettings loadSettingsText(std::istream &in, const Settings &current);

// Why a settings file could not be read at all.
enum class FileProblem {
    None,
    CannotOpen, // the system's reason in `error`: missing, no permission
    Folder,
    NotAFile,   // a named pipe, a device such as /dev/zero, a socket
    CannotRead, // opened, but reading failed before any setting was read
};

// A settings file read on top of `current`: its settings, or why there are
// none. Only a plain file is read: a named pipe nobody writes into would hold
// the program for good, and a device such as /dev/zero never ends.
struct SettingsFileRead {
    FileProblem problem = FileProblem::None;
    std::error_code error; // CannotOpen, CannotRead
    std::optional<LoadedSettings> loaded; // exactly when problem is None
};
SettingsFileRead readSettingsFile(const std::string &fileName, const Settings &current);

// Why the file could not be read, for the operator: "it is a folder",
// "Permission denied". Empty when it could.
std::string fileProblemText(const SettingsFileRead &read);

// The settings of a file that could be read; none when it could not.
std::optional<LoadedSettings> loadSettingsFile(const std::string &fileName, const Settings &current);

} // namespace settings
