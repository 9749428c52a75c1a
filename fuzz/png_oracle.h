// Test and fuzz helper: libpng as the outside judge.
// DecodeWithLibpng decodes a PNG held in memory without transformations, so
// rows come back packed as the file stores them, and checks every chunk CRC
// on the way.  DecodeLikeReadOptions decodes with the transformations that
// match the reader's options (tag 2331), into 8-bit samples of grey or RGB
// with alpha where it is kept; NormalizeDelivered turns the reader's rows
// and tags into the same form.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

#include <png.h>

namespace fuzzio {

struct PngImage {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
    std::vector<uint8_t> palette;  // R, G, B per entry
    bool hasPhys = false;
    uint32_t physX = 0, physY = 0;
    int physUnit = 0;
    std::vector<uint8_t> pixels;   // rows one after another, filter bytes removed
};

namespace detail {
struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};
inline void ReadFromMemory(png_structp png, png_bytep out, png_size_t n)
{
    auto* src = static_cast<Source*>(png_get_io_ptr(png));
    if (n > src->size - src->pos)
        png_error(png, "read past the end");
    std::memcpy(out, src->data + src->pos, n);
    src->pos += n;
}
inline void Quiet(png_structp, png_const_charp) {}
// Reads every row into `pixels`, one after another, and ends the read.
// Runs under the caller's setjmp, so it owns nothing a longjmp would leak.
inline void ReadAllRows(png_structp png, png_infop info, uint32_t height, size_t maxBytes,
                        std::vector<uint8_t>* pixels, std::vector<png_bytep>* rows)
{
    const size_t rowBytes = png_get_rowbytes(png, info);
    if (rowBytes == 0 || height > maxBytes / rowBytes)
        png_error(png, "image too large for the judge");
    pixels->resize(rowBytes * height);
    rows->resize(height);
    for (uint32_t y = 0; y < height; ++y)
        (*rows)[y] = pixels->data() + y * rowBytes;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
}

}  // namespace detail

// Refuses (ok false) anything libpng refuses, and images above maxBytes.
inline PngImage DecodeWithLibpng(const uint8_t* data, size_t size, size_t maxBytes = 64 << 20)
{
    PngImage img;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, detail::Quiet);
    if (!png)
        return img;
    png_infop info = png_create_info_struct(png);
    detail::Source src{data, size, 0};
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        img.ok = false;
        return img;
    }
    png_set_read_fn(png, &src, detail::ReadFromMemory);
    // Every size a PNG can state: libpng's default stops at a million
    // pixels a side, which valid files pass; maxBytes bounds the memory.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(png, info);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    img.bitDepth = png_get_bit_depth(png, info);
    img.colorType = png_get_color_type(png, info);
    png_colorp plte = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &plte, &entries) & PNG_INFO_PLTE)
        for (int i = 0; i < entries; ++i)
            img.palette.insert(img.palette.end(), {plte[i].red, plte[i].green, plte[i].blue});
    png_uint_32 px = 0, py = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &px, &py, &unit) & PNG_INFO_pHYs) {
        img.hasPhys = true;
        img.physX = px;
        img.physY = py;
        img.physUnit = unit;
    }
    detail::ReadAllRows(png, info, img.height, maxBytes, &img.pixels, &rows);
    png_destroy_read_struct(&png, &info, nullptr);
    img.ok = true;
    return img;
}

// 8-bit samples: `colour` (1 grey, 3 RGB) per pixel, then alpha when
// `alpha`; rows one after another.
struct NormalImage {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int colour = 0;
    bool alpha = false;
    std::vector<uint8_t> pixels;
};

// Bits of tag 2331 as numbers, so this header needs none of the driver's.
constexpr uint32_t kOptKeep = 0x10, kOptComposite = 0x20, kOptTrns = 0x40, kOptFileBackground = 0x80;

// libpng with interlace handling, rounded 16-to-8 scaling, palette and
// low-depth grey expanded, tRNS to alpha when the options make it count,
// and alpha stripped, kept or composited on the same background (host
// 0x00RRGGBB, or the file's bKGD when asked and present).
inline NormalImage DecodeLikeReadOptions(const uint8_t* data, size_t size, uint32_t options,
                                         uint32_t background, size_t maxBytes = 64 << 20)
{
    NormalImage img;
    // Errors leave quietly: a fuzz target feeds it mostly broken files.
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); }, detail::Quiet);
    if (!png)
        return img;
    png_infop info = png_create_info_struct(png);
    detail::Source src{data, size, 0};
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        img.ok = false;
        return img;
    }
    png_set_read_fn(png, &src, detail::ReadFromMemory);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    const int ct = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool keep = options & kOptKeep, composite = options & kOptComposite;
    const bool channelAlpha = (ct & PNG_COLOR_MASK_ALPHA) != 0;
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) && (options & kOptTrns) && (keep || composite) &&
                      !channelAlpha;
    if (depth == 16)
        png_set_scale_16(png);
    if (ct == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (ct == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (trns)
        png_set_tRNS_to_alpha(png);
    const bool transparent = channelAlpha || trns;
    img.alpha = keep && transparent;
    png_color_16p fileBackground = nullptr;
    if (composite && transparent) {
        if ((options & kOptFileBackground) && png_get_bKGD(png, info, &fileBackground)) {
            png_set_background(png, fileBackground, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
        } else {
            png_color_16 bg{};
            bg.red = static_cast<png_uint_16>(background >> 16 & 0xFF);
            bg.green = static_cast<png_uint_16>(background >> 8 & 0xFF);
            bg.blue = static_cast<png_uint_16>(background & 0xFF);
            bg.gray = bg.red == bg.green && bg.green == bg.blue
                          ? bg.red
                          : static_cast<png_uint_16>((299 * bg.red + 587 * bg.green + 114 * bg.blue + 500) / 1000);
            png_set_background(png, &bg, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
        }
    } else if (!img.alpha) {
        png_set_strip_alpha(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    img.colour = channels - (img.alpha ? 1 : 0);
    detail::ReadAllRows(png, info, img.height, maxBytes, &img.pixels, &rows);
    png_destroy_read_struct(&png, &info, nullptr);
    img.ok = true;
    return img;
}

// The reader's delivered bytes described by its tags (262 photometric, 258
// bits, 277 samples, 320 colour map as 16-bit values, 338 = 2 alpha) in the
// same form.  ok false when the bytes do not fill whole rows of the tags.
inline NormalImage NormalizeDelivered(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t height,
                                      int photometric, int bits, int samples, bool alpha,
                                      const std::vector<uint16_t>& colorMap)
{
    NormalImage img;
    img.width = width;
    img.height = height;
    img.alpha = alpha;
    img.colour = photometric >= 2 ? 3 : 1;
    const size_t rowBytes = (static_cast<size_t>(bits) * samples * width + 7) / 8;
    if (bits < 1 || bits > 8 || samples < 1 || bytes.size() != rowBytes * height)
        return img;
    const size_t entries = colorMap.size() / 3;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes.data() + y * rowBytes;
        for (uint32_t x = 0; x < width; ++x) {
            for (int s = 0; s < samples; ++s) {
                const size_t bit = (static_cast<size_t>(x) * samples + s) * bits;
                const unsigned v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (photometric == 3) {
                    if (v >= entries)
                        return img;
                    for (int k = 0; k < 3; ++k)
                        img.pixels.push_back(static_cast<uint8_t>(colorMap[k * entries + v] >> 8));
                    continue;
                }
                const unsigned v8 = v * (255u / ((1u << bits) - 1));
                const bool isAlpha = alpha && s == samples - 1;
                img.pixels.push_back(static_cast<uint8_t>(photometric == 0 && !isAlpha ? 255 - v8 : v8));
            }
        }
    }
    img.ok = true;
    return img;
}

}  // namespace fuzzio
