// Crashers: inputs the fuzzers found (tests/crashers/<target>/), and the
// small fixtures that pin down the fault each one showed, each with the
// result it must give.  The fuzz_replay_* tests run the same files through
// their targets; these check the exact codes and, where libpng can judge,
// the pixels.
//
// read/rgb-width1-sub-overread: the Sub and Average filters of 3- and
// 4-byte pixels loaded 4 bytes at a time and read past a row of one RGB
// pixel.  The found file ends in a bad filter byte; the fixtures are whole
// images of rows of 3, 4, 6 and 15 bytes using every filter type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/zubmem.h"
#include "roads.h"

namespace {

using roads::Outcome;
using roads::Step;

constexpr size_t kReadTrailer = 8;  // the read target's steering bytes

struct Crasher {
    const char* file;  // under tests/crashers/
    Step stoppedAt;
    int32_t code;
    int32_t lastError;
    size_t pixels;     // bytes the road delivered
};

void PrintTo(const Crasher& c, std::ostream* os) { *os << c.file; }

const Crasher kCrashers[] = {
    {"read/rgb-width1-sub-overread", Step::PageRead, -1, ZUB_ERR_NOT_PNG, 0},
    {"read/rgb-width1-filters", Step::Done, 0, 0, 30},
    {"read/rgb-width2-filters", Step::Done, 0, 0, 60},
    {"read/rgba-width1-filters", Step::Done, 0, 0, 30},
    {"read/rgb-width5-filters", Step::Done, 0, 0, 150},
};

// libpng's rows with alpha samples dropped, as the reader delivers them.
std::vector<uint8_t> WithoutAlpha(const fuzzio::PngImage& img)
{
    const int step = img.colorType == 6 ? 4 : img.colorType == 4 ? 2 : 1;
    if (step == 1)
        return img.pixels;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < img.pixels.size(); ++i)
        if (i % step != static_cast<size_t>(step - 1))
            out.push_back(img.pixels[i]);
    return out;
}

class Crashers : public ::testing::TestWithParam<Crasher> {};

TEST_P(Crashers, GiveTheirResult)
{
    const Crasher& c = GetParam();
    std::vector<uint8_t> doc = roads::Slurp(std::string(ZUBPNG_SOURCE_DIR "/tests/crashers/") + c.file);
    ASSERT_GT(doc.size(), kReadTrailer);
    doc.resize(doc.size() - kReadTrailer);
    fuzzio::MemFs fs;
    fuzzio::MemFs::Scope scope(&fs);
    fs.Put("c.png", doc.data(), doc.size());
    const IOFns table = fuzzio::MemFs::Table();
    const int64_t live = MemTestLiveBlocks();
    // In one call and one byte at a time: the same result.
    for (int32_t chunk : {1 << 16, 1}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        const Outcome o = roads::ReadRoad("c.png", chunk, &table);
        EXPECT_EQ(o.stoppedAt, c.stoppedAt) << roads::StepName(o.stoppedAt);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.lastError, c.lastError);
        if (chunk > 1) {
            EXPECT_EQ(o.pixels.size(), c.pixels);
        }
        if (o.stoppedAt == Step::Done) {
            const fuzzio::PngImage img = fuzzio::DecodeWithLibpng(doc.data(), doc.size());
            ASSERT_TRUE(img.ok);
            EXPECT_EQ(o.pixels, WithoutAlpha(img));
        }
    }
    EXPECT_EQ(MemTestLiveBlocks(), live);
    EXPECT_EQ(fs.OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, Crashers, ::testing::ValuesIn(kCrashers), [](const auto& info) {
    std::string s = info.param.file;
    for (char& ch : s)
        if (ch == '/' || ch == '-')
            ch = '_';
    return s;
});

}  // namespace
