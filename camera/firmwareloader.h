// The FX3 firmware loader: reads and checks an FX3 boot image,
// downloads it into the USB controller's RAM and starts it, or writes raw data
// to the controller's SPI flash after erasing sectors. Free functions on an
// open CameraDevice that use only its controlTransfer; every message goes to
// the standard output stream through reportError. Nothing in the program
// calls them.
#pragma once

#include <cstdint>
#include <functional>

class CameraDevice;

namespace firmwareloader {

// Largest FX3 boot image; the buffer given to readFirmwareImage must hold it.
constexpr long maxImageSize = 0x40000;

// Results of readFirmwareImage.
constexpr int imageOk = 0;
constexpr int imageTooLarge = -2;
constexpr int imageNotFound = -3; // missing, or cannot be read whole
constexpr int imageNoSignature = -4;
constexpr int imageNotExecutable = -5;
constexpr int imageWrongType = -6;

// Results of downloadToRam. The download itself reports by messages; callers still
// need to know whether the controller was started.
constexpr int downloadStarted = 0;        // start request sent (its own failure is only reported)
constexpr int downloadWriteFailed = -1;   // "Failed to download data to FX3 RAM"
constexpr int downloadChecksumError = -2; // "Checksum error in firmware binary"; nothing started
constexpr int downloadNoTerminator = -3;  // sections written, no terminating section: nothing started
constexpr int downloadOutOfBounds = -4;   // a section runs past the image: nothing sent at all

// Results of eraseSpiSector.
constexpr int eraseOk = 0;
constexpr int eraseRefused = -1;
constexpr int eraseStatusFailed = -2;
constexpr int eraseTimedOut = -3;

// printf-style message on the standard output stream, flushed.
void reportError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads the image at `path` into `buffer` (at least maxImageSize bytes) and
// its length in bytes into `length`. 0, or -3 no file (or not readable
// whole), -2 too large, -4 no "CY" signature, -5 no executable code, -6 not
// a normal firmware image with checksum.
int readFirmwareImage(const char *path, unsigned char *buffer, long *length);

// Checks every section of the image against its length, then writes the
// sections into the controller's RAM and, when the checksum matches, sends
// the start request with the entry point. Never reads outside the image.
int downloadToRam(CameraDevice &device, const unsigned char *image, long length);

// Writes `length` bytes to FX3 RAM at `address` in chunks of at most 2048
// bytes. 0, or -1 after "Vendor write to FX3 RAM failed".
int writeRam(CameraDevice &device, const unsigned char *data, uint32_t address, uint32_t length);

// Writes `length` bytes to the SPI flash from address 0 in chunks of at most
// 2048 bytes, each at its 256-byte page index. 0, or -1.
int writeSpiFlash(CameraDevice &device, const unsigned char *data, uint32_t length);

// The pause between two status polls of a sector erase; one second on the
// camera, injectable so tests do not sleep.
using PollWait = std::function<void()>;
void waitOneSecond();

// Erases one SPI flash sector and polls the flash status up to ten times.
// 0, or -1 erase refused, -2 status read failed, -3 timed out.
int eraseSpiSector(CameraDevice &device, uint16_t sector, const PollWait &wait = waitOneSecond);

} // namespace firmwareloader
