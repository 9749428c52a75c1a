// Every unfilter kernel set this machine has and the features in use allow
// (portable, SSE2, SSSE3, AVX2)
// against the textbook filter, and the alpha-dropping kernels against a
// plain copy.
//
// Guards against: a vector step that reads the left pixel before it is
// restored, a fourth lane of a 3-byte pixel leaking into the next pixel, a
// row piece that ends inside a pixel, a store that writes past the piece or
// over bytes not yet loaded (rows restored in place), Paeth ties broken in
// another order in the lanes, an Average that rounds up, and alpha dropped
// with a wide store past the end of the host's bytes.
#include "png/unfilter.h"

#include "cpu_features.h"

#include "png_support.h"

namespace {

using pngtest::Bytes;

std::vector<const RowKernels*> Sets()
{
    std::vector<const RowKernels*> sets;
    for (int s = 0; s < kRowKernelSets; ++s)
        if (const RowKernels* k = RowKernelsOf(static_cast<RowKernelSet>(s)))
            sets.push_back(k);
    return sets;
}

// Row data of three kinds: uniform noise; a few values near the ends of the
// byte range, so Paeth distances tie and Average sums pass 255; and small
// steps, as in photographs.
Bytes RowData(std::mt19937& rng, size_t n, int kind)
{
    static const uint8_t kEdges[] = {0, 1, 2, 127, 128, 129, 253, 254, 255};
    Bytes b(n);
    uint8_t level = uint8_t(rng());
    for (auto& x : b) {
        if (kind == 0)
            x = uint8_t(rng());
        else if (kind == 1)
            x = kEdges[rng() % sizeof kEdges];
        else
            x = level = uint8_t(level + int(rng() % 7) - 3);
    }
    return b;
}

// Random piece sizes covering n: mostly small (inside a pixel, a vector
// step or two), sometimes the whole rest.
std::vector<int32_t> Pieces(std::mt19937& rng, int32_t n, bool whole)
{
    std::vector<int32_t> sizes;
    for (int32_t left = n; left > 0;) {
        int32_t s = whole ? left : (rng() % 4 == 0 ? left : int32_t(1 + rng() % 40));
        s = std::min(s, left);
        sizes.push_back(s);
        left -= s;
    }
    return sizes;
}

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

TEST(RowKernels, EverySetRestoresEveryFilterInPieces)
{
    const std::vector<const RowKernels*> sets = Sets();
    ASSERT_GE(sets.size(), 1u);
    if (CpuFeaturesInUse() & kCpuSse2) {
        ASSERT_GE(sets.size(), 2u) << "SSE2 is part of every x86-64 CPU";
    }
    std::mt19937 rng(20261225);
    // Widths: odd ones around each vector step (and pixel pairs), and a wide row.
    const int32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 15, 17, 31, 33, 63, 65, 99, 257, 1001};
    for (const RowKernels* k : sets)
        for (int32_t bpp = 1; bpp <= 4; ++bpp)
            for (uint8_t type = 0; type <= 4; ++type)
                for (int32_t width : widths)
                    for (int kind = 0; kind < 3; ++kind)
                        for (int split = 0; split < 3; ++split) {
                            const int32_t n = width * bpp;
                            const Bytes prior = RowData(rng, size_t(n), kind);
                            const Bytes row = RowData(rng, size_t(n), kind);
                            const Bytes filtered = pngtest::FilterRow(prior, row, type, size_t(bpp));
                            const bool inPlace = split == 1;
                            // The row between guard bytes; prior and src exactly
                            // sized, so the sanitizer sees any read past them.
                            Bytes buf(kGuard + size_t(n) + kGuard, kGuardByte);
                            uint8_t* dst = buf.data() + kGuard;
                            if (inPlace)
                                std::copy(filtered.begin(), filtered.end(), dst);
                            const Bytes src = filtered;
                            int32_t from = 0;
                            for (int32_t piece : Pieces(rng, n, split == 0)) {
                                RestoreRowPiece(*k, type, bpp, dst, inPlace ? dst + from : src.data() + from,
                                                prior.data(), from, piece);
                                from += piece;
                            }
                            const std::string what = std::string(k->name) + " type " +
                                                     std::to_string(type) + " bpp " + std::to_string(bpp) +
                                                     " width " + std::to_string(width) + " data " +
                                                     std::to_string(kind) + " split " + std::to_string(split);
                            ASSERT_TRUE(std::equal(row.begin(), row.end(), dst)) << what;
                            for (size_t g = 0; g < kGuard; ++g)
                                ASSERT_TRUE(buf[g] == kGuardByte && buf[kGuard + size_t(n) + g] == kGuardByte)
                                    << what << ": wrote outside the row";
                        }
}

// The distinct Paeth kernels for one pixel size: sets share what they do
// not replace, and each kernel needs testing once.
std::vector<const RowKernels*> DistinctPaeth(int32_t bpp)
{
    std::vector<const RowKernels*> out;
    for (const RowKernels* k : Sets())
        if (std::none_of(out.begin(), out.end(),
                         [&](const RowKernels* o) { return o->paeth[bpp - 1] == k->paeth[bpp - 1]; }))
            out.push_back(k);
    return out;
}

TEST(RowKernels, EverySetPredictsPaethForEveryTriple)
{
    // Each (left, above, upper left) of bytes, twice: pixels 1, 2 and 3 of
    // a row are restored in one piece, so a kernel that takes two pixels
    // per step meets each triple as its first pixel and as its second,
    // and the third goes through the kernel's tail.  With pixel 0 = a and
    // prior = (b, c, b, a ^ 0x5A), pixel 1 is predicted from (a, c, b); its
    // filtered bytes make it restore to a, so pixel 2 is predicted from
    // (a, b, c).  Lanes take consecutive values of c.
    for (int32_t bpp = 1; bpp <= 4; ++bpp)
        for (const RowKernels* k : DistinctPaeth(bpp)) {
            uint8_t row[16], prior[16], src[12];
            for (int a = 0; a < 256; ++a)
                for (int b = 0; b < 256; ++b)
                    for (int c0 = 0; c0 < 256; c0 += bpp) {
                        for (int l = 0; l < bpp; ++l) {
                            const int c = (c0 + l) & 0xFF;
                            row[l] = uint8_t(a);
                            prior[l] = uint8_t(b);
                            prior[bpp + l] = uint8_t(c);
                            prior[2 * bpp + l] = uint8_t(b);
                            prior[3 * bpp + l] = uint8_t(a ^ 0x5A);
                            src[l] = uint8_t(a - PaethPredictor(uint8_t(a), uint8_t(c), uint8_t(b)));
                            src[bpp + l] = 0;
                            src[2 * bpp + l] = uint8_t(b + 3 * l);
                        }
                        RestoreRowPiece(*k, 4, bpp, row, src, prior, bpp, 3 * bpp);
                        for (int l = 0; l < bpp && c0 + l < 256; ++l) {
                            const int c = c0 + l;
                            const uint8_t want2 = PaethPredictor(uint8_t(a), uint8_t(b), uint8_t(c));
                            const uint8_t want3 = uint8_t(
                                src[2 * bpp + l] + PaethPredictor(want2, uint8_t(a ^ 0x5A), uint8_t(b)));
                            if (row[bpp + l] != a || row[2 * bpp + l] != want2 || row[3 * bpp + l] != want3)
                                FAIL() << k->name << " bpp " << bpp << " a=" << a << " b=" << b << " c=" << c
                                       << " gave " << int(row[bpp + l]) << ", " << int(row[2 * bpp + l])
                                       << ", " << int(row[3 * bpp + l]);
                        }
                    }
        }
}

TEST(RowKernels, EverySetDropsAlphaExactly)
{
    std::mt19937 rng(77);
    for (const RowKernels* k : Sets())
        for (int32_t bpp : {2, 4})
            for (int32_t pixels = 0; pixels <= 80; ++pixels) {
                const Bytes src = RowData(rng, size_t(pixels * bpp), 0);
                const Bytes want = pngtest::StripAlpha(src, bpp == 2 ? 4 : 6);
                Bytes buf(kGuard + want.size() + kGuard, kGuardByte);
                (bpp == 2 ? k->dropAlpha2 : k->dropAlpha4)(buf.data() + kGuard, src.data(), pixels);
                const std::string what = std::string(k->name) + " bpp " + std::to_string(bpp) +
                                         " pixels " + std::to_string(pixels);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + kGuard)) << what;
                for (size_t g = 0; g < kGuard; ++g)
                    ASSERT_TRUE(buf[g] == kGuardByte && buf[kGuard + want.size() + g] == kGuardByte)
                        << what << ": wrote outside the colour bytes";
            }
}

}  // namespace
