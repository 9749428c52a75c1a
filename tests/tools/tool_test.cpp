// The zubpng command as a user runs it: netpbm round trips through PNG are
// lossless, decoded pixels agree with libpng, `tags` prints its stable
// format, every failure gives its code, text and exit status, and standard
// input and output work in pipes.  Guards against conversions that lose or
// turn pixels (PBM's 1 = black, palettes, 4-bit grey), against a tool that
// reports the wrong code or exits 0 on failure, and against output that
// scripts cannot rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_support.h"
#include "zubpng/zuberrors.h"
#include "zubpng/zubpng.h"

using namespace tooltest;

namespace {

// The same arguments give the same samples, and the round trips rely on this: they call it twice
// to build an input and its expected output separately. Values run from 0 to maxval, both
// included.
std::vector<unsigned> RandomSamples(size_t n, unsigned maxval, uint32_t seed)
{
    Lcg lcg(seed);
    std::vector<unsigned> v(n);
    for (unsigned& s : v)
        s = lcg.next() % (maxval + 1);
    return v;
}

// RGB samples of `pixels` pixels, each one of `colours` distinct colours
// (pixel i < colours has colour i, so every colour appears when there is
// room).
std::vector<unsigned> FewColours(size_t pixels, unsigned colours, uint32_t seed)
{
    Lcg lcg(seed);
    std::vector<unsigned> v;
    for (size_t i = 0; i < pixels; ++i) {
        // The first two samples hold the low and high byte of the colour number, so different
        // numbers give different colours. Number 300 becomes 44, 1 and 2100 & 0xFF = 52.
        unsigned c = i < colours ? unsigned(i) : lcg.next() % colours;
        v.insert(v.end(), {c & 0xFF, (c >> 8) & 0xFF, (c * 7) & 0xFF});
    }
    return v;
}

// `before`: what the command says ahead of the driver's word.
std::string HostError(const std::string& name, int32_t code, const std::string& before = "")
{
    // The text comes from the driver's own table through ZubPngErrorText, so these tests follow
    // its wording and check that the tool passes it on.
    return "zubpng: " + name + ": " + before + ZubPngErrorText(code) + " (code " + std::to_string(code) + ")\n";
}

std::string Lines(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

// ---- Round trips --------------------------------------------------------------

struct RoundTrip {
    const char* name;
    std::string input;           // netpbm given to encode
    std::vector<std::string> encodeArgs;
    std::vector<std::string> decodeArgs;
    std::string expected;        // decode's output; empty: the input itself
    int bitDepth;                // of the PNG written
    int colorType;
};

// Each entry gives an input, the options for both directions and the header fields the PNG must
// have. An empty expected output asks for the input back byte for byte, which works only when the
// input is already in the binary form that decode writes.
std::vector<RoundTrip> RoundTrips()
{
    std::vector<RoundTrip> cases;
    // One bit per pixel, drawn as 0 or 1; in these samples 1 is black.
    auto bits = [](uint32_t w, uint32_t h, uint32_t seed) { return RandomSamples(size_t(w) * h, 1, seed); };
    cases.push_back({"pbm 1x1 black", MakePnm('b', 1, 1, 1, {1}), {}, {}, "", 1, 0});
    // Width 9 needs a second byte per row with seven padding bits, so a mistake in packing or in
    // clearing the padding shows up. Width 64 below fills its bytes exactly.
    cases.push_back({"pbm 9x5", MakePnm('b', 9, 5, 1, bits(9, 5, 1)), {}, {}, "", 1, 0});
    cases.push_back({"pbm 64x3", MakePnm('b', 64, 3, 1, bits(64, 3, 2)), {}, {}, "", 1, 0});
    // Decode writes the binary form, so an ASCII input cannot come back as it was. The expected
    // image is rebuilt in binary from the same seed.
    cases.push_back({"pbm ascii", MakePnm('b', 10, 4, 1, bits(10, 4, 3), true), {}, {},
                     MakePnm('b', 10, 4, 1, bits(10, 4, 3)), 1, 0});
    cases.push_back({"pgm 13x7", MakePnm('g', 13, 7, 255, RandomSamples(91, 255, 4)), {}, {}, "", 8, 0});
    cases.push_back({"pgm ascii", MakePnm('g', 5, 3, 255, RandomSamples(15, 255, 5), true), {}, {},
                     MakePnm('g', 5, 3, 255, RandomSamples(15, 255, 5)), 8, 0});
    // Seven pixels of 4 bits take 28 bits, so the last byte of each PNG row is half used. The
    // output must keep maxval 15, as in the input.
    cases.push_back({"pgm 4 bit odd width", MakePnm('g', 7, 4, 15, RandomSamples(28, 15, 6)), {"--bits", "4"}, {},
                     "", 4, 0});
    // The expected output is left empty here and filled in after the list, because the samples
    // have to be scaled first.
    cases.push_back({"pgm 4 bit to maxval 255", MakePnm('g', 6, 2, 15, RandomSamples(12, 15, 7)), {"--bits", "4"},
                     {"--maxval", "255"}, "", 4, 0});
    cases.push_back({"ppm 17x11", MakePnm('p', 17, 11, 255, RandomSamples(17 * 11 * 3, 255, 8)), {}, {}, "", 8, 2});
    cases.push_back({"ppm ascii", MakePnm('p', 4, 3, 255, RandomSamples(36, 255, 9), true), {}, {},
                     MakePnm('p', 4, 3, 255, RandomSamples(36, 255, 9)), 8, 2});
    // Netpbm has no place for a resolution, so getting the same bytes back shows that --dpi leaves
    // the pixels alone.
    cases.push_back({"ppm with resolution", MakePnm('p', 3, 2, 255, RandomSamples(18, 255, 10)), {"--dpi", "300"},
                     {}, "", 8, 2});
    // With 1200 pixels and 256 colours, the first 256 pixels use each colour once, so the palette
    // is filled to its limit. The next case does the same with 16 colours in 4 bits.
    cases.push_back({"ppm 8 bit palette", MakePnm('p', 40, 30, 255, FewColours(1200, 256, 11)), {"--palette"}, {},
                     "", 8, 3});
    cases.push_back({"ppm 4 bit palette", MakePnm('p', 9, 9, 255, FewColours(81, 16, 12)),
                     {"--palette", "--bits", "4"}, {}, "", 4, 3});
    // A palette image decodes to PPM by default, even when its colours are all grey, so --to pgm
    // is needed to get the input back.
    cases.push_back({"pgm as palette", MakePnm('g', 8, 8, 255, RandomSamples(64, 255, 13)), {"--palette"},
                     {"--to", "pgm"}, "", 8, 3});
    // The expected output of the cases with maxval 255 for 4-bit samples.
    for (RoundTrip& c : cases)
        if (std::string(c.name) == "pgm 4 bit to maxval 255") {
            // The same seed as the input, so these are the same samples. Scaling from 15 to 255 is
            // a factor of 17: 7 becomes 119 and 15 becomes 255.
            std::vector<unsigned> v = RandomSamples(12, 15, 7);
            for (unsigned& s : v)
                s *= 17;
            c.expected = MakePnm('g', 6, 2, 255, v);
        }
    return cases;
}

// Checks both halves separately: the PNG is read by libpng as well as by the tool, so an encoder
// and a decoder that made the same mistake could not hide it from each other.
TEST(ToolRoundTrip, NetpbmThroughPngIsLossless)
{
    TempDir dir;
    for (const RoundTrip& c : RoundTrips()) {
        SCOPED_TRACE(c.name);
        std::string in = dir.path("in.pnm"), png = dir.path("out.png"), back = dir.path("back.pnm");
        WriteBytes(in, c.input);
        std::vector<std::string> enc{"encode", in, png};
        enc.insert(enc.end(), c.encodeArgs.begin(), c.encodeArgs.end());
        RunResult e = RunTool(enc);
        // Must stop the test on failure, because the file names are reused and the steps below
        // would otherwise read the PNG of the case before.
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.err, "");

        // The file is a PNG that libpng reads to the same pixels.
        PngFacts facts = ReadPngWithLibpng(png);
        ASSERT_TRUE(facts.ok);
        EXPECT_EQ(facts.bitDepth, c.bitDepth);
        EXPECT_EQ(facts.colorType, c.colorType);
        Pixels want;
        std::string expected = c.expected.empty() ? c.input : c.expected;
        ASSERT_TRUE(PnmToRgb(expected, &want));
        // Comparing the width and the whole data also settles the height, since the vectors must
        // have equal length.
        EXPECT_EQ(facts.rgb.width, want.width);
        EXPECT_EQ(facts.rgb.data, want.data);

        std::vector<std::string> dec{"decode", png, back};
        dec.insert(dec.end(), c.decodeArgs.begin(), c.decodeArgs.end());
        RunResult d = RunTool(dec);
        ASSERT_EQ(d.status, 0) << d.err;
        // Compares whole files, so the header's magic, size and maxval have to match as well as
        // the pixels.
        EXPECT_EQ(ReadBytes(back), expected);
    }
}

// Checks the stored value with libpng and the value read back with tags, so two conversion errors
// that cancel out would still be caught.
TEST(ToolRoundTrip, ResolutionIsStoredInDotsPerInch)
{
    TempDir dir;
    struct {
        const char* dpi;
        // Dots per inch divided by 0.0254 and cut to a whole number: 300 gives 11811.02, stored as
        // 11811, and 72 gives 2834.65, stored as 2834 rather than 2835. Reading back must still
        // print 72/1, although 2834 stands for about 71.98.
        uint32_t ppmX, ppmY;
        const char* tags;
    } cases[] = {
        {"300", 11811, 11811, "282 300/1\n283 300/1\n"},
        {"72,96", 2834, 3779, "282 72/1\n283 96/1\n"},
    };
    WriteBytes(dir.path("in.pgm"), MakePnm('g', 2, 2, 255, {0, 64, 128, 255}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        ASSERT_EQ(RunTool({"encode", "--dpi", c.dpi, dir.path("in.pgm"), dir.path("r.png")}).status, 0);
        PngFacts facts = ReadPngWithLibpng(dir.path("r.png"));
        ASSERT_TRUE(facts.hasPhys);
        EXPECT_EQ(facts.physX, c.ppmX);
        EXPECT_EQ(facts.physY, c.ppmY);
        RunResult t = RunTool({"tags", dir.path("r.png")});
        EXPECT_NE(t.out.find(c.tags), std::string::npos) << t.out;
    }
}

// ---- Decoding agrees with libpng ------------------------------------------------

TEST(ToolDecode, PixelsMatchLibpng)
{
    const char* files[] = {
        "basn0g01.png", "basn0g04.png", "basn0g08.png", "basn2c08.png", "basn3p01.png", "basn3p04.png",
        "basn3p08.png", "basn4a08.png", "basn6a08.png", "f00n2c08.png", "f01n2c08.png", "f02n2c08.png",
        "f03n2c08.png", "f04n2c08.png", "f99n0g04.png", "tbbn3p08.png", "tp0n3p08.png", "ps1n0g08.png",
    };
    TempDir dir;
    for (const char* file : files) {
        SCOPED_TRACE(file);
        // Asking for PPM brings grey, bilevel and palette files to the same RGB form that libpng
        // is asked for, so one comparison serves them all.
        RunResult d = RunTool({"decode", "--to", "ppm", PngSuite(file), dir.path("o.ppm")});
        ASSERT_EQ(d.status, 0) << d.err;
        Pixels ours;
        ASSERT_TRUE(PnmToRgb(ReadBytes(dir.path("o.ppm")), &ours));
        // This reader strips alpha without blending, so for files with transparency the tool too
        // must keep the stored colours and not mix in a background.
        PngFacts ref = ReadPngWithLibpng(PngSuite(file));
        ASSERT_TRUE(ref.ok);
        EXPECT_EQ(ours.width, ref.rgb.width);
        EXPECT_EQ(ours.data, ref.rgb.data);
    }
}

// Pins the default choice of format: bilevel gives P4, 4-bit grey gives P5 with maxval 15, and
// palettes and colour give P6. The options then override it.
TEST(ToolDecode, OutputKindFollowsTheImage)
{
    TempDir dir;
    struct {
        const char* file;
        std::vector<std::string> args;
        const char* header;
    } cases[] = {
        {"basn0g01.png", {}, "P4\n32 32\n"},
        {"basn0g04.png", {}, "P5\n32 32\n15\n"},
        {"basn0g04.png", {"--maxval", "255"}, "P5\n32 32\n255\n"},
        {"basn0g08.png", {}, "P5\n32 32\n255\n"},
        {"basn3p04.png", {}, "P6\n32 32\n255\n"},
        {"basn3p04.png", {"--indices"}, "P5\n32 32\n15\n"},
        {"basn2c08.png", {"--to", "pgm"}, "P5\n32 32\n255\n"},
        {"basn6a08.png", {}, "P6\n32 32\n255\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args{"decode", PngSuite(c.file), dir.path("o.pnm")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(ReadBytes(dir.path("o.pnm")).rfind(c.header, 0), 0u);
    }
}

TEST(ToolDecode, IndexPlaneAndRawRows)
{
    TempDir dir;
    // --indices: the index of every pixel, as libpng unpacks it.
    ASSERT_EQ(RunTool({"decode", "--indices", PngSuite("basn3p04.png"), dir.path("i.pgm")}).status, 0);
    // PGM with maxval 15 stores one byte per sample, so what follows the header can be compared
    // directly with libpng's unpacked indices.
    std::string pgm = ReadBytes(dir.path("i.pgm"));
    std::string header = "P5\n32 32\n15\n";
    std::vector<uint8_t> idx = PaletteIndicesWithLibpng(PngSuite("basn3p04.png"));
    // Has to come before the comparison, which starts header.size() bytes into the file and would
    // run past the end of a shorter one.
    ASSERT_EQ(pgm.size(), header.size() + idx.size());
    EXPECT_EQ(std::vector<uint8_t>(pgm.begin() + long(header.size()), pgm.end()), idx);

    // --raw: for RGB with alpha, exactly the RGB bytes, nothing added.
    ASSERT_EQ(RunTool({"decode", "--raw", PngSuite("basn6a08.png"), dir.path("raw")}).status, 0);
    PngFacts ref = ReadPngWithLibpng(PngSuite("basn6a08.png"));
    std::string raw = ReadBytes(dir.path("raw"));
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), ref.rgb.data);

    // --raw of a bilevel image: PNG's packed rows, 0 = black.
    ASSERT_EQ(RunTool({"decode", "--raw", PngSuite("basn0g01.png"), dir.path("raw1")}).status, 0);
    // 32 pixels of one bit are 4 bytes per row, so 32 rows take 128 bytes. Filter bytes would make
    // it 160.
    EXPECT_EQ(FileSize(dir.path("raw1")), 32 * 4);
}

// A two-entry palette image: black, white reads as black-is-zero grey;
// white, black as white-is-zero.  Either way PBM's 1 must be black.
TEST(ToolDecode, BilevelPalettesKeepBlackBlack)
{
    TempDir dir;
    PngFixture fixture;
    fixture.width = 10;
    fixture.height = 1;
    fixture.bitDepth = 1;
    fixture.colorType = 3;
    // The length is given because the literal starts with a zero, the row's filter byte, which
    // would otherwise end the string. Ten pixels use the whole of 0xA5 and the top two bits of
    // 0x40.
    fixture.scanlines = std::string("\0\xA5\x40", 3);  // indices 1010010101
    const std::string indexBits = "1010010101";
    struct {
        const char* name;
        std::vector<uint8_t> palette;
        // Which of the two indices stands for black under this palette; the expected PBM is worked
        // out from it.
        char blackIndex;
        const char* photometric;
    } cases[] = {
        {"black white", {0, 0, 0, 255, 255, 255}, '0', "262 1\n"},
        {"white black", {255, 255, 255, 0, 0, 0}, '1', "262 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the palette changes between the cases, so the same scanline has to come out as
        // opposite pictures.
        fixture.palette = c.palette;
        WriteBytes(dir.path("p.png"), MakePng(fixture));
        EXPECT_NE(RunTool({"tags", dir.path("p.png")}).out.find(c.photometric), std::string::npos);
        ASSERT_EQ(RunTool({"decode", dir.path("p.png"), dir.path("p.pbm")}).status, 0);
        std::vector<unsigned> black;
        // With black at index 0, the indices 1010010101 become the PBM bits 0101101010; with black
        // at index 1 they stay as they are.
        for (char b : indexBits)
            black.push_back(b == c.blackIndex ? 1 : 0);
        EXPECT_EQ(ReadBytes(dir.path("p.pbm")), MakePnm('b', 10, 1, 1, black));

        // convert writes black-is-zero grey with the same pixels.
        ASSERT_EQ(RunTool({"convert", dir.path("p.png"), dir.path("c.png")}).status, 0);
        PngFacts in = ReadPngWithLibpng(dir.path("p.png")), out = ReadPngWithLibpng(dir.path("c.png"));
        ASSERT_TRUE(out.ok);
        // Colour type 0 is grey, so the palette must be gone. The RGB comparison below then
        // catches a conversion that forgot to swap the two values.
        EXPECT_EQ(out.colorType, 0);
        EXPECT_EQ(out.rgb.data, in.rgb.data);
    }
}

// Besides the pixels, the presence of a resolution and the tags must survive a trip through the
// driver. Both files are read by libpng in the same way, so differences in how they are stored do
// not count.
TEST(ToolConvert, RewritesThroughTheDriver)
{
    TempDir dir;
    for (const char* file : {"photo.png", "palette.png", "gray.png", "bilevel.png", "alpha.png"}) {
        SCOPED_TRACE(file);
        RunResult r = RunTool({"convert", Example(file), dir.path("c.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        PngFacts in = ReadPngWithLibpng(Example(file)), out = ReadPngWithLibpng(dir.path("c.png"));
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.rgb.data, in.rgb.data);
        EXPECT_EQ(out.hasPhys, in.hasPhys);
        // The written colour map has all 2^bits entries, so only tag 320
        // of a palette image may differ.
        if (std::string(file) != "palette.png") {
            // Runs the tool on both files and compares the text, so no tag values need to be
            // written down here.
            EXPECT_EQ(RunTool({"tags", dir.path("c.png")}).out, RunTool({"tags", Example(file)}).out);
        }
    }
}

// A URL read through the driver and written to a local file, by full URL
// and by a relative name with --base.
TEST(ToolConvert, FromAnHttpUrl)
{
    TempDir dir;
    HttpServer server(std::string(ZUBPNG_SOURCE_DIR) + "/examples/images");
    // A port of 0 means the server gave no address in time; going on would only produce misleading
    // connection errors.
    ASSERT_NE(server.port(), 0) << "python3 -m http.server did not start";
    // Set in the test process because the tool inherits its environment. It has to be in place
    // before the first run that downloads something.
    setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);  // keep the download cache in the test folder
    // The trailing slash lets a file name be appended directly, and it marks the folder against
    // which --base resolves "gray.png".
    std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    RunResult full = RunTool({"convert", base + "palette.png", dir.path("a.png")});
    RunResult relative = RunTool({"convert", "--base", base, "gray.png", dir.path("b.png")});
    RunResult missing = RunTool({"info", base + "none.png"});
    // Undone before the first ASSERT on a result, since a failing ASSERT leaves the function and
    // the variable would stay set for later tests.
    unsetenv("XDG_CACHE_HOME");
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(ReadPngWithLibpng(dir.path("a.png")).rgb.data, ReadPngWithLibpng(Example("palette.png")).rgb.data);
    EXPECT_EQ(ReadPngWithLibpng(dir.path("b.png")).rgb.data, ReadPngWithLibpng(Example("gray.png")).rgb.data);
    EXPECT_EQ(missing.status, 1);
    // The server's own words for the status.
    EXPECT_EQ(missing.err, "zubpng: " + base + "none.png: cannot open: 404 File not found (code " +
                               std::to_string(ZUB_ERR_OPEN) + ")\n");
}

// ---- tags and info --------------------------------------------------------------

TEST(ToolTags, StableOutputForFixedFiles)
{
    TempDir dir;
    PngFixture rgbPalette;
    rgbPalette.width = 3;
    rgbPalette.height = 2;
    rgbPalette.colorType = 3;
    // Three entries for 8-bit indices, so the colour map line shows 3 x 3 = 9 values and no
    // filling up to 256. Each 255 is printed as 65535, which is 255 x 257.
    rgbPalette.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    rgbPalette.physX = rgbPalette.physY = 2835;
    // Two rows of four bytes: filter 0 with indices 0 1 2, then filter 0 with 2 1 0. The length 8
    // is needed because of the zeros inside.
    rgbPalette.scanlines = std::string("\0\0\1\2\0\2\1\0", 8);
    WriteBytes(dir.path("pal.png"), MakePng(rgbPalette));
    struct {
        std::string file;
        std::string expected;
    } cases[] = {
        {PngSuite("basn0g01.png"), Lines({"256 32", "257 32", "258 1", "259 1", "262 1", "274 1", "277 1", "2319 0"})},
        {PngSuite("basn6a08.png"), Lines({"256 32", "257 32", "258 8", "259 1", "262 2", "274 1", "277 3", "2319 0"})},
        {dir.path("pal.png"), Lines({"256 3", "257 2", "258 8", "259 1", "262 3", "274 1", "277 1", "282 72/1",
                                     "283 72/1", "320 65535 0 0 0 65535 0 0 0 65535", "2319 0"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = RunTool({"tags", c.file});
        EXPECT_EQ(r.status, 0);
        // The whole output is compared, so an added, missing or reordered tag fails even when the
        // values are right.
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ToolInfo, DescribesEachSource)
{
    // Three sources in one run, chosen to show a palette, dropped alpha and a stored resolution.
    // The order on the command line is the order of the blocks.
    std::string palette = Example("palette.png"), alpha = Example("alpha.png"), gray = Example("gray.png");
    RunResult r = RunTool({"info", palette, alpha, gray});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file sizes are measured and the rest is literal, so replacing an example image means
    // updating its block. An empty line separates the blocks, with none after the last.
    std::string expected = Lines({
        palette,
        "  size:         50 x 50 pixels",
        "  format:       4 bit Palette",
        "  bits:         4",
        "  samples:      1",
        "  photometric:  3 (palette)",
        "  palette:      12 entries",
        "  chunks:       IHDR PLTE IDAT IEND",
        "  file size:    " + std::to_string(FileSize(palette)) + " bytes",
        "",
        alpha,
        "  size:         32 x 32 pixels",
        "  format:       24 bit Color (alpha dropped)",
        "  transparency: alpha channel, dropped on reading",
        "  bits:         8",
        "  samples:      3",
        "  photometric:  2 (RGB)",
        "  chunks:       IHDR IDAT IEND",
        "  file size:    " + std::to_string(FileSize(alpha)) + " bytes",
        "",
        gray,
        "  size:         64 x 48 pixels",
        "  format:       8 bit Gray",
        "  bits:         8",
        "  samples:      1",
        "  photometric:  1 (black is zero)",
        "  resolution:   300 x 300 dpi",
        "  chunks:       IHDR pHYs IDAT IEND",
        "  file size:    " + std::to_string(FileSize(gray)) + " bytes",
    });
    EXPECT_EQ(r.out, expected);
}

TEST(ToolFormats, ListsTheSixWriteFormats)
{
    // Every row and tag as the enumeration gives them.
    RunResult all = RunTool({"formats", "--numbers", "--all"});
    // Stops here if the command fails, so that a driver that did not load is reported with its
    // message and not as a table mismatch.
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, Lines({
                           "Binary         259=1 1687=1 1688=1 277=1 258=1 262=1",
                           "4 bit Gray     259=1 1687=1 1688=1 277=1 258=4 262=1",
                           "8 bit Gray     259=1 1687=1 1688=1 277=1 258=8 262=1",
                           "4 bit Palette  259=1 1687=1 1688=1 277=1 258=4 262=3",
                           "8 bit Palette  259=1 1687=1 1688=1 277=1 258=8 262=3",
                           "24 bit Color   259=1 1687=1 1688=1 277=3 258=8 262=2 284=1",
                       }));
    // By default named, without the host-internal 1687 and 1688.
    struct Case {
        std::vector<std::string> args;
        std::string first, last;
    };
    // The cases pin the first and last row for each combination of options; the full table is
    // checked once above, with both options on.
    const Case cases[] = {
        {{"formats"},
         "Binary         compression=1 samples-per-pixel=1 bits-per-sample=1 photometric=1",
         "24 bit Color   compression=1 samples-per-pixel=3 bits-per-sample=8 photometric=2 planar-configuration=1"},
        {{"formats", "--numbers"}, "Binary         259=1 277=1 258=1 262=1",
         "24 bit Color   259=1 277=3 258=8 262=2 284=1"},
        {{"formats", "--all"},
         "Binary         compression=1 format-descriptor-1687=1 format-descriptor-1688=1 samples-per-pixel=1 "
         "bits-per-sample=1 photometric=1",
         "24 bit Color   compression=1 format-descriptor-1687=1 format-descriptor-1688=1 samples-per-pixel=3 "
         "bits-per-sample=8 photometric=2 planar-configuration=1"},
    };
    for (const Case& c : cases) {
        RunResult r = RunTool(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first) << c.args.back();
        // Drops the final newline so that the search finds the one before the last row. Otherwise
        // the last row would come out empty.
        std::string rest = r.out.substr(0, r.out.size() - 1);
        EXPECT_EQ(rest.substr(rest.rfind('\n') + 1), c.last) << c.args.back();
        // Counts the rows, since the first and last alone would not show one lost or doubled in
        // between.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << c.args.back();
    }
}

// ---- check ----------------------------------------------------------------------

TEST(ToolCheck, OneLinePerSourceAndASummary)
{
    TempDir dir;
    PngFixture badFilter;
    badFilter.width = 2;
    badFilter.height = 2;
    // Each row is a filter byte and two samples: 0 1 2, then 5 3 4. PNG defines filter types 0 to
    // 4, so the second row is invalid and the message must say row 1, counted from 0.
    badFilter.scanlines = std::string("\0\1\2\5\3\4", 6);
    WriteBytes(dir.path("filter.png"), MakePng(badFilter));
    std::string good = Example("photo.png"), bad = dir.path("filter.png"), missing = dir.path("missing.png");
    RunResult r = RunTool({"check", good, bad, missing});
    // One failing source is enough for status 1, yet the good file before it and the missing one
    // after the bad one still get their lines.
    EXPECT_EQ(r.status, 1);
    // The numbers in the summary must add up: 3 checked are 1 ok and 2 failed, both of them fatal.
    // The missing file has no driver part, since nothing was read from it.
    EXPECT_EQ(r.out, Lines({good + ": ok",
                            bad + ": fatal: invalid filter type 5 at row 1 in image data; driver: " +
                                ZubPngErrorText(ZUB_ERR_NOT_PNG) + " (code -4453)",
                            missing + ": fatal: cannot open: No such file or directory (code -4515)",
                            "3 checked, 1 ok, 2 failed (0 damaged, 2 fatal, 0 unsupported)"}));
    RunResult ok = RunTool({"check", good, Example("gray.png")});
    EXPECT_EQ(ok.status, 0);
    // Compares everything from the summary to the end of the output; without failures it has no
    // list of kinds in brackets.
    EXPECT_EQ(ok.out.substr(ok.out.rfind("2 checked")), "2 checked, 2 ok, 0 failed\n");
}

// ---- Errors ---------------------------------------------------------------------

TEST(ToolErrors, HostCodesWithTheirText)
{
    TempDir dir;
    // Built by a lambda called on the spot. A row of 4 grey pixels takes 5 bytes with its filter
    // byte, so 10 zero bytes are the 2 rows. The cut file below keeps this PNG up to two bytes
    // into its IDAT data.
    std::string png = MakePng([] {
        PngFixture s;
        s.width = 4;
        s.height = 2;
        s.scanlines = std::string(10, '\0');
        return s;
    }());
    // Longer than the 8-byte PNG signature, so the mismatch is what gets reported. The 4-byte file
    // next matches as far as it goes and must be reported as too short.
    WriteBytes(dir.path("junk.png"), "12345678 not a png");
    WriteBytes(dir.path("short.png"), std::string("\x89PNG", 4));
    // The header promises more rows than the data holds.
    PngFixture tall;
    tall.width = 4;
    tall.height = 9;
    // Ten bytes are 2 rows of 5 while the header says 9, which gives the numbers in the expected
    // message.
    tall.scanlines = std::string(10, '\0');
    WriteBytes(dir.path("tall.png"), MakePng(tall));
    PngFixture filter;
    filter.width = 2;
    filter.height = 1;
    // Filter byte 5, then two samples. It is the first row, so the message names row 0.
    filter.scanlines = std::string("\5\1\2", 3);
    WriteBytes(dir.path("filter.png"), MakePng(filter));
    // Cut inside the IDAT chunk's data.
    WriteBytes(dir.path("cut.png"), png.substr(0, png.find("IDAT") + 6));
    PngFixture wide0;
    // The rest of the fixture keeps its defaults and the CRC is computed over the zero, so the
    // width is what the tool has to object to, not a damaged chunk.
    wide0.width = 0;
    WriteBytes(dir.path("width0.png"), MakePng(wide0));
    WriteBytes(dir.path("in.pgm"), MakePnm('g', 1, 1, 255, {7}));

    struct {
        const char* name;
        std::vector<std::string> args;
        // The source or output as the error line must name it. Left empty for check, which reports
        // on standard output.
        std::string shownAs;
        int32_t code;
        const char* reason = nullptr;  // the system's or the bytes', shown in place of the code's text
        bool headerShown = false;      // info shows what the header of a refused file says
        const char* damage = nullptr;  // what the bytes show is broken, said before the driver's word
    } cases[] = {
        {"missing file", {"info", dir.path("none.png")}, dir.path("none.png"), ZUB_ERR_OPEN,
         "cannot open: No such file or directory"},
        // A refused file: the code, with the reason its bytes give.
        {"not a png", {"info", dir.path("junk.png")}, dir.path("junk.png"), ZUB_ERR_NOT_PNG,
         "refused: not a PNG file (no PNG signature)"},
        {"shorter than a signature", {"tags", dir.path("short.png")}, dir.path("short.png"), ZUB_ERR_SHORT_READ,
         "refused: file ends inside the PNG signature", false, "file truncated in the PNG signature at offset 0"},
        {"16-bit", {"info", PngSuite("basn0g16.png")}, PngSuite("basn0g16.png"), ZUB_ERR_BIT_DEPTH,
         "refused: 16-bit samples are not supported (found 16; 1, 4 and 8 are)", true},
        {"2-bit", {"decode", PngSuite("basn0g02.png"), dir.path("o.pgm")}, PngSuite("basn0g02.png"),
         ZUB_ERR_BIT_DEPTH, "refused: 2-bit samples are not supported (found 2; 1, 4 and 8 are)"},
        {"interlaced", {"info", PngSuite("basi0g08.png")}, PngSuite("basi0g08.png"), ZUB_ERR_NOT_PNG,
         "refused: interlaced (Adam7) PNGs are not supported", true},
        {"width 0", {"info", dir.path("width0.png")}, dir.path("width0.png"), ZUB_ERR_NOT_PNG,
         "refused: width 0: the image has no columns", true, "invalid width 0 in chunk IHDR at offset 8"},
        {"fewer rows than the height", {"decode", dir.path("tall.png"), dir.path("o.pgm")}, dir.path("tall.png"),
         ZUB_ERR_END_OF_DATA, nullptr, false, "image data holds 2 rows, the header says 9"},
        {"raw: fewer rows than the height", {"decode", "--raw", dir.path("tall.png"), dir.path("o.raw")},
         dir.path("tall.png"), ZUB_ERR_END_OF_DATA, nullptr, false, "image data holds 2 rows, the header says 9"},
        {"filter type 5", {"decode", dir.path("filter.png"), dir.path("o.pgm")}, dir.path("filter.png"),
         ZUB_ERR_NOT_PNG, nullptr, false, "invalid filter type 5 at row 0 in image data"},
        {"cut inside IDAT", {"check", dir.path("cut.png")}, "", ZUB_ERR_SHORT_READ},
        {"convert of a broken source", {"convert", dir.path("tall.png"), dir.path("c.png")}, dir.path("tall.png"),
         ZUB_ERR_END_OF_DATA, nullptr, false, "image data holds 2 rows, the header says 9"},
        {"output folder missing", {"encode", dir.path("in.pgm"), dir.path("no/such/dir.png")},
         dir.path("no/such/dir.png"), ZUB_ERR_NOT_FOUND, "cannot create: No such file or directory"},
        {"unknown memory image", {"info", "mem://no-such-image"}, "mem://no-such-image", ZUB_ERR_OPEN},
        {"unreachable URL", {"info", "http://127.0.0.1:9/x.png"}, "http://127.0.0.1:9/x.png", ZUB_ERR_OPEN,
         "cannot open: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 1);
        // When the bytes show what is broken, that comes first: "image data holds 2 rows, the
        // header says 9; driver: " and then the driver's text and code. Without damage the prefix
        // is empty.
        const std::string damage = c.damage ? c.damage + std::string("; driver: ") : "";
        if (c.shownAs.empty()) {  // check reports on standard output
            // Only the driver's text and code are searched for, because check puts more around
            // them.
            EXPECT_NE(r.out.find(std::string(ZubPngErrorText(c.code)) + " (code " + std::to_string(c.code) + ")"),
                      std::string::npos)
                << r.out;
        } else if (c.reason) {
            EXPECT_EQ(r.err, "zubpng: " + c.shownAs + ": " + damage + c.reason + " (code " + std::to_string(c.code) +
                                 ")\n");
            if (c.headerShown) {
                // A file refused for its bit depth or interlacing still has a readable header, so
                // info prints its size on standard output while the error goes to standard error.
                EXPECT_EQ(r.out.rfind(c.shownAs + "\n  size: ", 0), 0u) << r.out;
            } else {
                EXPECT_EQ(r.out, "");
            }
        } else {
            // No reason is given in the case, so the driver's own text for the code has to follow
            // the damage.
            EXPECT_EQ(r.err, HostError(c.shownAs, c.code, damage));
            EXPECT_EQ(r.out, "");
        }
    }
    // A failed job leaves no output behind.
    EXPECT_EQ(FileSize(dir.path("o.pgm")), -1);
    // The convert case failed on a source that opens and breaks off later, so this also covers
    // output that may have been started before the error.
    EXPECT_EQ(FileSize(dir.path("c.png")), -1);
    // Literal on purpose: the comparisons above take their text from the same function and would
    // not notice a change in it.
    EXPECT_STREQ(ZubPngErrorText(ZUB_ERR_BIT_DEPTH), "Unsupported PNG bit depth.");
}

TEST(ToolErrors, FailuresOfTheToolItself)
{
    TempDir dir;
    WriteBytes(dir.path("text.txt"), "hello\n");
    // A well-formed PAM header with one sample. The tuple type is what must be refused, so the
    // rest has to be correct.
    WriteBytes(dir.path("black.pam"), "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\1");
    // The header promises 100 x 100 x 3 = 30000 bytes and three follow.
    WriteBytes(dir.path("short.ppm"), "P6\n100 100\n255\nabc");
    // 300 pixels with 300 different colours, more than the 256 an 8-bit palette can hold.
    WriteBytes(dir.path("many.ppm"), MakePnm('p', 300, 1, 255, FewColours(300, 300, 1)));
    std::vector<unsigned> ramp;
    // Seventeen reds from 0 to 16 x 15 = 240, one colour more than 4 bits can number. The step of
    // 15 keeps them within 255, so no two fall together.
    for (unsigned i = 0; i < 17; ++i)
        ramp.insert(ramp.end(), {i * 15, 0, 0});
    WriteBytes(dir.path("17.ppm"), MakePnm('p', 17, 1, 255, ramp));
    struct {
        const char* name;
        std::vector<std::string> args;
        // Left empty when only the start of the message is fixed, because the reason for a failed
        // load comes from the system.
        std::string err;
    } cases[] = {
        {"not netpbm", {"encode", dir.path("text.txt"), dir.path("o.png")},
         "zubpng: " + dir.path("text.txt") + ": not a netpbm image (P1 to P7)\n"},
        {"PAM of bits", {"encode", dir.path("black.pam"), dir.path("o.png")},
         "zubpng: " + dir.path("black.pam") +
             ": PAM TUPLTYPE other than GRAYSCALE, RGB, GRAYSCALE_ALPHA or RGB_ALPHA\n"},
        {"netpbm data short", {"encode", dir.path("short.ppm"), dir.path("o.png")},
         "zubpng: " + dir.path("short.ppm") + ": image data ends early\n"},
        {"too many colours", {"encode", "--palette", dir.path("many.ppm"), dir.path("o.png")},
         "zubpng: " + dir.path("many.ppm") +
             ": more than 256 colours, too many for \"8 bit Palette\"; encode without --palette\n"},
        {"17 colours in 4 bits", {"encode", "--palette", "--bits", "4", dir.path("17.ppm"), dir.path("o.png")},
         "zubpng: " + dir.path("17.ppm") + ": more than 16 colours, too many for \"4 bit Palette\"; try --bits 8\n"},
        {"indices of grey", {"decode", "--indices", PngSuite("basn0g08.png"), dir.path("o.pgm")},
         "zubpng: " + PngSuite("basn0g08.png") + ": not a palette image, so it has no index plane (--indices)\n"},
        {"no driver", {"--driver", dir.path("none.so"), "formats"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 1);
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_EQ(r.err.rfind("zubpng: cannot load the driver: ", 0), 0u) << r.err;
        }
    }
    // The encode cases share this output name, so one look afterwards shows that none of them left
    // a file.
    EXPECT_EQ(FileSize(dir.path("o.png")), -1);
}

// Status 2 sets wrong usage apart from status 1 for work that failed. Names such as "a" and "b"
// need no file behind them, as the arguments alone must be refused.
TEST(ToolErrors, UsageErrorsExitTwo)
{
    std::string src = Example("gray.png");
    struct {
        const char* name;
        std::vector<std::string> args;
        // Part of the expected message. The full text may go on, so it is searched for rather than
        // compared.
        const char* message;
    } cases[] = {
        {"no command", {}, "usage: zubpng COMMAND"},
        {"unknown command", {"show", src}, "zubpng: unknown command 'show'\n"},
        {"unknown option", {"info", "--colour", src}, "zubpng: unknown option --colour\n"},
        {"too many operands", {"decode", src, "o", "p"}, "zubpng: too many operands\n"},
        {"bad --to", {"decode", "--to", "bmp", src, "o"}, "--to takes pbm, pgm or ppm, not 'bmp'"},
        {"bad --bits", {"encode", "--bits", "3", "a", "b"}, "--bits takes 4 or 8, not '3'"},
        {"bad --dpi", {"encode", "--dpi", "0", "a", "b"}, "--dpi takes N or X,Y"},
        {"bad --dpi pair", {"encode", "--dpi", "72,x", "a", "b"}, "--dpi takes N or X,Y"},
        {"bad --maxval", {"decode", "--maxval", "16", src, "o"}, "--maxval takes 15 or 255"},
        {"option needs a value", {"info", src, "--base"}, "option --base needs a URL"},
        {"option of another command", {"decode", "--palette", src, "o"}, "option --palette does not apply to decode"},
        {"raw with a format", {"decode", "--raw", "--to", "pgm", src, "o"}, "--raw writes the driver's bytes"},
        {"indices as ppm", {"decode", "--indices", "--to", "ppm", src, "o"}, "--indices writes PGM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Each refusal must also show a usage line, and it goes to standard error so that a script
        // reading standard output gets nothing.
        EXPECT_NE(r.err.find("usage: "), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ToolErrors, HelpPerCommand)
{
    for (const char* cmd : {"info", "tags", "decode", "encode", "convert", "check", "formats"}) {
        SCOPED_TRACE(cmd);
        RunResult r = RunTool({cmd, "--help"});
        EXPECT_EQ(r.status, 0);
        // The help has to start with the command's own usage line, so printing the general help
        // for each command would fail.
        EXPECT_EQ(r.out.rfind(std::string("usage: zubpng ") + cmd, 0), 0u);
    }
    RunResult all = RunTool({"--help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_NE(all.out.find("decode SOURCE OUTPUT"), std::string::npos);
}

// ---- Standard streams ------------------------------------------------------------

TEST(ToolPipes, StandardInputAndOutput)
{
    TempDir dir;
    // 21 x 13 pixels with three samples each, 819 in all, using the full range of byte values so
    // that any text handling of the binary streams would show.
    std::string ppm = MakePnm('p', 21, 13, 255, RandomSamples(21 * 13 * 3, 255, 42));
    WriteBytes(dir.path("in.ppm"), ppm);
    // The path goes into a shell line below, where it and the file names stand in single quotes to
    // survive spaces.
    std::string tool = ToolPath();

    // netpbm -> PNG -> netpbm through two pipes.
    RunResult p = RunShell("cat '" + dir.path("in.ppm") + "' | '" + tool + "' encode - - | '" + tool +
                           "' decode - - > '" + dir.path("out.ppm") + "'");
    // This is the status of decode, the last command in the pipe. A failing encode shows up
    // through it, because decode then gets no usable PNG.
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(ReadBytes(dir.path("out.ppm")), ppm);

    // PNG on standard output is a complete file.
    RunResult e = RunTool({"encode", "-", "-"}, ppm);
    ASSERT_EQ(e.status, 0) << e.err;
    WriteBytes(dir.path("piped.png"), e.out);
    // Judged by libpng and not by the tool, so stray text mixed into standard output would be
    // found.
    PngFacts facts = ReadPngWithLibpng(dir.path("piped.png"));
    ASSERT_TRUE(facts.ok);
    Pixels want;
    ASSERT_TRUE(PnmToRgb(ppm, &want));
    EXPECT_EQ(facts.rgb.data, want.data);

    // A PNG on standard input reads as the same file does.
    std::string photo = ReadBytes(Example("photo.png"));
    RunResult t = RunTool({"tags", "-"}, photo);
    EXPECT_EQ(t.status, 0);
    // Compared with a run on the file itself, so reading from a pipe, where seeking is impossible,
    // must give the same tags.
    EXPECT_EQ(t.out, RunTool({"tags", Example("photo.png")}).out);
    RunResult c = RunTool({"convert", "-", "-"}, photo);
    ASSERT_EQ(c.status, 0) << c.err;
    WriteBytes(dir.path("conv.png"), c.out);
    // Compares pixels and not bytes, since convert may compress or filter the image differently
    // from the source.
    EXPECT_EQ(ReadPngWithLibpng(dir.path("conv.png")).rgb.data, ReadPngWithLibpng(Example("photo.png")).rgb.data);

    // A broken PNG on standard input fails with its code, named "-".
    RunResult bad = RunTool({"decode", "-", "-"}, "not a png at all");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "zubpng: -: refused: not a PNG file (no PNG signature) (code " + std::to_string(ZUB_ERR_NOT_PNG) +
                           ")\n");
    // Nothing may reach standard output on failure, or the next command in a pipe would take it
    // for image data.
    EXPECT_EQ(bad.out, "");
}

// ---- Progress ---------------------------------------------------------------------

TEST(ToolProgress, DrawnOnlyOnATerminal)
{
    TempDir dir;
    // Standard error is a pipe in RunTool, so --progress must print nothing even though it was
    // asked for.
    RunResult piped = RunTool({"--progress", "check", Example("photo.png")});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    std::string shown = RunToolOnTerminal({"--progress", "decode", Example("photo.png"), dir.path("p.ppm")});
    // Searched for and not compared, because the terminal's text also holds the earlier states of
    // the progress display. The 80 rows are the height of the example image.
    EXPECT_NE(shown.find("100% 80/80 rows"), std::string::npos) << shown;
}

}  // namespace
