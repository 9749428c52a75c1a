// The match finder: which candidate a search returns (the greedy parse and so
// the whole stream depend on it), its effort bounds (128 nodes, stop at 256
// bytes), overlapping matches, the node store's growth, and failed growth.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/zubmem.h"
#include "zip/hash.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A table holding positions [0, upto) of `data`.
struct Finder {
    HashTable* table = nullptr;
    const Bytes& data;
    Finder(const Bytes& d, size_t upto) : data(d)
    {
        EXPECT_EQ(HashCreate(&table), 0);
        for (size_t p = 0; p < upto; ++p)
            EXPECT_EQ(HashInsert(table, data.data() + p, int32_t(p)), 0);
    }
    ~Finder() { HashDestroy(&table); }
    // Length found at p with at most maxLength bytes, and its distance.
    std::pair<int, int> Find(size_t p, int maxLength) const
    {
        EXPECT_LE(p + size_t(maxLength), data.size());
        const HashNode* node = HashFirst(table, data.data() + p);
        if (!node)
            return {0, 0};
        uint16_t distance = 0;
        const int len = HashFindMatch(node, data.data(), data.data() + p, maxLength, &distance);
        return {len, distance};
    }
};

struct FindCase {
    const char* name;
    Bytes data;
    size_t entered;  // positions entered before the search
    size_t at;       // search position
    int maxLength;
    int length;      // expected
    int distance;    // expected when length > 0
};

// 258 bytes that repeat nowhere inside themselves.
Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An older full-length copy, a newer copy that breaks after `newer` bytes,
// then the current string.
FindCase EarlyStop(const char* name, size_t newer, int length, bool newerWins)
{
    const Bytes p = Pattern(258, 7);
    Bytes cut(p.begin(), p.begin() + long(newer));
    cut.push_back(uint8_t(p[newer] ^ 0xFF));
    const Bytes data = Concat({p, Of("--"), cut, Of("--"), p});
    const size_t at = data.size() - 258;
    const int distance = newerWins ? int(at - (258 + 2)) : int(at);
    return {name, data, at, at, 258, length, distance};
}

// `shorter` nodes that match 4 bytes are newer than one that matches 40.
FindCase ChainBound(const char* name, int shorter, int length)
{
    const Bytes p = Pattern(40, 3);
    Bytes data = p;
    for (int i = 0; i < shorter; ++i) {
        data.insert(data.end(), p.begin(), p.begin() + 4);
        data.push_back(uint8_t(p[4] ^ 0x55));
        data.push_back(uint8_t('A' + i % 26));
    }
    const size_t at = data.size();
    data.insert(data.end(), p.begin(), p.end());
    const int distance = length == 40 ? int(at) : 6;
    return {name, data, at, at, 40, length, distance};  // the block ends with the copy
}

std::vector<FindCase> FindCases()
{
    return {
        // 0x10 0 0 and 0 1 0 share a hash value.
        {"a same-hash node with other bytes is no match", Bytes{0x10, 0, 0, 0, 1, 0}, 1, 3, 3, 0, 0},
        {"equal lengths: the nearer candidate", Of("abcXabcYabcZ"), 8, 8, 4, 3, 4},
        {"abcabcabc at 3, at most 6: overlapping 6 at distance 3", Of("abcabcabc"), 1, 3, 6, 6, 3},
        {"one repeated byte: distance 3, up to the maximum", Bytes(300, 'q'), 1, 3, 258, 258, 3},
        {"one repeated byte: up to the block end", Bytes(40, 'q'), 1, 3, 37, 37, 3},
        {"maximum length 3 takes the first matching node", Of("abcdabcdabcd"), 5, 8, 3, 3, 4},
        {"longest of several", Of("abcd__abcdef__abcdeX__abcdef"), 22, 22, 6, 6, 16},
        EarlyStop("a newer 256-byte match ends the search", 256, 256, true),
        EarlyStop("a newer 257-byte match ends the search", 257, 257, true),
        EarlyStop("a newer 255-byte match does not", 255, 258, false),
        ChainBound("127 newer nodes: the old long match is still seen", 127, 40),
        ChainBound("128 newer nodes: the old long match is out of reach", 128, 4),
    };
}

TEST(HashFindMatch, ReturnsTheDefinedCandidate)
{
    for (const FindCase& c : FindCases()) {
        SCOPED_TRACE(c.name);
        Finder f(c.data, c.entered);
        const auto [length, distance] = f.Find(c.at, c.maxLength);
        EXPECT_EQ(length, c.length);
        if (c.length > 0) {
            EXPECT_EQ(distance, c.distance);
        }
    }
}

TEST(HashMatchLength, OverlapRepeatsThePatternOfItsDistance)
{
    const struct {
        std::string data;
        size_t candidate, current;
        int expected;
    } cases[] = {
        {"abcabcabc", 0, 3, 6},
        {"abcabcabX", 0, 3, 5},
        {"xyzxyzxyzxyzxy", 0, 3, 11},
        {"abcdeabcdfff", 0, 5, 4},
    };
    for (const auto& c : cases) {
        const Bytes d = Of(c.data);
        EXPECT_EQ(HashMatchLength(d.data() + c.candidate, d.data() + c.current, d.data() + d.size(), 3),
                  c.expected)
            << c.data;
    }
}

TEST(HashInsert, NodeBlocksOf2730ServeAWholeBlock)
{
    const Bytes data = Pattern(32768, 11);
    HashTable* t = nullptr;
    ASSERT_EQ(HashCreate(&t), 0);
    EXPECT_EQ(t->nodesPerBlock, 2730u);
    EXPECT_EQ(t->blockSlots, 0);
    const struct {
        int32_t upto;
        int32_t blocks;
    } steps[] = {{1, 1}, {2730, 1}, {2731, 2}, {5461, 3}, {32766, 13}};
    int32_t p = 0;
    for (const auto& s : steps) {
        for (; p < s.upto; ++p)
            ASSERT_EQ(HashInsert(t, data.data() + p, p), 0);
        EXPECT_EQ(t->blockSlots, s.blocks) << s.upto << " strings";
        EXPECT_EQ(t->currentBlock, s.blocks - 1);
    }
    // Chains run across node blocks: every entered string is found at its place.
    for (int32_t q = 0; q < 32766; q += 997) {
        int found = 0;
        for (const HashNode* n = HashFirst(t, data.data() + q); n; n = n->next)
            found += n->position == q;
        EXPECT_EQ(found, 1) << "position " << q;
    }
    HashDestroy(&t);
    EXPECT_EQ(t, nullptr);
    HashDestroy(&t);       // a null table does nothing
    HashDestroy(nullptr);  // nor does a null place
}

TEST(HashInsertRun, EntersWhatSingleInsertsEnter)
{
    // Runs that cross node blocks, on data with many equal strings.
    Bytes data = Pattern(9000, 13);
    for (size_t i = 0; i < data.size(); ++i)
        if (i % 7 < 4)
            data[i] = uint8_t(i % 3);
    HashTable* one = nullptr;
    HashTable* run = nullptr;
    ASSERT_EQ(HashCreate(&one), 0);
    ASSERT_EQ(HashCreate(&run), 0);
    const int32_t cuts[] = {0, 1, 2, 2729, 2731, 2740, 5461, 8000, 8997};
    for (size_t k = 0; k + 1 < sizeof cuts / sizeof cuts[0]; ++k) {
        ASSERT_EQ(HashInsertRun(run, data.data(), cuts[k], cuts[k + 1] - 1), 0);
        for (int32_t q = cuts[k]; q < cuts[k + 1]; ++q)
            ASSERT_EQ(HashInsert(one, data.data() + q, q), 0);
    }
    EXPECT_EQ(run->blockSlots, one->blockSlots);
    EXPECT_EQ(run->nodesUsed, one->nodesUsed);
    for (int32_t q = 0; q < 8997; ++q) {
        const HashNode* a = HashFirst(one, data.data() + q);
        const HashNode* b = HashFirst(run, data.data() + q);
        for (; a && b; a = a->next, b = b->next) {
            ASSERT_EQ(a->position, b->position) << "string at " << q;
            ASSERT_EQ(a->bytes, b->bytes);
        }
        ASSERT_EQ(a == nullptr, b == nullptr) << "string at " << q;
    }
    HashDestroy(&one);
    HashDestroy(&run);
}

TEST(HashMemory, FailuresGive4500AndLeaveTheTableSound)
{
    const int64_t live = MemTestLiveBlocks();
    for (uint64_t n = 1; n <= 2; ++n) {  // record, heads
        HashTable* t = nullptr;
        MemTestFailAt(n);
        EXPECT_EQ(HashCreate(&t), -4500);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(MemTestLiveBlocks(), live);
    }
    MemTestFailAt(0);

    // Growth fails for the first node block (array, then block) and for the
    // second (larger array, then block); the refused string is not entered,
    // and the next insert succeeds.
    const Bytes data = Pattern(6000, 5);
    for (int32_t at : {0, 2730}) {
        for (uint64_t n = 1; n <= 2; ++n) {
            HashTable* t = nullptr;
            ASSERT_EQ(HashCreate(&t), 0);
            for (int32_t p = 0; p < at; ++p)
                ASSERT_EQ(HashInsert(t, data.data() + p, p), 0);
            MemTestFailAt(n);
            EXPECT_EQ(HashInsert(t, data.data() + at, at), -4500);
            MemTestFailAt(0);
            for (const HashNode* node = HashFirst(t, data.data() + at); node; node = node->next)
                EXPECT_NE(node->position, at);
            ASSERT_EQ(HashInsert(t, data.data() + at, at), 0);
            EXPECT_EQ(HashFirst(t, data.data() + at)->position, at);
            HashDestroy(&t);
            EXPECT_EQ(MemTestLiveBlocks(), live);
        }
    }
}

}  // namespace
