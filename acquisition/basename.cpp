/*
 * Turns the wall clock into a fixed-width local time stamp and appends it to a folder name.
 * localTimeNow fills the LocalTime that timeStamp prints, and baseName takes such a time from its
 * caller instead of reading the clock.
 */
#include "basename.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace acquisition {

LocalTime localTimeNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
    LocalTime time;
    time.year = parts.tm_year + 1900;
    time.month = parts.tm_mon + 1;
    time.day = parts.tm_mday;
    time.hour = parts.tm_hour;
    time.minute = parts.tm_min;
    time.second = parts.tm_sec;
    // For a clock set before 1970 the remainder is negative; -1 becomes 999.
    time.millisecond = int(ms < 0 ? ms + 1000 : ms);
    return time;
}

std::string timeStamp(const LocalTime &time)
{
    char text[32];
    // The double remainder keeps even a negative year at two digits: -1 gives 99.
    std::snprintf(text, sizeof text, "%02d%02d%02d_%02d%02d%02d%03d", ((time.year % 100) + 100) % 100,
                  time.month, time.day, time.hour, time.minute, time.second, time.millisecond);
    return text;
}

std::string baseName(const std::string &folder, const LocalTime &time)
{
    return folder + "/" + timeStamp(time);
}

} // namespace acquisition
