// Internal header of the PNG codec: the record of a page for writing and
// the functions that open (pnghead.cpp) and finish it (pngwrite.cpp).
#pragma once

#include <cstdint>

#include "png/pngpage.h"

// A page for writing: the shared head, then the row being gathered and the
// IDAT chunk's bookkeeping.  The life table at the top of pngwrite.cpp says
// when each field is set.  A further compression engine adds its choice and
// its state here, beside the deflate stream's flag.
struct PngWritePage : PngPage {
    // ---- compression
    int32_t deflating;        // zip holds a deflate engine
    // ---- rows
    uint8_t* curRow;          // rowBytes bytes: the part of a row gathered so far
    int32_t rowFill;          // bytes of curRow gathered, 0 to rowBytes - 1 between calls
    int32_t samplesPerPixel;  // from tag 277 (1 when the tag is absent)
    uint8_t filterMode;       // row filter mode of ZUB_TAG_ROW_FILTER, 0..5
    uint8_t* filterRows;      // with a row filter: the raw row above, then the work rows
    uint32_t rowsWritten;     // whole rows given to the deflate stream, counted up to the height
    uint8_t* trialRows;       // the compact engine's filter trial: the first rows, held until it
                              // has run (filter_trial.h); null without a trial or after it
    uint32_t trialHeld;       // rows held in trialRows
    uint32_t trialRowCount;   // rows the trial takes
    // ---- the IDAT chunk
    int32_t idatStart;        // stream offset of the IDAT chunk's length field
    int32_t idatWritten;      // compressed bytes written into the IDAT chunk
    uint32_t crc;             // running CRC-32 of the chunk being written
    // ---- the document's list of pages for writing
    PngWritePage* nextWritePage;  // null at its end
};

// Makes the page's tag set with the empty tags the host fills.
int32_t BuildWriteTags(PngWritePage* page);
// Finishes the file: ends the deflate stream, the IDAT chunk and IEND,
// patches the IDAT length.  0 or a negative code; the caller releases the
// page.
int32_t CloseWritePage(PngWritePage* page);
