// CRC-32 of chunks and the 32-bit byte swap.
//
// Guards against: a wrong table entry or a slip in the eight-bytes-a-step
// loop (every length from 0 to 40 and every split point is compared with
// zlib's crc32), and callers forgetting that the running value carries no
// inversion of its own.
#include "cpu_variants.h"
#include "png/pngcrc.h"
#include "png_support.h"

namespace {

using pngtest::Bytes;

uint32_t DriverCrc(const uint8_t* p, size_t n) { return ~Crc32Update(kCrcStart, p, n); }

TEST(Crc32, KnownValues)
{
    struct Case {
        const char* name;
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"empty", "", 0x00000000u},
        {"check string", "123456789", 0xCBF43926u},
        {"IEND type", "IEND", 0xAE426082u},
        {"IDAT type", "IDAT", 0x35AF061Eu},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.text);
        EXPECT_EQ(c.crc, DriverCrc(p, std::strlen(c.text))) << c.name;
    }
}

TEST(Crc32, MatchesZlibForEveryLengthAndSplit)
{
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t len = 0; len <= data.size(); ++len) {
        const uint32_t want = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(len)));
        EXPECT_EQ(want, DriverCrc(data.data(), len)) << "length " << len;
        for (size_t cut = 0; cut <= len; ++cut) {
            const uint32_t run = Crc32Update(Crc32Update(kCrcStart, data.data(), cut),
                                             data.data() + cut, len - cut);
            ASSERT_EQ(want, ~run) << "length " << len << " split at " << cut;
        }
    }
}

TEST(Crc32, MatchesZlibOnLargeUnalignedBuffer)
{
    Bytes data(100003);
    std::mt19937 rng(7);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    for (size_t offset : {size_t{0}, size_t{1}, size_t{3}, size_t{5}}) {
        const size_t n = data.size() - offset;
        EXPECT_EQ(static_cast<uint32_t>(crc32(0, data.data() + offset, static_cast<uInt>(n))),
                  DriverCrc(data.data() + offset, n))
            << "offset " << offset;
    }
}

// Every variant this machine has (folding where the CPU has carry-less
// multiplication, the tables everywhere) and the entry point must agree with
// zlib on every length around the 64- and 16-byte steps, at every
// alignment, and when a buffer is fed in two parts.
TEST(Crc32, EveryVariantMatchesZlib)
{
    Bytes data(1200);
    std::mt19937 rng(11);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    std::vector<Crc32Kernels> versions = {{"entry point", Crc32Update}};
    for (const auto& variant : cputest::EveryVariant(SelectCrc32))
        versions.push_back(*variant.second);
    ASSERT_EQ(&SelectCrc32(0), cputest::EveryVariant(SelectCrc32).back().second) << "the tables are a variant";
    for (const Crc32Kernels& v : versions) {
        SCOPED_TRACE(v.name);
        for (size_t offset = 0; offset < 16; ++offset) {
            for (size_t len = 0; len + offset <= data.size(); len += (len < 300 ? 1 : 37)) {
                const uint8_t* p = data.data() + offset;
                const uint32_t want = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(len)));
                ASSERT_EQ(want, ~v.update(kCrcStart, p, len)) << "offset " << offset << " length " << len;
                const size_t cut = len / 3;
                ASSERT_EQ(want, ~v.update(v.update(kCrcStart, p, cut), p + cut, len - cut))
                    << "offset " << offset << " length " << len << " split at " << cut;
            }
        }
    }
    // All ones and all zeros bring out a lane or a reduction step left out.
    for (uint8_t fill : {uint8_t(0), uint8_t(0xFF)}) {
        const Bytes same(4096 + 15, fill);
        EXPECT_EQ(static_cast<uint32_t>(crc32(0, same.data(), static_cast<uInt>(same.size()))),
                  DriverCrc(same.data(), same.size()));
    }
}

TEST(SwapBytes32, ReversesInPlaceAndReturnsTheWord)
{
    struct Case {
        uint32_t in, out;
    };
    const Case cases[] = {{0x12345678u, 0x78563412u}, {0u, 0u}, {0xFF000000u, 0x000000FFu},
                          {0x0000000Du, 0x0D000000u}};
    for (const Case& c : cases) {
        uint32_t w = c.in;
        EXPECT_EQ(&w, SwapBytes32(&w));
        EXPECT_EQ(c.out, w) << std::hex << c.in;
        SwapBytes32(&w);
        EXPECT_EQ(c.in, w);
    }
}

}  // namespace
