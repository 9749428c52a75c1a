// CRC-32 of PNG chunks and the 32-bit byte swap.
//
// Decisions:
// - The table is computed by the compiler, not on first use: the values are
//   those of the classic table (entry n is n shifted right eight times, each
//   shift followed by an exclusive or with 0xEDB88320 when a 1 bit fell
//   out), but no instance ever builds it at run time, so two threads can
//   never race on it and no flag is needed.
// - Eight derived tables let the loop fold eight bytes per step (slicing by
//   8); table k gives the CRC of a byte followed by k zero bytes.  Only the
//   writer computes CRCs, over its compressed IDAT data.
// - Where the CPU has carry-less multiplication, buffers of 64 bytes or more
//   are folded 64 bytes a step instead: four 128-bit lanes, each multiplied
//   forward by x^512 mod P, reduced to one lane, to 64 bits and by Barrett
//   reduction to the 32-bit remainder; the tail of fewer than 16 bytes goes
//   through the tables.  The constants are the powers x^k mod P (bit-reflected)
//   that each fold distance needs; they are a property of the polynomial.
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#include <wmmintrin.h>
#define ZUBPNG_CRC_CLMUL 1
#endif

#include "cpu_features.h"
#include "png/pngpage.h"

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

struct Crc32Table {
    uint32_t entry[8][256];  // entry[0] is the classic byte table
};

constexpr Crc32Table Crc32MakeTable()
{
    Crc32Table t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
        t.entry[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 8; ++k) {
            const uint32_t prev = t.entry[k - 1][n];
            t.entry[k][n] = (prev >> 8) ^ t.entry[0][prev & 0xFF];
        }
    return t;
}

constexpr Crc32Table kCrc = Crc32MakeTable();
static_assert(kCrc.entry[0][1] == 0x77073096u && kCrc.entry[0][128] == 0xEDB88320u &&
              kCrc.entry[0][255] == 0x2D02EF8Du);

inline uint32_t LoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

#if ZUBPNG_CRC_CLMUL
// Fold constants (bit-reflected, 33 bits): x^(512+32) and x^(512-32) mod P
// for four lanes, x^(128+32) and x^(128-32) for one, x^64 for 64 -> 32, and
// P with the Barrett quotient floor(x^64 / P).
constexpr uint64_t kFold512Lo = 0x154442BD4u, kFold512Hi = 0x1C6E41596u;
constexpr uint64_t kFold128Lo = 0x1751997D0u, kFold128Hi = 0x0CCAA009Eu;
constexpr uint64_t kFold64 = 0x163CD6124u;
constexpr uint64_t kPoly = 0x1DB710641u, kBarrettMu = 0x1F7011641u;

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i lane, __m128i k, __m128i next)
{
    const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// At least 64 bytes; the tail below 16 bytes is left to the caller.
__attribute__((target("pclmul,sse2"))) uint32_t Crc32Clmul(uint32_t crc, const uint8_t* bytes,
                                                            size_t length, size_t* used)
{
    auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    __m128i x0 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(int(crc)));
    __m128i x1 = load(bytes + 16), x2 = load(bytes + 32), x3 = load(bytes + 48);
    const uint8_t* p = bytes + 64;
    size_t left = length - 64;

    const __m128i k512 = _mm_set_epi64x(int64_t(kFold512Hi), int64_t(kFold512Lo));
    for (; left >= 64; left -= 64, p += 64) {
        x0 = Fold(x0, k512, load(p));
        x1 = Fold(x1, k512, load(p + 16));
        x2 = Fold(x2, k512, load(p + 32));
        x3 = Fold(x3, k512, load(p + 48));
    }
    const __m128i k128 = _mm_set_epi64x(int64_t(kFold128Hi), int64_t(kFold128Lo));
    x0 = Fold(x0, k128, x1);
    x0 = Fold(x0, k128, x2);
    x0 = Fold(x0, k128, x3);
    for (; left >= 16; left -= 16, p += 16)
        x0 = Fold(x0, k128, load(p));

    // 128 -> 64 bits, then 64 -> 32 ahead of the reduction.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k128, 0x10));
    const __m128i k64 = _mm_set_epi64x(0, int64_t(kFold64));
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4),
                       _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k64, 0x00));
    // Barrett: q = floor(x * mu), remainder = x - q * P, all carry-less.
    const __m128i pm = _mm_set_epi64x(int64_t(kBarrettMu), int64_t(kPoly));
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), pm, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), pm, 0x00);
    x0 = _mm_xor_si128(x0, q);
    *used = length - left;
    return uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(x0, 4)));
}
#endif

}  // namespace

uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t length)
{
#if ZUBPNG_CRC_CLMUL
    static const bool clmul = GetCpuFeatures().pclmul && GetCpuFeatures().sse2;
    if (length >= 64 && clmul) {
        size_t used = 0;
        crc = Crc32Clmul(crc, bytes, length, &used);
        bytes += used;
        length -= used;
    }
#endif
    return Crc32UpdatePortable(crc, bytes, length);
}

uint32_t Crc32UpdatePortable(uint32_t crc, const uint8_t* bytes, size_t length)
{
    const auto& t = kCrc.entry;
    while (length >= 8) {
        const uint32_t lo = LoadLe32(bytes) ^ crc;
        const uint32_t hi = LoadLe32(bytes + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length--)
        crc = t[0][(crc ^ *bytes++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t* SwapBytes32(uint32_t* word)
{
    *word = __builtin_bswap32(*word);
    return word;
}
