// Steps whose codes take the most bits the fast path allows for: a literal
// of the longest code its lookup answers at once (11 bits), a length of a
// 15-bit code with 5 extra bits, a distance of a 15-bit code with 13 extra
// bits, one after another, 59 bits before the next lookup.
//
// Guards the refills of the fast path: a refill skipped before the distance
// decodes wrong distances or loses its place in the input, and only codes
// this long, which zlib and our own encoder rarely write, take the bits the
// margins are worked out from.  Every stream is checked against zlib first.
#include <gtest/gtest.h>

#include "inflate_harness.h"

using namespace inflate_test;

namespace {

// A complete code whose symbols in `chain` take 1, 2, 3, ... bits, the last
// two of the chain equally long.
std::vector<uint32_t> ChainLengths(size_t alphabet, const std::vector<uint32_t>& chain)
{
    std::vector<uint32_t> lengths(alphabet, 0);
    for (size_t i = 0; i < chain.size(); ++i)
        lengths[chain[i]] = static_cast<uint32_t>(i + 1 < chain.size() ? i + 1 : i);
    return lengths;
}

// Literals 0-9 of 1 to 10 bits, literal 10 of 11, end of block 12, length
// symbols 257 13, 258 14, 284 and 285 15.
const std::vector<uint32_t> kLitChain = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 256, 257, 258, 284, 285};
// Distance codes 0-13 of 1 to 14 bits, 28 and 29 of 15.
const std::vector<uint32_t> kDistChain = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 28, 29};

// 40000 short literals of history, then `steps` times literal 10, a match
// of length 227-257 (symbol 284) at distance 24577-32768 (code 29), and a
// few short literals; then the end of block.  A zlib stream.
Bytes LongestStepsStream(int steps, uint32_t seed)
{
    const Code lit(ChainLengths(286, kLitChain));
    const Code dist(ChainLengths(30, kDistChain));
    std::vector<LengthOp> ops = PlainOps(lit.lengths);
    const std::vector<LengthOp> distOps = PlainOps(dist.lengths);
    ops.insert(ops.end(), distOps.begin(), distOps.end());

    BitWriter w;
    PutDynamicHeader(w, true, 286, 30, ops);
    std::mt19937 rng(seed);
    auto shortLiteral = [&] { lit.Put(w, rng() % 10); };
    for (int i = 0; i < 40000; ++i)
        shortLiteral();
    for (int i = 0; i < steps; ++i) {
        lit.Put(w, 10);
        lit.Put(w, 284);
        w.Put(rng() % 31, 5);  // 227-257
        dist.Put(w, 29);
        w.Put(rng() % 8192, 13);
        for (uint32_t n = rng() % 3; n > 0; --n)
            shortLiteral();
    }
    lit.Put(w, 256);
    const Bytes raw = w.Take();

    Bytes data;
    if (!ZlibInflateRaw(raw, &data))
        return {};
    BitWriter z;
    PutZlibHeader(z);
    for (uint8_t b : raw)
        z.Byte(b);
    PutAdler(z, data);
    return z.Take();
}

TEST(InflateBitBudget, LongestLiteralLengthAndDistanceInARow)
{
    const struct {
        const char* name;
        Schedule in, out;
    } feeds[] = {
        {"whole", Schedule::Whole(), Schedule::Whole()},
        {"8 KiB windows", Schedule::Fixed(8192), Schedule::Fixed(8192)},
        {"random windows", Schedule::Random(20, 300, 7), Schedule::Random(1, 9000, 8)},
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
        const Bytes stream = LongestStepsStream(3000, seed);
        Bytes expected;
        ASSERT_TRUE(ZlibInflate(stream, &expected)) << "seed " << seed;
        for (const auto& f : feeds) {
            for (bool fast : {true, false}) {
                const RunLog log = Inflate(stream, f.in, f.out, fast);
                EXPECT_EQ(log.last, ZIP_STREAM_END) << f.name << ", seed " << seed << ", fast " << fast;
                EXPECT_TRUE(log.out == expected) << f.name << ", seed " << seed << ", fast " << fast;
            }
        }
    }
}

}  // namespace
