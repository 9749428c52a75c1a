// Internal header of the PNG codec: the record of a page for reading and
// the functions that fill it (pnghead.cpp) and decode its rows
// (pngread.cpp).
#pragma once

#include <cstdint>

#include "png/deinterlace.h"
#include "png/pngpage.h"
#include "png/sample_convert.h"

// A page for reading: the shared head, then where the compressed data, the
// decoded window and the row being delivered stand between calls.  The
// stage table at the top of pngread.cpp says which fields carry which stage.
// The host's reading options (tag 2331) add the fields under "reading
// options"; all of them stay zero when it sets none, and the page then reads
// exactly as without them.
struct PngReadPage : PngPage {
    // ---- compressed side
    int32_t restartPos;    // stream offset of the first IDAT data byte
    int32_t idatLeft;      // bytes of the current IDAT chunk not yet read, >= 0
    uint8_t* inBuf;        // kPngBufSize bytes of compressed input
    int32_t inBufSize;     // kPngBufSize
    int32_t inflating;     // zip holds an inflate engine
    uint8_t finished;      // the inflate stream has ended
    // ---- decoded window (outBuf)
    int32_t outAvail;      // decoded bytes the last run left in outBuf
    int32_t outUsed;       // bytes of them already taken
    // ---- rows
    uint8_t* priorRow;     // previous unfiltered row, rowBytes long, zero at the start
    uint8_t* curRow;       // row being assembled, rowBytes long
    int32_t needFilter;    // the next decoded byte is a filter type byte
    uint8_t filterType;    // filter type of the row being assembled, 0..4
    int32_t rowFill;       // bytes of the current row gathered into curRow (all of
                           // them at once for a row delivered from outBuf, see rowSrc)
    int32_t rowLeft;       // bytes of the unfiltered row not yet delivered
    int32_t bytesPerPixel; // filter distance, by colour type
    int32_t alphaPhase;    // byte position within a pixel while alpha is dropped
    uint8_t alphaPassed;   // the last call ended on a row's last colour byte; its
                           // alpha sample was passed over and the rows swapped ahead of time
    const uint8_t* rowSrc;   // the row being delivered when it is a filter-None row
                             // left in outBuf; null when it is in curRow
    const uint8_t* priorSrc; // the prior row when it is still in outBuf (until the
                             // window is run again); null when it is in priorRow
    // ---- from the header chunks
    uint16_t xRes;         // horizontal resolution from pHYs, dots per inch
    uint16_t yRes;         // vertical resolution from pHYs
    // ---- reading options (read_options.cpp)
    uint32_t readOptions;  // tag 2331 as the host set it; 0: none
    uint32_t background;   // tag 2332, 0x00RRGGBB; white when absent
    uint32_t storedFormat; // tag 2333's value
    uint8_t storedDepth;   // IHDR bit depth
    uint8_t storedColorType; // IHDR colour type, before the two-entry palette rule
    uint8_t interlaced;    // Adam7
    uint8_t dropAlpha;     // the plain path passes over the alpha of colour types 4 and 6
    uint8_t converting;    // rows go through PullConvertedRows instead of the plain path
    uint8_t deliveredBits; // tag 258
    uint8_t deliveredSamples; // tag 277
    uint8_t deliveredPhotometric; // tag 262
    uint8_t alphaDelivered; // tag 338 = 2
    // tRNS, bKGD and PLTE as stored (read only when options are set)
    uint8_t hasTrns;
    uint8_t hasBkgd;
    uint16_t trnsKey[3];   // grey or RGB key at the stored depth
    uint16_t bkgd[3];      // grey or RGB at the stored depth; palette: the index in [0]
    uint16_t paletteEntries;
    uint8_t palette[3 * 256];   // R, G, B per entry; zero beyond paletteEntries
    uint8_t paletteAlpha[256];  // tRNS alpha per entry; 255 where tRNS gives none
    // ---- converted rows (read_converted_rows.cpp)
    SampleConversion conv; // stored row -> delivered row
    uint8_t* deliveredRow; // the converted row being delivered, deliveredRowBytes long
    int32_t deliveredRowBytes;
    int32_t storedRowBytes;  // rowBytes of the pass being decoded (rowBytes when not interlaced)
    uint8_t* evenRow;      // interlaced: an even row put together from the store, rowBytes long
    Adam7Geometry adam7;   // interlaced: the passes
    int32_t pass;          // interlaced: the pass being decoded, 0..6; 7 when all are
    uint32_t passRow;      // interlaced: rows of that pass decoded
    uint32_t nextImageRow; // interlaced: the next image row to deliver
    uint8_t* store;        // interlaced: unfiltered rows of passes 1-6, as stored
    uint64_t storeUsed;    // bytes of store filled
    uint64_t storeCapacity;  // bytes of store allocated
};

// The chunk walk from the signature to the first IDAT.
int32_t ReadHeader(PngDoc* doc, PngReadPage* page);
// The page's tags for reading; links the page at the front of the ring.
int32_t BuildReadTags(PngDoc* doc, PngReadPage* page);

// Moves decoded bytes to the caller until *count is 0 or outBuf is used up.
// 0, or ZUB_ERR_NOT_PNG after a filter type above 4.
int32_t PullRowBytes(PngReadPage* page, uint8_t** cursor, int32_t* count);
// Reads the used-up IDAT chunk's CRC and the next chunk header.  1 when it is
// an IDAT chunk (idatLeft set), 0 when there is none, ZUB_ERR_NOT_PNG for an
// IDAT length above 2^31 - 1.
int32_t NextIdat(PngDoc* doc, PngReadPage* page);

// Reading options (read_options.cpp).  The host's tags 2331 and 2332 from
// the instance: 0, or ZUB_ERR_INVALID for unknown bits, KEEP with COMPOSITE,
// or a background above 0xFFFFFF.
int32_t TakeReadOptions(PngDoc* doc, PngReadPage* page);
// tRNS and bKGD as the walk meets them (only when options are set): 0 when
// read, 1 when its length does not fit the colour type (the walk then skips
// it as if absent), or the read's code.
int32_t ReadTrns(PngDoc* doc, PngReadPage* page, uint32_t length);
int32_t ReadBkgd(PngDoc* doc, PngReadPage* page, uint32_t length);
// Whether tRNS becomes alpha on this page (the two-entry palette rule stays
// away from such palettes).
bool TrnsBecomesAlpha(const PngReadPage* page);
// After the walk: what is delivered, how rows are converted, the colour map
// composited where asked.  Sets the delivered* fields for BuildReadTags, and
// defaults (today's) when no option is set.
int32_t PlanDelivery(PngDoc* doc, PngReadPage* page);
// The row buffers a converting page needs beyond curRow and priorRow.
int32_t AllocConvertedRows(PngReadPage* page);
// Frees what AllocConvertedRows and the store took (pngdoc.cpp's release).
void ReleaseConvertedRows(PngReadPage* page);
// PullRowBytes for a converting page (read_converted_rows.cpp).
int32_t PullConvertedRows(PngReadPage* page, uint8_t** cursor, int32_t* count);
// A converting page still has a row to deliver without more decoded data.
bool ConvertedRowPending(const PngReadPage* page);
