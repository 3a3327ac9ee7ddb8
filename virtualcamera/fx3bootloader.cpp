/*
 * Answers vendor control requests from plain byte arrays that hold two RAM areas and a flash.
 * control() picks a branch by request code and direction together. A recognised request with bad
 * arguments still counts as answered, with -EPIPE as its result and nothing changed. Accepted
 * writes, erases and starts are also recorded, while ram() and flash() copy the arrays directly
 * and so use up no busy polls.
 */
#include "fx3bootloader.h"

#include "virtualdevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace virtualcamera {

namespace {

constexpr uint8_t typeVendorOut = 0x40;
constexpr uint8_t typeVendorIn = 0xC0;
constexpr uint8_t requestRam = 0xA0;
constexpr uint8_t requestSpiWrite = 0xC2;
constexpr uint8_t requestSpiErase = 0xC4;
constexpr uint8_t requestSpiStatus = 0xC5;

// The sum is 64-bit so that a range near the top of the address space cannot wrap round and pass.
// One byte at 0x3FFF fits a size of 0x4000 from base 0; two do not.
bool inside(uint32_t address, size_t length, uint32_t base, uint32_t size)
{
    return address >= base && uint64_t(address) - base + length <= size;
}

} // namespace

Fx3BootLoader::Fx3BootLoader() : itcm(itcmSize, 0), sysmem(sysmemSize, 0), spiFlash(flashSize, 0xFF) {}

// The whole range must lie in one area, so a transfer running past its end is refused without a
// partial copy.
uint8_t *Fx3BootLoader::ramAt(uint32_t address, size_t length)
{
    if (inside(address, length, itcmBase, itcmSize))
        return itcm.data() + (address - itcmBase);
    if (inside(address, length, sysmemBase, sysmemSize))
        return sysmem.data() + (address - sysmemBase);
    return nullptr;
}

bool Fx3BootLoader::control(const SetupPacket &setup, uint8_t *data, int &result)
{
    // Index 0x4000 with value 0x0100 gives 0x40000100.
    const uint32_t address = uint32_t(setup.index) << 16 | setup.value;
    if (setup.request == requestRam && setup.requestType == typeVendorOut) {
        if (setup.length == 0) {
            // The boot loader jumps to the image's entry point.
            entry = address;
            ++startCount;
            result = 0;
            return true;
        }
        uint8_t *to = ramAt(address, setup.length);
        if (!to) {
            result = -EPIPE;
            return true;
        }
        std::memcpy(to, data, setup.length);
        ramWriteLog.push_back({address, setup.length});
        result = setup.length;
        return true;
    }
    if (setup.request == requestRam && setup.requestType == typeVendorIn) {
        uint8_t *from = ramAt(address, setup.length);
        if (!from) {
            result = -EPIPE;
            return true;
        }
        std::memcpy(data, from, setup.length);
        result = setup.length;
        return true;
    }
    if (setup.request == requestSpiWrite && setup.requestType == typeVendorOut) {
        // The index counts pages: 0x0100 gives byte 0x10000, the start of the second sector.
        const uint32_t at = uint32_t(setup.index) * pageSize;
        if (setup.value != 0 || !inside(at, setup.length, 0, flashSize)) {
            result = -EPIPE;
            return true;
        }
        // NOR flash: programming only clears bits; an erase sets them again.
        for (size_t i = 0; i < setup.length; ++i)
            spiFlash[at + i] &= data[i];
        flashWriteLog.push_back({at, setup.length});
        result = setup.length;
        return true;
    }
    if (setup.request == requestSpiErase && setup.requestType == typeVendorOut) {
        // Index 15 gives 0xF0000, the last sector; 16 is refused. Checking the start is enough,
        // because the flash is a whole number of sectors.
        const uint64_t at = uint64_t(setup.index) * sectorSize;
        if (setup.value != 1 || setup.length != 0 || at >= flashSize) {
            result = -EPIPE;
            return true;
        }
        std::fill_n(spiFlash.begin() + static_cast<std::ptrdiff_t>(at), sectorSize, uint8_t(0xFF));
        eraseLog.push_back(setup.index);
        // The bytes are already erased; only the status lags. With 2, the polls read 1, 1, 0.
        busyLeft = eraseBusyPolls;
        result = 0;
        return true;
    }
    if (setup.request == requestSpiStatus && setup.requestType == typeVendorIn) {
        // With no room for the status byte, data stays untouched and no busy poll is used up.
        if (setup.length == 0) {
            result = 0;
            return true;
        }
        // Bit 0 of the flash status register: write or erase in progress.
        data[0] = busyLeft > 0 ? 1 : 0;
        if (busyLeft > 0)
            --busyLeft;
        result = 1;
        return true;
    }
    return false;
}

std::vector<uint8_t> Fx3BootLoader::ram(uint32_t address, size_t length) const
{
    std::vector<uint8_t> bytes(length, 0);
    for (size_t i = 0; i < length; ++i) {
        // Each byte is looked up on its own, so a range may run outside an area, unlike in
        // ramAt().
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (inside(a, 1, itcmBase, itcmSize))
            bytes[i] = itcm[a - itcmBase];
        else if (inside(a, 1, sysmemBase, sysmemSize))
            bytes[i] = sysmem[a - sysmemBase];
    }
    return bytes;
}

std::vector<uint8_t> Fx3BootLoader::flash(uint32_t address, size_t length) const
{
    std::vector<uint8_t> bytes(length, 0xFF);
    // Bytes past the end keep 0xFF, as if erased.
    for (size_t i = 0; i < length && address + i < flashSize; ++i)
        bytes[i] = spiFlash[address + i];
    return bytes;
}

} // namespace virtualcamera
