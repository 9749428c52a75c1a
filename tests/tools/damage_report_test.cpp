// How the command words a failure on a file whose bytes are damaged, and
// what it writes for bytes that are not text.  The driver checks no CRC and
// has few codes, so a damaged file used to fail with a generic code ("Not a
// PNG file", "Fewer bytes could be read") or a "refused:" reason that reads
// as "not supported"; the byte-level finding must come first.  Garbage chunk
// types and file names that are not UTF-8 must never reach the output raw.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

void PutBe32(std::string* s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*s)[at + i] = char(v >> (24 - 8 * i));
}

std::string Be32Text(uint32_t v)
{
    std::string s(4, '\0');
    PutBe32(&s, 0, v);
    return s;
}

std::string Chunk(const std::string& type, const std::string& data)
{
    std::string body = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return Be32Text(uint32_t(data.size())) + body + Be32Text(uint32_t(crc));
}

std::string Ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType)
{
    return Chunk("IHDR", Be32Text(width) + Be32Text(height) + std::string{char(depth), char(colorType), 0, 0, 0});
}

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// 8-bit grey, 64 x 16, rows of varied bytes so the image data is
// Huffman-coded and a changed byte breaks the stream.  IDAT at offset 33.
std::string GreyPng()
{
    PngFixture fx;
    fx.width = 64;
    fx.height = 16;
    Lcg lcg(7);
    for (uint32_t y = 0; y < fx.height; ++y) {
        fx.scanlines += char(y % 5);
        for (uint32_t x = 0; x < fx.width; ++x)
            fx.scanlines += char((x * y + lcg.next() % 7) & 0xFF);
    }
    return MakePng(fx);
}

// Lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

TEST(ToolDamageReport, FailureLinesNameTheDamageBeforeTheDriversError)
{
    TempDir dir;
    const std::string good = GreyPng();
    const size_t idat = 33;
    ASSERT_EQ(good.substr(idat + 4, 4), "IDAT");
    const uint32_t idatLength = uint32_t(uint8_t(good[idat])) << 24 | uint32_t(uint8_t(good[idat + 1])) << 16 |
                                uint32_t(uint8_t(good[idat + 2])) << 8 | uint8_t(good[idat + 3]);
    struct {
        const char* name;
        std::function<std::string()> bytes;
        std::string finding;
        std::string driver;  // the driver's part of the line, when it is known exactly
    } cases[] = {
        {"the first deflate block made of the reserved type",
         [&] {
             std::string d = good;
             d[idat + 8 + 2] = char(0x07);
             return d;
         },
         "CRC error in chunk IDAT at offset 33", ""},
        {"cut inside the image data", [&] { return good.substr(0, idat + 8 + idatLength / 2); },
         "file truncated in chunk IDAT at offset 33", "Fewer bytes could be read than asked for. (code -4415)"},
        {"header's filter method changed, its CRC not",
         [&] {
             std::string d = good;
             d[27] = char(207);
             return d;
         },
         "CRC error in chunk IHDR at offset 8", "refused a damaged header: filter method 207 is unknown (code -4453)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path("damaged.png");
        WriteBytes(file, c.bytes());
        const std::string head = c.finding + "; driver: " + c.driver;

        RunResult check = RunTool({"check", file});
        EXPECT_EQ(check.status, 1);
        std::vector<std::string> lines = Lines(check.out);
        ASSERT_EQ(lines.size(), 2u) << check.out;
        // Damage the checksums show, or a broken structure: never unsupported.
        const bool damaged = lines[0].rfind(file + ": damaged: " + head, 0) == 0;
        EXPECT_TRUE(damaged || lines[0].rfind(file + ": fatal: " + head, 0) == 0) << lines[0];

        RunResult json = RunTool({"check", "--json", file});
        EXPECT_EQ(json.status, 1);
        EXPECT_NE(json.out.find(std::string("\"status\": \"") + (damaged ? "damaged" : "fatal") + "\""),
                  std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find("\"finding\": \"" + head), std::string::npos) << json.out;

        for (const char* command : {"decode", "convert"}) {
            SCOPED_TRACE(command);
            const std::string out = dir.path(std::string("out.") + (command[0] == 'd' ? "pnm" : "png"));
            std::remove(out.c_str());
            RunResult r = RunTool({command, "-q", file, out});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("zubpng: " + file + ": " + head, 0), 0u) << r.err;
            EXPECT_EQ(FileSize(out), -1) << "no output is left for a failed read";
        }
    }
}

// True when every byte is printable ASCII or a newline.
bool PlainText(const std::string& s)
{
    for (unsigned char c : s)
        if (c != '\n' && (c < 0x20 || c >= 0x7F))
            return false;
    return true;
}

// A damaged IDAT that the driver then fails on: the CRC is said once, as a
// warning, and the error line goes on to what broke the read.
TEST(ToolDamageReport, EachFindingIsSaidOnce)
{
    TempDir dir;
    std::string png = ReadBytes(Example("gray.png"));
    const size_t idat = png.find("IDAT") - 4;
    for (size_t k = 2; k < 12; ++k)
        png[idat + 8 + k] = char(png[idat + 8 + k] ^ 0x5a);  // the stream's first block broken, CRC not fixed
    const std::string file = dir.path("broken.png");
    WriteBytes(file, png);
    const std::string crc = "CRC error in chunk IDAT at offset " + std::to_string(idat);
    for (const char* command : {"decode", "convert"}) {
        SCOPED_TRACE(command);
        RunResult r = RunTool({command, file, dir.path("out")});
        EXPECT_EQ(r.status, 1);
        ASSERT_NE(r.err.find(crc), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(crc, r.err.find(crc) + 1), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": invalid compressed data in chunk IDAT"), std::string::npos) << r.err;
    }
}

TEST(ToolDamageReport, GarbageChunkTypesAreWrittenEscaped)
{
    TempDir dir;
    // After the header, a chunk of a length past 2^31 - 1 and a type of
    // bytes that are not letters: the driver refuses it, naming the type.
    std::string png = kSignature + Ihdr(4, 4, 8, 0) + Be32Text(0x80000000u) + "\x98s\x12T" + std::string(16, 'x');
    const std::string file = dir.path("type.png");
    WriteBytes(file, png);
    const std::string named = "chunk \\x98s\\x12T of 2147483648 bytes reaches beyond 2^31 - 1";
    struct {
        std::vector<std::string> args;
        std::string expect;  // in standard output or standard error, escaped as JSON when it is JSON
    } cases[] = {
        {{"check", file}, named},
        {{"check", "--json", file}, "chunk \\\\x98s\\\\x12T of 2147483648 bytes"},
        {{"info", file}, "driver:       refuses it: " + named},
        {{"info", "--json", file}, "chunk \\\\x98s\\\\x12T of 2147483648 bytes"},
        {{"decode", file, dir.path("o.pnm")}, named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(PlainText(r.out)) << r.out;
        EXPECT_TRUE(PlainText(r.err)) << r.err;
        EXPECT_NE((r.out + r.err).find(c.expect), std::string::npos) << r.out << r.err;
    }
}

TEST(ToolDamageReport, JsonNamesAreValidUtf8WhateverTheFileName)
{
    TempDir dir;
    struct {
        const char* name;
        std::string raw;
        std::string json;
    } cases[] = {
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"stray byte", "a\xff" "b", "a\\ufffdb"},
        {"control bytes", "a\x01\x1f" "b", "a\\u0001\\u001fb"},
        {"quote and backslash", "a\"\\b", "a\\\"\\\\b"},
        {"overlong slash", "a\xc0\xaf" "b", "a\\ufffd\\ufffdb"},
        {"surrogate", "a\xed\xa0\x80" "b", "a\\ufffd\\ufffd\\ufffdb"},
        {"above U+10FFFF", "a\xf4\x90\x80\x80" "b", "a\\ufffd\\ufffd\\ufffd\\ufffdb"},
        {"sequence cut by the end", "a\xe2\x82", "a\\ufffd\\ufffd"},
        {"lead byte then ASCII", "a\xc3" "b", "a\\ufffdb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing file is reported by name too; nothing need exist.
        RunResult r = RunTool({"check", "--json", dir.path("x-" + c.raw)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("/x-" + c.json + "\""), std::string::npos) << r.out;
    }
}

TEST(ToolDamageReport, RowsTooLongForMemorySaySoInEveryCommand)
{
    TempDir dir;
    struct {
        const char* name;
        uint32_t width;
        uint8_t colorType;
        std::string why;
    } cases[] = {
        {"RGBA", 600000000u, 6, "rows of 2400000000 bytes: not enough memory"},
        {"RGB one byte over 2^31 - 1", 715827883u, 2, "rows of 2147483649 bytes: not enough memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path("wide.png");
        std::string z(64, '\0');
        uLongf size = uLongf(z.size());
        const std::string row(16, '\0');
        compress(reinterpret_cast<Bytef*>(&z[0]), &size, reinterpret_cast<const Bytef*>(row.data()), uLong(row.size()));
        z.resize(size);
        WriteBytes(file, kSignature + Ihdr(c.width, 24, 8, c.colorType) + Chunk("IDAT", z) + Chunk("IEND", ""));

        RunResult info = RunTool({"info", file});
        EXPECT_NE(info.out.find("driver:       refuses it: " + c.why + "\n"), std::string::npos) << info.out;
        EXPECT_NE(info.err.find("refused: " + c.why + " (code -4500)"), std::string::npos) << info.err;
        RunResult check = RunTool({"check", file});
        EXPECT_NE(check.out.find("refused: " + c.why + " (code -4500)"), std::string::npos) << check.out;
        RunResult decode = RunTool({"decode", file, dir.path("o.pnm")});
        EXPECT_NE(decode.err.find("refused: " + c.why + " (code -4500)"), std::string::npos) << decode.err;
        for (const RunResult* r : {&info, &check, &decode}) {
            EXPECT_EQ(r->status, 1);
            EXPECT_EQ((r->out + r->err).find("Not enough memory."), std::string::npos);
        }
    }
}

}  // namespace
