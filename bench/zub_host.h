// What the benchmark programs share: a PNG file's description (from its
// IHDR and PLTE), the driver driven through its entry table as a host drives
// it, and an I/O table over memory so that the disk is not measured.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "duvoradn.h"
#include "zubpng/zubpng.h"

namespace zubbench {

using Bytes = std::vector<uint8_t>;

// False means the file could not be opened, and out is then left as it was. An empty file gives
// true with an empty vector, which Describe turns down by its size check.
inline bool LoadFile(const std::string& path, Bytes* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// PNG stores its numbers with the high byte first: 00 00 01 2C gives 300. The bytes are widened to
// uint32_t before shifting, because a plain int would overflow when p[0] is 0x80 or more.
inline uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The image as the driver reads and writes it.
struct Desc {
    uint32_t w = 0, h = 0;
    int depth = 0, colorType = 0, interlace = 0;
    Bytes palette;         // RGB triplets of PLTE
    size_t fileRowBytes = 0;  // a stored row without its filter byte
    size_t rowBytes = 0;      // a delivered row: alpha dropped
    // Alpha does not count here and a palette index is one sample, so colour types 0, 3 and 4 give
    // 1, and types 2 and 6 give 3.
    int samples() const { return colorType == 2 || colorType == 6 ? 3 : 1; }
    int photometric() const { return colorType == 3 ? 3 : samples() == 3 ? 2 : 1; }
    size_t imageBytes() const { return rowBytes * h; }
};

// Relies on IHDR being the first chunk, so its fields sit at fixed offsets. The chunk walk after
// that only looks for the palette.
inline bool Describe(const Bytes& file, Desc* d)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // 33 bytes are the signature (8) plus a whole IHDR chunk: length 4, type 4, data 13, CRC 4.
    // This keeps the fixed offsets below, up to 28, inside the file.
    if (file.size() < 33 || std::memcmp(file.data(), sig, 8) != 0 || std::memcmp(&file[12], "IHDR", 4) != 0)
        return false;
    *d = Desc();
    d->w = Be32(&file[16]);
    d->h = Be32(&file[20]);
    d->depth = file[24];
    d->colorType = file[25];
    d->interlace = file[28];
    // Channels by colour type; 0 marks types 1 and 5, which PNG does not define.
    static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
    // The range test has to come first, since it guards the index into channels.
    if (d->colorType > 6 || channels[d->colorType] == 0)
        return false;
    const int ch = channels[d->colorType];
    // Rounds up to whole bytes, as PNG pads each row: 10 pixels of 1 bit give (10 + 7) / 8 = 2
    // bytes.
    d->fileRowBytes = (size_t(d->depth) * d->w * ch + 7) / 8;
    // Grey with alpha keeps one channel of two, RGBA three of four: 100 RGBA pixels of 8 bits are
    // stored in 400 bytes and delivered in 300.
    d->rowBytes = d->colorType == 4 ? d->fileRowBytes / 2 : d->colorType == 6 ? d->fileRowBytes / 4 * 3 : d->fileRowBytes;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t len = Be32(&file[at]);
        // The loop condition guarantees at + 12 <= size, so the subtraction cannot wrap, and a
        // length running past the end of the file stops the walk.
        if (len > file.size() - at - 12)
            break;
        if (std::memcmp(&file[at + 4], "PLTE", 4) == 0)
            d->palette.assign(file.begin() + long(at + 8), file.begin() + long(at + 8 + len));
        // PLTE must come before the image data, so nothing after the first IDAT matters here.
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            break;
        at += 12 + size_t(len);
    }
    return true;
}

// ---- The driver's entry table -------------------------------------------------

inline const ZubEntryTable& Entries()
{
    // Filled once, on the first call, and shared by all later callers. Zeroing first means that a
    // slot ZubIFSetup leaves alone stays null.
    static ZubEntryTable t = [] {
        ZubEntryTable e;
        std::memset(&e, 0, sizeof e);
        int32_t value = 0;
        ZubIFSetup(&value, &e);
        return e;
    }();
    return t;
}

// ---- I/O over memory: one file at a time ------------------------------------------

struct MemFile {
    const uint8_t* src = nullptr;  // the file being read, not copied
    size_t srcSize = 0;
    Bytes sink;                    // the file being written
    bool writing = false;
    int64_t pos = 0;
};
// The I/O slots receive no context pointer, so this single global is the state behind all of them.
// Names and handles are ignored; a caller sets src and srcSize before opening, and the bytes must
// stay alive while they are read.
inline MemFile g_mem;

// Leaves src alone, but from here on reads and seeks work on sink, until MemOpen switches back.
inline int32_t MemCreate(const char*, int32_t, int32_t, const char*, int32_t)
{
    g_mem.sink.clear();
    g_mem.writing = true;
    g_mem.pos = 0;
    return 1;
}
inline int32_t MemDelete(const char*, int32_t) { return 0; }
inline int32_t MemOpen(const char*, int32_t, int32_t, const char*, int32_t)
{
    if (!g_mem.src)
        return ZUB_ERR_NOT_FOUND;
    g_mem.writing = false;
    g_mem.pos = 0;
    return 1;
}
inline int32_t MemClose(int32_t) { return 0; }
inline int32_t MemWrite(int32_t, const void* b, int32_t n)
{
    // Grows only when the write passes the end, so seeking back to overwrite earlier bytes keeps
    // what follows. With 100 bytes, position 96 and n = 10, the sink becomes 106 bytes. Success is
    // reported as 0, not as a byte count.
    if (g_mem.sink.size() < size_t(g_mem.pos) + size_t(n))
        g_mem.sink.resize(size_t(g_mem.pos) + size_t(n));
    std::memcpy(g_mem.sink.data() + g_mem.pos, b, size_t(n));
    g_mem.pos += n;
    return 0;
}
inline int32_t MemRead(int32_t, void* b, int32_t n)
{
    const int64_t size = g_mem.writing ? int64_t(g_mem.sink.size()) : int64_t(g_mem.srcSize);
    const uint8_t* data = g_mem.writing ? g_mem.sink.data() : g_mem.src;
    // Can be zero or negative after a seek to or past the end; the read then returns 0 and the
    // position stays. With 100 bytes and position 90, asking for 16 delivers 10.
    const int64_t avail = size - g_mem.pos;
    const int32_t got = int32_t(avail < n ? avail : n);
    if (got > 0)
        std::memcpy(b, data + g_mem.pos, size_t(got));
    g_mem.pos += got > 0 ? got : 0;
    return got > 0 ? got : 0;
}
inline int32_t MemSeek(int32_t, int32_t off, int32_t origin)
{
    const int64_t size = g_mem.writing ? int64_t(g_mem.sink.size()) : int64_t(g_mem.srcSize);
    // Origin 0 counts from the start, 1 from the current position, anything else from the end:
    // offset -8 from the end of 100 bytes lands on 92.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? g_mem.pos : size;
    g_mem.pos = base + off;
    return int32_t(g_mem.pos);
}

// Initialised by position, so the functions must keep the order of the slots in IOFns.
inline const IOFns kMemFns = {3, 0, MemCreate, MemDelete, MemOpen, MemClose, MemWrite, MemRead, MemSeek, {}};

// ---- One document --------------------------------------------------------------

inline Tag FindOrAdd(TagSet set, uint32_t number, int32_t type)
{
    // A tag already in the set is returned as it is; type is used only when a new one is made.
    Tag t = TagsFind(set, number);
    if (!t) {
        t = TagNew(number, type, 0);
        if (t && TagsAdd(set, t) != 0)
            return nullptr;
    }
    return t;
}

// Owns the tag set, the instance and at most one open page. The constructor reports no error: a
// failed step leaves open_ false, and openPage then returns null, which is what callers test.
// Close a page before opening another.
class Document {
public:
    // memIo: the memory I/O table instead of local files; readOptions: tag
    // 2331 in the instance's tags (none when 0).
    Document(const std::string& name, int32_t mode, bool memIo, uint32_t readOptions = 0)
    {
        const ZubEntryTable& e = Entries();
        if (TagsCreate(&tags_) != 0)
            return;
        Tag n = FindOrAdd(tags_, ZUB_TAG_FILE_NAME, DUV_ASCII);
        Tag m = FindOrAdd(tags_, ZUB_TAG_OPEN_MODE, DUV_LONG);
        Tag f = FindOrAdd(tags_, ZUB_TAG_DOC_FORMAT, DUV_LONG);
        // The count includes the terminating zero of the name.
        if (!n || !m || !f || TagPutValues(n, 0, DUV_ASCII, int32_t(name.size() + 1), name.c_str()) != 0 ||
            TagPutValue(m, mode) != 0 || TagPutValue(f, ZUB_FORMAT_PNG) != 0)
            return;
        if (readOptions) {
            Tag o = FindOrAdd(tags_, ZUB_TAG_READ_OPTIONS, DUV_LONG);
            if (!o || TagPutValue(o, int32_t(readOptions)) != 0)
                return;
        }
        if (e.New2(&doc_, tags_) != 0) {
            doc_ = nullptr;
            return;
        }
        // Installed before DocOpen, so that opening the document already goes through the memory
        // table.
        if (memIo && e.SetIOFns(doc_, &kMemFns) != 0)
            return;
        open_ = e.DocOpen(doc_) == 0;
    }
    ~Document()
    {
        // Undoes the constructor in reverse: page, document, instance, then the tags the instance
        // was created with. Return codes are dropped here, so a writer that must know whether the
        // page was finished calls closePage itself.
        const ZubEntryTable& e = Entries();
        if (page_)
            e.PageClose(page_);
        if (doc_) {
            if (open_)
                e.DocClose(doc_);
            e.Free(doc_);
        }
        if (tags_)
            TagsDestroy(tags_);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    PngPage* openPage(int32_t mode)
    {
        if (!open_ || Entries().PageOpen(doc_, &page_, 0, mode) != 0)
            page_ = nullptr;
        return page_;
    }
    // Closes the page; 0 or the driver's code.
    int32_t closePage()
    {
        const int32_t r = page_ ? Entries().PageClose(page_) : ZUB_ERR_INVALID;
        // Cleared even when closing failed, so the destructor does not close the page a second
        // time.
        page_ = nullptr;
        return r;
    }
    PngDoc* doc() const { return doc_; }

private:
    TagSet tags_ = nullptr;
    PngDoc* doc_ = nullptr;
    PngPage* page_ = nullptr;
    bool open_ = false;
};

// Reads the page into out, `chunk` bytes per call (0: one row per call);
// the bytes delivered, or -1.
inline int64_t DriverRead(const std::string& name, bool memIo, const Desc& d, uint8_t* out, size_t chunk,
                          uint32_t readOptions = 0)
{
    Document doc(name, ZUB_IO_READ, memIo, readOptions);
    PngPage* page = doc.openPage(ZUB_PAGE_READ);
    if (!page)
        return -1;
    const ZubEntryTable& e = Entries();
    const size_t total = d.imageBytes();
    const size_t step = chunk ? chunk : d.rowBytes;
    size_t done = 0;
    while (done < total) {
        // The last request is trimmed to what remains: 1000 bytes in steps of 300 are asked for as
        // 300, 300, 300 and 100.
        const size_t ask = total - done < step ? total - done : step;
        const int32_t got = e.PageRead(page, out + done, int32_t(ask));
        if (got < 0)
            return -1;
        done += size_t(got);
        // A short delivery ends the read, so the result can be below imageBytes(). It also keeps a
        // page that delivers 0 bytes from looping forever.
        if (size_t(got) < ask)
            break;
    }
    return int64_t(done);
}

constexpr int32_t kNoFilterTag = -1;

// Puts the description into a write page's tags; filterMode other than
// kNoFilterTag adds the row filter tag with that value.
inline bool SetWriteTags(PngPage* page, const Desc& d, int32_t filterMode = kNoFilterTag, int32_t engine = -1)
{
    TagSet t = Entries().PageTags(page);
    struct {
        uint32_t number;
        int32_t value;
    } longs[] = {{ZUB_TAG_WIDTH, int32_t(d.w)},
                 {ZUB_TAG_HEIGHT, int32_t(d.h)},
                 {ZUB_TAG_BITS_PER_SAMPLE, d.depth},
                 {ZUB_TAG_SAMPLES_PER_PIXEL, d.samples()},
                 {ZUB_TAG_PHOTOMETRIC, d.photometric()}};
    for (const auto& l : longs) {
        Tag tag = FindOrAdd(t, l.number, DUV_LONG);
        if (!tag || TagPutValue(tag, l.value) != 0)
            return false;
    }
    if (d.colorType == 3) {
        // The writer stores 2^depth entries, red values first, then green, then blue.
        const size_t n = size_t(1) << d.depth;
        std::vector<uint16_t> map(3 * n, 0);
        // Entry i puts red at i, green at n + i and blue at 2n + i; at depth 8, entry 5 fills 5,
        // 261 and 517. Each byte is repeated to fill 16 bits, so 0xFF becomes 0xFFFF. Entries
        // beyond the file's palette stay black.
        for (size_t i = 0; i < n && 3 * i + 2 < d.palette.size(); ++i)
            for (size_t c = 0; c < 3; ++c)
                map[c * n + i] = uint16_t(d.palette[3 * i + c] << 8 | d.palette[3 * i + c]);
        Tag tag = FindOrAdd(t, ZUB_TAG_COLOR_MAP, DUV_SHORT);
        if (!tag || TagPutValues(tag, 0, DUV_SHORT, int32_t(map.size()), map.data()) != 0)
            return false;
    }
    if (filterMode != kNoFilterTag) {
        Tag tag = FindOrAdd(t, ZUB_TAG_ROW_FILTER, DUV_LONG);
        if (!tag || TagPutValue(tag, filterMode) != 0)
            return false;
    }
    // A negative engine leaves the tag out, as kNoFilterTag does for the filter.
    if (engine >= 0) {
        Tag tag = FindOrAdd(t, ZUB_TAG_DEFLATE_ENGINE, DUV_LONG);
        if (!tag || TagPutValue(tag, engine) != 0)
            return false;
    }
    return true;
}

// Writes the rows (rowBytes each, h rows) one row per call; 0 or -1.
inline int DriverWrite(const std::string& name, bool memIo, const Desc& d, const uint8_t* rows,
                       int32_t filterMode = kNoFilterTag, int32_t engine = -1)
{
    Document doc(name, ZUB_OPEN_CREATE | ZUB_OPEN_NO_EXISTING, memIo);
    PngPage* page = doc.openPage(ZUB_PAGE_WRITE);
    if (!page || !SetWriteTags(page, d, filterMode, engine))
        return -1;
    const ZubEntryTable& e = Entries();
    for (uint32_t y = 0; y < d.h; ++y)
        if (e.PageWrite(page, rows + y * d.rowBytes, int32_t(d.rowBytes)) < 0)
            return -1;
    // Closed explicitly because an error while finishing the page must reach the caller.
    return doc.closePage() == 0 ? 0 : -1;
}

// libpng reading a file in memory: rows as stored, alpha stripped, nothing
// else transformed; false unless they fill exactly outSize bytes.
struct MemSrc {
    const Bytes* b;
    size_t pos;
};

inline bool LibpngRead(const Bytes& file, uint8_t* out, size_t outSize)
{
    MemSrc src{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Any png_error below, including the two raised in this function, jumps back here and ends in
    // false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<MemSrc*>(png_get_io_ptr(p));
        // pos never exceeds the size, so the subtraction cannot wrap; png_error does not return,
        // so the copy is skipped.
        if (n > s->b->size() - s->pos)
            png_error(p, "read past the end");
        std::memcpy(data, s->b->data() + s->pos, n);
        s->pos += n;
    });
    png_read_info(png, info);
    if (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA)
        png_set_strip_alpha(png);
    // Has to follow the alpha request, so that png_get_rowbytes reports the stripped row.
    png_read_update_info(png, info);
    const size_t rb = png_get_rowbytes(png, info);
    const uint32_t h = png_get_image_height(png, info);
    // Checked before any row is decoded, since out holds only outSize bytes.
    if (rb * h != outSize)
        png_error(png, "unexpected size");
    for (uint32_t y = 0; y < h; ++y)
        png_read_row(png, out + y * rb, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// libpng writing the same rows as the driver: filter None, zlib level 6;
// with defaults, libpng's own settings (its adaptive filter choice for
// 8-bit grey and RGB, None for palette and sub-byte images; level 6).
inline bool LibpngWrite(const Desc& d, const uint8_t* rows, Bytes* sink, bool defaults = false)
{
    sink->clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // On failure the sink keeps whatever was written before the error.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<Bytes*>(png_get_io_ptr(p));
        s->insert(s->end(), data, data + n);
    }, nullptr);
    // Chosen for the delivered rows, which carry no alpha: a type 6 image is written as RGB, a
    // type 4 image as grey.
    const int ct = d.colorType == 3 ? PNG_COLOR_TYPE_PALETTE : d.samples() == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(png, info, d.w, d.h, d.depth, ct, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (ct == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(d.palette.data()), int(d.palette.size() / 3));
    if (!defaults) {
        png_set_compression_level(png, 6);
        png_set_filter(png, 0, PNG_FILTER_NONE);
    }
    png_write_info(png, info);
    for (uint32_t y = 0; y < d.h; ++y)
        png_write_row(png, rows + y * d.rowBytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace zubbench
