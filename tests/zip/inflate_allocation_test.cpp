// Inflate when memory runs out: each allocation a stream makes (the engine,
// then the three code tables of each dynamic block) is refused in turn.  The
// run gives -1 with the engine's -4500 inside, and ending the stream leaves
// no block behind.
//
// Guards against: a -4500 road that leaks or decodes on, and blocks that
// allocate more than they need (a fixed block shares one constant table; a
// dynamic block's table is one block, whatever its code).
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

// Refuses each allocation of decoding `stream` in turn; returns how many
// there were.  Each refusal must fail the stream with -4500 after delivering
// only the data's start, and leak nothing; with none refused it decodes.
int CountRefusals(const Bytes& stream, const Bytes& data, const char* name)
{
    const int64_t live = MemTestLiveBlocks();
    int refusals = 0;
    for (uint64_t k = 1;; ++k) {
        const uint64_t before = MemTestAllocCount();
        MemTestFailAt(k);
        // One drive only: a second would meet the refusal at another place.
        const RunLog log =
            InflateOnce(stream, Schedule::Fixed(8192), Schedule::Fixed(8192), k % 2 == 0, 50'000'000);
        MemTestFailAt(0);
        const bool refused = MemTestAllocCount() - before >= k;
        EXPECT_EQ(MemTestLiveBlocks(), live) << name << ", allocation " << k;
        if (!refused) {
            EXPECT_EQ(log.last, ZIP_STREAM_END) << name;
            EXPECT_TRUE(log.out == data) << name;
            return refusals;
        }
        ++refusals;
        if (k == 1) {
            EXPECT_EQ(log.last, -4500) << name << ", InflateBegin";
        } else {
            EXPECT_EQ(log.last, -1) << name << ", allocation " << k;
            EXPECT_EQ(log.engineCode, -4500) << name << ", allocation " << k;
            // What was delivered before the failure is the data's start.
            EXPECT_TRUE(log.out.size() <= data.size() &&
                        std::equal(log.out.begin(), log.out.end(), data.begin()))
                << name << ", allocation " << k;
        }
        if (k >= 200) {
            ADD_FAILURE() << name << ": the stream makes too many allocations to be this one";
            return refusals;
        }
    }
}

TEST(InflateAllocation, EachRefusedAllocationFailsTheRunAndLeaksNothing)
{
    Bytes data;
    const Bytes stream = MixedStream(&data);
    // The engine, then the three tables of each of its dynamic blocks (two
    // at least); the fixed and the stored block allocate nothing.
    const int refusals = CountRefusals(stream, data, "mixed blocks");
    EXPECT_GE(refusals, 1 + 3 * 2);
    EXPECT_EQ((refusals - 1) % 3, 0);
}

// One dynamic block: 'a', 'b', then a match of 3 at distance 1.  The
// literal/length code is complete (a, b, 256 and 257 of 2 bits); the
// distance code is `dist`.
Bytes OneDynamicBlock(bool final, const std::vector<uint32_t>& dist, BitWriter& w)
{
    std::vector<uint32_t> lit(258, 0);
    lit['a'] = lit['b'] = lit[256] = lit[257] = 2;
    std::vector<uint32_t> lengths = lit;
    lengths.insert(lengths.end(), dist.begin(), dist.end());
    PutDynamicHeader(w, final, 258, static_cast<uint32_t>(dist.size()), PlainOps(lengths));
    const Code l(lit), d(dist);
    l.Put(w, 'a');
    l.Put(w, 'b');
    l.Put(w, 257);  // length 3
    d.Put(w, 0);    // distance 1
    l.Put(w, 256);
    return {'a', 'b', 'b', 'b', 'b'};
}

TEST(InflateAllocation, WhatEachKindOfBlockAllocates)
{
    const std::vector<uint32_t> completeDist = {1, 1};
    const std::vector<uint32_t> wideDist = {1, 0, 15, 15};  // incomplete, with a 14-bit level
    struct {
        const char* name;
        std::function<Bytes(BitWriter&)> blocks;  // writes the blocks, returns their data
        int allocations;
        bool zlibDecodes = true;  // zlib refuses incomplete codes but a single one
    } cases[] = {
        {"a fixed block", [](BitWriter& w) {
             w.Put(1, 1).Put(1, 2);
             for (uint32_t s : {uint32_t{'f'}, uint32_t{'i'}, uint32_t{'x'}, 256u}) {
                 const auto [code, len] = FixedCode(s);
                 w.Code(code, len);
             }
             return Bytes{'f', 'i', 'x'};
         }, 1},
        {"a stored block", [](BitWriter& w) {
             w.Put(1, 1).Put(0, 2).AlignToByte().Byte(2).Byte(0).Byte(0xFD).Byte(0xFF);
             w.Byte('s').Byte('t');
             return Bytes{'s', 't'};
         }, 1},
        {"a dynamic block",
         [&](BitWriter& w) { return OneDynamicBlock(true, completeDist, w); }, 1 + 3},
        {"two dynamic blocks", [&](BitWriter& w) {
             Bytes a = OneDynamicBlock(false, completeDist, w);
             const Bytes b = OneDynamicBlock(true, completeDist, w);
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }, 1 + 3 + 3},
        {"an incomplete distance code with deep levels", [&](BitWriter& w) {
             return OneDynamicBlock(true, wideDist, w);
         }, 1 + 3, false},
    };
    for (const auto& c : cases) {
        BitWriter w;
        PutZlibHeader(w);
        const Bytes data = c.blocks(w);
        PutAdler(w, data);
        const Bytes stream = w.Take();
        Bytes check;
        if (c.zlibDecodes) {
            ASSERT_TRUE(ZlibInflate(stream, &check)) << c.name;
            ASSERT_TRUE(check == data) << c.name;
        }
        EXPECT_EQ(CountRefusals(stream, data, c.name), c.allocations) << c.name;
    }
}

}  // namespace
