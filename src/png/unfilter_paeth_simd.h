// Internal header of the PNG codec: Paeth for 3- and 4-byte pixels, two
// pixels per step, shared by the SSE2, SSSE3 and AVX2 sets.  Included only
// by their files, inside the x86-64 guard, after unfilter_simd.h.
//
// With p = b - c, the predictor takes c when |a + b - 2c| is below both
// |b - c| and |a - c|, else b when |a - c| < |b - c|, else a.  Solved for a,
// both are open intervals whose ends do not depend on a:
//   c:  a strictly between k = c - 2p and g = c - trunc(p / 2)
//   b:  a strictly between c - |p| and c + |p|
// For p > 0 the c interval lies left of the b one and overlaps it, for
// p < 0 right of it, and both are empty for p = 0.  Along a that is four
// runs: a, then c and b (p > 0) or b and c (p < 0), then a again:
//   a > T1 and a < T3:  a in the middle runs    T1 = min(k, b), T3 = max(k, b)
//   a > T2:             the second middle run   T2 = g - 1 (p > 0), g (p < 0)
// (c + p is b, which is where those ends come from; for p = 0, T1 = T3 = c
// and nothing lies between.)  All of that is done before the chain through
// the left pixel, for two pixels in one register (16-bit lanes, the step's
// first pixel low, the second high), and the second pixel's ends are then
// moved to the low half.  What is left on the chain per pixel: three
// compares, then an and beside a select of the middle run, then a select
// against x + a.
//
// In 16-bit lanes holding bytes, an 8-bit add is an add modulo 256 that
// leaves the high byte zero, so x + a, x + b and x + c need no mask.
//
// A step loads 8 bytes from src and prior (and prior - bpp), so it runs
// while 8 bytes remain; the last pixel or two go through PaethX86.
//
// Tried and slower: running the second pixel in the high half, with the
// first's result moved up on the chain (one step more per pixel); the ends
// of four pixels in one AVX2 register, moved to their own registers by
// unpacks and extracts (those cost more than the ends they share).
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace {

// The ends of the runs and what each run restores to, for the lanes of one
// step.
struct PaethEnds {
    __m128i t1, t3;           // a > t1 and t3 > a: a middle run
    __m128i t2;               // a > t2: the second middle run
    __m128i x;                // the filtered bytes
    __m128i first, second;    // x plus the first, second run's predictor, modulo 256
};

template <__m128i (*Select)(__m128i clear, __m128i set, __m128i mask)>
inline PaethEnds PaethEndsOf(__m128i x, __m128i b, __m128i c)
{
    const __m128i np = _mm_sub_epi16(c, b);       // -p
    const __m128i cLeft = _mm_cmpgt_epi16(b, c);  // p > 0: c's run first
    const __m128i k = _mm_add_epi16(c, _mm_add_epi16(np, np));
    // t2 = c - trunc(p / 2) - 1 for p > 0, which is c + ((-p - 1) >> 1),
    // and c - trunc(p / 2) = c + (-p >> 1) otherwise (arithmetic shifts);
    // cLeft is -1 where p > 0.
    const __m128i t2 = _mm_add_epi16(c, _mm_srai_epi16(_mm_add_epi16(np, cLeft), 1));
    const __m128i xb = _mm_add_epi8(x, b), xc = _mm_add_epi8(x, c);
    return {_mm_min_epi16(k, b), _mm_max_epi16(k, b), t2, x, Select(xb, xc, cLeft), Select(xc, xb, cLeft)};
}

// The ends of a step's second pixel, moved to the low half.
inline PaethEnds PaethEndsHigh(const PaethEnds& e)
{
    return {_mm_unpackhi_epi64(e.t1, e.t1), _mm_unpackhi_epi64(e.t3, e.t3),
            _mm_unpackhi_epi64(e.t2, e.t2), _mm_unpackhi_epi64(e.x, e.x),
            _mm_unpackhi_epi64(e.first, e.first), _mm_unpackhi_epi64(e.second, e.second)};
}

// The restored lanes for left pixel a (zero-extended bytes, as are the results).
template <__m128i (*Select)(__m128i clear, __m128i set, __m128i mask)>
inline __m128i PaethChoose(__m128i a, const PaethEnds& e)
{
    const __m128i middle = _mm_and_si128(_mm_cmpgt_epi16(a, e.t1), _mm_cmpgt_epi16(e.t3, a));
    const __m128i run = Select(e.first, e.second, _mm_cmpgt_epi16(a, e.t2));
    return Select(_mm_add_epi8(e.x, a), run, middle);
}

// Two pixels' bytes as 16-bit lanes 0..3 and 4..7.  The 4-byte form is an
// unpack; for 3-byte pixels Widen3, the set's own way, spreads 6 of the 8
// loaded bytes to lanes 0..2 and 4..6, and lanes 3 and 7 are computed
// alongside and never stored.
template <int kBpp, __m128i (*Widen3)(__m128i)>
inline __m128i WidenPair(const uint8_t* p)
{
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    if constexpr (kBpp == 4)
        return _mm_unpacklo_epi8(v, _mm_setzero_si128());
    else
        return Widen3(v);
}

// Pixel 0 from the low half of r0, pixel 1 from the low half of r1.
template <int kBpp>
inline void StorePair(uint8_t* p, __m128i r0, __m128i r1)
{
    const __m128i both = _mm_unpacklo_epi64(r0, r1);
    const __m128i bytes = _mm_packus_epi16(both, both);
    if constexpr (kBpp == 4) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), bytes);
    } else {
        const uint64_t w = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
        const uint64_t six = (w & 0xFFFFFF) | ((w >> 8) & 0xFFFFFF000000);
        std::memcpy(p, &six, 6);
    }
}

template <int kBpp, __m128i (*Select)(__m128i, __m128i, __m128i), __m128i (*Widen3)(__m128i),
          UnfilterFn kTail>
void PaethPairX86(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n)
{
    __m128i a = _mm_unpacklo_epi8(LoadPart(dst - kBpp, kBpp), _mm_setzero_si128());
    int32_t i = 0;
    if (n >= 8) {
        for (; i + 8 <= n; i += 2 * kBpp) {
            const PaethEnds e = PaethEndsOf<Select>(WidenPair<kBpp, Widen3>(src + i),
                                                    WidenPair<kBpp, Widen3>(prior + i),
                                                    WidenPair<kBpp, Widen3>(prior + i - kBpp));
            const __m128i r0 = PaethChoose<Select>(a, e);
            a = PaethChoose<Select>(r0, PaethEndsHigh(e));
            StorePair<kBpp>(dst + i, r0, a);
        }
    }
    if (i < n)
        kTail(dst + i, src + i, prior + i, n - i);
}

// The set without a blend selects with masks: two steps, and an or.
inline __m128i SelectSse2(__m128i clear, __m128i set, __m128i mask)
{
    return _mm_or_si128(_mm_and_si128(mask, set), _mm_andnot_si128(mask, clear));
}

// 6 of 8 bytes into lanes 0..2 and 4..6 without a byte shuffle: the low
// half from the plain unpack, the high half from it moved up one lane.
inline __m128i Widen3Sse2(__m128i v)
{
    const __m128i t = _mm_unpacklo_epi8(v, _mm_setzero_si128());
    const __m128i u = _mm_slli_si128(t, 2);
    return _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(u), _mm_castsi128_pd(t)));
}

}  // namespace
