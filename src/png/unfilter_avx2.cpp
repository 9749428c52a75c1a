// The AVX2 set: the kernels without a chain from pixel to pixel, twice as
// wide as SSSE3: Up 32 bytes per step, alpha dropped 8 pixels per step; and
// Paeth two pixels per step with one-instruction blends (SSE4.1, which
// every AVX2 CPU has).
// This file is compiled for AVX2 (src/CMakeLists.txt); the reader calls it
// only on CPUs that have it.
#include "png/unfilter.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "png/unfilter_simd.h"
#include "png/unfilter_paeth_simd.h"

namespace {

__m128i Blend(__m128i clear, __m128i set, __m128i mask) { return _mm_blendv_epi8(clear, set, mask); }

void UpAvx2(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n)
{
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prior + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_add_epi8(x, b));
    }
    for (; i < n; ++i)
        dst[i] = static_cast<uint8_t>(src[i] + prior[i]);
}

// Grey+alpha: the even bytes of 64, packed into 32 (the pack works per
// 128-bit half, so the quarters are put back in order after it).
void DropAlpha2Avx2(uint8_t* dst, const uint8_t* src, int32_t pixels)
{
    const __m256i grey = _mm256_set1_epi16(0x00FF);
    int32_t i = 0;
    for (; i + 32 <= pixels; i += 32) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i + 32));
        const __m256i packed =
            _mm256_packus_epi16(_mm256_and_si256(lo, grey), _mm256_and_si256(hi, grey));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_permute4x64_epi64(packed, 0xD8));
    }
    for (; i < pixels; ++i)
        dst[i] = src[2 * i];
}

// RGBA: 8 pixels per step.  A shuffle packs each half's 4 pixels into its
// low 12 bytes, a cross-half permute joins the two into 24.  The whole
// 32-byte store is used while 8 more bytes of dst follow.
void DropAlpha4Avx2(uint8_t* dst, const uint8_t* src, int32_t pixels)
{
    const __m256i colour = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    int32_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        const __m256i out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(x, colour), join);
        if (i + 11 <= pixels) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * i), out);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm256_castsi256_si128(out));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * i + 16),
                             _mm256_extracti128_si256(out, 1));
        }
    }
    DropAlpha4Tail(dst, src, i, pixels);
}

}  // namespace

void FillAvx2Kernels(RowKernels* k)
{
    k->name = "avx2";
    k->up = UpAvx2;
    k->paeth[2] = PaethPairX86<3, Blend, Widen3Ssse3, PaethX86<3, Abs16Ssse3, Blend>>;
    k->paeth[3] = PaethPairX86<4, Blend, Widen3Ssse3, PaethX86<4, Abs16Ssse3, Blend>>;
    k->dropAlpha2 = DropAlpha2Avx2;
    k->dropAlpha4 = DropAlpha4Avx2;
}

#endif  // __x86_64__
