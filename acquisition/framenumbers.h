// The frame numbers of a recording: the camera numbers its frames n, n + 1,
// ...; where a recording's numbers first fail to run on by one, and the
// words that say so.
#pragma once

#include "cameraframe.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace acquisition {

// Where a recording's numbers first fail to run on by one. `after` counts
// the recording's frames from 1; `breaks` is how many places in all.
struct FrameNumberBreak {
    size_t after = 0;
    uint32_t number = 0; // the frame number there
    uint32_t next = 0;   // the number of the frame after it
    size_t breaks = 0;
};
std::optional<FrameNumberBreak> frameNumberBreak(const FrameSequence &sequence);
// The same check over a recording that arrives in runs of frames, each
// added in order: the runs count as one sequence.
class FrameNumberWatch {
public:
    void add(const FrameSequence &run);
    std::optional<FrameNumberBreak> result() const;

private:
    size_t seen = 0; // frames added
    uint32_t last = 0;
    std::optional<FrameNumberBreak> first;
    size_t breaks = 0;
};
// "frame numbers jump after frame 1 (117, then 134678021)", "repeat" when
// the next number is the same, "go back" when it is smaller; with the count
// when there is more than one place.
std::string frameNumberBreakText(const FrameNumberBreak &b);

} // namespace acquisition
