// Netpbm input beyond 8-bit P1 to P6: PAM (P7) grey and colour with or
// without alpha, and maxval up to 65535 in P2, P3, P5, P6 and P7.  Guards
// against 16-bit samples read as bytes (wrong endianness, half the image),
// against scaling that rounds the wrong way, against alpha kept as a colour
// sample, against a silent loss (each must be warned about) and against a
// header whose claimed size is believed before the data is there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

// Big-endian 16-bit samples.
std::string Wide(const std::vector<unsigned>& samples)
{
    std::string s;
    for (unsigned v : samples) {
        // The high byte goes first, as netpbm stores samples when maxval is above 255. The cast
        // keeps eight bits, so a sample must be at most 65535: 1001 becomes 03 E9. Multiples of
        // 257 such as 514 (02 02) read the same in either order, so it is samples like 32768 (80
        // 00) that expose swapped bytes.
        s += char(v >> 8);
        s += char(v & 0xFF);
    }
    return s;
}

// One byte per sample, for a maxval up to 255; a larger value would lose its upper bits.
std::string Bytes(const std::vector<unsigned>& samples)
{
    std::string s;
    for (unsigned v : samples)
        s += char(v);
    return s;
}

// Writes the header exactly as told and never compares it with `data`, so a caller can claim a
// size, depth or maxval that the samples do not bear out. The refusal and memory tests depend on
// that.
std::string Pam(uint32_t w, uint32_t h, unsigned depth, unsigned maxval, const std::string& tuple,
                const std::string& data)
{
    std::string s = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                    std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\n";
    // An empty tuple leaves the whole TUPLTYPE line out.
    if (!tuple.empty())
        s += "TUPLTYPE " + tuple + "\n";
    // The samples start right after the line end of ENDHDR; another blank here would be taken for
    // the first sample.
    return s + "ENDHDR\n" + data;
}

const char kScaled[] = "warning: maxval";
const char kAlpha[] = "warning: the alpha channel is dropped";

// Expected samples are v * 255 / maxval rounded to nearest, halves up. With maxval 65535, 32768
// gives 127.502 and so 128, while 128 gives 0.498 and so 0; with maxval 300, 150 gives exactly
// 127.5 and so 128. Maxval 15 fits 4 bits without scaling, hence no warning, and reads back times
// 17: 8 becomes 136.
TEST(ToolDeepNetpbm, EncodesToTheExpectedPixels)
{
    struct {
        const char* name;
        std::string input;
        std::vector<std::string> args;
        int bitDepth;
        // PNG's colour type codes: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with alpha.
        int colorType;
        // Three values per pixel even for grey, and no alpha, so in types 4 and 6 the kept alpha
        // shows in the colour type alone. Dropping alpha must not blend: a grey 10 with alpha 0
        // still reads back as 10.
        std::vector<uint8_t> rgb;  // what libpng reads back, RGB per pixel
        // Fragments looked for in any order; their number is also the exact number of lines
        // allowed on standard error.
        std::vector<const char*> warnings;
    } cases[] = {
        {"P5 maxval 65535", "P5\n4 1\n65535\n" + Wide({65535, 32768, 0, 257}), {}, 8, 0,
         {255, 255, 255, 128, 128, 128, 0, 0, 0, 1, 1, 1}, {kScaled}},
        {"P6 maxval 1023", "P6\n2 1\n1023\n" + Wide({1023, 0, 512, 2, 1019, 100}), {}, 8, 2,
         {255, 0, 128, 0, 254, 25}, {kScaled}},
        {"P2 maxval 65535", "P2\n2 1\n65535\n65535 128\n", {}, 8, 0, {255, 255, 255, 0, 0, 0}, {kScaled}},
        {"P3 maxval 300", "P3\n1 1\n300\n300 150 1\n", {}, 8, 2, {255, 128, 1}, {kScaled}},
        {"P5 maxval 15: 4 bits by itself", "P5\n3 1\n15\n" + Bytes({15, 1, 8}), {}, 4, 0,
         {255, 255, 255, 17, 17, 17, 136, 136, 136}, {}},
        {"P5 maxval 15 with --bits 8", "P5\n1 1\n15\n" + Bytes({1}), {"--bits", "8"}, 8, 0, {17, 17, 17}, {}},
        {"PAM GRAYSCALE", Pam(2, 1, 1, 255, "GRAYSCALE", Bytes({7, 200})), {}, 8, 0, {7, 7, 7, 200, 200, 200}, {}},
        {"PAM GRAYSCALE maxval 15", Pam(1, 2, 1, 15, "GRAYSCALE", Bytes({3, 15})), {}, 4, 0,
         {51, 51, 51, 255, 255, 255}, {}},
        {"PAM RGB 16-bit", Pam(1, 1, 3, 65535, "RGB", Wide({0, 65535, 257 * 9})), {}, 8, 2, {0, 255, 9}, {kScaled}},
        {"PAM GRAYSCALE_ALPHA", Pam(2, 1, 2, 255, "GRAYSCALE_ALPHA", Bytes({10, 0, 20, 255})), {}, 8, 4,
         {10, 10, 10, 20, 20, 20}, {}},
        {"PAM RGB_ALPHA 16-bit", Pam(1, 1, 4, 65535, "RGB_ALPHA", Wide({257, 514, 771, 0})), {}, 8, 6, {1, 2, 3},
         {kScaled}},
        {"PAM GRAYSCALE_ALPHA, --only-native", Pam(2, 1, 2, 255, "GRAYSCALE_ALPHA", Bytes({10, 0, 20, 255})),
         {"--only-native"}, 8, 0, {10, 10, 10, 20, 20, 20}, {kAlpha}},
        {"PAM RGB_ALPHA 16-bit, --only-native", Pam(1, 1, 4, 65535, "RGB_ALPHA", Wide({257, 514, 771, 0})),
         {"--only-native"}, 8, 2, {1, 2, 3}, {kScaled, kAlpha}},
        {"PAM GRAYSCALE_ALPHA with --bits 4", Pam(2, 1, 2, 15, "GRAYSCALE_ALPHA", Bytes({1, 0, 2, 15})),
         {"--bits", "4"}, 4, 0, {17, 17, 17, 34, 34, 34}, {kAlpha}},
        {"PAM without TUPLTYPE, comments", "P7\n# made by hand\nWIDTH 1\nHEIGHT 1\n  DEPTH 3\nMAXVAL 255\nENDHDR\n" +
             Bytes({4, 5, 6}), {}, 8, 2, {4, 5, 6}, {}},
        {"PAM RGB_ALPHA as palette", Pam(2, 1, 4, 255, "RGB_ALPHA", Bytes({1, 2, 3, 9, 4, 5, 6, 9})),
         {"--palette"}, 8, 3, {1, 2, 3, 4, 5, 6}, {kAlpha}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir.path("in"), c.input);
        // OUTPUT must stay at index 2, with the options after it, because the quiet run below
        // replaces args[2].
        std::vector<std::string> args{"encode", dir.path("in"), dir.path("out.png")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunTool(args);
        // Fatal, because out.png is shared by the cases: after a failed run the file of the case
        // before could be read as this one's result.
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* w : c.warnings)
            EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
        size_t lines = 0;
        for (char ch : r.err)
            lines += ch == '\n';
        // Catches a warning nobody expected or one given twice, which the searches above would let
        // through.
        EXPECT_EQ(lines, c.warnings.size()) << r.err;
        PngFacts facts = ReadPngWithLibpng(dir.path("out.png"));
        ASSERT_TRUE(facts.ok);
        EXPECT_EQ(facts.bitDepth, c.bitDepth);
        EXPECT_EQ(facts.colorType, c.colorType);
        EXPECT_EQ(facts.rgb.data, c.rgb);

        // -q keeps the same file and says nothing.
        args.push_back("-q");
        args[2] = dir.path("quiet.png");
        RunResult q = RunTool(args);
        EXPECT_EQ(q.status, 0);
        EXPECT_EQ(q.err, "");
        // Byte for byte, so neither -q nor the output's name may affect what is encoded.
        EXPECT_EQ(ReadBytes(dir.path("quiet.png")), ReadBytes(dir.path("out.png")));
    }
}

// Each input breaks one rule and must be refused for that very reason. The short PAM, for example,
// declares 2 x 2 pixels of 4 two-byte samples, 32 bytes, and holds 8.
TEST(ToolDeepNetpbm, RefusesWhatItCannotRead)
{
    struct {
        const char* name;
        std::string input;
        const char* why;
    } cases[] = {
        {"16-bit sample above maxval", "P5\n1 1\n1000\n" + Wide({1001}), "a sample is above maxval"},
        {"16-bit data given as bytes", "P5\n2 1\n65535\n" + Bytes({1, 2}), "image data ends early"},
        {"maxval above 65535", "P5\n1 1\n65536\n" + Wide({1}), "bad netpbm maxval"},
        {"PAM depth against its type", Pam(1, 1, 3, 255, "GRAYSCALE", Bytes({1, 2, 3})),
         "PAM DEPTH does not match its TUPLTYPE"},
        {"PAM of another type", Pam(1, 1, 1, 1, "BLACKANDWHITE", Bytes({1})), "PAM TUPLTYPE other than"},
        {"PAM without ENDHDR", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "no ENDHDR"},
        {"PAM without MAXVAL", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n\x01", "no DEPTH or MAXVAL"},
        {"PAM with an unknown line", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nCOLOR red\nENDHDR\n\x01",
         "unknown line"},
        {"PAM 16-bit sample above maxval", Pam(1, 1, 1, 300, "GRAYSCALE", Wide({301})), "a sample is above maxval"},
        {"PAM of no pixels", Pam(0, 1, 1, 255, "GRAYSCALE", ""), "image has no pixels"},
        {"PAM data short", Pam(2, 2, 4, 65535, "RGB_ALPHA", Wide({1, 2, 3, 4})), "image data ends early"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir.path("in"), c.input);
        RunResult r = RunTool({"encode", dir.path("in"), dir.path("out.png")});
        // 1 is a failure on the input, as distinct from 2, a wrong command line.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("zubpng: ") + dir.path("in") + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        // A refusal leaves no output file behind. The folder is shared, so a file left by one case
        // also fails the cases after it.
        EXPECT_EQ(FileSize(dir.path("out.png")), -1);
    }
}

// A header may claim a picture of gigabytes; what is allocated follows the
// bytes the input holds.
TEST(ToolDeepNetpbm, MemoryFollowsTheDataNotTheHeader)
{
#if defined(__SANITIZE_ADDRESS__)
    const long kFewMegabytesKb = 400 * 1024;  // AddressSanitizer's own shadow and quarantine
#else
    const long kFewMegabytesKb = 64 * 1024;
#endif
    TempDir dir;
    // The PAM claims 60000 * 60000 * 4 samples of 2 bytes, 28.8 GB, but holds 8 bytes. The pixel
    // count, 3.6 billion, is already past a signed 32-bit integer.
    const std::string claims[] = {
        Pam(60000, 60000, 4, 65535, "RGB_ALPHA", Wide({1, 2, 3, 4})),
        "P6\n60000 60000\n65535\n" + Wide({1, 2, 3}),
        "P2\n60000 60000\n65535\n1 2 3\n",
    };
    for (const std::string& claim : claims) {
        SCOPED_TRACE(claim.substr(0, 2));
        WriteBytes(dir.path("in"), claim);
        RunResult r = RunTool({"encode", dir.path("in"), dir.path("out.png")});
        EXPECT_EQ(r.status, 1);
        // The size itself is not the complaint: the command has to accept the header, go on to the
        // samples and find them missing.
        EXPECT_NE(r.err.find("image data ends early"), std::string::npos) << r.err;
        EXPECT_LT(r.maxRssKb, kFewMegabytesKb);
    }
}

// encode reads the image the header declares and stops: what follows is
// not read on (an endless stream is no reason to wait or to fill memory),
// only warned about.  Blanks after an ASCII image are no data.
TEST(ToolDeepNetpbm, ReadsOnlyTheImageTheHeaderDeclares)
{
#if defined(__SANITIZE_ADDRESS__)
    const long kFewMegabytesKb = 400 * 1024;
#else
    const long kFewMegabytesKb = 64 * 1024;
#endif
    const char kAfter[] = "warning: data after the image is ignored";
    struct {
        const char* name;
        std::string image;
        std::string after;
        // Counted in 64 bits, since 3 << 30 does not fit a signed 32-bit int.
        uint64_t zeros;  // a stream of zero bytes after `after`
        bool warns;
    } cases[] = {
        {"3 GiB after a 1x1 P6", "P6\n1 1\n255\nabc", "", uint64_t(3) << 30, true},
        {"3 GiB after a PAM", Pam(1, 1, 3, 255, "RGB", "abc"), "", uint64_t(3) << 30, true},
        {"3 GiB after a P3", "P3\n1 1\n255\n1 2 3", "\n", uint64_t(3) << 30, true},
        {"a second image", "P5\n2 1\n255\nxy", "P5\n2 1\n255\nzw", 0, true},
        {"a line end after a P2", "P2\n2 1\n255\n1 2", "\n\n", 0, false},
        {"nothing after a P4", "P4\n8 1\n\x81", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image without anything after it sets the reference, so the PNG must come out the
        // same whatever follows.
        RunResult alone = RunTool({"encode", "-", "-"}, c.image);
        ASSERT_EQ(alone.status, 0) << alone.err;
        RunResult r = RunTool({"encode", "-", "-"}, Feed{c.image + c.after, c.zeros});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, alone.out);
        // Compares two truths, so a warning that is missing and one that is not called for both
        // fail.
        EXPECT_EQ(r.err.find(kAfter) != std::string::npos, c.warns) << r.err;
        // 16 MiB of the 3 GiB on offer leaves room for read-ahead and pipe buffering, but not for
        // draining the stream.
        EXPECT_LT(r.inputTaken, uint64_t(16) << 20);
        EXPECT_LT(r.maxRssKb, kFewMegabytesKb);
    }
}

}  // namespace
