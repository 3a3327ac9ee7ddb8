// A recording on its way to disk while the camera still sends: the frames
// land in a ring of buffers (each a run of whole frames) and a writer thread
// takes the runs in order and writes them with RecordingFiles.
//
//   FrameRing ring(frameWords, frames, initialBytes, maxBytes);
//   RecordingWriter writer(ring, files);  // starts the writer's thread
//   ... the receive fills the ring through room() and filled() ...
//   ring.finish();                        // the stream ended, however
//   writer.join();                        // every whole frame is written
//
// The receive copies each USB transfer once, into the ring. A ring that has
// no room left says so (room() gives 0 bytes) instead of overwriting or
// skipping anything: the recording ends there with every whole frame before.
#pragma once

#include "cameraframe.h"
#include "framenumbers.h"
#include "recordingfiles.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace acquisition {

class FrameRing {
public:
    // Each buffer of the ring holds this much at most (a whole number of
    // frames; one frame when a frame is larger), and a ring has at least
    // two buffers.
    static constexpr size_t chunkTarget = size_t(4) << 20;

    // A ring for a stream of `frames` frames of `frameWords` words and the
    // sequence's trailing word. `initialBytes` of buffers are allocated and
    // every page touched now; more are added while the frames arrive as
    // long as the ring stays within `maxBytes`.
    //
    // A ring that may grow keeps a few buffers beyond those in use allocated
    // and touched ahead, on a thread of its own, so that the page faults of
    // new memory do not fall on the receiving thread.
    FrameRing(uint32_t frameWords, uint64_t frames, uint64_t initialBytes, uint64_t maxBytes);
    ~FrameRing();
    FrameRing(const FrameRing &) = delete;
    FrameRing &operator=(const FrameRing &) = delete;

    // False when the first buffers could not be had.
    bool allocated() const { return ready; }
    size_t chunkBytes() const { return chunkFrames * frameBytes; }
    size_t framesPerChunk() const { return chunkFrames; }

    // ---- the receiving side (one thread) ------------------------------------
    struct Room {
        unsigned char *data = nullptr;
        size_t bytes = 0; // 0: the ring is full
    };
    // Room for the next bytes of the stream, within one buffer.
    Room room();
    void filled(size_t bytes);
    // The stream has ended, complete or not: the whole frames placed go to
    // the writer, a part of a frame is dropped, and the writer's next()
    // answers false once it has had everything.
    void finish();
    // room() found no buffer free and none could be added.
    bool overflowed() const { return full.load(); }
    // finish() has been called.
    bool finished() const;
    // Whole frames placed so far.
    uint64_t framesPlaced() const;
    // room() waits for the writer instead of reporting the ring full. Only
    // for a source that can wait (a benchmark's instant device): a camera
    // cannot, it goes on sending.
    void setWaitWhenFull(bool wait) { waitWhenFull = wait; }

    // ---- the writing side (one thread) --------------------------------------
    struct Run {
        const uint32_t *words = nullptr;
        size_t frames = 0;
    };
    // The next run of whole frames, waiting for it; false at the end.
    bool next(Run &run);
    // The last run's buffer may be filled again.
    void release();

    // Bytes of buffers allocated, now and at most.
    uint64_t allocatedBytes() const;

    // Free buffers the growing thread keeps ready while the ring may grow.
    static constexpr size_t spareBuffers = 16;

private:
    unsigned char *takeBuffer(std::unique_lock<std::mutex> &lock);
    void grow();
    // A buffer of chunkBytes() with every page written once; null when the
    // memory cannot be had.
    std::unique_ptr<unsigned char[]> touchedBuffer() const;
    void handOver(std::unique_lock<std::mutex> &lock);

    size_t frameBytes;
    uint64_t frames;
    size_t chunkFrames = 1;
    size_t maxChunks = 2;
    bool ready = false;
    bool waitWhenFull = false;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    std::deque<unsigned char *> freeBuffers;
    std::deque<Run> runs;               // filled, waiting for the writer
    unsigned char *writing = nullptr;   // the writer's current buffer
    bool ended = false;
    bool closing = false;
    std::thread grower;

    // The receiving side's own.
    unsigned char *current = nullptr;
    size_t currentBytes = 0;
    uint64_t framesHanded = 0; // frames in runs handed over
    unsigned char tail[8] = {};
    size_t tailBytes = 0;
    std::atomic<bool> full{false};
    std::atomic<uint64_t> placedFrames{0};
};

// The writer's thread: every run of the ring, in order, to the recording's
// files (appendFrames), and the frame numbers watched across runs.
class RecordingWriter {
public:
    // Called on the writer's thread before each run is written, with the
    // ring (tests hold the writer back with it, as a slow disk would).
    using BeforeRun = std::function<void(const FrameRing &)>;
    // Called on the writer's thread with each run once it is written (a
    // scan's step sums its frames so, for the gate stack).
    using AfterRun = std::function<void(const FrameSequence &)>;
    RecordingWriter(FrameRing &ring, RecordingFiles &files, uint32_t frameWords, BeforeRun beforeRun = {},
                    AfterRun afterRun = {});
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter &) = delete;
    RecordingWriter &operator=(const RecordingWriter &) = delete;

    // Waits until the writer has had every run (after FrameRing::finish).
    void join();
    uint64_t framesWritten() const { return written.load(); }
    // Where the frame numbers first fail to run on by one (after join).
    std::optional<FrameNumberBreak> frameNumberBreak() const { return numbers.result(); }

private:
    void run();

    FrameRing &ring;
    RecordingFiles &files;
    uint32_t frameWords;
    BeforeRun beforeRun;
    AfterRun afterRun;
    FrameNumberWatch numbers;
    std::atomic<uint64_t> written{0};
    std::thread thread;
};

} // namespace acquisition
