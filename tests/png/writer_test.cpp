// The writer: the six pixel formats the driver offers, end to end.
//
// Each written file must pass pngcheck (every CRC, the IDAT length, chunk
// order), read back in libpng as exactly the pixels written, read back
// through this driver's entry points on the same instance, and come out
// byte for byte the same whatever the pieces the rows were handed over in.
// Guards against: header chunks and data that disagree, a header written
// for tags PNG forbids, failures that write over the header, a page that
// goes on after a failure, and an IDAT length patched wrongly.
#include <memory>

#include "png_support.h"
#include "writer_support.h"

namespace {

using namespace pngtest;

using Format = WriteFormat;

const Format kFormats[] = {
    {"Binary", 1, 1, 1, 0},         {"4 bit Gray", 4, 1, 1, 0},
    {"8 bit Gray", 8, 1, 1, 0},     {"4 bit Palette", 4, 1, 3, 3},
    {"8 bit Palette", 8, 1, 3, 3},  {"24 bit Color", 8, 3, 2, 2},
};

struct Resolution {
    uint32_t num, den;  // den 0 with num 0: no resolution tags
    uint32_t ppm;       // what pHYs must hold
    int32_t dpiBack;    // what the reader makes of it
};

void SetImageTags(PngPage* page, const Format& f, uint32_t width, uint32_t height, const Resolution* res)
{
    pngtest::SetImageTags(page, f, width, height);
    if (res && (res->num || res->den)) {
        TagSet t = ZubPngPageTags(page);
        PutRational(t, ZUB_TAG_X_RESOLUTION, res->num, res->den);
        PutRational(t, ZUB_TAG_Y_RESOLUTION, res->num, res->den);
    }
}

class Writer : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }

    // Creates kDocName and opens its page for writing.
    PngPage* Begin()
    {
        doc = std::make_unique<TestDoc>(kDocName, 0x30000, ZUB_FORMAT_PNG);
        EXPECT_EQ(0, doc->Open());
        PngPage* page = nullptr;
        EXPECT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, ZUB_PAGE_WRITE));
        return page;
    }

    // Writes pixels in pieces of the given sizes (cycled); the file, or empty
    // when a call failed.
    Bytes WriteImage(const Format& f, uint32_t width, uint32_t height, const Resolution* res, const Bytes& px,
                     const std::vector<size_t>& pieces)
    {
        PngPage* page = Begin();
        SetImageTags(page, f, width, height, res);
        size_t pos = 0;
        for (size_t i = 0; pos < px.size(); ++i) {
            const size_t n = std::min(pieces[i % pieces.size()], px.size() - pos);
            const int32_t r = ZubPngPageWrite(page, px.data() + pos, int32_t(n));
            EXPECT_GE(r, 0) << f.name;
            if (r < 0) {
                ZubPngPageClose(page);
                return {};
            }
            pos += n;
        }
        EXPECT_EQ(0, ZubPngPageClose(page)) << f.name;
        return FileBytes();
    }

    std::unique_ptr<TestDoc> doc;
};

TEST_F(Writer, SixFormatsAtSeveralSizesAndResolutions)
{
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {10, 3}, {33, 17}, {257, 64}};
    const Resolution resolutions[] = {{0, 0, 0, 0}, {300, 1, 11811, 300}, {72, 1, 2834, 72}, {600, 2, 11811, 300}};
    int serial = 0;
    for (const Format& f : kFormats)
        for (const Size& s : sizes)
            for (const Resolution& res : resolutions) {
                const std::string label = std::string(f.name) + " " + std::to_string(s.w) + "x" +
                                          std::to_string(s.h) + " at " + std::to_string(res.num) + "/" +
                                          std::to_string(res.den);
                SCOPED_TRACE(label);
                const Bytes px = MakePixels(f, s.w, s.h, uint32_t(serial));
                const size_t rb = RowBytesOf(f, s.w);
                const Bytes file = WriteImage(f, s.w, s.h, &res, px, {px.size()});
                ASSERT_FALSE(file.empty());

                // Chunks in order, nothing else.
                std::vector<std::string> types;
                for (const ParsedChunk& c : ParseChunks(file))
                    types.push_back(c.type);
                std::vector<std::string> want = {"IHDR"};
                if (f.colorType == 3)
                    want.push_back("PLTE");
                if (res.ppm)
                    want.push_back("pHYs");
                want.push_back("IDAT");
                want.push_back("IEND");
                EXPECT_EQ(want, types);

                std::string report;
                EXPECT_TRUE(PngcheckAccepts(file, "format" + std::to_string(serial++), &report)) << report;

                const LibpngImage img = LibpngDecode(file);
                ASSERT_TRUE(img.ok) << img.error;
                EXPECT_EQ(s.w, img.width);
                EXPECT_EQ(s.h, img.height);
                EXPECT_EQ(f.bits, img.depth);
                EXPECT_EQ(f.colorType, img.colorType);
                EXPECT_EQ(px, img.pixels);
                if (f.colorType == 3) {
                    const std::vector<uint16_t> map = MakeColorMap(f);
                    const size_t n = map.size() / 3;
                    ASSERT_EQ(n, img.palette.size());
                    for (size_t i = 0; i < n; ++i) {
                        EXPECT_EQ(map[i] >> 8, img.palette[i].red);
                        EXPECT_EQ(map[n + i] >> 8, img.palette[i].green);
                        EXPECT_EQ(map[2 * n + i] >> 8, img.palette[i].blue);
                    }
                }
                EXPECT_EQ(res.ppm != 0, img.hasPhys);
                if (res.ppm) {
                    EXPECT_EQ(res.ppm, img.xPpm);
                    EXPECT_EQ(res.ppm, img.yPpm);
                    EXPECT_EQ(PNG_RESOLUTION_METER, img.physUnit);
                }

                // Back through this driver, on the same instance.
                PngPage* page = nullptr;
                ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, 0));
                EXPECT_EQ(0, doc->doc->created);
                TagSet t = ZubPngPageTags(page);
                EXPECT_EQ(int32_t(s.w), TagValueOr(t, ZUB_TAG_WIDTH, -1));
                EXPECT_EQ(int32_t(s.h), TagValueOr(t, ZUB_TAG_HEIGHT, -1));
                EXPECT_EQ(f.bits, TagValueOr(t, ZUB_TAG_BITS_PER_SAMPLE, -1));
                EXPECT_EQ(f.samples, TagValueOr(t, ZUB_TAG_SAMPLES_PER_PIXEL, -1));
                EXPECT_EQ(f.photometric, TagValueOr(t, ZUB_TAG_PHOTOMETRIC, -1));
                EXPECT_EQ(res.dpiBack ? res.dpiBack : -1, TagValueOr(t, ZUB_TAG_X_RESOLUTION, -1));
                EXPECT_EQ(px, ReadAll(page, {int32_t(rb) + 1}).bytes);
                ZubPngPageClose(page);

                // Pieces of any size make the same file.
                for (const std::vector<size_t>& pieces :
                     {std::vector<size_t>{1}, std::vector<size_t>{7, 1, 3}, std::vector<size_t>{rb + 1},
                      std::vector<size_t>{rb, 2 * rb, 0, 5}}) {
                    MemIo::Reset();
                    EXPECT_EQ(file, WriteImage(f, s.w, s.h, &res, px, pieces)) << "pieces from " << pieces[0];
                }
                MemIo::Reset();
            }
}

TEST_F(Writer, SmallRgbPageLayout)
{
    const Format rgb = kFormats[5];
    const Bytes px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    const Bytes file = WriteImage(rgb, 3, 2, nullptr, px, {px.size()});
    const std::vector<ParsedChunk> chunks = ParseChunks(file);
    ASSERT_EQ(3u, chunks.size());
    EXPECT_EQ(IhdrData(3, 2, 8, 2), chunks[0].data);
    const Bytes raw = Inflate(chunks[1].data.data(), chunks[1].data.size());
    Bytes want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    EXPECT_EQ(want, raw);
    // The file ends with IEND and its well-known CRC.
    EXPECT_EQ((Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}), Bytes(file.end() - 12, file.end()));
    // Binary, width 10: two bytes per row.
    MemIo::Reset();
    const Bytes bin = WriteImage(kFormats[0], 10, 2, nullptr, {0xFF, 0xC0, 0x80, 0x40}, {4});
    const std::vector<ParsedChunk> bc = ParseChunks(bin);
    ASSERT_EQ(3u, bc.size());
    EXPECT_EQ((Bytes{0, 0xFF, 0xC0, 0, 0x80, 0x40}), Inflate(bc[1].data.data(), bc[1].data.size()));
}

TEST_F(Writer, PaletteSizesFollowTheBitDepth)
{
    struct Case {
        int32_t bits;
        size_t entries;
    };
    for (const Case& c : {Case{1, 2}, Case{2, 4}, Case{4, 16}, Case{8, 256}}) {
        MemIo::Reset();
        const Format f{"palette", c.bits, 1, 3, 3};
        const Bytes file = WriteImage(f, 8, 2, nullptr, MakePixels(f, 8, 2, 1), {100});
        const std::vector<ParsedChunk> chunks = ParseChunks(file);
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_EQ("PLTE", chunks[1].type);
        EXPECT_EQ(3 * c.entries, chunks[1].data.size()) << c.bits;
        std::string report;
        EXPECT_TRUE(PngcheckAccepts(file, "palette" + std::to_string(c.bits), &report)) << report;
    }
}

TEST_F(Writer, ResolutionTags)
{
    struct Case {
        const char* name;
        bool setX, setY;
        uint32_t num, den;
        bool phys;
        uint32_t ppm;
    };
    const Case cases[] = {
        {"300/1", true, true, 300, 1, true, 11811},
        {"zero denominator means 72 dpi", true, true, 300, 0, true, 2834},
        {"zero numerator", true, true, 0, 1, true, 0},
        {"only x set: no pHYs", true, false, 300, 1, false, 0},
        {"neither set: no pHYs", false, false, 0, 0, false, 0},
        {"huge: capped at 2^31 - 1", true, true, 0xFFFFFFFFu, 1, true, 0x7FFFFFFFu},
    };
    const Format grey = kFormats[2];
    for (const Case& c : cases) {
        MemIo::Reset();
        PngPage* page = Begin();
        SetImageTags(page, grey, 2, 1, nullptr);
        TagSet t = ZubPngPageTags(page);
        if (c.setX)
            PutRational(t, ZUB_TAG_X_RESOLUTION, c.num, c.den);
        if (c.setY)
            PutRational(t, ZUB_TAG_Y_RESOLUTION, c.num, c.den);
        const uint8_t row[2] = {1, 2};
        ASSERT_GE(ZubPngPageWrite(page, row, 2), 0) << c.name;
        ASSERT_EQ(0, ZubPngPageClose(page)) << c.name;
        const std::vector<ParsedChunk> chunks = ParseChunks(FileBytes());
        ASSERT_GE(chunks.size(), 3u) << c.name;
        EXPECT_EQ(c.phys, chunks[1].type == "pHYs") << c.name;
        if (c.phys) {
            EXPECT_EQ(PhysData(c.ppm, c.ppm, 1), chunks[1].data) << c.name;
        }
    }
}

TEST_F(Writer, HeadersPngForbidsAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* name;
        int32_t width, height, bits, samples, photometric;
        int32_t result;
    };
    const Case cases[] = {
        {"two samples per pixel", 4, 4, 8, 2, 1, ZUB_ERR_NOT_PNG},
        {"four samples per pixel", 4, 4, 8, 4, 2, ZUB_ERR_NOT_PNG},
        {"no samples", 4, 4, 8, 0, 1, ZUB_ERR_NOT_PNG},
        {"grey 3 bits", 4, 4, 3, 1, 1, ZUB_ERR_BIT_DEPTH},
        {"grey 32 bits", 4, 4, 32, 1, 1, ZUB_ERR_BIT_DEPTH},
        {"grey 0 bits", 4, 4, 0, 1, 1, ZUB_ERR_BIT_DEPTH},
        {"RGB 4 bits", 4, 4, 4, 3, 2, ZUB_ERR_BIT_DEPTH},
        {"RGB 1 bit", 4, 4, 1, 3, 2, ZUB_ERR_BIT_DEPTH},
        {"palette 16 bits", 4, 4, 16, 1, 3, ZUB_ERR_BIT_DEPTH},
        {"264 is not 8", 4, 4, 264, 1, 1, ZUB_ERR_BIT_DEPTH},
        {"width 0", 0, 4, 8, 1, 1, ZUB_ERR_NOT_PNG},
        {"height 0", 4, 0, 8, 1, 1, ZUB_ERR_NOT_PNG},
        {"width above 2^31 - 1", -1, 4, 8, 1, 1, ZUB_ERR_NOT_PNG},
        {"height above 2^31 - 1", 4, INT32_MIN, 8, 1, 1, ZUB_ERR_NOT_PNG},
        {"rows above 2^31 - 1 bytes", 0x7FFFFFFF, 1, 8, 3, 2, ZUB_ERR_NO_MEMORY},
    };
    for (const Case& c : cases) {
        MemIo::Reset();
        PngPage* page = Begin();
        TagSet t = ZubPngPageTags(page);
        PutLong(t, ZUB_TAG_WIDTH, c.width);
        PutLong(t, ZUB_TAG_HEIGHT, c.height);
        PutLong(t, ZUB_TAG_BITS_PER_SAMPLE, c.bits);
        PutLong(t, ZUB_TAG_SAMPLES_PER_PIXEL, c.samples);
        PutLong(t, ZUB_TAG_PHOTOMETRIC, c.photometric);
        const uint8_t row[8] = {};
        EXPECT_EQ(c.result, ZubPngPageWrite(page, row, 8)) << c.name;
        EXPECT_EQ(0, MemIo::Get().writes) << c.name;
        EXPECT_TRUE(FileBytes().empty()) << c.name;
        EXPECT_EQ(0, doc->doc->headerWritten) << c.name;
        EXPECT_EQ(0, doc->Error()) << c.name;
        EXPECT_EQ(-1, ZubPngPageClose(page)) << c.name;
        EXPECT_TRUE(FileBytes().empty()) << c.name;
    }
}

TEST_F(Writer, TagsThatCannotBeReadEndTheFirstWrite)
{
    PngPage* page = Begin();
    const uint8_t row[4] = {};
    // Nothing set: width is the first read to fail.
    EXPECT_EQ(DUV_ERR_INVALID, ZubPngPageWrite(page, row, 4));
    const Format pal = kFormats[3];
    SetImageTags(page, {pal.name, 4, 1, 1, 0}, 4, 1, nullptr);
    PutLong(ZubPngPageTags(page), ZUB_TAG_PHOTOMETRIC, 3);
    // A palette image without its colour map.
    EXPECT_EQ(DUV_ERR_INVALID, ZubPngPageWrite(page, row, 4));
    EXPECT_EQ(0, MemIo::Get().writes);
    // With a map too short for 16 entries.
    const uint16_t shortMap[6] = {};
    TagPutValues(TagsFind(ZubPngPageTags(page), ZUB_TAG_COLOR_MAP), 0, DUV_SHORT, 6, shortMap);
    EXPECT_EQ(DUV_ERR_INVALID, ZubPngPageWrite(page, row, 4));
    EXPECT_EQ(0, MemIo::Get().writes);
    // Once the tags are right the same page writes.
    const std::vector<uint16_t> map = MakeColorMap(pal);
    TagPutValues(TagsFind(ZubPngPageTags(page), ZUB_TAG_COLOR_MAP), 0, DUV_SHORT, int32_t(map.size()), map.data());
    EXPECT_GE(ZubPngPageWrite(page, row, 2), 0);
    EXPECT_EQ(0, ZubPngPageClose(page));
    std::string report;
    EXPECT_TRUE(PngcheckAccepts(FileBytes(), "retagged", &report)) << report;
}

// A colour map shorter than 2^bits entries fails the header, and like
// every header failure it is returned only: Error(doc) keeps its value.
TEST_F(Writer, ShortColourMapIsReturnedNotRecorded)
{
    struct Case {
        const char* name;
        int32_t bits;
        int32_t values;
    };
    for (const Case& c : {Case{"8-bit palette, 16 entries", 8, 48}, Case{"8-bit palette, 255 entries", 8, 765},
                          Case{"4-bit palette, 15 entries", 4, 45}}) {
        MemIo::Reset();
        PngPage* page = Begin();
        // Set up as grey (no map), then made a palette page with a short map.
        SetImageTags(page, {"palette", c.bits, 1, 1, 0}, 4, 1, nullptr);
        PutLong(ZubPngPageTags(page), ZUB_TAG_PHOTOMETRIC, 3);
        const std::vector<uint16_t> map(size_t(c.values), 0x8080);
        TagPutValues(TagsFind(ZubPngPageTags(page), ZUB_TAG_COLOR_MAP), 0, DUV_SHORT, c.values, map.data());
        const uint8_t row[4] = {};
        EXPECT_EQ(ZUB_ERR_INVALID, ZubPngPageWrite(page, row, 4)) << c.name;
        EXPECT_EQ(0, doc->Error()) << c.name;
        EXPECT_EQ(0, MemIo::Get().writes) << c.name;
        EXPECT_EQ(0, doc->doc->headerWritten) << c.name;
        ZubPngPageClose(page);
    }
}

TEST_F(Writer, FirstWriteOfNothingWritesTheHeader)
{
    PngPage* page = Begin();
    SetImageTags(page, kFormats[2], 5, 2, nullptr);
    EXPECT_EQ(0, ZubPngPageWrite(page, nullptr, 0));
    EXPECT_EQ(1, doc->doc->headerWritten);
    Bytes want = Signature();
    const Bytes ihdr = Chunk("IHDR", IhdrData(5, 2, 8, 0));
    want.insert(want.end(), ihdr.begin(), ihdr.end());
    const Bytes idat = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
    want.insert(want.end(), idat.begin(), idat.end());
    EXPECT_EQ(want, FileBytes());
    EXPECT_EQ(static_cast<PngWritePage*>(page)->idatStart, int32_t(want.size() - 8));
    // Closing now: no row was ever compressed, so the file cannot be
    // finished; the header stays as it is and the close fails.
    EXPECT_EQ(-1, ZubPngPageClose(page));
    EXPECT_EQ(-1, doc->Error());
    EXPECT_EQ(want, FileBytes());
    EXPECT_EQ(0, doc->doc->pageWritten);
}

TEST_F(Writer, CloseWithoutAWholeRow)
{
    struct Case {
        const char* name;
        int32_t bytes;  // -1: no write at all
    };
    for (const Case& c : {Case{"never written", -1}, Case{"half a row", 3}}) {
        MemIo::Reset();
        PngPage* page = Begin();
        SetImageTags(page, kFormats[2], 6, 2, nullptr);
        const uint8_t row[6] = {1, 2, 3, 4, 5, 6};
        if (c.bytes >= 0) {
            EXPECT_EQ(0, ZubPngPageWrite(page, row, c.bytes)) << c.name;
        }
        const Bytes before = FileBytes();
        EXPECT_EQ(-1, ZubPngPageClose(page)) << c.name;
        EXPECT_EQ(-1, doc->Error()) << c.name;
        EXPECT_EQ(before, FileBytes()) << c.name;
        EXPECT_EQ(c.bytes < 0, FileBytes().empty()) << c.name;
    }
}

// Rows are counted against the height at close.  Too few still get the
// final block and IEND, but the close fails with ZUB_ERR_INCOMPLETE: decoders
// refuse such a file ("not enough image data"), so the host must not take it
// for a complete one.  Bytes of an incomplete last row are dropped; rows past
// the height are compressed as they come.
TEST_F(Writer, CloseCountsRowsAgainstTheHeight)
{
    struct Case {
        const char* name;
        uint32_t height;
        size_t bytes;  // given in one call, rows of 4 bytes
        int32_t result, error;
    };
    const Case cases[] = {
        {"exactly the height", 3, 12, 0, 0},
        {"two rows and a half of three", 3, 10, -1, ZUB_ERR_INCOMPLETE},
        {"one row of three", 3, 4, -1, ZUB_ERR_INCOMPLETE},
        {"one row short of 300", 300, 4 * 299, -1, ZUB_ERR_INCOMPLETE},
        {"a row more than the height", 2, 12, 0, 0},
    };
    const Format grey = kFormats[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemIo::Reset();
        const Bytes px = MakePixels(grey, 4, 300, 3);
        PngPage* page = Begin();
        SetImageTags(page, grey, 4, c.height, nullptr);
        ASSERT_GE(ZubPngPageWrite(page, px.data(), int32_t(c.bytes)), 0);
        EXPECT_EQ(c.result, ZubPngPageClose(page));
        EXPECT_EQ(c.error, doc->Error());
        EXPECT_EQ(1, doc->doc->pageWritten);

        // What was given is all there, in a well-formed chunk sequence.
        const std::vector<ParsedChunk> chunks = ParseChunks(FileBytes());
        ASSERT_EQ(3u, chunks.size());
        EXPECT_EQ("IEND", chunks[2].type);
        Bytes want;
        for (size_t row = 0; row < c.bytes / 4; ++row) {
            want.push_back(0);
            want.insert(want.end(), px.begin() + long(4 * row), px.begin() + long(4 * row + 4));
        }
        EXPECT_EQ(want, Inflate(chunks[1].data.data(), chunks[1].data.size()));
        EXPECT_EQ(c.result == 0, LibpngDecode(FileBytes()).ok);
    }
}

TEST_F(Writer, WholeImageInOneCallReportsWholeWindows)
{
    const Format rgb = kFormats[5];
    const Bytes px = MakePixels(rgb, 300, 300, 77);  // noise: barely compressible
    PngPage* page = Begin();
    SetImageTags(page, rgb, 300, 300, nullptr);
    const int32_t r = ZubPngPageWrite(page, px.data(), int32_t(px.size()));
    EXPECT_GT(r, 0);
    EXPECT_EQ(0, r % 8192);
    EXPECT_EQ(r, static_cast<PngWritePage*>(page)->idatWritten);
    EXPECT_EQ(0, ZubPngPageClose(page));
    const std::vector<ParsedChunk> chunks = ParseChunks(FileBytes());
    ASSERT_EQ(3u, chunks.size());
    EXPECT_GE(chunks[1].data.size(), size_t(r));
    EXPECT_EQ(px, LibpngDecode(FileBytes()).pixels);
}

TEST_F(Writer, ResetOnAWritePageChangesNothing)
{
    const Format grey = kFormats[2];
    const Bytes px = MakePixels(grey, 9, 4, 5);
    const Bytes plain = WriteImage(grey, 9, 4, nullptr, px, {px.size()});
    MemIo::Reset();
    PngPage* page = Begin();
    SetImageTags(page, grey, 9, 4, nullptr);
    ASSERT_GE(ZubPngPageWrite(page, px.data(), 13), 0);
    EXPECT_EQ(0, ZubPngPageReset(page));
    ASSERT_GE(ZubPngPageWrite(page, px.data() + 13, int32_t(px.size() - 13)), 0);
    EXPECT_EQ(0, ZubPngPageClose(page));
    EXPECT_EQ(plain, FileBytes());
}

TEST_F(Writer, HeaderWriteFailureStartsAgainFromTheSignature)
{
    const Format f = kFormats[4];
    const Bytes px = MakePixels(f, 20, 6, 3);
    const Bytes plain = WriteImage(f, 20, 6, nullptr, px, {px.size()});
    // Writes: 1 signature, 2 IHDR, 3 PLTE, 4 IDAT header.
    for (int at : {1, 2, 3, 4}) {
        MemIo::Reset();
        PngPage* page = Begin();
        SetImageTags(page, f, 20, 6, nullptr);
        MemIo::Get().failWriteAt = at;
        EXPECT_EQ(ZUB_ERR_PNG_WRITE, ZubPngPageWrite(page, px.data(), int32_t(px.size()))) << at;
        EXPECT_EQ(0, doc->doc->headerWritten) << at;
        EXPECT_EQ(0, doc->Error()) << at;
        EXPECT_EQ(-1, doc->doc->filePos) << at;
        EXPECT_GE(ZubPngPageWrite(page, px.data(), int32_t(px.size())), 0) << at;
        EXPECT_EQ(0, ZubPngPageClose(page)) << at;
        EXPECT_EQ(plain, FileBytes()) << at;
    }
}

TEST_F(Writer, DataWriteFailureStopsThePage)
{
    const Format rgb = kFormats[5];
    const Bytes px = MakePixels(rgb, 200, 200, 8);
    PngPage* page = Begin();
    SetImageTags(page, rgb, 200, 200, nullptr);
    ASSERT_EQ(0, ZubPngPageWrite(page, nullptr, 0));
    const Bytes header = FileBytes();
    MemIo::Get().failWriteAt = MemIo::Get().writes + 1;  // the first IDAT data window
    EXPECT_EQ(-1, ZubPngPageWrite(page, px.data(), int32_t(px.size())));
    EXPECT_EQ(ZUB_ERR_PNG_WRITE, doc->Error());
    MemIo::Get().failWriteAt = 0;
    EXPECT_EQ(-1, ZubPngPageWrite(page, px.data(), 600));  // the page cannot go on
    EXPECT_EQ(ZUB_ERR_PNG_WRITE, doc->Error());
    const int writes = MemIo::Get().writes;
    EXPECT_EQ(-1, ZubPngPageClose(page));
    EXPECT_EQ(ZUB_ERR_PNG_WRITE, doc->Error());
    EXPECT_EQ(writes, MemIo::Get().writes);  // the close wrote nothing
    EXPECT_EQ(header, Bytes(FileBytes().begin(), FileBytes().begin() + long(header.size())));
}

TEST_F(Writer, CloseWriteFailures)
{
    const Format grey = kFormats[2];
    const Bytes px = MakePixels(grey, 16, 4, 9);
    struct Case {
        const char* name;
        int writeAfterData;  // which write of the close fails (1 the last window)
        bool seekAstray;     // the seek back to the IDAT header
        int32_t result;
        int32_t error;
    };
    const Case cases[] = {
        {"last window", 1, false, -1, ZUB_ERR_PNG_WRITE},
        {"IDAT CRC and IEND", 2, false, ZUB_ERR_PNG_WRITE, 0},
        {"patched IDAT header", 3, false, ZUB_ERR_PNG_WRITE, 0},
        {"seek back astray", 0, true, ZUB_ERR_SEEK, ZUB_ERR_SEEK},
    };
    for (const Case& c : cases) {
        MemIo::Reset();
        PngPage* page = Begin();
        SetImageTags(page, grey, 16, 4, nullptr);
        ASSERT_GE(ZubPngPageWrite(page, px.data(), int32_t(px.size())), 0) << c.name;
        if (c.writeAfterData)
            MemIo::Get().failWriteAt = MemIo::Get().writes + c.writeAfterData;
        if (c.seekAstray)
            MemIo::Get().astraySeekAt = MemIo::Get().seeks + 2;  // 1: to filePos, 2: back
        EXPECT_EQ(c.result, ZubPngPageClose(page)) << c.name;
        EXPECT_EQ(c.error, doc->Error()) << c.name;
        EXPECT_EQ(0, doc->doc->pageWritten) << c.name;
        // The header chunks are never touched.
        const Bytes sig(FileBytes().begin(), FileBytes().begin() + 8);
        EXPECT_EQ(Signature(), sig) << c.name;
    }
}

TEST_F(Writer, SeekToTheWritePositionMustLand)
{
    const Format grey = kFormats[2];
    PngPage* page = Begin();
    SetImageTags(page, grey, 4, 4, nullptr);
    ASSERT_EQ(0, ZubPngPageWrite(page, nullptr, 0));
    MemIo::Get().astraySeekAt = MemIo::Get().seeks + 1;
    const uint8_t row[4] = {1, 2, 3, 4};
    EXPECT_EQ(-1, ZubPngPageWrite(page, row, 4));
    EXPECT_EQ(ZUB_ERR_SEEK, doc->Error());
    EXPECT_EQ(-1, doc->doc->filePos);
    // The rows of that call are lost, so the page stops: later calls fail
    // without writing, and the close does not report the file complete.
    const int writes = MemIo::Get().writes;
    EXPECT_EQ(-1, ZubPngPageWrite(page, row, 4));
    EXPECT_EQ(ZUB_ERR_SEEK, doc->Error());
    EXPECT_EQ(writes, MemIo::Get().writes);
    EXPECT_EQ(-1, ZubPngPageClose(page));
    EXPECT_EQ(writes, MemIo::Get().writes);
}

// Photometric 3 asks for a palette of 2^bits entries.  PNG allows one
// beside 8-bit RGB pixels as a suggested palette; 16-bit RGB would need
// 65,536 entries, more than a PLTE holds, and gets none.  A colour map that
// cannot be read fails the first write before anything is written.
TEST_F(Writer, PhotometricThreeWithRgbWritesASuggestedPalette)
{
    struct Case {
        const char* name;
        int32_t bits;
        size_t mapValues;  // 0: the colour map tag keeps no value
        int32_t firstWrite;
        size_t entries;    // PLTE entries the file must hold
    };
    const Case cases[] = {
        {"8-bit RGB", 8, 768, 0, 256},
        {"8-bit RGB, map too short", 8, 767, DUV_ERR_INVALID, 0},
        {"8-bit RGB, no map", 8, 0, DUV_ERR_INVALID, 0},
        {"16-bit RGB", 16, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemIo::Reset();
        const Format f{c.name, c.bits, 3, 2, 2};
        const Format map8{c.name, 8, 1, 3, 3};  // the 256-entry map of the tests
        const Bytes px = MakePixels(f, 5, 3, 11);
        PngPage* page = Begin();
        SetImageTags(page, f, 5, 3, nullptr);
        PutLong(ZubPngPageTags(page), ZUB_TAG_PHOTOMETRIC, 3);
        std::vector<uint16_t> map = MakeColorMap(map8);
        map.resize(c.mapValues);
        if (!map.empty()) {
            ASSERT_EQ(0, TagPutValues(TagsFind(ZubPngPageTags(page), ZUB_TAG_COLOR_MAP), 0, DUV_SHORT,
                                      int32_t(map.size()), map.data()));
        }
        const int32_t r = ZubPngPageWrite(page, px.data(), int32_t(px.size()));
        if (c.firstWrite) {
            EXPECT_EQ(c.firstWrite, r);
            EXPECT_EQ(0, MemIo::Get().writes);
            EXPECT_EQ(-1, ZubPngPageClose(page));
            EXPECT_TRUE(FileBytes().empty());
            continue;
        }
        ASSERT_GE(r, 0);
        ASSERT_EQ(0, ZubPngPageClose(page));
        std::vector<std::string> types;
        for (const ParsedChunk& ch : ParseChunks(FileBytes()))
            types.push_back(ch.type);
        const std::vector<std::string> want =
            c.entries ? std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}
                      : std::vector<std::string>{"IHDR", "IDAT", "IEND"};
        EXPECT_EQ(want, types);
        std::string report;
        EXPECT_TRUE(PngcheckAccepts(FileBytes(), std::string("suggested-") + std::to_string(c.bits), &report))
            << report;
        const LibpngImage img = LibpngDecode(FileBytes());
        ASSERT_TRUE(img.ok) << img.error;
        EXPECT_EQ(2, img.colorType);
        EXPECT_EQ(px, img.pixels);
        ASSERT_EQ(c.entries, img.palette.size());
        for (size_t i = 0; i < c.entries; ++i) {
            EXPECT_EQ(map[i] >> 8, img.palette[i].red);
            EXPECT_EQ(map[256 + i] >> 8, img.palette[i].green);
            EXPECT_EQ(map[512 + i] >> 8, img.palette[i].blue);
        }
        if (c.bits == 8) {
            // This driver reads it back as RGB carrying the colour map.
            PngPage* back = nullptr;
            ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &back, 0, ZUB_PAGE_READ));
            EXPECT_EQ(2, TagValueOr(ZubPngPageTags(back), ZUB_TAG_PHOTOMETRIC, -1));
            const std::vector<uint16_t> read = ShortValues(ZubPngPageTags(back), ZUB_TAG_COLOR_MAP);
            ASSERT_EQ(768u, read.size());
            EXPECT_EQ((map[1] >> 8) * 257, read[1]);
            EXPECT_EQ(px, ReadAll(back).bytes);
            ZubPngPageClose(back);
        }
    }
}

// The signature step's seek: a failure the Seek slot reports is the step's
// code as the slot gave it; a seek that lands elsewhere is -4517.  Either
// way nothing is written and the next write starts again.
namespace signature_seek {
int32_t g_code = 0;  // what the next seek answers instead; 0: the real seek
int32_t Seek(int32_t handle, int32_t offset, int32_t origin)
{
    const int32_t code = g_code;
    g_code = 0;
    return code ? code : MemIo::Table().Seek(handle, offset, origin);
}
}  // namespace signature_seek

TEST_F(Writer, SignatureSeekFailureIsTheSlotsCode)
{
    struct Case {
        const char* name;
        int32_t seekAnswer;
        int32_t result;
    };
    const Case cases[] = {
        {"read error", ZUB_ERR_READ, ZUB_ERR_READ},
        {"bad handle", ZUB_ERR_BAD_HANDLE, ZUB_ERR_BAD_HANDLE},
        {"seek failed", ZUB_ERR_SEEK, ZUB_ERR_SEEK},
        {"landed at 1", 1, ZUB_ERR_SEEK},
    };
    const Format grey = kFormats[2];
    const Bytes px = MakePixels(grey, 7, 2, 4);
    const Bytes plain = WriteImage(grey, 7, 2, nullptr, px, {px.size()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemIo::Reset();
        PngPage* page = Begin();
        IOFns fns = MemIo::Table();
        fns.Seek = &signature_seek::Seek;
        ZubPngSetIOFns(doc->doc, &fns);
        SetImageTags(page, grey, 7, 2, nullptr);
        signature_seek::g_code = c.seekAnswer;
        EXPECT_EQ(c.result, ZubPngPageWrite(page, px.data(), int32_t(px.size())));
        EXPECT_EQ(0, MemIo::Get().writes);
        EXPECT_EQ(0, doc->doc->headerWritten);
        EXPECT_GE(ZubPngPageWrite(page, px.data(), int32_t(px.size())), 0);
        EXPECT_EQ(0, ZubPngPageClose(page));
        EXPECT_EQ(plain, FileBytes());
    }
}

TEST_F(Writer, LocalFilesThroughTheDefaultIo)
{
    const std::string path = TempDir() + "written.png";
    std::remove(path.c_str());
    const Format rgb = kFormats[5];
    const Bytes px = MakePixels(rgb, 120, 80, 21);
    {
        TestDoc d(path, 0x30000, ZUB_FORMAT_PNG, false);
        ASSERT_EQ(0, d.Open());
        PngPage* page = nullptr;
        ASSERT_EQ(0, ZubPngPageOpen(d.doc, &page, 0, ZUB_PAGE_WRITE));
        const Resolution res{150, 1, 5905, 150};
        SetImageTags(page, rgb, 120, 80, &res);
        for (size_t pos = 0; pos < px.size(); pos += 1000)
            ASSERT_GE(ZubPngPageWrite(page, px.data() + pos, int32_t(std::min<size_t>(1000, px.size() - pos))), 0);
        ASSERT_EQ(0, ZubPngPageClose(page));
    }
    const Bytes file = ReadFile(path);
    std::string report;
    EXPECT_TRUE(PngcheckAccepts(file, "local-copy", &report)) << report;
    const LibpngImage img = LibpngDecode(file);
    ASSERT_TRUE(img.ok) << img.error;
    EXPECT_EQ(px, img.pixels);
    EXPECT_EQ(5905u, img.xPpm);

    // A new instance opens the file by name and reads it back.
    TestDoc r(path, 2, 0, false);
    ASSERT_EQ(0, r.Open());
    PngPage* page = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(r.doc, &page, 0, 0));
    EXPECT_EQ(150, TagValueOr(ZubPngPageTags(page), ZUB_TAG_X_RESOLUTION, -1));
    EXPECT_EQ(px, ReadAll(page, {4096}).bytes);
    ZubPngPageClose(page);
}

}  // namespace

// A read page opened on the document between two writes walks the chunks and
// moves the document's position; the writer must go on where it stopped, not
// where the reader left the stream (it used to write over offset 41).
TEST(WriterBesideReader, AReadPageBetweenWritesLeavesTheWriterInPlace)
{
    MemIo::Reset();
    PutFile(SimplePng(50, 8, 0, RandomRows(50, 50, 1)));
    TestDoc d;
    ASSERT_EQ(0, d.Open());
    PngPage* w = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(d.doc, &w, 0, ZUB_PAGE_WRITE));
    TagSet t = ZubPngPageTags(w);
    PutLong(t, ZUB_TAG_WIDTH, 200);
    PutLong(t, ZUB_TAG_HEIGHT, 400);
    PutLong(t, ZUB_TAG_BITS_PER_SAMPLE, 8);
    PutLong(t, ZUB_TAG_SAMPLES_PER_PIXEL, 1);
    PutLong(t, ZUB_TAG_PHOTOMETRIC, 1);
    const Bytes px = Concat(RandomRows(400, 200, 9));
    ASSERT_GE(ZubPngPageWrite(w, px.data(), 40000), 0);

    // The file is a valid PNG again only at the writer's close; the read page
    // sees the old header, which is still in place.
    PngPage* r = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(d.doc, &r, 0, ZUB_PAGE_READ));
    EXPECT_EQ(0, ZubPngPageClose(r));

    ASSERT_GE(ZubPngPageWrite(w, px.data() + 40000, 40000), 0);
    ASSERT_EQ(0, ZubPngPageClose(w));
    std::string report;
    EXPECT_TRUE(PngcheckAccepts(FileBytes(), "beside-reader", &report)) << report;
    const LibpngImage img = LibpngDecode(FileBytes());
    ASSERT_TRUE(img.ok) << img.error;
    EXPECT_EQ(img.pixels, px);
}
