// Test and fuzz helper: libpng as the outside judge of a file we wrote.
// Decodes a PNG held in memory without transformations, so rows come back
// packed as the file stores them, and checks every chunk CRC on the way.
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
    const size_t rowBytes = png_get_rowbytes(png, info);
    if (rowBytes == 0 || img.height > maxBytes / rowBytes)
        png_error(png, "image too large for the judge");
    img.pixels.resize(rowBytes * img.height);
    rows.resize(img.height);
    for (uint32_t y = 0; y < img.height; ++y)
        rows[y] = img.pixels.data() + y * rowBytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    img.ok = true;
    return img;
}

}  // namespace fuzzio
