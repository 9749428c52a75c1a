// Internal header of the driver: what the running CPU can do.
//
// SIMD variants are chosen once, at first use, from these flags; the portable
// code stays beside every variant and builds on every target.  Each area keeps
// its own test switch that forces its portable path, so a test can run every
// variant on the same cases whatever machine it runs on.
#pragma once

struct CpuFeatures {
    bool sse2;      // x86-64 baseline
    bool ssse3;
    bool sse41;
    bool avx2;
    bool bmi2;
    bool pclmul;
};

// Read once, thread-safe (a function-local static); all false off x86.
inline const CpuFeatures& GetCpuFeatures()
{
    static const CpuFeatures features = [] {
        CpuFeatures f{};
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        f.sse2 = __builtin_cpu_supports("sse2");
        f.ssse3 = __builtin_cpu_supports("ssse3");
        f.sse41 = __builtin_cpu_supports("sse4.1");
        f.avx2 = __builtin_cpu_supports("avx2");
        f.bmi2 = __builtin_cpu_supports("bmi2");
        f.pclmul = __builtin_cpu_supports("pclmul");
#endif
        return f;
    }();
    return features;
}
