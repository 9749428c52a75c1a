// Internal header of the driver: the coder of one deflate block.
//
// Codes a block on its own: parses it (its match finder starts empty, so no
// match reaches outside it), builds its dynamic codes and writes the whole
// block (BTYPE 2) into a buffer from bit 0, returning the whole bytes and
// the bits after them.  A block's bits thus depend only on its bytes, the
// parse and whether it is the stream's last, and the engines join such
// strings in order.  See deflate_block_coder.cpp.
#pragma once

#include <cstdint>
#include <type_traits>

#include "zip/matchfinder.h"
#include "zip/huffman_lengths.h"

// All zero is a coder that has coded nothing.  The symbol buffer is kept from
// block to block; the finder and the tables belong to the block being coded.
struct DeflateBlockCoder {
    uint16_t* symbols;         // kDeflateSymbolCapacity entries (locked block); null until the first block
    int32_t symbolCount;       // entries of the current block
    uint16_t codeLengthCount;  // HCLEN + 4: 4 to 19
    uint16_t litLenCount;      // HLIT + 257: 257 to 286
    uint16_t distCount;        // HDIST + 1: 1 to 30
    HashTable* finder;
    HuffMakeTable* litLen;     // 287 literal/length symbols
    HuffMakeTable* dist;       // 33 distance codes
    HuffMakeTable* codeLen;    // 19 code-length symbols
};
static_assert(std::is_standard_layout_v<DeflateBlockCoder> && std::is_trivially_copyable_v<DeflateBlockCoder>);

// A coded block: its whole bytes in the buffer, then up to 7 bits.
struct DeflateCodedBlock {
    int32_t bytes;
    uint32_t tailBits;  // oldest in bit 0
    int32_t tailCount;  // 0 to 7
};

constexpr int32_t kDeflateBlockSize = 32768;
constexpr uint32_t kDeflateSymbolCapacity = 32768;

// Room a coded block may take: at most 15 bits per literal and 48 per match
// of 3 or more bytes (two codes of 15 bits, 5 and 13 extra bits), so 16 per
// byte; the header at most 17 + 19 x 3 + 316 x (7 + 7) bits and the end code
// 15, well within the 1,024 bytes beyond, which also take the writer's last
// 8-byte store.
constexpr uint32_t kDeflateCodedBytes = 2 * uint32_t(kDeflateBlockSize) + 1024;
static_assert((17 + 19 * 3 + 316 * 14 + 15) / 8 + 1 + 8 < 1024);

// How a block is parsed into literals and matches (DeflateParseKind).
// Codes the `size` bytes (1 to 32,768) at `data`, with one readable byte
// after them, into `out` (kDeflateCodedBytes, need not be zeroed); `final`
// sets BFINAL.  0, or -4500 when memory runs out: whatever it left in the
// coder is taken over by the next attempt or freed by
// DeflateBlockCoderRelease.
int DeflateCodeBlock(DeflateBlockCoder* c, const uint8_t* data, int32_t size, bool final, int32_t parseKind,
                     uint8_t* out, DeflateCodedBlock* coded);
// Appends one block (BTYPE 2, BFINAL `final`) to the bits `coded` describes in
// `out`: the symbols and counts the coder holds (the end of block counted
// too), with codes built from those counts.  For parses of their own that
// fill the symbol buffer and the literal/length and distance tables
// themselves; `out` needs room for the block as kDeflateCodedBytes reckons
// it beyond coded->bytes.  0, or -4500; the tables are released either way.
int DeflateAppendParsedBlock(DeflateBlockCoder* c, bool final, uint8_t* out, DeflateCodedBlock* coded);
// Releases everything the coder holds and zeroes it.
void DeflateBlockCoderRelease(DeflateBlockCoder* c);

// Test only: turns the word-at-a-time symbol writer off (false) or on again
// (true, the default); no bit may change.
void ZipDeflateTestFastPath(bool enabled);
