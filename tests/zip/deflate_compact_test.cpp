// The compact parse (kDeflateParseCompact): streams every inflate reads back
// exactly, smaller than the default parse; matches reaching across unit
// edges into the 32 KiB before (the history kept from batch to batch and
// the units before in a batch), never farther; the same bytes at any thread
// count, feed and window; every allocation may fail on any thread with
// nothing leaked.  Guards against a history not primed or primed with the
// wrong bytes, a distance past the window, blocks split at the wrong item
// or a last block not final.
#include <gtest/gtest.h>

#include <string>

#include "io/zubmem.h"
#include "zip/deflate_compact.h"
#include "zip/deflate_support.h"

namespace {

using namespace deflate_test;

constexpr size_t kUnit = size_t(kCompactUnit);

Outcome CompressCompact(const Bytes& in, size_t window = 1 << 16, const Feed& feed = {}, int threads = 0)
{
    return Compress(in, window, feed, threads, kDeflateParseCompact);
}

void ExpectRoundTrip(const Bytes& in, const Bytes& stream)
{
    Bytes back;
    ASSERT_EQ(ZlibInflate(stream, in.size(), &back), Z_OK);
    ASSERT_TRUE(back == in);
    ASSERT_EQ(OwnInflate(stream, &back), ZIP_STREAM_END);
    ASSERT_TRUE(back == in);
}

TEST(DeflateCompact, RoundTripsAndIsSmallerThanTheDefaultParse)
{
    const struct {
        const char* name;
        Bytes in;
        bool compressible;
    } cases[] = {
        {"one byte", Bytes{7}, false},
        {"four bytes", Bytes{1, 2, 1, 2}, false},
        {"five equal", Bytes(5, 9), false},
        {"random", RandomBytes(100000, 1), false},
        {"text", TextBytes(300000, 2), true},
        {"image rows", ImageRows(1500, 200, 3), true},
        {"runs", Runs(kUnit + 4321, 4), true},
        {"zeros over two units", Bytes(2 * kUnit + 1, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = CompressCompact(c.in);
        ASSERT_EQ(o.failure, 0);
        ExpectRoundTrip(c.in, o.stream);
        if (c.compressible) {
            const Outcome greedy = Compress(c.in, 1 << 16);
            EXPECT_LT(o.stream.size(), greedy.stream.size());
        }
    }
}

// Incompressible bytes, then at offset `at` a copy of the `length` bytes
// found `distance` back.
Bytes CopyAt(size_t at, size_t distance, size_t length, uint32_t seed)
{
    Bytes b = RandomBytes(at + length, seed);
    for (size_t i = 0; i < length; ++i)
        b[at + i] = b[at + i - distance];
    return b;
}

TEST(DeflateCompact, MatchesReachIntoTheBytesBeforeAUnit)
{
    const struct {
        const char* name;
        size_t at;
        size_t distance;
        bool reachable;  // within 32 KiB: the copy costs next to nothing
    } cases[] = {
        {"first unit, near", 40000, 1000, true},
        {"second unit, from the first", kUnit, 20000, true},
        {"second unit, the farthest distance", kUnit, 32768, true},
        {"second unit, one past the window", kUnit, 32769, false},
        {"third unit, from the second", 2 * kUnit, 30000, true},
        {"ninth unit (a new batch of 8)", 8 * kUnit, 32768, true},
        {"a copy straddling the edge", kUnit - 5000, 25000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t length = 30000;
        const Bytes in = CopyAt(c.at, c.distance, length, uint32_t(c.at + c.distance));
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const Outcome o = CompressCompact(in, 1 << 16, Feed{{70001}}, threads);
            ASSERT_EQ(o.failure, 0);
            ExpectRoundTrip(in, o.stream);
            // Random bytes cost a little over 8 bits each, the copy nearly nothing.
            const size_t randomPart = in.size() - length;
            if (c.reachable)
                EXPECT_LT(o.stream.size(), randomPart + randomPart / 50 + 2000);
            else
                EXPECT_GT(o.stream.size(), in.size());
        }
    }
}

TEST(DeflateCompact, EveryThreadCountFeedAndWindowGivesTheSameBytes)
{
    const size_t sizes[] = {1, 3, kUnit - 1, kUnit, kUnit + 1, 3 * kUnit + 17, 9 * kUnit + 5};
    for (size_t n : sizes) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        Bytes in = ImageRows(2000, int(n / 6001 + 1), uint32_t(n));
        in.resize(n);
        const Outcome one = CompressCompact(in);
        ASSERT_EQ(one.failure, 0);
        ExpectRoundTrip(in, one.stream);
        const struct {
            size_t window;
            Feed feed;
        } runs[] = {{1 << 16, Feed{{3001}}}, {2, Feed{{kUnit + 3}}}, {7, Feed{{1, 100000, 7}}}};
        for (int threads : {1, 2, 3, 8}) {
            for (const auto& r : runs) {
                if (n > 4 * kUnit && r.window < 8 && threads != 3)
                    continue;  // the tiny windows once for the largest input
                const Outcome o = CompressCompact(in, r.window, r.feed, threads);
                ASSERT_EQ(o.failure, 0);
                EXPECT_TRUE(o.stream == one.stream) << threads << " threads, window " << r.window;
                EXPECT_EQ(o.results.back(), ZIP_STREAM_END);
            }
        }
    }
}

TEST(DeflateCompact, EveryAllocationMayFailOnAnyThread)
{
    const Bytes in = ImageRows(600, 300, 5);  // a little over two units
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const int64_t live = MemTestLiveBlocks();
        const uint64_t before = MemTestAllocCount();
        const Outcome whole = CompressCompact(in, 1 << 16, Feed{}, threads);
        ASSERT_EQ(whole.failure, 0);
        const uint64_t allocations = MemTestAllocCount() - before;
        ASSERT_EQ(MemTestLiveBlocks(), live);
        const uint64_t records = threads > 1 ? 2 : 1;  // engine and batch records come before any run
        for (uint64_t n = 1; n <= allocations; ++n) {
            MemTestFailAt(n);
            const Outcome o = CompressCompact(in, 1 << 16, Feed{}, threads);
            MemTestFailAt(0);
            EXPECT_EQ(MemTestLiveBlocks(), live) << "allocation " << n;
            EXPECT_EQ(o.failure, n <= records ? -4500 : -1) << "allocation " << n;
        }
    }
}

}  // namespace
