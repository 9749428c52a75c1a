// The block state of the deflate engine: blocks coded, then joined.
//
// Every block is coded on its own: its match finder and code tables start
// empty and no match reaches an earlier block.  A block's bits therefore
// depend only on its bytes and on whether it is the last one, so blocks can
// be coded side by side into bit strings of their own and the strings joined
// in order: the same stream, bit for bit, as one block after another.
//
// An engine without a batch is a batch of one: one block and the byte after
// it in the buffer, its slot in the engine record, no workers.  With a batch
// (DeflateEngine.batch not null):
// - The block buffer holds `threads` blocks and the first byte after them;
//   a batch is coded when it is full (never the last) or when the input
//   ends (the last batch: as many blocks as the bytes held need, only the
//   last one final).
// - The block state runs two phases:
//
//     phase | waits for | step                                    | next
//     ------+-----------+-----------------------------------------+---------------
//     Code  | nothing   | code every block of the batch at once   | Join
//     Join  | output    | append the blocks' bits in block order  | Code; then
//           |           |                                         | TakeInput/Flush
//
//   Code does all its work in one run; Join may stop after any byte and
//   goes on where it stopped (joinIndex, phaseCursor).
// - Each block of a batch has a slot: a block coder (deflate_block_coder.cpp)
//   writing into the slot's buffer, which has room for any block, and the
//   bits past its last whole byte.  Slots keep their symbol and coded
//   buffers from batch to batch; the finder and tables are the block's,
//   obtained and released while it is coded.  Memory: threads (or one) x
//   (symbols 64 KiB, coded bits 65 KiB, finder 128 KiB and tables while
//   coding) beside the block buffer.
// - Threads: the first batch of two or more blocks starts threads - 1
//   workers (deflate_pool.cpp); the calling thread codes too.  The workers stop
//   when the stream ends or is released, so none outlives its stream.
// - A failure in any block (no memory) fails the run with -4500, whatever
//   the number of threads; what the block obtained stays in its slot, and
//   the next run codes the blocks again (or the release frees it).
#include <cstring>

#include "io/zubmem.h"
#include "zip/deflate_compact.h"
#include "zip/deflate.h"
#include "zip/deflate_pool.h"
#include "zip/stream.h"
#include "errors.h"

struct DeflateBatch {
    int32_t threads;      // blocks coded at once: 2 to kZipPoolMaxWorkers + 1
    int32_t blocks;       // blocks in the current batch
    ZipPool* pool;        // the workers; null until a batch needs them
    DeflateSlot* slots;   // `threads` slots; null until the first batch
};

namespace {

// The one release of a slot.
void ReleaseSlot(DeflateSlot* s)
{
    DeflateBlockCoderRelease(&s->coder);
    CompactCoderDestroy(&s->compact);
    MemFree(s->coded);
    s->coded = nullptr;
}

inline DeflateSlot* SlotsOf(DeflateEngine* e) { return e->batch ? e->batch->slots : &e->single; }

// Input bytes of one block of the batch: a compact unit holds several blocks.
inline int32_t UnitOf(const DeflateEngine* e)
{
    return e->parseKind == kDeflateParseCompact ? kCompactUnit : kDeflateBlockSize;
}

// Codes block `index` of the buffer into its slot (on any thread).
void CodeSlot(void* context, int32_t index)
{
    DeflateEngine* e = static_cast<DeflateEngine*>(context);
    DeflateSlot* s = &SlotsOf(e)[index];
    const int32_t blocks = e->batch ? e->batch->blocks : 1;
    const bool compact = e->parseKind == kDeflateParseCompact;
    const int32_t unit = UnitOf(e);
    const int32_t start = index * unit;
    const int32_t left = e->bytesHeld - start;
    s->result = 0;
    if (!s->coded) {
        s->coded = static_cast<uint8_t*>(MemAlloc(compact ? kCompactCodedBytes : kDeflateCodedBytes, 0));
        if (!s->coded) {
            s->result = kErrNoMemory;
            return;
        }
    }
    // Exactly the block: the byte after it is only looked at, never coded.
    const int32_t size = left < unit ? left : unit;
    if (compact) {
        // The 32 KiB before the unit: the units before it in the buffer, or
        // the history kept from the batch before.
        const int32_t before = e->historyHeld + start;
        const int32_t history = before < kCompactHistory ? before : kCompactHistory;
        s->result = DeflateCodeCompact(&s->compact, e->blockData + start, history, size,
                                       e->finalFlag && index == blocks - 1, s->coded, &s->bits);
        return;
    }
    s->result = DeflateCodeBlock(&s->coder, e->blockData + start, size, e->finalFlag && index == blocks - 1,
                                 e->parseKind, s->coded, &s->bits);
}

// Appends a slot's bits from phaseCursor on (its whole bytes, then the tail,
// which counts as the byte after them).  0 when all are out, or
// ZIP_OUTPUT_FULL at a stop point.
int JoinSlot(DeflateEngine* e, const DeflateSlot* s)
{
    const int32_t n = s->bits.bytes;
    if (e->phaseCursor > n)
        return 0;
    if (e->bitCount >= 8 && ZipPutBits(0, 0, e))
        return ZIP_OUTPUT_FULL;  // stop point: whole bytes stored first
    while (e->phaseCursor < n) {
        const uint8_t* from = s->coded + e->phaseCursor;
        const int32_t left = n - e->phaseCursor;
        if (e->bitCount == 0) {
            // On a byte boundary: the bytes as they are.
            const int32_t m = left < e->outRoom ? left : e->outRoom;
            std::memcpy(e->outNext, from, size_t(m));
            e->phaseCursor += m;
            e->outNext += m;
            e->outRoom -= m;
            if (e->outRoom == 0)
                return ZIP_OUTPUT_FULL;  // stop point
            continue;
        }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (left >= 8 && e->outRoom > 8) {
            // 1 to 7 bits held: eight bytes at a time, shifted past them.
            const int shift = e->bitCount;
            uint64_t held = uint64_t(uint32_t(e->bitAccumulator)) & ((1u << shift) - 1);
            int32_t i = 0;
            const int32_t steps = (left < e->outRoom - 1 ? left : e->outRoom - 1) / 8;
            for (int32_t k = 0; k < steps; ++k, i += 8) {
                uint64_t word;
                std::memcpy(&word, from + i, 8);
                const uint64_t out = held | word << shift;
                std::memcpy(e->outNext + i, &out, 8);
                held = word >> (64 - shift);
            }
            e->phaseCursor += i;
            e->outNext += i;
            e->outRoom -= i;
            e->bitAccumulator = int32_t(uint32_t(held));
            continue;  // at least one byte of room is left
        }
#endif
        ++e->phaseCursor;
        if (ZipPutBits(*from, 8, e))
            return ZIP_OUTPUT_FULL;  // stop point
    }
    e->phaseCursor = n + 1;
    if (ZipPutBits(s->bits.tailBits, s->bits.tailCount, e))
        return ZIP_OUTPUT_FULL;  // stop point
    return 0;
}

}  // namespace

int ZipDeflateSetThreads(DeflateEngine* e, int32_t threads)
{
    if (!e || e->runState != kDeflateStart || e->blockBuffer)
        return kErrInvalid;
    if (threads > kZipPoolMaxWorkers + 1)
        threads = kZipPoolMaxWorkers + 1;
    if (threads <= 1) {
        ZipDeflateBatchDestroy(e);
        return 0;
    }
    if (!e->batch) {
        e->batch = static_cast<DeflateBatch*>(MemAlloc(sizeof(DeflateBatch), kMemZeroFill));
        if (!e->batch)
            return kErrNoMemory;
    }
    e->batch->threads = threads;
    return 0;
}

int32_t ZipDeflateBufferSize(const DeflateEngine* e)
{
    return (e->batch ? e->batch->threads : 1) * UnitOf(e) + 1;
}

int ZipDeflateBlocks(DeflateEngine* e)
{
    DeflateBatch* b = e->batch;
    int32_t blocks = 1;
    switch (e->blockPhase) {
    case kBlockCode:
        if (b) {
            if (!b->slots) {
                b->slots = static_cast<DeflateSlot*>(
                    MemAlloc(uint32_t(b->threads) * sizeof(DeflateSlot), kMemZeroFill));
                if (!b->slots)
                    return kErrNoMemory;
            }
            // A full buffer is `threads` blocks and one byte; the last batch
            // is as many blocks as its bytes need.
            b->blocks = e->finalFlag ? (e->bytesHeld + UnitOf(e) - 1) / UnitOf(e) : b->threads;
            if (b->blocks > 1 && !b->pool && ZipPoolCreate(&b->pool, b->threads - 1) != 0)
                return kErrNoMemory;
            ZipPoolRun(b->pool, b->blocks, CodeSlot, e);
            blocks = b->blocks;
        } else {
            CodeSlot(e, 0);
        }
        for (int32_t i = 0; i < blocks; ++i) {
            if (const int32_t rc = SlotsOf(e)[i].result)
                return rc;  // the blocks are coded again next run
        }
        e->blockPhase = kBlockJoin;
        e->joinIndex = 0;
        e->phaseCursor = 0;
        [[fallthrough]];
    case kBlockJoin:
        blocks = b ? b->blocks : 1;
        for (; e->joinIndex < blocks; ++e->joinIndex, e->phaseCursor = 0) {
            if (JoinSlot(e, &SlotsOf(e)[e->joinIndex]))
                return ZIP_OUTPUT_FULL;  // stop point
        }
        break;
    default:
        return kErrInvalid;  // not a phase this engine sets
    }

    e->blockPhase = kBlockCode;
    if (e->finalFlag) {
        e->runState = kDeflateFlush;
        return 0;
    }
    const int32_t used = blocks * UnitOf(e);
    e->bytesHeld -= used;
    e->fillPosition = e->bytesHeld;
    if (e->parseKind == kDeflateParseCompact) {
        // The last 32 KiB coded stay in front of the bytes not yet coded.
        const int32_t kept = used + e->historyHeld < kCompactHistory ? used + e->historyHeld : kCompactHistory;
        std::memmove(e->blockData - kept, e->blockData + used - kept, size_t(kept + e->bytesHeld));
        e->historyHeld = kept;
    } else {
        std::memmove(e->blockData, e->blockData + used, size_t(e->bytesHeld));
    }
    e->runState = kDeflateTakeInput;
    return e->inLeft <= 0 ? ZIP_NEED_INPUT : 0;
}

void ZipDeflateBlocksRelease(DeflateEngine* e)
{
    if (!e)
        return;
    ReleaseSlot(&e->single);
    DeflateBatch* b = e->batch;
    if (!b)
        return;
    ZipPoolDestroy(&b->pool);
    if (b->slots) {
        for (int32_t i = 0; i < b->threads; ++i)
            ReleaseSlot(&b->slots[i]);
        MemFree(b->slots);
        b->slots = nullptr;
    }
}

void ZipDeflateBatchDestroy(DeflateEngine* e)
{
    if (!e || !e->batch)
        return;
    ZipDeflateBlocksRelease(e);
    MemFree(e->batch);
    e->batch = nullptr;
}
