// Row conversions from the stored samples to the delivered ones; see
// sample_convert.h.
//
// Decisions:
// - Sub-byte samples are read MSB first, as PNG packs them; grey of 1, 2 or
//   4 bits that becomes 8 bits is scaled by 255 / (2^depth - 1), the exact
//   intensity.
// - A tRNS key is compared at the stored depth (16 bits for 16-bit files),
//   before any reduction; a key pixel is alpha 0, every other pixel 255, so
//   compositing it gives the background or the colour exactly.
// - Each kind has its own loop: the per-pixel work stays free of branches on
//   the kind, the depth or the channel count where it matters for speed.
#include "png/sample_convert.h"

#include <cstring>

#include "png/unfilter.h"

namespace {

inline uint32_t Load16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// Sample i of a row of `depth`-bit samples (depth 1, 2, 4, 8 or 16).
inline uint32_t SampleAt(const uint8_t* row, uint32_t i, uint32_t depth)
{
    switch (depth) {
    case 16: return Load16(row + 2 * i);
    case 8: return row[i];
    default: {
        const uint32_t bit = i * depth;
        const uint32_t shift = 8 - depth - (bit & 7);
        return (row[bit >> 3] >> shift) & ((1u << depth) - 1);
    }
    }
}

// Grey of `depth` bits to 8 bits.
inline uint8_t Grey8(uint32_t v, uint32_t depth)
{
    switch (depth) {
    case 16: return Reduce16(v);
    case 8: return static_cast<uint8_t>(v);
    default: return static_cast<uint8_t>(v * (255u / ((1u << depth) - 1)));
    }
}

void Pack2To4(const SampleConversion& c, const uint8_t* src, uint8_t* dst)
{
    const uint32_t mul = c.colorType == 0 ? 5 : 1;
    const uint32_t inBytes = (c.width * 2 + 7) / 8;
    const uint32_t outBytes = (c.width * 4 + 7) / 8;
    for (uint32_t i = 0; i < inBytes; ++i) {
        const uint32_t b = src[i];
        dst[2 * i] = static_cast<uint8_t>(((b >> 6) * mul) << 4 | ((b >> 4) & 3) * mul);
        if (2 * i + 1 < outBytes)
            dst[2 * i + 1] = static_cast<uint8_t>((((b >> 2) & 3) * mul) << 4 | (b & 3) * mul);
    }
}

void Reduce16Row(const SampleConversion& c, const uint8_t* src, uint8_t* dst)
{
    const uint32_t channels = static_cast<uint32_t>(Channels(c.colorType));
    const bool drop = (c.colorType == 4 || c.colorType == 6) && !c.keepAlpha;
    if (!drop) {
        const uint32_t n = c.width * channels;
        for (uint32_t i = 0; i < n; ++i)
            dst[i] = Reduce16(Load16(src + 2 * i));
        return;
    }
    const uint32_t colour = channels - 1;
    for (uint32_t x = 0; x < c.width; ++x) {
        for (uint32_t k = 0; k < colour; ++k)
            dst[k] = Reduce16(Load16(src + 2 * k));
        src += 2 * channels;
        dst += colour;
    }
}

void CompositeAlphaRow(const SampleConversion& c, const uint8_t* src, uint8_t* dst)
{
    const uint32_t colour = c.colorType == 4 ? 1 : 3;
    if (c.depth == 8) {
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint32_t a = src[colour];
            for (uint32_t k = 0; k < colour; ++k)
                dst[k] = Composite8(a, src[k], c.background[k]);
            src += colour + 1;
            dst += colour;
        }
        return;
    }
    for (uint32_t x = 0; x < c.width; ++x) {
        const uint32_t a = Load16(src + 2 * colour);
        for (uint32_t k = 0; k < colour; ++k)
            dst[k] = Reduce16(Composite16(a, Load16(src + 2 * k), c.background[k]));
        src += 2 * (colour + 1);
        dst += colour;
    }
}

// Grey or RGB with a tRNS key; `alpha` adds the alpha sample, otherwise key
// pixels take the background (c.background holds it at 8 bits here).
void KeyRow(const SampleConversion& c, const uint8_t* src, uint8_t* dst, bool alpha)
{
    const uint32_t depth = c.depth;
    if (c.colorType == 0) {
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint32_t v = SampleAt(src, x, depth);
            const bool isKey = v == c.key[0];
            if (alpha) {
                *dst++ = Grey8(v, depth);
                *dst++ = isKey ? 0 : 255;
            } else {
                *dst++ = isKey ? static_cast<uint8_t>(c.background[0]) : Grey8(v, depth);
            }
        }
        return;
    }
    const uint32_t step = depth == 16 ? 6 : 3;
    for (uint32_t x = 0; x < c.width; ++x, src += step) {
        uint32_t v[3];
        for (uint32_t k = 0; k < 3; ++k)
            v[k] = depth == 16 ? Load16(src + 2 * k) : src[k];
        const bool isKey = v[0] == c.key[0] && v[1] == c.key[1] && v[2] == c.key[2];
        if (isKey && !alpha) {
            for (uint32_t k = 0; k < 3; ++k)
                *dst++ = static_cast<uint8_t>(c.background[k]);
            continue;
        }
        for (uint32_t k = 0; k < 3; ++k)
            *dst++ = depth == 16 ? Reduce16(v[k]) : static_cast<uint8_t>(v[k]);
        if (alpha)
            *dst++ = isKey ? 0 : 255;
    }
}

void PaletteRgbaRow(const SampleConversion& c, const uint8_t* src, uint8_t* dst)
{
    for (uint32_t x = 0; x < c.width; ++x) {
        const uint32_t i = SampleAt(src, x, c.depth);
        std::memcpy(dst, c.palette + 3 * i, 3);
        dst[3] = c.paletteAlpha[i];
        dst += 4;
    }
}

}  // namespace

int32_t Channels(uint8_t colorType)
{
    switch (colorType) {
    case 0: case 3: return 1;
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

void ConvertRow(const SampleConversion& c, const uint8_t* src, uint8_t* dst)
{
    switch (c.kind) {
    case RowConvert::kNone:
        break;  // the caller delivers the stored row itself
    case RowConvert::kDropAlpha8: {
        const RowKernels& k = ActiveRowKernels();
        (c.colorType == 6 ? k.dropAlpha4 : k.dropAlpha2)(dst, src, static_cast<int32_t>(c.width));
        break;
    }
    case RowConvert::kPack2To4: Pack2To4(c, src, dst); break;
    case RowConvert::kReduce16: Reduce16Row(c, src, dst); break;
    case RowConvert::kCompositeAlpha: CompositeAlphaRow(c, src, dst); break;
    case RowConvert::kKeyAlpha: KeyRow(c, src, dst, true); break;
    case RowConvert::kKeyComposite: KeyRow(c, src, dst, false); break;
    case RowConvert::kPaletteRgba: PaletteRgbaRow(c, src, dst); break;
    }
}
