// Internal header of the driver: the deflate engine.
//
// A resumable state machine that turns the bytes streamed through a ZipStream
// into a zlib stream: header 78 9C, blocks of 32,768 input bytes each parsed
// greedily with the match finder (or, when asked, by the parse for filtered
// rows) and written as dynamic-code blocks, then the Adler-32.  Output can
// stop after any byte and resumes exactly there.  See deflate.cpp for the
// machine.
#pragma once

#include <cstdint>
#include <type_traits>

#include "zip/deflate_block_coder.h"
#include "zip/matchfinder.h"
#include "zip/huffman_lengths.h"
#include "zip/stream.h"

struct DeflateBatch;  // deflate_batch.cpp
struct CompactCoder;  // deflate_compact.cpp

// Run states of ZipDeflate, in stream order.
enum DeflateRunState : int32_t {
    kDeflateStart = 0,     // waits for nothing: obtain the block buffer
    kDeflateHeader1 = 1,   // waits for output: 0x78
    kDeflateHeader2 = 2,   // waits for output: 0x9C
    kDeflateTakeInput = 3, // waits for input: fill the block buffer, or see the end
    kDeflateBlock = 4,     // waits for output: ZipDeflateBlocks
    kDeflateFlush = 5,     // waits for output: pad to a byte; repeats until done
    kDeflateAdler3 = 6,    // waits for output: Adler-32 bits 31-24
    kDeflateAdler2 = 7,    // waits for output: bits 23-16
    kDeflateAdler1 = 8,    // waits for output: bits 15-8
    kDeflateAdler0 = 9,    // waits for output: bits 7-0
    kDeflateEnded = 10,    // waits for nothing: release the block buffer, stream end
};

// Phases of ZipDeflateBlocks.
enum DeflateBlockPhase : uint32_t {
    kBlockCode = 0,  // waits for nothing: code the block(s) the buffer holds
    kBlockJoin = 1,  // waits for output: their bits, block by block
};

// One block being coded: its coder, the buffer it writes into and what it wrote.
struct DeflateSlot {
    DeflateBlockCoder coder;
    uint8_t* coded;          // kDeflateCodedBytes; null until the first block
    DeflateCodedBlock bits;
    int32_t result;          // 0 coded, or -4500
    CompactCoder* compact;   // the compact parse's coder; null until its first unit
};

// All zero is the state before the first run.
struct DeflateEngine {
    // ---- Where the machine is
    int32_t runState;        // DeflateRunState: next step of the stream
    uint32_t blockPhase;     // DeflateBlockPhase: next step of the block state
    int32_t finalFlag;       // 1 once the input has ended: the blocks held are the last
    int32_t phaseCursor;     // bytes of the joining block already out; past them its tail
    int32_t joinIndex;       // the block being joined

    // ---- Bit writer
    int32_t bitAccumulator;  // bits not yet stored, oldest in bit 0; at most 29 valid
    int32_t bitCount;        // valid bits in bitAccumulator
    uint32_t adler;          // Adler-32 of all input taken; 1 from the first run on

    // ---- Windows (set by DeflateSetOutput / DeflateSetInput)
    uint8_t* outNext;        // next byte of the output window
    int32_t outRoom;         // bytes still free in the output window
    uint32_t outSize;        // size of the output window as given; not read
    const uint8_t* inNext;   // next byte of the input window
    int32_t inLeft;          // bytes still unread in the input window

    // ---- Block buffer: the blocks coded at once and the first byte after them
    int32_t bufferCapacity;  // its size while the stream runs, 0 after its end
    int32_t bytesHeld;       // bytes in the block buffer
    int32_t fillPosition;    // where the next input byte goes; 0 while blocks are coded
    uint8_t* blockBuffer;    // as obtained (locked block); released through this field
    uint8_t* blockData;      // the same buffer; copied into and parsed through this field

    // ---- How blocks are coded
    DeflateSlot single;      // the block of an engine without a batch
    DeflateBatch* batch;     // null: one block at a time on the caller's thread; else
                             // several blocks coded at once (deflate_batch.cpp)
    int32_t parseKind;       // DeflateParseKind of every block; set before the first run
    int32_t historyHeld;     // compact parse: input bytes kept just before blockData for
                             // the next blocks' matches, at most kCompactHistory; else 0
};
static_assert(std::is_standard_layout_v<DeflateEngine> && std::is_trivially_copyable_v<DeflateEngine>);

constexpr int32_t kDeflateBufferSize = kDeflateBlockSize + 1;

// Symbol-buffer entries (deflate_block_coder.cpp): the kind in the two high bits.
constexpr uint16_t kEntryKindShift = 14;
constexpr uint16_t kEntryLowMask = 0x3FFF;
constexpr uint16_t kEntryLiteral = 0u << kEntryKindShift;   // literal or length symbol
constexpr uint16_t kEntryDistance = 1u << kEntryKindShift;  // distance code
constexpr uint16_t kEntryLengthExtra = 2u << kEntryKindShift;
constexpr uint16_t kEntryDistanceExtra = 3u << kEntryKindShift;

// One run: 1 ZIP_NEED_INPUT, 2 ZIP_OUTPUT_FULL, 3 ZIP_STREAM_END, or -4500.
int ZipDeflate(DeflateEngine* e);
// Adds `bits` (at most 15) bits of value; 0, or 2 when the output window filled.
int ZipPutBits(uint32_t value, int bits, DeflateEngine* e);
// Stores what the accumulator holds, the last byte padded with zero bits;
// 0, or 2 when the output window filled.
int ZipFlushBits(DeflateEngine* e);
// Length symbol (257..285) of a match length 3..258, with its extra value.
int ZipLengthCode(int length, uint32_t* extra, int* hasExtra);
// Distance code (0..29) of a distance 1..32,768, with its extra value.
int ZipDistanceCode(int distance, uint32_t* extra, int* hasExtra);

// A block's symbols as the parses record them: counted for the codes and
// kept as entries for the coder.
inline void CountLiteral(HuffMakeTable* litLen, uint16_t*& out, uint8_t byte)
{
    HuffMakeCount(litLen, byte);
    *out++ = uint16_t(kEntryLiteral | byte);
}

inline void CountMatch(HuffMakeTable* litLen, HuffMakeTable* dist, uint16_t*& out, int length, int distance)
{
    uint32_t extra;
    int hasExtra;
    const int symbol = ZipLengthCode(length, &extra, &hasExtra);
    HuffMakeCount(litLen, uint32_t(symbol));
    *out++ = uint16_t(kEntryLiteral | symbol);
    if (hasExtra)
        *out++ = uint16_t(kEntryLengthExtra | extra);
    const int code = ZipDistanceCode(distance, &extra, &hasExtra);
    HuffMakeCount(dist, uint32_t(code));
    *out++ = uint16_t(kEntryDistance | code);
    if (hasExtra)
        *out++ = uint16_t(kEntryDistanceExtra | extra);
}
// The filtered-rows parse of the `size` bytes at `data` (one block, with one
// readable byte after it) into symbol entries from `out` on, counting every
// symbol and the end of block in litLen and dist; `finder` starts empty.
// Returns the entries written.  deflate_parse_filtered.cpp.
int32_t ZipParseFiltered(const uint8_t* data, int32_t size, HashTable* finder, HuffMakeTable* litLen,
                         HuffMakeTable* dist, uint16_t* out);
// Run-length iterator over a table's code lengths 0..count-1: 0 when *cursor
// has reached count; else 1 with the next code-length symbol (0..18), its
// extra value when `extra` is not null, and *cursor moved past what it covers.
int ZipNextLengthSymbol(const HuffMakeTable* table, int32_t* cursor, int count, int* symbol,
                        int* extra);

// ---- The block state (deflate_batch.cpp) ----------------------------------
// Every block is coded on its own, so `threads` blocks can be coded at once
// and their bit strings joined in order: exactly the one-thread stream.  An
// engine without a batch codes one block at a time through the same join.
// Makes the engine code up to `threads` (2 to kZipPoolMaxWorkers + 1) blocks
// at once; 1 leaves it one block at a time.  Only before the first run.
// 0, -4500 (engine unchanged) or -4501 (too late, or no engine).
int ZipDeflateSetThreads(DeflateEngine* e, int32_t threads);
// The block state: codes the blocks the buffer holds, then joins their bits
// into the output window.  0 go on, 1 blocks written and the input window is
// empty, 2 output window full (call again), -4500 (coded again next run).
int ZipDeflateBlocks(DeflateEngine* e);
// Bytes the block buffer holds: the blocks coded at once and one more.
int32_t ZipDeflateBufferSize(const DeflateEngine* e);
// Stops the workers and releases what coding the blocks used; the engine
// keeps its batch record.  For the stream's end and DeflateEnd.
void ZipDeflateBlocksRelease(DeflateEngine* e);
// ZipDeflateBlocksRelease and the batch record itself.
void ZipDeflateBatchDestroy(DeflateEngine* e);
