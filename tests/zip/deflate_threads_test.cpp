// Several blocks coded at once: whatever the number of blocks a stream codes
// together, its bytes are the one-thread engine's, for every image size
// around the block and batch boundaries, every feed and output windows down
// to 2 bytes; the run results keep their meaning; every allocation can fail
// on any thread and gives -1 with nothing leaked; a failed run codes its
// batch again.  Guards against blocks joined out of order or at the wrong
// bit, a last block not marked final (or an earlier one marked), bits lost at
// a stop inside the join, and workers left running.
#include <gtest/gtest.h>

#include <string>

#include "io/zubmem.h"
#include "zip/deflate_support.h"
#include "zip/deflate.h"
#include "zip/deflate_pool.h"

namespace {

using namespace deflate_test;

constexpr size_t kBlock = 32768;

// Filtered rows of a 1000-pixel RGB image, cut to n bytes.
Bytes Image(size_t n, uint32_t seed)
{
    Bytes rows = ImageRows(1000, int(n / 3001 + 1), seed);
    rows.resize(n);
    return rows;
}

TEST(DeflateThreads, EveryThreadCountGivesTheOneThreadStream)
{
    const size_t sizes[] = {1,          100,           kBlock - 1,         kBlock,
                            kBlock + 1, 2 * kBlock,    2 * kBlock + 1,     3 * kBlock + 5,
                            8 * kBlock, 8 * kBlock + 1, 9 * kBlock - 1,    17 * kBlock + 999,
                            200 * kBlock};
    for (size_t n : sizes) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const Bytes in = Image(n, uint32_t(n));
        const Outcome one = Compress(in, 8192, Feed{{3001}});
        ASSERT_EQ(one.failure, 0);
        Bytes back;
        ASSERT_EQ(ZlibInflate(one.stream, in.size(), &back), Z_OK);
        ASSERT_TRUE(back == in);
        const bool huge = n > 20 * kBlock;
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const struct {
                size_t window;
                Feed feed;
            } runs[] = {{8192, Feed{{3001}}}, {8192, Feed{}}, {2, Feed{{3001}}}, {3, Feed{{1, 40000, 7}}}};
            for (const auto& r : runs) {
                if (huge && r.window < 8192 && threads != 8)
                    continue;  // the small windows once for the largest image
                const Outcome o = Compress(in, r.window, r.feed, threads);
                ASSERT_EQ(o.failure, 0) << "window " << r.window;
                ASSERT_TRUE(o.stream == one.stream) << "window " << r.window;
                ASSERT_EQ(o.results.back(), ZIP_STREAM_END);
            }
        }
    }
}

TEST(DeflateThreads, NeedInputOnlyWhenTheWindowIsEmpty)
{
    // Input given exactly up to a full batch (and its one extra byte): the
    // batch is coded in that run, which then asks for input; an empty window
    // after that ends the stream with the held byte as the last block.
    for (int threads : {2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Bytes in = Image(size_t(threads) * kBlock + 1, 77);
        ZipStream zs{};
        ASSERT_EQ(DeflateBegin(&zs), 0);
        ASSERT_EQ(DeflateSetThreads(&zs, threads), 0);
        Bytes out(1 << 20);
        DeflateSetOutput(&zs, out.data(), int32_t(out.size()));
        DeflateSetInput(&zs, in.data(), int32_t(in.size()));
        EXPECT_EQ(DeflateRun(&zs), ZIP_NEED_INPUT);
        const auto* e = static_cast<const DeflateEngine*>(zs.engine);
        EXPECT_EQ(e->bytesHeld, 1);
        EXPECT_GT(zs.outNext - zs.outStart, 2);  // the batch's bits are out
        DeflateSetInput(&zs, in.data(), 0);
        EXPECT_EQ(DeflateRun(&zs), ZIP_STREAM_END);
        const Bytes stream(out.data(), zs.outNext);
        EXPECT_TRUE(stream == Compress(in, 8192).stream);
        // Too late to change now.
        EXPECT_EQ(DeflateSetThreads(&zs, 1), -4501);
        EXPECT_EQ(DeflateEnd(&zs), 0);
    }
}

TEST(DeflateThreads, EachFailedAllocationEndsTheStreamCleanly)
{
    // Blocks are coded on any thread in any order, but a stream makes the
    // same allocations whatever the order: failing each one in turn must end
    // the stream with -1 (or Begin with -4500) and leave nothing behind.
    const Bytes in = Image(5 * kBlock + 17, 91);
    for (int threads : {2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const int64_t live = MemTestLiveBlocks();
        const uint64_t before = MemTestAllocCount();
        const Outcome whole = Compress(in, 8192, Feed{{3001}}, threads);
        ASSERT_EQ(whole.failure, 0);
        const uint64_t allocations = MemTestAllocCount() - before;
        ASSERT_EQ(MemTestLiveBlocks(), live);
        for (uint64_t n = 1; n <= allocations; ++n) {
            MemTestFailAt(n);
            const Outcome o = Compress(in, 8192, Feed{{3001}}, threads);
            MemTestFailAt(0);
            EXPECT_EQ(MemTestLiveBlocks(), live) << "allocation " << n;
            // The engine record and the batch record come before any run.
            EXPECT_EQ(o.failure, n <= 2 ? -4500 : -1) << "allocation " << n;
        }
    }
}

TEST(DeflateThreads, AFailedBatchIsCodedAgainByTheNextRun)
{
    const Bytes in = Image(4 * kBlock + 100, 93);
    const Bytes want = Compress(in, 1 << 20).stream;
    for (uint64_t n = 1; n <= 12; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of the batch");
        const int64_t live = MemTestLiveBlocks();
        ZipStream zs{};
        ASSERT_EQ(DeflateBegin(&zs), 0);
        ASSERT_EQ(DeflateSetThreads(&zs, 4), 0);
        Bytes out(1 << 20);
        DeflateSetOutput(&zs, out.data(), int32_t(out.size()));
        DeflateSetInput(&zs, in.data(), 1000);
        ASSERT_EQ(DeflateRun(&zs), ZIP_NEED_INPUT);  // the block buffer is obtained
        DeflateSetInput(&zs, in.data() + 1000, int32_t(in.size() - 1000));
        auto* e = static_cast<DeflateEngine*>(zs.engine);
        MemTestFailAt(n);
        EXPECT_EQ(ZipDeflate(e), -4500);
        MemTestFailAt(0);
        EXPECT_EQ(e->runState, kDeflateBlock);
        EXPECT_EQ(ZipDeflate(e), ZIP_NEED_INPUT);
        DeflateSetInput(&zs, in.data(), 0);
        EXPECT_EQ(DeflateRun(&zs), ZIP_STREAM_END);
        EXPECT_TRUE(Bytes(out.data(), zs.outNext) == want);
        EXPECT_EQ(DeflateEnd(&zs), 0);
        EXPECT_EQ(MemTestLiveBlocks(), live);
    }
}

TEST(DeflateThreads, EndingMidStreamStopsTheWorkers)
{
    // A stream given up after its first batch: DeflateEnd joins the workers
    // and releases everything (the leak check and the sanitizers see the rest).
    const int64_t live = MemTestLiveBlocks();
    const Bytes in = Image(3 * kBlock + 1, 95);
    ZipStream zs{};
    ASSERT_EQ(DeflateBegin(&zs), 0);
    ASSERT_EQ(DeflateSetThreads(&zs, 3), 0);
    Bytes out(1 << 20);
    DeflateSetOutput(&zs, out.data(), int32_t(out.size()));
    DeflateSetInput(&zs, in.data(), int32_t(in.size()));
    ASSERT_EQ(DeflateRun(&zs), ZIP_NEED_INPUT);
    EXPECT_GT(MemTestLiveBlocks(), live);
    EXPECT_EQ(DeflateEnd(&zs), 0);
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

TEST(ZipThreads, BeginTakesTheCountAsked)
{
    for (int32_t threads : {3, 1}) {
        ZipThreadsOverride(threads);
        ZipStream zs{};
        ASSERT_EQ(DeflateBegin(&zs), 0);
        ZipThreadsOverride(0);
        const auto* e = static_cast<const DeflateEngine*>(zs.engine);
        EXPECT_EQ(e->batch != nullptr, threads > 1) << threads;
        EXPECT_EQ(DeflateEnd(&zs), 0);
    }
}

TEST(ZipThreads, TheVariablesText)
{
    const struct {
        const char* text;
        int32_t threads;
    } cases[] = {
        {nullptr, 1}, {"", 1}, {"1", 1}, {"4", 4}, {"8", 8}, {"0", 1}, {"-2", 1}, {"+3", 1},
        {"3x", 1},    {" 3", 1}, {"64", 64}, {"65", 64}, {"99999999999999999999", 64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZipThreadsFromText(c.text), c.threads) << (c.text ? c.text : "(unset)");
}

}  // namespace
