// Inflate on damaged streams: bytes flipped, overwritten, inserted and
// deleted in valid streams, decoded under random feeds.  Nothing may be read
// or written outside the windows, the engine and its tables (the sanitizer
// build checks), the fast path must give exactly the careful path's runs,
// and blocks that zlib accepts must decode to zlib's bytes.
#include <gtest/gtest.h>

#include "inflate_harness.h"

using namespace inflate_test;

namespace {

std::vector<Bytes> BaseStreams()
{
    std::vector<Bytes> s;
    s.push_back(ZlibCompress(MakeText(6000, 1), 6));
    s.push_back(ZlibCompress(MakeImageRows(9000, 2), 9, Z_FILTERED));
    s.push_back(ZlibCompress(MakeText(3000, 3), 6, Z_FIXED));
    s.push_back(ZlibCompress(MakeRandom(1500, 4), 0));
    s.push_back(ZlibCompress(MakeRuns(8000, 5), 6, Z_RLE));
    s.push_back(ZlibCompress(MakeImageRows(4000, 6), 1, Z_HUFFMAN_ONLY));
    // Several blocks of different kinds in one stream.
    Bytes mixed;
    {
        z_stream z{};
        deflateInit(&z, 6);
        Bytes out(20000);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const Bytes parts[] = {MakeText(2000, 7), MakeImageRows(2000, 8), MakeRandom(500, 9)};
        const int params[][2] = {{6, Z_DEFAULT_STRATEGY}, {6, Z_FIXED}, {0, Z_DEFAULT_STRATEGY}};
        for (int i = 0; i < 3; ++i) {
            deflateParams(&z, params[i][0], params[i][1]);
            z.next_in = const_cast<uint8_t*>(parts[i].data());
            z.avail_in = static_cast<uInt>(parts[i].size());
            deflate(&z, i == 2 ? Z_FINISH : Z_BLOCK);
        }
        out.resize(z.total_out);
        deflateEnd(&z);
        s.push_back(out);
    }
    return s;
}

Bytes Damage(const Bytes& base, std::mt19937& rng)
{
    Bytes b = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < edits && !b.empty(); ++i) {
        // Mostly past the zlib header, so the blocks get damaged too.
        const size_t at = b.size() > 2 && rng() % 8 ? 2 + rng() % (b.size() - 2) : rng() % b.size();
        switch (rng() % 4) {
        case 0:
            b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            b[at] = static_cast<uint8_t>(rng());
            break;
        case 2:
            b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
            break;
        default:
            b.erase(b.begin() + static_cast<long>(at));
            break;
        }
    }
    return b;
}

TEST(InflateCorruption, DamagedStreamsStayInsideTheirMemory)
{
    const std::vector<Bytes> bases = BaseStreams();
    std::mt19937 rng(0x5eed);
    int zlibAccepted = 0, ended = 0, failed = 0;
    for (int i = 0; i < 4000; ++i) {
        const Bytes stream = Damage(bases[rng() % bases.size()], rng);
        const uint32_t seed = static_cast<uint32_t>(rng());
        const Schedule in = rng() % 2 ? Schedule::Whole() : Schedule::Random(1, 600, seed);
        const Schedule out = rng() % 2 ? Schedule::Fixed(8192) : Schedule::Random(1, 3000, seed + 1);
        const RunLog fast = Inflate(stream, in, out, true);
        const RunLog careful = Inflate(stream, in, out, false);
        ASSERT_TRUE(fast == careful) << "case " << i << ": fast and careful runs differ";
        ended += fast.last == ZIP_STREAM_END;
        failed += fast.last < 0;
        // zlib checks the trailer, which the engine never reads: judge the
        // blocks alone, once the header passes the engine's checks.
        Bytes ref;
        const bool headerOk = stream.size() >= 2 && (stream[0] * 256 + stream[1]) % 31 == 0 &&
                              (stream[0] & 0x0F) == 8 && !(stream[1] & 0x20);
        if (headerOk && ZlibInflateRaw(Bytes(stream.begin() + 2, stream.end()), &ref)) {
            ++zlibAccepted;
            ASSERT_EQ(fast.last, ZIP_STREAM_END) << "case " << i;
            ASSERT_TRUE(fast.out == ref) << "case " << i;
        }
    }
    // The loop must exercise every outcome, or it proves little.
    EXPECT_GT(zlibAccepted, 0);
    EXPECT_GT(ended, zlibAccepted);
    EXPECT_GT(failed, 100);
}

}  // namespace
