// The command reads every valid PNG and keeps transparency where its output
// can carry it: convert writes grey+alpha and RGBA, decode writes PAM with
// an alpha channel, encode writes a PAM's alpha, --background composites
// instead, and --only-native gives the driver's own refusals and drops.
// libpng is the oracle: its RGBA (tRNS expanded, 16 bits rounded to 8) of
// the source must be what the command's output holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tool_support.h"

namespace {

using namespace tooltest;

// A PAM the command wrote: its header words and its samples.
struct Pam {
    bool ok = false;
    uint32_t width = 0, height = 0, depth = 0, maxval = 0;
    std::string tuple;
    std::vector<uint8_t> samples;
};

Pam ParsePam(const std::string& bytes)
{
    Pam p;
    const size_t end = bytes.find("ENDHDR\n");
    if (bytes.rfind("P7\n", 0) != 0 || end == std::string::npos)
        return p;
    const std::string head = bytes.substr(3, end - 3);
    size_t at = 0;
    while (at < head.size()) {
        const size_t nl = head.find('\n', at);
        const std::string line = head.substr(at, nl - at);
        at = nl + 1;
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        if (key == "WIDTH") p.width = uint32_t(std::stoul(value));
        if (key == "HEIGHT") p.height = uint32_t(std::stoul(value));
        if (key == "DEPTH") p.depth = uint32_t(std::stoul(value));
        if (key == "MAXVAL") p.maxval = uint32_t(std::stoul(value));
        if (key == "TUPLTYPE") p.tuple = value;
    }
    p.samples.assign(bytes.begin() + long(end + 7), bytes.end());
    p.ok = p.samples.size() == size_t(p.width) * p.height * p.depth;
    return p;
}

// RGBA of every pixel of a PAM of depth 1 to 4, as libpng gives a PNG.
std::vector<uint8_t> PamRgba(const Pam& p)
{
    std::vector<uint8_t> out;
    const bool alpha = p.depth == 2 || p.depth == 4;
    const uint32_t colour = alpha ? p.depth - 1 : p.depth;
    for (size_t i = 0; i < p.samples.size(); i += p.depth) {
        for (uint32_t c = 0; c < 3; ++c)
            out.push_back(p.samples[i + (colour == 3 ? c : 0)]);
        out.push_back(alpha ? p.samples[i + p.depth - 1] : 255);
    }
    return out;
}

std::vector<uint8_t> LibpngRgba(const std::string& path)
{
    PngFacts f = ReadPngWithLibpng(path, true);
    EXPECT_TRUE(f.ok) << path;
    return f.rgb.data;
}

uint8_t Over(uint8_t c, uint8_t a, uint8_t bg) { return uint8_t((a * c + (255 - a) * bg + 127) / 255); }

// libpng's RGBA composited onto one colour, as RGB.
std::vector<uint8_t> CompositedRgb(const std::vector<uint8_t>& rgba, const uint8_t bg[3])
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < rgba.size(); i += 4)
        for (size_t c = 0; c < 3; ++c)
            out.push_back(Over(rgba[i + c], rgba[i + 3], bg[c]));
    return out;
}

// Sources with transparency of every kind: alpha channels at 8 and 16 bits,
// interlaced ones, and tRNS on grey, RGB and palette images.
const char* const kTransparent[] = {
    "basn4a08.png", "basn6a08.png", "basn4a16.png", "basn6a16.png", "basi4a08.png", "basi6a16.png",
    "tbbn0g04.png", "tbrn2c08.png", "tbbn2c16.png", "tbbn3p08.png", "tbwn3p08.png",
};

TEST(ToolTransparency, ConvertKeepsPixelsAndAlpha)
{
    TempDir dir;
    for (const char* name : kTransparent) {
        SCOPED_TRACE(name);
        const std::string out = dir.path(std::string("c-") + name);
        RunResult r = RunTool({"convert", PngSuite(name), out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        PngFacts facts = ReadPngWithLibpng(out, true);
        ASSERT_TRUE(facts.ok);
        EXPECT_EQ(facts.bitDepth, 8);
        // Grey stays grey; RGB and palette with tRNS become RGBA.
        const bool grey = name[4] == '4' || name[4] == '0';
        EXPECT_EQ(facts.colorType, grey ? 4 : 6);
        EXPECT_TRUE(facts.rgb.data == LibpngRgba(PngSuite(name)));
        // What convert wrote converts to the same file again.
        const std::string again = dir.path(std::string("d-") + name);
        ASSERT_EQ(RunTool({"convert", out, again}).status, 0);
        EXPECT_EQ(ReadBytes(again), ReadBytes(out));
    }
}

TEST(ToolTransparency, DecodeWritesPamWithAlpha)
{
    TempDir dir;
    for (const char* name : kTransparent) {
        SCOPED_TRACE(name);
        // A .pam name and --pam with another name give the same file.
        RunResult named = RunTool({"decode", PngSuite(name), dir.path("o.pam")});
        ASSERT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(named.err, "");
        RunResult flagged = RunTool({"decode", "--pam", PngSuite(name), dir.path("o.out")});
        ASSERT_EQ(flagged.status, 0) << flagged.err;
        const std::string bytes = ReadBytes(dir.path("o.pam"));
        EXPECT_EQ(ReadBytes(dir.path("o.out")), bytes);
        const Pam pam = ParsePam(bytes);
        ASSERT_TRUE(pam.ok) << bytes.substr(0, 80);
        const bool grey = name[4] == '4' || name[4] == '0';
        EXPECT_EQ(pam.tuple, grey ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
        EXPECT_EQ(pam.depth, grey ? 2u : 4u);
        EXPECT_EQ(pam.maxval, 255u);
        EXPECT_TRUE(PamRgba(pam) == LibpngRgba(PngSuite(name)));

        // Back to PNG through encode: the same pixels and alpha again.
        RunResult e = RunTool({"encode", dir.path("o.pam"), dir.path("e.png")});
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.err, "");
        PngFacts facts = ReadPngWithLibpng(dir.path("e.png"), true);
        ASSERT_TRUE(facts.ok);
        EXPECT_EQ(facts.colorType, grey ? 4 : 6);
        EXPECT_TRUE(facts.rgb.data == LibpngRgba(PngSuite(name)));
    }
    // Without transparency a PAM has none, and netpbm output still drops it.
    RunResult opaque = RunTool({"decode", PngSuite("basn2c08.png"), dir.path("rgb.pam")});
    ASSERT_EQ(opaque.status, 0) << opaque.err;
    const Pam rgb = ParsePam(ReadBytes(dir.path("rgb.pam")));
    ASSERT_TRUE(rgb.ok);
    EXPECT_EQ(rgb.tuple, "RGB");
    EXPECT_TRUE(PamRgba(rgb) == LibpngRgba(PngSuite("basn2c08.png")));
    RunResult ppm = RunTool({"decode", PngSuite("basn6a08.png"), dir.path("o.ppm")});
    ASSERT_EQ(ppm.status, 0);
    EXPECT_NE(ppm.err.find("transparency (alpha channel) is dropped on reading"), std::string::npos) << ppm.err;
    EXPECT_EQ(ReadBytes(dir.path("o.ppm")).rfind("P6\n", 0), 0u);
}

TEST(ToolTransparency, EncodeWritesThePamsAlpha)
{
    TempDir dir;
    struct {
        const char* tuple;
        unsigned depth, maxval;
        std::vector<unsigned> samples;  // 2 x 1 pixels
        int colorType;
        std::vector<uint8_t> rgba;
    } cases[] = {
        {"GRAYSCALE_ALPHA", 2, 255, {10, 0, 200, 128}, 4, {10, 10, 10, 0, 200, 200, 200, 128}},
        {"RGB_ALPHA", 4, 255, {1, 2, 3, 4, 250, 251, 252, 255}, 6, {1, 2, 3, 4, 250, 251, 252, 255}},
        {"RGB_ALPHA", 4, 15, {15, 0, 1, 8, 0, 0, 0, 15}, 6, {255, 0, 17, 136, 0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tuple) + " maxval " + std::to_string(c.maxval));
        std::string pam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH " + std::to_string(c.depth) + "\nMAXVAL " +
                          std::to_string(c.maxval) + "\nTUPLTYPE " + c.tuple + "\nENDHDR\n";
        for (unsigned v : c.samples)
            pam += char(v);
        WriteBytes(dir.path("in.pam"), pam);
        RunResult r = RunTool({"encode", dir.path("in.pam"), dir.path("out.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        PngFacts facts = ReadPngWithLibpng(dir.path("out.png"), true);
        ASSERT_TRUE(facts.ok);
        EXPECT_EQ(facts.colorType, c.colorType);
        EXPECT_EQ(facts.rgb.data, c.rgba);
        // Every filter the writer has, alpha included.
        RunResult compact = RunTool({"encode", "--compact", dir.path("in.pam"), dir.path("compact.png")});
        ASSERT_EQ(compact.status, 0) << compact.err;
        EXPECT_EQ(ReadPngWithLibpng(dir.path("compact.png"), true).rgb.data, c.rgba);

        // --background composites in the command: an opaque file.
        RunResult bg = RunTool({"encode", "--background", "#204060", dir.path("in.pam"), dir.path("bg.png")});
        ASSERT_EQ(bg.status, 0) << bg.err;
        PngFacts over = ReadPngWithLibpng(dir.path("bg.png"));
        ASSERT_TRUE(over.ok);
        EXPECT_EQ(over.colorType, c.colorType == 4 ? 0 : 2);
        // A grey image composites onto the colour's grey level.
        const uint8_t back[3] = {0x20, 0x40, 0x60};
        const uint8_t luma = uint8_t((299 * 0x20 + 587 * 0x40 + 114 * 0x60 + 500) / 1000);
        const uint8_t greyBack[3] = {luma, luma, luma};
        EXPECT_EQ(over.rgb.data, CompositedRgb(c.rgba, c.colorType == 4 ? greyBack : back));
    }
}

TEST(ToolTransparency, BackgroundComposites)
{
    TempDir dir;
    struct {
        const char* name;
        std::vector<std::string> option;
        uint8_t bg[3];
    } cases[] = {
        {"basn6a08.png", {"--background", "#102030"}, {0x10, 0x20, 0x30}},
        {"basn4a08.png", {"--background", "white"}, {255, 255, 255}},
        {"tbrn2c08.png", {"--background", "#f00"}, {255, 0, 0}},
        {"tbbn3p08.png", {"--background", "black"}, {0, 0, 0}},
        // bKGD black in the file; white when the file has none.
        {"bgbn4a08.png", {"--background", "file"}, {0, 0, 0}},
        {"bgai4a08.png", {"--background", "file"}, {255, 255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.option[1]);
        const std::vector<uint8_t> expected = CompositedRgb(LibpngRgba(PngSuite(c.name)), c.bg);
        std::vector<std::string> decode{"decode", PngSuite(c.name), dir.path("o.ppm")};
        decode.insert(decode.begin() + 1, c.option.begin(), c.option.end());
        RunResult d = RunTool(decode);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.err, "");
        Pixels px;
        ASSERT_TRUE(PnmToRgb(ReadBytes(dir.path("o.ppm")), &px));
        EXPECT_TRUE(px.data == expected);

        std::vector<std::string> convert{"convert", PngSuite(c.name), dir.path("o.png")};
        convert.insert(convert.begin() + 1, c.option.begin(), c.option.end());
        RunResult v = RunTool(convert);
        ASSERT_EQ(v.status, 0) << v.err;
        PngFacts facts = ReadPngWithLibpng(dir.path("o.png"));
        ASSERT_TRUE(facts.ok);
        EXPECT_EQ(facts.colorType & 4, 0);  // no alpha left
        EXPECT_TRUE(facts.rgb.data == expected);
    }
}

// By default every valid PNG opens; --only-native gives the driver's own
// refusals with their codes, and check calls them unsupported.
TEST(ToolTransparency, OnlyNativeRefusesWhatTheDriverRefuses)
{
    TempDir dir;
    struct {
        const char* name;
        int32_t code;
    } cases[] = {
        {"basi0g08.png", -4453},
        {"basn0g02.png", -15001},
        {"basn2c16.png", -15001},
        {"basi3p02.png", -15001},  // interlaced too; the depth is refused first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = "(code " + std::to_string(c.code) + ")";
        for (const std::vector<std::string>& job :
             {std::vector<std::string>{"decode", PngSuite(c.name), dir.path("o.ppm")},
              std::vector<std::string>{"convert", PngSuite(c.name), dir.path("o.png")},
              std::vector<std::string>{"info", PngSuite(c.name)}, std::vector<std::string>{"tags", PngSuite(c.name)}}) {
            SCOPED_TRACE(job[0]);
            RunResult all = RunTool(job);
            EXPECT_EQ(all.status, 0) << all.err;
            std::vector<std::string> native = job;
            native.insert(native.begin() + 1, "--only-native");
            RunResult refused = RunTool(native);
            EXPECT_EQ(refused.status, 1);
            EXPECT_NE(refused.err.find(code), std::string::npos) << refused.err;
        }
        EXPECT_EQ(RunTool({"check", PngSuite(c.name)}).status, 0);
        EXPECT_EQ(RunTool({"check", "--only-native", PngSuite(c.name)}).status, 3);
        // Converted, the file is one the driver reads by itself.
        ASSERT_EQ(RunTool({"convert", PngSuite(c.name), dir.path("plain.png")}).status, 0);
        EXPECT_EQ(RunTool({"info", "--only-native", dir.path("plain.png")}).status, 0);
    }
}

TEST(ToolTransparency, OptionsThatDoNotCombine)
{
    TempDir dir;
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"decode", "--background", "#12345", PngSuite("basn6a08.png"), dir.path("o.ppm")}, "--background takes"},
        {{"decode", "--background", "mauve", PngSuite("basn6a08.png"), dir.path("o.ppm")}, "--background takes"},
        {{"convert", "--only-native", "--background", "white", PngSuite("basn6a08.png"), dir.path("o.png")},
         "--only-native"},
        {{"encode", "--background", "file", Example("gray.png"), dir.path("o.png")}, "--background file"},
        {{"decode", "--pam", "--raw", PngSuite("basn6a08.png"), dir.path("o")}, "--pam"},
        {{"info", "--background", "white", PngSuite("basn6a08.png")}, "--background"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// 16-bit netpbm is reduced as the driver reduces 16-bit PNG samples:
// (v * 255 + 32895) >> 16, for every one of the 65,536 values.
TEST(ToolTransparency, SixteenBitNetpbmRoundsAsTheReader)
{
    TempDir dir;
    std::string pgm = "P5\n65536 1\n65535\n";
    for (uint32_t v = 0; v < 65536; ++v) {
        pgm += char(v >> 8);
        pgm += char(v & 0xFF);
    }
    WriteBytes(dir.path("wide.pgm"), pgm);
    RunResult r = RunTool({"encode", "-q", dir.path("wide.pgm"), dir.path("wide.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    PngFacts facts = ReadPngWithLibpng(dir.path("wide.png"));
    ASSERT_TRUE(facts.ok);
    ASSERT_EQ(facts.rgb.data.size(), size_t(65536) * 3);
    size_t wrong = 0;
    for (uint32_t v = 0; v < 65536; ++v)
        wrong += facts.rgb.data[3 * v] != uint8_t((v * 255 + 32895) >> 16);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
