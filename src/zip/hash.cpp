// The deflate match finder: hash chains over one block's three-byte strings.
//
// Decisions:
// - Heads and links come in one block from the plain block allocator and are
//   dropped with the deflate block; no state survives from one block to the
//   next, so no match can reach an earlier block.  Only the heads are
//   cleared: a link is written when its position is entered, before any
//   chain can lead to it.
// - The chains are what a linked list of nodes would hold, newest first, so a
//   search visits the same entries in the same order: the links replace the
//   nodes' next pointers, and the block's own bytes replace the copies of
//   the three bytes a node kept.  128 KiB against the 768 KiB of nodes and
//   heads, well inside the second-level cache with the block beside it.
//
// Match length.  A candidate at distance d < length overlaps the current
// string; a decoder rebuilds such a match by repeating its first d bytes, so
// byte i of the match must equal candidate[i mod d].  Comparing current[i]
// with candidate[i] directly gives the same first mismatch: while every byte
// before i agrees with the pattern, candidate[i] for i >= d is current[i - d],
// which equals candidate[(i - d) mod d] = candidate[i mod d].  So the plain
// forward compare is exact and can run a machine word at a time.
//
// Skipping entries that cannot win.  An entry only replaces the best match
// when it is strictly longer, that is when it agrees with the current string
// on every byte up to and including byte `best`.  Once a match of 3 or more
// is in hand the search therefore looks only at entries whose first four
// bytes and whose four bytes ending at byte `best` agree, two word compares;
// every entry it passes over could not have changed the result, and every
// entry still counts towards the 128.  The search also stops once the best
// length reaches the maximum: a later entry could only tie, and ties go to
// the newer one.
#include "zip/hash.h"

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

// The first three bytes of a 32-bit load, wherever the machine puts them.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint32_t kFirstThree = 0xFFFFFF00u;
#else
constexpr uint32_t kFirstThree = 0x00FFFFFFu;
#endif

constexpr uint32_t kTableBytes = sizeof(HashTable);
constexpr uint32_t kHeadBytes = kHashHeads * sizeof(uint16_t);
constexpr uint32_t kLinkBytes = kHashPositions * sizeof(uint16_t);
static_assert(kTableBytes % alignof(uint16_t) == 0);

}  // namespace

int HashCreate(HashTable** table)
{
    auto* block = static_cast<uint8_t*>(MemAlloc(kTableBytes + kHeadBytes + kLinkBytes, 0));
    if (!block)
        return ZUB_ERR_NO_MEMORY;
    auto* t = reinterpret_cast<HashTable*>(block);
    t->heads = reinterpret_cast<uint16_t*>(block + kTableBytes);
    t->links = reinterpret_cast<uint16_t*>(block + kTableBytes + kHeadBytes);
    std::memset(t->heads, 0, kHeadBytes);
    *table = t;
    return 0;
}

void HashDestroy(HashTable** table)
{
    if (!table || !*table)
        return;
    MemFree(*table);
    *table = nullptr;
}

int HashInsertRun(HashTable* t, const uint8_t* block, int32_t first, int32_t last)
{
    if (first > last)
        return 0;
    uint16_t* heads = t->heads;
    uint16_t* links = t->links;
    // The head of the chain being entered stays in a register while the
    // strings keep its hash value (a run of one byte or of a short pattern),
    // and goes back to the table when the value changes.
    uint32_t hash = HashValue(block + first);
    uint16_t head = heads[hash];
    for (int32_t q = first; q <= last; ++q) {
        const uint32_t h = HashValue(block + q);
        if (h != hash) {
            heads[hash] = head;
            hash = h;
            head = heads[h];
        }
        links[q] = head;
        head = uint16_t(q + 1);
    }
    heads[hash] = head;
    return 0;
}

int HashMatchLength(const uint8_t* candidate, const uint8_t* current, const uint8_t* end,
                    int known)
{
    return MatchLength(candidate, current, end, known);
}

int HashFindMatch(const HashTable* table, uint32_t first, const uint8_t* blockStart,
                  const uint8_t* current, int maxLength, uint16_t* distance)
{
    const uint16_t* links = table->links;
    const uint8_t* end = current + maxLength;
    const uint32_t key = HashLoad32(current);  // the fourth byte only counts once best >= 3
    uint32_t link = first;
    int visited = 0;
    int best = 0;
    uint32_t bestPosition = 0;

    // Until a first match: the entries holding the same three bytes.
    for (; link && visited < kHashMaxChain; link = links[link - 1], ++visited) {
        const uint8_t* candidate = blockStart + (link - 1);
        if ((HashLoad32(candidate) ^ key) & kFirstThree)
            continue;
        best = maxLength > kHashMinMatch ? MatchLength(candidate, current, end, kHashMinMatch)
                                         : kHashMinMatch;
        bestPosition = link - 1;
        link = links[link - 1];
        ++visited;
        break;
    }
    // Then only those that can be longer: bytes 0-3 and best-3..best agree.
    if (best >= kHashMinMatch && best < maxLength) {
        const uint8_t* tail = current + best - 3;
        uint32_t tailKey = HashLoad32(tail);
        for (; link && visited < kHashMaxChain && best < kHashGoodEnough;
             link = links[link - 1], ++visited) {
            const uint8_t* candidate = blockStart + (link - 1);
            if (HashLoad32(candidate + (tail - current)) != tailKey || HashLoad32(candidate) != key)
                continue;
            const int length = MatchLength(candidate, current, end, 4);
            if (length > best) {
                best = length;
                bestPosition = link - 1;
                if (best >= maxLength)
                    break;
                tail = current + best - 3;
                tailKey = HashLoad32(tail);
            }
        }
    }
    *distance = uint16_t((current - blockStart) - int32_t(bestPosition));
    return best;
}
