// Deflate speed and size: this project's engine beside zlib (levels 1, 6 and
// 9) and libdeflate (level 6, when present), in one run, on the data the PNG
// writer compresses (filter-0 image rows of real PNGs), on text and on random
// bytes.  Reports MB/s of input, the compressed size and the ratio of input
// to output, then a summary with each codec's speed relative to zlib level 6.
// "zubpng-8t" is the engine coding eight blocks at once (ZUBPNG_THREADS=8).
//
//   bench_deflate [benchmark flags]
//   ZUBPNG_BENCH_PNGS=a.png:dir/... takes the image rows from these PNG files
//   (or folders of them) instead of PngSuite; ZUBPNG_BENCH_TEXT=file takes
//   the text from that file instead of the system's licence texts.
//
// The engine is driven as the PNG writer drives it: each row's filter byte
// and its pixels are two input pieces, the output goes through 8,192-byte
// windows.  zlib and libdeflate get the whole input in one call.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#ifdef HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zip/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Data {
    std::string name;
    Bytes bytes;
    std::vector<size_t> pieces;  // sizes the engine is fed in, in order
};


// Appends the filter-0 rows of one PNG, decoded to grey, grey+alpha stripped,
// or RGB, as the driver's writer would get them.  False if unreadable.
bool AppendRows(const std::string& path, Data* d)
{
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return false;
    img.format = (img.format & PNG_FORMAT_FLAG_COLOR) ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    Bytes pixels(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr))
        return false;
    const size_t stride = PNG_IMAGE_ROW_STRIDE(img);
    for (size_t y = 0; y < img.height; ++y) {
        d->bytes.push_back(0);
        d->bytes.insert(d->bytes.end(), pixels.begin() + long(y * stride),
                        pixels.begin() + long((y + 1) * stride));
        d->pieces.push_back(1);
        d->pieces.push_back(stride);
    }
    return true;
}

constexpr const char* kLicenceDir = "/usr/share/common-licenses";

// Regular files in a folder whose names end in `suffix`, sorted.
std::vector<std::string> FilesIn(const std::string& path, const std::string& suffix)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        struct stat st;
        const std::string full = path + "/" + n;
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(full);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void AppendFile(const std::string& path, Bytes* out)
{
    std::ifstream f(path, std::ios::binary);
    out->insert(out->end(), std::istreambuf_iterator<char>(f), {});
}

void AppendPath(const std::string& path, Data* d)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        AppendRows(path, d);
        return;
    }
    for (const auto& n : FilesIn(path, ".png"))
        AppendRows(n, d);
}

void EvenPieces(Data* d, size_t size)
{
    for (size_t at = 0; at < d->bytes.size(); at += size)
        d->pieces.push_back(std::min(size, d->bytes.size() - at));
}

std::vector<Data>& Datasets()
{
    static std::vector<Data> sets = [] {
        std::vector<Data> v;

        Data rows{"image rows", {}, {}};
        const char* list = std::getenv("ZUBPNG_BENCH_PNGS");
        if (list && *list) {
            std::stringstream ss(list);
            for (std::string item; std::getline(ss, item, ':');)
                AppendPath(item, &rows);
        } else {
            AppendPath(std::string(ZUBPNG_SOURCE_DIR) + "/tests/data/pngsuite", &rows);
        }
        if (!rows.bytes.empty())
            v.push_back(rows);

        Data text{"text", {}, {}};
        const char* textFile = std::getenv("ZUBPNG_BENCH_TEXT");
        if (textFile && *textFile) {
            AppendFile(textFile, &text.bytes);
        } else {
            // English prose every Debian system has: its licence texts.
            for (const std::string& n : FilesIn(kLicenceDir, ""))
                AppendFile(n, &text.bytes);
        }
        if (text.bytes.empty()) {  // none of them: repeated words
            const char* words = "the image row filter deflate block of and a to code length ";
            while (text.bytes.size() < (1u << 20))
                text.bytes.insert(text.bytes.end(), words, words + std::strlen(words));
        }
        EvenPieces(&text, 8192);
        v.push_back(text);

        Data random{"random", Bytes(1 << 20), {}};
        std::mt19937 rng(1);
        for (auto& b : random.bytes)
            b = uint8_t(rng());
        EvenPieces(&random, 8192);
        v.push_back(random);
        return v;
    }();
    return sets;
}

// ---- The codecs: each compresses the whole input once and gives the size.

size_t RunEngine(const Data& d, Bytes& window, int threads = 1)
{
    ZipStream zs{};
    if (DeflateBegin(&zs) != 0)
        return 0;
    if (DeflateSetThreads(&zs, threads) != 0) {
        DeflateEnd(&zs);
        return 0;
    }
    size_t total = 0;
    DeflateSetOutput(&zs, window.data(), int32_t(window.size()));
    size_t at = 0;
    bool ok = true;
    auto run = [&](bool finishing) {
        for (;;) {
            const int r = DeflateRun(&zs);
            if (r == ZIP_OUTPUT_FULL) {
                total += window.size();
                DeflateSetOutput(&zs, window.data(), int32_t(window.size()));
            } else if (r == ZIP_NEED_INPUT && !finishing) {
                return;
            } else if (r == ZIP_STREAM_END) {
                total += size_t(zs.outNext - zs.outStart);
                return;
            } else if (r != ZIP_NEED_INPUT) {
                ok = false;
                return;
            }
        }
    };
    for (size_t n : d.pieces) {
        DeflateSetInput(&zs, d.bytes.data() + at, int32_t(n));
        at += n;
        run(false);
        if (!ok)
            break;
    }
    if (ok) {
        DeflateSetInput(&zs, d.bytes.data(), 0);
        run(true);
    }
    DeflateEnd(&zs);
    return ok ? total : 0;
}

size_t RunZlib(const Data& d, Bytes& out, int level)
{
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (deflateInit(&s, level) != Z_OK)
        return 0;
    s.next_in = const_cast<Bytef*>(d.bytes.data());
    s.avail_in = uInt(d.bytes.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    const int rc = deflate(&s, Z_FINISH);
    const size_t n = s.total_out;
    deflateEnd(&s);
    return rc == Z_STREAM_END ? n : 0;
}

#ifdef HAVE_LIBDEFLATE
size_t RunLibdeflate(const Data& d, Bytes& out, int level)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (!c)
        return 0;
    const size_t n = libdeflate_zlib_compress(c, d.bytes.data(), d.bytes.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    return n;
}
#endif

enum Codec { kEngine, kZlib1, kZlib6, kZlib9, kLibdeflate6, kEngine8 };
const char* const kCodecNames[] = {"zubpng", "zlib-1", "zlib-6", "zlib-9", "libdeflate-6", "zubpng-8t"};

void BM_Deflate(benchmark::State& state)
{
    const Data& d = Datasets()[size_t(state.range(0))];
    const Codec codec = Codec(state.range(1));
    Bytes out(compressBound(uLong(d.bytes.size())) + 1024);
    Bytes window(8192);
    size_t size = 0;
    for (auto _ : state) {
        switch (codec) {
        case kEngine: size = RunEngine(d, window); break;
        case kEngine8: size = RunEngine(d, window, 8); break;
        case kZlib1: size = RunZlib(d, out, 1); break;
        case kZlib6: size = RunZlib(d, out, 6); break;
        case kZlib9: size = RunZlib(d, out, 9); break;
        case kLibdeflate6:
#ifdef HAVE_LIBDEFLATE
            size = RunLibdeflate(d, out, 6);
#endif
            break;
        }
        benchmark::DoNotOptimize(size);
    }
    if (size == 0) {
        state.SkipWithError("compression failed");
        return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size()));
    state.counters["in"] = double(d.bytes.size());
    state.counters["out"] = double(size);
    state.counters["ratio"] = double(d.bytes.size()) / double(size);
    state.SetLabel(d.name + " / " + kCodecNames[codec]);
}

// Console output as usual, then one line per data set and codec: MB/s,
// output size, ratio, and speed relative to zlib level 6.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions, the median stands for the data set and codec.
            if (r.error_occurred || (r.repetitions > 1 && r.run_type == Run::RT_Iteration) ||
                (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median"))
                continue;
            const auto bps = r.counters.find("bytes_per_second");
            if (bps == r.counters.end())
                continue;
            const size_t cut = r.report_label.find(" / ");
            rows_.push_back({r.report_label.substr(0, cut), r.report_label.substr(cut + 3),
                             double(bps->second) / 1e6, r.counters.at("in"), r.counters.at("out"),
                             r.counters.at("ratio")});
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Data sets in their order, codecs in theirs (runs may come interleaved).
        auto rank = [](const Row& r) {
            size_t set = 0, codec = 0;
            while (set < Datasets().size() && Datasets()[set].name != r.set)
                ++set;
            while (codec < sizeof kCodecNames / sizeof kCodecNames[0] && r.codec != kCodecNames[codec])
                ++codec;
            return set * 16 + codec;
        };
        std::stable_sort(rows_.begin(), rows_.end(),
                         [&](const Row& a, const Row& b) { return rank(a) < rank(b); });
        std::map<std::string, double> zlib6;  // data set -> MB/s of zlib level 6
        for (const Row& r : rows_)
            if (r.codec == "zlib-6")
                zlib6[r.set] = r.mbps;
        std::printf("\n%-12s %-13s %10s %12s %12s %8s %10s\n", "data", "codec", "MB/s", "input",
                    "output", "ratio", "vs zlib-6");
        for (const Row& r : rows_) {
            const auto z = zlib6.find(r.set);
            char rel[32] = "";
            if (z != zlib6.end() && z->second > 0)
                std::snprintf(rel, sizeof rel, "%.2fx", r.mbps / z->second);
            std::printf("%-12s %-13s %10.1f %12.0f %12.0f %8.3f %10s\n", r.set.c_str(), r.codec.c_str(),
                        r.mbps, r.in, r.out, r.ratio, rel);
        }
    }

private:
    struct Row {
        std::string set, codec;
        double mbps, in, out, ratio;
    };
    std::vector<Row> rows_;
};

void RegisterAll()
{
    for (size_t i = 0; i < Datasets().size(); ++i) {
        for (int c = kEngine; c <= kEngine8; ++c) {
#ifndef HAVE_LIBDEFLATE
            if (c == kLibdeflate6)
                continue;
#endif
            const std::string name = "BM_Deflate/" + Datasets()[i].name + "/" + kCodecNames[c];
            benchmark::RegisterBenchmark(name.c_str(), BM_Deflate)->Args({int64_t(i), c})->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
