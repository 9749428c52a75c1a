// Fuzz target: deflate, then inflate.
//
// The first four bytes choose two input piece sizes and the output window
// (at least 2 bytes); the rest is the data.  The stream made with that
// schedule must be byte for byte the one made in one piece through a large
// window, must inflate with our engine (under the same schedule) to the data,
// and must be a valid zlib stream to zlib itself, Adler-32 included.
#include <cstdint>

#include <zlib.h>

#include "zip_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const fuzzio::Schedule s{{fuzzio::PieceSize(data[0]), fuzzio::PieceSize(data[1])},
                             2 + static_cast<int32_t>(fuzzio::Le(data + 2, 2) % 65535)};
    const uint8_t* in = data + 4;
    const size_t n = size - 4;
    const std::vector<uint8_t> z = fuzzio::DeflateWith(in, n, s);
    const std::vector<uint8_t> ref = fuzzio::DeflateWith(in, n, {{1 << 24, 1 << 24}, 1 << 16});
    FUZZ_CHECK(z == ref, "schedule changed the stream: %zu and %zu bytes", z.size(), ref.size());

    const fuzzio::InflateResult back = fuzzio::InflateWith(z.data(), z.size(), s, n + 1);
    FUZZ_CHECK(back.outcome == fuzzio::Outcome::End, "own stream did not inflate to its end (%d)",
               static_cast<int>(back.outcome));
    FUZZ_CHECK(back.bytes.size() == n && std::equal(back.bytes.begin(), back.bytes.end(), in),
               "inflated %zu bytes of %zu, or different ones", back.bytes.size(), n);

    std::vector<uint8_t> plain(n);
    uLongf plainLen = static_cast<uLongf>(n);
    const int zr = uncompress(plain.data(), &plainLen, z.data(), static_cast<uLong>(z.size()));
    FUZZ_CHECK(zr == Z_OK && plainLen == n && plain == std::vector<uint8_t>(in, in + n),
               "zlib: result %d, %lu bytes of %zu", zr, static_cast<unsigned long>(plainLen), n);
    return 0;
}
