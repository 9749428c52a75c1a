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
//    code assignment cannot fail; HuffBuild allocates at most once, for the
//    slots.
//  - A level's entries come in code order, and consecutive ones have
//    consecutive prefixes in the level's bits (canonical codes leave no gap),
//    so the slot for the i-th of them is the one indexed by i reversed: the
//    level's bits of its own code, as arrival order reads them.  Each slot is
//    written there directly, which gives exactly the layout that filling in
//    code order and then swapping each pair would give.  The `placed` marks
//    are therefore never needed and stay 0.
//
// Speed.  The inflate engine builds up to three tables per block, so the
// build is kept cheap: HuffBuildFromLengths lays the entries in canonical
// order, codes assigned, in one counting pass over the lengths as they were
// read; a complete code (Kraft sum exactly 1) has at most 2n - 2 slots, so
// for a table with room its slots are filled at once, without the counting
// walk, and its record, entries and slots are one allocation; and the fixed
// literal/length code is one table the compiler makes with these same
// steps, shared read-only by every fixed block (HuffFixedLitLen).
//
// Beside the slots, in the same block, HuffBuild lays a direct lookup for the
// inflate engine: of kHuffFastBits (or fewer) bits with symbol and length
// (plain tables), or, for the literal/length and distance tables of a
// block, of up to 11 or 8 bits with decoder entries, which also carry what
// the symbol stands for and pair two short literal codes, so that most
// symbols cost one load.  Either is derived from the codes (complete codes)
// or from the slots by the same walk HuffDecode makes (other codes), so it
// gives exactly HuffDecode's answers; patterns it cannot answer send the
// caller to HuffDecode.  A decoder lookup has its own room after the slots'
// room, so the slots land where a plain table's would and a build allocates
// exactly when a plain one does.  The slots of a decoder table of a
// complete code whose subtables fit are laid only when HuffDecode meets a
// symbol its lookup does not carry (slotsDeferred): the lookup answers the
// rest, and most blocks never need them.
#include "zip/huffman.h"

#include <algorithm>
#include <cstring>

#include "checked.h"
#include "io/zubmem.h"
#include "zip/zip_constants.h"

namespace {

constexpr int kErrNoMemory = -4500;
constexpr int kErrInvalid = -4501;
constexpr uint8_t kMaxCodeLength = 15;
constexpr uint32_t kMaxSlots = 65535;  // slotCount + 1 slots, indexed by 16 bits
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

// The first canonical code of each length, RFC 1951 section 3.2.2 (step 4).
constexpr void FirstCodes(const uint32_t* lengthCount, uint32_t* nextCode)
{
    uint32_t code = 0;
    nextCode[0] = 0;
    for (uint32_t l = 1; l <= kMaxCodeLength; ++l) {
        code = (code + (l == 1 ? 0 : lengthCount[l - 1])) << 1;
        nextCode[l] = code;
    }
}

// Code assignment over sorted entries of lengths 1 to 15 with a Kraft sum
// of at most 1; lengthCount[l] of them have length l.
constexpr void AssignCodes(HuffEntry* entries, int32_t count, const uint32_t* lengthCount)
{
    uint32_t nextCode[kMaxCodeLength + 1] = {};
    FirstCodes(lengthCount, nextCode);
    for (int32_t i = 0; i < count; ++i)
        entries[i].code = Reverse16(nextCode[entries[i].length]++, entries[i].length);
}

// Shared position of the two recursive walks over the sorted entries.
struct Walk {
    const HuffEntry* entries;
    int32_t count;
    int32_t pos;        // entry being looked at
    uint32_t nextFree;  // fill only: first slot not yet given to a level
    bool complete;      // fill only: a complete code leaves no slot empty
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
    const uint32_t levelMask = size - 1;
    w.nextFree += size;
    if (!w.complete)
        for (uint32_t i = 0; i < size; ++i)
            slots[base + i] = HuffSlot{0, -1, 0, 0};

    // The slot of each entry (or of the link it starts) is indexed by the
    // level's bits of its code (see the file's top).
    const int32_t last = w.count - 1;
    const HuffEntry* entries = w.entries;
    uint32_t cur = 0;
    while (w.pos < last && Belongs(w, mask, value)) {
        const HuffEntry& e = entries[w.pos];
        HuffSlot& slot = slots[base + ((e.code >> a) & levelMask)];
        ++cur;
        if (SharesPrefix(w, b)) {
            slot = HuffSlot{static_cast<uint16_t>(w.nextFree), static_cast<int8_t>(e.length - b), 0,
                            0};
            HuffFillLevel(w, slots, b, e.length, LowMask(b), e.code & LowMask(b));
        } else {
            slot = HuffSlot{0, static_cast<int8_t>(e.length), 0, e.symbol};
            ++w.pos;
        }
    }
    if (w.pos == last && cur < size && Belongs(w, mask, value)) {
        slots[base + ((entries[last].code >> a) & levelMask)] =
            HuffSlot{0, static_cast<int8_t>(entries[last].length), 0, entries[last].symbol};
        w.pos = last + 1;  // placed once; outer levels leave their spare slots empty
    }
}

constexpr uint32_t DecoderEntryOf(HuffLookupKind kind, uint32_t symbol, uint32_t length)
{
    if (kind == kHuffLookupPlain)
        return symbol | (length << 16);
    if (kind == kHuffLookupDistance) {
        if (symbol > kLastDistanceCode)
            return kHuffExceptional;
        return (static_cast<uint32_t>(kDistanceBase[symbol]) << 16) | (length << 8) |
               (length + kDistanceExtra[symbol]);
    }
    if (symbol < kEndOfBlock)
        return kHuffLiteral | (symbol << 16) | (length << 8) | length;
    if (symbol == kEndOfBlock)
        return kHuffExceptional | kHuffEndOfBlock | (length << 8) | length;
    if (symbol > kLastLengthSymbol)
        return kHuffExceptional;
    const uint32_t i = symbol - kFirstLengthSymbol;
    return (static_cast<uint32_t>(kLengthBase[i]) << 16) | (length << 8) | (length + kLengthExtra[i]);
}

// What a lookup of `kind` holds where it has no answer.
constexpr uint32_t NoAnswer(HuffLookupKind kind)
{
    return kind == kHuffLookupPlain ? 0 : kHuffExceptional;
}

// Mirrors HuffDecode with `fastBits` bits available, writing every pattern
// of the lookup once: the answer HuffDecode would give without more bits,
// replicated over the patterns that share the bits it examined, or no answer.
constexpr void FillFast(const HuffSlot* slots, const HuffSlot& d, uint32_t prefix,
                        uint32_t prefixLen, uint32_t* fast, uint32_t fastBits,
                        HuffLookupKind kind)
{
    const uint32_t w = static_cast<uint32_t>(d.bits);
    const uint32_t len = prefixLen + w;
    if (len > fastBits) {
        for (uint32_t k = 0; k < (1u << (fastBits - prefixLen)); ++k)
            fast[prefix | (k << prefixLen)] = NoAnswer(kind);
        return;
    }
    const uint32_t copies = 1u << (fastBits - len);
    const HuffSlot* level = slots + d.next;
    for (uint32_t j = 0; j < (1u << w); ++j) {
        const HuffSlot& s = level[j];
        const uint32_t pattern = prefix | (j << prefixLen);
        if (s.next != 0) {
            FillFast(slots, s, pattern, len, fast, fastBits, kind);
            continue;
        }
        uint32_t entry = NoAnswer(kind);  // empty slot or too long: HuffDecode answers
        if (s.bits >= 0 && static_cast<uint32_t>(s.bits) <= fastBits && s.symbol <= 0xFFFF)
            entry = DecoderEntryOf(kind, s.symbol, static_cast<uint32_t>(s.bits));
        for (uint32_t k = 0; k < copies; ++k)
            fast[pattern | (k << len)] = entry;
    }
}

// Width of the plain lookup for a longest code of maxLength bits.
constexpr uint32_t FastBitsFor(uint32_t maxLength)
{
    return maxLength < kHuffFastBits ? maxLength : kHuffFastBits;
}

// Width of a decoder lookup: fixed per kind, whatever the codes, so that
// the decoder's masks are constants.
constexpr uint32_t DecoderBits(HuffLookupKind kind)
{
    return kind == kHuffLookupLitLen ? kHuffLitLenBits : kHuffDistanceBits;
}

// Literal pairs: where the bits after a literal's code begin another
// literal's whole code within the lookup's width, the entry gives both.
// The second answer is read from the pattern shifted past the first code,
// whose answer depends only on the bits that remain (its code length is at
// most their number, and HuffDecode examines no more bits than that).  Pairs
// are formed from the first literal of each entry, so the order the entries
// are visited in does not matter.
constexpr void AddLiteralPairs(uint32_t* fast, uint32_t fastBits)
{
    for (uint32_t p = 0; p < (1u << fastBits); ++p) {
        const uint32_t first = fast[p];
        if (!(first & kHuffLiteral))
            continue;
        const uint32_t len1 = (first >> 8) & 0xF;
        const uint32_t second = fast[p >> len1];
        if (!(second & kHuffLiteral))
            continue;
        const uint32_t len2 = (second >> 8) & 0xF;
        if (len1 + len2 > fastBits)
            continue;
        fast[p] = (first & 0x00FFFF00u) | kHuffLiteral | kHuffLiteralPair | (second >> 16 & 0xFF) << 24 |
                  (len1 + len2);
    }
}

// The lookup of a complete code, from its entries: each code of at most
// fastBits bits stands at every pattern it begins, every other pattern
// (the first bits of a longer code) holds 0, which is what FillFast gives.
// Lengths are taken in increasing order; the part of the lookup filled so
// far is doubled before each longer length, which repeats its codes over
// the next bit.
void FillFastComplete(const HuffEntry* entries, int32_t count, uint32_t* fast, uint32_t fastBits,
                      HuffLookupKind kind)
{
    uint32_t filled = entries[0].length < fastBits ? entries[0].length : fastBits;
    std::fill(fast, fast + (1u << filled), NoAnswer(kind));
    for (int32_t i = 0; i < count && entries[i].length <= fastBits; ++i) {
        const HuffEntry& e = entries[i];
        for (; filled < e.length; ++filled)
            std::memcpy(fast + (1u << filled), fast, sizeof(uint32_t) << filled);
        fast[e.code] = DecoderEntryOf(kind, e.symbol, e.length);
    }
    for (; filled < fastBits; ++filled)
        std::memcpy(fast + (1u << filled), fast, sizeof(uint32_t) << filled);
}

// AddLiteralPairs for a complete code, from its entries: each pattern
// starts with one code, so the pairs are exactly the patterns that begin
// with a literal's code followed by another literal's code within the
// lookup's width.  Walking the pairs of short codes costs little where
// literal codes are long and pairs are few.
void AddLiteralPairsComplete(const HuffEntry* entries, int32_t count, uint32_t* fast,
                             uint32_t fastBits)
{
    // A first code pairs only if the shortest literal code fits after it:
    // where literal codes are long that leaves few entries to look at.
    int32_t shortest = 0;
    while (shortest < count && entries[shortest].symbol >= kEndOfBlock)
        ++shortest;
    if (shortest == count)
        return;
    const uint32_t shortestLength = entries[shortest].length;
    const uint32_t firstMax = fastBits - (shortestLength < fastBits ? shortestLength : fastBits);
    for (int32_t i = 0; i < count && entries[i].length <= firstMax; ++i) {
        const HuffEntry& a = entries[i];
        if (a.symbol >= kEndOfBlock)
            continue;
        const uint32_t first = DecoderEntryOf(kHuffLookupLitLen, a.symbol, a.length) & 0x00FFFF00u;
        for (int32_t j = 0; j < count && entries[j].length + a.length <= fastBits; ++j) {
            const HuffEntry& b = entries[j];
            if (b.symbol >= kEndOfBlock)
                continue;
            const uint32_t both = a.length + b.length;
            const uint32_t pattern = a.code | (b.code << a.length);
            const uint32_t entry = first | kHuffLiteralPair | (b.symbol << 24) | both;
            for (uint32_t k = 0; k < (1u << (fastBits - both)); ++k)
                fast[pattern | (k << both)] = entry;
        }
    }
}

// Subtables of a complete code's decoder lookup, for its codes longer than
// the lookup: the codes that share their first `bits` bits follow one
// another in canonical order, so each such prefix gets one subtable as wide
// as its longest code's remaining bits, laid after the lookup, and its
// entry becomes a link.  When they would not fit in the lookup's room
// (kHuffSubtableRoom) the prefixes stay exceptional and the decoder asks
// HuffDecode.
bool AddSubtables(const HuffEntry* entries, int32_t count, uint32_t* lookup, uint32_t bits,
                  HuffLookupKind kind)
{
    const uint32_t mainMask = LowMask(bits);
    int32_t first = 0;
    while (first < count && entries[first].length <= bits)
        ++first;
    // The room they need: one pass over the groups.
    uint32_t need = 0;
    for (int32_t i = first; i < count;) {
        int32_t j = i;
        while (j + 1 < count && (entries[j + 1].code & mainMask) == (entries[i].code & mainMask))
            ++j;
        need += 1u << (entries[j].length - bits);
        i = j + 1;
    }
    if (need > kHuffSubtableRoom)
        return false;
    uint32_t next = 1u << bits;
    for (int32_t i = first; i < count;) {
        const uint32_t prefix = entries[i].code & mainMask;
        int32_t j = i;
        while (j + 1 < count && (entries[j + 1].code & mainMask) == prefix)
            ++j;
        const uint32_t width = entries[j].length - bits;
        lookup[prefix] = kHuffExceptional | kHuffSubtable | (next << 16) | (width << 8);
        for (int32_t k = i; k <= j; ++k) {
            const HuffEntry& e = entries[k];
            const uint32_t own = e.length - bits;
            const uint32_t value = DecoderEntryOf(kind, e.symbol, e.length);
            for (uint32_t r = 0; r < (1u << (width - own)); ++r)
                lookup[next + ((e.code >> bits) | (r << own))] = value;
        }
        next += 1u << width;
        i = j + 1;
    }
    return true;
}

// Fills the levels and the root descriptor of sorted entries with assigned
// codes into `slots`, which has room for them; returns slotCount.
constexpr uint32_t FillSlots(const HuffEntry* entries, int32_t count, HuffSlot* slots,
                             bool complete)
{
    const uint32_t w0 = entries[0].length;
    Walk walk{entries, count, 0, 0, complete};
    HuffFillLevel(walk, slots, 0, w0, 0, 0);
    slots[walk.nextFree] = HuffSlot{0, static_cast<int8_t>(w0), 0, 0};  // the root descriptor
    return walk.nextFree;
}

// ---- The fixed literal/length code, made by the compiler ---------------------
constexpr uint32_t kFixedSlots = 392;  // 128 root slots, 76 two-slot and 28 four-slot levels
constexpr uint32_t kFixedFastBits = FastBitsFor(9);

constexpr uint32_t kFixedDecoderBits = DecoderBits(kHuffLookupLitLen);

struct FixedLitLen {
    HuffEntry entries[kLitLenAlphabet];
    HuffSlot slots[kFixedSlots + 1];
    uint32_t fast[1u << kFixedFastBits];
    uint32_t decoder[1u << kFixedDecoderBits];
    uint32_t slotCount;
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
    Walk walk{t.entries, n, 0, 0, false};
    t.slotCount = HuffCountSlots(walk, 0, t.entries[0].length, 0, 0);
    if (t.slotCount == kFixedSlots) {
        FillSlots(t.entries, n, t.slots, false);
        FillFast(t.slots, t.slots[kFixedSlots], 0, 0, t.fast, kFixedFastBits, kHuffLookupPlain);
        FillFast(t.slots, t.slots[kFixedSlots], 0, 0, t.decoder, kFixedDecoderBits,
                 kHuffLookupLitLen);
        AddLiteralPairs(t.decoder, kFixedDecoderBits);
    }
    return t;
}

constexpr FixedLitLen kFixedLitLen = MakeFixedLitLen();
static_assert(kFixedLitLen.slotCount == kFixedSlots);

// The table record every fixed block shares.  It is const (read-only
// memory): every operation that would change a table refuses it first, as
// its slots are built and it is full, and HuffDestroy only clears the place.
constexpr HuffTable kFixedTable{static_cast<int32_t>(kLitLenAlphabet), kLitLenAlphabet,
                                const_cast<HuffEntry*>(kFixedLitLen.entries),
                                const_cast<HuffSlot*>(kFixedLitLen.slots),
                                static_cast<uint16_t>(kFixedSlots), 0, kHuffLookupLitLen, 0};

// The fixed distance code: pattern p (arrival order) begins with code
// p mod 32 reversed.
struct FixedDistance {
    uint32_t decoder[1u << kHuffDistanceBits];
};
constexpr FixedDistance MakeFixedDistance()
{
    FixedDistance t{};
    for (uint32_t p = 0; p < (1u << kHuffDistanceBits); ++p)
        t.decoder[p] = DecoderEntryOf(kHuffLookupDistance, Reverse16(p % kDistanceAlphabet, 5), 5);
    return t;
}
constexpr FixedDistance kFixedDistance = MakeFixedDistance();

// ---- Storage of the slots ------------------------------------------------------
// Slots, root descriptor and lookup are one run of memory: slotCount + 1
// slots, then the lookup.
constexpr uint32_t SlotBytes(uint32_t slotCount, uint32_t fastBits)
{
    return (slotCount + 1) * static_cast<uint32_t>(sizeof(HuffSlot)) +
           (1u << fastBits) * static_cast<uint32_t>(sizeof(uint32_t));
}

uint32_t* LookupOf(HuffSlot* slots, uint32_t slotCount)
{
    return reinterpret_cast<uint32_t*>(slots + slotCount + 1);
}

// The room of a HuffCreateWithRoom table: right after its entries.
HuffSlot* RoomOf(const HuffTable* t) { return reinterpret_cast<HuffSlot*>(t->entries + t->capacity); }

// A decoder lookup's own room: after the slots' room.
uint32_t* DecoderRoomOf(const HuffTable* t)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(RoomOf(t)) + t->roomBytes);
}


// A complete code of n codes has at most 2n - 2 slots: every slot of every
// level is a leaf or a link, and each link adds a level of at least two
// slots.  Its longest code is shorter than n.
constexpr uint32_t CompleteCodeSlots(int32_t n) { return 2 * static_cast<uint32_t>(n) - 2; }

// Room for the slots of a complete code over at most `capacity` symbols,
// its root descriptor and its lookup; with a capacity of at least 1, also
// for the empty table and a single code.
bool RoomBytesFor(uint32_t capacity, uint32_t* bytes)
{
    uint32_t slots;
    if (!CheckedMul<uint32_t>(capacity, 2, &slots) || !CheckedAdd<uint32_t>(slots, 1, &slots))
        return false;
    const uint32_t fastBits = FastBitsFor(capacity < kMaxCodeLength ? capacity : kMaxCodeLength);
    uint32_t slotBytes;
    if (!CheckedMul<uint32_t>(slots, static_cast<uint32_t>(sizeof(HuffSlot)), &slotBytes))
        return false;
    const uint32_t lookupBytes = (1u << fastBits) * static_cast<uint32_t>(sizeof(uint32_t));
    return CheckedAdd<uint32_t>(slotBytes, lookupBytes, bytes);
}

// Where a table of slotCount slots and a lookup of fastBits goes: its room
// when that holds it, else a block of its own (not zero-filled: the fill
// writes every slot and lookup entry).  Null when that cannot be had.
HuffSlot* PlaceSlots(HuffTable* t, uint32_t slotCount, uint32_t fastBits)
{
    const uint32_t bytes = SlotBytes(slotCount, fastBits);
    if (bytes <= t->roomBytes)
        return RoomOf(t);
    return static_cast<HuffSlot*>(MemAlloc(bytes, 0));
}

constexpr int kNoLookupAnswer = -2;

// HuffDecode through the decoder lookup of a complete code with subtables:
// an entry whose code is no longer than `available` is the answer (a code
// fits only the patterns that begin with it, whatever the bits after
// `available`), any other means the code is longer.  kNoLookupAnswer for
// the symbols the lookup does not carry.
int DecodeFromLookup(const HuffTable* table, uint32_t bits, uint32_t available, uint32_t* symbol,
                     uint32_t* length)
{
    const HuffLookupKind kind = static_cast<HuffLookupKind>(table->lookupKind);
    const uint32_t mainBits = DecoderBits(kind);
    const uint32_t* lookup = DecoderRoomOf(table);
    uint32_t entry = lookup[bits & LowMask(mainBits)];
    if ((entry & kHuffExceptional) && (entry & kHuffSubtable)) {
        if (available <= mainBits)
            return static_cast<int>(available) + 1;  // every code behind a link is longer
        entry = lookup[(entry >> 16) + ((bits >> mainBits) & LowMask((entry >> 8) & 0xF))];
    }
    if ((entry & kHuffExceptional) && !(entry & kHuffEndOfBlock))
        return kNoLookupAnswer;
    const uint32_t len = (entry >> 8) & 0xF;
    if (len > available)
        return static_cast<int>(available) + 1;
    const uint32_t extra = (entry & 0xFF) - len;
    const uint32_t base = entry >> 16;
    uint32_t s;
    if (kind == kHuffLookupDistance)
        s = extra == 0 ? base - 1 : 2 * extra + 2 + (((base - 1) >> extra) & 1);
    else if (entry & kHuffLiteral)
        s = base & 0xFF;  // the first literal of a pair
    else if (entry & kHuffEndOfBlock)
        s = kEndOfBlock;
    else if (extra == 0)
        s = base == kMaxMatchLength ? kLastLengthSymbol : base + kFirstLengthSymbol - 3;
    else
        s = kFirstLengthSymbol + 4 + 4 * extra + (((base - 3) >> extra) & 3);
    *symbol = s;
    *length = len;
    return 0;
}

int BuildEmpty(HuffTable* table)
{
    // One empty slot under a root of width 0: any bits decode to -1.
    HuffSlot* slots = PlaceSlots(table, 1, 0);
    if (!slots)
        return kErrNoMemory;
    slots[0] = HuffSlot{0, -1, 0, 0};
    slots[1] = HuffSlot{0, 0, 0, 0};
    *LookupOf(slots, 1) = 0;
    if (table->lookupKind != kHuffLookupPlain) {
        uint32_t* lookup = DecoderRoomOf(table);
        std::fill(lookup, lookup + (1u << DecoderBits(static_cast<HuffLookupKind>(table->lookupKind))),
                  kHuffExceptional);
    }
    table->slots = slots;
    table->slotCount = 1;
    return 0;
}

// The second half of a build: sorted entries of lengths 1 to 15 with codes
// assigned, lengthCount[l] of length l, Kraft sum `kraft` (at most 1).
int BuildSlots(HuffTable* table, uint64_t kraft)
{
    const HuffEntry* entries = table->entries;
    const int32_t count = table->count;
    const uint32_t fastBits = FastBitsFor(entries[count - 1].length);
    HuffSlot* slots;
    uint32_t slotCount;
    const bool complete = kraft == kKraftOne;
    const HuffLookupKind kind = static_cast<HuffLookupKind>(table->lookupKind);
    if (complete && kind != kHuffLookupPlain &&
        SlotBytes(CompleteCodeSlots(count), fastBits) <= table->roomBytes) {
        // A decoder lookup with subtables answers every pattern of a
        // complete code but symbols 286 and 287 and distance codes 30 and
        // 31, so the slots wait in their room until HuffDecode meets one
        // of those: most blocks never lay them.
        uint32_t* lookup = DecoderRoomOf(table);
        const uint32_t lookupBits = DecoderBits(kind);
        FillFastComplete(entries, count, lookup, lookupBits, kind);
        if (kind == kHuffLookupLitLen)
            AddLiteralPairsComplete(entries, count, lookup, lookupBits);
        table->slots = RoomOf(table);
        if (AddSubtables(entries, count, lookup, lookupBits, kind)) {
            table->slotCount = 0;
            table->slotsDeferred = 1;
        } else {
            table->slotCount = static_cast<uint16_t>(FillSlots(entries, count, table->slots, true));
        }
        return 0;
    }
    if (complete && SlotBytes(CompleteCodeSlots(count), fastBits) <= table->roomBytes) {
        // The room holds the largest layout a complete code can have: no count needed.
        slots = RoomOf(table);
        slotCount = FillSlots(entries, count, slots, true);
    } else {
        Walk walk{entries, count, 0, 0, false};
        slotCount = HuffCountSlots(walk, 0, entries[0].length, 0, 0);
        if (slotCount >= kMaxSlots)
            return kHuffBadLengths;
        slots = PlaceSlots(table, slotCount, fastBits);
        if (!slots)
            return kErrNoMemory;
        FillSlots(entries, count, slots, complete);
    }
    // A plain table's lookup goes after its slots, a decoder lookup in its own room.
    const uint32_t lookupBits = kind == kHuffLookupPlain ? fastBits : DecoderBits(kind);
    uint32_t* lookup = kind == kHuffLookupPlain ? LookupOf(slots, slotCount) : DecoderRoomOf(table);
    if (complete)
        FillFastComplete(entries, count, lookup, lookupBits, kind);
    else
        FillFast(slots, slots[slotCount], 0, 0, lookup, lookupBits, kind);
    if (kind == kHuffLookupLitLen) {
        if (complete)
            AddLiteralPairsComplete(entries, count, lookup, lookupBits);
        else
            AddLiteralPairs(lookup, lookupBits);
    }
    if (kind != kHuffLookupPlain && complete)
        AddSubtables(entries, count, lookup, lookupBits, kind);
    table->slots = slots;
    table->slotCount = static_cast<uint16_t>(slotCount);
    return 0;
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

int HuffCreateWithRoom(uint32_t capacity, HuffTable** table)
{
    return HuffCreateDecoder(capacity, table, kHuffLookupPlain);
}

int HuffCreateDecoder(uint32_t capacity, HuffTable** table, HuffLookupKind kind)
{
    static_assert(sizeof(HuffTable) % alignof(HuffEntry) == 0 &&
                  sizeof(HuffEntry) % alignof(HuffSlot) == 0);
    uint32_t entryBytes, room, bytes;
    const uint32_t decoderBytes =
        kind == kHuffLookupPlain
            ? 0
            : ((1u << DecoderBits(kind)) + kHuffSubtableRoom) * static_cast<uint32_t>(sizeof(uint32_t));
    if (!table || !CheckedMul<uint32_t>(capacity, sizeof(HuffEntry), &entryBytes) ||
        !RoomBytesFor(capacity, &room) ||
        !CheckedAdd<uint32_t>(entryBytes, room, &bytes) ||
        !CheckedAdd<uint32_t>(bytes, decoderBytes, &bytes) ||
        !CheckedAdd<uint32_t>(bytes, sizeof(HuffTable), &bytes))
        return kErrNoMemory;
    // Not zero-filled: entries are written before they count, slots when built.
    HuffTable* t = static_cast<HuffTable*>(MemAlloc(bytes, 0));
    if (!t)
        return kErrNoMemory;
    *t = HuffTable{0, capacity, reinterpret_cast<HuffEntry*>(t + 1), nullptr, 0, room, kind, 0};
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
    if (t->roomBytes == 0) {
        MemFree(t->entries);
        if (t->slots)
            MemFree(t->slots);
    } else if (t->slots && t->slots != RoomOf(t)) {
        MemFree(t->slots);
    }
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
    if (!table || table->slots)
        return kErrInvalid;
    if (table->count <= 0)
        return table->count == 0 ? BuildEmpty(table) : kErrInvalid;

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
    const uint64_t kraft = KraftSum(lengthCount);
    if (kraft > kKraftOne)
        return kHuffBadLengths;
    AssignCodes(entries, count, lengthCount);
    return BuildSlots(table, kraft);
}

int HuffBuildFromLengths(HuffTable* table, const uint8_t* lengths, uint32_t n)
{
    if (!table || table->slots || table->count != 0)
        return kErrInvalid;
    uint32_t lengthCount[kMaxCodeLength + 1] = {};
    uint32_t any = 0;  // all lengths or-ed: above 15 when one of them is
    for (uint32_t s = 0; s < n; ++s) {
        any |= lengths[s];
        ++lengthCount[lengths[s] & kMaxCodeLength];
    }
    if (any > kMaxCodeLength)
        return kHuffBadLengths;
    const uint32_t coded = n - lengthCount[0];
    if (coded > table->capacity)
        return kErrInvalid;
    if (coded == 0)
        return BuildEmpty(table);
    lengthCount[0] = 0;
    const uint64_t kraft = KraftSum(lengthCount);
    if (kraft > kKraftOne)
        return kHuffBadLengths;

    // Counting sort by length; symbols come in increasing order, so each
    // length's run is already in symbol order: the order HuffInsert keeps.
    uint32_t start[kMaxCodeLength + 1] = {};
    for (uint32_t l = 2; l <= kMaxCodeLength; ++l)
        start[l] = start[l - 1] + lengthCount[l - 1];
    uint32_t nextCode[kMaxCodeLength + 1] = {};
    FirstCodes(lengthCount, nextCode);
    HuffEntry* entries = table->entries;
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t l = lengths[s];
        if (l != 0)
            entries[start[l]++] =
                HuffEntry{s, Reverse16(nextCode[l]++, l), static_cast<uint8_t>(l)};
    }
    table->count = static_cast<int32_t>(coded);
    return BuildSlots(table, kraft);
}

const HuffTable* HuffFixedLitLen() { return &kFixedTable; }

int HuffDecode(const HuffTable* table, uint32_t bits, uint8_t available, uint32_t* symbol,
               uint32_t* length)
{
    if (table->slotsDeferred) {
        const int r = DecodeFromLookup(table, bits, available, symbol, length);
        if (r != kNoLookupAnswer)
            return r;
        // The slots of a complete code fit the room and are written whole.
        HuffTable* t = const_cast<HuffTable*>(table);
        t->slotCount = static_cast<uint16_t>(FillSlots(t->entries, t->count, t->slots, true));
        t->slotsDeferred = 0;
    }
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
    if (table == &kFixedTable) {
        *fastBits = kFixedFastBits;
        return kFixedLitLen.fast;
    }
    *fastBits = table->count == 0 ? 0 : FastBitsFor(table->entries[table->count - 1].length);
    if (!table->slots || table->lookupKind != kHuffLookupPlain)
        return nullptr;
    return reinterpret_cast<const uint32_t*>(table->slots + table->slotCount + 1);
}

const uint32_t* HuffDecoderLookup(const HuffTable* table, uint32_t* mainBits)
{
    if (table == &kFixedTable) {
        *mainBits = kFixedDecoderBits;
        return kFixedLitLen.decoder;
    }
    if (!table->slots || table->lookupKind == kHuffLookupPlain)
        return nullptr;
    *mainBits = DecoderBits(static_cast<HuffLookupKind>(table->lookupKind));
    return DecoderRoomOf(table);
}

uint32_t HuffDecoderEntry(HuffLookupKind kind, uint32_t symbol, uint32_t length)
{
    return DecoderEntryOf(kind, symbol, length);
}

const uint32_t* HuffFixedDistanceLookup() { return kFixedDistance.decoder; }
