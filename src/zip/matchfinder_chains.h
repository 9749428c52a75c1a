// Internal header of the driver: the hash-chain match finder of the compact
// parse (deflate_compact.cpp).
//
// Unlike the default finder (hash.h), which sees one block, this one sees a
// whole window: positions count from the start of a buffer that holds up to
// 32 KiB of history and then the bytes being parsed, so a match may reach
// back into the bytes before the block.  A 16-bit hash of four bytes picks a
// chain; heads hold the newest position + 1 (0: empty) and a ring of 32,768
// links holds, for each position, the chain's next older position + 1.
//
// Why the ring is exact: a search at q has entered only positions below q,
// and a candidate c with q - c <= 32,768 had its link written when c entered;
// only c + 32,768 could overwrite it, and that is not below q.  Chains fall
// strictly, so the walk stops at the first entry out of the window.
//
// Matches of three bytes come from a table of its own holding only the newest
// position per hash of three bytes, taken when the chains find nothing
// longer and it lies within kChainFar3.
//
// Memory: heads 256 KiB, links 128 KiB and the 3-byte table 128 KiB, obtained
// once per finder; entering
// a string never needs memory.
#pragma once

#include <cstdint>
#include <type_traits>

struct ChainFinder {
    uint32_t* heads;  // kChainHeads: newest position + 1 per hash; 0 = empty
    uint32_t* links;  // kChainWindow: next older position + 1 of the position's chain
    uint32_t* near3;  // kChainHeads3: newest position + 1 per hash of three bytes; 0 = none
};
static_assert(std::is_standard_layout_v<ChainFinder> && std::is_trivially_copyable_v<ChainFinder>);

constexpr int kChainHashBits = 16;
constexpr uint32_t kChainHeads = 1u << kChainHashBits;
constexpr uint32_t kChainWindow = 32768;  // the deflate window, also the farthest distance
constexpr int kChainMinMatch = 4;         // the chains' hash covers four bytes
constexpr uint32_t kChainHeads3 = 1u << 15;
constexpr int32_t kChainFar3 = 8192;      // a 3-byte match farther back costs about its literals
constexpr int kChainMaxMatch = 258;

// 0, or -4500 when the finder cannot be had (*finder unchanged).
int ChainFinderCreate(ChainFinder* finder);
// Empties every chain, for a new buffer.
void ChainFinderReset(ChainFinder* finder);
// Releases the arrays and zeroes the record; a zeroed record does nothing.
void ChainFinderDestroy(ChainFinder* finder);

// Enters positions first..last (each with four readable bytes from `base` +
// position on, above every position entered before) in rising order.
void ChainInsertRun(ChainFinder* finder, const uint8_t* base, int32_t first, int32_t last);

// Longest match for the string at `base` + q (q entered not yet, every
// earlier one entered) of more than `atLeast` bytes and at most maxLength
// (up to 258; below kChainMinMatch nothing is found), visiting at most maxChain entries, stopping at
// `nice` bytes.  The nearest wins ties.  Returns the length, or 0 when none
// beats atLeast; the distance in *distance.  Reads nothing at or past
// base + q + maxLength.
int ChainFindMatch(const ChainFinder* finder, const uint8_t* base, int32_t q, int maxLength, int atLeast,
                   int maxChain, int nice, int32_t* distance);
