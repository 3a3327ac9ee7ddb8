// Camera frames for tests, built from known pixel values the way the camera
// packs them: pixel k in byte ⌊k·b/8⌋ of the pixel area, at bit (k·b) mod 8.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace testframes {

inline uint32_t pixelValue(uint32_t frame, uint32_t k, uint32_t bits)
{
    // Varies with row, column and frame, and reaches every value of the depth.
    const uint32_t mixed = k * 2654435761u + frame * 40503u + (k >> 9) * 977u;
    return (mixed >> 7) & ((bits >= 32 ? 0 : (1u << bits)) - 1);
}

inline std::vector<uint8_t> packPixels(const std::vector<uint32_t> &values, uint32_t bits)
{
    std::vector<uint8_t> bytes(values.size() * bits / 8, 0);
    for (size_t k = 0; k < values.size(); ++k) {
        if (bits == 16) {
            bytes[2 * k] = uint8_t(values[k]);
            bytes[2 * k + 1] = uint8_t(values[k] >> 8);
            continue;
        }
        const size_t bit = k * bits;
        bytes[bit / 8] |= uint8_t(values[k] << (bit % 8));
    }
    return bytes;
}

inline std::vector<uint32_t> framePixelValues(uint32_t frame, uint32_t bits)
{
    std::vector<uint32_t> values(65536);
    for (uint32_t k = 0; k < 65536; ++k)
        values[k] = pixelValue(frame, k, bits);
    return values;
}

inline uint32_t frameNumberOf(uint32_t frame) { return 0xFFFFFFF0u + frame; }
inline uint32_t waitCyclesOf(uint32_t frame) { return 4000000000u - 7 * frame; }

// `frames` whole frames, then `extraWords` words of a frame cut short (or
// the trailing word when it is 1), as they lie in a recording buffer.
inline std::vector<uint32_t> makeSequence(uint32_t bits, bool softRate, uint32_t frames,
                                          uint32_t extraWords)
{
    const uint32_t headerWords = softRate ? 2 : 1;
    const uint32_t frameWords = 2048 * bits + headerWords;
    std::vector<uint32_t> words(size_t(frames) * frameWords + extraWords, 0xA5A5A5A5u);
    for (uint32_t f = 0; f < frames; ++f) {
        uint32_t *frame = words.data() + size_t(f) * frameWords;
        if (softRate)
            frame[0] = waitCyclesOf(f);
        frame[headerWords - 1] = frameNumberOf(f);
        const std::vector<uint8_t> pixels = packPixels(framePixelValues(f, bits), bits);
        std::memcpy(frame + headerWords, pixels.data(), pixels.size());
    }
    return words;
}

} // namespace testframes
