// The deflate match finder: hash chains over one block's three-byte strings.
//
// Decisions:
// - Everything, the record and the 32,768 heads included, comes from the
//   plain block allocator and is dropped with the block; no state survives
//   from one block to the next, so no match can reach an earlier block.
// - The node-block array grows one slot at a time.  A 32,768-byte block enters
//   at most 32,766 strings, so it never needs more than 13 node blocks and the
//   copying is negligible.
// - A failed growth leaves the table exactly as it was and reports -4500; the
//   deflate engine fails the block rather than parse with a string missing.
//
// Match length.  A candidate at distance d < length overlaps the current
// string; a decoder rebuilds such a match by repeating its first d bytes, so
// byte i of the match must equal candidate[i mod d].  Comparing current[i]
// with candidate[i] directly gives the same first mismatch: while every byte
// before i agrees with the pattern, candidate[i] for i >= d is current[i - d],
// which equals candidate[(i - d) mod d] = candidate[i mod d].  So the plain
// forward compare is exact and can run a machine word at a time.
//
// Speed-ups that keep every result the same: the search stops once the best
// length reaches the maximum (a later node can only tie, and ties go to the
// newer one), and a node is skipped unless it agrees with the current string
// at the byte just past the best length (it could not be strictly longer).
// The parse spends most of its time waiting for chain heads and nodes, which
// are spread over more memory than the caches hold, so HashInsertRun enters
// a match's strings with the heads asked for well ahead, and the search asks
// for each next node while it looks at the current one.
#include "zip/hash.h"

#include <cstring>

#include "io/zubmem.h"
#include "zubpng/zubpng.h"

namespace {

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

}  // namespace

int HashCreate(HashTable** table)
{
    auto* t = static_cast<HashTable*>(MemAlloc(sizeof(HashTable), kMemZeroFill));
    if (!t)
        return ZUB_ERR_NO_MEMORY;
    t->chainHeads = static_cast<HashNode**>(MemAlloc(kHashHeads * sizeof(HashNode*), kMemZeroFill));
    if (!t->chainHeads) {
        MemFree(t);
        return ZUB_ERR_NO_MEMORY;
    }
    t->nodesPerBlock = kHashNodesPerBlock;
    *table = t;
    return 0;
}

void HashDestroy(HashTable** table)
{
    if (!table || !*table)
        return;
    HashTable* t = *table;
    for (int32_t i = 0; i < t->blockSlots; ++i)
        MemFree(t->nodeBlocks[i]);
    MemFree(t->nodeBlocks);
    MemFree(t->chainHeads);
    MemFree(t);
    *table = nullptr;
}

int HashGrow(HashTable* t)
{
    constexpr uint32_t kBlockBytes = kHashNodesPerBlock * sizeof(HashNode);
    static_assert(kBlockBytes / sizeof(HashNode) == kHashNodesPerBlock);

    if (t->blockSlots > 0 && uint32_t(t->nodesUsed) < t->nodesPerBlock)
        return 0;
    const int32_t next = t->blockSlots == 0 ? 0 : t->currentBlock + 1;
    if (next >= t->blockSlots) {
        // Blocks are only ever appended, so the next index is always a new slot.
        const uint32_t slots = uint32_t(t->blockSlots) + 1;
        auto* array = static_cast<HashNode**>(MemAlloc(slots * sizeof(HashNode*), kMemZeroFill));
        if (!array)
            return ZUB_ERR_NO_MEMORY;
        auto* nodes = static_cast<HashNode*>(MemAlloc(t->nodesPerBlock * sizeof(HashNode), 0));
        if (!nodes) {
            MemFree(array);
            return ZUB_ERR_NO_MEMORY;
        }
        if (t->blockSlots > 0)
            std::memcpy(array, t->nodeBlocks, size_t(t->blockSlots) * sizeof(HashNode*));
        array[slots - 1] = nodes;
        MemFree(t->nodeBlocks);
        t->nodeBlocks = array;
        t->blockSlots = int32_t(slots);
    }
    t->currentBlock = next;
    t->nodesUsed = 0;
    return 0;
}

int HashInsertRun(HashTable* t, const uint8_t* block, int32_t first, int32_t last)
{
    constexpr int32_t kAhead = 16;  // heads requested this many strings early
    HashNode** heads = t->chainHeads;
    for (int32_t i = first; i <= last && i < first + kAhead; ++i)
        HashPrefetch(t, block + i);
    int32_t q = first;
    uint32_t bytes = first <= last ? HashKey(block + first) : 0;  // the string at q
    while (q <= last) {
        if (t->blockSlots == 0 || uint32_t(t->nodesUsed) == t->nodesPerBlock) {
            if (int rc = HashGrow(t)) {
                // Enter the rest one by one; each reports its own refusal.
                int failed = rc;
                for (++q; q <= last; ++q)
                    failed |= HashInsert(t, block + q, q);
                return failed ? ZUB_ERR_NO_MEMORY : 0;
            }
        }
        HashNode* node = t->nodeBlocks[t->currentBlock] + t->nodesUsed;
        const int32_t room = int32_t(t->nodesPerBlock) - t->nodesUsed;
        const int32_t stop = last - q + 1 < room ? last : q + room - 1;
        for (; q <= stop; ++q, ++node) {
            if (q + kAhead <= last)
                HashPrefetch(t, block + q + kAhead);
            const uint32_t hash = (bytes & 0xFF) ^ (bytes >> 8 & 0xFF) << 4 ^ (bytes >> 16) << 7;
            HashNode** head = &heads[hash];
            node->next = *head;
            node->position = q;
            node->bytes = bytes;
            *head = node;
            if (q < last)
                bytes = bytes >> 8 | uint32_t(block[q + 3]) << 16;
        }
        t->nodesUsed = int32_t(node - t->nodeBlocks[t->currentBlock]);
    }
    return 0;
}

int HashMatchLength(const uint8_t* candidate, const uint8_t* current, const uint8_t* end,
                    int known)
{
    return MatchLength(candidate, current, end, known);
}

int HashFindMatch(const HashNode* node, const uint8_t* blockStart, const uint8_t* current,
                  int maxLength, uint16_t* distance)
{
    const uint32_t key = HashKey(current);
    const uint8_t* end = current + maxLength;
    int best = 0;
    int32_t bestPosition = 0;
    for (int visited = 0; node && best < kHashGoodEnough && visited < kHashMaxChain;
         node = node->next, ++visited) {
        __builtin_prefetch(node->next);
        if (node->bytes != key)
            continue;
        const uint8_t* candidate = blockStart + node->position;
        int length = kHashMinMatch;
        if (maxLength > kHashMinMatch) {
            if (best >= kHashMinMatch && candidate[best] != current[best])
                continue;
            length = MatchLength(candidate, current, end, kHashMinMatch);
        }
        if (length > best) {
            best = length;
            bestPosition = node->position;
            if (best >= maxLength)
                break;
        }
    }
    *distance = uint16_t((current - blockStart) - bestPosition);
    return best;
}
