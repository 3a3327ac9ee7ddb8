/*
 * Turns settings into a checked recording request and prepares the folder it writes to. An
 * out-of-range frame count yields a problem and no request, so callers must test the optional
 * before using it. The folder functions work separately: one only looks, the other creates
 * directories and then tests the result.
 */
#include "recordingrequest.h"

#include "acquisitionvalues.h"
#include "settingsfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace engine {

RequestCheck recordingRequest(const settings::Settings &s, const settings::GatePlacement &gate)
{
    RequestCheck check;
    // Checked while still signed: -1 cast to uint32_t would become 4294967295 frames.
    if (s.frameCount < minFramesPerRecording || s.frameCount > maxFramesPerRecording) {
        check.problem = RequestProblem::FrameCount;
        return check;
    }
    RecordingRequest r;
    r.frames = uint32_t(s.frameCount);
    r.files.writeSequence = s.writeSequence;
    r.files.stripHeader = s.stripHeader;
    r.files.padBytes = s.padBytes;
    r.files.writeHeader = s.writeHeader;
    r.files.writeSettings = s.writeSettings;
    r.files.writeOmeTiff = s.writeOmeTiff;
    r.files.acquisition = settings::acquisitionValues(s, gate);
    r.folder = s.basePath;
    // The test is whether a step is present, not its value, so step 0 still gets the scan step's
    // text.
    if (s.writeSettings)
        r.settingsText = gate.flimStep ? settings::scanStepSettingsText(s, *gate.flimStep, gate.coarseShift,
                                                                        gate.finePosition)
                                       : settings::settingsText(s);
    check.request = std::move(r);
    return check;
}

bool savesFiles(const settings::Settings &s)
{
    return s.writeSequence || s.writeHeader || s.writeSettings || s.writeOmeTiff;
}

bool RecordingRequest::savesFiles() const
{
    return files.writeSequence || files.writeHeader || files.writeSettings || files.writeOmeTiff;
}

std::string frameCountText(int frames)
{
    return "Frames to record must be " + std::to_string(minFramesPerRecording) + " to " +
           std::to_string(maxFramesPerRecording) + ", not " + std::to_string(frames) + ": nothing recorded.";
}

FolderState folderState(const RecordingRequest &request)
{
    if (!request.savesFiles())
        return FolderState::NotNeeded;
    // A name the system cannot take is not a folder to make: the
    // recording's own check names the problem.
    if (request.folder.find('\0') != std::string::npos)
        return FolderState::Ready;
    struct stat st {};
    // stat fails with ENOENT on an empty path, which would report the working folder as missing.
    const std::string path = request.folder.empty() ? std::string(".") : request.folder;
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT)
        return FolderState::Ready;
    return FolderState::Missing;
}

FolderProblem makeFolder(const std::string &folder)
{
    if (folder.empty() || folder.find('\0') != std::string::npos)
        return folder.empty() ? FolderProblem::None : FolderProblem::CannotMake;
    // Each missing parent in turn, as mkdir -p does.
    std::string::size_type at = 0;
    // For "/a/b" this makes "/a", then "/a/b"; searching from at + 1 skips the leading slash.
    // Parents already made stay when a later one fails.
    while (at != std::string::npos) {
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        if (part.empty())
            continue;
        // EEXIST also comes back for a plain file of that name, hence the S_ISDIR test below.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return FolderProblem::CannotMake;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FolderProblem::CannotMake;
    // Creating files in a directory takes both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return FolderProblem::CannotWrite;
    return FolderProblem::None;
}

} // namespace engine
