// The match finder: which candidate a search returns (the greedy parse and so
// the whole stream depend on it), its effort bounds (128 entries, stop at 256
// bytes), overlapping matches, the entries it may pass over unexamined, the
// chains it keeps, and its one allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "io/zubmem.h"
#include "zip/matchfinder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A table holding positions [0, upto) of `data`.
struct Finder {
    HashTable* table = nullptr;
    const Bytes& data;
    Bytes padded;  // the data and the bytes a search may read past its maximum
    Finder(const Bytes& d, size_t upto) : data(d), padded(d)
    {
        padded.resize(d.size() + kHashReadAhead, 0xEE);
        EXPECT_EQ(HashCreate(&table), 0);
        for (size_t p = 0; p < upto; ++p)
            EXPECT_EQ(HashInsert(table, padded.data() + p, int32_t(p)), 0);
    }
    ~Finder() { HashDestroy(&table); }
    void Enter(int32_t p) { EXPECT_EQ(HashInsert(table, padded.data() + p, p), 0); }
    // Length found at p with at most maxLength bytes, and its distance.
    std::pair<int, int> Find(size_t p, int maxLength) const
    {
        EXPECT_LE(p + size_t(maxLength), data.size());
        const uint32_t first = HashFirst(table, padded.data() + p);
        if (!first)
            return {0, 0};
        uint16_t distance = 0;
        const int len =
            HashFindMatch(table, first, padded.data(), padded.data() + p, maxLength, &distance);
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
        // Once a match is in hand, entries are judged by their fourth byte and
        // the bytes ending at the best length before any full compare.
        {"a nearer entry differing in its fourth byte, then a longer one",
         Of("abcdefgh_abcXefgh_abcdefgh"), 18, 18, 8, 8, 18},
        {"agreeing at the ends but not in between is no longer",
         Of("abcdefghijklmnop_abcdeZghijklmnop_abcdefghijklmX_abcdefghijklmnop"), 49, 49, 16, 16, 49},
        {"fourth byte differs everywhere: the first 3-byte match stands",
         Of("abcW_abcX_abcY_abcZ"), 15, 15, 4, 3, 5},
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


// The search as defined, over plain lists: every entered position of the same
// hash value, newest first; at most 128 looked at; strictly longer wins; stop
// at 256 or at the maximum.
std::pair<int, int> ModelFind(const Bytes& d, const std::vector<std::vector<int32_t>>& chains,
                              int32_t p, int maxLength)
{
    const std::vector<int32_t>& chain = chains[HashValue(d.data() + p)];
    int best = 0, bestAt = 0, visited = 0;
    for (auto it = chain.rbegin(); it != chain.rend() && best < 256 && visited < 128; ++it, ++visited) {
        const int32_t q = *it;
        if (d[size_t(q)] != d[size_t(p)] || d[size_t(q) + 1] != d[size_t(p) + 1] ||
            d[size_t(q) + 2] != d[size_t(p) + 2])
            continue;
        int length = 3;
        while (length < maxLength && d[size_t(q + length)] == d[size_t(p + length)])
            ++length;
        if (length > best) {
            best = length;
            bestAt = q;
            if (best >= maxLength)
                break;
        }
    }
    return {best, best ? p - bestAt : 0};
}

TEST(HashFindMatch, AgreesWithThePlainChainSearchEverywhere)
{
    // Few distinct strings make long chains that hit the 128 bound, and
    // many near-equal candidates that the word compares must judge exactly.
    struct Input {
        const char* name;
        Bytes data;
    };
    std::vector<Input> inputs;
    for (int alphabet : {2, 3, 5}) {
        Bytes b = Pattern(6000, uint32_t(alphabet));
        for (auto& c : b)
            c = uint8_t('a' + c % alphabet);
        inputs.push_back({"small alphabet", b});
    }
    Bytes rows;  // rows that differ in a byte or two from the one above
    Bytes row = Pattern(97, 9);
    for (int y = 0; rows.size() < 6000; ++y) {
        row[size_t(y * 31 % 97)] ^= uint8_t(1 + y % 3);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    inputs.push_back({"near-equal rows", rows});
    inputs.push_back({"one byte", Bytes(3000, 'z')});

    for (const Input& in : inputs) {
        SCOPED_TRACE(in.name);
        const Bytes& d = in.data;
        const int32_t n = int32_t(d.size());
        Finder f(d, 0);
        std::vector<std::vector<int32_t>> chains(kHashHeads);
        for (int32_t p = 3; p + 3 <= n; ++p) {
            f.Enter(p - 3);
            chains[HashValue(d.data() + p - 3)].push_back(p - 3);
            const int maxLength = n - p < 258 ? n - p : 258;
            const auto want = ModelFind(d, chains, p, maxLength);
            const auto got = f.Find(size_t(p), maxLength);
            ASSERT_EQ(got.first, want.first) << "position " << p;
            if (want.first) {
                ASSERT_EQ(got.second, want.second) << "position " << p;
            }
        }
    }
}

TEST(HashInsertRun, EntersWhatSingleInsertsEnter)
{
    // Many equal strings, and runs of one hash value (one byte, then "ab"
    // repeated) that cross the cuts.
    Bytes data = Pattern(9000, 13);
    for (size_t i = 0; i < data.size(); ++i)
        if (i % 7 < 4)
            data[i] = uint8_t(i % 3);
    std::fill(data.begin() + 2700, data.begin() + 2760, uint8_t('z'));
    for (size_t i = 5400; i < 5500; ++i)
        data[i] = uint8_t("ab"[i % 2]);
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
    for (uint32_t h = 0; h < kHashHeads; ++h)
        ASSERT_EQ(one->heads[h], run->heads[h]) << "hash " << h;
    for (int32_t q = 0; q < 8997; ++q)
        ASSERT_EQ(one->links[q], run->links[q]) << "position " << q;
    HashDestroy(&one);
    HashDestroy(&run);
}

TEST(HashChains, NewestFirstAndOnlyTheSameHash)
{
    const Bytes data = Pattern(32768, 11);
    HashTable* t = nullptr;
    ASSERT_EQ(HashCreate(&t), 0);
    const uint64_t allocations = MemTestAllocCount();
    for (int32_t p = 0; p < 32766; ++p)
        ASSERT_EQ(HashInsert(t, data.data() + p, p), 0);
    EXPECT_EQ(MemTestAllocCount(), allocations) << "entering a string needs no memory";
    for (int32_t q = 0; q < 32766; q += 997) {
        const uint32_t h = HashValue(data.data() + q);
        int found = 0;
        int32_t previous = 32766;
        for (uint32_t link = HashFirst(t, data.data() + q); link; link = t->links[link - 1]) {
            const int32_t at = int32_t(link) - 1;
            EXPECT_LT(at, previous);
            EXPECT_EQ(HashValue(data.data() + at), h);
            previous = at;
            found += at == q;
        }
        EXPECT_EQ(found, 1) << "position " << q;
    }
    HashDestroy(&t);
    EXPECT_EQ(t, nullptr);
    HashDestroy(&t);       // a null table does nothing
    HashDestroy(nullptr);  // nor does a null place
}

TEST(HashMemory, AFailedCreateGives4500AndLeavesNothing)
{
    const int64_t live = MemTestLiveBlocks();
    HashTable* t = nullptr;
    MemTestFailAt(1);
    EXPECT_EQ(HashCreate(&t), -4500);
    MemTestFailAt(0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

}  // namespace
