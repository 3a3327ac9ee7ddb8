#include "settingsfile.h"

#include "frametiming.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <exception>
#include <istream>
#include <limits>
#include <sstream>

namespace settings {

namespace {

const char *flag(bool on)
{
    return on ? "1" : "0";
}

void writeSignal(std::ostringstream &out, const char *keyword, bool idle, uint64_t pattern, int on, int off)
{
    out << keyword << ' ' << flag(idle) << ' ' << pattern << ' ' << on << ' ' << off << '\n';
}

struct KeywordName {
    const char *name;
    Keyword keyword;
};
constexpr KeywordName keywordNames[] = {
    {"window", Keyword::Window},     {"gating", Keyword::Gating},     {"clocking", Keyword::Clocking},
    {"holdoff", Keyword::Holdoff},   {"spadoff", Keyword::Spadoff},   {"recharge", Keyword::Recharge},
    {"gate", Keyword::Gate},         {"imaging", Keyword::Imaging},   {"readout", Keyword::Readout},
    {"flim", Keyword::Flim},         {"basepath", Keyword::Basepath}, {"output", Keyword::Output},
};

enum class NumberKind { Signed32, Unsigned32, Unsigned64 };

NumberKind kindOf(Keyword keyword, size_t index)
{
    switch (keyword) {
    case Keyword::Window:
        return NumberKind::Signed32;
    case Keyword::Clocking:
        return index < 2 ? NumberKind::Signed32 : NumberKind::Unsigned32;
    case Keyword::Spadoff:
    case Keyword::Recharge:
    case Keyword::Gate:
        return NumberKind::Unsigned64;
    default:
        return NumberKind::Unsigned32;
    }
}

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A whole word as a decimal number of the kind; false when it is not one or
// does not fit.
bool parseNumber(std::string_view word, NumberKind kind, uint64_t &value)
{
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    if (word.empty() || (negative && kind != NumberKind::Signed32))
        return false;
    const uint64_t limit = kind == NumberKind::Unsigned64 ? std::numeric_limits<uint64_t>::max()
                           : kind == NumberKind::Unsigned32
                               ? std::numeric_limits<uint32_t>::max()
                               : (negative ? uint64_t(std::numeric_limits<int32_t>::max()) + 1
                                           : uint64_t(std::numeric_limits<int32_t>::max()));
    uint64_t magnitude = 0;
    for (char c : word) {
        if (!isDigit(c))
            return false;
        const unsigned digit = unsigned(c - '0');
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? uint64_t(-int64_t(magnitude)) : magnitude;
    return true;
}

// Longest word worth keeping: more than any keyword or number needs, leading
// zeros allowed. Longer words are neither and are only skipped.
constexpr size_t maxWordLength = 64;
// A folder path longer than this is not one the system can use.
constexpr size_t maxLineLength = 65536;

class WordReader {
public:
    explicit WordReader(std::istream &in)
        : buffer(in.rdbuf())
    {
    }

    // The next whitespace-separated word; empty at the end of the text. A
    // word too long for any keyword or number comes back as "?".
    std::string next()
    {
        std::string word;
        int c = current();
        while (c != eof && isSpace(char(c)))
            c = advance();
        bool tooLong = false;
        while (c != eof && !isSpace(char(c))) {
            if (word.size() < maxWordLength)
                word.push_back(char(c));
            else
                tooLong = true;
            c = advance();
        }
        return tooLong ? std::string("?") : word;
    }

    // The rest of the current line without its leading white space and
    // without the line end. A carriage return ends the line as well, as it
    // ends the folder when the text is written: "\r\n" and a lone "\r"
    // (old Mac files) leave no part of the line end in the folder, and the
    // keywords after a lone "\r" are still read.
    std::string restOfLine()
    {
        std::string line;
        for (int c = current(); c != eof && c != '\n' && c != '\r'; c = advance())
            if (line.size() < maxLineLength && !(line.empty() && isSpace(char(c))))
                line.push_back(char(c));
        return line;
    }

private:
    static constexpr int eof = std::char_traits<char>::eof();

    // A file's buffer reports a read that fails (a folder opened as a file,
    // a disk error) by throwing, past the stream's own error state. For the
    // reader that is where the text ends: what was read before it counts,
    // as in a file cut short there.
    int current() { return read(&std::streambuf::sgetc); }
    int advance() { return read(&std::streambuf::snextc); }
    int read(int (std::streambuf::*step)())
    {
        if (!buffer)
            return eof;
        try {
            return (buffer->*step)();
        } catch (const std::exception &) {
            buffer = nullptr;
            return eof;
        }
    }

    std::streambuf *buffer;
};

} // namespace

std::string settingsText(const Settings &s)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "window " << s.window.x << ' ' << s.window.y << ' ' << s.window.width << ' ' << s.window.height << ' '
        << s.window.tab << '\n';
    writeSignal(out, "spadoff", s.spadoffIdle, s.spadoffPattern, s.spadoffOn, s.spadoffOff);
    writeSignal(out, "recharge", s.rechargeIdle, s.rechargePattern, s.rechargeOn, s.rechargeOff);
    writeSignal(out, "gate", s.gateIdle, s.gatePattern, s.gateOn, s.gateOff);
    // The third value is the gate period in Classic mode; in Pattern mode the
    // period follows from the number of reference periods.
    out << "gating " << s.gateMode << ' ' << flag(s.rolling) << ' '
        << (s.gateMode == classicMode ? s.gateLength : s.numPeriods) << ' ' << s.repetitions << '\n';
    out << "clocking " << s.intFreq << ' ' << flag(s.useExt) << ' ' << uint32_t(s.classicRepetitions) << ' '
        << uint32_t(s.patternRepetitions) << '\n';
    out << "holdoff " << s.holdoff << ' ' << flag(s.autoHoldoff) << " \n";
    out << "imaging " << s.bitsPerPixel << ' ' << s.uFrameCount << ' ' << s.frameCount << ' ' << s.uFrameDelay
        << ' ' << s.frameDelay << ' ' << flag(s.resetBeforeFrame) << " \n";
    out << "readout ";
    for (bool on : {s.softRate, s.shiftMode, s.writeSequence, s.stripHeader, s.padBytes, s.writeHeader,
                    s.writeSettings})
        out << flag(on) << ' ';
    out << "flim " << s.coarseStart << ' ' << s.finePerCoarse << ' ' << s.stepSize << ' ' << s.totalSteps << '\n';
    // The folder is the rest of its line when read back: a line break in it
    // would end it there and hand the remainder to the reader as keywords.
    out << "basepath " << s.basePath.substr(0, s.basePath.find_first_of("\r\n")) << '\n';
    out << "output " << flag(s.writeOmeTiff) << '\n';
    return out.str();
}

std::string scanStepSettingsText(const Settings &s, uint32_t step, uint32_t coarseShift, uint32_t finePosition)
{
    return settingsText(s) + "flimstep " + std::to_string(step) + ' ' + std::to_string(coarseShift) + ' ' +
           std::to_string(finePosition) + '\n';
}

int valueCount(Keyword keyword)
{
    switch (keyword) {
    case Keyword::Window:
        return 5;
    case Keyword::Holdoff:
        return 2;
    case Keyword::Imaging:
        return 6;
    case Keyword::Readout:
        return 7;
    case Keyword::Basepath:
        return 0;
    case Keyword::Output:
        return 1;
    default:
        return 4;
    }
}

void readSettingsText(std::istream &in, const std::function<void(const SettingsGroup &)> &apply)
{
    WordReader reader(in);
    for (std::string word = reader.next(); !word.empty(); word = reader.next()) {
        const KeywordName *match = nullptr;
        for (const KeywordName &candidate : keywordNames)
            if (word == candidate.name)
                match = &candidate;
        if (!match)
            continue; // unknown words cost nothing
        SettingsGroup group;
        group.keyword = match->keyword;
        if (group.keyword == Keyword::Basepath) {
            // Folder names may hold spaces: the value is the rest of the line.
            group.text = reader.restOfLine();
            apply(group);
            continue;
        }
        const size_t count = size_t(valueCount(group.keyword));
        while (group.values.size() < count) {
            uint64_t value = 0;
            if (!parseNumber(reader.next(), kindOf(group.keyword, group.values.size()), value))
                break;
            group.values.push_back(value);
        }
        apply(group);
        if (!group.complete())
            break; // nothing after an unreadable number is trusted
    }
}

std::vector<SettingsGroup> parseSettingsText(std::string_view text)
{
    std::vector<SettingsGroup> groups;
    std::istringstream in{std::string(text)};
    readSettingsText(in, [&](const SettingsGroup &group) { groups.push_back(group); });
    return groups;
}

namespace {

// A number from the file for an int field: anything larger reaches the field
// as the largest int, which the form's range then clamps.
int intValue(uint64_t value)
{
    return int(std::min<uint64_t>(value, INT_MAX));
}

// A remembered repetition count stays within what the form can show.
int repetitionsValue(uint64_t value)
{
    return int(std::clamp<uint64_t>(value, 1, maxGateSteps));
}

} // namespace

void applySettingsGroup(Settings &s, const SettingsGroup &g)
{
    const size_t n = g.values.size();
    // Values in the order the keyword lists them; a shorter group sets the first ones.
    const auto ints = [&](std::initializer_list<int *> fields, size_t first) {
        size_t i = first;
        for (int *field : fields) {
            if (i < n)
                *field = intValue(g.values[i]);
            ++i;
        }
    };
    const auto flags = [&](std::initializer_list<bool *> fields, size_t first) {
        size_t i = first;
        for (bool *field : fields) {
            if (i < n)
                *field = g.values[i] != 0;
            ++i;
        }
    };
    const auto signal = [&](bool &idle, uint64_t &pattern, int &on, int &off) {
        flags({&idle}, 0);
        if (n > 1)
            pattern = g.values[1];
        ints({&on, &off}, 2);
    };

    switch (g.keyword) {
    case Keyword::Window:
        if (n > 1) {
            s.window.x = g.signedValue(0);
            s.window.y = g.signedValue(1);
        }
        if (n > 3) {
            s.window.width = g.signedValue(2);
            s.window.height = g.signedValue(3);
        }
        if (n > 4)
            s.window.tab = g.signedValue(4);
        break;
    case Keyword::Gating:
        if (n > 0 && g.values[0] < uint64_t(gateModeCount))
            s.gateMode = int(g.values[0]);
        flags({&s.rolling}, 1);
        if (n > 2)
            (s.gateMode == classicMode ? s.gateLength : s.numPeriods) = intValue(g.values[2]);
        if (n > 3) {
            s.repetitions = intValue(g.values[3]);
            (s.gateMode == classicMode ? s.classicRepetitions : s.patternRepetitions) =
                repetitionsValue(g.values[3]);
        }
        break;
    case Keyword::Clocking:
        if (n > 0) {
            const int reference = g.signedValue(0);
            if (reference >= 0 && reference < referenceCount)
                s.intFreq = reference;
        }
        flags({&s.useExt}, 1);
        if (n > 2)
            s.classicRepetitions = repetitionsValue(g.values[2]);
        if (n > 3)
            s.patternRepetitions = repetitionsValue(g.values[3]);
        break;
    case Keyword::Holdoff:
        ints({&s.holdoff}, 0);
        flags({&s.autoHoldoff}, 1);
        break;
    case Keyword::Spadoff:
        signal(s.spadoffIdle, s.spadoffPattern, s.spadoffOn, s.spadoffOff);
        break;
    case Keyword::Recharge:
        signal(s.rechargeIdle, s.rechargePattern, s.rechargeOn, s.rechargeOff);
        break;
    case Keyword::Gate:
        signal(s.gateIdle, s.gatePattern, s.gateOn, s.gateOff);
        break;
    case Keyword::Imaging:
        // Without a bit depth the frame length would not match what the
        // camera sends; an unknown index keeps the one in use.
        if (n > 0 && g.values[0] < uint64_t(bitDepthCount))
            s.bitsPerPixel = int(g.values[0]);
        ints({&s.uFrameCount, &s.frameCount, &s.uFrameDelay, &s.frameDelay}, 1);
        flags({&s.resetBeforeFrame}, 5);
        break;
    case Keyword::Readout:
        flags({&s.softRate, &s.shiftMode, &s.writeSequence, &s.stripHeader, &s.padBytes, &s.writeHeader,
               &s.writeSettings},
              0);
        break;
    case Keyword::Flim:
        ints({&s.coarseStart, &s.finePerCoarse, &s.stepSize, &s.totalSteps}, 0);
        break;
    case Keyword::Basepath:
        s.basePath = g.text;
        break;
    case Keyword::Output:
        flags({&s.writeOmeTiff}, 0);
        break;
    }
}

std::optional<LoadedSettings> loadSettingsFile(const std::string &fileName, const Settings &current)
{
    // Only a plain file is a settings file: opening a named pipe nobody
    // writes into would hold the program for good, and a device such as
    // /dev/zero never ends.
    struct stat info {};
    if (stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::ifstream in(fileName);
    if (!in)
        return std::nullopt;
    return loadSettingsText(in, current);
}

LoadedSettings loadSettingsText(std::istream &in, const Settings &current)
{
    LoadedSettings loaded{current, false};
    readSettingsText(in, [&loaded](const SettingsGroup &group) {
        applySettingsGroup(loaded.settings, group);
        if (group.keyword == Keyword::Clocking && !group.values.empty() && group.signedValue(0) >= 0 &&
            group.signedValue(0) < referenceCount)
            loaded.referenceNamed = true;
    });
    return loaded;
}

} // namespace settings
