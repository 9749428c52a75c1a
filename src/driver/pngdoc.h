// Internal header of the driver: the driver instance record.
#pragma once

#include <cstdint>
#include <type_traits>

#include "zubpng/zubpng.h"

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
    // ---- additions
    PngPage* writePages;    // pages open for writing, linked by nextWritePage; null when none
};
static_assert(std::is_standard_layout_v<PngDoc> && std::is_trivially_copyable_v<PngDoc>);

// The ring head of a document, seen as a page node.
inline PngPage* PageRingHead(PngDoc* doc) { return reinterpret_cast<PngPage*>(&doc->firstPage); }
