// Huffman code lengths for the deflate engine.
//
// The lengths come from a plain Huffman merge with fixed tie rules, so that
// equal counts always give equal lengths.  Its definition is a repeated
// minimum search over the symbol array: a pick walks the entries in ascending
// order and takes an entry when its weight is below the best so far, or equal
// to it while the entry is a single symbol not yet merged; so among equal
// weights the last unmerged symbol wins, and if all of them are merged groups,
// the first.  Each merge adds one to the length of every symbol of both
// groups, so a symbol ends with its depth in the tree.  The 7-bit merge runs
// exactly so (19 symbols); the free merge of the two large alphabets makes
// the same picks from two queues (MergeFree), which costs a sort instead of
// a walk of the alphabet per pick.
//
// Limits.  The code-length alphabet (limit 7) merges under a depth rule
// (HuffMakeMaxDepth) that keeps every subtree shallow enough for the groups
// still to come; the other two alphabets (limit 15) merge freely.  Where the
// merge fails its limit (a pick finds nothing under the depth rule, a length
// reaches 8, or a length comes out above 15), the used symbols, and only
// they, get an optimal length-limited code from package-merge instead: it is
// complete (Kraft sum exactly 1), so every decoder accepts it, and unused
// symbols keep length 0, so the counts the block header sends stay within
// the format's 286 and 30.  A flat code for the whole alphabet would not:
// it sends more distance codes than the format has and leaves the
// literal/length code short of one symbol.  Blocks within the limits are not
// touched by this.  The depth rule cannot fail with 19 symbols (four groups
// of depth 5 while five are left would need 24), so the 7-bit road is there
// for soundness only.
//
// Weight bound.  The 7-bit merge compares against a starting bound of
// 32,767; its weights (at most 316 lengths per block) never come near it.
// The free merge starts with no bound at all, which picks exactly what the
// bounded walk picks whenever that finds a group, and still finds one when a
// group of 32,767 or more is left (a skewed block's last merges).
#include "zip/huffman_lengths.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "io/zubmem.h"
#include "errors.h"

namespace {

constexpr int64_t kLimitedBound = 32767;
constexpr int64_t kFreeBound = INT64_MAX;

// Entry chosen by one minimum-search walk, or -1.
int Pick(const HuffMakeEntry* e, int symbols, int singles, bool limited, int allowedDepth,
         int exclude)
{
    int best = -1;
    int64_t bestWeight = limited ? kLimitedBound : kFreeBound;
    for (int s = 0; s < symbols; ++s) {
        const int64_t w = e[s].weight;
        if (w == 0 || s == exclude)
            continue;
        if (limited && e[s].depth > allowedDepth)
            continue;
        if (w < bestWeight || (w == bestWeight && e[s].group <= singles)) {
            best = s;
            bestWeight = w;
        }
    }
    return best;
}

// The free merge with exactly the picks of the walk above, without walking.
// A walk's choice depends only on the set it walks: the least weight; among
// equal weights the unmerged symbol with the highest number, or, if all of
// them are merged groups, the one with the lowest number.  That is a total
// order, so the picks can come from two queues as in the textbook method:
// the single symbols sorted once under it, and the merged groups in the
// order they are made, which is by non-decreasing weight.  Among merged
// groups of equal weight (always together at the queue's front) the lowest
// number is looked for.  Each group keeps a list of its symbols, so a merge
// touches only them; groups, weights, depths and lengths come out as the
// full walks leave them.
constexpr int kQueueSymbols = 288;

void MergeFree(HuffMakeEntry* e, int symbols, int singles)
{
    uint64_t leaves[kQueueSymbols];  // weight << 16 | (0xFFFF - symbol): the walk's order
    int16_t groups[kQueueSymbols];   // merged groups by representing entry, FIFO
    // The tree: symbols are nodes 0..symbols-1, the k-th merge node symbols + k.
    int16_t parent[2 * kQueueSymbols], node[kQueueSymbols];
    uint8_t depth[2 * kQueueSymbols];
    int leafCount = 0;
    for (int s = 0; s < symbols; ++s) {
        if (!e[s].weight)
            continue;
        node[s] = int16_t(s);
        leaves[leafCount++] = uint64_t(uint32_t(e[s].weight)) << 16 | (0xFFFFu - uint32_t(s));
    }
    if (leafCount < 2)
        return;
    std::sort(leaves, leaves + leafCount);
    int leaf = 0, head = 0, end = 0;

    auto pick = [&]() {
        const uint32_t front = head < end ? uint32_t(e[groups[head]].weight) : 0;
        if (head == end || (leaf < leafCount && uint32_t(leaves[leaf] >> 16) <= front))
            return int(0xFFFF - (leaves[leaf++] & 0xFFFF));  // a single symbol wins ties
        // The lowest number among the merged groups of the front weight.
        int best = head;
        for (int i = head + 1; i < end && uint32_t(e[groups[i]].weight) == front; ++i)
            if (groups[i] < groups[best])
                best = i;
        std::swap(groups[head], groups[best]);
        return int(groups[head++]);
    };

    int id = symbols;
    for (int left = leafCount; left > 1; --left, ++id) {
        const int first = pick();
        const int second = pick();
        parent[node[first]] = int16_t(id);
        parent[node[second]] = int16_t(id);
        node[first] = int16_t(id);
        e[first].weight += e[second].weight;
        const uint16_t deepest = e[first].depth > e[second].depth ? e[first].depth : e[second].depth;
        e[first].depth = uint16_t(deepest + 1);
        e[second].weight = 0;
        groups[end++] = int16_t(first);
    }
    // A symbol's length is its depth: the number of merges its group took
    // part in.  Every merge node comes after its children, so one backward
    // pass gives every depth; the last merge numbers every symbol's group.
    const int root = id - 1;
    depth[root] = 0;
    for (int x = root - 1; x >= symbols; --x)
        depth[x] = uint8_t(depth[parent[x]] + 1);
    const uint16_t last = uint16_t(singles + leafCount - 1);
    for (int s = 0; s < symbols; ++s) {
        if (!e[s].count)
            continue;
        e[s].length = uint8_t(depth[parent[s]] + 1);
        e[s].group = last;
    }
}

// Package-merge ("coin collector"): optimal lengths of at most `limit` bits for
// the used symbols, complete for two or more of them.  Leaves are ranked by
// count, then symbol; on equal weights a leaf goes before a package.  Each
// level keeps only its first 2n - 2 items, as no more can be chosen from it.
// 0, or -4500 when the scratch memory cannot be had.
int PackageMerge(HuffMakeEntry* e, int symbols, int limit)
{
    int n = 0;
    for (int s = 0; s < symbols; ++s)
        n += e[s].count != 0;
    if (n < 2 || n > (1 << limit))
        return 0;  // one symbol keeps length 1; more than 2^limit cannot occur here
    const int keep = 2 * n - 2;

    // Scratch: leaf order, two weight rows and one leaf/package mark per item
    // and level.
    const size_t orderBytes = size_t(n) * sizeof(uint16_t);
    const size_t rowBytes = size_t(keep) * sizeof(uint64_t);
    const size_t markBytes = size_t(limit) * size_t(keep);
    const size_t weightOffset = (orderBytes + 7) & ~size_t(7);
    const size_t total = weightOffset + 2 * rowBytes + markBytes;
    auto* scratch = static_cast<uint8_t*>(MemAlloc(uint32_t(total), 0));
    if (!scratch)
        return kErrNoMemory;
    auto* order = reinterpret_cast<uint16_t*>(scratch);
    auto* deeper = reinterpret_cast<uint64_t*>(scratch + weightOffset);
    auto* current = deeper + keep;
    uint8_t* marks = scratch + weightOffset + 2 * rowBytes;  // marks[level * keep + i]: 1 leaf

    // Leaves by (count, symbol): insertion sort, n is at most a few hundred.
    int m = 0;
    for (int s = 0; s < symbols; ++s) {
        if (!e[s].count)
            continue;
        int i = m++;
        while (i > 0 && e[order[i - 1]].count > e[s].count) {
            order[i] = order[i - 1];
            --i;
        }
        order[i] = uint16_t(s);
    }

    // Level limit - 1 (the deepest, index limit - 1) holds the leaves alone;
    // each shallower level merges the leaves with the pairs of the level below.
    int deeperCount = n < keep ? n : keep;
    for (int i = 0; i < deeperCount; ++i) {
        deeper[i] = e[order[i]].count;
        marks[size_t(limit - 1) * keep + i] = 1;
    }
    for (int level = limit - 2; level >= 0; --level) {
        uint8_t* mark = marks + size_t(level) * keep;
        const int packages = deeperCount / 2;
        int leaf = 0, pkg = 0, count = 0;
        while (count < keep && (leaf < n || pkg < packages)) {
            const uint64_t pw = pkg < packages ? deeper[2 * pkg] + deeper[2 * pkg + 1] : 0;
            const bool takeLeaf =
                leaf < n && (pkg >= packages || uint64_t(e[order[leaf]].count) <= pw);
            if (takeLeaf) {
                current[count] = e[order[leaf++]].count;
                mark[count++] = 1;
            } else {
                current[count] = pw;
                mark[count++] = 0;
                ++pkg;
            }
        }
        uint64_t* t = deeper;
        deeper = current;
        current = t;
        deeperCount = count;
    }

    // Walk down from the shallowest level: of the first `need` items the
    // leaves there are the lightest ones, each one bit longer; the packages
    // among them take twice as many items from the level below.
    for (int s = 0; s < symbols; ++s)
        e[s].length = 0;
    int need = keep;
    for (int level = 0; level < limit && need > 0; ++level) {
        const uint8_t* mark = marks + size_t(level) * keep;
        int leaves = 0;
        for (int i = 0; i < need; ++i)
            leaves += mark[i];
        for (int r = 0; r < leaves; ++r)
            ++e[order[r]].length;
        need = 2 * (need - leaves);
    }
    MemFree(scratch);
    return 0;
}

}  // namespace

int HuffMakeCreate(HuffMakeTable** table, uint16_t symbols)
{
    auto* t = static_cast<HuffMakeTable*>(MemAlloc(sizeof(HuffMakeTable), kMemZeroFill));
    if (!t)
        return kErrNoMemory;
    constexpr uint32_t kPerSymbol = sizeof(HuffMakeEntry) + sizeof(uint32_t);
    static_assert(sizeof(HuffMakeEntry) % alignof(uint32_t) == 0);
    t->entries = static_cast<HuffMakeEntry*>(MemAlloc(uint32_t(symbols) * kPerSymbol, kMemZeroFill));
    if (!t->entries) {
        MemFree(t);
        return kErrNoMemory;
    }
    t->codes = reinterpret_cast<uint32_t*>(t->entries + symbols);
    t->symbolCount = symbols;
    *table = t;
    return 0;
}

int HuffMakeMaxDepth(int groups)
{
    if (groups <= 1)
        return 7;
    const int bits = 32 - __builtin_clz(unsigned(groups - 1));
    const int depth = 7 - bits;
    return depth < 4 ? 4 : depth;
}

int HuffMakeLengths(HuffMakeTable* table, int limited)
{
    if (!table || table->total == 0)
        return 0;
    HuffMakeEntry* e = table->entries;
    const int symbols = table->symbolCount;
    const int limit = limited ? kHuffMakeMaxCodeLenLength : kHuffMakeMaxLength;

    int n = 0;
    for (int s = 0; s < symbols; ++s) {
        e[s].weight = e[s].count;
        e[s].group = e[s].count ? uint16_t(++n) : 0;
        e[s].depth = 0;
        e[s].length = 0;
        table->codes[s] = 0;
    }
    if (n == 1) {
        for (int s = 0; s < symbols; ++s)
            if (e[s].count)
                e[s].length = 1;
    }

    bool overLimit = false;
    if (!limited && symbols <= kQueueSymbols)
        MergeFree(e, symbols, n);
    int groups = limited || symbols > kQueueSymbols ? n : 1;
    int allowed = HuffMakeMaxDepth(groups);
    int nextGroup = n + 1;
    while (groups > 1 && !overLimit) {
        const int first = Pick(e, symbols, n, limited, allowed, -1);
        const int second = first < 0 ? -1 : Pick(e, symbols, n, limited, allowed, first);
        if (first < 0 || second < 0) {
            overLimit = true;  // the depth rule left no pair (cannot happen unbounded)
            break;
        }
        const uint16_t a = e[first].group;
        const uint16_t b = e[second].group;
        const uint16_t merged = uint16_t(nextGroup++);
        for (int s = 0; s < symbols; ++s) {
            if (e[s].group != b && e[s].group != a)
                continue;
            e[s].group = merged;
            if (++e[s].length > limit && limited) {
                overLimit = true;
                break;
            }
        }
        if (overLimit)
            break;
        e[first].weight += e[second].weight;
        const uint16_t deepest = e[first].depth > e[second].depth ? e[first].depth : e[second].depth;
        e[first].depth = uint16_t(deepest + 1);
        e[second].weight = 0;
        allowed = HuffMakeMaxDepth(--groups);
    }
    for (int s = 0; s < symbols && !overLimit; ++s)
        overLimit = e[s].length > limit;
    if (overLimit) {
        if (int rc = PackageMerge(e, symbols, limit))
            return rc;
    }

    // The canonical codes of these lengths: a code table (no decode table),
    // its entries laid by the same counting sort the inflate side uses.
    HuffTable* codes = nullptr;
    if (HuffCreate(uint32_t(symbols), &codes) != 0)
        return kErrNoMemory;
    // The lengths go to the codes array, free until the codes are stored.
    uint8_t* const lengths = reinterpret_cast<uint8_t*>(table->codes);
    for (int s = 0; s < symbols; ++s)
        lengths[s] = e[s].length;
    const int built = HuffBuildFromLengths(codes, lengths, uint32_t(symbols));
    std::memset(table->codes, 0, size_t(symbols) * sizeof(uint32_t));
    if (built != 0) {
        HuffDestroy(&codes);
        return kErrNoMemory;
    }
    for (int32_t i = 0; i < codes->count; ++i) {
        const HuffEntry& c = codes->entries[i];
        table->codes[c.symbol] = c.code | uint32_t(c.length) << 16;
    }
    table->codeTable = codes;
    return 0;
}

int HuffMakeGetCode(const HuffMakeTable* table, uint32_t symbol, uint32_t* code, uint32_t* length)
{
    uint32_t v = 0;
    if (table && table->codeTable && symbol < table->symbolCount)
        v = table->codes[symbol];
    *code = v & 0xFFFF;
    *length = v >> 16;
    return *length ? 0 : -1;
}

void HuffMakeDestroy(HuffMakeTable** table)
{
    if (!table || !*table)
        return;
    HuffMakeTable* t = *table;
    HuffDestroy(&t->codeTable);
    MemFree(t->entries);
    MemFree(t);
    *table = nullptr;
}
