// libFuzzer entry point for the settings text reader. Any bytes are read as a
// settings file three ways: from memory, from a file on disk (through
// std::ifstream, and as the program reads config.txt and "Load settings"
// files), and through a stream that hands over one byte at a time. All three
// must give the same groups and stop at the same place, every group must hold
// only what its keyword can take, and the groups written out again must read
// back unchanged.
#include "fuzzcheck.h"
#include "settingsfile.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

using settings::Keyword;
using settings::SettingsGroup;

std::string filePath;

// A stream buffer with room for a single byte: every word and every line end
// of the text crosses a buffer refill.
class OneByteAtATime : public std::streambuf {
public:
    explicit OneByteAtATime(std::string_view text)
        : text(text)
    {
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (next >= text.size())
            return traits_type::eof();
        current = text[next++];
        setg(&current, &current, &current + 1);
        return traits_type::to_int_type(current);
    }

private:
    std::string_view text;
    size_t next = 0;
    char current = 0;
};

settings::ParsedSettings readAll(std::istream &in)
{
    settings::ParsedSettings parsed;
    parsed.end = settings::readSettingsText(in, [&](const SettingsGroup &group) { parsed.groups.push_back(group); });
    return parsed;
}

// Where reading stopped, found the same whichever way the text came.
bool sameEnd(const settings::ReadEnd &a, const settings::ReadEnd &b)
{
    return a.stop == b.stop && a.line == b.line && a.keyword == b.keyword && a.valueIndex == b.valueIndex &&
           a.word == b.word && a.wordCut == b.wordCut && a.settingsRead == b.settingsRead;
}

bool sameGroups(const std::vector<SettingsGroup> &a, const std::vector<SettingsGroup> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].keyword != b[i].keyword || a[i].values != b[i].values || a[i].text != b[i].text)
            return false;
    return true;
}

const char *nameOf(Keyword keyword)
{
    switch (keyword) {
    case Keyword::Window:
        return "window";
    case Keyword::Gating:
        return "gating";
    case Keyword::Clocking:
        return "clocking";
    case Keyword::Holdoff:
        return "holdoff";
    case Keyword::Spadoff:
        return "spadoff";
    case Keyword::Recharge:
        return "recharge";
    case Keyword::Gate:
        return "gate";
    case Keyword::Imaging:
        return "imaging";
    case Keyword::Output:
        return "output";
    case Keyword::Readout:
        return "readout";
    case Keyword::Flim:
        return "flim";
    case Keyword::Basepath:
        return "basepath";
    case Keyword::Finecal:
        return "finecal";
    case Keyword::Flimcal:
        return "flimcal";
    }
    return nullptr;
}

// The window position and the reference clock index may be negative; the
// signal patterns and times are 64-bit, and so is the time of the fine
// step's measurement (up to 2^63 - 1); everything else is an unsigned 32-bit
// number.
bool isSigned(Keyword keyword, size_t index)
{
    return keyword == Keyword::Window || (keyword == Keyword::Clocking && index < 2);
}

bool is64Bit(Keyword keyword)
{
    return keyword == Keyword::Spadoff || keyword == Keyword::Recharge || keyword == Keyword::Gate;
}

void checkGroup(const SettingsGroup &group)
{
    const char *name = nameOf(group.keyword);
    FUZZ_CHECK(name != nullptr);
    FUZZ_CHECK(group.values.size() <= size_t(settings::valueCount(group.keyword)));
    if (group.keyword == Keyword::Basepath || group.keyword == Keyword::Flimcal) {
        FUZZ_CHECK(group.values.empty());
        // One line, without the white space that separates it from its
        // keyword; a carriage return ends the line as a line feed does.
        FUZZ_CHECK(group.text.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(group.text.empty() || !std::isspace(static_cast<unsigned char>(group.text.front())));
        return;
    }
    FUZZ_CHECK(group.text.empty());
    for (size_t i = 0; i < group.values.size(); ++i) {
        const uint64_t v = group.values[i];
        if (isSigned(group.keyword, i)) {
            const int64_t s = int64_t(v);
            FUZZ_CHECK(s >= std::numeric_limits<int32_t>::min() && s <= std::numeric_limits<int32_t>::max());
            FUZZ_CHECK(group.signedValue(i) == s);
        } else if (group.keyword == Keyword::Finecal && i == 1) {
            FUZZ_CHECK(v <= uint64_t(std::numeric_limits<int64_t>::max()));
        } else if (!is64Bit(group.keyword)) {
            FUZZ_CHECK(v <= std::numeric_limits<uint32_t>::max());
        }
    }
}

// The groups as a file of their own: one keyword a line with its values as
// decimal numbers, Windows line ends.
std::string written(const std::vector<SettingsGroup> &groups)
{
    std::string text;
    for (const SettingsGroup &group : groups) {
        text += nameOf(group.keyword);
        if (group.keyword == Keyword::Basepath || group.keyword == Keyword::Flimcal) {
            text += ' ';
            text += group.text;
        }
        for (size_t i = 0; i < group.values.size(); ++i) {
            text += ' ';
            text += isSigned(group.keyword, i) ? std::to_string(group.signedValue(i))
                                               : std::to_string(group.values[i]);
        }
        text += "\r\n";
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("TMPDIR");
    filePath = std::string(dir && *dir ? dir : "/tmp") + "/settings_fuzz-" + std::to_string(getpid()) + ".txt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const settings::ParsedSettings parsed = settings::parseSettingsText(text);
    const std::vector<SettingsGroup> &groups = parsed.groups;
    const settings::ReadEnd &end = parsed.end;

    for (size_t i = 0; i < groups.size(); ++i) {
        checkGroup(groups[i]);
        // Reading stops after the first group it could not read whole.
        if (i + 1 < groups.size())
            FUZZ_CHECK(groups[i].complete());
    }
    // A text in memory cannot fail to be read; reading stops exactly in a
    // group left incomplete, which is the last, on a line of the text.
    FUZZ_CHECK(end.stop != settings::ReadStop::ReadFailed);
    FUZZ_CHECK((end.stop != settings::ReadStop::None) == (!groups.empty() && !groups.back().complete()));
    if (end.stop != settings::ReadStop::None) {
        FUZZ_CHECK(end.keyword == groups.back().keyword);
        FUZZ_CHECK(end.valueIndex == groups.back().values.size());
        FUZZ_CHECK(end.line >= 1 && end.line <= size_t(std::count(text.begin(), text.end(), '\n') +
                                                         std::count(text.begin(), text.end(), '\r') + 1));
        FUZZ_CHECK(end.word.empty() == (end.stop == settings::ReadStop::TextEnded));
        FUZZ_CHECK(!settings::readStopText(end).empty());
    }
    FUZZ_CHECK(end.settingsRead <= groups.size());

    // The window's way: a file on disk through std::ifstream.
    {
        // A new file each time: rewriting one in place makes ext4 flush it to disk.
        unlink(filePath.c_str());
        std::FILE *file = std::fopen(filePath.c_str(), "wb");
        FUZZ_CHECK(file != nullptr);
        FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
        FUZZ_CHECK(std::fclose(file) == 0);
        std::ifstream in(filePath);
        FUZZ_CHECK(bool(in));
        const settings::ParsedSettings fromFile = readAll(in);
        FUZZ_CHECK(sameGroups(fromFile.groups, groups));
        FUZZ_CHECK(sameEnd(fromFile.end, end));
        // The program's own way to a file: the same end, and a file with settings is one.
        const settings::SettingsFileRead read = settings::readSettingsFile(filePath, settings::Settings{});
        FUZZ_CHECK(read.problem == settings::FileProblem::None && read.loaded.has_value());
        FUZZ_CHECK(sameEnd(read.loaded->end, end));
    }
    {
        OneByteAtATime buffer(text);
        std::istream in(&buffer);
        const settings::ParsedSettings byByte = readAll(in);
        FUZZ_CHECK(sameGroups(byByte.groups, groups));
        FUZZ_CHECK(sameEnd(byByte.end, end));
    }

    // What was read, written out plainly, reads back as it was.
    FUZZ_CHECK(sameGroups(settings::parseSettingsText(written(groups)).groups, groups));
    return 0;
}
