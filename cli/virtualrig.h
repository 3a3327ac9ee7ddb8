// --virtual: the command runs against the emulated camera inside this
// process, behind the real libusb, as gatecam-virtual does: its controller
// and FPGA model with the fluorescent sample in view, or the FX3 boot loader
// that the firmware commands talk to.
#pragma once

#include <memory>
#include <string>

namespace cli {

enum class VirtualMode {
    Off,
    Camera,     // the controller runs the camera's firmware (USB 04b4:00f1)
    BootLoader, // the controller runs its boot loader (USB 04b4:00f3)
};

// Whether this program was built with the virtual camera.
bool virtualCameraBuilt();

// When the command line asks for the virtual camera, restarts the program
// once with umockdev's preload library, before anything else runs; libusb
// must see the emulated bus from its first call on.
void preloadForVirtualCamera(int argc, char **argv);

// What the virtual camera of the rigs made from now on looks at: "cells",
// "dye" or "dark" (virtualcamera::VirtualSample's names).
void setVirtualSample(const std::string &name);

class VirtualRig {
public:
    // Off puts nothing on the bus.
    explicit VirtualRig(VirtualMode mode);
    ~VirtualRig();
    VirtualRig(const VirtualRig &) = delete;
    VirtualRig &operator=(const VirtualRig &) = delete;

    // Forgets the requests logged so far (those of opening the device).
    void clearLog();

    // What the emulated controller received by its boot loader's and SPI
    // flash's requests, as one line for the operator.
    std::string bootLoaderSummary() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace cli
