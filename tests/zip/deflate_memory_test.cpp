// Memory of the deflate engine: every allocation it makes (engine record,
// block, symbol and coded-block buffers, match finder, the three code
// tables and what building them takes) can fail, each failure ends the run
// with -1 (or Begin with -4500), and DeflateEnd then releases everything.
// Blocks that were not asked to be zeroed are poisoned, so no stream may
// depend on their contents.
#include <gtest/gtest.h>

#include "io/zubmem.h"
#include "zip/deflate_support.h"
#include "zip/deflate.h"

namespace {

using namespace deflate_test;

TEST(DeflateMemory, EachFailedAllocationEndsTheStreamCleanly)
{
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"one byte", {0x61}},
        {"three blocks of text", TextBytes(70000, 61)},
        {"skewed distances: package-merge scratch", {}},
    };
    for (const auto& c : cases) {
        const Bytes input = c.input.empty() ? SkewedDistances() : c.input;
        SCOPED_TRACE(c.name);
        const int64_t live = MemTestLiveBlocks();
        const uint64_t before = MemTestAllocCount();
        const Outcome whole = Compress(input, 8192);
        ASSERT_EQ(whole.failure, 0);
        const uint64_t allocations = MemTestAllocCount() - before;
        ASSERT_EQ(MemTestLiveBlocks(), live);

        uint64_t failures = 0;
        for (uint64_t n = 1; n <= allocations; ++n) {
            MemTestFailAt(n);
            const Outcome o = Compress(input, 8192);
            MemTestFailAt(0);
            EXPECT_EQ(MemTestLiveBlocks(), live) << "allocation " << n;
            if (n == 1) {
                EXPECT_EQ(o.failure, -4500);  // the engine record, from DeflateBegin
            } else {
                EXPECT_EQ(o.failure, -1) << "allocation " << n;
            }
            failures += o.failure != 0;
        }
        // Every allocation the stream makes is checked.
        EXPECT_EQ(failures, allocations);
    }
}

TEST(DeflateMemory, PoisonedBlocksChangeNothing)
{
    const Bytes in = TextBytes(100000, 64);
    const Outcome clean = Compress(in, 8192);
    MemTestPoison(true);
    const Outcome poisoned = Compress(in, 8192);
    MemTestPoison(false);
    ASSERT_EQ(poisoned.failure, 0);
    EXPECT_TRUE(poisoned.stream == clean.stream);
}

TEST(DeflateMemory, TheFailedRunKeepsItsPlaceAndEndReleasesIt)
{
    // A failure in the parse of the second block: DeflateEnd releases the
    // block buffer, symbol buffer, finder and tables the engine still holds.
    const Bytes in = TextBytes(70000, 65);
    const int64_t live = MemTestLiveBlocks();
    ZipStream zs{};
    ASSERT_EQ(DeflateBegin(&zs), 0);
    Bytes buf(1 << 20);
    DeflateSetOutput(&zs, buf.data(), int32_t(buf.size()));
    DeflateSetInput(&zs, in.data(), 32769);
    ASSERT_EQ(DeflateRun(&zs), ZIP_NEED_INPUT);
    DeflateSetInput(&zs, in.data() + 32769, 32768);
    MemTestFailAt(5);  // within the second block's parse: the distance table
    auto* e = static_cast<DeflateEngine*>(zs.engine);
    EXPECT_EQ(ZipDeflate(e), -4500);  // the engine's code; DeflateRun makes it -1
    MemTestFailAt(0);
    EXPECT_EQ(e->runState, kDeflateBlock);
    EXPECT_EQ(e->blockPhase, uint32_t(kBlockCode));
    EXPECT_NE(e->single.coder.finder, nullptr);
    EXPECT_GT(MemTestLiveBlocks(), live + 3);
    EXPECT_EQ(DeflateEnd(&zs), 0);
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

}  // namespace
