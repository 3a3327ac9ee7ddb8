// A base name that no other recording has: two recordings into one folder in
// the same millisecond (two windows, a script beside the window, two steps of
// a scan) would otherwise get the same time stamp, and the second would write
// over the files of the first.
#pragma once

#include "basename.h"
#include "recordingfiles.h"

#include <string>

namespace acquisition {

struct ClaimedBaseName {
    std::string baseName;    // the path prefix of the recording's files
    std::string firstChoice; // the time-stamped name; another recording had it when they differ
    bool renamed() const { return baseName != firstChoice; }
};

// The time-stamped base name under `folder` when no file of a recording or a
// scan carries it yet, otherwise the same name with "-2", "-3", ... The files
// `options` asks for are created, empty and exclusively, before the name is
// returned, so that a recording in another process that looks for a name
// next finds it taken; the folder is locked meanwhile (flock), against one
// that looks at the same moment. A file that cannot be created for another
// reason than being there is left to the recording's own open, which
// reports it.
ClaimedBaseName claimBaseName(const std::string &folder, const LocalTime &time, const RecordingOptions &options);

// Every name a recording or a scan derives from its base name.
std::vector<std::string> baseNameFiles(const std::string &baseName);

} // namespace acquisition
