// Internal header of the PNG codec: reversing row filters and dropping alpha
// samples, with SIMD variants chosen once, at first use.
//
// The kernels come in sets: portable (plain C++, every target), SSE2 (every
// x86-64), SSSE3 and AVX2 (x86-64 CPUs that have them).  Each set starts as a
// copy of the set below it and replaces the kernels it does better, so every
// set is complete.  The reader uses the best set the features in use allow
// (cpu_features.h), and the tests run every set this machine has on the
// same cases.
//
// A row is restored in pieces as its filtered bytes arrive (a row may span
// decoded windows), straight from the decoded window into the row buffer.
// Every filter depends only on bytes to the left and on the prior row, so a
// piece needs only the restored pixel before it; RestoreRowPiece gives the
// row's first pixel (no left neighbour) its own rule, so the kernels always
// have a left pixel to read.
#pragma once

#include <cstdint>

#include "png/paeth.h"

// Restores n bytes: dst[i] = src[i] + predictor(a, b, c) modulo 256, where
// a = dst[i - bpp] (restored), b = prior[i], c = prior[i - bpp].
// Preconditions: dst[-bpp..-1] and prior[-bpp..-1] are readable and hold the
// pixel to the left; dst is src (in place) or overlaps neither src nor prior.
// Nothing outside dst[0, n) is written and nothing outside [-bpp, n) is read.
using UnfilterFn = void (*)(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n);

// Copies the colour bytes of `pixels` whole pixels and passes over each
// alpha byte: grey+alpha gives 1 byte of 2, RGBA 3 bytes of 4.  dst and src
// do not overlap; exactly pixels * (bpp - 1) bytes of dst are written.
using DropAlphaFn = void (*)(uint8_t* dst, const uint8_t* src, int32_t pixels);

struct RowKernels {
    const char* name;
    UnfilterFn sub[4];       // by bytes per pixel: [0] is 1 byte, [3] is 4
    UnfilterFn up;           // the left pixel is not read
    UnfilterFn average[4];
    UnfilterFn paeth[4];
    DropAlphaFn dropAlpha2;  // grey+alpha
    DropAlphaFn dropAlpha4;  // RGBA
};

enum class RowKernelSet { Portable, Sse2, Ssse3, Avx2 };
constexpr int kRowKernelSets = 4;

// The best set `features` (kCpu* bits) allow; the portable set at least.
const RowKernels& SelectRowKernels(uint32_t features);
// The kernels of one set; null where this build lacks the set or the
// features in use do not allow it.
const RowKernels* RowKernelsOf(RowKernelSet set);
// What the reader uses: SelectRowKernels of the features in use.
const RowKernels& ActiveRowKernels();

// Restores bytes [from, from + n) of a row of bpp-byte pixels (bpp 1..4):
// row[from + i] from the filtered byte src[i], with row[0, from) already
// restored.  src is row + from (in place) or overlaps neither row nor prior.
void RestoreRowPiece(const RowKernels& k, uint8_t filterType, int32_t bpp, uint8_t* row,
                     const uint8_t* src, const uint8_t* prior, int32_t from, int32_t n);

// Each set's kernels over a copy of the set below (x86-64 builds with SIMD
// variants only).
void FillSse2Kernels(RowKernels* k);
void FillSsse3Kernels(RowKernels* k);
void FillAvx2Kernels(RowKernels* k);

// A whole row at once, in place (filter method 0), with the active set:
// what the row decoder does piece by piece, for callers that hold the row.
void Unfilter(const uint8_t* prior, uint8_t* row, uint8_t filterType, int32_t length,
              int32_t bytesPerPixel);
