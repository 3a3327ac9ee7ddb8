// What a terminal shows after the bytes a program wrote to it, for the
// tests of what gatecam-cli leaves on one.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace clitest {

// What a terminal shows after `bytes`, line by line: a carriage return
// takes the cursor to the line's start, ESC [ K clears the rest of the line.
inline std::vector<std::string> screenLines(const std::string &bytes)
{
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string &line = lines.back();
        if (bytes.compare(i, 3, "\033[K") == 0) {
            line.resize(std::min(line.size(), column));
            i += 2;
        } else if (bytes[i] == '\r') {
            column = 0;
        } else if (bytes[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            if (column < line.size())
                line[column] = bytes[i];
            else
                line.push_back(bytes[i]);
            ++column;
        }
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

} // namespace clitest
