// Memory blocks over the C heap.
//
// The Windows design had three heaps (fixed global blocks, locked movable
// blocks, the local heap for records); on Linux all three are malloc, kept
// apart only so each release goes with its own allocator.  The counters exist
// for the allocation-failure tests and cost one relaxed atomic per call.
#include "io/zubmem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<uint64_t> g_allocCount{0};
std::atomic<uint64_t> g_failAt{0};  // absolute allocation number to refuse; 0 none
std::atomic<int64_t> g_live{0};
std::atomic<bool> g_poison{false};

bool ShouldFail()
{
    const uint64_t n = g_allocCount.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t target = g_failAt.load(std::memory_order_relaxed);
    return target != 0 && n == target &&
           g_failAt.compare_exchange_strong(target, 0, std::memory_order_relaxed);
}

void* Obtain(size_t size, bool zero)
{
    if (ShouldFail())
        return nullptr;
    // malloc(0) may return null; a zero-byte block is still a block.
    void* p = zero ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    if (!zero && g_poison.load(std::memory_order_relaxed))
        std::memset(p, 0xA5, size);
    g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void Release(void* p)
{
    if (!p)
        return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* MemAlloc(uint32_t size, uint32_t flags) { return Obtain(size, flags & kMemZeroFill); }

int32_t MemFree(void* block)
{
    Release(block);
    return 0;
}

void* MemAllocLocked(uint32_t size, uint32_t flags) { return Obtain(size, flags & kMemZeroFill); }

int32_t MemFreeLocked(void* block)
{
    Release(block);
    return 0;
}

void* HeapAllocZero(size_t size) { return Obtain(size, true); }

void HeapFree(void* block) { Release(block); }

void MemTestFailAt(uint64_t n)
{
    g_failAt.store(n ? g_allocCount.load(std::memory_order_relaxed) + n : 0,
                   std::memory_order_relaxed);
}

uint64_t MemTestAllocCount() { return g_allocCount.load(std::memory_order_relaxed); }

int64_t MemTestLiveBlocks() { return g_live.load(std::memory_order_relaxed); }

void MemTestPoison(bool on) { g_poison.store(on, std::memory_order_relaxed); }
