// Memory of one read and one write (not a benchmark program).
//
//   mem_probe rss IMAGE.png ROWS.raw OUT_DIR
//       Each case runs in a child forked from this small process; the
//       parent reports the child's peak resident set (getrusage
//       ru_maxrss).  "baseline" does only what every case does besides the
//       codec (reading the raw rows from disk one row at a time), so the
//       codec's share is the difference.  Reads go through local files with
//       one row per call; writes take the rows one row per call (ROWS.raw
//       holds rows of the same width and format, repeated as needed).
//       The probe runs with every symbol bound at load (LD_BIND_NOW, set by
//       re-executing itself): bound lazily, each case's first calls fault in
//       the symbol tables of every library searched, and the packaged peers
//       are linked to bind at load while this program and the driver in it
//       are not, so only one side paid for the dynamic linker.
//   mem_probe allocs IMAGE.png...
//       Counts the driver's block allocations around the per-row loop of a
//       read (after page open, until the last row) and of a write (after the
//       first row, until the last), and the inflate blocks the stream holds.
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef HAVE_SPNG
#include <spng.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/zubmem.h"
#include "zub_host.h"

namespace {

using zubbench::Bytes;
using zubbench::Desc;

// Reads the rows from the raw file one at a time, from its start again when
// the image is taller than the file; calls sink for each.
template <class Sink>
bool ForEachRawRow(const std::string& raw, const Desc& d, Sink sink)
{
    FILE* f = std::fopen(raw.c_str(), "rb");
    if (!f)
        return false;
    Bytes row(d.rowBytes);
    bool ok = true;
    for (uint32_t y = 0; ok && y < d.h; ++y) {
        size_t got = std::fread(row.data(), 1, row.size(), f);
        if (got == 0 && y > 0) {
            std::rewind(f);
            got = std::fread(row.data(), 1, row.size(), f);
        }
        ok = got == row.size() && sink(row.data());
    }
    std::fclose(f);
    return ok;
}

bool CaseBaseline(const std::string&, const std::string& raw, const std::string&, const Desc& d)
{
    size_t sum = 0;
    const bool ok = ForEachRawRow(raw, d, [&](const uint8_t* r) {
        sum += r[0];
        return true;
    });
    return ok && sum != size_t(-1);
}

bool CaseReadZub(const std::string& png, const std::string&, const std::string&, const Desc& d)
{
    zubbench::Document doc(png, ZUB_IO_READ, false);
    PngPage* page = doc.openPage(ZUB_PAGE_READ);
    if (!page)
        return false;
    Bytes row(d.rowBytes);
    for (uint32_t y = 0; y < d.h; ++y)
        if (zubbench::Entries().PageRead(page, row.data(), int32_t(row.size())) != int32_t(row.size()))
            return false;
    return true;
}

bool CaseReadLibpng(const std::string& png, const std::string&, const std::string&, const Desc& d)
{
    FILE* f = std::fopen(png.c_str(), "rb");
    if (!f)
        return false;
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    Bytes row(d.rowBytes);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_read_struct(&p, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(p, f);
    png_read_info(p, info);
    if (png_get_color_type(p, info) & PNG_COLOR_MASK_ALPHA)
        png_set_strip_alpha(p);
    png_read_update_info(p, info);
    for (uint32_t y = 0; y < d.h; ++y)
        png_read_row(p, row.data(), nullptr);
    png_read_end(p, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    std::fclose(f);
    return true;
}

#ifdef HAVE_SPNG
bool CaseReadSpng(const std::string& png, const std::string&, const std::string&, const Desc& d)
{
    FILE* f = std::fopen(png.c_str(), "rb");
    if (!f)
        return false;
    spng_ctx* ctx = spng_ctx_new(0);
    bool ok = ctx && spng_set_png_file(ctx, f) == 0 &&
              spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) == 0;
    Bytes row(d.fileRowBytes);
    for (uint32_t y = 0; ok && y < d.h; ++y) {
        const int r = spng_decode_row(ctx, row.data(), row.size());
        ok = r == 0 || (r == SPNG_EOI && y + 1 == d.h);
    }
    spng_ctx_free(ctx);
    std::fclose(f);
    return ok;
}
#endif

bool CaseWriteZub(const std::string&, const std::string& raw, const std::string& outDir, const Desc& d)
{
    zubbench::Document doc(outDir + "/rss-zubpng.png", ZUB_OPEN_CREATE | ZUB_OPEN_NO_EXISTING, false);
    PngPage* page = doc.openPage(ZUB_PAGE_WRITE);
    if (!page || !zubbench::SetWriteTags(page, d))
        return false;
    return ForEachRawRow(raw, d, [&](const uint8_t* r) {
        return zubbench::Entries().PageWrite(page, r, int32_t(d.rowBytes)) >= 0;
    }) && doc.closePage() == 0;
}

bool CaseWriteLibpng(const std::string&, const std::string& raw, const std::string& outDir, const Desc& d)
{
    FILE* f = std::fopen((outDir + "/rss-libpng.png").c_str(), "wb");
    if (!f)
        return false;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(p, f);
    const int ct = d.colorType == 3 ? PNG_COLOR_TYPE_PALETTE : d.samples() == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(p, info, d.w, d.h, d.depth, ct, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (ct == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(p, info, reinterpret_cast<png_const_colorp>(d.palette.data()), int(d.palette.size() / 3));
    png_set_compression_level(p, 6);
    png_set_filter(p, 0, PNG_FILTER_NONE);
    png_write_info(p, info);
    const bool ok = ForEachRawRow(raw, d, [&](const uint8_t* r) {
        png_write_row(p, r);
        return true;
    });
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
    return std::fclose(f) == 0 && ok;
}

using Case = bool (*)(const std::string&, const std::string&, const std::string&, const Desc&);

int Rss(const std::string& png, const std::string& raw, const std::string& outDir)
{
    Bytes file;
    Desc d;
    if (!zubbench::LoadFile(png, &file) || !zubbench::Describe(file, &d)) {
        std::fprintf(stderr, "mem_probe: %s is not a PNG file\n", png.c_str());
        return 1;
    }
    file = Bytes();
    struct {
        const char* name;
        Case run;
    } cases[] = {
        {"baseline", CaseBaseline},     {"read/zubpng", CaseReadZub},     {"read/libpng", CaseReadLibpng},
#ifdef HAVE_SPNG
        {"read/spng", CaseReadSpng},
#endif
        {"write/zubpng", CaseWriteZub}, {"write/libpng", CaseWriteLibpng},
    };
    const std::string base = png.substr(png.find_last_of('/') + 1);
    std::printf("# image %s %ux%u, colour type %d, %.1f MB of rows\n", base.c_str(), d.w, d.h, d.colorType,
                double(d.imageBytes()) / 1e6);
    std::printf("%-14s %14s\n", "case", "peak_rss_kib");
    int failures = 0;
    for (const auto& c : cases) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0)
            _exit(c.run(png, raw, outDir, d) ? 0 : 3);
        int status = 0;
        rusage ru{};
        if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-14s %14s\n", c.name, "failed");
            ++failures;
            continue;
        }
        std::printf("%-14s %14ld\n", c.name, long(ru.ru_maxrss));
    }
    return failures ? 1 : 0;
}

// ---- Allocations in the per-row loop -------------------------------------------

int Allocs(const std::vector<std::string>& files)
{
    std::printf("%-40s %10s %10s %12s %12s %12s\n", "image", "rows", "idat_kib", "read_open", "read_rows",
                "write_rows");
    const char* tmp = std::getenv("TMPDIR");
    const std::string scratch = std::string(tmp ? tmp : "/tmp") + "/zubpng-allocs-" + std::to_string(getpid()) + ".png";
    int readBad = 0, writeBad = 0;
    for (const std::string& png : files) {
        Bytes file;
        Desc d;
        if (!zubbench::LoadFile(png, &file) || !zubbench::Describe(file, &d))
            return 1;
        uint64_t openAllocs = 0, readAllocs = 0, writeAllocs = 0;
        Bytes rows(d.imageBytes());
        {
            const uint64_t a0 = MemTestAllocCount();
            zubbench::Document doc(png, ZUB_IO_READ, false);
            PngPage* page = doc.openPage(ZUB_PAGE_READ);
            if (!page)
                return 1;
            const uint64_t a1 = MemTestAllocCount();
            for (uint32_t y = 0; y < d.h; ++y)
                if (zubbench::Entries().PageRead(page, rows.data() + y * d.rowBytes, int32_t(d.rowBytes)) !=
                    int32_t(d.rowBytes))
                    return 1;
            const uint64_t a2 = MemTestAllocCount();
            openAllocs = a1 - a0;
            readAllocs = a2 - a1;
        }
        {
            zubbench::Document doc(scratch, ZUB_OPEN_CREATE | ZUB_OPEN_NO_EXISTING, false);
            PngPage* page = doc.openPage(ZUB_PAGE_WRITE);
            if (!page || !zubbench::SetWriteTags(page, d))
                return 1;
            const ZubEntryTable& e = zubbench::Entries();
            if (e.PageWrite(page, rows.data(), int32_t(d.rowBytes)) < 0)
                return 1;
            const uint64_t a1 = MemTestAllocCount();
            for (uint32_t y = 1; y < d.h; ++y)
                if (e.PageWrite(page, rows.data() + y * d.rowBytes, int32_t(d.rowBytes)) < 0)
                    return 1;
            writeAllocs = MemTestAllocCount() - a1;
        }
        size_t idat = 0;
        for (size_t at = 8; at + 12 <= file.size();) {
            const uint32_t len = zubbench::Be32(&file[at]);
            if (len > file.size() - at - 12)
                break;
            if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
                idat += len;
            at += 12 + size_t(len);
        }
        const std::string name = png.substr(png.find_last_of('/') + 1);
        std::printf("%-40s %10u %10zu %12llu %12llu %12llu\n", name.c_str(), d.h, idat / 1024,
                    static_cast<unsigned long long>(openAllocs), static_cast<unsigned long long>(readAllocs),
                    static_cast<unsigned long long>(writeAllocs));
        readBad += readAllocs != 0;
        writeBad += writeAllocs != 0;
    }
    std::remove(scratch.c_str());
    std::printf("# reading: %d of %zu images allocate inside the per-row loop\n", readBad, files.size());
    std::printf("# writing: %d of %zu images allocate inside the per-row loop\n", writeBad, files.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "rss") == 0) {
        const char* now = std::getenv("LD_BIND_NOW");
        if (!now || !*now) {
            setenv("LD_BIND_NOW", "1", 1);
            execv("/proc/self/exe", argv);
            std::perror("mem_probe: re-executing with LD_BIND_NOW");
            return 1;
        }
        return Rss(argv[2], argv[3], argv[4]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "allocs") == 0)
        return Allocs(std::vector<std::string>(argv + 2, argv + argc));
    std::fprintf(stderr, "usage: mem_probe rss IMAGE.png ROWS.raw OUT_DIR | allocs IMAGE.png...\n");
    return 2;
}
