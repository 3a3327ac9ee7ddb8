// The vendor requests of the FX3 USB controller that the firmware loader
// uses: the boot loader's RAM access (0xA0: a request with
// data writes RAM, one without data starts the code at its address, an IN
// request reads RAM back) and the SPI flash behind the controller (0xC2 page
// writes, 0xC4 sector erase, 0xC5 status byte, busy for a few polls after an
// erase). VirtualDevice hands it every control request it does not answer
// itself. No locking of its own: VirtualDevice calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace virtualcamera {

struct SetupPacket;

class Fx3BootLoader {
public:
    // FX3 memory the boot loader writes: the instruction TCM and the system RAM.
    static constexpr uint32_t itcmBase = 0x00000000;
    static constexpr uint32_t itcmSize = 0x4000;
    static constexpr uint32_t sysmemBase = 0x40000000;
    static constexpr uint32_t sysmemSize = 0x80000;
    // SPI flash: 16 sectors of 64 KiB, written in 256-byte pages.
    static constexpr uint32_t flashSize = 0x100000;
    static constexpr uint32_t sectorSize = 0x10000;
    static constexpr uint32_t pageSize = 256;

    struct Transfer {
        uint32_t address = 0; // RAM address, or flash byte address
        size_t length = 0;
    };

    Fx3BootLoader();

    // Answers the request when it is one of the boot loader's or the SPI
    // flash's: sets `result` (bytes transferred or a negative errno) and
    // returns true. Returns false for any other request.
    bool control(const SetupPacket &setup, uint8_t *data, int &result);

    // RAM bytes, 0 where nothing was written; addresses outside RAM read 0.
    std::vector<uint8_t> ram(uint32_t address, size_t length) const;
    const std::vector<Transfer> &ramWrites() const { return ramWriteLog; }
    // Where the last start request pointed; nullopt: never started.
    std::optional<uint32_t> entryPoint() const { return entry; }
    int starts() const { return startCount; }

    std::vector<uint8_t> flash(uint32_t address, size_t length) const;
    const std::vector<Transfer> &flashWrites() const { return flashWriteLog; }
    const std::vector<uint16_t> &erasedSectors() const { return eraseLog; }
    // Status polls that report "busy" after each erase (default 2).
    void setEraseBusyPolls(int polls) { eraseBusyPolls = polls; }
    int busyPollsLeft() const { return busyLeft; }

private:
    uint8_t *ramAt(uint32_t address, size_t length);

    std::vector<uint8_t> itcm;
    std::vector<uint8_t> sysmem;
    std::vector<Transfer> ramWriteLog;
    std::optional<uint32_t> entry;
    int startCount = 0;

    std::vector<uint8_t> spiFlash;
    std::vector<Transfer> flashWriteLog;
    std::vector<uint16_t> eraseLog;
    int eraseBusyPolls = 2;
    int busyLeft = 0;
};

} // namespace virtualcamera
