// The writer's row filters, 16 bytes at a time with SSE2 (the x86-64
// baseline).  Same contract and same bytes as FilterRowPortable.
//
// - Left and upper-left neighbours are plain unaligned loads `distance`
//   bytes back: filtering reads only raw bytes, so nothing waits for the
//   previous vector.  The first pixel (no left neighbour) and the last
//   bytes short of a vector go byte by byte.
// - Average: _mm_avg_epu8 rounds up; subtracting the low bit of a ^ b gives
//   the floor that PNG asks for, without widening.
// - Paeth: the three distances need 9 bits, so they are formed in 16-bit
//   lanes; the two choice masks are narrowed back to bytes and pick among
//   the byte vectors.
// - Cost: min(v, -v) as unsigned bytes is the magnitude of v read as signed
//   (128 gives 128 either way); _mm_sad_epu8 against zero sums 8 of them
//   into each 64-bit half.  The limit is looked at every 16 vectors.
#include "png/rowfilter.h"

#if ZUBPNG_X86_VARIANTS
#include <emmintrin.h>

namespace {

constexpr size_t kVectorsPerLimitCheck = 16;

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The Paeth predictor of 16 pixels' bytes.
inline __m128i PaethVector(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i notA[2], cNotB[2];
    const __m128i a16[2] = {_mm_unpacklo_epi8(a, zero), _mm_unpackhi_epi8(a, zero)};
    const __m128i b16[2] = {_mm_unpacklo_epi8(b, zero), _mm_unpackhi_epi8(b, zero)};
    const __m128i c16[2] = {_mm_unpacklo_epi8(c, zero), _mm_unpackhi_epi8(c, zero)};
    for (int h = 0; h < 2; ++h) {
        const __m128i bc = _mm_sub_epi16(b16[h], c16[h]);  // p - a
        const __m128i ac = _mm_sub_epi16(a16[h], c16[h]);  // p - b
        const __m128i pa = Abs16(bc);
        const __m128i pb = Abs16(ac);
        const __m128i pc = Abs16(_mm_add_epi16(bc, ac));
        notA[h] = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        cNotB[h] = _mm_cmpgt_epi16(pb, pc);
    }
    const __m128i useBc = _mm_packs_epi16(notA[0], notA[1]);
    const __m128i useC = _mm_packs_epi16(cNotB[0], cNotB[1]);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
    return _mm_or_si128(_mm_and_si128(useBc, bOrC), _mm_andnot_si128(useBc, a));
}

template <uint8_t kType>
inline __m128i FilterVector(const uint8_t* row, const uint8_t* prior, size_t i, size_t distance)
{
    const __m128i x = Load(row + i);
    if (kType == kFilterNone)
        return x;
    if (kType == kFilterUp)
        return _mm_sub_epi8(x, Load(prior + i));
    const __m128i a = Load(row + i - distance);
    if (kType == kFilterSub)
        return _mm_sub_epi8(x, a);
    const __m128i b = Load(prior + i);
    if (kType == kFilterAverage) {
        const __m128i floorAvg =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
        return _mm_sub_epi8(x, floorAvg);
    }
    return _mm_sub_epi8(x, PaethVector(a, b, Load(prior + i - distance)));
}

inline uint64_t Total(__m128i sums)
{
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

template <uint8_t kType>
uint64_t FilterLoop(const uint8_t* row, const uint8_t* prior, size_t length, size_t distance, uint8_t* out,
                    uint64_t limit)
{
    uint64_t head = 0;
    size_t i = 0;
    // Up and None look at no left neighbour; the others start after the
    // first pixel, whose left and upper left are 0.
    if (kType != kFilterNone && kType != kFilterUp) {
        for (; i < distance && i < length; ++i) {
            out[i] = FilterOneByte(kType, row[i], 0, prior[i], 0);
            head += FilteredMagnitude(out[i]);
        }
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = _mm_setzero_si128();
    size_t vectors = 0;
    for (; i + 16 <= length; i += 16) {
        const __m128i v = FilterVector<kType>(row, prior, i, distance);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        const __m128i magnitude = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(magnitude, zero));
        if (++vectors == kVectorsPerLimitCheck) {
            vectors = 0;
            if (head + Total(sums) > limit)
                return head + Total(sums);
        }
    }
    uint64_t sum = head + Total(sums);
    for (; i < length; ++i) {
        const uint8_t a = i >= distance ? row[i - distance] : 0;
        const uint8_t c = i >= distance ? prior[i - distance] : 0;
        out[i] = FilterOneByte(kType, row[i], a, prior[i], c);
        sum += FilteredMagnitude(out[i]);
    }
    return sum;
}

}  // namespace

uint64_t FilterRowSse2(uint8_t type, const uint8_t* row, const uint8_t* prior, size_t length, size_t distance,
                       uint8_t* out, uint64_t limit)
{
    return WithFilterType(type, [&](auto t) {
        return FilterLoop<decltype(t)::value>(row, prior, length, distance, out, limit);
    });
}

#endif  // ZUBPNG_X86_VARIANTS
