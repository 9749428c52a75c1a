// Text, time, colour space and the other ancillary chunks through the
// command: convert keeps them (libpng sees the same in both files), --strip
// drops the kinds asked for, info shows them, encode stores them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "png/libpng_metadata.h"
#include "tool_support.h"

using namespace tooltest;
using pngmeta::LibpngMeta;
using pngmeta::LibpngMetadata;

namespace {

pngmeta::Bytes Bytes(const std::string& path)
{
    const std::string s = ReadBytes(path);
    return pngmeta::Bytes(s.begin(), s.end());
}

// Pushes the most significant byte first, the order PNG uses for its integers: 45455 is 0xB18F and
// becomes 00 00 B1 8F.
void PutBe32(std::string* s, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        s->push_back(char(v >> (8 * i)));
}

// Builds length, type, data and CRC in that order. The length counts the data alone, so an empty
// IEND still has a length of 0 and a CRC.
std::string Chunk(const std::string& type, const std::string& data)
{
    std::string c;
    PutBe32(&c, uint32_t(data.size()));
    c += type + data;
    // The CRC covers type and data but not the length, hence the skip of four bytes.
    PutBe32(&c, uint32_t(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(c.data() + 4),
                               uInt(c.size() - 4))));
    return c;
}

std::string Zlib(const std::string& raw)
{
    // compressBound gives the worst case; compress then sets n to the real size, and without the
    // resize below the chunk would carry trailing zero bytes.
    uLongf n = compressBound(uLong(raw.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    out.resize(n);
    return out;
}

std::string Be32s(std::initializer_list<uint32_t> vs)
{
    std::string s;
    for (uint32_t v : vs)
        PutBe32(&s, v);
    return s;
}

// A monitor RGB profile header without tags, then bytes that do not
// compress well (libpng sets aside an iCCP chunk below 92 bytes), size bytes.
std::string Profile(size_t size)
{
    std::string p(size, '\0');
    uint32_t seed = 12345;
    // Noise starts after the 128-byte header and the four-byte tag count, which stays zero. The
    // seed is fixed, so two calls with the same size give the same bytes, and the encode test
    // compares against a second call.
    for (size_t i = 132; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        p[i] = char(seed >> 24);
    }
    // The profile states its own length in its first four bytes, big-endian: 400 gives 00 00 01
    // 90.
    for (int i = 0; i < 4; ++i)
        p[size_t(i)] = char(size >> (24 - 8 * i));
    p[8] = 0x02, p[9] = 0x10;
    p.replace(12, 12, "mntrRGB XYZ ");
    p.replace(36, 4, "acsp");
    // The D50 white point as three 16.16 fixed-point numbers: 0x0000F6D6 is 0.9642, 0x00010000 is
    // 1 and 0x0000D32D is 0.8249.
    const char d50[12] = {0, 0, char(0xF6), char(0xD6), 0, 1, 0, 0, 0, 0, char(0xD3), 0x2D};
    p.replace(68, 12, std::string(d50, 12));
    return p;
}

// A 2x2 RGB file with a chunk of every kind the command carries.
std::string RichFile()
{
    // Width and height, then depth 8, colour type 2 (RGB) and three zero bytes. The explicit
    // length 5 keeps those zeros, which would otherwise end the string.
    std::string ihdr = Be32s({2, 2}) + std::string("\x08\x02\x00\x00\x00", 5);
    // Each row is a filter byte of 0 and two RGB pixels, so 7 bytes a row and 14 in all.
    std::string rows = std::string(1, '\0') + std::string(6, '\x40') + std::string(1, '\0') + std::string(6, '\x80');
    // A string holding one NUL, since appending the literal "\0" would add nothing.
    const std::string z(1, '\0');
    // In iCCP and zTXt the first NUL ends the name and the second is the compression method. In
    // iTXt the bytes 01 00 say compressed with method 0, then come the language, an empty
    // translated keyword and the text. The zTXt value is Latin-1, which info has to turn into
    // UTF-8. The tIME bytes 07 E3 are the year 2019. vpAg stands after tIME here, while convert
    // writes it right after sBIT.
    return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
           Chunk("iCCP", "Scanner" + z + z + Zlib(Profile(400))) + Chunk("gAMA", Be32s({45455})) +
           Chunk("cHRM", Be32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000})) +
           Chunk("sBIT", "\x05\x06\x05") + Chunk("pHYs", Be32s({2835, 2835}) + "\x01") +
           Chunk("tEXt", "Title" + z + "A scan") + Chunk("zTXt", "Author" + z + z + Zlib("J\xe9r\xf4me")) +
           Chunk("iTXt", "Comment" + z + std::string("\x01\x00", 2) + "ja" + z + z + Zlib("\xe6\x97\xa5")) +
           Chunk("tIME", std::string("\x07\xe3\x0c\x1f\x17\x3b\x00", 7)) + Chunk("vpAg", Be32s({2, 2}) + z) +
           Chunk("IDAT", Zlib(rows)) + Chunk("IEND", "");
}

// Walks the chunks by their lengths from byte 8, past the signature, without checking a CRC. It
// stops when fewer than 8 bytes remain, so a chunk whose data is cut short is still listed.
std::vector<std::string> ChunkTypes(const std::string& file)
{
    std::vector<std::string> types;
    for (size_t at = 8; at + 8 <= file.size();) {
        // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise
        // spread ones over the higher bits.
        const uint32_t n = uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 |
                           uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
        types.push_back(file.substr(at + 4, 4));
        // Length, type and CRC take 12 bytes besides the data: IHDR at 8 with 13 data bytes puts
        // the next chunk at 33.
        at += 12 + n;
    }
    return types;
}

std::string Joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

TEST(ToolMetadata, ConvertKeepsEveryChunkOfPngSuiteAndARichFile)
{
    TempDir dir;
    std::vector<std::string> sources;
    DIR* d = opendir(PngSuite("").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The size test comes first because size() - 4 is unsigned and would wrap for a shorter
        // name such as "..".
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            sources.push_back(PngSuite(name));
    }
    closedir(d);
    // readdir promises no order; sorting makes each run go through the files alike.
    std::sort(sources.begin(), sources.end());
    WriteBytes(dir.path("rich.png"), RichFile());
    sources.push_back(dir.path("rich.png"));
    int copied = 0;
    for (const std::string& src : sources) {
        const std::vector<std::string> types = ChunkTypes(ReadBytes(src));
        // A lower-case first letter (bit 0x20) marks a chunk as ancillary: gAMA has it, IDAT does
        // not. A file with pHYs as its only such chunk is passed over.
        const bool ancillary = std::any_of(types.begin(), types.end(), [](const std::string& t) {
            return (t[0] & 0x20) && t != "pHYs";
        });
        if (!ancillary)
            continue;
        SCOPED_TRACE(src);
        const std::string out = dir.path("out.png");
        RunResult r = RunTool({"convert", "-q", src, out});
        if (r.status != 0)
            continue;  // a file the driver refuses (16-bit, interlaced, broken)
        LibpngMeta a = LibpngMetadata(Bytes(src)), b = LibpngMetadata(Bytes(out));
        if (!a.ok)
            continue;  // broken where libpng looks, not where the driver does
        // The colour type is byte 25: 8 of signature, 8 of chunk length and type, 8 of width and
        // height, 1 of depth.
        const char colorType = ReadBytes(src)[25];
        if ((colorType == 4 || colorType == 6) && !a.sbit.empty())
            a.sbit[4] = 0;  // the alpha channel goes, and its significant bits with it
        pngmeta::ExpectSameMetadata(a, b);
        ++copied;
    }
    // The skips above could leave nothing compared, so a minimum number of compared files keeps
    // the test from passing empty.
    EXPECT_GE(copied, 27);
}

TEST(ToolMetadata, StripDropsTheKindsAskedFor)
{
    TempDir dir;
    WriteBytes(dir.path("rich.png"), RichFile());
    struct Case {
        std::string option;
        std::string types;
    };
    // The order counts as well as the set, because the joined strings are compared whole. Color
    // takes iCCP, gAMA and cHRM; sBIT goes with vpAg under other, and pHYs stays even under a bare
    // --strip.
    const Case cases[] = {
        {"", "IHDR iCCP gAMA cHRM sBIT vpAg pHYs tEXt zTXt iTXt tIME IDAT IEND"},
        {"--strip", "IHDR pHYs IDAT IEND"},
        {"--strip=text", "IHDR iCCP gAMA cHRM sBIT vpAg pHYs tIME IDAT IEND"},
        {"--strip=color", "IHDR sBIT vpAg pHYs tEXt zTXt iTXt tIME IDAT IEND"},
        {"--strip=time", "IHDR iCCP gAMA cHRM sBIT vpAg pHYs tEXt zTXt iTXt IDAT IEND"},
        {"--strip=other", "IHDR iCCP gAMA cHRM pHYs tEXt zTXt iTXt tIME IDAT IEND"},
        {"--strip=text,color,time,other", "IHDR pHYs IDAT IEND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        std::vector<std::string> args{"convert"};
        // The plain case adds no argument at all, as an empty string would count as one.
        if (!c.option.empty())
            args.push_back(c.option);
        args.push_back(dir.path("rich.png"));
        args.push_back(dir.path("out.png"));
        RunResult r = RunTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Joined(ChunkTypes(ReadBytes(dir.path("out.png")))), c.types);
    }
    // An unknown kind is a command-line error, status 2, and no output appears.
    RunResult bad = RunTool({"convert", "--strip=texts", dir.path("rich.png"), dir.path("bad.png")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--strip takes text, color, time or other"), std::string::npos) << bad.err;
    EXPECT_EQ(FileSize(dir.path("bad.png")), -1);
}

TEST(ToolMetadata, InfoShowsWhatTheChunksSay)
{
    TempDir dir;
    WriteBytes(dir.path("rich.png"), RichFile());
    RunResult r = RunTool({"info", dir.path("rich.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // info lists chunks in file order, so vpAg comes last before IDAT here. The three text lines
    // form one string and must follow each other; the other entries may stand anywhere. Stored
    // integers are shown divided by 100000: 45455 as 0.45455.
    for (const char* line : {
             "  chunks:       IHDR iCCP gAMA cHRM sBIT pHYs tEXt zTXt iTXt tIME vpAg IDAT IEND\n",
             "  text:         Title: A scan\n"
             "                Author: J\xc3\xa9r\xc3\xb4me\n"
             "                Comment (ja): \xe6\x97\xa5\n",
             "  time:         2019:12:31 23:59:00\n",
             "  gamma:        0.45455\n",
             "  chromaticity: white 0.3127,0.329  red 0.64,0.33  green 0.3,0.6  blue 0.15,0.06\n",
             "  ICC profile:  Scanner, 400 bytes\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n" << r.out;
    RunResult v = RunTool({"info", "-v", dir.path("rich.png")});
    EXPECT_NE(v.out.find("  chunks:       IHDR 13 bytes at 8\n                iCCP "), std::string::npos) << v.out;
    RunResult j = RunTool({"info", "--json", dir.path("rich.png")});
    EXPECT_NE(j.out.find("\"icc_profile\": {\"name\": \"Scanner\", \"size\": 400}"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("{\"keyword\": \"Author\", \"value\": \"J\xc3\xa9r\xc3\xb4me\", \"language\": \"\", "
                         "\"translated_keyword\": \"\", \"chunk\": \"zTXt\", \"compressed\": true}"),
              std::string::npos)
        << j.out;
}

TEST(ToolMetadata, EncodeStoresTextAndProfile)
{
    TempDir dir;
    // The header is P6, so the six bytes are two RGB pixels although the name ends in .pgm. The
    // length 17 is 11 header bytes plus 6.
    WriteBytes(dir.path("g.pgm"), std::string("P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06", 17));
    WriteBytes(dir.path("p.icc"), Profile(300));
    RunResult r = RunTool({"encode", "--text", "Title=Hi", "--text", "Comment=\xe6\x97\xa5", "--text",
                           "Empty=", "--icc", dir.path("p.icc"), dir.path("g.pgm"), dir.path("o.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const LibpngMeta m = LibpngMetadata(Bytes(dir.path("o.png")));
    ASSERT_TRUE(m.ok) << m.error;
    // The leading number is libpng's compression code: -1 for plain tEXt, 1 for uncompressed iTXt.
    // The Japanese comment needs iTXt because Latin-1 cannot hold it, and an empty value is still
    // stored.
    const std::vector<pngmeta::TextRec> want = {{-1, "Title", "", "", "Hi"},
                                                {1, "Comment", "", "", "\xe6\x97\xa5"},
                                                {-1, "Empty", "", "", ""}};
    EXPECT_EQ(m.texts, want);
    // No name was given on the command line, so this is the one encode supplies itself.
    EXPECT_EQ(m.iccName, "ICC profile");
    EXPECT_EQ(std::string(m.icc.begin(), m.icc.end()), Profile(300));

    // A keyword PNG does not allow fails the job and leaves no file.
    for (const char* bad : {" Lead=x", "Key\x01=x"}) {
        RunResult b = RunTool({"encode", "--text", bad, dir.path("g.pgm"), dir.path("bad.png")});
        EXPECT_EQ(b.status, 1) << bad;
        EXPECT_EQ(FileSize(dir.path("bad.png")), -1) << bad;
    }
    // An empty keyword is refused as a command-line error with status 2, unlike the malformed
    // keywords above, which end in status 1.
    RunResult noKey = RunTool({"encode", "--text", "=x", dir.path("g.pgm"), dir.path("bad.png")});
    EXPECT_EQ(noKey.status, 2);
}

}  // namespace
