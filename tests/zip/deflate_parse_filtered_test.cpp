// The parse for filtered rows (kDeflateParseFiltered).
//
// Every kind of input at sizes around the block boundaries inflates, with
// zlib and with this project's inflate, to exactly the input, through any
// windows and feeds; no match is shorter than the parse's minimum or reaches
// before its block; any number of blocks coded at once gives the one-thread
// stream; the parse looks one byte ahead, finds matches one byte back, and
// is only set before the first run.  Guards against: a string entered
// before its bytes are in the block, a search reading past the block end, a
// lazy step that loses the literal or the match it deferred, a slot coder of
// the multi-block engine left on the default parse, and the default parse
// changed by the new one.
#include <gtest/gtest.h>

#include <string>

#include "zip/deflate_support.h"
#include "zip/deflate_trace.h"
#include "zip/deflate.h"

namespace {

using namespace deflate_test;

constexpr size_t kBlock = 32768;
constexpr int kMinMatch = 6;  // the parse drops shorter matches

// Sub-filtered rows of a synthetic RGB image (each byte minus the one three
// before it), with their filter bytes: what the writer gives the stream.
Bytes SubRows(size_t n, uint32_t seed)
{
    const int width = 700;
    Bytes rows = ImageRows(width, int(n / (3 * width + 1) + 1), seed);
    const size_t stride = 3 * width + 1;
    for (size_t y = 0; y * stride < rows.size(); ++y) {
        uint8_t* row = rows.data() + y * stride;
        row[0] = 1;
        for (size_t x = 3 * width; x > 3; --x)
            row[x] = uint8_t(row[x] - row[x - 3]);
    }
    rows.resize(n);
    return rows;
}

struct Kind {
    const char* name;
    Bytes (*make)(size_t n, uint32_t seed);
};

const Kind kKinds[] = {
    {"filtered image", SubRows},
    {"random", RandomBytes},
    {"text", TextBytes},
    {"runs", Runs},
    {"zeros", [](size_t n, uint32_t) { return Bytes(n, 0); }},
};

// A stream always holds at least one byte (an empty input never ends it);
// the empty block is the parse's own test below.
const size_t kSizes[] = {1, 2, 3, 5, 6, 7, 100, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5};

// Every match of a stream, checked against the parse's rules.
void ExpectParseRules(const Bytes& stream, const Bytes& in)
{
    std::vector<TracedBlock> blocks;
    Bytes out;
    StreamTracer tracer(stream);
    ASSERT_TRUE(tracer.Run(&blocks, &out)) << tracer.error();
    ASSERT_TRUE(out == in);
    for (const TracedBlock& b : blocks)
        for (const TracedOp& op : b.ops)
            if (op.length) {
                ASSERT_GE(op.length, kMinMatch) << "block at " << b.start;
            }
}

TEST(DeflateParseFiltered, EveryKindAndSizeInflatesToItsInput)
{
    for (const Kind& k : kKinds)
        for (size_t n : kSizes) {
            SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(n) + " bytes");
            const Bytes in = k.make(n, uint32_t(n + 7));
            const Outcome o = Compress(in, 8192, Feed{{3001}}, 0, kDeflateParseFiltered);
            ASSERT_EQ(o.failure, 0);
            Bytes back;
            ASSERT_EQ(ZlibInflate(o.stream, in.size(), &back), Z_OK);
            ASSERT_TRUE(back == in);
            ASSERT_EQ(OwnInflate(o.stream, &back), ZIP_STREAM_END);
            ASSERT_TRUE(back == in);
            ExpectParseRules(o.stream, in);

            // Windows down to 2 bytes and input a byte at a time or whole
            // change nothing.
            for (const auto& [window, feed] :
                 {std::pair<size_t, Feed>{2, Feed{{1}}}, {3, Feed{{1, 40000, 7}}}, {65536, Feed{}}}) {
                const Outcome again = Compress(in, window, feed, 0, kDeflateParseFiltered);
                ASSERT_EQ(again.failure, 0) << "window " << window;
                ASSERT_TRUE(again.stream == o.stream) << "window " << window;
            }
        }
}

TEST(DeflateParseFiltered, EveryThreadCountGivesTheOneThreadStream)
{
    const size_t sizes[] = {1, kBlock, kBlock + 1, 2 * kBlock + 1, 8 * kBlock, 9 * kBlock - 1, 17 * kBlock + 999};
    for (size_t n : sizes) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const Bytes in = SubRows(n, uint32_t(n));
        const Outcome one = Compress(in, 8192, Feed{{2101}}, 0, kDeflateParseFiltered);
        ASSERT_EQ(one.failure, 0);
        ExpectParseRules(one.stream, in);
        const Outcome greedy = Compress(in, 8192, Feed{{2101}});
        ASSERT_EQ(greedy.failure, 0);
        if (n >= kBlock) {
            EXPECT_FALSE(greedy.stream == one.stream);
        }
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            for (size_t window : {size_t(8192), size_t(3)}) {
                const Outcome o = Compress(in, window, Feed{{2101}}, threads, kDeflateParseFiltered);
                ASSERT_EQ(o.failure, 0) << "window " << window;
                ASSERT_TRUE(o.stream == one.stream) << "window " << window;
            }
        }
    }
}

// The ops of a one-block stream of `in` in the filtered parse (or the default).
std::vector<TracedOp> FilteredOps(const Bytes& in, int32_t parse = kDeflateParseFiltered)
{
    const Outcome o = Compress(in, 65536, Feed{}, 0, parse);
    EXPECT_EQ(o.failure, 0);
    std::vector<TracedBlock> blocks;
    Bytes out;
    StreamTracer tracer(o.stream);
    EXPECT_TRUE(tracer.Run(&blocks, &out)) << tracer.error();
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(out == in);
    return blocks.empty() ? std::vector<TracedOp>{} : blocks[0].ops;
}

// Small fixtures where the parse's choices show in the ops.
TEST(DeflateParseFiltered, ChoicesShowInTheOps)
{
    const Bytes noise = RandomBytes(200, 5);
    auto noisy = [&](size_t from, size_t n) { return Bytes(noise.begin() + long(from), noise.begin() + long(from + n)); };
    auto append = [](Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); };

    {
        SCOPED_TRACE("a run of one byte: a literal, then one match one byte back");
        const std::vector<TracedOp> ops = FilteredOps(Bytes(200, 9));
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].length, 0);
        EXPECT_EQ(ops[1].length, 199);
        EXPECT_EQ(ops[1].distance, 1);
    }
    {
        SCOPED_TRACE("repeats of 5 bytes stay literals");
        Bytes in = noisy(0, 20);
        const Bytes five = noisy(100, 5);
        for (int i = 0; i < 4; ++i) {
            append(&in, five);
            append(&in, noisy(20 + 10 * size_t(i), 10));
        }
        for (const TracedOp& op : FilteredOps(in))
            EXPECT_EQ(op.length, 0);
        int greedyMatches = 0;
        for (const TracedOp& op : FilteredOps(in, kDeflateParseGreedy))
            greedyMatches += op.length == 5;
        EXPECT_EQ(greedyMatches, 3) << "the default parse takes them";
    }
    {
        // "x" + ABCDEFG matches 8 bytes of an earlier "xABCDEFG"; one byte on,
        // ABCDEFG... matches 40 bytes of an earlier copy.  The parse defers the
        // 8-byte match for the longer one.
        SCOPED_TRACE("a longer match one byte on wins");
        const Bytes tail = noisy(0, 40);  // starts with ABCDEFG
        Bytes in = noisy(100, 30);
        in.push_back('x');
        append(&in, noisy(0, 7));
        append(&in, noisy(60, 20));
        append(&in, tail);
        append(&in, noisy(130, 20));
        const size_t at = in.size();
        in.push_back('x');
        append(&in, tail);
        append(&in, noisy(150, 30));
        size_t pos = 0;
        const std::vector<TracedOp> ops = FilteredOps(in);
        bool seen = false;
        for (const TracedOp& op : ops) {
            if (pos == at) {
                EXPECT_EQ(op.length, 0) << "the x goes out as a literal";
                EXPECT_EQ(op.literal, 'x');
            } else if (pos == at + 1) {
                EXPECT_EQ(op.length, 40);
                seen = true;
            }
            pos += op.length ? size_t(op.length) : 1;
        }
        EXPECT_TRUE(seen);
    }
}

// Blocks too short to hold a string, the empty one included: every byte a
// literal, the end of block counted, nothing read past the bytes given.
TEST(DeflateParseFiltered, BlocksTooShortForAStringAreLiterals)
{
    for (int32_t size = 0; size <= 2; ++size) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const Bytes in = {7, 7, 7};  // one readable byte past the block, as the engine has
        HashTable* finder = nullptr;
        HuffMakeTable* litLen = nullptr;
        HuffMakeTable* dist = nullptr;
        ASSERT_EQ(HashCreate(&finder), 0);
        ASSERT_EQ(HuffMakeCreate(&litLen, kHuffMakeLitLenSymbols), 0);
        ASSERT_EQ(HuffMakeCreate(&dist, kHuffMakeDistSymbols), 0);
        std::vector<uint16_t> entries(8, 0xFFFF);
        EXPECT_EQ(ZipParseFiltered(in.data(), size, finder, litLen, dist, entries.data()), size);
        for (int32_t i = 0; i < size; ++i)
            EXPECT_EQ(entries[size_t(i)], kEntryLiteral | 7);
        EXPECT_EQ(entries[size_t(size)], 0xFFFF);
        EXPECT_EQ(litLen->entries[7].count, size);
        EXPECT_EQ(litLen->entries[256].count, 1);
        EXPECT_EQ(dist->total, 0);
        HashDestroy(&finder);
        HuffMakeDestroy(&litLen);
        HuffMakeDestroy(&dist);
    }
}

TEST(DeflateParseFiltered, SetOnlyBeforeTheFirstRun)
{
    ZipStream zs{};
    EXPECT_EQ(DeflateSetParse(&zs, kDeflateParseFiltered), -4501);  // no engine
    ASSERT_EQ(DeflateBegin(&zs), 0);
    EXPECT_EQ(DeflateSetParse(&zs, kDeflateParseCompact + 1), -4501);
    EXPECT_EQ(DeflateSetParse(&zs, -1), -4501);
    EXPECT_EQ(DeflateSetParse(&zs, kDeflateParseFiltered), 0);
    EXPECT_EQ(DeflateSetParse(&zs, kDeflateParseGreedy), 0);
    Bytes out(64);
    DeflateSetOutput(&zs, out.data(), int32_t(out.size()));
    DeflateSetInput(&zs, out.data(), 0);
    EXPECT_EQ(DeflateRun(&zs), ZIP_NEED_INPUT);
    EXPECT_EQ(DeflateSetParse(&zs, kDeflateParseFiltered), -4501);
    EXPECT_EQ(static_cast<const DeflateEngine*>(zs.engine)->parseKind, kDeflateParseGreedy);
    DeflateEnd(&zs);
}

}  // namespace
