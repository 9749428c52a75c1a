// The row-restore kernels alone, every set this machine has side by side:
// Average and Paeth (the filters with a chain through the left pixel) on
// 1..4-byte pixels, over photograph-like rows (small steps, so a branchy
// kernel sees the mispredictions it would see on real images).  No peer
// exposes its kernels, so the portable set is the reference to read the
// vector sets against.
//
//   Unfilter/<filter>-<bpp>/zubpng-<set>    MB/s of restored bytes
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "png/unfilter.h"

namespace {

constexpr int32_t kRow = 4096;  // a screenshot row of 1024 RGBA pixels

std::vector<uint8_t> PhotoRow(std::mt19937& rng)
{
    std::vector<uint8_t> row(kRow);
    uint8_t level = uint8_t(rng());
    for (auto& x : row)
        x = level = uint8_t(level + int(rng() % 9) - 4);
    return row;
}

void RestoreRows(benchmark::State& state, const RowKernels* k, uint8_t filterType, int32_t bpp)
{
    std::mt19937 rng(42);
    const std::vector<uint8_t> prior = PhotoRow(rng), filtered = PhotoRow(rng);
    std::vector<uint8_t> row(kRow);
    for (auto _ : state) {
        RestoreRowPiece(*k, filterType, bpp, row.data(), filtered.data(), prior.data(), 0, kRow);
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
            for (int32_t bpp = 1; bpp <= 4; ++bpp) {
                const std::string id = std::string("Unfilter/") + name + "-" + std::to_string(bpp) +
                                       "/zubpng-" + k->name;
                benchmark::RegisterBenchmark(id.c_str(), RestoreRows, k, type, bpp);
            }
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
