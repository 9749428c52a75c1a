// The inflate half of the stream interface: the engine record's life, the
// windows copied into it, and every engine failure reduced to -1.
#include "io/zubmem.h"
#include "zip/zipinfla.h"
#include "zip/zubzip.h"

namespace {

constexpr int kNoEngine = -4501;
constexpr int kNoMemory = -4500;
constexpr int kEngineFailed = -1;

inline InflateEngine* EngineOf(const ZipStream* zs) { return static_cast<InflateEngine*>(zs->engine); }

}  // namespace

int InflateBegin(ZipStream* zs)
{
    // Not zero-filled: the fields are zeroed, and the window reads as zeros
    // until written (InflateEngine::windowFilled), which saves clearing 33 KB
    // per stream.
    InflateEngine* engine = static_cast<InflateEngine*>(MemAlloc(sizeof(InflateEngine), 0));
    if (!engine)
        return kNoMemory;
    ZipInflateInit(engine);
    zs->engine = engine;
    return 0;
}

void InflateSetOutput(ZipStream* zs, uint8_t* buffer, int32_t size)
{
    InflateEngine* e = EngineOf(zs);
    if (!e)
        return;
    zs->outStart = buffer;
    zs->outNext = buffer;
    zs->outSize = size;
    e->outCursor = buffer;
    e->outLeft = size;
}

void InflateSetInput(ZipStream* zs, const uint8_t* buffer, int32_t size)
{
    InflateEngine* e = EngineOf(zs);
    if (!e)
        return;
    zs->inData = buffer;
    zs->inSize = size;
    e->inCursor = buffer;
    e->inLeft = size;
}

int InflateRun(ZipStream* zs)
{
    InflateEngine* e = EngineOf(zs);
    if (!e)
        return kNoEngine;
    int r = ZipInflate(e);
    if (r != ZIP_NEED_INPUT && r != ZIP_OUTPUT_FULL && r != ZIP_STREAM_END)
        r = kEngineFailed;
    zs->outNext = e->outCursor;
    return r;
}

int InflateEnd(ZipStream* zs)
{
    InflateEngine* e = EngineOf(zs);
    if (!e)
        return 0;
    ZipInflateReleaseTables(e);
    MemFree(e);
    zs->engine = nullptr;
    return 0;
}
