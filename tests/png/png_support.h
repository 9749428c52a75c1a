// Shared helpers of the PNG codec tests.
//
// - MemIo: an in-memory store behind a replacement I/O table, with planted
//   faults (the n-th read, write or seek fails, lands astray) and counters,
//   so every stream road of the codec can be driven without files.
// - TestDoc: an instance with a tag set of the test's own (file name, open
//   mode, document format) over MemIo.
// - Crafted PNG files: chunks with zlib's CRC, zlib-compressed rows run
//   through a plain forward filter.
// - Oracles: libpng (rows as stored, alpha stripped, nothing else) and
//   pngcheck, run on a file in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/byteorder.h"
#include "png/pngcrc.h"
#include "png/pngdoc.h"
#include "png/pngpage.h"
#include "png/png_constants.h"
#include "png/readpage.h"
#include "png/rowgeometry.h"
#include "png/unfilter.h"
#include "png/writepage.h"
#include "zubpng/zubpng.h"

namespace pngtest {

using Bytes = std::vector<uint8_t>;

// ---- In-memory I/O ---------------------------------------------------------------

struct MemIo {
    struct Stream {
        std::string name;
        int64_t pos = 0;
        bool open = false;
    };
    std::map<std::string, Bytes> files;
    std::vector<Stream> streams;

    // Faults, counted over the calls of one kind from the last Reset (1 = the
    // first call); 0 plants nothing.
    int failReadAt = 0;       // the read returns -4546
    int failWriteAt = 0;      // the write returns -4509
    bool writeFailSticky = false;  // and every write after it
    int failSeekAt = 0;       // the seek returns -4517
    int astraySeekAt = 0;     // the seek moves one byte further than asked and says so
    bool echoNegativeSeek = false;  // a seek to a negative offset answers that offset
    int32_t openResult = 0;   // non-zero: Open answers this instead of opening

    int reads = 0, writes = 0, seeks = 0, opens = 0, creates = 0, closes = 0;
    std::vector<int32_t> seekResults;  // every result of a seek, in order
    int32_t lastOpenFlags = -1;
    int32_t lastOpenArg = -1;

    static MemIo& Get()
    {
        static MemIo io;
        return io;
    }
    static void Reset() { Get() = MemIo(); }

    static IOFns Table()
    {
        IOFns t{};
        t.version = 3;
        t.Create = &Create;
        t.Delete = &Delete;
        t.Open = &Open;
        t.Close = &Close;
        t.Write = &Write;
        t.Read = &Read;
        t.Seek = &Seek;
        return t;
    }

    int OpenStreams() const
    {
        int n = 0;
        for (const Stream& s : streams)
            n += s.open;
        return n;
    }

private:
    Stream* Find(int32_t handle)
    {
        if (handle <= 0 || handle > static_cast<int32_t>(streams.size()) || !streams[handle - 1].open)
            return nullptr;
        return &streams[handle - 1];
    }
    int32_t NewStream(const char* name)
    {
        streams.push_back(Stream{name, 0, true});
        return static_cast<int32_t>(streams.size());
    }

    static int32_t Create(const char* name, int32_t, int32_t, const char*, int32_t)
    {
        MemIo& io = Get();
        ++io.creates;
        io.files[name].clear();
        return io.NewStream(name);
    }
    static int32_t Delete(const char* name, int32_t) { return Get().files.erase(name) ? 0 : -4514; }
    static int32_t Open(const char* name, int32_t, int32_t arg, const char*, int32_t flags)
    {
        MemIo& io = Get();
        ++io.opens;
        io.lastOpenFlags = flags;
        io.lastOpenArg = arg;
        if (io.openResult)
            return io.openResult;
        if (!io.files.count(name))
            return -4515;
        return io.NewStream(name);
    }
    static int32_t Close(int32_t handle)
    {
        MemIo& io = Get();
        ++io.closes;
        Stream* s = io.Find(handle);
        if (!s)
            return -4510;
        s->open = false;
        return 0;
    }
    static int32_t Write(int32_t handle, const void* buffer, int32_t count)
    {
        MemIo& io = Get();
        const int n = ++io.writes;
        if ((io.failWriteAt && n == io.failWriteAt) ||
            (io.failWriteAt && io.writeFailSticky && n > io.failWriteAt))
            return -4509;
        Stream* s = io.Find(handle);
        if (!s)
            return -4510;
        Bytes& f = io.files[s->name];
        if (f.size() < static_cast<size_t>(s->pos) + count)
            f.resize(static_cast<size_t>(s->pos) + count);
        std::memcpy(f.data() + s->pos, buffer, static_cast<size_t>(count));
        s->pos += count;
        return 0;
    }
    static int32_t Read(int32_t handle, void* buffer, int32_t count)
    {
        MemIo& io = Get();
        const int n = ++io.reads;
        if (io.failReadAt && n == io.failReadAt)
            return -4546;
        Stream* s = io.Find(handle);
        if (!s)
            return -4510;
        const Bytes& f = io.files[s->name];
        const int64_t avail = static_cast<int64_t>(f.size()) - s->pos;
        const int32_t got = avail <= 0 ? 0 : static_cast<int32_t>(avail < count ? avail : count);
        if (got > 0)
            std::memcpy(buffer, f.data() + s->pos, static_cast<size_t>(got));
        s->pos += got;
        return got;
    }
    static int32_t Seek(int32_t handle, int32_t offset, int32_t origin)
    {
        MemIo& io = Get();
        const int n = ++io.seeks;
        int32_t result = 0;
        Stream* s = io.Find(handle);
        if (io.echoNegativeSeek && offset < 0) {
            result = offset;
        } else if ((io.failSeekAt && n == io.failSeekAt) || !s) {
            result = -4517;
        } else {
            const int64_t base = origin == 0 ? 0 : origin == 1 ? s->pos
                                                               : static_cast<int64_t>(io.files[s->name].size());
            int64_t target = base + offset;
            if (io.astraySeekAt && n == io.astraySeekAt)
                ++target;
            if (target < 0 || target > INT32_MAX) {
                result = -4517;
            } else {
                s->pos = target;
                result = static_cast<int32_t>(target);
            }
        }
        io.seekResults.push_back(result);
        return result;
    }
};

// ---- Tags ------------------------------------------------------------------------------

inline bool TagValue(TagSet set, uint32_t number, int32_t* value)
{
    return TagGetValue(TagsFind(set, number), value) == 0;
}
inline int32_t TagValueOr(TagSet set, uint32_t number, int32_t fallback)
{
    int32_t v = 0;
    return TagValue(set, number, &v) ? v : fallback;
}
inline int32_t ValueCount(TagSet set, uint32_t number) { return TagValueCount(TagsFind(set, number)); }
inline void PutLong(TagSet set, uint32_t number, int32_t value)
{
    ASSERT_EQ(0, TagPutValue(TagsFind(set, number), value)) << "tag " << number;
}
inline void PutRational(TagSet set, uint32_t number, uint32_t num, uint32_t den)
{
    const uint32_t v[2] = {num, den};
    ASSERT_EQ(0, TagPutValues(TagsFind(set, number), 0, DUV_RATIONAL, 1, v)) << "tag " << number;
}
inline std::vector<uint16_t> ShortValues(TagSet set, uint32_t number)
{
    Tag t = TagsFind(set, number);
    const int32_t n = TagValueCount(t);
    std::vector<uint16_t> v(n > 0 ? n : 0);
    if (n > 0) {
        EXPECT_EQ(0, TagGetValues(t, 0, DUV_SHORT, n, v.data()));
    }
    return v;
}

// ---- Documents over MemIo ----------------------------------------------------------------

constexpr const char* kDocName = "doc.png";

// An instance with its own tag set (4104 name, 2314 mode, 2311 format) and
// the MemIo table.  The set outlives the instance, as with any host.
struct TestDoc {
    TagSet tags = nullptr;
    PngDoc* doc = nullptr;

    explicit TestDoc(const std::string& name = kDocName, int32_t mode = 2, int32_t format = 0,
                     bool memIo = true)
    {
        EXPECT_EQ(0, TagsCreate(&tags));
        TagsAdd(tags, TagNew(ZUB_TAG_FILE_NAME, DUV_ASCII, 0));
        TagsAdd(tags, TagNew(ZUB_TAG_OPEN_MODE, DUV_LONG, 0));
        TagsAdd(tags, TagNew(ZUB_TAG_DOC_FORMAT, DUV_LONG, 0));
        SetName(name);
        TagPutValue(TagsFind(tags, ZUB_TAG_OPEN_MODE), mode);
        TagPutValue(TagsFind(tags, ZUB_TAG_DOC_FORMAT), format);
        EXPECT_EQ(0, ZubPngNew2(&doc, tags));
        if (memIo) {
            const IOFns t = MemIo::Table();
            ZubPngSetIOFns(doc, &t);
        }
    }
    ~TestDoc()
    {
        ZubPngFree(doc);
        TagsDestroy(tags);
    }
    TestDoc(const TestDoc&) = delete;
    TestDoc& operator=(const TestDoc&) = delete;

    void SetName(const std::string& name)
    {
        TagPutValues(TagsFind(tags, ZUB_TAG_FILE_NAME), 0, DUV_ASCII,
                     static_cast<int32_t>(name.size() + 1), name.c_str());
    }
    void SetMode(int32_t mode) { TagPutValue(TagsFind(tags, ZUB_TAG_OPEN_MODE), mode); }
    int32_t Open() { return ZubPngDocOpen(doc); }
    int32_t Error() const { return ZubPngError(doc); }
};

// Puts bytes into MemIo as kDocName.
inline void PutFile(const Bytes& bytes, const std::string& name = kDocName)
{
    MemIo::Get().files[name] = bytes;
}
inline const Bytes& FileBytes(const std::string& name = kDocName) { return MemIo::Get().files[name]; }

// Reads a page to its end in calls of the given sizes (cycled); the bytes
// delivered, and the last result (0 when the end came as a short count).
struct ReadResult {
    Bytes bytes;
    int32_t lastResult = 0;
    int32_t lastError = 0;
};
inline ReadResult ReadAll(PngPage* page, const std::vector<int32_t>& sizes = {1 << 20})
{
    ReadResult rr;
    Bytes chunk;
    for (size_t i = 0;; ++i) {
        const int32_t want = sizes[i % sizes.size()];
        chunk.resize(static_cast<size_t>(want));
        const int32_t got = ZubPngPageRead(page, chunk.data(), want);
        rr.lastResult = got;
        if (got < 0) {
            rr.lastError = page->doc->lastError;
            break;
        }
        rr.bytes.insert(rr.bytes.end(), chunk.begin(), chunk.begin() + got);
        if (got < want)
            break;
    }
    return rr;
}

// ---- Crafted PNG files -------------------------------------------------------------------

inline void PutBe32(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline uint32_t GetBe32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline const Bytes& Signature()
{
    static const Bytes sig = {137, 80, 78, 71, 13, 10, 26, 10};
    return sig;
}

// One chunk; lengthOverride replaces the length field (the data stays).
inline Bytes Chunk(const char* type, const Bytes& data, bool badCrc = false,
                   int64_t lengthOverride = -1)
{
    Bytes c;
    PutBe32(c, lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride)
                                   : static_cast<uint32_t>(data.size()));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    uLong crc = crc32(0, c.data() + 4, static_cast<uInt>(4 + data.size()));
    if (badCrc)
        crc ^= 0x5A5A5A5A;
    PutBe32(c, static_cast<uint32_t>(crc));
    return c;
}

inline Bytes IhdrData(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType,
                      uint8_t compression = 0, uint8_t filter = 0, uint8_t interlace = 0)
{
    Bytes d;
    PutBe32(d, width);
    PutBe32(d, height);
    d.push_back(depth);
    d.push_back(colorType);
    d.push_back(compression);
    d.push_back(filter);
    d.push_back(interlace);
    return d;
}

inline Bytes PhysData(uint32_t x, uint32_t y, uint8_t unit)
{
    Bytes d;
    PutBe32(d, x);
    PutBe32(d, y);
    d.push_back(unit);
    return d;
}

inline Bytes Zlib(const Bytes& raw, int level = 6)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    EXPECT_EQ(Z_OK, compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level));
    out.resize(size);
    return out;
}

inline Bytes Inflate(const uint8_t* data, size_t size)
{
    z_stream zs{};
    EXPECT_EQ(Z_OK, inflateInit(&zs));
    Bytes out;
    uint8_t buf[16384];
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(size);
    int r = Z_OK;
    while (r == Z_OK) {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
        if (r == Z_BUF_ERROR && zs.avail_in == 0)
            break;
    }
    EXPECT_EQ(Z_STREAM_END, r);
    inflateEnd(&zs);
    return out;
}

inline uint8_t RefPaeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    if (pb <= pc)
        return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// The forward PNG filter of one row (textbook form), for crafting data.
inline Bytes FilterRow(const Bytes& prior, const Bytes& row, uint8_t type, size_t bpp)
{
    Bytes out(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = prior[i];
        const int c = i >= bpp ? prior[i - bpp] : 0;
        int pred = 0;
        switch (type) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = RefPaeth(a, b, c); break;
        default: pred = 0; break;
        }
        out[i] = static_cast<uint8_t>(row[i] - pred);
    }
    return out;
}

// Filter byte plus filtered bytes of every row; filter types cycle.
inline Bytes FilteredStream(const std::vector<Bytes>& rows, const std::vector<uint8_t>& types,
                            size_t bpp)
{
    Bytes out;
    Bytes prior(rows.empty() ? 0 : rows[0].size(), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        const uint8_t t = types[r % types.size()];
        out.push_back(t);
        const Bytes f = FilterRow(prior, rows[r], t, bpp);
        out.insert(out.end(), f.begin(), f.end());
        prior = rows[r];
    }
    return out;
}

inline std::vector<Bytes> RandomRows(size_t count, size_t rowBytes, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Bytes> rows(count, Bytes(rowBytes));
    for (size_t r = 0; r < count; ++r)
        for (size_t i = 0; i < rowBytes; ++i)
            // smooth with noise, so every filter has something to do
            rows[r][i] = static_cast<uint8_t>(r * 3 + i * 5 + (rng() & 15));
    return rows;
}

// A file: the signature and the given chunks, then IEND.
inline Bytes Png(const std::vector<Bytes>& chunks, bool iend = true)
{
    Bytes f = Signature();
    for (const Bytes& c : chunks)
        f.insert(f.end(), c.begin(), c.end());
    if (iend) {
        const Bytes e = Chunk("IEND", {});
        f.insert(f.end(), e.begin(), e.end());
    }
    return f;
}

// A simple valid image: IHDR, optional extra chunks, one IDAT of the rows.
inline Bytes SimplePng(uint32_t width, uint8_t depth, uint8_t colorType, const std::vector<Bytes>& rows,
                       const std::vector<Bytes>& extra = {}, const std::vector<uint8_t>& filters = {0})
{
    std::vector<Bytes> chunks = {Chunk("IHDR", IhdrData(width, static_cast<uint32_t>(rows.size()),
                                                        depth, colorType))};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    chunks.push_back(Chunk("IDAT", Zlib(FilteredStream(rows, filters, static_cast<size_t>(
                                                                         BytesPerPixel(colorType))))));
    return Png(chunks);
}

inline Bytes Concat(const std::vector<Bytes>& rows)
{
    Bytes out;
    for (const Bytes& r : rows)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Drops alpha: the bytes the driver delivers for rows of colour type 4 or 6.
inline Bytes StripAlpha(const Bytes& raw, uint8_t colorType)
{
    if (colorType != 4 && colorType != 6)
        return raw;
    const size_t bpp = colorType == 4 ? 2 : 4;
    Bytes out;
    for (size_t i = 0; i < raw.size(); ++i)
        if (i % bpp != bpp - 1)
            out.push_back(raw[i]);
    return out;
}

// Chunks of a file in order: type and data.
struct ParsedChunk {
    std::string type;
    Bytes data;
    uint32_t crc;
};
inline std::vector<ParsedChunk> ParseChunks(const Bytes& file)
{
    std::vector<ParsedChunk> out;
    size_t p = 8;
    while (p + 12 <= file.size()) {
        const uint32_t len = GetBe32(&file[p]);
        if (p + 12 + len > file.size())
            break;
        out.push_back({std::string(file.begin() + p + 4, file.begin() + p + 8),
                       Bytes(file.begin() + p + 8, file.begin() + p + 8 + len),
                       GetBe32(&file[p + 8 + len])});
        p += 12 + len;
    }
    return out;
}

// ---- Oracles -----------------------------------------------------------------------------

struct LibpngImage {
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    int depth = 0, colorType = 0;
    Bytes pixels;  // rows as stored, alpha stripped unless asked for
    std::vector<png_color> palette;
    bool hasPhys = false;
    png_uint_32 xPpm = 0, yPpm = 0;
    int physUnit = 0;
};

// keepAlpha: rows with their alpha samples, as stored.
inline LibpngImage LibpngDecode(const Bytes& file, bool keepAlpha = false)
{
    struct Source {
        const Bytes* bytes;
        size_t pos;
    } src{&file, 0};
    LibpngImage img;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &img, [](png_structp p, png_const_charp msg) {
        static_cast<LibpngImage*>(png_get_error_ptr(p))->error = msg;
        png_longjmp(p, 1);
    }, [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    Bytes row;  // made before setjmp: a longjmp must not skip its destructor
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        img.ok = false;
        return img;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep out, png_size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        if (s->pos + n > s->bytes->size())
            png_error(p, "read past end");
        std::memcpy(out, s->bytes->data() + s->pos, n);
        s->pos += n;
    });
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    img.depth = png_get_bit_depth(png, info);
    img.colorType = png_get_color_type(png, info);
    if ((img.colorType & PNG_COLOR_MASK_ALPHA) && !keepAlpha)
        png_set_strip_alpha(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < img.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        img.pixels.insert(img.pixels.end(), row.begin(), row.end());
    }
    png_read_end(png, info);
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &pal, &n))
        img.palette.assign(pal, pal + n);
    int unit = 0;
    if (png_get_pHYs(png, info, &img.xPpm, &img.yPpm, &unit)) {
        img.hasPhys = true;
        img.physUnit = unit;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    img.ok = true;
    return img;
}

// The folder for files the tests write, beside the test programs.  Each
// test writes names of its own, so tests running side by side never meet.
inline std::string TempDir()
{
    static const std::string dir = [] {
        const std::string d = std::string(ZUBPNG_OUT_DIR) + "/png-test-files/";
        mkdir(d.c_str(), 0755);
        return d;
    }();
    return dir;
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline Bytes ReadFile(const std::string& path)
{
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// pngcheck's verdict on the bytes (every CRC, chunk order, IDAT length and
// the zlib stream); its report goes into *report.
inline bool PngcheckAccepts(const Bytes& bytes, const std::string& stem, std::string* report)
{
    const std::string path = TempDir() + stem + ".png";
    WriteFile(path, bytes);
    const std::string cmd = "pngcheck -v '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *report = "cannot run pngcheck";
        return false;
    }
    char buf[512];
    report->clear();
    while (std::fgets(buf, sizeof buf, p))
        *report += buf;
    const int status = pclose(p);
    return status == 0;
}

}  // namespace pngtest
