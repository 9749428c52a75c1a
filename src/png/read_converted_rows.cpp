// Rows of a page that converts what it delivers (reading options): the
// filter bytes and rows of the stored format, for interlaced files pass by
// pass, turned into the delivered rows and handed to the host in calls of
// any size.  The plain path (pngread.cpp) stays as it was; PullRowBytes
// hands a converting page to PullConvertedRows.
//
// | stage    | state kept in the page                 | waits for                  |
// |----------|----------------------------------------|----------------------------|
// | filter   | needFilter                             | one decoded byte           |
// | gather   | rowFill, filterType, storedRowBytes    | decoded bytes (outBuf)     |
// | pass     | pass, passRow, store, storeUsed        | nothing (a row completes)  |
// | even row | nextImageRow (interlaced, pass 7 on)   | nothing: made from store   |
// | deliver  | deliveredRow, rowLeft                  | room in the host's buffer  |
//
// Invariants:
// - A row is converted as soon as it is complete and the row buffers swap at
//   once, so priorRow always holds the previous row of the same pass (zero
//   at the start of each pass and after Reset) and the delivered row is out
//   of Reset's reach, as in the plain path.
// - Interlaced: nothing is delivered before pass 6 is complete; then row y
//   (y even) is made from the store and row y + 1 is the next row of pass 7.
//   Once the last image row is out, decoded bytes are taken and dropped.
// - The store grows only by complete rows of passes 1-6, so it never holds
//   more than was inflated.  Its growth is the only allocation while reading;
//   a failed one fails the read with -4500.
#include <cstring>

#include "io/zubmem.h"
#include "png/readpage.h"
#include "png/unfilter.h"

namespace {

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline uint8_t Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Restores a piece of a row of 6- or 8-byte pixels (16-bit RGB and RGBA),
// which the kernels do not cover; None and Up do not depend on the pixel
// size and go to the kernels.  One loop per filter, the first pixel (no
// left neighbour) apart, so the loops carry no branch on the filter.
template <int kBpp>
void RestoreWide(uint8_t filterType, uint8_t* row, const uint8_t* src, const uint8_t* prior, int32_t from,
                 int32_t n)
{
    int32_t i = from;
    const int32_t end = from + n;
    for (; i < end && i < kBpp; ++i, ++src) {  // a = c = 0
        const int b = prior[i];
        row[i] = static_cast<uint8_t>(*src + (filterType == 1 ? 0 : filterType == 3 ? b >> 1 : b));
    }
    switch (filterType) {
    case 1:
        for (; i < end; ++i, ++src)
            row[i] = static_cast<uint8_t>(*src + row[i - kBpp]);
        break;
    case 3:
        for (; i < end; ++i, ++src)
            row[i] = static_cast<uint8_t>(*src + ((row[i - kBpp] + prior[i]) >> 1));
        break;
    default:
        for (; i < end; ++i, ++src)
            row[i] = static_cast<uint8_t>(*src + Paeth(row[i - kBpp], prior[i], prior[i - kBpp]));
        break;
    }
}

void RestoreWidePiece(uint8_t filterType, int32_t bpp, uint8_t* row, const uint8_t* src,
                      const uint8_t* prior, int32_t from, int32_t n)
{
    if (filterType == 0 || filterType == 2)
        RestoreRowPiece(ActiveRowKernels(), filterType, 4, row, src, prior, from, n);
    else if (bpp == 6)
        RestoreWide<6>(filterType, row, src, prior, from, n);
    else
        RestoreWide<8>(filterType, row, src, prior, from, n);
}

// Bytes per pixel for the filters: whole bytes of a pixel, at least 1.
int32_t FilterDistance(const PngReadPage* p)
{
    const int32_t bits = p->storedDepth * Channels(p->storedColorType);
    return bits < 8 ? 1 : bits / 8;
}

bool EvenRowReady(const PngReadPage* p)
{
    return p->interlaced && p->pass >= kAdam7OddRowPass && p->nextImageRow < p->doc->height &&
           p->nextImageRow % 2 == 0;
}

// Converts the stored row in src into deliveredRow and starts its delivery.
void StartDelivery(PngReadPage* p, const uint8_t* src)
{
    if (p->conv.kind == RowConvert::kNone)
        std::memcpy(p->deliveredRow, src, static_cast<size_t>(p->deliveredRowBytes));
    else
        ConvertRow(p->conv, src, p->deliveredRow);
    p->rowLeft = p->deliveredRowBytes;
}

// Appends a complete row of passes 1-6 to the store, growing it by
// doubling up to what the passes need.
int32_t StoreRow(PngReadPage* p, const uint8_t* row, int32_t n)
{
    const uint64_t need = p->storeUsed + static_cast<uint64_t>(n);
    if (need > p->storeCapacity) {
        uint64_t capacity = p->storeCapacity ? p->storeCapacity * 2 : 65536;
        if (capacity > p->adam7.storeSize)
            capacity = p->adam7.storeSize;
        if (capacity < need)
            capacity = need;
        if (capacity > UINT32_MAX)
            return ZUB_ERR_NO_MEMORY;
        auto* grown = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(capacity), 0));
        if (!grown)
            return ZUB_ERR_NO_MEMORY;
        if (p->store) {
            std::memcpy(grown, p->store, static_cast<size_t>(p->storeUsed));
            MemFree(p->store);
        }
        p->store = grown;
        p->storeCapacity = capacity;
    }
    std::memcpy(p->store + p->storeUsed, row, static_cast<size_t>(n));
    p->storeUsed = need;
    return 0;
}

// The row in curRow is complete and restored.
int32_t FinishRow(PngReadPage* p)
{
    if (!p->interlaced) {
        StartDelivery(p, p->curRow);
    } else if (p->pass < kAdam7OddRowPass) {
        if (int32_t r = StoreRow(p, p->curRow, p->storedRowBytes))
            return r;
    } else {
        StartDelivery(p, p->curRow);
        ++p->nextImageRow;
    }
    uint8_t* done = p->curRow;
    p->curRow = p->priorRow;
    p->priorRow = done;
    p->needFilter = 1;
    if (p->interlaced && ++p->passRow == p->adam7.height[p->pass]) {
        do
            ++p->pass;
        while (p->pass < kAdam7PassCount && p->adam7.height[p->pass] == 0);
        p->passRow = 0;
        p->storedRowBytes = p->pass < kAdam7PassCount ? p->adam7.rowBytes[p->pass] : 0;
        std::memset(p->priorRow, 0, static_cast<size_t>(p->rowBytes));
    }
    return 0;
}

}  // namespace

bool ConvertedRowPending(const PngReadPage* page) { return EvenRowReady(page); }

int32_t PullConvertedRows(PngReadPage* p, uint8_t** cursor, int32_t* count)
{
    while (*count > 0) {
        if (p->rowLeft > 0) {
            const int32_t n = Min(p->rowLeft, *count);
            std::memcpy(*cursor, p->deliveredRow + (p->deliveredRowBytes - p->rowLeft), static_cast<size_t>(n));
            *cursor += n;
            *count -= n;
            p->rowLeft -= n;
            continue;
        }
        if (EvenRowReady(p)) {
            uint8_t* even = p->conv.kind == RowConvert::kNone ? p->deliveredRow : p->evenRow;
            const uint32_t pixelBits = p->storedDepth * static_cast<uint32_t>(Channels(p->storedColorType));
            AssembleEvenRow(p->adam7, p->store, p->nextImageRow, pixelBits, even, p->rowBytes);
            StartDelivery(p, even);
            ++p->nextImageRow;
            continue;
        }
        if (p->interlaced && (p->nextImageRow >= p->doc->height || p->pass >= kAdam7PassCount)) {
            p->outUsed = p->outAvail;  // every row is out: the rest of the data is not pixels
            return 0;
        }
        if (p->outUsed >= p->outAvail)
            return 0;
        if (p->needFilter) {
            const uint8_t f = p->outBuf[p->outUsed++];
            if (f > 4) {
                p->filterType = 0;
                return ZUB_ERR_NOT_PNG;
            }
            p->filterType = f;
            p->needFilter = 0;
            p->rowFill = 0;
            continue;
        }
        const int32_t n = Min(p->storedRowBytes - p->rowFill, p->outAvail - p->outUsed);
        const int32_t bpp = FilterDistance(p);
        if (bpp <= 4)
            RestoreRowPiece(ActiveRowKernels(), p->filterType, bpp, p->curRow, p->outBuf + p->outUsed,
                            p->priorRow, p->rowFill, n);
        else
            RestoreWidePiece(p->filterType, bpp, p->curRow, p->outBuf + p->outUsed, p->priorRow, p->rowFill, n);
        p->rowFill += n;
        p->outUsed += n;
        if (p->rowFill == p->storedRowBytes) {
            if (int32_t r = FinishRow(p))
                return r;
        }
    }
    return 0;
}
