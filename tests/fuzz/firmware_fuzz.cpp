// libFuzzer entry point for the FX3 boot image. Any bytes are walked as an
// image in memory, from a buffer exactly as long as they are so that a read
// past the end is caught, and read from a file through readFirmwareImage as
// the loader reads an image before downloading it. Every section the walk
// reports must lie inside the image, one after the other; a section it
// refuses must really not fit; and the file reader must judge the header by
// its bytes and hand over exactly the file.
#include "firmwareloader.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fw = camera::firmwareloader;

std::string filePath;
std::vector<unsigned char> readBuffer;
constexpr unsigned char untouched = 0xA5;

// A little-endian word of the image; the checks never look outside it.
uint32_t wordOf(const unsigned char *image, long length, int64_t offset)
{
    FUZZ_CHECK(offset >= 0 && offset <= int64_t(length) - 4);
    return uint32_t(image[offset]) | uint32_t(image[offset + 1]) << 8 | uint32_t(image[offset + 2]) << 16 |
           uint32_t(image[offset + 3]) << 24;
}

void checkLayout(const unsigned char *image, long length, const fw::ImageLayout &layout)
{
    // The data sections follow one another from just after the header, each
    // whole inside the image and read from its own header words. Offsets
    // are worked out in 64 bits: four times a word count need not fit in a
    // long.
    int64_t next = 4;
    uint32_t sum = 0;
    for (const fw::ImageSection &section : layout.sections) {
        FUZZ_CHECK(section.offset == next);
        FUZZ_CHECK(section.words != 0);
        const int64_t end = int64_t(section.offset) + 8 + 4 * int64_t(section.words);
        FUZZ_CHECK(end <= length);
        FUZZ_CHECK(wordOf(image, length, section.offset) == section.words);
        FUZZ_CHECK(wordOf(image, length, section.offset + 4) == section.address);
        for (int64_t offset = int64_t(section.offset) + 8; offset < end; offset += 4)
            sum += wordOf(image, length, offset);
        next = end;
    }
    FUZZ_CHECK(layout.dataSum == sum);

    if (layout.terminated) {
        FUZZ_CHECK(layout.badOffset == -1);
        FUZZ_CHECK(next + 12 <= length);
        FUZZ_CHECK(wordOf(image, length, next) == 0);
        FUZZ_CHECK(wordOf(image, length, next + 4) == layout.entryPoint);
        FUZZ_CHECK(wordOf(image, length, next + 8) == layout.checksum);
    } else if (layout.badOffset >= 0) {
        // The first section that does not fit, and it really does not.
        FUZZ_CHECK(layout.badOffset == next);
        const int64_t room = length - next;
        FUZZ_CHECK(room > 0);
        bool fits = room >= 8;
        if (fits) {
            const uint32_t words = wordOf(image, length, next);
            fits = words == 0 ? room >= 12 : 4 * int64_t(words) <= room - 8;
        }
        FUZZ_CHECK(!fits);
    } else {
        // The sections end exactly where the image ends.
        FUZZ_CHECK(next >= length);
        FUZZ_CHECK(length <= 4 || next == length);
    }
}

bool sameLayout(const fw::ImageLayout &a, const fw::ImageLayout &b)
{
    if (a.sections.size() != b.sections.size() || a.terminated != b.terminated || a.entryPoint != b.entryPoint ||
        a.checksum != b.checksum || a.dataSum != b.dataSum || a.badOffset != b.badOffset)
        return false;
    for (size_t i = 0; i < a.sections.size(); ++i)
        if (a.sections[i].offset != b.sections[i].offset || a.sections[i].words != b.sections[i].words ||
            a.sections[i].address != b.sections[i].address)
            return false;
    return true;
}

// The header checks of the boot image, in the order the reader makes them.
int expectedReadResult(const uint8_t *data, size_t size)
{
    if (size > size_t(fw::maxImageSize))
        return fw::imageTooLarge;
    if (size < 2 || data[0] != 'C' || data[1] != 'Y')
        return fw::imageNoSignature;
    if (size < 3 || (data[2] & 0x01))
        return fw::imageNotExecutable;
    if (size < 4 || data[3] != 0xB0)
        return fw::imageWrongType;
    return fw::imageOk;
}

bool untouchedFrom(size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (readBuffer[i] != untouched)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("TMPDIR");
    filePath = std::string(dir && *dir ? dir : "/tmp") + "/firmware_fuzz-" + std::to_string(getpid()) + ".img";
    readBuffer.assign(size_t(fw::maxImageSize), untouched);
    // The loader's messages go to the standard output; nobody reads them here.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const long length = long(size);
    const fw::ImageLayout layout = fw::walkImage(data, length);
    checkLayout(data, length, layout);

    // One byte less: what lay whole inside the shorter image is found again,
    // and a terminated image that still fits is walked the same.
    if (size > 0) {
        const fw::ImageLayout shorter = fw::walkImage(data, length - 1);
        checkLayout(data, length - 1, shorter);
        FUZZ_CHECK(shorter.sections.size() <= layout.sections.size());
        for (size_t i = 0; i < shorter.sections.size(); ++i)
            FUZZ_CHECK(shorter.sections[i].offset == layout.sections[i].offset);
        if (layout.terminated) {
            int64_t terminatorEnd = 4 + 12;
            if (!layout.sections.empty())
                terminatorEnd =
                    int64_t(layout.sections.back().offset) + 8 + 4 * int64_t(layout.sections.back().words) + 12;
            FUZZ_CHECK(shorter.terminated == (terminatorEnd <= length - 1));
            if (shorter.terminated)
                FUZZ_CHECK(sameLayout(shorter, layout));
        }
    }

    // The same bytes as a file.
    // A new file each time: rewriting one in place makes ext4 flush it to disk.
    unlink(filePath.c_str());
    std::FILE *file = std::fopen(filePath.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);

    long readLength = -1;
    const int result = fw::readFirmwareImage(filePath.c_str(), readBuffer.data(), &readLength);
    FUZZ_CHECK(result == expectedReadResult(data, size));
    FUZZ_CHECK(readLength == length);
    const size_t checked = size < readBuffer.size() ? size : readBuffer.size();
    if (result == fw::imageOk) {
        FUZZ_CHECK(size == 0 || std::memcmp(readBuffer.data(), data, size) == 0);
        // Nothing beyond the image is written.
        FUZZ_CHECK(untouchedFrom(checked, checked + 64 < readBuffer.size() ? checked + 64 : readBuffer.size()));
        // The image as the reader hands it over walks as the bytes did.
        const std::vector<unsigned char> image(readBuffer.begin(), readBuffer.begin() + readLength);
        FUZZ_CHECK(sameLayout(fw::walkImage(image.data(), readLength), layout));
        std::memset(readBuffer.data(), untouched, checked);
    } else {
        // An image that fails its checks leaves the caller's buffer as it was.
        FUZZ_CHECK(untouchedFrom(0, checked));
    }
    return 0;
}
