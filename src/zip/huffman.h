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

// What a table's direct lookup holds (see "Direct lookup" below).
enum HuffLookupKind : uint8_t {
    kHuffLookupPlain = 0,     // symbol | length << 16, or 0
    kHuffLookupLitLen = 1,    // decoder entries of the literal/length alphabet
    kHuffLookupDistance = 2,  // decoder entries of the distance alphabet
};

// Added after the listed fields: roomBytes, lookupKind, slotsDeferred.
struct HuffTable {
    int32_t count;       // entries in use
    uint32_t capacity;   // entries there is room for (the alphabet size)
    HuffEntry* entries;  // sorted by length, then symbol
    HuffSlot* slots;     // decode table, slotCount slots + the root descriptor; null until built
    uint16_t slotCount;  // decode slots, not counting the root descriptor after them
    uint32_t roomBytes;  // added: 0 for HuffCreate's tables; for HuffCreateWithRoom's, the
                         // bytes after the entries, in the record's own block, that
                         // HuffBuild lays the slots in when they fit
    uint8_t lookupKind;  // added: HuffLookupKind, fixed when the table is created
    uint8_t slotsDeferred;  // added: 1 while the slots of a decoder table are not laid
                            // yet (slots points at their room, slotCount is 0);
                            // HuffDecode lays them when its lookup cannot answer
};

// 0, or -4500 (nothing left allocated, *table unchanged).
int HuffCreate(uint32_t capacity, HuffTable** table);
// As HuffCreate, but record, entries and room for the slots of any complete
// code over `capacity` symbols (and of most incomplete ones) come in one
// block, not zero-filled; only a build that needs more slots allocates.
int HuffCreateWithRoom(uint32_t capacity, HuffTable** table);
// As HuffCreateWithRoom, for a table whose lookup is of `kind`: a decoder
// lookup (not plain) has its own room in the same block, so which builds
// allocate does not depend on the kind.
int HuffCreateDecoder(uint32_t capacity, HuffTable** table, HuffLookupKind kind);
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
// While a decoder table's slots are deferred, a pattern that needs more bits
// gives available + 1 (still at most the code's length) instead of the
// width of the level that asks; callers only compare n with what they hold.
int HuffDecode(const HuffTable* table, uint32_t bits, uint8_t available, uint32_t* symbol,
               uint32_t* length);

// ---- Direct lookups for the inflate engine ---------------------------------
// Widest plain lookup HuffBuild lays beside the slots.
constexpr uint32_t kHuffFastBits = 10;

// The plain lookup of a built table of kind kHuffLookupPlain (and of the
// fixed table), indexed by the next *fastBits input bits: symbol | length
// << 16 where HuffDecode, given at least *fastBits bits, would return that
// symbol and length; 0 where it would need more bits or return -1 (ask
// HuffDecode).  *fastBits is at most kHuffFastBits.  Null for other kinds.
const uint32_t* HuffFastLookup(const HuffTable* table, uint32_t* fastBits);

// Decoder lookups (tables created with kHuffLookupLitLen or
// kHuffLookupDistance, and the fixed table), indexed by the next *mainBits
// input bits: always kHuffLitLenBits or kHuffDistanceBits, however long the
// codes.  One entry gives what HuffDecode would answer with *mainBits bits,
// with what the symbol stands for already looked up.
//
// Literal/length entries with kHuffLiteral set (symbols 0 to 255):
//   bits 0-7    bits to consume: the code, or both codes of a pair
//   bits 8-11   the first code's length alone
//   bit 12      kHuffLiteralPair: the bits after the first code hold the
//               whole code of a second literal
//   bits 16-23  the literal
//   bits 24-31  the second literal of a pair (bits 16-31 can be stored
//               as they are)
// Other entries (lengths, end of block, distances):
//   bits 0-7    bits to consume: the code and its extra bits
//   bits 8-11   the code's length: the extra bits' value is
//               (bits & mask(bits to consume)) >> code length
//   bit 12      kHuffSubtable (with kHuffExceptional): a link to the
//               entries of the codes that begin with this pattern, which
//               are longer than *mainBits; bits 16-31 are the subtable's
//               first index in the lookup, bits 8-11 its width: the entry
//               for the next bits after the *mainBits is at that index
//               plus their value, and gives the whole code's answer (a
//               literal there is never a pair).  Only complete codes of
//               tables with room have subtables.
//   bit 13      kHuffEndOfBlock (with kHuffExceptional): symbol 256
//   bit 14      kHuffExceptional: the end of block, or a pattern the entry
//               does not answer (consume 0, ask HuffDecode): a longer code
//               without a subtable, an empty slot, symbols 286 and 287,
//               distance codes 30 and 31
//   bits 16-31  the base length or base distance
constexpr uint32_t kHuffLitLenBits = 11;
constexpr uint32_t kHuffDistanceBits = 8;
constexpr uint32_t kHuffSubtable = 1u << 12;
constexpr uint32_t kHuffEndOfBlock = 1u << 13;
// Entries a decoder lookup's room holds after its main level, for subtables.
constexpr uint32_t kHuffSubtableRoom = 512;
constexpr uint32_t kHuffExceptional = 1u << 14;
constexpr uint32_t kHuffLiteralPair = 1u << 12;
constexpr uint32_t kHuffLiteral = 1u << 15;

// The decoder lookup of a built table (null, *mainBits untouched, for plain
// tables and before HuffBuild), and its width in *mainBits.
const uint32_t* HuffDecoderLookup(const HuffTable* table, uint32_t* mainBits);
// The decoder entry of `symbol` with a code of `length` bits: what a lookup
// of `kind` holds for it.
uint32_t HuffDecoderEntry(HuffLookupKind kind, uint32_t symbol, uint32_t length);
// The fixed distance code (32 codes of 5 bits, sent most significant bit
// first) as a decoder lookup of kHuffDistanceBits; fixed blocks have no
// distance table.
const uint32_t* HuffFixedDistanceLookup();
