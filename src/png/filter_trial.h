// Internal header of the PNG codec: the row-filter trial of the compact
// engine.
//
// A page written with the adaptive filter and the compact engine holds its
// first rows (up to kTrialBytes of row data) before compressing any, codes
// them through the stream interface once with filter 0 and once with
// adaptive filters, and keeps
// the mode whose data coded smaller for the whole image.  Drawn images
// (screens, figures, palette-like RGB) often come out smaller unfiltered;
// photographs filtered.  Ties go to adaptive.  The rows are held in one
// buffer of their own, so memory stays one unit whatever the image.
#pragma once

#include <cstddef>
#include <cstdint>

// Row data with filter bytes a trial codes: one unit of the compact engine,
// so the trial codes exactly as the image's first unit will.
constexpr int32_t kTrialBytes = 262144;

// Rows a trial holds for rows of `rowBytes` bytes: at least 1, at most
// `height`, their data with filter bytes within kTrialBytes.
uint32_t FilterTrialRows(int32_t rowBytes, uint32_t height);

// The filter mode (0 or kFilterModeAdaptive) whose data of the `count` rows
// at `rows` (rowBytes each, the image's first) codes smaller with the
// compact engine; `distance` is the filters' pixel distance.  0, or -4500
// when the trial cannot have its memory.
int32_t ChooseFilterByTrial(const uint8_t* rows, uint32_t count, int32_t rowBytes, size_t distance,
                            int32_t* mode);
