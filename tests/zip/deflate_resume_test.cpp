// Resumption of the deflate engine: the stream is the same byte for byte
// whatever the output windows and input pieces, a lost ZIP_NEED_INPUT is
// still answered before the input may end, and the results around the
// stream's start and end are the defined ones.  Guards against state lost or
// repeated at a stop point, and against a stream ended too early.
#include <gtest/gtest.h>

#include "zip/deflate_support.h"
#include "zip/deflate_trace.h"
#include "zip/deflate.h"

namespace {

using namespace deflate_test;

struct Schedule {
    const char* name;
    size_t window;
    Feed feed;
};

std::vector<size_t> RandomPieces(uint32_t seed, size_t most)
{
    std::mt19937 rng(seed);
    std::vector<size_t> p(257);
    for (auto& x : p)
        x = 1 + rng() % most;
    return p;
}

TEST(DeflateResume, WindowsAndPiecesNeverChangeTheStream)
{
    const struct {
        const char* name;
        Bytes input;
    } inputs[] = {
        {"text", TextBytes(150000, 31)},
        {"image rows", ImageRows(200, 150, 32)},
        {"random", RandomBytes(70000, 33)},
        {"runs", Runs(100000, 34)},
        {"one block and one byte", TextBytes(32769, 35)},
    };
    const Schedule schedules[] = {
        {"2-byte windows", 2, {}},
        {"3-byte windows", 3, {}},
        {"7-byte windows", 7, {}},
        {"8192-byte windows", 8192, {}},
        {"random pieces", 1 << 20, {RandomPieces(1, 5000)}},
        {"random small pieces, 2-byte windows", 2, {RandomPieces(2, 40)}},
        {"single-byte pieces", 8192, {{1}}},
        {"pieces of 32,768", 8192, {{32768}}},
        {"pieces of 32,769", 5, {{32769}}},
    };
    for (const auto& in : inputs) {
        const Outcome whole = Compress(in.input, 1 << 22);
        ASSERT_EQ(whole.failure, 0) << in.name;
        Bytes back;
        ASSERT_EQ(ZlibInflate(whole.stream, in.input.size(), &back), Z_OK) << in.name;
        for (bool fast : {true, false}) {
            ZipDeflateTestFastPath(fast);
            for (const Schedule& s : schedules) {
                SCOPED_TRACE(std::string(in.name) + " / " + s.name + (fast ? "" : " / careful writer only"));
                const Outcome o = Compress(in.input, s.window, s.feed);
                ASSERT_EQ(o.failure, 0);
                EXPECT_TRUE(o.stream == whole.stream);
            }
        }
        ZipDeflateTestFastPath(true);
    }
}

// Sets up one window or input on a raw stream and runs it once.
struct Stream {
    ZipStream zs{};
    Bytes out;
    Stream() { EXPECT_EQ(DeflateBegin(&zs), 0); }
    ~Stream() { DeflateEnd(&zs); }
    int Run() { return DeflateRun(&zs); }
    size_t Produced() const { return size_t(zs.outNext - zs.outStart); }
    void Collect() { out.insert(out.end(), zs.outStart, zs.outNext); }
};

TEST(DeflateResume, LostNeedInputIsOwedBeforeTheInputCanEnd)
{
    // Find an input whose first block's end-of-block code completes a byte,
    // so a window ending at that byte is filled by the end-of-block code.
    Bytes in;
    Outcome whole;
    size_t window = 0;
    for (uint32_t seed = 40; seed < 80 && window == 0; ++seed) {
        in = TextBytes(32769, seed);
        whole = Compress(in, 1 << 20);
        std::vector<TracedBlock> blocks;
        Bytes back;
        StreamTracer t(whole.stream);
        ASSERT_TRUE(t.Run(&blocks, &back)) << t.error();
        ASSERT_EQ(blocks.size(), 2u);
        if (blocks[0].eobEndBit / 8 > blocks[0].eobStartBit / 8)
            window = blocks[0].eobEndBit / 8;
    }
    ASSERT_NE(window, 0u);

    Stream s;
    Bytes buf(window), next(4096);
    DeflateSetOutput(&s.zs, buf.data(), int32_t(window));
    DeflateSetInput(&s.zs, in.data(), 32768);
    ASSERT_EQ(s.Run(), ZIP_NEED_INPUT);
    DeflateSetInput(&s.zs, in.data() + 32768, 1);  // fills the block buffer
    ASSERT_EQ(s.Run(), ZIP_OUTPUT_FULL);            // the end-of-block code filled the window
    s.Collect();
    DeflateSetOutput(&s.zs, next.data(), int32_t(next.size()));
    EXPECT_EQ(s.Run(), ZIP_NEED_INPUT);  // owed, although the input window is empty
    EXPECT_EQ(s.Produced(), 0u);
    EXPECT_EQ(s.Run(), ZIP_STREAM_END);  // still no input: now the input has ended
    s.Collect();
    EXPECT_TRUE(s.out == whole.stream);
}

TEST(DeflateResume, NoInputBeforeTheFirstByteNeverEnds)
{
    Stream s;
    Bytes buf(64);
    DeflateSetOutput(&s.zs, buf.data(), 64);
    DeflateSetInput(&s.zs, buf.data(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.Run(), ZIP_NEED_INPUT);
    EXPECT_EQ(s.Produced(), 2u);  // the zlib header only
    EXPECT_EQ(buf[0], 0x78);
    EXPECT_EQ(buf[1], 0x9C);
}

TEST(DeflateResume, RunsAfterTheEndWriteNothing)
{
    Stream s;
    Bytes buf(64);
    const uint8_t data[] = {'z', 'z', 'z', 'z'};
    DeflateSetOutput(&s.zs, buf.data(), 64);
    DeflateSetInput(&s.zs, data, 4);
    ASSERT_EQ(s.Run(), ZIP_NEED_INPUT);
    DeflateSetInput(&s.zs, data, 0);
    ASSERT_EQ(s.Run(), ZIP_STREAM_END);
    const auto* engine = static_cast<const DeflateEngine*>(s.zs.engine);
    EXPECT_EQ(engine->blockBuffer, nullptr);  // released by the ending run
    EXPECT_EQ(engine->bufferCapacity, 0);
    for (int i = 0; i < 3; ++i) {
        DeflateSetOutput(&s.zs, buf.data(), 64);
        DeflateSetInput(&s.zs, data, 4);  // even with input
        EXPECT_EQ(s.Run(), ZIP_STREAM_END);
        EXPECT_EQ(s.Produced(), 0u);
    }
}

TEST(DeflateResume, WindowsWithoutRoomAreNeverWritten)
{
    const Bytes in = TextBytes(5000, 50);
    const Outcome whole = Compress(in, 1 << 16);
    Stream s;
    // No window at all, then an empty one: full at once, nothing written.
    EXPECT_EQ(s.Run(), ZIP_OUTPUT_FULL);
    uint8_t guard[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DeflateSetOutput(&s.zs, guard + 1, 0);
    DeflateSetInput(&s.zs, in.data(), int32_t(in.size()));
    EXPECT_EQ(s.Run(), ZIP_OUTPUT_FULL);
    EXPECT_EQ(s.Produced(), 0u);
    EXPECT_EQ(guard[1], 0xEE);
    // Then windows of one byte, below what callers must give: every run still
    // writes only its window, and the stream is the same.
    uint8_t one[3] = {0xEE, 0, 0xEE};
    for (int guardRuns = 0; guardRuns < 100000; ++guardRuns) {
        DeflateSetOutput(&s.zs, one + 1, 1);
        const int r = s.Run();
        s.Collect();
        ASSERT_EQ(one[0], 0xEE);
        ASSERT_EQ(one[2], 0xEE);
        if (r == ZIP_NEED_INPUT)
            DeflateSetInput(&s.zs, in.data(), 0);
        else if (r == ZIP_STREAM_END)
            break;
        else
            ASSERT_EQ(r, ZIP_OUTPUT_FULL);
    }
    EXPECT_TRUE(s.out == whole.stream);
}

TEST(DeflateResume, StreamWithoutEngine)
{
    ZipStream zs{};
    uint8_t buf[8];
    DeflateSetOutput(&zs, buf, 8);
    DeflateSetInput(&zs, buf, 8);
    EXPECT_EQ(zs.outStart, nullptr);
    EXPECT_EQ(zs.outSize, 0);
    EXPECT_EQ(zs.inData, nullptr);
    EXPECT_EQ(zs.inSize, 0);
    EXPECT_EQ(DeflateRun(&zs), -4501);
    EXPECT_EQ(DeflateEnd(&zs), 0);
    ASSERT_EQ(DeflateBegin(&zs), 0);
    EXPECT_EQ(DeflateEnd(&zs), 0);
    EXPECT_EQ(zs.engine, nullptr);
    EXPECT_EQ(DeflateEnd(&zs), 0);  // ending twice is harmless
}

TEST(DeflateResume, RunsLeaveTheCallersWindowRecordsAlone)
{
    Stream s;
    const Bytes in = TextBytes(70000, 51);
    Bytes buf(100);
    DeflateSetOutput(&s.zs, buf.data(), 100);
    DeflateSetInput(&s.zs, in.data(), int32_t(in.size()));
    for (int r = 0; r < 5; ++r) {
        ASSERT_EQ(s.Run(), ZIP_OUTPUT_FULL);
        EXPECT_EQ(s.zs.outStart, buf.data());
        EXPECT_EQ(s.zs.outNext, buf.data() + 100);
        EXPECT_EQ(s.zs.outSize, 100);
        EXPECT_EQ(s.zs.inData, in.data());
        EXPECT_EQ(s.zs.inSize, int32_t(in.size()));
        DeflateSetOutput(&s.zs, buf.data(), 100);
    }
}

}  // namespace
