// The folder a recording's files go into: what they take of it, whether
// they can go there, and how fast its disk takes them.
#pragma once

#include "recordingfiles.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace acquisition {

// Bytes the files of a recording of `frames` frames take at most, but for
// the OME-TIFF (omeTiffFileBytes): the sequence file as the options lay it
// out, a header line of at most 32 bytes per frame, and the settings copy (a
// few hundred bytes and the folder).
uint64_t recordingFileBytes(uint64_t frames, uint32_t frameWords, const RecordingOptions &files,
                            size_t folderLength);

// Why a recording's files cannot go into `folder`, checked before anything
// goes to the camera: it does not exist, is not a folder, cannot be written,
// or its file system has less room than `bytes` (figures in MB of 2^20
// bytes). None when it can.
std::optional<std::string> folderProblem(const std::string &folder, uint64_t bytes);

// The sustained write rate of the file system under `folder` in bytes per
// second: `bytes` written to an unnamed file there and synchronised, then
// dropped. None when it cannot be written.
std::optional<double> measureWriteRate(const std::string &folder, uint64_t bytes = uint64_t(64) << 20);

} // namespace acquisition
