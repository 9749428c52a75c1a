// Driver instances and the entry table: what a host sees before any
// document is opened.  Guards against slots in the wrong order, tag sets
// freed by the wrong owner, and half-made instances after a failed
// allocation.
#include <gtest/gtest.h>

#include <cstring>

#include "png/pngdoc.h"
#include "duvoradn.h"
#include "io/zubfilen.h"
#include "io/zubmem.h"

namespace {

// The table is checked by position: it is copied into a plain pointer array, and slot i must hold
// the i-th function listed, so swapping two functions fails even if their signatures match.
TEST(EntryTable, SetupFillsAllSlotsInOrderAndReports99)
{
    ZubEntryTable table;
    // Zeroed first, so a slot that setup skips compares as null and not as leftover stack bytes.
    std::memset(&table, 0, sizeof table);
    int32_t value = 0;
    ASSERT_EQ(ZubIFSetup(&value, &table), 0);
    EXPECT_EQ(value, 99);

    const void* expected[] = {
        (void*)ZubPngNew,          (void*)ZubPngNew2,         (void*)ZubPngFree,
        (void*)ZubPngError,        (void*)ZubPngDocOpen,      (void*)ZubPngDocClose,
        (void*)ZubPngDocTags,      (void*)ZubPngDocPageCount, (void*)ZubPngDocPageCheck,
        (void*)ZubPngDocPageMove,  (void*)ZubPngDocPageDelete, (void*)ZubPngPageOpen,
        (void*)ZubPngPageReset,    (void*)ZubPngPageClose,    (void*)ZubPngPageTags,
        (void*)ZubPngPageRead,     (void*)ZubPngPageWrite,    (void*)ZubPngPageGetData,
        (void*)ZubPngGetName,      (void*)ZubPngSetIOFns,     (void*)ZubPngGetIOFns,
        (void*)ZubPngGetFormatCount, (void*)ZubPngGetFormatName,
    };
    static_assert(sizeof expected / sizeof expected[0] == 23);
    // Exactly 23 pointers means no padding and no extra member, which is what lets the memcpy
    // below treat the struct as an array.
    static_assert(sizeof(ZubEntryTable) == 23 * sizeof(void*));
    void* slots[23];
    std::memcpy(slots, &table, sizeof slots);
    for (int i = 0; i < 23; ++i)
        EXPECT_EQ(slots[i], expected[i]) << "slot " << i + 1;
}

TEST(EntryTable, IoTableLayout)
{
#if UINTPTR_MAX > 0xFFFFFFFFu
    // With 8-byte pointers: 4 bytes of version, 4 of padding, 7 function pointers (56) and 5
    // reserved words (20) make 84, rounded up to 88 for alignment. With 4-byte pointers nothing is
    // padded: 4 + 28 + 20 = 52.
    static_assert(sizeof(IOFns) == 88);
#else
    static_assert(sizeof(IOFns) == 52);
#endif
    static_assert(offsetof(IOFns, Create) == (sizeof(void*) > 4 ? 8u : 4u));
}

class Instance : public ::testing::Test {
protected:
    // Disarms an injected allocation failure that a test left pending, so it cannot hit the next
    // test.
    void TearDown() override { MemTestFailAt(0); }
};

TEST_F(Instance, NewMakesItsOwnTagSetWithNameAndMode)
{
    PngDoc* doc = nullptr;
    ASSERT_EQ(ZubPngNew(&doc), 0);
    ASSERT_NE(doc, nullptr);
    TagSet tags = ZubPngDocTags(doc);
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(TagsCount(tags), 2);

    Tag name = TagsFind(tags, ZUB_TAG_FILE_NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(TagType(name), DUV_ASCII);
    // The name tag exists from the start but holds no value, since no document has been opened.
    EXPECT_EQ(TagValueCount(name), 0);

    int32_t mode = -1;
    ASSERT_EQ(TagGetValue(TagsFind(tags, ZUB_TAG_OPEN_MODE), &mode), 0);
    EXPECT_EQ(mode, 2);

    // The instance owns this set, so the test does not destroy it, unlike the borrowed set in the
    // next test.
    EXPECT_EQ(doc->ownsTags, 1);
    EXPECT_EQ(doc->handle, -1);
    EXPECT_EQ(doc->formatTag, nullptr);  // the set has no tag 2311
    EXPECT_EQ(ZubPngError(doc), 0);
    EXPECT_EQ(ZubPngFree(doc), 0);
}

TEST_F(Instance, New2BorrowsTheCallersSet)
{
    TagSet tags = nullptr;
    ASSERT_EQ(TagsCreate(&tags), 0);
    Tag format = TagNew(ZUB_TAG_DOC_FORMAT, DUV_LONG, 0);
    ASSERT_EQ(TagsAdd(tags, format), 0);

    PngDoc* doc = nullptr;
    ASSERT_EQ(ZubPngNew2(&doc, tags), 0);
    EXPECT_EQ(doc->tags, tags);
    EXPECT_EQ(doc->formatTag, format);
    EXPECT_EQ(doc->ownsTags, 0);
    // An empty page list is a ring whose two ends both point at its head, not at null.
    EXPECT_EQ(doc->firstPage, PageRingHead(doc));
    EXPECT_EQ(doc->lastPage, PageRingHead(doc));
    EXPECT_EQ(ZubPngFree(doc), 0);

    // The set outlives the instance and is still usable.
    EXPECT_EQ(TagsFind(tags, ZUB_TAG_DOC_FORMAT), format);
    EXPECT_EQ(TagPutValue(format, ZUB_FORMAT_PNG), 0);
    TagsDestroy(tags);
}

TEST_F(Instance, DefaultIoTableAndReplacement)
{
    PngDoc* doc = nullptr;
    ASSERT_EQ(ZubPngNew(&doc), 0);

    IOFns got;
    // A non-zero fill proves that the zero reserved words checked below were written by the call.
    std::memset(&got, 0xEE, sizeof got);
    ASSERT_EQ(ZubPngGetIOFns(doc, &got), 0);
    EXPECT_EQ(got.version, 3);
    EXPECT_EQ(got.Create, &IoCreate);
    EXPECT_EQ(got.Delete, &IoDelete);
    EXPECT_EQ(got.Open, &IoOpen);
    EXPECT_EQ(got.Close, &IoClose);
    EXPECT_EQ(got.Write, &IoWrite);
    EXPECT_EQ(got.Read, &IoRead);
    EXPECT_EQ(got.Seek, &IoSeek);
    for (int32_t word : got.reserved)
        EXPECT_EQ(word, 0);

    // Whatever is given comes back unchanged, version and reserved words included.
    IOFns odd;
    // Clears the padding too, because the memcmp below compares whole structs. The receiving
    // struct starts uninitialised, so every byte has to be copied for the two to match.
    std::memset(&odd, 0, sizeof odd);
    odd.version = 1;
    odd.Read = &IoRead;
    odd.reserved[0] = 7;
    odd.reserved[4] = -3;
    ASSERT_EQ(ZubPngSetIOFns(doc, &odd), 0);
    IOFns back;
    ASSERT_EQ(ZubPngGetIOFns(doc, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &odd, sizeof odd), 0);
    // Nothing is called through a replaced table by Free with no document open.
    EXPECT_EQ(ZubPngFree(doc), 0);
}

TEST_F(Instance, NoOpPageOperations)
{
    EXPECT_EQ(ZubPngDocPageMove(1, 2, 3, 4), 0);
    EXPECT_EQ(ZubPngDocPageDelete(1, 2, 3), 0);
}

TEST_F(Instance, DisplayName)
{
    char name[300];
    // No terminator in the fill, so the string comparison only works if the call writes its own.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(ZubPngGetName(name), 0);
    EXPECT_STREQ(name, "Portable Network Graphics Format (*.PNG)");
}

TEST_F(Instance, AllocationFailureLeavesNothingBehind)
{
    const int64_t live = MemTestLiveBlocks();
    // A non-null marker that is never dereferenced: a failed call must leave the output pointer
    // alone, and starting from null would hide a stray write of null.
    PngDoc* sentinel = reinterpret_cast<PngDoc*>(0x1);
    PngDoc* doc = sentinel;

    MemTestFailAt(1);  // the record itself
    EXPECT_EQ(ZubPngNew(&doc), ZUB_ERR_NO_MEMORY);
    EXPECT_EQ(doc, sentinel);

    TagSet tags = nullptr;
    // Created before the failure is armed again, so the failure hits the instance and not this
    // set. The set stays the caller's after the failed call and is destroyed before blocks are
    // counted.
    ASSERT_EQ(TagsCreate(&tags), 0);
    MemTestFailAt(1);
    EXPECT_EQ(ZubPngNew2(&doc, tags), ZUB_ERR_NO_MEMORY);
    EXPECT_EQ(doc, sentinel);
    TagsDestroy(tags);
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

}  // namespace

namespace {

// Hosts that pass nothing get -4501 (or null), never a crash.
TEST(InstanceMisuse, NullArgumentsAreRefused)
{
    EXPECT_EQ(ZubPngNew(nullptr), ZUB_ERR_INVALID);
    EXPECT_EQ(ZubPngNew2(nullptr, nullptr), ZUB_ERR_INVALID);
    EXPECT_EQ(ZubPngError(nullptr), ZUB_ERR_INVALID);
    EXPECT_EQ(ZubPngDocTags(nullptr), nullptr);
    EXPECT_EQ(ZubPngGetName(nullptr), ZUB_ERR_INVALID);
    IOFns fns{};
    EXPECT_EQ(ZubPngSetIOFns(nullptr, &fns), ZUB_ERR_INVALID);
    EXPECT_EQ(ZubPngGetIOFns(nullptr, &fns), ZUB_ERR_INVALID);
    PngDoc* doc = nullptr;
    ASSERT_EQ(ZubPngNew(&doc), 0);
    EXPECT_EQ(ZubPngSetIOFns(doc, nullptr), ZUB_ERR_INVALID);
    EXPECT_EQ(ZubPngGetIOFns(doc, nullptr), ZUB_ERR_INVALID);
    EXPECT_EQ(ZubPngFree(doc), 0);
    // Freeing null counts as success, unlike the other calls here, which refuse it.
    EXPECT_EQ(ZubPngFree(nullptr), 0);
}

}  // namespace
