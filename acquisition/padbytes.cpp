#include "padbytes.h"

#include <array>
#include <cstring>

namespace acq {

namespace {

// For each value of a packed byte, the 8 / b output bytes it becomes, as
// they lie in memory one after another.
template <uint32_t Bits>
struct ExpansionTable {
    static constexpr uint32_t perByte = 8 / Bits;
    std::array<std::array<uint8_t, perByte>, 256> out{};

    constexpr ExpansionTable()
    {
        for (uint32_t value = 0; value < 256; ++value)
            for (uint32_t i = 0; i < perByte; ++i) {
                const uint32_t pixel = (value >> (i * Bits)) & ((1u << Bits) - 1);
                out[value][i] = uint8_t(pixel << (8 - Bits));
            }
    }
};

template <uint32_t Bits>
void expand(const uint8_t *packed, size_t inBytes, uint8_t *out)
{
    static constexpr ExpansionTable<Bits> table;
    constexpr size_t step = ExpansionTable<Bits>::perByte;
    for (size_t j = 0; j < inBytes; ++j)
        std::memcpy(out + j * step, table.out[packed[j]].data(), step);
}

} // namespace

void expandPadBytes(const uint8_t *packed, size_t inBytes, uint32_t bitsPerPixel, uint8_t *out)
{
    switch (bitsPerPixel) {
    case 1: expand<1>(packed, inBytes, out); break;
    case 2: expand<2>(packed, inBytes, out); break;
    case 4: expand<4>(packed, inBytes, out); break;
    default: break;
    }
}

void expandPadBytes(const uint8_t *pixelArea, uint32_t bitsPerPixel, uint8_t *out)
{
    // Rows are 64 × b bytes and follow each other without gaps, so the
    // frame's pixel area expands as one run.
    expandPadBytes(pixelArea, size_t(8192) * bitsPerPixel, bitsPerPixel, out);
}

} // namespace acq
