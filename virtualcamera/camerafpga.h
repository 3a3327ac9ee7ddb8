// The virtual camera's FPGA: the camera side of the command protocol
// and of the frame stream (CameraFrame).
//
// It decodes the bytes of the OUT endpoint into packets (header: target in
// bits 31-24, payload count in 23-0; words may be split across transfers
// anywhere), interprets every word into the state of its units, answers each
// query word with exactly one reply word, in order, and on readout strobe 6
// streams the frames its readout registers describe. Words it does not know
// are logged (log() and the standard error stream) and ignored.
//
// A run's frames are made as the host's IN transfers reach them, as the
// camera's sensor takes them one after the other: strobe 6 fixes what the
// run will send (the registers, the pixel source, the frame numbers) and
// commits its length, and maker threads of the FPGA's own (one per
// processor, at most the look-ahead) keep a few frames ready ahead of the
// reads. So a run is as long as its frame counter says, its first frame
// leaves at once, and memory does not grow with it.
//
// Attach it with `camera.device().setFpga(&fpga)`. No Qt, no libusb. The
// device calls it under its own lock from umockdev's worker thread; tests read
// its state from theirs, so everything here is guarded by one mutex.
#pragma once

#include "virtualdevice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace virtualcamera {

constexpr uint32_t frameColumns = 512;
constexpr uint32_t frameRows = 128;
constexpr uint32_t framePixels = frameColumns * frameRows;

// Readout unit (target 3).
struct ReadoutUnit {
    uint32_t firstRow = 0;    // opcode 9
    uint32_t lastRow = 127;   // extra operand (E-word) of opcode 9
    uint32_t flags = 0;       // opcode 3, field-masked: rolling, sequence, reset, shift, depth, soft rate
    uint32_t control = 0x7F;  // opcode 0xC, field-masked: window height, depth, soft rate, bit 16
    uint32_t microFrames = 0; // opcode 4 with its E-word (bits 31-24)
    uint32_t frameWords = 0;  // opcode 5
    uint32_t frameDelay = 0;  // opcode 6, 10 ns ticks
    uint32_t microFrameDelay = 0; // opcode 7, 10 ns ticks
    uint32_t frameCount = 0;  // opcode 0xB: frames per sequence, minus one
    uint32_t latency = 0;     // opcode 8, E-word bit 3 clear
    uint32_t pattern = 0;     // opcode 8, E-word bit 3 set (15 bits)
    std::array<uint32_t, 7> strobes{}; // how often each strobe 0 to 6 was received
    uint32_t lastStrobe = 0;

    bool rollingShutter() const { return flags & 0x001; }
    bool sequenceMode() const { return flags & 0x002; }
    bool resetBeforeFrame() const { return flags & 0x004; }
    bool shiftMode() const { return flags & 0x008; }
    uint32_t flagsBitDepth() const { return ((flags >> 4) & 0xF) + 1; }
    bool flagsSoftFrameRate() const { return flags & 0x100; }
    uint32_t windowHeight() const { return control & 0xFF; }
    uint32_t controlBitDepth() const { return ((control >> 8) & 0xF) + 1; }
    bool controlSoftFrameRate() const { return control & 0x1000; }
    bool readoutBit16() const { return control & 0x10000; }
    // What the stream uses: the depth of register 0xC, rounded up to the
    // next of 1, 2, 4, 8, 16; soft frame rate when either register has it.
    uint32_t bitDepth() const;
    bool softFrameRate() const { return flagsSoftFrameRate() || controlSoftFrameRate(); }
    uint32_t headerWords() const { return softFrameRate() ? 2 : 1; }
    uint32_t streamFrameWords() const { return headerWords() + framePixels * bitDepth() / 32; }
    uint32_t framesPerRun() const { return sequenceMode() ? frameCount + 1 : 1; }
};

// Gating unit (target 2).
struct GatingUnit {
    uint32_t control = 0;  // opcode 0, field-masked: idle levels, classic, rolling, gate bits 5-8
    uint32_t period = 0;   // opcode 1, 5 ns units minus two
    uint32_t repeats = 0;  // opcode 2
    uint32_t holdoff = 0;  // opcode 3
    // Classic mode: on time from the E-word, off time from opcodes 4, 5, 6.
    uint32_t spadoffOn = 0, spadoffOff = 0;
    uint32_t rechargeOn = 0, rechargeOff = 0;
    uint32_t gateOn = 0, gateOff = 0;
    // Pattern mode: 56 steps, bits 55-28 from the E-word (opcodes 7, 8, 9).
    uint64_t spadoffPattern = 0, rechargePattern = 0, gatePattern = 0;

    uint32_t idleLevels() const { return control & 0x7; } // bit 0 spadoff, 1 recharge, 2 gate
    bool classicMode() const { return control & 0x8; }
    bool rollingShutter() const { return control & 0x10; }
    uint32_t gateBits5to8() const { return (control >> 5) & 0xF; }
};

// Clock unit (target 1).
struct ClockUnit {
    bool programmed = false;       // an internal frequency word arrived
    uint32_t frequencyWord = 0;    // the last one
    uint32_t internalMHz = 0;      // 20, 25, 33, 40, 50, 66, 80, 100
    bool external = false;         // reference selection
    uint32_t externalKHz = 80000;  // what the frequency counter measures at the reference input (0: none)
    int32_t finePhase = 0;         // fine phase steps from the last reset
    int32_t finePhaseLimit = 255;  // the phase shifter's range is -limit to +limit
    bool limitReached = false;     // the last shift request hit the limit
    uint32_t shiftRequests = 0;
    // The clock manager's fine step, which moves the gate against the laser
    // and which the phase measurement sees. Ideal: exactly 25 ps, 50 to a
    // 1.25 ns coarse step, and a phase reading that grows with every step.
    // Realistic: the step depends on the temperature of the chip, as the
    // taps of a delay line do, and the phase measurement (a counter of the
    // clock's phase against the reference) wraps every two coarse steps.
    bool realistic = false;
    double temperatureC = 35.0;
    double fineStepNs() const { return realistic ? 1.25 / finePerCoarseAt(temperatureC) : 0.025; }
    // Fine steps to a 1.25 ns coarse step at a temperature: 51.2 at 35 °C,
    // 0.12 more for each degree warmer (48.2 at 10 °C, 53.0 at 50 °C).
    static double finePerCoarseAt(double temperatureC) { return 51.2 + 0.12 * (temperatureC - 35.0); }

    bool externalPresent() const { return externalKHz != 0; }
    bool locked() const { return programmed && (!external || externalPresent()); }
    // Bit 0 external in use, 1 external signal present, 2 phase shifter ready,
    // 3 locked, 7 programmed, 29 fine phase shift limit reached.
    uint32_t status() const;
};

// Data-capture unit (target 5): where the FPGA samples the sensor's data lines.
struct DataCaptureUnit {
    bool fallingEdge = false;
    bool calibrated = false;
    uint32_t delayTaps = 0;     // 0 to maxTaps
    uint32_t calibrations = 0;
    uint32_t resets = 0;
    static constexpr uint32_t maxTaps = 31;
    static constexpr uint32_t calibratedTaps = 12;
    // Bit 0 falling edge, bit 4 calibrated, bits 12-8 delay taps, bits 23-16
    // calibrations (modulo 256).
    uint32_t state() const;
};

// Phase-measurement unit (target 6).
struct PhaseUnit {
    uint32_t samplesRead = 0;
    // Ideal clock: a sample for fine phase position p is base + stepSize * p,
    // with a small spread that cancels over each eight consecutive samples.
    static constexpr uint32_t base = 12800;
    static constexpr int32_t stepSize = 10;
    // Realistic clock: the phase in ps, from an offset, counted at
    // countsPerPs and wrapping every two coarse steps (wrapCounts), with the
    // same spread.
    static constexpr double offsetPs = 700;
    static constexpr double countsPerPs = 0.4;
    static constexpr uint32_t wrapCounts = 1000; // 2500 ps
};

// One readout run (readout strobe 6).
struct StreamRun {
    uint32_t firstFrame = 0;
    uint32_t frames = 0;       // frames streamed: all that were asked for
    uint32_t requestedFrames = 0;
    uint32_t bitDepth = 0;
    uint32_t headerWords = 0;
    uint32_t frameWords = 0;
};

struct FpgaState {
    ReadoutUnit readout;
    GatingUnit gating;
    ClockUnit clock;
    DataCaptureUnit capture;
    PhaseUnit phase;
    uint32_t firmwareId = 0x26121503; // identification unit (target 15)
    uint32_t nextFrameNumber = 1;     // frame numbers run on across runs
    uint64_t packets = 0;             // packet headers decoded
    uint64_t words = 0;               // payload words interpreted
    uint64_t replies = 0;             // reply words sent
    uint32_t unknownWords = 0;
    uint32_t resets = 0;              // FPGA reset (vendor request 4) held
    bool resetHeld = false;
    std::vector<StreamRun> runs;
};

struct FrameGenerator;

// What the frame generator has done (CameraFpga::generation()).
struct FrameGeneration {
    uint64_t framesMade = 0;       // frames made since construction
    size_t bufferedBytes = 0;      // bytes of frames made or being made and not yet let go, now
    size_t peakBufferedBytes = 0;  // the most there ever were
};

class CameraFpga : public VirtualFpga {
public:
    // Photon counts of one frame: fills `counts` (framePixels values, row
    // after row of 512, zero on entry) for frame number `frame`. The FPGA
    // zeroes rows outside the row window and saturates at the bit depth.
    // `state` is the FPGA's state at the strobe that started the run, with
    // nextFrameNumber one past `frame` and no record of runs. The source that strobe 6 found makes
    // all of the run's frames. Frames are taken up in the order of their
    // numbers, each once, but several may be in the making at once on
    // different threads (the FPGA's makers, the thread that reads the IN
    // endpoint): the counts must depend on nothing but the frame number and
    // the state, and whatever else the source touches must be guarded. It
    // must not call back into the CameraFpga.
    using PixelSource = std::function<void(uint32_t frame, const FpgaState &state, uint32_t *counts)>;

    // The default scene: a diagonal ramp that moves one column per frame,
    // bounded by the micro-frame count (a SPAD pixel counts at most one
    // photon per micro-frame).
    static uint32_t defaultScene(uint32_t frame, uint32_t row, uint32_t column, uint32_t microFrames);

    // Frames made or being made ahead of the reads, by default.
    static constexpr uint32_t defaultLookAhead = 4;

    CameraFpga();
    ~CameraFpga() override;
    CameraFpga(const CameraFpga &) = delete;
    CameraFpga &operator=(const CameraFpga &) = delete;

    void onBulkOut(const uint8_t *data, size_t length, InBurst &inBurst) override;
    void onFpgaReset(bool held) override;

    // ---- for tests and the demo ----------------------------------------------
    FpgaState state() const;
    std::vector<std::string> log() const;
    void clearLog();

    void setPixelSource(PixelSource source); // empty: the default scene
    // Frames made or being made ahead of the reads, at most (the frame
    // being read among them); 0: no maker threads, each frame is made when
    // a read reaches it.
    void setLookAheadFrames(uint32_t frames);
    FrameGeneration generation() const;
    void setExternalFrequencyKHz(uint32_t kHz);
    void setFinePhaseLimit(int32_t limit);
    void setFirmwareId(uint32_t id);
    // The realistic clock (ClockUnit::realistic) and its temperature.
    void setRealisticClock(bool realistic);
    void setTemperature(double celsius);
    // Whether unknown words are also printed on the standard error stream.
    void setEchoLog(bool echo);

private:
    void dispatch(uint8_t unit, uint32_t word, InBurst &inBurst);
    void reply(InBurst &inBurst, uint32_t word);
    void readoutWord(uint32_t word, InBurst &inBurst);
    void gatingWord(uint32_t word);
    void clockWord(uint32_t word, InBurst &inBurst);
    void captureWord(uint32_t word, InBurst &inBurst);
    void phaseWord(uint32_t word, InBurst &inBurst);
    void identificationWord(uint32_t word, InBurst &inBurst);
    void streamRun(InBurst &inBurst);
    void note(const std::string &line);
    void unknown(uint8_t target, uint32_t word, const char *why);
    std::optional<uint32_t> takeExtension(uint8_t target);

    mutable std::mutex mutex;
    FpgaState units;
    PixelSource pixelSource;
    // Makes the frames of the runs; shared with the runs the device still
    // holds, which may outlive the FPGA.
    std::shared_ptr<FrameGenerator> generator;
    std::vector<std::string> lines;
    bool echo = true;

    // Packet decoder: bytes of a word not yet complete, the current packet.
    uint8_t partial[4] = {};
    size_t partialBytes = 0;
    uint8_t target = 0;
    uint32_t remaining = 0; // payload words still to come in this packet
    // A pending E-word per target, for the word that follows it.
    std::array<std::optional<uint32_t>, 256> extension{};
};

} // namespace virtualcamera
