// The deflate engine's small coders: length and distance codes against the
// RFC 1951 tables, the run-length coding of code lengths (its exact choices
// are part of every stream), the Adler-32 against zlib's, and the bit writer's
// order and its stop when the output window fills.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "zip/deflate_support.h"
#include "zip/adler32.h"
#include "zip/zip_constants.h"
#include "zip/deflate.h"

namespace {

TEST(DeflateCodes, LengthSymbolsFollowTheRfcTable)
{
    for (int len = 3; len <= 258; ++len) {
        uint32_t extra = 999;
        int hasExtra = -1;
        const int sym = ZipLengthCode(len, &extra, &hasExtra);
        ASSERT_GE(sym, 257);
        ASSERT_LE(sym, 285);
        const int i = sym - 257;
        EXPECT_EQ(int(kLengthBase[i]) + int(extra), len) << len;
        EXPECT_LT(extra, 1u << kLengthExtra[i]) << len;
        EXPECT_EQ(hasExtra, kLengthExtra[i] > 0) << len;
    }
}

TEST(DeflateCodes, DistanceCodesFollowTheRfcTable)
{
    for (int d = 1; d <= 32768; ++d) {
        uint32_t extra = 999;
        int hasExtra = -1;
        const int code = ZipDistanceCode(d, &extra, &hasExtra);
        ASSERT_GE(code, 0);
        ASSERT_LE(code, 29);
        EXPECT_EQ(int(kDistanceBase[code]) + int(extra), d) << d;
        EXPECT_LT(extra, 1u << kDistanceExtra[code]) << d;
        EXPECT_EQ(hasExtra, kDistanceExtra[code] > 0) << d;
    }
}

struct RunCase {
    const char* name;
    std::vector<int> lengths;
    std::vector<std::pair<int, int>> symbols;  // (symbol, extra)
};

std::vector<int> Repeat(int value, int n) { return std::vector<int>(size_t(n), value); }

std::vector<int> Join(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const RunCase kRunCases[] = {
    {"two zeros go one by one", {0, 0}, {{0, 0}, {0, 0}}},
    {"3 zeros: 17", Repeat(0, 3), {{17, 0}}},
    {"10 zeros: 17 with 7", Repeat(0, 10), {{17, 7}}},
    {"11 zeros: 18 with 0", Repeat(0, 11), {{18, 0}}},
    {"138 zeros: 18 with 127", Repeat(0, 138), {{18, 127}}},
    {"139 zeros: 18, then a lone 0", Repeat(0, 139), {{18, 127}, {0, 0}}},
    {"150 zeros: 18 with 127, then 18 with 1", Repeat(0, 150), {{18, 127}, {18, 1}}},
    {"a first length is sent as itself", Repeat(5, 4), {{5, 0}, {16, 0}}},
    {"three equal: no repeat of two", Repeat(4, 3), {{4, 0}, {4, 0}, {4, 0}}},
    {"eight equal: length, 16 with 3 (six), length", Repeat(7, 8), {{7, 0}, {16, 3}, {7, 0}}},
    {"zeros never repeat with 16", Join({{3}, Repeat(0, 2), {3}}), {{3, 0}, {0, 0}, {0, 0}, {3, 0}}},
    {"a change of value starts afresh", Join({Repeat(2, 4), Repeat(9, 4)}), {{2, 0}, {16, 0}, {9, 0}, {16, 0}}},
    {"97 zeros, 1, 158 zeros, 1 (the one-byte block)", Join({Repeat(0, 97), {1}, Repeat(0, 158), {1}}),
     {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}}},
};

TEST(DeflateCodes, CodeLengthsRunLengthCodeAsDefined)
{
    for (const RunCase& c : kRunCases) {
        SCOPED_TRACE(c.name);
        HuffMakeTable* t = nullptr;
        ASSERT_EQ(HuffMakeCreate(&t, uint16_t(c.lengths.size())), 0);
        for (size_t i = 0; i < c.lengths.size(); ++i)
            t->entries[i].length = uint8_t(c.lengths[i]);
        std::vector<std::pair<int, int>> got;
        int32_t cursor = 0;
        int symbol, extra;
        while (ZipNextLengthSymbol(t, &cursor, int(c.lengths.size()), &symbol, &extra))
            got.push_back({symbol, extra});
        EXPECT_EQ(got, c.symbols);
        EXPECT_EQ(cursor, int32_t(c.lengths.size()));

        // Stopping short of the table's end: no run goes past the count.
        cursor = 0;
        int covered = 0;
        const int count = int(c.lengths.size()) - 1;
        while (ZipNextLengthSymbol(t, &cursor, count, &symbol, nullptr))
            covered = cursor;
        EXPECT_EQ(covered, count);
        HuffMakeDestroy(&t);
    }
}

TEST(DeflateCodes, Adler32MatchesZlibInAnyPieces)
{
    const deflate_test::Bytes data = deflate_test::RandomBytes(100000, 81);
    for (size_t piece : {1u, 7u, 5552u, 5553u, 65536u, 100000u}) {
        uint32_t a = 1;
        for (size_t at = 0; at < data.size(); at += piece)
            a = ZipAdler32(a, data.data() + at, uint32_t(std::min(piece, data.size() - at)));
        EXPECT_EQ(a, uint32_t(adler32(1, data.data(), uInt(data.size())))) << "pieces of " << piece;
    }
    const deflate_test::Bytes ff(20000, 0xFF);  // the largest sums between reductions
    EXPECT_EQ(ZipAdler32(1, ff.data(), uint32_t(ff.size())), uint32_t(adler32(1, ff.data(), uInt(ff.size()))));
}

TEST(DeflateBitWriter, SendsLeastSignificantBitFirstAndStopsOnAFullWindow)
{
    DeflateEngine e{};
    uint8_t out[4] = {0, 0, 0, 0xEE};
    e.outNext = out;
    e.outRoom = 3;
    EXPECT_EQ(ZipPutBits(0b101, 3, &e), 0);       // held: 101
    EXPECT_EQ(ZipPutBits(0x7FFF, 15, &e), 0);     // 18 bits: two bytes out
    EXPECT_EQ(out[0], 0xFD);                      // 11111 101
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(e.bitCount, 2);
    EXPECT_EQ(e.outRoom, 1);
    // The next write fills the window after one byte; the rest stays held.
    EXPECT_EQ(ZipPutBits(0x1234, 15, &e), ZIP_OUTPUT_FULL);
    EXPECT_EQ(out[2], uint8_t((0x1234 << 2 | 0b11) & 0xFF));
    EXPECT_EQ(out[3], 0xEE);
    EXPECT_EQ(e.bitCount, 9);
    // A new window: flush stores the held bits, the last byte padded with zeros.
    uint8_t more[2] = {0xEE, 0xEE};
    e.outNext = more;
    e.outRoom = 2;
    EXPECT_EQ(ZipFlushBits(&e), ZIP_OUTPUT_FULL);  // two bytes fill it
    EXPECT_EQ(more[0], uint8_t(0x1234 >> 6));
    EXPECT_EQ(more[1], uint8_t(0x1234 >> 14));
    uint8_t last[1] = {0xEE};
    e.outNext = last;
    e.outRoom = 1;
    EXPECT_EQ(ZipFlushBits(&e), 0);  // nothing left to store
    EXPECT_EQ(e.bitCount, 0);
    EXPECT_EQ(last[0], 0xEE);
}

}  // namespace
