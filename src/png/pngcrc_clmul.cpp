// CRC-32 of chunks with carry-less multiplication (x86 PCLMULQDQ).
//
// The running CRC is the remainder of the message times x^32 modulo P (bit
// order reflected).  Four 128-bit lanes take 64 bytes a step: each lane is
// multiplied forward by x^512 mod P (its two halves by the two constants)
// and the next 64 bytes are added in.  The lanes are then folded into one by
// x^128 mod P, single 16-byte steps follow, and the last 128 bits are
// reduced to 64, to 32 and by Barrett reduction to the remainder.  The
// constants are the powers x^k mod P (bit-reflected, 33 bits) that each fold
// distance needs: a property of the polynomial.
//
// Compiled for every x86-64 target; Crc32Update calls it only where the
// features in use include the instruction (pngcrc.h).
#include "cpu_features.h"

#if ZUBPNG_X86_VARIANTS
#include <emmintrin.h>
#include <wmmintrin.h>

#include <cstdint>

#include "png/pngcrc.h"

namespace {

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

}  // namespace

__attribute__((target("pclmul,sse2"))) uint32_t Crc32FoldClmul(uint32_t crc, const uint8_t* bytes,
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
