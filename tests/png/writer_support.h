// Shared pieces of the writer tests: the formats a write page takes, pixels
// for them and the tags that describe them.
#pragma once

#include <vector>

#include "png_support.h"

namespace pngtest {

struct WriteFormat {
    const char* name;
    int32_t bits, samples, photometric;
    uint8_t colorType;         // what the file must say
    bool driverReads = true;   // the reader takes this depth back
};

inline size_t RowBytesOf(const WriteFormat& f, uint32_t width)
{
    return (size_t(f.bits) * width * f.samples + 7) / 8;
}

// Random pixels with the padding bits at the end of each row left 0.
inline Bytes MakePixels(const WriteFormat& f, uint32_t width, uint32_t height, uint32_t seed)
{
    const size_t rb = RowBytesOf(f, width);
    Bytes px = Concat(RandomRows(height, rb, seed));
    const size_t usedBits = size_t(f.bits) * width * f.samples;
    if (usedBits % 8) {
        const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - usedBits % 8));
        for (uint32_t y = 0; y < height; ++y)
            px[y * rb + rb - 1] &= mask;
    }
    return px;
}

inline std::vector<uint16_t> MakeColorMap(const WriteFormat& f)
{
    const size_t n = size_t(1) << f.bits;
    std::vector<uint16_t> map(3 * n);
    for (size_t i = 0; i < n; ++i) {
        map[i] = static_cast<uint16_t>(((i * 7) & 0xFF) << 8 | 0x3C);  // the low byte is dropped
        map[n + i] = static_cast<uint16_t>(((i * 13 + 5) & 0xFF) << 8 | 0xC3);
        map[2 * n + i] = static_cast<uint16_t>(((255 - i) & 0xFF) << 8);
    }
    return map;
}

// Size, depth, photometric and (for palettes) the colour map of a write page.
inline void SetImageTags(PngPage* page, const WriteFormat& f, uint32_t width, uint32_t height)
{
    TagSet t = ZubPngPageTags(page);
    PutLong(t, ZUB_TAG_WIDTH, int32_t(width));
    PutLong(t, ZUB_TAG_HEIGHT, int32_t(height));
    PutLong(t, ZUB_TAG_BITS_PER_SAMPLE, f.bits);
    PutLong(t, ZUB_TAG_SAMPLES_PER_PIXEL, f.samples);
    PutLong(t, ZUB_TAG_PHOTOMETRIC, f.photometric);
    if (f.photometric == 3) {
        const std::vector<uint16_t> map = MakeColorMap(f);
        ASSERT_EQ(0, TagPutValues(TagsFind(t, ZUB_TAG_COLOR_MAP), 0, DUV_SHORT, int32_t(map.size()), map.data()));
    }
}

// Hosts add the row-filter tag themselves: a write page's set does not hold it.
inline void PutFilterTag(TagSet t, int32_t value)
{
    if (!TagsFind(t, ZUB_TAG_ROW_FILTER)) {
        ASSERT_EQ(0, TagsAdd(t, TagNew(ZUB_TAG_ROW_FILTER, DUV_LONG, 0)));
    }
    ASSERT_EQ(0, TagPutValue(TagsFind(t, ZUB_TAG_ROW_FILTER), value));
}

// The filter byte of every row of a written file.
inline std::vector<uint8_t> FilterBytes(const Bytes& file, size_t rowBytes)
{
    Bytes idat;
    for (const ParsedChunk& c : ParseChunks(file))
        if (c.type == "IDAT")
            idat.insert(idat.end(), c.data.begin(), c.data.end());
    const Bytes raw = Inflate(idat.data(), idat.size());
    std::vector<uint8_t> types;
    for (size_t at = 0; at < raw.size(); at += rowBytes + 1)
        types.push_back(raw[at]);
    return types;
}

}  // namespace pngtest
