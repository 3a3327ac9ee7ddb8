#include "padbytes.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace acquisition {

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GATECAM_PAD_AVX2 1
// Processors whose memcpy moves 32 or 64 bytes a store outrun 16-byte
// vectors; with AVX2 the expansion stores 32 bytes at a time. The unpack
// instructions work inside each 16-byte half, so the input is first
// reordered such that both halves' results come out in pixel order.

__attribute__((target("avx2"))) size_t expand4Avx2(const uint8_t *packed, size_t inBytes, uint8_t *out)
{
    const __m256i low = _mm256_set1_epi8(0x0F), high = _mm256_set1_epi8(static_cast<char>(0xF0));
    size_t j = 0;
    for (; j + 32 <= inBytes; j += 32) {
        // 8-byte pieces 0, 2 | 1, 3: the low unpack then gives pieces 0 | 1, the high one 2 | 3.
        const __m256i x = _mm256_permute4x64_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(packed + j)), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i first = _mm256_slli_epi16(_mm256_and_si256(x, low), 4);
        const __m256i second = _mm256_and_si256(x, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j), _mm256_unpacklo_epi8(first, second));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * j + 32), _mm256_unpackhi_epi8(first, second));
    }
    return j;
}

__attribute__((target("avx2"))) size_t expand2Avx2(const uint8_t *packed, size_t inBytes, uint8_t *out)
{
    const __m256i top = _mm256_set1_epi8(static_cast<char>(0xC0));
    // 4-byte pieces 0, 2, 4, 6 | 1, 3, 5, 7: each output vector then holds
    // two neighbouring pieces.
    const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    size_t j = 0;
    for (; j + 32 <= inBytes; j += 32) {
        const __m256i x = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(packed + j)), order);
        const __m256i p0 = _mm256_and_si256(_mm256_slli_epi16(x, 6), top);
        const __m256i p1 = _mm256_and_si256(_mm256_slli_epi16(x, 4), top);
        const __m256i p2 = _mm256_and_si256(_mm256_slli_epi16(x, 2), top);
        const __m256i p3 = _mm256_and_si256(x, top);
        const __m256i p01lo = _mm256_unpacklo_epi8(p0, p1), p23lo = _mm256_unpacklo_epi8(p2, p3);
        const __m256i p01hi = _mm256_unpackhi_epi8(p0, p1), p23hi = _mm256_unpackhi_epi8(p2, p3);
        uint8_t *o = out + 4 * j;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), _mm256_unpacklo_epi16(p01lo, p23lo));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 32), _mm256_unpackhi_epi16(p01lo, p23lo));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 64), _mm256_unpacklo_epi16(p01hi, p23hi));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 96), _mm256_unpackhi_epi16(p01hi, p23hi));
    }
    return j;
}

// 1 bit: each packed byte is copied to eight output bytes, and output byte i
// keeps bit i, which becomes 0x80.
__attribute__((target("avx2"))) size_t expand1Avx2(const uint8_t *packed, size_t inBytes, uint8_t *out)
{
    // Eight packed bytes in every 8-byte piece; the shuffles pick bytes 0-3
    // and 4-7, each eight times over.
    const __m256i spreadLow = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, //
                                               2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i spreadHigh = _mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, //
                                                6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i one = _mm256_set1_epi8(static_cast<char>(0x80));
    size_t j = 0;
    for (; j + 8 <= inBytes; j += 8) {
        long long eight;
        std::memcpy(&eight, packed + j, 8);
        const __m256i x = _mm256_set1_epi64x(eight);
        const __m256i low = _mm256_shuffle_epi8(x, spreadLow), high = _mm256_shuffle_epi8(x, spreadHigh);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 8 * j),
                            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(low, bit), bit), one));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 8 * j + 32),
                            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(high, bit), bit), one));
    }
    return j;
}

bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#else
size_t expand4Avx2(const uint8_t *, size_t, uint8_t *) { return 0; }
size_t expand2Avx2(const uint8_t *, size_t, uint8_t *) { return 0; }
size_t expand1Avx2(const uint8_t *, size_t, uint8_t *) { return 0; }
bool haveAvx2() { return false; }
#endif

} // namespace

std::vector<PadBytesPath> padBytesPaths()
{
    std::vector<PadBytesPath> paths{PadBytesPath::Table};
#if defined(__SSE2__)
    paths.push_back(PadBytesPath::Sse2);
#endif
    if (haveAvx2())
        paths.push_back(PadBytesPath::Avx2);
    return paths;
}

void expandPadBytesVia(PadBytesPath path, const uint8_t *packed, size_t inBytes, uint32_t bitsPerPixel,
                       uint8_t *out)
{
    size_t done = 0;
    switch (bitsPerPixel) {
    case 1:
        if (path == PadBytesPath::Avx2)
            done = expand1Avx2(packed, inBytes, out);
        expand<1>(packed + done, inBytes - done, out + 8 * done);
        break;
    case 2:
        if (path == PadBytesPath::Avx2)
            done = expand2Avx2(packed, inBytes, out);
        else if (path == PadBytesPath::Sse2)
            done = expand2Vector(packed, inBytes, out);
        expand<2>(packed + done, inBytes - done, out + 4 * done);
        break;
    case 4:
        if (path == PadBytesPath::Avx2)
            done = expand4Avx2(packed, inBytes, out);
        else if (path == PadBytesPath::Sse2)
            done = expand4Vector(packed, inBytes, out);
        expand<4>(packed + done, inBytes - done, out + 2 * done);
        break;
    default: break;
    }
}

void expandPadBytes(const uint8_t *packed, size_t inBytes, uint32_t bitsPerPixel, uint8_t *out)
{
    static const PadBytesPath best = padBytesPaths().back();
    expandPadBytesVia(best, packed, inBytes, bitsPerPixel, out);
}

void expandPadBytes(const uint8_t *pixelArea, uint32_t bitsPerPixel, uint8_t *out)
{
    // Rows are 64 × b bytes and follow each other without gaps, so the
    // frame's pixel area expands as one run.
    expandPadBytes(pixelArea, size_t(8192) * bitsPerPixel, bitsPerPixel, out);
}

void unpackPixels(const uint8_t *packed, uint32_t bits, uint8_t *out)
{
    if (bits == 8) {
        std::memcpy(out, packed, expandedFrameBytes);
        return;
    }
    // The expansion puts each value in the byte's high bits; moved down, the
    // byte holds the value itself.
    expandPadBytes(packed, bits, out);
    const unsigned shift = 8 - bits;
    for (size_t i = 0; i < expandedFrameBytes; ++i)
        out[i] = uint8_t(out[i] >> shift);
}

} // namespace acquisition
