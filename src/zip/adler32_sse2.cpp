// Adler-32 16 bytes a step with SSE2 (the x86-64 baseline); same value as
// Adler32Portable for every input.
//
// Over m steps of 16 bytes x_j0..x_j15, a gains the byte sums S_j and b
// gains 16 a0 m + 16 sum_j (S_0 + ... + S_j-1) + sum_j sum_k (16 - k) x_jk.
// _mm_sad_epu8 forms the S_j, _mm_madd_epi16 the weighted sums; within one
// run of kAdlerMaxRun bytes every lane stays far below 2^32, and the total
// of b is formed in 64 bits before its reduction.
#include "zip/adler32.h"

#if ZUBPNG_X86_VARIANTS
#include <emmintrin.h>

namespace {

inline uint64_t Total(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return uint64_t(uint32_t(_mm_cvtsi128_si32(v)));
}

}  // namespace

uint32_t Adler32Sse2(uint32_t adler, const uint8_t* data, uint32_t size)
{
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    while (size > 0) {
        uint32_t n = size < kAdlerMaxRun ? size : kAdlerMaxRun;
        size -= n;
        if (n >= 16) {
            const uint32_t steps = n / 16;
            const __m128i zero = _mm_setzero_si128();
            const __m128i weightsLo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
            const __m128i weightsHi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
            __m128i sums = zero, before = zero, weighted = zero;
            for (uint32_t j = 0; j < steps; ++j, data += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
                before = _mm_add_epi32(before, sums);
                sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
                weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weightsLo));
                weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weightsHi));
            }
            const uint64_t bb = uint64_t(b) + 16ull * steps * a + 16 * Total(before) + Total(weighted);
            a = uint32_t((a + Total(sums)) % kAdlerBase);
            b = uint32_t(bb % kAdlerBase);
            n -= steps * 16;
        }
        Adler32Tail(&a, &b, data, n);
        data += n;
    }
    return b << 16 | a;
}

#endif  // ZUBPNG_X86_VARIANTS
