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
#include "zip/matchfinder.h"

#include "io/zubmem.h"
#include "errors.h"

namespace {

constexpr uint32_t kTableBytes = sizeof(HashTable);
constexpr uint32_t kHeadBytes = kHashHeads * sizeof(uint16_t);
constexpr uint32_t kLinkBytes = kHashPositions * sizeof(uint16_t);
static_assert(kTableBytes % alignof(uint16_t) == 0);

}  // namespace

int HashCreate(HashTable** table)
{
    auto* block = static_cast<uint8_t*>(MemAlloc(kTableBytes + kHeadBytes + kLinkBytes, 0));
    if (!block)
        return kErrNoMemory;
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
    return hash_detail::MatchLength(candidate, current, end, known);
}

