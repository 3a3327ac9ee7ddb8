// The program's diagnostics from below the front ends: the camera link, the
// engine and the analysis write here, and whoever runs them decides where
// it goes. Until a front end sets a sink, lines go to the standard error
// stream, as they always have.
#pragma once

#include <functional>
#include <string>

namespace camera::log {

enum class Severity { Info, Warning, Error };

using Sink = std::function<void(Severity, const std::string &)>;

// Replaces the sink (an empty one restores the standard error stream).
void setSink(Sink sink);

// One line, without its line end.
void write(Severity severity, const std::string &line);

} // namespace camera::log
