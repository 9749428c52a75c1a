// Internal header of the driver: the deflate match finder.
//
// A hash-chain index over the three-byte strings of one deflate block.  A
// 15-bit hash of the three bytes picks a chain in a direct-mapped head table;
// every chain is singly linked, newest node first, so a chain's positions
// fall strictly.  Nodes come 2,730 at a time from node blocks that are
// obtained as the table grows and all dropped with the table: there is no
// sliding window, positions are offsets from the block's first byte, and the
// table lives exactly as long as one block.
//
// Search effort is bounded: at most 128 nodes of a chain are visited and the
// search ends at a match of 256 bytes or more.  Ties go to the newest (the
// nearest) candidate.
//
// Insert and the chain head lookup sit on the parse's hot path and are inline
// here; only growing the node store is out of line.
#pragma once

#include <cstdint>
#include <type_traits>

struct HashNode {
    HashNode* next;     // next older node of the same chain, or null
    int32_t position;   // offset of the string from the start of the block
    uint32_t bytes;     // the string's three bytes: first in bits 0-7, second 8-15, third 16-23
};
// 12 bytes with 32-bit addresses; the 64-bit next pointer makes it 16.
static_assert(sizeof(HashNode) == (sizeof(void*) == 8 ? 16 : 12));

struct HashTable {
    HashNode** chainHeads;   // 32,768 chain heads, one per hash value; null = empty chain
    HashNode** nodeBlocks;   // one slot per node block obtained so far
    int32_t currentBlock;    // index of the node block being filled
    int32_t blockSlots;      // slots in nodeBlocks = node blocks obtained
    int32_t nodesUsed;       // nodes already used in the current node block
    uint32_t nodesPerBlock;  // 2,730
};
static_assert(std::is_standard_layout_v<HashTable> && std::is_trivially_copyable_v<HashTable>);

constexpr int kHashBits = 15;
constexpr uint32_t kHashHeads = 1u << kHashBits;   // 32,768
constexpr uint32_t kHashNodesPerBlock = 2730;
constexpr int kHashMaxChain = 128;                 // nodes visited per search
constexpr int kHashGoodEnough = 256;               // a match this long ends the search
constexpr int kHashMinMatch = 3;
constexpr int kHashMaxMatch = 258;

// The three bytes at p packed as a node keeps them.
inline uint32_t HashKey(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

// b0 ^ b1 << 4 ^ b2 << 7: at most 0x7FFF, so it indexes the heads directly.
inline uint32_t HashValue(const uint8_t* p)
{
    return uint32_t(p[0]) ^ uint32_t(p[1]) << 4 ^ uint32_t(p[2]) << 7;
}
static_assert((0xFFu ^ 0xFFu << 4 ^ 0xFFu << 7) < kHashHeads);

// 0, or -4500 when the record or the head table cannot be had (*table unchanged).
int HashCreate(HashTable** table);
// Releases the heads, every node block, the node-block array and the record;
// clears *table.  A null place or a null table does nothing.
void HashDestroy(HashTable** table);

// Out of line part of HashInsert: makes room for one more node.  0, or -4500
// when a node block or a larger node-block array cannot be had; the table is
// then unchanged.
int HashGrow(HashTable* table);

// Enters the string at `string` (three readable bytes) under `position` at the
// head of its chain.  0; -4500 when the node store could not grow, in which
// case the string is not entered and the table stays sound: the caller must
// treat the block as failed (a dropped string would silently change the parse).
inline int HashInsert(HashTable* table, const uint8_t* string, int32_t position)
{
    if (table->blockSlots == 0 || uint32_t(table->nodesUsed) == table->nodesPerBlock) {
        if (int rc = HashGrow(table))
            return rc;
    }
    HashNode* node = table->nodeBlocks[table->currentBlock] + table->nodesUsed++;
    HashNode** head = &table->chainHeads[HashValue(string)];
    node->next = *head;
    node->position = position;
    node->bytes = HashKey(string);
    *head = node;
    return 0;
}

// Enters the strings at positions first..last of the block at `block`, in
// that order, as HashInsert would one by one (0, or -4500 if any was refused).
// Keeps the node cursor in registers and fetches chain heads ahead, since
// the parse enters every position of every match this way.
int HashInsertRun(HashTable* table, const uint8_t* block, int32_t first, int32_t last);

// Asks the cache for the chain head of the string at `string`, which a later
// insert or search will want.
inline void HashPrefetch(const HashTable* table, const uint8_t* string)
{
    __builtin_prefetch(&table->chainHeads[HashValue(string)], 1);
}

// Newest node of the chain for the string's hash value, or null.  The chain
// may hold other strings with the same hash value.
inline HashNode* HashFirst(const HashTable* table, const uint8_t* string)
{
    return table->chainHeads[HashValue(string)];
}

// Length of the match between the string at `current` and the earlier one at
// `candidate`, whose first `known` bytes are known to agree; the match may run
// up to `end` (exclusive).  A candidate that overlaps `current` is compared as
// the repeating pattern of its first (current - candidate) bytes, which is what
// a decoder rebuilds.
int HashMatchLength(const uint8_t* candidate, const uint8_t* current, const uint8_t* end,
                    int known);

// Longest match for the string at `current` among the nodes from `node` on,
// of at most maxLength (3 to 258) bytes.  Returns its length, 0 when no node
// holds the same three bytes; stores current minus the match's position in
// *distance (the current position itself when nothing was found).
int HashFindMatch(const HashNode* node, const uint8_t* blockStart, const uint8_t* current,
                  int maxLength, uint16_t* distance);
