// The command against input that lies or never ends: memory follows the data
// a file holds, not what its header claims; standard input is judged by its
// first bytes; output stops at the image's height; a failed write to
// standard output fails the command; netpbm headers are read as netpbm
// writes them.  Guards against a 68-byte file costing gigabytes, a stream of
// zeros read to the end before it is refused, extra rows copied out, and a
// full disk reported as success.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool_support.h"
#include "zubpng/zubpng.h"

using namespace tooltest;

namespace {

// Generous: a few megabytes of real use.  Under AddressSanitizer the
// driver's untouched row buffer of the claimed size (it is only reserved)
// still costs an eighth of its size in shadow memory: 2^31 bytes, 256 MB.
// A zero-filled buffer of the claim would cost gigabytes either way.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kFewMegabytesKb = 400 * 1024;
#else
constexpr long kFewMegabytesKb = 100 * 1024;
#endif

size_t CountLines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(ToolHostileInput, MemoryFollowsTheDataNotTheHeader)
{
    TempDir dir;
    struct Header {
        const char* name;
        uint32_t width, height;
        uint8_t bitDepth, colorType;
        std::vector<std::vector<std::string>> jobs;  // SOURCE and OUTPUT are appended
    } headers[] = {
        {"grey 2^31-1 x 1", 0x7FFFFFFF, 1, 8, 0,
         {{"decode"}, {"decode", "--to", "ppm"}, {"decode", "--to", "pbm"}, {"decode", "--raw"}, {"convert"}}},
        {"RGB 700000000 x 2", 700000000, 2, 8, 2, {{"decode"}, {"decode", "--to", "pgm"}, {"convert"}}},
        {"palette 2^31-1 x 1", 0x7FFFFFFF, 1, 8, 3, {{"decode"}, {"decode", "--indices"}, {"convert"}}},
        {"bilevel 2^31-1 x 3", 0x7FFFFFFF, 3, 1, 0, {{"decode"}, {"decode", "--to", "pgm"}, {"convert"}}},
    };
    for (const Header& h : headers) {
        PngFixture f;
        f.width = h.width;
        f.height = h.height;
        f.bitDepth = h.bitDepth;
        f.colorType = h.colorType;
        if (h.colorType == 3)
            f.palette = {0, 0, 0, 255, 255, 255};
        f.scanlines = std::string(10, '\0');
        std::string png = MakePng(f);
        WriteBytes(dir.path("claim.png"), png);
        for (const auto& job : h.jobs) {
            std::vector<std::string> args = job;
            args.push_back(dir.path("claim.png"));
            args.push_back(dir.path("out"));
            SCOPED_TRACE(std::string(h.name) + ": " + job[0] + (job.size() > 1 ? " " + job[1] : ""));
            RunResult r = RunTool(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_LT(r.maxRssKb, kFewMegabytesKb);
            EXPECT_EQ(FileSize(dir.path("out")), -1);
        }
    }
}

TEST(ToolHostileInput, StandardInputIsJudgedByItsFirstBytes)
{
    TempDir dir;
    const uint64_t kThreeGigabytes = 3000000000ull;
    // The lines a file of the same bytes gets.
    const std::string notPng = "refused: not a PNG file (no PNG signature) (code " + std::to_string(ZUB_ERR_NOT_PNG) + ")";
    struct {
        const char* name;
        std::vector<std::string> args;
        Feed feed;
        std::string message;
        bool onStdout = false;  // check reports on standard output
    } cases[] = {
        {"zeros to info", {"info", "-"}, Feed{"", kThreeGigabytes}, notPng},
        {"zeros to decode", {"decode", "-", dir.path("o")}, Feed{"", kThreeGigabytes}, notPng},
        {"text to check", {"check", "-"}, Feed{"hello, world\n", kThreeGigabytes}, notPng, true},
        {"zeros to encode", {"encode", "-", dir.path("o")}, Feed{"", kThreeGigabytes}, "not a netpbm image"},
        {"netpbm to tags", {"tags", "-"}, Feed{"P6\n1 1\n255\n", kThreeGigabytes}, notPng},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTool(c.args, c.feed);
        EXPECT_EQ(r.status, 1);
        const std::string& said = c.onStdout ? r.out : r.err;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_EQ(CountLines(r.err), c.onStdout ? 0u : 1u) << r.err;
        EXPECT_LT(r.inputTaken, 4u << 20);
        EXPECT_LT(r.maxRssKb, kFewMegabytesKb);
    }
    EXPECT_EQ(FileSize(dir.path("o")), -1);
}

// A PNG on standard input travels as a memory image, which holds at most
// 2^31 - 1 bytes: the command stops reading as soon as that is passed.
TEST(ToolHostileInput, StandardInputPastTheLimitIsRefusedAtOnce)
{
    const uint64_t kLimit = 0x7FFFFFFF;
    Feed feed{std::string("\x89PNG\r\n\x1a\n", 8), kLimit + (64u << 20)};
    RunResult r = RunTool({"info", "-"}, feed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zubpng: -: standard input holds more than 2147483647 bytes, the most a memory image holds\n");
    EXPECT_LT(r.inputTaken, kLimit + (16u << 20));
}

// Three rows of data under a header of height 1: every output form stops
// after row 0 and says once that the rest was ignored.
TEST(ToolHostileInput, OutputStopsAtTheHeight)
{
    TempDir dir;
    PngFixture f;
    f.width = 4;
    f.height = 1;
    f.scanlines = std::string("\0\x10\x20\x30\x40\0\1\1\1\1\0\2\2\2\2", 15);
    WriteBytes(dir.path("more.png"), MakePng(f));
    std::string pgm = MakePnm('g', 4, 1, 255, {0x10, 0x20, 0x30, 0x40});
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string expected;  // empty: a PNG, checked with libpng
    } cases[] = {
        {"pgm", {"decode"}, pgm},
        {"ppm", {"decode", "--to", "ppm"}, MakePnm('p', 4, 1, 255, {16, 16, 16, 32, 32, 32, 48, 48, 48, 64, 64, 64})},
        {"pbm", {"decode", "--to", "pbm"}, MakePnm('b', 4, 1, 1, {1, 1, 1, 1})},
        {"raw", {"decode", "--raw"}, std::string("\x10\x20\x30\x40", 4)},
        {"png", {"convert"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(dir.path("more.png"));
        args.push_back(dir.path("out"));
        RunResult r = RunTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "zubpng: " + dir.path("more.png") +
                             ": warning: the image data holds more rows than its height of 1; the extra rows are ignored\n");
        if (!c.expected.empty()) {
            EXPECT_EQ(ReadBytes(dir.path("out")), c.expected);
        } else {
            PngFacts facts = ReadPngWithLibpng(dir.path("out"));
            ASSERT_TRUE(facts.ok);
            EXPECT_EQ(facts.rgb.height, 1u);
            Pixels want;
            ASSERT_TRUE(PnmToRgb(pgm, &want));
            EXPECT_EQ(facts.rgb.data, want.data);
        }
    }
}

TEST(ToolHostileInput, AFullStandardOutputFailsEveryCommand)
{
    TempDir dir;
    std::string png = Example("photo.png");
    WriteBytes(dir.path("in.pgm"), MakePnm('g', 2, 1, 255, {1, 2}));
    struct {
        const char* name;
        std::string args;
    } cases[] = {
        {"info", "info '" + png + "'"},
        {"check", "check '" + png + "'"},
        {"tags", "tags '" + png + "'"},
        {"formats", "formats"},
        {"help", "--help"},
        {"decode", "decode '" + png + "' -"},
        {"encode", "encode '" + dir.path("in.pgm") + "' -"},
        {"convert", "convert '" + png + "' -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunShell("'" + ToolPath() + "' " + c.args + " > /dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("standard output: ") + std::strerror(ENOSPC)), std::string::npos) << r.err;
    }
}

// netpbm itself skips a comment that directly follows the last header
// number; the line end that closes the comment is the one blank before the
// samples.
// Writes to `path` a valid 1 x 1 PNG whose IDAT is followed by `count`
// empty private chunks, all "prVt" or each of its own type: a long walk for
// the byte check after the driver has read the pixels.  Written piece by
// piece: a child's peak memory counts the test's own from before its exec,
// so the test must not hold the file.
void WritePngWithManyChunks(const std::string& path, size_t count, bool distinct = false)
{
    PngFixture f;
    f.scanlines = std::string(2, '\0');
    const std::string png = MakePng(f);
    const size_t iend = png.size() - 12;
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string piece = png.substr(0, iend);
    for (size_t i = 0; i < count; ++i) {
        // Private, ancillary, reserved bit clear: [a-z][a-z][A-Z][a-z].
        const std::string type = distinct ? std::string{char('a' + i % 26), char('a' + i / 26 % 26),
                                                        char('A' + i / 676 % 26), char('a' + i / 17576 % 26)}
                                          : "prVt";
        piece.append(4, '\0');
        piece += type;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
        for (int shift = 24; shift >= 0; shift -= 8)
            piece += char(crc >> shift);
        if (piece.size() >= 65536) {
            ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), out), piece.size());
            piece.clear();
        }
    }
    piece += png.substr(iend);
    ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), out), piece.size());
    ASSERT_EQ(std::fclose(out), 0);
}

// What the byte check keeps does not grow with the number of chunks or of
// their types: the file's own bytes and a little more.
TEST(ToolHostileInput, TheByteCheckKeepsCountsNotEveryChunk)
{
    TempDir dir;
    const struct {
        const char* name;
        size_t count;
        bool distinct;
    } files[] = {
        {"4,000,000 chunks of one type", 4'000'000, false},
        {"456,976 chunks of distinct types", 26 * 26 * 26 * 26, true},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string path = dir.path("many.png");
        WritePngWithManyChunks(path, file.count, file.distinct);
        const RunResult r = RunTool({"check", path});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_LT(r.maxRssKb, FileSize(path) / 1024 + kFewMegabytesKb / 4);
    }
}

// A file cut short while the command reads it is a failure of that file,
// never a signal; in a batch the other files are still checked.
TEST(ToolHostileInput, AFileThatShrinksWhileReadFailsAlone)
{
    TempDir dir;
    TempDir source;  // outside the folder checked
    const std::string whole = source.path("whole.png");
    WritePngWithManyChunks(whole, 2'000'000);
    PngFixture good;
    good.scanlines = std::string(2, '\0');
    WriteBytes(dir.path("b-good.png"), MakePng(good));
    const std::string shrinking = dir.path("a-shrinking.png");
    for (int delayMs : {0, 2, 5, 10, 20, 40, 80, 160}) {
        SCOPED_TRACE("truncated after " + std::to_string(delayMs) + " ms");
        ASSERT_EQ(std::system(("cp '" + whole + "' '" + shrinking + "'").c_str()), 0);
        std::thread cut([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            EXPECT_EQ(truncate(shrinking.c_str(), 4096), 0);
        });
        const RunResult r = RunTool({"check", "-r", "-j", "1", dir.path("")});
        cut.join();
        ASSERT_LT(r.status, 128) << r.err;
        EXPECT_NE(r.out.find("b-good.png: ok\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("2 checked"), std::string::npos) << r.out;
        // Whatever the cut met (the driver's read, the check's read, or
        // neither), the file has its line.
        EXPECT_NE(r.out.find("a-shrinking.png: "), std::string::npos) << r.out;
    }
}

TEST(ToolHostileInput, NetpbmCommentRightAfterTheHeader)
{
    TempDir dir;
    struct {
        const char* name;
        std::string input;
        std::string canonical;
    } cases[] = {
        {"P5 after maxval", std::string("P5 4 2 255#c\n") + "\x01\x02\x03\x04\x05\x06\x07\x08",
         MakePnm('g', 4, 2, 255, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"P5 after maxval, CR", std::string("P5 1 1 255#c\r") + "\x09", MakePnm('g', 1, 1, 255, {9})},
        {"P6 after maxval", std::string("P6\n1 1\n255# note\n") + "\x0a\x0b\x0c", MakePnm('p', 1, 1, 255, {10, 11, 12})},
        {"P4 after height", std::string("P4\n8 1#x\n") + "\xF0", MakePnm('b', 8, 1, 1, {1, 1, 1, 1, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir.path("in.pnm"), c.input);
        RunResult e = RunTool({"encode", dir.path("in.pnm"), dir.path("o.png")});
        ASSERT_EQ(e.status, 0) << e.err;
        RunResult d = RunTool({"decode", dir.path("o.png"), "-"});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, c.canonical);
    }
}

}  // namespace
