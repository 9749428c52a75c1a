// Internal header of the PNG codec: the x86 loads, stores and kernel
// templates that the SSE2, SSSE3 and AVX2 unfilter sets share.  Included
// only by unfilter_sse2.cpp, unfilter_ssse3.cpp and unfilter_avx2.cpp,
// inside their x86-64 guard.
//
// A pixel of 3 or 4 bytes sits in the low lanes of a register.  Loads of a
// whole pixel read 4 bytes (the fourth lane of a 3-byte pixel is the next
// pixel's first byte, computed alongside and never stored); stores write the
// pixel's own bytes only, so a row restored in place is never overwritten
// ahead of its loads, and the next pixel's load never waits on a store it
// overlaps.  The last bytes of a piece, fewer than 4, go through the
// partial load and store.
//
// Everything here has internal linkage: the SSSE3 and AVX2 files are
// compiled for their instructions, and a shared inline copy chosen by the
// linker could carry those into the SSE2 set.
#pragma once

#include <emmintrin.h>
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace {

inline __m128i Load32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// n bytes (0..4) into the low lanes, the rest zero.
inline __m128i LoadPart(const uint8_t* p, int32_t n)
{
    uint32_t v = 0;
    for (int32_t i = 0; i < n; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return _mm_cvtsi32_si128(static_cast<int32_t>(v));
}

inline void StorePart(uint8_t* p, __m128i v, int32_t n)
{
    uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    for (int32_t i = 0; i < n; ++i, w >>= 8)
        p[i] = static_cast<uint8_t>(w);
}

template <int kBpp>
inline void StorePixel(uint8_t* p, __m128i v)
{
    const uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, kBpp);
}

// Bytes 0..11 of v.
inline void Store12(uint8_t* p, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    const int32_t w = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    std::memcpy(p + 8, &w, 4);
}

// Average for 3- and 4-byte pixels, one pixel per step: the chain through
// the left pixel is the whole cost, so it is kept to two instructions.
// pavgb rounds up, but on complements it gives the complement of the floor:
// ~floor((a + b) / 2) = pavgb(~a, ~b).  So the loop carries ~a, where the
// next ~a is pavgb(~a, ~b) - x (as ~(x + ~y) = y - x), and complements only
// what it stores.
template <int kBpp>
void AverageX86(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n)
{
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i na = _mm_xor_si128(LoadPart(dst - kBpp, kBpp), ones);
    int32_t i = 0;
    for (; i + 4 <= n; i += kBpp) {
        const __m128i nb = _mm_xor_si128(Load32(prior + i), ones);
        na = _mm_sub_epi8(_mm_avg_epu8(na, nb), Load32(src + i));
        StorePixel<kBpp>(dst + i, _mm_xor_si128(na, ones));
    }
    for (; i < n; i += kBpp) {
        const int32_t r = n - i < kBpp ? n - i : kBpp;
        const __m128i nb = _mm_xor_si128(LoadPart(prior + i, r), ones);
        na = _mm_sub_epi8(_mm_avg_epu8(na, nb), LoadPart(src + i, r));
        StorePart(dst + i, _mm_xor_si128(na, ones), r);
    }
}

// Paeth for 3- and 4-byte pixels, one pixel per step (the last pixel or
// two of a piece; PaethPairX86 does the rest), with a, b and c in
// 16-bit lanes, where a + b - c and its distances need no overflow care.
// The choice is the predictor's: b only when strictly nearer than a, c only
// when strictly nearer than both.  Abs16 is the set's absolute value; Blend,
// where the set has a one-instruction blend (SSE4.1), takes its lanes from
// the second operand where the mask is set.
//
// The chain through the left pixel is what costs, so what does not depend
// on it is done first.  Without a blend, the prediction is c plus b - c,
// a - c or 0, picked by bit selects, and x + c (taken modulo 256 in bytes,
// which also keeps the compiler from adding x and c one by one on the
// chain) is added last: eight steps from a to the next a.  With a blend,
// two blends pick among the sums x + a, x + b and x + c: six steps.
template <int kBpp, __m128i (*Abs16)(__m128i), __m128i (*Blend)(__m128i, __m128i, __m128i) = nullptr>
void PaethX86(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    __m128i a = _mm_unpacklo_epi8(LoadPart(dst - kBpp, kBpp), zero);
    __m128i c8 = LoadPart(prior - kBpp, kBpp);
    auto step = [&](__m128i x, __m128i b8) {
        const __m128i b = _mm_unpacklo_epi8(b8, zero);
        const __m128i c = _mm_unpacklo_epi8(c8, zero);
        const __m128i p = _mm_sub_epi16(b, c);  // a + b - c - a
        const __m128i pa = Abs16(p);
        const __m128i q = _mm_sub_epi16(a, c);  // a + b - c - b
        const __m128i pb = Abs16(q), pc = Abs16(_mm_add_epi16(p, q));
        const __m128i takeB = _mm_cmpgt_epi16(pa, pb);
        const __m128i takeC = _mm_cmpgt_epi16(_mm_min_epi16(pa, pb), pc);
        if constexpr (Blend != nullptr) {
            const __m128i x16 = _mm_unpacklo_epi8(x, zero);
            const __m128i ab = Blend(_mm_add_epi16(x16, a), _mm_add_epi16(x16, b), takeB);
            a = _mm_and_si128(Blend(ab, _mm_add_epi16(x16, c), takeC), lowByte);
        } else {
            const __m128i xc = _mm_unpacklo_epi8(_mm_add_epi8(x, c8), zero);
            const __m128i offset = _mm_xor_si128(q, _mm_and_si128(takeB, _mm_xor_si128(p, q)));
            a = _mm_and_si128(_mm_add_epi16(xc, _mm_andnot_si128(takeC, offset)), lowByte);
        }
        c8 = b8;
        return _mm_packus_epi16(a, a);
    };
    int32_t i = 0;
    for (; i + 4 <= n; i += kBpp)
        StorePixel<kBpp>(dst + i, step(Load32(src + i), Load32(prior + i)));
    for (; i < n; i += kBpp) {
        const int32_t r = n - i < kBpp ? n - i : kBpp;
        StorePart(dst + i, step(LoadPart(src + i, r), LoadPart(prior + i, r)), r);
    }
}

// Sub for 1-, 2- and 4-byte pixels, 16 bytes per step: a prefix sum over
// the pixels of the step (shifts by 1, 2, 4, 8 pixels' worth, as many as
// fit), plus the last restored pixel repeated across the register (carry).
// The repeat is linear, so the next carry is this carry plus the repeated
// last pixel of the prefix sum: one add on the chain from step to step.
template <int kBpp>
__m128i RepeatLastPixel(__m128i v)
{
    if constexpr (kBpp == 1)
        v = _mm_unpackhi_epi8(v, v);  // byte 15 fills word 7
    if constexpr (kBpp <= 2)
        v = _mm_shufflehi_epi16(v, 0xFF);  // word 7 fills the high half
    return _mm_shuffle_epi32(v, 0xFF);
}

template <int kBpp>
void SubPrefixX86(uint8_t* dst, const uint8_t* src, const uint8_t*, int32_t n)
{
    int32_t i = 0;
    if (n >= 16) {
        // The left pixel, placed as the last pixel of a register.
        __m128i carry = RepeatLastPixel<kBpp>(_mm_slli_si128(LoadPart(dst - kBpp, kBpp), 16 - kBpp));
        for (; i + 16 <= n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            x = _mm_add_epi8(x, _mm_slli_si128(x, kBpp));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * kBpp));
            if constexpr (kBpp <= 2)
                x = _mm_add_epi8(x, _mm_slli_si128(x, 4 * kBpp));
            if constexpr (kBpp == 1)
                x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(x, carry));
            carry = _mm_add_epi8(carry, RepeatLastPixel<kBpp>(x));
        }
    }
    for (; i < n; ++i)
        dst[i] = static_cast<uint8_t>(src[i] + dst[i - kBpp]);
}

// Sub for 3-byte pixels, 4 pixels (12 bytes) per 16-byte load: the prefix
// sum over shifts of 3 and 6 bytes, plus the left pixel repeated 4 times
// (carry).  Spread3 repeats the pixel in bytes 9..11 over bytes 0..11 and
// clears 12..15, so, as above, the carry moves on by one add.
template <__m128i (*Spread3)(__m128i restored)>
void Sub3X86(uint8_t* dst, const uint8_t* src, const uint8_t*, int32_t n)
{
    int32_t i = 0;
    if (n >= 16) {
        __m128i carry = Spread3(_mm_slli_si128(LoadPart(dst - 3, 3), 9));
        for (; i + 16 <= n; i += 12) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 3));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 6));
            Store12(dst + i, _mm_add_epi8(x, carry));
            carry = _mm_add_epi8(carry, Spread3(x));
        }
    }
    for (; i < n; ++i)
        dst[i] = static_cast<uint8_t>(src[i] + dst[i - 3]);
}

// The colour bytes of RGBA pixels [from, pixels), one pixel at a time.
inline void DropAlpha4Tail(uint8_t* dst, const uint8_t* src, int32_t from, int32_t pixels)
{
    for (int32_t i = from; i < pixels; ++i) {
        dst[3 * i] = src[4 * i];
        dst[3 * i + 1] = src[4 * i + 1];
        dst[3 * i + 2] = src[4 * i + 2];
    }
}

// Alpha dropped from RGBA, 4 pixels per step: Pack4 is the set's way of
// moving the 12 colour bytes of 16 to the low 12.  The whole 16-byte store
// is used while 4 more bytes of dst follow (the spare bytes land where the
// next step writes), else 12 bytes go out.
template <__m128i (*Pack4)(__m128i)>
void DropAlpha4X86(uint8_t* dst, const uint8_t* src, int32_t pixels)
{
    int32_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const __m128i out = Pack4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i)));
        if (i + 6 <= pixels)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), out);
        else
            Store12(dst + 3 * i, out);
    }
    DropAlpha4Tail(dst, src, i, pixels);
}

#if defined(__SSSE3__)
// What the SSSE3 and AVX2 sets share (both files are compiled with SSSE3).
inline __m128i Abs16Ssse3(__m128i v) { return _mm_abs_epi16(v); }

// 6 of 8 bytes, zero-extended into lanes 0..2 and 4..6.
inline __m128i Widen3Ssse3(__m128i v)
{
    const __m128i spread = _mm_setr_epi8(0, -1, 1, -1, 2, -1, -1, -1, 3, -1, 4, -1, 5, -1, -1, -1);
    return _mm_shuffle_epi8(v, spread);
}
#endif

}  // namespace
