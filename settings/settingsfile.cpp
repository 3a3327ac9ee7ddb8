#include "settingsfile.h"

#include "frametiming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <exception>
#include <istream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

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
    {"finecal", Keyword::Finecal},   {"flimcal", Keyword::Flimcal},
};

// Seconds: a time since 1970, zero or more, as a signed 64-bit time holds it.
enum class NumberKind { Signed32, Unsigned32, Unsigned64, Seconds };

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
    case Keyword::Finecal:
        return index == 1 ? NumberKind::Seconds : NumberKind::Unsigned32;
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

enum class NumberRead { Ok, NotANumber, Negative, BeyondRange };

// A word that reads as a decimal number, sign and digits, whatever its size.
bool numeric(std::string_view word)
{
    if (!word.empty() && (word.front() == '+' || word.front() == '-'))
        word.remove_prefix(1);
    return !word.empty() && std::all_of(word.begin(), word.end(), isDigit);
}

// A whole word as a decimal number of the kind.
NumberRead parseNumber(std::string_view word, NumberKind kind, uint64_t &value)
{
    if (!numeric(word))
        return NumberRead::NotANumber;
    const bool negative = word.front() == '-';
    if (negative && kind != NumberKind::Signed32)
        return NumberRead::Negative;
    if (word.front() == '+' || word.front() == '-')
        word.remove_prefix(1);
    const uint64_t limit = kind == NumberKind::Unsigned64 ? std::numeric_limits<uint64_t>::max()
                           : kind == NumberKind::Seconds  ? uint64_t(std::numeric_limits<int64_t>::max())
                           : kind == NumberKind::Unsigned32
                               ? std::numeric_limits<uint32_t>::max()
                               : (negative ? uint64_t(std::numeric_limits<int32_t>::max()) + 1
                                           : uint64_t(std::numeric_limits<int32_t>::max()));
    uint64_t magnitude = 0;
    for (char c : word) {
        const unsigned digit = unsigned(c - '0');
        if (magnitude > (limit - digit) / 10)
            return NumberRead::BeyondRange;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? uint64_t(-int64_t(magnitude)) : magnitude;
    return NumberRead::Ok;
}

// Longest word worth keeping: more than any keyword or number needs, leading
// zeros allowed. A longer word is no keyword, and as a number beyond every
// range; its beginning is kept to show where reading stopped.
constexpr size_t maxWordLength = 64;
// A folder path longer than this is not one the system can use.
constexpr size_t maxLineLength = 65536;

// A word of the text and the line it starts on.
struct Word {
    std::string text; // empty: the text ended (or could not be read on)
    size_t line = 0;
    bool cut = false; // longer than maxWordLength; `text` holds its beginning
};

class WordReader {
public:
    explicit WordReader(std::istream &in)
        : buffer(in.rdbuf())
    {
    }

    // The next whitespace-separated word.
    Word next()
    {
        Word word;
        int c = current();
        while (c != eof && isSpace(char(c)))
            c = advance();
        word.line = lineNumber;
        while (c != eof && !isSpace(char(c))) {
            if (word.text.size() < maxWordLength)
                word.text.push_back(char(c));
            else
                word.cut = true;
            c = advance();
        }
        return word;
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

    size_t line() const { return lineNumber; }
    // Why the text could not be read on; no error at its plain end.
    const std::error_code &failure() const { return failed; }

private:
    static constexpr int eof = std::char_traits<char>::eof();

    int current() { return read(&std::streambuf::sgetc); }
    // Past the current character, counting the line ends it makes.
    int advance()
    {
        const int passed = current();
        if (passed == '\r' || (passed == '\n' && previous != '\r'))
            ++lineNumber;
        previous = passed;
        return read(&std::streambuf::snextc);
    }
    // A file's buffer reports a read that fails (a folder opened as a file,
    // a disk error) by throwing, past the stream's own error state. For the
    // reader that is where the text ends, with the reason kept: what was
    // read before it counts, as in a file cut short there.
    int read(int (std::streambuf::*step)())
    {
        if (!buffer)
            return eof;
        try {
            return (buffer->*step)();
        } catch (const std::system_error &e) {
            failed = e.code() ? e.code() : std::make_error_code(std::errc::io_error);
        } catch (const std::exception &) {
            failed = std::make_error_code(std::errc::io_error);
        }
        buffer = nullptr;
        return eof;
    }

    std::streambuf *buffer;
    size_t lineNumber = 1;
    int previous = eof;
    std::error_code failed;
};

ReadStop stopFor(NumberRead read)
{
    switch (read) {
    case NumberRead::Negative:
        return ReadStop::Negative;
    case NumberRead::BeyondRange:
        return ReadStop::BeyondRange;
    default:
        return ReadStop::NotANumber;
    }
}

// A word too long to be kept whole is no number the reader can take: a
// number of its length is beyond every range, anything else not a number.
NumberRead readNumber(const Word &word, NumberKind kind, uint64_t &value)
{
    if (!word.cut)
        return parseNumber(word.text, kind, value);
    if (!numeric(word.text))
        return NumberRead::NotANumber;
    return word.text.front() == '-' && kind != NumberKind::Signed32 ? NumberRead::Negative : NumberRead::BeyondRange;
}

const char *rangeText(NumberKind kind)
{
    switch (kind) {
    case NumberKind::Signed32:
        return "-2147483648 to 2147483647";
    case NumberKind::Unsigned32:
        return "0 to 4294967295";
    case NumberKind::Unsigned64:
        return "0 to 18446744073709551615";
    case NumberKind::Seconds:
        return "0 to 9223372036854775807";
    }
    return "";
}

// A word as the operator may see it on a terminal: bytes that are not
// printable ASCII as \xNN.
std::string shownWord(const std::string &word, bool cut)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string shown;
    for (char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown.push_back(c);
        } else {
            shown += "\\x";
            shown.push_back(hex[byte >> 4]);
            shown.push_back(hex[byte & 0xF]);
        }
    }
    return cut ? shown + "..." : shown;
}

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
    if (s.finePerCoarseMeasured > 0)
        out << "finecal " << s.finePerCoarseMeasured << ' ' << s.finePerCoarseMeasuredAt << '\n';
    if (!s.flimCalibration.empty())
        out << "flimcal " << s.flimCalibration.substr(0, s.flimCalibration.find_first_of("\r\n")) << '\n';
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
    case Keyword::Flimcal:
        return 0;
    case Keyword::Output:
        return 1;
    case Keyword::Finecal:
        return 2;
    default:
        return 4;
    }
}

const char *keywordName(Keyword keyword)
{
    for (const KeywordName &name : keywordNames)
        if (name.keyword == keyword)
            return name.name;
    return "";
}

std::string valueName(Keyword keyword, size_t index)
{
    static const char *const window[] = {"a window position", "a window position", "a window size",
                                         "a window size", "a tab number"};
    static const char *const signal[] = {"an idle level (0 or 1)", "a gate pattern", "an on time", "an off time"};
    static const char *const gating[] = {"a gating mode", "a 0 or 1 (rolling shutter)",
                                         "a gate length or count of reference periods", "a count of repetitions"};
    static const char *const clocking[] = {"a reference frequency", "a 0 or 1 (external reference)",
                                           "a count of repetitions", "a count of repetitions"};
    static const char *const holdoff[] = {"a holdoff", "a 0 or 1 (automatic holdoff)"};
    static const char *const imaging[] = {"a bit depth",   "a count of micro-frames",
                                          "a count of frames", "a micro-frame delay",
                                          "a frame delay", "a 0 or 1 (reset before frame)"};
    static const char *const readout[] = {"a 0 or 1 (soft frame rate)", "a 0 or 1 (shift mode)",
                                          "a 0 or 1 (write sequence)",  "a 0 or 1 (strip header)",
                                          "a 0 or 1 (pad bytes)",       "a 0 or 1 (write headers)",
                                          "a 0 or 1 (write settings)"};
    static const char *const flim[] = {"a coarse start", "a count of fine steps per coarse step", "a step size",
                                       "a count of steps"};
    static const char *const output[] = {"a 0 or 1 (write OME-TIFF)"};
    static const char *const finecal[] = {"a count of fine steps per coarse step",
                                          "a time in seconds since 1970"};
    const auto pick = [index](const auto &names) -> std::string {
        return index < std::size(names) ? names[index] : "a value";
    };
    switch (keyword) {
    case Keyword::Window:
        return pick(window);
    case Keyword::Spadoff:
    case Keyword::Recharge:
    case Keyword::Gate:
        return pick(signal);
    case Keyword::Gating:
        return pick(gating);
    case Keyword::Clocking:
        return pick(clocking);
    case Keyword::Holdoff:
        return pick(holdoff);
    case Keyword::Imaging:
        return pick(imaging);
    case Keyword::Readout:
        return pick(readout);
    case Keyword::Flim:
        return pick(flim);
    case Keyword::Output:
        return pick(output);
    case Keyword::Finecal:
        return pick(finecal);
    case Keyword::Basepath:
        return "a folder";
    case Keyword::Flimcal:
        return "a calibration file";
    }
    return "a value";
}

std::string readStopText(const ReadEnd &end)
{
    if (end.stop == ReadStop::None)
        return {};
    std::string text = "line " + std::to_string(end.line);
    if (end.keyword)
        text += std::string(", '") + keywordName(*end.keyword) + "'";
    text += ": ";
    const std::string value = end.keyword ? valueName(*end.keyword, end.valueIndex) : std::string("a value");
    const std::string word = "'" + shownWord(end.word, end.wordCut) + "'";
    switch (end.stop) {
    case ReadStop::NotANumber:
        return text + word + " is not a whole number; " + value + " is expected";
    case ReadStop::Negative:
        return text + word + " is not " + value;
    case ReadStop::BeyondRange:
        return text + word + " is beyond the range of " + value + " (" +
               rangeText(kindOf(end.keyword.value_or(Keyword::Window), end.valueIndex)) + ")";
    case ReadStop::TextEnded:
        return text + "the file ends where " + value + " is expected";
    case ReadStop::ReadFailed:
        return text + "the file cannot be read on from here: " + end.error.message();
    case ReadStop::None:
        break;
    }
    return {};
}

ReadEnd readSettingsText(std::istream &in, const std::function<void(const SettingsGroup &)> &apply)
{
    WordReader reader(in);
    ReadEnd end;
    for (Word word = reader.next(); !word.text.empty(); word = reader.next()) {
        const KeywordName *match = nullptr;
        for (const KeywordName &candidate : keywordNames)
            if (!word.cut && word.text == candidate.name)
                match = &candidate;
        if (!match)
            continue; // unknown words cost nothing
        SettingsGroup group;
        group.keyword = match->keyword;
        if (group.keyword == Keyword::Basepath || group.keyword == Keyword::Flimcal) {
            // Paths may hold spaces: the value is the rest of the line.
            group.text = reader.restOfLine();
            apply(group);
            ++end.settingsRead;
            continue;
        }
        const size_t count = size_t(valueCount(group.keyword));
        ReadStop stop = ReadStop::None;
        Word unread;
        while (group.values.size() < count) {
            unread = reader.next();
            if (unread.text.empty()) {
                stop = reader.failure() ? ReadStop::ReadFailed : ReadStop::TextEnded;
                break;
            }
            uint64_t value = 0;
            const NumberRead read = readNumber(unread, kindOf(group.keyword, group.values.size()), value);
            if (read != NumberRead::Ok) {
                stop = stopFor(read);
                break;
            }
            group.values.push_back(value);
        }
        apply(group);
        // A number after a keyword is meant as its value, even one that
        // cannot be read; a word is not, like "gate" in a sentence.
        if (!group.values.empty() || stop == ReadStop::Negative || stop == ReadStop::BeyondRange)
            ++end.settingsRead;
        if (stop != ReadStop::None) {
            // Nothing after an unreadable number is trusted.
            end.stop = stop;
            end.keyword = group.keyword;
            end.valueIndex = group.values.size();
            end.line = stop == ReadStop::NotANumber || stop == ReadStop::Negative || stop == ReadStop::BeyondRange
                           ? unread.line
                           : stop == ReadStop::TextEnded ? word.line : reader.line();
            if (stop != ReadStop::TextEnded && stop != ReadStop::ReadFailed) {
                end.word = unread.text;
                end.wordCut = unread.cut;
            }
            end.error = reader.failure();
            return end;
        }
    }
    if (reader.failure()) {
        end.stop = ReadStop::ReadFailed;
        end.line = reader.line();
        end.error = reader.failure();
    }
    return end;
}

ParsedSettings parseSettingsText(std::string_view text)
{
    ParsedSettings parsed;
    std::istringstream in{std::string(text)};
    parsed.end = readSettingsText(in, [&](const SettingsGroup &group) { parsed.groups.push_back(group); });
    return parsed;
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
    case Keyword::Flimcal:
        s.flimCalibration = g.text;
        break;
    case Keyword::Output:
        flags({&s.writeOmeTiff}, 0);
        break;
    case Keyword::Finecal:
        ints({&s.finePerCoarseMeasured}, 0);
        // Within a signed 64-bit time by the reader's range for it.
        if (n > 1)
            s.finePerCoarseMeasuredAt = int64_t(g.values[1]);
        break;
    }
}

namespace {

// A file read through its descriptor: a failing read is thrown with the
// system's reason, as the reader expects of a buffer.
class FileBuffer : public std::streambuf {
public:
    explicit FileBuffer(int fd)
        : fd(fd)
    {
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        ssize_t got = 0;
        do
            got = ::read(fd, data, sizeof data);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            throw std::system_error(errno, std::generic_category());
        if (got == 0)
            return traits_type::eof();
        setg(data, data, data + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    int fd;
    char data[65536];
};

struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

SettingsFileRead readSettingsFile(const std::string &fileName, const Settings &current)
{
    SettingsFileRead read;
    // Opened without waiting: a named pipe nobody writes into would hold
    // open() for good. What it is is judged on the file opened, not on a
    // name that may point elsewhere by then.
    const FileDescriptor file{::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        read.problem = FileProblem::CannotOpen;
        read.error = std::error_code(errno, std::generic_category());
        return read;
    }
    if (S_ISDIR(info.st_mode)) {
        read.problem = FileProblem::Folder;
        return read;
    }
    if (!S_ISREG(info.st_mode)) {
        read.problem = FileProblem::NotAFile;
        return read;
    }
    FileBuffer buffer(file.fd);
    std::istream in(&buffer);
    LoadedSettings loaded = loadSettingsText(in, current);
    if (loaded.end.stop == ReadStop::ReadFailed && !loaded.end.holdsSettings()) {
        read.problem = FileProblem::CannotRead;
        read.error = loaded.end.error;
        return read;
    }
    read.loaded = std::move(loaded);
    return read;
}

std::string fileProblemText(const SettingsFileRead &read)
{
    switch (read.problem) {
    case FileProblem::None:
        return {};
    case FileProblem::Folder:
        return "it is a folder";
    case FileProblem::NotAFile:
        return "it is not a regular file";
    case FileProblem::CannotOpen:
    case FileProblem::CannotRead:
        break;
    }
    return read.error.message();
}

std::optional<LoadedSettings> loadSettingsFile(const std::string &fileName, const Settings &current)
{
    return readSettingsFile(fileName, current).loaded;
}

LoadedSettings loadSettingsText(std::istream &in, const Settings &current)
{
    LoadedSettings loaded{current, false, {}};
    loaded.end = readSettingsText(in, [&loaded](const SettingsGroup &group) {
        applySettingsGroup(loaded.settings, group);
        if (group.keyword == Keyword::Clocking && !group.values.empty() && group.signedValue(0) >= 0 &&
            group.signedValue(0) < referenceCount)
            loaded.referenceNamed = true;
    });
    return loaded;
}

} // namespace settings
