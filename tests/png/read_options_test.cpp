// The reading options (tag 2331) beyond PngSuite: which option words a page
// open refuses and what a host that sets none still sees; the rounded
// 16-to-8 reduction over every value; tRNS keys compared at 16 bits;
// interlaced images of every format and every size up to 17 x 17 against
// libpng, in calls of any size, with Reset between rows, with data ending
// in each pass and with an allocation failing at each allocation; and
// hostile headers whose memory must follow the data, not the header.
#include <csetjmp>
#include <fstream>

#include "../fuzz/png_oracle.h"
#include "png/ihdr_rules.h"
#include "png_support.h"

namespace {

using namespace pngtest;

// The fixture's OpenWith stores a file, sets the option tags on a new document and opens its page;
// the tests then drain that page with ReadAll. Results are checked against exact bytes where the
// test built the samples itself, or through Normalized against the reference decoder. LibpngWrite
// supplies random but valid images, while Png, Chunk and Zlib assemble the files whose stream has
// to be cut, damaged or chosen to the byte. A page has to be closed before its document is
// released, an order that both OpenWith and TearDown keep. The allocation test manages its own
// documents and only lends a page to the fixture.
constexpr uint32_t kAll = ZUB_READ_ADAM7 | ZUB_READ_2BIT | ZUB_READ_16BIT;

// Overwrites the tag if the set has it, otherwise adds it. The value travels as a signed 32-bit
// number, so the option word 0x80000000 is stored as a negative one with its bits unchanged. A
// failed ASSERT leaves this helper but not the calling test.
void SetLong(TagSet set, uint32_t number, uint32_t value)
{
    Tag t = TagsFind(set, number);
    if (!t) {
        t = TagNew(number, DUV_LONG, 0);
        ASSERT_EQ(0, TagsAdd(set, t));
    }
    ASSERT_EQ(0, TagPutValue(t, static_cast<int32_t>(value)));
}

class ReadOptions : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }
    void TearDown() override
    {
        // A test that stopped early may have left a failure armed; it is switched off before the
        // page is closed, so it cannot hit the clean-up or the next test.
        MemTestFailAt(0);
        if (page)
            ZubPngPageClose(page);
    }
    // Opens kDocName's page with the given options (none when ~0).
    int32_t OpenWith(const Bytes& file, uint32_t options, uint32_t background = ~0u)
    {
        // Page, then document, then file bytes: the old page goes while its document still exists,
        // and the stored file is replaced once nothing has it open. This lets a test call OpenWith
        // in a loop.
        if (page)
            ZubPngPageClose(page);
        // Cleared at once, because a failure in Open below returns without setting it, and
        // TearDown would then close the old page a second time.
        page = nullptr;
        doc.reset();
        PutFile(file);
        doc = std::make_unique<TestDoc>();
        if (options != ~0u)
            SetLong(doc->tags, ZUB_TAG_READ_OPTIONS, options);
        if (background != ~0u)
            SetLong(doc->tags, ZUB_TAG_BACKGROUND, background);
        // The result is that of the first step to fail. The document stays in doc either way, so a
        // test can still ask it for its error.
        if (int32_t r = doc->Open())
            return r;
        return ZubPngPageOpen(doc->doc, &page, 0, 0);
    }
    // Interprets the bytes by the open page's own tags, so a tag that misdescribes them shows up
    // as a pixel difference or as an image that is not ok. It needs page to be open, and is called
    // after the bytes were read.
    fuzzio::NormalImage Normalized(const Bytes& bytes)
    {
        TagSet t = ZubPngPageTags(page);
        return fuzzio::NormalizeDelivered(
            bytes, uint32_t(TagValueOr(t, ZUB_TAG_WIDTH, 0)), uint32_t(TagValueOr(t, ZUB_TAG_HEIGHT, 0)),
            TagValueOr(t, ZUB_TAG_PHOTOMETRIC, -1), TagValueOr(t, ZUB_TAG_BITS_PER_SAMPLE, -1),
            TagValueOr(t, ZUB_TAG_SAMPLES_PER_PIXEL, -1), TagValueOr(t, ZUB_TAG_EXTRA_SAMPLES, 0) == 2,
            ShortValues(t, ZUB_TAG_COLOR_MAP));
    }
    std::unique_ptr<TestDoc> doc;
    PngPage* page = nullptr;
};

// ---- libpng writing the test images ---------------------------------------------

struct Format {
    const char* name;
    uint8_t colorType;
    uint8_t depth;
};
// The 15 pairs of colour type and depth that PNG permits.
const Format kFormats[] = {
    {"grey 1", 0, 1},  {"grey 2", 0, 2},   {"grey 4", 0, 4},   {"grey 8", 0, 8},  {"grey 16", 0, 16},
    {"RGB 8", 2, 8},   {"RGB 16", 2, 16},  {"palette 1", 3, 1}, {"palette 2", 3, 2}, {"palette 4", 3, 4},
    {"palette 8", 3, 8}, {"grey+alpha 8", 4, 8}, {"grey+alpha 16", 4, 16}, {"RGBA 8", 6, 8},
    {"RGBA 16", 6, 16},
};

// An image of random samples written by libpng, interlaced or not, every
// filter allowed, with a palette of 2^depth entries and, when trns, a tRNS.
Bytes LibpngWrite(const Format& f, uint32_t w, uint32_t h, bool interlace, uint32_t seed, bool trns = false)
{
    // The generator is seeded from the argument, so the same arguments give the same samples on
    // every run and a failing size can be repeated.
    std::mt19937 rng(seed);
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<Bytes> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write " << f.name;
        return {};
    }
    png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
    }, nullptr);
    png_set_IHDR(png, info, w, h, f.depth, f.colorType, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    if (f.colorType == 3) {
        // With 2^depth entries every random index is valid: at depth 2 the indices 0 to 3 meet
        // four colours.
        std::vector<png_color> pal(size_t(1) << f.depth);
        for (png_color& c : pal)
            c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        png_set_PLTE(png, info, pal.data(), int(pal.size()));
        if (trns) {
            // Covers a little more than half the palette: 3 alphas for 4 colours, 129 for 256.
            // Entries past the end of tRNS count as opaque, so from depth 2 up both kinds occur in
            // one palette. A palette of two gets both its alphas.
            std::vector<png_byte> alpha(pal.size() / 2 + 1);
            for (png_byte& a : alpha)
                a = uint8_t(rng());
            png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
        }
    } else if (trns && (f.colorType == 0 || f.colorType == 2)) {
        png_color_16 key{};
        // The key has to fit the sample depth. At depth 1 the mask is 1 and the grey key 1 still
        // fits. Colour types 4 and 6 never get here, as PNG forbids tRNS beside an alpha channel;
        // for them trns is ignored.
        const uint16_t mask = uint16_t((1u << f.depth) - 1);
        key.gray = 1 & mask;
        key.red = 1, key.green = 2 & mask, key.blue = 3 & mask;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    // Rows are whole bytes, filled at random, so below 8 bits the spare bits after the last pixel
    // are random too and must not affect the result.
    const size_t rowBytes = png_get_rowbytes(png, info);
    rows.assign(h, Bytes(rowBytes));
    for (Bytes& r : rows)
        for (uint8_t& b : r)
            b = uint8_t(rng() % 4 == 0 ? 0 : rng());  // some key-like zeros
    std::vector<png_bytep> pointers;
    for (Bytes& r : rows)
        pointers.push_back(r.data());
    // libpng picks the Adam7 passes out of full rows itself, so interlaced and plain images are
    // handed over in the same way.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- Option words -----------------------------------------------------------------

TEST_F(ReadOptions, RefusedWordsAndTheUnchangedDefault)
{
    // Each of the first three files needs exactly one of the wider options and the last needs
    // none, so a refusal below can be put down to one bit.
    const Bytes interlaced = LibpngWrite({"RGB 8", 2, 8}, 9, 9, true, 1);
    const Bytes sixteen = LibpngWrite({"grey 16", 0, 16}, 9, 9, false, 2);
    const Bytes two = LibpngWrite({"grey 2", 0, 2}, 9, 9, false, 3);
    const Bytes plain = LibpngWrite({"RGBA 8", 6, 8}, 9, 9, false, 4);
    struct Case {
        const char* name;
        const Bytes* file;
        uint32_t options;     // ~0: tag absent
        uint32_t background;  // ~0: tag absent
        int32_t code;
    };
    // Three kinds of refusal are kept apart: an interlaced file without its bit is
    // ZUB_ERR_NOT_PNG, a depth without its bit is ZUB_ERR_BIT_DEPTH, and a bad word or background
    // is ZUB_ERR_INVALID whatever the file. 0x1000000 is one more than the largest 24-bit colour,
    // and is refused when compositing would use it. 0xE7 leaves 0x08 and 0x10 clear.
    const Case cases[] = {
        {"absent: interlaced refused as before", &interlaced, ~0u, ~0u, ZUB_ERR_NOT_PNG},
        {"0: interlaced refused as before", &interlaced, 0, ~0u, ZUB_ERR_NOT_PNG},
        {"absent: 16-bit refused", &sixteen, ~0u, ~0u, ZUB_ERR_BIT_DEPTH},
        {"absent: 2-bit refused", &two, ~0u, ~0u, ZUB_ERR_BIT_DEPTH},
        {"16-bit without its bit", &sixteen, ZUB_READ_ADAM7 | ZUB_READ_2BIT, ~0u, ZUB_ERR_BIT_DEPTH},
        {"2-bit without its bit", &two, ZUB_READ_ADAM7 | ZUB_READ_16BIT, ~0u, ZUB_ERR_BIT_DEPTH},
        {"Adam7 without its bit", &interlaced, ZUB_READ_2BIT | ZUB_READ_16BIT, ~0u, ZUB_ERR_NOT_PNG},
        {"unknown bit 0x08", &plain, 0x08, ~0u, ZUB_ERR_INVALID},
        {"unknown bit 0x100", &plain, ZUB_READ_ADAM7 | 0x100, ~0u, ZUB_ERR_INVALID},
        {"unknown top bit", &plain, 0x80000000u, ~0u, ZUB_ERR_INVALID},
        {"keep with composite", &plain, ZUB_READ_ALPHA_KEEP | ZUB_READ_ALPHA_COMPOSITE, ~0u, ZUB_ERR_INVALID},
        {"background above 24 bits", &plain, ZUB_READ_ALPHA_COMPOSITE, 0x1000000, ZUB_ERR_INVALID},
        {"background above 24 bits, unused", &plain, ZUB_READ_ALPHA_KEEP, 0x1000000, 0},
        {"every bit it knows but one of the pair", &interlaced, 0xE7, ~0u, 0},
    };
    for (const Case& c : cases) {
        const int32_t r = OpenWith(*c.file, c.options, c.background);
        EXPECT_EQ(c.code, r) << c.name;
        if (r != 0) {
            // The code has to be recorded in the document as well as returned, since a host may
            // look at either.
            EXPECT_EQ(c.code, doc->Error()) << c.name;
        }
    }
    // A host that sets nothing sees neither of the new tags.
    ASSERT_EQ(0, OpenWith(plain, ~0u));
    EXPECT_EQ(nullptr, TagsFind(ZubPngPageTags(page), ZUB_TAG_STORED_FORMAT));
    EXPECT_EQ(nullptr, TagsFind(ZubPngPageTags(page), ZUB_TAG_EXTRA_SAMPLES));
    // The file is RGBA, so three samples show that alpha is still dropped when no option asks for
    // it.
    EXPECT_EQ(3, TagValueOr(ZubPngPageTags(page), ZUB_TAG_SAMPLES_PER_PIXEL, -1));
}

TEST_F(ReadOptions, StoredFormatTag)
{
    struct Case {
        const char* name;
        Format format;
        bool interlace, trns;
        uint32_t options;
        uint32_t want;  // beside depth and colour type
    };
    // Keeping or compositing alpha does not extend to tRNS by itself: with ZUB_READ_ALPHA_KEEP
    // alone the palette image reports ZUB_STORED_TRNS but no kept alpha, and ZUB_READ_TRNS_ALPHA
    // has to be added. The stored bits tell what the file has, the kept and composited bits what
    // was done with it.
    const Case cases[] = {
        {"RGBA dropped", {"", 6, 8}, false, false, kAll, ZUB_STORED_ALPHA_CHANNEL},
        {"RGBA kept", {"", 6, 8}, false, false, ZUB_READ_ALPHA_KEEP, ZUB_STORED_ALPHA_CHANNEL | ZUB_STORED_ALPHA_KEPT},
        {"grey+alpha 16 composited, interlaced", {"", 4, 16}, true, false, kAll | ZUB_READ_ALPHA_COMPOSITE,
         ZUB_STORED_ADAM7 | ZUB_STORED_ALPHA_CHANNEL | ZUB_STORED_COMPOSITED},
        {"palette tRNS dropped", {"", 3, 4}, false, true, ZUB_READ_ALPHA_KEEP, ZUB_STORED_TRNS},
        {"palette tRNS kept", {"", 3, 4}, false, true, ZUB_READ_ALPHA_KEEP | ZUB_READ_TRNS_ALPHA,
         ZUB_STORED_TRNS | ZUB_STORED_ALPHA_KEPT},
        {"RGB tRNS composited", {"", 2, 8}, false, true, ZUB_READ_ALPHA_COMPOSITE | ZUB_READ_TRNS_ALPHA,
         ZUB_STORED_TRNS | ZUB_STORED_COMPOSITED},
        {"grey 2, nothing transparent", {"", 0, 2}, false, false, kAll, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, OpenWith(LibpngWrite(c.format, 5, 5, c.interlace, 7, c.trns), c.options)) << c.name;
        // The shift binds tighter than the ors, so this is the depth in the low bits, the colour
        // type above it, and the case's flags on top.
        const uint32_t want = c.format.depth | uint32_t(c.format.colorType) << ZUB_STORED_COLOR_SHIFT | c.want;
        EXPECT_EQ(int32_t(want), TagValueOr(ZubPngPageTags(page), ZUB_TAG_STORED_FORMAT, -1)) << c.name;
    }
}

// ---- Samples ----------------------------------------------------------------------

TEST_F(ReadOptions, SixteenBitReductionOfEveryValue)
{
    for (uint32_t v = 0; v < 65536; ++v) {
        // round(v * 255 / 65535), halves up, in exact integers
        const uint32_t exact = (v * 255 * 2 + 65535) / (2 * 65535);
        // Taking the high byte would fail here. For v = 129 the exact value is (129 * 510 + 65535)
        // / 131070 = 1, while the high byte of 0x0081 is 0; 128 still rounds to 0. The largest
        // product, 65535 * 510, fits in 32 bits.
        ASSERT_EQ(exact, Reduce16(v)) << v;
    }
    // And through a page: a 256 x 256 16-bit grey image holding every value.
    std::vector<Bytes> rows(256, Bytes(512));
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            // The pixel at (x, y) holds y * 256 + x, high byte first, so the delivered byte at
            // index v is the reduction of v itself.
            rows[y][2 * x] = uint8_t(y);
            rows[y][2 * x + 1] = uint8_t(x);
        }
    const Bytes file = Png({Chunk("IHDR", IhdrData(256, 256, 16, 0)),
                            Chunk("IDAT", Zlib(FilteredStream(rows, {0, 1, 2, 3, 4}, 2)))});
    ASSERT_EQ(0, OpenWith(file, ZUB_READ_16BIT));
    EXPECT_EQ(8, TagValueOr(ZubPngPageTags(page), ZUB_TAG_BITS_PER_SAMPLE, -1));
    // 1000 bytes are three rows of 256 and 232 bytes of a fourth, so the calls end inside rows.
    const Bytes got = ReadAll(page, {1000}).bytes;
    ASSERT_EQ(65536u, got.size());
    for (uint32_t v = 0; v < 65536; ++v)
        ASSERT_EQ((v * 255 * 2 + 65535) / (2 * 65535), got[v]) << v;
}

TEST_F(ReadOptions, TrnsKeysComparedAtSixteenBits)
{
    // 0x1234 and 0x1235 reduce to the same 8-bit value; only the first is the key.
    const Bytes grey = {0x12, 0x34, 0x12, 0x35};
    // The second pixel differs from the key in the last bit of blue only. 0xFFFF and 0xFFFE both
    // reduce to 255, so a comparison after the reduction would make both pixels transparent.
    const Bytes rgb = {0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF, 0x12, 0x34, 0x00, 0x01, 0xFF, 0xFE};
    struct Case {
        const char* name;
        uint8_t colorType;
        Bytes row, trns;
        uint32_t options;
        Bytes want;
    };
    // When alpha is kept, the key pixel keeps its colour and gets alpha 0, as in 0x12, 0; on black
    // it turns into 0 while its neighbour stays 0x12.
    const Case cases[] = {
        {"grey kept", 0, grey, {0x12, 0x34}, ZUB_READ_16BIT | ZUB_READ_ALPHA_KEEP | ZUB_READ_TRNS_ALPHA,
         {0x12, 0, 0x12, 255}},
        {"grey on black", 0, grey, {0x12, 0x34}, ZUB_READ_16BIT | ZUB_READ_ALPHA_COMPOSITE | ZUB_READ_TRNS_ALPHA,
         {0, 0x12}},
        {"RGB kept", 2, rgb, {0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF},
         ZUB_READ_16BIT | ZUB_READ_ALPHA_KEEP | ZUB_READ_TRNS_ALPHA, {0x12, 0, 255, 0, 0x12, 0, 255, 255}},
        {"RGB on black", 2, rgb, {0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF},
         ZUB_READ_16BIT | ZUB_READ_ALPHA_COMPOSITE | ZUB_READ_TRNS_ALPHA, {0, 0, 0, 0x12, 0, 255}},
    };
    for (const Case& c : cases) {
        // tRNS stands before IDAT, as PNG requires, so the key is known before the first row is
        // decoded.
        const Bytes file = Png({Chunk("IHDR", IhdrData(2, 1, 16, c.colorType)), Chunk("tRNS", c.trns),
                                Chunk("IDAT", Zlib(FilteredStream({c.row}, {0}, 2)))});
        ASSERT_EQ(0, OpenWith(file, c.options, 0)) << c.name;
        EXPECT_EQ(c.want, ReadAll(page).bytes) << c.name;
    }
}

// ---- Interlaced images --------------------------------------------------------------

TEST_F(ReadOptions, InterlacedEveryFormatAndSizeAsLibpng)
{
    const uint32_t options = kAll | ZUB_READ_ALPHA_KEEP | ZUB_READ_TRNS_ALPHA;
    // Small sizes matter because passes vanish: up to width 4 pass 2 has no columns, and up to
    // height 4 pass 3 has no rows. An empty pass has no filter bytes either, so a reader that
    // expects one loses its place. Size 17 goes one pixel past two 8 x 8 cells.
    for (const Format& f : kFormats)
        for (uint32_t w = 1; w <= 17; ++w)
            for (uint32_t h = 1; h <= 17; ++h) {
                // w * 100 + h gives each size its own seed, and a third of the sizes ask for a
                // tRNS.
                const Bytes file = LibpngWrite(f, w, h, true, w * 100 + h, (w + h) % 3 == 0);
                const fuzzio::NormalImage ref = fuzzio::DecodeLikeReadOptions(file.data(), file.size(), options, 0);
                ASSERT_TRUE(ref.ok);
                // whole, one byte a call, odd sizes
                for (const std::vector<int32_t>& sizes : {std::vector<int32_t>{1 << 16}, std::vector<int32_t>{1},
                                                          std::vector<int32_t>{5, 2, 11}}) {
                    ASSERT_EQ(0, OpenWith(file, options)) << f.name << " " << w << "x" << h;
                    const fuzzio::NormalImage got = Normalized(ReadAll(page, sizes).bytes);
                    ASSERT_TRUE(got.ok) << f.name << " " << w << "x" << h;
                    ASSERT_TRUE(ref.pixels == got.pixels && ref.alpha == got.alpha)
                        << f.name << " " << w << "x" << h << " calls of " << sizes[0];
                }
            }
}

// The unfiltered stream of an interlaced image of filter-None rows: the
// rows of every pass after each other, and where each pass ends.
struct PassStream {
    Bytes raw;
    std::vector<size_t> passEnd;     // raw offset after each non-empty pass
    std::vector<uint32_t> passRows;  // rows of each non-empty pass
    Bytes image;                     // the deinterlaced image, 8-bit grey
};
PassStream GreyPasses(uint32_t w, uint32_t h, uint32_t seed)
{
    PassStream s;
    std::mt19937 rng(seed);
    s.image.resize(size_t(w) * h);
    for (uint8_t& b : s.image)
        b = uint8_t(rng());
    for (const Adam7Pass& p : kAdam7Passes) {
        // Columns of the pass, rounded up: for w = 13 in pass 2 (start 4, step 8) this is (13 - 4
        // + 7) / 8 = 2, columns 4 and 12. The test against x0 comes first because the unsigned
        // subtraction would wrap for a narrower image.
        const uint32_t pw = w > p.x0 ? (w - p.x0 + p.dx - 1) / p.dx : 0;
        const uint32_t ph = h > p.y0 ? (h - p.y0 + p.dy - 1) / p.dy : 0;
        // An empty pass adds nothing to the stream and gets no entry, so an index into passEnd
        // equals the pass number less one only when all seven passes have pixels.
        if (!pw || !ph)
            continue;
        for (uint32_t r = 0; r < ph; ++r) {
            // Each pass row starts with its own filter byte, 0 for None, so a row of pw pixels
            // takes 1 + pw bytes.
            s.raw.push_back(0);
            for (uint32_t i = 0; i < pw; ++i)
                s.raw.push_back(s.image[size_t(p.y0 + r * p.dy) * w + p.x0 + i * p.dx]);
        }
        s.passEnd.push_back(s.raw.size());
        s.passRows.push_back(ph);
    }
    return s;
}

TEST_F(ReadOptions, InterlacedDataEndingInEachPass)
{
    // Rows come out when they are complete: nothing before pass 6 is whole,
    // then each even row with the pass 7 row below it.  A zlib stream that
    // ends early gives the complete rows and a short count, then -4522; IDAT
    // data that stops before the stream ends fails the call with -4522.
    const uint32_t w = 13, h = 11;
    const PassStream s = GreyPasses(w, h, 5);
    // 13 x 11 leaves no pass empty; the arithmetic below relies on index 5 being pass 6 and index
    // 6 being pass 7.
    ASSERT_EQ(7u, s.passEnd.size());
    for (size_t p = 0; p < s.passEnd.size(); ++p) {
        const size_t begin = p == 0 ? 0 : s.passEnd[p - 1];
        // The cuts fall after the first filter byte of the pass, one byte before its end, and
        // exactly at its end.
        for (const size_t cut : {begin + 1, s.passEnd[p] - 1, s.passEnd[p]}) {
            const Bytes part(s.raw.begin(), s.raw.begin() + long(cut));
            // pass 7 rows complete at the cut (each is 1 + w bytes)
            const size_t sevenRows = p == 6 ? (cut - begin) / (w + 1) : 0;
            const bool sixDone = p == 6 || cut == s.passEnd[5];
            // Pass 6 completes all the even rows, but row 1 waits for pass 7, so row 0 comes out
            // alone. Every pass 7 row then frees itself and the even row after it. Cutting one
            // byte before the end leaves 69 of 70 bytes in pass 7: 69 / 14 = 4 rows, hence 2 * 4 +
            // 1 = 9 image rows.
            size_t rows = sixDone ? std::min<size_t>(h, 2 * sevenRows + 1) : 0;
            if (p == 6 && cut == s.passEnd[6])
                rows = h;
            const Bytes file = Png({Chunk("IHDR", IhdrData(w, h, 8, 0, 0, 0, 1)), Chunk("IDAT", Zlib(part))});
            for (const int32_t size : {1 << 16, 1, 4}) {
                ASSERT_EQ(0, OpenWith(file, ZUB_READ_ADAM7));
                const ReadResult r = ReadAll(page, {size});
                EXPECT_EQ(Bytes(s.image.begin(), s.image.begin() + long(rows * w)), r.bytes)
                    << "pass " << p + 1 << ", cut " << cut << ", calls of " << size;
                if (r.lastResult >= 0) {  // a short count: the next call fails
                    Bytes probe(1);
                    EXPECT_EQ(-1, ZubPngPageRead(page, probe.data(), 1));
                }
                EXPECT_EQ(ZUB_ERR_END_OF_DATA, doc->Error());
            }
            // The same rows, the IDAT cut short instead of the stream.
            const Bytes whole = Zlib(s.raw);
            Bytes cutFile = Png({Chunk("IHDR", IhdrData(w, h, 8, 0, 0, 0, 1)),
                                 Chunk("IDAT", Bytes(whole.begin(), whole.begin() + long(whole.size() / 2)))});
            ASSERT_EQ(0, OpenWith(cutFile, ZUB_READ_ADAM7));
            const ReadResult r = ReadAll(page, {1});
            EXPECT_EQ(-1, r.lastResult);
            EXPECT_EQ(ZUB_ERR_END_OF_DATA, r.lastError);
            // How many rows half of the compressed data yields depends on deflate, so the check is
            // that whatever came out is a true beginning of the image.
            EXPECT_EQ(Bytes(s.image.begin(), s.image.begin() + long(r.bytes.size())), r.bytes);
        }
    }
}

TEST_F(ReadOptions, InterlacedFilterBytesCheckedInEveryPass)
{
    // A filter type above 4 at the first row of any pass fails the read with
    // -4453, as in a plain image; the rows complete before it come out.
    const uint32_t w = 9, h = 9;
    const PassStream s = GreyPasses(w, h, 3);
    for (size_t p = 0; p < s.passEnd.size(); ++p) {
        Bytes raw = s.raw;
        // The end of the previous pass is the offset of this pass's first filter byte. 5 is the
        // smallest value that names no filter.
        raw[p == 0 ? 0 : s.passEnd[p - 1]] = 5;
        const Bytes file = Png({Chunk("IHDR", IhdrData(w, h, 8, 0, 0, 0, 1)), Chunk("IDAT", Zlib(raw))});
        for (const int32_t size : {1 << 16, 1}) {
            ASSERT_EQ(0, OpenWith(file, ZUB_READ_ADAM7));
            const ReadResult r = ReadAll(page, {size});
            EXPECT_EQ(-1, r.lastResult) << "pass " << p + 1;
            EXPECT_EQ(ZUB_ERR_NOT_PNG, r.lastError) << "pass " << p + 1;
            EXPECT_EQ(Bytes(s.image.begin(), s.image.begin() + long(r.bytes.size())), r.bytes);
        }
    }
}

TEST_F(ReadOptions, InterlacedResetBetweenRowsWithAnEmptyWindow)
{
    // Reset drops untaken decoded bytes and zeroes the prior row; where the
    // window is used up between two None rows it changes nothing, in every
    // pass and while even rows come from the store.
    const uint32_t w = 301, h = 97;
    const PassStream s = GreyPasses(w, h, 9);
    const Bytes file = Png({Chunk("IHDR", IhdrData(w, h, 8, 0, 0, 0, 1)), Chunk("IDAT", Zlib(s.raw))});
    ASSERT_EQ(0, OpenWith(file, ZUB_READ_ADAM7));
    // The state between rows is not visible through the page functions, so the test looks into the
    // reader's own structure.
    auto* rp = static_cast<PngReadPage*>(page);
    Bytes got;
    int resets = 0;
    uint8_t b = 0;
    while (ZubPngPageRead(page, &b, 1) == 1) {
        got.push_back(b);
        // Both conditions are needed. An empty window means Reset has no decoded bytes to lose,
        // and needFilter means the next byte starts a row, which as a None row does not use the
        // zeroed prior row. Reading single bytes lets the test catch the moment.
        if (rp->outUsed == rp->outAvail && rp->needFilter) {
            EXPECT_EQ(0, ZubPngPageReset(page));
            ++resets;
        }
    }
    // Without this the test would also pass if the condition above were never met and Reset never
    // called.
    EXPECT_GT(resets, 3);
    EXPECT_EQ(s.image, got);
}

TEST_F(ReadOptions, AnAllocationFailingAtEachAllocation)
{
    struct Case {
        const char* name;
        Format format;
        uint32_t w, h;
        bool interlace;
        uint32_t options;
    };
    const Case cases[] = {
        {"interlaced RGB, store grows", {"", 2, 8}, 200, 300, true, ZUB_READ_ADAM7},
        {"interlaced grey+alpha 16 composited", {"", 4, 16}, 40, 40, true, kAll | ZUB_READ_ALPHA_COMPOSITE},
        {"16-bit RGBA kept", {"", 6, 16}, 40, 40, false, kAll | ZUB_READ_ALPHA_KEEP},
    };
    for (const Case& c : cases) {
        const Bytes file = LibpngWrite(c.format, c.w, c.h, c.interlace, 11);
        const fuzzio::NormalImage ref = fuzzio::DecodeLikeReadOptions(file.data(), file.size(), c.options, 0xFFFFFF);
        int failed = 0;
        // n picks the allocation that fails, counted from the moment it is armed. The loop goes on
        // until a run finishes without getting as far as n, which means that every allocation
        // before it has had its turn; the bound of 2000 ends a run that never gets there.
        for (uint64_t n = 1;; ++n) {
            ASSERT_LT(n, 2000u) << c.name;
            const int64_t live = MemTestLiveBlocks();
            PutFile(file);
            bool reached = false;
            {
                TestDoc d;
                SetLong(d.tags, ZUB_TAG_READ_OPTIONS, c.options);
                // The document is opened before the failure is armed, so the counting starts with
                // the page.
                ASSERT_EQ(0, d.Open());
                const uint64_t before = MemTestAllocCount();
                MemTestFailAt(n);
                PngPage* p = nullptr;
                const int32_t r = ZubPngPageOpen(d.doc, &p, 0, 0);
                ReadResult rr;
                if (r == 0) {
                    rr = ReadAll(p, {777});
                    // Normalized reads the tags of the fixture's page, so p is lent to it and
                    // taken back at once; otherwise TearDown would close a page that was already
                    // closed here.
                    page = p;
                    const fuzzio::NormalImage got = Normalized(rr.bytes);
                    page = nullptr;
                    // Tells whether the failing allocation was met during open or read. If not,
                    // the image has to be complete and right; if so, the read has to end in an
                    // error and not in a short image that looks finished.
                    reached = MemTestAllocCount() - before >= n;
                    if (!reached) {
                        EXPECT_TRUE(got.ok && got.pixels == ref.pixels) << c.name;
                    } else {
                        EXPECT_EQ(-1, rr.lastResult) << c.name << " allocation " << n;
                        EXPECT_TRUE(rr.lastError == ZUB_ERR_NO_MEMORY || rr.lastError == ZUB_ERR_FAILED)
                            << c.name << " allocation " << n << ": " << rr.lastError;
                    }
                    ZubPngPageClose(p);
                } else {
                    reached = true;
                    EXPECT_EQ(ZUB_ERR_NO_MEMORY, r) << c.name << " allocation " << n;
                }
                MemTestFailAt(0);
            }
            // Compared after the inner block has destroyed the document, so anything still live
            // was lost on the failure path.
            EXPECT_EQ(live, MemTestLiveBlocks()) << c.name << " allocation " << n;
            if (!reached)
                break;
            ++failed;
        }
        // Shows that failures were really provoked; a count near zero would mean that the armed
        // allocations are not the reader's.
        EXPECT_GT(failed, 6) << c.name;
    }
}

// ---- Hostile headers ----------------------------------------------------------------

size_t ProcStatusKb(const char* field)
{
    // Finds the line that starts with the field name and parses what follows; stoul skips the
    // blanks and stops before the unit. The result is 0 when no line matches.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stoul(line.substr(std::strlen(field)));
    return 0;
}

TEST_F(ReadOptions, HugeHeadersWithLittleDataStaySmall)
{
    // 30000 x 30000 with about 3 KB of compressed rows (a few MB inflated):
    // the peak memory of the read follows the data, never the header.
    struct Case {
        const char* name;
        uint8_t depth, colorType, interlace;
        uint32_t options;
    };
    const Case cases[] = {
        {"interlaced RGB", 8, 2, 1, ZUB_READ_ADAM7},
        {"interlaced RGBA 16 kept", 16, 6, 1, kAll | ZUB_READ_ALPHA_KEEP},
        {"RGBA 16 composited", 16, 6, 0, kAll | ZUB_READ_ALPHA_COMPOSITE},
        {"grey+alpha 8 kept", 8, 4, 0, ZUB_READ_ALPHA_KEEP},
    };
    // 3 MB fill little of such an image. Pass 1 of the interlaced RGB case has rows of 3750 * 3 +
    // 1 = 11251 bytes, so the data ends after 279 of its 3750 rows, while the full image would
    // take 2.7 GB. Without interlacing, RGBA 16 has rows of 240001 bytes and gets 13 of them.
    const Bytes zeros(3 << 20, 0);  // filter bytes None and black pixels
    const Bytes data = Zlib(zeros, 9);
    ASSERT_LT(data.size(), 4000u);
    for (const Case& c : cases) {
        const Bytes file = Png({Chunk("IHDR", IhdrData(30000, 30000, c.depth, c.colorType, 0, 0, c.interlace)),
                                Chunk("IDAT", Bytes(data.begin(), data.end() - 4))}, false);  // no Adler-32: data ends
        // Needed for every case, since the peak otherwise only grows and an earlier case or test
        // would decide the result. The temporary stream is flushed and closed at the end of the
        // statement, before the baseline is taken.
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak
        const size_t before = ProcStatusKb("VmRSS:");
        ASSERT_EQ(0, OpenWith(file, c.options)) << c.name;
        Bytes buffer(1 << 20);
        int32_t r = 0;
        while ((r = ZubPngPageRead(page, buffer.data(), int32_t(buffer.size()))) > 0) {
        }
        EXPECT_EQ(ZUB_ERR_END_OF_DATA, doc->Error()) << c.name;
        const size_t peak = ProcStatusKb("VmHWM:");
        // The allowance of 24 MB also has to hold the 1 MB buffer, which is allocated after the
        // baseline.
        EXPECT_LT(peak, before + 24 * 1024) << c.name << ": peak " << peak << " KB, before " << before << " KB";
    }
}

}  // namespace
