// The writer with its deflate stream coding several blocks at once (what
// ZUBPNG_THREADS asks for): the same file byte for byte as one thread, rows
// given in any pieces, with filter 0 and with filtered rows (their own
// parse); the bytes each call reports add up to the IDAT data;
// and a page closed or abandoned part way (its document freed with the page
// still open) stops its workers and leaves no block behind; the page's
// thread tag (2335) wins over the process default, and a count below 1 is
// refused before anything is written; a host that forks
// in the middle of a page gets a child that can finish the page (the same
// file, on its own thread) or drop it, and a parent that goes on unharmed.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "io/zubmem.h"
#include "png_support.h"
#include "writer_support.h"
#include "zip/deflate_pool.h"

namespace {

using namespace pngtest;

constexpr uint32_t kWidth = 700, kHeight = 300;  // 2,101 bytes a row, 20 blocks

struct ThreadsOverride {
    explicit ThreadsOverride(int32_t n) { ZipThreadsOverride(n); }
    ~ThreadsOverride() { ZipThreadsOverride(0); }
};

constexpr int32_t kNoFilterTag = -1;

PngPage* BeginRgb(TestDoc* doc, int32_t filterMode = kNoFilterTag)
{
    EXPECT_EQ(0, doc->Open());
    PngPage* page = nullptr;
    EXPECT_EQ(0, ZubPngPageOpen(doc->doc, &page, 0, ZUB_PAGE_WRITE));
    TagSet t = ZubPngPageTags(page);
    PutLong(t, ZUB_TAG_WIDTH, int32_t(kWidth));
    PutLong(t, ZUB_TAG_HEIGHT, int32_t(kHeight));
    PutLong(t, ZUB_TAG_BITS_PER_SAMPLE, 8);
    PutLong(t, ZUB_TAG_SAMPLES_PER_PIXEL, 3);
    PutLong(t, ZUB_TAG_PHOTOMETRIC, 2);
    if (filterMode != kNoFilterTag)
        PutFilterTag(t, filterMode);
    return page;
}

// Rows with flat runs and gradients, so blocks hold matches of every kind.
Bytes Pixels()
{
    Bytes px = Concat(RandomRows(kHeight, size_t(kWidth) * 3, 5));
    for (size_t i = 0; i < px.size(); ++i)
        if ((i / 997) % 3 != 0)
            px[i] = uint8_t(i % 251 / 7);
    return px;
}

// The file, and the sum of what the calls reported.
std::pair<Bytes, int64_t> Write(const Bytes& px, size_t piece, int32_t filterMode = kNoFilterTag)
{
    MemIo::Reset();
    TestDoc doc(kDocName, 0x30000, ZUB_FORMAT_PNG);
    PngPage* page = BeginRgb(&doc, filterMode);
    int64_t reported = 0;
    for (size_t pos = 0; pos < px.size(); pos += piece) {
        const int32_t r = ZubPngPageWrite(page, px.data() + pos, int32_t(std::min(piece, px.size() - pos)));
        EXPECT_GE(r, 0);
        reported += r;
    }
    EXPECT_EQ(0, ZubPngPageClose(page));
    return {FileBytes(), reported};
}

TEST(WriterThreads, SameFileAsOneThread)
{
    const Bytes px = Pixels();
    for (int32_t mode : {kNoFilterTag, 1, 5}) {
        SCOPED_TRACE("filter mode " + std::to_string(mode));
        const Bytes one = Write(px, size_t(kWidth) * 3, mode).first;
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(LibpngDecode(one).pixels, px);
        for (int32_t threads : {1, 2, 8}) {
            const ThreadsOverride use(threads);
            for (size_t piece : {size_t(kWidth) * 3, size_t(1000), px.size()}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(piece));
                const auto [file, reported] = Write(px, piece, mode);
                EXPECT_TRUE(file == one);
                // What the calls reported was written, in whole 8,192-byte windows.
                EXPECT_EQ(reported % 8192, 0);
                uint32_t idatLength = 0;
                for (const ParsedChunk& c : ParseChunks(file))
                    if (c.type == "IDAT")
                        idatLength = uint32_t(c.data.size());
                EXPECT_LE(reported, int64_t(idatLength));
            }
        }
    }
}

TEST(WriterThreads, PagesLeftPartWayReleaseEverything)
{
    const Bytes px = Pixels();
    const ThreadsOverride use(4);
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "page closed" : "document freed with the page open");
        MemIo::Reset();
        const int64_t live = MemTestLiveBlocks();
        {
            TestDoc doc(kDocName, 0x30000, ZUB_FORMAT_PNG);
            PngPage* page = BeginRgb(&doc);
            // Nine blocks' worth: one batch coded, the next one gathering.
            ASSERT_GE(ZubPngPageWrite(page, px.data(), 9 * 32768), 0);
            if (close)
                ZubPngPageClose(page);
        }
        EXPECT_EQ(MemTestLiveBlocks(), live);
    }
}

constexpr int32_t kNoTag = -1000;

void PutThreadsTag(PngPage* page, int32_t threads)
{
    if (threads == kNoTag)
        return;
    Tag tag = TagNew(ZUB_TAG_THREADS, DUV_LONG, 0);
    ASSERT_NE(nullptr, tag);
    ASSERT_EQ(0, TagsAdd(ZubPngPageTags(page), tag));
    ASSERT_EQ(0, TagPutValue(tag, threads));
}

TEST(WriterThreads, ThreadTagSetsThePagesCount)
{
    const Bytes px = Pixels();
    const Bytes one = Write(px, px.size()).first;
    // Incompressible rows, so every block coded fills output windows: five
    // blocks' worth report bytes on one thread but none while a batch of
    // eight is still gathering.
    const Bytes noise = Concat(RandomRows(kHeight, size_t(kWidth) * 3, 11));
    const struct {
        int32_t processDefault;  // 0: none (one thread)
        int32_t tag;
        bool batched;            // expected: five blocks given, none coded yet
    } cases[] = {
        {0, kNoTag, false}, {8, kNoTag, true}, {0, 8, true},
        {8, 1, false},      {0, 1, false},     {0, 100, true},  // above 64 codes 64 at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("default " + std::to_string(c.processDefault) + ", tag " + std::to_string(c.tag));
        const ThreadsOverride use(c.processDefault);
        for (const Bytes* rows : {&noise, &px}) {
            MemIo::Reset();
            TestDoc doc(kDocName, 0x30000, ZUB_FORMAT_PNG);
            PngPage* page = BeginRgb(&doc);
            PutThreadsTag(page, c.tag);
            const int32_t first = ZubPngPageWrite(page, rows->data(), 5 * 32768);
            if (rows == &noise) {
                EXPECT_EQ(c.batched, first == 0) << first;
            }
            EXPECT_GE(first, 0);
            EXPECT_GE(ZubPngPageWrite(page, rows->data() + 5 * 32768, int32_t(rows->size() - 5 * 32768)), 0);
            EXPECT_EQ(0, ZubPngPageClose(page));
            if (rows == &px)
                EXPECT_TRUE(FileBytes() == one);
            else
                EXPECT_TRUE(LibpngDecode(FileBytes()).pixels == noise);
        }
    }
    // No count of threads below one; the page takes nothing until the tag is right.
    for (int32_t bad : {0, -1, INT32_MIN}) {
        SCOPED_TRACE("tag " + std::to_string(bad));
        MemIo::Reset();
        TestDoc doc(kDocName, 0x30000, ZUB_FORMAT_PNG);
        PngPage* page = BeginRgb(&doc);
        PutThreadsTag(page, bad);
        EXPECT_EQ(ZUB_ERR_INVALID, ZubPngPageWrite(page, px.data(), 100));
        EXPECT_TRUE(FileBytes().empty());
        ASSERT_EQ(0, TagPutValue(TagsFind(ZubPngPageTags(page), ZUB_TAG_THREADS), 2));
        EXPECT_GE(ZubPngPageWrite(page, px.data(), int32_t(px.size())), 0);
        EXPECT_EQ(0, ZubPngPageClose(page));
        EXPECT_TRUE(FileBytes() == one);
    }
}

// What a child does with the page it inherited mid-way.
enum class ChildDoes { Finish, Close, FreeDocument };

struct ChildResult {
    int status = 0;  // as waitpid gives it
    Bytes file;      // what a finishing child wrote
};

// Reads everything from fd until it closes.
Bytes ReadAll(int fd)
{
    Bytes all;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return all;
        all.insert(all.end(), buf, buf + n);
    }
}

// Writes the first `split` bytes of px on a page coding four blocks at once
// (so its workers are running), forks, and lets the child carry on as told
// while the parent finishes its own copy of the page.  The child reports
// through its exit status (and, finishing, sends its file through a pipe);
// an alarm ends a child that hangs.
ChildResult ForkMidPage(const Bytes& px, size_t split, ChildDoes what, Bytes* parentFile)
{
    ChildResult result;
    const ThreadsOverride use(4);
    MemIo::Reset();
    auto doc = std::make_unique<TestDoc>(kDocName, 0x30000, ZUB_FORMAT_PNG);
    PngPage* page = BeginRgb(doc.get());
    EXPECT_GE(ZubPngPageWrite(page, px.data(), int32_t(split)), 0);
    int pipeFds[2];
    EXPECT_EQ(0, pipe(pipeFds));
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        alarm(20);
        int code = 0;
        if (what != ChildDoes::FreeDocument) {
            // A finished page closes cleanly; an unfinished one is written
            // out whole but reported incomplete.
            const int32_t closed = what == ChildDoes::Finish ? 0 : ZUB_ERR_FAILED;
            if (what == ChildDoes::Finish &&
                ZubPngPageWrite(page, px.data() + split, int32_t(px.size() - split)) < 0)
                code = 3;
            else if (ZubPngPageClose(page) != closed)
                code = 4;
            const Bytes& file = FileBytes();
            for (size_t at = 0; code == 0 && at < file.size();) {
                const ssize_t n = write(pipeFds[1], file.data() + at, file.size() - at);
                if (n <= 0)
                    code = 5;
                else
                    at += size_t(n);
            }
        }
        doc.reset();
        _exit(code);
    }
    close(pipeFds[1]);
    EXPECT_GT(pid, 0);
    if (pid > 0) {
        result.file = ReadAll(pipeFds[0]);
        EXPECT_EQ(pid, waitpid(pid, &result.status, 0));
    }
    close(pipeFds[0]);
    // The parent's workers were never the child's business.
    EXPECT_GE(ZubPngPageWrite(page, px.data() + split, int32_t(px.size() - split)), 0);
    EXPECT_EQ(0, ZubPngPageClose(page));
    *parentFile = FileBytes();
    return result;
}

TEST(WriterThreads, ForkedChildFinishesOrDropsThePage)
{
    const Bytes px = Pixels();
    const Bytes one = Write(px, px.size()).first;
    ASSERT_TRUE(LibpngDecode(one).ok);
    const size_t split = 9 * 32768;  // one batch coded, the next one gathering
    // A page closed at the split: its rows so far, coded on one thread.
    Bytes cut;
    {
        MemIo::Reset();
        TestDoc doc(kDocName, 0x30000, ZUB_FORMAT_PNG);
        PngPage* page = BeginRgb(&doc);
        ASSERT_GE(ZubPngPageWrite(page, px.data(), int32_t(split)), 0);
        ASSERT_EQ(ZUB_ERR_FAILED, ZubPngPageClose(page));
        cut = FileBytes();
    }
    Bytes cutIdat;
    for (const ParsedChunk& c : ParseChunks(cut))
        if (c.type == "IDAT")
            cutIdat.insert(cutIdat.end(), c.data.begin(), c.data.end());
    ASSERT_FALSE(Inflate(cutIdat.data(), cutIdat.size()).empty());  // a whole zlib stream
    const struct {
        const char* name;
        ChildDoes what;
    } cases[] = {
        {"child finishes the page", ChildDoes::Finish},
        {"child closes the unfinished page", ChildDoes::Close},
        {"child frees the document with the page open", ChildDoes::FreeDocument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes parentFile;
        const ChildResult child = ForkMidPage(px, split, c.what, &parentFile);
        EXPECT_TRUE(WIFEXITED(child.status)) << (WIFSIGNALED(child.status)
                                                     ? std::string("child killed by ") + strsignal(WTERMSIG(child.status))
                                                     : std::string("child did not exit"));
        EXPECT_EQ(0, WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1);
        EXPECT_TRUE(parentFile == one);
        if (c.what == ChildDoes::Finish) {
            EXPECT_TRUE(child.file == one);
            const LibpngImage img = LibpngDecode(child.file);
            EXPECT_TRUE(img.ok) << img.error;
            EXPECT_TRUE(img.pixels == px);
        } else if (c.what == ChildDoes::Close) {
            EXPECT_TRUE(child.file == cut);
        } else {
            EXPECT_TRUE(child.file.empty());
        }
    }
}

}  // namespace
