// Streams the engine decodes on purpose although zlib refuses them: the
// engine's results stay as they are, and the stream interface names the
// first of zlib's rules the stream broke, the way zlib names it.
//
// Guards against: a laxness not noted (the byte check would call such image
// data sound), one noted where zlib accepts (a sound file called broken),
// the note changing a run's result, and the fast path missing a distance
// before the stream's start that the careful path notes.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "inflate_harness.h"
#include "zip/inflate.h"
#include "zip/stream.h"

using namespace inflate_test;

namespace {

// What the engine made of a whole stream, fed at once.
struct EngineVerdict {
    int result = 0;  // the last run's result: ZIP_STREAM_END, ZIP_NEED_INPUT or -1
    InflateLaxness laxness = kInflateStrict;
    Bytes out;
};

EngineVerdict RunEngine(const Bytes& stream)
{
    EngineVerdict v;
    ZipStream zs{};
    EXPECT_EQ(InflateBegin(&zs), 0);
    InflateSetInput(&zs, stream.data(), static_cast<int32_t>(stream.size()));
    uint8_t buf[4096];
    for (;;) {
        InflateSetOutput(&zs, buf, sizeof buf);
        v.result = InflateRun(&zs);
        v.out.insert(v.out.end(), buf, zs.outNext);
        if (v.result != ZIP_OUTPUT_FULL)
            break;
    }
    v.laxness = InflateLaxnessOf(&zs);
    InflateEnd(&zs);
    return v;
}

// zlib's message when it refuses the stream, "" when it does not (it ended,
// or waits for more input).
std::string ZlibRefusal(const Bytes& stream)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return "inflateInit failed";
    z.next_in = const_cast<Bytes::value_type*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    uint8_t buf[16384];
    int r;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
    } while (r == Z_OK && z.avail_in > 0);
    std::string why = r == Z_DATA_ERROR ? (z.msg ? z.msg : "data error") : r == Z_NEED_DICT ? "dictionary" : "";
    inflateEnd(&z);
    return why;
}

Bytes Stream(const std::function<void(BitWriter&)>& body)
{
    BitWriter w;
    body(w);
    return w.Take();
}

void PutFixed(BitWriter& w, uint32_t sym)
{
    const auto [code, len] = FixedCode(sym);
    w.Code(code, len);
}

// Enough literals after a fault that the fast path, which needs input in
// hand, is the one to meet it.
void PutFixedLiterals(BitWriter& w, int n)
{
    for (int i = 0; i < n; ++i)
        PutFixed(w, 'a' + i % 26);
}

std::vector<uint32_t> Lengths(size_t n, std::initializer_list<std::pair<uint32_t, uint32_t>> set)
{
    std::vector<uint32_t> l(n, 0);
    for (auto [sym, len] : set)
        l[sym] = len;
    return l;
}

// A complete literal/length code of `n` symbols (n >= 258): 0-253 of 8
// bits, 254-257 of 9 bits, the rest unused.
std::vector<uint32_t> CompleteLit(size_t n)
{
    std::vector<uint32_t> l(n, 0);
    for (uint32_t s = 0; s < 254; ++s)
        l[s] = 8;
    for (uint32_t s = 254; s < 258; ++s)
        l[s] = 9;
    return l;
}

// A final dynamic block: the standard zlib header, the lengths as plain
// code-length symbols (preceded by `lead`), then `body` through the codes.
Bytes Dynamic(const std::vector<uint32_t>& lit, const std::vector<uint32_t>& dist,
              const std::function<void(BitWriter&, const Code&, const Code&)>& body,
              const std::vector<LengthOp>& lead = {}, const std::vector<uint32_t>& cl = CompleteClLengths())
{
    return Stream([&](BitWriter& w) {
        PutZlibHeader(w);
        std::vector<LengthOp> ops = lead;
        const std::vector<uint32_t> litRest(lit.begin() + static_cast<long>(lead.empty() ? 0 : 3), lit.end());
        for (const LengthOp& op : PlainOps(litRest))
            ops.push_back(op);
        for (const LengthOp& op : PlainOps(dist))
            ops.push_back(op);
        PutDynamicHeader(w, true, static_cast<uint32_t>(lit.size()), static_cast<uint32_t>(dist.size()), ops, cl);
        body(w, Code(lit), Code(dist));
    });
}

struct StrictCase {
    const char* name;
    Bytes stream;
    InflateLaxness laxness;  // kInflateStrict: zlib accepts it too
    const char* zlibSays;    // zlib's message; "" when it accepts
};

std::vector<StrictCase> StrictCases()
{
    std::vector<StrictCase> c;
    // Fixed block: one literal, then a match of length 3 (symbol 257, no
    // extra bits) at distance 2 (code 1): one byte before the start.
    c.push_back({"distance before the start, careful path",
                 Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     w.Put(1, 1).Put(1, 2);  // BFINAL, BTYPE fixed
                     PutFixed(w, 'x');
                     PutFixed(w, 257);
                     w.Code(1, 5);  // distance code 1: distance 2
                     PutFixed(w, 256);
                 }),
                 kInflateLaxTooFarBack, "invalid distance too far back"});
    // 200 literals, then length 10 (symbol 264) at distance 257 + 200
    // (code 16, 7 extra bits): past the start, with 300 literals after it
    // so that the fast path decodes the match.
    c.push_back({"distance before the start, fast path",
                 Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     w.Put(1, 1).Put(1, 2);
                     PutFixedLiterals(w, 200);
                     PutFixed(w, 264);
                     w.Code(16, 5).Put(200, 7);  // distance 257 + 200
                     PutFixedLiterals(w, 300);
                     PutFixed(w, 256);
                 }),
                 kInflateLaxTooFarBack, "invalid distance too far back"});
    // The same match a byte nearer: exactly to the first byte, which zlib allows.
    c.push_back({"distance to the first byte",
                 Stream([](BitWriter& w) {
                     PutZlibHeader(w);
                     w.Put(1, 1).Put(1, 2);
                     PutFixedLiterals(w, 200);
                     PutFixed(w, 264);
                     w.Code(15, 5).Put(7, 6);  // distance code 15: 193 + 7 = 200
                     PutFixedLiterals(w, 300);
                     PutFixed(w, 256);
                 }),
                 kInflateStrict, ""});
    // CMF 0x88: deflate with CINFO 8 (a 64 KiB window); FLG 0x1C makes
    // CMF * 256 + FLG a multiple of 31; then an empty fixed block.
    c.push_back({"window above 32 KiB",
                 Stream([](BitWriter& w) {
                     w.Byte(0x88).Byte(0x1C);
                     w.Put(1, 1).Put(1, 2);
                     PutFixed(w, 256);
                 }),
                 kInflateLaxWindowSize, "invalid window size"});
    // Literal/length code of two 2-bit codes ('a' and end of block): half
    // the code space unused.  Distance code: one 1-bit code, which zlib allows.
    c.push_back({"incomplete literal/length code",
                 Dynamic(Lengths(257, {{'a', 2}, {256, 2}}), {1},
                         [](BitWriter& w, const Code& l, const Code&) {
                             l.Put(w, 'a');
                             l.Put(w, 256);
                         }),
                 kInflateLaxIncompleteCode, "invalid literal/lengths set"});
    // End of block alone with a 1-bit code: the one incomplete code zlib allows.
    c.push_back({"lone 1-bit literal/length code",
                 Dynamic(Lengths(257, {{256, 1}}), {0},
                         [](BitWriter& w, const Code& l, const Code&) { l.Put(w, 256); }),
                 kInflateStrict, ""});
    // A complete literal/length code; distance code of two 2-bit codes.
    c.push_back({"incomplete distance code",
                 Dynamic(CompleteLit(258), {2, 2},
                         [](BitWriter& w, const Code& l, const Code&) { l.Put(w, 256); }),
                 kInflateLaxIncompleteCode, "invalid distances set"});
    // HLIT 30: 287 literal/length lengths, one more than zlib takes.
    c.push_back({"287 literal/length codes",
                 Dynamic(CompleteLit(287), {1},
                         [](BitWriter& w, const Code& l, const Code&) { l.Put(w, 256); }),
                 kInflateLaxTooManyCodes, "too many length or distance symbols"});
    // HDIST 30: 31 distance lengths.
    c.push_back({"31 distance codes",
                 Dynamic(CompleteLit(258), Lengths(31, {{0, 1}, {1, 1}}),
                         [](BitWriter& w, const Code& l, const Code&) { l.Put(w, 256); }),
                 kInflateLaxTooManyCodes, "too many length or distance symbols"});
    // Code-length code without symbol 18: 13 codes of 4 bits and 5 of 5
    // bits fill 31/32 of the code space.  The lengths need no 18.
    {
        std::vector<uint32_t> cl = CompleteClLengths();
        cl[18] = 0;
        c.push_back({"incomplete code-length code",
                     Dynamic(CompleteLit(258), {1},
                             [](BitWriter& w, const Code& l, const Code&) { l.Put(w, 256); }, {}, cl),
                     kInflateLaxCodeLengthsSet, "invalid code lengths set"});
    }
    // A code 16 (repeat the previous length 3 times) as the first length.
    // The engine repeats 0; symbols 3-256 of 8 bits and 257 of 7 bits make
    // the rest a complete code.
    {
        std::vector<uint32_t> lit(258, 8);
        lit[0] = lit[1] = lit[2] = 0;
        lit[257] = 7;
        c.push_back({"repeat as the first length",
                     Dynamic(lit, {1}, [](BitWriter& w, const Code& l, const Code&) { l.Put(w, 256); },
                             {{16, 0}}),
                     kInflateLaxRepeatFirst, "invalid bit length repeat"});
    }
    return c;
}

TEST(InflateStrict, EachLaxnessIsNamedAsZlibRefusesIt)
{
    for (bool fast : {true, false}) {
        ZipInflateTestFastPath(fast);
        for (const StrictCase& c : StrictCases()) {
            SCOPED_TRACE(std::string(c.name) + (fast ? ", fast path" : ", careful path"));
            const EngineVerdict v = RunEngine(c.stream);
            // The engine decodes every one of them to its end, as before.
            EXPECT_EQ(v.result, ZIP_STREAM_END);
            EXPECT_EQ(v.laxness, c.laxness);
            const std::string zlib = ZlibRefusal(c.stream);
            EXPECT_EQ(zlib, c.zlibSays);
        }
    }
    ZipInflateTestFastPath(true);
}

TEST(InflateStrict, NamesAreTheCheckWords)
{
    EXPECT_EQ(InflateLaxnessName(kInflateStrict), nullptr);
    const std::pair<InflateLaxness, const char*> names[] = {
        {kInflateLaxTooFarBack, "distance too far back"},
        {kInflateLaxWindowSize, "invalid window size"},
        {kInflateLaxIncompleteCode, "incomplete code"},
        {kInflateLaxTooManyCodes, "too many length or distance codes"},
        {kInflateLaxCodeLengthsSet, "invalid code lengths set"},
        {kInflateLaxRepeatFirst, "repeat with no previous length"},
    };
    for (const auto& [laxness, name] : names)
        EXPECT_STREQ(InflateLaxnessName(laxness), name);
}

// ---- Generated streams against zlib's verdict ------------------------------------
// Random lengths (some incomplete, some with too many codes), a random
// header window, a code 16 first now and then, and matches whose distances
// may reach before the start; every symbol written has a code, so the only
// faults are those zlib refuses and the engine lets pass.
Bytes GeneratedStream(std::mt19937& rng)
{
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    BitWriter w;
    const uint32_t cinfo = pick(8) == 0 ? 7 + pick(9) : 7;  // 7-15
    const uint32_t cmf = cinfo << 4 | 8;
    uint32_t flg = 0;
    while ((cmf * 256 + flg) % 31 != 0)
        ++flg;
    w.Byte(static_cast<uint8_t>(cmf)).Byte(static_cast<uint8_t>(flg));
    const int blocks = 1 + static_cast<int>(pick(2));
    for (int b = 0; b < blocks; ++b) {
        const uint32_t litCount = pick(4) == 0 ? 257 + pick(32) : 257 + pick(30);
        const uint32_t distCount = pick(4) == 0 ? 1 + pick(32) : 1 + pick(30);
        // Lengths: a complete code over a random set, then perhaps one
        // code dropped (incomplete), never the end of block.
        std::vector<uint32_t> lit(litCount, 0), dist(distCount, 0);
        auto fill = [&](std::vector<uint32_t>& l, uint32_t must) {
            std::vector<uint32_t> used = {must};
            for (uint32_t s = 0; s < l.size(); ++s)
                if (s != must && pick(3) == 0)
                    used.push_back(s);
            // A complete code for `used.size()` symbols: lengths of a
            // balanced tree (k of depth d + 1, the rest of depth d).
            const size_t n = used.size();
            uint32_t d = 0;
            while ((size_t{1} << (d + 1)) <= n)
                ++d;
            const size_t deeper = 2 * (n - (size_t{1} << d));
            for (size_t i = 0; i < n; ++i)
                l[used[i]] = n == 1 ? 1 : (i < deeper ? d + 1 : d);
            if (n > 2 && pick(3) == 0)
                l[used.back()] = 0;  // drop one: incomplete
        };
        fill(lit, 256);
        fill(dist, 0);
        std::vector<LengthOp> ops;
        const bool repeatFirst = b == 0 && pick(10) == 0;
        if (repeatFirst) {
            ops.push_back({16, 0});
            lit[0] = lit[1] = lit[2] = 0;
        }
        for (const LengthOp& op : PlainOps(std::vector<uint32_t>(lit.begin() + (repeatFirst ? 3 : 0), lit.end())))
            ops.push_back(op);
        for (const LengthOp& op : PlainOps(dist))
            ops.push_back(op);
        std::vector<uint32_t> cl = CompleteClLengths();
        if (pick(10) == 0) {
            // Drop a code-length symbol the lengths do not use: incomplete.
            bool uses16 = repeatFirst, uses17 = false, uses18 = false;
            for (const LengthOp& op : ops) {
                uses17 |= op.symbol == 17;
                uses18 |= op.symbol == 18;
            }
            if (!uses18)
                cl[18] = 0;
            else if (!uses17)
                cl[17] = 0;
            else if (!uses16)
                cl[16] = 0;
        }
        const bool last = b == blocks - 1;
        PutDynamicHeader(w, last, litCount, distCount, ops, cl);
        const Code l(lit), d(dist);
        std::vector<uint32_t> lits, dists;
        for (uint32_t s = 0; s < 256; ++s)
            if (lit[s])
                lits.push_back(s);
        for (uint32_t s = 0; s < std::min<uint32_t>(distCount, 30); ++s)
            if (dist[s])
                dists.push_back(s);
        bool hasLength = false;
        for (uint32_t s = 257; s < std::min<uint32_t>(litCount, 286); ++s)
            hasLength |= lit[s] != 0;
        const uint32_t symbols = pick(200);
        for (uint32_t i = 0; i < symbols; ++i) {
            if (hasLength && !dists.empty() && pick(4) == 0) {
                uint32_t ls;
                do
                    ls = 257 + pick(std::min<uint32_t>(litCount, 286) - 257);
                while (!lit[ls]);
                l.Put(w, ls);
                const uint32_t li = ls - kFirstLengthSymbol;
                const uint32_t lx = pick(1u << kLengthExtra[li]);
                w.Put(lx, kLengthExtra[li]);
                const uint32_t ds = dists[pick(static_cast<uint32_t>(dists.size()))];
                d.Put(w, ds);
                const uint32_t dx = pick(1u << kDistanceExtra[ds]);
                w.Put(dx, kDistanceExtra[ds]);
            } else if (!lits.empty()) {
                l.Put(w, lits[pick(static_cast<uint32_t>(lits.size()))]);
            }
        }
        l.Put(w, 256);
    }
    return w.Take();
}

// zlib's message for each laxness, "" where more than one may stand.
const char* ZlibWordsFor(InflateLaxness laxness)
{
    switch (laxness) {
    case kInflateLaxTooFarBack: return "invalid distance too far back";
    case kInflateLaxWindowSize: return "invalid window size";
    case kInflateLaxTooManyCodes: return "too many length or distance symbols";
    case kInflateLaxCodeLengthsSet: return "invalid code lengths set";
    case kInflateLaxRepeatFirst: return "invalid bit length repeat";
    default: return "";
    }
}

TEST(InflateStrict, GeneratedStreamsMatchZlibsVerdict)
{
    std::mt19937 rng(20270104);
    int refused = 0, accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        Bytes stream = GeneratedStream(rng);
        const EngineVerdict v = RunEngine(stream);
        SCOPED_TRACE("stream " + std::to_string(i));
        if (v.result == ZIP_STREAM_END) {
            BitWriter trailer;
            PutAdler(trailer, v.out);
            const Bytes t = trailer.Take();
            stream.insert(stream.end(), t.begin(), t.end());
        }
        if (v.result == ZIP_STREAM_END && v.laxness == kInflateStrict) {
            ++accepted;
            Bytes zlibOut;
            EXPECT_TRUE(ZlibInflate(stream, &zlibOut)) << ZlibRefusal(stream);
            EXPECT_EQ(zlibOut, v.out);
            continue;
        }
        ++refused;
        // Every fault here is one the engine lets pass: it must be noted.
        ASSERT_NE(v.laxness, kInflateStrict) << "engine result " << v.result;
        const std::string zlib = ZlibRefusal(stream);
        ASSERT_NE(zlib, "") << InflateLaxnessName(v.laxness);
        const std::string want = ZlibWordsFor(v.laxness);
        if (!want.empty())
            EXPECT_EQ(zlib, want);
        else
            EXPECT_TRUE(zlib == "invalid literal/lengths set" || zlib == "invalid distances set") << zlib;
    }
    // The generator makes both kinds in plenty; a change to it that made
    // only one would test nothing.
    EXPECT_GT(refused, 400);
    EXPECT_GT(accepted, 200);
}

}  // namespace
