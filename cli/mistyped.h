// What the command line held that no option of its command takes, said as
// such with the option it was likely meant for.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace cli {

// "--setting is not an option of gatecam-cli record (did you mean
// --settings?)". Words that are no option are listed as the parser lists
// them, with the commands where one is expected. None when nothing was left
// over.
std::optional<std::string> unexpectedText(const CLI::App &app);

} // namespace cli
