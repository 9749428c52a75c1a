// Adler-32: every variant this machine has against zlib's adler32.
//
// Guards against: a vector step that weights its bytes wrongly or drops the
// 16 a0 term, a tail that misses the bytes left after the vector loop, a
// reduction placed one run too late (sums past 2^32 on all-0xFF input), an
// unaligned load assumed aligned, and a running value not continued across
// calls.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cpu_variants.h"
#include "zip/adler32.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t ZlibAdler(uint32_t start, const uint8_t* p, size_t n)
{
    return static_cast<uint32_t>(adler32(start, p, static_cast<uInt>(n)));
}

std::vector<Adler32Kernels> Versions()
{
    std::vector<Adler32Kernels> v = {{"entry point", ZipAdler32}};
    for (const auto& variant : cputest::EveryVariant(SelectAdler32))
        v.push_back(*variant.second);
    return v;
}

TEST(Adler32, EveryVariantMatchesZlibAtEveryLengthAndAlignment)
{
    Bytes data(3 * kAdlerMaxRun + 100);
    std::mt19937 rng(1950);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    for (const Adler32Kernels& v : Versions()) {
        SCOPED_TRACE(v.name);
        for (size_t offset = 0; offset < 16; ++offset)
            for (size_t len = 0; len + offset <= 600; ++len)
                ASSERT_EQ(ZlibAdler(1, data.data() + offset, len), v.update(1, data.data() + offset, uint32_t(len)))
                    << "offset " << offset << " length " << len;
        // Around one and more runs between reductions, and the whole buffer.
        const size_t run = kAdlerMaxRun;
        for (size_t len : {run - 1, run, run + 1, run + 15, 2 * run + 17, data.size() - 3})
            for (size_t offset : {size_t{0}, size_t{3}}) {
                EXPECT_EQ(ZlibAdler(1, data.data() + offset, len), v.update(1, data.data() + offset, uint32_t(len)))
                    << "offset " << offset << " length " << len;
            }
    }
}

TEST(Adler32, EveryVariantContinuesARunningValue)
{
    Bytes data(20000);
    std::mt19937 rng(8);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    const uint32_t want = ZlibAdler(1, data.data(), data.size());
    for (const Adler32Kernels& v : Versions())
        for (size_t piece : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{kAdlerMaxRun} + 1, size_t{7000}}) {
            uint32_t a = 1;
            for (size_t at = 0; at < data.size(); at += piece)
                a = v.update(a, data.data() + at, uint32_t(std::min(piece, data.size() - at)));
            EXPECT_EQ(want, a) << v.name << ", pieces of " << piece;
        }
    // A start value with both sums near the modulus.
    const uint32_t start = (kAdlerBase - 1) << 16 | (kAdlerBase - 2);
    for (const Adler32Kernels& v : Versions())
        EXPECT_EQ(ZlibAdler(start, data.data(), 4099), v.update(start, data.data(), 4099)) << v.name;
}

TEST(Adler32, EveryVariantReducesInTimeOnTheLargestBytes)
{
    for (uint8_t fill : {uint8_t(0xFF), uint8_t(0)}) {
        const Bytes same(4 * kAdlerMaxRun + 33, fill);
        for (const Adler32Kernels& v : Versions())
            EXPECT_EQ(ZlibAdler(1, same.data(), same.size()), v.update(1, same.data(), uint32_t(same.size())))
                << v.name << ", fill " << int(fill);
    }
}

}  // namespace
