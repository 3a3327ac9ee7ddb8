// Puts a VirtualDevice on an emulated USB bus, behind the real libusb.
//
// umockdev fakes sysfs and /dev for this process; libusb enumerates the
// camera from the fake sysfs and talks to it through usbdevfs ioctls on its
// device node, which umockdev hands to our handler. The process must run
// with umockdev's preload library loaded from its start (ensureUmockdevPreload).
#pragma once

#include "virtualdevice.h"

#include <memory>
#include <string>

namespace virtualcamera {

// Re-executes the running program once with libumockdev-preload.so.0 in
// LD_PRELOAD (after the sanitizer runtime, when there is one). Returns only
// when the library is already loaded; on failure prints why and exits.
void ensureUmockdevPreload(int argc, char **argv);

class EmulatedCamera {
public:
    EmulatedCamera();
    ~EmulatedCamera();
    EmulatedCamera(const EmulatedCamera &) = delete;
    EmulatedCamera &operator=(const EmulatedCamera &) = delete;

    VirtualDevice &device();

    // The camera is not on the bus at all: libusb does not find it.
    void setPresent(bool present);
    // The device node cannot be opened (libusb finds the camera but cannot open it).
    void setNodeOpenable(bool openable);
    // The camera leaves the bus now: transfers in flight end with "no device",
    // and the next enumeration does not find it. plugIn() brings it back.
    void unplug();
    void plugIn();

    std::string rootDir() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace virtualcamera
