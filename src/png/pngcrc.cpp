// CRC-32 of PNG chunks and the 32-bit byte swap.
//
// Decisions:
// - The table is computed by the compiler, not on first use: the values are
//   those of the classic table (entry n is n shifted right eight times, each
//   shift followed by an exclusive or with 0xEDB88320 when a 1 bit fell
//   out), but no instance ever builds it at run time, so two threads can
//   never race on it and no flag is needed.
// - Eight derived tables let the loop fold eight bytes per step (slicing by
//   8); table k gives the CRC of a byte followed by k zero bytes.  Only the
//   writer computes CRCs, over its compressed IDAT data.
// - Where the CPU has carry-less multiplication, buffers of 64 bytes or more
//   are folded 64 bytes a step instead (pngcrc_clmul.cpp); the tail of fewer
//   than 16 bytes goes through the tables.  The variant is chosen once, from
//   the features in use (cpu_features.h).
#include "png/pngcrc.h"

#include <cstdint>

#include "png/byteorder.h"

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

struct Crc32Table {
    uint32_t entry[8][256];  // entry[0] is the classic byte table
};

constexpr Crc32Table Crc32MakeTable()
{
    Crc32Table t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
        t.entry[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 8; ++k) {
            const uint32_t prev = t.entry[k - 1][n];
            t.entry[k][n] = (prev >> 8) ^ t.entry[0][prev & 0xFF];
        }
    return t;
}

constexpr Crc32Table kCrc = Crc32MakeTable();
static_assert(kCrc.entry[0][1] == 0x77073096u && kCrc.entry[0][128] == 0xEDB88320u &&
              kCrc.entry[0][255] == 0x2D02EF8Du);

inline uint32_t LoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

#if ZUBPNG_X86_VARIANTS
uint32_t Crc32UpdateClmul(uint32_t crc, const uint8_t* bytes, size_t length)
{
    if (length >= 64) {
        size_t used = 0;
        crc = Crc32FoldClmul(crc, bytes, length, &used);
        bytes += used;
        length -= used;
    }
    return Crc32UpdatePortable(crc, bytes, length);
}

constexpr Crc32Kernels kClmulCrc = {"pclmul", Crc32UpdateClmul};
#endif
constexpr Crc32Kernels kPortableCrc = {"portable", Crc32UpdatePortable};

}  // namespace

const Crc32Kernels& SelectCrc32(uint32_t features)
{
#if ZUBPNG_X86_VARIANTS
    if ((features & (kCpuPclmul | kCpuSse2)) == (kCpuPclmul | kCpuSse2))
        return kClmulCrc;
#endif
    (void)features;
    return kPortableCrc;
}

uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t length)
{
    return ActiveVariant<Crc32Kernels, SelectCrc32>().update(crc, bytes, length);
}

uint32_t Crc32UpdatePortable(uint32_t crc, const uint8_t* bytes, size_t length)
{
    const auto& t = kCrc.entry;
    while (length >= 8) {
        const uint32_t lo = LoadLe32(bytes) ^ crc;
        const uint32_t hi = LoadLe32(bytes + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length--)
        crc = t[0][(crc ^ *bytes++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t* SwapBytes32(uint32_t* word)
{
    *word = __builtin_bswap32(*word);
    return word;
}
