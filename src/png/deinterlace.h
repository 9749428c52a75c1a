// Internal header of the PNG codec: Adam7 passes and the rows they make.
//
// An interlaced image is delivered top to bottom without holding the whole
// image.  Every even row is made of pixels of passes 1-6 only, and every odd
// row is exactly one row of pass 7 (first column 0, step 1).  So the reader
// keeps the unfiltered rows of passes 1-6 as the file stores them (packed,
// no filter bytes) in a store that grows as their data is inflated, and
// delivers nothing until pass 6 is complete; from then on it alternates an
// even row put together from the store with the next row of pass 7, which is
// delivered as it is decoded and never stored.
//
// Memory therefore follows the data: the store never holds more bytes than
// inflate has produced, and a header alone commits nothing beyond the row
// buffers of one row.  The store is at most half of the image's stored bytes
// (passes 1-6 hold a quarter and a quarter of the pixels).
#pragma once

#include <cstdint>

constexpr int kAdam7PassCount = 7;
constexpr int kAdam7OddRowPass = 6;  // index of pass 7: every odd row, whole

struct Adam7Geometry {
    uint32_t width[kAdam7PassCount];     // pixels per row of each pass; 0 for an empty pass
    uint32_t height[kAdam7PassCount];    // rows of each pass; 0 for an empty pass
    int32_t rowBytes[kAdam7PassCount];   // stored bytes of one row without its filter byte
    uint64_t storeOffset[kAdam7PassCount];  // where each of passes 1-6 starts in the store
    uint64_t storeSize;                  // bytes of passes 1-6 together
};

// The passes of a width x height image of `pixelBits` bits per pixel
// (depth x samples).  Passes with no pixel have width and height 0.
void ComputeAdam7(uint32_t width, uint32_t height, uint32_t pixelBits, Adam7Geometry* g);

// Puts even row y (y even, y < height) together from the stored rows of
// passes 1-6 into row (the image's stored row bytes, padding bits zero).
// The store must hold every pass 1-6 row that row y takes pixels from.
void AssembleEvenRow(const Adam7Geometry& g, const uint8_t* store, uint32_t y, uint32_t pixelBits,
                     uint8_t* row, int32_t rowBytes);
