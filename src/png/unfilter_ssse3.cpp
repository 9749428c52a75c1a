// The SSSE3 set: what byte shuffles and a 16-bit absolute value do better
// than SSE2.  Sub on 3-byte pixels repeats the left pixel with one shuffle,
// Paeth spreads 3-byte pixels with one shuffle (and its last pixels take
// pabsw), and RGBA alpha is dropped by one shuffle per 4 pixels.
// This file is compiled for SSSE3 (src/CMakeLists.txt); the reader calls it
// only on CPUs that have it.
#include "png/unfilter.h"

#if defined(__x86_64__)

#include <tmmintrin.h>

#include "png/unfilter_simd.h"
#include "png/unfilter_paeth_simd.h"

namespace {

__m128i Abs16Ssse3(__m128i v) { return _mm_abs_epi16(v); }

// 6 of 8 bytes, zero-extended into lanes 0..2 and 4..6.
__m128i Widen3Ssse3(__m128i v)
{
    const __m128i spread = _mm_setr_epi8(0, -1, 1, -1, 2, -1, -1, -1, 3, -1, 4, -1, 5, -1, -1, -1);
    return _mm_shuffle_epi8(v, spread);
}

__m128i Spread3Ssse3(__m128i restored)
{
    const __m128i repeat = _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, -1, -1, -1, -1);
    return _mm_shuffle_epi8(restored, repeat);
}

void DropAlpha4Ssse3(uint8_t* dst, const uint8_t* src, int32_t pixels)
{
    const __m128i colour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int32_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        const __m128i out = _mm_shuffle_epi8(x, colour);
        if (i + 6 <= pixels)  // the 4 spare bytes land where the next step writes
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), out);
        else
            Store12(dst + 3 * i, out);
    }
    for (; i < pixels; ++i) {
        dst[3 * i] = src[4 * i];
        dst[3 * i + 1] = src[4 * i + 1];
        dst[3 * i + 2] = src[4 * i + 2];
    }
}

}  // namespace

void FillSsse3Kernels(RowKernels* k)
{
    k->name = "ssse3";
    k->sub[2] = Sub3X86<Spread3Ssse3>;
    k->paeth[2] = PaethPairX86<3, SelectSse2, Widen3Ssse3, PaethX86<3, Abs16Ssse3>>;
    k->paeth[3] = PaethPairX86<4, SelectSse2, Widen3Ssse3, PaethX86<4, Abs16Ssse3>>;
    k->dropAlpha4 = DropAlpha4Ssse3;
}

#endif  // __x86_64__
