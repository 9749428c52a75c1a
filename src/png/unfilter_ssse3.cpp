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

__m128i Spread3Ssse3(__m128i restored)
{
    const __m128i repeat = _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, -1, -1, -1, -1);
    return _mm_shuffle_epi8(restored, repeat);
}

__m128i PackColour4Ssse3(__m128i x)
{
    const __m128i colour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm_shuffle_epi8(x, colour);
}

}  // namespace

void FillSsse3Kernels(RowKernels* k)
{
    k->name = "ssse3";
    k->sub[2] = Sub3X86<Spread3Ssse3>;
    k->paeth[2] = PaethPairX86<3, SelectSse2, Widen3Ssse3, PaethX86<3, Abs16Ssse3>>;
    k->paeth[3] = PaethPairX86<4, SelectSse2, Widen3Ssse3, PaethX86<4, Abs16Ssse3>>;
    k->dropAlpha4 = DropAlpha4X86<PackColour4Ssse3>;
}

#endif  // __x86_64__
