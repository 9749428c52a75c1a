// Canonical Huffman code tables: sorted entries, RFC 1951 codes, and the
// multi-level decode table.
//
// Decode-table layout.  A level that decodes w further bits is 2^w
// contiguous slots indexed by those bits in arrival order.  The root level is
// as wide as the shortest code; every sub-table as wide as the shortest code
// under its prefix, minus the bits already decoded.  The root descriptor
// after the last slot lets HuffDecode treat the root like any sub-table.
//
// Decisions where the format leaves room:
//  - Over-subscribed lengths (Kraft sum above 1) and lengths above 15 are
//    refused by HuffBuild with kHuffBadLengths before anything is built, so
//    the construction only ever sees prefix-free codes and every level holds
//    at most as many leaves and links as it has slots.
//  - A table without entries builds a root of width 0 over one empty slot:
//    decoding through it gives -1 at once, without asking for input.
//  - In an incomplete code the last entry may land in a level narrower than
//    its code.  HuffDecode asks for its full length before answering, so a
//    caller never drops more bits than it holds.  The last entry is placed in
//    exactly one level (the innermost one that reaches it with room to spare);
//    outer levels with free slots after it leave them empty.
//  - The code-length counters live on the stack (lengths are at most 15), so
//    code assignment cannot fail; HuffBuild allocates once, for the slots.
//  - A level's slots are taken in code order and belong at the bit-reversed
//    index; each is written there directly, which gives exactly the layout
//    that filling in code order and then swapping each pair would give.  The
//    `placed` marks are therefore never needed and stay 0.
//
// Speed.  The inflate engine builds up to three tables per block, so the
// build is kept linear: HuffAppend lets it store lengths in the order it
// reads them and HuffBuild sorts once (a stable counting sort by length),
// instead of shifting the sorted list on every insertion; and the fixed
// literal/length code, built for every fixed block, is copied from a table
// the compiler makes with these same steps (HuffBuildFixedLitLen).
//
// Beside the slots, in the same block, HuffBuild lays a direct lookup of
// kHuffFastBits (or fewer) bits for the inflate engine's fast path.  It is
// derived from the slots by the same walk HuffDecode makes, so it gives
// exactly HuffDecode's answers; patterns it cannot answer hold 0 and send the
// caller to HuffDecode.
#include "zip/huffman.h"

#include <cstring>

#include "checked.h"
#include "io/zubmem.h"
#include "zip/zip_constants.h"

namespace {

constexpr int kErrNoMemory = -4500;
constexpr int kErrInvalid = -4501;
constexpr uint8_t kMaxCodeLength = 15;
constexpr uint32_t kMaxSlots = 65535;  // slotCount + 1 slots, indexed by 16 bits
constexpr int32_t kSortOnStack = 320;  // the largest alphabet is 288

constexpr uint32_t LowMask(uint32_t bits) { return (1u << bits) - 1u; }

// The low n bits of v reversed, n at most 16.
constexpr uint32_t Reverse16(uint32_t v, uint32_t n)
{
    v = ((v >> 1) & 0x5555u) | ((v & 0x5555u) << 1);
    v = ((v >> 2) & 0x3333u) | ((v & 0x3333u) << 2);
    v = ((v >> 4) & 0x0F0Fu) | ((v & 0x0F0Fu) << 4);
    v = ((v >> 8) & 0x00FFu) | ((v & 0x00FFu) << 8);
    return v >> (16 - n);
}

constexpr bool SortsBefore(const HuffEntry& a, const HuffEntry& b)
{
    return a.length < b.length || (a.length == b.length && a.symbol < b.symbol);
}

// Code assignment, RFC 1951 section 3.2.2, over sorted entries of lengths
// 1 to 15.  False for over-subscribed lengths (nothing assigned then).
constexpr bool AssignCodes(HuffEntry* entries, int32_t count)
{
    uint32_t lengthCount[kMaxCodeLength + 1] = {};
    uint32_t nextCode[kMaxCodeLength + 1] = {};
    for (int32_t i = 0; i < count; ++i)
        ++lengthCount[entries[i].length];
    uint64_t kraft = 0;  // sum of 2^(15 - length); at most 2^15 for a prefix code
    for (uint32_t l = 1; l <= kMaxCodeLength; ++l)
        kraft += static_cast<uint64_t>(lengthCount[l]) << (kMaxCodeLength - l);
    if (kraft > (1u << kMaxCodeLength))
        return false;
    uint32_t code = 0;
    for (uint32_t l = 1; l <= kMaxCodeLength; ++l) {
        code = (code + lengthCount[l - 1]) << 1;
        nextCode[l] = code;
    }
    for (int32_t i = 0; i < count; ++i)
        entries[i].code = Reverse16(nextCode[entries[i].length]++, entries[i].length);
    return true;
}

// Shared position of the two recursive walks over the sorted entries.
struct Walk {
    const HuffEntry* entries;
    int32_t count;
    int32_t pos;        // entry being looked at
    uint32_t nextFree;  // fill only: first slot not yet given to a level
};

// The entry at pos belongs to the level under (mask, value).
constexpr bool Belongs(const Walk& w, uint32_t mask, uint32_t value)
{
    return (w.entries[w.pos].code & mask) == value;
}

// The entry after pos shares the first b bits of the one at pos.
constexpr bool SharesPrefix(const Walk& w, uint32_t b)
{
    const uint32_t m = LowMask(b);
    return (w.entries[w.pos].code & m) == (w.entries[w.pos + 1].code & m);
}

constexpr uint32_t HuffCountSlots(Walk& w, uint32_t a, uint32_t b, uint32_t mask, uint32_t value)
{
    uint32_t total = 1u << (b - a);
    const int32_t last = w.count - 1;
    while (w.pos < last && Belongs(w, mask, value)) {
        if (SharesPrefix(w, b)) {
            const HuffEntry& e = w.entries[w.pos];
            total += HuffCountSlots(w, b, e.length, LowMask(b), e.code & LowMask(b));
        } else {
            ++w.pos;
        }
        if (total > kMaxSlots)
            return total;  // caller refuses; no need to go on
    }
    return total;
}

constexpr void HuffFillLevel(Walk& w, HuffSlot* slots, uint32_t a, uint32_t b, uint32_t mask,
                             uint32_t value)
{
    const uint32_t base = w.nextFree;
    const uint32_t width = b - a;
    const uint32_t size = 1u << width;
    w.nextFree += size;
    for (uint32_t i = 0; i < size; ++i)
        slots[base + i] = HuffSlot{0, -1, 0, 0};

    // Slots are taken in code order; the one for code-order position i
    // stands at i with its low b - a bits reversed, where the reordering
    // (swapping each pair once) would move it, so it is written there at once.
    const int32_t last = w.count - 1;
    const HuffEntry* entries = w.entries;
    uint32_t cur = 0;
    while (w.pos < last && Belongs(w, mask, value)) {
        const HuffEntry& e = entries[w.pos];
        HuffSlot& slot = slots[base + Reverse16(cur, width)];
        ++cur;
        if (SharesPrefix(w, b)) {
            slot.next = static_cast<uint16_t>(w.nextFree);
            slot.bits = static_cast<int8_t>(e.length - b);
            HuffFillLevel(w, slots, b, e.length, LowMask(b), e.code & LowMask(b));
        } else {
            slot.symbol = e.symbol;
            slot.bits = static_cast<int8_t>(e.length);
            ++w.pos;
        }
    }
    if (w.pos == last && cur < size && Belongs(w, mask, value)) {
        HuffSlot& slot = slots[base + Reverse16(cur, width)];
        slot.symbol = entries[last].symbol;
        slot.bits = static_cast<int8_t>(entries[last].length);
        w.pos = last + 1;  // placed once; outer levels leave their spare slots empty
    }
}

// Mirrors HuffDecode with `fastBits` bits available, writing every pattern
// of the lookup once: the answer HuffDecode would give without more bits,
// replicated over the patterns that share the bits it examined, or 0.
constexpr void FillFast(const HuffSlot* slots, const HuffSlot& d, uint32_t prefix,
                        uint32_t prefixLen, uint32_t* fast, uint32_t fastBits)
{
    const uint32_t w = static_cast<uint32_t>(d.bits);
    const uint32_t len = prefixLen + w;
    if (len > fastBits) {
        for (uint32_t k = 0; k < (1u << (fastBits - prefixLen)); ++k)
            fast[prefix | (k << prefixLen)] = 0;
        return;
    }
    const uint32_t copies = 1u << (fastBits - len);
    const HuffSlot* level = slots + d.next;
    for (uint32_t j = 0; j < (1u << w); ++j) {
        const HuffSlot& s = level[j];
        const uint32_t pattern = prefix | (j << prefixLen);
        if (s.next != 0) {
            FillFast(slots, s, pattern, len, fast, fastBits);
            continue;
        }
        uint32_t entry = 0;  // empty slot or too long: HuffDecode answers
        if (s.bits >= 0 && static_cast<uint32_t>(s.bits) <= fastBits && s.symbol <= 0xFFFF)
            entry = s.symbol | (static_cast<uint32_t>(s.bits) << 16);
        for (uint32_t k = 0; k < copies; ++k)
            fast[pattern | (k << len)] = entry;
    }
}

// Width of the direct lookup for a longest code of maxLength bits.
constexpr uint32_t FastBitsFor(uint32_t maxLength)
{
    return maxLength < kHuffFastBits ? maxLength : kHuffFastBits;
}

// Slots, root descriptor and lookup of sorted entries with assigned codes;
// the caller has counted the slots.
constexpr void FillTable(const HuffEntry* entries, int32_t count, HuffSlot* slots,
                         uint32_t slotCount, uint32_t* fast, uint32_t fastBits)
{
    const uint32_t w0 = entries[0].length;
    Walk walk{entries, count, 0, 0};
    HuffFillLevel(walk, slots, 0, w0, 0, 0);
    slots[slotCount] = HuffSlot{0, static_cast<int8_t>(w0), 0, 0};  // the root descriptor
    FillFast(slots, slots[slotCount], 0, 0, fast, fastBits);
}

// ---- The fixed literal/length code, made by the compiler ---------------------
constexpr uint32_t kFixedSlots = 392;  // 128 root slots, 76 two-slot and 28 four-slot levels
constexpr uint32_t kFixedFastBits = FastBitsFor(9);

struct FixedLitLen {
    HuffEntry entries[kLitLenAlphabet];
    HuffSlot slots[kFixedSlots + 1];
    uint32_t fast[1u << kFixedFastBits];
    uint32_t slotCount;
};

constexpr FixedLitLen MakeFixedLitLen()
{
    FixedLitLen t{};
    int32_t n = 0;
    for (uint32_t length = 7; length <= 9; ++length)  // sorted: by length, then symbol
        for (uint32_t s = 0; s < kLitLenAlphabet; ++s)
            if (FixedLitLenLength(s) == length)
                t.entries[n++] = HuffEntry{s, 0, static_cast<uint8_t>(length)};
    AssignCodes(t.entries, n);
    Walk walk{t.entries, n, 0, 0};
    t.slotCount = HuffCountSlots(walk, 0, t.entries[0].length, 0, 0);
    if (t.slotCount == kFixedSlots)
        FillTable(t.entries, n, t.slots, kFixedSlots, t.fast, kFixedFastBits);
    return t;
}

constexpr FixedLitLen kFixedLitLen = MakeFixedLitLen();
static_assert(kFixedLitLen.slotCount == kFixedSlots);

// Stable counting sort by length, then symbol order inside each length.
// Entries appended in increasing symbol order come out in canonical order at
// once; any other order is finished by the insertion pass.
void SortEntries(HuffEntry* entries, int32_t count)
{
    if (count > kSortOnStack) {
        for (int32_t i = 1; i < count; ++i)
            for (int32_t j = i; j > 0 && SortsBefore(entries[j], entries[j - 1]); --j) {
                const HuffEntry t = entries[j];
                entries[j] = entries[j - 1];
                entries[j - 1] = t;
            }
        return;
    }
    HuffEntry sorted[kSortOnStack];
    int32_t start[kMaxCodeLength + 2] = {};
    for (int32_t i = 0; i < count; ++i)
        ++start[entries[i].length + 1];
    for (uint32_t l = 1; l <= kMaxCodeLength + 1; ++l)
        start[l] += start[l - 1];
    for (int32_t i = 0; i < count; ++i)
        sorted[start[entries[i].length]++] = entries[i];
    for (int32_t i = 0; i < count; ++i) {
        HuffEntry e = sorted[i];
        int32_t j = i;
        for (; j > 0 && SortsBefore(e, entries[j - 1]); --j)
            entries[j] = entries[j - 1];
        entries[j] = e;
    }
}

int BuildEmpty(HuffTable* table)
{
    // One empty slot under a root of width 0: any bits decode to -1.
    HuffSlot* slots = static_cast<HuffSlot*>(MemAlloc(2 * sizeof(HuffSlot) + sizeof(uint32_t),
                                                      kMemZeroFill));
    if (!slots)
        return kErrNoMemory;
    slots[0].bits = -1;
    slots[1].bits = 0;
    table->slots = slots;
    table->slotCount = 1;
    return 0;
}

// Room for slotCount + 1 slots and the lookup behind them.
HuffSlot* AllocSlots(uint32_t slotCount, uint32_t fastBits)
{
    // Not zero-filled: the fill writes every slot and every lookup entry.
    return static_cast<HuffSlot*>(
        MemAlloc((slotCount + 1) * sizeof(HuffSlot) + (1u << fastBits) * sizeof(uint32_t), 0));
}

uint32_t* LookupOf(HuffSlot* slots, uint32_t slotCount)
{
    return reinterpret_cast<uint32_t*>(slots + slotCount + 1);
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

void HuffDestroy(HuffTable** table)
{
    if (!table || !*table)
        return;
    HuffTable* t = *table;
    MemFree(t->entries);
    if (t->slots)
        MemFree(t->slots);
    MemFree(t);
    *table = nullptr;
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

int HuffAppend(HuffTable* table, uint32_t symbol, uint32_t length)
{
    if (!table)
        return kErrInvalid;
    const uint8_t len = static_cast<uint8_t>(length);
    if (len == 0)
        return 0;
    if (table->count < 0 || static_cast<uint32_t>(table->count) >= table->capacity)
        return kErrInvalid;
    table->entries[table->count++] = HuffEntry{symbol, 0, len};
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
    if (!table || table->slots)
        return kErrInvalid;
    if (table->count == 0)
        return BuildEmpty(table);

    HuffEntry* entries = table->entries;
    const int32_t count = table->count;
    bool sorted = true;
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i].length > kMaxCodeLength)
            return kHuffBadLengths;
        if (i > 0 && SortsBefore(entries[i], entries[i - 1]))
            sorted = false;
    }
    if (!sorted)
        SortEntries(entries, count);
    if (!AssignCodes(entries, count))
        return kHuffBadLengths;

    Walk walk{entries, count, 0, 0};
    const uint32_t slotCount = HuffCountSlots(walk, 0, entries[0].length, 0, 0);
    if (slotCount >= kMaxSlots)
        return kHuffBadLengths;
    const uint32_t fastBits = FastBitsFor(entries[count - 1].length);
    HuffSlot* slots = AllocSlots(slotCount, fastBits);
    if (!slots)
        return kErrNoMemory;
    FillTable(entries, count, slots, slotCount, LookupOf(slots, slotCount), fastBits);
    table->slots = slots;
    table->slotCount = static_cast<uint16_t>(slotCount);
    return 0;
}

int HuffBuildFixedLitLen(HuffTable* table)
{
    if (!table || table->slots || table->count != 0 || table->capacity < kLitLenAlphabet)
        return kErrInvalid;
    HuffSlot* slots = AllocSlots(kFixedSlots, kFixedFastBits);
    if (!slots)
        return kErrNoMemory;
    std::memcpy(table->entries, kFixedLitLen.entries, sizeof kFixedLitLen.entries);
    table->count = kLitLenAlphabet;
    std::memcpy(slots, kFixedLitLen.slots, sizeof kFixedLitLen.slots);
    std::memcpy(LookupOf(slots, kFixedSlots), kFixedLitLen.fast, sizeof kFixedLitLen.fast);
    table->slots = slots;
    table->slotCount = kFixedSlots;
    return 0;
}

int HuffDecode(const HuffTable* table, uint32_t bits, uint8_t available, uint32_t* symbol,
               uint32_t* length)
{
    const HuffSlot* slots = table->slots;
    if (!slots)
        return -1;
    const HuffSlot* d = &slots[table->slotCount];
    uint32_t total = 0;
    const HuffSlot* s;
    for (;;) {
        const uint32_t w = static_cast<uint32_t>(d->bits);
        total += w;
        if (total > available)
            return static_cast<int>(total);
        s = &slots[d->next + (bits & LowMask(w))];
        if (s->next == 0)
            break;
        bits >>= w;
        d = s;
    }
    if (s->bits < 0)
        return -1;
    if (static_cast<uint32_t>(s->bits) > available)
        return s->bits;  // a leaf narrower than its code: ask for all of it
    *symbol = s->symbol;
    *length = static_cast<uint32_t>(s->bits);
    return 0;
}

const uint32_t* HuffFastLookup(const HuffTable* table, uint32_t* fastBits)
{
    *fastBits = table->count == 0 ? 0 : FastBitsFor(table->entries[table->count - 1].length);
    if (!table->slots)
        return nullptr;
    return reinterpret_cast<const uint32_t*>(table->slots + table->slotCount + 1);
}
