// Row decoding: IDAT data to rows to the host's buffer, in calls of any size.
//
// Guards against: data lost or repeated at IDAT chunk boundaries (empty
// chunks included), rows counted against the height, a final partial row
// delivered, alpha left pending at the end of a call, two pages on one
// document reading each other's bytes, errors that let a failed page run on,
// and the end of the image reported as anything but -4522.
#include <memory>

#include "cpu_variants.h"
#include "png/unfilter.h"
#include "png_support.h"

namespace {

using namespace pngtest;

class RowRead : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }
    void TearDown() override
    {
        Close();
        SetCpuTestMask(0);  // a failed case may leave a mask on
    }

    int32_t OpenRead(const Bytes& file)
    {
        Close();
        PutFile(file);
        doc = std::make_unique<TestDoc>();
        EXPECT_EQ(0, doc->Open());
        return ZubPngPageOpen(doc->doc, &page, 0, 0);
    }
    void Close()
    {
        if (page)
            ZubPngPageClose(page);
        page = nullptr;
        doc.reset();
    }
    int32_t Read(Bytes& into, int32_t n)
    {
        into.resize(static_cast<size_t>(n));
        return ZubPngPageRead(page, into.data(), n);
    }

    std::unique_ptr<TestDoc> doc;
    PngPage* page = nullptr;
};

// A file whose zlib stream is cut into IDAT chunks of the given sizes (0
// allowed; the last chunk takes what is left).
Bytes SplitIdat(uint32_t width, uint8_t depth, uint8_t colorType, const std::vector<Bytes>& rows,
                const std::vector<size_t>& sizes, const std::vector<uint8_t>& filters = {0})
{
    const Bytes z = Zlib(FilteredStream(rows, filters, size_t(BytesPerPixel(colorType))));
    std::vector<Bytes> chunks = {Chunk("IHDR", IhdrData(width, uint32_t(rows.size()), depth, colorType))};
    size_t pos = 0;
    for (size_t s : sizes) {
        const size_t n = std::min(s, z.size() - pos);
        chunks.push_back(Chunk("IDAT", Bytes(z.begin() + pos, z.begin() + pos + n)));
        pos += n;
    }
    chunks.push_back(Chunk("IDAT", Bytes(z.begin() + pos, z.end())));
    return Png(chunks);
}

TEST_F(RowRead, IdatSplitAnywhereDecodesAsOne)
{
    const std::vector<Bytes> rows = RandomRows(40, 3 * 50, 3);
    const Bytes want = Concat(rows);
    const std::vector<std::vector<size_t>> splits = {
        {},                              // one chunk
        {0, 0, 1, 0, 2, 0},              // empty chunks between tiny ones
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // the zlib header byte by byte
        {0},                             // an empty first IDAT
        {8192, 0, 8193},                 // around the input buffer size
        {100, 200, 300, 0, 0, 50},
    };
    for (const auto& split : splits) {
        ASSERT_EQ(0, OpenRead(SplitIdat(50, 8, 2, rows, split, {0, 1, 2, 3, 4})));
        for (const std::vector<int32_t>& sizes : {std::vector<int32_t>{1 << 20}, std::vector<int32_t>{1, 149, 3}}) {
            ZubPngPageClose(page);
            ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, 0));
            const ReadResult r = ReadAll(page, sizes);
            EXPECT_EQ(want, r.bytes) << "split of " << split.size() << " chunks";
        }
    }
}

TEST_F(RowRead, EveryFilterTypeAtEveryPixelSize)
{
    struct Case {
        const char* name;
        uint8_t depth, colorType;
        uint32_t width;
    };
    // The wide rows span decoded windows (8192 bytes), so rows are restored
    // in pieces that end inside pixels and vector steps.
    const Case cases[] = {
        {"1-bit grey", 1, 0, 37},  {"4-bit grey", 4, 0, 9},  {"8-bit grey", 8, 0, 31},
        {"RGB", 8, 2, 17},         {"grey+alpha", 8, 4, 13}, {"RGBA", 8, 6, 11},
        {"4-bit palette", 4, 3, 7}, {"wide grey", 8, 0, 9001}, {"wide RGB", 8, 2, 2999},
        {"wide grey+alpha", 8, 4, 4501}, {"wide RGBA", 8, 6, 3001},
    };
    // Every kernel set this machine has, the one in use first.
    for (const auto& [mask, kernels] : cputest::EveryVariant(SelectRowKernels)) {
        cputest::MaskScope scope(mask);
        ASSERT_EQ(kernels, &ActiveRowKernels());
        for (const Case& c : cases) {
            const size_t rowBytes = (size_t(c.depth) * c.width * BytesPerPixel(c.colorType) + 7) / 8;
            const std::vector<Bytes> rows = RandomRows(25, rowBytes, c.width);
            std::vector<Bytes> extra;
            if (c.colorType == 3)
                extra.push_back(Chunk("PLTE", Bytes(48, 7)));
            ASSERT_EQ(0, OpenRead(SimplePng(c.width, c.depth, c.colorType, rows, extra, {4, 3, 2, 1, 0, 4, 4, 3})))
                << c.name;
            const Bytes want = StripAlpha(Concat(rows), c.colorType);
            for (const std::vector<int32_t>& sizes :
                 {std::vector<int32_t>{1 << 20}, std::vector<int32_t>{1}, std::vector<int32_t>{2, 5, 3}}) {
                ZubPngPageClose(page);
                ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, 0));
                EXPECT_EQ(want, ReadAll(page, sizes).bytes)
                    << c.name << ", sizes from " << sizes[0] << ", " << kernels->name;
            }
        }
    }
}

TEST_F(RowRead, BytesPerRowDelivered)
{
    struct Case {
        const char* name;
        uint8_t depth, colorType;
        uint32_t width;
        size_t delivered;
    };
    const Case cases[] = {
        {"RGBA width 1: three bytes", 8, 6, 1, 3},
        {"grey+alpha width 1: one byte", 8, 4, 1, 1},
        {"1-bit width 9: two bytes", 1, 0, 9, 2},
        {"4-bit width 3: two bytes", 4, 0, 3, 2},
    };
    for (const Case& c : cases) {
        const size_t rowBytes = (size_t(c.depth) * c.width * BytesPerPixel(c.colorType) + 7) / 8;
        ASSERT_EQ(0, OpenRead(SimplePng(c.width, c.depth, c.colorType, RandomRows(4, rowBytes, 9)))) << c.name;
        EXPECT_EQ(4 * c.delivered, ReadAll(page).bytes.size()) << c.name;
    }
}

TEST_F(RowRead, ExactSizeReadThenEndOfData)
{
    for (uint8_t colorType : {0, 2, 4, 6}) {
        const size_t rowBytes = size_t(7) * BytesPerPixel(colorType);
        const std::vector<Bytes> rows = RandomRows(5, rowBytes, colorType);
        ASSERT_EQ(0, OpenRead(SimplePng(7, 8, colorType, rows)));
        const Bytes want = StripAlpha(Concat(rows), colorType);
        Bytes got;
        EXPECT_EQ(int32_t(want.size()), Read(got, int32_t(want.size()))) << int(colorType);
        EXPECT_EQ(want, got);
        // Nothing is pending, not even an alpha byte: the next read is the end.
        EXPECT_EQ(0, static_cast<PngReadPage*>(page)->rowLeft) << int(colorType);
        EXPECT_EQ(-1, Read(got, 1)) << int(colorType);
        EXPECT_EQ(ZUB_ERR_END_OF_DATA, doc->Error());
        EXPECT_EQ(-1, Read(got, 1));  // and stays so
        EXPECT_EQ(ZUB_ERR_END_OF_DATA, doc->Error());
    }
}

TEST_F(RowRead, EndOfImageInTheMiddleOfACall)
{
    const std::vector<Bytes> rows = RandomRows(3, 10, 4);
    ASSERT_EQ(0, OpenRead(SimplePng(10, 8, 0, rows)));
    Bytes got;
    EXPECT_EQ(30, Read(got, 100));  // short count at the end
    got.resize(30);
    EXPECT_EQ(Concat(rows), got);
    EXPECT_EQ(-1, Read(got, 100));
    EXPECT_EQ(ZUB_ERR_END_OF_DATA, doc->Error());
    // A read of 0 bytes before the end delivers nothing and fails nothing.
    ASSERT_EQ(0, OpenRead(SimplePng(10, 8, 0, rows)));
    EXPECT_EQ(0, Read(got, 0));
    EXPECT_EQ(0, doc->Error());
    EXPECT_EQ(30, Read(got, 30));
}

TEST_F(RowRead, RowsAreNotCountedAgainstTheHeight)
{
    const std::vector<Bytes> rows = RandomRows(6, 4, 5);
    struct Case {
        const char* name;
        uint32_t height;
        size_t rowsInData;
        Bytes tail;  // bytes of an incomplete row after the whole ones
    };
    const Case cases[] = {
        {"fewer rows than the height", 10, 3, {}},
        {"more rows than the height", 2, 6, {}},
        {"final partial row dropped", 6, 5, {0, 1, 2}},
        {"only a filter byte of the last row", 6, 5, {0}},
    };
    for (const Case& c : cases) {
        const std::vector<Bytes> inData(rows.begin(), rows.begin() + long(c.rowsInData));
        Bytes raw = FilteredStream(inData, {0}, 1);
        raw.insert(raw.end(), c.tail.begin(), c.tail.end());
        ASSERT_EQ(0, OpenRead(Png({Chunk("IHDR", IhdrData(4, c.height, 8, 0)), Chunk("IDAT", Zlib(raw))})))
            << c.name;
        const ReadResult r = ReadAll(page, {7});
        EXPECT_EQ(Concat(inData), r.bytes) << c.name;
        Bytes probe;
        EXPECT_EQ(-1, Read(probe, 1)) << c.name;
        EXPECT_EQ(ZUB_ERR_END_OF_DATA, doc->Error()) << c.name;
    }
}

TEST_F(RowRead, DamagedData)
{
    const std::vector<Bytes> rows = RandomRows(4, 6, 6);
    const Bytes raw = FilteredStream(rows, {0}, 1);
    const Bytes z = Zlib(raw);
    const Bytes ihdr = Chunk("IHDR", IhdrData(6, 4, 8, 0));
    Bytes badFilter = raw;
    badFilter[7 * 2] = 5;  // third row's filter byte
    Bytes badZlib = z;
    badZlib[0] = 0x79;     // not deflate: compression method 9
    Bytes cutFile = Png({ihdr, Chunk("IDAT", z)}, false);
    cutFile.resize(cutFile.size() - 4 - z.size() / 2);  // the file ends inside IDAT data

    struct Case {
        const char* name;
        Bytes file;
        int32_t error;
        size_t deliveredAtLeast;  // rows delivered before the failure shows
    };
    const Case cases[] = {
        {"filter type 5", Png({ihdr, Chunk("IDAT", Zlib(badFilter))}), ZUB_ERR_NOT_PNG, 12},
        {"IDAT ends inside the zlib stream",
         Png({ihdr, Chunk("IDAT", Bytes(z.begin(), z.begin() + long(z.size() / 2)))}), ZUB_ERR_END_OF_DATA, 0},
        {"IDAT followed by another chunk mid-stream",
         Png({ihdr, Chunk("IDAT", Bytes(z.begin(), z.begin() + 5)), Chunk("tEXt", Bytes(3, 'a')),
              Chunk("IDAT", Bytes(z.begin() + 5, z.end()))}),
         ZUB_ERR_END_OF_DATA, 0},
        {"the file ends inside IDAT data", cutFile, ZUB_ERR_SHORT_READ, 0},
        {"not a zlib stream", Png({ihdr, Chunk("IDAT", badZlib)}), ZUB_ERR_FAILED, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, OpenRead(c.file)) << c.name;
        Bytes got;
        EXPECT_EQ(-1, Read(got, 1000)) << c.name;
        EXPECT_EQ(c.error, doc->Error()) << c.name;
        const Bytes all = Concat(rows);
        EXPECT_EQ(Bytes(all.begin(), all.begin() + long(c.deliveredAtLeast)),
                  Bytes(got.begin(), got.begin() + long(c.deliveredAtLeast)))
            << c.name;
        // A failed page stays failed.
        EXPECT_EQ(-1, Read(got, 1)) << c.name;
        EXPECT_EQ(c.error, doc->Error()) << c.name;
    }
}

TEST_F(RowRead, TruncatedIdatAtEndOfFile)
{
    // The whole IDAT is there but no CRC and nothing after it: the position
    // reaches the end while the stream wants more.
    const std::vector<Bytes> rows = RandomRows(3, 5, 8);
    const Bytes z = Zlib(FilteredStream(rows, {0}, 1));
    Bytes file = Png({Chunk("IHDR", IhdrData(5, 3, 8, 0)), Chunk("IDAT", Bytes(z.begin(), z.end() - 6))}, false);
    file.resize(file.size() - 4);
    ASSERT_EQ(0, OpenRead(file));
    Bytes got;
    EXPECT_EQ(-1, Read(got, 15));
    EXPECT_EQ(ZUB_ERR_END_OF_DATA, doc->Error());
}

TEST_F(RowRead, HugeLengthOfALaterIdat)
{
    const std::vector<Bytes> rows = RandomRows(3, 5, 10);
    const Bytes z = Zlib(FilteredStream(rows, {0}, 1));
    const Bytes file = Png({Chunk("IHDR", IhdrData(5, 3, 8, 0)), Chunk("IDAT", Bytes(z.begin(), z.begin() + 4)),
                            Chunk("IDAT", Bytes(z.begin() + 4, z.end()), false, 0x80000000u)});
    ASSERT_EQ(0, OpenRead(file));
    Bytes got;
    EXPECT_EQ(-1, Read(got, 15));
    EXPECT_EQ(ZUB_ERR_NOT_PNG, doc->Error());
    EXPECT_GE(static_cast<PngReadPage*>(page)->idatLeft, 0);
}

TEST_F(RowRead, PaletteAfterTheFirstIdatIsNeverSeen)
{
    const std::vector<Bytes> rows = {{0, 1}, {1, 0}};
    const Bytes file = Png({Chunk("IHDR", IhdrData(2, 2, 8, 3)), Chunk("IDAT", Zlib(FilteredStream(rows, {0}, 1))),
                            Chunk("PLTE", {1, 2, 3, 4, 5, 6})});
    ASSERT_EQ(0, OpenRead(file));
    EXPECT_EQ(nullptr, TagsFind(ZubPngPageTags(page), ZUB_TAG_COLOR_MAP));
    EXPECT_EQ(Concat(rows), ReadAll(page).bytes);
}

TEST_F(RowRead, StreamFaultsAreReported)
{
    const std::vector<Bytes> rows = RandomRows(4, 6, 11);
    const Bytes file = SimplePng(6, 8, 0, rows);
    struct Case {
        const char* name;
        bool seek;
        int32_t error;
    };
    for (const Case& c : {Case{"seek to the page position astray", true, ZUB_ERR_SEEK},
                          Case{"IDAT read fails", false, ZUB_ERR_SHORT_READ}}) {
        ASSERT_EQ(0, OpenRead(file)) << c.name;
        if (c.seek)
            MemIo::Get().astraySeekAt = MemIo::Get().seeks + 1;
        else
            MemIo::Get().failReadAt = MemIo::Get().reads + 1;
        Bytes got;
        EXPECT_EQ(-1, Read(got, 24)) << c.name;
        EXPECT_EQ(c.error, doc->Error()) << c.name;
    }
}

TEST_F(RowRead, WrongCallsChangeNothing)
{
    const std::vector<Bytes> rows = RandomRows(4, 6, 12);
    ASSERT_EQ(0, OpenRead(SimplePng(6, 8, 0, rows)));
    Bytes got(8);
    EXPECT_EQ(-1, ZubPngPageRead(page, got.data(), -5));
    EXPECT_EQ(ZUB_ERR_INVALID, doc->Error());
    // Writing to a page for reading: refused; neither the file nor the page moved.
    const Bytes before = FileBytes();
    const int reads = MemIo::Get().reads;
    EXPECT_EQ(ZUB_ERR_INVALID, ZubPngPageWrite(page, got.data(), 8));
    EXPECT_EQ(before, FileBytes());
    EXPECT_EQ(0, MemIo::Get().writes);
    EXPECT_EQ(reads, MemIo::Get().reads);
    EXPECT_EQ(Concat(rows), ReadAll(page).bytes);

    // Reading a page for writing: -1 with -4501.
    TestDoc w("w.png", 0x30000, ZUB_FORMAT_PNG);
    ASSERT_EQ(0, w.Open());
    PngPage* wp = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(w.doc, &wp, 0, ZUB_PAGE_WRITE));
    EXPECT_EQ(-1, ZubPngPageRead(wp, got.data(), 8));
    EXPECT_EQ(ZUB_ERR_INVALID, w.Error());
    EXPECT_EQ(0, ZubPngPageReset(wp));
    ZubPngPageClose(wp);
}

TEST_F(RowRead, TwoPagesOnOneDocumentReadTheirOwnRows)
{
    const std::vector<Bytes> rows = RandomRows(300, 40, 13);  // several IDAT windows
    ASSERT_EQ(0, OpenRead(SplitIdat(40, 8, 0, rows, {1000, 0, 3000, 500})));
    PngPage* second = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &second, 0, 0));
    const Bytes want = Concat(rows);
    Bytes a, b, chunk(977);
    for (;;) {
        const int32_t ga = ZubPngPageRead(page, chunk.data(), 977);
        if (ga > 0)
            a.insert(a.end(), chunk.begin(), chunk.begin() + ga);
        const int32_t gb = ZubPngPageRead(second, chunk.data(), 333);
        if (gb > 0)
            b.insert(b.end(), chunk.begin(), chunk.begin() + gb);
        if (ga < 0 && gb < 0)
            break;
    }
    EXPECT_EQ(want, a);
    EXPECT_EQ(want, b);
    ZubPngPageClose(second);
}

TEST_F(RowRead, ResetDoesNotRewindButReopeningDoes)
{
    const std::vector<Bytes> rows = RandomRows(20, 16, 14);
    ASSERT_EQ(0, OpenRead(SimplePng(16, 8, 0, rows)));
    Bytes got;
    ASSERT_EQ(40, Read(got, 40));  // two rows and half of the third
    EXPECT_EQ(0, ZubPngPageReset(page));
    EXPECT_EQ(0, ZubPngPageReset(page));  // twice is the same as once
    // The half row still to be delivered comes first; then the decoder goes
    // on from the stream, not from the first row.
    ASSERT_EQ(8, Read(got, 8));
    EXPECT_EQ(Bytes(rows[2].begin() + 8, rows[2].end()), got);
    const int32_t n = Read(got, 16);
    if (n > 0) {
        EXPECT_NE(rows[0], Bytes(got.begin(), got.begin() + n));
    }
    ZubPngPageClose(page);
    page = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, 0));
    ASSERT_EQ(16, Read(got, 16));
    EXPECT_EQ(rows[0], got);
}

TEST_F(RowRead, ResetAtAWindowBoundaryKeepsWhatThePriorRowMustBe)
{
    // Width 1, row 0 filter None, every later row filter Up, so each row
    // shows which prior row it was restored against.  The first read ends
    // exactly where a decoded window ends, so Reset drops nothing untaken.
    // A row of colour bytes only is the prior row once delivered, and Reset
    // zeroes it; a row ending in alpha still holds that sample, so Reset
    // zeroes the row before it and the delivered row stays the prior row.
    struct Case {
        const char* name;
        uint8_t colorType;
        int32_t firstRead;  // the delivered bytes of whole decoded windows
        bool priorKept;
    };
    const Case cases[] = {
        {"RGBA: 5 windows of 5-byte rows", 6, 8192 * 3, true},
        {"grey+alpha: 3 windows of 3-byte rows", 4, 8192 * 1, true},
        {"RGB: 1 window of 4-byte rows", 2, 2048 * 3, false},
        {"grey: 1 window of 2-byte rows", 0, 4096 * 1, false},
    };
    const uint8_t first[4] = {50, 60, 70, 80}, step[4] = {1, 2, 3, 4};
    const uint32_t height = 8200;
    for (const Case& c : cases) {
        const size_t bpp = size_t(BytesPerPixel(c.colorType));
        const size_t colour = c.colorType == 4 || c.colorType == 6 ? bpp - 1 : bpp;
        Bytes raw = {0};
        raw.insert(raw.end(), first, first + bpp);
        for (uint32_t r = 1; r < height; ++r) {
            raw.push_back(2);
            raw.insert(raw.end(), step, step + bpp);
        }
        ASSERT_EQ(0, OpenRead(Png({Chunk("IHDR", IhdrData(1, height, 8, c.colorType)), Chunk("IDAT", Zlib(raw))})))
            << c.name;
        const size_t rowsBefore = size_t(c.firstRead) / colour;
        ASSERT_EQ(0u, rowsBefore * (bpp + 1) % 8192) << c.name;
        Bytes got;
        ASSERT_EQ(c.firstRead, Read(got, c.firstRead)) << c.name;
        EXPECT_EQ(0, ZubPngPageReset(page));
        const int32_t rest = int32_t((height - rowsBefore) * colour);
        ASSERT_EQ(rest, Read(got, rest)) << c.name;
        Bytes want;
        for (size_t r = rowsBefore; r < height; ++r)
            for (size_t i = 0; i < colour; ++i) {
                const size_t ups = c.priorKept ? r : r - rowsBefore + 1;  // Up steps from row 0 or from zeros
                want.push_back(uint8_t((c.priorKept ? first[i] : 0) + ups * step[i]));
            }
        EXPECT_EQ(want, got) << c.name;
    }
}

}  // namespace

namespace {

TEST_F(RowRead, FilterNoneRowEndingAWindowIsThePriorRowAfterIt)
{
    // A filter-None row that lies whole in a decoded window is delivered
    // from the window and stays there as the prior row.  Here that row ends
    // exactly where a window ends, so the window is run again before the next
    // row's filter type (Up) is seen: the prior row must outlive the run, and
    // Reset at that point must zero it unless the row ended in alpha.
    struct Case {
        const char* name;
        uint8_t colorType;
        uint32_t width;
        uint32_t rowsBefore;  // None rows up to a window's end (filter bytes counted)
        bool reset;
        bool priorKept;       // after the reset
    };
    const Case cases[] = {
        {"grey: 8 rows a window", 0, 1023, 16, false, true},
        {"grey, reset", 0, 1023, 16, true, false},
        {"RGB: 8 rows a window", 2, 341, 8, false, true},
        {"RGB, reset", 2, 341, 8, true, false},
        {"RGBA: 5 windows of rows", 6, 1, 8192, false, true},
        {"RGBA, reset", 6, 1, 8192, true, true},
        {"grey+alpha: 3 windows of rows", 4, 1, 8192, false, true},
        {"grey+alpha, reset", 4, 1, 8192, true, true},
    };
    for (const Case& c : cases) {
        const size_t bpp = size_t(BytesPerPixel(c.colorType));
        const size_t rowBytes = c.width * bpp;
        const uint32_t height = c.rowsBefore + 12;
        const std::vector<Bytes> rows = RandomRows(height, rowBytes, c.width + c.colorType);
        std::vector<uint8_t> filters(c.rowsBefore, 0);
        filters.resize(height, 2);
        ASSERT_EQ(0u, c.rowsBefore * (rowBytes + 1) % 8192) << c.name;
        const Bytes file = Png({Chunk("IHDR", IhdrData(c.width, height, 8, c.colorType)),
                                Chunk("IDAT", Zlib(FilteredStream(rows, filters, bpp)))});
        const Bytes all = StripAlpha(Concat(rows), c.colorType);
        const size_t colour = all.size() / height;
        const int32_t first = int32_t(c.rowsBefore * colour);
        // Every later row is Up: against zeros each is its difference from
        // the last None row.
        Bytes want;
        const Bytes& last = rows[c.rowsBefore - 1];
        for (uint32_t r = c.rowsBefore; r < height; ++r) {
            Bytes row = rows[r];
            if (!c.priorKept)
                for (size_t i = 0; i < rowBytes; ++i)
                    row[i] = uint8_t(row[i] - last[i]);
            want.insert(want.end(), row.begin(), row.end());
        }
        want = StripAlpha(want, c.colorType);
        // The rest in one call, then in small calls that end inside rows.
        for (const int32_t size : {int32_t(want.size()), 7}) {
            ASSERT_EQ(0, OpenRead(file)) << c.name;
            Bytes got;
            ASSERT_EQ(first, Read(got, first)) << c.name;
            EXPECT_EQ(Bytes(all.begin(), all.begin() + first), got) << c.name;
            if (c.reset) {
                EXPECT_EQ(0, ZubPngPageReset(page)) << c.name;
            }
            EXPECT_EQ(want, ReadAll(page, {size}).bytes) << c.name << ", calls of " << size;
        }
    }
}

}  // namespace
