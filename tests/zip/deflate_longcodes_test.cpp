// Over-long codes in a real stream: input whose distance codes are so skewed
// that a free Huffman merge needs more than 15 bits.
// The engine must still write codes that every decoder reads: at most 15
// bits, complete, lengths only for the symbols in use, and header counts
// within 286 and 30 (zlib refused the flat code this replaces, with "too many
// length or distance symbols" and "invalid literal/lengths set").
#include <gtest/gtest.h>

#include "zip/deflate_support.h"
#include "zip/deflate_trace.h"

namespace {

using namespace deflate_test;

int DistanceCode(int d)
{
    static const int kBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                  33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    int c = 29;
    while (kBase[c] > d)
        --c;
    return c;
}

TEST(DeflateLongCodes, SkewedDistancesGetACompleteCodeWithin15Bits)
{
    const Bytes input = SkewedDistances();
    ASSERT_LT(input.size(), 32768u);  // one block
    const Outcome o = Compress(input, 8192);
    ASSERT_EQ(o.failure, 0);
    Bytes back;
    ASSERT_EQ(ZlibInflate(o.stream, input.size(), &back), Z_OK);
    ASSERT_TRUE(back == input);
    ASSERT_EQ(OwnInflate(o.stream, &back), ZIP_STREAM_END);
    ASSERT_TRUE(back == input);

    std::vector<TracedBlock> blocks;
    Bytes traced;
    StreamTracer t(o.stream);
    ASSERT_TRUE(t.Run(&blocks, &traced)) << t.error();  // counts, completeness, limits
    ASSERT_EQ(blocks.size(), 1u);
    const TracedBlock& b = blocks[0];
    std::vector<long> counts(30, 0);
    for (const TracedOp& op : b.ops)
        if (op.length)
            ++counts[size_t(DistanceCode(op.distance))];
    long cost = 0;
    for (size_t c = 0; c < counts.size(); ++c) {
        const int len = c < b.distLengths.size() ? b.distLengths[c] : 0;
        EXPECT_EQ(len != 0, counts[c] != 0) << "code " << c;
        EXPECT_LE(len, 15) << "code " << c;
        cost += counts[c] * len;
    }
    EXPECT_EQ(b.distCount, 20);
    EXPECT_EQ(StreamTracer::Kraft(b.distLengths), 32768);
    // The parse is the planned one, and its free optimum needs more than 15
    // bits: no code within them is as cheap.
    for (int c = 0, a = 1, f = 1; c < 18; ++c) {
        EXPECT_EQ(counts[size_t(c + 2)], a) << "code " << c + 2;
        const int next = a + f;
        a = f;
        f = next;
    }
    EXPECT_GT(cost, FreeOptimumCost(counts));
}

}  // namespace
