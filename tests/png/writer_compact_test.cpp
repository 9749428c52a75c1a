// The compact engine on a write page (tag 2350, ZUB_TAG_DEFLATE_ENGINE).
//
// Without the tag or with 0 every file is the writer's own, byte for byte;
// other values than 0 and 1 are refused before anything is written.  With 1,
// every filter mode on every format gives a file pngcheck, libpng and this
// driver read back as the pixels written, the same bytes for any pieces and
// thread count; with adaptive filters the trial keeps filter 0 for a drawn
// image and filters for a photograph-like one, also when the page closes
// before the trial's rows are all in; a failed allocation anywhere fails the
// page and leaks nothing.  Guards against the trial's held rows lost, written
// twice or out of order, the mode changed after rows reached the stream, and
// a tag value that changes the default file.
#include <memory>
#include <set>

#include "io/zubmem.h"
#include "png_support.h"
#include "writer_support.h"
#include "png/rowfilter.h"
#include "zip/deflate_compact.h"
#include "zip/deflate_pool.h"

namespace {

using namespace pngtest;

constexpr int32_t kNoTag = -1;

const WriteFormat kFormats[] = {
    {"Binary", 1, 1, 1, 0, true},          {"8 bit Gray", 8, 1, 1, 0, true},
    {"8 bit Palette", 8, 1, 3, 3, true},   {"24 bit Color", 8, 3, 2, 2, true},
    {"48 bit Color", 16, 3, 2, 2, false},
};

struct ThreadsOverride {
    explicit ThreadsOverride(int32_t n) { ZipThreadsOverride(n); }
    ~ThreadsOverride() { ZipThreadsOverride(0); }
};

class WriterCompact : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }

    // The file, or empty when a call failed (its code in *failed).
    Bytes Write(const WriteFormat& f, uint32_t width, uint32_t height, int32_t filter, int32_t engine,
                const Bytes& px, size_t piece, int32_t* failed = nullptr, size_t stopAfter = SIZE_MAX)
    {
        MemIo::Reset();
        doc = std::make_unique<TestDoc>(kDocName, 0x30000, ZUB_FORMAT_PNG);
        EXPECT_EQ(0, doc->Open());
        PngPage* page = nullptr;
        EXPECT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, ZUB_PAGE_WRITE));
        SetImageTags(page, f, width, height);
        TagSet t = ZubPngPageTags(page);
        if (filter != kNoTag)
            PutFilterTag(t, filter);
        if (engine != kNoTag) {
            EXPECT_EQ(0, TagsAdd(t, TagNew(ZUB_TAG_DEFLATE_ENGINE, DUV_LONG, 0)));
            EXPECT_EQ(0, TagPutValue(TagsFind(t, ZUB_TAG_DEFLATE_ENGINE), engine));
        }
        const size_t end = std::min(px.size(), stopAfter);
        // Allocations are counted, and one refused, from the first write on.
        writeStart = MemTestAllocCount();
        MemTestFailAt(failAt);
        for (size_t pos = 0; pos < end; pos += piece) {
            const int32_t r = ZubPngPageWrite(page, px.data() + pos, int32_t(std::min(piece, end - pos)));
            if (r < 0) {
                if (failed)
                    *failed = r;
                ZubPngPageClose(page);
                MemTestFailAt(0);
                return {};
            }
        }
        const int32_t closed = ZubPngPageClose(page);
        MemTestFailAt(0);
        if (closed != 0) {
            if (failed)
                *failed = closed;
            return end < px.size() ? FileBytes() : Bytes{};
        }
        return FileBytes();
    }

    std::unique_ptr<TestDoc> doc;
    uint64_t failAt = 0;      // the allocation of the writes and close to refuse; 0 none
    uint64_t writeStart = 0;  // the allocation count at the first write
};

// The file's IDAT data inflated: filter bytes and rows.
Bytes IdatData(const Bytes& file)
{
    Bytes idat;
    for (const ParsedChunk& c : ParseChunks(file))
        if (c.type == "IDAT")
            idat.insert(idat.end(), c.data.begin(), c.data.end());
    return Inflate(idat.data(), idat.size());
}

std::vector<uint8_t> FilterTypes(const Bytes& file, size_t rowBytes)
{
    const Bytes raw = IdatData(file);
    std::vector<uint8_t> types;
    for (size_t at = 0; at < raw.size(); at += rowBytes + 1)
        types.push_back(raw[at]);
    return types;
}

// A drawn image: every row one of five smooth ramps, so whole rows repeat.
// Each row alone filters smaller (Sub turns a ramp into a few values), but
// unfiltered the repeats are long matches.
Bytes Drawn(size_t rowBytes, uint32_t height)
{
    Bytes px(rowBytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t ramp = (y * 7 + y / 3) % 5;
        for (size_t x = 0; x < rowBytes; ++x)
            px[y * rowBytes + x] = uint8_t(x * (ramp + 1) / 3 + ramp * 40);
    }
    return px;
}

// Text-like rows: two colours in runs, lines of them repeated.
Bytes TwoColours(size_t rowBytes, uint32_t height)
{
    Bytes px(rowBytes * height);
    uint32_t seed = 3;
    for (uint32_t y = 0; y < height; ++y)
        for (size_t x = 0; x < rowBytes; ++x) {
            if (y % 12 == 0 || x % 64 == 0)
                seed = seed * 1103515245u + 12345u;
            px[y * rowBytes + x] = (seed >> (16 + (x / 3) % 13)) & 1 ? 200 : 20;
        }
    return px;
}

// Rows drawn from eight noisy ramps in random order: each row alone
// filters to a few small values, but unfiltered every row repeats one seen
// a few rows before, which filters relating it to a different row above
// break up.
Bytes Repeats(size_t rowBytes, uint32_t height)
{
    uint32_t seed = 11;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::vector<Bytes> kinds(8, Bytes(rowBytes));
    for (Bytes& k : kinds)
        for (size_t x = 0; x < rowBytes; ++x)
            k[x] = uint8_t(x + next() % 4);
    Bytes px;
    for (uint32_t y = 0; y < height; ++y) {
        const Bytes& k = kinds[next() % 8];
        px.insert(px.end(), k.begin(), k.end());
    }
    return px;
}

// A photograph-like image: smooth gradients with a little noise.
Bytes Smooth(size_t rowBytes, uint32_t height)
{
    Bytes px(rowBytes * height);
    uint32_t seed = 7;
    for (uint32_t y = 0; y < height; ++y)
        for (size_t x = 0; x < rowBytes; ++x) {
            seed = seed * 1103515245u + 12345u;
            px[y * rowBytes + x] = uint8_t((x * x / 300 + y * 2 + x * y / 500) + (seed >> 29));
        }
    return px;
}

TEST_F(WriterCompact, NoTagAndZeroKeepTheFileAndOtherValuesAreRefused)
{
    const WriteFormat& f = kFormats[3];
    const Bytes px = Smooth(RowBytesOf(f, 200), 50);
    for (int32_t filter : {kNoTag, 0, 5}) {
        SCOPED_TRACE(filter);
        const Bytes plain = Write(f, 200, 50, filter, kNoTag, px, px.size());
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(plain, Write(f, 200, 50, filter, ZUB_COMPRESSION_DEFAULT, px, px.size()));
        for (int32_t engine : {2, -2, 1000}) {
            int32_t failed = 0;
            EXPECT_TRUE(Write(f, 200, 50, filter, engine, px, px.size(), &failed).empty()) << engine;
            EXPECT_EQ(failed, ZUB_ERR_INVALID) << engine;
            EXPECT_TRUE(FileBytes().empty()) << engine;
        }
    }
}

TEST_F(WriterCompact, EveryModeAndFormatReadsBackTheSameForAnyPiecesAndThreads)
{
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {17, 9}, {700, 200}};
    int serial = 0;
    for (const WriteFormat& f : kFormats)
        for (const Size& s : sizes)
            for (int32_t filter : {kNoTag, 0, 1, 4, 5}) {
                SCOPED_TRACE(std::string(f.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             " filter " + std::to_string(filter));
                const size_t rb = RowBytesOf(f, s.w);
                const Bytes px = MakePixels(f, s.w, s.h, uint32_t(++serial));
                const Bytes file = Write(f, s.w, s.h, filter, ZUB_COMPRESSION_COMPACT, px, px.size());
                ASSERT_FALSE(file.empty());
                std::string report;
                EXPECT_TRUE(PngcheckAccepts(file, "compact" + std::to_string(serial), &report)) << report;
                const LibpngImage img = LibpngDecode(file);
                ASSERT_TRUE(img.ok) << img.error;
                EXPECT_EQ(px, img.pixels);
                ASSERT_EQ(FilterTypes(file, rb).size(), s.h);
                if (f.driverReads) {
                    PngPage* page = nullptr;
                    ASSERT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, ZUB_PAGE_READ));
                    EXPECT_EQ(px, ReadAll(page, {int32_t(rb) + 1}).bytes);
                    ZubPngPageClose(page);
                }
                EXPECT_EQ(file, Write(f, s.w, s.h, filter, ZUB_COMPRESSION_COMPACT, px, 1 + rb / 2));
                if (s.h > 100) {
                    for (int32_t threads : {2, 3, 8}) {
                        ThreadsOverride over(threads);
                        EXPECT_EQ(file, Write(f, s.w, s.h, filter, ZUB_COMPRESSION_COMPACT, px, rb)) << threads;
                    }
                }
            }
}

// The zlib stream size the compact engine gives data of at most one unit:
// its one unit coded whole, padded to a byte, between the 2-byte header
// and the Adler-32.
size_t CompactSize(const Bytes& data)
{
    CompactCoder* coder = nullptr;
    Bytes coded(kCompactCodedBytes);
    DeflateCodedBlock bits{};
    EXPECT_EQ(0, DeflateCodeCompact(&coder, data.data(), 0, int32_t(data.size()), true, coded.data(), &bits));
    CompactCoderDestroy(&coder);
    return 2 + size_t(bits.bytes) + (bits.tailCount > 0 ? 1 : 0) + 4;
}

TEST_F(WriterCompact, TheTrialKeepsTheSmallerOfFilterZeroAndAdaptive)
{
    // The rows are all filter 0's or all adaptive's (as the default engine
    // filters them); when the trial holds every row, its choice is the one
    // that codes smaller (ties: adaptive).
    const WriteFormat& f = kFormats[3];
    const struct {
        const char* name;
        uint32_t w, h;
        Bytes (*pixels)(size_t rowBytes, uint32_t height);
    } cases[] = {
        {"ramps, all rows in the trial", 300, 100, Drawn},
        {"ramps, rows after the trial", 600, 400, Drawn},
        {"two colours, all rows in the trial", 300, 100, TwoColours},
        {"two colours, rows after the trial", 600, 400, TwoColours},
        {"repeats, all rows in the trial", 300, 100, Repeats},
        {"repeats, rows after the trial", 600, 400, Repeats},
        {"smooth, all rows in the trial", 300, 100, Smooth},
        {"smooth, rows after the trial", 600, 400, Smooth},
    };
    std::set<bool> chosen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t rb = RowBytesOf(f, c.w);
        const Bytes px = c.pixels(rb, c.h);
        const Bytes file = Write(f, c.w, c.h, kFilterModeAdaptive, ZUB_COMPRESSION_COMPACT, px, rb + 7);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(px, LibpngDecode(file).pixels);
        const Bytes raw = IdatData(file);
        const Bytes none = IdatData(Write(f, c.w, c.h, 0, kNoTag, px, px.size()));
        const Bytes adaptive = IdatData(Write(f, c.w, c.h, kFilterModeAdaptive, kNoTag, px, px.size()));
        ASSERT_TRUE(raw == none || raw == adaptive);
        chosen.insert(raw == none && raw != adaptive);
        if (none.size() <= size_t(kCompactUnit)) {
            const bool noneSmaller = CompactSize(none) < CompactSize(adaptive);
            EXPECT_EQ(raw, noneSmaller ? none : adaptive);
        }
    }
    EXPECT_EQ(chosen.size(), 2u);  // the cases have both outcomes
}

TEST_F(WriterCompact, AClosedShortPageRunsTheTrialOnItsRows)
{
    // 30 of 100 rows, all still held for the trial when the page closes:
    // the file holds them, in order, and the close says it is incomplete.
    const WriteFormat& f = kFormats[3];
    const size_t rb = RowBytesOf(f, 300);
    const Bytes px = Smooth(rb, 100);
    int32_t failed = 0;
    const Bytes file = Write(f, 300, 100, kFilterModeAdaptive, ZUB_COMPRESSION_COMPACT, px, rb, &failed, 30 * rb);
    EXPECT_EQ(failed, ZUB_ERR_FAILED);
    EXPECT_EQ(doc->Error(), ZUB_ERR_INCOMPLETE);
    const Bytes raw = IdatData(file);
    ASSERT_EQ(raw.size(), 30 * (rb + 1));
    std::vector<Bytes> rows;
    std::vector<uint8_t> types;
    for (size_t y = 0; y < 30; ++y) {
        rows.emplace_back(px.begin() + long(y * rb), px.begin() + long((y + 1) * rb));
        types.push_back(raw[y * (rb + 1)]);
    }
    EXPECT_EQ(raw, FilteredStream(rows, types, 3));
}

TEST_F(WriterCompact, EveryAllocationMayFail)
{
    const WriteFormat& f = kFormats[3];
    const size_t rb = RowBytesOf(f, 500);
    const Bytes px = Smooth(rb, 250);  // past the trial and into a second unit
    for (int32_t threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ThreadsOverride over(threads);
        const int64_t live = MemTestLiveBlocks();
        const Bytes whole = Write(f, 500, 250, kFilterModeAdaptive, ZUB_COMPRESSION_COMPACT, px, rb);
        ASSERT_FALSE(whole.empty());
        const uint64_t allocations = MemTestAllocCount() - writeStart;
        doc.reset();
        ASSERT_EQ(MemTestLiveBlocks(), live);
        for (uint64_t n = 1; n <= allocations; ++n) {
            failAt = n;
            int32_t failed = 0;
            const Bytes file = Write(f, 500, 250, kFilterModeAdaptive, ZUB_COMPRESSION_COMPACT, px, rb, &failed);
            failAt = 0;
            doc.reset();
            EXPECT_EQ(MemTestLiveBlocks(), live) << "allocation " << n;
            EXPECT_TRUE(file.empty()) << "allocation " << n;
            EXPECT_TRUE(failed == ZUB_ERR_NO_MEMORY || failed == ZUB_ERR_FAILED) << "allocation " << n << ": " << failed;
        }
    }
}

}  // namespace
