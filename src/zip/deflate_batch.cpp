// The deflate engine with several blocks coded at once.
//
// Every block is coded on its own: its match finder and code tables start
// empty and no match reaches an earlier block.  A block's bits therefore
// depend only on its bytes and on whether it is the last one, so blocks can
// be coded side by side into bit strings of their own and the strings joined
// in order: the same stream, bit for bit, as one block after another.
//
// How the engine changes with a batch (DeflateEngine.batch not null):
// - The block buffer holds `threads` blocks and the first byte after them;
//   a batch is coded when it is full (never the last) or when the input
//   ends (the last batch: as many blocks as the bytes held need, only the
//   last one final).
// - The block state runs two phases instead of ZipDeflateBlock's:
//
//     phase | waits for | step                                    | next
//     ------+-----------+-----------------------------------------+---------------
//     Code  | nothing   | code every block of the batch at once   | Join
//     Join  | output    | append the blocks' bits in block order  | Code; then
//           |           |                                         | TakeInput/Flush
//
//   Code does all its work in one run; Join may stop after any byte and
//   goes on where it stopped (joinIndex, phaseCursor).
// - Each block of a batch has a slot: a coder (a DeflateEngine of its own
//   that runs ZipDeflateBlock on the block, writing into the slot's buffer
//   with room to spare), the buffer, and the bits past its last whole byte.
//   Slots keep their symbol and coded buffers from batch to batch; the
//   finder and tables are the block's, obtained and released while it is
//   coded.  Memory: threads x (symbols 64 KiB, coded bits 65 KiB, finder
//   128 KiB and tables while coding) beside the block buffer.
// - Threads: the first batch of two or more blocks starts threads - 1
//   workers (deflate_pool.cpp); the calling thread codes too.  The workers stop
//   when the stream ends or is released, so none outlives its stream.
// - A failure in any block (no memory) fails the run with -4500, as one
//   thread would; the slots have released the block's finder and tables,
//   and the next run codes the batch again.
#include <cstring>

#include "io/zubmem.h"
#include "zip/deflate.h"
#include "zip/deflate_pool.h"
#include "zip/stream.h"
#include "errors.h"

namespace {

enum BatchPhase : uint32_t {
    kBatchCode = 0,  // waits for nothing: code the batch's blocks
    kBatchJoin = 1,  // waits for output: the coded bits, block by block
};

// A block's bits: at most 15 per literal and 48 per match of 3 or more bytes
// (two codes of 15 bits, 5 and 13 extra bits), so 16 per byte; the header
// takes at most 17 + 19 x 3 + 316 x (7 + 7) bits, the end code 15.  With the
// room to spare the writer never fills its window and never stops.
constexpr uint32_t kCodedBytes = 2 * uint32_t(kDeflateBlockSize) + 1024;
static_assert((17 + 19 * 3 + 316 * 14 + 15) / 8 + 1 < 1024);

struct DeflateSlot {
    DeflateEngine coder;  // parses and writes this slot's block
    uint8_t* coded;       // kCodedBytes, the block's whole bytes
    int32_t codedBytes;   // whole bytes written
    uint32_t tailBits;    // the bits after them, oldest in bit 0
    int32_t tailCount;    // 0 to 7
    int32_t result;       // 0 coded, or -4500
};

}  // namespace

struct DeflateBatch {
    int32_t threads;      // blocks coded at once: 2 to kZipPoolMaxWorkers + 1
    int32_t blocks;       // blocks in the current batch
    int32_t joinIndex;    // next block to join
    ZipPool* pool;        // the workers; null until a batch needs them
    DeflateSlot* slots;   // `threads` slots; null until the first batch
};

namespace {

void ReleaseTables(DeflateEngine* c)
{
    HashDestroy(&c->matchFinder);
    HuffMakeDestroy(&c->litLenTable);
    HuffMakeDestroy(&c->distTable);
    HuffMakeDestroy(&c->codeLenTable);
}

// Codes block `index` of the batch into its slot (on any thread).
void CodeSlot(void* context, int32_t index)
{
    const DeflateEngine* e = static_cast<const DeflateEngine*>(context);
    DeflateBatch* b = e->batch;
    DeflateSlot* s = &b->slots[index];
    const int32_t start = index * kDeflateBlockSize;
    const int32_t left = e->bytesHeld - start;
    s->result = 0;
    if (!s->coded) {
        s->coded = static_cast<uint8_t*>(MemAlloc(kCodedBytes, 0));
        if (!s->coded) {
            s->result = kErrNoMemory;
            return;
        }
    }
    DeflateEngine* c = &s->coder;
    c->runState = kDeflateBlock;
    c->blockPhase = kPhaseParse;
    c->finalFlag = e->finalFlag && index == b->blocks - 1;
    c->parseKind = e->parseKind;
    // Exactly the block: ZipDeflateBlock then keeps nothing behind it.
    c->bytesHeld = left < kDeflateBlockSize ? left : kDeflateBlockSize;
    c->blockData = e->blockData + start;
    c->inNext = nullptr;
    c->inLeft = 0;
    c->outNext = s->coded;
    c->outRoom = int32_t(kCodedBytes);
    c->outSize = kCodedBytes;
    c->bitAccumulator = 0;
    c->bitCount = 0;
    c->owesNeedInput = 0;
    const int rc = ZipDeflateBlock(c);
    if (rc != 0) {
        ReleaseTables(c);
        s->result = rc == kErrNoMemory ? rc : kErrInvalid;
        return;
    }
    s->codedBytes = int32_t(c->outNext - s->coded);
    s->tailCount = c->bitCount;
    s->tailBits = uint32_t(c->bitAccumulator) & ((1u << c->bitCount) - 1);
}

// Appends a slot's bits from phaseCursor on (its whole bytes, then the tail,
// which counts as the byte after them).  0 when all are out, or
// ZIP_OUTPUT_FULL at a stop point.
int JoinSlot(DeflateEngine* e, const DeflateSlot* s)
{
    const int32_t n = s->codedBytes;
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
    if (ZipPutBits(s->tailBits, s->tailCount, e))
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

int32_t ZipDeflateBatchBufferSize(const DeflateEngine* e)
{
    return e->batch->threads * kDeflateBlockSize + 1;
}

int ZipDeflateBatch(DeflateEngine* e)
{
    DeflateBatch* b = e->batch;
    switch (e->blockPhase) {
    case kBatchCode:
        if (!b->slots) {
            b->slots = static_cast<DeflateSlot*>(
                MemAlloc(uint32_t(b->threads) * sizeof(DeflateSlot), kMemZeroFill));
            if (!b->slots)
                return kErrNoMemory;
        }
        // A full buffer is `threads` blocks and one byte; the last batch is
        // as many blocks as its bytes need.
        b->blocks = e->finalFlag ? (e->bytesHeld + kDeflateBlockSize - 1) / kDeflateBlockSize
                                 : b->threads;
        if (b->blocks > 1 && !b->pool && ZipPoolCreate(&b->pool, b->threads - 1) != 0)
            return kErrNoMemory;
        ZipPoolRun(b->pool, b->blocks, CodeSlot, e);
        for (int32_t i = 0; i < b->blocks; ++i) {
            if (b->slots[i].result)
                return b->slots[i].result;  // the batch is coded again next run
        }
        e->blockPhase = kBatchJoin;
        b->joinIndex = 0;
        e->phaseCursor = 0;
        [[fallthrough]];
    case kBatchJoin:
        for (; b->joinIndex < b->blocks; ++b->joinIndex, e->phaseCursor = 0) {
            if (JoinSlot(e, &b->slots[b->joinIndex]))
                return ZIP_OUTPUT_FULL;  // stop point
        }
        break;
    default:
        return kErrInvalid;  // not a phase this engine sets
    }

    e->blockPhase = kBatchCode;
    if (e->finalFlag) {
        e->runState = kDeflateFlush;
        return 0;
    }
    const int32_t used = b->blocks * kDeflateBlockSize;
    e->bytesHeld -= used;
    e->fillPosition = e->bytesHeld;
    std::memmove(e->blockData, e->blockData + used, size_t(e->bytesHeld));
    e->runState = kDeflateTakeInput;
    return e->inLeft <= 0 ? ZIP_NEED_INPUT : 0;
}

void ZipDeflateBatchRelease(DeflateEngine* e)
{
    DeflateBatch* b = e ? e->batch : nullptr;
    if (!b)
        return;
    ZipPoolDestroy(&b->pool);
    if (b->slots) {
        for (int32_t i = 0; i < b->threads; ++i) {
            DeflateSlot* s = &b->slots[i];
            ReleaseTables(&s->coder);
            MemFreeLocked(s->coder.symbolBuffer);
            MemFree(s->coded);
        }
        MemFree(b->slots);
        b->slots = nullptr;
    }
}

void ZipDeflateBatchDestroy(DeflateEngine* e)
{
    if (!e || !e->batch)
        return;
    ZipDeflateBatchRelease(e);
    MemFree(e->batch);
    e->batch = nullptr;
}
