/*
 * Passes each diagnostic line to one process-wide sink, or to the standard streams while none is
 * set.
 */
#include "log.h"

#include <iostream>
#include <mutex>

namespace camera::log {

namespace {

std::mutex sinkMutex;
Sink current;

} // namespace

void setSink(Sink sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    current = std::move(sink);
}

void write(Severity severity, const std::string &line)
{
    // Copied under the lock but called after its release, so a sink may itself call write or
    // setSink without deadlocking.
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        sink = current;
    }
    if (sink) {
        sink(severity, line);
        return;
    }
    // The sink that prints: the one place below the front ends that does.
    (severity == Severity::Info ? std::cout : std::cerr) << line << std::endl;
}

void writeLines(Severity severity, const std::string &text)
{
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        write(severity, text.substr(from, end - from));
        // Steps past the '\n': "a\n\nb" gives "a", an empty line and "b".
        from = end + 1;
    }
}

} // namespace camera::log
