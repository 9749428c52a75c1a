// Internal header of the PNG codec: the Paeth predictor of one byte, the one
// scalar form shared by the row filters and the unfilter kernels' heads and
// tails (the SIMD kernels compute the same choice lane by lane).
#pragma once

#include <cstdint>

// Nearest of left a, above b and upper left c to a + b - c; ties go to
// left, then above.
inline uint8_t PaethPredictor(int a, int b, int c)
{
    const int pa = b > c ? b - c : c - b;
    const int pb = a > c ? a - c : c - a;
    const int pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}
