// Sizes and offsets of files in 64 bits where long is 32 bits (armhf,
// i386): an image file of several GiB is too large, not missing.
#define _FILE_OFFSET_BITS 64

#include "firmwareloader.h"

#include "cameradevice.h"
#include "cameraids.h"
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace camera::firmwareloader {

namespace {

using requestType::vendorIn;
using requestType::vendorOut;
constexpr uint32_t controlTimeoutMs = 5000;
// The boot loader and the SPI request both take at most 2048 bytes at a time.
constexpr uint32_t maxChunk = 2048;
constexpr uint32_t spiPageSize = 256;
constexpr int statusPolls = 10;

uint32_t wordAt(const unsigned char *image, long offset)
{
    return uint32_t(image[offset]) | uint32_t(image[offset + 1]) << 8 | uint32_t(image[offset + 2]) << 16 |
           uint32_t(image[offset + 3]) << 24;
}

} // namespace

ImageLayout walkImage(const unsigned char *image, long length)
{
    ImageLayout layout;
    long offset = 4;
    while (offset < length) {
        if (length - offset < 8) {
            layout.badOffset = offset;
            return layout;
        }
        const ImageSection section{offset, wordAt(image, offset), wordAt(image, offset + 4)};
        if (section.words == 0) {
            if (length - offset < 12) {
                layout.badOffset = offset;
                return layout;
            }
            layout.terminated = true;
            layout.entryPoint = section.address;
            layout.checksum = wordAt(image, offset + 8);
            return layout;
        }
        // The word count is held against the room left before it becomes a
        // byte count: four times a 32-bit count does not fit in a 32-bit
        // long, and a wrapped byte count would keep the walk on one section
        // for good, step back out of the image, or take data words for the
        // next section's header.
        const uint64_t roomWords = static_cast<uint64_t>(length - offset - 8) / 4;
        if (section.words > roomWords) {
            layout.badOffset = offset;
            return layout;
        }
        const long dataBytes = 4 * static_cast<long>(section.words); // at most the room left
        // The boot loader adds up every data word, whether or not the image
        // turns out to be terminated.
        for (long i = 0; i < dataBytes; i += 4)
            layout.dataSum += wordAt(image, offset + 8 + i);
        layout.sections.push_back(section);
        offset += dataBytes + 8;
    }
    return layout;
}

// The loader's problems, on the standard output stream as they always were
// (the log's Info lines).
void reportError(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log::writeLines(log::Severity::Info, text);
}

int readFirmwareImage(const char *path, unsigned char *buffer, long *length)
{
    // Opened without waiting: a named pipe nobody writes into would
    // otherwise hold the caller in open() for good. A directory, a pipe or a
    // device node opens, but is no image: it is never read, so an endless
    // device such as /dev/zero cannot hold the caller or fill its memory.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            reportError("File not found\n");
        else
            reportError("Image file cannot be read: %s\n", std::strerror(errno));
        return imageNotFound;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        reportError("Image file cannot be read: %s\n", std::strerror(error));
        return imageNotFound;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        reportError(S_ISDIR(info.st_mode) ? "Image file is a folder\n" : "Image file is not a regular file\n");
        return imageNotFound;
    }
    std::FILE *file = fdopen(fd, "rb");
    if (!file) {
        reportError("Image file cannot be read: %s\n", std::strerror(errno));
        ::close(fd);
        return imageNotFound;
    }

    const off_t size = info.st_size;
    *length = size < std::numeric_limits<long>::max() ? static_cast<long>(size) : std::numeric_limits<long>::max();
    if (size > maxImageSize) {
        std::fclose(file);
        reportError("File size exceeds maximum firmware image size\n");
        return imageTooLarge;
    }

    // Read it whole before judging it, so the caller's buffer is filled only
    // with an image that passed, and a half-read file is never taken.
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    errno = 0;
    const size_t got = size > 0 ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
    const int readError = std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(file);
    if (readError != 0) {
        reportError("Image file cannot be read: %s\n", std::strerror(readError));
        return imageNotFound;
    }
    // Shorter than it was a moment ago: changed while read, not the image
    // that was looked at.
    if (got != bytes.size()) {
        reportError("Image file changed while it was read\n");
        return imageNotFound;
    }

    if (size < 2 || bytes[0] != 'C' || bytes[1] != 'Y') {
        reportError("Image does not have 'CY' at start. aborting\n");
        return imageNoSignature;
    }
    if (size < 3 || (bytes[2] & 0x01)) {
        reportError("Image does not contain executable code\n");
        return imageNotExecutable;
    }
    if (size < 4 || bytes[3] != 0xB0) {
        reportError("Not a normal FW binary with checksum\n");
        return imageWrongType;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return imageOk;
}

int writeRam(CameraDevice &device, const unsigned char *data, uint32_t address, uint64_t length)
{
    while (length > 0) {
        const uint32_t chunk = length < maxChunk ? static_cast<uint32_t>(length) : maxChunk;
        // OUT requests only read the buffer.
        const int32_t result =
            device.controlTransfer(vendorOut, request::bootLoaderRam, static_cast<uint16_t>(address & 0xFFFF),
                                   static_cast<uint16_t>(address >> 16), const_cast<unsigned char *>(data),
                                   static_cast<uint16_t>(chunk), controlTimeoutMs);
        if (result != static_cast<int32_t>(chunk)) {
            reportError("Vendor write to FX3 RAM failed\n");
            return -1;
        }
        address += chunk;
        data += chunk;
        length -= chunk;
    }
    return 0;
}

int downloadToRam(CameraDevice &device, const unsigned char *image, long length)
{
    // Every section header and every section's data must lie inside the image
    // before the controller sees the first request.
    const ImageLayout layout = walkImage(image, length);
    if (layout.badOffset >= 0) {
        reportError("Firmware section at offset %ld runs past the end of the image (%ld bytes); nothing loaded\n",
                    layout.badOffset, length);
        return downloadOutOfBounds;
    }

    // Nor does the controller get a section of an image that would not be
    // started: one without its terminating section (silently, as ever) or
    // whose data do not add up to its checksum.
    if (!layout.terminated)
        return downloadNoTerminator;
    if (layout.dataSum != layout.checksum) {
        reportError("Checksum error in firmware binary\n");
        return downloadChecksumError;
    }

    for (const ImageSection &section : layout.sections) {
        const unsigned char *data = image + section.offset + 8;
        if (writeRam(device, data, section.address, 4 * uint64_t(section.words)) != 0) {
            reportError("Failed to download data to FX3 RAM\n");
            return downloadWriteFailed;
        }
    }
    const int32_t result = device.controlTransfer(vendorOut, request::bootLoaderRam,
                                                  static_cast<uint16_t>(layout.entryPoint & 0xFFFF),
                                                  static_cast<uint16_t>(layout.entryPoint >> 16), nullptr, 0,
                                                  controlTimeoutMs);
    if (result != 0)
        reportError("Ignored error in control transfer: %d\n", result);
    return downloadStarted;
}

int writeSpiFlash(CameraDevice &device, const unsigned char *data, uint32_t length)
{
    uint16_t page = 0;
    while (length > 0) {
        const uint32_t chunk = length < maxChunk ? length : maxChunk;
        const int32_t result = device.controlTransfer(vendorOut, request::spiWrite, 0, page,
                                                      const_cast<unsigned char *>(data),
                                                      static_cast<uint16_t>(chunk), controlTimeoutMs);
        if (result != static_cast<int32_t>(chunk)) {
            reportError("Write to SPI flash failed\n");
            return -1;
        }
        page = static_cast<uint16_t>(page + chunk / spiPageSize);
        data += chunk;
        length -= chunk;
    }
    return 0;
}

void waitOneSecond()
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

int eraseSpiSector(CameraDevice &device, uint16_t sector, const PollWait &wait)
{
    if (device.controlTransfer(vendorOut, request::spiErase, 1, sector, nullptr, 0, controlTimeoutMs) != 0) {
        reportError("SPI sector erase failed\n");
        return eraseRefused;
    }
    for (int poll = 0; poll < statusPolls; ++poll) {
        unsigned char status = 0;
        if (device.controlTransfer(vendorIn, request::spiStatus, 0, 0, &status, 1, controlTimeoutMs) != 1) {
            reportError("SPI status read failed\n");
            return eraseStatusFailed;
        }
        // The flash needs time to erase; the loader waits before each verdict.
        if (wait)
            wait();
        if (status == 0) {
            reportError("Erased sector %d of SPI flash\n", static_cast<int>(sector));
            return eraseOk;
        }
    }
    reportError("Timed out on SPI status read\n");
    return eraseTimedOut;
}

} // namespace camera::firmwareloader
