// zubpng encode: netpbm to PNG through the driver.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "netpbm.h"
#include "output.h"
#include "pixels.h"
#include "report.h"
#include "source.h"
#include "write_png.h"

namespace zubtool {

namespace {

// Turns a netpbm image held in memory into a PNG description plus rows made on demand. RunEncode
// reads the image, settles what happens to its alpha, chooses the PNG layout from the image kind
// and options, attaches texts and profile, and gives WritePng a callback that builds one row per
// call. Compositing replaces the pixels, so it must come before row sizes are taken and before
// colours are gathered. The palette path goes over the pixels twice, first to number the colours
// and then to write their numbers, and both passes must get identical colours from PnmPixel.
struct Rgb {
    uint8_t r, g, b;
    // Orders by red, then green, then blue. std::map needs a strict ordering, and two colours
    // count as the same key only when all three parts are equal.
    bool operator<(const Rgb& o) const { return r != o.r ? r < o.r : g != o.g ? g < o.g : b < o.b; }
};

// Samples of one pixel of a graymap or pixmap row, alpha included.
size_t PixelSamples(const PnmImage& img)
{
    // Gives the distance between neighbouring pixels in samples: 1 for grey, 2 with alpha, 3 for
    // colour, 4 with alpha.
    return (img.kind == PnmKind::Pixmap ? 3 : 1) + (img.alpha ? 1 : 0);
}

// The colour of pixel x at 8 bits; an alpha sample is passed over.
Rgb PnmPixel(const PnmImage& img, const uint8_t* row, size_t x)
{
    // Meant for graymaps and pixmaps, which hold one byte per sample; the bitmap case addresses
    // bits by x instead.
    const size_t at = x * PixelSamples(img);
    switch (img.kind) {
    case PnmKind::Bitmap: {
        // In PBM a set bit is black, hence 1 gives 0 and 0 gives 255.
        uint8_t v = Sample(row, x, 1) ? 0 : 255;
        return {v, v, v};
    }
    case PnmKind::Graymap: {
        // Brings the sample from the image's own scale to 0..255, so with maxval 15 a 15 becomes
        // 255.
        uint8_t v = uint8_t(Rescale(row[at], img.maxval, 255));
        return {v, v, v};
    }
    case PnmKind::Pixmap:
        return {uint8_t(Rescale(row[at], img.maxval, 255)), uint8_t(Rescale(row[at + 1], img.maxval, 255)),
                uint8_t(Rescale(row[at + 2], img.maxval, 255))};
    }
    return {0, 0, 0};
}

uint8_t PnmAlpha(const PnmImage& img, const uint8_t* row, size_t x)
{
    // Alpha is the last sample of its pixel: with four samples, pixel 2 has it at 3 * 4 - 1 = 11.
    // An image without alpha counts as fully opaque.
    return img.alpha ? uint8_t(Rescale(row[(x + 1) * PixelSamples(img) - 1], img.maxval, 255)) : 255;
}

// The image with its alpha composited onto `bg` (0x00RRGGBB): a graymap
// onto the background's grey level, as the driver does.
void CompositeOnto(PnmImage* img, int32_t bg)
{
    // The narrowing casts keep the low byte of each shift: 0x336699 splits into 0x33, 0x66 and
    // 0x99.
    const uint8_t r = uint8_t(bg >> 16), g = uint8_t(bg >> 8), b = uint8_t(bg);
    // A background that is already grey keeps its exact level and does not pass through Luma.
    const uint8_t grey = r == g && g == b ? r : Luma(r, g, b);
    const size_t channels = img->kind == PnmKind::Pixmap ? 3 : 1;
    const uint8_t back[3] = {channels == 3 ? r : grey, g, b};
    std::vector<uint8_t> out;
    // The result has no alpha samples, so it takes one byte per colour channel and pixel.
    out.reserve(size_t(img->width) * img->height * channels);
    // Describes the old layout and is taken while the image still has its alpha.
    const size_t rowBytes = img->rowBytes();
    for (uint32_t y = 0; y < img->height; ++y) {
        const uint8_t* row = img->pixels.data() + rowBytes * y;
        for (size_t x = 0; x < img->width; ++x) {
            const Rgb c = PnmPixel(*img, row, x);
            const uint8_t a = PnmAlpha(*img, row, x);
            const uint8_t colour[3] = {c.r, c.g, c.b};
            for (size_t k = 0; k < channels; ++k)
                out.push_back(Composite(colour[k], a, back[k]));
        }
    }
    // These three belong together: the new pixels have no alpha and are on the 8-bit scale.
    // Leaving alpha or maxval as they were would make later code step through the rows wrongly or
    // rescale twice.
    img->pixels.swap(out);
    img->alpha = false;
    img->maxval = 255;
}

// Indexes the image's colours in order of first appearance; fails when
// there are more than `limit`.
bool BuildPalette(const PnmImage& img, size_t limit, std::map<Rgb, unsigned>* index, std::vector<Rgb>* colours)
{
    // Fills index and colours in step, so that a colour's number in the map is its position in the
    // list. Both are expected to be empty at the start, and after a false return they hold only
    // the colours found so far.
    size_t rowBytes = img.rowBytes();
    for (uint32_t y = 0; y < img.height; ++y) {
        const uint8_t* row = img.pixels.data() + rowBytes * y;
        for (size_t x = 0; x < img.width; ++x) {
            Rgb c = PnmPixel(img, row, x);
            if (index->count(c))
                continue;
            // Tested only for a colour not seen before, so an image with exactly limit colours
            // passes. With a limit of 16, the 17th distinct colour fails.
            if (colours->size() == limit)
                return false;
            (*index)[c] = unsigned(colours->size());
            // Has to follow the map entry, whose number is the list's size before this push.
            colours->push_back(c);
        }
    }
    return true;
}

// Refusals that depend on the names come first, then reading, then the choice of layout. The
// output is left to WritePng at the very end, so an input or option that does not fit is reported
// before that call.
int RunEncode(Host& host, const Options& o)
{
    const std::string& inArg = o.operands[0];
    const std::string& outArg = o.operands[1];
    if (SameFile(inArg, outArg))
        return UsageError(o, "INPUT and OUTPUT are the same file");
    Failure f;
    if (RefuseTerminal(outArg, !o.outputImplied, &f)) {
        Report(outArg, f);
        return kExitFailed;
    }
    FILE* in = inArg == "-" ? stdin : std::fopen(inArg.c_str(), "rb");
    if (!in) {
        Report(inArg, SystemFailure("cannot open", errno));
        return kExitFailed;
    }
    PnmImage img;
    std::string why;
    bool more = false;
    PnmRead read = ReadPnm(in, &img, &more, &why);
    // Saved at once, because closing the file may change errno before the failure is reported.
    int err = errno;
    if (in != stdin)
        std::fclose(in);
    // Malformed input is explained by the reader's text, other failures by the saved errno.
    if (read != PnmRead::Ok) {
        Report(inArg, read == PnmRead::Bad ? ToolFailure(why) : SystemFailure("cannot read", err));
        return kExitFailed;
    }
    // Only the first image is read; what follows it is left unread.
    if (!o.quiet && more)
        std::fprintf(stderr, "zubpng: %s: warning: data after the image is ignored\n", inArg.c_str());
    if (!o.quiet && img.fileMaxval > 255)
        std::fprintf(stderr, "zubpng: %s: warning: maxval %u scaled to 8 bits\n", inArg.c_str(), img.fileMaxval);
    // Alpha is written as PNG alpha unless a background is given, the
    // output cannot carry it (a palette, 4 bits) or --only-native asks for
    // what the command always did.
    const bool keepAlpha = img.alpha && o.background < 0 && !o.onlyNative && !o.palette && o.bits != 4;
    // A background wins over the reasons for dropping alpha, so --palette or --bits 4 with
    // --background composites first and gives no warning.
    if (img.alpha && o.background >= 0) {
        CompositeOnto(&img, o.background);
    } else if (img.alpha && !keepAlpha && !o.quiet) {
        std::fprintf(stderr, "zubpng: %s: warning: the alpha channel is dropped\n", inArg.c_str());
    }

    PageInfo info;
    info.width = img.width;
    info.height = img.height;
    // A zero first value means no resolution was asked for, and none is stored.
    if (o.dpi[0]) {
        info.hasResolution = true;
        info.xRes[0] = o.dpi[0];
        info.yRes[0] = o.dpi[1];
    }
    // Must come after CompositeOnto, which can make the rows shorter.
    size_t inRowBytes = img.rowBytes();
    std::map<Rgb, unsigned> index;
    // Tested before the image kind, so --palette applies to bitmaps and graymaps as well as
    // pixmaps.
    if (o.palette) {
        info.bits = o.bits ? o.bits : 8;
        info.photometric = 3;
        size_t entries = size_t(1) << info.bits;
        std::vector<Rgb> colours;
        // The limit is what the bit depth can address, 16 colours at 4 bits and 256 at 8.
        if (!BuildPalette(img, entries, &index, &colours)) {
            Report(inArg, ToolFailure("more than " + std::to_string(entries) + " colours, too many for \"" +
                                      (info.bits == 4 ? "4 bit Palette" : "8 bit Palette") + "\"" +
                                      (info.bits == 8 ? "; encode without --palette" : "; try --bits 8")));
            return kExitFailed;
        }
        // Sized for the full depth, however few colours there are; the unused entries stay zero.
        // Reds come first, then greens, then blues, each part entries long.
        info.colorMap.assign(3 * entries, 0);
        for (size_t i = 0; i < colours.size(); ++i) {
            // Multiplying by 257 repeats the byte in both halves of 16 bits: 0x80 becomes 0x8080
            // and 255 becomes 65535, so both ends of the scale are exact.
            info.colorMap[i] = uint16_t(colours[i].r * 257);
            info.colorMap[entries + i] = uint16_t(colours[i].g * 257);
            info.colorMap[2 * entries + i] = uint16_t(colours[i].b * 257);
        }
    } else if (img.kind == PnmKind::Bitmap) {
        if (o.bits) {
            Report(inArg, ToolFailure("--bits applies to PGM input or --palette; a PBM image is written as \"Binary\""));
            return kExitFailed;
        }
        info.bits = 1;
    } else if (img.kind == PnmKind::Graymap) {
        // Grey of maxval 15 is 4-bit data; 4 bits keep it exactly.
        info.bits = o.bits ? o.bits : img.fileMaxval == 15 && !keepAlpha ? 4 : 8;
        // Grey with alpha takes two samples per pixel, in the same order as the input row, so the
        // general copy in nextRow handles it.
        if (keepAlpha) {
            info.samples = 2;
            info.alpha = true;
        }
    } else {
        // Colour samples are written at 8 bits only; --bits 8 is accepted and changes nothing.
        if (o.bits == 4) {
            Report(inArg, ToolFailure("a PPM image is written as \"24 bit Color\"; 4 bits need --palette"));
            return kExitFailed;
        }
        info.bits = 8;
        info.samples = keepAlpha ? 4 : 3;
        info.alpha = keepAlpha;
        info.photometric = 2;
    }

    // Texts as records the writer chooses the chunk for; the profile as its bytes.
    if (!o.texts.empty()) {
        MetaTag text;
        text.number = ZUB_TAG_TEXT;
        text.type = DUV_ASCII;
        for (const std::string& kv : o.texts) {
            // Splits at the first '=', so A=b=c has key A and value b=c. CheckEncodeOptions
            // refuses texts without one; the iterator arithmetic below relies on that.
            const size_t eq = kv.find('=');
            // All texts go into one tag, one record after another: a marker byte, the key, three
            // zero bytes, the value and a closing zero. A=b thus takes 1 + 1 + 3 + 1 + 1 = 7
            // bytes.
            text.bytes.push_back(ZUB_TEXT_ANY);
            text.bytes.insert(text.bytes.end(), kv.begin(), kv.begin() + long(eq));
            text.bytes.insert(text.bytes.end(), {0, 0, 0});
            text.bytes.insert(text.bytes.end(), kv.begin() + long(eq) + 1, kv.end());
            text.bytes.push_back(0);
        }
        info.metadata.push_back(text);
    }
    if (!o.icc.empty()) {
        MetaTag icc;
        icc.number = ZUB_TAG_ICC_PROFILE;
        icc.type = DUV_ASCII;
        // Inside this block f is the profile's file and hides the Failure declared above.
        FILE* f = std::fopen(o.icc.c_str(), "rb");
        if (!f) {
            Report(o.icc, SystemFailure("cannot open", errno));
            return kExitFailed;
        }
        uint8_t buf[65536];
        size_t n = 0;
        // Reading goes on while the size is at most 1 MiB, so a file one byte too long ends up
        // over the limit and is noticed, while a huge one is not read to its end.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && icc.bytes.size() <= (1u << 20))
            icc.bytes.insert(icc.bytes.end(), buf, buf + n);
        // The error state has to be fetched before the file is closed.
        const bool bad = std::ferror(f) != 0;
        std::fclose(f);
        if (bad || icc.bytes.empty() || icc.bytes.size() > (1u << 20)) {
            Report(o.icc, ToolFailure(bad ? "cannot be read" : "is not an ICC profile of 1 MiB or less"));
            return kExitFailed;
        }
        info.metadata.push_back(icc);
    }

    // One output row, reused by the callback; a returned pointer is good until the next call.
    std::vector<uint8_t> row(info.rowBytes());
    auto nextRow = [&](uint64_t done, size_t* size, Failure*) -> const uint8_t* {
        // Rows are handed out whole, so dividing the bytes already delivered by the row size gives
        // the next row: with 300-byte rows, 600 bytes done means row 2.
        uint64_t y = done / row.size();
        *size = row.size();
        const uint8_t* in = img.pixels.data() + inRowBytes * y;
        // Leaves the pad bits of the last byte zero when samples are narrower than a byte and do
        // not fill it.
        std::fill(row.begin(), row.end(), 0);
        // The lookup finds each colour, because BuildPalette went through the same pixels with the
        // same PnmPixel.
        if (o.palette) {
            for (size_t x = 0; x < img.width; ++x)
                PutSample(row.data(), x, info.bits, index[PnmPixel(img, in, x)]);
        } else if (img.kind == PnmKind::Bitmap) {
            // PBM's 1 is black, PNG's 0 is black; pad bits stay 0.
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = uint8_t(~in[i]);
            // For width 13, 13 & 7 is 5 and the mask is 0xF8, keeping five pixels. Without it the
            // inversion would leave the pad bits set.
            if (img.width & 7)
                row.back() &= uint8_t(0xFF00 >> (img.width & 7));
        } else if (img.alpha && !keepAlpha) {
            // The colour samples of each pixel, its alpha left out.
            unsigned top = (1u << info.bits) - 1;
            // Reading and writing advance differently: an RGB pixel with alpha is 4 samples in the
            // input but 3 in the output.
            const size_t stride = PixelSamples(img), colour = info.samples;
            for (size_t x = 0; x < img.width; ++x)
                for (size_t c = 0; c < colour; ++c)
                    PutSample(row.data(), x * colour + c, info.bits,
                              Rescale(in[x * stride + c], img.maxval, top));
        } else {
            // Input and output have the same samples per pixel here, kept alpha included, so the
            // row is one run of samples. Each is scaled from maxval to the highest value of the
            // output depth, 15 at 4 bits or 255 at 8.
            unsigned top = (1u << info.bits) - 1;
            size_t samples = size_t(img.width) * info.samples;
            for (size_t i = 0; i < samples; ++i)
                PutSample(row.data(), i, info.bits, Rescale(in[i], img.maxval, top));
        }
        return row.data();
    };
    // The callback refers to locals of this function, so it is usable only during this call.
    return WritePng(host, o, inArg, outArg, info, nextRow);
}

std::string CheckEncodeOptions(const Options& o)
{
    for (const std::string& kv : o.texts) {
        const size_t eq = kv.find('=');
        // An empty key is refused as well, so =x fails, while KEY= is accepted and stores an empty
        // value.
        if (eq == std::string::npos || eq == 0)
            return "--text takes KEY=VALUE, not '" + kv + "'";
    }
    // Netpbm input brings no background colour of its own that this option could take.
    if (o.backgroundFile)
        return "--background file takes a PNG's own background; encode takes a colour";
    return "";
}

}  // namespace

// The operand limits are both 2, as there is no folder form here; that is why CheckEncodeOptions
// does not count operands.
extern const Command kEncodeCommand = {
    "encode",
    "encode INPUT OUTPUT.png",
    "netpbm to PNG",
    2,
    2,
    "zubpng encode [--dpi N|X,Y] [--bits 4|8] [--palette] [--background COLOR]\n"
    "                     [--only-native] [--text KEY=VALUE]... [--icc FILE] [-q]\n"
    "                     [--filter F | --compact] [--threads N] [INPUT [OUTPUT.png]]",
     "Reads netpbm (P1 to P6, and P7 of TUPLTYPE GRAYSCALE, RGB,\n"
     "GRAYSCALE_ALPHA or RGB_ALPHA) and writes PNG through the driver: PBM as\n"
     "\"Binary\", grey as \"8 bit Gray\" (\"4 bit Gray\" with --bits 4, and by\n"
     "itself for maxval 15), colour as \"24 bit Color\".  --palette writes\n"
     "\"8 bit Palette\" (\"4 bit Palette\" with --bits 4) when the image has at\n"
     "most 256 (16) colours and refuses otherwise.  --dpi stores the\n"
     "resolution.  A maxval above 255 (up to 65535) is scaled to 8 bits (16-bit\n"
     "samples rounded as the driver reads 16-bit PNGs), with a warning (-q:\n"
     "none).  A PAM alpha channel is written as PNG alpha (grey+alpha or\n"
     "RGBA, 8 bits); --background COLOR composites it onto COLOR instead;\n"
     "with --palette, --bits 4 or --only-native it is dropped with a warning.\n"
     "--filter none|sub|up|average|paeth|adaptive chooses the PNG row filter\n"
     "(default none: the writer's own file); --compact is --filter adaptive\n"
     "with the driver's compact engine, smaller files at some cost in speed.\n"
     "--threads N: threads the driver may compress with (default: the cores\n"
     "this process may use).\n"
     "--text KEY=VALUE stores a text (tEXt, zTXt or iTXt as the text needs;\n"
     "KEY 1 to 79 Latin-1 characters), --icc FILE an ICC profile (iCCP).\n",
    RunEncode,
    CheckEncodeOptions,
};

}  // namespace zubtool
