// The fault matrix: every way the camera link fails, during each of the
// engine's acquisitions (preview, recording, FLIM scan), through the real
// libusb against the virtual camera. However the link fails, the program
// must not crash or hang, must report no file as written that does not hold
// everything it claims, must keep the frames that did arrive, and must work
// again once the fault is gone.
#include "enginefixture.h"

#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class Fault { CameraStopsSending, Stall, ShortTransfer, Unplug, UsbErrorCounters, FailingControlRequest };
enum class Operation { Preview, Recording, FlimScan };

using InFault = virtualcamera::VirtualDevice::InFault;

// Frames are 8 bits per pixel with one header word (the frame number).
constexpr size_t frameBytes = 4 + 65536;
constexpr size_t packet = virtualcamera::packetSize;

// A recording and every recording of a scan take this many frames; the
// fault strikes after this many whole frames of the recording it hits.
constexpr int framesPerRecording = 4;
constexpr int framesPerScanStep = 2;
constexpr size_t wholeFramesBeforeFault = 1;
// What a complete recording and a complete scan step tell the operator.
const std::string recordingComplete = std::to_string(framesPerRecording) + " frames received.";
const std::string stepComplete = std::to_string(framesPerScanStep) + " frames received.";

// The scan: c = 8 fine steps per coarse step, s = 1, three recordings, so
// recording k is taken at fine phase k − 4 and within the first coarse step.
constexpr int finePerCoarse = 8;
constexpr int scanSteps = 3;
constexpr size_t struckScanStep = 1;
int32_t scanPhase(size_t step) { return int32_t(step) - finePerCoarse / 2; }

// Pixel k of a frame: a function of the frame number and of the fine phase
// the camera was at, so that a frame taken at the wrong phase, or a frame
// put in the wrong place, cannot pass for the right one.
uint8_t pixelValue(uint32_t k, uint32_t frame, int32_t phase)
{
    return uint8_t((k * 2654435761u + frame * 40503u + uint32_t(phase) * 7919u) >> 9);
}

uint32_t wordAt(const std::string &bytes, size_t offset)
{
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i)
        w = (w << 8) | uint8_t(bytes[offset + i]);
    return w;
}

bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// Whether `expected` occur among `lines` in this order (others may come between).
bool inOrder(const std::vector<std::string> &lines, const std::vector<std::string> &expected)
{
    size_t next = 0;
    for (const std::string &line : lines)
        if (next < expected.size() && line == expected[next])
            ++next;
    return next == expected.size();
}

bool anyLineStartsWith(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &line : lines)
        if (startsWith(line, prefix))
            return true;
    return false;
}

// What one recording wrote on the standard output.
struct Report {
    std::string base;
    std::optional<size_t> frames; // "%1 frames received."
    bool discarded = false;       // "FPGA reset, data discarded. ..."
    std::vector<std::string> written; // files of the "Wrote ... to " lines
    std::vector<std::string> failed;  // "Could not ..." lines
};

bool allDigits(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The base name line: the folder, "/", then yyMMdd_hhmmsszzz.
bool isBaseLine(const std::string &line, const std::string &folder)
{
    if (!startsWith(line, folder + "/") || line.size() != folder.size() + 17)
        return false;
    const std::string stamp = line.substr(folder.size() + 1);
    return allDigits(stamp.substr(0, 6)) && stamp[6] == '_' && allDigits(stamp.substr(7));
}

// A scan's manifest belongs to the scan, not to its last recording.
const std::string manifestLine = "Wrote FLIM manifest to ";

std::vector<std::string> manifestsOf(const std::vector<std::string> &lines)
{
    std::vector<std::string> paths;
    for (const std::string &line : lines)
        if (startsWith(line, manifestLine))
            paths.push_back(line.substr(manifestLine.size()));
    return paths;
}

std::vector<Report> reportsOf(const std::vector<std::string> &lines, const std::string &folder)
{
    const std::string framesSuffix = " frames received.";
    std::vector<Report> reports;
    for (const std::string &line : lines) {
        if (startsWith(line, manifestLine))
            continue;
        if (isBaseLine(line, folder)) {
            reports.push_back(Report{line, std::nullopt, false, {}, {}});
            continue;
        }
        if (reports.empty())
            continue;
        Report &r = reports.back();
        const size_t suffixAt = line.size() >= framesSuffix.size() ? line.size() - framesSuffix.size() : 0;
        if (line.size() > framesSuffix.size() && line.substr(suffixAt) == framesSuffix &&
            allDigits(line.substr(0, suffixAt)))
            r.frames = std::stoul(line.substr(0, suffixAt));
        else if (line == "FPGA reset, data discarded. Check your USB cable.")
            r.discarded = true;
        else if (startsWith(line, "Wrote ") && line.find(" to ") != std::string::npos)
            r.written.push_back(line.substr(line.find(" to ") + 4));
        else if (startsWith(line, "Could not "))
            r.failed.push_back(line);
    }
    return reports;
}

// What the program does with one cell's fault.
struct Cell {
    Fault fault;
    Operation operation;
    // Preview: whether the frame under the fault is delivered.
    bool frameShown = false;
    // Recordings: the frames each one keeps, in order; none: its data is
    // discarded, and no file is written.
    std::vector<std::optional<size_t>> kept;
    // Lines on the standard error stream, in this order.
    std::vector<std::string> errors;
    // Lines on the standard output stream, in this order.
    std::vector<std::string> out;
    // Recordings: what the operator is told at the end.
    std::string status;
};

std::string faultName(Fault f)
{
    switch (f) {
    case Fault::CameraStopsSending:
        return "CameraStopsSending";
    case Fault::Stall:
        return "Stall";
    case Fault::ShortTransfer:
        return "ShortTransfer";
    case Fault::Unplug:
        return "Unplug";
    case Fault::UsbErrorCounters:
        return "UsbErrorCounters";
    case Fault::FailingControlRequest:
        return "FailingControlRequest";
    }
    return "?";
}

std::string operationName(Operation o)
{
    switch (o) {
    case Operation::Preview:
        return "Preview";
    case Operation::Recording:
        return "Recording";
    case Operation::FlimScan:
        return "FlimScan";
    }
    return "?";
}

void PrintTo(const Cell &cell, std::ostream *out)
{
    *out << faultName(cell.fault) << " during " << operationName(cell.operation);
}

// The engine on the virtual camera, set up for one operation, with the
// faults, their removal, and the checks of what the program left behind.
class LinkFaultTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        fpga.setPixelSource([](uint32_t frame, const virtualcamera::FpgaState &state, uint32_t *out) {
            for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
                out[k] = pixelValue(k, frame, state.clock.finePhase);
        });
        // A programmed, locked clock, at fine phase 0.
        form.intFreq = 4;
        run([this] { engine->selectInternalFrequency(form.intFreq); });
        setFiles(true, false, false, true, true);
        form.uFrameCount = 255;
    }

    void prepare(Operation op, int steps)
    {
        scanLength = steps;
        setRecording(3, false, op == Operation::FlimScan ? framesPerScanStep : framesPerRecording);
        form.finePerCoarse = finePerCoarse;
        form.stepSize = 1;
        form.totalSteps = steps;
    }

    void TearDown() override
    {
        // Whatever a failed test left behind: the camera back on the bus.
        camera.device().resumeSending();
        camera.device().failControlRequests(0);
        if (!camera.device().isPlugged())
            camera.plugIn();
        EngineTest::TearDown();
    }

    // Arms the fault so that it strikes inside the camera's data: the preview
    // frame part way, the recording after a whole frame, the scan in the
    // recording of its second step after a whole frame.
    void armFault(Fault fault, Operation op)
    {
        virtualcamera::VirtualDevice &device = camera.device();
        std::optional<InFault> inFault;
        switch (fault) {
        case Fault::CameraStopsSending:
            inFault = InFault::Silence;
            break;
        case Fault::Stall:
            inFault = InFault::Stall;
            break;
        case Fault::Unplug:
            inFault = InFault::Unplug;
            break;
        case Fault::UsbErrorCounters:
            inFault = InFault::CountedError;
            break;
        case Fault::ShortTransfer:
            // The operation's first command reaches the camera cut short, and
            // a transfer of the camera's data ends short part way.
            device.shortenNextOut(4);
            inFault = InFault::ShortPacket;
            break;
        case Fault::FailingControlRequest:
            // Every request on the control endpoint stalls while the fault lasts.
            device.failControlRequests(1 << 20);
            break;
        }
        if (!inFault)
            return;
        // Three packets into the frame after the whole ones: never on a frame's edge.
        const size_t frames = op == Operation::Preview ? 0 : wholeFramesBeforeFault;
        const size_t offset = frames * frameBytes + 3 * packet;
        const size_t runBytes = op == Operation::Preview ? frameBytes : frameBytes * framesPerScanStep;
        const size_t skipRuns = op == Operation::FlimScan ? struckScanStep : 0;
        size_t runsSeen = 0;
        // A readout run is the only burst as long as a frame; status replies are words.
        device.strikeDuringIn(*inFault, offset, [=](size_t burstBytes) mutable {
            return burstBytes >= runBytes && runsSeen++ == skipRuns;
        });
    }

    void removeFault(Fault fault)
    {
        virtualcamera::VirtualDevice &device = camera.device();
        switch (fault) {
        case Fault::CameraStopsSending:
            device.resumeSending();
            break;
        case Fault::Unplug:
            // Off the bus for good, then plugged in again.
            camera.unplug();
            camera.plugIn();
            break;
        case Fault::FailingControlRequest:
            device.failControlRequests(0);
            break;
        case Fault::Stall:         // the host's reset clears the halt
        case Fault::ShortTransfer: // one transfer only
        case Fault::UsbErrorCounters: // a recording reads and clears them
            break;
        }
    }

    // Exchanges with the camera that each may wait for their 2 s time-out in
    // one operation on a failing link, reconnects included; the time allowed
    // is all of them and a margin.
    static std::chrono::seconds timeLimit(Operation op)
    {
        const int waits = op == Operation::FlimScan ? 3 + 7 * scanSteps : 8;
        return std::chrono::seconds(2 * waits + 5);
    }

    // Runs the operation to its end. A job that has not ended after twice
    // its time waits for something that will never come: it hangs, and the
    // process ends with a message.
    Ran operate(Operation op, const char *label)
    {
        const std::string what = operationName(op) + " " + label;
        const Ran r = run(
            [this, op] {
                switch (op) {
                case Operation::Preview:
                    engine->previewFrame(form);
                    break;
                case Operation::Recording:
                    engine->record(form);
                    break;
                case Operation::FlimScan:
                    engine->flimScan(form);
                    break;
                }
            },
            2 * timeLimit(op), what);
        EXPECT_LE(r.took, timeLimit(op)) << what;
        return r;
    }

    // Whether the pixels are exactly those of `frame` at phase 0.
    static bool isFrame(const QByteArray &pixels, uint32_t frame)
    {
        if (pixels.size() != int(virtualcamera::framePixels))
            return false;
        for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
            if (uint8_t(pixels[int(k)]) != pixelValue(k, frame, 0))
                return false;
        return true;
    }

    // Checks one recording's report against its files on disk: a file
    // reported as written holds every frame the report counts, each frame
    // the one the camera took at `phase`, in the camera's order.
    void checkWrittenFiles(const Report &r, int32_t phase)
    {
        ASSERT_TRUE(r.frames) << r.base;
        const size_t n = *r.frames;
        const std::set<std::string> written(r.written.begin(), r.written.end());
        EXPECT_EQ(written, (std::set<std::string>{r.base + "_sequence.bin", r.base + "_headers.csv",
                                                   r.base + "_settings.txt"}));
        EXPECT_TRUE(r.failed.empty()) << r.failed.front();

        const std::string sequence = fileBytes(r.base + "_sequence.bin");
        ASSERT_EQ(sequence.size(), n * frameBytes) << r.base;
        std::string headers;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = i * frameBytes;
            const uint32_t number = wordAt(sequence, at);
            if (i > 0) {
                EXPECT_EQ(number, wordAt(sequence, at - frameBytes) + 1) << r.base << " frame " << i;
            }
            for (uint32_t k = 0; k < virtualcamera::framePixels; ++k)
                if (uint8_t(sequence[at + 4 + k]) != pixelValue(k, number, phase)) {
                    ADD_FAILURE() << r.base << ": frame " << i << " differs from the camera's frame " << number
                                  << " at phase " << phase << ", pixel " << k;
                    break;
                }
            headers += std::to_string(number) + "\n";
        }
        EXPECT_EQ(fileBytes(r.base + "_headers.csv"), headers) << r.base;
        const std::string settingsCopy = fileBytes(r.base + "_settings.txt");
        EXPECT_NE(settingsCopy.find("\nbasepath " + folder + "\n"), std::string::npos) << r.base;
    }

    // Checks every recording of an operation: the frames each kept, the
    // files on disk against what was reported, a scan's manifest, the
    // operator's last message.
    void checkRecordings(const Ran &o, Operation op, const std::vector<std::optional<size_t>> &kept,
                         const std::vector<int32_t> &phases, const std::set<std::string> &filesBefore,
                         const std::string &status)
    {
        const std::vector<Report> reports = reportsOf(o.lines, folder);
        ASSERT_EQ(reports.size(), kept.size());
        std::set<std::string> reportedFiles = filesBefore;
        // A scan, however it ended, leaves one manifest of its steps, named
        // after its first recording; a recording of its own leaves none.
        const std::vector<std::string> manifests = manifestsOf(o.lines);
        if (op == Operation::FlimScan) {
            ASSERT_EQ(manifests.size(), 1u);
            EXPECT_EQ(manifests[0], reports.front().base + "_flim.json");
            EXPECT_FALSE(fileBytes(manifests[0]).empty()) << manifests[0];
            reportedFiles.insert(manifests[0].substr(folder.size() + 1));
        } else {
            EXPECT_TRUE(manifests.empty());
        }
        for (size_t i = 0; i < reports.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "recording " << i);
            const Report &r = reports[i];
            if (!kept[i]) {
                EXPECT_TRUE(r.discarded);
                EXPECT_FALSE(r.frames);
                EXPECT_TRUE(r.written.empty());
                continue;
            }
            EXPECT_FALSE(r.discarded);
            EXPECT_EQ(r.frames, kept[i]);
            checkWrittenFiles(r, phases[i]);
            for (const std::string &path : r.written)
                reportedFiles.insert(path.substr(folder.size() + 1));
        }
        // Nothing on disk that no report speaks for.
        EXPECT_EQ(filesIn(folder), reportedFiles);

        EXPECT_EQ(o.status(), status);
    }

    std::vector<int32_t> phasesOf(Operation op) const
    {
        if (op == Operation::Recording)
            return {0};
        std::vector<int32_t> phases;
        for (size_t k = 0; k < size_t(scanLength); ++k)
            phases.push_back(scanPhase(k));
        return phases;
    }

    std::vector<std::optional<size_t>> allKept(Operation op) const
    {
        if (op == Operation::Recording)
            return {size_t(framesPerRecording)};
        return std::vector<std::optional<size_t>>(size_t(scanLength), size_t(framesPerScanStep));
    }

    static std::string shown(const Ran &o)
    {
        std::ostringstream text;
        auto put = [&](const char *stream, const std::vector<std::string> &lines) {
            for (size_t i = 0; i < lines.size();) {
                size_t same = 1;
                while (i + same < lines.size() && lines[i + same] == lines[i])
                    ++same;
                text << "  " << stream << ": " << lines[i];
                if (same > 1)
                    text << "  (" << same << " times)";
                text << "\n";
                i += same;
            }
        };
        put("err", o.errLines);
        put("out", o.lines);
        for (const Message &m : o.messages)
            text << "  message: " << m.text << "\n";
        return text.str();
    }

    int scanLength = 0;
};

class FaultMatrixTest : public LinkFaultTest, public testing::WithParamInterface<Cell> {
protected:
    void SetUp() override
    {
        LinkFaultTest::SetUp();
        prepare(GetParam().operation, scanSteps);
    }
};

TEST_P(FaultMatrixTest, KeepsWhatArrivedReportsOnlyWholeFilesAndWorksAgain)
{
    const Cell cell = GetParam();
    const Operation op = cell.operation;

    // The preview starts with a good frame.
    if (op == Operation::Preview) {
        const Ran first = operate(op, "before the fault");
        ASSERT_EQ(first.previews.size(), 1u);
        ASSERT_TRUE(isFrame(first.previews[0].pixels, fpga.state().runs.back().firstFrame));
    }

    // ---- the fault strikes
    const size_t runsBefore = fpga.state().runs.size();
    const std::set<std::string> filesBefore = filesIn(folder);
    armFault(cell.fault, op);
    const Ran faulty = operate(op, "under the fault");
    SCOPED_TRACE("under the fault:\n" + shown(faulty));

    ASSERT_FALSE(camera.device().inFaultArmed()) << "the fault never struck";
    EXPECT_TRUE(inOrder(faulty.errLines, cell.errors));
    EXPECT_TRUE(inOrder(faulty.lines, cell.out));

    if (op == Operation::Preview) {
        const virtualcamera::FpgaState state = fpga.state();
        ASSERT_GT(state.runs.size(), runsBefore) << "the camera was not asked for a frame";
        if (cell.frameShown) {
            EXPECT_FALSE(anyLineStartsWith(faulty.errLines, "Read preview error."));
            ASSERT_EQ(faulty.previews.size(), 1u);
            EXPECT_TRUE(isFrame(faulty.previews[0].pixels, state.runs.back().firstFrame));
        } else {
            // Nothing of a frame that did not arrive whole is delivered.
            EXPECT_TRUE(faulty.previews.empty());
        }
    } else {
        checkRecordings(faulty, op, cell.kept, phasesOf(op), filesBefore, cell.status);
    }

    // ---- the fault is gone: the next operation works in full
    removeFault(cell.fault);
    const std::set<std::string> filesAfterFault = filesIn(folder);
    const Ran again = operate(op, "after the fault");
    SCOPED_TRACE("after the fault:\n" + shown(again));

    // Nothing failed; the preview may speak of the frames it missed.
    std::vector<std::string> complaints;
    for (const std::string &line : again.errLines)
        if (!startsWith(line, "Unexpected frame number.") && !startsWith(line, "Got: "))
            complaints.push_back(line);
    EXPECT_TRUE(complaints.empty());
    if (op == Operation::Preview) {
        ASSERT_EQ(again.previews.size(), 1u);
        EXPECT_TRUE(isFrame(again.previews[0].pixels, fpga.state().runs.back().firstFrame));
    } else {
        checkRecordings(again, op, allKept(op), phasesOf(op), filesAfterFault,
                        op == Operation::Recording ? recordingComplete : stepComplete);
    }
}

const std::vector<std::string> linkFailed = {"Error receiving data: LIBUSB_ERROR_IO"};
const std::vector<std::string> discardedLines = {"Problems with USB connection detected. Possible data corruption.",
                                                 "FPGA reset, data discarded. Check your USB cable."};
const std::vector<std::string> shortSend = {"Error: Short packet(s) in outgoing transfers."};
const std::vector<std::string> controlStalls = {"Error in control transfer: LIBUSB_ERROR_PIPE"};

// Frames each recording of a scan keeps when the fault strikes in step 1.
std::vector<std::optional<size_t>> scanKept(std::optional<size_t> struck, std::optional<size_t> after)
{
    static_assert(scanSteps == 3 && struckScanStep == 1, "a step before the fault, the struck one, one after");
    return {size_t(framesPerScanStep), struck, after};
}
// The same for a scan that cannot go on after the step the fault struck.
std::vector<std::optional<size_t>> scanEndsAfter(std::optional<size_t> struck)
{
    return {size_t(framesPerScanStep), struck};
}

// The texts below count these frames and steps.
static_assert(framesPerRecording == 4 && framesPerScanStep == 2 && wholeFramesBeforeFault == 1 && scanSteps == 3,
              "the cells' texts");
const Cell cells[] = {
    // ---- the camera stops sending part way
    // The frame times out, and so does the status read behind it.
    {Fault::CameraStopsSending, Operation::Preview, false, {}, {"Read preview error.", "Read status error."}, {}, {}},
    // The whole frames that came are written, and only they; the recording says it is short.
    {Fault::CameraStopsSending, Operation::Recording, false, {wholeFramesBeforeFault}, {}, {},
     "1 of 4 frames received (time-out)."},
    // The step it strikes keeps its whole frames; the camera stays silent,
    // so the next step's phase move gets no answer and the scan ends there.
    {Fault::CameraStopsSending, Operation::FlimScan, false, scanEndsAfter(wholeFramesBeforeFault), {}, {},
     "FLIM scan stopped in step 3 of 3: the camera did not answer the phase step; steps 1 to 2 complete."},

    // ---- the IN endpoint stalls part way
    {Fault::Stall, Operation::Preview, false, {}, {linkFailed[0], "Read preview error."}, {}, {}},
    {Fault::Stall, Operation::Recording, false, {wholeFramesBeforeFault}, linkFailed, {},
     "1 of 4 frames received (link error)."},
    // The connection is reopened for the next step, which records in full.
    {Fault::Stall, Operation::FlimScan, false, scanKept(wholeFramesBeforeFault, framesPerScanStep), linkFailed, {},
     stepComplete},

    // ---- a command goes out short, and the camera's data comes in a short transfer
    // The rest of the command is sent, the data goes on: nothing is lost.
    {Fault::ShortTransfer, Operation::Preview, true, {}, shortSend, {}, {}},
    {Fault::ShortTransfer, Operation::Recording, false, {framesPerRecording}, shortSend, {}, recordingComplete},
    {Fault::ShortTransfer, Operation::FlimScan, false, scanKept(framesPerScanStep, framesPerScanStep), shortSend, {},
     stepComplete},

    // ---- the camera leaves the bus part way
    {Fault::Unplug, Operation::Preview, false, {}, {linkFailed[0], "Read preview error."}, {}, {}},
    {Fault::Unplug, Operation::Recording, false, {wholeFramesBeforeFault}, linkFailed, {},
     "1 of 4 frames received (link error)."},
    // The next step finds no camera: the scan ends there and says so.
    {Fault::Unplug, Operation::FlimScan, false, scanEndsAfter(wholeFramesBeforeFault), linkFailed, {},
     "FLIM scan stopped in step 3 of 3: camera not connected; steps 1 to 2 complete."},

    // ---- the USB controller counts transfer errors
    // The preview does not ask for the counters: the frame is shown.
    {Fault::UsbErrorCounters, Operation::Preview, true, {}, {}, {}, {}},
    // The recording's data may be corrupt: none of it is written.
    {Fault::UsbErrorCounters, Operation::Recording, false, {std::nullopt}, {}, discardedLines,
     "Connection error. Please check cable and retry."},
    // Only the step that met the errors is lost; the scan goes on.
    {Fault::UsbErrorCounters, Operation::FlimScan, false, scanKept(std::nullopt, framesPerScanStep), {},
     discardedLines, stepComplete},

    // ---- requests on the control endpoint stall
    // The preview needs none.
    {Fault::FailingControlRequest, Operation::Preview, true, {}, {}, {}, {}},
    // A counter read that fails counts as no errors: the frames are written.
    {Fault::FailingControlRequest, Operation::Recording, false, {framesPerRecording}, controlStalls, {},
     recordingComplete},
    {Fault::FailingControlRequest, Operation::FlimScan, false, scanKept(framesPerScanStep, framesPerScanStep),
     controlStalls, {}, stepComplete},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, testing::ValuesIn(cells),
                         [](const testing::TestParamInfo<Cell> &info) {
                             return faultName(info.param.fault) + "During" + operationName(info.param.operation);
                         });

TEST_F(LinkFaultTest, CameraPluggedInAgainDuringAScanRecordsTheRestAtTheirPhases)
{
    // Unplugged in step 1; the program's first attempt to reopen the link,
    // right after the step's receive failed, finds no camera; its second,
    // before step 2, finds it back.
    constexpr int steps = 4;
    prepare(Operation::FlimScan, steps);
    armFault(Fault::Unplug, Operation::FlimScan);
    camera.device().plugInAtOpen(2);
    const Ran scan = operate(Operation::FlimScan, "with the camera unplugged and plugged in again");
    SCOPED_TRACE("the scan:\n" + shown(scan));
    ASSERT_FALSE(camera.device().inFaultArmed()) << "the camera was never unplugged";

    // The camera that came back has restarted at phase zero, so step 2 can
    // only be at its phase when the scan places it afresh; step 3 moves on
    // from there.
    checkRecordings(scan, Operation::FlimScan,
                    {size_t(framesPerScanStep), wholeFramesBeforeFault, size_t(framesPerScanStep),
                     size_t(framesPerScanStep)},
                    phasesOf(Operation::FlimScan), {}, stepComplete);
    EXPECT_EQ(fpga.state().clock.finePhase, scanPhase(steps - 1));
}

} // namespace
