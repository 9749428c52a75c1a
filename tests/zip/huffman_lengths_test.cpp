// Code lengths from symbol counts: the merge's exact tie rules (equal counts
// must always give the same lengths, or streams drift), the 7-bit depth rule
// of the code-length alphabet, and the mended over-long case, where every
// decoder must still accept the code: lengths of at most 15, a complete code,
// and no length for unused symbols.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "io/zubmem.h"
#include "zip/deflate_support.h"
#include "zip/huffman_lengths.h"

namespace {

using Counts = std::map<int, int>;   // symbol -> count
using Lengths = std::map<int, int>;  // symbol -> expected length; others 0

struct Made {
    int rc = 0;
    std::vector<int> lengths;
    bool hasCodeTable = false;
};

Made MakeLengths(uint16_t symbols, const Counts& counts, bool limited)
{
    Made m;
    HuffMakeTable* t = nullptr;
    EXPECT_EQ(HuffMakeCreate(&t, symbols), 0);
    for (const auto& [sym, n] : counts)
        for (int i = 0; i < n; ++i)
            HuffMakeCount(t, uint32_t(sym));
    m.rc = HuffMakeLengths(t, limited);
    for (int s = 0; s < symbols; ++s)
        m.lengths.push_back(t->entries[s].length);
    m.hasCodeTable = t->codeTable != nullptr;
    HuffMakeDestroy(&t);
    EXPECT_EQ(t, nullptr);
    return m;
}

// Kraft sum in units of 2^-15: 32768 for a complete code.
long Kraft(const std::vector<int>& lengths)
{
    long sum = 0;
    for (int l : lengths)
        if (l)
            sum += 1L << (15 - l);
    return sum;
}

Counts Fibonacci(int first, int n)
{
    Counts c;
    int a = 1, b = 1;
    for (int i = 0; i < n; ++i) {
        c[first + i] = a;
        const int next = a + b;
        a = b;
        b = next;
    }
    return c;
}

struct LengthCase {
    const char* name;
    uint16_t symbols;
    bool limited;
    Counts counts;
    Lengths expected;
};

const LengthCase kLengthCases[] = {
    {"one used symbol gets length 1", 287, false, {{65, 5}}, {{65, 1}}},
    {"two used symbols get length 1 each", 33, false, {{0, 9}, {7, 1}}, {{0, 1}, {7, 1}}},
    {"five single counts: last unmerged symbols merge first", 287, false,
     {{97, 1}, {98, 1}, {99, 1}, {256, 1}, {260, 1}},
     {{97, 2}, {98, 3}, {99, 3}, {256, 2}, {260, 2}}},
    {"an unmerged symbol wins a tie against a merged group", 19, true,
     {{0, 1}, {1, 2}, {18, 3}}, {{0, 2}, {1, 2}, {18, 1}}},
    {"depth rule keeps twelve skewed code-length symbols within 7", 19, true,
     {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 8}, {6, 13}, {7, 21}, {8, 34}, {9, 55},
      {10, 89}, {11, 144}},
     {{0, 7}, {1, 7}, {2, 6}, {3, 5}, {4, 4}, {5, 3}, {6, 5}, {7, 5}, {8, 4}, {9, 3},
      {10, 2}, {11, 2}}},
    {"canonical example 2 1 3 3", 19, false, {{0, 2}, {1, 4}, {2, 1}, {3, 1}},
     {{0, 2}, {1, 1}, {2, 3}, {3, 3}}},
    // Without the limit a pick has no upper bound: the last merge still finds
    // the group of 32,767 or more that a bounded pick would pass over.
    {"a group heavier than 32,767 still merges", 287, false,
     {{0, 40000}, {1, 1}, {2, 1}}, {{0, 1}, {1, 2}, {2, 2}}},
    {"two heavy groups of 32,767 and 40,000 merge", 287, false,
     {{0, 32767}, {1, 20000}, {2, 20000}}, {{0, 1}, {1, 2}, {2, 2}}},
};

TEST(HuffMakeLengths, CountsGiveTheDefinedLengths)
{
    for (const LengthCase& c : kLengthCases) {
        SCOPED_TRACE(c.name);
        const Made m = MakeLengths(c.symbols, c.counts, c.limited);
        ASSERT_EQ(m.rc, 0);
        EXPECT_TRUE(m.hasCodeTable);
        for (int s = 0; s < c.symbols; ++s) {
            const auto it = c.expected.find(s);
            EXPECT_EQ(m.lengths[size_t(s)], it == c.expected.end() ? 0 : it->second) << "symbol " << s;
        }
    }
}

TEST(HuffMakeLengths, QueueMergeMakesTheWalksPicks)
{
    // The alphabets of a block merge through queues; a table of more than 288
    // symbols still merges by walking.  On the same counts both must leave the
    // same lengths, groups, weights and depths.
    std::mt19937 rng(9);
    for (int round = 0; round < 3000; ++round) {
        HuffMakeTable* queued = nullptr;
        HuffMakeTable* walked = nullptr;
        ASSERT_EQ(HuffMakeCreate(&queued, 287), 0);
        ASSERT_EQ(HuffMakeCreate(&walked, 289), 0);
        const int used = 1 + int(rng() % 287);
        const int shape = round % 4;  // ties galore, small, powers of two, skewed
        for (int k = 0; k < used; ++k) {
            const uint32_t sym = rng() % 287;
            const uint32_t n = shape == 0 ? 1 + rng() % 2
                               : shape == 1 ? 1 + rng() % 60
                               : shape == 2 ? 1u << (rng() % 10)
                                            : (rng() % 8 == 0 ? 1 + rng() % 3000 : 1);
            for (uint32_t i = 0; i < n; ++i) {
                HuffMakeCount(queued, sym);
                HuffMakeCount(walked, sym);
            }
        }
        ASSERT_EQ(HuffMakeLengths(queued, 0), 0);
        ASSERT_EQ(HuffMakeLengths(walked, 0), 0);
        for (int s = 0; s < 287; ++s) {
            const HuffMakeEntry& a = queued->entries[s];
            const HuffMakeEntry& b = walked->entries[s];
            ASSERT_EQ(a.length, b.length) << "round " << round << ", symbol " << s;
            ASSERT_EQ(a.group, b.group) << "round " << round << ", symbol " << s;
            ASSERT_EQ(a.weight, b.weight) << "round " << round << ", symbol " << s;
            ASSERT_EQ(a.depth, b.depth) << "round " << round << ", symbol " << s;
        }
        HuffMakeDestroy(&queued);
        HuffMakeDestroy(&walked);
    }
}

TEST(HuffMakeLengths, NothingCountedGivesNoLengthsAndNoCodeTable)
{
    const Made m = MakeLengths(33, {}, false);
    EXPECT_EQ(m.rc, 0);
    EXPECT_FALSE(m.hasCodeTable);
    EXPECT_EQ(Kraft(m.lengths), 0);
    EXPECT_EQ(HuffMakeLengths(nullptr, 0), 0);
}

struct LongCase {
    const char* name;
    uint16_t symbols;
    Counts counts;
};

// Counts whose free merge needs lengths above 15.
std::vector<LongCase> LongCases()
{
    Counts spread;
    int a = 1, b = 1;
    for (int i = 0; i < 24; ++i) {
        spread[i * 11] = a;
        const int next = a + b;
        a = b;
        b = next;
    }
    return {
        {"18 distance codes with Fibonacci counts", 33, Fibonacci(0, 18)},
        {"distance codes 2..19 with Fibonacci counts, as a parse gives them", 33, Fibonacci(2, 18)},
        {"literals, end of block and lengths 240..259 with Fibonacci counts", 287, Fibonacci(240, 20)},
        {"24 Fibonacci symbols spread over the literal/length alphabet", 287, spread},
    };
}

TEST(HuffMakeLengths, OverLongCodesBecomeCompleteCodesOfUsedSymbolsOnly)
{
    for (const LongCase& c : LongCases()) {
        SCOPED_TRACE(c.name);
        const Made m = MakeLengths(c.symbols, c.counts, false);
        ASSERT_EQ(m.rc, 0);
        for (int s = 0; s < c.symbols; ++s) {
            const int l = m.lengths[size_t(s)];
            EXPECT_LE(l, 15) << "symbol " << s;
            EXPECT_EQ(l != 0, c.counts.count(s) != 0) << "symbol " << s;
        }
        EXPECT_EQ(Kraft(m.lengths), 32768);
        // Dearer than the free optimum: no code within 15 bits reaches it, so
        // the free merge would have gone past 15.
        long cost = 0;
        for (const auto& [sym, n] : c.counts)
            cost += long(n) * m.lengths[size_t(sym)];
        std::vector<long> counts;
        for (const auto& kv : c.counts)
            counts.push_back(kv.second);
        EXPECT_GT(cost, deflate_test::FreeOptimumCost(counts));
        // Optimal codes never give a more frequent symbol a longer code, and
        // one as skewed as this uses the whole 15 bits.
        int longest = 0;
        for (const auto& [a, na] : c.counts) {
            longest = std::max(longest, m.lengths[size_t(a)]);
            for (const auto& [b, nb] : c.counts) {
                if (na > nb) {
                    EXPECT_LE(m.lengths[size_t(a)], m.lengths[size_t(b)]) << a << " vs " << b;
                }
            }
        }
        EXPECT_EQ(longest, 15);
    }
}

TEST(HuffMakeLengths, CodeLengthAlphabetNeverExceedsSevenBits)
{
    // Every count pattern of the seven-bit alphabet, from flat to steeply
    // skewed, ends within 7 bits with a complete code.
    for (int n = 2; n <= 19; ++n) {
        for (int shape = 0; shape < 3; ++shape) {
            Counts c;
            int a = 1, b = 1;
            for (int s = 0; s < n; ++s) {
                c[s] = shape == 0 ? 1 : shape == 1 ? 1 + s * 7 : a;
                const int next = a + b;
                a = b;
                b = next;
            }
            const Made m = MakeLengths(19, c, true);
            ASSERT_EQ(m.rc, 0);
            for (int s = 0; s < 19; ++s)
                EXPECT_LE(m.lengths[size_t(s)], 7) << n << " symbols, shape " << shape;
            EXPECT_EQ(Kraft(m.lengths), 32768) << n << " symbols, shape " << shape;
        }
    }
}

TEST(HuffMakeMaxDepth, GroupsLeftSetTheAllowedDepth)
{
    const struct {
        int groups, depth;
    } cases[] = {{1, 7}, {2, 6}, {3, 5}, {4, 5}, {5, 4}, {9, 4}, {19, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(HuffMakeMaxDepth(c.groups), c.depth) << c.groups << " groups";
}

TEST(HuffMakeGetCode, GivesTheCanonicalCodesOfTheCodeTable)
{
    HuffMakeTable* t = nullptr;
    ASSERT_EQ(HuffMakeCreate(&t, 19), 0);
    const Counts counts = {{0, 2}, {1, 4}, {2, 1}, {3, 1}};
    for (const auto& [sym, n] : counts)
        for (int i = 0; i < n; ++i)
            HuffMakeCount(t, uint32_t(sym));
    EXPECT_EQ(t->total, 8);
    ASSERT_EQ(HuffMakeLengths(t, 0), 0);

    // Lengths 2 1 3 3: codes 10 0 110 111, stored bit-reversed.
    const struct {
        uint32_t symbol, code, length;
    } expected[] = {{0, 0b01, 2}, {1, 0b0, 1}, {2, 0b011, 3}, {3, 0b111, 3}};
    for (const auto& x : expected) {
        uint32_t code = 99, length = 99;
        EXPECT_EQ(HuffMakeGetCode(t, x.symbol, &code, &length), 0);
        EXPECT_EQ(code, x.code) << "symbol " << x.symbol;
        EXPECT_EQ(length, x.length) << "symbol " << x.symbol;
    }
    // Every lookup agrees with the sorted entries of the code table.
    for (int32_t i = 0; i < t->codeTable->count; ++i) {
        const HuffEntry& h = t->codeTable->entries[i];
        uint32_t code, length;
        ASSERT_EQ(HuffMakeGetCode(t, h.symbol, &code, &length), 0);
        EXPECT_EQ(code, h.code);
        EXPECT_EQ(length, h.length);
    }
    uint32_t code = 99, length = 99;
    EXPECT_EQ(HuffMakeGetCode(t, 4, &code, &length), -1);  // never counted
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(HuffMakeGetCode(t, 19, &code, &length), -1);  // outside the alphabet
    HuffMakeDestroy(&t);
}

TEST(HuffMakeMemory, EveryFailedAllocationGives4500AndLeaksNothing)
{
    const int64_t live = MemTestLiveBlocks();
    // Create: record, then entries.
    for (uint64_t n = 1; n <= 2; ++n) {
        HuffMakeTable* t = nullptr;
        MemTestFailAt(n);
        EXPECT_EQ(HuffMakeCreate(&t, 287), -4500) << "allocation " << n;
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(MemTestLiveBlocks(), live);
    }
    MemTestFailAt(0);
    // Lengths: the code table and what building it needs, and package-merge's
    // scratch on the over-long road.
    for (const Counts& counts : {Counts{{1, 3}, {2, 5}, {9, 1}}, Fibonacci(0, 18)}) {
        for (uint64_t n = 1;; ++n) {
            HuffMakeTable* t = nullptr;
            ASSERT_EQ(HuffMakeCreate(&t, 33), 0);
            for (const auto& [sym, k] : counts)
                for (int i = 0; i < k; ++i)
                    HuffMakeCount(t, uint32_t(sym));
            MemTestFailAt(n);
            const int rc = HuffMakeLengths(t, 0);
            MemTestFailAt(0);
            HuffMakeDestroy(&t);
            EXPECT_EQ(MemTestLiveBlocks(), live);
            if (rc == 0)
                break;
            EXPECT_EQ(rc, -4500) << "allocation " << n;
            ASSERT_LT(n, 10u);
        }
    }
    HuffMakeTable** nowhere = nullptr;
    HuffMakeDestroy(nowhere);  // a null place and a null table do nothing
    HuffMakeTable* none = nullptr;
    HuffMakeDestroy(&none);
}

}  // namespace
