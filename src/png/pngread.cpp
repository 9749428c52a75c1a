// Row decoding: IDAT data through the inflate stream, split into rows,
// unfiltered, delivered to the host without alpha, in calls of any size.
//
// Pipeline and where work stops between calls:
//
//   IDAT chunks --DocRead--> inBuf --InflateRun--> outBuf --gather--> curRow
//     --Unfilter--> curRow --deliver (alpha dropped)--> host buffer
//
// | stage    | state kept in the page             | waits for                 |
// |----------|------------------------------------|---------------------------|
// | chunk    | idatLeft, readPos                  | the next IDAT header      |
// | inflate  | zip, finished                      | input (inBuf) or output   |
// | filter   | needFilter                         | one decoded byte          |
// | gather   | rowFill, filterType                | decoded bytes (outBuf)    |
// | deliver  | rowLeft, alphaPhase                | room in the host's buffer |
//
// Invariants:
// - The stream is run only when outBuf holds no untaken byte, so handing the
//   same buffer back as the output window loses nothing.
// - While rowLeft > 0 the row in curRow is unfiltered; when it reaches 0 the
//   row buffers swap, so the delivered row becomes the prior row without a
//   copy.
// - An alpha sample is passed over as soon as the colour bytes before it are
//   delivered, so a read that ends exactly at the end of the image leaves
//   nothing pending.  When that sample ends a row, the rows swap one call
//   early; alphaPassed records it until the next call that delivers, so a
//   Reset in between leaves the delivered row as the prior row, exactly as
//   when the sample is still pending and the older row is the one zeroed.
// - Nothing is allocated while reading.
//
// Decisions:
// - A call that delivers nothing because the stream has ended and every
//   byte was delivered fails with -4522, like the call after it would; so
//   the end is reported the same whether or not the last run filled outBuf.
// - Filter distances 1 to 4 get loops of their own with the distance known
//   to the compiler; 3- and 4-byte pixels are restored a pixel per step in
//   vector lanes (GCC/Clang vector extensions: SSE2 or NEON where there is
//   one, plain code elsewhere), Up 16 bytes per step.
//
// Tried and dropped: the vector step for 2-byte pixels (slower than the
// byte loop); 4-byte stores for 3-byte pixels (the next pixel's load waits
// for them: store forwarding fails on the overlap).
#include <cstdlib>
#include <cstring>

#include "png/pngpage.h"

namespace {

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

inline uint8_t Paeth(int a, int b, int c)
{
    // |p - a|, |p - b|, |p - c| for p = a + b - c, ties to a, then b.
    int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    int pred = a;
    if (pb < pa) {
        pa = pb;
        pred = b;
    }
    if (pc < pa)
        pred = c;
    return static_cast<uint8_t>(pred);
}

// Filters with a left neighbour are sequential from pixel to pixel, so for
// 3- and 4-byte pixels one step restores a whole pixel: its samples sit in
// the lanes of a small vector (GCC/Clang vector extensions, plain code on
// targets without SIMD).  A 3-byte pixel is loaded as 4 bytes, the fourth
// lane masked out of the prediction, and stored as 3; a pixel whose 4-byte
// load would pass the end of the row takes the byte loop.
typedef int16_t V4s __attribute__((vector_size(8)));
typedef uint8_t V4b __attribute__((vector_size(4)));
typedef uint8_t V16b __attribute__((vector_size(16)));

inline V4s Load4(const uint8_t* p)
{
    V4b b;
    std::memcpy(&b, p, 4);
    return __builtin_convertvector(b, V4s);
}
// Stores the pixel's kBpp bytes only: a 4-byte store under the next
// pixel's 4-byte load would defeat store forwarding.
template <int kBpp>
inline void StorePixel(uint8_t* p, V4s v)
{
    const V4b b = __builtin_convertvector(v, V4b);
    std::memcpy(p, &b, kBpp);
}
inline V4s Abs(V4s v)
{
    const V4s s = v >> 15;
    return (v ^ s) - s;
}
template <int kBpp>
inline V4s LaneMask()
{
    return kBpp == 4 ? V4s{-1, -1, -1, -1} : V4s{-1, -1, -1, 0};
}

template <int kBpp>
void UnfilterSub(uint8_t* __restrict row, int32_t n)
{
    int32_t i = 0;
    if constexpr (kBpp >= 3) {
        const V4s mask = LaneMask<kBpp>();
        V4s a = {0, 0, 0, 0};  // the first pixel has no left neighbour
        for (; i + 4 <= n; i += kBpp) {
            a = (Load4(row + i) + (a & mask)) & 255;
            StorePixel<kBpp>(row + i, a);
        }
    }
    if (i < kBpp)
        i = kBpp;
    for (; i < n; ++i)
        row[i] = static_cast<uint8_t>(row[i] + row[i - kBpp]);
}

void UnfilterUp(const uint8_t* __restrict prior, uint8_t* __restrict row, int32_t n)
{
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        V16b x, b;
        std::memcpy(&x, row + i, 16);
        std::memcpy(&b, prior + i, 16);
        x += b;
        std::memcpy(row + i, &x, 16);
    }
    for (; i < n; ++i)
        row[i] = static_cast<uint8_t>(row[i] + prior[i]);
}

template <int kBpp>
void UnfilterAverage(const uint8_t* __restrict prior, uint8_t* __restrict row, int32_t n)
{
    int32_t i = 0;
    if constexpr (kBpp >= 3) {
        const V4s mask = LaneMask<kBpp>();
        V4s a = {0, 0, 0, 0};
        for (; i + 4 <= n; i += kBpp) {
            a = (Load4(row + i) + (((a + Load4(prior + i)) >> 1) & mask)) & 255;
            StorePixel<kBpp>(row + i, a);
        }
    }
    for (; i < n && i < kBpp; ++i)
        row[i] = static_cast<uint8_t>(row[i] + (prior[i] >> 1));
    for (; i < n; ++i)
        row[i] = static_cast<uint8_t>(row[i] + ((row[i - kBpp] + prior[i]) >> 1));
}

template <int kBpp>
void UnfilterPaeth(const uint8_t* __restrict prior, uint8_t* __restrict row, int32_t n)
{
    int32_t i = 0;
    if constexpr (kBpp >= 3) {
        const V4s mask = LaneMask<kBpp>();
        V4s a = {0, 0, 0, 0}, c = {0, 0, 0, 0};
        for (; i + 4 <= n; i += kBpp) {
            const V4s b = Load4(prior + i);
            const V4s p = b - c, q = a - c;
            const V4s pa = Abs(p), pb = Abs(q), pc = Abs(p + q);
            V4s pred = pb < pa ? b : a;
            const V4s least = pb < pa ? pb : pa;
            pred = pc < least ? c : pred;
            a = (Load4(row + i) + (pred & mask)) & 255;
            StorePixel<kBpp>(row + i, a);
            c = b;
        }
    }
    for (; i < n && i < kBpp; ++i)  // a = c = 0: the predictor is b
        row[i] = static_cast<uint8_t>(row[i] + prior[i]);
    for (; i < n; ++i)
        row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - kBpp], prior[i], prior[i - kBpp]));
}

template <int kBpp>
void UnfilterWith(const uint8_t* prior, uint8_t* row, uint8_t filterType, int32_t n)
{
    switch (filterType) {
    case 1: UnfilterSub<kBpp>(row, n); break;
    case 2: UnfilterUp(prior, row, n); break;
    case 3: UnfilterAverage<kBpp>(prior, row, n); break;
    case 4: UnfilterPaeth<kBpp>(prior, row, n); break;
    default: break;  // None
    }
}

// Delivers from the unfiltered row in curRow, dropping alpha for colour
// types 4 (two bytes per pixel) and 6 (four).
void DeliverRow(PngPage* p, uint8_t** cursor, int32_t* count)
{
    const uint8_t* src = p->curRow + (p->rowBytes - p->rowLeft);
    uint8_t* dst = *cursor;
    int32_t want = *count;
    int32_t left = p->rowLeft;
    const int32_t bpp = p->bytesPerPixel;
    if (bpp != 2 && bpp != 4) {
        const int32_t n = Min(left, want);
        std::memcpy(dst, src, static_cast<size_t>(n));
        dst += n;
        want -= n;
        left -= n;
    } else {
        const int32_t colour = bpp - 1;  // colour bytes per pixel before its alpha byte
        int32_t phase = p->alphaPhase;
        while (left > 0) {
            if (phase == 3) {  // the alpha sample
                ++src;
                --left;
                phase = 0;
                continue;
            }
            if (want == 0)
                break;
            if (phase == 0 && left >= bpp && want >= colour) {
                int32_t k = Min(left / bpp, want / colour);
                left -= k * bpp;
                want -= k * colour;
                if (bpp == 4) {
                    for (; k > 0; --k, src += 4, dst += 3) {
                        dst[0] = src[0];
                        dst[1] = src[1];
                        dst[2] = src[2];
                    }
                } else {
                    for (; k > 0; --k, src += 2)
                        *dst++ = src[0];
                }
                continue;
            }
            *dst++ = *src++;
            --want;
            --left;
            phase = (bpp == 2 || phase == 2) ? 3 : phase + 1;
        }
        p->alphaPhase = phase;
    }
    p->rowLeft = left;
    *cursor = dst;
    *count = want;
}

// Records a failure that stops the page and gives the read's result.
int32_t Fail(PngPage* page, int32_t code)
{
    page->failure = code;
    page->doc->lastError = code;
    return ZUB_ERR_FAILED;
}

// Runs the inflate stream and hands its output to PullRowBytes until the
// caller's count is met or the stream has ended.  0 or a negative code.
int32_t DecodeInto(PngPage* page, uint8_t** cursor, int32_t* count)
{
    PngDoc* doc = page->doc;
    if (int32_t r = PullRowBytes(page, cursor, count))
        return r;
    for (;;) {
        if (*count == 0 || page->finished)
            return 0;
        const int run = InflateRun(&page->zip);
        if (run == ZIP_NEED_INPUT) {
            if (doc->filePos >= doc->fileEnd)
                return ZUB_ERR_END_OF_DATA;
            while (page->idatLeft == 0) {
                const int32_t found = NextIdat(doc, page);
                if (found < 0)
                    return found;
                if (found == 0)
                    return ZUB_ERR_END_OF_DATA;
            }
            const int32_t n = Min(page->inBufSize, page->idatLeft);
            if (DocRead(doc, page->inBuf, static_cast<uint16_t>(n)) != 0)
                return ZUB_ERR_SHORT_READ;
            InflateSetInput(&page->zip, page->inBuf, n);
            page->idatLeft -= n;
            continue;
        }
        if (run == ZIP_STREAM_END)
            page->finished = 1;
        else if (run != ZIP_OUTPUT_FULL)
            return ZUB_ERR_FAILED;
        page->outAvail = static_cast<int32_t>(page->zip.outNext - page->zip.outStart);
        page->outUsed = 0;
        InflateSetOutput(&page->zip, page->outBuf, page->outBufSize);
        if (int32_t r = PullRowBytes(page, cursor, count))
            return r;
    }
}

}  // namespace

uint8_t PaethPredictor(uint8_t left, uint8_t above, uint8_t upperLeft)
{
    return Paeth(left, above, upperLeft);
}

void Unfilter(const uint8_t* prior, uint8_t* row, uint8_t filterType, int32_t length,
              int32_t bytesPerPixel)
{
    if (length <= 0 || filterType == 0)
        return;
    switch (bytesPerPixel) {
    case 1: UnfilterWith<1>(prior, row, filterType, length); break;
    case 2: UnfilterWith<2>(prior, row, filterType, length); break;
    case 3: UnfilterWith<3>(prior, row, filterType, length); break;
    default: UnfilterWith<4>(prior, row, filterType, length); break;
    }
}

int32_t PullRowBytes(PngPage* page, uint8_t** cursor, int32_t* count)
{
    if (*count > 0)
        page->alphaPassed = 0;  // the early pass over a row's last alpha sample is due now
    while (*count > 0) {
        if (page->rowLeft > 0) {
            DeliverRow(page, cursor, count);
            if (page->rowLeft == 0) {
                uint8_t* delivered = page->curRow;
                page->curRow = page->priorRow;
                page->priorRow = delivered;
                page->needFilter = 1;
                const int32_t bpp = page->bytesPerPixel;
                page->alphaPassed =
                    *count == 0 && (bpp == 2 || bpp == 4) && page->rowBytes % bpp == 0;
            }
            continue;
        }
        if (page->outUsed >= page->outAvail)
            return 0;
        if (page->needFilter) {
            const uint8_t f = page->outBuf[page->outUsed++];
            if (f > 4) {
                page->filterType = 0;
                return ZUB_ERR_NOT_PNG;
            }
            page->filterType = f;
            page->needFilter = 0;
            page->rowFill = 0;
            continue;
        }
        const int32_t n = Min(page->rowBytes - page->rowFill, page->outAvail - page->outUsed);
        std::memcpy(page->curRow + page->rowFill, page->outBuf + page->outUsed,
                    static_cast<size_t>(n));
        page->rowFill += n;
        page->outUsed += n;
        if (page->rowFill == page->rowBytes) {
            Unfilter(page->priorRow, page->curRow, page->filterType, page->rowBytes,
                     page->bytesPerPixel);
            page->alphaPhase = 0;
            page->rowLeft = page->rowBytes;
        }
    }
    return 0;
}

int32_t NextIdat(PngDoc* doc, PngPage* page)
{
    uint8_t crcAndHeader[12];
    if (DocRead(doc, crcAndHeader, sizeof crcAndHeader) != 0)
        return 0;
    if (LoadBe32(crcAndHeader + 8) != kChunkIdat)
        return 0;
    const uint32_t length = LoadBe32(crcAndHeader + 4);
    if (length > kMaxChunkLength)
        return ZUB_ERR_NOT_PNG;
    page->idatLeft = static_cast<int32_t>(length);
    return 1;
}

extern "C" {

int32_t ZubPngPageRead(PngPage* page, void* buffer, int32_t count)
{
    if (!page)
        return ZUB_ERR_FAILED;
    PngDoc* doc = page->doc;
    if (IsWritePage(page) || count < 0 || (!buffer && count > 0)) {
        doc->lastError = ZUB_ERR_INVALID;
        return ZUB_ERR_FAILED;
    }
    if (page->failure) {
        doc->lastError = page->failure;
        return ZUB_ERR_FAILED;
    }
    if (page->finished && page->outUsed >= page->outAvail && page->rowLeft == 0)
        return Fail(page, ZUB_ERR_END_OF_DATA);
    if (!DocSeekTo(doc, page->readPos))
        return Fail(page, ZUB_ERR_SEEK);

    auto* cursor = static_cast<uint8_t*>(buffer);
    int32_t left = count;
    const int32_t r = DecodeInto(page, &cursor, &left);
    page->readPos = doc->filePos;
    if (r != 0)
        return Fail(page, r);
    if (left == count && count > 0)  // the stream has ended with every byte delivered
        return Fail(page, ZUB_ERR_END_OF_DATA);
    return count - left;
}

int32_t ZubPngPageReset(PngPage* page)
{
    if (!page || IsWritePage(page))
        return 0;
    page->idatWritten = 0;
    page->needFilter = 1;
    page->outUsed = 0;
    page->outAvail = 0;
    page->finished = 0;
    // After an early pass over a row's last alpha sample, priorRow holds the
    // row just delivered, which is not yet the prior row; the row that is
    // would be zeroed, but the next row is gathered over it anyway.
    if (page->priorRow && !page->alphaPassed)
        std::memset(page->priorRow, 0, static_cast<size_t>(page->rowBytes));
    return 0;
}

}  // extern "C"
