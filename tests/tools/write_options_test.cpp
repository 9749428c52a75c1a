// How encode and convert ask the driver to write: --filter and --compact
// (the row filter tag), --threads (the driver's thread count), and info
// --filters, which shows what a file's rows were stored with.  Guards
// against a filter option that never reaches the writer, a default that
// changes the file, a thread count that changes the bytes, and a count of
// filter types that disagrees with the file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

const char* const kFilters[] = {"none", "sub", "up", "average", "paeth", "adaptive"};

// The "filters:" counts of info --filters -1: none, sub, up, average, paeth.
std::vector<uint64_t> FilterCounts(const std::string& png)
{
    RunResult r = RunTool({"info", "-1", "-H", "--filters", png});
    EXPECT_EQ(r.status, 0) << r.err;
    // The filters column comes just before the status.
    std::string line = r.out.substr(0, r.out.rfind('\t'));
    std::string field = line.substr(line.rfind('\t') + 1);
    std::vector<uint64_t> counts;
    for (const char* name : {"none=", "sub=", "up=", "average=", "paeth="}) {
        size_t at = field.find(name);
        EXPECT_NE(at, std::string::npos) << r.out;
        counts.push_back(at == std::string::npos ? 0 : std::stoull(field.substr(at + std::strlen(name))));
    }
    return counts;
}

struct Input {
    const char* name;
    std::string file;                // netpbm given to encode
    std::vector<std::string> args;   // encode's own options
    uint32_t height;
    bool keepsNone;  // adaptive leaves it at filter 0 (palette, sub-byte grey)
};

std::vector<Input> Inputs(const TempDir& dir)
{
    std::string photo = dir.path("photo.ppm"), gray = dir.path("gray.pgm"), bilevel = dir.path("bilevel.pbm");
    EXPECT_EQ(RunTool({"decode", Example("photo.png"), photo}).status, 0);
    EXPECT_EQ(RunTool({"decode", Example("gray.png"), gray}).status, 0);
    EXPECT_EQ(RunTool({"decode", Example("bilevel.png"), bilevel}).status, 0);
    std::string palette = dir.path("palette.ppm");
    EXPECT_EQ(RunTool({"decode", Example("palette.png"), palette}).status, 0);
    return {
        {"24 bit Color", photo, {}, 80, false},
        {"8 bit Gray", gray, {}, 48, false},
        {"4 bit Gray", gray, {"--bits", "4"}, 48, true},
        {"Binary", bilevel, {}, 30, true},
        {"8 bit Palette", palette, {"--palette"}, 50, true},
    };
}

TEST(ToolWriteOptions, FiltersReachTheWriter)
{
    TempDir dir;
    for (const Input& in : Inputs(dir)) {
        SCOPED_TRACE(in.name);
        std::vector<std::string> base{"encode", in.file};
        base.insert(base.end(), in.args.begin(), in.args.end());
        auto encode = [&](const std::string& out, std::vector<std::string> extra) {
            std::vector<std::string> args = base;
            args.push_back(out);
            args.insert(args.end(), extra.begin(), extra.end());
            RunResult r = RunTool(args);
            EXPECT_EQ(r.status, 0) << r.err;
        };
        std::string plain = dir.path("plain.png");
        encode(plain, {});
        PngFacts want = ReadPngWithLibpng(plain);
        ASSERT_TRUE(want.ok);
        for (int f = 0; f < 6; ++f) {
            SCOPED_TRACE(kFilters[f]);
            std::string out = dir.path(std::string(kFilters[f]) + ".png");
            encode(out, {"--filter", kFilters[f]});
            // Readable, with the same pixels, whatever the filter.
            PngFacts got = ReadPngWithLibpng(out);
            ASSERT_TRUE(got.ok);
            EXPECT_EQ(got.rgb.data, want.rgb.data);
            EXPECT_EQ(got.bitDepth, want.bitDepth);
            EXPECT_EQ(got.colorType, want.colorType);
            std::vector<uint64_t> counts = FilterCounts(out);
            uint64_t rows = 0;
            for (uint64_t n : counts)
                rows += n;
            EXPECT_EQ(rows, in.height);
            if (f == 0) {
                // none is the default, byte for byte.
                EXPECT_EQ(ReadBytes(out), ReadBytes(plain));
            } else if (f < 5) {
                EXPECT_EQ(counts[size_t(f)], in.height);
            } else if (in.keepsNone) {
                EXPECT_EQ(counts[0], in.height);
            }
        }
        EXPECT_EQ(FilterCounts(plain)[0], in.height);
        // --compact is the compact engine with adaptive filters or, where
        // the image codes smaller without, filter 0: the same pixels, and
        // no larger than either mode with the default engine.
        encode(dir.path("compact.png"), {"--compact"});
        PngFacts compact = ReadPngWithLibpng(dir.path("compact.png"));
        ASSERT_TRUE(compact.ok);
        EXPECT_EQ(compact.rgb.data, want.rgb.data);
        const std::vector<uint64_t> counts = FilterCounts(dir.path("compact.png"));
        EXPECT_TRUE(counts == FilterCounts(dir.path("adaptive.png")) || counts[0] == in.height);
        EXPECT_LE(ReadBytes(dir.path("compact.png")).size(), ReadBytes(dir.path("adaptive.png")).size());
        EXPECT_LE(ReadBytes(dir.path("compact.png")).size(), ReadBytes(plain).size());
    }
    // On the photo adaptive puts a filter on some rows.
    TempDir photoDir;
    std::string photo = photoDir.path("p.ppm");
    ASSERT_EQ(RunTool({"decode", Example("photo.png"), photo}).status, 0);
    ASSERT_EQ(RunTool({"encode", photo, photoDir.path("n.png")}).status, 0);
    ASSERT_EQ(RunTool({"encode", "--filter", "adaptive", photo, photoDir.path("a.png")}).status, 0);
    std::vector<uint64_t> adaptive = FilterCounts(photoDir.path("a.png"));
    EXPECT_LT(adaptive[0], 80u);  // some rows chose a filter
}

TEST(ToolWriteOptions, ConvertTakesTheFilterToo)
{
    TempDir dir;
    for (int f = 1; f < 5; ++f) {
        SCOPED_TRACE(kFilters[f]);
        std::string out = dir.path(std::string(kFilters[f]) + ".png");
        RunResult r = RunTool({"convert", "--filter", kFilters[f], Example("gray.png"), out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FilterCounts(out)[size_t(f)], 48u);
        EXPECT_EQ(ReadPngWithLibpng(out).rgb.data, ReadPngWithLibpng(Example("gray.png")).rgb.data);
    }
    RunResult plain = RunTool({"convert", Example("gray.png"), dir.path("plain.png")});
    ASSERT_EQ(plain.status, 0);
    RunResult none = RunTool({"convert", "--filter", "none", Example("gray.png"), dir.path("none.png")});
    ASSERT_EQ(none.status, 0);
    EXPECT_EQ(ReadBytes(dir.path("none.png")), ReadBytes(dir.path("plain.png")));

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"encode", "--filter", "best", "x.ppm", "o.png"},
          {"decode", "--filter", "sub", Example("gray.png"), "o.pgm"},
          {"info", "--compact", Example("gray.png")},
          {"encode", "--threads", "0", "x.ppm", "o.png"},
          {"check", "--threads", "2", Example("gray.png")}}) {
        RunResult r = RunTool(bad);
        EXPECT_EQ(r.status, 2) << bad[1];
        EXPECT_EQ(r.out, "");
    }
}

// The thread count is the driver's business; the file is the same bytes.
// The image is some dozens of the deflate engine's 32 KiB blocks, so that
// several threads have blocks to share.
TEST(ToolWriteOptions, ThreadCountsWriteTheSameFile)
{
    TempDir dir;
    const uint32_t w = 512, h = 320;
    std::vector<unsigned> samples;
    Lcg lcg(7);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            samples.insert(samples.end(), {(x + y) & 0xFF, (x * y >> 4) & 0xFF, lcg.next() % 16});
    std::string ppm = dir.path("big.ppm");
    WriteBytes(ppm, MakePnm('p', w, h, 255, samples));
    ASSERT_EQ(RunTool({"encode", ppm, dir.path("source.png")}).status, 0);
    const Pixels want = ReadPngWithLibpng(dir.path("source.png")).rgb;
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--compact"}}) {
        SCOPED_TRACE(options.empty() ? "default" : options[0]);
        std::vector<std::string> encoded, converted;
        for (const char* threads : {"1", "3", "8"}) {
            SCOPED_TRACE(threads);
            std::string out = dir.path(std::string("t") + threads + ".png");
            std::vector<std::string> args{"encode", "--threads", threads, ppm, out};
            args.insert(args.end(), options.begin(), options.end());
            RunResult r = RunTool(args);
            ASSERT_EQ(r.status, 0) << r.err;
            encoded.push_back(ReadBytes(out));
            EXPECT_EQ(ReadPngWithLibpng(out).rgb.data, want.data);
            std::string copy = dir.path(std::string("c") + threads + ".png");
            std::vector<std::string> conv{"convert", "--threads", threads, dir.path("source.png"), copy};
            conv.insert(conv.end(), options.begin(), options.end());
            ASSERT_EQ(RunTool(conv).status, 0);
            converted.push_back(ReadBytes(copy));
        }
        EXPECT_EQ(encoded[0], encoded[1]);
        EXPECT_EQ(encoded[0], encoded[2]);
        EXPECT_EQ(converted[0], converted[1]);
        EXPECT_EQ(converted[0], converted[2]);
        EXPECT_EQ(encoded[0], converted[0]);
    }
    // Without --threads the default (the cores) writes the same file too.
    ASSERT_EQ(RunTool({"encode", ppm, dir.path("default.png")}).status, 0);
    EXPECT_EQ(ReadBytes(dir.path("default.png")), ReadBytes(dir.path("source.png")));
}

TEST(ToolInfoFilters, CountsEachFilterType)
{
    struct {
        const char* file;
        std::string block;  // the filters: line
    } cases[] = {
        {"f00n2c08.png", "  filters:      none 32, sub 0, up 0, average 0, paeth 0 rows\n"},
        {"f01n2c08.png", "  filters:      none 0, sub 32, up 0, average 0, paeth 0 rows\n"},
        {"f02n2c08.png", "  filters:      none 0, sub 0, up 32, average 0, paeth 0 rows\n"},
        {"f03n2c08.png", "  filters:      none 0, sub 0, up 0, average 32, paeth 0 rows\n"},
        {"f04n2c08.png", "  filters:      none 0, sub 0, up 0, average 0, paeth 32 rows\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = RunTool({"info", "--filters", PngSuite(c.file)});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_GE(r.out.size(), c.block.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.block.size()), c.block) << r.out;
    }
    // Without the option there is no such line, and the JSON has the counts.
    EXPECT_EQ(RunTool({"info", PngSuite("f01n2c08.png")}).out.find("filters:"), std::string::npos);
    RunResult json = RunTool({"info", "--json", "--filters", PngSuite("f02n2c08.png")});
    EXPECT_NE(json.out.find("\"filters\": {\"none\": 0, \"sub\": 0, \"up\": 32, \"average\": 0, \"paeth\": 0}}"),
              std::string::npos)
        << json.out;
    // Image data that cannot be inflated to its end has no count to give.
    TempDir dir;
    std::string png = ReadBytes(Example("gray.png"));
    size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    png[idat + 6] = char(0x07);  // the first block: final, of the reserved type 3
    WriteBytes(dir.path("bad.png"), png);
    RunResult bad = RunTool({"info", "--filters", dir.path("bad.png")});
    EXPECT_NE(bad.out.find("  filters:      not counted"), std::string::npos) << bad.out << bad.err;
}

}  // namespace
