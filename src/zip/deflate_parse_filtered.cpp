// The parse for filtered image rows (kDeflateParseFiltered).
//
// Rows that went through a PNG row filter are mostly small differences spread
// over a few byte values: literals code cheaply, and a short match usually
// costs more bits than the literals it replaces while hiding a longer match
// one byte on.  So this parse, unlike the greedy default:
// - drops matches shorter than kMinFilteredMatch bytes;
// - looks one position ahead before taking a match shorter than
//   kLazyEnough, and emits a literal instead when the match there is longer
//   (lazy evaluation, repeated while the next one keeps winning);
// - enters every string before the next search, so a match may start one
//   byte back (a run of one byte value, common after filtering).
//
// It walks the chains of the default parse's finder with a search of its
// own (a minimum length, shorter chains) and, like the default, sees only
// this block's bytes: the block stays independent of the ones before it, which
// the multi-block engine relies on.  Strings enter the finder in rising
// order, each once; a string needs its three bytes inside the block, so
// positions from size - 2 on never enter and never search.
#include "zip/deflate.h"

#include <cstddef>

#include "zip/zip_constants.h"

namespace {

// Chosen by size and speed on photographs written with adaptive filters:
// from 128 chain entries down to 32 the files grow by 0.15 % and the write
// gets about 1.5 times faster.
constexpr int kMinFilteredMatch = 6;  // shorter matches cost more than their literals
constexpr int kLazyEnough = 32;       // a match this long is taken without looking ahead
constexpr int kMaxChain = 32;         // chain entries visited per search
constexpr int kGoodLength = 8;        // after a match this long the look-ahead
constexpr int kLazyChain = 16;        // visits only this many
constexpr int kNiceLength = 128;      // a match this long ends the search

// Longest match for the string at `current` of at least minLength bytes
// (the first candidate wins ties: the nearest), visiting at most maxChain
// chain entries from `link` on; 0 when there is none.
inline int FindLongMatch(const HashTable* table, size_t link, const uint8_t* blockStart,
                         const uint8_t* current, int maxLength, int minLength, int maxChain,
                         uint16_t* distance)
{
    if (maxLength < minLength)
        return 0;
    int best = minLength - 1;
    size_t bestPosition = 0;
    hash_detail::FindLongerMatch(table->links, link, maxChain, kNiceLength, blockStart, current, maxLength,
                                 HashLoad32(current), &best, &bestPosition);
    if (best < minLength)
        return 0;
    *distance = uint16_t(size_t(current - blockStart) - bestPosition);
    return best;
}

struct FilteredFinder {
    HashTable* table;
    const uint8_t* data;
    int32_t size;
    int32_t limit;    // first position that does not enter: size - 2
    int32_t entered;  // positions below this one have entered

    // The longest match at q of kMinFilteredMatch bytes or more, 0 when
    // none; enters every position before q first.
    int Find(int32_t q, int maxChain, uint16_t* distance)
    {
        const int32_t upTo = q < limit ? q : limit;
        if (entered < upTo) {
            HashInsertRun(table, data, entered, upTo - 1);
            entered = upTo;
        }
        if (q >= limit)
            return 0;
        const uint32_t first = HashFirst(table, data + q);
        if (!first)
            return 0;
        const int32_t room = size - q;
        const int maxLength = room < kHashMaxMatch ? int(room) : kHashMaxMatch;
        return FindLongMatch(table, first, data, data + q, maxLength, kMinFilteredMatch, maxChain, distance);
    }
};

}  // namespace

int32_t ZipParseFiltered(const uint8_t* data, int32_t size, HashTable* finder, HuffMakeTable* litLen,
                         HuffMakeTable* dist, uint16_t* out)
{
    uint16_t* const start = out;
    HuffMakeCount(litLen, kEndOfBlock);
    FilteredFinder f{finder, data, size, size - 2, 0};

    int32_t p = 0;
    uint16_t distance = 0;
    int length = f.Find(0, kMaxChain, &distance);
    while (p < size) {
        if (length == 0) {
            CountLiteral(litLen, out, data[p]);
            ++p;
            length = f.Find(p, kMaxChain, &distance);
            continue;
        }
        if (length < kLazyEnough) {
            uint16_t nextDistance = 0;
            const int next = f.Find(p + 1, length >= kGoodLength ? kLazyChain : kMaxChain, &nextDistance);
            if (next > length) {
                CountLiteral(litLen, out, data[p]);
                ++p;
                length = next;
                distance = nextDistance;
                continue;
            }
        }
        CountMatch(litLen, dist, out, length, distance);
        p += length;
        length = f.Find(p, kMaxChain, &distance);
    }
    return int32_t(out - start);
}
