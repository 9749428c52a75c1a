// Netpbm reading and writing.  Input comes from outside, so every size is
// checked against the bytes actually present before anything is allocated.
#include "netpbm.h"

#include <cstring>
#include <limits>

namespace zubtool {

namespace {

// Largest image edge the driver's 32-bit row arithmetic can take in every
// format we write (3 bytes per pixel).
constexpr uint32_t kMaxEdge = (std::numeric_limits<int32_t>::max() - 7) / 24;

size_t RowBytesOf(PnmKind kind, uint32_t width)
{
    switch (kind) {
    case PnmKind::Bitmap: return (size_t(width) + 7) / 8;
    case PnmKind::Graymap: return width;
    case PnmKind::Pixmap: return size_t(width) * 3;
    }
    return 0;
}

class Scanner {
public:
    explicit Scanner(const std::vector<uint8_t>& data) : data_(data) {}

    static bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    // Skips white space and comments (from '#' to the end of the line).
    void skipBlanks()
    {
        while (pos_ < data_.size()) {
            int c = data_[pos_];
            if (c == '#') {
                while (pos_ < data_.size() && data_[pos_] != '\n' && data_[pos_] != '\r')
                    ++pos_;
            } else if (IsSpace(c)) {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // A decimal number after optional blanks; false when there is none or it
    // exceeds `limit`.
    bool number(uint32_t limit, uint32_t* value)
    {
        skipBlanks();
        if (pos_ >= data_.size() || data_[pos_] < '0' || data_[pos_] > '9')
            return false;
        uint64_t v = 0;
        while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
            v = v * 10 + (data_[pos_] - '0');
            if (v > limit)
                return false;
            ++pos_;
        }
        *value = uint32_t(v);
        return true;
    }

    // A P1 pixel: a single '0' or '1', blanks around it optional.
    bool bit(uint8_t* value)
    {
        skipBlanks();
        if (pos_ >= data_.size() || (data_[pos_] != '0' && data_[pos_] != '1'))
            return false;
        *value = uint8_t(data_[pos_++] - '0');
        return true;
    }

    // The single white-space byte that ends a binary header.  A comment may
    // come first, right after the last number; the line end closing it is
    // that byte.
    bool headerEnd()
    {
        if (pos_ < data_.size() && data_[pos_] == '#')
            while (pos_ < data_.size() && data_[pos_] != '\n' && data_[pos_] != '\r')
                ++pos_;
        if (pos_ >= data_.size() || !IsSpace(data_[pos_]))
            return false;
        ++pos_;
        return true;
    }

    size_t left() const { return data_.size() - pos_; }
    const uint8_t* here() const { return data_.data() + pos_; }
    void skip(size_t n) { pos_ += n; }
    bool at(size_t offset, char c) const { return pos_ + offset < data_.size() && data_[pos_ + offset] == c; }

private:
    const std::vector<uint8_t>& data_;
    size_t pos_ = 0;
};

bool Fail(std::string* why, const char* text)
{
    *why = text;
    return false;
}

// ASCII samples: each needs at least one byte, so the count of samples is
// bounded by the bytes left before the buffer is sized.
bool ReadAsciiSamples(Scanner& s, PnmImage* image, std::string* why)
{
    size_t samples = size_t(image->width) * image->height * (image->kind == PnmKind::Pixmap ? 3 : 1);
    if (samples > s.left())
        return Fail(why, "image data ends early");
    size_t rowBytes = image->rowBytes();
    image->pixels.assign(rowBytes * image->height, 0);
    for (uint32_t y = 0; y < image->height; ++y) {
        uint8_t* row = image->pixels.data() + rowBytes * y;
        if (image->kind == PnmKind::Bitmap) {
            for (uint32_t x = 0; x < image->width; ++x) {
                uint8_t b;
                if (!s.bit(&b))
                    return Fail(why, "bad or missing P1 pixel");
                if (b)
                    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        } else {
            for (size_t i = 0; i < rowBytes; ++i) {
                uint32_t v;
                if (!s.number(image->maxval, &v))
                    return Fail(why, "bad or missing sample, or a sample above maxval");
                row[i] = uint8_t(v);
            }
        }
    }
    return true;
}

bool ReadBinarySamples(Scanner& s, PnmImage* image, std::string* why)
{
    size_t rowBytes = image->rowBytes();
    if (image->height > s.left() / (rowBytes ? rowBytes : 1))
        return Fail(why, "image data ends early");
    size_t total = rowBytes * image->height;
    image->pixels.assign(s.here(), s.here() + total);
    s.skip(total);
    if (image->kind == PnmKind::Bitmap && (image->width & 7)) {
        uint8_t pad = uint8_t(0xFF >> (image->width & 7));
        for (uint32_t y = 0; y < image->height; ++y)
            image->pixels[rowBytes * y + rowBytes - 1] &= uint8_t(~pad);
    } else if (image->kind != PnmKind::Bitmap) {
        for (uint8_t v : image->pixels)
            if (v > image->maxval)
                return Fail(why, "a sample is above maxval");
    }
    return true;
}

}  // namespace

size_t PnmImage::rowBytes() const { return RowBytesOf(kind, width); }

bool ParsePnm(const std::vector<uint8_t>& data, PnmImage* image, std::string* why)
{
    Scanner s(data);
    if (!s.at(0, 'P') || s.left() < 2 || s.here()[1] < '1' || s.here()[1] > '6')
        return Fail(why, "not a netpbm image (P1 to P6)");
    int magic = s.here()[1] - '0';
    s.skip(2);
    image->kind = (magic == 1 || magic == 4) ? PnmKind::Bitmap
                : (magic == 2 || magic == 5) ? PnmKind::Graymap
                                             : PnmKind::Pixmap;
    bool binary = magic >= 4;
    if (!s.number(std::numeric_limits<uint32_t>::max(), &image->width) ||
        !s.number(std::numeric_limits<uint32_t>::max(), &image->height))
        return Fail(why, "bad netpbm header");
    if (image->width == 0 || image->height == 0)
        return Fail(why, "image has no pixels");
    if (image->width > kMaxEdge || image->height > uint32_t(std::numeric_limits<int32_t>::max()))
        return Fail(why, "image too large");
    image->maxval = 1;
    if (image->kind != PnmKind::Bitmap) {
        uint32_t maxval;
        if (!s.number(65535, &maxval) || maxval == 0)
            return Fail(why, "bad netpbm maxval");
        if (maxval > 255)
            return Fail(why, "maxval above 255 is not supported");
        image->maxval = maxval;
    }
    if (binary) {
        if (!s.headerEnd())
            return Fail(why, "bad netpbm header");
        return ReadBinarySamples(s, image, why);
    }
    return ReadAsciiSamples(s, image, why);
}

PnmWriter::PnmWriter(FILE* out, PnmKind kind, uint32_t width, uint32_t height, unsigned maxval)
    : out_(out), kind_(kind), width_(width), height_(height), maxval_(maxval)
{
}

size_t PnmWriter::rowBytes() const { return RowBytesOf(kind_, width_); }

bool PnmWriter::header()
{
    int magic = kind_ == PnmKind::Bitmap ? 4 : kind_ == PnmKind::Graymap ? 5 : 6;
    if (kind_ == PnmKind::Bitmap)
        return std::fprintf(out_, "P%d\n%u %u\n", magic, width_, height_) > 0;
    return std::fprintf(out_, "P%d\n%u %u\n%u\n", magic, width_, height_, maxval_) > 0;
}

bool PnmWriter::row(const uint8_t* bytes)
{
    size_t n = rowBytes();
    return std::fwrite(bytes, 1, n, out_) == n;
}

}  // namespace zubtool
