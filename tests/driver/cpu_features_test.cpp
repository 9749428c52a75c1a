// The one way every area picks its CPU variant: the feature list of
// ZUBPNG_DISABLE_CPU_FEATURES, each area's choice for a feature set, and
// the in-process test mask.
//
// Guards against: a name that disables the wrong feature (or none), an area
// that uses a variant whose instructions are disabled, the portable table
// missing from an area, a test mask that does not reach an area (its tests
// would then run one variant twice), a mask left on, and a portable-only
// build that still detects or selects a SIMD variant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cpu_features.h"
#include "cpu_variants.h"
#include "png/pngcrc.h"
#include "png/rowfilter.h"
#include "png/unfilter.h"
#include "zip/adler32.h"
#include "zip/inflate.h"

namespace {

TEST(CpuFeatures, ListNamesFeatures)
{
    struct Case {
        const char* list;
        uint32_t mask;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"sse2", kCpuSse2},
        {"ssse3", kCpuSsse3},
        {"sse4.1", kCpuSse41},
        {"avx2", kCpuAvx2},
        {"bmi2", kCpuBmi2},
        {"pclmul", kCpuPclmul},
        {"avx2,ssse3,bmi2,pclmul,sse2", kCpuAvx2 | kCpuSsse3 | kCpuBmi2 | kCpuPclmul | kCpuSse2},
        {" AVX2 , Bmi2 ", kCpuAvx2 | kCpuBmi2},
        {"all", kCpuAll},
        {"avx512,neon", 0},             // unknown names are ignored
        {"avx2,avx512,,pclmul", kCpuAvx2 | kCpuPclmul},
        {"sse", 0},                     // a prefix of a name is not the name
        {"sse2x", 0},
        {"ssse3,ssse3", kCpuSsse3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.mask, ParseCpuFeatureList(c.list)) << (c.list ? c.list : "(null)");
}

TEST(CpuFeatures, InUseIsDetectedMinusTheEnvironmentsList)
{
    const uint32_t off = ParseCpuFeatureList(std::getenv("ZUBPNG_DISABLE_CPU_FEATURES"));
    EXPECT_EQ(DetectCpuFeatures() & ~off, CpuFeaturesInUse());
#if !ZUBPNG_X86_VARIANTS
    EXPECT_EQ(0u, DetectCpuFeatures()) << "a portable-only build detects nothing";
#endif
}

// Each area: what its variants need, and whether its table in use follows
// the test mask.  Every area must have its portable table at feature set 0
// and give it back whenever a feature its variant needs is missing.
template <typename Table, const Table& (*Select)(uint32_t)>
void CheckArea(const char* area, uint32_t needs, const Table& (*active)())
{
    SCOPED_TRACE(area);
    const Table& portable = Select(0);
    EXPECT_STREQ("portable", portable.name);
    EXPECT_EQ(&Select(CpuFeaturesInUse()), &active());
    for (uint32_t bit = 1; bit <= kCpuAll; bit <<= 1)
        if (needs & bit) {
            EXPECT_EQ(&portable, &Select(kCpuAll & ~bit)) << "bit " << bit;
        }
    {
        cputest::MaskScope scope(kCpuAll);
        EXPECT_EQ(&portable, &active());
    }
    EXPECT_EQ(&Select(CpuFeaturesInUse()), &active()) << "the mask is off again";
    const auto variants = cputest::EveryVariant(Select);
    EXPECT_EQ(&portable, variants.back().second);
#if ZUBPNG_X86_VARIANTS
    if ((CpuFeaturesInUse() & needs) == needs) {
        EXPECT_EQ(2u, variants.size()) << "this CPU has the SIMD variant";
    }
#else
    EXPECT_EQ(1u, variants.size()) << "a portable-only build has the portable table alone";
#endif
}

const Crc32Kernels& ActiveCrc32() { return ActiveVariant<Crc32Kernels, SelectCrc32>(); }
const Adler32Kernels& ActiveAdler32() { return ActiveVariant<Adler32Kernels, SelectAdler32>(); }
const InflateFastKernels& ActiveInflateFast() { return ActiveVariant<InflateFastKernels, SelectInflateFast>(); }

TEST(CpuFeatures, EveryAreaFollowsTheFeaturesAndTheMask)
{
    CheckArea<RowFilterKernels, SelectRowFilter>("row filter", kCpuSse2, ActiveRowFilter);
    CheckArea<Crc32Kernels, SelectCrc32>("crc32", kCpuSse2 | kCpuPclmul, ActiveCrc32);
    CheckArea<Adler32Kernels, SelectAdler32>("adler32", kCpuSse2, ActiveAdler32);
    CheckArea<InflateFastKernels, SelectInflateFast>("inflate fast loop", kCpuBmi2, ActiveInflateFast);
}

// The unfilter sets build on each other: each needs what the one below does.
TEST(CpuFeatures, UnfilterSetsFollowTheFeaturesAndTheMask)
{
    EXPECT_STREQ("portable", SelectRowKernels(0).name);
    EXPECT_EQ(&SelectRowKernels(0), &SelectRowKernels(kCpuAll & ~kCpuSse2));
    EXPECT_EQ(&SelectRowKernels(CpuFeaturesInUse()), &ActiveRowKernels());
    {
        cputest::MaskScope scope(kCpuAll);
        EXPECT_EQ(&SelectRowKernels(0), &ActiveRowKernels());
    }
    struct Case {
        uint32_t features;
        RowKernelSet set;
    };
    const Case cases[] = {
        {kCpuSse2, RowKernelSet::Sse2},
        {kCpuSse2 | kCpuSsse3, RowKernelSet::Ssse3},
        {kCpuSse2 | kCpuSsse3 | kCpuSse41, RowKernelSet::Ssse3},
        {kCpuSse2 | kCpuSsse3 | kCpuAvx2, RowKernelSet::Ssse3},  // AVX2's set also uses SSE4.1
        {kCpuSse2 | kCpuSsse3 | kCpuSse41 | kCpuAvx2, RowKernelSet::Avx2},
        {kCpuSsse3 | kCpuSse41 | kCpuAvx2, RowKernelSet::Portable},
    };
    for (const Case& c : cases) {
        const RowKernels* want = RowKernelsOf(c.set);
        if (!want)
            continue;  // this build or the features in use lack the set
        EXPECT_EQ(want, &SelectRowKernels(c.features)) << "features " << c.features;
    }
#if !ZUBPNG_X86_VARIANTS
    EXPECT_EQ(1u, cputest::EveryVariant(SelectRowKernels).size());
#endif
}

}  // namespace
