// Test helpers for the CPU variants of every area (cpu_features.h): the
// distinct tables a Select function gives over every subset of the
// features in use, and a scope that runs the driver with features masked.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cpu_features.h"

namespace cputest {

// For each distinct table Select gives, the test mask (features disabled)
// that gives it, the table in use without a mask first.
template <typename Table>
std::vector<std::pair<uint32_t, const Table*>> EveryVariant(const Table& (*select)(uint32_t))
{
    std::vector<std::pair<uint32_t, const Table*>> out;
    for (uint32_t off = 0; off <= kCpuAll; ++off) {
        const Table* t = &select(CpuFeaturesInUse() & ~off);
        bool seen = false;
        for (const auto& v : out)
            seen = seen || v.second == t;
        if (!seen)
            out.emplace_back(off, t);
    }
    return out;
}

// Disables `off` in-process for the scope's life.
class MaskScope {
public:
    explicit MaskScope(uint32_t off) { SetCpuTestMask(off); }
    ~MaskScope() { SetCpuTestMask(0); }
    MaskScope(const MaskScope&) = delete;
    MaskScope& operator=(const MaskScope&) = delete;
};

}  // namespace cputest
