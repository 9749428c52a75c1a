// Whole-file PNG reading and writing through the driver's entry table, side
// by side with libpng and libspng on the same files in the same run.
//
// Corpus: the PNG files in $ZUBPNG_BENCH_CORPUS/png (bench/corpus.sh makes
// them), grouped by the name's prefix up to the first '-' (photo, screen,
// derived, large); one iteration handles every file of a group.
//
// Reading delivers the rows as stored with alpha dropped, which is what the
// driver hands its host:
//   zubpng-mem   the entry points over an I/O table on memory, one row per call
//   zubpng-mem-portable  the same with the portable unfiltering and alpha
//                dropping (the reader's test switch), to show what the SIMD
//                kernels bring
//   zubpng-file  the same through the default local-file I/O (page cache)
//   libpng       png_read_row from memory, png_set_strip_alpha only
//   libpng-file  the same from the local file through stdio
//   spng         SPNG_FMT_PNG decoded row by row from memory; alpha dropped
//                by a copy loop for colour types 4 and 6
// Writing compresses those rows:
//   zubpng-mem   the entry points, one row per call, into memory (filter 0)
//   zubpng-sub, -up, -average, -paeth, -adaptive
//                the same with that row filter mode (tag 2330)
//   zubpng-mem-8t, zubpng-adaptive-8t  filter 0 and adaptive coding eight
//                blocks at once (ZUBPNG_THREADS=8), on the large image only
//   zubpng-compact  adaptive with the compact engine (tag 2350), one thread
//   libpng       filter None, zlib level 6, into memory
//   libpng-default  libpng's default settings (adaptive filters, level 6)
// Reading with the reading options (tag 2331), on files made from the
// corpus in the setup (libpng writes them; one group each over all files):
//   interlaced   every file rewritten with Adam7 (libpng's default filters)
//   16bit        every 8-bit grey or RGB file with its samples at 16 bits
//                (v * 257 plus a low byte of noise)
//   rgba-kept    every 8-bit RGB file with an alpha channel added, read with
//                its alpha kept
//   zubpng-mem   the entry points with Adam7, 16-bit or alpha kept asked for
//   libpng       png_read_image from memory with the same transformations:
//                interlace handling, png_set_scale_16 (rounded), alpha kept
// Every figure is MB/s of uncompressed row bytes.  Before timing, every
// reader's rows are checked against libpng's and every written file is
// read back with libpng.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <png.h>

#ifdef HAVE_SPNG
#include <spng.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "png/unfilter.h"
#include "zip/deflate_pool.h"
#include "zub_host.h"

namespace {

using zubbench::Bytes;
using zubbench::Desc;
using zubbench::LibpngRead;
using zubbench::LibpngWrite;

struct File {
    std::string path;
    Bytes data;
    Desc desc;
    Bytes rows;  // libpng's delivered rows: the reference and the write input
};

struct Group {
    std::string name;
    std::vector<File> files;
    size_t rowBytes = 0;  // uncompressed bytes over the group
};

// ---- libpng -------------------------------------------------------------------

// The same from a local file through stdio.
bool LibpngReadFile(const std::string& path, uint8_t* out, size_t outSize)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    if (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA)
        png_set_strip_alpha(png);
    png_read_update_info(png, info);
    const size_t rb = png_get_rowbytes(png, info);
    const uint32_t h = png_get_image_height(png, info);
    if (rb * h != outSize)
        png_error(png, "unexpected size");
    for (uint32_t y = 0; y < h; ++y)
        png_read_row(png, out + y * rb, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// ---- libspng ------------------------------------------------------------------

#ifdef HAVE_SPNG
bool SpngRead(const File& f, uint8_t* out, Bytes& rowBuf)
{
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx)
        return false;
    bool ok = spng_set_png_buffer(ctx, f.data.data(), f.data.size()) == 0 &&
              spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) == 0;
    const Desc& d = f.desc;
    const bool alpha = d.colorType == 4 || d.colorType == 6;
    rowBuf.resize(d.fileRowBytes);
    for (uint32_t y = 0; ok && y < d.h; ++y) {
        uint8_t* dst = out + y * d.rowBytes;
        const int r = spng_decode_row(ctx, alpha ? rowBuf.data() : dst, d.fileRowBytes);
        ok = r == 0 || (r == SPNG_EOI && y + 1 == d.h);
        if (ok && alpha) {
            const uint8_t* s = rowBuf.data();
            if (d.colorType == 4) {
                for (uint32_t x = 0; x < d.w; ++x)
                    dst[x] = s[2 * x];
            } else {
                for (uint32_t x = 0; x < d.w; ++x, s += 4, dst += 3) {
                    dst[0] = s[0];
                    dst[1] = s[1];
                    dst[2] = s[2];
                }
            }
        }
    }
    spng_ctx_free(ctx);
    return ok;
}
#endif

// ---- The corpus ---------------------------------------------------------------

std::string CorpusDir()
{
    const char* dir = std::getenv("ZUBPNG_BENCH_CORPUS");
    return dir ? std::string(dir) : std::string("build/bench/corpus");
}

std::vector<Group>& Groups()
{
    static std::vector<Group> groups;
    return groups;
}

bool LoadCorpus()
{
    const std::string dir = CorpusDir() + "/png";
    DIR* dp = opendir(dir.c_str());
    if (!dp) {
        std::fprintf(stderr, "bench_png: no corpus at %s (run bench/corpus.sh or set ZUBPNG_BENCH_CORPUS)\n",
                     dir.c_str());
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dp)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0)
            names.push_back(n);
    }
    closedir(dp);
    std::sort(names.begin(), names.end());
    std::map<std::string, Group> byName;
    for (const std::string& n : names) {
        File f;
        f.path = dir + "/" + n;
        if (!zubbench::LoadFile(f.path, &f.data) || !zubbench::Describe(f.data, &f.desc)) {
            std::fprintf(stderr, "bench_png: %s is not a PNG file\n", f.path.c_str());
            return false;
        }
        f.rows.resize(f.desc.imageBytes());
        if (!LibpngRead(f.data, f.rows.data(), f.rows.size())) {
            std::fprintf(stderr, "bench_png: libpng cannot read %s\n", f.path.c_str());
            return false;
        }
        const size_t dash = n.find('-');
        Group& g = byName[dash == std::string::npos ? "other" : n.substr(0, dash)];
        g.rowBytes += f.rows.size();
        g.files.push_back(std::move(f));
    }
    // Smallest groups first, the large image last.
    for (auto& [name, g] : byName) {
        g.name = name;
        Groups().push_back(std::move(g));
    }
    std::sort(Groups().begin(), Groups().end(),
              [](const Group& a, const Group& b) { return a.rowBytes < b.rowBytes; });
    return !Groups().empty();
}

// ---- Reading with options --------------------------------------------------------

struct OptionFile {
    Bytes data;     // the derived PNG file
    Bytes want;     // libpng's rows with the same transformations
    Desc desc;      // h and the delivered row size
    uint32_t options;
};
struct OptionGroup {
    std::string name;
    std::vector<OptionFile> files;
    size_t rowBytes = 0;
};
std::vector<OptionGroup>& OptionGroups()
{
    static std::vector<OptionGroup> groups;
    return groups;
}

// libpng writing rows of any format, interlaced or not, its default filters.
bool LibpngEncode(uint32_t w, uint32_t h, int depth, int ct, bool interlace, const Bytes& palette,
                  const Bytes& rows, Bytes* sink)
{
    sink->clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<Bytes*>(png_get_io_ptr(p));
        s->insert(s->end(), data, data + n);
    }, nullptr);
    png_set_IHDR(png, info, w, h, depth, ct, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (ct == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(palette.data()), int(palette.size() / 3));
    png_write_info(png, info);
    const size_t rb = rows.size() / h;
    std::vector<png_bytep> pointers(h);
    for (uint32_t y = 0; y < h; ++y)
        pointers[y] = const_cast<png_bytep>(rows.data() + y * rb);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// libpng reading the whole image as the options deliver it: interlace
// handling, 16 bits scaled with rounding, alpha kept.
bool LibpngReadTransformed(const Bytes& file, uint8_t* out, size_t outSize, std::vector<png_bytep>& pointers)
{
    zubbench::MemSrc src{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<zubbench::MemSrc*>(png_get_io_ptr(p));
        if (n > s->b->size() - s->pos)
            png_error(p, "read past the end");
        std::memcpy(data, s->b->data() + s->pos, n);
        s->pos += n;
    });
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) == 16)
        png_set_scale_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t rb = png_get_rowbytes(png, info);
    const uint32_t h = png_get_image_height(png, info);
    if (rb * h != outSize)
        png_error(png, "unexpected size");
    pointers.resize(h);
    for (uint32_t y = 0; y < h; ++y)
        pointers[y] = out + y * rb;
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void AddOptionFile(OptionGroup& g, Bytes&& data, size_t deliveredRow, uint32_t h, uint32_t options)
{
    OptionFile f;
    f.data = std::move(data);
    f.desc.h = h;
    f.desc.rowBytes = deliveredRow;
    f.options = options;
    f.want.resize(deliveredRow * h);
    g.rowBytes += f.want.size();
    g.files.push_back(std::move(f));
}

// The derived files of every corpus file, and libpng's rows of each.
bool MakeOptionGroups()
{
    OptionGroup interlaced{"interlaced", {}, 0}, sixteen{"16bit", {}, 0}, rgba{"rgba-kept", {}, 0};
    Bytes png;
    for (const Group& g : Groups())
        for (const File& f : g.files) {
            const Desc& d = f.desc;
            const int ct = d.colorType == 3 ? PNG_COLOR_TYPE_PALETTE : d.samples() == 3 ? PNG_COLOR_TYPE_RGB
                                                                                      : PNG_COLOR_TYPE_GRAY;
            if (!LibpngEncode(d.w, d.h, d.depth, ct, true, d.palette, f.rows, &png))
                return false;
            AddOptionFile(interlaced, std::move(png), d.rowBytes, d.h, ZUB_READ_ADAM7);
            if (d.depth != 8 || ct == PNG_COLOR_TYPE_PALETTE)
                continue;
            Bytes wide(f.rows.size() * 2);
            for (size_t i = 0; i < f.rows.size(); ++i) {
                const uint32_t v = f.rows[i] * 257u ^ ((i * 2654435761u) >> 24 & 0x7F);
                wide[2 * i] = uint8_t(v >> 8);
                wide[2 * i + 1] = uint8_t(v);
            }
            if (!LibpngEncode(d.w, d.h, 16, ct, false, d.palette, wide, &png))
                return false;
            AddOptionFile(sixteen, std::move(png), d.rowBytes, d.h, ZUB_READ_16BIT);
            if (ct != PNG_COLOR_TYPE_RGB)
                continue;
            Bytes withAlpha(size_t(d.w) * 4 * d.h);
            for (uint32_t y = 0; y < d.h; ++y)
                for (uint32_t x = 0; x < d.w; ++x) {
                    const uint8_t* s = f.rows.data() + size_t(y) * d.rowBytes + 3 * x;
                    uint8_t* o = withAlpha.data() + (size_t(y) * d.w + x) * 4;
                    o[0] = s[0], o[1] = s[1], o[2] = s[2];
                    o[3] = uint8_t((x + y) % 64 < 48 ? 255 : (x * 7 + y * 3) & 0xFF);  // mostly opaque
                }
            if (!LibpngEncode(d.w, d.h, 8, PNG_COLOR_TYPE_RGBA, false, d.palette, withAlpha, &png))
                return false;
            AddOptionFile(rgba, std::move(png), size_t(d.w) * 4, d.h, ZUB_READ_ALPHA_KEEP);
        }
    std::vector<png_bytep> pointers;
    Bytes out;
    for (OptionGroup* g : {&interlaced, &sixteen, &rgba}) {
        for (OptionFile& f : g->files) {
            if (!LibpngReadTransformed(f.data, f.want.data(), f.want.size(), pointers)) {
                std::fprintf(stderr, "bench_png: libpng cannot read a derived %s file\n", g->name.c_str());
                return false;
            }
            out.assign(f.want.size(), 0xA5);
            zubbench::g_mem.src = f.data.data();
            zubbench::g_mem.srcSize = f.data.size();
            if (zubbench::DriverRead("mem.png", true, f.desc, out.data(), 0, f.options) != int64_t(out.size()) ||
                out != f.want) {
                std::fprintf(stderr, "bench_png: the driver reads a derived %s file wrong\n", g->name.c_str());
                return false;
            }
        }
        if (!g->files.empty())
            OptionGroups().push_back(std::move(*g));
    }
    return true;
}

void BM_ReadOptions(benchmark::State& state, const OptionGroup* g, bool driver)
{
    size_t largest = 0;
    for (const OptionFile& f : g->files)
        largest = std::max(largest, f.want.size());
    Bytes out(largest);
    std::vector<png_bytep> pointers;
    for (auto _ : state) {
        for (const OptionFile& f : g->files) {
            bool ok;
            if (driver) {
                zubbench::g_mem.src = f.data.data();
                zubbench::g_mem.srcSize = f.data.size();
                ok = zubbench::DriverRead("mem.png", true, f.desc, out.data(), 0, f.options) ==
                     int64_t(f.want.size());
            } else {
                ok = LibpngReadTransformed(f.data, out.data(), f.want.size(), pointers);
            }
            if (!ok) {
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(g->rowBytes) * int64_t(state.iterations()));
    state.counters["in"] = double(g->rowBytes);
    state.counters["files"] = double(g->files.size());
}

// Every unfilter set builds on SSE2: without it the reader unfilters with
// the portable kernels and keeps its inflate as it is.
constexpr uint32_t kPortableUnfilter = kCpuSse2;

// Every reader gives libpng's rows; every written file reads back as its input.
bool Verify()
{
    Bytes out, rowBuf, sink;
    for (const Group& g : Groups())
        for (const File& f : g.files) {
            out.assign(f.rows.size(), 0xA5);
            zubbench::g_mem.src = f.data.data();
            zubbench::g_mem.srcSize = f.data.size();
            if (zubbench::DriverRead("mem.png", true, f.desc, out.data(), 0) != int64_t(f.rows.size()) ||
                out != f.rows) {
                std::fprintf(stderr, "bench_png: the driver reads %s wrong (memory I/O)\n", f.path.c_str());
                return false;
            }
            out.assign(f.rows.size(), 0xA5);
            SetCpuTestMask(kPortableUnfilter);
            const int64_t portable = zubbench::DriverRead("mem.png", true, f.desc, out.data(), 0);
            SetCpuTestMask(0);
            if (portable != int64_t(f.rows.size()) || out != f.rows) {
                std::fprintf(stderr, "bench_png: the driver reads %s wrong (portable kernels)\n", f.path.c_str());
                return false;
            }
            out.assign(f.rows.size(), 0xA5);
            if (zubbench::DriverRead(f.path, false, f.desc, out.data(), 0) != int64_t(f.rows.size()) ||
                out != f.rows) {
                std::fprintf(stderr, "bench_png: the driver reads %s wrong (file I/O)\n", f.path.c_str());
                return false;
            }
            out.assign(f.rows.size(), 0xA5);
            if (!LibpngReadFile(f.path, out.data(), out.size()) || out != f.rows) {
                std::fprintf(stderr, "bench_png: libpng reads %s wrong from the file\n", f.path.c_str());
                return false;
            }
#ifdef HAVE_SPNG
            out.assign(f.rows.size(), 0xA5);
            if (!SpngRead(f, out.data(), rowBuf) || out != f.rows) {
                std::fprintf(stderr, "bench_png: spng reads %s wrong\n", f.path.c_str());
                return false;
            }
#endif
            if (zubbench::DriverWrite("mem.png", true, f.desc, f.rows.data()) != 0) {
                std::fprintf(stderr, "bench_png: the driver cannot write %s\n", f.path.c_str());
                return false;
            }
            out.assign(f.rows.size(), 0xA5);
            if (!LibpngRead(zubbench::g_mem.sink, out.data(), out.size()) || out != f.rows) {
                std::fprintf(stderr, "bench_png: the driver's file of %s reads back wrong\n", f.path.c_str());
                return false;
            }
            for (int32_t mode = 1; mode <= 5; ++mode) {
                out.assign(f.rows.size(), 0xA5);
                if (zubbench::DriverWrite("mem.png", true, f.desc, f.rows.data(), mode) != 0 ||
                    !LibpngRead(zubbench::g_mem.sink, out.data(), out.size()) || out != f.rows) {
                    std::fprintf(stderr, "bench_png: the driver's file of %s in filter mode %d reads back wrong\n",
                                 f.path.c_str(), int(mode));
                    return false;
                }
            }
            out.assign(f.rows.size(), 0xA5);
            if (zubbench::DriverWrite("mem.png", true, f.desc, f.rows.data(), 5, ZUB_COMPRESSION_COMPACT) != 0 ||
                !LibpngRead(zubbench::g_mem.sink, out.data(), out.size()) || out != f.rows) {
                std::fprintf(stderr, "bench_png: the compact file of %s reads back wrong\n", f.path.c_str());
                return false;
            }
            for (bool defaults : {false, true}) {
                if (!LibpngWrite(f.desc, f.rows.data(), &sink, defaults) ||
                    !LibpngRead(sink, out.data(), out.size()) || out != f.rows) {
                    std::fprintf(stderr, "bench_png: libpng's file of %s reads back wrong\n", f.path.c_str());
                    return false;
                }
            }
        }
    return true;
}

// ---- Benchmarks ---------------------------------------------------------------

enum Reader { kZubMem, kZubMemPortable, kZubFile, kLibpng, kLibpngFile, kSpng };
const char* const kReaderNames[] = {"zubpng-mem", "zubpng-mem-portable", "zubpng-file",
                                    "libpng",     "libpng-file",         "spng"};

void BM_Read(benchmark::State& state, const Group* g, Reader who)
{
    size_t largest = 0;
    for (const File& f : g->files)
        largest = std::max(largest, f.rows.size());
    Bytes out(largest), rowBuf;
    for (auto _ : state) {
        for (const File& f : g->files) {
            bool ok = true;
            switch (who) {
            case kZubMem:
            case kZubMemPortable:
                SetCpuTestMask(who == kZubMemPortable ? kPortableUnfilter : 0);
                zubbench::g_mem.src = f.data.data();
                zubbench::g_mem.srcSize = f.data.size();
                ok = zubbench::DriverRead("mem.png", true, f.desc, out.data(), 0) == int64_t(f.rows.size());
                SetCpuTestMask(0);
                break;
            case kZubFile:
                ok = zubbench::DriverRead(f.path, false, f.desc, out.data(), 0) == int64_t(f.rows.size());
                break;
            case kLibpng:
                ok = LibpngRead(f.data, out.data(), f.rows.size());
                break;
            case kLibpngFile:
                ok = LibpngReadFile(f.path, out.data(), f.rows.size());
                break;
            case kSpng:
#ifdef HAVE_SPNG
                ok = SpngRead(f, out.data(), rowBuf);
#endif
                break;
            }
            if (!ok) {
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(g->rowBytes) * int64_t(state.iterations()));
    state.counters["in"] = double(g->rowBytes);
    state.counters["files"] = double(g->files.size());
}

// This project's writers are the row filter modes 0 to 5 in order, then
// filter 0 and adaptive with eight threads.
enum Writer {
    kWriteZubMem,
    kWriteZubAdaptive = kWriteZubMem + 5,
    kWriteLibpng,
    kWriteLibpngDefault,
    kWriteZubMem8,
    kWriteZubAdaptive8,
    kWriteZubCompact
};
const char* const kWriterNames[] = {"zubpng-mem",   "zubpng-sub",      "zubpng-up", "zubpng-average",
                                    "zubpng-paeth", "zubpng-adaptive", "libpng",    "libpng-default",
                                    "zubpng-mem-8t", "zubpng-adaptive-8t", "zubpng-compact"};

void BM_Write(benchmark::State& state, const Group* g, Writer who)
{
    // Eight blocks coded at once, as ZUBPNG_THREADS=8 would ask.
    ZipThreadsOverride(who == kWriteZubMem8 || who == kWriteZubAdaptive8 ? 8 : 0);
    Bytes sink;
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (const File& f : g->files) {
            bool ok;
            if (who <= kWriteZubAdaptive || who >= kWriteZubMem8) {
                // Filter 0 without the tag, as every existing host writes.
                int32_t mode = who == kWriteZubMem || who == kWriteZubMem8 ? zubbench::kNoFilterTag
                                                                           : int32_t(who - kWriteZubMem);
                if (who == kWriteZubAdaptive8 || who == kWriteZubCompact)
                    mode = int32_t(kWriteZubAdaptive - kWriteZubMem);
                ok = zubbench::DriverWrite("mem.png", true, f.desc, f.rows.data(), mode,
                                           who == kWriteZubCompact ? ZUB_COMPRESSION_COMPACT : -1) == 0;
                out += zubbench::g_mem.sink.size();
            } else {
                ok = LibpngWrite(f.desc, f.rows.data(), &sink, who == kWriteLibpngDefault);
                out += sink.size();
            }
            if (!ok) {
                state.SkipWithError("write failed");
                return;
            }
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(g->rowBytes) * int64_t(state.iterations()));
    state.counters["in"] = double(g->rowBytes);
    state.counters["out"] = double(out);
    state.counters["files"] = double(g->files.size());
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!LoadCorpus() || !Verify() || !MakeOptionGroups())
        return 1;
    for (const Group& g : Groups()) {
        for (int r = kZubMem; r <= kSpng; ++r) {
#ifndef HAVE_SPNG
            if (r == kSpng)
                continue;
#endif
            const std::string name = "PngRead/" + g.name + "/" + kReaderNames[r];
            benchmark::RegisterBenchmark(name.c_str(), BM_Read, &g, Reader(r))->Unit(benchmark::kMillisecond);
        }
        for (int w = kWriteZubMem; w <= kWriteZubCompact; ++w) {
            if ((w == kWriteZubMem8 || w == kWriteZubAdaptive8) && g.name != "large")
                continue;
            const std::string name = "PngWrite/" + g.name + "/" + kWriterNames[w];
            benchmark::RegisterBenchmark(name.c_str(), BM_Write, &g, Writer(w))->Unit(benchmark::kMillisecond);
        }
    }
    for (const OptionGroup& g : OptionGroups())
        for (const bool driver : {true, false}) {
            const std::string name = "PngReadOpt/" + g.name + "/" + (driver ? "zubpng-mem" : "libpng");
            benchmark::RegisterBenchmark(name.c_str(), BM_ReadOptions, &g, driver)->Unit(benchmark::kMillisecond);
        }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
