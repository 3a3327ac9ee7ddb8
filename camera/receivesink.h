// Where a long receive puts the bytes it gets when they do not go to one
// buffer of the whole length: a recording streamed to disk hands them to a
// ring of buffers that a writer empties while the camera still sends.
#pragma once

#include <cstddef>
#include <utility>

namespace camera {

class ReceiveSink {
public:
    virtual ~ReceiveSink() = default;
    // Room for the next bytes of the stream: where, and how many at most.
    // No room (0 bytes) means the sink is full: the receive takes nothing
    // more, cancels what is in flight and ends, as a stop ends it.
    virtual std::pair<unsigned char *, size_t> room() = 0;
    // The next `bytes` bytes of the stream are in the room room() gave.
    virtual void filled(size_t bytes) = 0;
};

// A sink over any ring with the same two members returning {pointer, bytes}.
template <class Ring>
class RingSink : public ReceiveSink {
public:
    explicit RingSink(Ring &ring) : ring(ring) {}
    std::pair<unsigned char *, size_t> room() override
    {
        const auto r = ring.room();
        return {r.data, r.bytes};
    }
    void filled(size_t bytes) override { ring.filled(bytes); }

private:
    Ring &ring;
};

} // namespace camera
