// Canonical Huffman code tables: sorted entries, RFC 1951 codes, and one
// decode table.
//
// Codes.  The entries are laid in canonical order (by length, then symbol)
// by HuffInsert or by one counting sort over the lengths
// (HuffBuildFromLengths, which the deflate side uses too), and the codes of
// RFC 1951 section 3.2.2 are assigned to them, bit-reversed.  The code
// tables of the deflate side stop there.
//
// The decode table (layout in huffman_table.h) answers, for every input, what a
// walk down the code tree gives: at each level, as wide as the shortest code
// under its prefix, the codes that share the bits read so far; none, and no
// code matches (decided after the level's bits); one, and that code is the
// answer (decided after the level's bits, reported with its own length);
// more, and the next level follows.  For a complete code (Kraft sum exactly
// 1) every code is decided by its own bits, and the table is laid straight
// from the entries as the fast loop wants it: codes up to the main level's
// width repeated over the bits after them, a subtable for each main index
// that begins longer codes, as wide as the longest of them, and pairs of
// short literal codes in one entry.  Other codes (incomplete ones: corrupt
// streams, one-code distance tables) take the level walk itself, which
// fills every region of the table with its answer.
//
// Decisions where the format leaves room:
//  - Over-subscribed lengths (Kraft sum above 1) and lengths above 15 are
//    refused with kHuffBadLengths before anything is built.
//  - A table without entries answers -1 for every input, at once.
//  - HuffDecode asks for one bit more than it holds until an entry decides
//    with what it holds, so it never asks past the length that decides
//    (such a request would make a caller at the end of its input wait for
//    bits it does not need).
//  - The room of a decoder table holds the largest table any code over its
//    capacity can need (RoomEntries), so no build allocates; the fixed
//    literal/length code is one table the compiler makes, shared read-only
//    by every fixed block.
#include "zip/huffman_table.h"

#include <algorithm>
#include <cstring>

#include "checked.h"
#include "errors.h"
#include "io/zubmem.h"
#include "zip/zip_constants.h"

namespace {

constexpr uint8_t kMaxCodeLength = 15;
constexpr uint64_t kKraftOne = 1u << kMaxCodeLength;  // Kraft sum 1, in units of 2^-15

constexpr uint32_t LowMask(uint32_t bits) { return (1u << bits) - 1u; }

struct Reverse8Table {
    uint8_t v[256];
};
constexpr Reverse8Table MakeReverse8()
{
    Reverse8Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = 0;
        for (uint32_t b = 0; b < 8; ++b)
            r |= ((i >> b) & 1u) << (7 - b);
        t.v[i] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr Reverse8Table kReverse8 = MakeReverse8();

// The low n bits of v reversed, v below 2^16 and n at most 16.
constexpr uint32_t Reverse16(uint32_t v, uint32_t n)
{
    return ((static_cast<uint32_t>(kReverse8.v[v & 0xFF]) << 8) | kReverse8.v[v >> 8]) >> (16 - n);
}

constexpr bool SortsBefore(const HuffEntry& a, const HuffEntry& b)
{
    return a.length < b.length || (a.length == b.length && a.symbol < b.symbol);
}

// Sum over the codes of 2^(15 - length); lengthCount[l] codes of length l.
constexpr uint64_t KraftSum(const uint32_t* lengthCount)
{
    uint64_t kraft = 0;
    for (uint32_t l = 1; l <= kMaxCodeLength; ++l)
        kraft += static_cast<uint64_t>(lengthCount[l]) << (kMaxCodeLength - l);
    return kraft;
}

// Code assignment over sorted entries of lengths 1 to 15 with a Kraft sum
// of at most 1; lengthCount[l] of them have length l.
// The first canonical code of each length (RFC 1951 section 3.2.2, step 2).
constexpr void FirstCodes(const uint32_t* lengthCount, uint32_t* nextCode)
{
    uint32_t code = 0;
    nextCode[0] = nextCode[1] = 0;
    for (uint32_t l = 2; l <= kMaxCodeLength; ++l) {
        code = (code + lengthCount[l - 1]) << 1;
        nextCode[l] = code;
    }
}

constexpr void AssignCodes(HuffEntry* entries, int32_t count, const uint32_t* lengthCount)
{
    uint32_t nextCode[kMaxCodeLength + 1] = {};
    FirstCodes(lengthCount, nextCode);
    for (int32_t i = 0; i < count; ++i)
        entries[i].code = Reverse16(nextCode[entries[i].length]++, entries[i].length);
}

// ---- Entries of the decode table ------------------------------------------------
constexpr uint32_t NoCode(uint32_t decidingLength)
{
    return kHuffExceptional | (kHuffNoSymbol << 16) | (decidingLength << 8);
}

constexpr uint32_t EntryOf(HuffLookupKind kind, uint32_t symbol, uint32_t length)
{
    if (kind == kHuffLookupPlain)
        return (symbol << 16) | (length << 8) | length;
    if (kind == kHuffLookupDistance) {
        if (symbol > kLastDistanceCode)
            return kHuffExceptional | (symbol << 16) | (length << 8) | length;
        return (static_cast<uint32_t>(kDistanceBase[symbol]) << 16) | (length << 8) |
               (length + kDistanceExtra[symbol]);
    }
    if (symbol < kEndOfBlock)
        return kHuffLiteral | (symbol << 16) | (length << 8) | length;
    if (symbol == kEndOfBlock)
        return kHuffExceptional | kHuffEndOfBlock | (length << 8) | length;
    if (symbol > kLastLengthSymbol)
        return kHuffExceptional | (symbol << 16) | (length << 8) | length;
    const uint32_t i = symbol - kFirstLengthSymbol;
    return (static_cast<uint32_t>(kLengthBase[i]) << 16) | (length << 8) | (length + kLengthExtra[i]);
}

constexpr bool IsLink(uint32_t entry)
{
    return (entry & (kHuffExceptional | kHuffSubtable)) == (kHuffExceptional | kHuffSubtable);
}

constexpr uint32_t LinkTo(uint32_t start, uint32_t width)
{
    return kHuffExceptional | kHuffSubtable | (start << 16) | (width << 8);
}

// The symbol an answering entry stands for (its inverse of EntryOf).
constexpr uint32_t SymbolOf(HuffLookupKind kind, uint32_t entry)
{
    if (kind == kHuffLookupPlain || (entry & kHuffExceptional && !(entry & kHuffEndOfBlock)))
        return entry >> 16;
    const uint32_t len = (entry >> 8) & 0xF;
    const uint32_t extra = (entry & 0xFF) - len;
    const uint32_t base = entry >> 16;
    if (kind == kHuffLookupDistance)
        return extra == 0 ? base - 1 : 2 * extra + 2 + (((base - 1) >> extra) & 1);
    if (entry & kHuffLiteral)
        return base & 0xFF;  // the first literal of a pair
    if (entry & kHuffEndOfBlock)
        return kEndOfBlock;
    if (extra == 0)
        return base == kMaxMatchLength ? kLastLengthSymbol : base + kFirstLengthSymbol - 3;
    return kFirstLengthSymbol + 4 + 4 * extra + (((base - 3) >> extra) & 3);
}

constexpr uint32_t MainBitsOf(HuffLookupKind kind, uint32_t longest)
{
    if (kind == kHuffLookupLitLen)
        return kHuffLitLenBits;
    if (kind == kHuffLookupDistance)
        return kHuffDistanceBits;
    return longest < kHuffPlainBits ? longest : kHuffPlainBits;
}

// Entries the room of a decoder table of `kind` over `capacity` symbols
// holds: the main level and the largest subtables any code can need.
// Canonical codes fill the code space from its start with no gap, and a code
// no longer than the main level covers whole main indexes, so the codes
// longer than it fill whole indexes, but for the last one they reach.  A
// filled index whose subtable is w bits wide holds at least w + 1 codes, and
// no subtable is wider than 15 - n bits: at most capacity / (16 - n) widest
// subtables, one more for the codes left over and one for the last index.
constexpr uint64_t RoomEntries(HuffLookupKind kind, uint32_t capacity)
{
    const uint32_t n = MainBitsOf(kind, kMaxCodeLength);
    return (uint64_t{1} << n) + ((uint64_t{capacity} / (16 - n) + 2) << (kMaxCodeLength - n));
}

// ---- Complete codes, laid from the entries ------------------------------------
// Each code of at most `bits` bits stands at every index it begins.  Lengths
// come in increasing order; the part filled so far is doubled before each
// longer length, which repeats its codes over the next bit.  Every other
// index begins longer codes and is left to AddSubtables.
constexpr void Double(uint32_t* table, uint32_t filled)
{
    if (__builtin_is_constant_evaluated()) {
        for (uint32_t j = 0; j < (1u << filled); ++j)
            table[(1u << filled) + j] = table[j];
    } else {
        std::memcpy(table + (1u << filled), table, sizeof(uint32_t) << filled);
    }
}

constexpr void FillMainComplete(const HuffEntry* entries, int32_t count, uint32_t* table,
                                uint32_t bits, HuffLookupKind kind)
{
    uint32_t filled = entries[0].length < bits ? entries[0].length : bits;
    for (uint32_t i = 0; i < (1u << filled); ++i)
        table[i] = NoCode(0);
    for (int32_t i = 0; i < count && entries[i].length <= bits; ++i) {
        const HuffEntry& e = entries[i];
        for (; filled < e.length; ++filled)
            Double(table, filled);
        table[e.code] = EntryOf(kind, e.symbol, e.length);
    }
    for (; filled < bits; ++filled)
        Double(table, filled);
}

// The codes longer than the main level: those that share their first `bits`
// bits follow one another in canonical order, so each such prefix gets one
// subtable, as wide as its longest code's remaining bits, laid after the
// main level, and its main entry becomes a link.
// Entries the main level and the subtables AddSubtables lays take.
constexpr uint64_t CompleteCodeEntries(const HuffEntry* entries, int32_t count, uint32_t bits)
{
    const uint32_t mainMask = LowMask(bits);
    uint64_t need = 1u << bits;
    for (int32_t i = 0; i < count;) {
        int32_t j = i;
        if (entries[i].length > bits) {
            while (j + 1 < count && (entries[j + 1].code & mainMask) == (entries[i].code & mainMask))
                ++j;
            need += 1u << (entries[j].length - bits);
        }
        i = j + 1;
    }
    return need;
}

constexpr void AddSubtables(const HuffEntry* entries, int32_t count, uint32_t* table,
                            uint32_t bits, HuffLookupKind kind)
{
    const uint32_t mainMask = LowMask(bits);
    int32_t i = 0;
    while (i < count && entries[i].length <= bits)
        ++i;
    uint32_t next = 1u << bits;
    while (i < count) {
        const uint32_t prefix = entries[i].code & mainMask;
        int32_t j = i;
        while (j + 1 < count && (entries[j + 1].code & mainMask) == prefix)
            ++j;
        const uint32_t width = entries[j].length - bits;
        table[prefix] = LinkTo(next, width);
        for (int32_t k = i; k <= j; ++k) {
            const HuffEntry& e = entries[k];
            const uint32_t own = e.length - bits;
            const uint32_t value = EntryOf(kind, e.symbol, e.length);
            for (uint32_t r = 0; r < (1u << (width - own)); ++r)
                table[next + ((e.code >> bits) | (r << own))] = value;
        }
        next += 1u << width;
        i = j + 1;
    }
}

// Literal pairs of a complete code: each index starts with one code, so the
// pairs are exactly the indexes that begin with a literal's code followed by
// another literal's code within the main level.  A first code pairs only if
// the shortest literal code fits after it.
constexpr void AddLiteralPairsComplete(const HuffEntry* entries, int32_t count, uint32_t* table,
                                       uint32_t bits)
{
    int32_t shortest = 0;
    while (shortest < count && entries[shortest].symbol >= kEndOfBlock)
        ++shortest;
    if (shortest == count)
        return;
    const uint32_t shortestLength = entries[shortest].length;
    const uint32_t firstMax = bits - (shortestLength < bits ? shortestLength : bits);
    for (int32_t i = 0; i < count && entries[i].length <= firstMax; ++i) {
        const HuffEntry& a = entries[i];
        if (a.symbol >= kEndOfBlock)
            continue;
        const uint32_t first = EntryOf(kHuffLookupLitLen, a.symbol, a.length) & 0x00FFFF00u;
        for (int32_t j = 0; j < count && entries[j].length + a.length <= bits; ++j) {
            const HuffEntry& b = entries[j];
            if (b.symbol >= kEndOfBlock)
                continue;
            const uint32_t both = a.length + b.length;
            const uint32_t pattern = a.code | (b.code << a.length);
            const uint32_t entry = first | kHuffLiteralPair | (b.symbol << 24) | both;
            for (uint32_t k = 0; k < (1u << (bits - both)); ++k)
                table[pattern | (k << both)] = entry;
        }
    }
}

// Literal pairs of any code, from the main level as filled: where the bits
// after a literal's code begin another literal's whole code within the main
// level, the entry gives both.  The second answer is read at the index
// shifted past the first code; it is decided by the bits that remain, as
// its length is at most their number.  Pairs are formed from the first
// literal of each entry, so the order the entries are visited in does not
// matter.
void AddLiteralPairs(uint32_t* table, uint32_t bits)
{
    for (uint32_t p = 0; p < (1u << bits); ++p) {
        const uint32_t first = table[p];
        if (!(first & kHuffLiteral))
            continue;
        const uint32_t len1 = (first >> 8) & 0xF;
        if (len1 >= bits)
            continue;
        const uint32_t second = table[p >> len1];
        if (!(second & kHuffLiteral))
            continue;
        const uint32_t len2 = (second >> 8) & 0xF;
        if (len1 + len2 > bits)
            continue;
        table[p] = (first & 0x00FFFF00u) | kHuffLiteral | kHuffLiteralPair | (second >> 16 & 0xFF) << 24 |
                   (len1 + len2);
    }
}

// ---- Any code, by the level walk --------------------------------------------------
struct Walk {
    const HuffEntry* entries;
    uint32_t* table;
    uint32_t bits;  // the main level's width
    HuffLookupKind kind;
};

// Entries lo..hi share their first a bits; the level decodes up to b.  Each
// run of entries that share their first b bits is one code (decided at b)
// or the next level.  `visit(entry, depth)` sees each code with the depth
// that decides it.
template <typename Visit>
void WalkLevels(const HuffEntry* entries, int32_t lo, int32_t hi, uint32_t b, Visit& visit)
{
    const uint32_t mask = LowMask(b);
    for (int32_t i = lo; i < hi;) {
        int32_t j = i + 1;
        while (j < hi && (entries[j].code & mask) == (entries[i].code & mask))
            ++j;
        if (j - i == 1)
            visit(i, b);
        else
            WalkLevels(entries, i, j, entries[i].length, visit);
        i = j;
    }
}

// Stores `entry` for every input that begins with the `prefixBits` bits of
// `prefix`: the main indexes that begin so, or, through a main index's link,
// the subtable's entries.
void FillRegion(const Walk& w, uint32_t prefix, uint32_t prefixBits, uint32_t entry)
{
    uint32_t* const t = w.table;
    auto fillSub = [&](uint32_t link, uint32_t index, uint32_t indexBits) {
        const uint32_t start = link >> 16;
        const uint32_t width = (link >> 8) & 0xF;
        for (uint32_t k = 0; k < (1u << (width - indexBits)); ++k)
            t[start + (index | (k << indexBits))] = entry;
    };
    if (prefixBits <= w.bits) {
        for (uint32_t p = prefix; p < (1u << w.bits); p += 1u << prefixBits) {
            if (IsLink(t[p]))
                fillSub(t[p], 0, 0);
            else
                t[p] = entry;
        }
        return;
    }
    fillSub(t[prefix & LowMask(w.bits)], prefix >> w.bits, prefixBits - w.bits);
}

// Fills the level of entries lo..hi (which share the a bits of `prefix`)
// that decodes up to b: no code where no entry's first b bits lead, then
// each code or deeper level over its own region.
void FillLevels(const Walk& w, int32_t lo, int32_t hi, uint32_t prefix, uint32_t a, uint32_t b)
{
    FillRegion(w, prefix, a, NoCode(b));
    const HuffEntry* const entries = w.entries;
    const uint32_t mask = LowMask(b);
    for (int32_t i = lo; i < hi;) {
        int32_t j = i + 1;
        while (j < hi && (entries[j].code & mask) == (entries[i].code & mask))
            ++j;
        const HuffEntry& e = entries[i];
        if (j - i == 1)
            FillRegion(w, e.code & mask, b, EntryOf(w.kind, e.symbol, e.length));
        else
            FillLevels(w, i, j, e.code & mask, b, e.length);
        i = j;
    }
}

// 0, or kHuffBadLengths should the table not fit `room` entries (which the
// room's bound rules out; nothing is laid then).
int FillAnyCode(const HuffEntry* entries, int32_t count, uint32_t* table, uint32_t bits,
                HuffLookupKind kind, uint64_t room)
{
    // First the links: a main index whose inputs are decided after more than
    // `bits` bits gets a subtable as wide as the deepest of them.
    for (uint32_t p = 0; p < (1u << bits); ++p)
        table[p] = 0;
    auto widen = [&](int32_t i, uint32_t depth) {
        if (depth <= bits)
            return;
        uint32_t& width = table[entries[i].code & LowMask(bits)];
        if (depth - bits > width)
            width = depth - bits;
    };
    WalkLevels(entries, 0, count, entries[0].length, widen);
    uint64_t need = 1u << bits;
    for (uint32_t p = 0; p < (1u << bits); ++p)
        need += table[p] ? 1u << table[p] : 0;
    if (need > room)
        return kHuffBadLengths;
    uint32_t next = 1u << bits;
    for (uint32_t p = 0; p < (1u << bits); ++p) {
        if (table[p] == 0)
            continue;
        const uint32_t width = table[p];
        table[p] = LinkTo(next, width);
        next += 1u << width;
    }
    const Walk w{entries, table, bits, kind};
    FillLevels(w, 0, count, 0, 0, entries[0].length);
    if (kind == kHuffLookupLitLen)
        AddLiteralPairs(table, bits);
    return 0;
}

// ---- The fixed literal/length code, made by the compiler ---------------------
struct FixedLitLen {
    HuffEntry entries[kLitLenAlphabet];
    uint32_t decode[1u << kHuffLitLenBits];
};

constexpr FixedLitLen MakeFixedLitLen()
{
    FixedLitLen t{};
    int32_t n = 0;
    uint32_t lengthCount[kMaxCodeLength + 1] = {};
    for (uint32_t length = 7; length <= 9; ++length)  // sorted: by length, then symbol
        for (uint32_t s = 0; s < kLitLenAlphabet; ++s)
            if (FixedLitLenLength(s) == length) {
                t.entries[n++] = HuffEntry{s, 0, static_cast<uint8_t>(length)};
                ++lengthCount[length];
            }
    AssignCodes(t.entries, n, lengthCount);
    FillMainComplete(t.entries, n, t.decode, kHuffLitLenBits, kHuffLookupLitLen);
    AddLiteralPairsComplete(t.entries, n, t.decode, kHuffLitLenBits);
    return t;
}

constexpr FixedLitLen kFixedLitLen = MakeFixedLitLen();

// The table record every fixed block shares.  It is const (read-only
// memory): every operation that would change a table refuses it first, as
// it is built and full, and HuffDestroy only clears the place.
constexpr HuffTable kFixedTable{static_cast<int32_t>(kLitLenAlphabet), kLitLenAlphabet,
                                const_cast<HuffEntry*>(kFixedLitLen.entries),
                                const_cast<uint32_t*>(kFixedLitLen.decode), kHuffLookupLitLen,
                                kHuffLitLenBits, 1};

// The fixed distance code: index p (arrival order) begins with code
// p mod 32 reversed.
struct FixedDistance {
    uint32_t decode[1u << kHuffDistanceBits];
};
constexpr FixedDistance MakeFixedDistance()
{
    FixedDistance t{};
    for (uint32_t p = 0; p < (1u << kHuffDistanceBits); ++p)
        t.decode[p] = EntryOf(kHuffLookupDistance, Reverse16(p % kDistanceAlphabet, 5), 5);
    return t;
}
constexpr FixedDistance kFixedDistance = MakeFixedDistance();

// The decode table of sorted entries of lengths 1 to 15 with codes
// assigned, Kraft sum `kraft` (at most 1).
int FillDecode(HuffTable* table, uint64_t kraft)
{
    const HuffLookupKind kind = static_cast<HuffLookupKind>(table->kind);
    const HuffEntry* entries = table->entries;
    const int32_t count = table->count;
    uint32_t* const t = table->decode;
    if (count == 0) {
        const uint32_t bits = MainBitsOf(kind, 0);
        table->mainBits = static_cast<uint8_t>(bits);
        std::fill(t, t + (1u << bits), NoCode(0));
        return 0;
    }
    const uint32_t bits = MainBitsOf(kind, entries[count - 1].length);
    table->mainBits = static_cast<uint8_t>(bits);
    const uint64_t room = RoomEntries(kind, table->capacity);
    if (kraft != kKraftOne)
        return FillAnyCode(entries, count, t, bits, kind, room);
    if (CompleteCodeEntries(entries, count, bits) > room)
        return kHuffBadLengths;
    FillMainComplete(entries, count, t, bits, kind);
    if (kind == kHuffLookupLitLen)
        AddLiteralPairsComplete(entries, count, t, bits);
    AddSubtables(entries, count, t, bits, kind);
    return 0;
}

// The second half of a build: the decode table of a decoder table.
int BuildDecode(HuffTable* table, uint64_t kraft)
{
    const int r = table->decode ? FillDecode(table, kraft) : 0;
    table->built = r == 0;
    return r;
}

// Symbols a decoder table's entries can hold.
bool SymbolsFit(const HuffTable* table)
{
    if (!table->decode)
        return true;
    for (int32_t i = 0; i < table->count; ++i)
        if (table->entries[i].symbol >= kHuffNoSymbol)
            return false;
    return true;
}

}  // namespace

int HuffCreate(uint32_t capacity, HuffTable** table)
{
    uint32_t bytes;
    if (!table || !CheckedMul<uint32_t>(capacity, sizeof(HuffEntry), &bytes))
        return kErrNoMemory;
    HuffTable* t = static_cast<HuffTable*>(MemAlloc(sizeof(HuffTable), kMemZeroFill));
    if (!t)
        return kErrNoMemory;
    t->entries = static_cast<HuffEntry*>(MemAlloc(bytes, kMemZeroFill));
    if (!t->entries) {
        MemFree(t);
        return kErrNoMemory;
    }
    t->capacity = capacity;
    *table = t;
    return 0;
}

int HuffCreateDecoder(uint32_t capacity, HuffTable** table, HuffLookupKind kind)
{
    static_assert(sizeof(HuffTable) % alignof(HuffEntry) == 0 &&
                  sizeof(HuffEntry) % alignof(uint32_t) == 0);
    const uint64_t bytes = sizeof(HuffTable) + uint64_t{capacity} * sizeof(HuffEntry) +
                           RoomEntries(kind, capacity) * sizeof(uint32_t);
    if (!table || bytes > UINT32_MAX)
        return kErrNoMemory;
    // Not zero-filled: entries are written before they count, the decode
    // table whole when built.
    HuffTable* t = static_cast<HuffTable*>(MemAlloc(static_cast<uint32_t>(bytes), 0));
    if (!t)
        return kErrNoMemory;
    HuffEntry* entries = reinterpret_cast<HuffEntry*>(t + 1);
    *t = HuffTable{0, capacity, entries, reinterpret_cast<uint32_t*>(entries + capacity), kind, 0, 0};
    *table = t;
    return 0;
}

void HuffDestroy(HuffTable** table)
{
    if (!table || !*table)
        return;
    HuffTable* t = *table;
    *table = nullptr;
    if (t == &kFixedTable)
        return;
    if (!t->decode)
        MemFree(t->entries);  // a code table's entries are a block of their own
    MemFree(t);
}

int HuffInsert(HuffTable* table, uint32_t symbol, uint32_t length)
{
    if (!table)
        return kErrInvalid;
    const uint8_t len = static_cast<uint8_t>(length);
    if (len == 0)
        return 0;
    if (table->count < 0 || static_cast<uint32_t>(table->count) >= table->capacity)
        return kErrInvalid;

    // First entry that sorts after (len, symbol).  Appending is the common
    // case; otherwise a binary search finds the same place as a scan from
    // the front would.
    HuffEntry* entries = table->entries;
    const HuffEntry e{symbol, 0, len};
    int32_t lo = 0, hi = table->count;
    if (hi > 0 && !SortsBefore(e, entries[hi - 1]))
        lo = hi;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (SortsBefore(e, entries[mid]))
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo < table->count)
        std::memmove(entries + lo + 1, entries + lo,
                     static_cast<size_t>(table->count - lo) * sizeof(HuffEntry));
    entries[lo] = e;
    ++table->count;
    return 0;
}

void HuffReverseBits(uint32_t* value, uint8_t n)
{
    if (n == 0) {
        *value = 0;
        return;
    }
    uint32_t v = *value;
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    v = __builtin_bswap32(v);
    // v is all 32 bits reversed; bit i of the input now sits at 31 - i and
    // belongs at n - 1 - i.
    *value = n <= 32 ? v >> (32 - n) : (n - 32 < 32 ? v << (n - 32) : 0);
}

int HuffBuild(HuffTable* table)
{
    CHECK_INPUT(table && !table->built && table != &kFixedTable, kErrInvalid);
    CHECK_INPUT(table->count >= 0, kErrInvalid);

    HuffEntry* entries = table->entries;
    const int32_t count = table->count;
    uint32_t lengthCount[kMaxCodeLength + 1] = {};
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i].length > kMaxCodeLength)
            return kHuffBadLengths;
        // Entries HuffInsert could not have stored.
        if (entries[i].length == 0 || (i > 0 && SortsBefore(entries[i], entries[i - 1])))
            return kErrInvalid;
        ++lengthCount[entries[i].length];
    }
    if (!SymbolsFit(table))
        return kErrInvalid;
    const uint64_t kraft = KraftSum(lengthCount);
    if (kraft > kKraftOne)
        return kHuffBadLengths;
    AssignCodes(entries, count, lengthCount);
    return BuildDecode(table, kraft);
}

int HuffBuildFromLengths(HuffTable* table, const uint8_t* lengths, uint32_t n)
{
    CHECK_INPUT(table && !table->built && table->count == 0 && table != &kFixedTable, kErrInvalid);
    uint32_t lengthCount[kMaxCodeLength + 1] = {};
    uint32_t any = 0;  // all lengths or-ed: above 15 when one of them is
    for (uint32_t s = 0; s < n; ++s) {
        any |= lengths[s];
        ++lengthCount[lengths[s] & kMaxCodeLength];
    }
    if (any > kMaxCodeLength)
        return kHuffBadLengths;
    const uint32_t coded = n - lengthCount[0];
    if (coded > table->capacity || (table->decode && n > kHuffNoSymbol && coded != 0))
        return kErrInvalid;
    lengthCount[0] = 0;
    const uint64_t kraft = KraftSum(lengthCount);
    if (kraft > kKraftOne)
        return kHuffBadLengths;

    // Counting sort by length; symbols come in increasing order, so each
    // length's run is already in symbol order: the order HuffInsert keeps,
    // and the order codes are assigned in.
    uint32_t start[kMaxCodeLength + 1] = {};
    for (uint32_t l = 2; l <= kMaxCodeLength; ++l)
        start[l] = start[l - 1] + lengthCount[l - 1];
    uint32_t nextCode[kMaxCodeLength + 1] = {};
    FirstCodes(lengthCount, nextCode);
    HuffEntry* entries = table->entries;
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t l = lengths[s];
        if (l != 0)
            entries[start[l]++] = HuffEntry{s, Reverse16(nextCode[l]++, l), static_cast<uint8_t>(l)};
    }
    ASSERT(start[kMaxCodeLength] == coded);
    table->count = static_cast<int32_t>(coded);
    return BuildDecode(table, kraft);
}

const HuffTable* HuffFixedLitLen() { return &kFixedTable; }

int HuffDecode(const HuffTable* table, uint32_t bits, uint8_t available, uint32_t* symbol,
               uint32_t* length)
{
    const uint32_t* const t = table->decode;
    if (!t || !table->built)
        return -1;
    const uint32_t mainBits = table->mainBits;
    uint32_t entry = t[bits & LowMask(mainBits)];
    if (IsLink(entry))
        entry = t[(entry >> 16) + ((bits >> mainBits) & LowMask((entry >> 8) & 0xF))];
    // An entry read with fewer bits held than its index covers is still the
    // answer when it is decided by what is held; otherwise one more bit is
    // the most that can be asked for without passing the deciding length.
    const uint32_t deciding = (entry >> 8) & 0xF;
    if (deciding > available)
        return static_cast<int>(available) + 1;
    if ((entry & kHuffExceptional) && !(entry & kHuffEndOfBlock) && (entry >> 16) == kHuffNoSymbol)
        return -1;
    *symbol = SymbolOf(static_cast<HuffLookupKind>(table->kind), entry);
    *length = deciding;
    return 0;
}

const uint32_t* HuffDecodeTable(const HuffTable* table, uint32_t* mainBits)
{
    if (!table->decode || !table->built)
        return nullptr;
    *mainBits = table->mainBits;
    return table->decode;
}

const uint32_t* HuffFixedDistanceLookup() { return kFixedDistance.decode; }
