// Canonical code tables: entry order, RFC 1951 code assignment, the decode
// table's layout and answers, and the choices for codes that are not
// complete (empty, incomplete, over-subscribed).
//
// Guards against: codes assigned in the wrong order, slots written past the
// table for odd length sets, a decoder that answers before it holds a whole
// code, and a direct lookup that disagrees with HuffDecode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "io/zubmem.h"
#include "zip/huffman.h"
#include "zip/zip_constants.h"

namespace {

struct TableOwner {
    HuffTable* t = nullptr;
    ~TableOwner() { HuffDestroy(&t); }
};

// Builds a table from lengths[symbol] (0 = no code), inserting in `order`.
int BuildTable(TableOwner& owner, const std::vector<uint32_t>& lengths,
               const std::vector<uint32_t>& order)
{
    if (HuffCreate(static_cast<uint32_t>(lengths.size()), &owner.t) != 0)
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

TEST(HuffDecodeTable, FixedLiteralLengthCodeHas392SlotsAndDecodesEverySymbol)
{
    TableOwner t;
    const auto lengths = FixedLengths();
    ASSERT_EQ(BuildTable(t, lengths), 0);
    EXPECT_EQ(t.t->slotCount, 392);
    EXPECT_EQ(t.t->slots[392].next, 0);
    EXPECT_EQ(t.t->slots[392].bits, 7);
    const auto codes = ReferenceCodes(lengths);
    for (uint32_t s = 0; s < 288; ++s) {
        const uint32_t bits = Reverse(codes[s], lengths[s]);
        for (uint32_t high : {0u, 0xFFFFFu << lengths[s]}) {
            uint32_t sym = 999, len = 0;
            ASSERT_EQ(HuffDecode(t.t, bits | high, static_cast<uint8_t>(lengths[s]), &sym, &len), 0)
                << s;
            EXPECT_EQ(sym, s);
            EXPECT_EQ(len, lengths[s]);
        }
    }
}

TEST(HuffDecodeTable, AsksForTheBitsOfTheCurrentLevel)
{
    TableOwner t;
    ASSERT_EQ(BuildTable(t, FixedLengths()), 0);
    // Symbol 144 has the 9-bit code 110010000: root of 7, then a level of 2.
    const uint32_t bits = Reverse(0b110010000, 9);
    uint32_t sym = 0, len = 0;
    EXPECT_EQ(HuffDecode(t.t, bits, 0, &sym, &len), 7);
    EXPECT_EQ(HuffDecode(t.t, bits, 6, &sym, &len), 7);
    EXPECT_EQ(HuffDecode(t.t, bits, 7, &sym, &len), 9);
    EXPECT_EQ(HuffDecode(t.t, bits, 8, &sym, &len), 9);
    ASSERT_EQ(HuffDecode(t.t, bits, 9, &sym, &len), 0);
    EXPECT_EQ(sym, 144u);
    EXPECT_EQ(len, 9u);
    ASSERT_EQ(HuffDecode(t.t, bits, 32, &sym, &len), 0);
    EXPECT_EQ(sym, 144u);
}

TEST(HuffDecodeTable, SingleCodeOfLengthOne)
{
    TableOwner t;
    std::vector<uint32_t> lengths(30, 0);
    lengths[17] = 1;
    ASSERT_EQ(BuildTable(t, lengths), 0);
    EXPECT_EQ(t.t->slotCount, 2);
    uint32_t sym = 0, len = 0;
    ASSERT_EQ(HuffDecode(t.t, 0b10, 2, &sym, &len), 0);
    EXPECT_EQ(sym, 17u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(HuffDecode(t.t, 0b1, 1, &sym, &len), -1);
}

TEST(HuffDecodeTable, TableWithoutEntriesDecodesNothing)
{
    TableOwner t;
    ASSERT_EQ(BuildTable(t, std::vector<uint32_t>(32, 0)), 0);
    EXPECT_EQ(t.t->count, 0);
    uint32_t sym = 0, len = 0;
    for (uint8_t avail : {0, 1, 15, 32})
        EXPECT_EQ(HuffDecode(t.t, 0x12345u, avail, &sym, &len), -1);
}

TEST(HuffDecodeTable, IncompleteCodeAsksForTheWholeCodeOfANarrowLeaf)
{
    // Lengths 1 and 3: the 3-bit code 100 is the last entry and lands in the
    // 1-bit root level beside the 1-bit code 0.
    TableOwner t;
    ASSERT_EQ(BuildTable(t, {1, 3}), 0);
    uint32_t sym = 0, len = 0;
    const uint32_t bits = Reverse(0b100, 3);
    EXPECT_EQ(HuffDecode(t.t, bits, 1, &sym, &len), 3);
    EXPECT_EQ(HuffDecode(t.t, bits, 2, &sym, &len), 3);
    ASSERT_EQ(HuffDecode(t.t, bits, 3, &sym, &len), 0);
    EXPECT_EQ(sym, 1u);
    EXPECT_EQ(len, 3u);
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
        EXPECT_EQ(t.t->slots, nullptr) << c.name;
    }
}

// Every random length set with a Kraft sum up to 1 decodes each of its codes
// (with any higher bits), and every pattern that no code starts with gives -1;
// the direct lookup agrees with HuffDecode on every pattern.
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

        uint32_t fastBits = 0;
        const uint32_t* fast = HuffFastLookup(t.t, &fastBits);
        ASSERT_NE(fast, nullptr);
        for (uint32_t p = 0; p < (1u << fastBits); ++p) {
            uint32_t sym = 0, len = 0;
            const int r = HuffDecode(t.t, p, static_cast<uint8_t>(fastBits), &sym, &len);
            if (r == 0)
                EXPECT_EQ(fast[p], sym | (len << 16)) << round << " pattern " << p;
            else
                EXPECT_EQ(fast[p], 0u) << round << " pattern " << p;
        }
    }
}

TEST(HuffDecodeTable, CopiedFixedCodeEqualsTheBuiltOne)
{
    TableOwner built, copied;
    ASSERT_EQ(BuildTable(built, FixedLengths()), 0);
    ASSERT_EQ(HuffCreate(288, &copied.t), 0);
    ASSERT_EQ(HuffBuildFixedLitLen(copied.t), 0);
    ASSERT_EQ(copied.t->count, built.t->count);
    for (int32_t i = 0; i < built.t->count; ++i) {
        EXPECT_EQ(copied.t->entries[i].symbol, built.t->entries[i].symbol) << i;
        EXPECT_EQ(copied.t->entries[i].code, built.t->entries[i].code) << i;
        EXPECT_EQ(copied.t->entries[i].length, built.t->entries[i].length) << i;
    }
    ASSERT_EQ(copied.t->slotCount, built.t->slotCount);
    for (uint32_t i = 0; i <= built.t->slotCount; ++i) {
        const HuffSlot& a = copied.t->slots[i];
        const HuffSlot& b = built.t->slots[i];
        EXPECT_TRUE(a.next == b.next && a.bits == b.bits && a.placed == b.placed && a.symbol == b.symbol)
            << "slot " << i;
    }
    uint32_t bitsA = 0, bitsB = 0;
    const uint32_t* fa = HuffFastLookup(copied.t, &bitsA);
    const uint32_t* fb = HuffFastLookup(built.t, &bitsB);
    ASSERT_EQ(bitsA, bitsB);
    EXPECT_EQ(std::memcmp(fa, fb, sizeof(uint32_t) << bitsA), 0);
    // Only an empty table with room for the alphabet takes the copy.
    EXPECT_EQ(HuffBuildFixedLitLen(copied.t), -4501);
    TableOwner small;
    ASSERT_EQ(HuffCreate(287, &small.t), 0);
    EXPECT_EQ(HuffBuildFixedLitLen(small.t), -4501);
}

TEST(HuffEntries, AppendedInAnyOrderBuildsTheInsertedTable)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 50; ++round) {
        const auto lengths = RandomLengths(rng, 2 + rng() % 290, round % 2 == 0);
        std::vector<uint32_t> order(lengths.size());
        for (uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        if (round % 3 != 0)  // a third in increasing symbol order, as the engine appends
            std::shuffle(order.begin(), order.end(), rng);
        TableOwner inserted, appended;
        ASSERT_EQ(BuildTable(inserted, lengths, order), 0);
        ASSERT_EQ(HuffCreate(static_cast<uint32_t>(lengths.size()), &appended.t), 0);
        for (uint32_t sym : order)
            ASSERT_EQ(HuffAppend(appended.t, sym, lengths[sym]), 0);
        ASSERT_EQ(HuffBuild(appended.t), 0);
        ASSERT_EQ(appended.t->count, inserted.t->count);
        for (int32_t i = 0; i < inserted.t->count; ++i) {
            EXPECT_EQ(appended.t->entries[i].symbol, inserted.t->entries[i].symbol);
            EXPECT_EQ(appended.t->entries[i].code, inserted.t->entries[i].code);
        }
        ASSERT_EQ(appended.t->slotCount, inserted.t->slotCount);
        EXPECT_EQ(std::memcmp(appended.t->slots, inserted.t->slots,
                              (inserted.t->slotCount + 1u) * sizeof(HuffSlot)),
                  0);
    }
}

TEST(HuffAllocation, FailuresLeaveNothingBehind)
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
    TableOwner t;
    ASSERT_EQ(HuffCreate(288, &t.t), 0);
    for (uint32_t s = 0; s < 288; ++s)
        ASSERT_EQ(HuffInsert(t.t, s, FixedLitLenLength(s)), 0);
    MemTestFailAt(1);
    EXPECT_EQ(HuffBuild(t.t), -4500);
    MemTestFailAt(0);
    EXPECT_EQ(t.t->slots, nullptr);
    HuffDestroy(&t.t);
    EXPECT_EQ(t.t, nullptr);
    EXPECT_EQ(MemTestLiveBlocks(), live);
    HuffDestroy(&t.t);  // an empty place: nothing
    HuffDestroy(nullptr);
}

}  // namespace
