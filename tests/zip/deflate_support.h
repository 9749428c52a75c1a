// Test support for the deflate tests: drive a deflate stream the way the PNG
// writer does (pieces of input, output windows of a chosen size), inflate with
// zlib (the independent oracle) and with this project's inflate, and make
// test inputs.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zip/stream.h"

namespace deflate_test {

using Bytes = std::vector<uint8_t>;

struct Outcome {
    Bytes stream;              // every byte produced
    std::vector<int> results;  // every run result, in order
    int failure = 0;           // first result outside 1..3, 0 if none
};

// Piece sizes: the input is cut into pieces of these sizes, cycling; an empty
// schedule gives it in one piece.
struct Feed {
    std::vector<size_t> pieces;
};

// Compresses `in` through windows of `window` bytes (at least 2), given in
// pieces per `feed`, then ends the input with an empty window; `threads`
// other than 0 sets the blocks coded at once before the first run, and
// `parse` other than kDeflateParseGreedy the parse.
inline Outcome Compress(const Bytes& in, size_t window, const Feed& feed = {}, int threads = 0,
                        int32_t parse = kDeflateParseGreedy)
{
    Outcome o;
    ZipStream zs{};
    if (DeflateBegin(&zs) != 0) {
        o.failure = -4500;
        return o;
    }
    if (threads != 0) {
        if (const int rc = DeflateSetThreads(&zs, threads)) {
            o.failure = rc;
            DeflateEnd(&zs);
            return o;
        }
    }
    if (parse != kDeflateParseGreedy) {
        if (const int rc = DeflateSetParse(&zs, parse)) {
            o.failure = rc;
            DeflateEnd(&zs);
            return o;
        }
    }
    Bytes buf(window);
    DeflateSetOutput(&zs, buf.data(), int32_t(window));
    auto drain = [&](bool all) {
        const size_t n = all ? size_t(zs.outNext - zs.outStart) : window;
        o.stream.insert(o.stream.end(), buf.begin(), buf.begin() + n);
        DeflateSetOutput(&zs, buf.data(), int32_t(window));
    };
    // Runs until the engine wants input; false on failure.
    auto runToNeedInput = [&]() {
        for (;;) {
            const int r = DeflateRun(&zs);
            o.results.push_back(r);
            if (r == ZIP_OUTPUT_FULL) {
                drain(false);
                continue;
            }
            if (r == ZIP_NEED_INPUT)
                return true;
            o.failure = r;
            return false;
        }
    };
    size_t pos = 0, k = 0;
    while (pos < in.size()) {
        size_t n = feed.pieces.empty() ? in.size() : feed.pieces[k++ % feed.pieces.size()];
        if (n == 0)
            n = 1;
        if (n > in.size() - pos)
            n = in.size() - pos;
        DeflateSetInput(&zs, in.data() + pos, int32_t(n));
        pos += n;
        if (!runToNeedInput()) {
            DeflateEnd(&zs);
            return o;
        }
    }
    static const uint8_t kNothing = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        DeflateSetInput(&zs, &kNothing, 0);
        const int r = DeflateRun(&zs);
        o.results.push_back(r);
        if (r == ZIP_OUTPUT_FULL) {
            drain(false);
        } else if (r == ZIP_STREAM_END) {
            drain(true);
            break;
        } else if (r != ZIP_NEED_INPUT) {
            o.failure = r;
            break;
        }
    }
    DeflateEnd(&zs);
    return o;
}

// zlib's verdict on a stream: Z_OK with the inflated bytes, or its error.
inline int ZlibInflate(const Bytes& stream, size_t expected, Bytes* out)
{
    out->assign(expected + 1, 0);  // one spare byte shows over-long output
    uLongf n = uLongf(out->size());
    const int rc = uncompress(out->data(), &n, stream.data(), uLong(stream.size()));
    out->resize(n);
    return rc;
}

// This project's inflate engine on a stream given whole, through 8,192-byte
// windows: ZIP_STREAM_END with the inflated bytes, or the failing result.
inline int OwnInflate(const Bytes& stream, Bytes* out)
{
    out->clear();
    ZipStream zs{};
    if (InflateBegin(&zs) != 0)
        return -4500;
    Bytes window(8192);
    InflateSetOutput(&zs, window.data(), int32_t(window.size()));
    InflateSetInput(&zs, stream.data(), int32_t(stream.size()));
    int r;
    for (;;) {
        r = InflateRun(&zs);
        if (r == ZIP_OUTPUT_FULL || r == ZIP_STREAM_END) {
            out->insert(out->end(), zs.outStart, zs.outNext);
            InflateSetOutput(&zs, window.data(), int32_t(window.size()));
        }
        if (r != ZIP_OUTPUT_FULL)
            break;
    }
    InflateEnd(&zs);
    return r;
}

inline Bytes RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// English-like text: words from a small vocabulary with spaces and lines.
inline Bytes TextBytes(size_t n, uint32_t seed)
{
    static const char* const kWords[] = {
        "the", "image", "row", "filter", "deflate", "block", "of", "and", "a", "to",
        "compression", "window", "code", "length", "distance", "symbol", "in", "is",
        "Huffman", "match", "literal", "stream", "zlib", "PNG", "pixel", "palette"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        s += (rng() % 11 == 0) ? ".\n" : " ";
    }
    return Bytes(s.begin(), s.begin() + long(n));
}

// Filter-0 rows of a synthetic RGB image: gradients, flat areas and noise, a
// 0 byte before each row, as the PNG writer compresses them.
inline Bytes ImageRows(int width, int height, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(size_t(height) * (size_t(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        b.push_back(0);
        for (int x = 0; x < width; ++x) {
            const bool flat = (x / 32 + y / 32) % 3 == 0;
            const uint8_t noise = uint8_t(rng() % 4);
            b.push_back(flat ? 200 : uint8_t(x + noise));
            b.push_back(flat ? 180 : uint8_t(y + noise));
            b.push_back(flat ? 40 : uint8_t((x ^ y) + noise));
        }
    }
    return b;
}

// Runs of one byte with random lengths.
inline Bytes Runs(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const size_t len = 1 + rng() % 600;
        b.insert(b.end(), len, uint8_t(rng() % 3));
    }
    b.resize(n);
    return b;
}

// Input whose greedy parse is exactly one match of 3 bytes at each of the
// given distances, with one or more literals before each.  Every three-byte
// string in it is unique except each match and its source, so the parse has
// no other choice: a match's source is a string seen once, and the literal
// after a match cannot extend it.  Each distance d may be moved up to
// `spread[k]` bytes further (within its distance code) to find such a source.
inline Bytes ThreeByteMatches(const std::vector<int>& distances, const std::vector<int>& spread,
                              uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    std::vector<uint8_t> seen(1u << 24, 0);  // occurrences of each string, capped at 2
    auto key = [&](size_t i) { return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16; };
    auto push = [&](uint8_t x) {
        b.push_back(x);
        if (b.size() >= 3 && seen[key(b.size() - 3)] < 2)
            ++seen[key(b.size() - 3)];
    };
    auto pushFresh = [&]() {
        for (;;) {
            const uint8_t x = uint8_t(rng());
            const size_t n = b.size();
            if (n < 2 || !seen[uint32_t(b[n - 2]) | uint32_t(b[n - 1]) << 8 | uint32_t(x) << 16]) {
                push(x);
                return;
            }
        }
    };
    for (int i = 0; i < 1024; ++i)
        pushFresh();
    for (size_t k = 0; k < distances.size(); ++k) {
        for (bool done = false; !done;) {
            pushFresh();
            const size_t p = b.size();
            for (int d = distances[k]; d <= distances[k] + spread[k] && !done; ++d) {
                const size_t src = p - size_t(d);
                const uint32_t j1 = uint32_t(b[p - 2]) | uint32_t(b[p - 1]) << 8 | uint32_t(b[src]) << 16;
                const uint32_t j2 = uint32_t(b[p - 1]) | uint32_t(b[src]) << 8 | uint32_t(b[src + 1]) << 16;
                if (seen[key(src)] == 1 && !seen[j1] && !seen[j2] && j1 != j2) {
                    for (int i = 0; i < 3; ++i)
                        push(b[p - size_t(d) + size_t(i)]);
                    done = true;
                }
            }
        }
    }
    pushFresh();
    return b;
}

// `values[i]` repeated as often as the i-th Fibonacci number (1, 1, 2, 3, ...),
// in a shuffled order.
inline std::vector<int> FibonacciMix(const std::vector<int>& values, uint32_t seed)
{
    std::vector<int> out;
    int a = 1, b = 1;
    for (int v : values) {
        out.insert(out.end(), size_t(a), v);
        const int next = a + b;
        a = b;
        b = next;
    }
    std::mt19937 rng(seed);
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// Distance codes 2..19 (3 to 769 bytes back) with Fibonacci counts 1 to
// 2,584: 6,764 matches in one block of about 29,000 bytes.
inline Bytes SkewedDistances()
{
    const int kBase[18] = {3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769};
    std::vector<int> codes;
    for (int c = 0; c < 18; ++c)
        codes.push_back(c);
    std::vector<int> distances, spread;
    for (int c : FibonacciMix(codes, 71)) {
        distances.push_back(kBase[c]);
        spread.push_back((1 << (c / 2)) - 1);  // the code's extra-bit range
    }
    return ThreeByteMatches(distances, spread, 73);
}

// Cost (sum of count times length) of an optimal prefix code without a
// length limit, from the counts alone.
inline long FreeOptimumCost(const std::vector<long>& counts)
{
    std::multiset<long> w;
    for (long c : counts)
        if (c)
            w.insert(c);
    long cost = 0;
    while (w.size() > 1) {
        const long x = *w.begin();
        w.erase(w.begin());
        const long y = *w.begin();
        w.erase(w.begin());
        cost += x + y;
        w.insert(x + y);
    }
    return cost;
}

}  // namespace deflate_test
