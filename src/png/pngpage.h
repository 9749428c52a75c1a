// Internal header of the PNG codec: the page record and the helpers that the
// document, header, row-decoding and writer modules share.
//
// A page is one open view of a document's single image.  A page for reading
// walks the chunks up to the first IDAT (pnghead.cpp) and then decodes rows
// (pngread.cpp); a page for writing gathers rows and compresses them into one
// IDAT chunk (pngwrite.cpp).  Every byte goes through the document's I/O
// table by way of DocRead, DocSeek and DocWrite, which keep doc->filePos.
//
// Invariants:
// - nextPage and prevPage point at the page itself while it is not linked;
//   only pages for reading are ever linked into the document's ring.  Pages
//   for writing are kept in a list of their own (doc->writePages), so that
//   ZubPngFree can release a page the host never closed.
// - Each page for reading keeps its own stream position (readPos), so pages
//   opened side by side on one document each read their own rows.
// - After a failure a page keeps its code in `failure` and every later read
//   or write fails with it: the page can only be closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "checked.h"
#include "driver/pngdoc.h"
#include "zip/zubzip.h"
#include "zubpng/zubpng.h"

// One open page.  Allocated zero-filled (HeapAllocZero) by ZubPngPageOpen,
// released by ReleasePage with everything it holds.  All-zero is the state
// of a page before its open fills it in.  The last seven fields follow the
// first 41 without changing them: a page's own read position, its sticky
// failure, the writer's count of compressed rows, the reader's note of an
// alpha sample passed over ahead of the row-by-row model, the link of the
// document's list of pages for writing, and where the reader's current and
// prior rows sit while they are still in the decoded window.
struct PngPage {
    // ---- ring links and identity
    PngPage* nextPage;     // forward link in the document's ring; the page itself when unlinked
    PngPage* prevPage;     // backward link
    PngDoc* doc;           // the owning document
    int32_t idatWritten;   // writing: compressed bytes written into the IDAT chunk
    int32_t mode;          // mode given at open; any of bits 0-2 set: a page for writing
    int32_t pageIndex;     // page index given at open
    int32_t restartPos;    // reading: stream offset of the first IDAT data byte
    int32_t idatLeft;      // reading: bytes of the current IDAT chunk not yet read, >= 0
    // ---- compressed and decoded windows
    uint8_t* inBuf;        // reading: kPngBufSize bytes of compressed input; null when writing
    int32_t inBufSize;     // kPngBufSize on a page for reading, else 0
    uint8_t* outBuf;       // kPngBufSize bytes: the output window of zip
    int32_t outBufSize;    // kPngBufSize
    int32_t outUsed;       // reading: bytes of outBuf taken; writing: bytes of the row gathered
    // ---- rows
    uint8_t* priorRow;     // reading: previous unfiltered row, rowBytes long, zero at the start;
                           // writing with a row filter: the raw row above, then the work rows
    uint8_t* curRow;       // row being assembled (reading) or gathered (writing), rowBytes long
    uint8_t filterType;    // reading: filter type of the row being assembled, 0..4;
                           // writing: the row filter mode of ZUB_TAG_ROW_FILTER, 0..5
    int32_t rowLeft;       // reading: bytes of the unfiltered row not yet delivered
    ZipStream zip;         // the page's compression stream
    int32_t inflating;     // zip holds an inflate engine
    int32_t deflating;     // zip holds a deflate engine
    int32_t needFilter;    // reading: the next decoded byte is a filter type byte
    int32_t rowFill;       // reading: bytes of the current row gathered into curRow (all of
                           // them at once for a row delivered from outBuf, see rowSrc)
    int32_t outAvail;      // reading: decoded bytes the last run left in outBuf
    uint8_t finished;      // reading: the inflate stream has ended
    int32_t bytesPerPixel; // reading: filter distance by colour type; writing: samples per pixel
    int32_t rowBytes;      // bytes of one row without its filter byte, 1..2^31-1 once known
    int32_t alphaPhase;    // reading: byte position within a pixel while alpha is dropped
    // ---- tags
    TagSet tags;           // the page's tag set, returned by ZubPngPageTags
    Tag bitsTag;           // 258 bits per sample
    Tag samplesTag;        // 277 samples per pixel
    Tag widthTag;          // 256 width
    Tag heightTag;         // 257 height
    Tag photometricTag;    // 262 photometric interpretation
    Tag mapSizeTag;        // 2319 colour-map size
    Tag colorMapTag;       // 320 colour map
    Tag xResTag;           // 282 horizontal resolution
    Tag yResTag;           // 283 vertical resolution
    uint16_t xRes;         // reading: horizontal resolution from pHYs, dots per inch
    uint16_t yRes;         // reading: vertical resolution from pHYs
    // ---- writer's IDAT bookkeeping
    int32_t idatStart;     // writing: stream offset of the IDAT chunk's length field
    uint32_t crc;          // writing: running CRC-32 of the chunk being written
    // ---- additions
    int32_t readPos;       // this page's own stream position (reading, and writing once the header is out)
    int32_t failure;       // code of the failure that stopped the page; 0 while it can go on
    uint32_t rowsWritten;  // writing: whole rows given to the deflate stream, counted up to the height
    uint8_t alphaPassed;   // reading: the last call ended on a row's last colour byte; its
                           // alpha sample was passed over and the rows swapped ahead of time
    PngPage* nextWritePage;  // writing: the next page of doc->writePages; null at its end
    const uint8_t* rowSrc;   // reading: the row being delivered when it is a filter-None row
                             // left in outBuf; null when it is in curRow
    const uint8_t* priorSrc; // reading: the prior row when it is still in outBuf (until the
                             // window is run again); null when it is in priorRow
};
static_assert(std::is_standard_layout_v<PngPage> && std::is_trivially_copyable_v<PngPage>);
// With 32-bit pointers the 41 original fields take 180 bytes and the
// additions 28 more (with padding); 64-bit pointers and their alignment
// padding give 328.
static_assert(sizeof(void*) != 8 || sizeof(PngPage) == 328, "PngPage layout changed");
static_assert(sizeof(void*) != 4 || sizeof(PngPage) == 208, "PngPage layout changed");

// The ring head of a document (PageRingHead) is the pair (firstPage,
// lastPage) seen as the first two fields of a page, so the two records must
// agree on where the links sit.
static_assert(offsetof(PngPage, nextPage) == 0 && offsetof(PngPage, prevPage) == sizeof(PngPage*));
static_assert(offsetof(PngDoc, lastPage) == offsetof(PngDoc, firstPage) + sizeof(PngPage*));

// Links of a ring node, read and written as plain pointers so that the head
// (which lives inside a PngDoc) and real pages are handled alike.
inline PngPage*& RingNext(PngPage* node) { return reinterpret_cast<PngPage**>(node)[0]; }
inline PngPage*& RingPrev(PngPage* node) { return reinterpret_cast<PngPage**>(node)[1]; }

// ---- Constants ---------------------------------------------------------------
constexpr int32_t kPngBufSize = 8192;       // compressed and decoded windows
constexpr int32_t kPageWriteBits = 0x7;     // any of these mode bits: a page for writing
constexpr int32_t kSignatureSize = 8;
extern const uint8_t kPngSignature[kSignatureSize];  // 137 80 78 71 13 10 26 10

// Chunk types: the four ASCII bytes as a big-endian number.
constexpr uint32_t kChunkIhdr = 0x49484452;  // "IHDR"
constexpr uint32_t kChunkPlte = 0x504C5445;  // "PLTE"
constexpr uint32_t kChunkPhys = 0x70485973;  // "pHYs"
constexpr uint32_t kChunkIdat = 0x49444154;  // "IDAT"
constexpr uint32_t kChunkIend = 0x49454E44;  // "IEND"

constexpr uint32_t kIhdrLength = 13;
constexpr uint32_t kPhysLength = 9;
constexpr uint32_t kMaxPaletteEntries = 256;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;  // the largest length PNG allows

constexpr int32_t kOriginStart = 0;
constexpr int32_t kOriginCurrent = 1;
constexpr int32_t kOriginEnd = 2;

inline bool IsWritePage(const PngPage* page) { return (page->mode & kPageWriteBits) != 0; }

// ---- Byte order ----------------------------------------------------------------
// Reverses the four bytes of *word in place; returns word.
uint32_t* SwapBytes32(uint32_t* word);

// Big-endian 32-bit numbers of the file, whatever the machine's order.
inline uint32_t LoadBe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void StoreBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// ---- CRC-32 of chunks (pngcrc.cpp) ------------------------------------------------
// Folds bytes into a running CRC (polynomial 0xEDB88320).  No inversion on
// entry or exit: callers start at 0xFFFFFFFF and store the complement.
// Folds 64 bytes a step with carry-less multiplication where the CPU has it.
uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t length);
// The table version alone, on every CPU.
uint32_t Crc32UpdatePortable(uint32_t crc, const uint8_t* bytes, size_t length);
// x86 with PCLMULQDQ only (pngcrc_clmul.cpp): folds at least 64 bytes, all
// but the last length % 16, and stores how many in *used.
uint32_t Crc32FoldClmul(uint32_t crc, const uint8_t* bytes, size_t length, size_t* used);
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

// ---- Row geometry -------------------------------------------------------------
// Bytes of a whole pixel by PNG colour type, the reader's filter distance.
inline int32_t BytesPerPixel(uint8_t colorType)
{
    switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
    }
}

// The one row-size calculator of reader and writer: bytes of one row without
// its filter byte, (bitDepth * width * samples + 7) / 8.  0 on success with
// *out set; ZUB_ERR_NOT_PNG when the row would be empty; ZUB_ERR_NO_MEMORY
// when it would exceed 2^31 - 1 bytes (no row buffer of that size exists).
inline int32_t RowBytes(uint32_t bitDepth, uint32_t width, uint32_t samples, int32_t* out)
{
    uint64_t bits = 0;
    if (!CheckedMul<uint64_t>(bitDepth, width, &bits) ||
        !CheckedMul<uint64_t>(bits, samples, &bits) || !CheckedAdd<uint64_t>(bits, 7, &bits))
        return ZUB_ERR_NO_MEMORY;
    const uint64_t bytes = bits / 8;
    if (bytes == 0)
        return ZUB_ERR_NOT_PNG;
    if (bytes > static_cast<uint64_t>(INT32_MAX))
        return ZUB_ERR_NO_MEMORY;
    *out = static_cast<int32_t>(bytes);
    return 0;
}

// ---- Documents (pngdoc.cpp) -------------------------------------------------------
// Reads exactly length bytes at the stream position: 0, or ZUB_ERR_SHORT_READ
// for a short read, the end of the stream or a failing slot.  filePos grows
// by what was read.
int32_t DocRead(PngDoc* doc, void* buffer, uint16_t length);
// Seeks through the Seek slot; the result (new position or negative code)
// becomes filePos and is returned.
int32_t DocSeek(PngDoc* doc, int32_t offset, int32_t origin);
// Seeks to target from the start; true only when the stream lands there.
// A negative target never lands.
bool DocSeekTo(PngDoc* doc, int32_t target);
// Rewinds and checks the 8-byte signature; dataStart becomes 8.
int32_t CheckSignature(PngDoc* doc);
// Ends a page: unlinks it, destroys its tags, frees its buffers, ends its
// stream, frees the record.  Returns 0.
int32_t ReleasePage(PngPage* page);

// ---- Header reader and page attributes (pnghead.cpp) -----------------------------
int32_t ReadHeader(PngDoc* doc, PngPage* page);
int32_t BuildReadTags(PngDoc* doc, PngPage* page);
int32_t BuildWriteTags(PngDoc* doc, PngPage* page);
// Finds tag `number` in set or adds a new one of `type`; stores it in *keep
// when keep is not null.  0, -1 when no tag can be made, or the add's code.
int32_t GetOrAddTag(TagSet set, Tag* keep, uint32_t number, int32_t type);

// ---- Row decoding (pngread.cpp; Unfilter and PaethPredictor in unfilter.cpp) ---------
// Moves decoded bytes to the caller until *count is 0 or outBuf is used up.
// 0, or ZUB_ERR_NOT_PNG after a filter type above 4.
int32_t PullRowBytes(PngPage* page, uint8_t** cursor, int32_t* count);
// Reverses one row's filter in place (filter method 0).
void Unfilter(const uint8_t* prior, uint8_t* row, uint8_t filterType, int32_t length,
              int32_t bytesPerPixel);
uint8_t PaethPredictor(uint8_t left, uint8_t above, uint8_t upperLeft);
// Reads the used-up IDAT chunk's CRC and the next chunk header.  1 when it is
// an IDAT chunk (idatLeft set), 0 when there is none, ZUB_ERR_NOT_PNG for an
// IDAT length above 2^31 - 1.
int32_t NextIdat(PngDoc* doc, PngPage* page);

// ---- Writer (pngwrite.cpp) ----------------------------------------------------------
// Finishes the file of a page for writing: ends the deflate stream, the IDAT
// chunk and IEND, patches the IDAT length.  0 or a negative code; the caller
// releases the page.
int32_t CloseWritePage(PngPage* page);
