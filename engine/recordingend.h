// How a recording ended, from how its receive ended: the link sets that
// while the data arrives, and the recording's end is read from it, never
// pieced together afterwards.
#pragma once

#include "reports.h"
#include "usblink.h"

#include <cstdint>

namespace engine {

// `received`: the whole frames that arrived of `asked`.
inline RecordingReport::End recordingEnd(camera::ReceiveEnd end, uint64_t received, uint64_t asked)
{
    using End = RecordingReport::End;
    switch (end) {
    case camera::ReceiveEnd::SinkFull:
        return End::DiskBehind; // the ring of buffers filled: the disk fell behind
    case camera::ReceiveEnd::Stopped:
        return End::Stopped;
    case camera::ReceiveEnd::Failed:
    case camera::ReceiveEnd::Blocked:
        return received < asked ? End::LinkError : End::Complete;
    case camera::ReceiveEnd::TimedOut:
    case camera::ReceiveEnd::Complete:
        break;
    }
    return received < asked ? End::Short : End::Complete;
}

} // namespace engine
