#include "virtualrig.h"

#include "camerafpga.h"
#include "emulatedcamera.h"
#include "samplesource.h"

#include <QDirIterator>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace cli {

namespace {

bool asksForVirtual(const char *arg)
{
    return std::strcmp(arg, "--virtual") == 0 || std::strncmp(arg, "--virtual-as", 12) == 0;
}

// The emulated controller enumerates as the camera running its firmware. As
// its boot loader it answers the same requests; only the product id in its
// sysfs attributes and device descriptor differs. The emulation keeps those
// as files under its root folder, read by libusb when it lists the bus.
void presentAsBootLoader(const std::string &root)
{
    QDirIterator it(QString::fromStdString(root), {QStringLiteral("idProduct")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString attribute = it.next();
        QFile id(attribute);
        if (!id.open(QIODevice::ReadWrite) || id.readAll().trimmed() != "00f1")
            continue;
        id.resize(0);
        id.write("00f3\n");
        id.close();
        // Bytes 10 and 11 of the device descriptor: idProduct, least significant first.
        QFile descriptors(attribute.left(attribute.lastIndexOf(QLatin1Char('/'))) + QStringLiteral("/descriptors"));
        if (!descriptors.open(QIODevice::ReadWrite))
            continue;
        QByteArray bytes = descriptors.readAll();
        if (bytes.size() < 12)
            continue;
        bytes[10] = char(0xF3);
        bytes[11] = char(0x00);
        descriptors.seek(0);
        descriptors.write(bytes);
    }
}

} // namespace

namespace {
virtualcamera::VirtualSample chosenSample = virtualcamera::VirtualSample::Cells;
}

void setVirtualSample(const std::string &name)
{
    virtualcamera::sampleFromName(name, chosenSample);
}

bool virtualCameraBuilt()
{
    return true;
}

void preloadForVirtualCamera(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return;
        if (asksForVirtual(argv[i])) {
            virtualcamera::ensureUmockdevPreload(argc, argv);
            return;
        }
    }
}

struct VirtualRig::Impl {
    // The FPGA outlives the emulated device that calls it.
    virtualcamera::CameraFpga fpga;
    virtualcamera::EmulatedCamera camera;
    virtualcamera::SampleStage stage;
};

VirtualRig::VirtualRig(VirtualMode mode)
{
    if (mode == VirtualMode::Off)
        return;
    impl = std::make_unique<Impl>();
    // The cells, or a reference for a FLIM calibration, through one chip.
    impl->stage.select(chosenSample);
    impl->fpga.setPixelSource(impl->stage.pixelSource());
    // A clock as a real camera's: a fine step that depends on the chip's
    // temperature and a phase reading that wraps, so that calibrate-phase
    // measures what it would measure on the camera.
    impl->fpga.setRealisticClock(true);
    impl->camera.device().setFpga(&impl->fpga);
    // Counts only: a recording's bytes are in its files, not kept again in memory.
    impl->camera.device().setWireLogDetail(virtualcamera::WireLogDetail::Counts);
    if (mode == VirtualMode::BootLoader)
        presentAsBootLoader(impl->camera.rootDir());
    std::fprintf(stderr, "gatecam-cli runs on the virtual camera%s, an emulated camera inside this program.\n",
                 mode == VirtualMode::BootLoader ? " in boot-loader mode (USB 04b4:00f3)" : "");
}

VirtualRig::~VirtualRig()
{
    if (impl)
        impl->camera.device().setFpga(nullptr);
}

void VirtualRig::clearLog()
{
    if (impl)
        impl->camera.device().clearWireLog();
}

std::string VirtualRig::bootLoaderSummary() const
{
    if (!impl)
        return {};
    const virtualcamera::Fx3BootLoader loader = impl->camera.device().fx3BootLoader();
    size_t ramBytes = 0, flashBytes = 0;
    for (const virtualcamera::Fx3BootLoader::Transfer &t : loader.ramWrites())
        ramBytes += t.length;
    for (const virtualcamera::Fx3BootLoader::Transfer &t : loader.flashWrites())
        flashBytes += t.length;
    std::ostringstream s;
    s << "Virtual camera: " << impl->camera.device().wireCounts().controlRequests << " control requests; " << ramBytes
      << " bytes written to RAM; " << loader.erasedSectors().size() << " flash sectors erased; " << flashBytes
      << " bytes written to the SPI flash; ";
    if (loader.entryPoint()) {
        char entry[16];
        std::snprintf(entry, sizeof entry, "0x%08x", *loader.entryPoint());
        s << "started at " << entry << ".";
    } else {
        s << "not started.";
    }
    return s.str();
}

} // namespace cli
