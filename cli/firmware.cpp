#include "firmware.h"

#include "cameradevice.h"
#include "cameraids.h"
#include "console.h"
#include "exitcodes.h"
#include "firmwareloader.h"
#include "usbpresence.h"

#include <cstdio>
#include <vector>

namespace cli {

namespace {

namespace fw = camera::firmwareloader;

// The SPI flash behind the FX3 is erased in sectors of 64 KiB.
constexpr long spiSectorBytes = 0x10000;

// The loader's checks of a boot image's sections, made before any device is
// opened; its messages where it has them. True when the image is sound.
bool imageSound(const std::vector<unsigned char> &image, long length)
{
    const fw::ImageLayout layout = fw::walkImage(image.data(), length);
    if (layout.badOffset >= 0) {
        fw::reportError("Firmware section at offset %ld runs past the end of the image (%ld bytes); nothing loaded\n",
                        layout.badOffset, length);
        return false;
    }
    if (!layout.terminated) {
        fw::reportError("The image ends without its terminating section; nothing loaded\n");
        return false;
    }
    if (layout.dataSum != layout.checksum) {
        fw::reportError("Checksum error in firmware binary\n");
        return false;
    }
    return true;
}

int load(camera::CameraDevice &device, const std::vector<unsigned char> &image, long length, const std::string &name)
{
    const int result = fw::downloadToRam(device, image.data(), length);
    if (result == fw::downloadWriteFailed)
        return exitIncomplete;
    if (result != fw::downloadStarted)
        return exitUsage;
    const fw::ImageLayout layout = fw::walkImage(image.data(), length);
    std::printf("Loaded %s into the FX3's RAM and started it at 0x%08x.\n", name.c_str(), layout.entryPoint);
    return exitDone;
}

int flash(camera::CameraDevice &device, const std::vector<unsigned char> &image, long length, const std::string &name,
          bool virtualFlash)
{
    // The real flash needs its second per status poll to erase a sector;
    // the emulated one counts polls, not time.
    const fw::PollWait wait = virtualFlash ? fw::PollWait{} : fw::PollWait{fw::waitOneSecond};
    const long sectors = (length + spiSectorBytes - 1) / spiSectorBytes;
    for (long sector = 0; sector < sectors; ++sector)
        if (fw::eraseSpiSector(device, uint16_t(sector), wait) != fw::eraseOk)
            return exitIncomplete;
    if (fw::writeSpiFlash(device, image.data(), uint32_t(length)) != 0)
        return exitIncomplete;
    std::printf("Wrote %s (%ld bytes) to the SPI flash; the camera starts it at its next power-up.\n", name.c_str(),
                length);
    return exitDone;
}

int loadOrFlash(const Fx3Options &options, VirtualRig &rig)
{
    std::vector<unsigned char> image(fw::maxImageSize);
    long length = 0;
    if (fw::readFirmwareImage(options.image.c_str(), image.data(), &length) != fw::imageOk ||
        !imageSound(image, length)) {
        say("the FX3 image " + options.image + " was refused; nothing was sent.");
        return exitUsage;
    }

    const UsbPresence bus = findOnBus();
    if (!bus.bootLoader) {
        say(bootLoaderNotFoundText(bus));
        return exitNoCamera;
    }
    camera::CameraDevice device;
    // The boot loader has none of the camera's bulk endpoints: the link's
    // open may stop short of them, but endpoint 0 is all the loader uses.
    device.open(camera::vendorId, camera::bootLoaderProductId);
    if (device.status() == camera::LinkStatus::NotOpen) {
        say(bootLoaderNotFoundText(UsbPresence{true, bus.camera, true}));
        return exitNoCamera;
    }
    rig.clearLog();
    const bool virtualFlash = options.virtualMode != VirtualMode::Off;
    return options.flash ? flash(device, image, length, options.image, virtualFlash)
                         : load(device, image, length, options.image);
}

} // namespace

int runFx3(const Fx3Options &options)
{
    VirtualRig rig(options.virtualMode);
    const int result = loadOrFlash(options, rig);
    std::fflush(stdout);
    // On the virtual camera, what reached its controller.
    if (options.virtualMode != VirtualMode::Off)
        std::fprintf(stderr, "%s\n", rig.bootLoaderSummary().c_str());
    return result;
}

} // namespace cli
