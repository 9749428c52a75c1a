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
//   Block        | output    | ZipDeflateBlock                     | TakeInput / Flush
//   Flush        | output    | pad to a byte (repeats until done)  | Adler3
//   Adler3..0    | output    | one Adler-32 byte each, MSB first   | next, then Ended
//   Ended        | nothing   | release the block buffer, return 3  | Ended
//
//   Start -> Header1 -> Header2 -> TakeInput <-> Block -> Flush -> Adler3..0 -> Ended
//
// Block phases (DeflateEngine.blockPhase), entered in this order per block:
//
//   Parse -> BlockHeader -> LitLenCount -> DistCount -> CodeLenCount ->
//   CodeLenLengths -> LitLenLengths <-> LitLenRepeat -> DistLengths <-> DistRepeat ->
//   Symbols -> (end of block code) -> Parse
//
// Parse does all its work in one call (parse, count, build the codes); every
// later phase writes and may stop when the output window fills.  The rule that
// makes every stop resumable: the next state or phase (and the cursor) is
// stored before the write, and a write that fills the window has already put
// all of its bits into the accumulator, so the next run simply goes on with
// the following step.  Grep for "stop point" to see every place a run pauses.
//
// Fields that carry work across returns: runState, blockPhase, phaseCursor,
// pendingRepeat (a 16/17/18 whose code went out but whose extra bits did not),
// bitAccumulator/bitCount, fillPosition/bytesHeld, symbolCount, the four
// table pointers, and owesNeedInput (a block's ZIP_NEED_INPUT that was lost to
// a full output window).
//
// Symbol buffer.  One block's parse as 16-bit entries; the two high bits give
// the kind: 00 literal or length symbol, 01 distance code, 10 extra bits of
// the length symbol before, 11 extra bits of the distance code before.  The
// number of extra bits follows from the entry before, so it is not stored.  A
// match takes at most one entry per byte it covers, so 32,768 entries always
// suffice.
//
// Invariants: between runs, with every output window at least 2 bytes, the
// accumulator holds at most 14 bits (a write adds at most 15, so never more
// than 29).  A run given a 1-byte window can leave more; the next run first
// stores the whole bytes, which keeps the 32-bit accumulator from
// overflowing and changes no byte of the stream.  A run with no room at all
// returns ZIP_OUTPUT_FULL at once and writes nothing.
//
// Fast path.  The symbols phase, the bulk of the output, runs through a word
// writer with a 64-bit accumulator while the window keeps kFastMinRoom bytes
// free; it stops on an entry boundary with whole bytes stored, which is the
// state the per-call writer would be in, so it can never change a byte or a
// result.  Codes come from each table's by-symbol array, the same codes the
// sorted lookup gives.
#include "zip/deflate.h"

#include <cstring>

#include "io/zubmem.h"
#include "zip/adler32.h"
#include "zip/zip_constants.h"
#include "zip/stream.h"
#include "errors.h"

namespace {

constexpr uint32_t kZlibHeader1 = 0x78;  // CM 8, CINFO 7: 32 KiB window
constexpr uint32_t kZlibHeader2 = 0x9C;  // FLEVEL 2, no dictionary, FCHECK
static_assert((kZlibHeader1 * 256 + kZlibHeader2) % kZlibHeaderCheck == 0);
static_assert((kZlibHeader1 & 0xF) == kZlibMethodDeflate && (kZlibHeader2 & kZlibFlagDictionary) == 0);

constexpr int kMaxBitsPerWrite = 15;
constexpr int kMaxHeldBetweenRuns = 14;  // see the invariants above

// Fast symbol writer: an entry adds at most 15 bits to fewer than 48 held; at
// 48 or more a store writes 8 bytes and keeps 6 or 7 of them.  With 16 bytes
// of room before each entry the store fits, at least 9 bytes stay free after
// it, and the at most 5 whole bytes left at the end fit too: the room never
// reaches 0 inside, so the careful writer would not have stopped there either.
constexpr int kFastFlushAt = 48;
constexpr int32_t kFastMinRoom = 16;
static_assert(kFastFlushAt - 1 + kMaxBitsPerWrite < 64);
static_assert(kFastMinRoom >= 8 + 7);

bool g_fastSymbols = true;  // test switch, see ZipDeflateTestFastPath

inline int LengthExtraBits(uint32_t symbol)
{
    return symbol >= kFirstLengthSymbol && symbol <= kLastLengthSymbol
               ? kLengthExtra[symbol - kFirstLengthSymbol]
               : 0;
}

inline int DistanceExtraBits(uint32_t code) { return code <= kLastDistanceCode ? kDistanceExtra[code] : 0; }

inline uint8_t LengthOf(const HuffMakeTable* t, int symbol) { return t->entries[symbol].length; }

// Bits and count of one entry, from the entry before it for extra values.
inline void EntryBits(const uint16_t* entry, const uint32_t* litLenCodes, const uint32_t* distCodes,
                      uint32_t* value, int* bits)
{
    const uint16_t v = *entry;
    const uint32_t low = v & kEntryLowMask;
    switch (v >> kEntryKindShift) {
    case 0: {
        const uint32_t c = litLenCodes[low];
        *value = c & 0xFFFF;
        *bits = int(c >> 16);
        break;
    }
    case 1: {
        const uint32_t c = distCodes[low];
        *value = c & 0xFFFF;
        *bits = int(c >> 16);
        break;
    }
    case 2:
        *value = low;
        *bits = LengthExtraBits(entry[-1] & kEntryLowMask);
        break;
    default:
        *value = low;
        *bits = DistanceExtraBits(entry[-1] & kEntryLowMask);
        break;
    }
}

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

// Writes symbol-buffer entries through a 64-bit accumulator while the window
// keeps kFastMinRoom bytes; leaves whole bytes stored and fewer than 8 bits held.
void WriteSymbolsFast(DeflateEngine* e)
{
    const uint32_t* litLenCodes = e->litLenTable->codes;
    const uint32_t* distCodes = e->distTable->codes;
    const uint16_t* entry = e->symbolBuffer + e->phaseCursor;
    const uint16_t* end = e->symbolBuffer + e->symbolCount;
    uint64_t acc = uint32_t(e->bitAccumulator);
    int count = e->bitCount;
    uint8_t* out = e->outNext;
    int32_t room = e->outRoom;

    while (entry < end && room >= kFastMinRoom) {
        uint32_t value;
        int bits;
        EntryBits(entry++, litLenCodes, distCodes, &value, &bits);
        acc |= uint64_t(value) << count;
        count += bits;
        if (count >= kFastFlushAt) {
            uint8_t word[8];
            for (int i = 0; i < 8; ++i)
                word[i] = uint8_t(acc >> (8 * i));
            std::memcpy(out, word, 8);
            const int n = count >> 3;
            out += n;
            room -= n;
            acc >>= 8 * n;
            count &= 7;
        }
    }
    while (count >= 8) {
        *out++ = uint8_t(acc);
        acc >>= 8;
        count -= 8;
        --room;
    }
    e->phaseCursor = int32_t(entry - e->symbolBuffer);
    e->bitAccumulator = int32_t(uint32_t(acc));
    e->bitCount = count;
    e->outNext = out;
    e->outRoom = room;
}

void DestroyBlockTables(DeflateEngine* e)
{
    HashDestroy(&e->matchFinder);
    HuffMakeDestroy(&e->litLenTable);
    HuffMakeDestroy(&e->distTable);
    HuffMakeDestroy(&e->codeLenTable);
}

int BuildBlockCodes(DeflateEngine* e);

// The parse phase: tables, greedy parse (or the one the engine is set to),
// codes, header counts.  0 or -4500;
// on failure whatever was obtained stays in the engine for the next attempt
// or DeflateEnd.
int ParseBlock(DeflateEngine* e)
{
    const int32_t size = e->bytesHeld < kDeflateBlockSize ? e->bytesHeld : kDeflateBlockSize;
    e->parseLimit = size - 2;
    if (!e->symbolBuffer) {
        e->symbolBuffer = static_cast<uint16_t*>(
            MemAllocLocked(kDeflateSymbolCapacity * sizeof(uint16_t), 0));
        if (!e->symbolBuffer)
            return kErrNoMemory;
    }
    DestroyBlockTables(e);  // left over from a failed attempt, if any
    if (HashCreate(&e->matchFinder) != 0 ||
        HuffMakeCreate(&e->litLenTable, kHuffMakeLitLenSymbols) != 0 ||
        HuffMakeCreate(&e->distTable, kHuffMakeDistSymbols) != 0)
        return kErrNoMemory;

    const uint8_t* data = e->blockData;
    HashTable* finder = e->matchFinder;
    HuffMakeTable* litLen = e->litLenTable;
    HuffMakeTable* dist = e->distTable;
    const int32_t limit = e->parseLimit;
    uint16_t* out = e->symbolBuffer;
    if (e->parseKind == kDeflateParseFiltered) {
        e->symbolCount = ZipParseFiltered(data, size, finder, litLen, dist, out);
        return BuildBlockCodes(e);
    }

    int32_t p = size < 3 ? size : 3;
    for (int32_t i = 0; i < p; ++i)
        CountLiteral(litLen, out, data[i]);
    if (p == 3)
        HashInsert(finder, data, 0);
    HuffMakeCount(litLen, kEndOfBlock);

    // Each string enters the finder once its last byte is taken, so every
    // candidate is at least 3 bytes back and none reaches past the block.
    while (p < limit) {
        int length = 0;
        uint16_t distance = 0;
        if (const uint32_t first = HashFirst(finder, data + p)) {
            const int32_t room = size - p;
            const int maxLength = room < kHashMaxMatch ? int(room) : kHashMaxMatch;
            length = HashFindMatch(finder, first, data, data + p, maxLength, &distance);
        }
        if (length >= kHashMinMatch) {
            CountMatch(litLen, dist, out, length, distance);
            if (p + length + 2 < size)
                HashPrefetch(finder, data + p + length);  // where the parse goes on
            HashInsertRun(finder, data, p - 2, p + length - 3);
            p += length;
        } else {
            HashPrefetch(finder, data + p + 1);  // p + 3 <= size: within the block
            CountLiteral(litLen, out, data[p]);
            ++p;
            HashInsert(finder, data + p - 3, p - 3);
        }
    }
    for (; p < size; ++p)
        CountLiteral(litLen, out, data[p]);
    e->symbolCount = int32_t(out - e->symbolBuffer);
    return BuildBlockCodes(e);
}

// The codes of a parsed block and the header counts.  0 or -4500.
int BuildBlockCodes(DeflateEngine* e)
{
    if (HuffMakeLengths(e->litLenTable, 0) != 0 || HuffMakeLengths(e->distTable, 0) != 0 ||
        HuffMakeCreate(&e->codeLenTable, kHuffMakeCodeLenSymbols) != 0)
        return kErrNoMemory;

    e->litLenCount = kFirstLengthSymbol;
    for (int s = kLastLengthSymbol; s >= int(kFirstLengthSymbol); --s) {
        if (LengthOf(e->litLenTable, s)) {
            e->litLenCount = uint16_t(s + 1);
            break;
        }
    }
    e->distCount = 1;
    for (int c = 31; c >= 1; --c) {
        if (LengthOf(e->distTable, c)) {
            e->distCount = uint16_t(c + 1);
            break;
        }
    }

    int symbol;
    for (int32_t cursor = 0; ZipNextLengthSymbol(e->litLenTable, &cursor, e->litLenCount, &symbol, nullptr);)
        HuffMakeCount(e->codeLenTable, uint32_t(symbol));
    for (int32_t cursor = 0; ZipNextLengthSymbol(e->distTable, &cursor, e->distCount, &symbol, nullptr);)
        HuffMakeCount(e->codeLenTable, uint32_t(symbol));
    if (HuffMakeLengths(e->codeLenTable, 1) != 0)
        return kErrNoMemory;

    e->codeLengthCount = 4;
    for (int i = int(kCodeLengthAlphabet) - 1; i >= 4; --i) {
        if (LengthOf(e->codeLenTable, kCodeLengthOrder[i])) {
            e->codeLengthCount = uint16_t(i + 1);
            break;
        }
    }
    return 0;
}

inline int PutCode(const HuffMakeTable* table, uint32_t symbol, DeflateEngine* e)
{
    uint32_t code, length;
    HuffMakeGetCode(table, symbol, &code, &length);
    return ZipPutBits(code, int(length), e);
}

int RepeatExtraBits(int symbol)
{
    return symbol == int(kRepeatPrevious) ? 2 : symbol == int(kRepeatZeroShort) ? 3 : 7;
}

// The lengths phases: run-length symbols of one table's code lengths, each
// repeat's extra bits in its own phase so a stop after the code resumes there.
// 0 when the table's lengths are all out, 2 at a stop point.
int WriteLengths(DeflateEngine* e, const HuffMakeTable* table, int count, uint32_t lengthsPhase,
                 uint32_t repeatPhase)
{
    for (;;) {
        if (e->blockPhase == repeatPhase) {
            e->blockPhase = lengthsPhase;
            const int symbol = e->pendingRepeat & 0xFF;
            if (ZipPutBits(uint32_t(e->pendingRepeat >> 8) & 0xFF, RepeatExtraBits(symbol), e))
                return ZIP_OUTPUT_FULL;  // stop point
        }
        int symbol, extra;
        if (!ZipNextLengthSymbol(table, &e->phaseCursor, count, &symbol, &extra))
            return 0;
        if (symbol >= int(kRepeatPrevious)) {
            e->pendingRepeat = symbol | extra << 8;
            e->blockPhase = repeatPhase;
        }
        if (PutCode(e->codeLenTable, uint32_t(symbol), e))
            return ZIP_OUTPUT_FULL;  // stop point
    }
}

}  // namespace

void ZipDeflateTestFastPath(bool enabled) { g_fastSymbols = enabled; }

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

int ZipDeflateBlock(DeflateEngine* e)
{
    switch (e->blockPhase) {
    case kPhaseParse:
        if (int rc = ParseBlock(e))
            return rc;
        e->blockPhase = kPhaseBlockHeader;
        [[fallthrough]];
    case kPhaseBlockHeader:
        e->blockPhase = kPhaseLitLenCount;
        if (ZipPutBits(uint32_t(e->finalFlag) | kBlockDynamic << 1, 3, e))
            return ZIP_OUTPUT_FULL;  // stop point
        [[fallthrough]];
    case kPhaseLitLenCount:
        e->blockPhase = kPhaseDistCount;
        if (ZipPutBits(e->litLenCount - kFirstLengthSymbol, 5, e))
            return ZIP_OUTPUT_FULL;  // stop point
        [[fallthrough]];
    case kPhaseDistCount:
        e->blockPhase = kPhaseCodeLenCount;
        if (ZipPutBits(e->distCount - 1u, 5, e))
            return ZIP_OUTPUT_FULL;  // stop point
        [[fallthrough]];
    case kPhaseCodeLenCount:
        e->blockPhase = kPhaseCodeLenLengths;
        e->phaseCursor = 0;
        if (ZipPutBits(e->codeLengthCount - 4u, 4, e))
            return ZIP_OUTPUT_FULL;  // stop point
        [[fallthrough]];
    case kPhaseCodeLenLengths:
        while (e->phaseCursor < e->codeLengthCount) {
            const uint8_t length = LengthOf(e->codeLenTable, kCodeLengthOrder[e->phaseCursor++]);
            if (ZipPutBits(length, 3, e))
                return ZIP_OUTPUT_FULL;  // stop point
        }
        e->blockPhase = kPhaseLitLenLengths;
        e->phaseCursor = 0;
        [[fallthrough]];
    case kPhaseLitLenLengths:
    case kPhaseLitLenRepeat:
        if (WriteLengths(e, e->litLenTable, e->litLenCount, kPhaseLitLenLengths, kPhaseLitLenRepeat))
            return ZIP_OUTPUT_FULL;  // stop point
        e->blockPhase = kPhaseDistLengths;
        e->phaseCursor = 0;
        [[fallthrough]];
    case kPhaseDistLengths:
    case kPhaseDistRepeat:
        if (WriteLengths(e, e->distTable, e->distCount, kPhaseDistLengths, kPhaseDistRepeat))
            return ZIP_OUTPUT_FULL;  // stop point
        e->blockPhase = kPhaseSymbols;
        e->phaseCursor = 0;
        [[fallthrough]];
    case kPhaseSymbols: {
        if (g_fastSymbols && e->outRoom >= kFastMinRoom)
            WriteSymbolsFast(e);
        const uint32_t* litLenCodes = e->litLenTable->codes;
        const uint32_t* distCodes = e->distTable->codes;
        while (e->phaseCursor < e->symbolCount) {
            uint32_t value;
            int bits;
            EntryBits(e->symbolBuffer + e->phaseCursor++, litLenCodes, distCodes, &value, &bits);
            if (ZipPutBits(value, bits, e))
                return ZIP_OUTPUT_FULL;  // stop point
        }
        break;
    }
    default:
        return kErrInvalid;  // not a phase this engine sets
    }

    // End of the block: its tables go before the end-of-block code is written,
    // so that code is looked up first.
    uint32_t eobCode, eobLength;
    HuffMakeGetCode(e->litLenTable, kEndOfBlock, &eobCode, &eobLength);
    DestroyBlockTables(e);
    int result = 0;
    if (e->finalFlag) {
        e->runState = kDeflateFlush;
    } else {
        const int32_t size = e->bytesHeld < kDeflateBlockSize ? e->bytesHeld : kDeflateBlockSize;
        e->bytesHeld -= size;
        e->fillPosition = e->bytesHeld;
        if (e->bytesHeld > 0) {
            std::memmove(e->blockData, e->blockData + size, size_t(e->bytesHeld));
            if (e->inLeft <= 0)
                result = ZIP_NEED_INPUT;
        }
        e->runState = kDeflateTakeInput;
    }
    e->blockPhase = kPhaseParse;
    e->owesNeedInput = result == ZIP_NEED_INPUT;
    if (ZipPutBits(eobCode, int(eobLength), e))
        return ZIP_OUTPUT_FULL;  // stop point; a lost ZIP_NEED_INPUT stays owed
    e->owesNeedInput = 0;
    return result;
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
            const int32_t size = e->batch ? ZipDeflateBatchBufferSize(e) : kDeflateBufferSize;
            e->blockBuffer = static_cast<uint8_t*>(MemAllocLocked(uint32_t(size), kMemZeroFill));
            if (!e->blockBuffer)
                return kErrNoMemory;
            e->blockData = e->blockBuffer;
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
            if (!empty)
                e->owesNeedInput = 0;
            if (empty && e->bytesHeld >= 1) {
                if (e->owesNeedInput) {
                    e->owesNeedInput = 0;
                    return ZIP_NEED_INPUT;  // stop point: the owed answer
                }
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
            if (int rc = e->batch ? ZipDeflateBatch(e) : ZipDeflateBlock(e))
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
            ZipDeflateBatchRelease(e);
            MemFreeLocked(e->blockBuffer);
            e->blockBuffer = e->blockData = nullptr;
            e->bufferCapacity = 0;
            return ZIP_STREAM_END;
        default:
            return kErrInvalid;  // not a state this engine sets
        }
    }
}
