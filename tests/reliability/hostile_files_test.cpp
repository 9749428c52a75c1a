// Hostile files beyond the fuzzer: headers that claim enormous rows, a
// decompression bomb, chunks that point past the end, a palette claiming
// gigabytes.  Each must fail with its code (or be read within bounded
// memory), without an overflowed size, a runaway allocation or a read call
// that never returns.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "io/zubmem.h"
#include "roads.h"

namespace {

using roads::Outcome;
using roads::Step;

void PutBe32(std::vector<uint8_t>* v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v->push_back(static_cast<uint8_t>(x >> s));
}

// A chunk with its length field as given (it may lie) and a correct CRC.
void PutChunk(std::vector<uint8_t>* v, const char* type, const std::vector<uint8_t>& data,
              uint32_t claimed)
{
    PutBe32(v, claimed);
    const size_t start = v->size();
    v->insert(v->end(), type, type + 4);
    v->insert(v->end(), data.begin(), data.end());
    PutBe32(v, static_cast<uint32_t>(crc32(0, v->data() + start, static_cast<uInt>(v->size() - start))));
}
void PutChunk(std::vector<uint8_t>* v, const char* type, const std::vector<uint8_t>& data)
{
    PutChunk(v, type, data, static_cast<uint32_t>(data.size()));
}

std::vector<uint8_t> Ihdr(uint32_t width, uint32_t height, uint8_t bits, uint8_t type)
{
    std::vector<uint8_t> d;
    PutBe32(&d, width);
    PutBe32(&d, height);
    d.insert(d.end(), {bits, type, 0, 0, 0});
    return d;
}

std::vector<uint8_t> Start(uint32_t width, uint32_t height, uint8_t bits, uint8_t type)
{
    std::vector<uint8_t> f = {137, 80, 78, 71, 13, 10, 26, 10};
    PutChunk(&f, "IHDR", Ihdr(width, height, bits, type));
    return f;
}

// 13 bytes of zlib: one stored block of two zero bytes.
const std::vector<uint8_t> kTinyZlib = {0x78, 0x01, 0x01, 0x02, 0x00, 0xFD, 0xFF, 0, 0, 0x00, 0x02, 0x00, 0x01};

std::vector<uint8_t> Finish(std::vector<uint8_t> f, const std::vector<uint8_t>& idat = kTinyZlib)
{
    PutChunk(&f, "IDAT", idat);
    PutChunk(&f, "IEND", {});
    return f;
}

int64_t ResidentBytes()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

struct OpenedDoc {
    fuzzio::MemFs fs;
    PngDoc* doc = nullptr;
    PngPage* page = nullptr;
    int32_t docOpen = 0, pageOpen = 0;

    explicit OpenedDoc(const std::vector<uint8_t>& bytes)
    {
        fs.Put("h.png", bytes.data(), bytes.size());
        fuzzio::MemFs::Scope scope(&fs);
        const IOFns table = fuzzio::MemFs::Table();
        EXPECT_EQ(ZubPngNew(&doc), 0);
        ZubPngSetIOFns(doc, &table);
        fuzzio::PutName(ZubPngDocTags(doc), "h.png");
        docOpen = ZubPngDocOpen(doc);
        if (docOpen == 0)
            pageOpen = ZubPngPageOpen(doc, &page, 0, ZUB_PAGE_READ);
    }
    ~OpenedDoc()
    {
        fuzzio::MemFs::Scope scope(&fs);
        ZubPngFree(doc);  // closes the page too
        EXPECT_EQ(fs.OpenHandles(), 0);
    }
};

struct HostileCase {
    const char* name;
    std::vector<uint8_t> file;
    int32_t docOpen;
    int32_t pageOpen;   // 1: either 0 or -4500 (a row buffer that may be had)
    int32_t firstRead;  // what a first read of 4096 bytes gives when the page opened
    int32_t readError;  // the last error after the read that fails (-4522 after a short one)
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileFile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFile, FailsWithItsCodeInBoundedMemory)
{
    const HostileCase& c = GetParam();
    const int64_t live = MemTestLiveBlocks();
    const int64_t rssBefore = ResidentBytes();
    {
        OpenedDoc d(c.file);
        EXPECT_EQ(d.docOpen, c.docOpen);
        if (c.pageOpen == 1) {
            EXPECT_TRUE(d.pageOpen == 0 || d.pageOpen == ZUB_ERR_NO_MEMORY) << "page open " << d.pageOpen;
        } else {
            EXPECT_EQ(d.pageOpen, c.pageOpen);
        }
        if (d.pageOpen != 0) {
            EXPECT_EQ(d.page, nullptr);
        }
        if (d.page) {
            fuzzio::MemFs::Scope scope(&d.fs);
            std::vector<uint8_t> buf(4096);
            const int32_t got = ZubPngPageRead(d.page, buf.data(), static_cast<int32_t>(buf.size()));
            EXPECT_EQ(got, c.firstRead) << "last error " << ZubPngError(d.doc);
            if (got >= 0) {
                EXPECT_EQ(ZubPngPageRead(d.page, buf.data(), static_cast<int32_t>(buf.size())), -1);
            }
            EXPECT_EQ(ZubPngError(d.doc), c.readError);
        }
        // Untouched row buffers cost no memory; a palette or buffer filled
        // for a lying header would.
        EXPECT_LT(ResidentBytes() - rssBefore, 64 << 20);
    }
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

std::vector<HostileCase> Cases()
{
    std::vector<HostileCase> v;
    // Width 2^30: 70 bytes in all.
    const std::vector<uint8_t> wideRgb = Finish(Start(1u << 30, 1, 8, 2));
    EXPECT_EQ(wideRgb.size(), 70u);
    v.push_back({"width_2p30_rgb_rows_too_long", wideRgb, 0, ZUB_ERR_NO_MEMORY, 0, 0});
    v.push_back({"width_2p30_grey_row_never_completes", Finish(Start(1u << 30, 1, 8, 0)), 0, 1, -1,
                 ZUB_ERR_END_OF_DATA});
    v.push_back({"width_2p31_minus_1_rgba_rows_too_long", Finish(Start(0x7FFFFFFF, 1, 8, 6)), 0,
                 ZUB_ERR_NO_MEMORY, 0, 0});
    v.push_back({"width_2p31", Finish(Start(0x80000000u, 1, 1, 0)), 0, ZUB_ERR_NOT_PNG, 0, 0});
    v.push_back({"width_max", Finish(Start(0xFFFFFFFFu, 1, 8, 6)), 0, ZUB_ERR_NOT_PNG, 0, 0});
    v.push_back({"height_2p31", Finish(Start(1, 0x80000000u, 8, 0)), 0, ZUB_ERR_NOT_PNG, 0, 0});
    v.push_back({"width_0", Finish(Start(0, 1, 8, 0)), 0, ZUB_ERR_NOT_PNG, 0, 0});
    v.push_back({"height_0", Finish(Start(1, 0, 8, 0)), 0, ZUB_ERR_NOT_PNG, 0, 0});
    v.push_back({"height_2p30_reads_what_is_there", Finish(Start(1, 1u << 30, 8, 0)), 0, 0, 1,
                 ZUB_ERR_END_OF_DATA});

    // A palette chunk claiming 2^31 - 2 bytes (a multiple of 3).
    std::vector<uint8_t> f = Start(4, 4, 8, 3);
    PutChunk(&f, "PLTE", {0, 0, 0, 255, 255, 255}, 0x7FFFFFFE);
    v.push_back({"plte_claims_2_gigabytes", Finish(f), 0, ZUB_ERR_NOT_PNG, 0, 0});
    f = Start(4, 4, 8, 3);
    PutChunk(&f, "PLTE", std::vector<uint8_t>(3 * 257, 7));
    v.push_back({"plte_of_257_entries", Finish(f), 0, ZUB_ERR_NOT_PNG, 0, 0});

    // Chunks pointing past the end.
    f = Start(4, 4, 8, 0);
    PutChunk(&f, "tEXt", {'a', 0, 'b'}, 0x10000000);
    v.push_back({"ancillary_chunk_past_the_end", f, 0, ZUB_ERR_SHORT_READ, 0, 0});
    f = Start(4, 4, 8, 0);
    PutChunk(&f, "tEXt", {'a', 0, 'b'}, 0x80000000u);
    v.push_back({"ancillary_chunk_of_2p31", f, 0, ZUB_ERR_NOT_PNG, 0, 0});
    f = Start(4, 4, 8, 0);
    PutChunk(&f, "tEXt", {'a', 0, 'b'}, 0x7FFFFFF0);
    v.push_back({"ancillary_chunk_past_2p31", f, 0, ZUB_ERR_NOT_PNG, 0, 0});
    f = Start(4, 4, 8, 0);
    PutChunk(&f, "IDAT", kTinyZlib, 1000000);
    v.push_back({"idat_past_the_end", f, 0, 0, -1, ZUB_ERR_SHORT_READ});
    f = Start(4, 4, 8, 0);
    PutChunk(&f, "IDAT", kTinyZlib, 0x80000000u);
    v.push_back({"idat_of_2p31", f, 0, ZUB_ERR_NOT_PNG, 0, 0});
    f = Start(4, 4, 8, 0);
    PutChunk(&f, "IDAT", {0x78, 0x01, 0x00, 0x10});  // the stream stops inside a stored block
    v.push_back({"idat_ends_inside_the_stream", f, 0, 0, -1, ZUB_ERR_END_OF_DATA});
    v.push_back({"signature_only", {137, 80, 78, 71, 13, 10, 26, 10}, 0, ZUB_ERR_SHORT_READ, 0, 0});
    v.push_back({"no_idat", Start(4, 4, 8, 0), 0, ZUB_ERR_SHORT_READ, 0, 0});
    f = Start(4, 4, 8, 0);
    f.resize(20);
    v.push_back({"ihdr_cut_short", f, 0, ZUB_ERR_SHORT_READ, 0, 0});
    v.push_back({"short_signature", {137, 80, 78, 71}, ZUB_ERR_SHORT_READ, 0, 0, 0});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFile, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Bits written least significant first, as deflate packs them.
class BitWriter {
public:
    void Put(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i) {
            if (bits_ == 0)
                out_.push_back(0);
            out_.back() |= static_cast<uint8_t>(((value >> i) & 1) << bits_);
            bits_ = (bits_ + 1) & 7;
        }
    }
    // A Huffman code goes out most significant bit first.
    void PutCode(uint32_t code, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            Put(code >> i & 1, 1);
    }
    std::vector<uint8_t>& Bytes() { return out_; }

private:
    std::vector<uint8_t> out_;
    int bits_ = 0;
};

// A zlib stream of about 1032 * `matchBytes` zero bytes: one dynamic block
// whose only match, 258 bytes at distance 1, takes 2 bits, all of them 0, so
// the body is `matchBytes` zero bytes.  Literal/length code: 285 -> "0",
// literal 0 -> "10", end of block 256 -> "11"; distance codes 0 and 1 -> 1 bit.
std::vector<uint8_t> ZeroBomb(size_t matchBytes)
{
    BitWriter w;
    w.Put(0x78, 8);
    w.Put(0x01, 8);
    w.Put(1, 1);           // final block
    w.Put(2, 2);           // dynamic codes
    w.Put(286 - 257, 5);   // HLIT: codes 0-285
    w.Put(2 - 1, 5);       // HDIST: two distance codes
    w.Put(18 - 4, 4);      // HCLEN: up to the length code of symbol 1 (order index 17)
    // Code-length code: symbols 0, 1, 2 and 18 with length 2 (codes 00, 01,
    // 10, 11 by symbol order), the rest absent.
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int i = 0; i < 18; ++i) {
        const int s = order[i];
        w.Put(s == 0 || s == 1 || s == 2 || s == 18 ? 2 : 0, 3);
    }
    auto len0 = [&] { w.PutCode(0, 2); };
    auto len1 = [&] { w.PutCode(1, 2); };
    auto len2 = [&] { w.PutCode(2, 2); };
    auto zeros = [&](int n) {  // code 18: 11 to 138 zero lengths
        w.PutCode(3, 2);
        w.Put(static_cast<uint32_t>(n - 11), 7);
    };
    len2();                  // literal 0
    zeros(138);              // 1-138
    zeros(117);              // 139-255
    len2();                  // 256
    zeros(28);               // 257-284
    len1();                  // 285
    len1();                  // distance 0
    len1();                  // distance 1
    (void)len0;
    w.PutCode(2, 2);         // literal 0: the byte every match repeats
    // Now whole zero bytes of matches, after the bits above fill their byte.
    std::vector<uint8_t>& out = w.Bytes();
    out.insert(out.end(), matchBytes, 0);
    return out;
}

TEST(HostileBomb, SmallFileInflatingToGigabytesReadsInBoundedMemory)
{
    // 2 MiB of matches: over 2 GiB of zero rows of 65,536 grey pixels.
    const std::vector<uint8_t> z = ZeroBomb(2 << 20);
    const uint32_t width = 1 << 16, height = 1 << 15;
    std::vector<uint8_t> file = Start(width, height, 8, 0);
    PutChunk(&file, "IDAT", z);
    PutChunk(&file, "IEND", {});
    ASSERT_LT(file.size(), 3u << 20);

    const int64_t live = MemTestLiveBlocks();
    {
        OpenedDoc d(file);
        ASSERT_EQ(d.docOpen, 0);
        ASSERT_EQ(d.pageOpen, 0);
        fuzzio::MemFs::Scope scope(&d.fs);
        std::vector<uint8_t> buf(1 << 20, 0x5A);
        // The first call builds the block's code tables; later ones take
        // no memory at all.
        ASSERT_EQ(ZubPngPageRead(d.page, buf.data(), static_cast<int32_t>(buf.size())),
                  static_cast<int32_t>(buf.size()));
        const uint64_t allocs = MemTestAllocCount();
        const int64_t blocks = MemTestLiveBlocks();
        const int64_t rss = ResidentBytes();
        for (int call = 0; call < 48; ++call) {
            ASSERT_EQ(ZubPngPageRead(d.page, buf.data(), static_cast<int32_t>(buf.size())),
                      static_cast<int32_t>(buf.size()))
                << "call " << call;
            ASSERT_EQ(buf[0], 0);
            ASSERT_EQ(buf[buf.size() - 1], 0);
        }
        EXPECT_EQ(MemTestAllocCount(), allocs);
        EXPECT_EQ(MemTestLiveBlocks(), blocks);
        EXPECT_LT(ResidentBytes() - rss, 16 << 20);
    }
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

// The bomb's stream itself is what it claims to be (zlib agrees on a prefix).
TEST(HostileBomb, BombStreamIsValidDeflate)
{
    const std::vector<uint8_t> z = ZeroBomb(1000);
    std::vector<uint8_t> out(300000, 0x5A);
    z_stream s{};
    ASSERT_EQ(inflateInit(&s), Z_OK);
    s.next_in = const_cast<uint8_t*>(z.data());
    s.avail_in = static_cast<uInt>(z.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&s, Z_SYNC_FLUSH);
    EXPECT_TRUE(r == Z_OK || r == Z_BUF_ERROR) << r;
    EXPECT_GT(s.total_out, 1000u * 1000u / 4);
    for (size_t i = 0; i < s.total_out; ++i)
        ASSERT_EQ(out[i], 0) << i;
    inflateEnd(&s);
}

}  // namespace
