// One frame as the camera streams it, and the walk over a received sequence.
//
// A frame is `frameWords` 32-bit words, least significant byte first: a
// header of `frameWords` mod 16 words (1, or 2 with soft frame rate: the
// camera's wait-cycle count first), the frame number as the last header word,
// then 65536 pixels (128 rows of 512) at 1, 2, 4, 8 or 16 bits, packed least
// significant bits first. A sequence of n frames is followed by one trailing
// word that carries no image data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace acquisition {

constexpr uint32_t frameColumns = 512;
constexpr uint32_t frameRows = 128;
constexpr uint32_t framePixels = frameColumns * frameRows;

// Words per frame for a bit depth (1, 2, 4, 8 or 16) and soft frame rate.
uint32_t frameWordsFor(uint32_t bitsPerPixel, bool softRate);

// Header words of a frame of `frameWords` words (1 or 2 for every valid length).
inline uint32_t headerWordsOf(uint32_t frameWords) { return frameWords % 16; }

// Bits per pixel of a frame of `frameWords` words, or 0 when no bit depth
// of the camera gives that length.
uint32_t bitsPerPixelOf(uint32_t frameWords);

class CameraFrame {
public:
    CameraFrame(const uint32_t *words, uint32_t frameWords)
        : words(words), length(frameWords) {}

    uint32_t headerWords() const { return headerWordsOf(length); }
    const uint32_t *header() const { return words; }
    uint32_t frameNumber() const { return words[headerWords() - 1]; }
    // The camera's wait-cycle count; only frames taken with soft frame rate have one.
    bool hasWaitCycles() const { return headerWords() >= 2; }
    uint32_t waitCycles() const { return words[0]; }

    uint32_t bitsPerPixel() const { return bitsPerPixelOf(length); }
    const uint8_t *pixelBytes() const
    {
        return reinterpret_cast<const uint8_t *>(words + headerWords());
    }
    size_t pixelByteCount() const { return size_t(framePixels) * bitsPerPixel() / 8; }

    const uint32_t *data() const { return words; }
    uint32_t frameWords() const { return length; }

private:
    const uint32_t *words;
    uint32_t length;
};

// The whole frames among the `received` words of a recording buffer. A short
// stream (the camera stopped, a transfer timed out) yields the frames that
// arrived complete; a partial last frame and the trailing word are never
// part of it. A frame length that no bit depth gives yields no frames.
class FrameSequence {
public:
    FrameSequence(const uint32_t *buffer, int64_t received, uint32_t frameWords);

    size_t count() const { return frames; }
    CameraFrame frame(size_t i) const { return CameraFrame(buffer + i * length, length); }
    uint32_t frameWords() const { return length; }
    const uint32_t *data() const { return buffer; }

private:
    const uint32_t *buffer;
    uint32_t length;
    size_t frames;
};

// Adds each frame's pixel values to `sum` (framePixels of them, row 0 first).
void addFramePixels(const FrameSequence &frames, std::vector<uint64_t> &sum);

} // namespace acquisition
