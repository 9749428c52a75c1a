// Fuzz target: the inflate stream.
//
// The first four bytes choose two input piece sizes and the output window;
// the rest is the zlib stream.  The stream is inflated with that schedule,
// with it and the fast path turned off or kept to its portable variant
// (exactly the same results), and in
// one piece through a large window: the outcome (end, error, input used up)
// must agree, the decoded bytes of two ended streams must be identical, and
// otherwise one must be the start of the other (decoded bytes may still be
// pending in the engine when a run stops).
#include <algorithm>
#include <cstdint>

#include "cpu_features.h"
#include "zip/inflate.h"
#include "zip_drive.h"

namespace {
constexpr size_t kCap = 32 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const fuzzio::Schedule s{{fuzzio::PieceSize(data[0]), fuzzio::PieceSize(data[1])},
                             1 + static_cast<int32_t>(fuzzio::Le(data + 2, 2))};
    const uint8_t* in = data + 4;
    const size_t n = size - 4;
    const fuzzio::InflateResult a = fuzzio::InflateWith(in, n, s, kCap);
    const fuzzio::InflateResult b = fuzzio::InflateWith(in, n, {{1 << 20, 1 << 20}, 1 << 16}, kCap);
    // The fast path is a shortcut only: without it, the same results.
    ZipInflateTestFastPath(false);
    const fuzzio::InflateResult careful = fuzzio::InflateWith(in, n, s, kCap);
    ZipInflateTestFastPath(true);
    // Its portable variant, where the CPU runs another: the same again.
    SetCpuTestMask(kCpuAll);
    const fuzzio::InflateResult portable = fuzzio::InflateWith(in, n, s, kCap);
    SetCpuTestMask(0);
    using fuzzio::Outcome;
    FUZZ_CHECK(careful.outcome == a.outcome && careful.bytes == a.bytes,
               "fast path on and off disagree: outcome %d / %d, %zu / %zu bytes",
               static_cast<int>(a.outcome), static_cast<int>(careful.outcome), a.bytes.size(),
               careful.bytes.size());
    FUZZ_CHECK(portable.outcome == a.outcome && portable.bytes == a.bytes,
               "portable fast path disagrees: outcome %d / %d, %zu / %zu bytes",
               static_cast<int>(a.outcome), static_cast<int>(portable.outcome), a.bytes.size(),
               portable.bytes.size());
    if (a.outcome == Outcome::Capped || b.outcome == Outcome::Capped)
        return 0;
    FUZZ_CHECK(a.outcome == b.outcome, "outcome %d with the schedule, %d in one piece",
               static_cast<int>(a.outcome), static_cast<int>(b.outcome));
    if (a.outcome == Outcome::End) {
        FUZZ_CHECK(a.bytes == b.bytes, "decoded %zu and %zu bytes that differ", a.bytes.size(),
                   b.bytes.size());
    } else {
        const size_t common = std::min(a.bytes.size(), b.bytes.size());
        FUZZ_CHECK(std::equal(a.bytes.begin(), a.bytes.begin() + common, b.bytes.begin()),
                   "decoded bytes differ before the stream stopped");
    }
    return 0;
}
