// Block rules of the deflate engine, read back with an independent stream
// reader: blocks of exactly 32,768 input bytes (the last one holding the
// rest), every one dynamic with complete codes, the first three bytes of a
// block always literals, no match starting at a block's last two bytes and
// none reaching into an earlier block, and the header counts as small as the
// lengths allow.  Guards against parse and header drift that zlib would
// still accept.
#include <gtest/gtest.h>

#include "zip/deflate_support.h"
#include "zip/deflate_trace.h"

namespace {

using namespace deflate_test;

const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

std::vector<TracedBlock> TraceOf(const Bytes& in)
{
    const Outcome o = Compress(in, 8192);
    EXPECT_EQ(o.failure, 0);
    std::vector<TracedBlock> blocks;
    Bytes back;
    StreamTracer t(o.stream);
    EXPECT_TRUE(t.Run(&blocks, &back)) << t.error();
    EXPECT_TRUE(back == in);
    return blocks;
}

struct BlockCase {
    const char* name;
    Bytes input;
};

std::vector<BlockCase> BlockCases()
{
    std::vector<BlockCase> cases = {
        {"text", TextBytes(200000, 21)},
        {"runs", Runs(150000, 22)},
        {"zeros", Bytes(100000, 0)},
        {"image rows", ImageRows(300, 200, 23)},
        {"random", RandomBytes(70000, 24)},
    };
    // Input repeating with a period that straddles the block boundary tempts a
    // parse to reach back into the previous block.
    Bytes periodic;
    const Bytes unit = RandomBytes(1000, 25);
    while (periodic.size() < 100000)
        periodic.insert(periodic.end(), unit.begin(), unit.end());
    cases.push_back({"period 1000", periodic});
    for (size_t n : {1u, 2u, 3u, 32767u, 32768u, 32769u, 32770u, 65537u})
        cases.push_back({"boundary", TextBytes(n, uint32_t(n))});
    return cases;
}

TEST(DeflateBlocks, EveryBlockKeepsTheBlockRules)
{
    for (const BlockCase& c : BlockCases()) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.input.size()) + " bytes");
        const std::vector<TracedBlock> blocks = TraceOf(c.input);
        ASSERT_EQ(blocks.size(), (c.input.size() + 32767) / 32768);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const TracedBlock& b = blocks[i];
            SCOPED_TRACE("block " + std::to_string(i));
            EXPECT_EQ(b.final, i + 1 == blocks.size());
            EXPECT_EQ(b.start, i * 32768);
            EXPECT_EQ(b.size, b.final ? c.input.size() - i * 32768 : 32768u);

            // The reader refused any distance before the block; here the
            // first three bytes are literals and no match starts in the last two.
            size_t at = 0;
            for (size_t k = 0; k < b.ops.size(); ++k) {
                const TracedOp& op = b.ops[k];
                if (at < 3) {
                    EXPECT_EQ(op.length, 0) << "op at block offset " << at;
                }
                if (op.length) {
                    EXPECT_LT(at + 2, b.size) << "match starts at block offset " << at;
                    EXPECT_GE(op.distance, 3);
                }
                at += op.length ? size_t(op.length) : 1;
            }

            // Header counts: one past the last length in use, within the limits.
            int lastLen = 256;
            for (int s = 257; s < b.litLenCount; ++s)
                if (b.litLenLengths[size_t(s)])
                    lastLen = s;
            EXPECT_EQ(b.litLenCount, lastLen + 1);
            // Distance 1 (code 0) never occurs, so a lone distance length is 0.
            EXPECT_EQ(b.distLengths.back() != 0, b.distCount > 1);
            EXPECT_TRUE(b.codeLenCount == 4 || b.codeLenLengths[size_t(kOrder[b.codeLenCount - 1])] != 0);
            for (int l : b.codeLenLengths)
                EXPECT_LE(l, 7);
        }
    }
}

TEST(DeflateBlocks, DistanceCodeOfBlocksWithAndWithoutMatches)
{
    // No match: one distance length, 0.
    const std::vector<TracedBlock> none = TraceOf({'a', 'b', 'c', 'd', 'e', 'f', 'g'});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].distCount, 1);
    EXPECT_EQ(none[0].distLengths, std::vector<int>{0});

    // One distance code (distance 3 is code 2): a one-bit code for it alone.
    const std::vector<TracedBlock> one = TraceOf({'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].distCount, 3);
    EXPECT_EQ(one[0].distLengths, (std::vector<int>{0, 0, 1}));
    ASSERT_EQ(one[0].ops.size(), 4u);
    EXPECT_EQ(one[0].ops[3].length, 6);
    EXPECT_EQ(one[0].ops[3].distance, 3);
}

TEST(DeflateBlocks, FirstBytesOfABlockAreLiteralsEvenWhenTheyRepeat)
{
    // All zeros: every block starts with three literal zeros, then matches.
    const std::vector<TracedBlock> blocks = TraceOf(Bytes(3 * 32768 + 10, 0));
    ASSERT_EQ(blocks.size(), 4u);
    for (const TracedBlock& b : blocks) {
        ASSERT_GE(b.ops.size(), 3u);
        for (int k = 0; k < 3 && k < int(b.ops.size()); ++k)
            EXPECT_EQ(b.ops[size_t(k)].length, 0);
        if (b.size > 5) {
            ASSERT_GE(b.ops.size(), 4u);
            EXPECT_EQ(b.ops[3].distance, 3);
        }
    }
}

}  // namespace
