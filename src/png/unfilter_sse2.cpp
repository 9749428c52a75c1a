// The SSE2 set (every x86-64 CPU): Sub by prefix sums, Up 16 bytes per
// step, Average a pixel per step and Paeth two pixels per step in vector
// lanes, alpha dropped 16 or 32 bytes per step.  Average and Paeth on 1-
// and 2-byte pixels keep the portable loops: with so few bytes per pixel
// the lanes do not pay for their longer chain (measured: Average on 2-byte
// pixels no faster, Paeth a quarter slower).
#include "png/unfilter.h"

#if defined(__x86_64__)

#include "png/unfilter_simd.h"
#include "png/unfilter_paeth_simd.h"

namespace {

__m128i Abs16Sse2(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The restored pixel in bytes 9..11, repeated in bytes 0..11.
__m128i Spread3Sse2(__m128i restored)
{
    __m128i p = _mm_and_si128(_mm_srli_si128(restored, 9), _mm_cvtsi32_si128(0xFFFFFF));
    p = _mm_add_epi8(p, _mm_slli_si128(p, 3));
    return _mm_add_epi8(p, _mm_slli_si128(p, 6));
}

void UpSse2(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n)
{
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(x, b));
    }
    for (; i < n; ++i)
        dst[i] = static_cast<uint8_t>(src[i] + prior[i]);
}

// Grey+alpha: the even bytes of 32, packed into 16.
void DropAlpha2Sse2(uint8_t* dst, const uint8_t* src, int32_t pixels)
{
    const __m128i grey = _mm_set1_epi16(0x00FF);
    int32_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_packus_epi16(_mm_and_si128(lo, grey), _mm_and_si128(hi, grey)));
    }
    for (; i < pixels; ++i)
        dst[i] = src[2 * i];
}

// RGBA: within each 8 bytes, the second pixel's colour moves down one byte
// next to the first (masks per 8 bytes); then the upper 6 bytes move down
// two, next to the lower 6.
__m128i PackColour4Sse2(__m128i x)
{
    const __m128i first = _mm_set1_epi64x(0x0000000000FFFFFF);
    const __m128i second = _mm_set1_epi64x(0x0000FFFFFF000000);
    const __m128i low6 = _mm_set_epi64x(0, 0x0000FFFFFFFFFFFF);
    const __m128i next6 = _mm_set_epi64x(0x00000000FFFFFFFF, static_cast<int64_t>(0xFFFF000000000000));
    const __m128i pairs = _mm_or_si128(_mm_and_si128(x, first), _mm_and_si128(_mm_srli_epi64(x, 8), second));
    return _mm_or_si128(_mm_and_si128(pairs, low6), _mm_and_si128(_mm_srli_si128(pairs, 2), next6));
}

}  // namespace

void FillSse2Kernels(RowKernels* k)
{
    k->name = "sse2";
    k->sub[0] = SubPrefixX86<1>;
    k->sub[1] = SubPrefixX86<2>;
    k->sub[2] = Sub3X86<Spread3Sse2>;
    k->sub[3] = SubPrefixX86<4>;
    k->up = UpSse2;
    k->average[2] = AverageX86<3>;
    k->average[3] = AverageX86<4>;
    k->paeth[2] = PaethPairX86<3, SelectSse2, Widen3Sse2, PaethX86<3, Abs16Sse2>>;
    k->paeth[3] = PaethPairX86<4, SelectSse2, Widen3Sse2, PaethX86<4, Abs16Sse2>>;
    k->dropAlpha2 = DropAlpha2Sse2;
    k->dropAlpha4 = DropAlpha4X86<PackColour4Sse2>;
}

#endif  // __x86_64__
