// Internal header of the driver: Huffman code lengths for the deflate engine.
//
// One HuffMakeTable per alphabet of a block (literal/length 287, distance 33,
// code-length 19 symbols) counts the symbols the parse produces, turns the
// counts into code lengths by a plain Huffman merge with fixed tie rules, and
// builds from them the canonical HuffTable whose codes the block is written
// with.  The same counts always give the same lengths, so a block's output is
// fully determined by its bytes.
#pragma once

#include <cstdint>
#include <type_traits>

#include "zip/huffman_table.h"

struct HuffMakeEntry {
    uint16_t count;   // occurrences counted for the symbol
    int32_t weight;   // merge weight: the count at first; the group's sum on the entry that
                      // represents a merged group; 0 when unused or merged into another
    uint16_t group;   // group (subtree) number; 1..n single symbols, n+1.. merged; 0 unused
    uint16_t depth;   // height of the group's subtree, kept on the representing entry
    uint8_t length;   // the symbol's code length
};
static_assert(std::is_standard_layout_v<HuffMakeEntry> && std::is_trivially_copyable_v<HuffMakeEntry>);

struct HuffMakeTable {
    HuffMakeEntry* entries;  // one per symbol, zero-filled; the block also holds `codes`
    uint16_t symbolCount;    // alphabet size: 287, 33 or 19
    int32_t total;           // counts taken over all symbols
    HuffTable* codeTable;    // canonical codes built by HuffMakeLengths; null before, and
                             // when nothing was counted
    // The codes of codeTable by symbol, so a
    // lookup is one load instead of a search of the sorted entries.  Bits 0-15
    // the bit-reversed code, bits 16-23 its length (0: no code).  Lives in the
    // entries block, right after the entries.
    uint32_t* codes;
};
static_assert(std::is_standard_layout_v<HuffMakeTable> && std::is_trivially_copyable_v<HuffMakeTable>);

constexpr uint16_t kHuffMakeLitLenSymbols = 287;
constexpr uint16_t kHuffMakeDistSymbols = 33;
constexpr uint16_t kHuffMakeCodeLenSymbols = 19;
constexpr int kHuffMakeMaxLength = 15;        // literal/length and distance codes
constexpr int kHuffMakeMaxCodeLenLength = 7;  // the code-length code

// Obtains a zero-filled table for `symbols` symbols into *table.  0, or -4500
// (nothing kept, *table unchanged).
int HuffMakeCreate(HuffMakeTable** table, uint16_t symbols);

// One more occurrence of `symbol` (below symbolCount).  0.
inline int HuffMakeCount(HuffMakeTable* table, uint32_t symbol)
{
    ++table->entries[symbol].count;
    ++table->total;
    return 0;
}

// Turns the counts into code lengths and builds codeTable.  `limited` selects
// the 7-bit limit of the code-length alphabet; otherwise the limit is 15.
// Nothing counted (or a null table): all lengths 0, no code table, 0.
// 0, or -4500 when memory cannot be had.
int HuffMakeLengths(HuffMakeTable* table, int limited);

// Depth a group may have to be merged while `groups` groups are left under
// the 7-bit limit: 7 for one group, else 7 minus the bit length of groups - 1,
// never below 4.
int HuffMakeMaxDepth(int groups);

// The symbol's bit-reversed code and its length: 0; a symbol without a code
// gets code 0, length 0 and -1.
int HuffMakeGetCode(const HuffMakeTable* table, uint32_t symbol, uint32_t* code,
                    uint32_t* length);

// Releases entries, code table and record; clears *table.  Null place or
// table: nothing.
void HuffMakeDestroy(HuffMakeTable** table);
