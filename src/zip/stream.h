// Internal header of the driver: the compression stream interface.
//
// A ZipStream carries the caller's current windows and the engine state; the
// codec drives inflate and deflate only through these ten operations.  A run
// returns ZIP_NEED_INPUT, ZIP_OUTPUT_FULL or ZIP_STREAM_END, -1 for every
// engine failure, -4501 when the stream has no engine.
#pragma once

#include <cstdint>
#include <type_traits>

#include "errors.h"


struct ZipStream {
    uint8_t* outStart;      // start of the current output window
    uint8_t* outNext;       // first byte not yet written; brought back after every run
    int32_t outSize;        // length of the current output window
    const uint8_t* inData;  // the input window last given (a record only)
    int32_t inSize;         // its length
    void* engine;           // InflateEngine or DeflateEngine; null before Begin, after End
};
static_assert(std::is_standard_layout_v<ZipStream> && std::is_trivially_copyable_v<ZipStream>);

// ---- The wrappers both halves share -------------------------------------------
// Each half (stream_inflate.cpp, stream_deflate.cpp) says how its engine
// takes windows and runs, in a ZipEngineOps<Engine> with
//   static void TakeOutput(Engine*, uint8_t* buffer, int32_t size);
//   static void TakeInput(Engine*, const uint8_t* buffer, int32_t size);
//   static int Run(Engine*);              // the engine's own result
//   static uint8_t* OutNext(const Engine*);
// and these give the stream's Set and Run operations for it.  A run's
// result is a stream result as it is and every engine failure kErrFailed
// (the kind stays in the engine): the one place engine codes meet callers.
template <class Engine>
struct ZipEngineOps;

template <class Engine>
inline Engine* ZipEngineOf(const ZipStream* zs)
{
    return zs ? static_cast<Engine*>(zs->engine) : nullptr;
}

template <class Engine>
void ZipSetOutput(ZipStream* zs, uint8_t* buffer, int32_t size)
{
    if (Engine* e = ZipEngineOf<Engine>(zs)) {
        zs->outStart = buffer;
        zs->outNext = buffer;
        zs->outSize = size;
        ZipEngineOps<Engine>::TakeOutput(e, buffer, size);
    }
}

template <class Engine>
void ZipSetInput(ZipStream* zs, const uint8_t* buffer, int32_t size)
{
    if (Engine* e = ZipEngineOf<Engine>(zs)) {
        zs->inData = buffer;
        zs->inSize = size;
        ZipEngineOps<Engine>::TakeInput(e, buffer, size);
    }
}

template <class Engine>
int ZipRun(ZipStream* zs)
{
    Engine* e = ZipEngineOf<Engine>(zs);
    if (!e)
        return kErrInvalid;
    const int r = ZipEngineOps<Engine>::Run(e);
    zs->outNext = ZipEngineOps<Engine>::OutNext(e);
    return r == ZIP_NEED_INPUT || r == ZIP_OUTPUT_FULL || r == ZIP_STREAM_END ? r : kErrFailed;
}

int InflateBegin(ZipStream* zs);
void InflateSetOutput(ZipStream* zs, uint8_t* buffer, int32_t size);
void InflateSetInput(ZipStream* zs, const uint8_t* buffer, int32_t size);
int InflateRun(ZipStream* zs);
int InflateEnd(ZipStream* zs);

// What made a run fail: the kind the -1 of InflateRun stands for.
enum InflateFailure : int32_t {
    kInflateNoFailure = 0,
    kInflateFailHeaderCheck,    // CMF * 256 + FLG not a multiple of 31
    kInflateFailMethod,         // compression method other than 8
    kInflateFailDictionary,     // a preset dictionary asked for
    kInflateFailBlockType,      // BTYPE 3
    kInflateFailDistanceCode,   // distance code 30 or 31
    kInflateFailLengthSymbol,   // literal/length symbol 286 or 287
    kInflateFailStoredLength,   // NLEN not the complement of LEN
    kInflateFailCode,           // no symbol has the code, a run overruns the lengths,
                                // or lengths no prefix code can have
    kInflateFailMemory,         // a code table could not be had
};
// The failure of the stream's last run, or kInflateNoFailure.
InflateFailure InflateFailureOf(const ZipStream* zs);

// The first rule of zlib's inflate (RFC 1950/1951 read strictly) that the
// stream broke where the engine, by design, decodes on; never a change in
// any run's result.
enum InflateLaxness : uint8_t {
    kInflateStrict = 0,             // none so far
    kInflateLaxTooFarBack,          // a distance reaching before the stream's start
    kInflateLaxWindowSize,          // CINFO above 7: a window above 32 KiB
    kInflateLaxIncompleteCode,      // a literal/length or distance code with unused codes
                                    // (other than one code of 1 bit)
    kInflateLaxTooManyCodes,        // HLIT above 286 or HDIST above 30
    kInflateLaxCodeLengthsSet,      // a code-length code with unused codes
    kInflateLaxRepeatFirst,         // a code 16 with no length before it
};
InflateLaxness InflateLaxnessOf(const ZipStream* zs);
// zlib's words for it: "distance too far back", ...; null for kInflateStrict.
const char* InflateLaxnessName(InflateLaxness laxness);

// After ZIP_STREAM_END: the whole bytes the engine read past the final
// block (the first of the trailer; at most 4, into `held`, first byte
// first) and how many input bytes of the last window it left untaken.
// False before the stream's end.
bool InflateAfterEnd(const ZipStream* zs, uint8_t held[4], int32_t* heldCount, int32_t* inputLeft);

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
    kDeflateParseCompact = 2,   // smaller output: lazy matches over a 32 KiB window, blocks
                                // split by cost (deflate_compact.cpp)
};
// How the stream parses its blocks: kDeflateParseGreedy (the default),
// kDeflateParseFiltered, which makes filtered image rows smaller, or
// kDeflateParseCompact, smaller again for any input and slower.  Only
// before the first run: 0, or -4501 for another kind or after it.
int DeflateSetParse(ZipStream* zs, int32_t kind);
