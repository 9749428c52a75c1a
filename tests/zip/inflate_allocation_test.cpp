// Inflate when memory runs out: each allocation a stream makes (the engine,
// then per block the code tables and their decode slots) is refused in
// turn.  The run gives -1 with the engine's -4500 inside, and ending the
// stream leaves no block behind.
#include <gtest/gtest.h>

#include "inflate_harness.h"
#include "io/zubmem.h"

using namespace inflate_test;

namespace {

// Dynamic, fixed, stored and dynamic blocks.
Bytes MixedStream(Bytes* data)
{
    z_stream z{};
    deflateInit(&z, 6);
    Bytes out(100000);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const Bytes parts[] = {MakeText(5000, 1), MakeText(3000, 2), MakeRandom(2000, 3), MakeImageRows(6000, 4)};
    const int params[][2] = {{6, Z_DEFAULT_STRATEGY}, {6, Z_FIXED}, {0, Z_DEFAULT_STRATEGY}, {9, Z_FILTERED}};
    data->clear();
    for (int i = 0; i < 4; ++i) {
        deflateParams(&z, params[i][0], params[i][1]);
        z.next_in = const_cast<uint8_t*>(parts[i].data());
        z.avail_in = static_cast<uInt>(parts[i].size());
        deflate(&z, i == 3 ? Z_FINISH : Z_BLOCK);
        data->insert(data->end(), parts[i].begin(), parts[i].end());
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(InflateAllocation, EachRefusedAllocationFailsTheRunAndLeaksNothing)
{
    Bytes data;
    const Bytes stream = MixedStream(&data);
    const int64_t live = MemTestLiveBlocks();
    int refusals = 0;
    for (uint64_t k = 1;; ++k) {
        const uint64_t before = MemTestAllocCount();
        MemTestFailAt(k);
        const RunLog log = Inflate(stream, Schedule::Fixed(8192), Schedule::Fixed(8192), k % 2 == 0);
        MemTestFailAt(0);
        const bool refused = MemTestAllocCount() - before >= k;
        EXPECT_EQ(MemTestLiveBlocks(), live) << "allocation " << k;
        if (!refused) {
            ASSERT_EQ(log.last, ZIP_STREAM_END);
            EXPECT_TRUE(log.out == data);
            break;
        }
        ++refusals;
        if (k == 1) {
            EXPECT_EQ(log.last, -4500) << "InflateBegin";
        } else {
            EXPECT_EQ(log.last, -1) << "allocation " << k;
            EXPECT_EQ(log.engineCode, -4500) << "allocation " << k;
            // What was delivered before the failure is the data's start.
            EXPECT_TRUE(std::equal(log.out.begin(), log.out.end(), data.begin())) << k;
        }
        ASSERT_LT(k, 200u) << "the stream makes too many allocations to be this one";
    }
    // The engine, then at least a dynamic block's three tables and their
    // slots, a fixed block's table and its slots.
    EXPECT_GE(refusals, 1 + 6 + 2);
}

}  // namespace
