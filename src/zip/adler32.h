// Internal header of the zip engine: Adler-32 of RFC 1950 (section 8.2),
// with its variants chosen once from the features in use (cpu_features.h).
#pragma once

#include <cstdint>

#include "cpu_features.h"

constexpr uint32_t kAdlerBase = 65521;
// Largest n with 255 n (n + 1) / 2 + (n + 1) (kAdlerBase - 1) below 2^32: the
// sums can go that many bytes between reductions.
constexpr uint32_t kAdlerMaxRun = 5552;

// Adler-32 continued over `size` bytes (start with 1).
uint32_t ZipAdler32(uint32_t adler, const uint8_t* data, uint32_t size);

// One variant; each gives ZipAdler32's value for every input.
using Adler32Fn = uint32_t (*)(uint32_t adler, const uint8_t* data, uint32_t size);

struct Adler32Kernels {
    const char* name;
    Adler32Fn update;
};

// The best variant `features` (kCpu* bits) allow: SSE2, else portable.
const Adler32Kernels& SelectAdler32(uint32_t features);

uint32_t Adler32Portable(uint32_t adler, const uint8_t* data, uint32_t size);
#if ZUBPNG_X86_VARIANTS
uint32_t Adler32Sse2(uint32_t adler, const uint8_t* data, uint32_t size);
#endif

// The bytes of one run left after a vector loop, and the reduction (both
// variants end every run with it).
inline void Adler32Tail(uint32_t* a, uint32_t* b, const uint8_t* data, uint32_t n)
{
    uint32_t s1 = *a, s2 = *b;
    for (; n >= 4; n -= 4, data += 4) {
        s1 += data[0];
        s2 += s1;
        s1 += data[1];
        s2 += s1;
        s1 += data[2];
        s2 += s1;
        s1 += data[3];
        s2 += s1;
    }
    for (; n > 0; --n) {
        s1 += *data++;
        s2 += s1;
    }
    *a = s1 % kAdlerBase;
    *b = s2 % kAdlerBase;
}
