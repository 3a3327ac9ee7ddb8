#include "padbytes.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// At 2 and 4 bits a table lookup yields only 4 or 2 output bytes, so the
// lookups rather than the memory limit the rate. Sixteen packed bytes at a
// time in vector registers keep up with the output instead; what is left
// over goes through the table.

// 4 bits: the low nibble is the first pixel.
size_t expand4Vector(const uint8_t *packed, size_t inBytes, uint8_t *out)
{
    const __m128i low = _mm_set1_epi8(0x0F), high = _mm_set1_epi8(static_cast<char>(0xF0));
    size_t j = 0;
    for (; j + 16 <= inBytes; j += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(packed + j));
        // The masked nibbles are below 16, so the 16-bit shift stays inside each byte.
        const __m128i first = _mm_slli_epi16(_mm_and_si128(x, low), 4);
        const __m128i second = _mm_and_si128(x, high);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * j), _mm_unpacklo_epi8(first, second));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * j + 16), _mm_unpackhi_epi8(first, second));
    }
    return j;
}

// 2 bits: pixels in bits 1-0, 3-2, 5-4, 7-6 each move to bits 7-6. Bits a
// 16-bit shift carries over from the neighbouring byte land below bit 6 and
// are masked away.
size_t expand2Vector(const uint8_t *packed, size_t inBytes, uint8_t *out)
{
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    size_t j = 0;
    for (; j + 16 <= inBytes; j += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(packed + j));
        const __m128i p0 = _mm_and_si128(_mm_slli_epi16(x, 6), top);
        const __m128i p1 = _mm_and_si128(_mm_slli_epi16(x, 4), top);
        const __m128i p2 = _mm_and_si128(_mm_slli_epi16(x, 2), top);
        const __m128i p3 = _mm_and_si128(x, top);
        const __m128i p01lo = _mm_unpacklo_epi8(p0, p1), p23lo = _mm_unpacklo_epi8(p2, p3);
        const __m128i p01hi = _mm_unpackhi_epi8(p0, p1), p23hi = _mm_unpackhi_epi8(p2, p3);
        uint8_t *o = out + 4 * j;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi16(p01lo, p23lo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16), _mm_unpackhi_epi16(p01lo, p23lo));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 32), _mm_unpacklo_epi16(p01hi, p23hi));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 48), _mm_unpackhi_epi16(p01hi, p23hi));
    }
    return j;
}
#else
size_t expand4Vector(const uint8_t *, size_t, uint8_t *) { return 0; }
size_t expand2Vector(const uint8_t *, size_t, uint8_t *) { return 0; }
#endif

} // namespace

void expandPadBytes(const uint8_t *packed, size_t inBytes, uint32_t bitsPerPixel, uint8_t *out)
{
    size_t done = 0;
    switch (bitsPerPixel) {
    case 1: expand<1>(packed, inBytes, out); break;
    case 2:
        done = expand2Vector(packed, inBytes, out);
        expand<2>(packed + done, inBytes - done, out + 4 * done);
        break;
    case 4:
        done = expand4Vector(packed, inBytes, out);
        expand<4>(packed + done, inBytes - done, out + 2 * done);
        break;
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
