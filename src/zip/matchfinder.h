// Internal header of the driver: the deflate match finder.
//
// A hash-chain index over the three-byte strings of one deflate block.  A
// 15-bit hash of the three bytes picks a chain in a direct-mapped head table;
// every chain is singly linked, newest position first, so a chain's positions
// fall strictly.  There is no sliding window: positions are offsets from the
// block's first byte, and the table lives exactly as long as one block.
//
// The chains are kept as position arrays: a 16-bit head per hash value (the
// newest position + 1, 0 for an empty chain) and a 16-bit link per block
// position (the next older position of its chain + 1).  A block enters each
// position at most once and in rising order, so one link per position is
// all a chain needs, and a string's bytes are read from the block itself.
// The whole finder is 128 KiB, obtained in one piece; entering a string can
// never need memory.
//
// Search effort is bounded: at most 128 chain entries are visited and the
// search ends at a match of 256 bytes or more.  Ties go to the newest (the
// nearest) candidate.
//
// Insert, the chain head lookup and the search sit on the parse's hot path
// and are inline here; matchfinder.cpp says why the search's shortcuts are exact.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

struct HashTable {
    uint16_t* heads;  // 32,768 chain heads, one per hash value: newest position + 1; 0 = empty
    uint16_t* links;  // one per block position: the chain's next older position + 1; 0 = none.
                      // Only entered positions are ever read, so the array is not cleared.
};
static_assert(std::is_standard_layout_v<HashTable> && std::is_trivially_copyable_v<HashTable>);

constexpr int kHashBits = 15;
constexpr uint32_t kHashHeads = 1u << kHashBits;   // 32,768
constexpr uint32_t kHashPositions = 32768;         // positions of one block
constexpr int kHashMaxChain = 128;                 // chain entries visited per search
constexpr int kHashGoodEnough = 256;               // a match this long ends the search
constexpr int kHashMinMatch = 3;
constexpr int kHashMaxMatch = 258;
// Bytes past the current string's maximum length that a search may read
// (it loads four bytes at a time; what they hold never changes a result).
constexpr int kHashReadAhead = 1;
// Position + 1 must fit a 16-bit link.
static_assert(kHashPositions <= 0xFFFF);

inline uint32_t HashLoad32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// b0 ^ b1 << 4 ^ b2 << 7 of the three bytes at p: at most 0x7FFF, so it
// indexes the heads directly.
inline uint32_t HashValue(const uint8_t* p)
{
    return uint32_t(p[0]) ^ uint32_t(p[1]) << 4 ^ uint32_t(p[2]) << 7;
}
static_assert((0xFFu ^ 0xFFu << 4 ^ 0xFFu << 7) < kHashHeads);

// 0, or -4500 when the finder cannot be had (*table unchanged).
int HashCreate(HashTable** table);
// Releases the finder; clears *table.  A null place or a null table does nothing.
void HashDestroy(HashTable** table);

// Enters the string at `string` (three readable bytes) under `position`, which
// must be above every position entered before, at the head of its chain.  0.
inline int HashInsert(HashTable* table, const uint8_t* string, int32_t position)
{
    uint16_t* head = &table->heads[HashValue(string)];
    table->links[position] = *head;
    *head = uint16_t(position + 1);
    return 0;
}

// Enters the strings at positions first..last of the block at `block`, in
// that order, as HashInsert would one by one.  0.
int HashInsertRun(HashTable* table, const uint8_t* block, int32_t first, int32_t last);

// Asks for the chain head of the string at `string` ahead of its use (the
// heads are more than the first-level cache holds).
inline void HashPrefetch(const HashTable* table, const uint8_t* string)
{
    __builtin_prefetch(&table->heads[HashValue(string)], 1);
}

// The chain for the string at `string`: its newest position + 1, or 0 for an
// empty chain.  The chain may hold other strings with the same hash value.
inline uint32_t HashFirst(const HashTable* table, const uint8_t* string)
{
    return table->heads[HashValue(string)];
}

// Length of the match between the string at `current` and the earlier one at
// `candidate`, whose first `known` bytes are known to agree; the match may run
// up to `end` (exclusive).  A candidate that overlaps `current` is compared as
// the repeating pattern of its first (current - candidate) bytes, which is what
// a decoder rebuilds.
int HashMatchLength(const uint8_t* candidate, const uint8_t* current, const uint8_t* end,
                    int known);

namespace hash_detail {

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Index of the first byte in which two 8-byte loads differ (x != 0).
inline int FirstDifference(uint64_t x)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_clzll(x) >> 3;
#else
    return __builtin_ctzll(x) >> 3;
#endif
}

inline int MatchLength(const uint8_t* candidate, const uint8_t* current, const uint8_t* end,
                       int known)
{
    const uint8_t* a = current + known;
    const uint8_t* b = candidate + known;
    while (end - a >= 8) {
        const uint64_t x = Load64(a) ^ Load64(b);
        if (x)
            return int(a - current) + FirstDifference(x);
        a += 8;
        b += 8;
    }
    while (a < end && *a == *b) {
        ++a;
        ++b;
    }
    return int(a - current);
}

// The first three bytes of a 32-bit load, wherever the machine puts them.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint32_t kFirstThree = 0xFFFFFF00u;
#else
constexpr uint32_t kFirstThree = 0x00FFFFFFu;
#endif

}  // namespace hash_detail

namespace hash_detail {

// The chain search once a match of *best (3 or more) bytes is in hand: the
// entries from `link` on, at most `visits` of them, for a longer one; the
// first candidate wins ties (the nearest).  A candidate must agree in bytes
// 0-3 (`key`, the load at current) and in the four bytes ending at the
// length it has to beat, which rejects most entries with two loads.  Stops
// once *best reaches `enough` or maxLength; *bestPosition is the block
// offset of the match in *best.
inline void FindLongerMatch(const uint16_t* links, size_t link, int visits, int enough,
                            const uint8_t* blockStart, const uint8_t* current, int maxLength,
                            uint32_t key, int* bestLength, size_t* bestPosition)
{
    const uint8_t* end = current + maxLength;
    int best = *bestLength;
    size_t position = *bestPosition;
    const uint8_t* tail = current + best - 3;
    uint32_t tailKey = HashLoad32(tail);
    for (; link && visits > 0 && best < enough; link = links[link - 1], --visits) {
        const uint8_t* candidate = blockStart + (link - 1);
        if (HashLoad32(candidate + (tail - current)) != tailKey || HashLoad32(candidate) != key)
            continue;
        const int length = MatchLength(candidate, current, end, 4);
        if (length > best) {
            best = length;
            position = link - 1;
            if (best >= maxLength)
                break;
            tail = current + best - 3;
            tailKey = HashLoad32(tail);
        }
    }
    *bestLength = best;
    *bestPosition = position;
}

}  // namespace hash_detail

// Longest match for the string at `current` in the block at `blockStart`
// among the chain entries from `first` (a HashFirst answer, not 0) on, of at
// most maxLength (3 to 258) bytes.  Returns its length, 0 when no entry holds
// the same three bytes; stores current minus the match's position in
// *distance (the current position itself when nothing was found).  Reads up to
// kHashReadAhead bytes past current + maxLength.
// Inline: it runs at nearly every position of the parse.
inline int HashFindMatch(const HashTable* table, uint32_t first, const uint8_t* blockStart,
                  const uint8_t* current, int maxLength, uint16_t* distance)
{
    const uint16_t* links = table->links;
    const uint8_t* end = current + maxLength;
    const uint32_t key = HashLoad32(current);  // the fourth byte only counts once best >= 3
    // A word-sized link lets link - 1 fold into the load's address.
    size_t link = first;
    int visited = 0;
    int best = 0;
    size_t bestPosition = 0;

    // Until a first match: the entries holding the same three bytes.
    for (; link && visited < kHashMaxChain; link = links[link - 1], ++visited) {
        const uint8_t* candidate = blockStart + (link - 1);
        if ((HashLoad32(candidate) ^ key) & hash_detail::kFirstThree)
            continue;
        best = maxLength > kHashMinMatch ? hash_detail::MatchLength(candidate, current, end, kHashMinMatch)
                                         : kHashMinMatch;
        bestPosition = link - 1;
        link = links[link - 1];
        ++visited;
        break;
    }
    // Then only those that can be longer: bytes 0-3 and best-3..best agree.
    if (best >= kHashMinMatch && best < maxLength) {
        hash_detail::FindLongerMatch(links, link, kHashMaxChain - visited, kHashGoodEnough, blockStart, current,
                                     maxLength, key, &best, &bestPosition);
    }
    *distance = uint16_t(size_t(current - blockStart) - bestPosition);
    return best;
}

