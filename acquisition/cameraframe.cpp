/*
 * Derives frame length from bit depth and back, cuts a received buffer into whole frames, and sums
 * their pixels. The length alone identifies the layout, so an impossible length yields an empty
 * sequence.
 */
#include "cameraframe.h"

#include "padbytes.h"

namespace acquisition {

uint32_t frameWordsFor(uint32_t bitsPerPixel, bool softRate)
{
    // At 8 bits this is 16384 + 1 = 16385 words. Pixel words are a multiple of 16 at each depth,
    // so the length mod 16 gives the header back.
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
    // The depth check also rejects length 0 before the division. 32771 words of 16385 give 2
    // frames.
    if (bitsPerPixelOf(frameWords) != 0 && received > 0)
        frames = size_t(received / frameWords);
}

// Adds to what sum holds; it must already have framePixels entries.
void addFramePixels(const FrameSequence &frames, std::vector<uint64_t> &sum)
{
    std::vector<uint8_t> values(framePixels);
    for (size_t f = 0; f < frames.count(); ++f) {
        const CameraFrame frame = frames.frame(f);
        const uint32_t bits = frame.bitsPerPixel();
        const uint8_t *pixels = frame.pixelBytes();
        if (bits == 16) {
            // Little-endian samples, whatever this machine's order.
            for (size_t k = 0; k < framePixels; ++k)
                sum[k] += uint32_t(pixels[2 * k]) | uint32_t(pixels[2 * k + 1]) << 8;
            continue;
        }
        if (bits != 8) {
            unpackPixels(pixels, bits, values.data());
            pixels = values.data();
        }
        for (size_t k = 0; k < framePixels; ++k)
            sum[k] += pixels[k];
    }
}

} // namespace acquisition
