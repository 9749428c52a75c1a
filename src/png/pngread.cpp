// Row decoding: IDAT data through the inflate stream, split into rows,
// unfiltered, delivered to the host without alpha, in calls of any size.
//
// Pipeline and where work stops between calls:
//
//   IDAT chunks --DocRead--> inBuf --InflateRun--> outBuf --gather and
//     unfilter--> curRow --deliver (alpha dropped)--> host buffer
//   (a filter-None row whole in outBuf: outBuf --deliver--> host buffer)
//
// | stage    | state kept in the page             | waits for                 |
// |----------|------------------------------------|---------------------------|
// | chunk    | idatLeft, streamPos                | the next IDAT header      |
// | inflate  | zip, finished                      | input (inBuf) or output   |
// | filter   | needFilter                         | one decoded byte          |
// | gather   | rowFill, filterType                | decoded bytes (outBuf)    |
// | deliver  | rowLeft, alphaPhase, rowSrc        | room in the host's buffer |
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
// - rowSrc and priorSrc point into outBuf only while the window holds what
//   they show: rowSrc is set only while rowLeft > 0, and the stream is run
//   only once rowLeft is 0; priorSrc is copied into priorRow just before the
//   stream is run.  So curRow and priorRow, read through them, always hold
//   what they held when every row was gathered into curRow.
// - Nothing is allocated while reading.
//
// Decisions:
// - A call that delivers nothing because the stream has ended and every
//   byte was delivered fails with -4522, like the call after it would; so
//   the end is reported the same whether or not the last run filled outBuf.
// - A row is unfiltered as it is gathered, piece by piece straight from
//   outBuf into curRow (unfilter.h), saving a pass over each row; the row is
//   complete and restored when rowFill reaches rowBytes, exactly as when it
//   is gathered first and unfiltered in place.  The kernels and the alpha
//   dropping are the best set of the running CPU (unfilter.cpp).
// - A filter-None row that lies whole in outBuf is not copied: it is
//   delivered from outBuf (rowSrc) and, once delivered, serves as the prior
//   row from there (priorSrc).  Screenshots are mostly such rows.  The copy
//   into priorRow is needed only when the window is run again before the
//   next row's filter type is seen; a None or Sub row never reads its prior
//   row, so its filter type drops priorSrc without a copy.  A row that spans
//   two windows is gathered as before: its first part would have to be kept
//   anyway, since the next filter type is not known when the window is run.
#include <cstring>

#include "png/byteorder.h"
#include "png/png_constants.h"
#include "png/readpage.h"
#include "png/unfilter.h"

namespace {

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// Delivers from the unfiltered row in curRow, dropping alpha for colour
// types 4 (two bytes per pixel) and 6 (four).
void DeliverRow(PngReadPage* p, uint8_t** cursor, int32_t* count)
{
    const uint8_t* src = (p->rowSrc ? p->rowSrc : p->curRow) + (p->rowBytes - p->rowLeft);
    uint8_t* dst = *cursor;
    int32_t want = *count;
    int32_t left = p->rowLeft;
    const int32_t bpp = p->bytesPerPixel;
    if (!p->dropAlpha) {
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
                const RowKernels& kernels = ActiveRowKernels();
                (bpp == 4 ? kernels.dropAlpha4 : kernels.dropAlpha2)(dst, src, k);
                src += k * bpp;
                dst += k * colour;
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
int32_t Fail(PngReadPage* page, int32_t code)
{
    page->failure = code;
    page->doc->lastError = code;
    return ZUB_ERR_FAILED;
}

// Runs the inflate stream and hands its output to PullRowBytes until the
// caller's count is met or the stream has ended.  0 or a negative code.
int32_t DecodeInto(PngReadPage* page, uint8_t** cursor, int32_t* count)
{
    PngDoc* doc = page->doc;
    if (int32_t r = PullRowBytes(page, cursor, count))
        return r;
    for (;;) {
        if (*count == 0 || page->finished)
            return 0;
        if (page->priorSrc) {  // the run overwrites outBuf
            std::memcpy(page->priorRow, page->priorSrc, static_cast<size_t>(page->rowBytes));
            page->priorSrc = nullptr;
        }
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

int32_t PullRowBytes(PngReadPage* page, uint8_t** cursor, int32_t* count)
{
    if (page->converting)
        return PullConvertedRows(page, cursor, count);
    if (*count > 0)
        page->alphaPassed = 0;  // the early pass over a row's last alpha sample is due now
    while (*count > 0) {
        if (page->rowLeft > 0) {
            DeliverRow(page, cursor, count);
            if (page->rowLeft == 0) {
                uint8_t* delivered = page->curRow;
                page->curRow = page->priorRow;
                page->priorRow = delivered;
                page->priorSrc = page->rowSrc;
                page->rowSrc = nullptr;
                page->needFilter = 1;
                page->alphaPassed =
                    *count == 0 && page->dropAlpha && page->rowBytes % page->bytesPerPixel == 0;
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
            if (f <= 1)
                page->priorSrc = nullptr;  // None and Sub never read the prior row
            if (f == 0 && page->outAvail - page->outUsed >= page->rowBytes) {
                page->rowSrc = page->outBuf + page->outUsed;
                page->outUsed += page->rowBytes;
                page->rowFill = page->rowBytes;
                page->alphaPhase = 0;
                page->rowLeft = page->rowBytes;
            }
            continue;
        }
        // Gathered and restored in one pass, straight from outBuf.
        const int32_t n = Min(page->rowBytes - page->rowFill, page->outAvail - page->outUsed);
        const uint8_t* prior = page->priorSrc ? page->priorSrc : page->priorRow;
        RestoreRowPiece(ActiveRowKernels(), page->filterType, page->bytesPerPixel, page->curRow,
                        page->outBuf + page->outUsed, prior, page->rowFill, n);
        page->rowFill += n;
        page->outUsed += n;
        if (page->rowFill == page->rowBytes) {
            page->alphaPhase = 0;
            page->rowLeft = page->rowBytes;
        }
    }
    return 0;
}

int32_t NextIdat(PngDoc* doc, PngReadPage* page)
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

int32_t ZubPngPageRead(PngPage* any, void* buffer, int32_t count)
{
    if (!any)
        return ZUB_ERR_FAILED;
    PngDoc* doc = any->doc;
    if (IsWritePage(any) || count < 0 || (!buffer && count > 0)) {
        doc->lastError = ZUB_ERR_INVALID;
        return ZUB_ERR_FAILED;
    }
    auto* page = static_cast<PngReadPage*>(any);
    if (page->failure) {
        doc->lastError = page->failure;
        return ZUB_ERR_FAILED;
    }
    if (page->finished && page->outUsed >= page->outAvail && page->rowLeft == 0 &&
        !(page->converting && ConvertedRowPending(page)))
        return Fail(page, ZUB_ERR_END_OF_DATA);
    if (!DocSeekTo(doc, page->streamPos))
        return Fail(page, ZUB_ERR_SEEK);

    auto* cursor = static_cast<uint8_t*>(buffer);
    int32_t left = count;
    const int32_t r = DecodeInto(page, &cursor, &left);
    page->streamPos = doc->filePos;
    if (r != 0)
        return Fail(page, r);
    if (left == count && count > 0)  // the stream has ended with every byte delivered
        return Fail(page, ZUB_ERR_END_OF_DATA);
    return count - left;
}

int32_t ZubPngPageReset(PngPage* any)
{
    if (!any || IsWritePage(any))
        return 0;
    auto* page = static_cast<PngReadPage*>(any);
    page->needFilter = 1;
    page->outUsed = 0;
    page->outAvail = 0;
    page->finished = 0;
    // After an early pass over a row's last alpha sample, priorRow holds the
    // row just delivered, which is not yet the prior row; the row that is
    // would be zeroed, but the next row is gathered over it anyway.
    // A prior row still in outBuf stays readable: the stream runs again only
    // after priorSrc has been copied.
    if (page->priorRow && !page->alphaPassed) {
        std::memset(page->priorRow, 0, static_cast<size_t>(page->rowBytes));
        page->priorSrc = nullptr;
    }
    return 0;
}

}  // extern "C"
