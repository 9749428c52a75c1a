// Internal header of the driver: the compact parse of the deflate engine.
//
// Codes one unit of up to kCompactUnit input bytes as one or more dynamic
// blocks: lazy matching over hash chains (matchfinder_chains.h) whose window
// is primed with up to 32 KiB of the input before the unit, then block
// boundaries chosen where separate codes cost fewer bits.  The unit's bits
// depend only on its bytes, the history given and whether it is the last,
// so units are coded side by side like the default engine's blocks and
// joined in order.  See deflate_compact.cpp.
#pragma once

#include <cstdint>

#include "zip/deflate_block_coder.h"

struct CompactCoder;  // deflate_compact.cpp

constexpr int32_t kCompactUnit = 262144;     // input bytes coded as one job
constexpr int32_t kCompactHistory = 32768;   // input kept before a unit for its matches
constexpr int32_t kCompactMaxBlocks = 128;   // blocks one unit may be split into
// Room the coded unit may take: 16 bits per byte at most (see
// kDeflateCodedBytes) and 1,024 bytes per block header and end code.
constexpr uint32_t kCompactCodedBytes = 2 * uint32_t(kCompactUnit) + (kCompactMaxBlocks + 1) * 1024u;

// Codes the `size` bytes (1 to kCompactUnit) at `data`, the `history` bytes
// (0 to kCompactHistory) before them readable and matched against, into
// `out` (kCompactCodedBytes, need not be zeroed); `final` sets BFINAL on the
// last block.  *coder is obtained on first use and kept for the next unit.
// 0, or -4500 when memory runs out (what was obtained stays in *coder).
int DeflateCodeCompact(CompactCoder** coder, const uint8_t* data, int32_t history, int32_t size, bool final,
                       uint8_t* out, DeflateCodedBlock* coded);
// Releases the coder; clears *coder.  A null place or coder does nothing.
void CompactCoderDestroy(CompactCoder** coder);
