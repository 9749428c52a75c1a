// Internal header of the PNG codec: the Paeth predictor of one byte, the one
// scalar form shared by the row filters and the unfilter kernels' heads and
// tails (the SIMD kernels compute the same choice lane by lane).
#pragma once

#include <cstdint>

// Nearest of left a, above b and upper left c to a + b - c; ties go to
// left, then above.  Without branches: on text and noise the choice is a
// coin toss, and a mispredicted branch costs more than the whole byte.
// With p = b - c the choice along a is four runs, as unfilter_paeth_simd.h
// derives: a up to lo = min(c - 2p, b); then min(b, c) up to t2 and
// max(b, c) after it; then a again from hi = max(c - 2p, b).  p = 0 leaves
// nothing between lo and hi.
inline uint8_t PaethPredictor(int a, int b, int c)
{
    // Minima, maxima and the last choice by sign masks (v >> 31 is -1 for
    // negative v): written as selects, the compiler turns some of them
    // back into branches (it keeps the one for pred a conditional move).
    const int np = c - b;
    const int below = np >> 31;               // -1 where b > c
    const int least = b + (np & below);       // min(b, c)
    const int most = b + c - least;
    const int k = c + 2 * np;
    const int d = k - b;
    const int lo = b + (d & (d >> 31));       // min(k, b)
    const int hi = k + b - lo;
    const int t2 = c + ((np + below) >> 1);
    const int pred = a > t2 ? most : least;
    const int outside = ((a - lo - 1) | (hi - 1 - a)) >> 31;
    return static_cast<uint8_t>(pred ^ ((pred ^ a) & outside));
}
