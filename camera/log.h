// The program's diagnostics from below the front ends: the camera link, the
// engine and the analysis write here, and whoever runs them decides where
// it goes. Until a front end sets a sink, reports go to the standard output
// stream and problems to the standard error stream, as they always have.
#pragma once

#include <functional>
#include <string>

namespace camera::log {

// Info: the camera's replies as the program reports them (the default sink
// prints them on the standard output stream, where scripts read them);
// Note: what the link is doing, for the operator; Warning and Error: what
// went wrong (those three on the standard error stream).
enum class Severity { Info, Note, Warning, Error };

using Sink = std::function<void(Severity, const std::string &)>;

// Replaces the sink (an empty one restores the standard error stream).
void setSink(Sink sink);

// One line, without its line end.
void write(Severity severity, const std::string &line);

// Each line of a text (lines ending in '\n'; a last line without one
// counts too), in order.
void writeLines(Severity severity, const std::string &text);

} // namespace camera::log
