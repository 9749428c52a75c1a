// One pass of each measured loop, for counting instructions under
// valgrind --tool=callgrind --collect-atstart=no (not a benchmark program).
// Only the loop itself is collected; loading and checking are not.
//
//   cg_loops CASE FILE.png...
//   CASE: inflate-zubpng inflate-zlib      the files' IDAT streams, 8 KiB windows
//         inflate-libdeflate               the same streams, each in one call
//         deflate-zubpng deflate-zlib6     the delivered rows with filter byte 0
//         read-zubpng read-libpng          whole files from memory
//         write-zubpng write-libpng        the rows, filter None, level 6
// Prints "bytes N": the uncompressed bytes the loop handled.
#include <png.h>
#include <valgrind/callgrind.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "zip/stream.h"
#include "zub_host.h"

namespace {

using zubbench::Bytes;
using zubbench::Desc;

// One input file, prepared in full before collection starts, so that the measured loops touch
// neither the disk nor the chunk layout. The inflate cases take idat, the deflate and write cases
// take rows, and the read cases take data.
struct File {
    Bytes data, idat, rows;
    Desc desc;
    size_t raw = 0;  // inflated IDAT size
};

// Fills one File and returns false when the file cannot be loaded, described or decoded by libpng.
// The chunk walk below checks no CRC; a damaged stream shows up in the libpng decode at the end.
bool Load(const std::string& path, File* f)
{
    if (!zubbench::LoadFile(path, &f->data) || !zubbench::Describe(f->data, &f->desc))
        return false;
    // Starts behind the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the data and 4
    // of CRC, hence the 12 bytes beyond the data.
    for (size_t at = 8; at + 12 <= f->data.size();) {
        const uint32_t len = zubbench::Be32(&f->data[at]);
        // The loop condition keeps this subtraction from wrapping, and comparing this way avoids
        // an overflow that at + 12 + len could bring. In a 100-byte file with at = 33, a length
        // above 55 ends the walk.
        if (len > f->data.size() - at - 12)
            break;
        // The payloads are joined in file order because all IDAT chunks together form one zlib
        // stream, which may be cut at any byte.
        if (std::memcmp(&f->data[at + 4], "IDAT", 4) == 0)
            f->idat.insert(f->idat.end(), f->data.begin() + long(at + 8), f->data.begin() + long(at + 8 + len));
        at += 12 + size_t(len);
    }
    // One filter byte goes before each row: 50 rows of 400 bytes inflate to 401 * 50 = 20050. The
    // inflate cases are checked against this number.
    f->raw = (f->desc.fileRowBytes + 1) * f->desc.h;
    // The delivered rows, by libpng.
    f->rows.resize(f->desc.imageBytes());
    return zubbench::LibpngRead(f->data, f->rows.data(), f->rows.size());
}

// As the reader drives the engine: 8 KiB of input copied into a buffer, an
// 8 KiB output window.
size_t InflateZub(const File& f)
{
    static uint8_t in[8192], out[8192];
    ZipStream zs{};
    if (InflateBegin(&zs) != 0)
        return 0;
    InflateSetOutput(&zs, out, sizeof out);
    size_t pos = 0, total = 0;
    // Hands over the next piece and returns its size, 0 once the stream is used up. A stream of
    // 20000 bytes arrives as 8192, 8192, 3616 and then 0.
    auto feed = [&] {
        const size_t n = std::min(sizeof in, f.idat.size() - pos);
        std::memcpy(in, f.idat.data() + pos, n);
        InflateSetInput(&zs, in, int32_t(n));
        pos += n;
        return n;
    };
    feed();
    for (;;) {
        const int r = InflateRun(&zs);
        // Wanting input after the last byte means a truncated stream; the total so far is returned
        // and main compares it with f.raw.
        if (r == ZIP_NEED_INPUT) {
            if (feed() == 0)
                break;
        } else if (r == ZIP_OUTPUT_FULL) {
            // The full window has to be counted before it is handed out again for new output.
            total += size_t(zs.outNext - zs.outStart);
            InflateSetOutput(&zs, out, sizeof out);
        } else {
            // The last, partly filled window counts when the stream ended properly; after an error
            // it is left out.
            total += r == ZIP_STREAM_END ? size_t(zs.outNext - zs.outStart) : 0;
            break;
        }
    }
    InflateEnd(&zs);
    return total;
}

size_t InflateZlib(const File& f)
{
    static uint8_t in[8192], out[8192];
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return 0;
    size_t pos = 0, total = 0;
    int r = Z_OK;
    while (r == Z_OK) {
        // Refills when all input is consumed, not on each turn: inflate also returns when the
        // output window is full, and copying over in at that point would lose unread bytes.
        if (z.avail_in == 0) {
            const size_t n = std::min(sizeof in, f.idat.size() - pos);
            if (n == 0)
                break;
            std::memcpy(in, f.idat.data() + pos, n);
            z.next_in = in;
            z.avail_in = uInt(n);
            pos += n;
        }
        // Each call gets an empty window, so sizeof out - avail_out is exactly what that call
        // produced.
        z.next_out = out;
        z.avail_out = sizeof out;
        r = inflate(&z, Z_NO_FLUSH);
        total += sizeof out - z.avail_out;
    }
    inflateEnd(&z);
    return total;
}

#ifdef HAVE_LIBDEFLATE
// Whole buffer in, whole buffer out: libdeflate has no streaming interface.
size_t InflateLibdeflate(libdeflate_decompressor* d, const File& f, uint8_t* out, size_t room)
{
    // The caller's room must cover the whole inflated stream. A null decompressor, from a failed
    // allocation, is reported as 0 bytes like a failed decode.
    size_t got = 0;
    if (!d || libdeflate_zlib_decompress(d, f.idat.data(), f.idat.size(), out, room, &got) != LIBDEFLATE_SUCCESS)
        return 0;
    return got;
}
#endif

// As the writer drives the engine: the filter byte and the row as two pieces.
size_t DeflateZub(const File& f, size_t* compressed)
{
    static uint8_t out[8192];
    static const uint8_t zero = 0;
    ZipStream zs{};
    if (DeflateBegin(&zs) != 0)
        return 0;
    DeflateSetOutput(&zs, out, sizeof out);
    bool ok = true;
    // Runs the engine until the piece just set is consumed or, when finishing, until the stream
    // ends. The flag is not passed to the engine; it decides whether a call for more input is a
    // normal return or a failure. Full windows are counted and reused, their contents dropped.
    auto run = [&](bool finishing) {
        for (;;) {
            const int r = DeflateRun(&zs);
            if (r == ZIP_OUTPUT_FULL) {
                *compressed += sizeof out;
                DeflateSetOutput(&zs, out, sizeof out);
            } else if (r == ZIP_NEED_INPUT && !finishing) {
                return;
            } else if (r == ZIP_STREAM_END) {
                *compressed += size_t(zs.outNext - zs.outStart);
                return;
            } else {
                ok = false;
                return;
            }
        }
    };
    const Desc& d = f.desc;
    for (uint32_t y = 0; ok && y < d.h; ++y) {
        // Each piece must be consumed before the next one is set, so both are followed by their
        // own run.
        DeflateSetInput(&zs, &zero, 1);
        run(false);
        DeflateSetInput(&zs, f.rows.data() + y * d.rowBytes, int32_t(d.rowBytes));
        run(false);
    }
    // The empty input stands before the finishing run in place of a flush argument.
    DeflateSetInput(&zs, &zero, 0);
    run(true);
    DeflateEnd(&zs);
    // Returns the uncompressed size, filter bytes included, so 0 can serve as the failure value in
    // main.
    return ok ? (d.rowBytes + 1) * d.h : 0;
}

// zlib level 6 over the same bytes, through 8 KiB output windows.
size_t DeflateZlib(const File& f, const Bytes& filtered, size_t* compressed)
{
    static uint8_t out[8192];
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit(&z, 6) != Z_OK)
        return 0;
    // The whole image is given at once. The cast is for zlib's non-const pointer type; deflate
    // does not write through it.
    z.next_in = const_cast<uint8_t*>(filtered.data());
    z.avail_in = uInt(filtered.size());
    int r;
    // With Z_FINISH from the first call, Z_OK means that the window filled up and more output is
    // waiting; Z_STREAM_END ends the loop.
    do {
        z.next_out = out;
        z.avail_out = sizeof out;
        r = deflate(&z, Z_FINISH);
        *compressed += sizeof out - z.avail_out;
    } while (r == Z_OK);
    deflateEnd(&z);
    (void)f;
    return r == Z_STREAM_END ? filtered.size() : 0;
}

// Decodes f.data from memory into out, which needs room for desc.h rows of desc.rowBytes.
bool LibpngRead(const File& f, uint8_t* out)
{
    struct Src {
        const Bytes* b;
        size_t pos;
    } src{&f.data, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so all calls below share this one cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<Src*>(png_get_io_ptr(p));
        std::memcpy(data, s->b->data() + s->pos, n);
        s->pos += n;
    });
    png_read_info(png, info);
    // Without alpha the rows have the delivered layout: an 8-bit RGBA row of 1024 pixels takes
    // 3072 bytes instead of 4096.
    if (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA)
        png_set_strip_alpha(png);
    png_read_update_info(png, info);
    for (uint32_t y = 0; y < f.desc.h; ++y)
        png_read_row(png, out + y * f.desc.rowBytes, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

// Prepares all files and buffers, toggles collection around a single pass over the files, then
// reports. Exit code 2 is for wrong usage or an unknown case, 1 for a file or loop that failed.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: cg_loops CASE FILE.png...\n");
        return 2;
    }
    const std::string what = argv[1];
    std::vector<File> files(size_t(argc - 2));
    size_t largest = 0;
    for (int i = 2; i < argc; ++i) {
        if (!Load(argv[i], &files[size_t(i - 2)])) {
            std::fprintf(stderr, "cg_loops: cannot load %s\n", argv[i]);
            return 1;
        }
        largest = std::max(largest, files[size_t(i - 2)].rows.size());
    }
    // Has one entry per file in any case, but is filled just for deflate-zlib6, ahead of
    // collection. Two rows of 3 bytes become 8 bytes: 0 a b c 0 d e f.
    std::vector<Bytes> filtered(files.size());
    if (what == "deflate-zlib6")
        for (size_t i = 0; i < files.size(); ++i) {
            const Desc& d = files[i].desc;
            for (uint32_t y = 0; y < d.h; ++y) {
                filtered[i].push_back(0);
                filtered[i].insert(filtered[i].end(), files[i].rows.begin() + long(y * d.rowBytes),
                                   files[i].rows.begin() + long((y + 1) * d.rowBytes));
            }
        }
    size_t largestRaw = 0;
    for (const File& f : files)
        largestRaw = std::max(largestRaw, f.raw);
    // Serves both the read cases, which need the delivered rows, and libdeflate, which needs the
    // larger stream with its filter bytes.
    Bytes out(std::max(largest, largestRaw)), sink;
    sink.reserve(largest + largest / 8 + 4096);
    // Called ahead of the toggle so that its work stays out of the count.
    zubbench::Entries();
#ifdef HAVE_LIBDEFLATE
    libdeflate_decompressor* ldf = what == "inflate-libdeflate" ? libdeflate_alloc_decompressor() : nullptr;
#endif
    size_t bytes = 0, compressed = 0;
    bool ok = true, known = true;

    // Collection is off at the start by the command-line option, so this toggle turns it on and
    // the one after the loop turns it off. Started without that option, the two would work the
    // other way round.
    CALLGRIND_TOGGLE_COLLECT;
    for (size_t i = 0; i < files.size() && ok; ++i) {
        const File& f = files[i];
        // The case is chosen again for each file, so these few string compares are part of the
        // count.
        if (what == "inflate-zubpng") {
            const size_t n = InflateZub(f);
            // The check compares sizes, not contents.
            ok = n == f.raw;
            bytes += n;
        } else if (what == "inflate-zlib") {
            const size_t n = InflateZlib(f);
            ok = n == f.raw;
            bytes += n;
#ifdef HAVE_LIBDEFLATE
        } else if (what == "inflate-libdeflate") {
            const size_t n = InflateLibdeflate(ldf, f, out.data(), out.size());
            ok = n == f.raw;
            bytes += n;
#endif
        } else if (what == "deflate-zubpng") {
            const size_t n = DeflateZub(f, &compressed);
            ok = n != 0;
            bytes += n;
        } else if (what == "deflate-zlib6") {
            const size_t n = DeflateZlib(f, filtered[i], &compressed);
            ok = n != 0;
            bytes += n;
        } else if (what == "read-zubpng") {
            // The in-memory source must point at this file before the driver is called with the
            // name mem.png.
            zubbench::g_mem.src = f.data.data();
            zubbench::g_mem.srcSize = f.data.size();
            ok = zubbench::DriverRead("mem.png", true, f.desc, out.data(), 0) == int64_t(f.rows.size());
            bytes += f.rows.size();
        } else if (what == "read-libpng") {
            ok = LibpngRead(f, out.data());
            bytes += f.rows.size();
        } else if (what == "write-zubpng") {
            ok = zubbench::DriverWrite("mem.png", true, f.desc, f.rows.data()) == 0;
            compressed += zubbench::g_mem.sink.size();
            bytes += f.rows.size();
        } else if (what == "write-libpng") {
            ok = LibpngWrite(f.desc, f.rows.data(), &sink);
            compressed += sink.size();
            bytes += f.rows.size();
        } else {
            // With at least one file on the command line the first turn gets here, so an unknown
            // case is reported. Leaving by break still passes the second toggle.
            known = false;
            break;
        }
    }
    CALLGRIND_TOGGLE_COLLECT;
#ifdef HAVE_LIBDEFLATE
    if (ldf)
        libdeflate_free_decompressor(ldf);
#endif

    if (!known) {
        std::fprintf(stderr, "cg_loops: unknown case %s\n", what.c_str());
        return 2;
    }
    if (!ok) {
        std::fprintf(stderr, "cg_loops: %s failed\n", what.c_str());
        return 1;
    }
    // The inflate and deflate cases count filter bytes, the read and write cases count bare rows.
    // For the inflate and read cases compressed stays 0.
    std::printf("bytes %zu\ncompressed %zu\n", bytes, compressed);
    return 0;
}
