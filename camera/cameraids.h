// How the host finds the camera on the bus and what it may ask of its FX3
// USB controller on endpoint 0. Every part of the program takes these from
// here; the package's udev rule must name the same ids.
#pragma once

#include <cstdint>

namespace camera {

// Cypress, the FX3's maker: the camera keeps the vendor id of the controller.
constexpr uint16_t vendorId = 0x04B4;
// The controller running the camera's firmware.
constexpr uint16_t productId = 0x00F1;
// The same controller before any firmware is loaded: its boot loader in ROM
// answers, and firmwareloader puts an image into its RAM or SPI flash.
constexpr uint16_t bootLoaderProductId = 0x00F3;

// bmRequestType of the controller's vendor requests: device to host, or host
// to device.
namespace requestType {
constexpr uint8_t vendorIn = 0xC0;
constexpr uint8_t vendorOut = 0x40;
} // namespace requestType

namespace request {

// OUT. Value 1 holds the camera's FPGA in reset, 0 lets it run again; the
// controller's firmware acts only on index 0xFFFE.
constexpr uint8_t fpgaReset = 4;
constexpr uint16_t fpgaResetIndex = 0xFFFE;
constexpr uint16_t fpgaHold = 1;
constexpr uint16_t fpgaRelease = 0;
// OUT, no data. The controller drops what it had buffered for the host, so
// nothing of an interrupted stream is read as the start of the next one.
constexpr uint8_t streamReset = 5;
// IN, 4 bytes: the controller firmware's build stamp, least significant byte
// first.
constexpr uint8_t fx3FirmwareId = 16;
constexpr uint16_t fx3FirmwareIdLength = 4;
// IN, 12 bytes: the controller's three USB transfer-error counters, each
// least significant byte first.
constexpr uint8_t usbErrorCounters = 19;
constexpr uint16_t usbErrorCountersLength = 12;
// IN, no data: sets those three counters to zero.
constexpr uint8_t clearUsbErrors = 20;

// The boot loader's RAM write (and, without data, its jump to the entry
// point), and the camera firmware's access to the SPI flash it boots from.
constexpr uint8_t bootLoaderRam = 0xA0;
constexpr uint8_t spiWrite = 0xC2;
constexpr uint8_t spiErase = 0xC4;
constexpr uint8_t spiStatus = 0xC5;

} // namespace request

// A word of a controller reply: the controller sends least significant byte
// first, whatever the host's order.
constexpr uint32_t littleEndianWord(const unsigned char *bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The reply to usbErrorCounters, its three counters ORed: non-zero when the
// controller saw any trouble on the connection. Which counter it was does
// not change what the program does about it.
constexpr uint32_t usbErrorWord(const unsigned char *counters)
{
    return littleEndianWord(counters) | littleEndianWord(counters + 4) | littleEndianWord(counters + 8);
}

} // namespace camera
