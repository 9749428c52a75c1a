// Builds the benchmark corpus with libpng and zlib (not a benchmark itself).
//
//   corpus_tool prep OUT.png IN.png      copy IN unchanged when the driver reads
//                                        it, else rewrite it as 8-bit (or 1/4-bit)
//                                        non-interlaced, libpng filters, level 6
//   corpus_tool streams DIR IN.png...    DIR/idat/NAME.zlib: the IDAT data as
//                                        stored; DIR/z6/NAME.zlib: the inflated
//                                        filtered rows recompressed by zlib level 6
//   corpus_tool mosaic OUT.png W H IN.png...     RGB photos tiled into one image
//   corpus_tool bilevel OUT.png W H IN.png...    grey pictures tiled, thresholded
//                                                to 1 bit (a scanned page)
//   corpus_tool grey4 OUT.png IN.png     4-bit greyscale from a picture
//   corpus_tool palette OUT.png IN.png   8-bit palette (6x7x6 colour cube)
//   corpus_tool rows OUT.raw IN.png      the rows as the driver delivers them
//   corpus_tool info IN.png              width height depth colour-type interlace
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A picture in memory, its rows stored top to bottom without gaps. depth and rowBytes describe px,
// while after ReadPng interlace and colorType still describe the source file. The palette matters
// for palette images alone.
struct Image {
    uint32_t w = 0, h = 0;
    int depth = 8, colorType = 0, interlace = 0;
    std::vector<png_color> palette;
    Bytes px;  // rows packed, rowBytes each
    size_t rowBytes = 0;
};

// Replaces the contents of out with the whole file, read in 64 KiB pieces. An empty file gives an
// empty vector and true.
bool ReadFile(const std::string& path, Bytes* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

bool WriteFile(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose stands first so that the file is closed even after a short write, and so that an
    // error in flushing the last buffered bytes counts as a failure.
    return std::fclose(f) == 0 && ok;
}

std::string BaseName(const std::string& path)
{
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    // Just the last extension is cut: a/photo.v2.png becomes photo.v2.
    std::string b = path.substr(path.find_last_of('/') + 1);
    const size_t dot = b.rfind('.');
    return dot == std::string::npos ? b : b.substr(0, dot);
}

// Tells Prep whether a file can be copied as it is. Interlaced files and depths 2 and 16 are
// turned down, and colour types other than grey and palette must have 8 bits.
bool DriverReads(int depth, int colorType, int interlace)
{
    if (interlace)
        return false;
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_PALETTE)
        return depth == 1 || depth == 4 || depth == 8;
    return depth == 8;
}

// Reads with libpng.  convert: 16 -> 8 bits, 2 -> 8 bits, interlace undone.
// stripAlpha: the driver's delivered rows.  The rows keep the file's layout
// otherwise (palette indices, packed 1/4-bit samples).
bool ReadPng(const std::string& path, Image* img, bool convert, bool stripAlpha)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Errors in any libpng call below jump back here, where both the libpng structures and the
    // file are released.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    img->w = png_get_image_width(png, info);
    img->h = png_get_image_height(png, info);
    // These are the file's own values; they choose the transforms below.
    img->depth = png_get_bit_depth(png, info);
    img->colorType = png_get_color_type(png, info);
    img->interlace = png_get_interlace_type(png, info);
    if (convert) {
        // Keeps the high byte of each sample: 0xABCD becomes 0xAB.
        if (img->depth == 16)
            png_set_strip_16(png);
        // Grey samples are scaled to the full range, so the 2-bit value 2 becomes 170.
        if (img->depth == 2 && img->colorType == PNG_COLOR_TYPE_GRAY)
            png_set_expand_gray_1_2_4_to_8(png);
        // Palette indices are spread to one byte each but not scaled, since index 3 must still
        // point at entry 3.
        if (img->depth == 2 && img->colorType == PNG_COLOR_TYPE_PALETTE)
            png_set_packing(png);
        // Has to be requested before png_read_update_info, so that png_read_image can merge the
        // passes into complete rows.
        if (img->interlace)
            png_set_interlace_handling(png);
    }
    if (stripAlpha && (img->colorType & PNG_COLOR_MASK_ALPHA))
        png_set_strip_alpha(png);
    // Must follow all transforms, because the depth and row size asked for next are those of the
    // transformed rows. colorType is not read again: with alpha stripped, an RGBA file still
    // reports 6 although its rows hold 3 bytes per pixel.
    png_read_update_info(png, info);
    img->depth = png_get_bit_depth(png, info);
    img->rowBytes = png_get_rowbytes(png, info);
    png_colorp pal = nullptr;
    int n = 0;
    // pal points into libpng's own structures, so the entries are copied before those are
    // destroyed.
    if (png_get_PLTE(png, info, &pal, &n))
        img->palette.assign(pal, pal + n);
    img->px.assign(img->rowBytes * img->h, 0);
    // The pointers lead into px, which therefore must not be resized until the image is read.
    std::vector<png_bytep> rows(img->h);
    for (uint32_t y = 0; y < img->h; ++y)
        rows[y] = img->px.data() + y * img->rowBytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// Writes img as a non-interlaced PNG. The rows must already be packed as depth and colorType
// demand, and a palette image must bring its palette. On a libpng error a partly written file
// stays behind.
bool WritePng(const std::string& path, const Image& img)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, img.w, img.h, img.depth, img.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (img.colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, img.palette.data(), int(img.palette.size()));
    // Just the level is set; the choice of row filters is left to libpng.
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    for (uint32_t y = 0; y < img.h; ++y)
        png_write_row(png, img.px.data() + y * img.rowBytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// Whole image as 8-bit grey or RGB (composited over white when it has alpha).
bool ReadAs(const std::string& path, uint32_t format, Image* img)
{
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    // The simplified API wants the version set and the rest zeroed before the first call.
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&pi, path.c_str()))
        return false;
    // Set between the two libpng calls: the first fills in the size and the file's own format, and
    // this overrides the format so that the second converts. The stride and size macros below
    // depend on it too.
    pi.format = format;
    img->w = pi.width;
    img->h = pi.height;
    img->depth = 8;
    img->colorType = format == PNG_FORMAT_RGB ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    img->rowBytes = PNG_IMAGE_ROW_STRIDE(pi);
    img->px.assign(PNG_IMAGE_SIZE(pi), 0);
    // The background that transparent pixels are blended with. The row stride of 0 in the next
    // call means rows without padding, which matches rowBytes.
    png_color white{255, 255, 255};
    return png_image_finish_read(&pi, &white, img->px.data(), 0, nullptr) != 0;
}

int Prep(const std::string& out, const std::string& in)
{
    Image img;
    // Decodes the whole picture, not just the header, so a file libpng cannot read is refused even
    // where a plain copy would do.
    if (!ReadPng(in, &img, false, false))
        return 1;
    if (DriverReads(img.depth, img.colorType, img.interlace)) {
        // The copy is byte for byte, which keeps the file's own filters and compression.
        Bytes b;
        if (!ReadFile(in, &b) || !WriteFile(out, b))
            return 1;
        std::printf("copied     %s\n", out.c_str());
        return 0;
    }
    // Kept for the message, since img is about to be replaced by the converted picture.
    const int depth = img.depth;
    const int interlace = img.interlace;
    img = Image();
    // Alpha is kept here; the conversion changes depth and interlacing, not the colour type.
    if (!ReadPng(in, &img, true, false) || !WritePng(out, img))
        return 1;
    std::printf("converted  %s (depth %d%s -> depth %d, non-interlaced)\n", out.c_str(), depth,
                interlace ? ", interlaced" : "", img.depth);
    return 0;
}

// Each byte is widened before the shift, so a top byte of 0x80 or more does not run into the sign
// bit of int. The bytes 0 0 1 0 give 256.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Stops at the first failing file and leaves the output of earlier ones in place. The folders idat
// and z6 must exist already, as WriteFile does not create them, and inputs with the same base name
// overwrite each other's output.
int Streams(const std::string& dir, const std::vector<std::string>& ins)
{
    for (const std::string& in : ins) {
        Bytes file;
        if (!ReadFile(in, &file) || file.size() < 8)
            return 1;
        Bytes idat;
        // The bound keeps a full chunk frame of 12 bytes readable, and the length check stops at a
        // chunk that runs past the end of the file.
        for (size_t at = 8; at + 12 <= file.size();) {
            const uint32_t len = Be32(&file[at]);
            if (len > file.size() - at - 12)
                break;
            if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
                idat.insert(idat.end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + len));
            at += 12 + size_t(len);
        }
        // The filtered rows.
        Bytes raw;
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        if (inflateInit(&zs) != Z_OK)
            return 1;
        zs.next_in = idat.data();
        zs.avail_in = uInt(idat.size());
        uint8_t buf[65536];
        int rc;
        // All input is supplied up front, so a truncated stream makes inflate return Z_BUF_ERROR
        // for lack of progress, which ends the loop instead of repeating it.
        do {
            zs.next_out = buf;
            zs.avail_out = sizeof buf;
            rc = inflate(&zs, Z_NO_FLUSH);
            raw.insert(raw.end(), buf, buf + (sizeof buf - zs.avail_out));
        } while (rc == Z_OK);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) {
            std::fprintf(stderr, "%s: IDAT data does not inflate\n", in.c_str());
            return 1;
        }
        // compressBound is the worst case for this input size, so the output always fits. n goes
        // in as the room and comes back as the length used, to which the vector is then cut.
        Bytes z6(compressBound(uLong(raw.size())));
        uLongf n = uLongf(z6.size());
        if (compress2(z6.data(), &n, raw.data(), uLong(raw.size()), 6) != Z_OK)
            return 1;
        z6.resize(n);
        const std::string name = BaseName(in);
        if (!WriteFile(dir + "/idat/" + name + ".zlib", idat) || !WriteFile(dir + "/z6/" + name + ".zlib", z6))
            return 1;
    }
    return 0;
}

// Tiles the pictures in order, row of tiles after row of tiles; each row of
// tiles starts one picture further on, and every second pass mirrors the
// tiles, so no tile repeats within the compressor's reach.
Image Tile(uint32_t w, uint32_t h, const std::vector<Image>& tiles, int channels, uint8_t background)
{
    // tiles must not be empty, since its size is a divisor below, and each tile needs the given
    // number of 8-bit channels.
    Image out;
    out.w = w;
    out.h = h;
    out.depth = 8;
    out.colorType = channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    out.rowBytes = size_t(w) * channels;
    out.px.assign(out.rowBytes * h, background);
    // next picks the tile and grows by one per tile placed and once more per row; pass counts the
    // rows of tiles.
    size_t next = 0, pass = 0;
    for (uint32_t y0 = 0; y0 < h;) {
        uint32_t rowHeight = 0;
        for (uint32_t x0 = 0; x0 < w;) {
            const Image& t = tiles[next % tiles.size()];
            // With three tiles and four to a row, the first row is 0 1 2 and a mirrored 0. next is
            // then 5 and pass 1, so the second row starts with tile 2 unmirrored, followed by tile
            // 0 mirrored.
            const bool mirror = (next / tiles.size() + pass) % 2 == 1;
            ++next;
            // Tiles that reach over the right or bottom edge are clipped.
            for (uint32_t y = 0; y < t.h && y0 + y < h; ++y)
                for (uint32_t x = 0; x < t.w && x0 + x < w; ++x) {
                    // In a tile 4 pixels wide, x = 0 reads column 3. Pixels are copied whole, so
                    // mirroring does not swap the colour channels.
                    const uint32_t sx = mirror ? t.w - 1 - x : x;
                    std::memcpy(&out.px[(y0 + y) * out.rowBytes + size_t(x0 + x) * channels],
                                &t.px[y * t.rowBytes + size_t(sx) * channels], size_t(channels));
                }
            x0 += t.w;
            // The tallest tile sets the height of the row; below shorter ones the background
            // shows.
            rowHeight = rowHeight > t.h ? rowHeight : t.h;
        }
        y0 += rowHeight;
        ++pass;
        next += 1;
    }
    return out;
}

// Loads the pictures in the order given and fails on the first unreadable one. An empty list is a
// failure too, which Tile relies on.
bool LoadAll(const std::vector<std::string>& ins, uint32_t format, std::vector<Image>* tiles)
{
    for (const std::string& in : ins) {
        Image t;
        if (!ReadAs(in, format, &t)) {
            std::fprintf(stderr, "%s: unreadable\n", in.c_str());
            return false;
        }
        tiles->push_back(std::move(t));
    }
    return !tiles->empty();
}

int Mosaic(const std::string& out, uint32_t w, uint32_t h, const std::vector<std::string>& ins)
{
    std::vector<Image> tiles;
    if (!LoadAll(ins, PNG_FORMAT_RGB, &tiles))
        return 1;
    return WritePng(out, Tile(w, h, tiles, 3, 0)) ? 0 : 1;
}

// The background is white, unlike in Mosaic, so gaps under short tiles come out as blank paper.
int Bilevel(const std::string& out, uint32_t w, uint32_t h, const std::vector<std::string>& ins)
{
    std::vector<Image> tiles;
    if (!LoadAll(ins, PNG_FORMAT_GRAY, &tiles))
        return 1;
    const Image grey = Tile(w, h, tiles, 1, 255);
    Image bw;
    bw.w = w;
    bw.h = h;
    bw.depth = 1;
    bw.colorType = PNG_COLOR_TYPE_GRAY;
    // Rows are rounded up to whole bytes: 10 pixels take 2.
    bw.rowBytes = (w + 7) / 8;
    bw.px.assign(bw.rowBytes * h, 0);
    // All bits start as 0, which is black, and are set for grey values from 128 up. The leftmost
    // pixel is the highest bit, so x = 10 sets 0x20 in byte 1.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (grey.px[y * grey.rowBytes + x] >= 128)
                bw.px[y * bw.rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    return WritePng(out, bw) ? 0 : 1;
}

int Grey4(const std::string& out, const std::string& in)
{
    Image g;
    if (!ReadAs(in, PNG_FORMAT_GRAY, &g))
        return 1;
    Image o;
    o.w = g.w;
    o.h = g.h;
    o.depth = 4;
    o.colorType = PNG_COLOR_TYPE_GRAY;
    // Two pixels share a byte, and an odd width leaves the last low half at 0: 5 pixels take 3
    // bytes.
    o.rowBytes = (size_t(g.w) + 1) / 2;
    o.px.assign(o.rowBytes * g.h, 0);
    // The top four bits of each value are kept, and even columns go to the high half. The pixels
    // 0xB7 and 0x42 are stored as 0xB4.
    for (uint32_t y = 0; y < g.h; ++y)
        for (uint32_t x = 0; x < g.w; ++x)
            o.px[y * o.rowBytes + x / 2] |= uint8_t((g.px[y * g.rowBytes + x] >> 4) << (x % 2 ? 0 : 4));
    return WritePng(out, o) ? 0 : 1;
}

int Palette(const std::string& out, const std::string& in)
{
    Image c;
    if (!ReadAs(in, PNG_FORMAT_RGB, &c))
        return 1;
    Image o;
    o.w = c.w;
    o.h = c.h;
    o.depth = 8;
    o.colorType = PNG_COLOR_TYPE_PALETTE;
    o.rowBytes = c.w;
    // The nesting order fixes the index of a colour as (r * 7 + g) * 6 + b, the formula used for
    // the pixels below. The 252 entries fit an 8-bit index.
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 7; ++g)
            for (int b = 0; b < 6; ++b)
                o.palette.push_back(png_color{uint8_t(r * 51), uint8_t(g * 255 / 6), uint8_t(b * 51)});
    o.px.assign(o.rowBytes * c.h, 0);
    for (uint32_t y = 0; y < c.h; ++y)
        for (uint32_t x = 0; x < c.w; ++x) {
            const uint8_t* p = &c.px[y * c.rowBytes + size_t(x) * 3];
            // Adding 127 rounds to the nearest level. The pixel 200, 200, 0 gives levels 4, 5 and
            // 0, hence index (4 * 7 + 5) * 6 + 0 = 198, whose colour is 204, 212, 0.
            const int r = (p[0] * 5 + 127) / 255, g = (p[1] * 6 + 127) / 255, b = (p[2] * 5 + 127) / 255;
            o.px[y * o.rowBytes + x] = uint8_t((r * 7 + g) * 6 + b);
        }
    return WritePng(out, o) ? 0 : 1;
}

// Alpha is stripped but nothing is converted. The output has no header, so a reader needs the size
// and row bytes that Info prints.
int Rows(const std::string& out, const std::string& in)
{
    Image img;
    if (!ReadPng(in, &img, false, true))
        return 1;
    return WriteFile(out, img.px) ? 0 : 1;
}

// Decodes the file just as Rows does, so the row size printed last is that of the rows without
// alpha.
int Info(const std::string& in)
{
    Image img;
    if (!ReadPng(in, &img, false, true))
        return 1;
    std::printf("%u %u %d %d %d %zu\n", img.w, img.h, img.depth, img.colorType, img.interlace, img.rowBytes);
    return 0;
}

// Returns 2, which sets a wrong command line apart from the 1 of a failed command.
int Usage()
{
    std::fprintf(stderr, "usage: corpus_tool prep|streams|mosaic|bilevel|grey4|palette|rows|info ...\n");
    return 2;
}

}  // namespace

// A known command with the wrong number of arguments matches none of the tests and ends in Usage,
// like an unknown one.
int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string cmd = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (cmd == "prep" && rest.size() == 2)
        return Prep(rest[0], rest[1]);
    if (cmd == "streams" && rest.size() >= 2)
        return Streams(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
    if ((cmd == "mosaic" || cmd == "bilevel") && rest.size() >= 4) {
        const uint32_t w = uint32_t(std::strtoul(rest[1].c_str(), nullptr, 10));
        const uint32_t h = uint32_t(std::strtoul(rest[2].c_str(), nullptr, 10));
        const std::vector<std::string> ins(rest.begin() + 3, rest.end());
        return cmd == "mosaic" ? Mosaic(rest[0], w, h, ins) : Bilevel(rest[0], w, h, ins);
    }
    if (cmd == "grey4" && rest.size() == 2)
        return Grey4(rest[0], rest[1]);
    if (cmd == "palette" && rest.size() == 2)
        return Palette(rest[0], rest[1]);
    if (cmd == "rows" && rest.size() == 2)
        return Rows(rest[0], rest[1]);
    if (cmd == "info" && rest.size() == 1)
        return Info(rest[0]);
    return Usage();
}
