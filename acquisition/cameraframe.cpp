#include "cameraframe.h"

namespace acq {

uint32_t frameWordsFor(uint32_t bitsPerPixel, bool softRate)
{
    return framePixels * bitsPerPixel / 32 + (softRate ? 2 : 1);
}

uint32_t bitsPerPixelOf(uint32_t frameWords)
{
    const uint32_t header = headerWordsOf(frameWords);
    if (header < 1 || header > 2 || frameWords < header)
        return 0;
    const uint32_t pixelWords = frameWords - header;
    for (uint32_t bits = 1; bits <= 16; bits *= 2)
        if (pixelWords == framePixels * bits / 32)
            return bits;
    return 0;
}

FrameSequence::FrameSequence(const uint32_t *buffer, int64_t received, uint32_t frameWords)
    : buffer(buffer), length(frameWords), frames(0)
{
    if (bitsPerPixelOf(frameWords) != 0 && received > 0)
        frames = size_t(received / frameWords);
}

} // namespace acq
