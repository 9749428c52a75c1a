// Fuzz helper: drives a compression stream the way the codec does, with
// input pieces and output windows of chosen sizes, and checks each run's
// promises on the way (results, window bookkeeping, the engine never writing
// outside the window it was given).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "zip/stream.h"

namespace fuzzio {

// Piece sizes alternate between two values.
struct Schedule {
    int32_t piece[2];
    int32_t window;
};

// 1 to 128 in steps of one, then up to 8128 in steps of 64: small pieces are
// the interesting ones.
inline int32_t PieceSize(uint8_t b) { return b < 128 ? b + 1 : (b - 127) * 64; }

enum class Outcome { End, Error, Truncated, Capped };

struct InflateResult {
    Outcome outcome;
    std::vector<uint8_t> bytes;
};

// Inflates `in` with the schedule; stops at `cap` delivered bytes.
inline InflateResult InflateWith(const uint8_t* in, size_t size, const Schedule& s, size_t cap)
{
    InflateResult res{Outcome::Truncated, {}};
    ZipStream zs{};
    FUZZ_CHECK(InflateBegin(&zs) == 0, "inflate begin");
    // One guard byte after the window: the engine must never reach it.
    std::vector<uint8_t> window(static_cast<size_t>(s.window) + 1);
    window[static_cast<size_t>(s.window)] = 0x5A;
    InflateSetOutput(&zs, window.data(), s.window);
    size_t pos = 0;
    int turn = 0;
    auto feed = [&] {
        const size_t n = std::min<size_t>(static_cast<size_t>(s.piece[turn++ & 1]), size - pos);
        InflateSetInput(&zs, in + pos, static_cast<int32_t>(n));
        pos += n;
    };
    feed();
    for (;;) {
        const int r = InflateRun(&zs);
        const std::ptrdiff_t produced = zs.outNext - zs.outStart;
        FUZZ_CHECK(zs.outStart == window.data() && zs.outSize == s.window, "run moved the window");
        FUZZ_CHECK(produced >= 0 && produced <= s.window, "produced %td into %d", produced, s.window);
        FUZZ_CHECK(window[static_cast<size_t>(s.window)] == 0x5A, "wrote past the window");
        if (r == ZIP_NEED_INPUT) {
            if (pos == size) {
                res.bytes.insert(res.bytes.end(), window.begin(), window.begin() + produced);
                break;
            }
            feed();
            continue;
        }
        res.bytes.insert(res.bytes.end(), window.begin(), window.begin() + produced);
        if (r == ZIP_OUTPUT_FULL) {
            FUZZ_CHECK(produced == s.window, "output full after %td of %d", produced, s.window);
            if (res.bytes.size() >= cap) {
                res.outcome = Outcome::Capped;
                break;
            }
            InflateSetOutput(&zs, window.data(), s.window);
            continue;
        }
        if (r == ZIP_STREAM_END) {
            res.outcome = Outcome::End;
            // The end stays the end and yields nothing.
            InflateSetOutput(&zs, window.data(), s.window);
            FUZZ_CHECK(InflateRun(&zs) == ZIP_STREAM_END && zs.outNext == zs.outStart,
                       "run after the end");
            break;
        }
        FUZZ_CHECK(r == -1, "inflate run gave %d", r);
        res.outcome = Outcome::Error;
        break;
    }
    FUZZ_CHECK(InflateEnd(&zs) == 0 && zs.engine == nullptr, "inflate end");
    FUZZ_CHECK(InflateEnd(&zs) == 0, "second inflate end");
    return res;
}

// Deflates `in`, handed over in pieces, through windows of s.window bytes
// (at least 2).  An empty input cannot be finished and is not asked for.
inline std::vector<uint8_t> DeflateWith(const uint8_t* in, size_t size, const Schedule& s)
{
    std::vector<uint8_t> out;
    ZipStream zs{};
    FUZZ_CHECK(DeflateBegin(&zs) == 0, "deflate begin");
    std::vector<uint8_t> window(static_cast<size_t>(s.window) + 1);
    window[static_cast<size_t>(s.window)] = 0x5A;
    DeflateSetOutput(&zs, window.data(), s.window);
    auto drain = [&](bool full) {
        const std::ptrdiff_t produced = zs.outNext - zs.outStart;
        FUZZ_CHECK(produced >= 0 && produced <= s.window, "produced %td into %d", produced, s.window);
        FUZZ_CHECK(!full || produced == s.window, "output full after %td of %d", produced, s.window);
        FUZZ_CHECK(window[static_cast<size_t>(s.window)] == 0x5A, "wrote past the window");
        out.insert(out.end(), window.begin(), window.begin() + produced);
        DeflateSetOutput(&zs, window.data(), s.window);
    };
    size_t pos = 0;
    int turn = 0;
    while (pos < size) {
        const size_t n = std::min<size_t>(static_cast<size_t>(s.piece[turn++ & 1]), size - pos);
        DeflateSetInput(&zs, in + pos, static_cast<int32_t>(n));
        pos += n;
        for (;;) {
            const int r = DeflateRun(&zs);
            if (r == ZIP_NEED_INPUT)
                break;
            FUZZ_CHECK(r == ZIP_OUTPUT_FULL, "deflate run with input gave %d", r);
            drain(true);
        }
    }
    DeflateSetInput(&zs, nullptr, 0);
    // A block whose end code filled the window may still owe one
    // ZIP_NEED_INPUT; the run after it finishes.
    int owed = 0;
    for (;;) {
        const int r = DeflateRun(&zs);
        if (r == ZIP_STREAM_END) {
            drain(false);
            break;
        }
        if (r == ZIP_NEED_INPUT) {
            FUZZ_CHECK(++owed <= 1, "deflate keeps asking for input after the end of it");
            continue;
        }
        FUZZ_CHECK(r == ZIP_OUTPUT_FULL, "finishing deflate run gave %d", r);
        owed = 0;
        drain(true);
    }
    FUZZ_CHECK(DeflateRun(&zs) == ZIP_STREAM_END && zs.outNext == zs.outStart, "run after the end");
    FUZZ_CHECK(DeflateEnd(&zs) == 0 && zs.engine == nullptr, "deflate end");
    return out;
}

}  // namespace fuzzio
