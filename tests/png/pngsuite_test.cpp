// Every PngSuite image, with the outcome the reader's rules give it.
//
// Refused images are refused with the right code at the right step
// (signature at document open, header at page open).  For accepted images
// the tags describe the image as libpng sees it and the delivered bytes are
// libpng's rows with alpha stripped and no other change, read whole, one
// byte per call and in odd sizes.  Wrong CRCs do not stop reading.
#include <dirent.h>

#include <set>

#include "cpu_variants.h"
#include "png/unfilter.h"
#include "png_support.h"

namespace {

using namespace pngtest;

enum class Outcome {
    Read,          // accepted and read end to end
    BadSignature,  // -4453 from the document open
    Refused,       // the page open fails with `code`
};

struct SuiteCase {
    const char* file;
    Outcome outcome;
    int32_t code;  // page open result for Refused
};

std::ostream& operator<<(std::ostream& os, const SuiteCase& c) { return os << c.file; }

constexpr int32_t kInterlaced = ZUB_ERR_NOT_PNG;
constexpr int32_t kDepth = ZUB_ERR_BIT_DEPTH;

const SuiteCase kSuite[] = {
    // Interlaced: refused after the bit depth check passes; 2- and 16-bit ones
    // fail the bit depth check first.
    {"basi0g01", Outcome::Refused, kInterlaced}, {"basi0g02", Outcome::Refused, kDepth},
    {"basi0g04", Outcome::Refused, kInterlaced}, {"basi0g08", Outcome::Refused, kInterlaced},
    {"basi0g16", Outcome::Refused, kDepth},      {"basi2c08", Outcome::Refused, kInterlaced},
    {"basi2c16", Outcome::Refused, kDepth},      {"basi3p01", Outcome::Refused, kInterlaced},
    {"basi3p02", Outcome::Refused, kDepth},      {"basi3p04", Outcome::Refused, kInterlaced},
    {"basi3p08", Outcome::Refused, kInterlaced}, {"basi4a08", Outcome::Refused, kInterlaced},
    {"basi4a16", Outcome::Refused, kDepth},      {"basi6a08", Outcome::Refused, kInterlaced},
    {"basi6a16", Outcome::Refused, kDepth},      {"bgai4a08", Outcome::Refused, kInterlaced},
    {"bgai4a16", Outcome::Refused, kDepth},
    // Non-interlaced basics.
    {"basn0g01", Outcome::Read, 0},              {"basn0g02", Outcome::Refused, kDepth},
    {"basn0g04", Outcome::Read, 0},              {"basn0g08", Outcome::Read, 0},
    {"basn0g16", Outcome::Refused, kDepth},      {"basn2c08", Outcome::Read, 0},
    {"basn2c16", Outcome::Refused, kDepth},      {"basn3p01", Outcome::Read, 0},
    {"basn3p02", Outcome::Refused, kDepth},      {"basn3p04", Outcome::Read, 0},
    {"basn3p08", Outcome::Read, 0},              {"basn4a08", Outcome::Read, 0},
    {"basn4a16", Outcome::Refused, kDepth},      {"basn6a08", Outcome::Read, 0},
    {"basn6a16", Outcome::Refused, kDepth},
    // Backgrounds.
    {"bgan6a08", Outcome::Read, 0},              {"bgan6a16", Outcome::Refused, kDepth},
    {"bgbn4a08", Outcome::Read, 0},              {"bggn4a16", Outcome::Refused, kDepth},
    {"bgwn6a08", Outcome::Read, 0},              {"bgyn6a16", Outcome::Refused, kDepth},
    // Filters.
    {"f00n0g08", Outcome::Read, 0},              {"f00n2c08", Outcome::Read, 0},
    {"f01n0g08", Outcome::Read, 0},              {"f01n2c08", Outcome::Read, 0},
    {"f02n0g08", Outcome::Read, 0},              {"f02n2c08", Outcome::Read, 0},
    {"f03n0g08", Outcome::Read, 0},              {"f03n2c08", Outcome::Read, 0},
    {"f04n0g08", Outcome::Read, 0},              {"f04n2c08", Outcome::Read, 0},
    {"f99n0g04", Outcome::Read, 0},
    // Palettes beside truecolour, suggested palettes.
    {"pp0n2c16", Outcome::Refused, kDepth},      {"pp0n6a08", Outcome::Read, 0},
    {"ps1n0g08", Outcome::Read, 0},              {"ps1n2c16", Outcome::Refused, kDepth},
    {"ps2n0g08", Outcome::Read, 0},              {"ps2n2c16", Outcome::Refused, kDepth},
    // Transparency: tRNS and bKGD are skipped.
    {"tbbn0g04", Outcome::Read, 0},              {"tbbn2c16", Outcome::Refused, kDepth},
    {"tbbn3p08", Outcome::Read, 0},              {"tbgn2c16", Outcome::Refused, kDepth},
    {"tbgn3p08", Outcome::Read, 0},              {"tbrn2c08", Outcome::Read, 0},
    {"tbwn0g16", Outcome::Refused, kDepth},      {"tbwn3p08", Outcome::Read, 0},
    {"tbyn3p08", Outcome::Read, 0},              {"tm3n3p02", Outcome::Refused, kDepth},
    {"tp0n0g08", Outcome::Read, 0},              {"tp0n2c08", Outcome::Read, 0},
    {"tp0n3p08", Outcome::Read, 0},              {"tp1n3p08", Outcome::Read, 0},
    // Corrupted files.
    {"xc1n0g08", Outcome::Refused, ZUB_ERR_NOT_PNG},    // colour type 1
    {"xc9n2c08", Outcome::Refused, ZUB_ERR_NOT_PNG},    // colour type 9
    {"xcrn0g04", Outcome::BadSignature, 0},             // CR bytes added to the signature
    {"xcsn0g01", Outcome::Read, 0},                     // wrong IDAT CRC: not checked
    {"xd0n2c08", Outcome::Refused, kDepth},             // bit depth 0
    {"xd3n2c08", Outcome::Refused, kDepth},             // bit depth 3
    {"xd9n2c08", Outcome::Refused, kDepth},             // bit depth 99
    {"xdtn0g01", Outcome::Refused, ZUB_ERR_SHORT_READ}, // no IDAT before the end
    {"xhdn0g08", Outcome::Read, 0},                     // wrong IHDR CRC: not checked
    {"xlfn0g04", Outcome::BadSignature, 0},             // LF bytes added to the signature
    {"xs1n0g01", Outcome::BadSignature, 0},             // signature byte 1 wrong
    {"xs2n0g01", Outcome::BadSignature, 0},             // signature byte 2 wrong
    {"xs4n0g01", Outcome::BadSignature, 0},             // signature byte 4 wrong
    {"xs7n0g01", Outcome::BadSignature, 0},             // signature byte 7 wrong
};

class PngSuite : public ::testing::TestWithParam<SuiteCase> {
protected:
    void SetUp() override { MemIo::Reset(); }
};

TEST_P(PngSuite, OutcomeTagsAndBytes)
{
    const SuiteCase& c = GetParam();
    const Bytes file = ReadFile(std::string(ZUBPNG_TEST_DATA) + "/pngsuite/" + c.file + ".png");
    ASSERT_FALSE(file.empty()) << c.file;
    PutFile(file);
    TestDoc d;
    const int64_t live = MemTestLiveBlocks();

    if (c.outcome == Outcome::BadSignature) {
        EXPECT_EQ(ZUB_ERR_NOT_PNG, d.Open());
        EXPECT_EQ(-1, d.doc->handle);
        return;
    }
    ASSERT_EQ(0, d.Open());
    PngPage* page = nullptr;
    const int32_t r = ZubPngPageOpen(d.doc, &page, 0, 0);
    if (c.outcome == Outcome::Refused) {
        EXPECT_EQ(c.code, r);
        EXPECT_EQ(c.code, d.Error());
        EXPECT_EQ(live, MemTestLiveBlocks());
        return;
    }
    ASSERT_EQ(0, r);
    const LibpngImage ref = LibpngDecode(file);
    ASSERT_TRUE(ref.ok) << ref.error;

    // Tags as libpng describes the image, alpha removed.
    TagSet t = ZubPngPageTags(page);
    const bool rgb = ref.colorType == PNG_COLOR_TYPE_RGB || ref.colorType == PNG_COLOR_TYPE_RGBA;
    EXPECT_EQ(int32_t(ref.width), TagValueOr(t, ZUB_TAG_WIDTH, -1));
    EXPECT_EQ(int32_t(ref.height), TagValueOr(t, ZUB_TAG_HEIGHT, -1));
    EXPECT_EQ(ref.depth, TagValueOr(t, ZUB_TAG_BITS_PER_SAMPLE, -1));
    EXPECT_EQ(rgb ? 3 : 1, TagValueOr(t, ZUB_TAG_SAMPLES_PER_PIXEL, -1));
    const int32_t photometric = ref.colorType == PNG_COLOR_TYPE_PALETTE ? 3 : rgb ? 2 : 1;
    EXPECT_EQ(photometric, TagValueOr(t, ZUB_TAG_PHOTOMETRIC, -1));
    const std::vector<uint16_t> map = ShortValues(t, ZUB_TAG_COLOR_MAP);
    ASSERT_EQ(ref.palette.size() * 3, map.size());
    const size_t n = ref.palette.size();
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(ref.palette[i].red * 257, map[i]) << i;
        EXPECT_EQ(ref.palette[i].green * 257, map[n + i]) << i;
        EXPECT_EQ(ref.palette[i].blue * 257, map[2 * n + i]) << i;
    }

    // Bytes: whole, then one byte per call, then odd sizes, each on a fresh page.
    const ReadResult whole = ReadAll(page);
    EXPECT_EQ(ref.pixels, whole.bytes);
    EXPECT_EQ(int32_t(ref.pixels.size()), whole.lastResult);
    Bytes probe(16);
    EXPECT_EQ(-1, ZubPngPageRead(page, probe.data(), 16));
    EXPECT_EQ(ZUB_ERR_END_OF_DATA, d.Error());
    ZubPngPageClose(page);
    for (const std::vector<int32_t>& sizes : {std::vector<int32_t>{1}, std::vector<int32_t>{3, 7, 1, 255, 13}}) {
        ASSERT_EQ(0, ZubPngPageOpen(d.doc, &page, 0, 0));
        EXPECT_EQ(ref.pixels, ReadAll(page, sizes).bytes) << "sizes starting " << sizes[0];
        ZubPngPageClose(page);
    }
    // Every other unfiltering and alpha-dropping set on the same image.
    for (const auto& [mask, kernels] : cputest::EveryVariant(SelectRowKernels)) {
        if (mask == 0)
            continue;  // the set in use, read above
        cputest::MaskScope scope(mask);
        const int32_t reopened = ZubPngPageOpen(d.doc, &page, 0, 0);
        EXPECT_EQ(0, reopened) << kernels->name;
        if (reopened == 0) {
            EXPECT_EQ(ref.pixels, ReadAll(page, {3, 7, 1, 255, 13}).bytes) << kernels->name << " kernels";
            ZubPngPageClose(page);
        }
    }
    EXPECT_EQ(live, MemTestLiveBlocks());
}

INSTANTIATE_TEST_SUITE_P(Images, PngSuite, ::testing::ValuesIn(kSuite),
                         [](const ::testing::TestParamInfo<SuiteCase>& info) { return std::string(info.param.file); });

TEST(PngSuiteFiles, EveryImageInTheFolderHasACase)
{
    std::set<std::string> images;
    DIR* dir = opendir((std::string(ZUBPNG_TEST_DATA) + "/pngsuite").c_str());
    ASSERT_NE(nullptr, dir);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            images.insert(name.substr(0, name.size() - 4));
    }
    closedir(dir);
    std::set<std::string> cases;
    for (const SuiteCase& c : kSuite)
        cases.insert(c.file);
    EXPECT_EQ(images, cases);
}

}  // namespace
