// Sample conversions between the driver's row layout (PNG sample order:
// 1, 4 or 8-bit samples packed from the top bit, RGB in that order) and the
// netpbm rows the command reads and writes.
#pragma once

#include <cstdint>
#include <vector>

#include "host.h"

namespace zubtool {

// Sample i of a packed row of `bits`-bit samples.
inline unsigned Sample(const uint8_t* row, size_t i, unsigned bits)
{
    switch (bits) {
    case 8: return row[i];
    case 4: return (row[i >> 1] >> ((i & 1) ? 0 : 4)) & 0x0F;
    case 1: return (row[i >> 3] >> (7 - (i & 7))) & 1;
    default: return 0;
    }
}

// Stores sample i of a packed row; the row must start zero-filled.
inline void PutSample(uint8_t* row, size_t i, unsigned bits, unsigned value)
{
    switch (bits) {
    case 8: row[i] = uint8_t(value); break;
    case 4: row[i >> 1] |= uint8_t((value & 0x0F) << ((i & 1) ? 0 : 4)); break;
    case 1: row[i >> 3] |= uint8_t((value & 1) << (7 - (i & 7))); break;
    default: break;
    }
}

// value in 0..from scaled to 0..to, rounded to nearest.
inline unsigned Rescale(unsigned value, unsigned from, unsigned to)
{
    return from == to ? value : (value * to + from / 2) / from;
}

inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b)
{
    return uint8_t((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Pixel x of a delivered row as 8-bit RGB: grey scaled up (and turned
// round when white is zero), palette indices looked up in tag 320 (high
// bytes; an index past the map is black), RGB samples scaled up.  An alpha
// sample is passed over (PixelAlpha reads it).
inline void PixelRgb(const PageInfo& info, const uint8_t* row, size_t x, uint8_t rgb[3])
{
    unsigned top = (1u << info.bits) - 1;
    const size_t first = x * info.samples;
    if (info.colorSamples() == 3) {
        for (int c = 0; c < 3; ++c)
            rgb[c] = uint8_t(Rescale(Sample(row, first + size_t(c), info.bits), top, 255));
        return;
    }
    unsigned v = Sample(row, first, info.bits);
    if (info.isPalette()) {
        size_t n = info.mapEntries();
        for (int c = 0; c < 3; ++c)
            rgb[c] = v < n ? uint8_t(info.colorMap[c * n + v] >> 8) : 0;
        return;
    }
    uint8_t g = uint8_t(Rescale(v, top, 255));
    if (info.photometric == 0)
        g = uint8_t(255 - g);
    rgb[0] = rgb[1] = rgb[2] = g;
}

// The alpha of pixel x, 0 transparent to 255 opaque; 255 for a page
// without alpha.
inline uint8_t PixelAlpha(const PageInfo& info, const uint8_t* row, size_t x)
{
    return info.alpha ? uint8_t(Sample(row, x * info.samples + info.samples - 1, info.bits)) : 255;
}

// Colour c over the background bg by unassociated alpha a, rounded as the
// driver composites.
inline uint8_t Composite(uint8_t c, uint8_t a, uint8_t bg)
{
    return uint8_t((unsigned(a) * c + (255u - a) * bg + 127u) / 255u);
}

}  // namespace zubtool
