// Grey+alpha and RGBA pages, written when the instance asks for alpha
// through ZUB_TAG_WRITE_OPTIONS and the page's tag 338 says unassociated
// alpha.
//
// Every filter mode, one and eight deflate threads (from the process and
// from the page's ZUB_TAG_THREADS), rows in any pieces: the
// file passes pngcheck and libpng reads back exactly the samples written,
// alpha included.  Without the opt-in, or without tag 338 = 2, the page is
// refused as ever and nothing is written; an instance that asks for alpha
// but writes an old format gets the old file byte for byte.
// Guards against: the wrong colour type or bit depth in IHDR, a filter
// distance that ignores the alpha sample, a suggested PLTE on grey+alpha,
// the opt-in leaking into other formats, and a refusal that writes bytes.
#include <memory>

#include "png/rowfilter.h"
#include "png_support.h"
#include "writer_support.h"
#include "zip/deflate_pool.h"

namespace {

using namespace pngtest;

const WriteFormat kAlphaFormats[] = {
    {"grey+alpha", 8, 2, 1, 4},
    {"grey+alpha, white is zero", 8, 2, 0, 4},
    {"RGBA", 8, 4, 2, 6},
    {"RGBA with a suggested palette", 8, 4, 3, 6},
};

constexpr int32_t kNoTag = -1;
const int32_t kModes[] = {kNoTag, 0, 1, 2, 3, 4, 5};

struct ThreadsOverride {
    explicit ThreadsOverride(int32_t n) { ZipThreadsOverride(n); }
    ~ThreadsOverride() { ZipThreadsOverride(0); }
};

// How a page is set up: the instance's option value and the page's 338.
struct PageSetup {
    int32_t options = ZUB_WRITE_ALPHA;  // kNoTag: the instance has no such tag
    int32_t extraSamples = 2;           // kNoTag: the page has no tag 338
    int32_t mode = kNoTag;              // row filter tag
    int32_t threads = kNoTag;           // the page's thread-count tag
};

class WriterAlpha : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }

    // The first write's result and the file; the file is empty when a call
    // failed.
    std::pair<int32_t, Bytes> Write(const WriteFormat& f, uint32_t width, uint32_t height, const PageSetup& s,
                                    const Bytes& px, const std::vector<size_t>& pieces)
    {
        MemIo::Reset();
        doc = std::make_unique<TestDoc>(kDocName, 0x30000, ZUB_FORMAT_PNG);
        if (s.options != kNoTag) {
            EXPECT_EQ(0, TagsAdd(doc->tags, TagNew(ZUB_TAG_WRITE_OPTIONS, DUV_LONG, 0)));
            EXPECT_EQ(0, TagPutValue(TagsFind(doc->tags, ZUB_TAG_WRITE_OPTIONS), s.options));
        }
        EXPECT_EQ(0, doc->Open());
        PngPage* page = nullptr;
        EXPECT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, ZUB_PAGE_WRITE));
        SetImageTags(page, f, width, height);
        TagSet t = ZubPngPageTags(page);
        if (s.extraSamples != kNoTag) {
            if (!TagsFind(t, ZUB_TAG_EXTRA_SAMPLES)) {
                EXPECT_EQ(0, TagsAdd(t, TagNew(ZUB_TAG_EXTRA_SAMPLES, DUV_SHORT, 0)));
            }
            EXPECT_EQ(0, TagPutValue(TagsFind(t, ZUB_TAG_EXTRA_SAMPLES), s.extraSamples));
        }
        if (s.mode != kNoTag)
            PutFilterTag(t, s.mode);
        if (s.threads != kNoTag) {
            EXPECT_EQ(0, TagsAdd(t, TagNew(ZUB_TAG_THREADS, DUV_LONG, 0)));
            EXPECT_EQ(0, TagPutValue(TagsFind(t, ZUB_TAG_THREADS), s.threads));
        }
        int32_t first = 0;
        size_t pos = 0;
        for (size_t i = 0; pos < px.size(); ++i) {
            const size_t n = std::min(pieces[i % pieces.size()], px.size() - pos);
            const int32_t r = ZubPngPageWrite(page, px.data() + pos, int32_t(n));
            if (i == 0)
                first = r;
            if (r < 0) {
                ZubPngPageClose(page);
                return {first, {}};
            }
            pos += n;
        }
        if (ZubPngPageClose(page) != 0)
            return {first, {}};
        return {first, FileBytes()};
    }

    std::unique_ptr<TestDoc> doc;
};

TEST_F(WriterAlpha, EveryModeAndThreadCountReadsBackInLibpng)
{
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {5, 3}, {33, 7}, {700, 40}};  // the last spans several deflate blocks
    int serial = 0;
    for (const WriteFormat& f : kAlphaFormats)
        for (const Size& sz : sizes)
            for (int32_t mode : kModes) {
                SCOPED_TRACE(std::string(f.name) + " " + std::to_string(sz.w) + "x" + std::to_string(sz.h) +
                             " mode " + std::to_string(mode));
                const size_t rb = RowBytesOf(f, sz.w);
                const Bytes px = MakePixels(f, sz.w, sz.h, uint32_t(++serial));
                PageSetup s;
                s.mode = mode;
                Bytes one;
                // One and eight threads, asked for by the process and by the page's tag.
                for (int32_t threads : {1, 8})
                    for (bool byTag : {false, true}) {
                        const ThreadsOverride use(byTag ? 0 : threads);
                        s.threads = byTag ? threads : kNoTag;
                        for (const std::vector<size_t>& pieces :
                             {std::vector<size_t>{px.size()}, std::vector<size_t>{3, rb, rb + 1}}) {
                            const Bytes file = Write(f, sz.w, sz.h, s, px, pieces).second;
                            ASSERT_FALSE(file.empty()) << threads << " threads";
                            if (one.empty())
                                one = file;
                            EXPECT_TRUE(file == one) << threads << " threads" << (byTag ? " by tag" : "")
                                                     << ", pieces of " << pieces[0];
                        }
                    }

                std::string report;
                EXPECT_TRUE(PngcheckAccepts(one, "alpha" + std::to_string(serial), &report)) << report;
                const LibpngImage img = LibpngDecode(one, true);
                ASSERT_TRUE(img.ok) << img.error;
                EXPECT_EQ(f.colorType, img.colorType);
                EXPECT_EQ(8, img.depth);
                EXPECT_TRUE(img.pixels == px);
                // A palette is only ever a suggestion beside RGBA.
                EXPECT_EQ(f.photometric == 3 ? 256u : 0u, img.palette.size());

                const std::vector<uint8_t> types = FilterBytes(one, rb);
                ASSERT_EQ(sz.h, types.size());
                for (uint8_t t : types) {
                    if (mode == kNoTag || mode == 0)
                        EXPECT_EQ(0, t);
                    else if (mode == kFilterModeAdaptive)
                        EXPECT_LT(t, kFilterTypeCount);
                    else
                        EXPECT_EQ(mode, t);
                }
            }
}

// Each refusal comes from the first write, before a byte of the file.
TEST_F(WriterAlpha, RefusalsWriteNothing)
{
    const WriteFormat ga = kAlphaFormats[0], rgba = kAlphaFormats[2];
    const WriteFormat ga16 = {"16-bit grey+alpha", 16, 2, 1, 4}, rgba4 = {"4-bit RGBA", 4, 4, 2, 6};
    const WriteFormat gaPalette = {"grey+alpha palette", 8, 2, 3, 4};
    const WriteFormat rgb = {"RGB", 8, 3, 2, 2};
    struct Case {
        const char* what;
        WriteFormat format;
        PageSetup setup;
        int32_t expected;
    };
    const Case cases[] = {
        {"no write options", ga, {kNoTag, 2, kNoTag}, ZUB_ERR_NOT_PNG},
        {"write options 0", rgba, {0, 2, kNoTag}, ZUB_ERR_NOT_PNG},
        {"no tag 338", ga, {ZUB_WRITE_ALPHA, kNoTag, kNoTag}, ZUB_ERR_NOT_PNG},
        {"associated alpha", rgba, {ZUB_WRITE_ALPHA, 1, kNoTag}, ZUB_ERR_NOT_PNG},
        {"unspecified extra sample", rgba, {ZUB_WRITE_ALPHA, 0, kNoTag}, ZUB_ERR_NOT_PNG},
        {"16 bits", ga16, {}, ZUB_ERR_BIT_DEPTH},
        {"4 bits", rgba4, {}, ZUB_ERR_BIT_DEPTH},
        {"grey+alpha as a palette", gaPalette, {}, ZUB_ERR_NOT_PNG},
        {"an unknown option bit", ga, {ZUB_WRITE_ALPHA | 0x2, 2, kNoTag}, ZUB_ERR_INVALID},
        {"an unknown option bit on RGB", rgb, {int32_t(0x80000000u), kNoTag, kNoTag}, ZUB_ERR_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes px = MakePixels(c.format, 4, 2, 7);
        const auto [first, file] = Write(c.format, 4, 2, c.setup, px, {px.size()});
        EXPECT_EQ(c.expected, first);
        EXPECT_TRUE(file.empty());
        EXPECT_TRUE(FileBytes().empty());
    }
}

// Asking for alpha changes nothing for the formats written before, nor does
// a tag 338 on them.
TEST_F(WriterAlpha, OldFormatsKeepTheirBytes)
{
    const WriteFormat formats[] = {
        {"Binary", 1, 1, 1, 0},       {"4 bit Gray", 4, 1, 1, 0},    {"8 bit Palette", 8, 1, 3, 3},
        {"24 bit Color", 8, 3, 2, 2}, {"16 bit Gray", 16, 1, 1, 0}, {"48 bit Color", 16, 3, 2, 2},
    };
    for (const WriteFormat& f : formats)
        for (int32_t mode : {kNoTag, 5}) {
            SCOPED_TRACE(std::string(f.name) + " mode " + std::to_string(mode));
            const Bytes px = MakePixels(f, 37, 5, 11);
            const Bytes before = Write(f, 37, 5, {kNoTag, kNoTag, mode}, px, {px.size()}).second;
            ASSERT_FALSE(before.empty());
            EXPECT_TRUE(before == Write(f, 37, 5, {ZUB_WRITE_ALPHA, kNoTag, mode}, px, {px.size()}).second);
            EXPECT_TRUE(before == Write(f, 37, 5, {ZUB_WRITE_ALPHA, 2, mode}, px, {px.size()}).second);
        }
}

}  // namespace
