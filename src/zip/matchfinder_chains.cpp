// The hash-chain match finder of the compact parse; see matchfinder_chains.h.
#include "zip/matchfinder_chains.h"

#include <cstring>

#include "io/zubmem.h"
#include "zip/matchfinder.h"
#include "errors.h"

namespace {

inline uint32_t ChainHash(const uint8_t* p)
{
    // The product wraps at 32 bits and its top 16 bits are kept, so the result is always below
    // kChainHeads.
    return (HashLoad32(p) * 0x1E35A7BDu) >> (32 - kChainHashBits);
}

inline uint32_t ChainHash3(const uint8_t* p)
{
    // Masking out the fourth byte gives strings that share only three bytes the same slot, though
    // four bytes must still be readable.
    return ((HashLoad32(p) & hash_detail::kFirstThree) * 0x9E3779B1u) >> 17;
}
static_assert(kChainHeads3 == 1u << 15);

}  // namespace

int ChainFinderCreate(ChainFinder* finder)
{
    auto* heads = static_cast<uint32_t*>(MemAlloc(kChainHeads * sizeof(uint32_t), kMemZeroFill));
    // Links need no clearing: a slot is read only through a head or link naming an entered
    // position, whose link was written on entry.
    auto* links = static_cast<uint32_t*>(MemAlloc(kChainWindow * sizeof(uint32_t), 0));
    auto* near3 = static_cast<uint32_t*>(MemAlloc(kChainHeads3 * sizeof(uint32_t), kMemZeroFill));
    if (!heads || !links || !near3) {
        MemFree(heads);
        MemFree(links);
        MemFree(near3);
        return kErrNoMemory;
    }
    finder->heads = heads;
    finder->links = links;
    finder->near3 = near3;
    return 0;
}

void ChainFinderReset(ChainFinder* finder)
{
    // Zero heads make the old links unreachable, so the ring keeps its stale contents.
    std::memset(finder->heads, 0, kChainHeads * sizeof(uint32_t));
    std::memset(finder->near3, 0, kChainHeads3 * sizeof(uint32_t));
}

void ChainFinderDestroy(ChainFinder* finder)
{
    if (finder->heads)
        MemFree(finder->heads);
    if (finder->links)
        MemFree(finder->links);
    if (finder->near3)
        MemFree(finder->near3);
    *finder = ChainFinder{};
}

void ChainInsertRun(ChainFinder* finder, const uint8_t* base, int32_t first, int32_t last)
{
    uint32_t* heads = finder->heads;
    uint32_t* links = finder->links;
    uint32_t* near3 = finder->near3;
    for (int32_t p = first; p <= last; ++p) {
        near3[ChainHash3(base + p)] = uint32_t(p) + 1;
        uint32_t* head = &heads[ChainHash(base + p)];
        // The old head must be saved before it is replaced, or the entry would link to itself.
        // Position 32,768 reuses the slot of position 0.
        links[uint32_t(p) & (kChainWindow - 1)] = *head;
        *head = uint32_t(p) + 1;
    }
}

int ChainFindMatch(const ChainFinder* finder, const uint8_t* base, int32_t q, int maxLength, int atLeast,
                   int maxChain, int nice, int32_t* distance)
{
    if (atLeast >= maxLength)
        return 0;
    const uint8_t* current = base + q;
    if (maxLength < kChainMinMatch)
        return 0;  // the last three bytes go as literals
    const uint8_t* end = current + maxLength;
    const uint32_t* links = finder->links;
    const int32_t lowest = q > int32_t(kChainWindow) ? q - int32_t(kChainWindow) : 0;
    const uint32_t key = HashLoad32(current);
    // Starting at 3 or more keeps tailAt from going negative. With atLeast 10, tailAt is 7 and
    // bytes 7 to 10 are compared, all needed for a length of 11.
    int best = atLeast < kChainMinMatch - 1 ? kChainMinMatch - 1 : atLeast;
    // A candidate longer than best agrees in bytes 0-3 and in the four
    // bytes ending at best + 1, which rejects most entries with two loads.
    int32_t tailAt = best - 3;
    // best is below maxLength here and at each reload, so the load ends at byte best, inside the
    // string.
    uint32_t tailKey = HashLoad32(current + tailAt);
    int32_t bestAt = -1;
    uint32_t link = finder->heads[ChainHash(current)];
    for (int visited = 0; link && visited < maxChain; ++visited) {
        const int32_t c = int32_t(link - 1);
        if (c < lowest)
            break;
        // Stepping on before the compares lets a rejected candidate simply continue; it still uses
        // up a visit.
        link = links[uint32_t(c) & (kChainWindow - 1)];
        const uint8_t* candidate = base + c;
        if (HashLoad32(candidate + tailAt) != tailKey || HashLoad32(candidate) != key)
            continue;
        const int length = hash_detail::MatchLength(candidate, current, end, 4);
        if (length > best) {
            best = length;
            bestAt = c;
            if (best >= nice || best >= maxLength)
                break;
            tailAt = best - 3;
            tailKey = HashLoad32(current + tailAt);
        }
    }
    // A three-byte match can only beat an atLeast below 3, and any chain match is already longer.
    if (bestAt < 0 && atLeast < 3) {
        const uint32_t near = finder->near3[ChainHash3(current)];
        const int32_t c = int32_t(near) - 1;
        // near is tested first because an empty slot makes c -1. The bytes are compared since
        // different strings can share a slot. At q 10,000, an entry at 1,000 is 9,000 back and is
        // refused.
        if (near && q - c <= kChainFar3 && ((HashLoad32(base + c) ^ key) & hash_detail::kFirstThree) == 0) {
            *distance = q - c;
            return 3;
        }
    }
    if (bestAt < 0)
        return 0;
    *distance = q - bestAt;
    return best;
}
