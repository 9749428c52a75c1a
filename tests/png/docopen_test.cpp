// Opening, creating and closing documents; the page count; page release.
//
// Guards against: the open and create branches taken on the wrong mode bits
// or format, a stream left open after a refused signature, seeks that do not
// land being taken for landed ones, names cut to another file's name, and
// pages left behind by a document close.
#include "duvoradn_test_hooks.h"
#include "png_support.h"

namespace {

using namespace pngtest;

// MemIo is shared by all tests through MemIo::Get(), so files, counters and injected failures
// would leak from one test into the next without this reset.
class DocOpen : public ::testing::Test {
protected:
    void SetUp() override { MemIo::Reset(); }
};

// Two rows of three 8-bit grey pixels.
Bytes SmallPng()
{
    return SimplePng(3, 8, 0, {{1, 2, 3}, {4, 5, 6}});
}

TEST_F(DocOpen, ModesAndFormats)
{
    struct Case {
        const char* name;
        bool fileExists;
        int32_t mode;
        int32_t format;
        int32_t result;
        int32_t created;  // -1: no document
        int opens, creates;
    };
    // Bit 0x10000 tries Open first and turns to Create only if that fails and the format is PNG,
    // hence a create in the third row but none in the fourth. 0x30000 also has 0x20000 and goes
    // straight to Create, so opens stays 0. 0x20000 by itself calls neither slot, even though the
    // file is there.
    const Case cases[] = {
        {"existing file, mode 2", true, 2, 0, 0, 0, 1, 0},
        {"missing file, mode 2: the slot's code", false, 2, 0, -4515, -1, 1, 0},
        {"missing file, create, this format", false, 0x10000, ZUB_FORMAT_PNG, 0, 1, 1, 1},
        {"missing file, create, another format", false, 0x10000, 0x120000, ZUB_ERR_NOT_PNG, -1, 1, 0},
        {"existing file, create bit: opened", true, 0x10000 | 2, ZUB_FORMAT_PNG, 0, 0, 1, 0},
        {"existing file, 0x30000: created anew", true, 0x30000, ZUB_FORMAT_PNG, 0, 1, 0, 1},
        {"0x20000 alone: refused without Open", true, 0x20000, ZUB_FORMAT_PNG, ZUB_ERR_OPEN, -1, 0, 0},
    };
    for (const Case& c : cases) {
        // The counters are running totals and files outlive a document, so a "missing file" row
        // could otherwise find the file of the row before.
        MemIo::Reset();
        if (c.fileExists)
            PutFile(SmallPng());
        TestDoc d(kDocName, c.mode, c.format);
        EXPECT_EQ(c.result, d.Open()) << c.name;
        EXPECT_EQ(c.result, d.Error()) << c.name;
        EXPECT_EQ(c.opens, MemIo::Get().opens) << c.name;
        EXPECT_EQ(c.creates, MemIo::Get().creates) << c.name;
        if (c.created < 0) {
            EXPECT_LT(d.doc->handle, 0) << c.name;
            EXPECT_EQ(0, MemIo::Get().OpenStreams()) << c.name;
            // A refusal must neither create a missing file nor remove one that was there.
            EXPECT_EQ(c.fileExists, MemIo::Get().files.count(kDocName) == 1) << c.name;
        } else {
            EXPECT_GE(d.doc->handle, 0) << c.name;
            EXPECT_EQ(c.created, d.doc->created) << c.name;
            EXPECT_EQ(c.created ? 0 : 1, ZubPngDocPageCount(d.doc)) << c.name;
            // Create writes no signature yet, and with 0x30000 the old contents are gone.
            if (c.created) {
                EXPECT_TRUE(FileBytes().empty()) << c.name;
            }
        }
    }
}

TEST_F(DocOpen, SlotCodesPassThroughUnchanged)
{
    // The forced result stays set for the second document too, so its open is refused with the
    // same code before Create is called.
    MemIo::Get().openResult = ZUB_ERR_ACCESS;
    TestDoc d;
    EXPECT_EQ(ZUB_ERR_ACCESS, d.Open());
    EXPECT_EQ(ZUB_ERR_ACCESS, d.Error());
    EXPECT_EQ(ZUB_ERR_ACCESS, d.doc->handle);  // a failed open leaves the code there
    // With the create bit, the failed open is followed by Create.
    TestDoc c(kDocName, 0x10000, ZUB_FORMAT_PNG);
    EXPECT_EQ(0, c.Open());
    EXPECT_EQ(1, c.doc->created);
}

TEST_F(DocOpen, OpenedStreamIsMeasuredAndTagged)
{
    const Bytes file = SmallPng();
    PutFile(file);
    TestDoc d(kDocName, 0x10002);
    ASSERT_EQ(0, d.Open());
    // The seek to the end gives fileEnd; the seek back leaves filePos at 8, just behind the
    // signature, where the first chunk starts.
    EXPECT_EQ(static_cast<int32_t>(file.size()), d.doc->fileEnd);
    EXPECT_EQ(8, d.doc->filePos);
    EXPECT_EQ(8u, d.doc->dataStart);
    EXPECT_EQ(ZUB_FORMAT_PNG, TagValueOr(d.tags, ZUB_TAG_DOC_FORMAT, 0));
    // The Open slot gets the access bits only, and tag 2323 as it stands.
    EXPECT_EQ(2, MemIo::Get().lastOpenFlags);
    EXPECT_EQ(0, MemIo::Get().lastOpenArg);
}

TEST_F(DocOpen, SignatureChecks)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t result;
    };
    Bytes notPng = Signature();
    notPng[1] = 'Q';
    const Case cases[] = {
        {"signature only", Signature(), 0},
        {"shorter than a signature", Bytes(Signature().begin(), Signature().begin() + 5),
         ZUB_ERR_SHORT_READ},
        {"empty", {}, ZUB_ERR_SHORT_READ},
        {"eight other bytes", notPng, ZUB_ERR_NOT_PNG},
    };
    for (const Case& c : cases) {
        MemIo::Reset();
        PutFile(c.bytes);
        TestDoc d;
        EXPECT_EQ(c.result, d.Open()) << c.name;
        // The open reads no chunk, so a bare signature passes; the missing IHDR shows up only when
        // a page is opened.
        if (c.result == 0) {
            EXPECT_EQ(8, d.doc->fileEnd) << c.name;
            PngPage* page = nullptr;
            EXPECT_EQ(ZUB_ERR_SHORT_READ, ZubPngPageOpen(d.doc, &page, 0, 0)) << c.name;
        } else {
            EXPECT_EQ(c.result, d.Error()) << c.name;
            // Here the slot had already opened the stream, so the refusal has to close it and set
            // handle to -1. When the slot itself refuses, its code stays there instead.
            EXPECT_EQ(-1, d.doc->handle) << c.name;
            EXPECT_EQ(0, MemIo::Get().OpenStreams()) << c.name;
        }
    }
}

TEST_F(DocOpen, SeeksThatDoNotLandFailTheOpen)
{
    // Seeks of an open: 1 rewind before the signature, 2 to the end, 3 back to 8.
    struct Case {
        const char* name;
        // Number of the seek to disturb, counted from 1 since the last Reset; 0 disturbs none.
        int failAt, astrayAt;
    };
    const Case cases[] = {
        {"rewind fails", 1, 0},     {"rewind astray", 0, 1},   {"seek to end fails", 2, 0},
        {"seek back fails", 3, 0},  {"seek back astray", 0, 3},
    };
    for (const Case& c : cases) {
        MemIo::Reset();
        PutFile(SmallPng());
        MemIo::Get().failSeekAt = c.failAt;
        MemIo::Get().astraySeekAt = c.astrayAt;
        TestDoc d;
        EXPECT_EQ(ZUB_ERR_SEEK, d.Open()) << c.name;
        EXPECT_EQ(ZUB_ERR_SEEK, d.Error()) << c.name;
        EXPECT_EQ(-1, d.doc->handle) << c.name;
        EXPECT_EQ(0, MemIo::Get().OpenStreams()) << c.name;
    }
}

TEST_F(DocOpen, RefuseTagStopsBeforeAnything)
{
    PutFile(SmallPng());
    TestDoc d;
    TagsAdd(d.tags, TagNew(ZUB_TAG_REFUSE_OPEN, DUV_LONG, 0));
    PutLong(d.tags, ZUB_TAG_REFUSE_OPEN, 1);
    // The tag is looked at before the Open slot is called, so even a good file is refused with no
    // stream to clean up.
    EXPECT_EQ(ZUB_ERR_NOT_PNG, d.Open());
    EXPECT_EQ(0, d.Error());  // not recorded
    EXPECT_EQ(0, MemIo::Get().opens);
    PutLong(d.tags, ZUB_TAG_REFUSE_OPEN, 0);
    EXPECT_EQ(0, d.Open());
}

TEST_F(DocOpen, FileNameLength)
{
    // 260 characters is the longest name accepted; 261 is refused.
    const std::string longest(260, 'n');
    PutFile(SmallPng(), longest);
    {
        TestDoc d(longest);
        EXPECT_EQ(0, d.Open());
    }
    // One more character would be cut to some other name: refused.
    const std::string tooLong = longest + "x";
    // The file exists under the long name, so ZUB_ERR_OPEN cannot come from a failed lookup; the
    // count of 0 below shows the slot was not asked.
    PutFile(SmallPng(), tooLong);
    MemIo::Get().opens = 0;
    TestDoc d(tooLong);
    EXPECT_EQ(ZUB_ERR_OPEN, d.Open());
    EXPECT_EQ(ZUB_ERR_OPEN, d.Error());
    EXPECT_EQ(0, MemIo::Get().opens);
}

TEST_F(DocOpen, PageCountFollowsTheWrittenPage)
{
    TestDoc none;
    EXPECT_EQ(1, ZubPngDocPageCount(none.doc));  // no document at all

    TestDoc d(kDocName, 0x30000, ZUB_FORMAT_PNG);
    ASSERT_EQ(0, d.Open());
    EXPECT_EQ(0, ZubPngDocPageCount(d.doc));
    int32_t check = 0;
    // Index 5 gets the answer 1 although the document has no page yet, and a null result pointer
    // is accepted.
    EXPECT_EQ(0, ZubPngDocPageCheck(d.doc, 5, &check));
    EXPECT_EQ(1, check);
    EXPECT_EQ(0, ZubPngDocPageCheck(d.doc, 0, nullptr));

    PngPage* page = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(d.doc, &page, 0, ZUB_PAGE_WRITE));
    TagSet t = ZubPngPageTags(page);
    // A page for writing starts with empty tags, so the layout must be set before the first row. A
    // row here is 2 pixels of one 8-bit sample, 2 bytes.
    PutLong(t, ZUB_TAG_WIDTH, 2);
    PutLong(t, ZUB_TAG_HEIGHT, 1);
    PutLong(t, ZUB_TAG_BITS_PER_SAMPLE, 8);
    PutLong(t, ZUB_TAG_SAMPLES_PER_PIXEL, 1);
    PutLong(t, ZUB_TAG_PHOTOMETRIC, 1);
    const uint8_t row[2] = {7, 9};
    ASSERT_GE(ZubPngPageWrite(page, row, 2), 0);
    // Rows alone do not make a page: the count moves from 0 to 1 when the page is closed.
    EXPECT_EQ(0, ZubPngDocPageCount(d.doc));
    ASSERT_EQ(0, ZubPngPageClose(page));
    EXPECT_EQ(1, ZubPngDocPageCount(d.doc));
    EXPECT_EQ(1, ZubPngDocPageCheck(d.doc, 0, &check));
}

TEST_F(DocOpen, CloseReleasesEveryReadPageAndTheStream)
{
    PutFile(SmallPng());
    // Taken before the instance exists, so the final check against live + 1 would catch a page
    // that was not released.
    const int64_t live = MemTestLiveBlocks();
    TestDoc d;
    ASSERT_EQ(0, d.Open());
    PngPage* a = nullptr;
    PngPage* b = nullptr;
    ASSERT_EQ(0, ZubPngPageOpen(d.doc, &a, 0, 0));
    ASSERT_EQ(0, ZubPngPageOpen(d.doc, &b, 1, 0));
    // Newest first in the ring.
    EXPECT_EQ(b, d.doc->firstPage);
    EXPECT_EQ(a, d.doc->lastPage);
    EXPECT_EQ(0, ZubPngDocClose(d.doc));
    // An empty ring is the head linked to itself in both directions. The document close freed a
    // and b, so they must not be closed again.
    EXPECT_EQ(PageRingHead(d.doc), d.doc->firstPage);
    EXPECT_EQ(PageRingHead(d.doc), d.doc->lastPage);
    EXPECT_EQ(-1, d.doc->handle);
    EXPECT_EQ(0, MemIo::Get().OpenStreams());
    EXPECT_EQ(1, MemIo::Get().closes);
    EXPECT_EQ(0, ZubPngDocClose(d.doc));  // twice: nothing more to close
    EXPECT_EQ(1, MemIo::Get().closes);
    EXPECT_EQ(live + 1, MemTestLiveBlocks());  // only the instance is left
}

TEST_F(DocOpen, FreeReleasesEveryPageTheHostLeftOpen)
{
    // A page for writing is in no ring, so only the instance can find it
    // when the host frees without closing it.  It is released unfinished:
    // the file keeps what was written and never gets its IEND.
    struct Case {
        const char* name;
        int rowsWritten;    // of 2
        bool closeDocFirst;
        int readPages;      // opened on a second instance of the same file
    };
    const Case cases[] = {
        {"write page, nothing written", 0, false, 0},
        {"write page, one row of two", 1, false, 0},
        {"write page, document closed before the free", 1, true, 0},
        {"two read pages", 0, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemIo::Reset();
        const int64_t live = MemTestLiveBlocks();
        const int64_t liveTags = DuvTestLiveBlocks();
        {
            TestDoc d(kDocName, c.readPages ? 2 : 0x30000, ZUB_FORMAT_PNG);
            if (c.readPages) {
                // Early enough although d exists: the file is looked up by Open, not by the
                // constructor.
                PutFile(SmallPng());
                ASSERT_EQ(0, d.Open());
                for (int i = 0; i < c.readPages; ++i) {
                    PngPage* page = nullptr;
                    ASSERT_EQ(0, ZubPngPageOpen(d.doc, &page, 0, 0));
                }
            } else {
                ASSERT_EQ(0, d.Open());
                PngPage* page = nullptr;
                ASSERT_EQ(0, ZubPngPageOpen(d.doc, &page, 0, ZUB_PAGE_WRITE));
                TagSet t = ZubPngPageTags(page);
                PutLong(t, ZUB_TAG_WIDTH, 2);
                PutLong(t, ZUB_TAG_HEIGHT, 2);
                PutLong(t, ZUB_TAG_BITS_PER_SAMPLE, 8);
                PutLong(t, ZUB_TAG_SAMPLES_PER_PIXEL, 1);
                PutLong(t, ZUB_TAG_PHOTOMETRIC, 1);
                const uint8_t row[2] = {7, 9};
                for (int i = 0; i < c.rowsWritten; ++i) {
                    ASSERT_GE(ZubPngPageWrite(page, row, 2), 0);
                }
                if (c.closeDocFirst) {
                    // Closing the document releases only the pages in the ring. The write page is
                    // not in it and lives on, so Free must still release it afterwards.
                    EXPECT_EQ(0, ZubPngDocClose(d.doc));
                }
            }
            EXPECT_EQ(0, ZubPngFree(d.doc));
            // Keeps the destructor of TestDoc from freeing the instance a second time.
            d.doc = nullptr;
        }
        // Compared outside the inner block, when d and its tag set are gone too.
        EXPECT_EQ(live, MemTestLiveBlocks());
        EXPECT_EQ(liveTags, DuvTestLiveBlocks());
        EXPECT_EQ(0, MemIo::Get().OpenStreams());
        if (!c.readPages) {
            const Bytes& file = FileBytes();
            // 41 is 8 signature bytes, 25 for the IHDR chunk (4 length, 4 type, 13 data, 4 CRC)
            // and 8 for the length and type of the IDAT. The compressed row itself has not reached
            // the file. With no row written, not even the signature is there.
            EXPECT_EQ(c.rowsWritten ? 41u : 0u, file.size());  // signature, IHDR, IDAT header
            if (c.rowsWritten) {
                EXPECT_TRUE(std::equal(Signature().begin(), Signature().end(), file.begin()));
            }
            const std::string text(file.begin(), file.end());
            EXPECT_EQ(std::string::npos, text.find("IEND"));
        }
    }
}

TEST_F(DocOpen, PageReleaseUnlinksFromTheMiddleOfTheRing)
{
    PutFile(SmallPng());
    TestDoc d;
    ASSERT_EQ(0, d.Open());
    PngPage* p[3] = {};
    for (PngPage*& page : p)
        ASSERT_EQ(0, ZubPngPageOpen(d.doc, &page, 0, 0));
    // Ring: head -> p2 -> p1 -> p0 -> head.
    EXPECT_EQ(0, ZubPngPageClose(p[1]));
    // Closing p1 must join its neighbours in both directions while the head's links stay as they
    // were.
    EXPECT_EQ(p[2], d.doc->firstPage);
    EXPECT_EQ(p[0], p[2]->nextPage);
    EXPECT_EQ(p[2], p[0]->prevPage);
    EXPECT_EQ(p[0], d.doc->lastPage);
    // Now the first page goes, then the only one left, so the head's links are rewritten until the
    // ring is empty.
    EXPECT_EQ(0, ZubPngPageClose(p[2]));
    EXPECT_EQ(0, ZubPngPageClose(p[0]));
    EXPECT_EQ(PageRingHead(d.doc), d.doc->firstPage);
    EXPECT_EQ(PageRingHead(d.doc), d.doc->lastPage);
}

}  // namespace
