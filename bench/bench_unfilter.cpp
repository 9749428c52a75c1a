// The row-restore kernels alone, every set this machine has side by side:
// Average and Paeth (the filters with a chain through the left pixel) on
// 1..4-byte pixels, over photograph-like rows (small steps) and over noise
// (where a branchy kernel mispredicts half its choices).  No peer
// exposes its kernels, so the portable set is the reference to read the
// vector sets against.
//
//   Unfilter/<filter>-<bpp>[-noise]/zubpng-<set>    MB/s of restored bytes
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "png/unfilter.h"

namespace {

constexpr int32_t kRow = 4096;  // a screenshot row of 1024 RGBA pixels

// Small steps, as in photographs; or, for noise, any byte.
std::vector<uint8_t> TestRow(std::mt19937& rng, bool noise)
{
    std::vector<uint8_t> row(kRow);
    uint8_t level = uint8_t(rng());
    for (auto& x : row)
        x = level = noise ? uint8_t(rng()) : uint8_t(level + int(rng() % 9) - 4);
    return row;
}

void RestoreRows(benchmark::State& state, const RowKernels* k, uint8_t filterType, int32_t bpp,
                 bool noise)
{
    // Rows enough that a branch predictor cannot learn them by heart
    // (128 KiB, so they stay in the second-level cache).
    constexpr int kRows = 16;
    std::mt19937 rng(42);
    std::vector<std::vector<uint8_t>> prior, filtered;
    for (int r = 0; r < kRows; ++r) {
        prior.push_back(TestRow(rng, noise));
        filtered.push_back(TestRow(rng, noise));
    }
    std::vector<uint8_t> row(kRow);
    int r = 0;
    for (auto _ : state) {
        RestoreRowPiece(*k, filterType, bpp, row.data(), filtered[r].data(), prior[r].data(), 0, kRow);
        r = (r + 1) % kRows;
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRow);
}

const int registered = [] {
    for (int s = 0; s < kRowKernelSets; ++s) {
        const RowKernels* k = RowKernelsOf(static_cast<RowKernelSet>(s));
        if (!k)
            continue;
        for (const auto& [name, type] : {std::pair<const char*, uint8_t>{"average", 3}, {"paeth", 4}})
            for (int32_t bpp = 1; bpp <= 4; ++bpp)
                for (bool noise : {false, true}) {
                    const std::string id = std::string("Unfilter/") + name + "-" + std::to_string(bpp) +
                                           (noise ? "-noise" : "") + "/zubpng-" + k->name;
                    benchmark::RegisterBenchmark(id.c_str(), RestoreRows, k, type, bpp, noise);
                }
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
