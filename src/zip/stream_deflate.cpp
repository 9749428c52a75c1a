// The deflate half of the compression stream interface.
//
// The wrappers own the engine record's life and copy window pointers and
// sizes; everything else is the engine's.  Every engine failure leaves a run
// as -1, and a stream without an engine answers -4501.  A stream codes as
// many blocks at once as ZUBPNG_THREADS asks for (one when it is unset).
#include "io/zubmem.h"
#include "zip/deflate.h"
#include "zip/deflate_pool.h"
#include "zip/stream.h"
#include "errors.h"

namespace {

inline DeflateEngine* EngineOf(ZipStream* zs)
{
    return zs ? static_cast<DeflateEngine*>(zs->engine) : nullptr;
}

}  // namespace

template <>
struct ZipEngineOps<DeflateEngine> {
    static void TakeOutput(DeflateEngine* e, uint8_t* buffer, int32_t size)
    {
        e->outNext = buffer;
        e->outRoom = size;
        e->outSize = uint32_t(size);
    }
    static void TakeInput(DeflateEngine* e, const uint8_t* buffer, int32_t size)
    {
        e->inNext = buffer;
        e->inLeft = size;
    }
    static int Run(DeflateEngine* e) { return ZipDeflate(e); }
    static uint8_t* OutNext(const DeflateEngine* e) { return e->outNext; }
};

int DeflateBegin(ZipStream* zs)
{
    if (!zs)
        return kErrInvalid;
    void* engine = MemAlloc(sizeof(DeflateEngine), kMemZeroFill);
    if (!engine)
        return kErrNoMemory;
    if (const int32_t threads = ZipThreadsWanted(); threads > 1) {
        if (ZipDeflateSetThreads(static_cast<DeflateEngine*>(engine), threads) != 0) {
            MemFree(engine);
            return kErrNoMemory;
        }
    }
    zs->engine = engine;
    return 0;
}

int DeflateSetThreads(ZipStream* zs, int32_t threads)
{
    DeflateEngine* e = EngineOf(zs);
    return e ? ZipDeflateSetThreads(e, threads) : kErrInvalid;
}

int DeflateSetParse(ZipStream* zs, int32_t kind)
{
    DeflateEngine* e = EngineOf(zs);
    if (!e || e->runState != kDeflateStart ||
        (kind != kDeflateParseGreedy && kind != kDeflateParseFiltered && kind != kDeflateParseCompact))
        return kErrInvalid;
    e->parseKind = kind;
    return 0;
}

void DeflateSetOutput(ZipStream* zs, uint8_t* buffer, int32_t size)
{
    ZipSetOutput<DeflateEngine>(zs, buffer, size);
}

void DeflateSetInput(ZipStream* zs, const uint8_t* buffer, int32_t size)
{
    ZipSetInput<DeflateEngine>(zs, buffer, size);
}

int DeflateRun(ZipStream* zs)
{
    return ZipRun<DeflateEngine>(zs);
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
