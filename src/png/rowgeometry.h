// Internal header of the PNG codec: the size of a pixel and of a row, the
// one calculator of reader and writer.
#pragma once

#include <cstdint>

#include "checked.h"
#include "zubpng/zubpng.h"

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

// Bytes of one row without its filter byte, (bitDepth * width * samples + 7)
// / 8.  0 on success with *out set; ZUB_ERR_NOT_PNG when the row would be
// empty; ZUB_ERR_NO_MEMORY when it would exceed 2^31 - 1 bytes (no row
// buffer of that size exists).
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
