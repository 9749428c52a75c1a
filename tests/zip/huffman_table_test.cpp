// Canonical code tables: entry order, RFC 1951 code assignment, the decode
// table's entries and answers, and the choices for codes that are not
// complete (empty, incomplete, over-subscribed).
//
// Guards against: codes assigned in the wrong order, a decoder that answers
// before it holds a whole code or asks for more bits than decide its answer,
// decode-table entries (literal pairs, bases and extra bits, subtables) that
// disagree with a walk down the code tree level by level, ways of building
// (inserted or from lengths, every kind, the shared fixed table) that answer
// differently, entries left unwritten in memory that is not zero-filled, and
// builds that allocate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/zubmem.h"
#include "zip/huffman_table.h"
#include "zip/zip_constants.h"

namespace {

// Blocks not asked to be zeroed come filled with a pattern while it lives.
struct PoisonedMemory {
    PoisonedMemory() { MemTestPoison(true); }
    ~PoisonedMemory() { MemTestPoison(false); }
};

struct TableOwner {
    HuffTable* t = nullptr;
    ~TableOwner() { HuffDestroy(&t); }
};

// Builds a decoder table of `kind` from lengths[symbol] (0 = no code),
// inserting in `order`.
int BuildTable(TableOwner& owner, const std::vector<uint32_t>& lengths,
               const std::vector<uint32_t>& order, HuffLookupKind kind = kHuffLookupPlain)
{
    if (HuffCreateDecoder(static_cast<uint32_t>(lengths.size()), &owner.t, kind) != 0)
        return -4500;
    for (uint32_t sym : order)
        if (HuffInsert(owner.t, sym, lengths[sym]) != 0)
            return -4501;
    return HuffBuild(owner.t);
}

int BuildTable(TableOwner& owner, const std::vector<uint32_t>& lengths)
{
    std::vector<uint32_t> order(lengths.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    return BuildTable(owner, lengths, order);
}

std::vector<uint32_t> FixedLengths()
{
    std::vector<uint32_t> l(288);
    for (uint32_t s = 0; s < 288; ++s)
        l[s] = FixedLitLenLength(s);
    return l;
}

uint32_t Reverse(uint32_t v, uint32_t n)
{
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (v & (1u << i))
            r |= 1u << (n - 1 - i);
    return r;
}

// Independent canonical codes (RFC 1951 section 3.2.2), most significant bit first.
std::vector<uint32_t> ReferenceCodes(const std::vector<uint32_t>& lengths)
{
    uint32_t count[16] = {}, next[16] = {};
    for (uint32_t l : lengths)
        if (l)
            ++count[l];
    uint32_t code = 0;
    for (int b = 1; b < 16; ++b) {
        code = (code + count[b - 1]) << 1;
        next[b] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s])
            codes[s] = next[lengths[s]]++;
    return codes;
}

uint64_t KraftSum15(const std::vector<uint32_t>& lengths)
{
    uint64_t k = 0;
    for (uint32_t l : lengths)
        if (l)
            k += 1ull << (15 - l);
    return k;
}

// Random lengths 1..15 over n symbols (some left out) whose Kraft sum is at
// most 1; complete when `complete`.
std::vector<uint32_t> RandomLengths(std::mt19937& rng, uint32_t n, bool complete)
{
    std::vector<uint32_t> l(n, 0);
    for (;;) {
        std::fill(l.begin(), l.end(), 0);
        const uint32_t maxLen = 1 + rng() % 15;
        for (auto& v : l)
            v = (rng() % 4 == 0) ? 0 : 1 + rng() % maxLen;
        // Lengthen codes until the sum fits.
        while (KraftSum15(l) > (1u << 15)) {
            uint32_t s = rng() % n;
            if (l[s] && l[s] < 15)
                ++l[s];
        }
        if (complete) {
            // Shorten codes while that keeps the sum at most 1.
            for (uint32_t tries = 0; tries < 2000 && KraftSum15(l) < (1u << 15); ++tries) {
                uint32_t s = rng() % n;
                if (l[s] > 1) {
                    --l[s];
                    if (KraftSum15(l) > (1u << 15))
                        ++l[s];
                } else if (l[s] == 0) {
                    l[s] = 15;
                    if (KraftSum15(l) > (1u << 15))
                        l[s] = 0;
                }
            }
            if (KraftSum15(l) != (1u << 15))
                continue;
        }
        if (std::count_if(l.begin(), l.end(), [](uint32_t v) { return v != 0; }) > 0)
            return l;
    }
}

TEST(HuffEntries, SortedByLengthThenSymbolWhateverTheInsertOrder)
{
    const std::vector<uint32_t> lengths = {3, 0, 3, 4, 1, 5, 5, 4, 0, 4};
    std::vector<uint32_t> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::mt19937 rng(7);
    std::vector<std::vector<HuffEntry>> seen;
    for (int round = 0; round < 6; ++round) {
        TableOwner t;
        ASSERT_EQ(BuildTable(t, lengths, order), 0);
        ASSERT_EQ(t.t->count, 8);  // two symbols of length 0 are not stored
        std::vector<HuffEntry> e(t.t->entries, t.t->entries + t.t->count);
        for (size_t i = 1; i < e.size(); ++i)
            EXPECT_TRUE(e[i - 1].length < e[i].length ||
                        (e[i - 1].length == e[i].length && e[i - 1].symbol < e[i].symbol));
        if (!seen.empty())
            for (size_t i = 0; i < e.size(); ++i) {
                EXPECT_EQ(e[i].symbol, seen[0][i].symbol);
                EXPECT_EQ(e[i].code, seen[0][i].code);
            }
        seen.push_back(e);
        std::shuffle(order.begin(), order.end(), rng);
    }
}

TEST(HuffInsert, RefusesNullAndFullTablesAndSkipsLengthZero)
{
    EXPECT_EQ(HuffInsert(nullptr, 0, 3), -4501);
    TableOwner t;
    ASSERT_EQ(HuffCreate(2, &t.t), 0);
    EXPECT_EQ(HuffInsert(t.t, 5, 0), 0);
    EXPECT_EQ(HuffInsert(t.t, 5, 256), 0);  // taken as 8 bits: 0
    EXPECT_EQ(t.t->count, 0);
    EXPECT_EQ(HuffInsert(t.t, 1, 2), 0);
    EXPECT_EQ(HuffInsert(t.t, 0, 2), 0);
    EXPECT_EQ(HuffInsert(t.t, 2, 1), -4501);
    EXPECT_EQ(HuffInsert(t.t, 2, 0), 0);  // length 0 is checked before fullness
    ASSERT_EQ(t.t->count, 2);
    EXPECT_EQ(t.t->entries[0].symbol, 0u);
    EXPECT_EQ(t.t->entries[1].symbol, 1u);
}

TEST(HuffCodes, RfcExampleGivesReversedCanonicalCodes)
{
    // Lengths 2, 1, 3, 3: codes 10, 0, 110, 111; stored reversed 01, 0, 011, 111.
    TableOwner t;
    ASSERT_EQ(BuildTable(t, {2, 1, 3, 3}), 0);
    struct {
        uint32_t symbol, code, length;
    } want[] = {{1, 0b0, 1}, {0, 0b01, 2}, {2, 0b011, 3}, {3, 0b111, 3}};
    ASSERT_EQ(t.t->count, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t.t->entries[i].symbol, want[i].symbol) << i;
        EXPECT_EQ(t.t->entries[i].code, want[i].code) << i;
        EXPECT_EQ(t.t->entries[i].length, want[i].length) << i;
    }
}

TEST(HuffCodes, ReverseBits)
{
    struct {
        uint32_t in;
        uint8_t n;
        uint32_t out;
    } cases[] = {
        {0b110, 3, 0b011}, {0b110, 0, 0},          {0xFFFFFFF1u, 4, 0b1000},
        {1, 1, 1},         {1, 15, 0x4000},         {0x80000000u, 32, 1},
        {0x12345678u, 32, 0x1E6A2C48u}, {0b10110, 5, 0b01101},
    };
    for (const auto& c : cases) {
        uint32_t v = c.in;
        HuffReverseBits(&v, c.n);
        EXPECT_EQ(v, c.out) << std::hex << c.in << " over " << int(c.n);
    }
}

// The code tree walked level by level, each level as wide as the shortest
// code under its prefix: the slot layout the decode table must answer as.
// Levels are filled in code order and then swapped into bit-reversed order;
// the last entry lands in the innermost level that reaches it.
struct ReferenceTree {
    struct Slot {
        uint32_t next = 0;  // link: first slot of the level it leads to
        int32_t bits = 0;   // link: the level's width; leaf: code length; empty: -1
        uint32_t symbol = 0;
        bool placed = false;
    };
    const std::vector<HuffEntry>& e;
    std::vector<Slot> slots;
    size_t pos = 0;
    uint32_t nextFree = 0;
    uint32_t rootBits = 0;

    bool Belongs(uint32_t mask, uint32_t value) const { return (e[pos].code & mask) == value; }
    bool SharesPrefix(uint32_t b) const
    {
        const uint32_t m = (1u << b) - 1;
        return (e[pos].code & m) == (e[pos + 1].code & m);
    }
    void Fill(uint32_t a, uint32_t b, uint32_t mask, uint32_t value)
    {
        const uint32_t base = nextFree, size = 1u << (b - a);
        nextFree += size;
        slots.resize(nextFree);
        for (uint32_t i = 0; i < size; ++i)
            slots[base + i].bits = -1;
        uint32_t cur = base;
        while (pos + 1 < e.size() && Belongs(mask, value)) {
            const HuffEntry& x = e[pos];
            if (SharesPrefix(b)) {
                const uint32_t at = cur++;
                slots[at].next = nextFree;
                slots[at].bits = static_cast<int32_t>(x.length - b);
                Fill(b, x.length, (1u << b) - 1, x.code & ((1u << b) - 1));
            } else {
                slots[cur].symbol = x.symbol;
                slots[cur].bits = x.length;
                ++cur;
                ++pos;
            }
        }
        if (pos + 1 == e.size() && cur < base + size && Belongs(mask, value)) {
            slots[cur].symbol = e[pos].symbol;
            slots[cur].bits = e[pos].length;
            ++pos;  // placed once: outer levels leave their spare slots empty
        }
        for (uint32_t i = 0; i < size; ++i)
            if (!slots[base + i].placed) {
                const uint32_t r = Reverse(i, b - a);
                if (r != i) {
                    std::swap(slots[base + i], slots[base + r]);
                    slots[base + i].placed = slots[base + r].placed = true;
                }
            }
    }
    // Entries sorted, with their codes.
    explicit ReferenceTree(const std::vector<HuffEntry>& entries) : e(entries)
    {
        if (e.empty())
            return;
        rootBits = e[0].length;
        Fill(0, rootBits, 0, 0);
    }
    // The walk: 0 with symbol and length, -1 for an empty slot, or the bits
    // of the level (or of the narrow leaf's code) that are not all held.
    int Decode(uint32_t bits, uint32_t available, uint32_t* symbol, uint32_t* length) const
    {
        if (e.empty())
            return -1;
        uint32_t width = rootBits, start = 0, total = 0;
        for (;;) {
            total += width;
            if (total > available)
                return static_cast<int>(total);
            const Slot& s = slots[start + (bits & ((1u << width) - 1))];
            if (s.next == 0) {
                if (s.bits < 0)
                    return -1;
                if (static_cast<uint32_t>(s.bits) > available)
                    return s.bits;
                *symbol = s.symbol;
                *length = static_cast<uint32_t>(s.bits);
                return 0;
            }
            bits >>= width;
            width = static_cast<uint32_t>(s.bits);
            start = s.next;
        }
    }
    // The fewest held bits with which the walk answers (0 or -1) for `bits`.
    uint32_t Deciding(uint32_t bits) const
    {
        uint32_t s, l;
        for (uint32_t a = 0;; ++a)
            if (Decode(bits, a, &s, &l) <= 0)
                return a;
    }
};

// The sorted entries with reference codes of `lengths`.
std::vector<HuffEntry> ReferenceEntries(const std::vector<uint32_t>& lengths)
{
    const auto codes = ReferenceCodes(lengths);
    std::vector<HuffEntry> want;
    for (uint32_t len = 1; len <= 15; ++len)
        for (uint32_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] == len)
                want.push_back(HuffEntry{s, Reverse(codes[s], len), static_cast<uint8_t>(len)});
    return want;
}

// HuffDecode through `t` against the reference walk, for `bits` with every
// count of held bits: the same answer once the walk answers, before that a
// request for more bits than are held and no more than decide the answer.
void ExpectDecodesAsTheWalk(const HuffTable* t, const ReferenceTree& ref, uint32_t bits,
                            const std::string& what)
{
    const uint32_t deciding = ref.Deciding(bits);
    for (uint32_t available = 0; available <= 32; ++available) {
        uint32_t sym = 0, len = 0, wantSym = 0, wantLen = 0;
        const int got = HuffDecode(t, bits, static_cast<uint8_t>(available), &sym, &len);
        const std::string at = what + ", bits " + std::to_string(bits) + ", held " + std::to_string(available);
        if (available < deciding) {
            ASSERT_GT(got, static_cast<int>(available)) << at;
            ASSERT_LE(got, static_cast<int>(deciding)) << at;
            continue;
        }
        const int want = ref.Decode(bits, available, &wantSym, &wantLen);
        ASSERT_EQ(got, want) << at;
        if (want == 0) {
            ASSERT_EQ(sym, wantSym) << at;
            ASSERT_EQ(len, wantLen) << at;
        }
    }
}

// Expects `t` to be the table of `lengths`: entries in canonical order with
// the reference codes, and every input answered as the reference walk.
void ExpectTableOf(const HuffTable* t, const std::vector<uint32_t>& lengths, std::mt19937& rng,
                   const std::string& what)
{
    const std::vector<HuffEntry> want = ReferenceEntries(lengths);
    ASSERT_EQ(t->count, static_cast<int32_t>(want.size())) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(t->entries[i].symbol, want[i].symbol) << what << " entry " << i;
        ASSERT_EQ(t->entries[i].code, want[i].code) << what << " entry " << i;
        ASSERT_EQ(t->entries[i].length, want[i].length) << what << " entry " << i;
    }
    const ReferenceTree ref(want);
    // Every code with high bits of both kinds, and random inputs.
    for (const HuffEntry& x : want)
        for (uint32_t high : {0u, 0x7FFFu << x.length})
            ExpectDecodesAsTheWalk(t, ref, (x.code | high) & 0x7FFF, what);
    for (int probe = 0; probe < 64; ++probe)
        ExpectDecodesAsTheWalk(t, ref, rng() & 0x7FFF, what);
}

TEST(HuffDecodeTable, FixedLiteralLengthCodeDecodesEverySymbol)
{
    const auto lengths = FixedLengths();
    const auto codes = ReferenceCodes(lengths);
    for (const HuffLookupKind kind : {kHuffLookupPlain, kHuffLookupLitLen}) {
        TableOwner u;
        std::vector<uint32_t> order(288);
        for (uint32_t s = 0; s < 288; ++s)
            order[s] = s;
        ASSERT_EQ(BuildTable(u, lengths, order, kind), 0);
        for (uint32_t s = 0; s < 288; ++s) {
            const uint32_t bits = Reverse(codes[s], lengths[s]);
            for (uint32_t high : {0u, 0xFFFFFu << lengths[s]}) {
                uint32_t sym = 999, len = 0;
                ASSERT_EQ(HuffDecode(u.t, bits | high, static_cast<uint8_t>(lengths[s]), &sym, &len), 0)
                    << s;
                EXPECT_EQ(sym, s);
                EXPECT_EQ(len, lengths[s]);
            }
        }
    }
}

TEST(HuffDecodeTable, AsksForMoreBitsUntilTheWholeCodeIsHeld)
{
    TableOwner t;
    ASSERT_EQ(BuildTable(t, FixedLengths()), 0);
    // Symbol 144 has the 9-bit code 110010000.
    const uint32_t bits = Reverse(0b110010000, 9);
    uint32_t sym = 0, len = 0;
    for (uint8_t held = 0; held < 9; ++held) {
        const int r = HuffDecode(t.t, bits, held, &sym, &len);
        EXPECT_GT(r, held);
        EXPECT_LE(r, 9);
    }
    ASSERT_EQ(HuffDecode(t.t, bits, 9, &sym, &len), 0);
    EXPECT_EQ(sym, 144u);
    EXPECT_EQ(len, 9u);
    ASSERT_EQ(HuffDecode(t.t, bits, 32, &sym, &len), 0);
    EXPECT_EQ(sym, 144u);
}

TEST(HuffDecodeTable, SingleCodeOfLengthOne)
{
    for (const HuffLookupKind kind : {kHuffLookupPlain, kHuffLookupDistance}) {
        TableOwner t;
        std::vector<uint32_t> lengths(30, 0);
        lengths[17] = 1;
        std::vector<uint32_t> order(30);
        for (uint32_t s = 0; s < 30; ++s)
            order[s] = s;
        ASSERT_EQ(BuildTable(t, lengths, order, kind), 0);
        uint32_t sym = 0, len = 0;
        ASSERT_EQ(HuffDecode(t.t, 0b10, 2, &sym, &len), 0);
        EXPECT_EQ(sym, 17u);
        EXPECT_EQ(len, 1u);
        EXPECT_EQ(HuffDecode(t.t, 0b1, 1, &sym, &len), -1);
        EXPECT_EQ(HuffDecode(t.t, 0b1, 0, &sym, &len), 1);
    }
}

TEST(HuffDecodeTable, TableWithoutEntriesDecodesNothing)
{
    for (const HuffLookupKind kind : {kHuffLookupPlain, kHuffLookupLitLen, kHuffLookupDistance}) {
        TableOwner t;
        std::vector<uint32_t> order(32);
        for (uint32_t s = 0; s < 32; ++s)
            order[s] = s;
        ASSERT_EQ(BuildTable(t, std::vector<uint32_t>(32, 0), order, kind), 0);
        EXPECT_EQ(t.t->count, 0);
        uint32_t sym = 0, len = 0;
        for (uint8_t avail : {0, 1, 15, 32})
            EXPECT_EQ(HuffDecode(t.t, 0x12345u, avail, &sym, &len), -1);
    }
}

TEST(HuffDecodeTable, IncompleteCodeAsksForTheWholeCodeOfANarrowLeaf)
{
    // Lengths 1 and 3: the 3-bit code 100 is the last entry and lands in the
    // 1-bit root level beside the 1-bit code 0.
    TableOwner t;
    ASSERT_EQ(BuildTable(t, {1, 3}), 0);
    uint32_t sym = 0, len = 0;
    for (const uint32_t code : {0b100u, 0b111u}) {  // its last bits are not examined
        const uint32_t bits = Reverse(code, 3);
        for (uint8_t held : {0, 1, 2}) {
            const int r = HuffDecode(t.t, bits, held, &sym, &len);
            EXPECT_GT(r, held);
            EXPECT_LE(r, 3);
        }
        ASSERT_EQ(HuffDecode(t.t, bits, 3, &sym, &len), 0);
        EXPECT_EQ(sym, 1u);
        EXPECT_EQ(len, 3u);
    }
}

TEST(HuffDecodeTable, IncompleteCodeLeavesUnusedPatternsEmpty)
{
    // Lengths 2, 3, 3 (sum 1/2): codes 00, 010, 011; patterns 1x have no code.
    TableOwner t;
    ASSERT_EQ(BuildTable(t, {2, 3, 3}), 0);
    uint32_t sym = 0, len = 0;
    for (uint32_t code : {0b100u, 0b101u, 0b110u, 0b111u})
        EXPECT_EQ(HuffDecode(t.t, Reverse(code, 3), 3, &sym, &len), -1) << code;
    const uint32_t want[3][2] = {{0b00, 2}, {0b010, 3}, {0b011, 3}};
    for (uint32_t s = 0; s < 3; ++s) {
        ASSERT_EQ(HuffDecode(t.t, Reverse(want[s][0], want[s][1]), 3, &sym, &len), 0);
        EXPECT_EQ(sym, s);
        EXPECT_EQ(len, want[s][1]);
    }
}

TEST(HuffDecodeTable, RefusesLengthsNoPrefixCodeCanHave)
{
    struct {
        const char* name;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {"three codes of one bit", {1, 1, 1}},
        {"two of one bit and one of two", {1, 1, 2}},
        {"nine codes of three bits", {3, 3, 3, 3, 3, 3, 3, 3, 3}},
        {"a length above 15", {1, 16}},
    };
    for (const auto& c : cases) {
        TableOwner t;
        EXPECT_EQ(BuildTable(t, c.lengths), kHuffBadLengths) << c.name;
        EXPECT_EQ(t.t->built, 0) << c.name;
        uint32_t sym = 0, len = 0;
        EXPECT_EQ(HuffDecode(t.t, 0, 32, &sym, &len), -1) << c.name;
    }
}

// Every random length set with a Kraft sum up to 1 decodes each of its codes
// (with any higher bits), and every pattern that no code starts with gives -1.
TEST(HuffDecodeTable, RandomCodesDecodeLikeAPlainPrefixSearch)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; ++round) {
        const uint32_t n = 2 + rng() % 300;
        const bool complete = round % 2 == 0;
        const auto lengths = RandomLengths(rng, n, complete);
        TableOwner t;
        ASSERT_EQ(BuildTable(t, lengths), 0) << round;
        const auto codes = ReferenceCodes(lengths);
        uint32_t maxLen = 0;
        for (uint32_t l : lengths)
            maxLen = std::max(maxLen, l);

        for (int probe = 0; probe < 200; ++probe) {
            const uint32_t bits = static_cast<uint32_t>(rng()) & ((1u << maxLen) - 1);
            // The code that is a prefix of bits (in arrival order), if any.
            int want = -1;
            for (uint32_t s = 0; s < n && want < 0; ++s)
                if (lengths[s] && (bits & ((1u << lengths[s]) - 1)) == Reverse(codes[s], lengths[s]))
                    want = static_cast<int>(s);
            uint32_t sym = 0, len = 0;
            const int r = HuffDecode(t.t, bits, static_cast<uint8_t>(maxLen), &sym, &len);
            if (want >= 0) {
                ASSERT_EQ(r, 0) << round;
                EXPECT_EQ(sym, static_cast<uint32_t>(want));
                EXPECT_EQ(len, lengths[want]);
            } else if (complete) {
                FAIL() << "a complete code covers every pattern";
            } else {
                // An incomplete code may answer a pattern outside its codes only
                // with its last entry, standing in a level narrower than its code.
                if (r == 0)
                    EXPECT_EQ(sym, t.t->entries[t.t->count - 1].symbol) << round;
                else
                    EXPECT_EQ(r, -1) << round;
            }
        }
    }
}

// What a decode table must hold at every index, from the reference walk and
// the RFC 1951 tables alone: a literal (paired with the next one exactly
// when that one's whole code follows within the main level), a length or
// distance with its base and the bits its code and extra bits take, the end
// of block, a symbol left to judgement (286, 287, distance codes 30 and 31)
// or no code, each decided by the index's bits; or, where later bits
// decide, a link to a subtable whose entries do.
void ExpectDecodeEntries(const HuffTable* t, const ReferenceTree& ref, HuffLookupKind kind,
                         const std::string& what)
{
    uint32_t bits = 99;
    const uint32_t* table = HuffDecodeTable(t, &bits);
    ASSERT_NE(table, nullptr) << what;
    if (kind != kHuffLookupPlain) {
        ASSERT_EQ(bits, kind == kHuffLookupLitLen ? 11u : 8u) << what;
    }
    struct Probe {
        uint32_t pattern, bits, entry;
        bool sub;
    };
    std::vector<Probe> probes;
    for (uint32_t p = 0; p < (1u << bits); ++p) {
        const uint32_t e = table[p];
        if (!(e & kHuffExceptional) || !(e & kHuffSubtable)) {
            probes.push_back({p, bits, e, false});
            continue;
        }
        ASSERT_EQ(e & 0xFF, 0u) << what << ", link " << p;
        const uint32_t width = (e >> 8) & 0xF;
        ASSERT_GT(width, 0u) << what;
        ASSERT_LE(bits + width, 15u) << what;
        ASSERT_GE(e >> 16, 1u << bits) << what;
        for (uint32_t x = 0; x < (1u << width); ++x) {
            const uint32_t sub = table[(e >> 16) + x];
            ASSERT_FALSE((sub & kHuffExceptional) && (sub & kHuffSubtable)) << what << ", link " << p;
            probes.push_back({p | (x << bits), bits + width, sub, true});
        }
    }
    const bool distance = kind == kHuffLookupDistance;
    for (const Probe& probe : probes) {
        const uint32_t p = probe.pattern, e = probe.entry;
        const std::string at = what + ", pattern " + std::to_string(p) + (probe.sub ? " (subtable)" : "");
        // The index decides: any later bits give the same answer.
        uint32_t sym = 0, len = 0, sym1 = 0, len1 = 0;
        const int r = ref.Decode(p, 32, &sym, &len);
        const int r1 = ref.Decode((p | (0x7FFFu << probe.bits)) & 0x7FFF, 32, &sym1, &len1);
        ASSERT_EQ(r, r1) << at;
        const uint32_t deciding = ref.Deciding(p);
        ASSERT_LE(deciding, 15u) << at;
        if (r == -1) {
            ASSERT_EQ(e, kHuffExceptional | (kHuffNoSymbol << 16) | (deciding << 8)) << at;
            continue;
        }
        ASSERT_EQ(r, 0) << at;
        ASSERT_EQ(sym, sym1) << at;
        if (kind == kHuffLookupPlain) {
            ASSERT_EQ(e, (sym << 16) | (len << 8) | len) << at;
        } else if ((distance && sym > kLastDistanceCode) || (!distance && sym > kLastLengthSymbol)) {
            ASSERT_EQ(e, kHuffExceptional | (sym << 16) | (len << 8) | len) << at;
        } else if (!distance && sym == kEndOfBlock) {
            ASSERT_EQ(e, kHuffExceptional | kHuffEndOfBlock | (len << 8) | len) << at;
        } else if (!distance && sym < kEndOfBlock) {
            ASSERT_TRUE(e & kHuffLiteral) << at;
            ASSERT_EQ((e >> 16) & 0xFF, sym) << at;
            ASSERT_EQ((e >> 8) & 0xF, len) << at;
            uint32_t sym2 = 0, len2 = 0;
            const bool pair = !probe.sub && len < bits &&
                              ref.Decode(p >> len, bits - len, &sym2, &len2) == 0 && sym2 < kEndOfBlock;
            ASSERT_EQ((e & kHuffLiteralPair) != 0, pair) << at;
            ASSERT_EQ(e & 0xFF, pair ? len + len2 : len) << at;
            if (pair) {
                ASSERT_EQ(e >> 24, sym2) << at;
            }
        } else {
            const uint32_t base = distance ? kDistanceBase[sym] : kLengthBase[sym - kFirstLengthSymbol];
            const uint32_t extra = distance ? kDistanceExtra[sym] : kLengthExtra[sym - kFirstLengthSymbol];
            ASSERT_EQ(e, (base << 16) | (len << 8) | (len + extra)) << at;
        }
    }
}

// Decode tables of both ways of building, for random complete and
// incomplete codes of every kind, a single code, no code, the shared fixed
// code and the fixed distance code.
TEST(HuffDecodeTable, EveryEntryAnswersAsTheWalkAndTheRfcTables)
{
    std::mt19937 rng(4711);
    struct Case {
        std::string name;
        HuffLookupKind kind;
        std::vector<uint32_t> lengths;
    };
    std::vector<Case> cases;
    for (int round = 0; round < 300; ++round) {
        const HuffLookupKind kind = static_cast<HuffLookupKind>(round % 3);
        const uint32_t n = kind == kHuffLookupLitLen ? 257 + rng() % 32
                           : kind == kHuffLookupDistance ? 2 + rng() % 31
                                                         : 2 + rng() % 300;  // a complete code needs two
        cases.push_back({"random " + std::to_string(round), kind, RandomLengths(rng, n, round % 4 < 2)});
    }
    // Short literal codes, so that most patterns hold pairs.
    std::vector<uint32_t> shortLiterals(288, 0);
    for (uint32_t s = 0; s < 8; ++s)
        shortLiterals[s] = 4;
    shortLiterals[256] = 2;
    shortLiterals[257] = 3;
    shortLiterals[285] = 3;
    cases.push_back({"short literal codes", kHuffLookupLitLen, shortLiterals});
    // Every length symbol and every distance code at once, 286 and 287 too.
    std::vector<uint32_t> allLit(288, 9);
    for (uint32_t s = 0; s < 224; ++s)
        allLit[s] = 8;
    cases.push_back({"all literal/length symbols", kHuffLookupLitLen, allLit});
    cases.push_back({"all distance codes", kHuffLookupDistance, std::vector<uint32_t>(32, 5)});
    cases.push_back({"one distance code", kHuffLookupDistance, {0, 0, 0, 1}});
    cases.push_back({"no distance code", kHuffLookupDistance, std::vector<uint32_t>(30, 0)});
    cases.push_back({"a narrow last leaf", kHuffLookupLitLen, {1, 0, 0, 15}});
    cases.push_back({"deep incomplete levels", kHuffLookupDistance, {1, 0, 15, 15}});
    cases.push_back({"fixed lengths, built", kHuffLookupLitLen, FixedLengths()});
    const PoisonedMemory poisoned;  // every entry must be written
    for (const Case& c : cases) {
        const uint32_t n = static_cast<uint32_t>(c.lengths.size());
        const std::vector<uint8_t> l8(c.lengths.begin(), c.lengths.end());
        const std::vector<HuffEntry> want = ReferenceEntries(c.lengths);
        const ReferenceTree ref(want);
        TableOwner fromLengths, inserted;
        ASSERT_EQ(HuffCreateDecoder(n, &fromLengths.t, c.kind), 0);
        ASSERT_EQ(HuffBuildFromLengths(fromLengths.t, l8.data(), n), 0) << c.name;
        ExpectDecodeEntries(fromLengths.t, ref, c.kind, c.name + ", from lengths");
        ExpectTableOf(fromLengths.t, c.lengths, rng, c.name + ", from lengths");
        ASSERT_EQ(HuffCreateDecoder(n, &inserted.t, c.kind), 0);
        for (uint32_t s = n; s-- > 0;)
            ASSERT_EQ(HuffInsert(inserted.t, s, c.lengths[s]), 0);
        ASSERT_EQ(HuffBuild(inserted.t), 0) << c.name;
        ExpectDecodeEntries(inserted.t, ref, c.kind, c.name + ", inserted");
        ExpectTableOf(inserted.t, c.lengths, rng, c.name + ", inserted");
    }
    const std::vector<HuffEntry> fixed = ReferenceEntries(FixedLengths());
    ExpectDecodeEntries(HuffFixedLitLen(), ReferenceTree(fixed), kHuffLookupLitLen, "shared fixed table");

    const uint32_t* fixedDistance = HuffFixedDistanceLookup();
    for (uint32_t p = 0; p < 256; ++p) {
        const uint32_t code = Reverse(p & 31, 5);  // sent most significant bit first
        const uint32_t want = code > kLastDistanceCode
                                  ? kHuffExceptional | (code << 16) | (5u << 8) | 5u
                                  : (uint32_t{kDistanceBase[code]} << 16) | (5u << 8) | (5u + kDistanceExtra[code]);
        EXPECT_EQ(fixedDistance[p], want) << "fixed distance pattern " << p;
    }
}

TEST(HuffDecodeTable, SharedFixedCodeEqualsTheBuiltOne)
{
    TableOwner built;
    std::vector<uint32_t> order(288);
    for (uint32_t s = 0; s < 288; ++s)
        order[s] = s;
    ASSERT_EQ(BuildTable(built, FixedLengths(), order, kHuffLookupLitLen), 0);
    const HuffTable* shared = HuffFixedLitLen();
    ASSERT_EQ(shared->count, built.t->count);
    EXPECT_EQ(shared->capacity, built.t->capacity);
    for (int32_t i = 0; i < built.t->count; ++i) {
        EXPECT_EQ(shared->entries[i].symbol, built.t->entries[i].symbol) << i;
        EXPECT_EQ(shared->entries[i].code, built.t->entries[i].code) << i;
        EXPECT_EQ(shared->entries[i].length, built.t->entries[i].length) << i;
    }
    uint32_t bitsA = 0, bitsB = 0;
    const uint32_t* fa = HuffDecodeTable(shared, &bitsA);
    const uint32_t* fb = HuffDecodeTable(built.t, &bitsB);
    ASSERT_EQ(bitsA, bitsB);
    EXPECT_EQ(std::memcmp(fa, fb, sizeof(uint32_t) << bitsA), 0);
    // Nothing changes it, and destroying it only clears the place.
    HuffTable* place = const_cast<HuffTable*>(shared);
    EXPECT_EQ(HuffInsert(place, 0, 8), -4501);
    const uint8_t one = 8;
    EXPECT_EQ(HuffBuildFromLengths(place, &one, 1), -4501);
    EXPECT_EQ(HuffBuild(place), -4501);
    const int64_t live = MemTestLiveBlocks();
    HuffDestroy(&place);
    EXPECT_EQ(place, nullptr);
    EXPECT_EQ(MemTestLiveBlocks(), live);
    EXPECT_EQ(HuffFixedLitLen()->count, 288);
}

// Every way of building a table gives the same codes and answers: inserting
// in any order then HuffBuild, or HuffBuildFromLengths; a code table
// (HuffCreate) gets the codes and no decode table.  Complete codes,
// incomplete ones (some with deep levels), a single code and none.
TEST(HuffBuildWays, EveryWayGivesTheReferenceTable)
{
    std::mt19937 rng(99);
    std::vector<std::vector<uint32_t>> sets = {
        FixedLengths(),
        {0, 0, 1, 0},
        std::vector<uint32_t>(19, 0),
        {1, 15, 15},
        {2, 2, 2, 3, 0, 15, 15, 14},  // incomplete, with deep levels
    };
    for (int round = 0; round < 300; ++round)
        sets.push_back(RandomLengths(rng, 1 + rng() % 300, round % 2 == 0));
    // Complete codes whose every length is longer than the main level.
    sets.push_back(std::vector<uint32_t>(2048, 11));
    sets.push_back(std::vector<uint32_t>(4096, 12));
    const PoisonedMemory poisoned;  // decode tables are not zero-filled
    for (size_t i = 0; i < sets.size(); ++i) {
        const auto& lengths = sets[i];
        std::vector<uint32_t> order(lengths.size());
        for (uint32_t k = 0; k < order.size(); ++k)
            order[k] = k;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<uint8_t> bytes(lengths.begin(), lengths.end());
        const uint32_t n = static_cast<uint32_t>(lengths.size());
        const std::string what = "set " + std::to_string(i);
        TableOwner inserted, fromLengths;
        ASSERT_EQ(BuildTable(inserted, lengths, order), 0) << what;
        ExpectTableOf(inserted.t, lengths, rng, what + ", inserted");
        ASSERT_EQ(HuffCreateDecoder(n, &fromLengths.t, kHuffLookupPlain), 0);
        ASSERT_EQ(HuffBuildFromLengths(fromLengths.t, bytes.data(), n), 0) << what;
        ExpectTableOf(fromLengths.t, lengths, rng, what + ", from lengths");
        // A code table: the same entries and codes, nothing to decode with.
        TableOwner codes;
        ASSERT_EQ(HuffCreate(n, &codes.t), 0);
        ASSERT_EQ(HuffBuildFromLengths(codes.t, bytes.data(), n), 0) << what;
        ASSERT_EQ(codes.t->count, fromLengths.t->count) << what;
        for (int32_t k = 0; k < codes.t->count; ++k) {
            ASSERT_EQ(codes.t->entries[k].symbol, fromLengths.t->entries[k].symbol) << what;
            ASSERT_EQ(codes.t->entries[k].code, fromLengths.t->entries[k].code) << what;
        }
        uint32_t mainBits = 0;
        EXPECT_EQ(HuffDecodeTable(codes.t, &mainBits), nullptr) << what;
    }
}

TEST(HuffBuildWays, FromLengthsRefusesWhatInsertAndBuildRefuse)
{
    struct {
        const char* name;
        std::vector<uint8_t> lengths;
        uint32_t capacity;
        int want;
    } cases[] = {
        {"over-subscribed", {1, 1, 1}, 3, kHuffBadLengths},
        {"a length above 15", {1, 16}, 2, kHuffBadLengths},
        {"more coded symbols than room", {2, 0, 2, 2}, 2, -4501},
    };
    for (const auto& c : cases) {
        TableOwner t;
        ASSERT_EQ(HuffCreateDecoder(c.capacity, &t.t, kHuffLookupPlain), 0);
        const uint32_t n = static_cast<uint32_t>(c.lengths.size());
        EXPECT_EQ(HuffBuildFromLengths(t.t, c.lengths.data(), n), c.want) << c.name;
        EXPECT_EQ(t.t->built, 0) << c.name;
        EXPECT_EQ(t.t->count, 0) << c.name;
    }
    // Only an empty, unbuilt table takes lengths.
    TableOwner t;
    ASSERT_EQ(HuffCreateDecoder(4, &t.t, kHuffLookupPlain), 0);
    const uint8_t two[2] = {1, 1};
    ASSERT_EQ(HuffBuildFromLengths(t.t, two, 2), 0);
    EXPECT_EQ(HuffBuildFromLengths(t.t, two, 2), -4501);
    EXPECT_EQ(HuffBuildFromLengths(nullptr, two, 2), -4501);
    TableOwner u;
    ASSERT_EQ(HuffCreate(4, &u.t), 0);
    ASSERT_EQ(HuffInsert(u.t, 0, 1), 0);
    EXPECT_EQ(HuffBuildFromLengths(u.t, two, 2), -4501);
    TableOwner built;
    ASSERT_EQ(HuffCreate(4, &built.t), 0);
    ASSERT_EQ(HuffBuildFromLengths(built.t, two, 2), 0);
    EXPECT_EQ(HuffBuild(built.t), -4501);
}

// Callers may lay the entries themselves; entries that HuffInsert could not
// have left are refused before anything is built.
TEST(HuffBuildWays, RefusesEntriesInsertCouldNotHaveLeft)
{
    struct {
        const char* name;
        std::vector<HuffEntry> entries;
    } cases[] = {
        {"a length of 0", {{0, 0, 0}, {1, 0, 1}, {2, 0, 1}}},
        {"lengths out of order", {{0, 0, 2}, {1, 0, 1}, {2, 0, 2}}},
        {"symbols out of order", {{1, 0, 1}, {0, 0, 1}}},
        {"a symbol no decode entry holds", {{0, 0, 1}, {0xFFFF, 0, 1}}},
    };
    for (const auto& c : cases) {
        TableOwner t;
        ASSERT_EQ(HuffCreateDecoder(static_cast<uint32_t>(c.entries.size()), &t.t, kHuffLookupPlain), 0);
        std::copy(c.entries.begin(), c.entries.end(), t.t->entries);
        t.t->count = static_cast<int32_t>(c.entries.size());
        EXPECT_EQ(HuffBuild(t.t), -4501) << c.name;
        EXPECT_EQ(t.t->built, 0) << c.name;
    }
}

// A code table is two blocks, a decoder table one; either creation fails
// without leaving anything, and no build allocates, whatever the code.
TEST(HuffAllocation, CreationFailsCleanlyAndBuildsAllocateNothing)
{
    const int64_t live = MemTestLiveBlocks();
    for (uint64_t failAt = 1; failAt <= 2; ++failAt) {
        HuffTable* t = nullptr;
        MemTestFailAt(failAt);
        EXPECT_EQ(HuffCreate(288, &t), -4500);
        MemTestFailAt(0);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(MemTestLiveBlocks(), live);
    }
    HuffTable* none = nullptr;
    MemTestFailAt(1);
    EXPECT_EQ(HuffCreateDecoder(288, &none, kHuffLookupLitLen), -4500);
    MemTestFailAt(0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(MemTestLiveBlocks(), live);

    const auto fixed = FixedLengths();
    const std::vector<uint8_t> complete(fixed.begin(), fixed.end());
    std::vector<uint8_t> scattered(288, 0);  // incomplete: one long code under many main indexes
    for (uint32_t s = 0; s < 288; ++s)
        scattered[s] = s % 9 == 0 ? 15 : 0;
    scattered[1] = 1;
    const std::vector<uint8_t> wide = {1, 0, 15, 15};
    for (const std::vector<uint8_t>* lengths : std::vector<const std::vector<uint8_t>*>{&complete, &scattered, &wide}) {
        const uint32_t n = static_cast<uint32_t>(lengths->size());
        for (const HuffLookupKind kind : {kHuffLookupPlain, kHuffLookupLitLen, kHuffLookupDistance}) {
            TableOwner t;
            const uint64_t created = MemTestAllocCount();
            ASSERT_EQ(HuffCreateDecoder(n, &t.t, kind), 0);
            EXPECT_EQ(MemTestAllocCount() - created, 1u);
            const uint64_t before = MemTestAllocCount();
            ASSERT_EQ(HuffBuildFromLengths(t.t, lengths->data(), n), 0) << n << ", kind " << int(kind);
            EXPECT_EQ(MemTestAllocCount() - before, 0u) << n << ", kind " << int(kind);
        }
        TableOwner codes;
        ASSERT_EQ(HuffCreate(n, &codes.t), 0);
        const uint64_t before = MemTestAllocCount();
        ASSERT_EQ(HuffBuildFromLengths(codes.t, lengths->data(), n), 0);
        EXPECT_EQ(MemTestAllocCount() - before, 0u);
    }
    EXPECT_EQ(MemTestLiveBlocks(), live);
    TableOwner t;
    HuffDestroy(&t.t);  // an empty place: nothing
    HuffDestroy(nullptr);
}

}  // namespace
