// Netpbm images for the zubpng command: P1 to P7 in (maxval up to 65535,
// kept at 8 bits), P4, P5, P6 and P7 (PAM) out, one row at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zubtool {

enum class PnmKind { Bitmap, Graymap, Pixmap };

// A whole image in memory, in the sample order of the binary formats.
struct PnmImage {
    PnmKind kind = PnmKind::Graymap;
    uint32_t width = 0;
    uint32_t height = 0;
    unsigned maxval = 1;          // of `pixels`: 1 for bitmaps, at most 255
    unsigned fileMaxval = 1;      // as the file gives it; above 255 the samples were scaled to 255
    bool alpha = false;           // a PAM image's alpha sample follows each pixel's colour
    std::vector<uint8_t> pixels;  // rows back to back, rowBytes() each
    // Bitmap: (width + 7) / 8 bytes, 1 = black, first pixel in the top bit,
    // pad bits 0.  Graymap: one byte per pixel.  Pixmap: R, G, B per pixel.
    // With alpha, each pixel has one more byte: grey, alpha or R, G, B, alpha.
    size_t rowBytes() const;
};

// Reads the first image of a netpbm stream: P1 to P6, or P7 (PAM) of
// TUPLTYPE GRAYSCALE, RGB or their _ALPHA forms, whose alpha is kept.
// The stream is read only as far as the header says the image goes; `more`
// tells whether anything but blanks follows it (only a bounded look past
// its end is taken).  Bad: `why` says what is wrong (a phrase such as "not
// a netpbm image"); ReadError: errno says why the stream failed.
enum class PnmRead { Ok, Bad, ReadError };
PnmRead ReadPnm(FILE* in, PnmImage* image, bool* more, std::string* why);

// Writes one binary netpbm image row by row.  Bitmap rows are given packed,
// 1 = black; graymap and pixmap rows one byte per sample.  `pam` writes P7
// (GRAYSCALE or RGB, with `alpha` GRAYSCALE_ALPHA or RGB_ALPHA, whose rows
// carry the alpha byte after each pixel); a bitmap is never written so.
enum class PnmForm { Classic, Pam, PamAlpha };
class PnmWriter {
public:
    PnmWriter(FILE* out, PnmKind kind, uint32_t width, uint32_t height, unsigned maxval,
              PnmForm form = PnmForm::Classic);
    bool header();
    bool row(const uint8_t* bytes);
    size_t rowBytes() const;

private:
    FILE* out_;
    PnmKind kind_;
    uint32_t width_;
    uint32_t height_;
    unsigned maxval_;
    PnmForm form_;
};

}  // namespace zubtool
