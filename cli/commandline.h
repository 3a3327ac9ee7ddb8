// gatecam-cli's command line: the commands, their options and --help, read
// with CLI11, and the command that runs.
#pragma once

namespace cli {

// Reads the command line and runs its command; returns the exit code.
// A QCoreApplication must exist.
int runCommandLine(int argc, char **argv);

} // namespace cli
