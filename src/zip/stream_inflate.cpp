// The inflate half of the stream interface: the engine record's life, the
// windows copied into it, and every engine failure reduced to -1.
#include "io/zubmem.h"
#include "zip/inflate.h"
#include "zip/stream.h"

namespace {

// A null engine comes through as null, so callers test the result; zs itself is dereferenced and
// must not be null.
inline InflateEngine* EngineOf(const ZipStream* zs) { return static_cast<InflateEngine*>(zs->engine); }

}  // namespace

// Maps the generic window operations onto the inflate engine's fields. OutNext reads the same
// cursor that TakeOutput sets, so after a run it tells how far output got.
template <>
struct ZipEngineOps<InflateEngine> {
    static void TakeOutput(InflateEngine* e, uint8_t* buffer, int32_t size)
    {
        e->outCursor = buffer;
        e->outLeft = size;
    }
    static void TakeInput(InflateEngine* e, const uint8_t* buffer, int32_t size)
    {
        e->inCursor = buffer;
        e->inLeft = size;
    }
    static int Run(InflateEngine* e) { return ZipInflate(e); }
    static uint8_t* OutNext(const InflateEngine* e) { return e->outCursor; }
};

namespace {

}  // namespace

// The engine is attached only once initialised; if allocation fails, zs->engine keeps its old
// value. An engine already attached is overwritten without being freed, so InflateEnd must come
// first.
int InflateBegin(ZipStream* zs)
{
    // Not zero-filled: the fields are zeroed, and the window reads as zeros
    // until written (InflateEngine::windowFilled), which saves clearing 33 KB
    // per stream.
    InflateEngine* engine = static_cast<InflateEngine*>(MemAlloc(sizeof(InflateEngine), 0));
    if (!engine)
        return kErrNoMemory;
    ZipInflateInit(engine);
    zs->engine = engine;
    return 0;
}

void InflateSetOutput(ZipStream* zs, uint8_t* buffer, int32_t size)
{
    ZipSetOutput<InflateEngine>(zs, buffer, size);
}

void InflateSetInput(ZipStream* zs, const uint8_t* buffer, int32_t size)
{
    ZipSetInput<InflateEngine>(zs, buffer, size);
}

int InflateRun(ZipStream* zs)
{
    return ZipRun<InflateEngine>(zs);
}

// The reason lives in the engine's state, where negative values are failures. Ask before
// InflateEnd, because a stream without an engine reports no failure.
InflateFailure InflateFailureOf(const ZipStream* zs)
{
    const InflateEngine* e = EngineOf(zs);
    if (!e || e->state >= 0)
        return kInflateNoFailure;
    switch (e->state) {
    case kInflateBadCheck: return kInflateFailHeaderCheck;
    case kInflateBadMethod: return kInflateFailMethod;
    case kInflateDictionary: return kInflateFailDictionary;
    case kInflateBadBlockType: return kInflateFailBlockType;
    case kInflateBadDistanceCode: return kInflateFailDistanceCode;
    case kInflateBadLengthSymbol: return kInflateFailLengthSymbol;
    case kInflateBadStoredLength: return kInflateFailStoredLength;
    case kErrNoMemory: return kInflateFailMemory;
    default: return kInflateFailCode;
    }
}

InflateLaxness InflateLaxnessOf(const ZipStream* zs)
{
    const InflateEngine* e = EngineOf(zs);
    return e ? static_cast<InflateLaxness>(e->laxness) : kInflateStrict;
}

const char* InflateLaxnessName(InflateLaxness laxness)
{
    // With no default case, compilers can warn about an enumerator left out; the last return
    // covers values outside the enum.
    switch (laxness) {
    case kInflateStrict: return nullptr;
    case kInflateLaxTooFarBack: return "distance too far back";
    case kInflateLaxWindowSize: return "invalid window size";
    case kInflateLaxIncompleteCode: return "incomplete code";
    case kInflateLaxTooManyCodes: return "too many length or distance codes";
    case kInflateLaxCodeLengthsSet: return "invalid code lengths set";
    case kInflateLaxRepeatFirst: return "repeat with no previous length";
    }
    return nullptr;
}

// Succeeds only once the final block has ended; otherwise the three outputs stay unwritten. The
// engine is not changed. Unused input is the held bytes followed by the inputLeft bytes still in
// the window.
bool InflateAfterEnd(const ZipStream* zs, uint8_t held[4], int32_t* heldCount, int32_t* inputLeft)
{
    const InflateEngine* e = EngineOf(zs);
    if (!e || e->state != kInfBlockEnd || !e->lastBlock)
        return false;
    // The partial byte's leftover bits are padding; the whole bytes above
    // them were taken from the input but lie past the final block.
    uint32_t bits = e->bitBuffer >> (e->bitCount % 8);
    // With bitCount 21, the shift above drops 5 padding bits and 21 / 8 gives 2 whole bytes. They
    // come out lowest first, which is input order; held has room for 32 bits.
    const int32_t n = e->bitCount / 8;
    for (int32_t i = 0; i < n; ++i, bits >>= 8)
        held[i] = static_cast<uint8_t>(bits);
    *heldCount = n;
    *inputLeft = e->inLeft;
    return true;
}

int InflateEnd(ZipStream* zs)
{
    InflateEngine* e = EngineOf(zs);
    if (!e)
        return 0;
    // The tables are reached through the record, so they must go before it is freed.
    ZipInflateReleaseTables(e);
    MemFree(e);
    // Makes a second InflateEnd return 0 instead of freeing the record twice.
    zs->engine = nullptr;
    return 0;
}
