// The chunk walk up to the first IDAT and the tags of a page.
//
// Guards against: IHDR fields checked in the wrong order or not at all
// (depths the colour type forbids, height 0 as well as width 0),
// hostile lengths that move the walk backwards or ask the tag library for
// billions of values, the black-and-white palette rule applied to the wrong
// palettes, pHYs conversions off by one, and pages that describe what they
// do not deliver.
#include <memory>

#include "png_support.h"

namespace {

using namespace pngtest;

// Feeds small PNGs assembled in memory to the page open and checks the result code, the error kept
// in the document, the tags and the page ring. A read test composes a file from chunks and calls
// OpenRead, which replaces the fixture's document and page; Value and Tags then look at that page.
// The page is closed before its document goes, both in OpenRead and in TearDown. Tests that make a
// seek fail, open by page index or write use a local TestDoc instead and close their own pages.
class Header : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }
    void TearDown() override
    {
        // The doc member is destroyed only after TearDown has returned, so the page is closed
        // while its document still exists.
        if (page)
            ZubPngPageClose(page);
    }

    // Opens file for reading; the page open's result.
    int32_t OpenRead(const Bytes& file)
    {
        // Case tables call OpenRead again and again. The page of the case before goes first, while
        // the document whose ring it is linked into still exists.
        if (page)
            ZubPngPageClose(page);
        // A refused open has to leave page null. Without this reset the null check in IhdrChecks
        // would see the pointer of the case before, and the next close would get a page already
        // closed.
        page = nullptr;
        doc.reset();
        PutFile(file);
        doc = std::make_unique<TestDoc>();
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile
        // in a function returning int32_t.
        EXPECT_EQ(0, doc->Open());
        return ZubPngPageOpen(doc->doc, &page, 0, 0);
    }
    TagSet Tags() { return ZubPngPageTags(page); }
    // No test expects -999, so the fallback cannot pass for a tag's real value.
    int32_t Value(uint32_t number) { return TagValueOr(Tags(), number, -999); }

    std::unique_ptr<TestDoc> doc;
    PngPage* page = nullptr;
};

// Two rows of one byte each, which fits width 1 at 8-bit grey and width 8 at 1 bit. Tests that
// only open the page also put it under headers with longer rows, as the open does not need
// complete pixel data.
const std::vector<Bytes> kTwoRows = {{0x5A}, {0xA5}};

Bytes IdatOf(const std::vector<Bytes>& rows) { return Chunk("IDAT", Zlib(FilteredStream(rows, {0}, 1))); }

TEST_F(Header, IhdrChecks)
{
    struct Case {
        const char* name;
        Bytes ihdr;
        int32_t result;
    };
    // Rows with two faults pin the order of the checks: depth 3 with colour type 9 gives the depth
    // error, depth 4 with type 5 the type error, depth 4 with type 2 and interlacing the depth
    // error again. Width 2^32 - 1 at 1 bit would need only 2^29 bytes a row, so the width itself
    // must be refused. Width 2^31 - 1 is legal, but at four bytes a pixel a row takes 8589934588
    // bytes, hence the memory code.
    const Case cases[] = {
        {"8-bit grey", IhdrData(1, 2, 8, 0), 0},
        {"bit depth 2", IhdrData(1, 2, 2, 0), ZUB_ERR_BIT_DEPTH},
        {"bit depth 16", IhdrData(1, 2, 16, 2), ZUB_ERR_BIT_DEPTH},
        {"bit depth 0", IhdrData(1, 2, 0, 0), ZUB_ERR_BIT_DEPTH},
        {"bit depth checked before colour type", IhdrData(1, 2, 3, 9), ZUB_ERR_BIT_DEPTH},
        {"bit depth checked before interlace", IhdrData(1, 2, 16, 0, 0, 0, 1), ZUB_ERR_BIT_DEPTH},
        {"colour type 1", IhdrData(1, 2, 8, 1), ZUB_ERR_NOT_PNG},
        {"colour type 5", IhdrData(1, 2, 8, 5), ZUB_ERR_NOT_PNG},
        {"colour type 7", IhdrData(1, 2, 8, 7), ZUB_ERR_NOT_PNG},
        {"compression method 1", IhdrData(1, 2, 8, 0, 1), ZUB_ERR_NOT_PNG},
        {"filter method 1", IhdrData(1, 2, 8, 0, 0, 1), ZUB_ERR_NOT_PNG},
        {"interlaced", IhdrData(1, 2, 8, 0, 0, 0, 1), ZUB_ERR_NOT_PNG},
        {"width 0", IhdrData(0, 2, 8, 0), ZUB_ERR_NOT_PNG},
        {"width 2^31", IhdrData(0x80000000u, 2, 8, 0), ZUB_ERR_NOT_PNG},
        {"width 2^32 - 1", IhdrData(0xFFFFFFFFu, 2, 1, 0), ZUB_ERR_NOT_PNG},
        {"height 2^31", IhdrData(1, 0x80000000u, 8, 0), ZUB_ERR_NOT_PNG},
        {"rows above 2^31 - 1 bytes", IhdrData(0x7FFFFFFF, 2, 8, 6), ZUB_ERR_NO_MEMORY},
        {"height 0", IhdrData(1, 0, 8, 0), ZUB_ERR_NOT_PNG},
        {"height 0, width 0", IhdrData(0, 0, 8, 0), ZUB_ERR_NOT_PNG},
        // Depths PNG forbids for the colour type: refused like an unknown depth.
        {"1-bit RGB", IhdrData(1, 2, 1, 2), ZUB_ERR_BIT_DEPTH},
        {"4-bit RGB", IhdrData(1, 2, 4, 2), ZUB_ERR_BIT_DEPTH},
        {"1-bit grey and alpha", IhdrData(1, 2, 1, 4), ZUB_ERR_BIT_DEPTH},
        {"4-bit grey and alpha", IhdrData(1, 2, 4, 4), ZUB_ERR_BIT_DEPTH},
        {"1-bit RGB and alpha", IhdrData(1, 2, 1, 6), ZUB_ERR_BIT_DEPTH},
        {"4-bit RGB and alpha", IhdrData(1, 2, 4, 6), ZUB_ERR_BIT_DEPTH},
        {"pair checked after colour type", IhdrData(1, 2, 4, 5), ZUB_ERR_NOT_PNG},
        {"pair checked before interlace", IhdrData(1, 2, 4, 2, 0, 0, 1), ZUB_ERR_BIT_DEPTH},
        {"1-bit palette", IhdrData(1, 2, 1, 3), 0},
        {"4-bit palette", IhdrData(1, 2, 4, 3), 0},
        {"4-bit grey", IhdrData(1, 2, 4, 0), 0},
        {"8-bit grey and alpha", IhdrData(1, 2, 8, 4), 0},
    };
    for (const Case& c : cases) {
        const int32_t r = OpenRead(Png({Chunk("IHDR", c.ihdr), IdatOf(kTwoRows)}));
        EXPECT_EQ(c.result, r) << c.name;
        // A refused open leaves three traces to check: the code recorded in the document, no page
        // handed out, and an empty ring, which is one whose firstPage is the ring head itself.
        if (r != 0) {
            EXPECT_EQ(c.result, doc->Error()) << c.name;
            EXPECT_EQ(nullptr, page) << c.name;
            EXPECT_EQ(PageRingHead(doc->doc), doc->doc->firstPage) << c.name;
        }
    }
}

TEST_F(Header, FirstChunkMustBeA13ByteIhdr)
{
    struct Case {
        const char* name;
        Bytes first;
        int32_t result;
    };
    Bytes longIhdr = IhdrData(1, 2, 8, 0);
    longIhdr.push_back(0);
    Bytes cutIhdr = Chunk("IHDR", IhdrData(1, 2, 8, 0));
    // Keeps the length, the type and 6 of the 13 data bytes. The chunk header is still right, so
    // the failure has to be a short read and not a format error.
    cutIhdr.resize(14);
    const Case cases[] = {
        {"gAMA first", Chunk("gAMA", {0, 0, 0xB1, 0x8F}), ZUB_ERR_NOT_PNG},
        {"IHDR of 14 bytes", Chunk("IHDR", longIhdr), ZUB_ERR_NOT_PNG},
        {"IHDR of 12 bytes", Chunk("IHDR", Bytes(12, 0)), ZUB_ERR_NOT_PNG},
        {"IHDR cut short", cutIhdr, ZUB_ERR_SHORT_READ},
    };
    for (const Case& c : cases) {
        Bytes file = Signature();
        file.insert(file.end(), c.first.begin(), c.first.end());
        // The truncated file must end where it was cut. An IDAT behind it would supply the missing
        // bytes and the read would no longer come up short.
        if (c.result != ZUB_ERR_SHORT_READ) {
            const Bytes rest = IdatOf(kTwoRows);
            file.insert(file.end(), rest.begin(), rest.end());
        }
        EXPECT_EQ(c.result, OpenRead(file)) << c.name;
    }
}

TEST_F(Header, TagsDescribeWhatIsDelivered)
{
    struct Case {
        const char* name;
        uint8_t depth, colorType;
        int32_t photometric, samples;
    };
    // Types 4 and 6 have an alpha channel in the file, yet the tags must report 1 and 3 samples.
    // The photometric values are TIFF's: 1 black is zero, 2 RGB, 3 palette.
    const Case cases[] = {
        {"1-bit grey", 1, 0, 1, 1},     {"4-bit grey", 4, 0, 1, 1},
        {"8-bit grey", 8, 0, 1, 1},     {"RGB", 8, 2, 2, 3},
        {"grey and alpha", 8, 4, 1, 1}, {"RGB and alpha", 8, 6, 2, 3},
        {"8-bit palette", 8, 3, 3, 1},  {"4-bit palette", 4, 3, 3, 1},
    };
    for (const Case& c : cases) {
        const int32_t bpp = BytesPerPixel(c.colorType);
        // Bits rounded up to whole bytes for five pixels. 4-bit grey gives (20 + 7) / 8 = 3, 8-bit
        // RGB gives (120 + 7) / 8 = 15. The page must report this size although alpha is missing
        // from its sample count.
        const size_t rowBytes = (size_t(c.depth) * 5 * bpp + 7) / 8;
        std::vector<Bytes> chunks = {Chunk("IHDR", IhdrData(5, 3, c.depth, c.colorType))};
        if (c.colorType == 3)
            chunks.push_back(Chunk("PLTE", Bytes(3 * 4, 0x40)));
        chunks.push_back(Chunk("IDAT", Zlib(FilteredStream(RandomRows(3, rowBytes, 1), {0}, 1))));
        ASSERT_EQ(0, OpenRead(Png(chunks))) << c.name;
        EXPECT_EQ(5, Value(ZUB_TAG_WIDTH)) << c.name;
        EXPECT_EQ(3, Value(ZUB_TAG_HEIGHT)) << c.name;
        EXPECT_EQ(c.depth, Value(ZUB_TAG_BITS_PER_SAMPLE)) << c.name;
        EXPECT_EQ(c.samples, Value(ZUB_TAG_SAMPLES_PER_PIXEL)) << c.name;
        EXPECT_EQ(c.photometric, Value(ZUB_TAG_PHOTOMETRIC)) << c.name;
        EXPECT_EQ(1, Value(ZUB_TAG_COMPRESSION)) << c.name;
        EXPECT_EQ(1, Value(ZUB_TAG_ORIENTATION)) << c.name;
        EXPECT_EQ(0, Value(ZUB_TAG_MAP_SIZE)) << c.name;
        // Four palette entries make 12 values. Without a palette the tag must be absent, which the
        // count reports as DUV_ERR_INVALID and not as 0.
        EXPECT_EQ(c.colorType == 3 ? 12 : DUV_ERR_INVALID, ValueCount(Tags(), ZUB_TAG_COLOR_MAP))
            << c.name;
        EXPECT_EQ(nullptr, TagsFind(Tags(), ZUB_TAG_X_RESOLUTION)) << c.name;
        EXPECT_EQ(static_cast<int32_t>(rowBytes), page->rowBytes) << c.name;
        EXPECT_EQ(page, doc->doc->firstPage) << c.name;
    }
}

TEST_F(Header, PaletteRule)
{
    const Bytes white = {255, 255, 255}, black = {0, 0, 0}, grey = {128, 128, 128};
    auto join = [](std::vector<Bytes> entries) { return Concat(entries); };
    struct Case {
        const char* name;
        uint8_t depth;
        Bytes palette;
        int32_t photometric;
        uint8_t colorType;
        int32_t whiteIsZero;
    };
    // Only depth 1 with exactly one black and one white entry turns into grey. The document's
    // colour type then becomes 0, and white in front sets whiteIsZero with photometric 0. A single
    // entry, a third entry, two equal ones or a greater depth keep type 3.
    const Case cases[] = {
        {"1-bit black, white: grey", 1, join({black, white}), 1, 0, 0},
        {"1-bit white, black: grey, white is zero", 1, join({white, black}), 0, 0, 1},
        {"1-bit single black entry", 1, join({black}), 3, 3, 0},
        {"1-bit single white entry", 1, join({white}), 3, 3, 0},
        {"1-bit black, white, grey", 1, join({black, white, grey}), 3, 3, 0},
        {"1-bit black, black", 1, join({black, black}), 3, 3, 0},
        {"1-bit grey, white", 1, join({grey, white}), 3, 3, 0},
        {"4-bit black, white", 4, join({black, white}), 3, 3, 0},
        {"8-bit white, black", 8, join({white, black}), 3, 3, 0},
    };
    for (const Case& c : cases) {
        // Eight pixels a row take 1, 4 or 8 bytes at depth 1, 4 or 8, so each file has rows of the
        // right size.
        ASSERT_EQ(0, OpenRead(Png({Chunk("IHDR", IhdrData(8, 2, c.depth, 3)), Chunk("PLTE", c.palette),
                                   IdatOf({Bytes((c.depth * 8 + 7) / 8, 0), Bytes((c.depth * 8 + 7) / 8, 1)})})))
            << c.name;
        EXPECT_EQ(c.photometric, Value(ZUB_TAG_PHOTOMETRIC)) << c.name;
        EXPECT_EQ(c.colorType, doc->doc->colorType) << c.name;
        EXPECT_EQ(c.whiteIsZero, doc->doc->whiteIsZero) << c.name;
        // The colour map stays, every value the entry's byte times 257.
        const std::vector<uint16_t> map = ShortValues(Tags(), ZUB_TAG_COLOR_MAP);
        const size_t n = c.palette.size() / 3;
        // The map is ordered by component, all reds, then all greens, then all blues, while PLTE
        // holds triples. For black, white (n = 2) the map is 0, 65535 three times over, and the
        // red of entry 1 is map[1].
        ASSERT_EQ(3 * n, map.size()) << c.name;
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < 3; ++k)
                EXPECT_EQ(c.palette[3 * i + k] * 257, map[k * n + i]) << c.name << " entry " << i;
    }
}

TEST_F(Header, WhiteIsZeroClearedByTheNextWalk)
{
    const Bytes white = {255, 255, 255}, black = {0, 0, 0};
    ASSERT_EQ(0, OpenRead(Png({Chunk("IHDR", IhdrData(8, 2, 1, 3)), Chunk("PLTE", Concat({white, black})),
                               IdatOf(kTwoRows)})));
    EXPECT_EQ(1, doc->doc->whiteIsZero);
    PngPage* second = nullptr;
    // Same document, a second walk: the palette is seen again, same result.
    ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &second, 0, 0));
    EXPECT_EQ(0, TagValueOr(ZubPngPageTags(second), ZUB_TAG_PHOTOMETRIC, -1));
    // OpenRead closes just the fixture's page before it drops the document, so this second page
    // has to be closed by hand first.
    ZubPngPageClose(second);
    // Plain 1-bit grey without a palette: whiteIsZero must be 0 and photometric 1, unlike the
    // white-first palette before it.
    ASSERT_EQ(0, OpenRead(Png({Chunk("IHDR", IhdrData(8, 2, 1, 0)), IdatOf(kTwoRows)})));
    EXPECT_EQ(0, doc->doc->whiteIsZero);
    EXPECT_EQ(1, Value(ZUB_TAG_PHOTOMETRIC));
}

TEST_F(Header, PaletteChunkLimits)
{
    struct Case {
        const char* name;
        uint32_t length;
        int32_t result;
    };
    // 768 is 256 times 3. 771 is a multiple of 3 but one entry too many, and 770 stays below that
    // but splits an entry, so the two refusals test separate conditions.
    const Case cases[] = {
        {"256 entries", 768, 0},
        {"257 entries", 771, ZUB_ERR_NOT_PNG},
        {"not a multiple of 3", 770, ZUB_ERR_NOT_PNG},
        {"empty", 0, 0},
    };
    for (const Case& c : cases) {
        Bytes pal(c.length);
        for (size_t i = 0; i < pal.size(); ++i)
            pal[i] = uint8_t(i);
        EXPECT_EQ(c.result, OpenRead(Png({Chunk("IHDR", IhdrData(8, 2, 8, 3)), Chunk("PLTE", pal),
                                          IdatOf(kTwoRows)})))
            << c.name;
        // For the empty palette this expects a count of 0, which means a tag without values. A
        // missing tag would give DUV_ERR_INVALID.
        if (c.result == 0) {
            EXPECT_EQ(static_cast<int32_t>(c.length), ValueCount(Tags(), ZUB_TAG_COLOR_MAP)) << c.name;
        }
    }
    // A length of 0xFFFFFFFF is a multiple of 3 and must never reach the tag library.
    Bytes file = Png({Chunk("IHDR", IhdrData(8, 2, 8, 3)), Chunk("PLTE", Bytes(6, 1), false, 0xFFFFFFFF),
                      IdatOf(kTwoRows)});
    EXPECT_EQ(ZUB_ERR_NOT_PNG, OpenRead(file));
}

TEST_F(Header, RgbWithSuggestedPaletteKeepsTheMap)
{
    // In an RGB file PLTE is only a suggestion: photometric stays 2 while the entries (9, 8, 7)
    // and (6, 5, 4) still arrive as reds 9, 6, greens 8, 5 and blues 7, 4.
    ASSERT_EQ(0, OpenRead(SimplePng(1, 8, 2, {{1, 2, 3}, {4, 5, 6}}, {Chunk("PLTE", {9, 8, 7, 6, 5, 4})})));
    EXPECT_EQ(2, Value(ZUB_TAG_PHOTOMETRIC));
    EXPECT_EQ((std::vector<uint16_t>{9 * 257, 6 * 257, 8 * 257, 5 * 257, 7 * 257, 4 * 257}),
              ShortValues(Tags(), ZUB_TAG_COLOR_MAP));
}

TEST_F(Header, PhysToDotsPerInch)
{
    struct Case {
        const char* name;
        uint32_t x, y;
        uint8_t unit;
        int32_t xDpi, yDpi;  // 0: no resolution tags
    };
    // With unit 1 the value is multiplied by 0.0254 and rounded to nearest: 11811 gives 299.9994
    // and must become 300, where truncation would yield 299. 19 gives 0.48 and so 0. With unit 0
    // the number is taken as it is, cut to 16 bits: 0x10005 becomes 5.
    const Case cases[] = {
        {"2835 per metre", 2835, 2835, 1, 72, 72},
        {"3780 per metre", 3780, 3780, 1, 96, 96},
        {"11811 per metre", 11811, 11811, 1, 300, 300},
        {"different axes", 2835, 11811, 1, 72, 300},
        {"unit 0 keeps the numbers", 1, 1, 0, 1, 1},
        {"unit 0, low 16 bits", 0x10005, 7, 0, 5, 7},
        {"zero value: no tags", 0, 2835, 1, 0, 0},
        {"rounds to zero: no tags", 19, 2835, 1, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, OpenRead(SimplePng(1, 8, 0, kTwoRows, {Chunk("pHYs", PhysData(c.x, c.y, c.unit))})))
            << c.name;
        Tag xt = TagsFind(Tags(), ZUB_TAG_X_RESOLUTION);
        Tag yt = TagsFind(Tags(), ZUB_TAG_Y_RESOLUTION);
        // One axis of zero drops both tags, even where the other axis alone would give 72.
        if (c.xDpi == 0) {
            EXPECT_EQ(nullptr, xt) << c.name;
            EXPECT_EQ(nullptr, yt) << c.name;
            continue;
        }
        // A rational is a numerator followed by its denominator. The resolution must be stored as
        // a whole number over 1.
        uint32_t xr[2] = {}, yr[2] = {};
        ASSERT_EQ(0, TagGetValues(xt, 0, DUV_RATIONAL, 1, xr)) << c.name;
        ASSERT_EQ(0, TagGetValues(yt, 0, DUV_RATIONAL, 1, yr)) << c.name;
        EXPECT_EQ(uint32_t(c.xDpi), xr[0]) << c.name;
        EXPECT_EQ(1u, xr[1]) << c.name;
        EXPECT_EQ(uint32_t(c.yDpi), yr[0]) << c.name;
        EXPECT_EQ(1u, yr[1]) << c.name;
    }
    // pHYs is exactly 9 bytes, two 4-byte numbers and the unit. One byte less and one byte more
    // are both refused.
    EXPECT_EQ(ZUB_ERR_NOT_PNG,
              OpenRead(SimplePng(1, 8, 0, kTwoRows, {Chunk("pHYs", Bytes(8, 1))})));
    EXPECT_EQ(ZUB_ERR_NOT_PNG,
              OpenRead(SimplePng(1, 8, 0, kTwoRows, {Chunk("pHYs", Bytes(10, 1))})));
}

TEST_F(Header, OtherChunksAreSkippedWhateverTheirKindOrCrc)
{
    const Bytes file = SimplePng(2, 8, 0, {{1, 2}, {3, 4}},
                                 {Chunk("gAMA", {0, 0, 0xB1, 0x8F}), Chunk("tEXt", Bytes(300, 'a')),
                                  Chunk("tRNS", {0, 1}), Chunk("ABCD", Bytes(5, 0)),  // unknown critical
                                  Chunk("zzzz", {}), Chunk("pHYs", PhysData(2835, 2835, 1), true)});
    Bytes broken = file;
    // Break the IHDR CRC as well.
    broken[8 + 8 + 13] ^= 0xFF;
    // The CRCs of IHDR and pHYs are both wrong now. The open must still succeed, and the
    // resolution must still be taken from pHYs.
    ASSERT_EQ(0, OpenRead(broken));
    EXPECT_EQ(72, Value(ZUB_TAG_X_RESOLUTION));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), ReadAll(page).bytes);
}

TEST_F(Header, HostileChunkLengthsNeverMoveTheWalkBack)
{
    struct Case {
        const char* name;
        const char* type;
        uint32_t length;
        int32_t result;
    };
    // The chunk's data starts at offset 41, after 8 bytes of signature, 25 of IHDR and 8 of chunk
    // header. A skip covers the length plus 4 bytes of CRC: 2^31 - 4 makes that 2^31, too large
    // for an int32_t, while 2^31 - 5 makes it 2^31 - 1, which fits but overflows once added to 41.
    const Case cases[] = {
        {"skipped chunk 2^31", "tEXt", 0x80000000u, ZUB_ERR_NOT_PNG},
        {"skipped chunk 2^32 - 1", "tEXt", 0xFFFFFFFFu, ZUB_ERR_NOT_PNG},
        {"skipped chunk 2^31 - 1", "tEXt", 0x7FFFFFFFu, ZUB_ERR_NOT_PNG},
        {"skipped chunk 2^31 - 4", "tEXt", 0x7FFFFFFCu, ZUB_ERR_NOT_PNG},
        {"skipped chunk 2^31 - 5: past 2^31 - 1 from here", "tEXt", 0x7FFFFFFBu, ZUB_ERR_NOT_PNG},
        {"skip lands past the end: no header there", "tEXt", 0x1000, ZUB_ERR_SHORT_READ},
        {"first IDAT 2^31", "IDAT", 0x80000000u, ZUB_ERR_NOT_PNG},
        {"first IDAT 2^32 - 1", "IDAT", 0xFFFFFFFFu, ZUB_ERR_NOT_PNG},
    };
    for (const Case& c : cases) {
        MemIo::Reset();
        const Bytes file = Png({Chunk("IHDR", IhdrData(1, 2, 8, 0)), Chunk(c.type, Bytes(4, 0), false, c.length),
                                IdatOf(kTwoRows)});
        EXPECT_EQ(c.result, OpenRead(file)) << c.name;
        // Every seek of the walk went forward from the one before.
        const std::vector<int32_t>& seeks = MemIo::Get().seekResults;
        // The first three seeks belong to the document open and the fourth, at index 3, starts the
        // walk, so the comparison begins with index 4 against index 3.
        for (size_t i = 4; i < seeks.size(); ++i)
            EXPECT_GE(seeks[i], seeks[i - 1]) << c.name;
    }
}

TEST_F(Header, StreamEndingBeforeAnyIdat)
{
    // Running out of chunks before any IDAT counts as a short read, not as a format error, and the
    // document records it.
    EXPECT_EQ(ZUB_ERR_SHORT_READ, OpenRead(Png({Chunk("IHDR", IhdrData(1, 2, 8, 0))})));
    EXPECT_EQ(ZUB_ERR_SHORT_READ, doc->Error());
    Bytes cut = Png({Chunk("IHDR", IhdrData(1, 2, 8, 0)), Chunk("pHYs", PhysData(1, 1, 0))}, false);
    cut.resize(cut.size() - 6);
    EXPECT_EQ(ZUB_ERR_SHORT_READ, OpenRead(cut));
}

TEST_F(Header, SeeksOfTheWalkMustLand)
{
    // Seeks: 1-3 document open; 4 to the first chunk; 5 the skip of gAMA;
    // 6 to the IDAT data.
    const Bytes file = SimplePng(1, 8, 0, kTwoRows, {Chunk("gAMA", {0, 0, 0xB1, 0x8F})});
    // Seeks are numbered from the document open, so each pass starts over with a fresh state and a
    // fresh document.
    for (int at : {4, 5, 6}) {
        MemIo::Reset();
        PutFile(file);
        TestDoc d;
        ASSERT_EQ(0, d.Open());
        // Set between the document open and the page open, which OpenRead does in one go; that is
        // why this test has its own TestDoc.
        MemIo::Get().astraySeekAt = at;
        PngPage* p = nullptr;
        EXPECT_EQ(ZUB_ERR_SEEK, ZubPngPageOpen(d.doc, &p, 0, 0)) << "seek " << at;
        EXPECT_EQ(ZUB_ERR_SEEK, d.Error()) << "seek " << at;
    }
}

TEST_F(Header, PageIndexAndMode)
{
    const Bytes file = SimplePng(1, 8, 0, kTwoRows);
    PutFile(file);
    TestDoc d;
    ASSERT_EQ(0, d.Open());
    PngPage* p = nullptr;
    // The file has one page, which index 1 opens below. Index 2 is refused in both modes, and as a
    // wrong argument it leaves the document's error at 0.
    EXPECT_EQ(ZUB_ERR_PAGE_INDEX, ZubPngPageOpen(d.doc, &p, 2, 0));
    EXPECT_EQ(ZUB_ERR_PAGE_INDEX, ZubPngPageOpen(d.doc, &p, 2, ZUB_PAGE_WRITE));
    EXPECT_EQ(0, d.Error());  // neither recorded
    ASSERT_EQ(0, ZubPngPageOpen(d.doc, &p, 1, 0));
    EXPECT_EQ(1, p->pageIndex);
    ZubPngPageClose(p);

    // A created document whose page is not written has nothing to read.
    TestDoc c("new.png", 0x30000, ZUB_FORMAT_PNG);
    ASSERT_EQ(0, c.Open());
    // Index 0 is accepted for a file with a page, as in OpenRead, but here it fails just like
    // index 1, again without recording an error.
    EXPECT_EQ(ZUB_ERR_PAGE_COUNT, ZubPngPageOpen(c.doc, &p, 1, 0));
    EXPECT_EQ(ZUB_ERR_PAGE_COUNT, ZubPngPageOpen(c.doc, &p, 0, 0));
    EXPECT_EQ(0, c.Error());
}

TEST_F(Header, WritePageHasEmptyTagsAndStaysOutOfTheRing)
{
    TestDoc d("new.png", 0x30000, ZUB_FORMAT_PNG);
    ASSERT_EQ(0, d.Open());
    PngPage* p = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(d.doc, &p, 0, 4));  // bit 2 alone also means writing
    // Compared position by position, so the order counts as well. From 320 on these are TIFF tag
    // numbers, such as 256 and 257 for width and height and 282 and 283 for the resolutions. The
    // tags exist from the start but hold no values until the caller sets them.
    const uint32_t want[] = {2319, 320, 262, 258, 256, 257, 259, 274, 277, 282, 283};
    TagSet t = ZubPngPageTags(p);
    // ASSERT, as the loop below fetches items by index and needs all eleven to be there.
    ASSERT_EQ(11, TagsCount(t));
    for (int32_t i = 0; i < 11; ++i) {
        EXPECT_EQ(want[i], TagNumber(TagsItem(t, i)));
        EXPECT_EQ(0, TagValueCount(TagsItem(t, i))) << want[i];
    }
    EXPECT_EQ(PageRingHead(d.doc), d.doc->firstPage);
    // A page outside the document's ring is linked to itself, not to null.
    EXPECT_EQ(p, p->nextPage);
    EXPECT_EQ(p, p->prevPage);
    // A page for writing holds the deflate stream's window and no row
    // buffer until the first write has the header's row size.
    EXPECT_NE(nullptr, static_cast<PngWritePage*>(p)->outBuf);
    EXPECT_EQ(nullptr, static_cast<PngWritePage*>(p)->curRow);
    // The -1 reports that no image was finished. The page is gone all the same and must not be
    // closed again.
    EXPECT_EQ(-1, ZubPngPageClose(p));  // nothing was written
}

}  // namespace
