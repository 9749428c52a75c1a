// Internal header of the PNG codec: the CRC-32 of chunks (pngcrc.cpp) and
// its variants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features.h"

// Folds bytes into a running CRC (polynomial 0xEDB88320).  No inversion on
// entry or exit: callers start at kCrcStart and store the complement.
// Runs the variant the features in use allow (SelectCrc32), chosen once.
uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t length);
// The table version alone, on every CPU.
uint32_t Crc32UpdatePortable(uint32_t crc, const uint8_t* bytes, size_t length);
// x86-64 with PCLMULQDQ only (pngcrc_clmul.cpp): folds at least 64 bytes,
// all but the last length % 16, and stores how many in *used.
uint32_t Crc32FoldClmul(uint32_t crc, const uint8_t* bytes, size_t length, size_t* used);
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

// One variant of Crc32Update; each gives its value for every input.
using Crc32Fn = uint32_t (*)(uint32_t crc, const uint8_t* bytes, size_t length);

struct Crc32Kernels {
    const char* name;
    Crc32Fn update;
};

// The best variant `features` (kCpu* bits) allow: carry-less folding with
// PCLMULQDQ and SSE2, else the tables.  The tests run each on the same
// cases through it.
const Crc32Kernels& SelectCrc32(uint32_t features);
