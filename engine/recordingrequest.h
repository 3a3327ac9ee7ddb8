// What a recording is asked to be, built from the settings and checked in one
// place, before anything goes to the camera: the window, the command line
// and each step of a FLIM scan ask for their recordings through it.
#pragma once

#include "acquisitionvalues.h"
#include "recordingfiles.h"
#include "settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

// The frames one recording (or one step of a scan) may ask for: the
// window's frame fields and the command line's --frames hold to them.
constexpr int minFramesPerRecording = 1;
constexpr int maxFramesPerRecording = 1000000;

// How the frames wait between the camera and the disk.
struct RingPolicy {
    uint64_t fixedBytes = 0;       // 0: sized from memory and the disk's rate; else this ring, never grown
    bool waitsForWriter = false;   // a full ring waits for the writer (a source that can wait)
};

struct RecordingRequest {
    uint32_t frames = 0;
    // The files to write, with the acquisition values the OME-TIFF carries.
    acquisition::RecordingOptions files;
    // The folder the files go into ("" is the working folder).
    std::string folder;
    // The settings copy's text (the scan's steps carry their own place).
    std::string settingsText;
    RingPolicy ring;

    bool savesFiles() const;
};

// Whether settings ask for any file (the sequence, the header table, the
// settings copy or the OME-TIFF): a recording without one saves nothing.
bool savesFiles(const settings::Settings &s);

// Why settings give no recording.
enum class RequestProblem {
    None,
    FrameCount, // outside minFramesPerRecording to maxFramesPerRecording
};

struct RequestCheck {
    std::optional<RecordingRequest> request;
    RequestProblem problem = RequestProblem::None;
};

// The recording the settings ask for, with the gate placed as `gate` says
// (a scan's step; none for a recording of its own).
RequestCheck recordingRequest(const settings::Settings &s, const settings::GatePlacement &gate = {});
// "Frames to record must be 1 to 1000000, not 0: nothing recorded."
std::string frameCountText(int frames);

// Whether the folder a recording writes into is there. Nothing to write:
// it does not matter.
enum class FolderState {
    NotNeeded, // no file to write
    Ready,     // it exists (whether it can take the files is checked when the recording starts)
    Missing,   // it does not exist: it can be made
};
FolderState folderState(const RecordingRequest &request);

// Makes a missing folder and its parents. Why it cannot be used after:
enum class FolderProblem { None, CannotMake, CannotWrite };
FolderProblem makeFolder(const std::string &folder);

} // namespace engine
