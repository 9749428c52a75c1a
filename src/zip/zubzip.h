// Internal header of the driver: the compression stream interface.
//
// A ZipStream carries the caller's current windows and the engine state; the
// codec drives inflate and deflate only through these ten operations.  A run
// returns ZIP_NEED_INPUT, ZIP_OUTPUT_FULL or ZIP_STREAM_END, -1 for every
// engine failure, -4501 when the stream has no engine.
#pragma once

#include <cstdint>
#include <type_traits>

constexpr int ZIP_NEED_INPUT = 1;
constexpr int ZIP_OUTPUT_FULL = 2;
constexpr int ZIP_STREAM_END = 3;

struct ZipStream {
    uint8_t* outStart;      // start of the current output window
    uint8_t* outNext;       // first byte not yet written; brought back after every run
    int32_t outSize;        // length of the current output window
    const uint8_t* inData;  // the input window last given (a record only)
    int32_t inSize;         // its length
    void* engine;           // InflateEngine or DeflateEngine; null before Begin, after End
};
static_assert(std::is_standard_layout_v<ZipStream> && std::is_trivially_copyable_v<ZipStream>);

int InflateBegin(ZipStream* zs);
void InflateSetOutput(ZipStream* zs, uint8_t* buffer, int32_t size);
void InflateSetInput(ZipStream* zs, const uint8_t* buffer, int32_t size);
int InflateRun(ZipStream* zs);
int InflateEnd(ZipStream* zs);

int DeflateBegin(ZipStream* zs);
void DeflateSetOutput(ZipStream* zs, uint8_t* buffer, int32_t size);
void DeflateSetInput(ZipStream* zs, const uint8_t* buffer, int32_t size);
int DeflateRun(ZipStream* zs);
int DeflateEnd(ZipStream* zs);
// Blocks the stream codes at once, 1 to 64 (DeflateBegin takes ZUBPNG_THREADS);
// the stream is the same whatever the number.  Only before the first run:
// 0, -4500, or -4501 after it.
int DeflateSetThreads(ZipStream* zs, int32_t threads);
// How a deflate stream parses its blocks into literals and matches.
enum DeflateParseKind : int32_t {
    kDeflateParseGreedy = 0,    // the longest match at each position, taken at once
    kDeflateParseFiltered = 1,  // for filtered image rows (deflate_parse_filtered.cpp)
};
// How the stream parses its blocks: kDeflateParseGreedy (the default) or
// kDeflateParseFiltered, which makes filtered image rows smaller.  Only
// before the first run: 0, or -4501 for another kind or after it.
int DeflateSetParse(ZipStream* zs, int32_t kind);
