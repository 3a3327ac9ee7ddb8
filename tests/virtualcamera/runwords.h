// Words that set the virtual FPGA up for a run, and pixel sources for it,
// shared by the tests of the FPGA alone and of the camera through libusb.
// Written out by hand from the camera's word tables.
#pragma once

#include "camerafpga.h"
#include "samplesource.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace runwords {

constexpr uint8_t clockUnit = 1;
constexpr uint8_t gatingUnit = 2;
constexpr uint8_t readoutUnit = 3;

// Readout unit words: depth, soft frame rate, frame length, sequence mode,
// frame count (frames minus one) and a frame delay.
inline std::vector<uint32_t> readout(uint32_t bits, bool soft, bool sequence, uint32_t frameCount)
{
    const uint32_t d = bits - 1;
    const uint32_t frameWords = 2048 * bits + (soft ? 2 : 1);
    return {0xE0000FEF, 0x30000000 | (d << 4), 0xE0000FFD, 0xC0000000 | (d << 8),
            0xE0000FDF, soft ? 0x30000100u : 0x30000000u, 0xE0000FFB,
            soft ? 0xC0001000u : 0xC0000000u, 0x50000000 | frameWords, 0xE0000FFD,
            sequence ? 0x30000002u : 0x30000000u, 0xB0000000 | frameCount, 0x60000123};
}

// Readout unit words: rows first to last.
inline std::vector<uint32_t> window(uint32_t first, uint32_t last)
{
    return {0xE0000000 | last, 0x90000000 | first, 0xE0000FFE, 0xC0000000 | (last - first)};
}

// Readout unit words: the micro-frame count.
inline std::vector<uint32_t> microFrames(uint32_t n)
{
    return {0xE0000000 | (n >> 24), 0x40000000 | (n & 0xFFFFFF)};
}

// Clock unit: 50 MHz from the internal reference. Gating unit: an 850 ns gate
// period, once per micro-frame, the gate open in pattern columns 0 to 11.
const std::vector<uint32_t> sampleClock = {0x30000103};
const std::vector<uint32_t> sampleGating = {0x100000A8, 0x20000000, 0xE0000000, 0x90000FFF};

// Counts that differ from frame to frame and from pixel to pixel and reach
// beyond every depth (up to 2^19).
inline void hashedCounts(uint32_t frame, const virtualcamera::FpgaState &state, uint32_t *counts)
{
    for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
        counts[k] = ((k * 2654435761u) ^ (frame * 40503u + state.readout.microFrames)) >> 13;
}

// The fluorescent sample, photon statistics and all, with a seed of its own.
inline virtualcamera::CameraFpga::PixelSource sample(uint64_t seed)
{
    return virtualcamera::samplePixelSource(std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard(), seed));
}

} // namespace runwords
