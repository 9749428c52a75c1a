// Test support for the inflate engine: drive a stream through the stream
// interface under a feed schedule, build odd streams bit by bit, and make
// reference streams and data with zlib.
//
// Every input and output window is a heap block of exactly its size, so the
// sanitizer build catches any read or write outside the windows.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu_variants.h"
#include "zip/inflate.h"
#include "zip/stream.h"

namespace inflate_test {

using Bytes = std::vector<uint8_t>;

// Sizes of successive windows: fixed, or drawn from [lo, hi] with a seed.
struct Schedule {
    int32_t lo = 1 << 30;
    int32_t hi = 1 << 30;
    uint32_t seed = 0;
    static Schedule Fixed(int32_t n) { return {n, n, 0}; }
    static Schedule Random(int32_t lo, int32_t hi, uint32_t seed) { return {lo, hi, seed}; }
    static Schedule Whole() { return {}; }
};

class SizeSource {
  public:
    explicit SizeSource(const Schedule& s) : s_(s), rng_(s.seed) {}
    int32_t Next()
    {
        if (s_.lo == s_.hi)
            return s_.lo;
        return std::uniform_int_distribution<int32_t>(s_.lo, s_.hi)(rng_);
    }

  private:
    Schedule s_;
    std::mt19937 rng_;
};

// What a stream did: every run's result and the bytes it put into its
// output window, and all bytes delivered.
struct RunLog {
    std::vector<int> results;
    std::vector<int32_t> produced;  // bytes delivered by each run
    // Where the engine stood after each run: its state, its pending bytes
    // and the input bits it has not consumed (held or still in the window;
    // which of the two is free to differ).
    struct Mark {
        int32_t state;
        uint32_t pending;
        int64_t bitsLeft;
        bool operator==(const Mark& o) const
        {
            return state == o.state && pending == o.pending && bitsLeft == o.bitsLeft;
        }
    };
    std::vector<Mark> marks;
    Bytes out;
    int last = 0;        // the final result
    int engineCode = 0;  // the engine's own code after a failure (its sticky state)
    bool operator==(const RunLog& o) const
    {
        return results == o.results && produced == o.produced && marks == o.marks && out == o.out && last == o.last &&
               engineCode == o.engineCode;
    }
};

// One drive of Inflate (below), with the fast path on or off.
inline RunLog InflateOnce(const Bytes& stream, const Schedule& inSched, const Schedule& outSched,
                          bool fast, size_t maxRuns)
{
    ZipInflateTestFastPath(fast);
    RunLog log;
    ZipStream zs{};
    if (InflateBegin(&zs) != 0) {
        log.last = -4500;
        ZipInflateTestFastPath(true);
        return log;
    }
    SizeSource inSizes(inSched), outSizes(outSched);
    size_t inPos = 0;
    // A window keeps its block while the size stays the same.
    std::unique_ptr<uint8_t[]> inBuf, outBuf;
    size_t inBufSize = 0, outBufSize = 0;
    auto exactBlock = [](std::unique_ptr<uint8_t[]>& buf, size_t& have, size_t n) {
        if (!buf || have != n) {
            buf.reset(new uint8_t[n ? n : 1]);
            have = n;
        }
    };
    auto giveInput = [&] {
        const size_t left = stream.size() - inPos;
        size_t n = static_cast<size_t>(inSizes.Next());
        if (n > left)
            n = left;
        exactBlock(inBuf, inBufSize, n);
        if (n)
            std::memcpy(inBuf.get(), stream.data() + inPos, n);
        inPos += n;
        InflateSetInput(&zs, inBuf.get(), static_cast<int32_t>(n));
    };
    uint8_t* mark = nullptr;  // first byte of the output window not yet logged
    // A "whole" output window is as large as the stream can decode to
    // (DEFLATE expands at most 1032 times), up to 16 MiB.
    const size_t wholeOut = std::min<size_t>(stream.size() * 1032 + 1024, 16u << 20);
    auto giveOutput = [&] {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(outSizes.Next()), wholeOut));
        exactBlock(outBuf, outBufSize, static_cast<size_t>(n));
        InflateSetOutput(&zs, outBuf.get(), n);
        mark = outBuf.get();
    };
    giveOutput();
    giveInput();
    int starved = 0;
    for (size_t runs = 0; runs < maxRuns; ++runs) {
        const int r = InflateRun(&zs);
        const int32_t got = static_cast<int32_t>(zs.outNext - mark);
        log.results.push_back(r);
        const auto* engine = static_cast<const InflateEngine*>(zs.engine);
        log.marks.push_back({engine->state, engine->pending,
                             int64_t{engine->inLeft} * 8 + engine->bitCount});
        log.produced.push_back(got);
        log.out.insert(log.out.end(), mark, zs.outNext);
        mark = zs.outNext;
        log.last = r;
        if (r == ZIP_NEED_INPUT) {
            // The output window stays in use; only new input is given.
            if (inPos == stream.size()) {
                if (++starved == 3)
                    break;
                InflateSetInput(&zs, inBuf.get(), 0);
            } else {
                giveInput();
            }
        } else if (r == ZIP_OUTPUT_FULL) {
            giveOutput();
        } else {
            break;
        }
    }
    if (log.last < 0)
        log.engineCode = static_cast<const InflateEngine*>(zs.engine)->state;
    InflateEnd(&zs);
    ZipInflateTestFastPath(true);
    return log;
}

// Drives one stream to its end, a failure, or (for truncated input) three
// runs past the last input.  maxRuns bounds pathological cases.  With the
// fast path on, every variant of it this machine has runs (the one in use
// first), and any difference between them fails the test.
inline RunLog Inflate(const Bytes& stream, const Schedule& inSched, const Schedule& outSched,
                      bool fast = true, size_t maxRuns = 50'000'000)
{
    const RunLog log = InflateOnce(stream, inSched, outSched, fast, maxRuns);
    if (fast) {
        for (const auto& [mask, variant] : cputest::EveryVariant(SelectInflateFast)) {
            if (mask == 0)
                continue;  // the variant in use, run above
            cputest::MaskScope scope(mask);
            const RunLog other = InflateOnce(stream, inSched, outSched, true, maxRuns);
            if (!(other == log))
                ADD_FAILURE() << "the " << variant->name << " fast path differs from the one in use";
        }
    }
    return log;
}

// zlib as the reference encoder.
inline Bytes ZlibCompress(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                          int memLevel = 8, int windowBits = 15)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategy) != Z_OK)
        return {};
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib as the reference decoder: true with the bytes when zlib accepts the
// whole stream, Adler-32 included.
inline bool ZlibInflate(const Bytes& stream, Bytes* out, size_t limit = 64u << 20)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    out->clear();
    z.next_in = const_cast<Bytes::value_type*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    uint8_t buf[16384];
    int r;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), buf, buf + (sizeof buf - z.avail_out));
    } while (r == Z_OK && out->size() < limit);
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

// zlib on raw DEFLATE data (no header, no trailer): true with the bytes
// when the final block ends.
inline bool ZlibInflateRaw(const Bytes& deflate, Bytes* out, size_t limit = 64u << 20)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    out->clear();
    z.next_in = const_cast<Bytes::value_type*>(deflate.data());
    z.avail_in = static_cast<uInt>(deflate.size());
    uint8_t buf[16384];
    int r;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), buf, buf + (sizeof buf - z.avail_out));
    } while (r == Z_OK && out->size() < limit);
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

// LSB-first bit writer for hand-built streams.
class BitWriter {
  public:
    // n bits of value, least significant first (header fields, extra bits).
    BitWriter& Put(uint32_t value, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            PutBit((value >> i) & 1);
        return *this;
    }
    // A Huffman code of n bits, most significant bit first.
    BitWriter& Code(uint32_t code, uint32_t n)
    {
        for (uint32_t i = n; i-- > 0;)
            PutBit((code >> i) & 1);
        return *this;
    }
    BitWriter& AlignToByte()
    {
        while (count_ % 8)
            PutBit(0);
        return *this;
    }
    BitWriter& Byte(uint8_t b)
    {
        AlignToByte();
        bytes_.push_back(b);
        count_ += 8;
        return *this;
    }
    Bytes Take()
    {
        AlignToByte();
        return bytes_;
    }

  private:
    void PutBit(uint32_t b)
    {
        if (count_ % 8 == 0)
            bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(b << (count_ % 8));
        ++count_;
    }
    Bytes bytes_;
    size_t count_ = 0;
};

// Canonical codes (most significant bit first) for lengths[symbol].
inline std::vector<uint32_t> CanonicalCodes(const std::vector<uint32_t>& lengths)
{
    uint32_t count[16] = {}, next[16] = {};
    for (uint32_t l : lengths)
        if (l)
            ++count[l];
    uint32_t code = 0;
    for (int b = 1; b < 16; ++b) {
        code = (code + count[b - 1]) << 1;
        next[b] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s])
            codes[s] = next[lengths[s]]++;
    return codes;
}

// Fixed literal/length code of a symbol: {code, length}.
inline std::pair<uint32_t, uint32_t> FixedCode(uint32_t sym)
{
    if (sym < 144)
        return {0x30 + sym, 8};
    if (sym < 256)
        return {0x190 + sym - 144, 9};
    if (sym < 280)
        return {sym - 256, 7};
    return {0xC0 + sym - 280, 8};
}

inline void PutZlibHeader(BitWriter& w) { w.Byte(0x78).Byte(0x9C); }

inline void PutAdler(BitWriter& w, const Bytes& data)
{
    const uLong a = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
    for (int i = 3; i >= 0; --i)
        w.Byte(static_cast<uint8_t>(a >> (8 * i)));
}


// ---- Dynamic block headers ----------------------------------------------------
// One code-length symbol as written: the symbol, and for 16, 17 and 18 the
// value of its extra bits.
struct LengthOp {
    uint32_t symbol;
    uint32_t extra = 0;
};

// A complete code-length code: symbols 0-12 of 4 bits, 13-18 of 5 bits.
inline std::vector<uint32_t> CompleteClLengths()
{
    std::vector<uint32_t> cl(19, 4);
    for (int s = 13; s < 19; ++s)
        cl[s] = 5;
    return cl;
}

// Literal code-length symbols for `lengths`, zero runs as 17/18 inside the list.
inline std::vector<LengthOp> PlainOps(const std::vector<uint32_t>& lengths)
{
    std::vector<LengthOp> ops;
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 0;
        while (i + run < lengths.size() && lengths[i + run] == 0 && run < 138)
            ++run;
        if (run >= 11) {
            ops.push_back({18, static_cast<uint32_t>(run - 11)});
            i += run;
        } else if (run >= 3) {
            ops.push_back({17, static_cast<uint32_t>(run - 3)});
            i += run;
        } else {
            ops.push_back({lengths[i], 0});
            ++i;
        }
    }
    return ops;
}

// BFINAL, BTYPE 2, HLIT, HDIST, HCLEN (all 19 sent) and the code-length
// symbols `ops`, written with the code-length code `cl`.
inline void PutDynamicHeader(BitWriter& w, bool final, uint32_t litCount, uint32_t distCount,
                             const std::vector<LengthOp>& ops,
                             const std::vector<uint32_t>& cl = CompleteClLengths())
{
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.Put(final ? 1 : 0, 1).Put(2, 2);
    w.Put(litCount - 257, 5).Put(distCount - 1, 5).Put(19 - 4, 4);
    for (uint8_t sym : order)
        w.Put(cl[sym], 3);
    const auto codes = CanonicalCodes(cl);
    for (const LengthOp& op : ops) {
        w.Code(codes[op.symbol], cl[op.symbol]);
        if (op.symbol == 16)
            w.Put(op.extra, 2);
        else if (op.symbol == 17)
            w.Put(op.extra, 3);
        else if (op.symbol == 18)
            w.Put(op.extra, 7);
    }
}

// Writes symbols through a code given by its lengths.
struct Code {
    std::vector<uint32_t> lengths, codes;
    explicit Code(std::vector<uint32_t> l) : lengths(std::move(l)), codes(CanonicalCodes(lengths)) {}
    void Put(BitWriter& w, uint32_t symbol) const { w.Code(codes.at(symbol), lengths.at(symbol)); }
};

// ---- Data the differential tests compress ------------------------------------
inline Bytes MakeText(size_t n, uint32_t seed)
{
    static const char* words[] = {"the ", "image ", "of ", "a ", "document ", "page ", "is ",
                                  "stored ", "as ", "rows ", "and ", "compressed ", "with ",
                                  "deflate; ", "zlib ", "stream\n", "pixels ", "PNG ", "data, "};
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        for (const char* p = w; *p && b.size() < n; ++p)
            b.push_back(static_cast<uint8_t>(*p));
    }
    return b;
}

inline Bytes MakeRandom(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

inline Bytes MakeRuns(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        const uint8_t v = static_cast<uint8_t>(rng() % 4);
        const size_t len = 1 + rng() % 600;
        for (size_t i = 0; i < len && b.size() < n; ++i)
            b.push_back(v);
    }
    return b;
}

// Rows of an RGB image (smooth gradients, noise, flat areas), each with a
// PNG filter byte and Sub/Up filtering applied, as PNG writers store them.
inline Bytes MakeImageRows(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    const size_t width = 200 + rng() % 300, rowBytes = width * 3;
    Bytes b, prev(rowBytes, 0), row(rowBytes);
    b.reserve(n);
    for (size_t y = 0; b.size() < n; ++y) {
        for (size_t x = 0; x < width; ++x)
            for (size_t c = 0; c < 3; ++c) {
                uint32_t v = static_cast<uint32_t>((x * (c + 1) + y * 2) & 0xFF);
                if ((x / 40 + y / 30) % 3 == 0)
                    v = (v + rng() % 8) & 0xFF;  // noisy patch
                else if ((x / 40 + y / 30) % 3 == 1)
                    v = 200;  // flat patch
                row[x * 3 + c] = static_cast<uint8_t>(v);
            }
        const uint8_t filter = static_cast<uint8_t>(y % 3);  // None, Sub, Up
        b.push_back(filter);
        for (size_t i = 0; i < rowBytes && b.size() < n; ++i) {
            uint8_t v = row[i];
            if (filter == 1)
                v = static_cast<uint8_t>(v - (i >= 3 ? row[i - 3] : 0));
            else if (filter == 2)
                v = static_cast<uint8_t>(v - prev[i]);
            b.push_back(v);
        }
        prev = row;
    }
    b.resize(n);
    return b;
}

}  // namespace inflate_test
