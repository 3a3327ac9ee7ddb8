#include "camerafpga.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <thread>

namespace virtualcamera {

namespace {

constexpr uint8_t clockTarget = 1;
constexpr uint8_t gatingTarget = 2;
constexpr uint8_t readoutTarget = 3;
constexpr uint8_t captureTarget = 5;
constexpr uint8_t phaseTarget = 6;
constexpr uint8_t identificationTarget = 15;

constexpr uint32_t opcode(uint32_t word)
{
    return word >> 28;
}

constexpr uint32_t operand(uint32_t word)
{
    return word & 0x0FFFFFFF;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void putWord(uint8_t *to, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        to[i] = static_cast<uint8_t>(word >> (8 * i));
}

// The fields of the three field-masked registers, by field index: the E-word
// before a write has a 0 in bit i for each field i that the write changes.
constexpr uint32_t readoutFlagsFields[] = {0x001, 0x002, 0x004, 0x008, 0x0F0, 0x100};
constexpr uint32_t readoutControlFields[] = {0x000FF, 0x00F00, 0x01000, 0x10000};
constexpr uint32_t gatingControlFields[] = {0x001, 0x002, 0x004, 0x008, 0x010, 0x1E0};

template <size_t N>
uint32_t writeFields(uint32_t reg, const uint32_t (&fields)[N], uint32_t mask, uint32_t value)
{
    uint32_t written = 0;
    for (size_t i = 0; i < N; ++i)
        if (!(mask & (1u << i)))
            written |= fields[i];
    return (reg & ~written) | (value & written);
}

// Clock manager words for the internal reference and what they give.
struct FrequencySetting {
    uint32_t word;
    uint32_t mhz;
};
constexpr FrequencySetting frequencySettings[] = {
    {0x30020109, 20}, {0x30050107, 25}, {0x30060105, 33}, {0x30030104, 40},
    {0x30000103, 50}, {0x30070102, 66}, {0x30040304, 80}, {0x30010101, 100}};

// Spread of eight consecutive phase samples around their mean.
constexpr int32_t phaseSpread[8] = {-3, 1, -2, 2, 0, 3, -1, 0};

} // namespace

// ---- unit state ---------------------------------------------------------------

uint32_t ReadoutUnit::bitDepth() const
{
    uint32_t d = 1;
    while (d < controlBitDepth())
        d *= 2;
    return d;
}

uint32_t ClockUnit::status() const
{
    uint32_t s = 0;
    if (external)
        s |= 1u << 0;
    if (externalPresent())
        s |= 1u << 1;
    if (programmed)
        s |= 1u << 2; // the phase shifter runs once the clock manager is programmed
    if (locked())
        s |= 1u << 3;
    if (programmed)
        s |= 1u << 7;
    if (limitReached)
        s |= 1u << 29;
    return s;
}

uint32_t DataCaptureUnit::state() const
{
    return (fallingEdge ? 1u : 0u) | (calibrated ? 0x10u : 0u) | ((delayTaps & 0x1F) << 8) |
           ((calibrations & 0xFF) << 16);
}

uint32_t CameraFpga::defaultScene(uint32_t frame, uint32_t row, uint32_t column, uint32_t microFrames)
{
    const uint64_t span = uint64_t(microFrames) + 1;
    return static_cast<uint32_t>((uint64_t(column) + 2 * uint64_t(row) + frame) % span);
}

// ---- the frames of a run ----------------------------------------------------------

// Everything the frames of one run depend on, fixed at its strobe 6.
struct RunPlan {
    FpgaState state; // as the strobe found it
    CameraFpga::PixelSource source;
    uint32_t firstNumber = 0;
    uint32_t frames = 0;
    uint32_t bitDepth = 8;
    uint32_t headerWords = 1;
    size_t frameBytes = 0;
};

namespace {

// Counts of the default scene, row after row: (column + 2 row + frame)
// modulo the micro-frames plus one.
void defaultCounts(uint32_t frame, uint32_t microFrames, uint32_t *counts)
{
    const uint64_t span = uint64_t(microFrames) + 1;
    for (uint32_t row = 0; row < frameRows; ++row) {
        uint64_t value = (2 * uint64_t(row) + frame) % span;
        uint32_t *line = counts + size_t(row) * frameColumns;
        for (uint32_t column = 0; column < frameColumns; ++column) {
            line[column] = static_cast<uint32_t>(value);
            if (++value == span)
                value = 0;
        }
    }
}

template <uint32_t bits>
void packLine(const uint32_t *counts, uint8_t *out)
{
    constexpr uint32_t saturation = (1u << bits) - 1;
    constexpr uint32_t perByte = 8 / bits;
    const auto value = [](uint32_t count) { return count < saturation ? count : saturation; };
    if constexpr (bits == 16) {
        for (uint32_t x = 0; x < frameColumns; ++x) {
            const uint32_t v = value(counts[x]);
            out[2 * x] = static_cast<uint8_t>(v);
            out[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        }
    } else if constexpr (bits == 8) {
        for (uint32_t x = 0; x < frameColumns; ++x)
            out[x] = static_cast<uint8_t>(value(counts[x]));
    } else {
        for (uint32_t j = 0; j < frameColumns / perByte; ++j) {
            uint32_t byte = 0;
            for (uint32_t m = 0; m < perByte; ++m)
                byte |= value(counts[j * perByte + m]) << (m * bits);
            out[j] = static_cast<uint8_t>(byte);
        }
    }
}

// The pixel area of a frame: pixel k (row after row) at bit k * bits of the
// little-endian words, that is bit (k * bits) % 8 of byte (k * bits) / 8,
// saturated at the depth; rows outside the window are not read out.
void packPixels(const uint32_t *counts, uint32_t bits, uint32_t firstRow, uint32_t lastRow, uint8_t *out)
{
    const size_t lineBytes = size_t(frameColumns) * bits / 8;
    for (uint32_t row = 0; row < frameRows; ++row) {
        uint8_t *line = out + row * lineBytes;
        const uint32_t *c = counts + size_t(row) * frameColumns;
        if (row < firstRow || row > lastRow) {
            std::memset(line, 0, lineBytes);
            continue;
        }
        switch (bits) {
        case 1:
            packLine<1>(c, line);
            break;
        case 2:
            packLine<2>(c, line);
            break;
        case 4:
            packLine<4>(c, line);
            break;
        case 8:
            packLine<8>(c, line);
            break;
        default:
            packLine<16>(c, line);
            break;
        }
    }
}

} // namespace

// One run as the generator and the device's IN endpoint share it.
struct RunFrames {
    uint64_t id = 0; // tells runs apart, whatever their addresses
    RunPlan plan;
    struct Slot {
        std::vector<uint8_t> bytes;
        bool made = false;
    };
    uint32_t started = 0;   // frames taken up by a maker, in order
    uint32_t first = 0;     // the frame of slots.front()
    std::deque<Slot> slots; // frames first to started - 1, made or being made
    bool released = false;  // nothing more of it will be read
};

// Makes the frames of the runs: maker threads of its own take up the next
// frame of the earliest run while fewer than lookAhead frames are made or
// being made and not yet read, and a read that finds its frame not taken up
// makes it itself (so a run is read whole even with no thread at all).
// Frames are taken up in the order of their numbers; several may be in the
// making at once, one per maker.
struct FrameGenerator {
    // What one maker needs besides the frame: photon counts, and the state
    // the pixel source is shown (a copy per run, with its own frame counter).
    struct Maker {
        std::vector<uint32_t> counts = std::vector<uint32_t>(framePixels);
        FpgaState state;
        uint64_t stateOfRun = 0;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<RunFrames>> runs; // not released, in the order of their strobes
    uint32_t lookAhead = CameraFpga::defaultLookAhead;
    bool stopping = false;
    uint64_t lastRunId = 0;
    size_t outstanding = 0; // frames taken up and not yet let go, all runs
    FrameGeneration counts;
    std::vector<std::unique_ptr<Maker>> makers; // idle
    std::vector<std::vector<uint8_t>> spare;    // frame buffers to use again
    std::vector<std::thread> threads;

    ~FrameGenerator() { stop(); }

    // Called by the FPGA as it goes: no frame is made ahead any more; the
    // runs the device still holds are made by their reads.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread &thread : threads)
            thread.join();
        threads.clear();
    }

    void add(const std::shared_ptr<RunFrames> &run)
    {
        std::lock_guard<std::mutex> lock(mutex);
        run->id = ++lastRunId;
        runs.push_back(run);
        if (threads.empty() && lookAhead > 0 && !stopping) {
            // One maker per processor, as many as frames may be ahead.
            const uint32_t processors = std::max(1u, std::thread::hardware_concurrency());
            for (uint32_t i = 0; i < std::min(processors, lookAhead); ++i)
                threads.emplace_back([this] { makeAhead(); });
        }
        changed.notify_all();
    }

    void release(RunFrames &run)
    {
        std::lock_guard<std::mutex> lock(mutex);
        run.released = true;
        // Frames still in the making are dropped by their makers.
        while (!run.slots.empty()) {
            if (run.slots.front().made)
                letGo(run.slots.front().bytes, run.plan.frameBytes);
            run.slots.pop_front();
        }
        runs.erase(std::remove_if(runs.begin(), runs.end(),
                                  [&](const std::shared_ptr<RunFrames> &r) { return r.get() == &run; }),
                   runs.end());
        changed.notify_all();
    }

    // A frame's buffer leaves the generator's count (made and not read).
    void letGo(std::vector<uint8_t> &bytes, size_t frameBytes)
    {
        counts.bufferedBytes -= frameBytes;
        --outstanding;
        keepSpare(bytes);
    }

    void keepSpare(std::vector<uint8_t> &bytes)
    {
        if (spare.size() < size_t(lookAhead) + 2)
            spare.push_back(std::move(bytes));
    }

    // Takes up the run's next frame and makes it; the lock is held on entry
    // and on return.
    void makeNext(std::unique_lock<std::mutex> &lock, const std::shared_ptr<RunFrames> &run)
    {
        const uint32_t index = run->started++;
        run->slots.emplace_back();
        ++outstanding;
        counts.bufferedBytes += run->plan.frameBytes;
        counts.peakBufferedBytes = std::max(counts.peakBufferedBytes, counts.bufferedBytes);
        std::unique_ptr<Maker> maker;
        if (makers.empty()) {
            maker = std::make_unique<Maker>();
        } else {
            maker = std::move(makers.back());
            makers.pop_back();
        }
        std::vector<uint8_t> frame;
        if (!spare.empty()) {
            frame = std::move(spare.back());
            spare.pop_back();
        }
        lock.unlock();
        frame.resize(run->plan.frameBytes);
        makeFrame(*run, index, *maker, frame.data());
        lock.lock();
        makers.push_back(std::move(maker));
        ++counts.framesMade;
        if (!run->released) {
            RunFrames::Slot &slot = run->slots[index - run->first];
            slot.bytes = std::move(frame);
            slot.made = true;
        } else {
            // Counted when taken up; release() let the others go.
            counts.bufferedBytes -= run->plan.frameBytes;
            --outstanding;
            keepSpare(frame);
        }
        changed.notify_all();
    }

    // The bytes of frame `index` of a run; only the plan is shared, and it
    // does not change.
    static void makeFrame(const RunFrames &run, uint32_t index, Maker &maker, uint8_t *out)
    {
        const RunPlan &plan = run.plan;
        const uint32_t number = plan.firstNumber + index;
        if (maker.stateOfRun != run.id) {
            maker.state = plan.state;
            maker.stateOfRun = run.id;
        }
        if (plan.source) {
            std::fill(maker.counts.begin(), maker.counts.end(), 0u);
            // The source sees the state as the strobe left it, with the frame
            // counter one past this frame.
            maker.state.nextFrameNumber = number + 1;
            plan.source(number, maker.state, maker.counts.data());
        } else {
            defaultCounts(number, plan.state.readout.microFrames, maker.counts.data());
        }
        // With soft frame rate the camera reports how long it waited for the
        // frame period: the programmed frame delay, in 10 ns ticks.
        if (plan.headerWords == 2) {
            putWord(out, plan.state.readout.frameDelay);
            out += 4;
        }
        putWord(out, number);
        out += 4;
        packPixels(maker.counts.data(), plan.bitDepth, plan.state.readout.firstRow, plan.state.readout.lastRow,
                   out);
    }

    // The frame at `index` of a run, made when needed; valid until the next
    // call for the same run. Frames before it are let go; frames nobody
    // reads are never made.
    const uint8_t *frameAt(const std::shared_ptr<RunFrames> &run, uint32_t index)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            RunFrames &r = *run;
            bool letGoAny = false;
            while (!r.slots.empty() && r.first < index && r.slots.front().made) {
                letGo(r.slots.front().bytes, r.plan.frameBytes);
                r.slots.pop_front();
                ++r.first;
                letGoAny = true;
            }
            if (letGoAny)
                changed.notify_all(); // room for the makers
            if (r.slots.empty() && r.started < index)
                r.first = r.started = index; // stepped over whole: never made
            if (r.first < index) {
                changed.wait(lock); // an earlier frame is still in the making
            } else if (index < r.started) {
                const RunFrames::Slot &slot = r.slots[index - r.first];
                if (slot.made)
                    return slot.bytes.data();
                changed.wait(lock);
            } else {
                makeNext(lock, run);
            }
        }
    }

    // A maker thread: the next frame of the earliest run that has frames to
    // make, while fewer than lookAhead are waiting to be read.
    void makeAhead()
    {
        // Making frames is work for whatever processor time is left: the
        // threads of the USB link, which wake for each transfer, go first
        // (its share of the processor is unchanged).
        sched_param batch{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            std::shared_ptr<RunFrames> next;
            if (outstanding < lookAhead)
                for (const std::shared_ptr<RunFrames> &run : runs)
                    if (run->started < run->plan.frames) {
                        // Until the run's first frame is read, its first two
                        // alone: the host's first frame needs both (the packet
                        // that ends a frame holds the start of the next), and
                        // more would take the processor from its transfers.
                        if (run->first == 0 && run->started >= 2)
                            break;
                        next = run;
                        break;
                    }
            if (next)
                makeNext(lock, next);
            else
                changed.wait(lock);
        }
    }
};

namespace {

// The frames of a run as the device reads them.
class RunSource : public InSource {
public:
    RunSource(std::shared_ptr<FrameGenerator> generator, std::shared_ptr<RunFrames> run)
        : generator(std::move(generator)), run(std::move(run))
    {
    }
    ~RunSource() override { generator->release(*run); }

    size_t size() const override { return size_t(run->plan.frames) * run->plan.frameBytes; }

    void read(size_t offset, uint8_t *to, size_t length) override
    {
        const size_t frameBytes = run->plan.frameBytes;
        while (length > 0) {
            const uint32_t index = static_cast<uint32_t>(offset / frameBytes);
            const size_t within = offset % frameBytes;
            const size_t n = std::min(length, frameBytes - within);
            // Only this reader lets frames go, so the frame stays while it is copied.
            const uint8_t *frame = generator->frameAt(run, index);
            std::memcpy(to, frame + within, n);
            to += n;
            offset += n;
            length -= n;
        }
    }

private:
    std::shared_ptr<FrameGenerator> generator;
    std::shared_ptr<RunFrames> run;
};

} // namespace

// ---- construction and test access ---------------------------------------------

CameraFpga::CameraFpga() : generator(std::make_shared<FrameGenerator>()) {}

CameraFpga::~CameraFpga()
{
    generator->stop();
}

FpgaState CameraFpga::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return units;
}

void CameraFpga::setLookAheadFrames(uint32_t frames)
{
    std::lock_guard<std::mutex> lock(generator->mutex);
    generator->lookAhead = frames;
    generator->changed.notify_all();
}

FrameGeneration CameraFpga::generation() const
{
    std::lock_guard<std::mutex> lock(generator->mutex);
    return generator->counts;
}

std::vector<std::string> CameraFpga::log() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

void CameraFpga::clearLog()
{
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
}

void CameraFpga::setPixelSource(PixelSource source)
{
    std::lock_guard<std::mutex> lock(mutex);
    pixelSource = std::move(source);
}

void CameraFpga::setExternalFrequencyKHz(uint32_t kHz)
{
    std::lock_guard<std::mutex> lock(mutex);
    units.clock.externalKHz = kHz;
}

void CameraFpga::setFinePhaseLimit(int32_t limit)
{
    std::lock_guard<std::mutex> lock(mutex);
    units.clock.finePhaseLimit = std::max<int32_t>(limit, 0);
}

void CameraFpga::setRealisticClock(bool realistic)
{
    std::lock_guard<std::mutex> lock(mutex);
    units.clock.realistic = realistic;
}

void CameraFpga::setTemperature(double celsius)
{
    std::lock_guard<std::mutex> lock(mutex);
    units.clock.temperatureC = celsius;
}

void CameraFpga::setFirmwareId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    units.firmwareId = id;
}

void CameraFpga::setEchoLog(bool echo_)
{
    std::lock_guard<std::mutex> lock(mutex);
    echo = echo_;
}

void CameraFpga::note(const std::string &line)
{
    lines.push_back(line);
    if (echo)
        std::cerr << "virtual camera FPGA: " << line << std::endl;
}

void CameraFpga::unknown(uint8_t unit, uint32_t word, const char *why)
{
    ++units.unknownWords;
    note("target " + std::to_string(unit) + ": word " + hex(word) + " ignored (" + why + ")");
}

std::optional<uint32_t> CameraFpga::takeExtension(uint8_t unit)
{
    std::optional<uint32_t> value = extension[unit];
    extension[unit].reset();
    return value;
}

// ---- the OUT stream -----------------------------------------------------------

void CameraFpga::onBulkOut(const uint8_t *data, size_t length, InBurst &inBurst)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (units.resetHeld) {
        note("OUT data of " + std::to_string(length) + " bytes ignored while the FPGA is held in reset");
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        partial[partialBytes++] = data[i];
        if (partialBytes < 4)
            continue;
        partialBytes = 0;
        const uint32_t word = uint32_t(partial[0]) | uint32_t(partial[1]) << 8 | uint32_t(partial[2]) << 16 |
                              uint32_t(partial[3]) << 24;
        if (remaining == 0) {
            target = static_cast<uint8_t>(word >> 24);
            remaining = word & 0xFFFFFF;
            ++units.packets;
            continue;
        }
        --remaining;
        ++units.words;
        dispatch(target, word, inBurst);
    }
}

void CameraFpga::onFpgaReset(bool held)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (held && !units.resetHeld) {
        ++units.resets;
        // A reset loses a half-received packet; the registers keep their values.
        partialBytes = 0;
        remaining = 0;
        for (auto &pending : extension)
            pending.reset();
    }
    units.resetHeld = held;
}

void CameraFpga::dispatch(uint8_t unit, uint32_t word, InBurst &inBurst)
{
    const bool extensible = unit == readoutTarget || unit == gatingTarget;
    if (extensible && opcode(word) == 0xE) {
        if (extension[unit])
            note("target " + std::to_string(unit) + ": E-word " + hex(0xE0000000 | *extension[unit]) +
                 " replaced before use");
        extension[unit] = operand(word);
        return;
    }
    switch (unit) {
    case clockTarget:
        clockWord(word, inBurst);
        break;
    case gatingTarget:
        gatingWord(word);
        break;
    case readoutTarget:
        readoutWord(word, inBurst);
        break;
    case captureTarget:
        captureWord(word, inBurst);
        break;
    case phaseTarget:
        phaseWord(word, inBurst);
        break;
    case identificationTarget:
        identificationWord(word, inBurst);
        break;
    default:
        unknown(unit, word, "no such unit");
        break;
    }
    if (extensible && extension[unit]) {
        note("target " + std::to_string(unit) + ": E-word " + hex(0xE0000000 | *extension[unit]) +
             " not used by " + hex(word));
        extension[unit].reset();
    }
}

void CameraFpga::reply(InBurst &inBurst, uint32_t word)
{
    inBurst.appendWord(word);
    ++units.replies;
}

// ---- readout unit ---------------------------------------------------------------

void CameraFpga::readoutWord(uint32_t word, InBurst &inBurst)
{
    ReadoutUnit &r = units.readout;
    const uint32_t value = operand(word);
    switch (opcode(word)) {
    case 0x0:
        if (value < 3 || value > 6) {
            unknown(readoutTarget, word, "no such strobe");
            return;
        }
        ++r.strobes[value];
        r.lastStrobe = value;
        // Strobe 6 starts the readout: the host reads image data next.
        if (value == 6)
            streamRun(inBurst);
        return;
    case 0x3: {
        const auto mask = takeExtension(readoutTarget);
        if (!mask)
            return unknown(readoutTarget, word, "field-masked register without its E-word");
        r.flags = writeFields(r.flags, readoutFlagsFields, *mask, value);
        return;
    }
    case 0x4: {
        const auto high = takeExtension(readoutTarget);
        if (!high)
            return unknown(readoutTarget, word, "micro-frame count without its E-word");
        r.microFrames = (*high << 24) | (value & 0xFFFFFF);
        return;
    }
    case 0x5:
        r.frameWords = value & 0xFFFFFF;
        return;
    case 0x6:
        r.frameDelay = value & 0xFFFFFF;
        return;
    case 0x7:
        r.microFrameDelay = value & 0xFFFFFF;
        return;
    case 0x8: {
        const auto extra = takeExtension(readoutTarget);
        if (!extra)
            return unknown(readoutTarget, word, "latency or pattern without its E-word");
        // Bit 3 of the E-word selects the readout pattern; else it carries the latency.
        if (*extra & 0x8)
            r.pattern = ((*extra & 0x7) << 12) | (value & 0xFFF);
        else
            r.latency = (*extra >> 4) & 0xFF;
        return;
    }
    case 0x9: {
        const auto last = takeExtension(readoutTarget);
        if (!last)
            return unknown(readoutTarget, word, "row window without its E-word");
        r.firstRow = value & 0xFFF;
        r.lastRow = *last & 0xFFF;
        return;
    }
    case 0xB:
        r.frameCount = value & 0xFFFFFF;
        return;
    case 0xC: {
        const auto mask = takeExtension(readoutTarget);
        if (!mask)
            return unknown(readoutTarget, word, "field-masked register without its E-word");
        r.control = writeFields(r.control, readoutControlFields, *mask, value);
        return;
    }
    default:
        return unknown(readoutTarget, word, "no such opcode");
    }
}

void CameraFpga::streamRun(InBurst &inBurst)
{
    const ReadoutUnit &r = units.readout;
    StreamRun run;
    run.bitDepth = r.bitDepth();
    run.headerWords = r.headerWords();
    run.frameWords = r.streamFrameWords();
    run.requestedFrames = r.framesPerRun();
    run.frames = run.requestedFrames;
    run.firstFrame = units.nextFrameNumber;

    if (r.flagsBitDepth() != r.controlBitDepth() || r.controlBitDepth() != run.bitDepth)
        note("bit depth registers disagree or are not a legal depth (" + std::to_string(r.flagsBitDepth()) + ", " +
             std::to_string(r.controlBitDepth()) + "); streaming " + std::to_string(run.bitDepth) + " bits");
    if (r.frameWords != run.frameWords)
        note("frame length register " + std::to_string(r.frameWords) + " differs from the " +
             std::to_string(run.frameWords) + " words streamed per frame");

    auto frames = std::make_shared<RunFrames>();
    RunPlan &plan = frames->plan;
    // The registers as the strobe found them; the record of earlier runs is
    // not the camera's and stays out, so that what a run copies does not grow
    // with the session.
    std::vector<StreamRun> history = std::move(units.runs);
    plan.state = units;
    units.runs = std::move(history);
    plan.source = pixelSource;
    plan.firstNumber = run.firstFrame;
    plan.frames = run.frames;
    plan.bitDepth = run.bitDepth;
    plan.headerWords = run.headerWords;
    plan.frameBytes = size_t(run.frameWords) * 4;
    // The frame numbers are the run's from now on, whether or not its frames are read.
    units.nextFrameNumber += run.frames;
    units.runs.push_back(run);

    generator->add(frames);
    inBurst.append(std::make_shared<RunSource>(generator, std::move(frames)));
    // The word that ends a sequence: the number of frames in it.
    inBurst.appendWord(run.frames);
}

// ---- gating unit --------------------------------------------------------------

void CameraFpga::gatingWord(uint32_t word)
{
    GatingUnit &g = units.gating;
    const uint32_t value = operand(word);
    const uint32_t code = opcode(word);
    switch (code) {
    case 0x0: {
        const auto mask = takeExtension(gatingTarget);
        if (!mask)
            return unknown(gatingTarget, word, "field-masked register without its E-word");
        g.control = writeFields(g.control, gatingControlFields, *mask, value);
        return;
    }
    case 0x1:
        g.period = value & 0xFFFFFF;
        return;
    case 0x2:
        g.repeats = value & 0xFFFFFF;
        return;
    case 0x3:
        g.holdoff = value & 0xFFFFFF;
        return;
    case 0x4:
    case 0x5:
    case 0x6: {
        const auto on = takeExtension(gatingTarget);
        if (!on)
            return unknown(gatingTarget, word, "on/off time without its E-word");
        uint32_t *const times[3][2] = {
            {&g.spadoffOn, &g.spadoffOff}, {&g.rechargeOn, &g.rechargeOff}, {&g.gateOn, &g.gateOff}};
        *times[code - 4][0] = *on & 0xFFFFF;
        *times[code - 4][1] = value & 0xFFFFF;
        return;
    }
    case 0x7:
    case 0x8:
    case 0x9: {
        const auto high = takeExtension(gatingTarget);
        if (!high)
            return unknown(gatingTarget, word, "pattern without its E-word");
        uint64_t *const patterns[3] = {&g.spadoffPattern, &g.rechargePattern, &g.gatePattern};
        *patterns[code - 7] = (uint64_t(*high & 0x0FFFFFFF) << 28) | (value & 0x0FFFFFFF);
        return;
    }
    default:
        return unknown(gatingTarget, word, "no such opcode");
    }
}

// ---- clock unit ----------------------------------------------------------------

void CameraFpga::clockWord(uint32_t word, InBurst &inBurst)
{
    ClockUnit &c = units.clock;
    const uint32_t value = operand(word);
    if (word == 0x00000000) {
        reply(inBurst, c.status());
        return;
    }
    if (word == 0x10000000) {
        reply(inBurst, c.externalKHz);
        return;
    }
    switch (opcode(word)) {
    case 0x2:
        if (value > 1)
            return unknown(clockTarget, word, "no such reference");
        // Switching the reference restarts the clock manager: the fine phase
        // returns to 0.
        c.external = value == 1;
        c.finePhase = 0;
        c.limitReached = false;
        return;
    case 0x3:
        for (const FrequencySetting &setting : frequencySettings) {
            if (setting.word == word) {
                c.programmed = true;
                c.frequencyWord = word;
                c.internalMHz = setting.mhz;
                c.finePhase = 0;
                c.limitReached = false;
                return;
            }
        }
        return unknown(clockTarget, word, "no such frequency setting");
    case 0x4: {
        // Bit 16 asks for a shift, bit 10 gives the direction (set: down),
        // bits 9-0 the number of steps.
        if (!(value & 0x10000) || (value & ~0x107FFu))
            return unknown(clockTarget, word, "no such phase shift request");
        ++c.shiftRequests;
        const int32_t steps = static_cast<int32_t>(value & 0x3FF);
        const int32_t wanted = c.finePhase + ((value & 0x400) ? -steps : steps);
        const int32_t reached = std::clamp(wanted, -c.finePhaseLimit, c.finePhaseLimit);
        c.limitReached = reached != wanted;
        c.finePhase = reached;
        return;
    }
    default:
        return unknown(clockTarget, word, "no such opcode");
    }
}

// ---- data-capture unit --------------------------------------------------------

void CameraFpga::captureWord(uint32_t word, InBurst &inBurst)
{
    DataCaptureUnit &d = units.capture;
    switch (word) {
    case 0x00000000:
    case 0x00000001:
        d.fallingEdge = word == 1;
        return;
    case 0x40000001:
        d.calibrated = true;
        d.delayTaps = DataCaptureUnit::calibratedTaps;
        ++d.calibrations;
        return;
    case 0x50000001:
        d.calibrated = false;
        d.delayTaps = 0;
        ++d.resets;
        return;
    case 0xE0000000:
        reply(inBurst, d.state());
        return;
    default:
        break;
    }
    // Opcode 1 moves the sampling delay: bit 8 set is later, bits 7-0 the taps.
    if (opcode(word) == 0x1 && !(operand(word) & ~0x1FFu)) {
        const uint32_t taps = word & 0xFF;
        if (word & 0x100)
            d.delayTaps = std::min(d.delayTaps + taps, DataCaptureUnit::maxTaps);
        else
            d.delayTaps = d.delayTaps > taps ? d.delayTaps - taps : 0;
        return;
    }
    unknown(captureTarget, word, "no such data-capture command");
}

// ---- phase measurement and identification ------------------------------------

void CameraFpga::phaseWord(uint32_t word, InBurst &inBurst)
{
    if (word != 0x10000002)
        return unknown(phaseTarget, word, "no such phase-measurement command");
    PhaseUnit &p = units.phase;
    const ClockUnit &c = units.clock;
    int64_t sample = 0;
    if (c.realistic) {
        const double ps = PhaseUnit::offsetPs + c.finePhase * c.fineStepNs() * 1000.0;
        const double counts = std::floor(ps * PhaseUnit::countsPerPs);
        const int64_t wrap = PhaseUnit::wrapCounts;
        sample = ((int64_t(counts) % wrap) + wrap) % wrap + phaseSpread[p.samplesRead % 8];
    } else {
        sample = int64_t(PhaseUnit::base) + int64_t(PhaseUnit::stepSize) * c.finePhase;
        sample += phaseSpread[p.samplesRead % 8];
    }
    ++p.samplesRead;
    reply(inBurst, static_cast<uint32_t>(std::max<int64_t>(sample, 0)));
}

void CameraFpga::identificationWord(uint32_t word, InBurst &inBurst)
{
    if (word != 0x00000000)
        return unknown(identificationTarget, word, "no such identification query");
    reply(inBurst, units.firmwareId);
}

} // namespace virtualcamera
