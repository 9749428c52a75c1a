// The compact parse: lazy hash-chain matching over a primed window, blocks
// split by cost.
//
// Parse.  At each position the longest match among the chain entries (at
// most kMaxChain; three bytes only from the finder's near table) is found;
// unless it is already kLazyEnough
// long, the next position is searched too, and when that one is longer a
// literal goes out and the look-ahead repeats from there.  Every position
// enters the finder, the history's first, so a match may start up to 32 KiB
// before the unit.  The parse is kept as items (a literal, or a length and
// distance) for the whole unit.
//
// A unit is first parsed with matches longer than kFilteredShortest only; where
// they cover an eighth of its bytes or more it is parsed again taking short
// matches too, and the parse whose items are estimated smaller is kept:
// short matches pay on drawn images and cost more than their literals on
// filtered photographs (where long matches are rare).
//
// Blocks.  The items are cut into at most kCompactMaxBlocks pieces with a
// histogram each; blocks start at the cuts whose blocks' estimated sizes
// (entropy of their symbols plus a header estimate) sum to the least, found
// by a shortest path over the cuts.  Extra bits do not depend on the cuts,
// so they are left out.
//
// Tried and dropped: a top-down split in two (never split photographs
// whose best cuts come in threes and more), pieces of 512 items (0.01 %
// smaller, three times slower), blocks of at most 16 pieces (a sixth
// faster, 0.25 % larger on photographs).
//
// Memory per coder: finder 512 KiB, items 2 x 1 MiB, symbols 508 KiB,
// histograms about 160 KiB; the code tables only while a block is written.
#include "zip/deflate_compact.h"

#include "io/zubmem.h"
#include "zip/matchfinder_chains.h"
#include "zip/zip_constants.h"
#include "zip/deflate.h"
#include "errors.h"

namespace {

// Chosen on the benchmark photographs and screenshots: chains of 48 entries
// made photographs about 0.15 % smaller and a quarter slower, chains of 8
// 0.2 % larger.  The short-match parse runs only on units with many
// matches (drawn images, text), where longer chains find the repeats.
constexpr int kMaxChain = 24;       // chain entries visited per search
constexpr int kShortChain = 64;     // the same in the parse that takes short matches
constexpr int kLazyChain = 8;       // for the look-ahead after a match of kGoodLength
constexpr int kGoodLength = 16;
constexpr int kLazyEnough = 64;     // a match this long is taken without looking ahead
constexpr int kNiceLength = 258;    // a match this long ends the search
constexpr int kFilteredShortest = 6;  // the first parse takes matches of 7 bytes and more

constexpr int32_t kPieceItems = 1024;        // the finest cut a split may make
// Items of one block: no count may pass the 16 bits the code builder keeps,
// and 4 entries per item fit the symbol buffer.
constexpr int32_t kMaxBlockItems = 65000;
constexpr uint32_t kSymbolEntries = 4 * (kMaxBlockItems + 1);
constexpr int kLitLenSymbols = 286;
constexpr int kDistSymbols = 30;
constexpr int kHistogramSize = kLitLenSymbols + kDistSymbols;
static_assert(kCompactUnit / kCompactMaxBlocks <= kMaxBlockItems && kMaxBlockItems < 65535);

// An item: a literal byte (bits 16 up zero), or length << 16 | distance.
inline uint32_t LiteralItem(uint8_t byte) { return byte; }
inline uint32_t MatchItem(int length, int32_t distance) { return uint32_t(length) << 16 | uint32_t(distance); }

struct LengthSymbols {
    uint16_t of[kMaxMatchLength + 1];
    constexpr LengthSymbols() : of()
    {
        for (int length = 3; length <= int(kMaxMatchLength); ++length) {
            int s = 0;
            while (s + 1 < 29 && kLengthBase[s + 1] <= length)
                ++s;
            of[length] = uint16_t(kFirstLengthSymbol + s);
        }
    }
};
constexpr LengthSymbols kLengthSymbol;

inline int DistanceSymbol(int32_t distance)
{
    uint32_t extra;
    int hasExtra;
    return ZipDistanceCode(int(distance), &extra, &hasExtra);
}

}  // namespace

struct CompactCoder {
    ChainFinder finder;
    uint32_t* items;       // kCompactUnit: the unit's parse
    uint32_t* spare;       // kCompactUnit: the other parse tried
    uint32_t* histograms;  // (kCompactMaxBlocks + 1) x kHistogramSize: counts before each cut
    int32_t* cuts;         // kCompactMaxBlocks + 1: first item of each piece, then the item count
    uint8_t* chosen;       // kCompactMaxBlocks + 1: 1 where a block starts
    int64_t bestBits[kCompactMaxBlocks + 1];  // least estimate of pieces [0, k), 1/4096 bits
    int32_t bestFrom[kCompactMaxBlocks + 1];  // where that estimate's last block starts
    DeflateBlockCoder writer;  // its symbols kSymbolEntries
};

namespace {

// Lazy parse of base[history, history + size) into `items`, matches of more
// than `shortest` bytes only, searching `chain` entries; the item count.
int32_t ParseUnit(CompactCoder* c, const uint8_t* base, int32_t history, int32_t size, int shortest, int chain,
                  uint32_t* const items)
{
    ChainFinder* finder = &c->finder;
    const int32_t total = history + size;
    const int32_t enterLimit = total - 3;  // a position needs four bytes to enter
    int32_t entered = 0;
    ChainFinderReset(finder);
    auto find = [&](int32_t q, int atLeast, int depth, int32_t* distance) {
        const int32_t upTo = q < enterLimit ? q : enterLimit;
        if (entered < upTo) {
            ChainInsertRun(finder, base, entered, upTo - 1);
            entered = upTo;
        }
        const int32_t room = total - q;
        const int maxLength = room < kChainMaxMatch ? int(room) : kChainMaxMatch;
        return ChainFindMatch(finder, base, q, maxLength, atLeast, depth, kNiceLength, distance);
    };

    uint32_t* out = items;
    int32_t p = history;
    int32_t distance = 0;
    int length = find(p, shortest, chain, &distance);
    while (p < total) {
        if (length == 0) {
            *out++ = LiteralItem(base[p]);
            ++p;
            length = find(p, shortest, chain, &distance);
            continue;
        }
        if (length < kLazyEnough) {
            int32_t nextDistance = 0;
            const int next = find(p + 1, length, length >= kGoodLength ? kLazyChain : chain, &nextDistance);
            if (next > length) {
                *out++ = LiteralItem(base[p]);
                ++p;
                length = next;
                distance = nextDistance;
                continue;
            }
        }
        *out++ = MatchItem(length, distance);
        p += length;
        length = find(p, shortest, chain, &distance);
    }
    return int32_t(out - items);
}

inline void CountItem(uint32_t* histogram, uint32_t item)
{
    const uint32_t length = item >> 16;
    if (!length) {
        ++histogram[item];
        return;
    }
    ++histogram[kLengthSymbol.of[length]];
    ++histogram[kLitLenSymbols + DistanceSymbol(int32_t(item & 0xFFFF))];
}

// Estimates are in 1/4096 bits, in integers: the same on every machine,
// so the blocks are too.
constexpr int kFractionBits = 12;
constexpr int64_t kHeaderPerSymbol = 5 << kFractionBits;  // about 5 bits of header per symbol used

// log2(1 + m / 2048) in 1/4096 for m = 0..2047, by squaring (each square
// of a number in [1, 2) that reaches 2 is one more fractional bit).
struct Log2Table {
    uint16_t of[2048];
    constexpr Log2Table() : of()
    {
        for (uint64_t m = 0; m < 2048; ++m) {
            uint64_t y = (2048 + m) << 19;  // Q30
            uint32_t frac = 0;
            for (int bit = kFractionBits - 1; bit >= 0; --bit) {
                y = (y * y) >> 30;
                if (y >= uint64_t(2) << 30) {
                    y >>= 1;
                    frac |= 1u << bit;
                }
            }
            of[m] = uint16_t(frac);
        }
    }
};
constexpr Log2Table kLog2;

// log2(x) in 1/4096 bits for x >= 1, to 11 bits of x.
inline int64_t Log2Fixed(uint64_t x)
{
    const int e = 63 - __builtin_clzll(x);
    const uint32_t m = e >= 11 ? uint32_t(x >> (e - 11)) & 0x7FF : uint32_t(x << (11 - e)) & 0x7FF;
    return (int64_t(e) << kFractionBits) + kLog2.of[m];
}

// Bits of a block of the symbols counted in `counts` (n of them, `extra`
// more of one symbol not counted there: the end of block): their entropy
// and a header estimate per symbol used.
int64_t EstimateAlphabet(const uint32_t* counts, int n, uint32_t extra)
{
    uint64_t total = extra;
    for (int s = 0; s < n; ++s)
        total += counts[s];
    if (total == 0)
        return 0;
    const int64_t logTotal = Log2Fixed(total);
    int64_t bits = extra ? int64_t(extra) * (logTotal - Log2Fixed(extra)) + kHeaderPerSymbol : 0;
    for (int s = 0; s < n; ++s) {
        if (const uint32_t k = counts[s])
            bits += int64_t(k) * (logTotal - Log2Fixed(k)) + kHeaderPerSymbol;
    }
    return bits;
}

// Estimated bits of items[0, count) as one block, extra bits included.
int64_t EstimateItems(const uint32_t* items, int32_t count)
{
    uint32_t counts[kHistogramSize] = {};
    int64_t extra = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t item = items[i];
        CountItem(counts, item);
        if (const uint32_t length = item >> 16) {
            extra += kLengthExtra[kLengthSymbol.of[length] - kFirstLengthSymbol];
            extra += kDistanceExtra[DistanceSymbol(int32_t(item & 0xFFFF))];
        }
    }
    return (extra << kFractionBits) + EstimateAlphabet(counts, kLitLenSymbols, 1) +
           EstimateAlphabet(counts + kLitLenSymbols, kDistSymbols, 0);
}

// Estimated bits of the block of pieces [a, b).
int64_t EstimateBlock(const CompactCoder* c, int32_t a, int32_t b)
{
    uint32_t counts[kHistogramSize];
    const uint32_t* from = c->histograms + size_t(a) * kHistogramSize;
    const uint32_t* to = c->histograms + size_t(b) * kHistogramSize;
    for (int s = 0; s < kHistogramSize; ++s)
        counts[s] = to[s] - from[s];
    return (int64_t(70) << kFractionBits) + EstimateAlphabet(counts, kLitLenSymbols, 1) +
           EstimateAlphabet(counts + kLitLenSymbols, kDistSymbols, 0);
}

// Marks where blocks start (see the file top): the cuts that give the least
// estimated total, each block at most kMaxBlockItems items.
void ChooseBlocks(CompactCoder* c, int32_t pieces)
{
    int64_t* best = c->bestBits;
    int32_t* from = c->bestFrom;
    best[0] = 0;
    for (int32_t j = 1; j <= pieces; ++j) {
        best[j] = -1;
        for (int32_t i = j - 1; i >= 0 && c->cuts[j] - c->cuts[i] <= kMaxBlockItems; --i) {
            const int64_t bits = best[i] + EstimateBlock(c, i, j);
            if (best[j] < 0 || bits < best[j]) {
                best[j] = bits;
                from[j] = i;
            }
        }
    }
    for (int32_t k = 0; k <= pieces; ++k)
        c->chosen[k] = 0;
    for (int32_t j = pieces; j > 0; j = from[j])
        c->chosen[from[j]] = 1;
}

// Appends the block of items [first, last).  0 or -4500.
int WriteItems(CompactCoder* c, int32_t first, int32_t last, bool final, uint8_t* out, DeflateCodedBlock* coded)
{
    DeflateBlockCoder* w = &c->writer;
    if (HuffMakeCreate(&w->litLen, kHuffMakeLitLenSymbols) != 0 ||
        HuffMakeCreate(&w->dist, kHuffMakeDistSymbols) != 0) {
        HuffMakeDestroy(&w->litLen);
        HuffMakeDestroy(&w->dist);
        return kErrNoMemory;
    }
    uint16_t* entry = w->symbols;
    for (int32_t i = first; i < last; ++i) {
        const uint32_t item = c->items[i];
        if (item >> 16)
            CountMatch(w->litLen, w->dist, entry, int(item >> 16), int(item & 0xFFFF));
        else
            CountLiteral(w->litLen, entry, uint8_t(item));
    }
    HuffMakeCount(w->litLen, kEndOfBlock);
    w->symbolCount = int32_t(entry - w->symbols);
    return DeflateAppendParsedBlock(w, final, out, coded);
}

int ObtainCoder(CompactCoder** place)
{
    if (!*place) {
        *place = static_cast<CompactCoder*>(MemAlloc(sizeof(CompactCoder), kMemZeroFill));
        if (!*place)
            return kErrNoMemory;
    }
    CompactCoder* c = *place;
    if (!c->finder.heads && ChainFinderCreate(&c->finder) != 0)
        return kErrNoMemory;
    if (!c->items)
        c->items = static_cast<uint32_t*>(MemAlloc(uint32_t(kCompactUnit) * sizeof(uint32_t), 0));
    if (!c->spare)
        c->spare = static_cast<uint32_t*>(MemAlloc(uint32_t(kCompactUnit) * sizeof(uint32_t), 0));
    if (!c->histograms)
        c->histograms = static_cast<uint32_t*>(
            MemAlloc((kCompactMaxBlocks + 1) * kHistogramSize * sizeof(uint32_t), 0));
    if (!c->cuts)
        c->cuts = static_cast<int32_t*>(MemAlloc((kCompactMaxBlocks + 1) * sizeof(int32_t), 0));
    if (!c->chosen)
        c->chosen = static_cast<uint8_t*>(MemAlloc(kCompactMaxBlocks + 1, 0));
    if (!c->writer.symbols)
        c->writer.symbols = static_cast<uint16_t*>(MemAllocLocked(kSymbolEntries * sizeof(uint16_t), 0));
    return c->items && c->spare && c->histograms && c->cuts && c->chosen && c->writer.symbols ? 0 : kErrNoMemory;
}

}  // namespace

int DeflateCodeCompact(CompactCoder** coder, const uint8_t* data, int32_t history, int32_t size, bool final,
                       uint8_t* out, DeflateCodedBlock* coded)
{
    if (const int rc = ObtainCoder(coder))
        return rc;
    CompactCoder* c = *coder;
    // Short matches pay on drawn images and cost more than their literals
    // on filtered photographs: the unit is parsed both ways and the one
    // estimated smaller kept.
    // Where long matches cover less than an eighth of the bytes (filtered
    // photographs) short ones never won, so the second parse is left out.
    int32_t count = ParseUnit(c, data - history, history, size, kFilteredShortest, kMaxChain, c->items);
    if (count < size - size / 8) {
        const int32_t withShort = ParseUnit(c, data - history, history, size, 0, kShortChain, c->spare);
        if (EstimateItems(c->spare, withShort) < EstimateItems(c->items, count)) {
            uint32_t* t = c->items;
            c->items = c->spare;
            c->spare = t;
            count = withShort;
        }
    }

    // Pieces of equal item counts, at least kPieceItems each.
    int32_t pieces = (count + kPieceItems - 1) / kPieceItems;
    if (pieces > kCompactMaxBlocks)
        pieces = kCompactMaxBlocks;
    if (pieces < 1)
        pieces = 1;
    uint32_t* h = c->histograms;
    for (int s = 0; s < kHistogramSize; ++s)
        h[s] = 0;
    for (int32_t k = 0; k < pieces; ++k) {
        c->cuts[k] = int32_t(int64_t(count) * k / pieces);
        c->chosen[k] = 0;
        const int32_t end = int32_t(int64_t(count) * (k + 1) / pieces);
        uint32_t* next = h + kHistogramSize;
        for (int s = 0; s < kHistogramSize; ++s)
            next[s] = h[s];
        for (int32_t i = c->cuts[k]; i < end; ++i)
            CountItem(next, c->items[i]);
        h = next;
    }
    c->cuts[pieces] = count;
    c->chosen[0] = 1;
    ChooseBlocks(c, pieces);

    *coded = DeflateCodedBlock{};
    int32_t start = 0;
    for (int32_t k = 1; k <= pieces; ++k) {
        if (k < pieces && !c->chosen[k])
            continue;
        if (const int rc = WriteItems(c, c->cuts[start], c->cuts[k], final && k == pieces, out, coded))
            return rc;
        start = k;
    }
    return 0;
}

void CompactCoderDestroy(CompactCoder** coder)
{
    if (!coder || !*coder)
        return;
    CompactCoder* c = *coder;
    ChainFinderDestroy(&c->finder);
    MemFree(c->items);
    MemFree(c->spare);
    MemFree(c->histograms);
    MemFree(c->cuts);
    MemFree(c->chosen);
    DeflateBlockCoderRelease(&c->writer);
    MemFree(c);
    *coder = nullptr;
}
