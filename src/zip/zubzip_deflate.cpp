// The deflate half of the compression stream interface.
//
// The wrappers own the engine record's life and copy window pointers and
// sizes; everything else is the engine's.  Every engine failure leaves a run
// as -1, and a stream without an engine answers -4501.  A stream codes as
// many blocks at once as ZUBPNG_THREADS asks for (one when it is unset).
#include "io/zubmem.h"
#include "zip/zipdefla.h"
#include "zip/zippool.h"
#include "zip/zubzip.h"
#include "zubpng/zubpng.h"

namespace {

inline DeflateEngine* EngineOf(ZipStream* zs)
{
    return zs ? static_cast<DeflateEngine*>(zs->engine) : nullptr;
}

}  // namespace

int DeflateBegin(ZipStream* zs)
{
    if (!zs)
        return ZUB_ERR_INVALID;
    void* engine = MemAlloc(sizeof(DeflateEngine), kMemZeroFill);
    if (!engine)
        return ZUB_ERR_NO_MEMORY;
    if (const int32_t threads = ZipThreadsWanted(); threads > 1) {
        if (ZipDeflateSetThreads(static_cast<DeflateEngine*>(engine), threads) != 0) {
            MemFree(engine);
            return ZUB_ERR_NO_MEMORY;
        }
    }
    zs->engine = engine;
    return 0;
}

int DeflateSetThreads(ZipStream* zs, int32_t threads)
{
    DeflateEngine* e = EngineOf(zs);
    return e ? ZipDeflateSetThreads(e, threads) : ZUB_ERR_INVALID;
}

int DeflateSetParse(ZipStream* zs, int32_t kind)
{
    DeflateEngine* e = EngineOf(zs);
    if (!e || e->runState != kDeflateStart || (kind != kDeflateParseGreedy && kind != kDeflateParseFiltered && kind != kDeflateParseCompact))
        return ZUB_ERR_INVALID;
    e->parseKind = kind;
    return 0;
}

void DeflateSetOutput(ZipStream* zs, uint8_t* buffer, int32_t size)
{
    DeflateEngine* e = EngineOf(zs);
    if (!e)
        return;
    zs->outStart = buffer;
    zs->outNext = buffer;
    zs->outSize = size;
    e->outNext = buffer;
    e->outRoom = size;
    e->outSize = uint32_t(size);
}

void DeflateSetInput(ZipStream* zs, const uint8_t* buffer, int32_t size)
{
    DeflateEngine* e = EngineOf(zs);
    if (!e)
        return;
    zs->inData = buffer;
    zs->inSize = size;
    e->inNext = buffer;
    e->inLeft = size;
}

int DeflateRun(ZipStream* zs)
{
    DeflateEngine* e = EngineOf(zs);
    if (!e)
        return ZUB_ERR_INVALID;
    int rc = ZipDeflate(e);
    if (rc != ZIP_NEED_INPUT && rc != ZIP_OUTPUT_FULL && rc != ZIP_STREAM_END)
        rc = ZUB_ERR_FAILED;
    zs->outNext = e->outNext;
    return rc;
}

int DeflateEnd(ZipStream* zs)
{
    DeflateEngine* e = EngineOf(zs);
    if (!e)
        return 0;
    ZipDeflateBlocksRelease(e);  // joins the workers first
    ZipDeflateBatchDestroy(e);
    MemFreeLocked(e->blockBuffer);
    MemFree(e);
    zs->engine = nullptr;
    return 0;
}
