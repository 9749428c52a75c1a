// Code lengths of a dynamic block header read as RFC 1951 section 3.2.7
// defines them: one sequence of HLIT + 257 + HDIST + 1 values, split into
// the literal/length and distance codes afterwards.
//
// Guards against the two-sequence reading, under which a repeat or zero run
// that crosses from the literal/length lengths into the distance lengths
// fails the block, and a code 16 opening the distance lengths repeats the
// wrong length and decodes wrong distances without an error.  Encoders that
// build the header over the combined list write such runs, and zlib accepts
// them; every stream here is checked against zlib first.
#include <gtest/gtest.h>

#include "inflate_harness.h"

using namespace inflate_test;

namespace {

struct Feed {
    const char* name;
    Schedule in, out;
};
const Feed kFeeds[] = {
    {"whole", Schedule::Whole(), Schedule::Whole()},
    {"1-byte input", Schedule::Fixed(1), Schedule::Whole()},
    {"1-byte output", Schedule::Whole(), Schedule::Fixed(1)},
    {"random", Schedule::Random(1, 5, 3), Schedule::Random(1, 4, 4)},
};

// Literal/length lengths: every byte 9 bits, 256 and 257 2 bits (complete),
// then `zeros` more symbols without a code.
std::vector<uint32_t> LitLengths(size_t zeros)
{
    std::vector<uint32_t> l(256, 9);
    l.push_back(2);
    l.push_back(2);
    l.insert(l.end(), zeros, 0);
    return l;
}

// Code-length symbols for 256 lengths of 9: one 9 and 255 repeats.
std::vector<LengthOp> NinesOps()
{
    std::vector<LengthOp> ops = {{9}};
    for (int i = 0; i < 42; ++i)
        ops.push_back({16, 3});  // 6 each: 252
    ops.push_back({16, 0});      // 3 more: 255
    return ops;
}

std::vector<LengthOp> Concat(std::vector<LengthOp> a, std::initializer_list<LengthOp> b)
{
    a.insert(a.end(), b);
    return a;
}

// "abcdefgh", a match of length 3 at the given distance code (with its
// extra bits), "z", end of block.
void PutBody(BitWriter& w, const Code& lit, const Code& dist, uint32_t distCode, uint32_t extra,
             uint32_t extraBits)
{
    for (uint8_t c : {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})
        lit.Put(w, c);
    lit.Put(w, 257);
    dist.Put(w, distCode);
    w.Put(extra, extraBits);
    lit.Put(w, 'z');
    lit.Put(w, 256);
}

struct Case {
    const char* name;
    std::vector<uint32_t> lit, dist;  // the lengths the header means
    std::vector<LengthOp> ops;        // how it writes them
    uint32_t distCode, extra, extraBits;
    Bytes expect;
};

std::vector<Case> Cases()
{
    const auto abcd = [](std::initializer_list<uint8_t> m) {
        Bytes b = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
        for (uint8_t c : m)
            b.push_back(c);
        b.push_back('z');
        return b;
    };
    return {
        {"repeat crosses into the distance lengths and ends the sequence", LitLengths(0),
         {2, 2, 2, 2},
         Concat(NinesOps(), {{2}, {16, 2}}),  // 2, then five more: 257 and distances 0-3
         3, 0, 0, abcd({'e', 'f', 'g'})},  // distance 4
        {"code 16 opens the distance lengths", LitLengths(0), {2, 2, 2, 2},
         Concat(NinesOps(), {{2}, {2}, {16, 1}}),  // four copies of the last length, 2
         2, 0, 0, abcd({'f', 'g', 'h'})},  // distance 3
        {"long zero run crosses", LitLengths(28), {0, 0, 0, 0, 0, 1, 1},
         Concat(NinesOps(), {{2}, {2}, {18, 22}, {1}, {1}}),  // 28 + 5 zeros
         5, 1, 1, abcd({'a', 'b', 'c'})},  // distance 7 + 1
        {"short zero run crosses", LitLengths(1), {0, 0, 1, 1, 0, 0},
         Concat(NinesOps(), {{2}, {2}, {17, 0}, {1}, {1}, {0}, {0}}),  // 1 + 2 zeros
         3, 0, 0, abcd({'e', 'f', 'g'})},  // distance 4
        {"code 16 after a zero run repeats zero in the literal/length part", LitLengths(6),
         {2, 2, 2, 2},
         Concat(NinesOps(), {{2}, {2}, {17, 0}, {16, 0}, {2}, {16, 0}}),  // 3 zeros, 3 more
         3, 0, 0, abcd({'e', 'f', 'g'})},  // distance 4
        {"code 16 after a zero run repeats zero in the distance part", LitLengths(0),
         {1, 0, 0, 0, 0, 0, 0, 2, 2},
         Concat(NinesOps(), {{2}, {2}, {1}, {17, 0}, {16, 0}, {2}, {2}}),
         0, 0, 0, abcd({'h', 'h', 'h'})},  // distance 1
        {"run inside the distance part ends the sequence", LitLengths(0), {2, 2, 2, 2},
         Concat(NinesOps(), {{2}, {2}, {2}, {16, 0}}),  // 2 then 3 copies end the sequence
         1, 0, 0, abcd({'g', 'h', 'g'})},  // distance 2
    };
}

Bytes BuildStream(const Case& c)
{
    BitWriter w;
    PutZlibHeader(w);
    PutDynamicHeader(w, true, static_cast<uint32_t>(c.lit.size()), static_cast<uint32_t>(c.dist.size()),
                     c.ops);
    PutBody(w, Code(c.lit), Code(c.dist), c.distCode, c.extra, c.extraBits);
    return w.Take();
}

TEST(InflateCodeLengths, RunsAcrossTheTwoPartsDecodeAsZlibDoes)
{
    for (const Case& c : Cases()) {
        Bytes stream = BuildStream(c);
        Bytes data;
        // zlib checks the trailer; the body alone tells what it decodes.
        z_stream z{};
        ASSERT_EQ(inflateInit(&z), Z_OK);
        z.next_in = stream.data();
        z.avail_in = static_cast<uInt>(stream.size());
        uint8_t buf[64];
        z.next_out = buf;
        z.avail_out = sizeof buf;
        const int zr = inflate(&z, Z_NO_FLUSH);
        data.assign(buf, buf + (sizeof buf - z.avail_out));
        inflateEnd(&z);
        ASSERT_TRUE(zr == Z_OK || zr == Z_BUF_ERROR) << c.name << ": zlib refuses it";
        ASSERT_TRUE(data == c.expect) << c.name << ": the case itself is wrong";
        BitWriter t;
        PutAdler(t, data);
        const Bytes trailer = t.Take();
        stream.insert(stream.end(), trailer.begin(), trailer.end());
        Bytes check;
        ASSERT_TRUE(ZlibInflate(stream, &check)) << c.name;

        for (const Feed& f : kFeeds) {
            const RunLog fast = Inflate(stream, f.in, f.out, true);
            EXPECT_EQ(fast.last, ZIP_STREAM_END) << c.name << ", " << f.name;
            EXPECT_TRUE(fast.out == c.expect) << c.name << ", " << f.name;
            EXPECT_TRUE(fast == Inflate(stream, f.in, f.out, false)) << c.name << ", " << f.name;
        }
    }
}

TEST(InflateCodeLengths, BlockWithoutDistanceCodesDecodesWhenItHasNoMatch)
{
    BitWriter w;
    PutZlibHeader(w);
    const auto lit = LitLengths(0);
    PutDynamicHeader(w, true, 258, 1, Concat(NinesOps(), {{2}, {2}, {0}}));
    const Code l(lit);
    const Bytes data = {'n', 'o', ' ', 'm', 'a', 't', 'c', 'h'};
    for (uint8_t b : data)
        l.Put(w, b);
    l.Put(w, 256);
    PutAdler(w, data);
    const Bytes stream = w.Take();
    Bytes check;
    ASSERT_TRUE(ZlibInflate(stream, &check));
    for (const Feed& f : kFeeds) {
        const RunLog log = Inflate(stream, f.in, f.out);
        EXPECT_EQ(log.last, ZIP_STREAM_END) << f.name;
        EXPECT_TRUE(log.out == data) << f.name;
    }
}

TEST(InflateCodeLengths, RepeatAtTheStartOfABlockUsesTheLastLengthOfTheBlockBefore)
{
    // Block 1 ends its literal/length part with a 2 (symbol 256, then 257
    // repeated into the distances).  Block 2 opens with a code 16: three
    // copies of that 2 for bytes 0, 1, 2.
    const Case first = Cases()[0];
    BitWriter w;
    PutZlibHeader(w);
    PutDynamicHeader(w, false, 258, 4, first.ops);
    PutBody(w, Code(first.lit), Code(first.dist), first.distCode, 0, 0);
    std::vector<uint32_t> lit2(257, 0);
    lit2[0] = lit2[1] = lit2[2] = lit2[256] = 2;
    PutDynamicHeader(w, true, 257, 1, {{16, 0}, {18, 127}, {18, 104}, {2}, {0}});
    const Code l2(lit2);
    for (uint32_t s : {0u, 1u, 2u, 256u})
        l2.Put(w, s);
    const Bytes stream = w.Take();
    Bytes want = first.expect;
    for (uint8_t c : {0, 1, 2})
        want.push_back(c);
    for (const Feed& f : kFeeds) {
        const RunLog fast = Inflate(stream, f.in, f.out, true);
        EXPECT_EQ(fast.last, ZIP_STREAM_END) << f.name;
        EXPECT_TRUE(fast.out == want) << f.name;
        EXPECT_TRUE(fast == Inflate(stream, f.in, f.out, false)) << f.name;
    }
}

}  // namespace
