// Timing and size of what the camera produces for a set of readout and
// gating values. The frame period here is the one figure both the displays
// (frame and data rate) and the acquisition (frame time-out) depend on, so it
// is computed in this one place.
//
// Time bases: gate times count 5 ns steps; delays and the frame period count
// the readout clock's 10 ns ticks. Reading one microframe of 512 x 128
// pixels from the chip takes 512 ticks (5.12 us), and so does the optional
// reset before a frame.
#pragma once

#include <cstdint>

namespace settings {

constexpr int referenceFrequencies = 8; // intFreq: 20, 25, 33, 40, 50, 66, 80, 100 MHz
constexpr int bitDepths = 5;            // bitsPerPixel: 1, 2, 4, 8, 16 bits
constexpr uint32_t microFrameTicks = 512;
constexpr uint32_t resetTicks = 512;
constexpr uint32_t framePixels = 512 * 128;
constexpr uint32_t ticksPerMillisecond = 100000;
// A whole gate sequence (period x repetitions) never exceeds 1 ms of 5 ns steps.
constexpr int32_t maxGateSteps = 200000;

bool validReference(int intFreqIndex);

// Largest numPeriods for a reference frequency, so that the pattern never
// exceeds 14 segments of 5 ns (56 editor columns). 0 for an invalid index.
int maxPeriods(int intFreqIndex);

// Pattern segments of 5 ns in numPeriods reference periods. At 80 MHz a
// period is 2.5 segments, so an odd period count is rounded up to the next
// even one. 0 for an invalid index.
int segmentCount(int intFreqIndex, int numPeriods);

// Bits per pixel for a bitsPerPixel index (1 << index). The combo box always
// has a selection; an index outside 0 to 4 is taken as the nearest one.
uint32_t bitsPerPixel(int bitsIndex);

struct FrameTimingInput {
    int32_t microFrames = 1;       // uFrameCount
    int32_t microFrameDelay = 0;   // uFrameDelay, ticks
    int32_t frameDelay = 0;        // frameDelay, ticks
    bool resetBeforeFrame = false;
    bool rolling = false;          // the gate sequence overlaps the readout
    int32_t gateLength = 0;        // 5 ns steps
    int32_t repetitions = 1;
};

// One frame's duration in 10 ns ticks:
// uFrameCount x (uFrameDelay + 512 + gate ticks) + frameDelay (+ 512 with
// reset), the gate ticks being gateLength x repetitions / 2 without a
// rolling shutter and 0 with one.
uint64_t framePeriodTicks(const FrameTimingInput &in);

// The frame duration in whole milliseconds, rounded down; no margin.
int32_t frameTimeoutMs(const FrameTimingInput &in);

// Words of one frame as the camera sends it: the packed pixels and the
// header (the frame number, and the wait-cycle count with soft frame rate).
int32_t frameWords(int bitsIndex, bool softRate);

// Bits of one frame with its header words, and the same in MB (2^20 bytes).
uint64_t frameBits(int bitsIndex, bool softRate);
double frameMegabytes(int bitsIndex, bool softRate);

// What the camera sends in bytes per second: one frame with its header per
// frame period (the data rate the form shows, in bytes); 0 for a period of 0.
double dataBytesPerSecond(const FrameTimingInput &in, int bitsIndex, bool softRate);

} // namespace settings
