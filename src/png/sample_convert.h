// Internal header of the PNG codec: turning one unfiltered row as the file
// stores it into the row the host asked for (2-bit to 4-bit, 16-bit to
// 8-bit, transparency kept as alpha or composited, palette to RGBA).
//
// The conversions work on whole rows, after the filter is reversed and,
// for interlaced images, after the row is put together from its passes
// (deinterlace.h), so the unfilter kernels and the plain reading path never
// see them.  Every conversion writes exactly DeliveredRowBytes bytes and
// reads only the stored row's RowBytes.
#pragma once

#include <cstdint>

enum class RowConvert : uint8_t {
    kNone,            // delivered as stored
    kDropAlpha8,      // 8-bit grey+alpha or RGBA, alpha dropped
    kPack2To4,        // 2-bit grey (value x5) or palette (same index) to 4 bits
    kReduce16,        // 16-bit samples to 8, rounded; alpha dropped unless keepAlpha
    kCompositeAlpha,  // grey+alpha or RGBA (8 or 16 bits) composited onto the background
    kKeyAlpha,        // grey or RGB with a tRNS key: 8 bits plus an alpha sample
    kKeyComposite,    // grey or RGB with a tRNS key: key pixels become the background
    kPaletteRgba,     // palette with tRNS: RGBA, 8 bits
};

struct SampleConversion {
    RowConvert kind;
    uint8_t depth;         // stored bit depth: 1, 2, 4, 8 or 16
    uint8_t colorType;     // stored PNG colour type
    uint8_t keepAlpha;     // kReduce16 of colour types 4 and 6: the alpha sample stays
    uint32_t width;        // pixels per row
    uint16_t key[3];       // tRNS key at the stored depth (grey in key[0])
    uint16_t background[3];  // at 16 bits for 16-bit sources, else at 8 bits; grey in [0]
    const uint8_t* palette;      // kPaletteRgba: 3 bytes per entry, 256 entries
    const uint8_t* paletteAlpha; // kPaletteRgba: 256 entries, 255 where tRNS gives none
};

// Samples per pixel of a PNG colour type (0 for unknown types).
int32_t Channels(uint8_t colorType);

// The rounded 16-to-8-bit reduction: round(v * 255 / 65535).
inline uint8_t Reduce16(uint32_t v) { return static_cast<uint8_t>((v * 255u + 32895u) >> 16); }
// a * c + (255 - a) * bg over 255, rounded.
inline uint8_t Composite8(uint32_t a, uint32_t c, uint32_t bg)
{
    return static_cast<uint8_t>((a * c + (255u - a) * bg + 127u) / 255u);
}
// The same at 16 bits: the sum is at most 65535^2 + 32767, inside 32 bits.
inline uint16_t Composite16(uint32_t a, uint32_t c, uint32_t bg)
{
    return static_cast<uint16_t>((a * c + (65535u - a) * bg + 32767u) / 65535u);
}

// Converts one stored row (src, the stored row's bytes) into dst.
void ConvertRow(const SampleConversion& c, const uint8_t* src, uint8_t* dst);
