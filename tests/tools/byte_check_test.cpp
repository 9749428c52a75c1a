// What the command learns from a file's bytes beyond what the driver reads:
// check fails a file whose CRC or Adler-32 does not match, though every
// pixel reads; decode and convert warn about it and go on, or fail with
// --strict; transparency the driver drops is said once; info shows the
// header of a file the driver refuses.  Guards against a damaged file
// passing check as "ok" because the driver checks no checksum.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

uint32_t Be32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

void PutBe32(std::string* s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*s)[at + i] = char(v >> (24 - 8 * i));
}

// Offset of the length field of the first chunk of `type`.
size_t ChunkAt(const std::string& png, const char* type) { return png.find(type) - 4; }

// The good file with its IDAT chunk's stored CRC altered.
std::string WithBadCrc(std::string png)
{
    size_t at = ChunkAt(png, "IDAT");
    size_t crc = at + 8 + Be32(png, at);
    png[crc] = char(png[crc] ^ 0x01);
    return png;
}

// The good file with the zlib stream's Adler-32 altered and the chunk's
// CRC made to match again, so only the Adler-32 is wrong.
std::string WithBadAdler(std::string png)
{
    size_t at = ChunkAt(png, "IDAT");
    uint32_t length = Be32(png, at);
    size_t adler = at + 8 + length - 1;
    png[adler] = char(png[adler] ^ 0x01);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), uInt(4 + length));
    PutBe32(&png, at + 8 + length, uint32_t(crc));
    return png;
}

struct Fixtures {
    TempDir dir;
    std::string good, crc, adler, trailing;
    size_t idatAt = 0;
    Fixtures()
    {
        std::string png = ReadBytes(Example("gray.png"));
        idatAt = ChunkAt(png, "IDAT");
        good = dir.path("good.png");
        crc = dir.path("crc.png");
        adler = dir.path("adler.png");
        trailing = dir.path("trailing.png");
        WriteBytes(good, png);
        WriteBytes(crc, WithBadCrc(png));
        WriteBytes(adler, WithBadAdler(png));
        WriteBytes(trailing, png + "junk");
    }
};

TEST(ToolByteCheck, CheckFailsDamagedFilesTheDriverReads)
{
    Fixtures f;
    std::string crcLine = "CRC error in chunk IDAT at offset " + std::to_string(f.idatAt);
    struct {
        const char* name;
        std::string file;
        int status;
        std::vector<std::string> lines;  // before the summary
    } cases[] = {
        {"sound", f.good, 0, {f.good + ": ok"}},
        {"IDAT CRC", f.crc, 1, {f.crc + ": damaged: " + crcLine}},
        {"Adler-32", f.adler, 1, {f.adler + ": damaged: Adler-32 mismatch in image data"}},
        {"bytes after IEND", f.trailing, 0,
         {f.trailing + ": warning: data after IEND at offset " + std::to_string(FileSize(f.good))}},
        {"PngSuite CRC error", PngSuite("xcsn0g01.png"), 1,
         {PngSuite("xcsn0g01.png") + ": damaged: CRC error in chunk IDAT at offset 49"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver alone reads every pixel of each of them.
        ASSERT_EQ(RunTool({"decode", "-q", c.file, f.dir.path("o.pnm")}).status, 0);
        RunResult r = RunTool({"check", c.file});
        EXPECT_EQ(r.status, c.status);
        std::string expected;
        for (const std::string& line : c.lines)
            expected += line + "\n";
        expected += c.status ? "1 checked, 0 ok, 1 failed (1 damaged, 0 fatal, 0 unsupported)\n"
                             : "1 checked, 1 ok, 0 failed\n";
        EXPECT_EQ(r.out, expected);
    }
}

TEST(ToolByteCheck, DecodeAndConvertWarnOrFailWithStrict)
{
    Fixtures f;
    std::string pgm = RunTool({"decode", f.good, "-"}).out;
    std::string png = RunTool({"convert", f.good, "-"}).out;
    ASSERT_FALSE(pgm.empty());
    ASSERT_FALSE(png.empty());
    struct {
        const char* name;
        std::string file;
        std::string problem;
    } damaged[] = {
        {"IDAT CRC", f.crc, "CRC error in chunk IDAT at offset " + std::to_string(f.idatAt)},
        {"Adler-32", f.adler, "Adler-32 mismatch in image data"},
    };
    for (const auto& d : damaged) {
        for (const char* command : {"decode", "convert"}) {
            SCOPED_TRACE(std::string(d.name) + ", " + command);
            const std::string& expected = std::string(command) == "decode" ? pgm : png;
            RunResult warned = RunTool({command, d.file, "-"});
            EXPECT_EQ(warned.status, 0);
            EXPECT_EQ(warned.err, "zubpng: " + d.file + ": warning: " + d.problem + "\n");
            EXPECT_EQ(warned.out, expected);
            RunResult quiet = RunTool({command, "-q", d.file, "-"});
            EXPECT_EQ(quiet.err, "");
            EXPECT_EQ(quiet.out, expected);
            RunResult strict = RunTool({command, "--strict", d.file, f.dir.path("strict.out")});
            EXPECT_EQ(strict.status, 1);
            EXPECT_EQ(strict.err, "zubpng: " + d.file + ": " + d.problem + " (--strict)\n");
            EXPECT_EQ(FileSize(f.dir.path("strict.out")), -1);
        }
    }
    // A sound file says nothing, strict or not.
    RunResult sound = RunTool({"decode", "--strict", f.good, "-"});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.err, "");
}

TEST(ToolByteCheck, TransparencyDroppedIsSaid)
{
    TempDir dir;
    struct {
        std::string file;
        const char* what;
    } cases[] = {
        {Example("alpha.png"), "alpha channel"},
        {PngSuite("basn4a08.png"), "alpha channel"},
        {PngSuite("tbbn3p08.png"), "tRNS"},
    };
    // Dropped: decode to netpbm without alpha, and anything with
    // --only-native.  Kept: convert and info by default, nothing said.
    struct Run {
        std::vector<std::string> options;
        const char* command;
        bool dropped;
    };
    const Run runs[] = {
        {{}, "decode", true},
        {{"--only-native"}, "decode", true},
        {{"--only-native"}, "convert", true},
        {{}, "convert", false},
    };
    for (const auto& c : cases) {
        for (const Run& run : runs) {
            SCOPED_TRACE(c.file + ", " + run.command + (run.options.empty() ? "" : " " + run.options[0]));
            std::vector<std::string> args{run.command};
            args.insert(args.end(), run.options.begin(), run.options.end());
            args.insert(args.end(), {c.file, dir.path("o")});
            RunResult r = RunTool(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, run.dropped ? "zubpng: " + c.file + ": warning: transparency (" + c.what +
                                               ") is dropped on reading\n"
                                         : std::string());
            args.insert(args.begin() + 1, "--quiet");
            RunResult quiet = RunTool(args);
            EXPECT_EQ(quiet.status, 0);
            EXPECT_EQ(quiet.err, "");
        }
        RunResult native = RunTool({"info", "--only-native", c.file});
        EXPECT_NE(native.out.find(std::string("\n  transparency: ") + c.what + ", dropped on reading\n"),
                  std::string::npos)
            << native.out;
        // check: a warning only where the reading drops it.
        for (const bool onlyNative : {false, true}) {
            std::vector<std::string> args{"check"};
            if (onlyNative)
                args.push_back("--only-native");
            args.push_back(c.file);
            RunResult check = RunTool(args);
            EXPECT_EQ(check.status, 0);
            EXPECT_EQ(check.out.find("warning: transparency (" + std::string(c.what) + ") is dropped on reading") !=
                          std::string::npos,
                      onlyNative)
                << check.out;
        }
        RunResult info = RunTool({"info", c.file});
        const std::string kept = std::string(c.what) == "tRNS" ? ", kept as alpha\n" : ", kept\n";
        EXPECT_NE(info.out.find(std::string("\n  transparency: ") + c.what + kept), std::string::npos) << info.out;
    }
    RunResult opaque = RunTool({"info", Example("gray.png")});
    EXPECT_EQ(opaque.out.find("transparency"), std::string::npos) << opaque.out;
}

TEST(ToolByteCheck, InfoShowsTheHeaderOfARefusedFile)
{
    std::string file = PngSuite("basi0g08.png");
    RunResult r = RunTool({"info", "--only-native", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, file + "\n"
                     "  size:         32 x 32 pixels\n"
                     "  colour type:  greyscale (0)\n"
                     "  bit depth:    8\n"
                     "  interlace:    Adam7\n"
                     "  transparency: none\n"
                     "  chunks:       IHDR gAMA IDAT IEND\n"
                     "  driver:       refuses it: interlaced (Adam7) PNGs are not supported\n");
    EXPECT_EQ(r.err, "zubpng: " + file + ": refused: interlaced (Adam7) PNGs are not supported (code -4453)\n");
}

}  // namespace
