// The USB controller's own vendor requests on endpoint 0.
#include "cameradevice.h"

#include "cameraids.h"

namespace camera {

namespace {

using requestType::vendorIn;
constexpr unsigned controlTimeoutMs = 2000;

} // namespace

uint32_t CameraDevice::readFx3FirmwareId()
{
    unsigned char id[request::fx3FirmwareIdLength] = {};
    usb.controlTransfer(vendorIn, request::fx3FirmwareId, 0, 0, id, sizeof id, controlTimeoutMs);
    return littleEndianWord(id);
}

uint32_t CameraDevice::readAndClearUsbErrors()
{
    // Cleared whether or not the read worked: the next reading then covers
    // only what happens from now on.
    unsigned char counters[request::usbErrorCountersLength] = {};
    usb.controlTransfer(vendorIn, request::usbErrorCounters, 0, 0, counters, sizeof counters, controlTimeoutMs);
    usb.controlTransfer(vendorIn, request::clearUsbErrors, 0, 0, nullptr, 0, controlTimeoutMs);
    return usbErrorWord(counters);
}

std::optional<std::array<uint32_t, 3>> CameraDevice::readUsbErrorCounters()
{
    unsigned char counters[request::usbErrorCountersLength] = {};
    if (usb.controlTransfer(vendorIn, request::usbErrorCounters, 0, 0, counters, sizeof counters,
                            controlTimeoutMs) != int32_t(sizeof counters))
        return std::nullopt;
    return std::array<uint32_t, 3>{littleEndianWord(counters), littleEndianWord(counters + 4),
                                   littleEndianWord(counters + 8)};
}

} // namespace camera
