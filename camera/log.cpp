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

} // namespace camera::log
