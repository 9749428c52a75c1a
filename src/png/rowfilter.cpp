// The writer's row filters: the portable variant, the choice of variant, and
// the per-row choice of filter.
#include "png/rowfilter.h"

#include "cpu_features.h"

namespace {

// How many bytes the portable loop filters between looks at the limit.
constexpr size_t kLimitStride = 64;

template <uint8_t kType>
uint64_t FilterLoop(const uint8_t* row, const uint8_t* prior, size_t length, size_t distance, uint8_t* out,
                    uint64_t limit)
{
    uint64_t sum = 0;
    size_t i = 0;
    // The first pixel has nothing to its left: left and upper left are 0.
    for (; i < distance && i < length; ++i) {
        out[i] = FilterOneByte(kType, row[i], 0, prior[i], 0);
        sum += FilteredMagnitude(out[i]);
    }
    while (i < length) {
        const size_t end = length - i > kLimitStride ? i + kLimitStride : length;
        for (; i < end; ++i) {
            out[i] = FilterOneByte(kType, row[i], row[i - distance], prior[i], prior[i - distance]);
            sum += FilteredMagnitude(out[i]);
        }
        if (sum > limit)
            return sum;
    }
    return sum;
}

// Distinct byte values among length bytes.  Four bitmaps, so that the
// marks of neighbouring bytes do not wait on each other.
uint32_t CountDistinct(const uint8_t* bytes, size_t length)
{
    uint64_t seen[4][4] = {};
    size_t i = 0;
    for (; i + 4 <= length; i += 4)
        for (size_t k = 0; k < 4; ++k)
            seen[k][bytes[i + k] >> 6] |= uint64_t(1) << (bytes[i + k] & 63);
    for (; i < length; ++i)
        seen[0][bytes[i] >> 6] |= uint64_t(1) << (bytes[i] & 63);
    uint32_t count = 0;
    for (size_t w = 0; w < 4; ++w)
        count += static_cast<uint32_t>(__builtin_popcountll(seen[0][w] | seen[1][w] | seen[2][w] | seen[3][w]));
    return count;
}

}  // namespace

uint64_t FilterRowPortable(uint8_t type, const uint8_t* row, const uint8_t* prior, size_t length, size_t distance,
                           uint8_t* out, uint64_t limit)
{
    return WithFilterType(type, [&](auto t) {
        return FilterLoop<decltype(t)::value>(row, prior, length, distance, out, limit);
    });
}

namespace {

constexpr RowFilterKernels kPortableFilter = {"portable", FilterRowPortable};
#if ZUBPNG_X86_VARIANTS
constexpr RowFilterKernels kSse2Filter = {"sse2", FilterRowSse2};
#endif

}  // namespace

const RowFilterKernels& SelectRowFilter(uint32_t features)
{
#if ZUBPNG_X86_VARIANTS
    if (features & kCpuSse2)
        return kSse2Filter;
#endif
    (void)features;
    return kPortableFilter;
}

const RowFilterKernels& ActiveRowFilter() { return ActiveVariant<RowFilterKernels, SelectRowFilter>(); }

FilteredRow FilterForMode(int32_t mode, const uint8_t* row, const uint8_t* prior, size_t length, size_t distance,
                          uint8_t* work)
{
    const FilterRowFn filter = ActiveRowFilter().filterRow;
    if (mode >= kFilterSub && mode <= kFilterPaeth) {
        filter(static_cast<uint8_t>(mode), row, prior, length, distance, work, UINT64_MAX);
        return {static_cast<uint8_t>(mode), work};
    }
    if (mode != kFilterModeAdaptive)
        return {kFilterNone, row};

    // Each candidate is written into the buffer not holding the best so far
    // and has to beat it; None's copy is only measured, the row itself is
    // what goes out.
    uint8_t* spare[2] = {work, work + length};
    int bestBuffer = 0;
    uint8_t bestType = kFilterNone;
    uint64_t best = filter(kFilterNone, row, prior, length, distance, spare[0], UINT64_MAX);
    for (uint8_t type = kFilterSub; type <= kFilterPaeth && best > 0; ++type) {
        const int into = bestBuffer == 0 ? 1 : 0;
        const uint64_t cost = filter(type, row, prior, length, distance, spare[into], best - 1);
        if (cost < best) {
            best = cost;
            bestType = type;
            bestBuffer = into;
        }
    }
    if (bestType != kFilterNone &&
        CountDistinct(row, length) <= CountDistinct(spare[bestBuffer], length))
        return {kFilterNone, row};
    return {bestType, bestType == kFilterNone ? row : spare[bestBuffer]};
}
