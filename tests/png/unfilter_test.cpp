// Row filters reversed, the Paeth predictor and the row-size calculator.
//
// Guards against: a filter distance taken from the bit depth instead of the
// colour type, a first pixel treated as if it had a left neighbour, an
// Average sum that overflows 8 bits, Paeth ties broken in the wrong order,
// and row sizes that wrap instead of being refused.
#include "png_support.h"

namespace {

using pngtest::Bytes;

TEST(PaethPredictor, AgreesWithTheTextbookFormEverywhere)
{
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < 256; ++c)
                if (PaethPredictor(uint8_t(a), uint8_t(b), uint8_t(c)) != pngtest::RefPaeth(a, b, c))
                    FAIL() << "a=" << a << " b=" << b << " c=" << c;
}

TEST(PaethPredictor, TiesGoToLeftThenAbove)
{
    // p = a + b - c; the nearest of a, b, c to p wins, ties to a, then b.
    struct Case {
        const char* name;
        uint8_t a, b, c, want;
    };
    const Case cases[] = {
        {"all equal: left", 9, 9, 9, 9},
        {"left ties corner, above farther: left", 10, 70, 50, 10},   // pa = pc = 20, pb = 40
        {"above ties corner, left farther: above", 50, 20, 40, 20},  // pa = 20, pb = pc = 10
        {"corner strictly nearest", 10, 20, 15, 15},                  // pa = pb = 5, pc = 0
        {"above strictly nearest", 10, 20, 0, 20},                    // pa = 20, pb = 10, pc = 30
        {"left strictly nearest", 0, 2, 4, 0},                        // pa = 2, pb = 4, pc = 6
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, PaethPredictor(c.a, c.b, c.c)) << c.name;
}

TEST(Unfilter, RestoresEveryFilterAtEveryDistanceAndLength)
{
    std::mt19937 rng(1234);
    const int32_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 17, 64, 333};
    for (int32_t bpp = 1; bpp <= 4; ++bpp)
        for (uint8_t type = 0; type <= 4; ++type)
            for (int32_t len : lengths) {
                Bytes prior(len), row(len);
                for (auto& b : prior)
                    b = uint8_t(rng());
                for (auto& b : row)
                    b = uint8_t(rng());
                Bytes filtered = pngtest::FilterRow(prior, row, type, size_t(bpp));
                Unfilter(prior.data(), filtered.data(), type, len, bpp);
                ASSERT_EQ(row, filtered) << "type " << int(type) << " bpp " << bpp << " length " << len;
            }
}

TEST(Unfilter, AverageSumsWithoutOverflow)
{
    // a = 200 (left), b = 200 (above): the prediction is 200, not (400 mod 256) / 2 = 72.
    Bytes prior = {200, 200};
    Bytes row = {0, 0};  // first byte: + 200/2 = 100; second: + (100 + 200)/2 = 150
    Unfilter(prior.data(), row.data(), 3, 2, 1);
    EXPECT_EQ((Bytes{100, 150}), row);
    Bytes prior2 = {255, 255};
    Bytes row2 = {255, 0};
    Unfilter(prior2.data(), row2.data(), 3, 2, 1);
    // 255 + 127 = 382 mod 256 = 126; then 0 + (126 + 255) / 2 = 190.
    EXPECT_EQ((Bytes{126, 190}), row2);
}

TEST(Unfilter, FirstPixelHasNoLeftNeighbour)
{
    // Sub with distance 3 leaves the first three bytes alone.
    Bytes prior(6, 0);
    Bytes row = {1, 2, 3, 10, 20, 30};
    Unfilter(prior.data(), row.data(), 1, 6, 3);
    EXPECT_EQ((Bytes{1, 2, 3, 11, 22, 33}), row);
    // A row shorter than the distance: Paeth takes only the byte above.
    Bytes prior2 = {5, 6};
    Bytes row2 = {1, 1};
    Unfilter(prior2.data(), row2.data(), 4, 2, 4);
    EXPECT_EQ((Bytes{6, 7}), row2);
}

TEST(RowBytes, ComputesOrRefuses)
{
    struct Case {
        const char* name;
        uint32_t bits, width, samples;
        int32_t result;
        int32_t rowBytes;
    };
    const Case cases[] = {
        {"1-bit width 9", 1, 9, 1, 0, 2},
        {"1-bit width 10", 1, 10, 1, 0, 2},
        {"4-bit width 3", 4, 3, 1, 0, 2},
        {"RGB width 3", 8, 3, 3, 0, 9},
        {"RGBA width 1", 8, 1, 4, 0, 4},
        {"16-bit RGB width 5", 16, 5, 3, 0, 30},
        {"width 0", 8, 0, 3, ZUB_ERR_NOT_PNG, 0},
        {"largest row", 8, 0x7FFFFFFF, 1, 0, 0x7FFFFFFF},
        {"one byte too long", 8, 0x80000000u, 1, ZUB_ERR_NO_MEMORY, 0},
        {"product above 32 bits", 8, 0x7FFFFFFF, 4, ZUB_ERR_NO_MEMORY, 0},
        {"largest width, 1 bit", 1, 0xFFFFFFFFu, 1, 0, 0x20000000},
        {"largest width, 4 samples", 1, 0xFFFFFFFFu, 4, ZUB_ERR_NO_MEMORY, 0},
    };
    for (const Case& c : cases) {
        int32_t out = -7;
        EXPECT_EQ(c.result, RowBytes(c.bits, c.width, c.samples, &out)) << c.name;
        EXPECT_EQ(c.result == 0 ? c.rowBytes : -7, out) << c.name;
    }
}

}  // namespace
