// Internal header of the PNG codec: the page record's shared head, the ring
// of pages open for reading, and what every page does the same whatever its
// mode.
//
// A page is one open view of a document's single image.  Its record is a
// shared head (this file) followed by the state of its mode: a page for
// reading is a PngReadPage (readpage.h), which walks the chunks up to the
// first IDAT (pnghead.cpp) and then decodes rows (pngread.cpp); a page for
// writing is a PngWritePage (writepage.h), which gathers rows and compresses
// them into one IDAT chunk (pngwrite.cpp).  The mode is fixed at open, and
// only code that has checked it (IsWritePage) turns a PngPage into the
// record of its mode.
//
// Invariants:
// - nextPage and prevPage point at the page itself while it is not linked;
//   only pages for reading are ever linked into the document's ring.  Pages
//   for writing are kept in a list of their own (doc->writePages), so that
//   ZubPngFree can release a page the host never closed.
// - Each page keeps its own stream position (streamPos), so pages opened
//   side by side on one document each read their own rows.
// - After a failure a page keeps its code in `failure` and every later read
//   or write fails with it: the page can only be closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "png/pngdoc.h"
#include "zip/stream.h"
#include "zubpng/zubpng.h"

constexpr int32_t kPngBufSize = 8192;    // compressed and decoded windows
constexpr int32_t kPageWriteBits = 0x7;  // any of these mode bits: a page for writing

// The head of every page.  A page is allocated zero-filled (HeapAllocZero)
// by ZubPngPageOpen with the size of its mode's record, and released by
// ReleasePage with everything it holds; all-zero is the state of a page
// before its open fills it in.
struct PngPage {
    // ---- ring links and identity
    PngPage* nextPage;     // forward link in the document's ring; the page itself when unlinked
    PngPage* prevPage;     // backward link
    PngDoc* doc;           // the owning document
    int32_t mode;          // mode given at open; any of bits 0-2 set: a page for writing
    int32_t pageIndex;     // page index given at open
    // ---- compression
    ZipStream zip;         // inflate stream when reading, deflate stream when writing
    uint8_t* outBuf;       // kPngBufSize bytes: the output window of zip
    int32_t outBufSize;    // kPngBufSize
    int32_t rowBytes;      // bytes of one row without its filter byte, 1..2^31-1 once known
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
    // ---- progress
    int32_t streamPos;     // this page's own stream position; each call seeks there first
    int32_t failure;       // code of the failure that stopped the page; 0 while it can go on
};

// The ring head of a document (PageRingHead) is the pair (firstPage,
// lastPage) seen as the first two fields of a page, so the two records must
// agree on where the links sit.
static_assert(std::is_standard_layout_v<PngPage> && std::is_standard_layout_v<PngDoc>);
static_assert(offsetof(PngPage, nextPage) == 0 && offsetof(PngPage, prevPage) == sizeof(PngPage*));
static_assert(offsetof(PngDoc, lastPage) == offsetof(PngDoc, firstPage) + sizeof(PngPage*));

// Links of a ring node, read and written as plain pointers so that the head
// (which lives inside a PngDoc) and real pages are handled alike.
inline PngPage*& RingNext(PngPage* node) { return reinterpret_cast<PngPage**>(node)[0]; }
inline PngPage*& RingPrev(PngPage* node) { return reinterpret_cast<PngPage**>(node)[1]; }

inline bool IsWritePage(const PngPage* page) { return (page->mode & kPageWriteBits) != 0; }

// Ends a page of either mode (pngdoc.cpp): unlinks it, destroys its tags,
// frees its buffers, ends its stream, frees the record.
void ReleasePage(PngPage* page);

// Finds tag `number` in set or adds a new one of `type`; stores it in *keep
// when keep is not null (pnghead.cpp).  0, -1 when no tag can be made, or
// the add's code.
int32_t GetOrAddTag(TagSet set, Tag* keep, uint32_t number, int32_t type);
