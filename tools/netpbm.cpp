// Netpbm reading and writing.  Input comes from outside, so every size is
// checked against the bytes actually present before anything is allocated.
#include "netpbm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zubtool {

namespace {

// Largest image edge the driver's 32-bit row arithmetic can take in every
// format we write (3 bytes per pixel).
constexpr uint32_t kMaxEdge = (std::numeric_limits<int32_t>::max() - 7) / 24;

size_t RowBytesOf(PnmKind kind, uint32_t width, bool alpha = false)
{
    switch (kind) {
    case PnmKind::Bitmap: return (size_t(width) + 7) / 8;
    case PnmKind::Graymap: return size_t(width) * (alpha ? 2 : 1);
    case PnmKind::Pixmap: return size_t(width) * (alpha ? 4 : 3);
    }
    return 0;
}

// Reads a netpbm header and its samples from bytes in memory or from a
// stream, pulling from the stream only as far as the parse asks: what is
// held follows the bytes the image needs, never the stream's length.
class Scanner {
public:
    Scanner(std::vector<uint8_t>& data, FILE* in) : data_(data), in_(in) {}

    static bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    // Whether `n` more bytes are there, reading on from the stream if need be.
    bool has(size_t n)
    {
        while (data_.size() - pos_ < n && in_ && !std::feof(in_) && !std::ferror(in_)) {
            size_t want = std::max(n - (data_.size() - pos_), kPull);
            size_t had = data_.size();
            data_.resize(had + want);
            size_t got = std::fread(data_.data() + had, 1, want, in_);
            data_.resize(had + got);
        }
        return data_.size() - pos_ >= n;
    }
    int peek(size_t offset = 0) { return has(offset + 1) ? data_[pos_ + offset] : -1; }
    bool readFailed() const { return in_ && std::ferror(in_); }

    // Skips white space and comments (from '#' to the end of the line).
    void skipBlanks()
    {
        for (int c; (c = peek()) >= 0;) {
            if (c == '#') {
                while ((c = peek()) >= 0 && c != '\n' && c != '\r')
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
        int c = peek();
        if (c < '0' || c > '9')
            return false;
        uint64_t v = 0;
        while ((c = peek()) >= '0' && c <= '9') {
            v = v * 10 + uint64_t(c - '0');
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
        int c = peek();
        if (c != '0' && c != '1')
            return false;
        *value = uint8_t(c - '0');
        ++pos_;
        return true;
    }

    // The single white-space byte that ends a binary header.  A comment may
    // come first, right after the last number; the line end closing it is
    // that byte.
    bool headerEnd()
    {
        int c;
        if (peek() == '#')
            while ((c = peek()) >= 0 && c != '\n' && c != '\r')
                ++pos_;
        if (!IsSpace(peek()))
            return false;
        ++pos_;
        return true;
    }

    // The rest of the line and its newline; false at the end of the data
    // before a newline, or for a line longer than any header line needs.
    bool line(std::string* text)
    {
        size_t n = 0;
        for (int c; (c = peek(n)) != '\n'; ++n)
            if (c < 0 || n > kLongestLine)
                return false;
        text->assign(data_.begin() + long(pos_), data_.begin() + long(pos_ + n));
        pos_ += n + 1;
        return true;
    }
    // The newline after the magic of a PAM header.
    bool lineEnd()
    {
        if (peek() == '\r')
            ++pos_;
        if (peek() != '\n')
            return false;
        ++pos_;
        return true;
    }

    // Whether anything but blanks follows, looking at no more than a
    // bounded window: an endless stream after the image is not read on.
    bool more()
    {
        has(kPull);
        size_t n = std::min(data_.size() - pos_, kPull);
        for (size_t i = 0; i < n; ++i)
            if (!IsSpace(data_[pos_ + i]))
                return true;
        return n == kPull;
    }

    const uint8_t* here() const { return data_.data() + pos_; }
    void skip(size_t n) { pos_ += n; }
    bool at(size_t offset, char c) { return peek(offset) == c; }

private:
    static constexpr size_t kPull = size_t(1) << 16;
    static constexpr size_t kLongestLine = 4096;
    std::vector<uint8_t>& data_;
    FILE* in_;
    size_t pos_ = 0;
};

bool Fail(std::string* why, const char* text)
{
    *why = text;
    return false;
}

// The 8-bit sample of a file's sample: as it is up to maxval 255, scaled
// to 255 and rounded to nearest above.  16-bit samples take the driver's
// own reduction of 16-bit PNG samples, so both give the same image.
uint8_t Narrow(uint32_t v, unsigned fileMaxval)
{
    if (fileMaxval == 65535)
        return uint8_t((v * 255 + 32895) >> 16);
    return uint8_t(fileMaxval > 255 ? (uint64_t(v) * 255 + fileMaxval / 2) / fileMaxval : v);
}

// ASCII samples: the buffer grows a row at a time as the rows come, so a
// header's claim costs nothing before the samples are there.
bool ReadAsciiSamples(Scanner& s, PnmImage* image, std::string* why)
{
    size_t rowBytes = image->rowBytes();
    for (uint32_t y = 0; y < image->height; ++y) {
        s.skipBlanks();
        if (s.peek() < 0)
            return Fail(why, "image data ends early");
        image->pixels.resize(rowBytes * (size_t(y) + 1), 0);
        uint8_t* row = image->pixels.data() + rowBytes * y;
        if (image->kind == PnmKind::Bitmap) {
            for (uint32_t x = 0; x < image->width; ++x) {
                uint8_t b;
                if (!s.bit(&b))
                    return Fail(why, s.peek() < 0 ? "image data ends early" : "bad or missing P1 pixel");
                if (b)
                    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        } else {
            for (size_t i = 0; i < rowBytes; ++i) {
                uint32_t v;
                if (!s.number(image->fileMaxval, &v))
                    return Fail(why, s.peek() < 0 ? "image data ends early"
                                                  : "bad or missing sample, or a sample above maxval");
                row[i] = Narrow(v, image->fileMaxval);
            }
        }
    }
    return true;
}

void ReadBitmapRows(Scanner& s, PnmImage* image)
{
    size_t rowBytes = image->rowBytes();
    image->pixels.assign(s.here(), s.here() + rowBytes * image->height);
    s.skip(rowBytes * image->height);
    if (image->width & 7) {
        uint8_t pad = uint8_t(0xFF >> (image->width & 7));
        for (uint32_t y = 0; y < image->height; ++y)
            image->pixels[rowBytes * y + rowBytes - 1] &= uint8_t(~pad);
    }
}

// Binary tuples of `depth` samples, one or two bytes each (big-endian), of
// which the first `keep` are stored; every sample must be within maxval.
// The rows must all be there before the buffer is sized.
bool ReadBinaryTuples(Scanner& s, PnmImage* image, unsigned depth, unsigned keep, std::string* why)
{
    unsigned sampleBytes = image->fileMaxval > 255 ? 2 : 1;
    size_t inRow = image->kind == PnmKind::Bitmap ? image->rowBytes() : size_t(image->width) * depth * sampleBytes;
    if (!s.has(inRow * image->height))
        return Fail(why, "image data ends early");
    if (image->kind == PnmKind::Bitmap) {
        ReadBitmapRows(s, image);
        return true;
    }
    size_t tuples = size_t(image->width) * image->height;
    image->pixels.resize(tuples * keep);
    const uint8_t* in = s.here();
    uint8_t* out = image->pixels.data();
    for (size_t t = 0; t < tuples; ++t) {
        for (unsigned c = 0; c < depth; ++c) {
            uint32_t v = sampleBytes == 2 ? uint32_t(in[0]) << 8 | in[1] : in[0];
            in += sampleBytes;
            if (v > image->fileMaxval)
                return Fail(why, "a sample is above maxval");
            if (c < keep)
                *out++ = Narrow(v, image->fileMaxval);
        }
    }
    s.skip(inRow * image->height);
    return true;
}

// The PAM header after "P7": lines of "KEYWORD value" up to ENDHDR, each
// line ended by a newline; comment lines start with '#'.
bool ReadPamHeader(Scanner& s, PnmImage* image, unsigned* depth, std::string* why)
{
    uint32_t width = 0, height = 0, d = 0, maxval = 0;
    std::string tuple;
    bool ended = false;
    if (!s.lineEnd())
        return Fail(why, "bad PAM header");
    while (!ended) {
        std::string line;
        if (!s.line(&line))
            return Fail(why, "bad PAM header (no ENDHDR)");
        size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#')
            continue;
        size_t b = line.find_first_of(" \t\r", a);
        std::string key = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
        std::string value;
        if (b != std::string::npos) {
            size_t v = line.find_first_not_of(" \t\r", b);
            size_t e = line.find_last_not_of(" \t\r");
            if (v != std::string::npos)
                value = line.substr(v, e + 1 - v);
        }
        auto number = [&](uint32_t limit, uint32_t* out) {
            if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
                return false;
            unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
            if (n > limit)
                return false;
            *out = uint32_t(n);
            return true;
        };
        bool ok = true;
        if (key == "ENDHDR")
            ended = true;
        else if (key == "WIDTH")
            ok = number(std::numeric_limits<uint32_t>::max(), &width);
        else if (key == "HEIGHT")
            ok = number(std::numeric_limits<uint32_t>::max(), &height);
        else if (key == "DEPTH")
            ok = number(4, &d);
        else if (key == "MAXVAL")
            ok = number(65535, &maxval);
        else if (key == "TUPLTYPE")
            tuple = value;
        else
            return Fail(why, "bad PAM header (unknown line)");
        if (!ok)
            return Fail(why, "bad PAM header (a number out of range)");
    }
    if (maxval == 0 || d == 0)
        return Fail(why, "bad PAM header (no DEPTH or MAXVAL)");
    // Without TUPLTYPE, a depth of 1 or 3 says enough.
    if (tuple.empty())
        tuple = d == 1 ? "GRAYSCALE" : d == 3 ? "RGB" : "";
    struct Kind {
        const char* name;
        unsigned depth;
        PnmKind kind;
        bool alpha;
    };
    static const Kind kKinds[] = {
        {"GRAYSCALE", 1, PnmKind::Graymap, false},
        {"GRAYSCALE_ALPHA", 2, PnmKind::Graymap, true},
        {"RGB", 3, PnmKind::Pixmap, false},
        {"RGB_ALPHA", 4, PnmKind::Pixmap, true},
    };
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        if (tuple == k.name)
            kind = &k;
    if (!kind)
        return Fail(why, "PAM TUPLTYPE other than GRAYSCALE, RGB, GRAYSCALE_ALPHA or RGB_ALPHA");
    if (kind->depth != d)
        return Fail(why, "PAM DEPTH does not match its TUPLTYPE");
    image->kind = kind->kind;
    image->width = width;
    image->height = height;
    image->fileMaxval = maxval;
    image->alpha = kind->alpha;
    *depth = d;
    return true;
}

bool CheckSize(const PnmImage& image, std::string* why)
{
    if (image.width == 0 || image.height == 0)
        return Fail(why, "image has no pixels");
    if (image.width > kMaxEdge || image.height > uint32_t(std::numeric_limits<int32_t>::max()))
        return Fail(why, "image too large");
    return true;
}

}  // namespace

size_t PnmImage::rowBytes() const { return RowBytesOf(kind, width, alpha); }

namespace {

bool ParseImage(Scanner& s, PnmImage* image, std::string* why)
{
    if (!s.at(0, 'P') || s.peek(1) < '1' || s.peek(1) > '7')
        return Fail(why, "not a netpbm image (P1 to P7)");
    int magic = s.here()[1] - '0';
    s.skip(2);
    if (magic == 7) {
        unsigned depth = 0;
        if (!ReadPamHeader(s, image, &depth, why) || !CheckSize(*image, why))
            return false;
        image->maxval = std::min(image->fileMaxval, 255u);
        return ReadBinaryTuples(s, image, depth, depth, why);
    }
    image->kind = (magic == 1 || magic == 4) ? PnmKind::Bitmap
                : (magic == 2 || magic == 5) ? PnmKind::Graymap
                                             : PnmKind::Pixmap;
    bool binary = magic >= 4;
    if (!s.number(std::numeric_limits<uint32_t>::max(), &image->width) ||
        !s.number(std::numeric_limits<uint32_t>::max(), &image->height))
        return Fail(why, "bad netpbm header");
    if (!CheckSize(*image, why))
        return false;
    image->fileMaxval = 1;
    if (image->kind != PnmKind::Bitmap) {
        uint32_t maxval;
        if (!s.number(65535, &maxval) || maxval == 0)
            return Fail(why, "bad netpbm maxval");
        image->fileMaxval = maxval;
    }
    image->maxval = std::min(image->fileMaxval, 255u);
    if (binary) {
        if (!s.headerEnd())
            return Fail(why, "bad netpbm header");
        unsigned depth = image->kind == PnmKind::Pixmap ? 3 : 1;
        return ReadBinaryTuples(s, image, depth, depth, why);
    }
    return ReadAsciiSamples(s, image, why);
}

}  // namespace

PnmRead ReadPnm(FILE* in, PnmImage* image, bool* more, std::string* why)
{
    std::vector<uint8_t> bytes;
    Scanner s(bytes, in);
    bool ok = ParseImage(s, image, why);
    if (s.readFailed())
        return PnmRead::ReadError;
    if (!ok)
        return PnmRead::Bad;
    *more = s.more();
    return s.readFailed() ? PnmRead::ReadError : PnmRead::Ok;
}

PnmWriter::PnmWriter(FILE* out, PnmKind kind, uint32_t width, uint32_t height, unsigned maxval, PnmForm form)
    : out_(out), kind_(kind), width_(width), height_(height), maxval_(maxval), form_(form)
{
}

size_t PnmWriter::rowBytes() const { return RowBytesOf(kind_, width_, form_ == PnmForm::PamAlpha); }

bool PnmWriter::header()
{
    if (form_ != PnmForm::Classic) {
        const bool alpha = form_ == PnmForm::PamAlpha;
        const bool rgb = kind_ == PnmKind::Pixmap;
        return std::fprintf(out_, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s%s\nENDHDR\n", width_,
                            height_, (rgb ? 3u : 1u) + (alpha ? 1u : 0u), maxval_, rgb ? "RGB" : "GRAYSCALE",
                            alpha ? "_ALPHA" : "") > 0;
    }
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
