// Memory blocks: zero fill on request, release by the matching function,
// and the failure switch the allocation-failure tests rely on (it must hit
// exactly the N-th allocation of any family, then turn itself off).
#include <gtest/gtest.h>

#include <cstring>

#include "io/zubmem.h"

namespace {

TEST(MemBlocks, ZeroFillOnlyWhenAsked)
{
    MemTestPoison(true);
    for (uint32_t flags : {0x1u, 0xFFFFFFFFu, 0x3u}) {
        auto* p = static_cast<unsigned char*>(MemAlloc(4096, flags));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ(p[i], 0) << "flags " << flags << " byte " << i;
        MemFree(p);
        auto* q = static_cast<unsigned char*>(MemAllocLocked(4096, flags));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q[4095], 0);
        MemFreeLocked(q);
    }
    // Without bit 0 (other bits set or not) the poison shows: no zero promise.
    for (uint32_t flags : {0x0u, 0xFFFFFFFEu}) {
        auto* p = static_cast<unsigned char*>(MemAlloc(64, flags));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0xA5);
        MemFree(p);
    }
    MemTestPoison(false);
}

TEST(MemBlocks, ReleasingNullIsHarmless)
{
    const int64_t live = MemTestLiveBlocks();
    EXPECT_EQ(MemFree(nullptr), 0);
    EXPECT_EQ(MemFreeLocked(nullptr), 0);
    HeapFree(nullptr);
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

TEST(MemBlocks, FailureSwitchHitsTheNthAllocationOfAnyFamily)
{
    const int64_t live = MemTestLiveBlocks();
    MemTestFailAt(3);
    void* a = MemAlloc(16, 0);
    void* b = HeapAllocZero(16);
    void* c = MemAllocLocked(16, 1);  // the third: refused
    void* d = MemAlloc(16, 0);        // switch is off again
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(MemTestLiveBlocks(), live + 3);
    MemFree(a);
    HeapFree(b);
    MemFree(d);
    EXPECT_EQ(MemTestLiveBlocks(), live);

    MemTestFailAt(1);
    MemTestFailAt(0);  // cancelled before it fired
    void* e = MemAlloc(8, 0);
    EXPECT_NE(e, nullptr);
    MemFree(e);
}

TEST(MemBlocks, ZeroSizedBlockIsABlock)
{
    void* p = MemAlloc(0, 1);
    EXPECT_NE(p, nullptr);
    MemFree(p);
}

}  // namespace
