/*
 * Looks through libusb's device list for the camera's two product ids and words the failure to
 * open either one. findOnBus() fills a UsbPresence from the descriptors alone. The two text
 * functions then choose among three causes each: the other face is there, the wanted one is there
 * but did not open, or neither was seen.
 */
#include "usbpresence.h"

#include "cameraids.h"

#include <libusb.h>

namespace cli {

namespace {

const char *const udevHint =
    "The package's udev rule (/lib/udev/rules.d/70-gatecam.rules) gives the user logged in at the desktop\n"
    "access to the camera and its boot loader; after installing it, replug the camera and log in again.\n"
    "`lsusb -d 04b4:` lists what is on the bus.";

} // namespace

UsbPresence findOnBus()
{
    UsbPresence bus;
    libusb_context *context = nullptr;
    // A context of its own, so that libusb_exit() below ends only this one and not the one another
    // link uses.
    if (libusb_init(&context) != 0)
        return bus;
    libusb_device **devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    if (count >= 0) {
        bus.listed = true;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            // A device whose descriptor cannot be read is passed over like another vendor's.
            if (libusb_get_device_descriptor(devices[i], &descriptor) != 0 || descriptor.idVendor != camera::vendorId)
                continue;
            if (descriptor.idProduct == camera::productId)
                bus.camera = true;
            if (descriptor.idProduct == camera::bootLoaderProductId)
                bus.bootLoader = true;
        }
        // The 1 also drops the list's reference to each device; none is kept past this point.
        libusb_free_device_list(devices, 1);
    }
    libusb_exit(context);
    return bus;
}

std::string cameraNotOpenedText(const UsbPresence &bus)
{
    // Only the boot loader alone is answered here: with both faces on the bus, the camera was
    // there to open, and the next case explains why it may have failed.
    if (bus.bootLoader && !bus.camera)
        return "The camera's USB controller runs its boot loader (USB 04b4:00f3), not the camera's firmware.\n"
               "Power-cycle the camera, or load its FX3 firmware: gatecam-cli fx3 load IMAGE";
    if (bus.camera)
        return std::string("The camera (USB 04b4:00f1) is on the bus but could not be opened: no permission,\n"
                           "a kernel driver holds it, or another program (another gatecam) has it open.\n") +
               udevHint;
    return std::string("No camera (USB 04b4:00f1) on the bus: is it plugged in and powered?\n") + udevHint;
}

std::string bootLoaderNotFoundText(const UsbPresence &bus)
{
    // The mirror of cameraNotOpenedText(): with both faces present, the boot loader's own case
    // below answers.
    if (bus.camera && !bus.bootLoader)
        return "The camera runs its firmware already (USB 04b4:00f1): the FX3 firmware can only be loaded or\n"
               "flashed while the controller runs its boot loader (USB 04b4:00f3). Nothing was sent.";
    if (bus.bootLoader)
        return std::string("The FX3 boot loader (USB 04b4:00f3) is on the bus but could not be opened: no permission?\n") +
               udevHint;
    return std::string("No FX3 boot loader (USB 04b4:00f3) on the bus. Nothing was sent.\n") + udevHint;
}

} // namespace cli
