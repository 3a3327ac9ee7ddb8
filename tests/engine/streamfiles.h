// The files a recording should give for the bytes the camera streamed,
// worked out from the stream itself: every whole frame's header words
// (unless stripped), then its pixels, one byte each when padded; and the
// header table of frame numbers and wait cycles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace streamfiles {

inline uint32_t wordAt(const std::string &bytes, size_t offset)
{
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i)
        w = (w << 8) | uint8_t(bytes[offset + i]);
    return w;
}

// One byte per pixel, the value in the high bits: row r's packed pixels start
// at byte 64·b·r; pixel i of the row sits in byte ⌊i·b/8⌋ at bit (i·b) mod 8.
inline std::string padded(const char *pixels, uint32_t b)
{
    std::string out;
    for (uint32_t r = 0; r < 128; ++r) {
        const uint8_t *row = reinterpret_cast<const uint8_t *>(pixels) + 64 * b * r;
        for (uint32_t i = 0; i < 512; ++i) {
            const uint32_t value = (row[i * b / 8] >> ((i * b) % 8)) & ((1u << b) - 1);
            out.push_back(char(value << (8 - b)));
        }
    }
    return out;
}

inline size_t frameBytesOf(uint32_t bits, bool softRate) { return 4 * (2048 * size_t(bits) + (softRate ? 2 : 1)); }

inline std::string expectedSequence(const std::string &streamed, uint32_t bits, bool softRate, bool strip, bool pad)
{
    const size_t headerBytes = softRate ? 8 : 4;
    const size_t frameBytes = frameBytesOf(bits, softRate);
    std::string out;
    for (size_t at = 0; at + frameBytes <= streamed.size(); at += frameBytes) {
        if (!strip)
            out.append(streamed, at, headerBytes);
        const char *pixels = streamed.data() + at + headerBytes;
        if (pad && bits <= 4)
            out += padded(pixels, bits);
        else
            out.append(pixels, frameBytes - headerBytes);
    }
    return out;
}

// Frame number, then the wait cycles with a soft frame rate.
inline std::string expectedHeaders(const std::string &streamed, uint32_t bits, bool softRate)
{
    const size_t frameBytes = frameBytesOf(bits, softRate);
    std::string out;
    for (size_t at = 0; at + frameBytes <= streamed.size(); at += frameBytes) {
        if (softRate)
            out += std::to_string(wordAt(streamed, at + 4)) + "," + std::to_string(wordAt(streamed, at)) + "\n";
        else
            out += std::to_string(wordAt(streamed, at)) + "\n";
    }
    return out;
}

} // namespace streamfiles
