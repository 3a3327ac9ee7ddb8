// Which of the camera's two faces is on the USB bus: the FX3 controller
// running the camera's firmware (04b4:00f1) or its boot loader (04b4:00f3).
// Only the bus is looked at; no device is opened, so this may run beside
// the engine's link.
#pragma once

#include <string>

namespace cli {

struct UsbPresence {
    bool listed = false;     // libusb could list the bus at all
    bool camera = false;     // 04b4:00f1
    bool bootLoader = false; // 04b4:00f3
};

UsbPresence findOnBus();

// What the operator is told when the camera running its firmware could not
// be opened, for what was seen on the bus.
std::string cameraNotOpenedText(const UsbPresence &bus);

// The same when the FX3 boot loader is wanted and was not found or opened.
std::string bootLoaderNotFoundText(const UsbPresence &bus);

} // namespace cli
