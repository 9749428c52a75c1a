// Inflate: the resumable decoder of one zlib stream (RFC 1950 header, RFC
// 1951 blocks); the Adler-32 trailer is neither read nor checked.
//
// Design.  Every run loops over the states until one returns.  A state that
// needs bits asks ZipNeedBits first and consumes nothing until the whole step
// has succeeded, so a return of 1 (need input) repeats the step on the next
// run; the state is stored before every return.  Decoded bytes of compressed
// blocks go into the circular window and are delivered in batches, once
// `pending` reaches the caller's space or flushLimit; stored blocks are
// copied straight from the input window to the output window (and into the
// window as history).  A literal or match always goes whole into the window:
// a full output window only interrupts delivery and stored copies.
//
//   state | waits for       | step                                        | next
//   ------+-----------------+---------------------------------------------+----------------
//     0   | nothing         | flushLimit, windowSize                      | 1
//     1   | input, 16 bits  | zlib header checks                          | 2; -30 -29 -28
//     2   | input, 3 bits   | BFINAL, BTYPE; fixed: the shared table      | 4, 17, 3; -26
//     3   | input, 14 bits  | HLIT, HDIST, HCLEN; create the 3 tables     | 7; -4500
//     4   | input, 16 bits  | LEN                                         | 5
//     5   | input, 16 bits  | NLEN                                        | 6; -23
//     6   | input + output  | give back whole held bytes; copy            | 24; returns 1, 2
//     7   | input, 3 bits   | code-length code lengths; build clTable     | 8
//     8   | input, a symbol | literal/length lengths; build litTable      | 9, 10, 12; -22
//     9   | input, 2 bits   | code 16: repeat the previous length         | 8 (or 12)
//    10   | input, 3/7 bits | codes 17, 18: zero run                      | 8 (or 12)
//    12   | input, a symbol | distance lengths; build distTable           | 13-15, 17; -22
//    13   | input, 2 bits   | code 16                                     | 12
//    14   | input, 3 bits   | code 17                                     | 12
//    15   | input, 7 bits   | code 18                                     | 12
//    17   | input, a symbol | literal, end of block or length symbol      | 17-19, 22, 23
//    18   | input, extra    | length extra bits                           | 19
//    19   | input, a symbol | distance code (5 raw bits in fixed blocks)  | 20, 21
//    20   | input, extra    | distance extra bits                         | 21
//    21   | nothing         | copy the match                              | 17, 22
//    22   | output space    | deliver when pending reaches the limit      | 17; returns 2
//    23   | output space    | deliver everything at the end of a block    | 24; returns 2
//    24   | nothing         | release the tables                          | 2; returns 3
//
//   0 -> 1 -> 2 -+-> 4 -> 5 -> 6 ---------------------------------+-> 24 -> 2 ...
//                +-> 3 -> 7 -> 8 <-> 9,10 -> 12 <-> 13,14,15 -+   |
//                +----------------------------------------- 17 <-+   |
//                       17 <-> 18 -> 19 -> 20 -> 21 -> 17 | 22 <-> 17 |
//                       17 (end of block) -> 23 ----------------------+
//
// Work carried across returns: the bit buffer, storedLeft, the three index
// counters, the code lengths read so far (clLengths, codeLengths) and the
// tables of the dynamic header, extraSymbol, copyLength and copyDistance,
// the window and its positions.
//
// The code lengths of a dynamic header are one sequence of litCount +
// distCount values, as RFC 1951 section 3.2.7 defines them: a repeat or zero
// run may cross from the literal/length part into the distance part (some
// encoders that build the header over the combined list do this), and a code
// 16 opening the distance part repeats the last literal/length length.  A
// run past the end of the whole sequence is -22.  At the very start of a
// block's lengths a code 16 repeats litPrevLength, which is kept across
// blocks.
//
// Choices where the format leaves room: literal/length symbols 286 and 287
// give -24 and distance codes 30 and 31 give -25 (both are never in valid
// data); a table whose lengths are all zero is built empty and decoding
// through it gives -22, so a block that uses no distance decodes normally;
// lengths no prefix code can have fail the block with -22 (HuffBuild).
//
// Per-block cost, which dominates small streams.  Code lengths are kept in
// the record as they are read, and each table is built from them in one
// step (HuffBuildFromLengths: the table inserting each length and building
// gives); each dynamic table is one allocation, with room for its decode
// table (HuffCreateDecoder).  A fixed block allocates nothing: it decodes
// through the one constant fixed table.  With the fast path on, code-length
// symbols come from the main level of clTable's decode table, and repeats
// whose extra bits are held are done without a trip through their states;
// the results are the same.
// Distances are not checked against the bytes decoded so far: a match that
// reaches before the stream's start copies zeros, as from a zero-filled
// window.  The window is not cleared at the start (33 KB per stream, most of
// which a small stream never reads); instead the first such match zeroes the
// part never written, which until writing first wraps round is everything
// from writePos on (windowFilled).
// A failure is stored in `state` (as the negative code) and sticks.
#include "zip/inflate.h"

#include <cstddef>
#include <cstring>

#include "zip/zip_constants.h"

namespace {

bool g_fastPath = true;

inline int Fail(InflateEngine* e, int code)
{
    e->state = code;
    return code;
}

inline void DropBits(InflateEngine* e, uint32_t n)
{
    ASSERT(n <= e->bitCount);
    e->bitBuffer >>= n;
    e->bitCount = static_cast<uint8_t>(e->bitCount - n);
}

inline uint32_t PeekBits(const InflateEngine* e, uint32_t n) { return e->bitBuffer & kBitMask[n]; }

// Whether zlib would call a code of these lengths (built already, so not
// over-subscribed and none above 15) incomplete: unused codes are allowed
// to no code at all and, where `loneOk`, to one code of 1 bit.  Only notes
// a laxness; the engine decodes through such codes all the same.  No
// branch per length: zero and non-zero lengths mix unpredictably, and this
// runs for every dynamic block.
bool ZlibCallsIncomplete(const uint8_t* lengths, uint32_t n, bool loneOk)
{
    // Each length's share of the code space, in units of 2^-15.
    static constexpr uint16_t kShare[16] = {0,         1u << 14, 1u << 13, 1u << 12, 1u << 11, 1u << 10,
                                            1u << 9,   1u << 8,  1u << 7,  1u << 6,  1u << 5,  1u << 4,
                                            1u << 3,   1u << 2,  1u << 1,  1};
    uint32_t kraft = 0;
    uint32_t longest = 0;
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t length = lengths[s] & 15u;
        kraft += kShare[length];
        longest = length > longest ? length : longest;
    }
    if (kraft == 0 || kraft == 1u << 15)
        return false;
    return !(loneOk && longest == 1);
}

// Decodes one symbol through `table`: 0 with symbol and length (not yet
// dropped), or the bit reader's 1 or -22.
int DecodeSymbol(InflateEngine* e, const HuffTable* table, uint32_t* symbol, uint32_t* length)
{
    for (;;) {
        const int r = HuffDecode(table, e->bitBuffer, e->bitCount, symbol, length);
        if (r == 0)
            return 0;
        const int need = ZipNeedBits(r, e);
        if (need != 0)
            return need;
    }
}

// Stores `count` copies of `length` into the lengths sequence from the
// current position on, the literal/length part first (when `inLitPart`),
// spilling into the distance part.  -22 when the run passes the end.
int PutLengths(InflateEngine* e, bool inLitPart, uint32_t length, uint32_t count)
{
    const uint32_t litRoom = inLitPart ? static_cast<uint32_t>(e->litCount - e->litIndex) : 0;
    const uint32_t distRoom = static_cast<uint32_t>(e->distCount - e->distIndex);
    if (count > litRoom + distRoom)
        return kInflateBadCode;
    // The two parts lie one after the other in codeLengths.
    const uint32_t at = inLitPart ? static_cast<uint32_t>(e->litIndex)
                                  : static_cast<uint32_t>(e->litCount + e->distIndex);
    std::memset(e->codeLengths + at, static_cast<int>(length), count);
    const uint32_t toLit = count < litRoom ? count : litRoom;
    e->litIndex += static_cast<int32_t>(toLit);
    e->distIndex += static_cast<int32_t>(count - toLit);
    return 0;
}

// Decodes one code-length symbol from the main level of clTable's decode
// table when its entry is a code (the answer HuffDecode gives: the main
// level is as wide as the longest code, so the code is held whole), else
// through HuffDecode.  The bit buffer is filled first as ZipNeedBits fills
// it, without asking for more than the input holds.
inline int DecodeLengthSymbol(InflateEngine* e, const uint32_t* table, uint32_t mainBits,
                              uint32_t* symbol, uint32_t* length)
{
    if (e->bitCount < mainBits)
        ZipNeedBits(static_cast<int>(mainBits), e);
    if (e->bitCount >= mainBits) {
        const uint32_t entry = table[PeekBits(e, mainBits)];
        if (!(entry & kHuffExceptional)) {
            *symbol = entry >> 16;
            *length = entry & 0xFF;
            return 0;
        }
    }
    return DecodeSymbol(e, e->clTable, symbol, length);
}

// States 8 and 12: the code lengths of one part (literal/length when
// `inLitPart`, else distance) until the part is complete or a repeat or
// zero run waits for its extra bits (then its state is set).  With the fast
// path on, symbols come from clTable's direct lookup, and a run whose extra
// bits are already held is done here, as its state would do at once.
// 0, or the bit reader's 1 or -22, or PutLengths' -22.
int ReadCodeLengths(InflateEngine* e, bool inLitPart)
{
    int32_t& index = inLitPart ? e->litIndex : e->distIndex;
    const int32_t count = inLitPart ? e->litCount : e->distCount;
    uint8_t& prev = inLitPart ? e->litPrevLength : e->distPrevLength;
    uint8_t* const lengths = inLitPart ? e->codeLengths : e->codeLengths + e->litCount;
    uint32_t mainBits = 0;
    const uint32_t* const fast = g_fastPath ? HuffDecodeTable(e->clTable, &mainBits) : nullptr;
    while (index < count) {
        uint32_t symbol, length;
        const int r = fast ? DecodeLengthSymbol(e, fast, mainBits, &symbol, &length)
                           : DecodeSymbol(e, e->clTable, &symbol, &length);
        if (r != 0)
            return r;
        if (symbol == kRepeatPrevious && inLitPart && index == 0)
            ZipInflateNoteLax(e, kInflateLaxRepeatFirst);
        if (symbol < kRepeatPrevious) {
            DropBits(e, length);
            lengths[index++] = static_cast<uint8_t>(symbol);
            prev = static_cast<uint8_t>(symbol);
            continue;
        }
        const bool repeat = symbol == kRepeatPrevious;
        const bool shortRun = symbol == kRepeatZeroShort;
        const uint32_t extraBits = repeat ? 2 : shortRun ? 3 : 7;
        if (fast && e->bitCount >= length + extraBits) {
            DropBits(e, length);
            const uint32_t extra = PeekBits(e, extraBits);
            const int put = repeat ? PutLengths(e, inLitPart, prev, 3 + extra)
                                   : PutLengths(e, inLitPart, 0, (shortRun ? 3 : 11) + extra);
            if (put != 0)
                return put;
            DropBits(e, extraBits);
            if (!repeat)
                prev = 0;
            continue;
        }
        DropBits(e, length);
        if (inLitPart) {
            if (repeat) {
                e->state = kInfLitRepeat;
            } else {
                e->zeroRunBits = static_cast<uint8_t>(extraBits);
                e->zeroRunBase = shortRun ? 3 : 11;
                e->state = kInfLitZeroRun;
            }
        } else {
            e->state = repeat ? kInfDistRepeat : shortRun ? kInfDistZeroShort : kInfDistZeroLong;
        }
        return 0;
    }
    return 0;
}

// Delivery, step 3: at most two copies from the window to the output window.
// 2 when the output window is full, else 0 (and the state's test now passes).
int Deliver(InflateEngine* e)
{
    const uint32_t size = e->windowSize;
    for (int part = 0; part < 2; ++part) {
        // First the bytes up to the window's end when the pending bytes wrap.
        const bool wraps = e->writePos <= e->readPos;
        if (part == 0 && !wraps)
            continue;
        uint32_t n = wraps ? size - e->readPos : static_cast<uint32_t>(e->writePos - e->readPos);
        if (n > e->pending)
            n = e->pending;
        if (n > static_cast<uint32_t>(e->outLeft))
            n = static_cast<uint32_t>(e->outLeft);
        std::memcpy(e->outCursor, e->window + e->readPos, n);
        e->outCursor += n;
        e->outLeft -= static_cast<int32_t>(n);
        e->pending = static_cast<uint16_t>(e->pending - n);
        uint32_t r = e->readPos + n;
        e->readPos = static_cast<uint16_t>(r == size ? 0 : r);
        if (e->outLeft == 0)
            return ZIP_OUTPUT_FULL;
    }
    return 0;
}

// Stored bytes: from the input window to the output window and the history.
void CopyStored(InflateEngine* e, uint32_t n)
{
    std::memcpy(e->outCursor, e->inCursor, n);
    const uint32_t size = e->windowSize;
    const uint8_t* src = e->inCursor;
    uint32_t left = n;
    // Only the last windowSize bytes can survive in the window.
    if (left > size) {
        const uint32_t skip = left - size;
        src += skip;
        e->writePos = static_cast<uint16_t>((e->writePos + skip) % size);
        left = size;
    }
    while (left > 0) {
        uint32_t chunk = size - e->writePos;
        if (chunk > left)
            chunk = left;
        std::memcpy(e->window + e->writePos, src, chunk);
        src += chunk;
        left -= chunk;
        uint32_t w = e->writePos + chunk;
        if (w == size) {
            w = 0;
            e->windowFilled = static_cast<uint16_t>(size);
        }
        e->writePos = static_cast<uint16_t>(w);
    }
    e->readPos = e->writePos;
    e->outCursor += n;
    e->inCursor += n;
    e->outLeft -= static_cast<int32_t>(n);
    e->inLeft -= static_cast<int32_t>(n);
    e->storedLeft = static_cast<uint16_t>(e->storedLeft - n);
}

inline bool DeliveryDue(const InflateEngine* e)
{
    return e->pending >= e->outLeft || e->pending >= e->flushLimit;
}

}  // namespace

void ZipInflateTestFastPath(bool enabled) { g_fastPath = enabled; }

void ZipInflateInit(InflateEngine* e)
{
    // Everything but the window, which reads as zeros through windowFilled.
    std::memset(e, 0, offsetof(InflateEngine, window));
    std::memset(&e->clCount, 0, sizeof(InflateEngine) - offsetof(InflateEngine, clCount));
}

void ZipInflateReleaseTables(InflateEngine* e)
{
    HuffDestroy(&e->litTable);
    HuffDestroy(&e->clTable);
    HuffDestroy(&e->distTable);
}

void ZipInflateZeroUnwritten(InflateEngine* e)
{
    // Only a source before the stream's start comes here (the careful copy
    // and the fast loop alike): that is the laxness, noted where it costs
    // the loops nothing.
    ZipInflateNoteLax(e, kInflateLaxTooFarBack);
    std::memset(e->window + e->writePos, 0, e->windowSize - e->writePos);
    e->windowFilled = e->windowSize;
}

int ZipNeedBits(int n, InflateEngine* e)
{
    if (n == -1)
        return kInflateBadCode;
    if (e->bitCount >= n)
        return 0;
    while (e->bitCount < 25) {
        if (e->inLeft == 0)
            return e->bitCount < n ? ZIP_NEED_INPUT : 0;
        e->bitBuffer |= static_cast<uint32_t>(*e->inCursor) << e->bitCount;
        e->bitCount = static_cast<uint8_t>(e->bitCount + 8);
        ++e->inCursor;
        --e->inLeft;
    }
    return 0;
}

void ZipPutByte(uint8_t byte, InflateEngine* e)
{
    e->window[e->writePos] = byte;
    uint32_t w = e->writePos + 1u;
    if (w == e->windowSize) {
        w = 0;
        e->windowFilled = e->windowSize;
    }
    e->writePos = static_cast<uint16_t>(w);
    ++e->pending;
    if (DeliveryDue(e))
        e->state = kInfDeliver;
}

uint32_t ZipCopyMatchWrapping(InflateEngine* e, uint32_t w, uint32_t distance, uint32_t length)
{
    const uint32_t size = e->windowSize;
    if (distance > w && e->windowFilled != size) {
        e->writePos = static_cast<uint16_t>(w);
        ZipInflateZeroUnwritten(e);  // the source starts before the stream
    }
    uint32_t s = w >= distance ? w - distance : w + size - distance;
    for (uint32_t i = 0; i < length; ++i) {
        e->window[w] = e->window[s];
        if (++w == size) {
            w = 0;
            e->windowFilled = static_cast<uint16_t>(size);
        }
        if (++s == size)
            s = 0;
    }
    return w;
}

void ZipCopyMatch(InflateEngine* e)
{
    const uint32_t size = e->windowSize;
    const uint32_t length = e->copyLength;
    const uint32_t distance = e->copyDistance;
    uint32_t w = e->writePos;
    if (w + length <= size && distance <= w) {
        // Neither end wraps.  An overlapping match repeats its first
        // `distance` bytes: copied in runs that double, it gives what the
        // byte-by-byte copy gives.
        uint8_t* d = e->window + w;
        const uint8_t* const s = d - distance;
        uint32_t left = length;
        while (left > 0) {
            const uint32_t run = static_cast<uint32_t>(d - s) < left ? static_cast<uint32_t>(d - s) : left;
            std::memcpy(d, s, run);
            d += run;
            left -= run;
        }
        w += length;
        if (w == size) {
            w = 0;
            e->windowFilled = static_cast<uint16_t>(size);
        }
    } else {
        w = ZipCopyMatchWrapping(e, w, distance, length);
    }
    e->writePos = static_cast<uint16_t>(w);
    e->pending = static_cast<uint16_t>(e->pending + length);
    e->state = DeliveryDue(e) ? kInfDeliver : kInfSymbol;
}

int ZipInflate(InflateEngine* e)
{
    if (e->state < 0)
        return e->state;  // a failure sticks
    int r;
    uint32_t symbol, length;
    for (;;) {
        switch (e->state) {
        case kInfStart:
            e->flushLimit = kInflateFlushLimit;
            e->windowSize = kInflateWindowSize;
            e->state = kInfZlibHeader;
            [[fallthrough]];

        case kInfZlibHeader: {
            if ((r = ZipNeedBits(16, e)) != 0)
                return r;  // stop point
            const uint32_t cmf = e->bitBuffer & 0xFF;
            const uint32_t flg = (e->bitBuffer >> 8) & 0xFF;
            if ((cmf * 256 + flg) % kZlibHeaderCheck != 0)
                return Fail(e, kInflateBadCheck);
            if ((cmf & 0x0F) != kZlibMethodDeflate)
                return Fail(e, kInflateBadMethod);
            if ((cmf >> 4) > kZlibLargestWindowInfo)
                ZipInflateNoteLax(e, kInflateLaxWindowSize);
            if (flg & kZlibFlagDictionary)
                return Fail(e, kInflateDictionary);
            DropBits(e, 16);
            e->state = kInfBlockHeader;
            break;
        }

        case kInfBlockHeader: {
            if ((r = ZipNeedBits(3, e)) != 0)
                return r;  // stop point
            if (e->bitBuffer & 1)
                e->lastBlock = 1;
            e->blockType = static_cast<uint8_t>((e->bitBuffer >> 1) & 3);
            DropBits(e, 3);
            if (e->blockType == kBlockStored) {
                DropBits(e, e->bitCount % 8u);
                e->state = kInfStoredLength;
            } else if (e->blockType == kBlockFixed) {
                // The shared constant table: nothing to build or allocate.
                e->litTable = const_cast<HuffTable*>(HuffFixedLitLen());
                e->state = kInfSymbol;
            } else if (e->blockType == kBlockDynamic) {
                e->state = kInfDynamicHeader;
            } else {
                return Fail(e, kInflateBadBlockType);
            }
            break;
        }

        case kInfDynamicHeader:
            if ((r = ZipNeedBits(14, e)) != 0)
                return r;  // stop point
            e->litCount = static_cast<int32_t>(PeekBits(e, 5) + 257);
            e->distCount = static_cast<int32_t>(((e->bitBuffer >> 5) & 0x1F) + 1);
            e->clCount = static_cast<int32_t>(((e->bitBuffer >> 10) & 0x0F) + 4);
            if (e->litCount > static_cast<int32_t>(kLastLengthSymbol + 1) ||
                e->distCount > static_cast<int32_t>(kLastDistanceCode + 1))
                ZipInflateNoteLax(e, kInflateLaxTooManyCodes);
            if (HuffCreateDecoder(static_cast<uint32_t>(e->litCount), &e->litTable,
                                  kHuffLookupLitLen) != 0 ||
                HuffCreateDecoder(static_cast<uint32_t>(e->clCount), &e->clTable,
                                  kHuffLookupPlain) != 0 ||
                HuffCreateDecoder(static_cast<uint32_t>(e->distCount), &e->distTable,
                                  kHuffLookupDistance) != 0)
                return Fail(e, kErrNoMemory);
            std::memset(e->clLengths, 0, sizeof e->clLengths);
            DropBits(e, 14);
            e->clIndex = 0;
            e->litIndex = 0;
            e->distIndex = 0;
            e->state = kInfCodeLengthLengths;
            break;

        case kInfStoredLength:
            if ((r = ZipNeedBits(16, e)) != 0)
                return r;  // stop point
            e->storedLeft = static_cast<uint16_t>(PeekBits(e, 16));
            DropBits(e, 16);
            e->state = kInfStoredComplement;
            [[fallthrough]];

        case kInfStoredComplement:
            if ((r = ZipNeedBits(16, e)) != 0)
                return r;  // stop point
            if (PeekBits(e, 16) != (~static_cast<uint32_t>(e->storedLeft) & 0xFFFF))
                return Fail(e, kInflateBadStoredLength);
            DropBits(e, 16);
            e->state = kInfStoredCopy;
            [[fallthrough]];

        case kInfStoredCopy: {
            if (e->bitCount != 0) {
                // Whole bytes taken ahead: give them back to the input window.
                const uint32_t back = e->bitCount / 8u;
                e->inCursor -= back;
                e->inLeft += static_cast<int32_t>(back);
                e->bitBuffer = 0;
                e->bitCount = 0;
            }
            for (;;) {
                uint32_t n = e->storedLeft;
                if (n > static_cast<uint32_t>(e->inLeft))
                    n = static_cast<uint32_t>(e->inLeft);
                if (n > static_cast<uint32_t>(e->outLeft))
                    n = static_cast<uint32_t>(e->outLeft);
                CopyStored(e, n);
                if (e->storedLeft == 0)
                    break;
                if (e->outLeft == 0)
                    return ZIP_OUTPUT_FULL;  // stop point
                if (e->inLeft == 0)
                    return ZIP_NEED_INPUT;  // stop point
            }
            e->state = kInfBlockEnd;
            break;
        }

        case kInfCodeLengthLengths:
            while (e->clIndex < e->clCount) {
                if ((r = ZipNeedBits(3, e)) != 0)
                    return r;  // stop point
                e->clLengths[kCodeLengthOrder[e->clIndex]] = static_cast<uint8_t>(PeekBits(e, 3));
                DropBits(e, 3);
                ++e->clIndex;
            }
            if ((r = HuffBuildFromLengths(e->clTable, e->clLengths, kCodeLengthAlphabet)) != 0)
                return Fail(e, r);
            if (ZlibCallsIncomplete(e->clLengths, kCodeLengthAlphabet, false))
                ZipInflateNoteLax(e, kInflateLaxCodeLengthsSet);
            e->state = kInfLitLengths;
            [[fallthrough]];

        case kInfLitLengths:
            if ((r = ReadCodeLengths(e, true)) != 0)
                return r < 0 ? Fail(e, r) : r;  // stop point
            if (e->state != kInfLitLengths)
                break;
            if ((r = HuffBuildFromLengths(e->litTable, e->codeLengths,
                                          static_cast<uint32_t>(e->litCount))) != 0)
                return Fail(e, r);
            if (ZlibCallsIncomplete(e->codeLengths, static_cast<uint32_t>(e->litCount), true))
                ZipInflateNoteLax(e, kInflateLaxIncompleteCode);
            // The distance part goes on from the last length of the sequence.
            e->distPrevLength = e->litPrevLength;
            e->state = kInfDistLengths;
            break;

        case kInfLitRepeat:
            if ((r = ZipNeedBits(2, e)) != 0)
                return r;  // stop point
            if ((r = PutLengths(e, true, e->litPrevLength, 3 + PeekBits(e, 2))) != 0)
                return Fail(e, r);
            DropBits(e, 2);
            e->state = kInfLitLengths;
            break;

        case kInfLitZeroRun:
            if ((r = ZipNeedBits(e->zeroRunBits, e)) != 0)
                return r;  // stop point
            if ((r = PutLengths(e, true, 0, e->zeroRunBase + PeekBits(e, e->zeroRunBits))) != 0)
                return Fail(e, r);
            DropBits(e, e->zeroRunBits);
            e->litPrevLength = 0;
            e->state = kInfLitLengths;
            break;

        case kInfDistLengths:
            if ((r = ReadCodeLengths(e, false)) != 0)
                return r < 0 ? Fail(e, r) : r;  // stop point
            if (e->state != kInfDistLengths)
                break;
            if ((r = HuffBuildFromLengths(e->distTable, e->codeLengths + e->litCount,
                                          static_cast<uint32_t>(e->distCount))) != 0)
                return Fail(e, r);
            if (ZlibCallsIncomplete(e->codeLengths + e->litCount, static_cast<uint32_t>(e->distCount), true))
                ZipInflateNoteLax(e, kInflateLaxIncompleteCode);
            e->state = kInfSymbol;
            break;

        case kInfDistRepeat:
            if ((r = ZipNeedBits(2, e)) != 0)
                return r;  // stop point
            if ((r = PutLengths(e, false, e->distPrevLength, 3 + PeekBits(e, 2))) != 0)
                return Fail(e, r);
            DropBits(e, 2);
            e->state = kInfDistLengths;
            break;

        case kInfDistZeroShort:
        case kInfDistZeroLong: {
            const uint32_t bits = e->state == kInfDistZeroShort ? 3 : 7;
            const uint32_t base = e->state == kInfDistZeroShort ? 3 : 11;
            if ((r = ZipNeedBits(static_cast<int>(bits), e)) != 0)
                return r;  // stop point
            if ((r = PutLengths(e, false, 0, base + PeekBits(e, bits))) != 0)
                return Fail(e, r);
            DropBits(e, bits);
            e->distPrevLength = 0;
            e->state = kInfDistLengths;
            break;
        }

        case kInfSymbol:
            if (g_fastPath && ZipInflateFastMayRun(e)) {
                ZipInflateFast(e);
                if (e->state != kInfSymbol)
                    break;
            }
            if ((r = DecodeSymbol(e, e->litTable, &symbol, &length)) != 0)
                return r < 0 ? Fail(e, r) : r;  // stop point
            if (symbol < kEndOfBlock) {
                DropBits(e, length);
                ZipPutByte(static_cast<uint8_t>(symbol), e);
                break;
            }
            if (symbol == kEndOfBlock) {
                DropBits(e, length);
                e->state = kInfBlockEndDeliver;
                break;
            }
            if (symbol > kLastLengthSymbol)
                return Fail(e, kInflateBadLengthSymbol);
            DropBits(e, length);
            if (kLengthExtra[symbol - kFirstLengthSymbol] != 0) {
                e->extraSymbol = symbol;
                e->state = kInfLengthExtra;
                break;
            }
            e->copyLength = kLengthBase[symbol - kFirstLengthSymbol];
            e->state = kInfDistance;
            break;

        case kInfLengthExtra: {
            const uint32_t i = e->extraSymbol - kFirstLengthSymbol;
            if ((r = ZipNeedBits(kLengthExtra[i], e)) != 0)
                return r;  // stop point
            e->copyLength = static_cast<uint16_t>(kLengthBase[i] + PeekBits(e, kLengthExtra[i]));
            DropBits(e, kLengthExtra[i]);
            e->state = kInfDistance;
            [[fallthrough]];
        }

        case kInfDistance:
            if (e->blockType == kBlockDynamic) {
                if ((r = DecodeSymbol(e, e->distTable, &symbol, &length)) != 0)
                    return r < 0 ? Fail(e, r) : r;  // stop point
            } else {
                if ((r = ZipNeedBits(5, e)) != 0)
                    return r;  // stop point
                symbol = PeekBits(e, 5);
                HuffReverseBits(&symbol, 5);
                length = 5;
            }
            if (symbol > kLastDistanceCode)
                return Fail(e, kInflateBadDistanceCode);
            DropBits(e, length);
            if (kDistanceExtra[symbol] != 0) {
                e->extraSymbol = symbol;
                e->state = kInfDistanceExtra;
                break;
            }
            e->copyDistance = kDistanceBase[symbol];
            e->state = kInfMatchCopy;
            break;

        case kInfDistanceExtra: {
            const uint32_t x = kDistanceExtra[e->extraSymbol];
            if ((r = ZipNeedBits(static_cast<int>(x), e)) != 0)
                return r;  // stop point
            e->copyDistance = static_cast<uint16_t>(kDistanceBase[e->extraSymbol] + PeekBits(e, x));
            DropBits(e, x);
            e->state = kInfMatchCopy;
            [[fallthrough]];
        }

        case kInfMatchCopy:
            ZipCopyMatch(e);
            break;

        case kInfDeliver:
            if (!DeliveryDue(e)) {
                e->state = kInfSymbol;
                break;
            }
            if (Deliver(e) != 0)
                return ZIP_OUTPUT_FULL;  // stop point
            break;

        case kInfBlockEndDeliver:
            if (e->pending != 0 && Deliver(e) != 0)
                return ZIP_OUTPUT_FULL;  // stop point
            e->state = kInfBlockEnd;
            [[fallthrough]];

        case kInfBlockEnd:
            ZipInflateReleaseTables(e);
            if (e->lastBlock)
                return ZIP_STREAM_END;  // stop point
            e->state = kInfBlockHeader;
            break;

        default:
            return Fail(e, kInflateBadCode);  // a state no run leaves behind
        }
    }
}
