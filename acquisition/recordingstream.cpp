/*
 * Carries frames from a receiving thread to a writing thread through buffers that circulate.
 * takeBuffer() gives room() an empty buffer, filled() counts the bytes put there, handOver()
 * queues it as a run, next() lends the run to RecordingWriter::run(), and release() makes the
 * buffer free again. One mutex guards the queues and one condition variable reports changes to
 * them; current, currentBytes and framesHanded belong to the receiving side, which reads them
 * without the lock. finish() has to come before RecordingWriter::join(), or the writer waits for
 * more runs without end.
 */
#include "recordingstream.h"

#include <unistd.h>

#include <algorithm>
#include <new>

namespace acquisition {

FrameRing::FrameRing(uint32_t frameWords, uint64_t frameCount, uint64_t initialBytes, uint64_t maxBytes)
    : frameBytes(size_t(frameWords) * 4)
    , frames(frameCount)
{
    // ready stays false here, so room() offers nothing, and the divisions by the frame size below
    // are not reached.
    if (frameBytes == 0)
        return;
    // Buffers of whole frames, about chunkTarget each, and at least four of
    // them in a small ring so that the writer and the receive each have one
    // with more waiting.
    chunkFrames = std::max<size_t>(1, std::min<uint64_t>(chunkTarget / frameBytes, maxBytes / 4 / frameBytes));
    const size_t chunk = chunkBytes();
    // Rounded up: a ring as large as the recording holds all of it, though
    // its last buffer is only partly filled.
    maxChunks = size_t(std::max<uint64_t>(2, (maxBytes + chunk - 1) / chunk));
    // No more buffers than the stream can fill at once.
    const uint64_t streamChunks = (frames + chunkFrames - 1) / chunkFrames;
    // 1000 frames at 128 to a buffer give (1000 + 127) / 128 = 8 buffers; a stream of no frames
    // still gets one.
    maxChunks = size_t(std::min<uint64_t>(maxChunks, std::max<uint64_t>(streamChunks, 1)));
    const size_t initial =
        std::min(maxChunks, size_t(std::max<uint64_t>(1, (initialBytes + chunk - 1) / chunk)));
    for (size_t i = 0; i < initial; ++i) {
        // Every page written now: no page fault while the frames arrive.
        std::unique_ptr<unsigned char[]> buffer = touchedBuffer();
        if (!buffer)
            return;
        freeBuffers.push_back(buffer.get());
        buffers.push_back(std::move(buffer));
    }
    ready = true;
    if (maxChunks > initial)
        grower = std::thread([this] { grow(); });
}

FrameRing::~FrameRing()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    changed.notify_all();
    if (grower.joinable())
        grower.join();
}

std::unique_ptr<unsigned char[]> FrameRing::touchedBuffer() const
{
    const size_t chunk = chunkBytes();
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[chunk]);
    if (!buffer)
        return buffer;
    // sysconf() answers -1 when it fails; the step is then 1 byte, which still reaches every page.
    const size_t page = size_t(std::max(::sysconf(_SC_PAGESIZE), 1L));
    for (size_t k = 0; k < chunk; k += page)
        buffer[k] = 0;
    return buffer;
}

void FrameRing::grow()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] {
            return closing || ended || (freeBuffers.size() < spareBuffers && buffers.size() < maxChunks);
        });
        if (closing || ended)
            return;
        // Allocating and touching take long, so the lock is let go meanwhile; takeBuffer() may add
        // a buffer in that time, hence the second look at maxChunks.
        lock.unlock();
        std::unique_ptr<unsigned char[]> buffer = touchedBuffer();
        lock.lock();
        if (!buffer)
            return; // the receiving side tries once more when it needs one
        if (buffers.size() >= maxChunks)
            return;
        freeBuffers.push_back(buffer.get());
        buffers.push_back(std::move(buffer));
    }
}

uint64_t FrameRing::allocatedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return uint64_t(buffers.size()) * chunkBytes();
}

uint64_t FrameRing::framesPlaced() const { return placedFrames.load(); }

// Called with the mutex held. A free buffer comes first, then a new one allocated on the spot,
// then either null or a wait for a change, after which the search starts over.
unsigned char *FrameRing::takeBuffer(std::unique_lock<std::mutex> &lock)
{
    for (;;) {
        if (!freeBuffers.empty()) {
            unsigned char *b = freeBuffers.front();
            freeBuffers.pop_front();
            // The growing thread tops the free buffers up.
            if (freeBuffers.size() < spareBuffers)
                changed.notify_all();
            return b;
        }
        if (buffers.size() < maxChunks) {
            std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[chunkBytes()]);
            if (buffer) {
                buffers.push_back(std::move(buffer));
                return buffers.back().get();
            }
        }
        if (!waitWhenFull || ended)
            return nullptr;
        changed.wait(lock);
    }
}

FrameRing::Room FrameRing::room()
{
    // full is not cleared again: a buffer freed later must not let the stream go on after lost
    // bytes.
    if (!ready || full.load())
        return {};
    const uint64_t frameData = frames * frameBytes;
    const uint64_t placed = framesHanded * frameBytes + currentBytes;
    if (placed >= frameData) {
        // The sequence's trailing word, and nothing the camera would send after it.
        return {tail + tailBytes, sizeof tail - tailBytes};
    }
    if (!current) {
        std::unique_lock<std::mutex> lock(mutex);
        current = takeBuffer(lock);
        if (!current) {
            full.store(true);
            return {};
        }
        currentBytes = 0;
    }
    const uint64_t left = frameData - placed;
    return {current + currentBytes, size_t(std::min<uint64_t>(chunkBytes() - currentBytes, left))};
}

void FrameRing::filled(size_t bytes)
{
    if (!current) {
        tailBytes += bytes;
        return;
    }
    // bytes must not exceed what room() gave, since a full buffer is recognised by equality below.
    currentBytes += bytes;
    const uint64_t placed = framesHanded * frameBytes + currentBytes;
    placedFrames.store(placed / frameBytes);
    if (currentBytes == chunkBytes() || placed == frames * frameBytes) {
        std::unique_lock<std::mutex> lock(mutex);
        handOver(lock);
    }
}

void FrameRing::handOver(std::unique_lock<std::mutex> &)
{
    // Rounds down to whole frames: 2.5 frames at the end of the stream pass on 2, and half a frame
    // alone returns its buffer to the free ones.
    const size_t whole = currentBytes / frameBytes;
    if (whole > 0)
        runs.push_back({reinterpret_cast<const uint32_t *>(current), whole});
    else
        freeBuffers.push_back(current);
    framesHanded += whole;
    current = nullptr;
    currentBytes = 0;
    changed.notify_all();
}

void FrameRing::finish()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (current)
        handOver(lock);
    // Set under the same lock as the last hand-over, so next() cannot see the end before the last
    // run.
    ended = true;
    changed.notify_all();
}

bool FrameRing::next(Run &run)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !runs.empty() || ended; });
    if (runs.empty())
        return false;
    run = runs.front();
    runs.pop_front();
    // A single buffer is remembered, so release() must follow before the next call, or this one is
    // lost to the ring.
    writing = reinterpret_cast<unsigned char *>(const_cast<uint32_t *>(run.words));
    return true;
}

void FrameRing::release()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (writing)
        freeBuffers.push_back(writing);
    writing = nullptr;
    changed.notify_all();
}

bool FrameRing::finished() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return ended;
}

RecordingWriter::RecordingWriter(FrameRing &ring, RecordingFiles &files, uint32_t frameWords, BeforeRun beforeRun,
                                 AfterRun afterRun)
    : ring(ring)
    , files(files)
    , frameWords(frameWords)
    , beforeRun(std::move(beforeRun))
    , afterRun(std::move(afterRun))
    , thread([this] { run(); })
{
}

RecordingWriter::~RecordingWriter()
{
    if (thread.joinable()) {
        // finish() touches the receiving side's own state, so the receive must be over by now;
        // runs still queued are written before the join returns.
        ring.finish();
        thread.join();
    }
}

void RecordingWriter::join()
{
    if (thread.joinable())
        thread.join();
}

void RecordingWriter::run()
{
    FrameRing::Run piece;
    while (ring.next(piece)) {
        if (beforeRun)
            beforeRun(ring);
        const FrameSequence frames(piece.words, int64_t(piece.frames) * frameWords, frameWords);
        numbers.add(frames);
        files.appendFrames(frames);
        if (afterRun)
            afterRun(frames);
        written.fetch_add(frames.count());
        // Last, because piece.words lies in the buffer that may now be refilled.
        ring.release();
    }
}

} // namespace acquisition
