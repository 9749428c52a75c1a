// Internal header of the driver: canonical Huffman code tables.
//
// One HuffTable per alphabet: the symbols that have a code, sorted by length
// then symbol; their canonical codes (bit-reversed, first code bit in bit 0);
// and a multi-level decode table whose every level is as wide as the shortest
// code beneath it.  Inflate decodes through it; the deflate side reads the
// codes of its entries.
#pragma once

#include <cstdint>

struct HuffEntry {
    uint32_t symbol;  // the symbol number
    uint32_t code;    // canonical code of `length` bits, bit-reversed; 0 before HuffBuild
    uint8_t length;   // 1 to 15
};

struct HuffSlot {
    uint16_t next;    // link slot: first slot of the sub-table; 0 in leaves and empty slots
    int8_t bits;      // link: sub-table width; leaf: full code length; empty: -1
    uint8_t placed;   // construction mark of the bit-reversed reordering
    uint32_t symbol;  // leaf: the symbol
};

// Added after the listed fields: roomBytes.
struct HuffTable {
    int32_t count;       // entries in use
    uint32_t capacity;   // entries there is room for (the alphabet size)
    HuffEntry* entries;  // sorted by length, then symbol
    HuffSlot* slots;     // decode table, slotCount slots + the root descriptor; null until built
    uint16_t slotCount;  // decode slots, not counting the root descriptor after them
    uint32_t roomBytes;  // added: 0 for HuffCreate's tables; for HuffCreateWithRoom's, the
                         // bytes after the entries, in the record's own block, that
                         // HuffBuild lays the slots in when they fit
};

// 0, or -4500 (nothing left allocated, *table unchanged).
int HuffCreate(uint32_t capacity, HuffTable** table);
// As HuffCreate, but record, entries and room for the slots of any complete
// code over `capacity` symbols (and of most incomplete ones) come in one
// block, not zero-filled; only a build that needs more slots allocates.
int HuffCreateWithRoom(uint32_t capacity, HuffTable** table);
// Releases entries, slots and record; clears *table.  Null place or table: nothing.
void HuffDestroy(HuffTable** table);
// 0; 0 without storing for length 0; -4501 for a null or full table.
int HuffInsert(HuffTable* table, uint32_t symbol, uint32_t length);
// *value becomes its low n bits reversed; higher bits cleared.
void HuffReverseBits(uint32_t* value, uint8_t n);
// HuffBuild's answer to over-subscribed lengths (Kraft sum above 1) or a
// length above 15: the same code the inflate engine gives corrupt codes.
constexpr int kHuffBadLengths = -22;

// Assigns codes and builds the decode slots.  0; -4500 on allocation failure;
// kHuffBadLengths for lengths no prefix code can have (nothing is built).
// A table without entries builds too: every decode through it gives -1.
// -4501 for a null or built table, or entries HuffInsert could not have left
// (a length of 0, or out of order).
int HuffBuild(HuffTable* table);

// HuffInsert of (s, lengths[s]) for s = 0 to n - 1 into an empty table, then
// HuffBuild, in one step: the same entries, codes and slots, from one
// counting pass instead of n insertions.  Results as HuffBuild's; -4501 also
// for a table not empty or too small for the coded symbols (nothing stored).
int HuffBuildFromLengths(HuffTable* table, const uint8_t* lengths, uint32_t n);
// The fixed literal/length code of RFC 1951 section 3.2.6 as one constant
// table, made at compile time: what HuffInsert of its 288 lengths into a
// table of capacity 288 and HuffBuild would give.  Shared by all; it cannot
// be changed (HuffInsert, HuffBuild and HuffBuildFromLengths refuse it with -4501),
// and HuffDestroy only clears the place that holds it.
const HuffTable* HuffFixedLitLen();
// 0 with symbol and code length; n > 0: n valid bits are needed; -1: empty slot.
int HuffDecode(const HuffTable* table, uint32_t bits, uint8_t available, uint32_t* symbol,
               uint32_t* length);

// ---- Direct lookup for the inflate engine's fast path ----------------------
// Widest lookup HuffBuild lays beside the slots.
constexpr uint32_t kHuffFastBits = 10;

// The lookup of a built table, indexed by the next *fastBits input bits:
// symbol | length << 16 where HuffDecode, given at least *fastBits bits, would
// return that symbol and length; 0 where it would need more bits or return -1
// (ask HuffDecode).  *fastBits is at most kHuffFastBits.
const uint32_t* HuffFastLookup(const HuffTable* table, uint32_t* fastBits);
