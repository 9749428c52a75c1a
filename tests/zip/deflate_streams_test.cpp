// What the deflate engine writes: the exact streams its fixed strategy gives
// for small inputs, and streams that zlib (an independent decoder) inflates
// back to the input for every kind of data and size, with the right Adler-32,
// and so does this project's inflate.
// Guards against any drift in the parse, the code construction or the bit
// order, and against streams other decoders refuse.
#include <gtest/gtest.h>
#include <zlib.h>

#include "zip/deflate_support.h"
#include "zip/deflate_trace.h"

namespace {

using namespace deflate_test;

struct ExactCase {
    const char* name;
    Bytes input;
    Bytes stream;
};

// One final dynamic block each; the trailing four bytes are the Adler-32.
const ExactCase kExact[] = {
    {"one byte 0x61", {0x61},
     {0x78, 0x9C, 0x05, 0xC0, 0x81, 0x08, 0x00, 0x00, 0x00, 0x00, 0x20, 0xD6, 0xFD, 0x25, 0x4E,
      0x00, 0x62, 0x00, 0x62}},
    {"abcabcabc: overlapping match 6 at distance 3", {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'},
     {0x78, 0x9C, 0x25, 0xC2, 0x31, 0x0D, 0x00, 0x00, 0x00, 0x83, 0x30, 0xAD,
      0x6C, 0xFE, 0x3D, 0x70, 0x90, 0x94, 0x3D, 0x02, 0x11, 0x3D, 0x03, 0x73}},
    {"ten 0x61: match 7 at distance 3", Bytes(10, 0x61),
     {0x78, 0x9C, 0x2D, 0xC2, 0x31, 0x09, 0x00, 0x00, 0x00, 0xC0, 0xA0,
      0xAC, 0xF6, 0x2F, 0xB1, 0x67, 0x20, 0x16, 0x14, 0xE1, 0x03, 0xCB}},
};

TEST(DeflateExactStreams, SmallInputsGiveTheExactBytes)
{
    struct Schedule {
        const char* name;
        size_t window;
        Feed feed;
    };
    const Schedule schedules[] = {
        {"one call", 4096, {}},
        {"2-byte windows", 2, {}},
        {"byte pieces, 2-byte windows", 2, {{1}}},
        {"byte pieces, 3-byte windows", 3, {{1}}},
    };
    for (const ExactCase& c : kExact) {
        for (const Schedule& s : schedules) {
            SCOPED_TRACE(std::string(c.name) + " / " + s.name);
            const Outcome o = Compress(c.input, s.window, s.feed);
            ASSERT_EQ(o.failure, 0);
            EXPECT_EQ(o.stream, c.stream);
        }
        Bytes back;
        EXPECT_EQ(ZlibInflate(c.stream, c.input.size(), &back), Z_OK) << c.name;
        EXPECT_EQ(back, c.input) << c.name;
    }
}

struct RoundTripCase {
    const char* name;
    Bytes input;
};

std::vector<RoundTripCase> RoundTripCases()
{
    std::vector<RoundTripCase> cases = {
        {"1 byte", {0}},
        {"2 bytes", {7, 7}},
        {"3 equal bytes", {9, 9, 9}},
        {"4 equal bytes", {9, 9, 9, 9}},
        {"text 100 KB", TextBytes(100000, 1)},
        {"random 200 KB", RandomBytes(200000, 2)},
        {"runs 300 KB", Runs(300000, 3)},
        {"zeros 1 MB", Bytes(1 << 20, 0)},
        {"image rows 640x480", ImageRows(640, 480, 4)},
        {"text 3 MB", TextBytes(3 << 20, 5)},
    };
    // Block boundaries: one block short of, at, and past 32,768 bytes, and
    // the first byte of a third block.
    for (size_t n : {32767u, 32768u, 32769u, 65536u, 65537u}) {
        cases.push_back({"random, boundary", RandomBytes(n, uint32_t(n))});
        cases.push_back({"text, boundary", TextBytes(n, uint32_t(n))});
        cases.push_back({"zeros, boundary", Bytes(n, 0)});
    }
    return cases;
}

TEST(DeflateRoundTrip, ZlibAndOurInflateGiveBackEveryInput)
{
    for (const RoundTripCase& c : RoundTripCases()) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.input.size()) + " bytes");
        const Outcome o = Compress(c.input, 8192);
        ASSERT_EQ(o.failure, 0);
        Bytes back;
        ASSERT_EQ(ZlibInflate(o.stream, c.input.size(), &back), Z_OK);
        EXPECT_TRUE(back == c.input);
        ASSERT_EQ(OwnInflate(o.stream, &back), ZIP_STREAM_END);
        EXPECT_TRUE(back == c.input);

        // The trailer is zlib's own Adler-32 of the input.
        ASSERT_GE(o.stream.size(), 6u);
        const size_t t = o.stream.size() - 4;
        const uint32_t trailer = uint32_t(o.stream[t]) << 24 | uint32_t(o.stream[t + 1]) << 16 |
                                 uint32_t(o.stream[t + 2]) << 8 | o.stream[t + 3];
        EXPECT_EQ(trailer, uint32_t(adler32(1, c.input.data(), uInt(c.input.size()))));
    }
}

TEST(DeflateRoundTrip, IncompressibleInputStaysDynamicAndGrows)
{
    const Bytes in = RandomBytes(100000, 77);
    const Outcome o = Compress(in, 8192);
    ASSERT_EQ(o.failure, 0);
    EXPECT_GT(o.stream.size(), in.size());
    std::vector<TracedBlock> blocks;
    Bytes back;
    StreamTracer tracer(o.stream);
    ASSERT_TRUE(tracer.Run(&blocks, &back)) << tracer.error();  // refuses any non-dynamic block
    EXPECT_EQ(back, in);
}

}  // namespace
