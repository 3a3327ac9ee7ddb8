// The virtual camera behind the real libusb, as the tests and the demo use
// it (umockdev's preload library, the usbdevfs handler, the virtual FPGA),
// with CameraDevice receiving:
//
//   virtual_usb          8-bit frames per second that reach CameraDevice, from
//                        the start command to the last byte of a 2000-frame
//                        run, against frames per second the FPGA makes alone
//                        (the sensor model's photon counts and the packing
//                        into the stream, on one thread, no USB), measured in
//                        the same run with the same settings.
//   virtual_first_frame  time from the start command to the whole first frame
//                        of a 100 000-frame run, against the same for a run of
//                        one frame.
//
// A program of its own: gatecam_bench links an instant in-process device in
// place of libusb. Usage: gatecam_virtual_bench
#include "benchutil.h"

#include "cameradevice.h"
#include "camerafpga.h"
#include "camerasettings.h"
#include "emulatedcamera.h"
#include "samplesource.h"

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using bench::Clock;

constexpr uint32_t usbFrames = 2000;
constexpr uint32_t renderFrames = 400;
constexpr uint32_t longRun = 100000;
constexpr int firstFrameTurns = 15;
constexpr uint32_t timeoutMs = 20000;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The operator's default settings at 8 bits: 255 micro-frames, the
// fluorescent sample under pattern gating at the default reference.
settings::CameraSettings eightBitSettings(uint32_t frames)
{
    settings::Settings s;
    s.bitsPerPixel = 3;
    s.frameCount = int(frames);
    return *settings::cameraSettings(s, 0);
}

// The start of a sequence, as the engine sends it after the settings.
camera::Commands startWords()
{
    camera::Commands words;
    namespace cw = camera::commandwords;
    for (const camera::Commands &part : {cw::readoutStrobe(4), cw::setSequenceMode(true), cw::readoutStrobe(5)})
        words.insert(words.end(), part.begin(), part.end());
    return words;
}

virtualcamera::CameraFpga::PixelSource sample()
{
    return virtualcamera::samplePixelSource(std::make_shared<const virtualcamera::PhotonCounter>(virtualcamera::Scene::standard()));
}

// Commands as the FPGA receives them: one packet per word, as writeCommand sends.
std::vector<uint8_t> packets(const camera::Commands &commands)
{
    std::vector<uint8_t> bytes;
    for (const camera::Command &c : commands)
        for (uint32_t word : {camera::packetHeader(c.target, 1), c.word})
            for (int i = 0; i < 4; ++i)
                bytes.push_back(uint8_t(word >> (8 * i)));
    return bytes;
}

// Frames per second the FPGA makes on the calling thread alone: a run of
// `frames` read in transfers of CameraDevice's size, without USB.
double renderedFramesPerSecond(uint32_t frames)
{
    virtualcamera::CameraFpga fpga;
    fpga.setEchoLog(false);
    fpga.setLookAheadFrames(0);
    fpga.setPixelSource(sample());
    camera::Commands words = settings::settingsCommands(eightBitSettings(frames));
    const camera::Commands start = startWords();
    words.insert(words.end(), start.begin(), start.end());
    const std::vector<uint8_t> setup = packets(words);
    const std::vector<uint8_t> strobe = packets(camera::commandwords::readoutStrobe(6));
    virtualcamera::InBurst ignored;
    fpga.onBulkOut(setup.data(), setup.size(), ignored);
    virtualcamera::InBurst run;
    const auto start0 = Clock::now();
    fpga.onBulkOut(strobe.data(), strobe.size(), run);
    std::vector<uint8_t> transfer(camera::UsbLink::transferSize);
    for (size_t offset = 0; offset < run.size(); offset += transfer.size())
        run.read(offset, transfer.data(), std::min(transfer.size(), run.size() - offset));
    bench::keep(transfer.data());
    return frames / seconds(Clock::now() - start0);
}

struct Rig {
    virtualcamera::CameraFpga fpga;
    virtualcamera::EmulatedCamera camera;
    camera::CameraDevice device;

    Rig()
    {
        fpga.setEchoLog(false);
        fpga.setPixelSource(sample());
        camera.device().setFpga(&fpga);
        // A long session keeps no frames in the wire log.
        camera.device().setWireLogDetail(virtualcamera::WireLogDetail::Counts);
        device.open(0x04B4, 0x00F1);
    }
    ~Rig()
    {
        device.close();
        camera.device().setFpga(nullptr);
    }

    void prepare(uint32_t frames)
    {
        device.sendCommands(settings::settingsCommands(eightBitSettings(frames)));
        device.sendCommands(startWords());
    }
};

struct UsbRun {
    double framesPerSecond = 0;
    double megabytesPerSecond = 0;
    double cpuCores = 0; // processor time over wall time
    bool complete = false;
};

UsbRun usbRun(Rig &rig, uint32_t frames)
{
    const uint32_t frameWords = uint32_t(eightBitSettings(frames).frameWords);
    const int64_t words = int64_t(frameWords) * frames + 1;
    std::vector<uint32_t> buffer(static_cast<size_t>(words));
    rig.prepare(frames);
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    rig.device.readoutStrobe(6);
    const int64_t got = rig.device.receive(words, buffer.data(), timeoutMs);
    const double wall = seconds(Clock::now() - start);
    UsbRun r;
    r.complete = got == words && buffer.back() == frames;
    r.framesPerSecond = frames / wall;
    r.megabytesPerSecond = double(words) * 4 / wall / 1e6;
    r.cpuCores = (cpuSeconds() - cpu0) / wall;
    return r;
}

// From the start command to the whole first frame; the rest of the run is
// dropped by the controller's reset, as a stopped recording's is.
double firstFrameSeconds(Rig &rig, uint32_t frames, bool &numbered)
{
    const uint32_t frameWords = uint32_t(eightBitSettings(frames).frameWords);
    std::vector<uint32_t> frame(frameWords);
    rig.prepare(frames);
    const uint32_t expected = rig.fpga.state().nextFrameNumber;
    const auto start = Clock::now();
    rig.device.readoutStrobe(6);
    const int64_t got = rig.device.receive(frameWords, frame.data(), timeoutMs);
    const double took = seconds(Clock::now() - start);
    numbered = numbered && got == frameWords && frame[0] == expected;
    rig.device.resetAndReopen();
    // Frames of the dropped run still in the making finish before the next turn.
    while (rig.fpga.generation().bufferedBytes > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return took;
}

} // namespace

int main(int argc, char **argv)
{
    virtualcamera::ensureUmockdevPreload(argc, argv);

    double rendered = 0;
    for (int turn = 0; turn < 3; ++turn)
        rendered = std::max(rendered, renderedFramesPerSecond(renderFrames));

    Rig rig;
    if (!rig.device.ok()) {
        std::fprintf(stderr, "The virtual camera could not be opened.\n");
        return 1;
    }
    const UsbRun usb = usbRun(rig, usbFrames);
    const double frameMB = (eightBitSettings(1).frameWords * 4.0) / 1e6;
    std::printf("Virtual camera through libusb, 8-bit frames of the sample (%.3f MB each)\n", frameMB);
    std::printf("  FPGA alone (one thread, %u frames, best of 3):  %8.1f frames/s  %6.1f MB/s\n", renderFrames,
                rendered, rendered * frameMB);
    std::printf("  through libusb to CameraDevice (%u frames):     %8.1f frames/s  %6.1f MB/s  (%.2f cores)%s\n",
                usbFrames, usb.framesPerSecond, usb.megabytesPerSecond, usb.cpuCores,
                usb.complete ? "" : "  INCOMPLETE");
    bench::addTarget("virtual_usb", usb.complete ? usb.framesPerSecond / rendered : 0.0, ">=0.5");

    // Taking turns, best of each.
    bool numbered = true;
    double single = 1e30, huge = 1e30;
    for (int turn = 0; turn < firstFrameTurns; ++turn) {
        single = std::min(single, firstFrameSeconds(rig, 1, numbered));
        huge = std::min(huge, firstFrameSeconds(rig, longRun, numbered));
    }
    const virtualcamera::FrameGeneration made = rig.fpga.generation();
    std::printf("From the start command to the first frame, best of %d\n", firstFrameTurns);
    std::printf("  run of 1 frame:        %8.2f ms\n", single * 1e3);
    std::printf("  run of %u frames: %8.2f ms%s\n", longRun, huge * 1e3, numbered ? "" : "  WRONG FRAME");
    std::printf("  frames made in all: %llu; most bytes held ahead of the reads: %zu\n",
                static_cast<unsigned long long>(made.framesMade), made.peakBufferedBytes);
    bench::addTarget("virtual_first_frame", numbered ? huge / single : 1e9, "<=1.5");

    for (const bench::Target &t : bench::targets())
        std::printf("TARGET %s ratio=%.3f goal=%s\n", t.name.c_str(), t.ratio, t.goal.c_str());
    return 0;
}
