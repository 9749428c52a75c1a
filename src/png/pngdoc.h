// Internal header of the PNG codec: the document record (one driver
// instance and its stream) and the document's way to the stream
// (pngdoc.cpp).
//
// Every byte goes through the instance's I/O table by way of DocRead,
// DocSeek and DocWrite (pngwrite.cpp), which keep filePos: it mirrors the
// stream position as the driver last set or moved it.
#pragma once

#include <cstdint>

#include "zubpng/zubpng.h"

struct PngWritePage;

// One driver instance and its document.  Allocated zero-filled
// (HeapAllocZero) by ZubPngNew2, released by ZubPngFree.
struct PngDoc {
    int32_t handle;         // stream handle from io.Open/io.Create; negative: none
    int32_t filePos;        // the driver's record of the stream position
    int32_t fileEnd;        // highest known stream position
    uint32_t dataStart;     // offset of the first IDAT data byte; 8 until the header walk
    int32_t headerWritten;  // the writer has emitted everything up to the IDAT header
    int32_t lastError;      // reported by ZubPngError; 0 at creation
    // Ring of pages open for reading.  (firstPage, lastPage) has the shape of
    // a PngPage's (nextPage, prevPage) and is itself the ring's head node:
    // the ring is empty when both point at &firstPage.
    PngPage* firstPage;
    PngPage* lastPage;
    TagSet tags;            // the document's tag set
    Tag formatTag;          // tag 2311 of tags, looked up at creation; may be null
    int32_t ownsTags;       // tags was made by ZubPngNew and dies with the instance
    int32_t created;        // the stream came from the Create slot
    int32_t pageWritten;    // the created document's page has been written and closed
    IOFns io;               // the I/O function table, called at the time each operation runs
    int32_t width;          // image width (IHDR when reading, tag 256 when writing)
    uint32_t height;        // image height
    uint8_t bitDepth;       // PNG bit depth
    uint8_t colorType;      // PNG colour type (a reader may turn 3 into 0)
    int32_t whiteIsZero;    // a white-then-black two-entry palette read as grey
    // Pages open for writing, linked by their nextWritePage; null when none.
    // They stay out of the ring (a host closes them before the document), so
    // ZubPngFree finds here a page the host never closed.
    PngWritePage* writePages;
};

// The ring head of a document, seen as a page node: only its two links are
// ever read or written through this pointer (RingNext, RingPrev).
inline PngPage* PageRingHead(PngDoc* doc) { return reinterpret_cast<PngPage*>(&doc->firstPage); }

// Seek origins of the Seek slot.
constexpr int32_t kOriginStart = 0;
constexpr int32_t kOriginCurrent = 1;
constexpr int32_t kOriginEnd = 2;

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
