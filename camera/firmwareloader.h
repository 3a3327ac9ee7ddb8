// The FX3 firmware loader: reads and checks an FX3 boot image,
// downloads it into the USB controller's RAM and starts it, or writes raw data
// to the controller's SPI flash after erasing sectors. Free functions on an
// open CameraDevice that use only its controlTransfer; every message goes to
// the standard output stream through reportError. Nothing in the program
// calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace camera {

class CameraDevice;

namespace firmwareloader {

// Largest FX3 boot image; the buffer given to readFirmwareImage must hold it.
constexpr long maxImageSize = 0x40000;

// Results of readFirmwareImage.
constexpr int imageOk = 0;
constexpr int imageTooLarge = -2;
constexpr int imageNotFound = -3; // missing, not a regular file, or cannot be read whole
constexpr int imageNoSignature = -4;
constexpr int imageNotExecutable = -5;
constexpr int imageWrongType = -6;

// Results of downloadToRam. The download itself reports by messages; callers still
// need to know whether the controller was started.
constexpr int downloadStarted = 0;        // start request sent (its own failure is only reported)
constexpr int downloadWriteFailed = -1;   // "Failed to download data to FX3 RAM"
constexpr int downloadChecksumError = -2; // "Checksum error in firmware binary"; nothing sent
constexpr int downloadNoTerminator = -3;  // no terminating section, no message: nothing sent
constexpr int downloadOutOfBounds = -4;   // a section runs past the image: nothing sent at all

// Results of eraseSpiSector.
constexpr int eraseOk = 0;
constexpr int eraseRefused = -1;
constexpr int eraseStatusFailed = -2;
constexpr int eraseTimedOut = -3;

// printf-style message on the standard output stream, flushed.
void reportError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads the image at `path` into `buffer` (at least maxImageSize bytes) and
// its length in bytes into `length`. 0, or -3 no file ("File not found"), a
// folder, a pipe or device ("is not a regular file"), or one not readable
// whole (the system's reason), -2 too large, -4 no "CY" signature, -5 no
// executable code, -6 not a normal firmware image with checksum. Reads no
// more than maxImageSize bytes, whatever the path names.
int readFirmwareImage(const char *path, unsigned char *buffer, long *length);

// One data section of a boot image: after the 4-byte header, each section is
// a length in 32-bit words, a load address and that many data words, all
// least significant byte first. A section of length 0 ends the image: its
// address is the entry point and one checksum word follows it.
struct ImageSection {
    long offset = 0;      // of the length word; the data start 8 bytes later
    uint32_t words = 0;   // never 0: that is the terminating section
    uint32_t address = 0; // in the controller's RAM
};

// Where the sections of an image lie, found before anything is sent.
struct ImageLayout {
    std::vector<ImageSection> sections; // the data sections before the terminating one or the fault, in order
    bool terminated = false;            // the terminating section and its checksum word lie inside the image
    uint32_t entryPoint = 0;
    uint32_t checksum = 0; // the terminating section's checksum word
    uint32_t dataSum = 0;  // wrapping sum of the data words of `sections`
    long badOffset = -1;   // a section header or its data runs past the image from here
};

// Walks the sections of `length` bytes of image from offset 4 to the
// terminating section, the first section that does not fit, or the end.
// Reads nothing outside image[0, length); bytes after the terminating
// section are not looked at.
ImageLayout walkImage(const unsigned char *image, long length);

// Checks every section of the image against its length, the terminating
// section and the checksum, and only then writes the sections into the
// controller's RAM and sends the start request with the entry point. Never
// reads outside the image.
int downloadToRam(CameraDevice &device, const unsigned char *image, long length);

// Writes `length` bytes to FX3 RAM at `address` in chunks of at most 2048
// bytes. 0, or -1 after "Vendor write to FX3 RAM failed". The length is four
// times a section's word count, which need not fit in 32 bits.
int writeRam(CameraDevice &device, const unsigned char *data, uint32_t address, uint64_t length);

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

} // namespace camera
