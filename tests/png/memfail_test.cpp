// Allocation failure at every allocation of page open, read and write.
//
// The n-th allocation is refused for n = 1, 2, ... until an operation runs
// through without meeting the refusal.  Every refusal must fail the
// operation with the memory code where the driver allocates itself (-4500
// recorded), or with -1 where the compression engine's own allocation fails
// behind the stream interface (which reports every engine failure as -1),
// and closing everything must give back every block.
#include <memory>

#include "png_support.h"

namespace {

using namespace pngtest;

class MemFail : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }
    void TearDown() override { MemTestFailAt(0); }
};

// Larger than one deflate block and several inflate windows.
const std::vector<Bytes>& Rows()
{
    static const std::vector<Bytes> rows = RandomRows(120, 3 * 150, 42);
    return rows;
}

TEST_F(MemFail, PageOpenForReading)
{
    PutFile(SimplePng(150, 8, 2, Rows(), {Chunk("PLTE", Bytes(30, 9))}, {0, 1, 4}));
    TestDoc d;
    ASSERT_EQ(0, d.Open());
    const int64_t live = MemTestLiveBlocks();
    int refused = 0;
    for (uint64_t n = 1;; ++n) {
        MemTestFailAt(n);
        PngPage* page = nullptr;
        const int32_t r = ZubPngPageOpen(d.doc, &page, 0, 0);
        MemTestFailAt(0);
        if (r == 0) {
            ZubPngPageClose(page);
            EXPECT_EQ(live, MemTestLiveBlocks());
            break;
        }
        ++refused;
        EXPECT_EQ(ZUB_ERR_NO_MEMORY, r) << "allocation " << n;
        EXPECT_EQ(ZUB_ERR_NO_MEMORY, d.Error()) << "allocation " << n;
        EXPECT_EQ(nullptr, page);
        EXPECT_EQ(live, MemTestLiveBlocks()) << "allocation " << n;
        EXPECT_EQ(PageRingHead(d.doc), d.doc->firstPage);
        ASSERT_LT(n, 100u);
    }
    // The record, two 8 KiB buffers, the inflate engine and two rows.
    EXPECT_EQ(6, refused);
}

TEST_F(MemFail, Reading)
{
    PutFile(SimplePng(150, 8, 2, Rows(), {}, {0, 1, 4}));
    const Bytes want = Concat(Rows());
    TestDoc d;
    ASSERT_EQ(0, d.Open());
    const int64_t live = MemTestLiveBlocks();
    int refused = 0;
    for (uint64_t n = 1;; ++n) {
        PngPage* page = nullptr;
        ASSERT_EQ(0, ZubPngPageOpen(d.doc, &page, 0, 0));
        const uint64_t before = MemTestAllocCount();
        MemTestFailAt(n);
        const ReadResult r = ReadAll(page, {4000});
        const bool reached = MemTestAllocCount() - before >= n;
        MemTestFailAt(0);
        ZubPngPageClose(page);
        EXPECT_EQ(live, MemTestLiveBlocks()) << "allocation " << n;
        if (!reached) {
            EXPECT_EQ(want, r.bytes);
            break;
        }
        ++refused;
        EXPECT_EQ(-1, r.lastResult) << "allocation " << n;
        EXPECT_EQ(ZUB_ERR_FAILED, r.lastError) << "allocation " << n;
        ASSERT_LT(n, 1000u);
    }
    EXPECT_GT(refused, 0);  // the engine's code tables are allocations too
}

TEST_F(MemFail, PageOpenForWriting)
{
    TestDoc d(kDocName, 0x30000, ZUB_FORMAT_PNG);
    ASSERT_EQ(0, d.Open());
    const int64_t live = MemTestLiveBlocks();
    for (uint64_t n = 1;; ++n) {
        MemTestFailAt(n);
        PngPage* page = nullptr;
        const int32_t r = ZubPngPageOpen(d.doc, &page, 0, ZUB_PAGE_WRITE);
        MemTestFailAt(0);
        if (r == 0) {
            EXPECT_EQ(-1, ZubPngPageClose(page));
            EXPECT_EQ(live, MemTestLiveBlocks());
            EXPECT_EQ(4u, n);  // the record, the output buffer, the deflate engine
            break;
        }
        EXPECT_EQ(ZUB_ERR_NO_MEMORY, r) << "allocation " << n;
        EXPECT_EQ(ZUB_ERR_NO_MEMORY, d.Error()) << "allocation " << n;
        EXPECT_EQ(live, MemTestLiveBlocks()) << "allocation " << n;
        ASSERT_LT(n, 100u);
    }
}

TEST_F(MemFail, WritingAndClosing)
{
    const Bytes px = Concat(Rows());
    int refused = 0;
    Bytes good;
    for (uint64_t n = 1;; ++n) {
        MemIo::Reset();
        auto d = std::make_unique<TestDoc>(kDocName, 0x30000, ZUB_FORMAT_PNG);
        ASSERT_EQ(0, d->Open());
        const int64_t live = MemTestLiveBlocks();
        PngPage* page = nullptr;
        ASSERT_EQ(0, ZubPngPageOpen(d->doc, &page, 0, ZUB_PAGE_WRITE));
        TagSet t = ZubPngPageTags(page);
        PutLong(t, ZUB_TAG_WIDTH, 150);
        PutLong(t, ZUB_TAG_HEIGHT, 120);
        PutLong(t, ZUB_TAG_BITS_PER_SAMPLE, 8);
        PutLong(t, ZUB_TAG_SAMPLES_PER_PIXEL, 3);
        PutLong(t, ZUB_TAG_PHOTOMETRIC, 2);

        const uint64_t before = MemTestAllocCount();
        MemTestFailAt(n);
        const int32_t w = ZubPngPageWrite(page, px.data(), int32_t(px.size()));
        const int32_t writeError = d->Error();
        const bool failedInWrite = MemTestAllocCount() - before >= n;
        const int32_t c = ZubPngPageClose(page);
        const int32_t closeError = d->Error();
        const bool reached = MemTestAllocCount() - before >= n;
        MemTestFailAt(0);
        EXPECT_EQ(live, MemTestLiveBlocks()) << "allocation " << n;
        if (!reached) {
            EXPECT_GE(w, 0);
            EXPECT_EQ(0, c);
            good = FileBytes();
            break;
        }
        ++refused;
        if (n == 1) {
            // The row buffer is the writer's own allocation, obtained before
            // anything is written.
            EXPECT_EQ(ZUB_ERR_NO_MEMORY, w);
            EXPECT_EQ(ZUB_ERR_NO_MEMORY, writeError);
            EXPECT_TRUE(FileBytes().empty());
            EXPECT_EQ(-1, c);
        } else if (failedInWrite) {
            EXPECT_EQ(-1, w) << "allocation " << n;
            EXPECT_EQ(ZUB_ERR_FAILED, writeError) << "allocation " << n;
            EXPECT_EQ(-1, c) << "allocation " << n;
        } else {
            EXPECT_GE(w, 0) << "allocation " << n;
            EXPECT_EQ(-1, c) << "allocation " << n;
            EXPECT_EQ(ZUB_ERR_FAILED, closeError) << "allocation " << n;
        }
        ASSERT_LT(n, 1000u);
    }
    EXPECT_GT(refused, 1);
    std::string report;
    EXPECT_TRUE(PngcheckAccepts(good, "memfail-good", &report)) << report;
}

}  // namespace
