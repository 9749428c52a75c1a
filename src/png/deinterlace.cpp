// Adam7 pass geometry and even rows from the pass store; see deinterlace.h.
#include "png/deinterlace.h"

#include <cstring>

#include "png/ihdr_rules.h"
#include "png/rowgeometry.h"

// Works out the size of each Adam7 pass and its place in one packed store, then uses that layout
// to scatter stored pixels into an even image row. AssembleEvenRow relies on a geometry that
// ComputeAdam7 filled for the same image and pixelBits, since row sizes and offsets depend on
// both.
void ComputeAdam7(uint32_t width, uint32_t height, uint32_t pixelBits, Adam7Geometry* g)
{
    uint64_t offset = 0;
    for (int p = 0; p < kAdam7PassCount; ++p) {
        const Adam7Pass& a = kAdam7Passes[p];
        // Rounds up to count a partly covered last step: with x0 4 and dx 8, width 5 gives (5 - 4
        // + 7) / 8 = 1. The comparison keeps the unsigned subtraction from wrapping.
        const uint32_t w = width > a.x0 ? (width - a.x0 + a.dx - 1) / a.dx : 0;
        const uint32_t h = height > a.y0 ? (height - a.y0 + a.dy - 1) / a.dy : 0;
        g->width[p] = w && h ? w : 0;
        g->height[p] = w && h ? h : 0;
        g->rowBytes[p] = 0;
        // A pass is never wider than the image, whose row size is known to fit.
        if (g->width[p])
            g->rowBytes[p] = static_cast<int32_t>((static_cast<uint64_t>(g->width[p]) * pixelBits + 7) / 8);
        g->storeOffset[p] = offset;
        // Pass 7 gets an offset but adds no bytes, so the final offset is the size of passes 1-6.
        if (p != kAdam7OddRowPass)
            offset += static_cast<uint64_t>(g->rowBytes[p]) * g->height[p];
    }
    g->storeSize = offset;
}

void AssembleEvenRow(const Adam7Geometry& g, const uint8_t* store, uint32_t y, uint32_t pixelBits,
                     uint8_t* row, int32_t rowBytes)
{
    // Smaller pixels are ORed in below, so stale bits must go first; whole-byte pixels overwrite
    // the full row.
    if (pixelBits < 8)
        std::memset(row, 0, static_cast<size_t>(rowBytes));
    const uint32_t pixelBytes = pixelBits / 8;
    for (int p = 0; p < kAdam7OddRowPass; ++p) {
        const Adam7Pass& a = kAdam7Passes[p];
        // For y = 4, only passes 3, 4 and 6 get past this.
        if (g.width[p] == 0 || y < a.y0 || (y - a.y0) % a.dy != 0)
            continue;
        const uint8_t* src =
            store + g.storeOffset[p] + static_cast<uint64_t>((y - a.y0) / a.dy) * static_cast<uint32_t>(g.rowBytes[p]);
        const uint32_t w = g.width[p];
        if (pixelBits >= 8) {
            uint8_t* dst = row + static_cast<size_t>(a.x0) * pixelBytes;
            const size_t step = static_cast<size_t>(a.dx) * pixelBytes;
            switch (pixelBytes) {
            case 1:
                for (uint32_t i = 0; i < w; ++i, dst += step)
                    *dst = src[i];
                break;
            case 3:
                for (uint32_t i = 0; i < w; ++i, dst += step, src += 3)
                    std::memcpy(dst, src, 3);
                break;
            case 4:
                for (uint32_t i = 0; i < w; ++i, dst += step, src += 4)
                    std::memcpy(dst, src, 4);
                break;
            default:
                for (uint32_t i = 0; i < w; ++i, dst += step, src += pixelBytes)
                    std::memcpy(dst, src, pixelBytes);
                break;
            }
            continue;
        }
        const uint32_t mask = (1u << pixelBits) - 1;
        for (uint32_t i = 0; i < w; ++i) {
            const uint32_t inBit = i * pixelBits;
            // Pixels are packed from the high bit down: at 4 bits, i = 1 gives inBit 4 and shift
            // 0, the low nibble.
            const uint32_t v = (src[inBit >> 3] >> (8 - pixelBits - (inBit & 7))) & mask;
            const uint32_t outBit = (a.x0 + i * a.dx) * pixelBits;
            row[outBit >> 3] = static_cast<uint8_t>(row[outBit >> 3] | v << (8 - pixelBits - (outBit & 7)));
        }
    }
}
