// Internal header of the PNG codec: the CRC-32 variants and their choice.
// Crc32Update (pngpage.h) runs the one the features in use allow; the tests
// run each on the same cases through SelectCrc32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features.h"

// Folds bytes into a running CRC, exactly as Crc32Update does.
using Crc32Fn = uint32_t (*)(uint32_t crc, const uint8_t* bytes, size_t length);

struct Crc32Kernels {
    const char* name;
    Crc32Fn update;
};

// The best variant `features` (kCpu* bits) allow: carry-less folding with
// PCLMULQDQ and SSE2, else the tables.
const Crc32Kernels& SelectCrc32(uint32_t features);
