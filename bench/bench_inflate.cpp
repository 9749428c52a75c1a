// Inflate speed: this engine against zlib's inflate (and libdeflate when it
// is there) on the same streams in one run.
//
// Streams: the IDAT data of real PNG files (PngSuite and the PNGs found
// under /usr/share), the same images' filtered rows recompressed by zlib at
// level 6, and Paeth-filtered rows of photograph-like synthetic images at
// level 6.  Each corpus is decoded whole per iteration in two window
// regimes: 8192-byte input and output windows, as the PNG reader drives the
// engine, and one large window (all input at once, output window as large as
// the decoded data).  libdeflate has no streaming interface: it decodes
// each stream whole in both regimes, so in the 8192-byte regime its column
// is the whole-buffer speed this engine's windowed decode is held against.
// Corpus files named GROUP-NAME.png (bench/corpus.sh) give one corpus per
// group: photos, screenshots, figures and the large mosaic differ most.
//
// Counters: MB/s of decoded output for each engine and this engine's speed
// divided by the other's ("vs_zlib" >= 1 means faster than zlib).
//
// Build: -DZUBPNG_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release.
// Corpus folders can be replaced with ZUBPNG_BENCH_PNG_DIRS=dir1:dir2.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "zip/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Stream {
    Bytes z;         // zlib stream
    size_t rawSize;  // decoded size
};

struct Corpus {
    std::string name;
    std::vector<Stream> streams;
    size_t rawTotal = 0;
};

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The concatenated IDAT data of a PNG file; empty when it is not one.
Bytes IdatOf(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (file.size() < 8 || std::memcmp(file.data(), sig, 8) != 0)
        return {};
    Bytes idat;
    for (size_t p = 8; p + 12 <= file.size();) {
        const uint32_t len = Be32(&file[p]);
        if (len > file.size() - p - 12)
            return {};
        if (std::memcmp(&file[p + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), file.begin() + long(p + 8), file.begin() + long(p + 8 + len));
        p += 12 + size_t(len);
    }
    return idat;
}

bool ZlibDecode(const Bytes& z, Bytes* out)
{
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        return false;
    out->clear();
    s.next_in = const_cast<uint8_t*>(z.data());
    s.avail_in = uInt(z.size());
    uint8_t buf[65536];
    int r;
    do {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        r = inflate(&s, Z_NO_FLUSH);
        out->insert(out->end(), buf, buf + (sizeof buf - s.avail_out));
    } while (r == Z_OK);
    inflateEnd(&s);
    return r == Z_STREAM_END;
}

Bytes ZlibEncode(const Bytes& raw, int level)
{
    uLongf n = compressBound(uLong(raw.size()));
    Bytes out(n);
    if (compress2(out.data(), &n, raw.data(), uLong(raw.size()), level) != Z_OK)
        return {};
    out.resize(n);
    return out;
}

// GROUP of GROUP-NAME.png; "" for other names.
std::string GroupOf(const std::string& path)
{
    const std::string base = std::filesystem::path(path).filename().string();
    const size_t dash = base.find('-');
    return dash == std::string::npos ? std::string() : base.substr(0, dash);
}

std::vector<std::string> PngFiles(const std::string& dir, size_t maxFiles)
{
    std::vector<std::pair<uintmax_t, std::string>> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file(ec) && it->path().extension() == ".png")
            found.emplace_back(it->file_size(ec), it->path().string());
    }
    // The largest files: they dominate a real read's time.
    std::sort(found.rbegin(), found.rend());
    std::vector<std::string> files;
    for (size_t i = 0; i < found.size() && i < maxFiles; ++i)
        files.push_back(found[i].second);
    return files;
}

// Reads the PNGs of `dirs`; fills the IDAT corpus and the recompressed-rows corpus.
// Only the files of *group when it is given.
void LoadPngCorpora(const std::string& label, const std::vector<std::string>& dirs, size_t maxFiles,
                    Corpus* idat, Corpus* rows, const std::string* group = nullptr)
{
    idat->name = label + "/idat";
    rows->name = label + "/rows-level6";
    for (const std::string& dir : dirs)
        for (const std::string& path : PngFiles(dir, maxFiles)) {
            if (group && GroupOf(path) != *group)
                continue;
            Stream s{IdatOf(path), 0};
            Bytes raw;
            if (s.z.empty() || !ZlibDecode(s.z, &raw) || raw.empty())
                continue;
            s.rawSize = raw.size();
            idat->rawTotal += raw.size();
            idat->streams.push_back(std::move(s));
            Stream r{ZlibEncode(raw, 6), raw.size()};
            rows->rawTotal += raw.size();
            rows->streams.push_back(std::move(r));
        }
}

// Photograph-like RGB images (smooth light, texture noise, edges), each
// row Paeth-filtered as PNG writers do for such images, then compressed by
// zlib at level 6: the literal-heavy end of real IDAT data.
Corpus SyntheticPhotoRows()
{
    Corpus c;
    c.name = "synthetic/photo-rows-level6";
    uint32_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) & 0x0F) - 8;
    };
    for (int img = 0; img < 4; ++img) {
        const int width = 1024, height = 768, bpp = 3;
        const size_t rowBytes = size_t(width) * bpp;
        Bytes prev(rowBytes, 0), row(rowBytes), raw;
        raw.reserve((rowBytes + 1) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                for (int ch = 0; ch < bpp; ++ch) {
                    int v = 128 + (x * (ch + 1) + y * (3 - ch)) / 12 + ((x / 97 + y / 61 + img) % 3) * 30;
                    if ((x + img * 13) % 200 < 3)
                        v += 60;  // an edge
                    v += noise() / (1 + img % 2);
                    row[size_t(x) * bpp + ch] = uint8_t(std::clamp(v, 0, 255));
                }
            raw.push_back(4);  // Paeth
            for (size_t i = 0; i < rowBytes; ++i) {
                const int a = i >= size_t(bpp) ? row[i - bpp] : 0, b = prev[i],
                          cc = i >= size_t(bpp) ? prev[i - bpp] : 0;
                const int p = a + b - cc, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - cc);
                const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : cc;
                raw.push_back(uint8_t(row[i] - pred));
            }
            prev = row;
        }
        c.streams.push_back(Stream{ZlibEncode(raw, 6), raw.size()});
        c.rawTotal += raw.size();
    }
    return c;
}

std::vector<Corpus>& Corpora()
{
    static std::vector<Corpus> corpora;
    return corpora;
}

// ---- Decoders ---------------------------------------------------------------
// Each decodes every stream of a corpus and returns the bytes produced.

size_t ZubDecode(const Corpus& c, int32_t window, Bytes& inBuf, Bytes& outBuf)
{
    size_t total = 0;
    for (const Stream& s : c.streams) {
        ZipStream zs{};
        if (InflateBegin(&zs) != 0)
            std::abort();
        const int32_t outSize = window ? window : int32_t(s.rawSize);
        outBuf.resize(size_t(outSize));
        InflateSetOutput(&zs, outBuf.data(), outSize);
        size_t pos = 0;
        auto feed = [&] {
            const size_t n = window ? std::min(size_t(window), s.z.size() - pos) : s.z.size() - pos;
            // As the PNG reader does: the input is copied into the page's buffer.
            if (window) {
                std::memcpy(inBuf.data(), s.z.data() + pos, n);
                InflateSetInput(&zs, inBuf.data(), int32_t(n));
            } else {
                InflateSetInput(&zs, s.z.data() + pos, int32_t(n));
            }
            pos += n;
            return n;
        };
        feed();
        for (;;) {
            const int r = InflateRun(&zs);
            if (r == ZIP_NEED_INPUT) {
                if (feed() == 0)
                    break;
            } else if (r == ZIP_OUTPUT_FULL) {
                total += size_t(zs.outNext - zs.outStart);
                benchmark::DoNotOptimize(outBuf.data());
                InflateSetOutput(&zs, outBuf.data(), outSize);
            } else {
                total += size_t(zs.outNext - zs.outStart);
                break;
            }
        }
        InflateEnd(&zs);
    }
    return total;
}

size_t ZlibStreamDecode(const Corpus& c, int32_t window, Bytes& inBuf, Bytes& outBuf)
{
    size_t total = 0;
    for (const Stream& s : c.streams) {
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            std::abort();
        const size_t outSize = window ? size_t(window) : s.rawSize;
        outBuf.resize(outSize);
        size_t pos = 0;
        int r = Z_OK;
        while (r == Z_OK) {
            if (z.avail_in == 0) {
                const size_t n = window ? std::min(size_t(window), s.z.size() - pos) : s.z.size() - pos;
                if (n == 0)
                    break;
                if (window) {
                    std::memcpy(inBuf.data(), s.z.data() + pos, n);
                    z.next_in = inBuf.data();
                } else {
                    z.next_in = const_cast<uint8_t*>(s.z.data() + pos);
                }
                z.avail_in = uInt(n);
                pos += n;
            }
            z.next_out = outBuf.data();
            z.avail_out = uInt(outSize);
            r = inflate(&z, Z_NO_FLUSH);
            total += outSize - z.avail_out;
            benchmark::DoNotOptimize(outBuf.data());
        }
        inflateEnd(&z);
    }
    return total;
}

#ifdef HAVE_LIBDEFLATE
size_t LibdeflateDecode(const Corpus& c, Bytes& outBuf)
{
    static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t total = 0;
    for (const Stream& s : c.streams) {
        outBuf.resize(s.rawSize);
        size_t got = 0;
        if (libdeflate_zlib_decompress(d, s.z.data(), s.z.size(), outBuf.data(), s.rawSize, &got) !=
            LIBDEFLATE_SUCCESS)
            std::abort();
        total += got;
        benchmark::DoNotOptimize(outBuf.data());
    }
    return total;
}
#endif

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// One benchmark per corpus and window regime.  Every iteration decodes the
// corpus with each engine in turn; the iteration time is the sum, and the
// counters give each engine's own speed.
void BM_Inflate(benchmark::State& state, const Corpus* c, int32_t window)
{
    Bytes inBuf(8192), outBuf;
    double zub = 0, zlib = 0, ldf = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (ZubDecode(*c, window, inBuf, outBuf) != c->rawTotal) {
            state.SkipWithError("this engine decoded a wrong size");
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        if (ZlibStreamDecode(*c, window, inBuf, outBuf) != c->rawTotal) {
            state.SkipWithError("zlib decoded a wrong size");
            return;
        }
        auto t2 = std::chrono::steady_clock::now();
        zub += Seconds(t0, t1);
        zlib += Seconds(t1, t2);
#ifdef HAVE_LIBDEFLATE
        auto t3 = std::chrono::steady_clock::now();
        LibdeflateDecode(*c, outBuf);
        ldf += Seconds(t3, std::chrono::steady_clock::now());
#endif
    }
    const double mb = double(c->rawTotal) * double(state.iterations()) / 1e6;
    state.counters["zub_MB/s"] = mb / zub;
    state.counters["zlib_MB/s"] = mb / zlib;
    state.counters["vs_zlib"] = zlib / zub;
    if (ldf > 0) {
        state.counters["libdeflate_MB/s"] = mb / ldf;
        state.counters["vs_libdeflate"] = ldf / zub;
    }
    state.counters["streams"] = double(c->streams.size());
    state.counters["MB"] = double(c->rawTotal) / 1e6;
}

// Checks once that this engine gives zlib's bytes for every stream.
bool Verify(const Corpus& c)
{
    for (const Stream& s : c.streams) {
        Bytes ref, got, out(8192);
        ZlibDecode(s.z, &ref);
        ZipStream zs{};
        if (InflateBegin(&zs) != 0)
            return false;
        InflateSetOutput(&zs, out.data(), 8192);
        size_t pos = 0;
        auto feed = [&] {
            const size_t n = std::min(size_t(8192), s.z.size() - pos);
            InflateSetInput(&zs, s.z.data() + pos, int32_t(n));
            pos += n;
            return n;
        };
        feed();
        uint8_t* mark = out.data();  // first byte of the window not yet taken
        for (;;) {
            const int r = InflateRun(&zs);
            got.insert(got.end(), mark, zs.outNext);
            mark = zs.outNext;
            if (r == ZIP_OUTPUT_FULL) {
                InflateSetOutput(&zs, out.data(), 8192);
                mark = out.data();
            } else if (r != ZIP_NEED_INPUT || feed() == 0) {
                break;
            }
        }
        InflateEnd(&zs);
        if (got != ref) {
            std::fprintf(stderr, "%s: a stream of %zu bytes decodes wrong\n", c.name.c_str(), s.rawSize);
            return false;
        }
    }
    return true;
}

std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> parts;
    size_t a = 0;
    while (a <= s.size()) {
        const size_t b = std::min(s.find(':', a), s.size());
        if (b > a)
            parts.push_back(s.substr(a, b - a));
        a = b + 1;
    }
    return parts;
}

}  // namespace

int main(int argc, char** argv)
{
    auto& corpora = Corpora();
    Corpus idat, rows;
    if (const char* dirs = std::getenv("ZUBPNG_BENCH_PNG_DIRS")) {
        // One corpus per group of the files' names, in the order first seen.
        std::vector<std::string> groups;
        for (const std::string& dir : Split(dirs))
            for (const std::string& path : PngFiles(dir, 100000))
                if (std::find(groups.begin(), groups.end(), GroupOf(path)) == groups.end())
                    groups.push_back(GroupOf(path));
        for (const std::string& g : groups) {
            Corpus gi, gr;
            LoadPngCorpora(g.empty() ? "custom" : g, Split(dirs), 100000, &gi, &gr, &g);
            corpora.push_back(std::move(gi));
            corpora.push_back(std::move(gr));
        }
    } else {
        LoadPngCorpora("pngsuite", {std::string(ZUBPNG_SOURCE_DIR) + "/tests/data/pngsuite"}, 100000, &idat, &rows);
        corpora.push_back(std::move(idat));
        corpora.push_back(std::move(rows));
        Corpus i2, r2;
        LoadPngCorpora("usr-share", {"/usr/share"}, 400, &i2, &r2);
        corpora.push_back(std::move(i2));
        corpora.push_back(std::move(r2));
    }
    corpora.push_back(SyntheticPhotoRows());
    for (const Corpus& c : corpora) {
        if (c.streams.empty())
            continue;
        if (!Verify(c))
            return 1;
        benchmark::RegisterBenchmark((c.name + "/window:8192").c_str(), BM_Inflate, &c, 8192)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((c.name + "/window:large").c_str(), BM_Inflate, &c, 0)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
