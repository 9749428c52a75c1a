// Internal header of the driver: memory blocks.
//
// MemAlloc/MemFree serve every ordinary buffer and table; MemAllocLocked and
// MemFreeLocked the deflate engine's block and symbol buffers.  Records
// (instances, pages, stream records) come from HeapAllocZero/HeapFree, the
// stand-in for the process's local heap.  Bit 0 of the flags asks for zero
// fill.  All of them return null when memory cannot be had; callers turn that
// into -4500.
//
// A test-only switch makes the N-th allocation from now fail, counting every
// allocation of all three families, so each -4500 road can be proved.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kMemZeroFill = 0x1;

void* MemAlloc(uint32_t size, uint32_t flags);
int32_t MemFree(void* block);
void* MemAllocLocked(uint32_t size, uint32_t flags);
int32_t MemFreeLocked(void* block);

void* HeapAllocZero(size_t size);
void HeapFree(void* block);

// ---- Test hooks -------------------------------------------------------------
// Fail the n-th allocation counted from this call (1 = the next one); 0 turns
// the failure off.  After the failing allocation the switch turns itself off.
void MemTestFailAt(uint64_t n);
// Allocations attempted since the process started (failed ones included).
uint64_t MemTestAllocCount();
// Blocks handed out and not yet released, over all three families.
int64_t MemTestLiveBlocks();
// Fill blocks that were not asked to be zeroed with 0xA5 (catches reliance on
// zeroed memory).
void MemTestPoison(bool on);
