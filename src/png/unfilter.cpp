// Row filters reversed (filter method 0) and alpha dropped: the portable
// kernels, the choice of a kernel set, and the entry points the reader and
// the tests call.
//
// The portable kernels are plain byte loops with the filter distance known
// to the compiler; the sets in unfilter_sse2.cpp, unfilter_ssse3.cpp and
// unfilter_avx2.cpp replace them where the CPU allows.  All of them meet the
// contracts in unfilter.h, and the tests hold every set to the same cases.
#include "png/unfilter.h"

#include <cstdlib>
#include <cstring>

#include "cpu_features.h"

namespace {

template <int kBpp>
void SubPortable(uint8_t* dst, const uint8_t* src, const uint8_t*, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint8_t>(src[i] + dst[i - kBpp]);
}

void UpPortable(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint8_t>(src[i] + prior[i]);
}

template <int kBpp>
void AveragePortable(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint8_t>(src[i] + ((dst[i - kBpp] + prior[i]) >> 1));
}

inline uint8_t RestorePaethByte(int a, int b, int c, int x)
{
    return static_cast<uint8_t>(x + PaethPredictor(a, b, c));
}

// The left pixel stays in registers: read back from dst, each byte would
// wait on the store just made.
template <int kBpp>
void PaethPortable(uint8_t* dst, const uint8_t* src, const uint8_t* prior, int32_t n)
{
    uint8_t left[kBpp];
    std::memcpy(left, dst - kBpp, kBpp);
    int32_t i = 0;
    for (; i + kBpp <= n; i += kBpp)
        for (int l = 0; l < kBpp; ++l)
            dst[i + l] = left[l] = RestorePaethByte(left[l], prior[i + l], prior[i + l - kBpp], src[i + l]);
    for (int l = 0; i < n; ++i, ++l)
        dst[i] = RestorePaethByte(left[l], prior[i], prior[i - kBpp], src[i]);
}

void DropAlpha2Portable(uint8_t* dst, const uint8_t* src, int32_t pixels)
{
    for (int32_t i = 0; i < pixels; ++i)
        dst[i] = src[2 * i];
}

void DropAlpha4Portable(uint8_t* dst, const uint8_t* src, int32_t pixels)
{
    for (int32_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
    }
}

constexpr RowKernels kPortable = {
    "portable",
    {SubPortable<1>, SubPortable<2>, SubPortable<3>, SubPortable<4>},
    UpPortable,
    {AveragePortable<1>, AveragePortable<2>, AveragePortable<3>, AveragePortable<4>},
    {PaethPortable<1>, PaethPortable<2>, PaethPortable<3>, PaethPortable<4>},
    DropAlpha2Portable,
    DropAlpha4Portable,
};

// Every set this build has, built once, each a copy of the one below with
// its own kernels filled in, and the features each needs.
struct KernelSets {
    RowKernels set[kRowKernelSets];
    uint32_t needs[kRowKernelSets];
    int count;
};

const KernelSets& Sets()
{
    static const KernelSets sets = [] {
        KernelSets s{};
        s.set[0] = kPortable;
        s.count = 1;
#if ZUBPNG_X86_VARIANTS
        // Each set builds on the one below; the AVX2 set also uses SSE4.1.
        void (*const fill[kRowKernelSets])(RowKernels*) = {nullptr, FillSse2Kernels, FillSsse3Kernels,
                                                           FillAvx2Kernels};
        const uint32_t needs[kRowKernelSets] = {0, kCpuSse2, kCpuSse2 | kCpuSsse3,
                                                kCpuSse2 | kCpuSsse3 | kCpuSse41 | kCpuAvx2};
        for (; s.count < kRowKernelSets; ++s.count) {
            s.set[s.count] = s.set[s.count - 1];
            fill[s.count](&s.set[s.count]);
            s.needs[s.count] = needs[s.count];
        }
#endif
        return s;
    }();
    return sets;
}

}  // namespace

const RowKernels& SelectRowKernels(uint32_t features)
{
    const KernelSets& s = Sets();
    int best = 0;
    for (int i = 1; i < s.count; ++i)
        if ((s.needs[i] & features) == s.needs[i])
            best = i;
    return s.set[best];
}

const RowKernels* RowKernelsOf(RowKernelSet set)
{
    const int i = static_cast<int>(set);
    const KernelSets& s = Sets();
    if (i < 0 || i >= s.count || (s.needs[i] & CpuFeaturesInUse()) != s.needs[i])
        return nullptr;
    return &s.set[i];
}

const RowKernels& ActiveRowKernels() { return ActiveVariant<RowKernels, SelectRowKernels>(); }

void RestoreRowPiece(const RowKernels& k, uint8_t filterType, int32_t bpp, uint8_t* row,
                     const uint8_t* src, const uint8_t* prior, int32_t from, int32_t n)
{
    uint8_t* dst = row + from;
    if (filterType == 0 || filterType > 4) {
        if (dst != src)
            std::memcpy(dst, src, static_cast<size_t>(n));
        return;
    }
    if (filterType == 2) {
        k.up(dst, src, prior + from, n);
        return;
    }
    // The first pixel has no left neighbour: a = c = 0, so Sub keeps the
    // byte, Average adds half the byte above and Paeth the byte above.
    for (; from < bpp && n > 0; ++from, ++dst, ++src, --n) {
        const uint8_t b = prior[from];
        *dst = static_cast<uint8_t>(*src + (filterType == 1 ? 0 : filterType == 3 ? b >> 1 : b));
    }
    if (n <= 0)
        return;
    const UnfilterFn* byBpp = filterType == 1 ? k.sub : filterType == 3 ? k.average : k.paeth;
    byBpp[bpp - 1](dst, src, prior + from, n);
}

void Unfilter(const uint8_t* prior, uint8_t* row, uint8_t filterType, int32_t length,
              int32_t bytesPerPixel)
{
    if (length <= 0)
        return;
    const int32_t bpp = bytesPerPixel >= 1 && bytesPerPixel <= 3 ? bytesPerPixel : 4;
    RestoreRowPiece(ActiveRowKernels(), filterType, bpp, row, row, prior, 0, length);
}
