// Inflate against zlib's encoder: streams zlib writes at every level, with
// every strategy and several memory levels, over text, random bytes, runs
// and filtered image rows, decode to exactly their input under every feed
// schedule, with the fast path on and off giving identical runs.
//
// Guards against: lost or repeated bytes when a run stops in the middle of a
// header, a symbol or a match; delivery that depends on how the input is cut;
// and a fast path whose results differ from the careful states'.
#include <gtest/gtest.h>

#include "inflate_harness.h"

using namespace inflate_test;

namespace {

struct DataKind {
    const char* name;
    Bytes (*make)(size_t, uint32_t);
};
const DataKind kKinds[] = {
    {"text", MakeText}, {"random", MakeRandom}, {"runs", MakeRuns}, {"image", MakeImageRows}};

struct Feed {
    const char* name;
    Schedule in, out;
};

// Every stream must decode the same under all of these.
std::vector<Feed> FeedsFor(size_t dataSize, uint32_t seed)
{
    std::vector<Feed> f = {
        {"whole", Schedule::Whole(), Schedule::Whole()},
        {"png reader 8192/8192", Schedule::Fixed(8192), Schedule::Fixed(8192)},
        {"random windows", Schedule::Random(1, 3000, seed), Schedule::Random(1, 5000, seed + 1)},
        {"exact output window", Schedule::Whole(),
         Schedule::Fixed(static_cast<int32_t>(dataSize ? dataSize : 1))},
    };
    if (dataSize <= 70000) {
        f.push_back({"1-byte input", Schedule::Fixed(1), Schedule::Whole()});
        f.push_back({"1-byte output", Schedule::Whole(), Schedule::Fixed(1)});
        f.push_back({"1-byte both", Schedule::Fixed(1), Schedule::Fixed(1)});
    }
    return f;
}

// Decodes `stream` under every feed, fast path on and off; each must give
// `data` and end with ZIP_STREAM_END, and the two paths identical logs.
void ExpectDecodes(const Bytes& stream, const Bytes& data, const std::string& what, uint32_t seed)
{
    for (const Feed& feed : FeedsFor(data.size(), seed)) {
        const RunLog fast = Inflate(stream, feed.in, feed.out, true);
        ASSERT_EQ(fast.last, ZIP_STREAM_END) << what << ", " << feed.name;
        ASSERT_EQ(fast.out.size(), data.size()) << what << ", " << feed.name;
        ASSERT_TRUE(fast.out == data) << what << ", " << feed.name;
        const RunLog careful = Inflate(stream, feed.in, feed.out, false);
        ASSERT_TRUE(fast == careful) << what << ", " << feed.name << ": fast and careful runs differ";
    }
}

TEST(InflateDifferential, EveryLevelOverEveryKindOfData)
{
    const size_t sizes[] = {0, 1, 257, 5000, 70000, 300000};
    uint32_t seed = 1;
    for (const DataKind& kind : kKinds)
        for (size_t n : sizes) {
            const Bytes data = kind.make(n, seed++);
            for (int level = 0; level <= 9; ++level) {
                const Bytes stream = ZlibCompress(data, level);
                ExpectDecodes(stream, data,
                              std::string(kind.name) + " " + std::to_string(n) + " level " +
                                  std::to_string(level),
                              seed);
            }
        }
}

TEST(InflateDifferential, StrategiesAndMemoryLevels)
{
    struct {
        const char* name;
        int strategy;
    } strategies[] = {{"default", Z_DEFAULT_STRATEGY}, {"filtered", Z_FILTERED},
                      {"huffman only", Z_HUFFMAN_ONLY}, {"rle", Z_RLE}, {"fixed", Z_FIXED}};
    uint32_t seed = 100;
    for (const DataKind& kind : kKinds)
        for (size_t n : {size_t{3000}, size_t{120000}}) {
            const Bytes data = kind.make(n, seed++);
            for (const auto& st : strategies)
                for (int level : {1, 6, 9})
                    for (int memLevel : {1, 8, 9}) {
                        const Bytes stream = ZlibCompress(data, level, st.strategy, memLevel);
                        ExpectDecodes(stream, data,
                                      std::string(kind.name) + " " + std::to_string(n) + " " +
                                          st.name + " level " + std::to_string(level) +
                                          " memLevel " + std::to_string(memLevel),
                                      seed);
                    }
        }
}

TEST(InflateDifferential, SmallWindowsDeclaredInTheHeader)
{
    // The header's window size is not examined; every stream decodes with the
    // engine's own window.
    const Bytes data = MakeImageRows(90000, 7);
    for (int windowBits : {9, 10, 12, 15}) {
        const Bytes stream = ZlibCompress(data, 6, Z_DEFAULT_STRATEGY, 8, windowBits);
        ExpectDecodes(stream, data, "windowBits " + std::to_string(windowBits), 11);
    }
}

TEST(InflateDifferential, SeveralMegabytes)
{
    uint32_t seed = 500;
    for (const DataKind& kind : kKinds) {
        const Bytes data = kind.make(4u << 20, seed++);
        for (int level : {1, 6}) {
            const Bytes stream = ZlibCompress(data, level);
            const std::string what = std::string(kind.name) + " 4 MiB level " + std::to_string(level);
            for (const Feed& feed :
                 {Feed{"whole", Schedule::Whole(), Schedule::Whole()},
                  Feed{"png reader 8192/8192", Schedule::Fixed(8192), Schedule::Fixed(8192)},
                  Feed{"random", Schedule::Random(1, 70000, seed), Schedule::Random(1, 70000, seed)}}) {
                const RunLog fast = Inflate(stream, feed.in, feed.out, true);
                ASSERT_EQ(fast.last, ZIP_STREAM_END) << what << ", " << feed.name;
                ASSERT_TRUE(fast.out == data) << what << ", " << feed.name;
                ASSERT_TRUE(fast == Inflate(stream, feed.in, feed.out, false)) << what << ", " << feed.name;
            }
        }
    }
}

}  // namespace
