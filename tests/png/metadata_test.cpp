// Ancillary chunks through tags: read on request, written from the same
// tags, checked against libpng's own reading of the files.
#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include "libpng_metadata.h"
#include "png_support.h"
#include "writer_support.h"

namespace pngtest {
namespace {

using pngmeta::ExpectSameMetadata;
using pngmeta::LibpngMeta;
using pngmeta::LibpngMetadata;
using pngmeta::TextRec;

// Copies the characters only. No terminator is added, so the builders below put in kNul wherever a
// format wants a zero byte.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// One zero byte. It serves both as the end of a string and, in the chunk builders, as a
// compression method number of 0.
const Bytes kNul = {0};

// The value gets no terminator because the chunk length ends it: "Title" and "A scan" give 5 + 1 +
// 6 = 12 bytes.
Bytes TextData(const std::string& key, const std::string& value) { return Cat({Str(key), kNul, Str(value)}); }
// The first zero ends the keyword, the second is the compression method (0 is deflate). raw goes
// in as it stands, so the caller must pass Latin-1 bytes.
Bytes ZtxtData(const std::string& key, const Bytes& raw) { return Cat({Str(key), kNul, kNul, Zlib(raw)}); }
// The two bytes after the keyword are the compression flag and method. Only the value is
// compressed; language and translated keyword stay plain even when the flag is 1.
Bytes ItxtData(const std::string& key, bool compressed, const std::string& lang, const std::string& trans,
               const std::string& value)
{
    return Cat({Str(key), kNul, Bytes{uint8_t(compressed), 0}, Str(lang), kNul, Str(trans), kNul,
                compressed ? Zlib(Str(value)) : Str(value)});
}

// A monitor RGB profile's header (no tags) and filler, size bytes in all.
Bytes Profile(size_t size, uint8_t fill = 0x11)
{
    // size must be at least 132, since the header is written without a check. fill sets the bytes
    // after it, which lets a test give a profile a recognisable body.
    Bytes p(size, fill);
    // 132 is the 128-byte ICC header plus a four-byte tag count, which stays zero.
    std::fill(p.begin(), p.begin() + 132, 0);
    // The header's first field repeats the total size, big-endian: 300 is 0x012C, so the bytes are
    // 0, 0, 1, 0x2C. Tests make a bad profile by changing p[3] afterwards.
    p[0] = uint8_t(size >> 24), p[1] = uint8_t(size >> 16), p[2] = uint8_t(size >> 8), p[3] = uint8_t(size);
    p[8] = 0x02, p[9] = 0x10;
    // Three four-byte fields in one copy: the class at 12, the colour space "RGB " at 16 and the
    // connection space at 20. A grey profile is made from this one by overwriting offset 16.
    std::memcpy(&p[12], "mntrRGB XYZ ", 12);
    std::memcpy(&p[36], "acsp", 4);
    // The D50 white point as 16.16 fixed-point numbers: 0xF6D6 / 65536 = 0.9642, then 1.0, then
    // 0xD32D / 65536 = 0.8249.
    const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::memcpy(&p[68], d50, 12);
    return p;
}
// Laid out like ZtxtData: name, terminator, method 0, then the profile as a zlib stream.
Bytes IccpData(const std::string& name, const Bytes& profile) { return Cat({Str(name), kNul, kNul, Zlib(profile)}); }
Bytes Be32s(std::initializer_list<uint32_t> vs)
{
    Bytes b;
    for (uint32_t v : vs)
        PutBe32(b, v);
    return b;
}

// A 1-bit palette image (red, blue) with the chunks that speak of palette entries.
Bytes RichPalettePng()
{
    // Eight pixels of one bit make one byte a row. hIST holds two 16-bit counts, one for each PLTE
    // entry, while tRNS is shorter than the palette and gives only entry 0 an alpha.
    return SimplePng(8, 1, 3, {{0x5A}, {0xA5}},
                     {Chunk("sBIT", {5, 5, 5}), Chunk("sRGB", {2}), Chunk("PLTE", {255, 0, 0, 0, 0, 255}),
                      Chunk("bKGD", {1}), Chunk("hIST", {0, 5, 0, 6}), Chunk("tRNS", {128}),
                      Chunk("tEXt", TextData("Copyright", "Nobody"))});
}

// A 3x2 RGB image with every other kind of ancillary chunk.
Bytes RichPng()
{
    // Three pixels of three 8-bit samples are 9 bytes a row.
    const std::vector<Bytes> rows = {Bytes(9, 0x40), Bytes(9, 0x80)};
    // There is no sRGB chunk beside iCCP; RichPalettePng covers that one. gAMA and cHRM are scaled
    // by 100000, so 45455 is 0.45455 or about 1/2.2. The sPLT entry is four 8-bit samples and a
    // 16-bit frequency. 0x07E3 is the year 2019, and second 60 is the leap second PNG permits. The
    // last letter of a type says whether an unknown chunk may be copied by an editor: vpAg may,
    // abCD may not.
    return SimplePng(3, 8, 2, rows,
                     {Chunk("iCCP", IccpData("Scanner RGB", Profile(300))),
                      Chunk("gAMA", Be32s({45455})),
                      Chunk("cHRM", Be32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000})),
                      Chunk("sBIT", {5, 6, 5}),
                      Chunk("vpAg", Cat({Be32s({3, 2}), Bytes{0}})),
                      Chunk("bKGD", {0, 1, 0, 2, 0, 3}),
                      Chunk("sPLT", Cat({Str("six"), kNul, Bytes{8, 10, 20, 30, 40, 0, 1}})),
                      Chunk("tEXt", TextData("Title", "A scan")),
                      Chunk("zTXt", ZtxtData("Author", Str("J\xe9r\xf4me"))),
                      Chunk("iTXt", ItxtData("Comment", true, "ja", "\xe6\xb3\xa8", "\xe6\x97\xa5\xe6\x9c\xac")),
                      Chunk("iTXt", ItxtData("Software", false, "", "", "zubpng")),
                      Chunk("tEXt", TextData("Empty", "")),
                      Chunk("tIME", {0x07, 0xE3, 12, 31, 23, 59, 60}),
                      Chunk("abCD", {1, 2, 3})});
}

// Opens the page of file, with or without the request; the page and its tag set.
struct ReadDoc {
    // Held by pointer because the document may only be made in the constructor's body, after the
    // memory files have been reset and filled.
    std::unique_ptr<TestDoc> td;
    PngPage* page = nullptr;
    // The result of the page open. A constructor cannot use ASSERT, so the tests check this before
    // they touch page or Tags().
    int32_t open = 0;
    // A negative request leaves the request tag out altogether, while 0 adds it with the value 0.
    // The two are different inputs that should behave alike.
    ReadDoc(const Bytes& file, int32_t request)
    {
        // This clears the files of whatever ran before, so two ReadDocs should not be alive at
        // once. Bytes needed later must be copied out first.
        MemIo::Reset();
        PutFile(file);
        td = std::make_unique<TestDoc>();
        if (request >= 0) {
            // The request sits on the document's tags and is set before Open, so it is in place
            // when the page is read.
            TagsAdd(td->tags, TagNew(ZUB_TAG_READ_METADATA, DUV_LONG, 0));
            TagPutValue(TagsFind(td->tags, ZUB_TAG_READ_METADATA), request);
        }
        EXPECT_EQ(0, td->Open());
        open = ZubPngPageOpen(td->doc, &page, 0, ZUB_PAGE_READ);
    }
    // The body runs before td is destroyed, so the page is closed while its document still exists.
    ~ReadDoc()
    {
        if (page)
            ZubPngPageClose(page);
    }
    TagSet Tags() const { return ZubPngPageTags(page); }
};

Bytes TagBytes(TagSet set, uint32_t number)
{
    Tag t = TagsFind(set, number);
    const int32_t n = TagValueCount(t);
    // The count is checked before the cast, as a negative one turned into size_t would ask for an
    // enormous buffer.
    Bytes b(n > 0 ? size_t(n) : 0);
    if (n > 0) {
        EXPECT_EQ(0, TagGetValues(t, 0, DUV_ASCII, n, b.data()));
    }
    return b;
}
// The terminator is counted among the tag's values, so it is checked and then cut off: "A scan" is
// stored as 7 bytes. An empty tag fails the expectation and yields an empty string.
std::string TagText(TagSet set, uint32_t number)
{
    Bytes b = TagBytes(set, number);
    EXPECT_TRUE(!b.empty() && b.back() == 0) << "tag " << number << " not a terminated text";
    return b.empty() ? std::string() : std::string(b.begin(), b.end() - 1);
}

// Takes the text tag apart into its records, which follow one another without a count: one form
// byte, then keyword, language, translated keyword and text, each ended by a zero. It expects
// whole records, so the cut one in TextCases is not passed here.
std::vector<TextRec> Records(const Bytes& b)
{
    std::vector<TextRec> out;
    size_t i = 0;
    // Reads one string from i and leaves i just past its zero, which is where the next field
    // starts.
    auto part = [&](std::string* s) {
        const size_t z = std::find(b.begin() + i, b.end(), 0) - b.begin();
        EXPECT_LT(z, b.size());
        *s = std::string(b.begin() + i, b.begin() + z);
        i = z + 1;
    };
    while (i < b.size()) {
        TextRec r;
        r.form = b[i++];
        // The comma operator keeps these calls in order, as each one starts where the last
        // stopped.
        part(&r.key), part(&r.lang), part(&r.trans), part(&r.text);
        out.push_back(r);
    }
    return out;
}
// The inverse of Records. The parameters put text before language for short calls, but the bytes
// have it last. Record(0, "Title", "plain") is 1 + 6 + 1 + 1 + 6 = 15 bytes.
Bytes Record(int form, const std::string& key, const std::string& text, const std::string& lang = "",
             const std::string& trans = "")
{
    return Cat({Bytes{uint8_t(form)}, Str(key), kNul, Str(lang), kNul, Str(trans), kNul, Str(text), kNul});
}

// Numbers in the set's own order, so comparing two results also compares the order of the tags.
std::vector<uint32_t> TagNumbers(TagSet set)
{
    std::vector<uint32_t> v;
    for (int32_t i = 0; i < TagsCount(set); ++i)
        v.push_back(TagNumber(TagsItem(set, i)));
    return v;
}

// Reads file with the request and writes its rows and every tag of the read
// page into a new file through the driver.  The written bytes, or empty.
Bytes CopyThroughDriver(const Bytes& file, int32_t* writeResult = nullptr)
{
    // One reset serves both documents: in.png and out.png lie side by side in the memory files.
    MemIo::Reset();
    PutFile(file, "in.png");
    TestDoc in("in.png");
    TagsAdd(in.tags, TagNew(ZUB_TAG_READ_METADATA, DUV_LONG, 0));
    TagPutValue(TagsFind(in.tags, ZUB_TAG_READ_METADATA), 1);
    EXPECT_EQ(0, in.Open());
    PngPage* rp = nullptr;
    EXPECT_EQ(0, ZubPngPageOpen(in.doc, &rp, 0, ZUB_PAGE_READ));
    if (!rp)
        return {};
    // The rows are taken while the read page is open; it is closed before the write below.
    const Bytes rows = ReadAll(rp).bytes;

    TestDoc out("out.png", 0x30000, ZUB_FORMAT_PNG);
    EXPECT_EQ(0, out.Open());
    PngPage* wp = nullptr;
    EXPECT_EQ(0, ZubPngPageOpen(out.doc, &wp, 0, ZUB_PAGE_WRITE));
    TagSet from = ZubPngPageTags(rp), to = ZubPngPageTags(wp);
    for (int32_t i = 0; i < TagsCount(from); ++i) {
        Tag t = TagsItem(from, i);
        const int32_t n = TagValueCount(t);
        // A tag the write page already has is filled in place, and only a missing one is added, so
        // no number is added twice.
        Tag dst = TagsFind(to, TagNumber(t));
        if (!dst) {
            dst = TagNew(TagNumber(t), TagType(t), 0);
            EXPECT_EQ(0, TagsAdd(to, dst));
        }
        // Eight bytes hold the widest value copied, a rational of two 32-bit numbers. The extra
        // byte keeps the buffer from being empty when a tag has no values.
        std::vector<uint8_t> buf(size_t(n) * 8 + 1);
        EXPECT_EQ(0, TagGetValues(t, 0, TagType(t), n, buf.data()));
        EXPECT_EQ(0, TagPutValues(dst, 0, TagType(t), n, buf.data()));
    }
    // The writer takes 2^depth palette entries, as the command pads them.
    if (TagValueOr(from, ZUB_TAG_PHOTOMETRIC, 0) == 3) {
        // The map is stored as all reds, then all greens, then all blues, so its length is three
        // times the entry count. This runs after the loop above in order to replace the map it
        // copied.
        const std::vector<uint16_t> map = ShortValues(from, ZUB_TAG_COLOR_MAP);
        const size_t n = map.size() / 3, entries = size_t(1) << TagValueOr(from, ZUB_TAG_BITS_PER_SAMPLE, 0);
        std::vector<uint16_t> padded(3 * entries, 0);
        // Padding moves the planes, so they are copied one by one. With 3 entries at 2 bits, the
        // first green goes from index 3 to index 4, and the fourth entry of each plane stays 0.
        for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < std::min(n, entries); ++i)
                padded[c * entries + i] = map[c * n + i];
        EXPECT_EQ(0, TagPutValues(TagsFind(to, ZUB_TAG_COLOR_MAP), 0, DUV_SHORT, int32_t(padded.size()),
                                  padded.data()));
    }
    // Closing the read page first shows that the write needs nothing from it. from must not be
    // used after this.
    ZubPngPageClose(rp);
    const int32_t w = ZubPngPageWrite(wp, rows.data(), int32_t(rows.size()));
    // On failure the caller gets the document's error code, which says more than the negative
    // return.
    if (writeResult)
        *writeResult = w < 0 ? out.Error() : w;
    EXPECT_EQ(0, ZubPngPageClose(wp));
    return w < 0 ? Bytes{} : FileBytes("out.png");
}

TEST(MetadataRead, WithoutTheRequestTheTagsAreTodays)
{
    // Both files have the same size, depth and rows, so a difference in the tags can only come
    // from the ancillary chunks.
    const Bytes rich = RichPng();
    const Bytes plain = SimplePng(3, 8, 2, {Bytes(9, 0x40), Bytes(9, 0x80)});
    // Filled in a scope of its own, so that the plain file's page is closed before the next
    // ReadDoc resets the memory files.
    std::vector<uint32_t> expected;
    {
        ReadDoc d(plain, -1);
        ASSERT_EQ(0, d.open);
        expected = TagNumbers(d.Tags());
    }
    for (int32_t request : {-1, 0}) {
        ReadDoc d(rich, request);
        ASSERT_EQ(0, d.open);
        EXPECT_EQ(expected, TagNumbers(d.Tags())) << "request " << request;
    }
}

TEST(MetadataRead, EveryKindBecomesItsTag)
{
    ReadDoc d(RichPng(), 1);
    ASSERT_EQ(0, d.open);
    TagSet t = d.Tags();
    // Records come in file order and in UTF-8 whatever the chunk held: the Latin-1 byte E9 in zTXt
    // becomes C3 A9. The compressed and plain forms stay apart, so a copy can restore them.
    const std::vector<TextRec> want = {
        {ZUB_TEXT_PLAIN, "Title", "", "", "A scan"},
        {ZUB_TEXT_COMPRESSED, "Author", "", "", "J\xc3\xa9r\xc3\xb4me"},
        {ZUB_TEXT_INTL_COMPRESSED, "Comment", "ja", "\xe6\xb3\xa8", "\xe6\x97\xa5\xe6\x9c\xac"},
        {ZUB_TEXT_INTL, "Software", "", "", "zubpng"},
        {ZUB_TEXT_PLAIN, "Empty", "", "", ""},
    };
    EXPECT_EQ(want, Records(TagBytes(t, ZUB_TAG_TEXT)));
    EXPECT_EQ("A scan", TagText(t, ZUB_TAG_IMAGE_DESCRIPTION));
    EXPECT_EQ("J\xc3\xa9r\xc3\xb4me", TagText(t, ZUB_TAG_ARTIST));
    EXPECT_EQ("zubpng", TagText(t, ZUB_TAG_SOFTWARE));
    EXPECT_EQ(nullptr, TagsFind(t, ZUB_TAG_COPYRIGHT));
    EXPECT_EQ("2019:12:31 23:59:60", TagText(t, ZUB_TAG_DATE_TIME));
    EXPECT_EQ((std::vector<uint16_t>{2019, 12, 31, 23, 59, 60}), ShortValues(t, ZUB_TAG_PNG_TIME));
    EXPECT_EQ(Profile(300), TagBytes(t, ZUB_TAG_ICC_PROFILE));
    EXPECT_EQ("Scanner RGB", TagText(t, ZUB_TAG_ICC_NAME));
    EXPECT_EQ(45455, TagValueOr(t, ZUB_TAG_GAMMA, -1));
    EXPECT_EQ(nullptr, TagsFind(t, ZUB_TAG_SRGB_INTENT));
    // A rational fills two numbers, numerator then denominator, so the six primaries need 12.
    // pr[0] is the numerator of red x and pr[10] that of blue y.
    uint32_t wp[4] = {}, pr[12] = {};
    EXPECT_EQ(0, TagGetValues(TagsFind(t, ZUB_TAG_WHITE_POINT), 0, DUV_RATIONAL, 2, wp));
    EXPECT_EQ(0, TagGetValues(TagsFind(t, ZUB_TAG_PRIMARIES), 0, DUV_RATIONAL, 6, pr));
    EXPECT_EQ((std::vector<uint32_t>{31270, 100000, 32900, 100000}), std::vector<uint32_t>(wp, wp + 4));
    EXPECT_EQ(64000u, pr[0]);
    EXPECT_EQ(6000u, pr[10]);
    // Pass-through: where, type, length, data; the unsafe unknown abCD is not kept.
    const Bytes chunks = TagBytes(t, ZUB_TAG_PNG_CHUNKS);
    std::vector<std::string> seen;
    // An entry is 1 byte of position, 4 of type and 4 of length, then the data. The length is
    // therefore at i + 5 and the next entry at i + 9 + n.
    for (size_t i = 0; i + 9 <= chunks.size();) {
        const uint32_t n = GetBe32(&chunks[i + 5]);
        seen.push_back(std::to_string(chunks[i]) + std::string(chunks.begin() + i + 1, chunks.begin() + i + 5));
        i += 9 + n;
    }
    // Chunks that have a tag of their own, such as gAMA or the texts, are not repeated here. The
    // digit in front is the position byte.
    EXPECT_EQ((std::vector<std::string>{"0sBIT", "0vpAg", "0bKGD", "0sPLT"}), seen);
    // Leaving out abCD is normal behaviour and raises no warning.
    EXPECT_EQ(nullptr, TagsFind(t, ZUB_TAG_METADATA_WARNINGS));
}

TEST(MetadataRead, CreationTimeTextWinsOverTime)
{
    // tIME comes first in the file, so the text wins by rule and not by being read first. 0x07D0
    // is the year 2000. The numeric time tag still takes its values from the chunk.
    const Bytes f = SimplePng(1, 8, 0, {{7}}, {Chunk("tIME", {0x07, 0xD0, 1, 2, 3, 4, 5}),
                                               Chunk("tEXt", TextData("Creation Time", "Sat, 1 Jan 2000"))});
    ReadDoc d(f, 1);
    ASSERT_EQ(0, d.open);
    EXPECT_EQ("Sat, 1 Jan 2000", TagText(d.Tags(), ZUB_TAG_DATE_TIME));
    EXPECT_EQ((std::vector<uint16_t>{2000, 1, 2, 3, 4, 5}), ShortValues(d.Tags(), ZUB_TAG_PNG_TIME));
}

// Broken chunks are left out with a warning; the page opens all the same.
TEST(MetadataRead, BrokenChunksAreLeftOutWithAWarning)
{
    struct Case {
        const char* name;
        Bytes chunk;
        const char* warning;
    };
    // The last argument makes Chunk store a checksum that does not match.
    Bytes badCrc = Chunk("tEXt", TextData("Title", "x"), true);
    // 78 9C is a valid zlib header, but the next byte announces a reserved block type, so decoding
    // fails right after the header.
    Bytes badStream = Chunk("zTXt", Cat({Str("Title"), kNul, kNul, Bytes{0x78, 0x9C, 0xFF, 0xFF}}));
    Bytes badAdler = ZtxtData("Title", Str("hello"));
    // A zlib stream ends with its Adler-32. Flipping a bit there leaves the text decodable and
    // only the checksum wrong, so this tests that the stream is followed to its end.
    badAdler.back() ^= 1;
    // Each row breaks one rule. An 80-byte keyword is one over PNG's limit of 79, and the 200 zero
    // bytes taken as a profile declare a length of 0.
    const Case cases[] = {
        {"keyword too long", Chunk("tEXt", TextData(std::string(80, 'k'), "x")), "tEXt: keyword"},
        {"keyword leading space", Chunk("tEXt", TextData(" Title", "x")), "tEXt: keyword"},
        {"keyword double space", Chunk("tEXt", TextData("A  B", "x")), "tEXt: keyword"},
        {"no keyword end", Chunk("tEXt", Str("Title")), "tEXt: keyword"},
        {"bad CRC", badCrc, "tEXt: CRC"},
        {"corrupt stream", badStream, "zTXt: compressed text does not decode"},
        {"wrong Adler-32", Chunk("zTXt", badAdler), "zTXt: compressed text does not decode"},
        {"iTXt not UTF-8", Chunk("iTXt", ItxtData("Title", false, "", "", "\xff")), "iTXt: text is not UTF-8"},
        {"iTXt bad flag", Chunk("iTXt", Cat({Str("Title"), kNul, Bytes{2, 0}, kNul, kNul})), "iTXt: bad compression"},
        {"profile length", Chunk("iCCP", IccpData("p", Bytes(200, 0))), "iCCP: profile length"},
        {"sRGB intent", Chunk("sRGB", {4}), "sRGB: not one byte"},
        {"gamma zero", Chunk("gAMA", Be32s({0})), "gAMA: not a gamma"},
        {"time month", Chunk("tIME", {0x07, 0xD0, 13, 1, 0, 0, 0}), "tIME: date or time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadDoc d(SimplePng(1, 8, 0, {{7}}, {c.chunk}), 1);
        ASSERT_EQ(0, d.open);
        const std::string w = TagText(d.Tags(), ZUB_TAG_METADATA_WARNINGS);
        // Position 0 means the warnings begin with this text. It is the file's only ancillary
        // chunk, so no other warning should come before it.
        EXPECT_EQ(0u, w.find(c.warning)) << w;
        EXPECT_EQ(nullptr, TagsFind(d.Tags(), ZUB_TAG_TEXT));
        EXPECT_EQ(nullptr, TagsFind(d.Tags(), ZUB_TAG_IMAGE_DESCRIPTION));
        EXPECT_EQ(nullptr, TagsFind(d.Tags(), ZUB_TAG_ICC_PROFILE));
        EXPECT_EQ((Bytes{7}), ReadAll(d.page).bytes);
    }
}

// A palette read as grey (black, white) cannot keep chunks about its entries.
TEST(MetadataRead, PaletteReadAsGreyLeavesOutPaletteChunks)
{
    // bKGD names a palette index and tRNS gives alpha by index, which mean nothing once the pixels
    // are delivered as grey. gAMA does not depend on the palette and is kept.
    const Bytes f = SimplePng(8, 1, 3, {{0x55}}, {Chunk("PLTE", {0, 0, 0, 255, 255, 255}), Chunk("bKGD", {1}),
                                                 Chunk("tRNS", {0}), Chunk("gAMA", Be32s({45455}))});
    ReadDoc d(f, 1);
    ASSERT_EQ(0, d.open);
    EXPECT_EQ(1, TagValueOr(d.Tags(), ZUB_TAG_PHOTOMETRIC, -1));
    // With both chunks dropped there is nothing to pass through, and the tag is absent rather than
    // empty.
    EXPECT_EQ(nullptr, TagsFind(d.Tags(), ZUB_TAG_PNG_CHUNKS));
    const std::string w = TagText(d.Tags(), ZUB_TAG_METADATA_WARNINGS);
    EXPECT_NE(std::string::npos, w.find("bKGD: speaks of the palette")) << w;
    EXPECT_NE(std::string::npos, w.find("tRNS: speaks of the palette")) << w;
    EXPECT_EQ(45455, TagValueOr(d.Tags(), ZUB_TAG_GAMMA, -1));
}

// The process's peak so far, in kilobytes on Linux. It does not fall when memory is freed, so only
// the growth between two calls is of use.
long MaxRssKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// zlib streams of n zero bytes, made in pieces.
Bytes ZeroBomb(uint64_t n)
{
    z_stream zs{};
    EXPECT_EQ(Z_OK, deflateInit(&zs, 9));
    // One block of 1 MiB is fed again and again, so a gigabyte of input never exists in memory.
    const Bytes zeros(1 << 20, 0);
    Bytes out;
    uint8_t buf[1 << 16];
    for (uint64_t done = 0; done < n;) {
        const uint64_t piece = std::min<uint64_t>(zeros.size(), n - done);
        done += piece;
        zs.next_in = const_cast<uint8_t*>(zeros.data());
        zs.avail_in = uInt(piece);
        // The last piece must go in with Z_FINISH, or the stream would lack its final block and
        // checksum.
        const int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means that deflate may hold more, so it is called again until some
        // room is left.
        do {
            zs.next_out = buf;
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

// Texts and profiles that inflate to a gigabyte, and a hundred thousand tiny
// texts: the page opens, keeps nothing beyond the bounds and says so.
TEST(MetadataRead, BombsCostNoMemory)
{
    // Zeros shrink about a thousandfold, so this stream takes roughly a megabyte. Its cases name
    // only the chunk in their warning; the shared check below asks for the 1 MiB bound.
    const Bytes gig = ZeroBomb(uint64_t(1) << 30);
    const Bytes small = ZeroBomb(900u << 20);  // within the stored limit, far above the decoded one
    struct Case {
        const char* name;
        Bytes chunk;
        const char* warning;
    };
    const Case cases[] = {
        {"zTXt 1 GB", Chunk("zTXt", Cat({Str("Comment"), kNul, kNul, gig})), "zTXt: "},
        {"zTXt 900 MB", Chunk("zTXt", Cat({Str("Comment"), kNul, kNul, small})), "zTXt: text above 1 MiB"},
        {"iTXt 900 MB", Chunk("iTXt", Cat({Str("Comment"), kNul, Bytes{1, 0}, kNul, kNul, small})),
         "iTXt: text above 1 MiB"},
        {"iCCP 1 GB", Chunk("iCCP", Cat({Str("p"), kNul, kNul, gig})), "iCCP: "},
        {"iCCP 900 MB", Chunk("iCCP", Cat({Str("p"), kNul, kNul, small})), "iCCP: profile above 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = SimplePng(1, 8, 0, {{7}}, {c.chunk});
        // Taken once the file is built, so that making the stream and the chunk does not count as
        // growth.
        const long before = MaxRssKb();
        ReadDoc d(file, 1);
        ASSERT_EQ(0, d.open);
        // 32 MiB leaves room for the file and the decoder's buffers, yet is far below the 900 MB
        // that full inflation would take.
        EXPECT_LT(MaxRssKb() - before, 32 * 1024) << "kB more at the peak";
        const std::string w = TagText(d.Tags(), ZUB_TAG_METADATA_WARNINGS);
        EXPECT_EQ(0u, w.find(c.warning)) << w;
        EXPECT_NE(std::string::npos, w.find("above 1 MiB")) << w;
        EXPECT_EQ(nullptr, TagsFind(d.Tags(), ZUB_TAG_TEXT));
        EXPECT_EQ(nullptr, TagsFind(d.Tags(), ZUB_TAG_ICC_PROFILE));
    }

    // The values count up from 0, so the last kept text shows where reading stopped: 1000 kept
    // texts end at "999". The other 99000 share a single warning, which keeps the warning tag
    // small too.
    std::vector<Bytes> many;
    for (int i = 0; i < 100000; ++i)
        many.push_back(Chunk("tEXt", TextData("k", std::to_string(i))));
    ReadDoc d(SimplePng(1, 8, 0, {{7}}, many), 1);
    ASSERT_EQ(0, d.open);
    const std::vector<TextRec> kept = Records(TagBytes(d.Tags(), ZUB_TAG_TEXT));
    ASSERT_EQ(1000u, kept.size());
    EXPECT_EQ("999", kept.back().text);
    EXPECT_EQ("tEXt: more than 1000 ancillary chunks; this and the rest left out\n",
              TagText(d.Tags(), ZUB_TAG_METADATA_WARNINGS));
    EXPECT_EQ((Bytes{7}), ReadAll(d.page).bytes);
}

// All kept texts of a file stop at 8 MiB.
TEST(MetadataRead, FileBoundStopsAtEightMegabytes)
{
    // At 1,000,000 bytes a text passes the 1 MiB bound for one chunk. Eight of them are 8,000,000,
    // under the 8,388,608 of 8 MiB; a ninth would pass it. The ninth and tenth are each refused
    // with a line of their own.
    std::vector<Bytes> texts;
    for (int i = 0; i < 10; ++i)
        texts.push_back(Chunk("zTXt", ZtxtData("Comment", Bytes(1000000, 'a' + i))));
    ReadDoc d(SimplePng(1, 8, 0, {{7}}, texts), 1);
    ASSERT_EQ(0, d.open);
    EXPECT_EQ(8u, Records(TagBytes(d.Tags(), ZUB_TAG_TEXT)).size());
    const std::string w = TagText(d.Tags(), ZUB_TAG_METADATA_WARNINGS);
    EXPECT_EQ("zTXt: the file's kept chunks would pass 8 MiB, left out\n"
              "zTXt: the file's kept chunks would pass 8 MiB, left out\n", w);
}

TEST(MetadataWrite, CopyKeepsEveryChunkAsLibpngSeesIt)
{
    struct Case {
        const char* name;
        Bytes file;
        const char* order;  // as PNG asks: colour and sBIT before PLTE, bKGD, hIST, tRNS after it
    };
    // The copy follows the writer's order and not the source's: RichPng has bKGD before sPLT, the
    // copy has it after. abCD is gone because the reader does not keep it.
    const Case cases[] = {
        {"rgb", RichPng(), "IHDR iCCP gAMA cHRM sBIT vpAg sPLT bKGD tEXt zTXt iTXt iTXt tEXt tIME IDAT IEND "},
        {"palette", RichPalettePng(), "IHDR sRGB sBIT PLTE bKGD hIST tRNS tEXt IDAT IEND "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t w = 0;
        const Bytes copy = CopyThroughDriver(c.file, &w);
        ASSERT_FALSE(copy.empty()) << w;
        // libpng reads both files, so a mistake that the driver's reader and writer share cannot
        // hide itself.
        ExpectSameMetadata(LibpngMetadata(c.file), LibpngMetadata(copy));
        // The chunk types are also compared as one string, because equal metadata says nothing
        // about where the chunks stand.
        std::string order;
        for (const ParsedChunk& chunk : ParseChunks(copy))
            order += chunk.type + " ";
        EXPECT_EQ(c.order, order);
    }
}

TEST(MetadataWrite, EveryPngSuiteFileKeepsItsChunks)
{
    int copied = 0;
    for (const char* name : {"basn0g08", "basn2c08", "basn3p04", "basn3p08", "bgbn4a08", "bgwn6a08",
                             "ps1n0g08", "tbbn3p08", "tbrn2c08", "tbyn3p08", "tp1n3p08", "tm3n3p02",
                             "basn3p02", "basi3p04"}) {
        SCOPED_TRACE(name);
        const Bytes in = ReadFile(std::string(ZUBPNG_TEST_DATA) + "/pngsuite/" + name + ".png");
        MemIo::Reset();
        PutFile(in);
        // A trial open, so that a file the reader refuses is skipped here instead of failing
        // inside CopyThroughDriver.
        TestDoc probe;
        ASSERT_EQ(0, probe.Open());
        PngPage* p = nullptr;
        if (ZubPngPageOpen(probe.doc, &p, 0, ZUB_PAGE_READ) != 0)
            continue;  // a depth or interlace the reader refuses
        ZubPngPageClose(p);
        const Bytes out = CopyThroughDriver(in);
        ASSERT_FALSE(out.empty());
        LibpngMeta a = LibpngMetadata(in), b = LibpngMetadata(out);
        // Byte 25 is IHDR's colour type: 8 of signature, 4 of length, 4 of type, 8 of width and
        // height, 1 of depth. 4 and 6 are the types with alpha.
        if (in[25] == 4 || in[25] == 6) {
            // Rows are delivered without alpha: sBIT loses its alpha entry.
            if (!a.sbit.empty())
                a.sbit[4] = 0;
        }
        ExpectSameMetadata(a, b);
        ++copied;
    }
    // At least 9 of the 14 files must get through, so that the skip above cannot quietly empty the
    // test.
    EXPECT_GT(copied, 8);
}

// Text records written through the driver, read back by libpng and the driver.
TEST(MetadataWrite, TextCases)
{
    struct Case {
        const char* name;
        Bytes record;
        int32_t result;           // of the first write
        int libpngForm;           // -1 tEXt, 0 zTXt, 1 iTXt, 2 iTXt compressed
        std::string fileText;     // as libpng gives it (Latin-1 for tEXt/zTXt)
    };
    const std::string key79(79, 'K');
    const std::string longText(5000, 'x');
    // Form 0 lets the writer choose: Latin-1 text becomes tEXt, or zTXt when long; other
    // characters or a language need iTXt, compressed when long. Forms 1 to 4 demand a certain
    // chunk, so tEXt with a Japanese character is refused rather than changed. The cut record ends
    // after its empty language.
    const Case cases[] = {
        {"ascii", Record(0, "Title", "plain"), 0, -1, "plain"},
        {"latin-1", Record(0, "Title", "caf\xc3\xa9"), 0, -1, "caf\xe9"},
        {"latin-1 keyword", Record(0, "Caf\xc3\xa9", "x"), 0, -1, "x"},
        {"utf-8", Record(0, "Title", "\xe6\x97\xa5\xe6\x9c\xac"), 0, 1, "\xe6\x97\xa5\xe6\x9c\xac"},
        {"language", Record(0, "Title", "x", "en-GB", "Titel"), 0, 1, "x"},
        {"empty value", Record(0, "Comment", ""), 0, -1, ""},
        {"79-byte keyword", Record(0, key79, "x"), 0, -1, "x"},
        {"long latin-1", Record(0, "Comment", longText), 0, 0, longText},
        {"long utf-8", Record(0, "Comment", longText + "\xe2\x82\xac"), 0, 2, longText + "\xe2\x82\xac"},
        {"forced zTXt", Record(2, "Comment", "short"), 0, 0, "short"},
        {"forced iTXt", Record(3, "Comment", "short"), 0, 1, "short"},
        {"80-byte keyword", Record(0, key79 + "K", "x"), ZUB_ERR_INVALID, 0, ""},
        {"empty keyword", Record(0, "", "x"), ZUB_ERR_INVALID, 0, ""},
        {"trailing space", Record(0, "Title ", "x"), ZUB_ERR_INVALID, 0, ""},
        {"control in keyword", Record(0, "Ti\ttle", "x"), ZUB_ERR_INVALID, 0, ""},
        {"keyword outside latin-1", Record(0, "\xe6\x97\xa5", "x"), ZUB_ERR_INVALID, 0, ""},
        {"tEXt outside latin-1", Record(1, "Title", "\xe6\x97\xa5"), ZUB_ERR_INVALID, 0, ""},
        {"tEXt with language", Record(1, "Title", "x", "en"), ZUB_ERR_INVALID, 0, ""},
        {"not utf-8", Record(0, "Title", "\xff"), ZUB_ERR_INVALID, 0, ""},
        {"bad language", Record(3, "Title", "x", "e n"), ZUB_ERR_INVALID, 0, ""},
        {"unknown form", Record(9, "Title", "x"), ZUB_ERR_INVALID, 0, ""},
        {"cut record", Bytes{0, 'T', 0, 0}, ZUB_ERR_INVALID, 0, ""},
    };
    const WriteFormat grey{"grey", 8, 1, 1, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemIo::Reset();
        TestDoc out("out.png", 0x30000, ZUB_FORMAT_PNG);
        ASSERT_EQ(0, out.Open());
        PngPage* wp = nullptr;
        ASSERT_EQ(0, ZubPngPageOpen(out.doc, &wp, 0, ZUB_PAGE_WRITE));
        SetImageTags(wp, grey, 2, 1);
        Tag t = TagNew(ZUB_TAG_TEXT, DUV_ASCII, 0);
        ASSERT_EQ(0, TagsAdd(ZubPngPageTags(wp), t));
        // The count is the record's full byte length, as the zeros inside it belong to the data.
        ASSERT_EQ(0, TagPutValues(t, 0, DUV_ASCII, int32_t(c.record.size()), c.record.data()));
        const uint8_t row[2] = {1, 2};
        // The image tags and the text are judged together at the first write, which is why the
        // refusal shows up here and not when the tag is set.
        EXPECT_EQ(c.result, ZubPngPageWrite(wp, row, 2));
        if (c.result != 0) {
            EXPECT_TRUE(FileBytes("out.png").empty()) << "bytes written before the refusal";
            ZubPngPageClose(wp);
            continue;
        }
        ASSERT_EQ(0, ZubPngPageClose(wp));
        // Copied out now, because the ReadDoc below resets the memory files and then stores these
        // bytes as its own input.
        const Bytes file = FileBytes("out.png");
        const LibpngMeta m = LibpngMetadata(file);
        ASSERT_TRUE(m.ok) << m.error;
        ASSERT_EQ(1u, m.texts.size());
        EXPECT_EQ(c.libpngForm, m.texts[0].form);
        EXPECT_EQ(c.fileText, m.texts[0].text);
        // And the driver reads the record back as it was given (forms made concrete).
        ReadDoc d(file, 1);
        ASSERT_EQ(0, d.open);
        const std::vector<TextRec> back = Records(TagBytes(d.Tags(), ZUB_TAG_TEXT));
        // The given record is parsed too, so both sides are compared in UTF-8. fileText above is
        // what the chunk itself holds.
        const std::vector<TextRec> given = Records(c.record);
        ASSERT_EQ(1u, back.size());
        EXPECT_EQ(given[0].key, back[0].key);
        EXPECT_EQ(given[0].text, back[0].text);
        EXPECT_EQ(given[0].lang, back[0].lang);
        EXPECT_EQ(given[0].trans, back[0].trans);
        // libpng counts its forms from -1 and the tag from 1, so tEXt is -1 and 1, and compressed
        // iTXt is 2 and 4. A record given as form 0 comes back with the form chosen for it.
        EXPECT_EQ(c.libpngForm + 2, back[0].form);
    }
}

// Every refused tag fails the first write with -4501 before a byte is written.
TEST(MetadataWrite, InvalidTagsRefuseBeforeWriting)
{
    struct Case {
        const char* name;
        uint32_t number;
        int32_t type;
        std::vector<uint32_t> values;  // numbers; bytes for ASCII tags
        Bytes bytes;
    };
    Bytes badLength = Profile(200);
    // The real size 200 is 0xC8 in this byte, so the profile now declares a length of 1.
    badLength[3] = 1;
    // The chunk rows fail for different reasons: ABCD has a critical type, tEXt belongs in the
    // text tag, vpAg claims 9 bytes but brings 1, three sBIT values do not suit grey, and hIST
    // needs a palette. A white point is refused without its primaries. The last profile is sound
    // in itself but says RGB on a grey image.
    const Case cases[] = {
        {"short profile", ZUB_TAG_ICC_PROFILE, DUV_ASCII, {}, Bytes(100, 1)},

        {"profile length", ZUB_TAG_ICC_PROFILE, DUV_ASCII, {}, badLength},
        {"sRGB 4", ZUB_TAG_SRGB_INTENT, DUV_LONG, {4}, {}},
        {"gamma 0", ZUB_TAG_GAMMA, DUV_LONG, {0}, {}},
        {"white point alone", ZUB_TAG_WHITE_POINT, DUV_RATIONAL, {1, 2, 1, 2}, {}},
        {"time month 0", ZUB_TAG_PNG_TIME, DUV_SHORT, {2000, 0, 1, 0, 0, 0}, {}},
        {"time five values", ZUB_TAG_PNG_TIME, DUV_SHORT, {2000, 1, 1, 0, 0}, {}},
        {"chunk critical", ZUB_TAG_PNG_CHUNKS, DUV_ASCII, {}, Cat({Bytes{0}, Str("ABCD"), Be32s({0})})},
        {"chunk text", ZUB_TAG_PNG_CHUNKS, DUV_ASCII, {}, Cat({Bytes{0}, Str("tEXt"), Be32s({1}), Bytes{'a'}})},
        {"chunk cut", ZUB_TAG_PNG_CHUNKS, DUV_ASCII, {}, Cat({Bytes{0}, Str("vpAg"), Be32s({9}), Bytes{1}})},
        {"sBIT for RGB", ZUB_TAG_PNG_CHUNKS, DUV_ASCII, {}, Cat({Bytes{0}, Str("sBIT"), Be32s({3}), Bytes{8, 8, 8}})},
        {"hIST without palette", ZUB_TAG_PNG_CHUNKS, DUV_ASCII, {}, Cat({Bytes{1}, Str("hIST"), Be32s({2}), Bytes{0, 1}})},
        {"icc name", ZUB_TAG_ICC_NAME, DUV_ASCII, {}, Str(" x")},
        {"RGB profile on grey", ZUB_TAG_ICC_PROFILE, DUV_ASCII, {}, Profile(200)},
    };
    const WriteFormat grey{"grey", 8, 1, 1, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemIo::Reset();
        TestDoc out("out.png", 0x30000, ZUB_FORMAT_PNG);
        ASSERT_EQ(0, out.Open());
        PngPage* wp = nullptr;
        ASSERT_EQ(0, ZubPngPageOpen(out.doc, &wp, 0, ZUB_PAGE_WRITE));
        SetImageTags(wp, grey, 2, 1);
        TagSet ts = ZubPngPageTags(wp);
        Tag t = TagNew(c.number, c.type, 0);
        ASSERT_EQ(0, TagsAdd(ts, t));
        if (c.type == DUV_ASCII)
            ASSERT_EQ(0, TagPutValues(t, 0, DUV_ASCII, int32_t(c.bytes.size()), c.bytes.data()));
        else if (c.type == DUV_RATIONAL)
            ASSERT_EQ(0, TagPutValues(t, 0, DUV_RATIONAL, int32_t(c.values.size() / 2), c.values.data()));
        else
            for (size_t i = 0; i < c.values.size(); ++i)
                ASSERT_EQ(0, TagPutValues(t, int32_t(i), DUV_LONG, 1, &c.values[i]));
        // A name needs a profile to go with it. This one is made grey to suit the image, so that
        // the bad name is the only thing left to refuse.
        if (c.number == ZUB_TAG_ICC_NAME) {
            Tag p = TagNew(ZUB_TAG_ICC_PROFILE, DUV_ASCII, 0);
            ASSERT_EQ(0, TagsAdd(ts, p));
            Bytes prof = Profile(200);
            std::memcpy(&prof[16], "GRAY", 4);
            ASSERT_EQ(0, TagPutValues(p, 0, DUV_ASCII, int32_t(prof.size()), prof.data()));
        }
        const uint8_t row[2] = {1, 2};
        EXPECT_EQ(ZUB_ERR_INVALID, ZubPngPageWrite(wp, row, 2));
        EXPECT_TRUE(FileBytes("out.png").empty());
        ZubPngPageClose(wp);
    }
}

// The registered tags a host sets alone become texts and tIME; a profile
// wins over an sRGB intent.
TEST(MetadataWrite, RegisteredTagsAndColour)
{
    MemIo::Reset();
    TestDoc out("out.png", 0x30000, ZUB_FORMAT_PNG);
    ASSERT_EQ(0, out.Open());
    PngPage* wp = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(out.doc, &wp, 0, ZUB_PAGE_WRITE));
    // An RGB image, so that the RGB profile set below fits it.
    SetImageTags(wp, WriteFormat{"rgb", 8, 3, 2, 2}, 1, 1);
    TagSet ts = ZubPngPageTags(wp);
    // The count includes the terminating zero, which is how these text tags are stored and what
    // TagText expects.
    auto text = [&](uint32_t n, const std::string& v) {
        Tag t = TagNew(n, DUV_ASCII, 0);
        ASSERT_EQ(0, TagsAdd(ts, t));
        ASSERT_EQ(0, TagPutValues(t, 0, DUV_ASCII, int32_t(v.size() + 1), v.c_str()));
    };
    text(ZUB_TAG_IMAGE_DESCRIPTION, "Page 1");
    text(ZUB_TAG_ARTIST, "Ann");
    text(ZUB_TAG_COPYRIGHT, "\xc2\xa9 2027");
    text(ZUB_TAG_DATE_TIME, "2027:01:04 18:30:00");
    const Bytes prof = Profile(500, 0x42);
    Tag p = TagNew(ZUB_TAG_ICC_PROFILE, DUV_ASCII, 0);
    ASSERT_EQ(0, TagsAdd(ts, p));
    ASSERT_EQ(0, TagPutValues(p, 0, DUV_ASCII, int32_t(prof.size()), prof.data()));
    Tag s = TagNew(ZUB_TAG_SRGB_INTENT, DUV_LONG, 0);
    ASSERT_EQ(0, TagsAdd(ts, s));
    ASSERT_EQ(0, TagPutValue(s, 1));
    const uint8_t row[3] = {1, 2, 3};
    ASSERT_EQ(0, ZubPngPageWrite(wp, row, 3));
    ASSERT_EQ(0, ZubPngPageClose(wp));
    const LibpngMeta m = LibpngMetadata(FileBytes("out.png"));
    ASSERT_TRUE(m.ok) << m.error;
    const std::vector<TextRec> want = {{-1, "Description", "", "", "Page 1"},
                                       {-1, "Author", "", "", "Ann"},
                                       {-1, "Copyright", "", "", "\xa9 2027"}};
    EXPECT_EQ(want, m.texts);
    EXPECT_EQ((std::vector<int>{2027, 1, 4, 18, 30, 0}), m.time);
    // No name tag was set, so the writer supplies this one, as iCCP must have a name.
    EXPECT_EQ("ICC profile", m.iccName);
    EXPECT_EQ(prof, m.icc);
    // -1 means that libpng found no sRGB chunk, although the intent was set to 1.
    EXPECT_EQ(-1, m.srgb);
}

// A refused allocation anywhere in keeping or writing the chunks fails the
// open or the first write with -4500 (never a refusal of the values) and
// gives back every block.
TEST(MetadataMemory, EveryRefusedAllocationFailsCleanly)
{
    const Bytes rich = RichPng();
    int refused = 0;
    // Refuses the first allocation, then the second and so on, with fresh documents every time,
    // until a run gets through because n lies past its last allocation. The bound of 400 ends the
    // loop should that not happen.
    for (uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 400u);
        MemIo::Reset();
        PutFile(rich);
        TestDoc d;
        TagsAdd(d.tags, TagNew(ZUB_TAG_READ_METADATA, DUV_LONG, 0));
        TagPutValue(TagsFind(d.tags, ZUB_TAG_READ_METADATA), 1);
        ASSERT_EQ(0, d.Open());
        // Counted after the document is open, so that only blocks from the page open make a
        // difference.
        const int64_t live = MemTestLiveBlocks();
        MemTestFailAt(n);
        PngPage* page = nullptr;
        const int32_t r = ZubPngPageOpen(d.doc, &page, 0, ZUB_PAGE_READ);
        // Switched off before anything else runs, so that closing and the checks are not refused
        // memory.
        MemTestFailAt(0);
        if (r == 0) {
            ZubPngPageClose(page);
            // The run that succeeds must come back to the same count after closing, which also
            // covers the kept chunks.
            EXPECT_EQ(live, MemTestLiveBlocks());
            break;
        }
        ++refused;
        EXPECT_EQ(ZUB_ERR_NO_MEMORY, r) << "allocation " << n;
        EXPECT_EQ(live, MemTestLiveBlocks()) << "allocation " << n;
    }
    // Shows that the refusals really struck; without it the loop could pass by succeeding at once.
    EXPECT_GT(refused, 10);

    // Writing: every tag of the rich file's read page on a write page.
    refused = 0;
    for (uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 400u);
        MemIo::Reset();
        TestDoc out("out.png", 0x30000, ZUB_FORMAT_PNG);
        ASSERT_EQ(0, out.Open());
        PngPage* wp = nullptr;
        ASSERT_EQ(0, ZubPngPageOpen(out.doc, &wp, 0, ZUB_PAGE_WRITE));
        SetImageTags(wp, WriteFormat{"rgb", 8, 3, 2, 2}, 1, 1);
        TagSet ts = ZubPngPageTags(wp);
        // The long text leads to a compressed chunk and the Japanese one to iTXt, so both paths
        // allocate. The profile below adds a third stream.
        const Bytes text = Cat({Record(0, "Comment", std::string(3000, 'x')), Record(0, "Title", "\xe6\x97\xa5")});
        Tag t = TagNew(ZUB_TAG_TEXT, DUV_ASCII, 0);
        ASSERT_EQ(0, TagsAdd(ts, t));
        ASSERT_EQ(0, TagPutValues(t, 0, DUV_ASCII, int32_t(text.size()), text.data()));
        const Bytes prof = Profile(400);
        Tag p = TagNew(ZUB_TAG_ICC_PROFILE, DUV_ASCII, 0);
        ASSERT_EQ(0, TagsAdd(ts, p));
        ASSERT_EQ(0, TagPutValues(p, 0, DUV_ASCII, int32_t(prof.size()), prof.data()));
        // Counted after the tags are filled, so their own blocks are in the baseline.
        const int64_t live = MemTestLiveBlocks();
        MemTestFailAt(n);
        const uint8_t row[3] = {1, 2, 3};
        const int32_t w = ZubPngPageWrite(wp, row, 3);
        MemTestFailAt(0);
        if (w >= 0) {
            EXPECT_EQ(0, ZubPngPageClose(wp));
            break;
        }
        ++refused;
        // -1 where the row's own deflate engine is refused behind the stream interface.
        EXPECT_TRUE(w == ZUB_ERR_NO_MEMORY || w == ZUB_ERR_FAILED) << "allocation " << n << ": " << w;
        // The page is still open here, so the count is compared before closing.
        EXPECT_LE(MemTestLiveBlocks(), live + 1) << "allocation " << n << ": at most the row buffer stays";
        ZubPngPageClose(wp);
    }
    EXPECT_GT(refused, 5);
}

}  // namespace
}  // namespace pngtest
