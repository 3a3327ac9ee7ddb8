// The program's files read back by readers it did not write: Debian's
// tifffile and Python's json through readback.py, tools/read_sequence.py,
// and libtiff's tiffinfo. Debian's packages are those of /usr/bin/python3,
// whatever python3 comes first on the PATH.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace readback {

using Fact = std::vector<std::string>;

struct Request {
    std::string kind; // "tiff", "sequence" or "manifest"
    std::string input;
    std::string out; // path prefix of what is read back
};

// Runs readback.py on every request at once (one interpreter start for
// them all). True when the interpreter ran to its end.
inline bool run(const std::vector<Request> &requests, const std::string &listFile)
{
    {
        std::ofstream list(listFile);
        for (const Request &r : requests)
            list << r.kind << '\t' << r.input << '\t' << r.out << '\n';
    }
    // Without the libraries a device test preloads (umockdev, the sanitizer's
    // runtime): they are this process's business, not the readers'.
    const std::string command = "env -u LD_PRELOAD /usr/bin/python3 '" GATECAM_TEST_SOURCE_DIR
                                "/readback.py' '" GATECAM_TOOLS_DIR "' '" + listFile + "'";
    return std::system(command.c_str()) == 0;
}

// The facts read from one input, one per line.
inline std::vector<Fact> facts(const std::string &out)
{
    std::vector<Fact> all;
    std::ifstream in(out + ".txt");
    for (std::string line; std::getline(in, line);) {
        Fact fact;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            fact.push_back(field);
        all.push_back(fact);
    }
    return all;
}

// The facts whose first field is `name`, without it.
inline std::vector<Fact> named(const std::vector<Fact> &all, const std::string &name)
{
    std::vector<Fact> found;
    for (const Fact &f : all)
        if (!f.empty() && f[0] == name)
            found.emplace_back(f.begin() + 1, f.end());
    return found;
}

// The one value of a fact `name key value` (or `name value` with an empty key).
inline std::string value(const std::vector<Fact> &all, const std::string &name, const std::string &key = "")
{
    for (const Fact &f : named(all, name)) {
        if (key.empty() && f.size() == 1)
            return f[0];
        if (f.size() == 2 && f[0] == key)
            return f[1];
    }
    return "<none>";
}

inline std::vector<uint8_t> pixels(const std::string &out)
{
    std::ifstream in(out + ".pixels", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Command {
    int status = -1;
    std::string output; // standard output
    std::string errors; // standard error
};

// tiffinfo on a file, its two streams apart.
inline Command tiffinfo(const std::string &path, const std::string &scratch)
{
    Command c;
    const std::string command =
        "env -u LD_PRELOAD tiffinfo '" + path + "' >'" + scratch + ".out' 2>'" + scratch + ".err'";
    c.status = std::system(command.c_str());
    const auto read = [](const std::string &name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    c.output = read(scratch + ".out");
    c.errors = read(scratch + ".err");
    return c;
}

inline size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace readback
