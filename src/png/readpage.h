// Internal header of the PNG codec: the record of a page for reading and
// the functions that fill it (pnghead.cpp) and decode its rows
// (pngread.cpp).
#pragma once

#include <cstdint>

#include "png/pngpage.h"

struct PngMetadata;

// A page for reading: the shared head, then where the compressed data, the
// decoded window and the row being delivered stand between calls.  The
// stage table at the top of pngread.cpp says which fields carry which stage.
// Further reading modes (interlace passes, 2- and 16-bit samples, alpha
// kept) and metadata add their state here, beside the row fields they
// change.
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
    // ---- metadata (ZUB_TAG_READ_METADATA), metadata.h
    PngMetadata* meta;     // the ancillary chunks kept by the walk; only during the
                           // open, null without the request and once the tags are made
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
