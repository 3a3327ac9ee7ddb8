// The path prefix of a recording's files: the output folder, "/", and the
// local time of the start as yyMMdd_hhmmsszzz, so that the recordings of a
// FLIM scan sort in the order they were taken.
#pragma once

#include <string>

namespace acquisition {

struct LocalTime {
    int year = 2000;  // full year
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;     // 0..23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

LocalTime localTimeNow();

// "yyMMdd_hhmmsszzz"
std::string timeStamp(const LocalTime &time);

// The folder is used as the operator gave it: not checked, created or
// normalised; a relative folder is relative to the working directory.
std::string baseName(const std::string &folder, const LocalTime &time);

} // namespace acquisition
