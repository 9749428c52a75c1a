// Internal header of the driver: what the running CPU can do, and which of
// it the driver may use.
//
// Every area with CPU-specific variants (unfiltering, the writer's row
// filter, CRC-32, Adler-32, the fast inflate loop) follows one scheme:
// - its variants are tables of the same shape (a name and function
//   pointers), the portable table always among them and built everywhere;
// - a Select function maps a feature set to the best table it allows, and
//   the table in use is Select(CpuFeaturesInUse()), chosen once at first use
//   (a function-local static, so thread-safe) and never per call;
// - the features in use are those detected, minus the names listed in the
//   environment variable ZUBPNG_DISABLE_CPU_FEATURES (a comma list of
//   sse2, ssse3, sse4.1, avx2, bmi2, pclmul, or all; unknown names are
//   ignored, so a list written for a newer build still works), read once;
// - tests run every variant on the same cases either by calling Select with
//   each feature set, or through SetCpuTestMask, which disables more
//   features in-process until it is given 0 again.
// A build with ZUBPNG_PORTABLE_ONLY compiles no SIMD file and no intrinsic:
// nothing is detected and every Select gives the portable table.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__) && !defined(ZUBPNG_PORTABLE_ONLY)
#define ZUBPNG_X86_VARIANTS 1
#else
#define ZUBPNG_X86_VARIANTS 0
#endif

// Feature bits; a feature set is a uint32_t of these.
constexpr uint32_t kCpuSse2 = 1u << 0;    // x86-64 baseline
constexpr uint32_t kCpuSsse3 = 1u << 1;
constexpr uint32_t kCpuSse41 = 1u << 2;
constexpr uint32_t kCpuAvx2 = 1u << 3;
constexpr uint32_t kCpuBmi2 = 1u << 4;
constexpr uint32_t kCpuPclmul = 1u << 5;
constexpr uint32_t kCpuAll = (1u << 6) - 1;

// Names as ZUBPNG_DISABLE_CPU_FEATURES spells them, in bit order.
constexpr const char* kCpuFeatureNames[] = {"sse2", "ssse3", "sse4.1", "avx2", "bmi2", "pclmul"};

// What this CPU has (0 in a portable-only build or off x86-64).
inline uint32_t DetectCpuFeatures()
{
    uint32_t f = 0;
#if ZUBPNG_X86_VARIANTS
    __builtin_cpu_init();
    f |= __builtin_cpu_supports("sse2") ? kCpuSse2 : 0;
    f |= __builtin_cpu_supports("ssse3") ? kCpuSsse3 : 0;
    f |= __builtin_cpu_supports("sse4.1") ? kCpuSse41 : 0;
    f |= __builtin_cpu_supports("avx2") ? kCpuAvx2 : 0;
    f |= __builtin_cpu_supports("bmi2") ? kCpuBmi2 : 0;
    f |= __builtin_cpu_supports("pclmul") ? kCpuPclmul : 0;
#endif
    return f;
}

// The features a comma list names ("all" names every one).  Names match
// without regard to case; spaces around them and unknown names are
// ignored; null or empty gives 0.
inline uint32_t ParseCpuFeatureList(const char* list)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto same = [&](const char* word, const char* end, const char* name) {
        for (; word < end && *name; ++word, ++name)
            if (lower(*word) != *name)
                return false;
        return word == end && !*name;
    };
    uint32_t mask = 0;
    for (const char* p = list; p && *p;) {
        while (*p == ' ' || *p == ',')
            ++p;
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        const char* next = end;
        while (end > p && end[-1] == ' ')
            --end;
        if (same(p, end, "all"))
            mask |= kCpuAll;
        for (uint32_t i = 0; i < sizeof kCpuFeatureNames / sizeof kCpuFeatureNames[0]; ++i)
            if (same(p, end, kCpuFeatureNames[i]))
                mask |= 1u << i;
        p = next;
    }
    return mask;
}

// What the driver may use: detected minus ZUBPNG_DISABLE_CPU_FEATURES, read
// once at first use.  Select functions take this, or a subset in tests.
inline uint32_t CpuFeaturesInUse()
{
    static const uint32_t features = [] {
        const char* off = std::getenv("ZUBPNG_DISABLE_CPU_FEATURES");
        return DetectCpuFeatures() & ~ParseCpuFeatureList(off);
    }();
    return features;
}

// Features tests disable in-process on top of the environment's list; 0
// (the start state) leaves every area on its table chosen at first use.
inline std::atomic<uint32_t> g_cpuTestMask{0};

inline void SetCpuTestMask(uint32_t disabled) { g_cpuTestMask.store(disabled, std::memory_order_relaxed); }

// The table an area uses.  Select(CpuFeaturesInUse()) is taken once; only
// while a test mask is set does a call select again.
template <typename Table, const Table& (*Select)(uint32_t)>
inline const Table& ActiveVariant()
{
    static const Table& chosen = Select(CpuFeaturesInUse());
    const uint32_t test = g_cpuTestMask.load(std::memory_order_relaxed);
    return test ? Select(CpuFeaturesInUse() & ~test) : chosen;
}
