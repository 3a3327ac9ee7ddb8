// The frame stream of one run as the virtual FPGA used to send it: the whole
// run rendered at once, frame after frame, pixel by pixel, then the trailing
// word. The FPGA now makes each frame only when the host's reads reach it;
// its bytes must stay exactly these.
#pragma once

#include "camerafpga.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace wholerun {

inline void appendWord(std::vector<uint8_t> &to, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        to.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// `units`: the FPGA's state as readout strobe 6 found it (its frame counter at
// the run's first frame); `pixelSource` empty: the default scene. With
// `firstFrames`, only the run's first frames so many, without the trailing
// word unless that is all of them.
inline std::vector<uint8_t> render(virtualcamera::FpgaState units, const virtualcamera::CameraFpga::PixelSource &pixelSource,
                                   uint32_t firstFrames = UINT32_MAX)
{
    using virtualcamera::framePixels;
    const virtualcamera::ReadoutUnit &r = units.readout;
    const uint32_t bitDepth = r.bitDepth();
    const uint32_t headerWords = r.headerWords();
    const uint32_t runFrames = r.framesPerRun();
    const uint32_t frames = std::min(runFrames, firstFrames);
    std::vector<uint8_t> out;
    std::vector<uint32_t> counts(framePixels);
    std::vector<uint32_t> pixelWords(framePixels * bitDepth / 32);
    const uint32_t saturation = (1u << bitDepth) - 1;
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t number = units.nextFrameNumber++;
        if (pixelSource) {
            std::fill(counts.begin(), counts.end(), 0u);
            pixelSource(number, units, counts.data());
        } else {
            for (uint32_t row = 0; row < virtualcamera::frameRows; ++row)
                for (uint32_t column = 0; column < virtualcamera::frameColumns; ++column)
                    counts[row * virtualcamera::frameColumns + column] =
                        virtualcamera::CameraFpga::defaultScene(number, row, column, r.microFrames);
        }
        std::fill(pixelWords.begin(), pixelWords.end(), 0u);
        for (uint32_t k = 0; k < framePixels; ++k) {
            const uint32_t row = k / virtualcamera::frameColumns;
            if (row < r.firstRow || row > r.lastRow)
                continue;
            const uint32_t value = std::min(counts[k], saturation);
            const uint32_t bit = k * bitDepth;
            pixelWords[bit >> 5] |= value << (bit & 31);
        }
        if (headerWords == 2)
            appendWord(out, r.frameDelay);
        appendWord(out, number);
        for (uint32_t w : pixelWords)
            appendWord(out, w);
    }
    if (frames == runFrames)
        appendWord(out, frames);
    return out;
}

// The state strobe 6 found, from the state after it, as a pixel source is
// shown it: the frame counter at the run's first frame, no record of runs.
inline virtualcamera::FpgaState atStrobe(virtualcamera::FpgaState after)
{
    after.nextFrameNumber = after.runs.back().firstFrame;
    after.runs.clear();
    return after;
}

} // namespace wholerun
