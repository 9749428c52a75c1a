// Every PngSuite image through the reader with the reading options (tag
// 2331): interlaced, 2- and 16-bit images open, and the delivered pixels
// (and alpha) equal libpng's with the matching transformations (interlace
// handling, rounded 16-to-8 scaling, alpha stripped, kept or composited on
// the same background), read whole, one byte per call and in odd sizes.
// Guards against a conversion, a pass or a background that differs from the
// reference decoder, and against tags that do not describe the bytes.
#include <dirent.h>

#include <set>

#include "../fuzz/png_oracle.h"
#include "png_support.h"

namespace {

using namespace pngtest;

// Every ".png" name in the suite directory becomes one parameterised test, which stores the file
// once and hands it to ReadInMode for each entry of kModes. ReadInMode builds a new document, sets
// the tags before opening it, and decodes the same bytes with the reference using the same options
// and background. Both results are turned into a NormalImage, so packed or palette output can be
// compared with the reference pixel by pixel. The page has to be closed before the document goes,
// since the caller then compares the count of live blocks.
constexpr uint32_t kWider = ZUB_READ_ADAM7 | ZUB_READ_2BIT | ZUB_READ_16BIT;

struct Mode {
    const char* name;
    uint32_t options;
    uint32_t background;  // 0xFFFFFFFF: tag 2332 not set (white)
};
// The composite entries differ in whether tRNS counts as alpha and in where the background comes
// from. The last one sets a tag colour beside the bKGD bit; both go to the reference too, so
// whichever applies to a file has to agree.
const Mode kModes[] = {
    {"dropped", kWider, 0xFFFFFFFF},
    {"kept", kWider | ZUB_READ_ALPHA_KEEP, 0xFFFFFFFF},
    {"kept, tRNS too", kWider | ZUB_READ_ALPHA_KEEP | ZUB_READ_TRNS_ALPHA, 0xFFFFFFFF},
    {"composited on white", kWider | ZUB_READ_ALPHA_COMPOSITE | ZUB_READ_TRNS_ALPHA, 0xFFFFFFFF},
    {"composited on a colour", kWider | ZUB_READ_ALPHA_COMPOSITE | ZUB_READ_TRNS_ALPHA, 0x3366CC},
    {"composited on grey, alpha channel only", kWider | ZUB_READ_ALPHA_COMPOSITE, 0x808080},
    {"composited on bKGD", kWider | ZUB_READ_ALPHA_COMPOSITE | ZUB_READ_TRNS_ALPHA | ZUB_READ_FILE_BACKGROUND,
     0x20A040},
};

// Gives base names without ".png", or an empty list when the directory cannot be opened. readdir
// promises no order, so the names are sorted to keep the test order stable.
std::vector<std::string> SuiteFiles()
{
    std::vector<std::string> names;
    DIR* dir = opendir((std::string(ZUBPNG_TEST_DATA) + "/pngsuite").c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            names.push_back(name.substr(0, name.size() - 4));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void SetLong(TagSet set, uint32_t number, uint32_t value)
{
    Tag t = TagsFind(set, number);
    if (!t) {
        t = TagNew(number, DUV_LONG, 0);
        ASSERT_EQ(0, TagsAdd(set, t));
    }
    ASSERT_EQ(0, TagPutValue(t, static_cast<int32_t>(value)));
}

// A function of its own, so an early return or a failed ASSERT ends one mode and the loop goes on,
// and the document is destroyed before the blocks are counted.
void ReadInMode(const Bytes& file, const Mode& m);

class ReadOptionsSuite : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { MemIo::Reset(); }
};

TEST_P(ReadOptionsSuite, PixelsAndAlphaAsLibpng)
{
    const std::string name = GetParam();
    const Bytes file = ReadFile(std::string(ZUBPNG_TEST_DATA) + "/pngsuite/" + name + ".png");
    ASSERT_FALSE(file.empty());
    PutFile(file);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const int64_t live = MemTestLiveBlocks();
        ReadInMode(file, m);
        EXPECT_EQ(live, MemTestLiveBlocks()) << "every block of the instance and its pages is released";
    }
}

void ReadInMode(const Bytes& file, const Mode& m)
{
    {
        TestDoc d;
        SetLong(d.tags, ZUB_TAG_READ_OPTIONS, m.options);
        if (m.background != 0xFFFFFFFF)
            SetLong(d.tags, ZUB_TAG_BACKGROUND, m.background);
        const int32_t opened = d.Open();
        PngPage* page = nullptr;
        // r keeps the first failure: if the document does not open, the page open is skipped and
        // page stays null.
        const int32_t r = opened == 0 ? ZubPngPageOpen(d.doc, &page, 0, 0) : opened;
        const fuzzio::NormalImage ref = fuzzio::DecodeLikeReadOptions(
            file.data(), file.size(), m.options, m.background == 0xFFFFFFFF ? 0xFFFFFF : m.background);
        if (!ref.ok) {  // a broken file: refused, or read as far as it goes
            if (r == 0)
                ZubPngPageClose(page);
            return;
        }
        ASSERT_EQ(0, r) << "every valid file opens with the options";
        TagSet t = ZubPngPageTags(page);
        const int32_t stored = TagValueOr(t, ZUB_TAG_STORED_FORMAT, -1);
        // Offsets into the file: 8 bytes of signature, 8 of chunk length and type, then IHDR.
        // Depth follows width and height at byte 24, colour type is byte 25 and interlace byte 28.
        EXPECT_EQ(file[8 + 8 + 8], stored & ZUB_STORED_DEPTH_MASK);
        EXPECT_EQ(file[8 + 8 + 9], (stored >> ZUB_STORED_COLOR_SHIFT) & 7);
        EXPECT_EQ(file[8 + 8 + 12] == 1, (stored & ZUB_STORED_ADAM7) != 0);
        const bool alpha = TagValueOr(t, ZUB_TAG_EXTRA_SAMPLES, 0) == 2;
        EXPECT_EQ(alpha, (stored & ZUB_STORED_ALPHA_KEPT) != 0);
        // The values are copied out here because the loop below closes the page that t came from.
        const uint32_t w = uint32_t(TagValueOr(t, ZUB_TAG_WIDTH, 0)), h = uint32_t(TagValueOr(t, ZUB_TAG_HEIGHT, 0));
        const int photometric = TagValueOr(t, ZUB_TAG_PHOTOMETRIC, -1);
        const int bits = TagValueOr(t, ZUB_TAG_BITS_PER_SAMPLE, -1);
        const int samples = TagValueOr(t, ZUB_TAG_SAMPLES_PER_PIXEL, -1);
        EXPECT_TRUE(bits == 1 || bits == 4 || bits == 8) << bits;
        const std::vector<uint16_t> map = ShortValues(t, ZUB_TAG_COLOR_MAP);

        for (const std::vector<int32_t>& sizes :
             {std::vector<int32_t>{1 << 20}, std::vector<int32_t>{1}, std::vector<int32_t>{3, 7, 1, 255, 13}}) {
            // The first round uses the page opened above; later rounds find null and open a fresh
            // one, so every call pattern starts at the first row.
            if (!page) {
                ASSERT_EQ(0, ZubPngPageOpen(d.doc, &page, 0, 0));
            }
            const ReadResult got = ReadAll(page, sizes);
            // The end: a short count, or -4522 when the calls meet it exactly.
            EXPECT_TRUE(got.lastError == 0 || got.lastError == ZUB_ERR_END_OF_DATA) << got.lastError;
            const fuzzio::NormalImage norm =
                fuzzio::NormalizeDelivered(got.bytes, w, h, photometric, bits, samples, alpha, map);
            ASSERT_TRUE(norm.ok) << "calls of " << sizes[0] << ": " << got.bytes.size() << " bytes";
            EXPECT_EQ(ref.colour, norm.colour);
            EXPECT_EQ(ref.alpha, norm.alpha);
            EXPECT_TRUE(ref.pixels == norm.pixels) << "calls of " << sizes[0];
            if (sizes[0] == (1 << 20)) {
                Bytes probe(4);
                EXPECT_EQ(-1, ZubPngPageRead(page, probe.data(), 4));
                EXPECT_EQ(ZUB_ERR_END_OF_DATA, d.Error());
            }
            ZubPngPageClose(page);
            page = nullptr;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ReadOptionsSuite, ::testing::ValuesIn(SuiteFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
