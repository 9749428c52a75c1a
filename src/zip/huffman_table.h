// Internal header of the driver: canonical Huffman code tables.
//
// One HuffTable per alphabet: the symbols that have a code, sorted by length
// then symbol, with their canonical codes (bit-reversed, first code bit in
// bit 0).  A decoder table also holds one decode table, a main level indexed
// by the next mainBits input bits plus subtables for longer codes, which
// both the careful inflate states (through HuffDecode) and the fast loop
// read.  The deflate side only reads the codes.
#pragma once

#include <cstdint>

#include "errors.h"

struct HuffEntry {
    uint32_t symbol;  // the symbol number
    uint32_t code;    // canonical code of `length` bits, bit-reversed; 0 before the build
    uint8_t length;   // 1 to 15
};

// What the entries of a decode table stand for.
enum HuffLookupKind : uint8_t {
    kHuffLookupPlain = 0,     // the symbol itself (any alphabet; the code-length code)
    kHuffLookupLitLen = 1,    // literals, end of block, lengths with their base
    kHuffLookupDistance = 2,  // distances with their base
};

struct HuffTable {
    int32_t count;       // entries in use
    uint32_t capacity;   // entries there is room for (the alphabet size)
    HuffEntry* entries;  // sorted by length, then symbol
    uint32_t* decode;    // decode table of a decoder table (its room in the record's block);
                         // null for a code table
    uint8_t kind;        // HuffLookupKind of the decode table
    uint8_t mainBits;    // width of the main level, once built
    uint8_t built;       // 1 once the codes are assigned (and the decode table filled)
};

// A code table: record and zero-filled entries, no decode table (what the
// deflate side builds).  0, or -4500 (nothing left allocated, *table unchanged).
int HuffCreate(uint32_t capacity, HuffTable** table);
// A decoder table of `kind`: record, entries and room for the decode table
// of any code over `capacity` symbols in one block, not zero-filled; no
// build allocates.  0, or -4500.
int HuffCreateDecoder(uint32_t capacity, HuffTable** table, HuffLookupKind kind);
// Releases the table; clears *table.  Null place or table: nothing.
void HuffDestroy(HuffTable** table);
// 0; 0 without storing for length 0; -4501 for a null or full table.
int HuffInsert(HuffTable* table, uint32_t symbol, uint32_t length);
// *value becomes its low n bits reversed; higher bits cleared.
void HuffReverseBits(uint32_t* value, uint8_t n);

// Assigns the codes and, for a decoder table, fills its decode table.  0;
// kHuffBadLengths for lengths no prefix code can have (nothing is built).
// A table without entries builds too: every decode through it gives -1.
// -4501 for a null or built table, entries HuffInsert could not have left
// (a length of 0, or out of order), or a decoder table with a symbol above
// 65534.
int HuffBuild(HuffTable* table);

// HuffInsert of (s, lengths[s]) for s = 0 to n - 1 into an empty table, then
// HuffBuild, in one step: the same entries and codes from one counting sort
// instead of n insertions.  Results as HuffBuild's; -4501 also for a table
// not empty or too small for the coded symbols (nothing stored).
int HuffBuildFromLengths(HuffTable* table, const uint8_t* lengths, uint32_t n);
// The fixed literal/length code of RFC 1951 section 3.2.6 as one constant
// decoder table of kHuffLookupLitLen, made at compile time.  Shared by all;
// it cannot be changed (HuffInsert, HuffBuild and HuffBuildFromLengths
// refuse it with -4501), and HuffDestroy only clears the place that holds it.
const HuffTable* HuffFixedLitLen();
// 0 with symbol and code length; n > 0: more valid bits are needed, n of
// them at least (nothing is stored); -1: no symbol has this code.  Never
// more than the length that decides the answer is asked for.  -1 for a
// table without a decode table.
int HuffDecode(const HuffTable* table, uint32_t bits, uint8_t available, uint32_t* symbol,
               uint32_t* length);

// ---- The decode table ------------------------------------------------------------
// The main level has 2^mainBits entries indexed by the next mainBits input
// bits: kHuffLitLenBits and kHuffDistanceBits for those kinds, whatever the
// codes, so that the fast loop's masks are constants; for plain tables the
// longest code's length, at most kHuffPlainBits.  An entry gives the
// answer for every input that begins with its index; where that depends on
// later bits it links to a subtable.
//
// Literal/length entries with kHuffLiteral set (symbols 0 to 255):
//   bits 0-7    bits to consume: the code, or both codes of a pair
//   bits 8-11   the first code's length alone
//   bit 12      kHuffLiteralPair: the bits after the first code hold the
//               whole code of a second literal (main level only)
//   bits 16-23  the literal
//   bits 24-31  the second literal of a pair (bits 16-31 can be stored
//               as they are)
// Length and distance entries:
//   bits 0-7    bits to consume: the code and its extra bits
//   bits 8-11   the code's length: the extra bits' value is
//               (bits & mask(bits to consume)) >> code length
//   bits 16-31  the base length or base distance
// Plain entries: bits 0-7 and 8-11 the code's length, bits 16-31 the symbol.
// Entries with kHuffExceptional set, of every kind:
//   kHuffSubtable   a link to the entries of the codes that begin with this
//                   pattern: bits 16-31 the subtable's first index in the
//                   table, bits 8-11 its width; the entry for the next bits
//                   after the main level's is at that index plus their value
//   kHuffEndOfBlock symbol 256, bits 0-7 and 8-11 its code's length
//   otherwise       an answer the careful states judge: bits 16-31 the
//                   symbol (286, 287, distance codes 30 and 31), or
//                   kHuffNoSymbol where no code matches; bits 8-11 the
//                   length that decides it
// In an incomplete code an entry can answer for inputs that differ from its
// code after the bits that tell it from every other code: the last code
// may then decide with fewer bits than its length, and reports its length
// all the same (never more bits are consumed than that length).
constexpr uint32_t kHuffLitLenBits = 11;
constexpr uint32_t kHuffDistanceBits = 8;
constexpr uint32_t kHuffPlainBits = 10;
constexpr uint32_t kHuffLiteralPair = 1u << 12;
constexpr uint32_t kHuffSubtable = 1u << 12;
constexpr uint32_t kHuffEndOfBlock = 1u << 13;
constexpr uint32_t kHuffExceptional = 1u << 14;
constexpr uint32_t kHuffLiteral = 1u << 15;
constexpr uint32_t kHuffNoSymbol = 0xFFFF;

// The decode table of a built decoder table and its main level's width in
// *mainBits; null (and *mainBits untouched) otherwise.
const uint32_t* HuffDecodeTable(const HuffTable* table, uint32_t* mainBits);
// The fixed distance code (32 codes of 5 bits, sent most significant bit
// first) as a decode table of kHuffDistanceBits; fixed blocks have no
// distance table.
const uint32_t* HuffFixedDistanceLookup();
