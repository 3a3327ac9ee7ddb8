// What the camera link, the engine and the analysis write to the log while a
// test looks: each entry with its severity, in order. While one is alive the
// log goes to it instead of the standard streams; the sink before it comes
// back when it goes.
#pragma once

#include "log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class LogCapture {
public:
    struct Entry {
        camera::log::Severity severity;
        std::string line;
    };

    LogCapture()
    {
        camera::log::setSink([this](camera::log::Severity severity, const std::string &line) {
            std::lock_guard<std::mutex> lock(mutex);
            held.push_back({severity, line});
        });
    }
    ~LogCapture() { camera::log::setSink({}); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }

    // The lines of one severity, in order.
    std::vector<std::string> lines(camera::log::Severity severity) const
    {
        std::vector<std::string> out;
        for (const Entry &e : entries())
            if (e.severity == severity)
                out.push_back(e.line);
        return out;
    }
    // Every line, whatever its severity, in order.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const Entry &e : entries())
            out.push_back(e.line);
        return out;
    }
    // The lines of one severity as the default sink would print them: each
    // with its line end.
    std::string text(camera::log::Severity severity) const
    {
        std::string out;
        for (const std::string &line : lines(severity))
            out += line + "\n";
        return out;
    }
    bool has(camera::log::Severity severity, const std::string &line) const
    {
        const auto l = lines(severity);
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    // Whether any line of any severity holds `part`.
    bool mentions(const std::string &part) const
    {
        for (const Entry &e : entries())
            if (e.line.find(part) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        held.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<Entry> held;
};
