// The deflate engine: a resumable machine writing zlib streams of dynamic
// blocks, one block per 32,768 input bytes, parsed greedily.
//
// One fixed strategy, no levels: the output is fully determined by the input
// bytes, whatever the windows the caller hands over.  Every block is coded on
// its own (the match finder starts empty for each), and every block is BTYPE 2
// with its own codes, even for incompressible or one-byte input.
//
// Run states (DeflateEngine.runState):
//
//   state        | waits for | step                                | next
//   -------------+-----------+-------------------------------------+------------------
//   Start        | nothing   | obtain the block buffer, Adler = 1  | Header1
//   Header1/2    | output    | 0x78, 0x9C                          | TakeInput
//   TakeInput    | input     | copy input into the block buffer;   | Block, or stop (1)
//                |           | an empty window ends the input      |
//   Block        | output    | ZipDeflateBlocks                    | TakeInput / Flush
//   Flush        | output    | pad to a byte (repeats until done)  | Adler3
//   Adler3..0    | output    | one Adler-32 byte each, MSB first   | next, then Ended
//   Ended        | nothing   | release the block buffer, return 3  | Ended
//
//   Start -> Header1 -> Header2 -> TakeInput <-> Block -> Flush -> Adler3..0 -> Ended
//
// The block state codes the blocks the buffer holds, each whole into a
// buffer of its own (deflate_block_coder.cpp), and joins their bits into the
// output window (deflate_batch.cpp); only the join waits for output.
//
// The rule that makes every stop resumable: the next state (and the cursor)
// is stored before the write, and a write that fills the window has already
// put all of its bits into the accumulator, so the next run simply goes on
// with the following step.  Grep for "stop point" to see every place a run
// pauses.
//
// Invariants: between runs, with every output window at least 2 bytes, the
// accumulator holds at most 14 bits (a write adds at most 15, so never more
// than 29).  A run given a 1-byte window can leave more; the next run first
// stores the whole bytes, which keeps the 32-bit accumulator from
// overflowing and changes no byte of the stream.  A run with no room at all
// returns ZIP_OUTPUT_FULL at once and writes nothing.
#include "zip/deflate.h"

#include <cstring>

#include "io/zubmem.h"
#include "zip/adler32.h"
#include "zip/deflate_compact.h"
#include "zip/zip_constants.h"
#include "zip/stream.h"
#include "errors.h"

namespace {

constexpr uint32_t kZlibHeader1 = 0x78;  // CM 8, CINFO 7: 32 KiB window
constexpr uint32_t kZlibHeader2 = 0x9C;  // FLEVEL 2, no dictionary, FCHECK
static_assert((kZlibHeader1 * 256 + kZlibHeader2) % kZlibHeaderCheck == 0);
static_assert((kZlibHeader1 & 0xF) == kZlibMethodDeflate && (kZlibHeader2 & kZlibFlagDictionary) == 0);

constexpr int kMaxHeldBetweenRuns = 14;  // see the invariants above

// Stores whole bytes held beyond the bound a valid caller ever leaves, so a
// write cannot overflow the accumulator.  0, or 2 when the window filled.
int DrainExcessBits(DeflateEngine* e)
{
    uint32_t acc = uint32_t(e->bitAccumulator);
    while (e->bitCount > kMaxHeldBetweenRuns) {
        *e->outNext++ = uint8_t(acc);
        acc >>= 8;
        e->bitCount -= 8;
        if (--e->outRoom == 0) {
            e->bitAccumulator = int32_t(acc);
            return ZIP_OUTPUT_FULL;
        }
    }
    e->bitAccumulator = int32_t(acc);
    return 0;
}

}  // namespace

int ZipPutBits(uint32_t value, int bits, DeflateEngine* e)
{
    uint32_t acc = uint32_t(e->bitAccumulator) | value << e->bitCount;
    int count = e->bitCount + bits;
    while (count >= 8) {
        *e->outNext++ = uint8_t(acc);
        acc >>= 8;
        count -= 8;
        if (--e->outRoom == 0) {
            e->bitAccumulator = int32_t(acc);
            e->bitCount = count;
            return ZIP_OUTPUT_FULL;
        }
    }
    e->bitAccumulator = int32_t(acc);
    e->bitCount = count;
    return 0;
}

int ZipFlushBits(DeflateEngine* e)
{
    uint32_t acc = uint32_t(e->bitAccumulator);
    while (e->bitCount > 0) {
        *e->outNext++ = uint8_t(acc);
        acc >>= 8;
        e->bitCount = e->bitCount > 8 ? e->bitCount - 8 : 0;
        if (--e->outRoom == 0) {
            e->bitAccumulator = int32_t(acc);
            return ZIP_OUTPUT_FULL;
        }
    }
    e->bitAccumulator = 0;
    e->bitCount = 0;
    return 0;
}

int ZipLengthCode(int length, uint32_t* extra, int* hasExtra)
{
    *extra = 0;
    *hasExtra = 0;
    if (length <= 10)
        return length + 254;
    if (length >= int(kMaxMatchLength))
        return int(kLastLengthSymbol);
    // Lengths 11..257 come in ranges of 4 symbols with e extra bits, e = 1..5.
    const uint32_t l = uint32_t(length - 3);           // 8..254
    const int e = (31 - __builtin_clz(l)) - 2;         // 1..5
    *extra = l & ((1u << e) - 1);
    *hasExtra = 1;
    return int(kFirstLengthSymbol) + 4 * e + int(l >> e);
}

int ZipDistanceCode(int distance, uint32_t* extra, int* hasExtra)
{
    *extra = 0;
    *hasExtra = 0;
    if (distance <= 4)
        return distance - 1;
    // Distances 5..32,768 come in pairs of codes with e extra bits, e = 1..13.
    const uint32_t d = uint32_t(distance - 1);         // 4..32,767
    const int e = (31 - __builtin_clz(d)) - 1;         // 1..13
    *extra = d & ((1u << e) - 1);
    *hasExtra = 1;
    return 2 * e + int(d >> e);
}

int ZipNextLengthSymbol(const HuffMakeTable* table, int32_t* cursor, int count, int* symbol,
                        int* extra)
{
    const int32_t i = *cursor;
    if (i >= count)
        return 0;
    const HuffMakeEntry* e = table->entries;
    const uint8_t length = e[i].length;
    int run = 1;
    int sym = length;
    int value = 0;
    if (length == 0) {
        while (run < 138 && i + run < count && e[i + run].length == 0)
            ++run;
        if (run < 3) {
            run = 1;
        } else if (run <= 10) {
            sym = int(kRepeatZeroShort);
            value = run - 3;
        } else {
            sym = int(kRepeatZeroLong);
            value = run - 11;
        }
    } else if (i > 0 && length == e[i - 1].length) {
        run = 0;
        while (run < 6 && i + run < count && e[i + run].length == length)
            ++run;
        if (run >= 3) {
            sym = int(kRepeatPrevious);
            value = run - 3;
        } else {
            run = 1;
        }
    }
    *cursor = i + run;
    *symbol = sym;
    if (extra)
        *extra = value;
    return 1;
}

int ZipDeflate(DeflateEngine* e)
{
    if (e->runState == kDeflateEnded) {
        MemFreeLocked(e->blockBuffer);
        e->blockBuffer = e->blockData = nullptr;
        e->bufferCapacity = 0;
        return ZIP_STREAM_END;
    }
    if (e->outRoom <= 0 || !e->outNext)
        return ZIP_OUTPUT_FULL;  // no room: write nothing
    if (e->bitCount > kMaxHeldBetweenRuns && DrainExcessBits(e))
        return ZIP_OUTPUT_FULL;  // stop point (only after 1-byte windows)

    for (;;) {
        switch (e->runState) {
        case kDeflateStart: {
            // The compact parse keeps the last 32 KiB coded in front of the blocks.
            const int32_t size = ZipDeflateBufferSize(e);
            const int32_t reserve = e->parseKind == kDeflateParseCompact ? kCompactHistory : 0;
            e->blockBuffer = static_cast<uint8_t*>(MemAllocLocked(uint32_t(size + reserve), kMemZeroFill));
            if (!e->blockBuffer)
                return kErrNoMemory;
            e->blockData = e->blockBuffer + reserve;
            e->historyHeld = 0;
            e->bufferCapacity = size;
            e->fillPosition = 0;
            e->bytesHeld = 0;
            e->adler = 1;
            e->runState = kDeflateHeader1;
        }
            [[fallthrough]];
        case kDeflateHeader1:
            e->runState = kDeflateHeader2;
            if (ZipPutBits(kZlibHeader1, 8, e))
                return ZIP_OUTPUT_FULL;  // stop point
            [[fallthrough]];
        case kDeflateHeader2:
            e->runState = kDeflateTakeInput;
            if (ZipPutBits(kZlibHeader2, 8, e))
                return ZIP_OUTPUT_FULL;  // stop point
            [[fallthrough]];
        case kDeflateTakeInput: {
            const bool empty = e->inLeft <= 0 || !e->inNext;
            if (empty && e->bytesHeld >= 1) {
                e->finalFlag = 1;
                e->fillPosition = 0;
                e->runState = kDeflateBlock;
                break;
            }
            const int32_t space = e->bufferCapacity - e->fillPosition;
            const int32_t n = empty ? 0 : (e->inLeft < space ? e->inLeft : space);
            if (n > 0) {
                uint8_t* to = e->blockData + e->fillPosition;
                std::memcpy(to, e->inNext, size_t(n));
                e->adler = ZipAdler32(e->adler, to, uint32_t(n));
                e->fillPosition += n;
                e->bytesHeld += n;
                e->inNext += n;
                e->inLeft -= n;
            }
            if (e->fillPosition < e->bufferCapacity)
                return ZIP_NEED_INPUT;  // stop point
            e->fillPosition = 0;
            e->runState = kDeflateBlock;
            break;
        }
        case kDeflateBlock:
            if (int rc = ZipDeflateBlocks(e))
                return rc;  // stop point (output full or input wanted) or failure
            break;
        case kDeflateFlush:
            if (ZipFlushBits(e))
                return ZIP_OUTPUT_FULL;  // stop point; flush again next run
            e->runState = kDeflateAdler3;
            [[fallthrough]];
        case kDeflateAdler3:
            e->runState = kDeflateAdler2;
            if (ZipPutBits(e->adler >> 24, 8, e))
                return ZIP_OUTPUT_FULL;  // stop point
            [[fallthrough]];
        case kDeflateAdler2:
            e->runState = kDeflateAdler1;
            if (ZipPutBits(e->adler >> 16 & 0xFF, 8, e))
                return ZIP_OUTPUT_FULL;  // stop point
            [[fallthrough]];
        case kDeflateAdler1:
            e->runState = kDeflateAdler0;
            if (ZipPutBits(e->adler >> 8 & 0xFF, 8, e))
                return ZIP_OUTPUT_FULL;  // stop point
            [[fallthrough]];
        case kDeflateAdler0:
            e->runState = kDeflateEnded;
            if (ZipPutBits(e->adler & 0xFF, 8, e))
                return ZIP_OUTPUT_FULL;  // stop point
            [[fallthrough]];
        case kDeflateEnded:
            ZipDeflateBlocksRelease(e);
            MemFreeLocked(e->blockBuffer);
            e->blockBuffer = e->blockData = nullptr;
            e->bufferCapacity = 0;
            return ZIP_STREAM_END;
        default:
            return kErrInvalid;  // not a state this engine sets
        }
    }
}
