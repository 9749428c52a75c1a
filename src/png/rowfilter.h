// Internal header of the PNG codec: the writer's row filters (filter method
// 0: None, Sub, Up, Average, Paeth) and the choice of one per row.
//
// Decisions:
// - Filtering reads only the raw row and the raw row above, so every output
//   byte is independent of the others and the whole row vectorises, unlike
//   unfiltering.  The SSE2 variant (rowfilter_sse2.cpp) and the portable one
//   give the same bytes and the same cost; the variant is picked once, at
//   first use, from the features in use (cpu_features.h).
// - The cost of a filtered row is the sum of its bytes read as signed
//   numbers, magnitudes only (0x01 and 0xFF both cost 1): small differences
//   are what deflate's literal codes make short.  The same pass that writes
//   the filtered bytes sums them, and gives up once the sum passes the best
//   so far, so a losing candidate seldom costs a whole pass.
// - Adaptive choice: every filter is tried; the cheapest wins and ties go to
//   the lower filter number, so a flat row stays None.  Then one check for
//   drawn images (screens, diagrams, text): their rows hold few colours, and
//   deflate finds the runs and repeats in the raw bytes that a filter breaks
//   up into more values.  So the row stays None when its raw bytes take no
//   more distinct values than the winner's.  On the benchmark screenshots
//   this turns 3 % larger than filter 0 into 3 % smaller; photographs do not
//   change (their filtered rows take far fewer values than the raw ones).
// - Tried and dropped for the adaptive choice: the entropy of the byte
//   histogram, of byte pairs, or the two cheapest rows judged by entropy
//   (each within 0.5 % of the sum on photographs, slower, and no help on
//   screens); weighting the previous row's filter or None (no gain).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cpu_features.h"
#include "png/paeth.h"

// Filter types of filter method 0, as the filter byte of a row says.
constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kFilterSub = 1;
constexpr uint8_t kFilterUp = 2;
constexpr uint8_t kFilterAverage = 3;
constexpr uint8_t kFilterPaeth = 4;
constexpr uint8_t kFilterTypeCount = 5;

// Calls loop(std::integral_constant<uint8_t, T>{}) for filter type T =
// `type`, None for a value above 4: how each variant turns the run-time
// type into its loop's template argument.
template <class Loop>
inline uint64_t WithFilterType(uint8_t type, Loop&& loop)
{
    switch (type) {
    case kFilterSub: return loop(std::integral_constant<uint8_t, kFilterSub>{});
    case kFilterUp: return loop(std::integral_constant<uint8_t, kFilterUp>{});
    case kFilterAverage: return loop(std::integral_constant<uint8_t, kFilterAverage>{});
    case kFilterPaeth: return loop(std::integral_constant<uint8_t, kFilterPaeth>{});
    default: return loop(std::integral_constant<uint8_t, kFilterNone>{});
    }
}

// The writer's filter modes, the values of ZUB_TAG_ROW_FILTER: 0 to 4 put
// that filter on every row; adaptive picks one per row.
constexpr int32_t kFilterModeAdaptive = 5;

// Filters `length` bytes of row against prior (the raw row above, zeros for
// the first row) with filter `type` 0..4, writing them to out, `distance`
// bytes apart for the left neighbour (bytes per whole pixel, at least 1).
// Returns the row's cost (see above) when it is at most `limit`; once the
// sum passes limit it may stop and return any value above limit, leaving
// out partly written.  out must not overlap row or prior.
using FilterRowFn = uint64_t (*)(uint8_t type, const uint8_t* row, const uint8_t* prior, size_t length,
                                 size_t distance, uint8_t* out, uint64_t limit);

uint64_t FilterRowPortable(uint8_t type, const uint8_t* row, const uint8_t* prior, size_t length, size_t distance,
                           uint8_t* out, uint64_t limit);
#if ZUBPNG_X86_VARIANTS
uint64_t FilterRowSse2(uint8_t type, const uint8_t* row, const uint8_t* prior, size_t length, size_t distance,
                       uint8_t* out, uint64_t limit);
#endif

// One variant of the row filter.
struct RowFilterKernels {
    const char* name;
    FilterRowFn filterRow;
};

// The best variant `features` (kCpu* bits) allow; the portable one at least.
const RowFilterKernels& SelectRowFilter(uint32_t features);
// What the writer uses: SelectRowFilter of the features in use.
const RowFilterKernels& ActiveRowFilter();

// Left-neighbour distance of filter method 0: bytes per whole pixel, and 1
// for pixels smaller than a byte.
inline size_t FilterDistance(uint32_t bitDepth, uint32_t samples)
{
    const uint32_t bits = bitDepth * samples;
    return bits < 8 ? 1 : bits / 8;
}

// ---- One byte, for the loops' heads and tails ---------------------------------
// Magnitude of a filtered byte read as a signed number.
inline uint32_t FilteredMagnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

// Byte x filtered with type against left a, above b and upper left c.
inline uint8_t FilterOneByte(uint8_t type, uint8_t x, uint8_t a, uint8_t b, uint8_t c)
{
    switch (type) {
    case kFilterSub: return static_cast<uint8_t>(x - a);
    case kFilterUp: return static_cast<uint8_t>(x - b);
    case kFilterAverage: return static_cast<uint8_t>(x - ((a + b) >> 1));
    case kFilterPaeth: return static_cast<uint8_t>(x - PaethPredictor(a, b, c));
    default: return x;
    }
}

// A filtered row: its filter byte and where its length bytes are.
struct FilteredRow {
    uint8_t type;
    const uint8_t* bytes;  // row itself for None, else one of the work buffers
};

// Filters one row for `mode` (0..4 or kFilterModeAdaptive).  work holds
// room for one row (fixed filters 1..4) or two (adaptive); None needs none
// and gives the row itself.
FilteredRow FilterForMode(int32_t mode, const uint8_t* row, const uint8_t* prior, size_t length, size_t distance,
                          uint8_t* work);
