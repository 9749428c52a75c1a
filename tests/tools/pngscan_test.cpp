// The command's byte-level check of a PNG file.  Each kind of damage is made
// in a small fixture (a generated image, or a PngSuite file), and the check
// must give exactly the expected findings: kind, severity, chunk, offset and
// text.  It guards against a `check` that says "ok" on a file whose bytes are
// wrong because the driver never looks at a CRC.  PngSuite is checked as a
// whole against pngcheck's verdict, and the driver verdict against what the
// driver does when the command opens each file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pngscan.h"
#include "tool_support.h"

namespace {

using zubtool::pngscan::FindingKind;
using zubtool::pngscan::ScanPng;
using zubtool::pngscan::ScanReport;
using zubtool::pngscan::Severity;
using Bytes = std::string;

// ---- Building files ------------------------------------------------------------
void PutBe32(Bytes* out, uint32_t v)
{
    // Writes the most significant byte first, as PNG stores its numbers. `shift` must be signed:
    // the loop ends when it falls from 0 to -8. The value 13 comes out as 00 00 00 0D.
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(char(v >> shift));
}

// The inverse of PutBe32. It does not check bounds, so the caller must know that four bytes lie at
// `at`.
uint32_t GetBe32(const Bytes& b, size_t at)
{
    // Each char goes through uint8_t first; where char is signed, a byte such as 0xFF would
    // otherwise widen to a negative number and spoil the higher bytes.
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}

// Holds just what a test chooses. ChunkBytes derives length and CRC from it, so a fixture changed
// at this level still has a right length and CRC; to get a wrong one, a test must change the bytes
// after Assemble.
struct RawChunk {
    std::string type;
    Bytes data;
};

// Lays out one chunk as length, type, data, CRC, which makes 12 bytes plus the data. The offsets
// used throughout follow from this: IHDR starts at 8 after the signature and takes 12 + 13 bytes,
// so the next chunk starts at 33.
Bytes ChunkBytes(const RawChunk& c)
{
    Bytes out;
    PutBe32(&out, uint32_t(c.data.size()));
    // The CRC covers the type and the data but not the length, so both are joined before it is
    // taken, while the length above counts the data alone.
    Bytes typed = c.type + c.data;
    out += typed;
    PutBe32(&out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
    return out;
}

const Bytes kSignature("\x89PNG\r\n\x1a\n", 8);

// Puts the chunks out in the order given and checks nothing, so that tests can leave chunks out,
// repeat them or put them in the wrong place.
Bytes Assemble(const std::vector<RawChunk>& chunks)
{
    Bytes out = kSignature;
    for (const RawChunk& c : chunks)
        out += ChunkBytes(c);
    return out;
}

// Returns the 13 data bytes of an IHDR chunk without judging the values; bad depths, colour types
// and sizes pass through as given.
Bytes Ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType, uint8_t interlace = 0)
{
    Bytes d;
    PutBe32(&d, width);
    PutBe32(&d, height);
    d += char(depth);
    d += char(colorType);
    // The compression and filter methods, both 0. They are added as chars because adding the
    // string literal "\0" would append nothing.
    d += '\0';
    d += '\0';
    d += char(interlace);
    return d;
}

// Returns a complete zlib stream: a 2-byte header, the deflate data and a 4-byte Adler-32. Cases
// that cut or flip bytes near the end count back from that trailer.
Bytes Zlib(const Bytes& raw, int level)
{
    // `size` goes in as the room available, here zlib's worst case, and comes back as the length
    // written, which the resize below needs. The check is an EXPECT because an ASSERT cannot be
    // used in a function that returns a value.
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
                        uLong(raw.size()), level),
              Z_OK);
    out.resize(size);
    return out;
}

// `rows` filtered rows of an 8-bit greyscale image `width` wide.
Bytes GreyRows(uint32_t width, uint32_t rows)
{
    // Each row is one filter byte followed by `width` data bytes, so a row takes width + 1 bytes.
    // Three rows of width 8 make 27 bytes with filter bytes 0, 1 and 2. The data bytes stand as
    // already filtered; no filter is applied here.
    Bytes raw;
    for (uint32_t y = 0; y < rows; ++y) {
        raw += char(y % 5);  // every filter type
        for (uint32_t x = 0; x < width; ++x)
            raw += char((x * 7 + y * 13) & 0xFF);
    }
    return raw;
}

// 8 x 3 greyscale.  IHDR at 8, IDAT at 33; the IDAT data is a zlib stream
// of `level` (0: one stored block, so a flipped byte is only a wrong value).
std::vector<RawChunk> GreyChunks(int level = 9, uint32_t rowsStored = 3, uint32_t heightSaid = 3)
{
    // `rowsStored` sets what the stream holds and `heightSaid` what IHDR claims, so the two can
    // disagree. At level 0 the image bytes lie open in the file: 33 + 8 (chunk header) + 2 (zlib
    // header) + 5 (stored block header) = 48 is the filter byte of row 0, and 3 more reaches its
    // third pixel.
    return {{"IHDR", Ihdr(8, heightSaid, 8, 0)}, {"IDAT", Zlib(GreyRows(8, rowsStored), level)}, {"IEND", ""}};
}

// The filtered rows of an 8-bit greyscale Adam7 image, pass by pass; the
// filter byte of row `badRow` of pass `badPass` (1-7) becomes 5.
Bytes Adam7GreyRows(uint32_t width, uint32_t height, int badPass = 0, uint32_t badRow = 0)
{
    // Per pass: first column, first row, column step, row step.
    static const uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    Bytes raw;
    for (int pass = 0; pass < 7; ++pass) {
        const uint32_t* p = kPasses[pass];
        // Rounds up, so that a partly filled step still counts. For width 13 in pass 6 (start 1,
        // step 2) this is (13 - 1 + 2 - 1) / 2 = 6, the columns 1, 3, 5, 7, 9 and 11. The
        // comparison comes first because the subtraction is unsigned and would wrap if the image
        // ended before the pass's first column.
        const uint32_t cols = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
        const uint32_t rows = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
        // Without this skip, a pass with rows but no columns would still put out a filter byte per
        // row. A pass without rows needs no such test, as the loop below then does not run.
        if (cols == 0)
            continue;
        for (uint32_t y = 0; y < rows; ++y) {
            // `pass` counts from 0 and `badPass` from 1, so the default `badPass` of 0 matches no
            // pass. The other rows take a type from 0 to 4 that shifts with the pass.
            raw += char(pass + 1 == badPass && y == badRow ? 5 : (y + pass) % 5);
            for (uint32_t x = 0; x < cols; ++x)
                raw += char(x * 3 + y);
        }
    }
    return raw;
}

// 1000 x 100 greyscale, one IDAT.
std::vector<RawChunk> WideGreyChunks()
{
    // A row takes 1001 bytes with its filter byte, so the stream inflates to 100 x 1001 = 100,100
    // bytes.
    return {{"IHDR", Ihdr(1000, 100, 8, 0)}, {"IDAT", Zlib(GreyRows(1000, 100), 6)}, {"IEND", ""}};
}

// 4 x 2, 8-bit palette of 2 entries: IHDR 8, PLTE 33, IDAT 51.
std::vector<RawChunk> PaletteChunks()
{
    const Bytes raw("\0\0\1\0\1\0\1\1\0\0", 10);  // two rows: filter 0, 4 indices
    // The literals holding zero bytes are given with their lengths, since a plain C string would
    // end at the first zero. PLTE with its 6 data bytes takes 18 bytes, which puts IDAT at 33 + 18
    // = 51.
    return {{"IHDR", Ihdr(4, 2, 8, 3)}, {"PLTE", Bytes("\0\0\0\xff\xff\xff", 6)}, {"IDAT", Zlib(raw, 9)},
            {"IEND", ""}};
}

// Works on its own copy, so the caller's file stays whole. `at` must lie inside the file. The CRC
// is left alone; pass the result to FixCrc to hide the change from the CRC check.
Bytes Flip(Bytes b, size_t at, uint8_t mask = 0x01)
{
    b[at] = char(uint8_t(b[at]) ^ mask);
    return b;
}

// Rewrites the CRC of the chunk at `offset` so only the data's own check
// can see a change.
Bytes FixCrc(Bytes b, size_t offset)
{
    // The length is read from the file as it now stands, and it decides both what is summed and
    // where the CRC is written. The chunk's length field must therefore be undamaged; changes to
    // the type or the data are fine.
    const uint32_t length = GetBe32(b, offset);
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data() + offset + 4), length + 4));
    Bytes fixed;
    PutBe32(&fixed, crc);
    // Four bytes replace four bytes, so no later offset moves.
    b.replace(offset + 8 + length, 4, fixed);
    return b;
}

// The file with its IDAT data replaced by `data` (CRC right).
Bytes WithIdatData(std::vector<RawChunk> chunks, const Bytes& data)
{
    // Every IDAT gets the whole of `data`, so this is meant for chunk lists with a single IDAT,
    // like the ones passed to it here.
    for (RawChunk& c : chunks)
        if (c.type == "IDAT")
            c.data = data;
    return Assemble(chunks);
}

// Some callers pass a temporary and read the report in later statements, so a report must not
// point into the bytes that were scanned.
ScanReport Scan(const Bytes& b) { return ScanPng(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }

// ---- Findings ------------------------------------------------------------------
struct Expected {
    // One finding as it must appear, field by field. `chunkType` is empty where the finding
    // belongs to no named chunk, and `offset` is then a place in the file, such as its end or the
    // start of an unreadable chunk.
    FindingKind kind;
    Severity severity;
    std::string chunkType;
    uint64_t offset;
    std::string message;
};

// Turns the findings into one line each for failure messages, so that a failed comparison shows
// all that was reported and not only the first field that differs.
std::string Show(const ScanReport& r)
{
    std::string s;
    for (const auto& f : r.findings)
        s += "  [" + std::string(zubtool::pngscan::SeverityName(f.severity)) + "] " + f.chunkType + " @" +
             std::to_string(f.offset) + ": " + f.message + "\n";
    return s.empty() ? "  (none)\n" : s;
}

// Order counts as well as content: finding i is compared with `want[i]`. A wrong number of
// findings ends this function, but not the calling test, which goes on with its next case.
void ExpectFindings(const ScanReport& r, const std::vector<Expected>& want, const std::string& name)
{
    SCOPED_TRACE(name + ", found:\n" + Show(r));
    // This has to be an ASSERT: the loop below indexes `r.findings` up to the size of `want`.
    ASSERT_EQ(r.findings.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& f = r.findings[i];
        // The enums are cast to int so that a mismatch is printed as two numbers.
        EXPECT_EQ(int(f.kind), int(want[i].kind)) << "finding " << i;
        EXPECT_EQ(int(f.severity), int(want[i].severity)) << "finding " << i;
        EXPECT_EQ(f.chunkType, want[i].chunkType) << "finding " << i;
        EXPECT_EQ(f.offset, want[i].offset) << "finding " << i;
        EXPECT_EQ(f.message, want[i].message) << "finding " << i;
    }
}

// `make` builds the file anew at each call, so every test that walks the table works on its own
// bytes. An empty `findings` means the check must report nothing, and AgreesWithPngcheckAndLibpng
// then also requires that libpng can read the file.
struct DamageCase {
    const char* name;
    std::function<Bytes()> make;
    std::vector<Expected> findings;
};

// Offsets of the generated grey file: IDAT at 33, IEND 12 bytes before the end.
size_t IendOffset(const Bytes& b) { return b.size() - 12; }

// The table is built once, at the first call, and shared by several tests. The statics before it
// must keep their order, since the later ones and the expected texts are built from the earlier
// ones.
const std::vector<DamageCase>& DamageCases()
{
    using K = FindingKind;
    using S = Severity;
    // Where IEND lies in the grey file, and IDAT's end in the palette file,
    // depend on what zlib makes of the rows.
    static const uint64_t iend = IendOffset(Assemble(GreyChunks()));
    static const std::string at = " at offset " + std::to_string(iend);
    static const std::string after = " at offset " + std::to_string(iend + 12);
    // With PLTE and IDAT swapped, IDAT stands at 33 and PLTE follows it after 12 bytes plus IDAT's
    // data. That data length is read at 51, where IDAT lies in the file before the swap.
    static const uint64_t plteMoved = 33 + 12 + GetBe32(Assemble(PaletteChunks()), 51);
    static const std::vector<DamageCase> cases = {
        {"intact", [] { return Assemble(GreyChunks()); }, {}},
        {"intact stored", [] { return Assemble(GreyChunks(0)); }, {}},
        // 100,100 inflated bytes: the fixed output window fills four times.
        {"intact, larger than the output window", [] { return Assemble(WideGreyChunks()); }, {}},
        {"larger than the output window, Adler-32 byte flipped",
         [] {
             // The four bytes before IEND are IDAT's CRC, so the fifth one back is the last byte
             // of the Adler-32. The CRC is then recomputed, which leaves the Adler-32 as the only
             // thing wrong.
             Bytes b = Assemble(WideGreyChunks());
             return FixCrc(Flip(b, IendOffset(b) - 5), 33);
         },
         {{K::AdlerMismatch, S::Damaged, "IDAT", 33, "Adler-32 mismatch in image data"}}},
        {"IDAT CRC byte flipped",
         [] {
             // One byte before IEND is the last byte of IDAT's CRC; the data itself is untouched,
             // so no second finding may appear.
             Bytes b = Assemble(GreyChunks());
             return Flip(b, IendOffset(b) - 1);
         },
         {{K::CrcMismatch, S::Damaged, "IDAT", 33, "CRC error in chunk IDAT at offset 33"}}},
        {"IHDR CRC byte flipped", [] { return Flip(Assemble(GreyChunks()), 29, 0x80); },
         {{K::CrcMismatch, S::Damaged, "IHDR", 8, "CRC error in chunk IHDR at offset 8"}}},
        {"IEND CRC byte flipped",
         [] {
             // IEND has no data, so the last four bytes of the file are its CRC and this hits the
             // first of them.
             Bytes b = Assemble(GreyChunks());
             return Flip(b, b.size() - 4);
         },
         {{K::CrcMismatch, S::Damaged, "IEND", iend, "CRC error in chunk IEND" + at}}},
        // A stored block: the flipped pixel byte changes only the Adler-32.
        {"IDAT pixel byte flipped", [] { return Flip(Assemble(GreyChunks(0)), 33 + 8 + 2 + 5 + 3); },
         {{K::CrcMismatch, S::Damaged, "IDAT", 33, "CRC error in chunk IDAT at offset 33"},
          {K::AdlerMismatch, S::Damaged, "IDAT", 33, "Adler-32 mismatch in image data"}}},
        {"IDAT pixel byte flipped, CRC made to match",
         [] { return FixCrc(Flip(Assemble(GreyChunks(0)), 33 + 8 + 2 + 5 + 3), 33); },
         {{K::AdlerMismatch, S::Damaged, "IDAT", 33, "Adler-32 mismatch in image data"}}},
        {"Adler-32 byte flipped, CRC made to match",
         [] {
             Bytes b = Assemble(GreyChunks());
             return FixCrc(Flip(b, IendOffset(b) - 5), 33);
         },
         {{K::AdlerMismatch, S::Damaged, "IDAT", 33, "Adler-32 mismatch in image data"}}},
        {"zlib header check bits wrong", [] { return FixCrc(Flip(Assemble(GreyChunks()), 33 + 8 + 1), 33); },
         {{K::ZlibHeader, S::Fatal, "IDAT", 33, "bad zlib header in image data (header check bits wrong)"}}},
        {"deflate block type 3", [] { return WithIdatData(GreyChunks(), Bytes("\x78\x01\x07\0\0\0\0", 7)); },
         {{K::BadImageData, S::Fatal, "IDAT", 33,
           "invalid compressed data in chunk IDAT at offset 33 (block type 3)"}}},
        // Streams zlib refuses although the driver's engine decodes them:
        // judged by zlib's rules.  CMF 0x88 asks for a 64 KiB window.
        {"zlib window above 32 KiB",
         [] { return WithIdatData(GreyChunks(), "\x88\x1c" + Zlib(GreyRows(8, 3), 9).substr(2)); },
         {{K::ZlibHeader, S::Fatal, "IDAT", 33, "bad zlib header in image data (invalid window size)"}}},
        // A fixed block: literal 0, then length 3 at distance 2, one byte
        // before the stream's start, then the end of the block.
        {"distance before the stream's start",
         [] { return WithIdatData(GreyChunks(), Bytes("\x78\x01\x63\x00\x42\x00\0\0\0\0", 10)); },
         {{K::BadImageData, S::Fatal, "IDAT", 33,
           "invalid compressed data in chunk IDAT at offset 33 (distance too far back)"}}},
        {"compressed stream cut short",
         [] {
             // Eight bytes are the 4-byte Adler-32 and the last 4 bytes of the deflate data, so
             // the stream never reaches its end.
             const Bytes z = Zlib(GreyRows(8, 3), 9);
             return WithIdatData(GreyChunks(), z.substr(0, z.size() - 8));
         },
         {{K::BadImageData, S::Fatal, "IDAT", 33, "image data ends before its compressed stream does"}}},
        {"Adler-32 cut off",
         [] {
             // Two bytes come off the 4-byte Adler-32 only, so the deflate data is complete and
             // the finding is Damaged, not Fatal.
             const Bytes z = Zlib(GreyRows(8, 3), 9);
             return WithIdatData(GreyChunks(), z.substr(0, z.size() - 2));
         },
         {{K::AdlerMissing, S::Damaged, "IDAT", 33, "image data ends before its Adler-32"}}},
        {"bytes after the compressed stream",
         [] { return WithIdatData(GreyChunks(), Zlib(GreyRows(8, 3), 9) + "xy"); },
         {{K::DataAfterStream, S::Warning, "IDAT", 33, "2 bytes after the compressed image data"}}},
        {"rows dropped", [] { return Assemble(GreyChunks(9, 2, 3)); },
         {{K::RowCount, S::Fatal, "IDAT", 33, "image data holds 2 rows, the header says 3"}}},
        {"a row too many", [] { return Assemble(GreyChunks(9, 4, 3)); },
         {{K::RowCount, S::Warning, "IDAT", 33, "image data holds 4 rows, the header says 3"}}},
        {"last row cut",
         [] {
             // 27 bytes less 4 leave 23, which is two rows of 9 and 5 bytes over, as the message
             // says. The shortened rows are compressed afterwards, so the stream and its Adler-32
             // are right.
             const Bytes raw = GreyRows(8, 3);
             return WithIdatData(GreyChunks(), Zlib(raw.substr(0, raw.size() - 4), 9));
         },
         {{K::RowCount, S::Fatal, "IDAT", 33, "image data holds 2 rows and 5 bytes, the header says 3"}}},
        {"filter type 5",
         [] {
             Bytes raw = GreyRows(8, 3);
             // A row takes 9 bytes, so index 9 starts the second row, which the message counts as
             // row 1. Changing the rows before compression keeps the Adler-32 and the CRC right.
             raw[9] = 5;  // the filter byte of row 1
             return WithIdatData(GreyChunks(), Zlib(raw, 9));
         },
         {{K::BadFilter, S::Fatal, "IDAT", 33, "invalid filter type 5 at row 1 in image data"}}},
        // A 3 x 3 image has nothing in pass 2 (columns 4 on) or pass 3 (rows 4
        // on): empty passes have no filter bytes.
        {"Adam7 intact", [] { return Assemble({{"IHDR", Ihdr(3, 3, 8, 0, 1)}, {"IDAT", Zlib(Adam7GreyRows(3, 3), 9)}, {"IEND", ""}}); },
         {}},
        {"Adam7, filter type 5 in pass 6",
         [] {
             // Pass 6 of a 13 x 9 image has 6 columns and 5 rows, so row 3 exists. Passes count
             // from 1 and rows from 0, here and in the message.
             return Assemble(
                 {{"IHDR", Ihdr(13, 9, 8, 0, 1)}, {"IDAT", Zlib(Adam7GreyRows(13, 9, 6, 3), 9)}, {"IEND", ""}});
         },
         {{K::BadFilter, S::Fatal, "IDAT", 33, "invalid filter type 5 at row 3 of Adam7 pass 6 in image data"}}},
        {"Adam7, a pass short",
         [] {
             // Pass 7 of a 13 x 9 image has 4 rows of 13 columns, 14 bytes each with the filter
             // byte, so this drops exactly its last row. The message then says 122 bytes where 136
             // are needed.
             const Bytes raw = Adam7GreyRows(13, 9);
             return Assemble({{"IHDR", Ihdr(13, 9, 8, 0, 1)}, {"IDAT", Zlib(raw.substr(0, raw.size() - 14), 9)},
                              {"IEND", ""}});
         },
         {{K::RowCount, S::Fatal, "IDAT", 33,
           "image data holds " + std::to_string(Adam7GreyRows(13, 9).size() - 14) +
               " bytes, the header's Adam7 passes need " + std::to_string(Adam7GreyRows(13, 9).size())}}},
        {"truncated in IDAT", [] { return Assemble(GreyChunks()).substr(0, 33 + 8 + 5); },
         {{K::Truncated, S::Fatal, "IDAT", 33, "file truncated in chunk IDAT at offset 33"}}},
        {"truncated in IDAT's CRC",
         [] {
             // The data is complete and only half of the CRC is gone, yet the chunk must count as
             // truncated, with no CRC finding beside it.
             Bytes b = Assemble(GreyChunks());
             return b.substr(0, IendOffset(b) - 2);
         },
         {{K::Truncated, S::Fatal, "IDAT", 33, "file truncated in chunk IDAT at offset 33"}}},
        {"truncated in IEND",
         [] {
             Bytes b = Assemble(GreyChunks());
             return b.substr(0, b.size() - 1);
         },
         {{K::Truncated, S::Fatal, "IEND", iend, "file truncated in chunk IEND" + at}}},
        {"truncated in a chunk header",
         [] {
             // Five bytes are the length and one letter of the type, too few to name the chunk;
             // hence the empty chunk type in the expected finding.
             Bytes b = Assemble(GreyChunks());
             return b.substr(0, IendOffset(b) + 5);
         },
         {{K::Truncated, S::Fatal, "", iend, "file truncated in a chunk header" + at}}},
        {"IEND missing",
         [] {
             // The file ends exactly between two chunks, so no chunk is cut; what gives it away is
             // that IEND never came.
             Bytes b = Assemble(GreyChunks());
             return b.substr(0, IendOffset(b));
         },
         {{K::Truncated, S::Fatal, "", iend, "file truncated" + at + ", before IEND"}}},
        {"truncated in IHDR", [] { return Assemble(GreyChunks()).substr(0, 20); },
         {{K::Truncated, S::Fatal, "IHDR", 8, "file truncated in chunk IHDR at offset 8"}}},
        {"data after IEND", [] { return Assemble(GreyChunks()) + "trailing"; },
         {{K::DataAfterIend, S::Warning, "", iend + 12, "data after IEND" + after}}},
        {"PLTE moved after IDAT",
         [] {
             auto c = PaletteChunks();
             std::swap(c[1], c[2]);
             return Assemble(c);
         },
         {{K::ChunkOrder, S::Fatal, "PLTE", plteMoved,
           "chunk PLTE after IDAT at offset " + std::to_string(plteMoved)}}},
        {"PLTE twice",
         [] {
             auto c = PaletteChunks();
             // The copy goes in behind the first PLTE, at 33 + 18 = 51, where IDAT began.
             c.insert(c.begin() + 2, c[1]);
             return Assemble(c);
         },
         {{K::ChunkOrder, S::Fatal, "PLTE", 51, "chunk PLTE repeated at offset 51"}}},
        {"PLTE missing",
         [] {
             auto c = PaletteChunks();
             // IDAT moves up to 33. The finding names PLTE, the chunk that is absent, but gives
             // the offset of the IDAT that now stands there.
             c.erase(c.begin() + 1);
             return Assemble(c);
         },
         {{K::MissingChunk, S::Fatal, "PLTE", 33, "no PLTE chunk in a palette image"}}},
        {"PLTE of a partial entry",
         [] {
             auto c = PaletteChunks();
             // 7 bytes are two whole entries of 3 bytes and one byte over.
             c[1].data += "\x01";
             return Assemble(c);
         },
         {{K::BadPalette, S::Fatal, "PLTE", 33, "PLTE of 7 bytes is not 1 to 256 entries in chunk PLTE at offset 33"}}},
        {"PLTE in a greyscale image",
         [] {
             auto c = GreyChunks();
             // Three bytes make one complete entry, so the length is in order and only the chunk's
             // presence is reported.
             c.insert(c.begin() + 1, {"PLTE", "abc"});
             return Assemble(c);
         },
         {{K::BadPalette, S::Warning, "PLTE", 33, "chunk PLTE in a greyscale image at offset 33"}}},
        {"gAMA after PLTE",
         [] {
             auto c = PaletteChunks();
             c.insert(c.begin() + 2, {"gAMA", Bytes("\0\0\xb1\x8f", 4)});
             return Assemble(c);
         },
         {{K::ChunkOrder, S::Warning, "gAMA", 51, "chunk gAMA after PLTE at offset 51"}}},
        {"tRNS before PLTE",
         [] {
             auto c = PaletteChunks();
             c.insert(c.begin() + 1, {"tRNS", Bytes("\0", 1)});
             return Assemble(c);
         },
         {{K::ChunkOrder, S::Warning, "tRNS", 33, "chunk tRNS before PLTE at offset 33"}}},
        {"tRNS after IDAT",
         [] {
             auto c = GreyChunks();
             c.insert(c.begin() + 2, {"tRNS", Bytes("\0\1", 2)});
             return Assemble(c);
         },
         {{K::ChunkOrder, S::Warning, "tRNS", iend, "chunk tRNS after IDAT" + at}}},
        {"pHYs and tEXt after IDAT",
         [] {
             auto c = GreyChunks();
             // Both chunks stand after IDAT, but only pHYs may be reported, as PNG allows tEXt
             // there. The tEXt chunk takes 12 + 3 bytes, which puts pHYs at `iend` + 15.
             c.insert(c.begin() + 2, {{"tEXt", Bytes("a\0b", 3)}, {"pHYs", Bytes(9, '\0')}});
             return Assemble(c);
         },
         {{K::ChunkOrder, S::Warning, "pHYs", iend + 15, "chunk pHYs after IDAT at offset " + std::to_string(iend + 15)}}},
        {"IEND with data",
         [] {
             auto c = GreyChunks();
             c[2].data = "ab";
             return Assemble(c);
         },
         {{K::BadLength, S::Warning, "IEND", iend, "chunk IEND of 2 bytes, not 0," + at}}},
        {"IDAT split by a tEXt chunk",
         [] {
             auto c = GreyChunks();
             // A copy is needed, because the next line shortens `c[1].data` and the rest of the
             // stream still has to go into the second IDAT.
             const Bytes z = c[1].data;
             c[1].data = z.substr(0, 10);
             c.insert(c.begin() + 2, {{"tEXt", Bytes("a\0b", 3)}, {"IDAT", z.substr(10)}});
             return Assemble(c);
         },
         // IHDR 8, IDAT 33 (10 bytes), tEXt 55 (3 bytes), IDAT 70
         {{K::ChunkOrder, S::Fatal, "IDAT", 70, "chunk IDAT after tEXt at offset 70"}}},
        {"IDAT split into one-byte chunks",
         [] {
             auto c = GreyChunks();
             const Bytes z = c[1].data;
             // Each byte of the stream gets its own IDAT with a right CRC, so the two zlib header
             // bytes and the Adler-32 also arrive in pieces. The check must carry its state from
             // chunk to chunk and find nothing wrong.
             std::vector<RawChunk> split = {c[0]};
             for (char byte : z)
                 split.push_back({"IDAT", Bytes(1, byte)});
             split.push_back(c[2]);
             return Assemble(split);
         },
         {}},
        // The trailer's bytes arrive one chunk at a time, some of them held in
        // the engine's bit buffer when the stream ends.
        {"one-byte IDATs, Adler-32 byte flipped",
         [] {
             auto c = GreyChunks();
             Bytes z = c[1].data;
             // The last byte of the stream belongs to the Adler-32. It is changed before the
             // split, so every chunk's CRC still matches.
             z.back() = char(z.back() ^ 0x10);
             std::vector<RawChunk> split = {c[0]};
             for (char byte : z)
                 split.push_back({"IDAT", Bytes(1, byte)});
             split.push_back(c[2]);
             return Assemble(split);
         },
         {{K::AdlerMismatch, S::Damaged, "IDAT", 0 /* patched below */, "Adler-32 mismatch in image data"}}},
        {"empty IDAT chunks around the data",
         [] {
             auto c = GreyChunks();
             // The first insert moves the data from index 1 to 2, so the second one, at 3, lands
             // between the data and IEND.
             c.insert(c.begin() + 1, {"IDAT", ""});
             c.insert(c.begin() + 3, {"IDAT", ""});
             return Assemble(c);
         },
         {}},
        {"IHDR not first",
         [] {
             auto c = GreyChunks();
             // The tEXt chunk takes the 15 bytes from 8 on, so IHDR starts at 23.
             c.insert(c.begin(), {"tEXt", Bytes("a\0b", 3)});
             return Assemble(c);
         },
         {{K::ChunkOrder, S::Fatal, "IHDR", 23, "chunk IHDR not first at offset 23"}}},
        {"IHDR twice",
         [] {
             auto c = GreyChunks();
             c.insert(c.begin() + 1, c[0]);
             return Assemble(c);
         },
         {{K::ChunkOrder, S::Fatal, "IHDR", 33, "chunk IHDR repeated at offset 33"}}},
        {"IHDR of 12 bytes",
         [] {
             auto c = GreyChunks();
             // Drops the interlace byte. The length field follows the data, so the chunk is well
             // formed and only too short for an IHDR.
             c[0].data.pop_back();
             return Assemble(c);
         },
         {{K::BadHeader, S::Fatal, "IHDR", 8, "chunk IHDR of 12 bytes, not 13, at offset 8"}}},
        {"bit depth 3", [] {
             auto c = GreyChunks();
             // The IDAT still holds rows of 8-bit samples, but with a header that cannot be right
             // only the header finding is expected and nothing about the rows.
             c[0].data = Ihdr(8, 3, 3, 0);
             return Assemble(c);
         },
         {{K::BadHeader, S::Fatal, "IHDR", 8, "invalid bit depth 3 for colour type 0 in chunk IHDR at offset 8"}}},
        {"colour type 5 and width 0", [] {
             auto c = GreyChunks();
             // Two faults in one header give two findings, the width before the colour type: the
             // check must not stop at the first bad field.
             c[0].data = Ihdr(0, 3, 8, 5);
             return Assemble(c);
         },
         {{K::BadHeader, S::Fatal, "IHDR", 8, "invalid width 0 in chunk IHDR at offset 8"},
          {K::BadHeader, S::Fatal, "IHDR", 8, "invalid colour type 5 in chunk IHDR at offset 8"}}},
        {"interlace method 2", [] {
             auto c = GreyChunks();
             c[0].data = Ihdr(8, 3, 8, 0, 2);
             return Assemble(c);
         },
         {{K::BadHeader, S::Fatal, "IHDR", 8, "unknown interlace method 2 in chunk IHDR at offset 8"}}},
        {"no IDAT",
         [] {
             auto c = GreyChunks();
             // IEND moves up to 33 and takes 12 bytes, so the offset 45 in the finding is the end
             // of the file.
             c.erase(c.begin() + 1);
             return Assemble(c);
         },
         {{K::MissingChunk, S::Fatal, "IDAT", 45, "no IDAT chunk"}}},
        {"chunk type not letters",
         [] {
             Bytes b = Assemble(GreyChunks());
             // Four length bytes come first, so this is the third letter of IDAT. The CRC no
             // longer matches either, but only the type finding is expected.
             b[33 + 6] = '1';
             return b;
         },
         {{K::BadChunkType, S::Fatal, "", 33, "invalid chunk type at offset 33"}}},
        {"unknown critical chunk",
         [] {
             auto c = GreyChunks();
             // The case of the letters carries the meaning in this case and the next three: an
             // upper-case first letter marks a critical chunk, an upper-case second letter a
             // public one, and a lower-case third letter sets the reserved bit. Here the first
             // letter makes an unknown chunk fatal.
             c.insert(c.begin() + 1, {"ZUBx", "ab"});
             return Assemble(c);
         },
         {{K::UnknownCritical, S::Fatal, "ZUBx", 33, "unknown critical chunk ZUBx at offset 33"}}},
        {"unknown private ancillary chunk", [] {
             auto c = GreyChunks();
             c.insert(c.begin() + 1, {"zuBx", "ab"});
             return Assemble(c);
         },
         {}},
        {"unregistered public chunk",
         [] {
             auto c = GreyChunks();
             c.insert(c.begin() + 1, {"gAMC", "abcd"});
             return Assemble(c);
         },
         {{K::UnknownPublic, S::Warning, "gAMC", 33, "unregistered public chunk gAMC at offset 33"}}},
        {"reserved bit set",
         [] {
             auto c = GreyChunks();
             c.insert(c.begin() + 1, {"zubx", "ab"});
             return Assemble(c);
         },
         {{K::ReservedBit, S::Warning, "zubx", 33, "chunk zubx at offset 33 has its reserved bit set"}}},
        {"chunk length out of range",
         [] {
             Bytes b = Assemble(GreyChunks());
             // Sets the top byte of the length, far beyond the 2^31 - 1 that PNG allows. The
             // expected number keeps the lower three bytes of the real length, which has 0 in its
             // top byte.
             b[33] = char(0xFF);
             return b;
         },
         {{K::BadChunkLength, S::Fatal, "", 33,
           "chunk length " + std::to_string(0xFF000000u | GetBe32(Assemble(GreyChunks()), 33)) +
               " out of range at offset 33"}}},
        // Width and height near 2^31: the check must neither allocate nor
        // overflow while it counts the rows.
        {"hostile header", [] {
             auto c = GreyChunks();
             // At 16 bits and four channels a row needs about 17 GB, so the 27 bytes in the stream
             // do not fill even one: 0 rows and 27 bytes.
             c[0].data = Ihdr(0x7FFFFFFF, 0x7FFFFFFF, 16, 6);
             return Assemble(c);
         },
         {{K::RowCount, S::Fatal, "IDAT", 33,
           "image data holds 0 rows and 27 bytes, the header says 2147483647"}}},
        {"empty file", [] { return Bytes(); }, {{K::EmptyFile, S::Fatal, "", 0, "empty file"}}},
        {"not a PNG", [] { return Bytes("GIF89a and more"); },
         {{K::NotPng, S::Fatal, "", 0, "not a PNG file (no PNG signature)"}}},
        {"signature cut short", [] { return kSignature.substr(0, 5); },
         {{K::Truncated, S::Fatal, "", 0, "file truncated in the PNG signature at offset 0"}}},
        {"signature only", [] { return kSignature; },
         {{K::Truncated, S::Fatal, "", 8, "file truncated at offset 8, before IEND"}}},
    };
    return cases;
}

TEST(PngScanDamage, EachDamageGivesItsFindings)
{
    // All cases run even if one fails; the case's name goes into the trace so that a failure can
    // be placed.
    for (const DamageCase& c : DamageCases()) {
        const Bytes file = c.make();
        std::vector<Expected> want = c.findings;
        // The offset of the last IDAT depends on how many bytes zlib produced, so the table holds
        // 0 and the real value is set here, on a copy. From the end, IEND takes 12 bytes and an
        // IDAT with one data byte 13. The text must equal the name in the table.
        if (std::string(c.name) == "one-byte IDATs, Adler-32 byte flipped")
            want[0].offset = file.size() - 12 - 13;  // the last IDAT, before IEND
        ExpectFindings(Scan(file), want, c.name);
    }
}

// pngcheck misses much of this (a stream cut short, missing rows), but what
// it does reject the check must report too; with -vv it inflates the data.
// And a fixture the check passes, libpng reads to its end.
bool PngcheckRejects(const std::string& path)
{
    // Ask HavePngcheck first: a shell that does not find the command also ends with a nonzero
    // status, which would count here as a rejection. The path stands in single quotes and must not
    // contain one.
    return tooltest::RunShell("pngcheck -vv '" + path + "' >/dev/null 2>&1").status != 0;
}

bool HavePngcheck() { return std::system("command -v pngcheck >/dev/null 2>&1") == 0; }

TEST(PngScanDamage, AgreesWithPngcheckAndLibpng)
{
    const bool havePngcheck = HavePngcheck();
    tooltest::TempDir dir;
    int rejected = 0;
    for (const DamageCase& c : DamageCases()) {
        // One path serves every case: each file is written over the last and judged before the
        // next is made.
        const std::string path = dir.path("case.png");
        tooltest::WriteBytes(path, c.make());
        if (c.findings.empty()) {
            EXPECT_TRUE(tooltest::ReadPngWithLibpng(path).ok) << c.name << ": libpng cannot read it";
        }
        // Only one direction is tested. A fixture that has findings but that pngcheck accepts is
        // no failure, since pngcheck looks at less.
        if (havePngcheck && PngcheckRejects(path)) {
            ++rejected;
            EXPECT_FALSE(c.findings.empty()) << c.name << ": pngcheck rejects it";
        }
    }
    // Without this, a pngcheck that rejected nothing would let the comparison pass without having
    // compared anything.
    EXPECT_TRUE(!havePngcheck || rejected > 0);
}

// ---- The chunk list -------------------------------------------------------------
TEST(PngScanChunks, ListsTypeOffsetLengthAndCrc)
{
    Bytes b = Assemble(PaletteChunks());
    b = Flip(b, 33 + 8);  // first PLTE byte; CRC left as it was
    const ScanReport r = Scan(b);
    ASSERT_EQ(r.chunks.size(), 4u);
    const char* types[] = {"IHDR", "PLTE", "IDAT", "IEND"};
    // The first three offsets are fixed by the sizes of IHDR and PLTE; IEND's depends on the
    // compressed length, read from IDAT's length field at 51.
    const uint64_t offsets[] = {8, 33, 51, 51 + 12 + GetBe32(b, 51)};
    const uint32_t lengths[] = {13, 6, GetBe32(b, 51), 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(r.chunks[i].type, types[i]);
        EXPECT_EQ(r.chunks[i].offset, offsets[i]);
        EXPECT_EQ(r.chunks[i].length, lengths[i]);
        // Only PLTE, at index 1, had a byte flipped. The chunks after it must still be listed with
        // good CRCs, so one bad CRC must not stop the walk.
        EXPECT_EQ(r.chunks[i].crcOk, i != 1) << types[i];
    }
    EXPECT_EQ(r.chunkCount, 4u);
    EXPECT_FALSE(r.ihdrDamaged);
    // 8 + 8 + 2 is the third byte of the width. IHDR's CRC no longer matches, which must set the
    // flag that the damaged PLTE left alone.
    EXPECT_TRUE(Scan(Flip(b, 8 + 8 + 2)).ihdrDamaged);
    EXPECT_FALSE(r.header.moreChunkTypes);
    EXPECT_TRUE(r.imageDataChecked);
    // Two rows of a filter byte and 4 indices each.
    EXPECT_EQ(r.inflatedBytes, 10u);

    // A chunk cut short is listed with its stored length, and its CRC is
    // not called good; its data is not inflated.
    const ScanReport cut = Scan(b.substr(0, 51 + 8 + 3));
    ASSERT_EQ(cut.chunks.size(), 3u);
    EXPECT_EQ(cut.chunkCount, 3u);
    EXPECT_STREQ(cut.chunks[2].type, "IDAT");
    EXPECT_EQ(cut.chunks[2].offset, 51u);
    EXPECT_EQ(cut.chunks[2].length, GetBe32(b, 51));
    EXPECT_FALSE(cut.chunks[2].crcOk);
    EXPECT_FALSE(cut.imageDataChecked);
    EXPECT_EQ(cut.inflatedBytes, 0u);
}

// A file of many chunks, each with a CRC error: every chunk is counted,
// the first 1,000 listed and the first 256 types noted (what is kept must
// not grow with the file), and the CRC findings stop at 64 with the rest
// counted.
TEST(PngScanChunks, ManyBadChunksAreCountedAndWhatIsKeptIsBounded)
{
    const std::vector<RawChunk> grey = GreyChunks();
    std::vector<RawChunk> c = {grey[0]};
    const uint32_t extra = 20000;
    // The counter is written in base 26, lowest digit first, so all types differ: 27 gives "bbAa".
    // Three letters would make only 17,576 types, so the fourth is needed for 20,000. Different
    // types are what makes the list of types overflow.
    for (uint32_t i = 0; i < extra; ++i) {
        // Private, ancillary, reserved bit clear: [a-z][a-z][A-Z][a-z].
        const std::string type = {char('a' + i % 26), char('a' + i / 26 % 26), char('A' + i / 676 % 26),
                                  char('a' + i / 17576 % 26)};
        c.push_back({type, ""});
    }
    c.push_back(grey[1]);
    c.push_back(grey[2]);
    Bytes b = Assemble(c);
    // Each extra chunk is empty and takes 12 bytes, so chunk i starts at 33 + 12 * i and its last
    // CRC byte is 11 further on.
    for (uint32_t i = 0; i < extra; ++i)
        b[33 + 12 * i + 11] ^= 1;  // each extra chunk's last CRC byte
    const ScanReport r = Scan(b);
    EXPECT_EQ(r.chunkCount, extra + 3);
    ASSERT_EQ(r.chunks.size(), zubtool::pngscan::kMaxChunksListed);
    // IHDR is chunk 0, so chunk 999 is the extra chunk numbered 998.
    EXPECT_EQ(r.chunks[999].offset, 33 + 12 * 998);
    ASSERT_EQ(r.header.chunkTypes.size(), zubtool::pngscan::kMaxTypesListed);
    EXPECT_EQ(r.header.chunkTypes[1], std::string(r.chunks[1].type));
    EXPECT_TRUE(r.header.moreChunkTypes);
    EXPECT_EQ(zubtool::pngscan::DescribeHeader(r.header)[5].substr(0, 12), "chunks: IHDR");
    EXPECT_EQ(zubtool::pngscan::DescribeHeader(r.header)[5].substr(
                  zubtool::pngscan::DescribeHeader(r.header)[5].size() - 4), " ...");
    ASSERT_EQ(r.findings.size(), 64u);
    // The kept findings are the first 64 in file order, for extra chunks 0 to 63; the last of
    // these is `chunks[64]`, because IHDR comes before them.
    EXPECT_EQ(r.findings[63].message, "CRC error in chunk " + std::string(r.chunks[64].type) + " at offset " +
                                          std::to_string(33 + 12 * 63));
    EXPECT_EQ(r.findingsLeftOut, extra - 64);
    // The image data comes after all 20,000 bad chunks, so reaching the limits must not stop the
    // scan itself.
    EXPECT_TRUE(r.imageDataChecked);
}

// ---- PngSuite ----------------------------------------------------------------------
std::vector<std::string> PngSuiteFiles()
{
    // Lists the directory through the shell and keeps the names that end in ".png". If the listing
    // fails, the result is empty, so callers have to check for that.
    std::vector<std::string> names;
    const tooltest::RunResult ls = tooltest::RunShell("ls '" + tooltest::PngSuite("") + "'");
    size_t start = 0;
    for (size_t end; (end = ls.out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string name = ls.out.substr(start, end - start);
        // The size test comes first because `size() - 4` is unsigned and would wrap for a shorter
        // name.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            names.push_back(name);
    }
    return names;
}

// The PngSuite files that are meant to be broken start with 'x'; every other
// one must give no finding at all, and pngcheck must agree file by file.
TEST(PngScanSuite, MatchesPngcheckOnEveryFile)
{
    const bool havePngcheck = HavePngcheck();
    const std::vector<std::string> files = PngSuiteFiles();
    // An empty list would let the loop below pass without having looked at a file.
    ASSERT_FALSE(files.empty());
    for (const std::string& name : files) {
        const ScanReport r = Scan(tooltest::ReadBytes(tooltest::PngSuite(name)));
        const bool broken = name[0] == 'x';
        EXPECT_EQ(!r.findings.empty(), broken) << name << "\n" << Show(r);
        if (!broken) {
            // No findings is not enough: it must come from having inflated the image data, not
            // from having skipped it.
            EXPECT_TRUE(r.imageDataChecked) << name;
        }
        if (havePngcheck) {
            // Unlike with the generated fixtures, both directions are tested here: pngcheck must
            // reject a file exactly when the check has findings.
            EXPECT_EQ(PngcheckRejects(tooltest::PngSuite(name)), !r.findings.empty()) << name << "\n" << Show(r);
        }
    }
}

// The broken PngSuite files, each with the finding that names its fault.
TEST(PngScanSuite, BrokenFilesNameTheirFault)
{
    using K = FindingKind;
    // Severity and offset are left out of the comparison, and a file may have findings beyond the
    // one named; BrokenFilesNameTheirFault only requires that this one is among them.
    struct Case {
        const char* file;
        K kind;
        std::string message;
    };
    const Case cases[] = {
        {"xcsn0g01.png", K::CrcMismatch, "CRC error in chunk IDAT at offset 49"},
        {"xhdn0g08.png", K::CrcMismatch, "CRC error in chunk IHDR at offset 8"},
        {"xc1n0g08.png", K::BadHeader, "invalid colour type 1 in chunk IHDR at offset 8"},
        {"xc9n2c08.png", K::BadHeader, "invalid colour type 9 in chunk IHDR at offset 8"},
        {"xd0n2c08.png", K::BadHeader, "invalid bit depth 0 for colour type 2 in chunk IHDR at offset 8"},
        {"xd3n2c08.png", K::BadHeader, "invalid bit depth 3 for colour type 2 in chunk IHDR at offset 8"},
        {"xd9n2c08.png", K::BadHeader, "invalid bit depth 99 for colour type 2 in chunk IHDR at offset 8"},
        {"xdtn0g01.png", K::MissingChunk, "no IDAT chunk"},
        {"xs1n0g01.png", K::NotPng, "not a PNG file (no PNG signature)"},
        {"xs2n0g01.png", K::NotPng, "not a PNG file (no PNG signature)"},
        {"xs4n0g01.png", K::NotPng, "not a PNG file (no PNG signature)"},
        {"xs7n0g01.png", K::NotPng, "not a PNG file (no PNG signature)"},
        {"xcrn0g04.png", K::NotPng, "not a PNG file (no PNG signature)"},
        {"xlfn0g04.png", K::NotPng, "not a PNG file (no PNG signature)"},
    };
    for (const Case& c : cases) {
        const ScanReport r = Scan(tooltest::ReadBytes(tooltest::PngSuite(c.file)));
        bool found = false;
        for (const auto& f : r.findings)
            found = found || (f.kind == c.kind && f.message == c.message);
        EXPECT_TRUE(found) << c.file << " lacks \"" << c.message << "\"\n" << Show(r);
    }
}

Bytes Suite(const char* file) { return tooltest::ReadBytes(tooltest::PngSuite(file)); }

// ---- Random damage ----------------------------------------------------------------
// Chunk offsets of a well-formed file.
std::vector<size_t> ChunkOffsets(const Bytes& file)
{
    // Steps from chunk to chunk by the stored lengths, without checking them, so it holds only for
    // files whose lengths are right. The 12 bytes asked for in the condition ensure that a length
    // field can be read.
    std::vector<size_t> offsets;
    for (size_t pos = 8; pos + 12 <= file.size(); pos += 12 + GetBe32(file, pos))
        offsets.push_back(pos);
    return offsets;
}

// One bit flipped anywhere after the signature; unless it hit a length
// field, the chunk's CRC is made to match again, so that the damage is left
// to the deeper checks.  Two independent judges: whatever pngcheck rejects
// the check reports, and a file the check passes libpng reads to its end.
TEST(PngScanSweep, OneBitFlipsAgreeWithPngcheckAndLibpng)
{
    if (!HavePngcheck())
        GTEST_SKIP() << "pngcheck not installed";
    tooltest::TempDir dir;
    // The start value is a constant, so that a failure can be reproduced by running the test
    // again.
    tooltest::Lcg lcg(20261225);
    const char* files[] = {"basn0g08.png", "basn3p04.png", "basn6a08.png", "basi0g08.png", "tbbn3p08.png"};
    int passed = 0, reported = 0;
    for (const char* name : files) {
        const Bytes original = Suite(name);
        const std::vector<size_t> chunks = ChunkOffsets(original);
        for (int round = 0; round < 60; ++round) {
            // Gives a position from 8 to the last byte, so the signature is never hit.
            const size_t at = 8 + lcg.next() % (original.size() - 8);
            // Finds the chunk that holds `at`. The offsets rise, so the last one not above `at`
            // wins; the first is 8, which is never above it.
            size_t chunk = chunks.front();
            for (size_t c : chunks)
                if (c <= at)
                    chunk = c;
            // The check leaves ancillary chunks' contents (sBIT, gAMA, ...) to
            // their readers; their length, type and CRC are still fair game.
            const bool ancillary = (uint8_t(original[chunk + 4]) & 0x20) != 0;
            // Leaves out the data bytes only. The round is taken back before drawing again, so
            // each file still gets 60 flips that count.
            if (ancillary && at >= chunk + 8 && at < chunk + 8 + GetBe32(original, chunk)) {
                --round;
                continue;
            }
            Bytes b = Flip(original, at, uint8_t(1u << (lcg.next() % 8)));
            // From the fourth byte of the chunk on, the length field is whole, as FixCrc needs. A
            // flip inside the CRC field itself is undone by this, which gives back the original
            // file, and that must pass.
            if (at >= chunk + 4)
                b = FixCrc(b, chunk);
            const std::string what = std::string(name) + " bit flipped at " + std::to_string(at);
            const std::string path = dir.path("flip.png");
            // The two outside programs read the file from disk, while Scan gets the same bytes
            // from memory.
            tooltest::WriteBytes(path, b);
            const ScanReport r = Scan(b);
            if (PngcheckRejects(path)) {
                EXPECT_FALSE(r.findings.empty()) << what << ": pngcheck rejects it";
            }
            if (r.findings.empty()) {
                ++passed;
                EXPECT_TRUE(tooltest::ReadPngWithLibpng(path).ok) << what << ": libpng cannot read it";
            } else {
                ++reported;
            }
        }
    }
    // Both roads were taken (flips in ancillary data pass, most others not).
    EXPECT_GT(passed, 0);
    EXPECT_GT(reported, 0);
}

// ---- The header and the driver's verdict ------------------------------------------
struct HeaderCase {
    const char* name;
    std::function<Bytes()> make;
    std::vector<std::string> lines;
};

// A file with a header gives seven lines, always in the same order, and one without gives two. The
// driver line shows only the first reason for refusal, as in the case with both 16 bits and
// interlace.
const std::vector<HeaderCase>& HeaderCases()
{
    static const std::vector<HeaderCase> cases = {
        {"basn0g08", [] { return Suite("basn0g08.png"); },
         {"size: 32 x 32 pixels", "colour type: greyscale (0)", "bit depth: 8", "interlace: none",
          "transparency: none", "chunks: IHDR gAMA IDAT IEND", "driver: reads it"}},
        {"basn3p04", [] { return Suite("basn3p04.png"); },
         {"size: 32 x 32 pixels", "colour type: palette (3)", "bit depth: 4", "interlace: none",
          "transparency: none", "chunks: IHDR gAMA sBIT PLTE IDAT IEND", "driver: reads it"}},
        {"tbbn3p08 (tRNS)", [] { return Suite("tbbn3p08.png"); },
         {"size: 32 x 32 pixels", "colour type: palette (3)", "bit depth: 8", "interlace: none",
          "transparency: tRNS", "chunks: IHDR gAMA PLTE tRNS bKGD IDAT IEND", "driver: reads it"}},
        {"basn6a08 (alpha)", [] { return Suite("basn6a08.png"); },
         {"size: 32 x 32 pixels", "colour type: RGB with alpha (6)", "bit depth: 8", "interlace: none",
          "transparency: alpha channel", "chunks: IHDR gAMA IDAT IEND", "driver: reads it"}},
        {"basi0g08 (interlaced)", [] { return Suite("basi0g08.png"); },
         {"size: 32 x 32 pixels", "colour type: greyscale (0)", "bit depth: 8", "interlace: Adam7",
          "transparency: none", "chunks: IHDR gAMA IDAT IEND",
          "driver: refuses it: interlaced (Adam7) PNGs are not supported"}},
        {"basn0g16", [] { return Suite("basn0g16.png"); },
         {"size: 32 x 32 pixels", "colour type: greyscale (0)", "bit depth: 16", "interlace: none",
          "transparency: none", "chunks: IHDR gAMA IDAT IEND",
          "driver: refuses it: 16-bit samples are not supported (found 16; 1, 4 and 8 are)"}},
        {"basn0g02", [] { return Suite("basn0g02.png"); },
         {"size: 32 x 32 pixels", "colour type: greyscale (0)", "bit depth: 2", "interlace: none",
          "transparency: none", "chunks: IHDR gAMA IDAT IEND",
          "driver: refuses it: 2-bit samples are not supported (found 2; 1, 4 and 8 are)"}},
        {"basi4a16 (16 bits before interlace)", [] { return Suite("basi4a16.png"); },
         {"size: 32 x 32 pixels", "colour type: greyscale with alpha (4)", "bit depth: 16", "interlace: Adam7",
          "transparency: alpha channel", "chunks: IHDR gAMA IDAT IEND",
          "driver: refuses it: 16-bit samples are not supported (found 16; 1, 4 and 8 are)"}},
        {"4-bit RGB",
         [] {
             auto c = GreyChunks();
             // Only the header is replaced here and in the similar cases below; the image data no
             // longer fits it, but the description does not depend on that.
             c[0].data = Ihdr(8, 3, 4, 2);
             return Assemble(c);
         },
         {"size: 8 x 3 pixels", "colour type: RGB (2)", "bit depth: 4", "interlace: none", "transparency: none",
          "chunks: IHDR IDAT IEND", "driver: refuses it: 4-bit RGB is not allowed (RGB takes 8 or 16 bits)"}},
        {"xc1n0g08 (colour type 1)", [] { return Suite("xc1n0g08.png"); },
         {"size: 32 x 32 pixels", "colour type: unknown (1)", "bit depth: 8", "interlace: none",
          "transparency: none", "chunks: IHDR gAMA IDAT IEND",
          "driver: refuses it: colour type 1 is not a PNG colour type"}},
        {"xdtn0g01 (no IDAT)", [] { return Suite("xdtn0g01.png"); },
         {"size: 32 x 32 pixels", "colour type: greyscale (0)", "bit depth: 1", "interlace: none",
          "transparency: none", "chunks: IHDR gAMA IEND", "driver: refuses it: file ends before the first IDAT"}},
        {"height 0",
         [] {
             auto c = GreyChunks();
             c[0].data = Ihdr(8, 0, 8, 0);
             return Assemble(c);
         },
         {"size: 8 x 0 pixels", "colour type: greyscale (0)", "bit depth: 8", "interlace: none",
          "transparency: none", "chunks: IHDR IDAT IEND", "driver: refuses it: height 0: the image has no rows"}},
        {"rows over 2 GB",
         [] {
             auto c = GreyChunks();
             // 2,147,483,647 pixels of 4 bytes make 8,589,934,588 bytes, the number in the
             // expected line. It does not fit in 32 bits, so the row size has to be worked out in
             // a wider type.
             c[0].data = Ihdr(0x7FFFFFFF, 1, 8, 6);
             return Assemble(c);
         },
         {"size: 2147483647 x 1 pixels", "colour type: RGB with alpha (6)", "bit depth: 8", "interlace: none",
          "transparency: alpha channel", "chunks: IHDR IDAT IEND",
          "driver: refuses it: rows of 8589934588 bytes: not enough memory"}},
        {"empty", [] { return Bytes(); }, {"header: none", "driver: refuses it: empty file"}},
        {"not a PNG", [] { return Bytes("BM not a png at all"); },
         {"header: none", "driver: refuses it: not a PNG file (no PNG signature)"}},
    };
    return cases;
}

TEST(PngScanHeader, DescribesEveryFileReadOrRefused)
{
    for (const HeaderCase& c : HeaderCases()) {
        const ScanReport r = Scan(c.make());
        // Whole lists are compared, so a missing, extra or misplaced line fails as well as a wrong
        // one.
        EXPECT_EQ(zubtool::pngscan::DescribeHeader(r.header), c.lines) << c.name;
    }
}

// The verdict replays the driver's acceptance rules; the driver itself, as
// the command opens each file, is the judge: every PngSuite file and every
// fixture above.
TEST(PngScanHeader, VerdictMatchesTheDriver)
{
    tooltest::TempDir dir;
    std::vector<std::pair<std::string, std::string>> files;  // name, path
    for (const std::string& name : PngSuiteFiles())
        files.emplace_back(name, tooltest::PngSuite(name));
    int n = 0;
    // Each fixture gets its own numbered file, because all of them are written first and opened
    // only in the loop further down; a shared path would leave just the last one.
    auto addFixture = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = dir.path("fixture" + std::to_string(n++) + ".png");
        tooltest::WriteBytes(path, bytes);
        files.emplace_back(name, path);
    };
    for (const HeaderCase& c : HeaderCases())
        addFixture(c.name, c.make());
    for (const DamageCase& c : DamageCases())
        addFixture(c.name, c.make());
    int read = 0, refused = 0;
    for (const auto& [name, path] : files) {
        const ScanReport r = Scan(tooltest::ReadBytes(path));
        // The scanner judges the driver as it reads by itself.
        const tooltest::RunResult info = tooltest::RunTool({"info", "--only-native", path});
        // Status 0 from the command means that the driver opened the file. On a mismatch both
        // reasons are printed, the scanner's and the command's.
        EXPECT_EQ(info.status == 0, r.header.driverReads) << name << ": " << r.header.refusal << "\n" << info.err;
        (r.header.driverReads ? read : refused) += 1;
    }
    // Both outcomes must occur; otherwise a verdict that never changed could agree with a command
    // that always failed or always worked.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

// ---- Row filters ----------------------------------------------------------------
// The rows per filter type, counted again with zlib over the IDAT data of a
// non-interlaced file: the count info --filters prints.
TEST(PngScanFilters, CountsRowsByFilterType)
{
    for (const char* file : {"f00n0g08.png", "f01n2c08.png", "f02n0g08.png", "f03n2c08.png", "f04n0g08.png",
                             "f99n0g04.png", "basn3p04.png", "basn0g01.png", "basn2c08.png"}) {
        SCOPED_TRACE(file);
        const Bytes b = Suite(file);
        std::string idat;
        // One zlib stream may be spread over several IDAT chunks, so their data is joined in file
        // order before it is inflated.
        for (size_t pos = 8; pos + 12 <= b.size(); pos += 12 + GetBe32(b, pos))
            if (b.compare(pos + 4, 4, "IDAT") == 0)
                idat += b.substr(pos + 8, GetBe32(b, pos));
        // IHDR's data starts at 16: width at 16, height at 20, depth at 24 and colour type at 25.
        const uint32_t width = GetBe32(b, 16), height = GetBe32(b, 20);
        const int depth = uint8_t(b[24]), type = uint8_t(b[25]);
        const int channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
        // Rounds up to whole bytes, since small samples share a byte: 32 pixels of 4 bits take
        // (128 + 7) / 8 = 16 bytes. Each row has one filter byte more.
        const size_t rowBytes = (size_t(width) * depth * channels + 7) / 8;
        std::string raw(size_t(height) * (rowBytes + 1), '\0');
        uLongf rawSize = raw.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&raw[0]), &rawSize,
                             reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
                  Z_OK);
        // More data than expected already fails in `uncompress`, for which the buffer would be too
        // small; this catches less data than expected.
        ASSERT_EQ(rawSize, raw.size());
        uint64_t want[5] = {0, 0, 0, 0, 0};
        // Takes the first byte of each row as an index, so the files in the list must use only
        // filter types 0 to 4.
        for (uint32_t y = 0; y < height; ++y)
            ++want[uint8_t(raw[y * (rowBytes + 1)])];
        const ScanReport r = Scan(b);
        ASSERT_TRUE(r.imageDataChecked);
        EXPECT_EQ(std::vector<uint64_t>(r.rowFilters, r.rowFilters + 5), std::vector<uint64_t>(want, want + 5));
    }
    // Interlaced: the rows of all seven passes of a 32 x 32 image.
    const ScanReport r = Scan(Suite("basi0g08.png"));
    uint64_t rows = 0;
    for (uint64_t n : r.rowFilters)
        rows += n;
    // The rows of passes 1 to 7 in turn, 60 altogether. Pass 3, for example, starts at row 4 and
    // takes every eighth: rows 4, 12, 20 and 28.
    EXPECT_EQ(rows, 4u + 4 + 4 + 8 + 8 + 16 + 16);
}

}  // namespace
