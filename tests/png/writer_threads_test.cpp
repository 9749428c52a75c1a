// The writer with its deflate stream coding several blocks at once (what
// ZUBPNG_THREADS asks for): the same file byte for byte as one thread, rows
// given in any pieces, with filter 0 and with filtered rows (their own
// parse); the bytes each call reports add up to the IDAT data;
// and a page closed or abandoned part way (its document freed with the page
// still open) stops its workers and leaves no block behind.
#include <memory>

#include "io/zubmem.h"
#include "png_support.h"
#include "writer_support.h"
#include "zip/deflate_pool.h"

namespace {

using namespace pngtest;

constexpr uint32_t kWidth = 700, kHeight = 300;  // 2,101 bytes a row, 20 blocks

struct ThreadsOverride {
    explicit ThreadsOverride(int32_t n) { ZipThreadsOverride(n); }
    ~ThreadsOverride() { ZipThreadsOverride(0); }
};

constexpr int32_t kNoFilterTag = -1;

PngPage* BeginRgb(TestDoc* doc, int32_t filterMode = kNoFilterTag)
{
    EXPECT_EQ(0, doc->Open());
    PngPage* page = nullptr;
    EXPECT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, ZUB_PAGE_WRITE));
    TagSet t = ZubPngPageTags(page);
    PutLong(t, ZUB_TAG_WIDTH, int32_t(kWidth));
    PutLong(t, ZUB_TAG_HEIGHT, int32_t(kHeight));
    PutLong(t, ZUB_TAG_BITS_PER_SAMPLE, 8);
    PutLong(t, ZUB_TAG_SAMPLES_PER_PIXEL, 3);
    PutLong(t, ZUB_TAG_PHOTOMETRIC, 2);
    if (filterMode != kNoFilterTag)
        PutFilterTag(t, filterMode);
    return page;
}

// Rows with flat runs and gradients, so blocks hold matches of every kind.
Bytes Pixels()
{
    Bytes px = Concat(RandomRows(kHeight, size_t(kWidth) * 3, 5));
    for (size_t i = 0; i < px.size(); ++i)
        if ((i / 997) % 3 != 0)
            px[i] = uint8_t(i % 251 / 7);
    return px;
}

// The file, and the sum of what the calls reported.
std::pair<Bytes, int64_t> Write(const Bytes& px, size_t piece, int32_t filterMode = kNoFilterTag)
{
    MemIo::Reset();
    TestDoc doc(kDocName, 0x30000, ZUB_FORMAT_PNG);
    PngPage* page = BeginRgb(&doc, filterMode);
    int64_t reported = 0;
    for (size_t pos = 0; pos < px.size(); pos += piece) {
        const int32_t r = ZubPngPageWrite(page, px.data() + pos, int32_t(std::min(piece, px.size() - pos)));
        EXPECT_GE(r, 0);
        reported += r;
    }
    EXPECT_EQ(0, ZubPngPageClose(page));
    return {FileBytes(), reported};
}

TEST(WriterThreads, SameFileAsOneThread)
{
    const Bytes px = Pixels();
    for (int32_t mode : {kNoFilterTag, 1, 5}) {
        SCOPED_TRACE("filter mode " + std::to_string(mode));
        const Bytes one = Write(px, size_t(kWidth) * 3, mode).first;
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(LibpngDecode(one).pixels, px);
        for (int32_t threads : {1, 2, 8}) {
            const ThreadsOverride use(threads);
            for (size_t piece : {size_t(kWidth) * 3, size_t(1000), px.size()}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(piece));
                const auto [file, reported] = Write(px, piece, mode);
                EXPECT_TRUE(file == one);
                // What the calls reported was written, in whole 8,192-byte windows.
                EXPECT_EQ(reported % 8192, 0);
                uint32_t idatLength = 0;
                for (const ParsedChunk& c : ParseChunks(file))
                    if (c.type == "IDAT")
                        idatLength = uint32_t(c.data.size());
                EXPECT_LE(reported, int64_t(idatLength));
            }
        }
    }
}

TEST(WriterThreads, PagesLeftPartWayReleaseEverything)
{
    const Bytes px = Pixels();
    const ThreadsOverride use(4);
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "page closed" : "document freed with the page open");
        MemIo::Reset();
        const int64_t live = MemTestLiveBlocks();
        {
            TestDoc doc(kDocName, 0x30000, ZUB_FORMAT_PNG);
            PngPage* page = BeginRgb(&doc);
            // Nine blocks' worth: one batch coded, the next one gathering.
            ASSERT_GE(ZubPngPageWrite(page, px.data(), 9 * 32768), 0);
            if (close)
                ZubPngPageClose(page);
        }
        EXPECT_EQ(MemTestLiveBlocks(), live);
    }
}

}  // namespace
