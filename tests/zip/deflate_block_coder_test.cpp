// The block coder on its own, as another engine would use it: blocks coded
// one by one with one coder and their bits joined by hand make exactly the
// engine's stream (both parses), whatever the output buffer held before; a
// coding that ran out of memory leaves the coder able to code the same bits,
// and the release frees everything.
#include <gtest/gtest.h>

#include <cstring>

#include "io/zubmem.h"
#include "zip/adler32.h"
#include "zip/deflate_block_coder.h"
#include "zip/deflate_support.h"
#include "zip/deflate.h"
#include "zubpng/zubpng.h"

namespace {

using namespace deflate_test;

// Bits appended oldest first.
struct BitString {
    Bytes bytes;
    uint32_t held = 0;
    int count = 0;

    void Append(uint32_t value, int bits)
    {
        held |= value << count;
        count += bits;
        while (count >= 8) {
            bytes.push_back(uint8_t(held));
            held >>= 8;
            count -= 8;
        }
    }
};

// Codes `in` block by block and wraps the joined bits as zlib does.
Bytes StreamOfBlocks(DeflateBlockCoder* coder, const Bytes& in, int32_t parse, uint8_t fill)
{
    Bytes data = in;
    data.push_back(0);  // the readable byte after the last block
    std::vector<uint8_t> coded(kDeflateCodedBytes);
    BitString s;
    s.Append(0x78, 8);
    s.Append(0x9C, 8);
    for (size_t start = 0; start < in.size(); start += kDeflateBlockSize) {
        const int32_t size = int32_t(std::min<size_t>(kDeflateBlockSize, in.size() - start));
        std::memset(coded.data(), fill, coded.size());
        DeflateCodedBlock bits{};
        EXPECT_EQ(0, DeflateCodeBlock(coder, data.data() + start, size, start + size == in.size(), parse,
                                      coded.data(), &bits));
        EXPECT_LT(uint32_t(bits.bytes), kDeflateCodedBytes);
        EXPECT_LE(bits.tailCount, 7);
        EXPECT_EQ(bits.tailBits >> bits.tailCount, 0u);
        for (int32_t i = 0; i < bits.bytes; ++i)
            s.Append(coded[size_t(i)], 8);
        s.Append(bits.tailBits, bits.tailCount);
    }
    if (s.count)
        s.Append(0, 8 - s.count);
    const uint32_t adler = ZipAdler32(1, in.data(), uint32_t(in.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        s.Append(adler >> shift & 0xFF, 8);
    return s.bytes;
}

TEST(DeflateBlockCoder, BlocksJoinedByHandAreTheEnginesStream)
{
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"one byte", {0x42}},
        {"text over three blocks", TextBytes(3 * 32768 + 5, 3)},
        {"image rows", ImageRows(700, 90, 4)},
        {"random", RandomBytes(40000, 5)},
        {"runs", Runs(70000, 6)},
    };
    for (int32_t parse : {kDeflateParseGreedy, kDeflateParseFiltered}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (parse == kDeflateParseGreedy ? ", greedy" : ", filtered"));
            const Bytes want = Compress(c.input, 1 << 20, {}, 0, parse).stream;
            const int64_t live = MemTestLiveBlocks();
            DeflateBlockCoder coder{};
            for (uint8_t fill : {0x00, 0xA5}) {
                EXPECT_TRUE(StreamOfBlocks(&coder, c.input, parse, fill) == want) << int(fill);
            }
            Bytes back;
            EXPECT_EQ(ZlibInflate(want, c.input.size(), &back), 0);
            EXPECT_TRUE(back == c.input);
            DeflateBlockCoderRelease(&coder);
            EXPECT_EQ(MemTestLiveBlocks(), live);
        }
    }
}

TEST(DeflateBlockCoder, AFailedBlockCodesTheSameBitsNextTime)
{
    const Bytes in = TextBytes(32768, 8);
    const Bytes want = Compress(in, 1 << 20).stream;
    Bytes data = in;
    data.push_back(0);
    const int64_t live = MemTestLiveBlocks();
    // Symbols, finder, tables and what building the codes takes.
    DeflateBlockCoder probe{};
    std::vector<uint8_t> coded(kDeflateCodedBytes);
    DeflateCodedBlock bits{};
    const uint64_t before = MemTestAllocCount();
    ASSERT_EQ(0, DeflateCodeBlock(&probe, data.data(), 32768, true, kDeflateParseGreedy, coded.data(), &bits));
    const uint64_t allocations = MemTestAllocCount() - before;
    DeflateBlockCoderRelease(&probe);
    ASSERT_GT(allocations, 3u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        DeflateBlockCoder coder{};
        MemTestFailAt(n);
        EXPECT_EQ(ZUB_ERR_NO_MEMORY,
                  DeflateCodeBlock(&coder, data.data(), 32768, true, kDeflateParseGreedy, coded.data(), &bits));
        MemTestFailAt(0);
        EXPECT_TRUE(StreamOfBlocks(&coder, in, kDeflateParseGreedy, 0x5A) == want);
        DeflateBlockCoderRelease(&coder);
        EXPECT_EQ(MemTestLiveBlocks(), live);
        // A failure left in the coder is freed by the release too.
        MemTestFailAt(n);
        DeflateCodeBlock(&coder, data.data(), 32768, true, kDeflateParseGreedy, coded.data(), &bits);
        MemTestFailAt(0);
        DeflateBlockCoderRelease(&coder);
        EXPECT_EQ(MemTestLiveBlocks(), live);
    }
}

}  // namespace
