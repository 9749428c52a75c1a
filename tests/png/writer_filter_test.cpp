// The writer's row filters, chosen by tag 2330 (ZUB_TAG_ROW_FILTER).
//
// Every mode on every format the writer takes, at odd widths: the file
// passes pngcheck, reads back in libpng and through this driver as exactly
// the pixels written, every row carries the filter byte the mode asks for,
// and rows handed over in any pieces make the same file.  Without the tag,
// or with 0, the file is the one the writer always wrote.
// Guards against: the row above taken from the wrong buffer when whole rows
// and gathered pieces alternate, the first row not filtered against zeros,
// the wrong left distance for 16-bit and RGB pixels, the adaptive choice
// used on palette and sub-byte images, a bad tag value reaching the file,
// and the portable and SSE2 variants writing different files.
#include <memory>
#include <set>

#include "cpu_variants.h"
#include "png_support.h"
#include "writer_support.h"
#include "png/rowfilter.h"
#include "zip/deflate_trace.h"

namespace {

using namespace pngtest;

using Format = WriteFormat;

const Format kFormats[] = {
    {"Binary", 1, 1, 1, 0, true},          {"4 bit Gray", 4, 1, 1, 0, true},
    {"8 bit Gray", 8, 1, 1, 0, true},      {"4 bit Palette", 4, 1, 3, 3, true},
    {"8 bit Palette", 8, 1, 3, 3, true},   {"24 bit Color", 8, 3, 2, 2, true},
    {"16 bit Gray", 16, 1, 1, 0, false},   {"48 bit Color", 16, 3, 2, 2, false},
};

constexpr int32_t kNoTag = -1;
const int32_t kModes[] = {kNoTag, 0, 1, 2, 3, 4, 5};

class WriterFilter : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }
    void TearDown() override { SetCpuTestMask(0); }

    PngPage* Begin(const Format& f, uint32_t width, uint32_t height, int32_t mode)
    {
        doc = std::make_unique<TestDoc>(kDocName, 0x30000, ZUB_FORMAT_PNG);
        EXPECT_EQ(0, doc->Open());
        PngPage* page = nullptr;
        EXPECT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, ZUB_PAGE_WRITE));
        SetImageTags(page, f, width, height);
        if (mode != kNoTag)
            PutFilterTag(ZubPngPageTags(page), mode);
        return page;
    }

    // The file, or empty when a call failed.
    Bytes Write(const Format& f, uint32_t width, uint32_t height, int32_t mode, const Bytes& px,
                const std::vector<size_t>& pieces)
    {
        MemIo::Reset();
        PngPage* page = Begin(f, width, height, mode);
        size_t pos = 0;
        for (size_t i = 0; pos < px.size(); ++i) {
            const size_t n = std::min(pieces[i % pieces.size()], px.size() - pos);
            if (ZubPngPageWrite(page, px.data() + pos, int32_t(n)) < 0) {
                ZubPngPageClose(page);
                return {};
            }
            pos += n;
        }
        if (ZubPngPageClose(page) != 0)
            return {};
        return FileBytes();
    }

    std::unique_ptr<TestDoc> doc;
};

TEST_F(WriterFilter, EveryModeOnEveryFormatReadsBack)
{
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {3, 4}, {17, 9}, {33, 6}, {131, 12}};
    int serial = 0;
    for (const Format& f : kFormats)
        for (const Size& s : sizes)
            for (int32_t mode : kModes) {
                const std::string label = std::string(f.name) + " " + std::to_string(s.w) + "x" +
                                          std::to_string(s.h) + " mode " + std::to_string(mode);
                SCOPED_TRACE(label);
                const size_t rb = RowBytesOf(f, s.w);
                const Bytes px = MakePixels(f, s.w, s.h, uint32_t(++serial));
                const Bytes file = Write(f, s.w, s.h, mode, px, {px.size()});
                ASSERT_FALSE(file.empty());

                std::string report;
                EXPECT_TRUE(PngcheckAccepts(file, "filter" + std::to_string(serial), &report)) << report;
                const LibpngImage img = LibpngDecode(file);
                ASSERT_TRUE(img.ok) << img.error;
                EXPECT_EQ(f.colorType, img.colorType);
                EXPECT_EQ(px, img.pixels);

                const std::vector<uint8_t> types = FilterBytes(file, rb);
                ASSERT_EQ(s.h, types.size());
                const bool keepsNone = f.colorType == 3 || f.bits < 8;
                for (uint8_t t : types) {
                    if (mode == kNoTag || mode == 0 || (mode == kFilterModeAdaptive && keepsNone))
                        EXPECT_EQ(0, t);
                    else if (mode == kFilterModeAdaptive)
                        EXPECT_LT(t, kFilterTypeCount);
                    else
                        EXPECT_EQ(mode, t);
                }

                if (f.driverReads) {
                    PngPage* page = nullptr;
                    ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, ZUB_PAGE_READ));
                    EXPECT_EQ(px, ReadAll(page, {int32_t(rb) + 1}).bytes);
                    ZubPngPageClose(page);
                }

                // Pieces of any size, whole rows from the caller's buffer
                // between gathered ones, and every filter variant: the same file.
                for (const std::vector<size_t>& pieces :
                     {std::vector<size_t>{1}, std::vector<size_t>{rb, 3, rb + 2, 2 * rb - 3}, std::vector<size_t>{rb}}) {
                    EXPECT_EQ(file, Write(f, s.w, s.h, mode, px, pieces)) << "pieces from " << pieces[1 % pieces.size()];
                }
                for (const auto& [mask, filter] : cputest::EveryVariant(SelectRowFilter)) {
                    cputest::MaskScope scope(mask);
                    EXPECT_EQ(file, Write(f, s.w, s.h, mode, px, {px.size()})) << filter->name;
                }
            }
}

// No tag and tag 0 both give filter 0's file; on smooth 8-bit images every
// filtered mode is a different file, and the adaptive one uses more than one
// filter and comes out smaller than filter 0.
TEST_F(WriterFilter, ModesChangeOnlyWhatTheyAskFor)
{
    for (const Format& f : {kFormats[2], kFormats[5]}) {
        SCOPED_TRACE(f.name);
        const uint32_t w = 160, h = 90;
        Bytes px(RowBytesOf(f, w) * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < px.size() / h; ++x)
                px[y * (px.size() / h) + x] = static_cast<uint8_t>((x * x / 40 + y * 3 + (x * y) % 5) & 0xFF);
        const Bytes none = Write(f, w, h, kNoTag, px, {px.size()});
        ASSERT_FALSE(none.empty());
        EXPECT_EQ(none, Write(f, w, h, 0, px, {px.size()}));
        for (int32_t mode = 1; mode <= kFilterModeAdaptive; ++mode) {
            const Bytes file = Write(f, w, h, mode, px, {px.size()});
            ASSERT_FALSE(file.empty()) << mode;
            EXPECT_NE(none, file) << mode;
            EXPECT_EQ(px, LibpngDecode(file).pixels) << mode;
            if (mode == kFilterModeAdaptive) {
                const std::vector<uint8_t> types = FilterBytes(file, px.size() / h);
                EXPECT_GT(std::set<uint8_t>(types.begin(), types.end()).size(), 1u);
                EXPECT_LT(file.size(), none.size());
            }
        }
    }
}

// Filtered rows over several deflate blocks, coded with the parse for
// filtered rows: every file passes pngcheck and reads back as its pixels,
// its stream has no match shorter than that parse's 6 bytes (filter 0's has,
// so the parse follows the rows' filter, not the tag).
TEST_F(WriterFilter, FilteredRowsOverSeveralBlocks)
{
    const uint32_t w = 700, h = 60;  // 24-bit: 126,060 bytes of rows, 4 blocks
    for (const Format& f : {kFormats[2], kFormats[4], kFormats[5], kFormats[7]}) {
        SCOPED_TRACE(f.name);
        const size_t rb = RowBytesOf(f, w);
        const Bytes px = MakePixels(f, w, h, 99);
        const bool keepsNone = f.colorType == 3;
        for (int32_t mode : {0, 1, 2, 3, 4, 5}) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            const Bytes file = Write(f, w, h, mode, px, {rb, 5000});
            ASSERT_FALSE(file.empty());
            std::string report;
            EXPECT_TRUE(PngcheckAccepts(file, "blocks" + std::to_string(mode), &report)) << report;
            const LibpngImage img = LibpngDecode(file);
            ASSERT_TRUE(img.ok) << img.error;
            EXPECT_EQ(px, img.pixels);

            Bytes idat;
            for (const ParsedChunk& c : ParseChunks(file))
                if (c.type == "IDAT")
                    idat.insert(idat.end(), c.data.begin(), c.data.end());
            std::vector<deflate_test::TracedBlock> blocks;
            Bytes raw;
            deflate_test::StreamTracer tracer(idat);
            ASSERT_TRUE(tracer.Run(&blocks, &raw)) << tracer.error();
            EXPECT_GE(blocks.size(), size_t(rb * h / 32768));
            int shortest = 259;
            for (const auto& b : blocks)
                for (const auto& op : b.ops)
                    shortest = op.length ? std::min(shortest, op.length) : shortest;
            const bool filtered = mode != 0 && !(mode == kFilterModeAdaptive && keepsNone);
            if (filtered) {
                EXPECT_GE(shortest, 6);
            } else {
                EXPECT_LT(shortest, 6);
            }
        }
    }
}

// A value outside 0..5, or a tag without a value, fails the first write
// before anything is written, like any header tag that cannot be used; once
// set right the same page writes.
TEST_F(WriterFilter, BadTagValuesAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* name;
        int32_t value;  // kNoTag: the tag is added without a value
        int32_t result;
    };
    const Case cases[] = {
        {"-1", -1, ZUB_ERR_INVALID},
        {"6", 6, ZUB_ERR_INVALID},
        {"256 + 1", 257, ZUB_ERR_INVALID},
        {"no value", kNoTag, DUV_ERR_INVALID},
    };
    const Format grey = kFormats[2];
    const Bytes px = MakePixels(grey, 5, 2, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemIo::Reset();
        PngPage* page = Begin(grey, 5, 2, kNoTag);
        TagSet t = ZubPngPageTags(page);
        if (c.value == kNoTag)
            TagsAdd(t, TagNew(ZUB_TAG_ROW_FILTER, DUV_LONG, 0));
        else
            PutFilterTag(t, c.value);
        EXPECT_EQ(c.result, ZubPngPageWrite(page, px.data(), int32_t(px.size())));
        EXPECT_EQ(0, MemIo::Get().writes);
        EXPECT_EQ(0, doc->doc->headerWritten);
        PutFilterTag(t, 1);
        ASSERT_GE(ZubPngPageWrite(page, px.data(), int32_t(px.size())), 0);
        EXPECT_EQ(0, ZubPngPageClose(page));
        EXPECT_EQ(px, LibpngDecode(FileBytes()).pixels);
        EXPECT_EQ((std::vector<uint8_t>{1, 1}), FilterBytes(FileBytes(), 5));
    }
}

// The row above and the work rows are the writer's own allocation, made
// before anything is written: refusing it fails the first write with -4500,
// nothing leaks, and the page can only be closed.
TEST_F(WriterFilter, FilterRowsThatCannotBeAllocatedStopThePage)
{
    const Format rgb = kFormats[5];
    const Bytes px = MakePixels(rgb, 40, 3, 2);
    for (int32_t mode : {1, kFilterModeAdaptive}) {
        SCOPED_TRACE(mode);
        MemIo::Reset();
        doc.reset();
        const int64_t live = MemTestLiveBlocks();
        PngPage* page = Begin(rgb, 40, 3, mode);
        MemTestFailAt(2);  // 1: the row buffer, 2: the filter rows
        EXPECT_EQ(ZUB_ERR_NO_MEMORY, ZubPngPageWrite(page, px.data(), int32_t(px.size())));
        MemTestFailAt(0);
        EXPECT_EQ(ZUB_ERR_NO_MEMORY, doc->Error());
        EXPECT_EQ(0, MemIo::Get().writes);
        EXPECT_EQ(-1, ZubPngPageWrite(page, px.data(), int32_t(px.size())));
        EXPECT_EQ(-1, ZubPngPageClose(page));
        EXPECT_TRUE(FileBytes().empty());
        doc.reset();
        EXPECT_EQ(live, MemTestLiveBlocks());
    }
}

}  // namespace
