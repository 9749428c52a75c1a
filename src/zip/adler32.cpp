// Adler-32: the portable loop, the choice of variant and the entry point.
//
// The sums are reduced once per run of kAdlerMaxRun bytes, the longest run
// in which they cannot pass 2^32; within a run the portable loop takes four
// bytes a step.  The SSE2 variant (adler32_sse2.cpp) takes 16.
#include "zip/adler32.h"

uint32_t Adler32Portable(uint32_t adler, const uint8_t* data, uint32_t size)
{
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    while (size > 0) {
        const uint32_t n = size < kAdlerMaxRun ? size : kAdlerMaxRun;
        size -= n;
        Adler32Tail(&a, &b, data, n);
        data += n;
    }
    return b << 16 | a;
}

namespace {

constexpr Adler32Kernels kPortableAdler = {"portable", Adler32Portable};
#if ZUBPNG_X86_VARIANTS
constexpr Adler32Kernels kSse2Adler = {"sse2", Adler32Sse2};
#endif

}  // namespace

const Adler32Kernels& SelectAdler32(uint32_t features)
{
#if ZUBPNG_X86_VARIANTS
    if (features & kCpuSse2)
        return kSse2Adler;
#endif
    (void)features;
    return kPortableAdler;
}

uint32_t ZipAdler32(uint32_t adler, const uint8_t* data, uint32_t size)
{
    return ActiveVariant<Adler32Kernels, SelectAdler32>().update(adler, data, size);
}
