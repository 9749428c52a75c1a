// Canonical code tables: entry order, RFC 1951 code assignment, the decode
// table's layout and answers, and the choices for codes that are not
// complete (empty, incomplete, over-subscribed).
//
// Guards against: codes assigned in the wrong order, slots written past the
// table for odd length sets, a decoder that answers before it holds a whole
// code, a direct lookup (plain, or a decoder lookup with its literal pairs,
// bases and extra bits) that disagrees with HuffDecode, ways of building
// (from lengths, inside a table's room, the shared fixed table) whose slots
// differ from the layout the insert-and-build construction defines, and
// slots left unwritten in memory that is not zero-filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/zubmem.h"
#include "zip/huffman.h"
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

// What a decoder lookup must hold at every pattern, from HuffDecode and the
// RFC 1951 tables alone: a literal (paired with the next one exactly when
// that one's whole code follows within the width), a length or distance
// with its base and the bits its code and extra bits take, the end of
// block, a link to a subtable whose entries answer the longer patterns, or
// "ask HuffDecode" (consuming nothing) for everything else.
// `oracle` decodes the same code through its slots (a decoder table may
// answer HuffDecode from the lookup itself).
void ExpectDecoderLookup(const HuffTable* t, const HuffTable* oracle, HuffLookupKind kind,
                         const std::string& what)
{
    uint32_t bits = 99;
    const uint32_t* lookup = HuffDecoderLookup(t, &bits);
    ASSERT_NE(lookup, nullptr) << what;
    ASSERT_EQ(bits, kind == kHuffLookupLitLen ? 11u : 8u) << what;
    // Main-level patterns, then every longer pattern a subtable answers.
    struct Probe {
        uint32_t pattern, bits, entry;
        bool sub;
    };
    std::vector<Probe> probes;
    for (uint32_t p = 0; p < (1u << bits); ++p) {
        const uint32_t e = lookup[p];
        if (!(e & kHuffSubtable) || (e & kHuffLiteral)) {
            probes.push_back({p, bits, e, false});
            continue;
        }
        ASSERT_EQ(e & (kHuffExceptional | 0xFF), kHuffExceptional) << what << ", link " << p;
        const uint32_t width = (e >> 8) & 0xF;
        ASSERT_GT(width, 0u) << what;
        ASSERT_LE((e >> 16) + (1u << width), (1u << bits) + kHuffSubtableRoom) << what;
        ASSERT_GE(e >> 16, 1u << bits) << what;
        uint32_t sym = 0, len = 0;
        ASSERT_GT(HuffDecode(oracle, p, static_cast<uint8_t>(bits), &sym, &len), 0) << what << ", link " << p;
        for (uint32_t x = 0; x < (1u << width); ++x)
            probes.push_back({p | (x << bits), bits + width, lookup[(e >> 16) + x], true});
    }
    for (const Probe& probe : probes) {
        const uint32_t p = probe.pattern, e = probe.entry;
        uint32_t sym = 0, len = 0;
        const std::string at = what + ", pattern " + std::to_string(p) + (probe.sub ? " (subtable)" : "");
        if (HuffDecode(oracle, p, static_cast<uint8_t>(probe.bits), &sym, &len) != 0) {
            ASSERT_FALSE(probe.sub) << at << ": a subtable covers a complete code";
            ASSERT_EQ(e, kHuffExceptional) << at;
            continue;
        }
        const bool distance = kind == kHuffLookupDistance;
        if ((distance && sym > kLastDistanceCode) || (!distance && sym > kLastLengthSymbol)) {
            ASSERT_EQ(e, kHuffExceptional) << at;
        } else if (!distance && sym == kEndOfBlock) {
            ASSERT_EQ(e, kHuffExceptional | kHuffEndOfBlock | (len << 8) | len) << at;
        } else if (!distance && sym < kEndOfBlock) {
            ASSERT_TRUE(e & kHuffLiteral) << at;
            ASSERT_EQ((e >> 16) & 0xFF, sym) << at;
            ASSERT_EQ((e >> 8) & 0xF, len) << at;
            uint32_t sym2 = 0, len2 = 0;
            const bool pair = !probe.sub && len < bits &&
                              HuffDecode(oracle, p >> len, static_cast<uint8_t>(bits - len), &sym2, &len2) == 0 &&
                              sym2 < kEndOfBlock;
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

// Decoder lookups of every way of building, for random complete and
// incomplete codes of both alphabets, a single code, no code, the shared
// fixed code and the fixed distance code.  The plain lookup is not laid
// for them.
TEST(HuffDecoderLookup, EveryPatternAnswersAsHuffDecodeAndTheRfcTables)
{
    std::mt19937 rng(4711);
    struct Case {
        std::string name;
        HuffLookupKind kind;
        std::vector<uint32_t> lengths;
    };
    std::vector<Case> cases;
    for (int round = 0; round < 300; ++round) {
        const bool lit = round % 2 == 0;
        const uint32_t n = lit ? 257 + rng() % 32 : 2 + rng() % 31;  // a complete code needs two
        cases.push_back({"random " + std::to_string(round), lit ? kHuffLookupLitLen : kHuffLookupDistance,
                         RandomLengths(rng, n, round % 4 < 2)});
    }
    // Short literal codes, so that most patterns hold pairs.
    std::vector<uint32_t> shortLiterals(288, 0);
    for (uint32_t s = 0; s < 8; ++s)
        shortLiterals[s] = 4;
    shortLiterals[256] = 2;
    shortLiterals[257] = 3;
    shortLiterals[285] = 3;
    cases.push_back({"short literal codes", kHuffLookupLitLen, shortLiterals});
    cases.push_back({"one distance code", kHuffLookupDistance, {0, 0, 0, 1}});
    cases.push_back({"no distance code", kHuffLookupDistance, std::vector<uint32_t>(30, 0)});
    cases.push_back({"fixed lengths, built", kHuffLookupLitLen, FixedLengths()});
    for (const Case& c : cases) {
        const uint32_t n = static_cast<uint32_t>(c.lengths.size());
        const std::vector<uint8_t> l8(c.lengths.begin(), c.lengths.end());
        TableOwner fromLengths, inserted, oracle;
        ASSERT_EQ(BuildTable(oracle, c.lengths), 0) << c.name;
        ASSERT_EQ(HuffCreateDecoder(n, &fromLengths.t, c.kind), 0);
        ASSERT_EQ(HuffBuildFromLengths(fromLengths.t, l8.data(), n), 0) << c.name;
        ExpectDecoderLookup(fromLengths.t, oracle.t, c.kind, c.name + ", from lengths");
        uint32_t fastBits;
        EXPECT_EQ(HuffFastLookup(fromLengths.t, &fastBits), nullptr) << c.name;
        ASSERT_EQ(HuffCreateDecoder(n, &inserted.t, c.kind), 0);
        for (uint32_t s = n; s-- > 0;)
            ASSERT_EQ(HuffInsert(inserted.t, s, c.lengths[s]), 0);
        if (inserted.t->count > 0) {
            ASSERT_EQ(HuffBuild(inserted.t), 0) << c.name;
            ExpectDecoderLookup(inserted.t, oracle.t, c.kind, c.name + ", inserted");
        }
    }
    TableOwner fixedOracle;
    ASSERT_EQ(BuildTable(fixedOracle, FixedLengths()), 0);
    ExpectDecoderLookup(HuffFixedLitLen(), fixedOracle.t, kHuffLookupLitLen, "shared fixed table");

    const uint32_t* fixedDistance = HuffFixedDistanceLookup();
    for (uint32_t p = 0; p < 256; ++p) {
        const uint32_t code = Reverse(p & 31, 5);  // sent most significant bit first
        const uint32_t want = code > kLastDistanceCode
                                  ? kHuffExceptional
                                  : (uint32_t{kDistanceBase[code]} << 16) | (5u << 8) | (5u + kDistanceExtra[code]);
        EXPECT_EQ(fixedDistance[p], want) << "fixed distance pattern " << p;
    }
}

// A decoder table of a complete code answers HuffDecode from its lookup and
// lays its slots only for a symbol the lookup does not carry (286, 287,
// distance codes 30 and 31).  Either way every answer is the slot walk's,
// and a pattern that needs more bits asks for more than it has, never more
// than the code's length.
TEST(HuffDecodeTable, DeferredSlotsAnswerAsTheSlotWalk)
{
    std::mt19937 rng(99);
    struct Case {
        HuffLookupKind kind;
        std::vector<uint32_t> lengths;
    };
    std::vector<Case> cases;
    for (int round = 0; round < 60; ++round) {
        const bool lit = round % 2 == 0;
        const uint32_t n = lit ? 257 + rng() % 32 : 2 + rng() % 31;
        cases.push_back({lit ? kHuffLookupLitLen : kHuffLookupDistance, RandomLengths(rng, n, true)});
    }
    // Every length symbol and every distance code at once, and the two
    // symbols the lookup leaves to the slots.
    std::vector<uint32_t> allLit(288, 9);
    for (uint32_t s = 0; s < 224; ++s)
        allLit[s] = 8;
    cases.push_back({kHuffLookupLitLen, allLit});
    cases.push_back({kHuffLookupDistance, std::vector<uint32_t>(32, 5)});
    bool sawDeferred = false, sawLaid = false;
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        const Case& c = cases[ci];
        const std::string what = "case " + std::to_string(ci);
        const uint32_t n = static_cast<uint32_t>(c.lengths.size());
        const std::vector<uint8_t> l8(c.lengths.begin(), c.lengths.end());
        TableOwner oracle, t;
        ASSERT_EQ(BuildTable(oracle, c.lengths), 0) << what;
        ASSERT_EQ(HuffCreateDecoder(n, &t.t, c.kind), 0);
        ASSERT_EQ(HuffBuildFromLengths(t.t, l8.data(), n), 0) << what;
        sawDeferred |= t.t->slotsDeferred != 0;
        for (int probe = 0; probe < 3000; ++probe) {
            const uint32_t bits = rng() & 0x7FFF;
            const uint8_t available = static_cast<uint8_t>(rng() % 17);
            uint32_t sym = 0, len = 0, wantSym = 0, wantLen = 0;
            const int want = HuffDecode(oracle.t, bits, 32, &wantSym, &wantLen);
            ASSERT_EQ(want, 0) << what;  // a complete code answers every pattern
            const int got = HuffDecode(t.t, bits, available, &sym, &len);
            if (available >= wantLen) {
                ASSERT_EQ(got, 0) << what << ", bits " << bits;
                EXPECT_EQ(sym, wantSym) << what << ", bits " << bits;
                EXPECT_EQ(len, wantLen) << what << ", bits " << bits;
            } else {
                ASSERT_GT(got, static_cast<int>(available)) << what << ", bits " << bits;
                EXPECT_LE(got, static_cast<int>(wantLen)) << what << ", bits " << bits;
            }
        }
        // A symbol the lookup does not carry lays the slots; answers stay.
        const uint32_t odd = c.kind == kHuffLookupLitLen ? 286 : 30;
        if (n > odd && c.lengths[odd] != 0) {
            uint32_t code = 0, sym = 0, len = 0;
            for (int32_t i = 0; i < oracle.t->count; ++i)
                if (oracle.t->entries[i].symbol == odd)
                    code = oracle.t->entries[i].code;
            ASSERT_EQ(HuffDecode(t.t, code, 15, &sym, &len), 0) << what;
            EXPECT_EQ(sym, odd) << what;
            EXPECT_EQ(len, c.lengths[odd]) << what;
            EXPECT_EQ(t.t->slotsDeferred, 0) << what;
            EXPECT_EQ(t.t->slotCount, oracle.t->slotCount) << what;
            sawLaid = true;
        }
    }
    EXPECT_TRUE(sawDeferred);
    EXPECT_TRUE(sawLaid);
}

TEST(HuffDecodeTable, SharedFixedCodeEqualsTheBuiltOne)
{
    TableOwner built;
    ASSERT_EQ(BuildTable(built, FixedLengths()), 0);
    const HuffTable* shared = HuffFixedLitLen();
    ASSERT_EQ(shared->count, built.t->count);
    EXPECT_EQ(shared->capacity, built.t->capacity);
    for (int32_t i = 0; i < built.t->count; ++i) {
        EXPECT_EQ(shared->entries[i].symbol, built.t->entries[i].symbol) << i;
        EXPECT_EQ(shared->entries[i].code, built.t->entries[i].code) << i;
        EXPECT_EQ(shared->entries[i].length, built.t->entries[i].length) << i;
    }
    ASSERT_EQ(shared->slotCount, built.t->slotCount);
    for (uint32_t i = 0; i <= built.t->slotCount; ++i) {
        const HuffSlot& a = shared->slots[i];
        const HuffSlot& b = built.t->slots[i];
        EXPECT_TRUE(a.next == b.next && a.bits == b.bits && a.placed == b.placed && a.symbol == b.symbol)
            << "slot " << i;
    }
    uint32_t bitsA = 0, bitsB = 0;
    const uint32_t* fa = HuffFastLookup(shared, &bitsA);
    const uint32_t* fb = HuffFastLookup(built.t, &bitsB);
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

// The slot layout as filling each level in code order and then swapping each
// pair into bit-reversed order gives it, step by step: the reference the
// built tables must equal slot for slot.
struct ReferenceLayout {
    const std::vector<HuffEntry>& e;
    std::vector<HuffSlot> slots;
    size_t pos = 0;
    uint32_t nextFree = 0;

    bool Belongs(uint32_t mask, uint32_t value) const { return (e[pos].code & mask) == value; }
    bool SharesPrefix(uint32_t b) const
    {
        const uint32_t m = (1u << b) - 1;
        return (e[pos].code & m) == (e[pos + 1].code & m);
    }
    uint32_t Count(uint32_t a, uint32_t b, uint32_t mask, uint32_t value)
    {
        uint32_t total = 1u << (b - a);
        while (pos + 1 < e.size() && Belongs(mask, value)) {
            if (SharesPrefix(b))
                total += Count(b, e[pos].length, (1u << b) - 1, e[pos].code & ((1u << b) - 1));
            else
                ++pos;
        }
        return total;
    }
    void Fill(uint32_t a, uint32_t b, uint32_t mask, uint32_t value)
    {
        const uint32_t base = nextFree, size = 1u << (b - a);
        nextFree += size;
        for (uint32_t i = 0; i < size; ++i)
            slots[base + i].bits = -1;
        uint32_t cur = base;
        while (pos + 1 < e.size() && Belongs(mask, value)) {
            const HuffEntry& x = e[pos];
            if (SharesPrefix(b)) {
                slots[cur].next = static_cast<uint16_t>(nextFree);
                slots[cur].bits = static_cast<int8_t>(x.length - b);
                ++cur;
                Fill(b, x.length, (1u << b) - 1, x.code & ((1u << b) - 1));
            } else {
                slots[cur].symbol = x.symbol;
                slots[cur].bits = static_cast<int8_t>(x.length);
                ++cur;
                ++pos;
            }
        }
        if (pos + 1 == e.size() && cur < base + size && Belongs(mask, value)) {
            slots[cur].symbol = e[pos].symbol;
            slots[cur].bits = static_cast<int8_t>(e[pos].length);
            ++pos;  // placed once: outer levels leave their spare slots empty
        }
        for (uint32_t i = 0; i < size; ++i)
            if (!slots[base + i].placed) {
                const uint32_t r = Reverse(i, b - a);
                if (r != i) {
                    std::swap(slots[base + i], slots[base + r]);
                    slots[base + i].placed = slots[base + r].placed = 1;
                }
            }
    }
    // Entries sorted, with their codes.
    explicit ReferenceLayout(const std::vector<HuffEntry>& entries) : e(entries)
    {
        const uint32_t w0 = e[0].length;
        const uint32_t count = Count(0, w0, 0, 0);
        slots.assign(count + 1, HuffSlot{0, 0, 0, 0});
        pos = 0;
        Fill(0, w0, 0, 0);
        slots[count] = HuffSlot{0, static_cast<int8_t>(w0), 0, 0};
        for (auto& sl : slots)
            sl.placed = 0;  // a construction mark: without meaning afterwards
    }
};

// Expects `t` to be the table of `lengths`: entries in canonical order with
// the reference codes, slots as the reference layout, and a lookup that
// agrees with HuffDecode.
void ExpectTableOf(const HuffTable* t, const std::vector<uint32_t>& lengths,
                   const std::string& what)
{
    const auto codes = ReferenceCodes(lengths);
    std::vector<HuffEntry> want;
    for (uint32_t len = 1; len <= 15; ++len)
        for (uint32_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] == len)
                want.push_back(HuffEntry{s, Reverse(codes[s], len), static_cast<uint8_t>(len)});
    ASSERT_EQ(t->count, static_cast<int32_t>(want.size())) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(t->entries[i].symbol, want[i].symbol) << what << " entry " << i;
        ASSERT_EQ(t->entries[i].code, want[i].code) << what << " entry " << i;
        ASSERT_EQ(t->entries[i].length, want[i].length) << what << " entry " << i;
    }
    ASSERT_NE(t->slots, nullptr) << what;
    if (want.empty())
        return;
    const ReferenceLayout ref(want);
    ASSERT_EQ(t->slotCount + 1u, ref.slots.size()) << what;
    for (size_t i = 0; i < ref.slots.size(); ++i) {
        const HuffSlot& a = t->slots[i];
        const HuffSlot& b = ref.slots[i];
        ASSERT_TRUE(a.next == b.next && a.bits == b.bits && a.placed == b.placed &&
                    a.symbol == b.symbol)
            << what << " slot " << i;
    }
    uint32_t fastBits = 0;
    const uint32_t* fast = HuffFastLookup(t, &fastBits);
    for (uint32_t p = 0; p < (1u << fastBits); ++p) {
        uint32_t sym = 0, len = 0;
        const int r = HuffDecode(t, p, static_cast<uint8_t>(fastBits), &sym, &len);
        ASSERT_EQ(fast[p], r == 0 ? sym | (len << 16) : 0u) << what << " pattern " << p;
    }
}

// Every way of building a table gives the same one: inserting in any order
// then HuffBuild, or HuffBuildFromLengths, into a table made by HuffCreate
// or HuffCreateWithRoom; complete codes, incomplete ones (some needing more
// slots than the room), a single code and none.
TEST(HuffBuildWays, EveryWayGivesTheReferenceTable)
{
    std::mt19937 rng(99);
    std::vector<std::vector<uint32_t>> sets = {
        FixedLengths(),
        {0, 0, 1, 0},
        std::vector<uint32_t>(19, 0),
        {1, 15, 15},                  // 2 + 16384 slots: more than any room here
        {2, 2, 2, 3, 0, 15, 15, 14},  // incomplete, with deep levels
    };
    for (int round = 0; round < 300; ++round)
        sets.push_back(RandomLengths(rng, 1 + rng() % 300, round % 2 == 0));
    // Complete codes whose every length is longer than the direct lookup.
    sets.push_back(std::vector<uint32_t>(2048, 11));
    sets.push_back(std::vector<uint32_t>(4096, 12));
    // Slots and lookups are not zero-filled: each must be written.
    const PoisonedMemory poisoned;
    for (size_t i = 0; i < sets.size(); ++i) {
        const auto& lengths = sets[i];
        std::vector<uint32_t> order(lengths.size());
        for (uint32_t k = 0; k < order.size(); ++k)
            order[k] = k;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<uint8_t> bytes(lengths.begin(), lengths.end());
        const uint32_t n = static_cast<uint32_t>(lengths.size());
        for (bool room : {false, true}) {
            const std::string what = "set " + std::to_string(i) + (room ? ", with room" : "");
            TableOwner inserted, fromLengths;
            ASSERT_EQ((room ? HuffCreateWithRoom : HuffCreate)(n, &inserted.t), 0);
            for (uint32_t sym : order)
                ASSERT_EQ(HuffInsert(inserted.t, sym, lengths[sym]), 0);
            ASSERT_EQ(HuffBuild(inserted.t), 0) << what;
            ExpectTableOf(inserted.t, lengths, what + ", inserted");
            ASSERT_EQ((room ? HuffCreateWithRoom : HuffCreate)(n, &fromLengths.t), 0);
            ASSERT_EQ(HuffBuildFromLengths(fromLengths.t, bytes.data(), n), 0) << what;
            ExpectTableOf(fromLengths.t, lengths, what + ", from lengths");
        }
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
        ASSERT_EQ(HuffCreateWithRoom(c.capacity, &t.t), 0);
        const uint32_t n = static_cast<uint32_t>(c.lengths.size());
        EXPECT_EQ(HuffBuildFromLengths(t.t, c.lengths.data(), n), c.want) << c.name;
        EXPECT_EQ(t.t->slots, nullptr) << c.name;
    }
    // Only an empty, unbuilt table takes lengths.
    TableOwner t;
    ASSERT_EQ(HuffCreateWithRoom(4, &t.t), 0);
    const uint8_t two[2] = {1, 1};
    ASSERT_EQ(HuffBuildFromLengths(t.t, two, 2), 0);
    EXPECT_EQ(HuffBuildFromLengths(t.t, two, 2), -4501);
    EXPECT_EQ(HuffBuildFromLengths(nullptr, two, 2), -4501);
    TableOwner u;
    ASSERT_EQ(HuffCreate(4, &u.t), 0);
    ASSERT_EQ(HuffInsert(u.t, 0, 1), 0);
    EXPECT_EQ(HuffBuildFromLengths(u.t, two, 2), -4501);
}

// Callers may lay the entries themselves (the deflate side does); entries
// that HuffInsert could not have left are refused before any walk.
TEST(HuffBuildWays, RefusesEntriesInsertCouldNotHaveLeft)
{
    struct {
        const char* name;
        std::vector<HuffEntry> entries;
    } cases[] = {
        {"a length of 0", {{0, 0, 0}, {1, 0, 1}, {2, 0, 1}}},
        {"lengths out of order", {{0, 0, 2}, {1, 0, 1}, {2, 0, 2}}},
        {"symbols out of order", {{1, 0, 1}, {0, 0, 1}}},
    };
    for (const auto& c : cases) {
        TableOwner t;
        ASSERT_EQ(HuffCreate(static_cast<uint32_t>(c.entries.size()), &t.t), 0);
        std::copy(c.entries.begin(), c.entries.end(), t.t->entries);
        t.t->count = static_cast<int32_t>(c.entries.size());
        EXPECT_EQ(HuffBuild(t.t), -4501) << c.name;
        EXPECT_EQ(t.t->slots, nullptr) << c.name;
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

// A table with room is one block: its creation can fail only once, a
// complete code builds inside it, and only a layout larger than the room
// asks for (and can fail for) a block of its own.
TEST(HuffAllocation, TablesWithRoom)
{
    const int64_t live = MemTestLiveBlocks();
    HuffTable* none = nullptr;
    MemTestFailAt(1);
    EXPECT_EQ(HuffCreateWithRoom(288, &none), -4500);
    MemTestFailAt(0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(MemTestLiveBlocks(), live);

    const auto fixed = FixedLengths();
    const std::vector<uint8_t> complete(fixed.begin(), fixed.end());
    const std::vector<uint8_t> wide = {1, 0, 15, 15};  // 16386 slots
    struct {
        const char* name;
        const std::vector<uint8_t>& lengths;
        uint64_t allocations;  // by the build
    } cases[] = {{"complete code", complete, 0}, {"incomplete, wider than the room", wide, 1}};
    for (const auto& c : cases) {
        const uint32_t n = static_cast<uint32_t>(c.lengths.size());
        // The kind of lookup changes nothing in what a build allocates.
        for (const HuffLookupKind kind : {kHuffLookupPlain, kHuffLookupLitLen, kHuffLookupDistance}) {
            TableOwner t;
            const uint64_t created = MemTestAllocCount();
            ASSERT_EQ(HuffCreateDecoder(n, &t.t, kind), 0);
            EXPECT_EQ(MemTestAllocCount() - created, 1u) << c.name;
            const uint64_t before = MemTestAllocCount();
            ASSERT_EQ(HuffBuildFromLengths(t.t, c.lengths.data(), n), 0) << c.name;
            EXPECT_EQ(MemTestAllocCount() - before, c.allocations) << c.name << ", kind " << int(kind);
        }
        EXPECT_EQ(MemTestLiveBlocks(), live) << c.name;
        if (c.allocations == 0)
            continue;
        TableOwner t;
        ASSERT_EQ(HuffCreateWithRoom(n, &t.t), 0);
        MemTestFailAt(1);
        EXPECT_EQ(HuffBuildFromLengths(t.t, c.lengths.data(), n), -4500) << c.name;
        MemTestFailAt(0);
        EXPECT_EQ(t.t->slots, nullptr) << c.name;
        HuffDestroy(&t.t);
        EXPECT_EQ(MemTestLiveBlocks(), live) << c.name;
    }
}

}  // namespace
