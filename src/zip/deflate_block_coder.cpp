// The coder of one deflate block: parse, codes, the whole block into a buffer.
//
// Parse.  Greedy by default: the longest match the finder offers (3 bytes or
// more) is taken at once, else a literal; or the parse for filtered rows
// (deflate_parse_filtered.cpp).  Every symbol and the end of block are
// counted as they are recorded.
//
// Symbol buffer.  One block's parse as 16-bit entries; the two high bits give
// the kind: 00 literal or length symbol, 01 distance code, 10 extra bits of
// the length symbol before, 11 extra bits of the distance code before.  The
// number of extra bits follows from the entry before, so it is not stored.  A
// match takes at most one entry per byte it covers, so 32,768 entries always
// suffice.
//
// Writer.  The buffer always has room for the whole block (see
// kDeflateCodedBytes), so the writer never stops: a 64-bit accumulator that
// stores 8 bytes once 48 or more bits are held and keeps the whole bytes of
// them.  The test switch writes the symbols a byte at a time instead; the
// bits are the same.
#include "zip/deflate_block_coder.h"

#include <cstring>

#include "io/zubmem.h"
#include "zip/zip_constants.h"
#include "zip/deflate.h"
#include "errors.h"

namespace {

bool g_fastSymbols = true;  // test switch, see ZipDeflateTestFastPath

constexpr int kMaxBitsPerWrite = 15;
constexpr int kFlushAt = 48;
static_assert(kFlushAt - 1 + kMaxBitsPerWrite < 64);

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

// The bits of one block, from bit 0 of the buffer on.
struct BitSink {
    uint8_t* out;
    uint64_t acc;  // oldest bit in bit 0
    int count;     // below kFlushAt between puts

    void Put(uint32_t value, int bits)
    {
        acc |= uint64_t(value) << count;
        count += bits;
        if (count >= kFlushAt)
            Store();
    }
    // Stores 8 bytes and keeps past the whole ones (6 or 7 of them).
    void Store()
    {
        uint8_t word[8];
        for (int i = 0; i < 8; ++i)
            word[i] = uint8_t(acc >> (8 * i));
        std::memcpy(out, word, 8);
        const int n = count >> 3;
        out += n;
        acc >>= 8 * n;  // n is 6 or 7
        count &= 7;
    }
    // The byte-at-a-time put of the test switch.
    void PutByBytes(uint32_t value, int bits)
    {
        acc |= uint64_t(value) << count;
        count += bits;
        while (count >= 8) {
            *out++ = uint8_t(acc);
            acc >>= 8;
            count -= 8;
        }
    }
};

inline void PutCode(BitSink& sink, const HuffMakeTable* table, uint32_t symbol)
{
    uint32_t code, length;
    HuffMakeGetCode(table, symbol, &code, &length);
    sink.Put(code, int(length));
}

int RepeatExtraBits(int symbol)
{
    return symbol == int(kRepeatPrevious) ? 2 : symbol == int(kRepeatZeroShort) ? 3 : 7;
}

void ReleaseTables(DeflateBlockCoder* c)
{
    HashDestroy(&c->finder);
    HuffMakeDestroy(&c->litLen);
    HuffMakeDestroy(&c->dist);
    HuffMakeDestroy(&c->codeLen);
}

// The greedy parse of `size` bytes into the coder's symbols and counts.
void ParseGreedy(DeflateBlockCoder* c, const uint8_t* data, int32_t size)
{
    HashTable* finder = c->finder;
    HuffMakeTable* litLen = c->litLen;
    HuffMakeTable* dist = c->dist;
    const int32_t limit = size - 2;
    uint16_t* out = c->symbols;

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
    c->symbolCount = int32_t(out - c->symbols);
}

// The codes of a parsed block and the header counts.  0 or -4500.
int BuildCodes(DeflateBlockCoder* c)
{
    if (HuffMakeLengths(c->litLen, 0) != 0 || HuffMakeLengths(c->dist, 0) != 0 ||
        HuffMakeCreate(&c->codeLen, kHuffMakeCodeLenSymbols) != 0)
        return kErrNoMemory;

    c->litLenCount = kFirstLengthSymbol;
    for (int s = kLastLengthSymbol; s >= int(kFirstLengthSymbol); --s) {
        if (LengthOf(c->litLen, s)) {
            c->litLenCount = uint16_t(s + 1);
            break;
        }
    }
    c->distCount = 1;
    for (int d = 31; d >= 1; --d) {
        if (LengthOf(c->dist, d)) {
            c->distCount = uint16_t(d + 1);
            break;
        }
    }

    int symbol;
    for (int32_t cursor = 0; ZipNextLengthSymbol(c->litLen, &cursor, c->litLenCount, &symbol, nullptr);)
        HuffMakeCount(c->codeLen, uint32_t(symbol));
    for (int32_t cursor = 0; ZipNextLengthSymbol(c->dist, &cursor, c->distCount, &symbol, nullptr);)
        HuffMakeCount(c->codeLen, uint32_t(symbol));
    if (HuffMakeLengths(c->codeLen, 1) != 0)
        return kErrNoMemory;

    c->codeLengthCount = 4;
    for (int i = int(kCodeLengthAlphabet) - 1; i >= 4; --i) {
        if (LengthOf(c->codeLen, kCodeLengthOrder[i])) {
            c->codeLengthCount = uint16_t(i + 1);
            break;
        }
    }
    return 0;
}

// One table's code lengths as run-length symbols, each repeat with its extra bits.
void WriteLengths(BitSink& sink, const DeflateBlockCoder* c, const HuffMakeTable* table, int count)
{
    int symbol, extra;
    for (int32_t cursor = 0; ZipNextLengthSymbol(table, &cursor, count, &symbol, &extra);) {
        PutCode(sink, c->codeLen, uint32_t(symbol));
        if (symbol >= int(kRepeatPrevious))
            sink.Put(uint32_t(extra), RepeatExtraBits(symbol));
    }
}

void WriteBlock(const DeflateBlockCoder* c, bool final, BitSink& sink)
{
    sink.Put(uint32_t(final) | kBlockDynamic << 1, 3);
    sink.Put(c->litLenCount - kFirstLengthSymbol, 5);
    sink.Put(c->distCount - 1u, 5);
    sink.Put(c->codeLengthCount - 4u, 4);
    for (int i = 0; i < c->codeLengthCount; ++i)
        sink.Put(LengthOf(c->codeLen, kCodeLengthOrder[i]), 3);
    WriteLengths(sink, c, c->litLen, c->litLenCount);
    WriteLengths(sink, c, c->dist, c->distCount);

    const uint32_t* litLenCodes = c->litLen->codes;
    const uint32_t* distCodes = c->dist->codes;
    const uint16_t* entry = c->symbols;
    const uint16_t* const end = c->symbols + c->symbolCount;
    uint32_t value;
    int bits;
    if (g_fastSymbols) {
        // The sink's fields in registers for the bulk of the block.
        uint64_t acc = sink.acc;
        int count = sink.count;
        uint8_t* out = sink.out;
        while (entry < end) {
            EntryBits(entry++, litLenCodes, distCodes, &value, &bits);
            acc |= uint64_t(value) << count;
            count += bits;
            if (count >= kFlushAt) {
                uint8_t word[8];
                for (int i = 0; i < 8; ++i)
                    word[i] = uint8_t(acc >> (8 * i));
                std::memcpy(out, word, 8);
                const int n = count >> 3;
                out += n;
                acc >>= 8 * n;
                count &= 7;
            }
        }
        sink.acc = acc;
        sink.count = count;
        sink.out = out;
    } else {
        while (entry < end) {
            EntryBits(entry++, litLenCodes, distCodes, &value, &bits);
            sink.PutByBytes(value, bits);
        }
    }
    PutCode(sink, c->litLen, kEndOfBlock);
}

}  // namespace

void ZipDeflateTestFastPath(bool enabled) { g_fastSymbols = enabled; }

int DeflateCodeBlock(DeflateBlockCoder* c, const uint8_t* data, int32_t size, bool final, int32_t parseKind,
                     uint8_t* out, DeflateCodedBlock* coded)
{
    if (!c->symbols) {
        c->symbols = static_cast<uint16_t*>(MemAllocLocked(kDeflateSymbolCapacity * sizeof(uint16_t), 0));
        if (!c->symbols)
            return kErrNoMemory;
    }
    ReleaseTables(c);  // left over from a failed attempt, if any
    if (HashCreate(&c->finder) != 0 || HuffMakeCreate(&c->litLen, kHuffMakeLitLenSymbols) != 0 ||
        HuffMakeCreate(&c->dist, kHuffMakeDistSymbols) != 0)
        return kErrNoMemory;
    if (parseKind == kDeflateParseFiltered)
        c->symbolCount = ZipParseFiltered(data, size, c->finder, c->litLen, c->dist, c->symbols);
    else
        ParseGreedy(c, data, size);
    *coded = DeflateCodedBlock{0, 0, 0};
    return DeflateAppendParsedBlock(c, final, out, coded);
}

int DeflateAppendParsedBlock(DeflateBlockCoder* c, bool final, uint8_t* out, DeflateCodedBlock* coded)
{
    if (const int rc = BuildCodes(c)) {
        ReleaseTables(c);
        return rc;
    }
    BitSink sink{out + coded->bytes, coded->tailBits, coded->tailCount};
    WriteBlock(c, final, sink);
    while (sink.count >= 8) {
        *sink.out++ = uint8_t(sink.acc);
        sink.acc >>= 8;
        sink.count -= 8;
    }
    coded->bytes = int32_t(sink.out - out);
    coded->tailBits = uint32_t(sink.acc) & ((1u << sink.count) - 1);
    coded->tailCount = sink.count;
    ReleaseTables(c);
    return 0;
}

void DeflateBlockCoderRelease(DeflateBlockCoder* c)
{
    ReleaseTables(c);
    MemFreeLocked(c->symbols);
    *c = DeflateBlockCoder{};
}
