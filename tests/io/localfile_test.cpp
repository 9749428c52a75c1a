// Local files through the default I/O table: the life of a stream, the open
// and create flags, the deferred reopen for writing, sharing between
// streams, access denial (checked as user nobody), name handling, seeks and
// handle validation.  Guards against the faults of a literal port: handles
// that outlive their stream, descriptor 0 in a half-made record, truncated
// positions and names, and errno codes leaking through unmapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <sys/resource.h>

#include "io/io_test_util.h"
#include "io/zubfilen.h"
#include "io/zubmem.h"

namespace {

using iotest::Bytes;
using iotest::TempDir;

int32_t Open(const std::string& name, int32_t flags = 0)
{
    return IoOpen(name.c_str(), 0, 0, nullptr, flags);
}

int32_t Create(const std::string& name, int32_t flags = 0)
{
    return IoCreate(name.c_str(), 0, 0, nullptr, flags);
}

int32_t Write(int32_t h, const std::string& text)
{
    return IoWrite(h, text.data(), static_cast<int32_t>(text.size()));
}

std::string Read(int32_t h, int32_t count)
{
    std::string out(static_cast<size_t>(count), '\0');
    int32_t n = IoRead(h, out.data(), count);
    if (n < 0)
        return "error " + std::to_string(n);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Open descriptors of this process: a leak shows as a rise.
int OpenDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}

TEST(LocalFileTable, DefaultTableHoldsTheSevenFunctionsInOrder)
{
    IOFns t = IoDefaultTable();
    EXPECT_EQ(t.version, 3);
    EXPECT_EQ(t.pad, 0);
    EXPECT_EQ(t.Create, &IoCreate);
    EXPECT_EQ(t.Delete, &IoDelete);
    EXPECT_EQ(t.Open, &IoOpen);
    EXPECT_EQ(t.Close, &IoClose);
    EXPECT_EQ(t.Write, &IoWrite);
    EXPECT_EQ(t.Read, &IoRead);
    EXPECT_EQ(t.Seek, &IoSeek);
    for (int32_t w : t.reserved)
        EXPECT_EQ(w, 0);
}

TEST(LocalFileLife, CreateWriteReadSeekCloseDelete)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    const int before = OpenDescriptors();

    int32_t h = Create(path);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Write(h, "hello, "), 0);
    EXPECT_EQ(Write(h, "world"), 0);
    EXPECT_EQ(IoSeek(h, 0, 0), 0);
    EXPECT_EQ(Read(h, 5), "hello");
    EXPECT_EQ(IoSeek(h, 2, 1), 7);
    EXPECT_EQ(Read(h, 100), "world");  // short only because the data ends
    EXPECT_EQ(Read(h, 10), "");        // at the end: 0
    EXPECT_EQ(IoSeek(h, 0, 2), 12);    // origin 2 gives the size
    EXPECT_EQ(IoSeek(h, -5, 2), 7);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(iotest::ReadText(path), "hello, world");

    h = Open(path);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Read(h, 12), "hello, world");
    EXPECT_EQ(IoClose(h), 0);

    EXPECT_EQ(IoDelete(path.c_str(), 0), 0);
    EXPECT_FALSE(iotest::Exists(path));
    EXPECT_EQ(Open(path), ZUB_ERR_OPEN);  // not the mapped -4514
    EXPECT_EQ(IoDelete(path.c_str(), 0), ZUB_ERR_NOT_FOUND);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(LocalFileLife, CreateAlwaysTruncatesAndCreateNewRefusesAnExistingFile)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "old contents");

    int32_t h = Create(path);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IoSeek(h, 0, 2), 0);
    EXPECT_EQ(IoClose(h), 0);

    iotest::WriteFile(path, "keep");
    EXPECT_EQ(Create(path, ZUB_IO_CREATE_NEW), ZUB_ERR_CREATE);
    EXPECT_EQ(iotest::ReadText(path), "keep");

    h = Create(dir / "new.bin", ZUB_IO_CREATE_NEW);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Write(h, "x"), 0);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(iotest::ReadText(dir / "new.bin"), "x");
}

TEST(LocalFileLife, CreateReadOnlyMakesAReadOnlyFileAndStream)
{
    TempDir dir;
    const std::string path = dir / "ro.bin";
    // Hidden and system bits have no meaning here and change nothing.
    int32_t h = Create(path, ZUB_IO_CREATE_READONLY | ZUB_IO_CREATE_HIDDEN | ZUB_IO_CREATE_SYSTEM);
    ASSERT_GT(h, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(Write(h, "x"), ZUB_ERR_ACCESS);
    EXPECT_EQ(Read(h, 4), "");
    EXPECT_EQ(IoClose(h), 0);

    // Without bit 0 the other bits still give an ordinary writable file.
    h = Create(dir / "rw.bin", ZUB_IO_CREATE_HIDDEN | ZUB_IO_CREATE_SYSTEM);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Write(h, "x"), 0);
    EXPECT_EQ(IoClose(h), 0);
}

TEST(LocalFileLife, OnlyRegularFilesOpen)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(Open(dir.path()), ZUB_ERR_OPEN);
    EXPECT_EQ(Open(dir / "fifo"), ZUB_ERR_OPEN);  // must not block waiting for a writer
    EXPECT_EQ(Create(dir.path()), ZUB_ERR_CREATE);
    EXPECT_EQ(Create(dir / "fifo"), ZUB_ERR_CREATE);
    EXPECT_EQ(Open("/dev/null"), ZUB_ERR_OPEN);
}

TEST(LocalFileLife, RecordAllocationFailureGivesNoMemoryAndLeavesNothing)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "data");
    const int fds = OpenDescriptors();
    const int64_t live = MemTestLiveBlocks();

    MemTestFailAt(1);
    EXPECT_EQ(Open(path), ZUB_ERR_NO_MEMORY);
    MemTestFailAt(1);
    EXPECT_EQ(Create(dir / "b.bin"), ZUB_ERR_NO_MEMORY);
    MemTestFailAt(0);
    EXPECT_FALSE(iotest::Exists(dir / "b.bin"));
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

// ---- Deferred reopen for writing ------------------------------------------------

TEST(LocalFileReopen, FirstWriteReopensAtTheSamePosition)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    for (int32_t flags : {ZUB_IO_WRITE, ZUB_IO_READ_WRITE, 3}) {
        SCOPED_TRACE(flags);
        iotest::WriteFile(path, "ABCDEFGH");
        int32_t h = Open(path, flags);
        ASSERT_GT(h, 0);
        EXPECT_EQ(Read(h, 3), "ABC");  // readable until the first write
        EXPECT_EQ(Write(h, "xy"), 0);
        EXPECT_EQ(IoSeek(h, 0, 1), 5);
        EXPECT_EQ(Write(h, "z"), 0);
        EXPECT_EQ(IoClose(h), 0);
        EXPECT_EQ(iotest::ReadText(path), "ABCxyzGH");
    }
}

TEST(LocalFileReopen, ReadAccessFollowsTheFlagsAfterTheReopen)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "ABCDEFGH");

    int32_t h = Open(path, ZUB_IO_WRITE);  // write only once reopened
    ASSERT_GT(h, 0);
    EXPECT_EQ(Write(h, "1"), 0);
    EXPECT_EQ(IoSeek(h, 0, 0), 0);
    EXPECT_EQ(Read(h, 2), "error " + std::to_string(ZUB_ERR_ACCESS));
    EXPECT_EQ(IoClose(h), 0);

    h = Open(path, ZUB_IO_READ_WRITE);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Write(h, "2"), 0);
    EXPECT_EQ(IoSeek(h, 0, 0), 0);
    EXPECT_EQ(Read(h, 2), "2B");
    EXPECT_EQ(IoClose(h), 0);

    h = Open(path, ZUB_IO_READ);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Write(h, "3"), ZUB_ERR_ACCESS);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(iotest::ReadText(path), "2BCDEFGH");
}

// ---- Sharing ---------------------------------------------------------------------------

// A first stream is opened (and written when `firstWrites`); then a second
// open, or a create, of the same file meets its rights and denials.
struct ShareCase {
    const char* name;
    int32_t firstFlags;
    bool firstWrites;
    bool secondCreates;
    int32_t secondFlags;
    bool opens;         // the second open or create succeeds
    int32_t writeCode;  // result of a write on the second stream (when it opens)
};

const ShareCase kShareCases[] = {
    {"deny all refuses a reader", ZUB_IO_DENY_ALL, false, false, ZUB_IO_READ, false, 0},
    {"deny read refuses a reader", ZUB_IO_DENY_READ, false, false, ZUB_IO_READ, false, 0},
    {"deny read refuses the read-only start of a writer", ZUB_IO_DENY_READ, false, false,
     ZUB_IO_WRITE, false, 0},
    {"deny write lets a reader in", ZUB_IO_DENY_WRITE, false, false, ZUB_IO_READ, true,
     ZUB_ERR_ACCESS},
    {"deny write lets a writer open, refuses its reopen", ZUB_IO_DENY_WRITE, false, false,
     ZUB_IO_WRITE, true, ZUB_ERR_WRITE},
    {"deny write refuses a create", ZUB_IO_DENY_WRITE, false, true, 0, false, 0},
    {"no restriction shares both ways", ZUB_IO_READ_WRITE, true, false, ZUB_IO_READ_WRITE, true,
     0},
    {"bits 0x40-0xF0 restrict nothing", 0xF0 | ZUB_IO_READ_WRITE, true, false,
     0x50 | ZUB_IO_READ_WRITE, true, 0},
    {"a reader refuses a deny-read opener", ZUB_IO_READ, false, false, ZUB_IO_DENY_READ, false, 0},
    {"a reader refuses a deny-all opener", ZUB_IO_READ, false, false, ZUB_IO_DENY_ALL, false, 0},
    {"a writer refuses a deny-write opener", ZUB_IO_READ_WRITE, true, false, ZUB_IO_DENY_WRITE,
     false, 0},
    {"a writer not yet reopened holds read only", ZUB_IO_READ_WRITE, false, false,
     ZUB_IO_DENY_WRITE, true, ZUB_ERR_ACCESS},
};

TEST(LocalFileShare, StreamsHonourEachOthersDenials)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(c.name);
        iotest::WriteFile(path, "12345678");
        int32_t first = Open(path, c.firstFlags);
        ASSERT_GT(first, 0);
        if (c.firstWrites) {
            ASSERT_EQ(Write(first, "a"), 0);
        }
        int32_t second = c.secondCreates ? Create(path) : Open(path, c.secondFlags);
        if (c.opens) {
            ASSERT_GT(second, 0);
            EXPECT_EQ(IoSeek(second, 4, 0), 4);
            EXPECT_EQ(Write(second, "b"), c.writeCode);
            EXPECT_EQ(IoClose(second), 0);
        } else {
            EXPECT_EQ(second, c.secondCreates ? ZUB_ERR_CREATE : ZUB_ERR_OPEN);
            // A refused create truncated nothing.
            EXPECT_EQ(iotest::ReadFile(path).size(), 8u);
        }
        EXPECT_EQ(IoClose(first), 0);
        // Closing the first stream lifts its denials.
        int32_t after = Open(path, ZUB_IO_DENY_ALL | ZUB_IO_READ_WRITE);
        EXPECT_GT(after, 0);
        EXPECT_EQ(IoClose(after), 0);
    }
}

TEST(LocalFileShare, DenialsReachOtherProcesses)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "12345678");
    int32_t h = Open(path, ZUB_IO_DENY_ALL);
    ASSERT_GT(h, 0);
    pid_t pid = fork();
    if (pid == 0)
        _exit(Open(path) == ZUB_ERR_OPEN ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(IoClose(h), 0);
}

// ---- Access denial, as user nobody -----------------------------------------------------

TEST(LocalFileAccess, DeniedAccessGivesTheHostCodes)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string ro = dir / "ro.bin";
    const std::string secret = dir / "secret.bin";
    iotest::WriteFile(ro, "read only");
    iotest::WriteFile(secret, "none");
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0000), 0);

    std::vector<int32_t> got = iotest::RunAsNobody([&] {
        std::vector<int32_t> r;
        // A read-only file opened for writing: the open succeeds, the first
        // write's reopen falls back to reading (-4505), the next write then
        // meets the read-only descriptor (-4513).
        int32_t h = Open(ro, ZUB_IO_WRITE);
        r.push_back(h > 0);
        r.push_back(Write(h, "x"));
        r.push_back(Write(h, "x"));
        r.push_back(Read(h, 4) == "read");  // the fallback still reads
        r.push_back(IoClose(h));
        r.push_back(Create(ro));                         // existing read-only file
        r.push_back(Create(dir / "new.bin"));            // folder not writable
        r.push_back(IoDelete(ro.c_str(), 0));            // folder not writable
        r.push_back(Open(secret));                       // never mapped on open
        return r;
    });
    const std::vector<int32_t> want = {1,
                                       ZUB_ERR_WRITE,
                                       ZUB_ERR_ACCESS,
                                       1,
                                       0,
                                       ZUB_ERR_ACCESS,
                                       ZUB_ERR_ACCESS,
                                       ZUB_ERR_ACCESS,
                                       ZUB_ERR_OPEN};
    EXPECT_EQ(got, want);
    EXPECT_EQ(iotest::ReadText(ro), "read only");
}

// ---- Names ---------------------------------------------------------------------------

TEST(LocalFileNames, FileSchemePrefixIsSkippedInAnyCase)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    for (const char* prefix : {"file://", "FILE://", "File://", "fIlE://"}) {
        SCOPED_TRACE(prefix);
        int32_t h = Create(prefix + path);
        ASSERT_GT(h, 0);
        EXPECT_EQ(Write(h, prefix), 0);
        EXPECT_EQ(IoClose(h), 0);
        h = Open(prefix + path, ZUB_IO_READ_WRITE);
        ASSERT_GT(h, 0);
        EXPECT_EQ(Read(h, 7), prefix);
        EXPECT_EQ(Write(h, "!"), 0);  // the reopen uses the path without the prefix
        EXPECT_EQ(IoClose(h), 0);
        EXPECT_EQ(iotest::ReadText(path), std::string(prefix) + "!");
        EXPECT_EQ(IoDelete((prefix + path).c_str(), 0), 0);
        EXPECT_FALSE(iotest::Exists(path));
    }
    // Only at the start, and only with both slashes.
    EXPECT_EQ(Open("file:/" + path), ZUB_ERR_OPEN);
}

// Sharing is among this library's streams: a whole-file lock that another
// program (here: a plain lock on another descriptor) holds refuses nothing.
TEST(LocalFileShare, ForeignLocksDoNotRefuseOpens)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "abc");
    int other = open(path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    struct flock fl{};
    fl.l_type = F_WRLCK;  // the whole file, every byte
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(other, F_SETLK, &fl), 0);
    int32_t h = Open(path, ZUB_IO_READ_WRITE | ZUB_IO_DENY_ALL);
    EXPECT_GT(h, 0);
    if (h > 0) {
        EXPECT_EQ(Write(h, "x"), 0);  // the reopen for writing takes its locks again
        EXPECT_EQ(IoClose(h), 0);
    }
    close(other);
}

// The reopen for writing reaches the file that was opened, even when the
// name now means another file (a relative name after a change of folder).
TEST(LocalFileReopen, TheFirstWriteGoesToTheFileOpenedNotTheNameNow)
{
    TempDir a, b;
    iotest::WriteFile(a / "f.bin", "aaaa");
    iotest::WriteFile(b / "f.bin", "bbbb");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(a.path().c_str()), 0);
    const int32_t h = Open("f.bin", ZUB_IO_READ_WRITE);
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    const int32_t wrote = h > 0 ? Write(h, "X") : h;
    ASSERT_EQ(chdir(here), 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(iotest::ReadText(a / "f.bin"), "Xaaa");
    EXPECT_EQ(iotest::ReadText(b / "f.bin"), "bbbb");
}

// "http://127.0.0.1:1/x.png" is also a relative path here (folder "http:").
// A URL that cannot be fetched (nothing listens on port 1) must fail, never
// serve a file planted under that path.
TEST(LocalFileNames, AnUnreachableUrlNeverOpensAPlantedLocalFile)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "http:").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "http:/127.0.0.1:1").c_str(), 0700), 0);
    iotest::WriteFile(dir / "http:/127.0.0.1:1/x.png", "planted");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const int32_t h = Open("http://127.0.0.1:1/x.png");
    const int32_t viaBase = IoOpen("x.png", 0, 0, "HTTP://127.0.0.1:1/", 0);
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(h, ZUB_ERR_OPEN);
    EXPECT_EQ(viaBase, ZUB_ERR_OPEN);
    if (h > 0)
        IoClose(h);
    if (viaBase > 0)
        IoClose(viaBase);
}

TEST(LocalFileNames, BackslashesAfterTheColonAreNotRewrittenForLocalFiles)
{
    // "x:\\y" and "x://y" are different files here; Create, Open and Delete
    // must all act on the one the caller named.
    TempDir dir;
    const std::string path = dir / "x:\\y";
    int32_t h = Create(path);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_TRUE(iotest::Exists(path));
    EXPECT_FALSE(iotest::Exists(dir / "x:"));
    h = Open(path);
    EXPECT_GT(h, 0);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(IoDelete(path.c_str(), 0), 0);
    EXPECT_FALSE(iotest::Exists(path));
}

TEST(LocalFileNames, NamesTooLongForTheBuffersAreRefusedNotTruncated)
{
    TempDir dir;
    // The longest path a stream keeps is 263 characters; one more must not
    // open the file named by its first 263.
    std::string kept = dir.path() + "/";
    while (kept.size() < 263)
        kept += kept.size() % 100 == 99 ? '/' : 'k';
    for (size_t i = dir.path().size() + 1; i < kept.size(); ++i) {
        if (kept[i] == '/') {
            ASSERT_EQ(mkdir(kept.substr(0, i).c_str(), 0700), 0);
        }
    }
    ASSERT_EQ(kept.size(), 263u);
    iotest::WriteFile(kept, "the short one");
    int32_t h = Open(kept);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IoClose(h), 0);
    iotest::WriteFile(kept + "x", "the long one");
    EXPECT_EQ(Open(kept + "x"), ZUB_ERR_OPEN);

    // Create and Delete keep no name and take up to 1023 characters.
    std::string deep = kept + "d";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    deep += "/" + std::string(200, 'q');
    h = Create(deep);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(IoDelete(deep.c_str(), 0), 0);

    const std::string huge = dir.path() + "/" + std::string(1024, 'n');
    EXPECT_EQ(Open(huge), ZUB_ERR_OPEN);
    EXPECT_EQ(Create(huge), ZUB_ERR_CREATE);
    EXPECT_EQ(IoDelete(huge.c_str(), 0), ZUB_ERR_DELETE);
    EXPECT_EQ(IoOpen(nullptr, 0, 0, nullptr, 0), ZUB_ERR_OPEN);
    EXPECT_EQ(IoCreate(nullptr, 0, 0, nullptr, 0), ZUB_ERR_CREATE);
    EXPECT_EQ(IoDelete(nullptr, 0), ZUB_ERR_DELETE);
}

// ---- Seeks ---------------------------------------------------------------------------

struct SeekCase {
    const char* name;
    int32_t start;  // position before the seek
    int32_t offset;
    int32_t origin;
    int32_t result;
    int32_t after;  // position after the seek
};

const SeekCase kSeekCases[] = {
    {"from the start", 3, 5, 0, 5, 5},
    {"from the current position", 3, 2, 1, 5, 5},
    {"back from the current position", 6, -4, 1, 2, 2},
    {"the end", 3, 0, 2, 10, 10},
    {"back from the end", 3, -3, 2, 7, 7},
    {"past the end", 3, 20, 0, 20, 20},
    {"before the start", 3, -1, 0, ZUB_ERR_SEEK, 3},
    {"before the start from the end", 3, -11, 2, ZUB_ERR_SEEK, 3},
    {"past 2^31-1", 3, INT32_MAX, 1, ZUB_ERR_SEEK, 3},
    {"unknown origin", 3, 0, 3, ZUB_ERR_INVALID, 3},
    {"negative origin", 3, 0, -1, ZUB_ERR_INVALID, 3},
};

TEST(LocalFileSeek, OriginsOffsetsAndLimits)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "0123456789");
    int32_t h = Open(path);
    ASSERT_GT(h, 0);
    for (const SeekCase& c : kSeekCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(IoSeek(h, c.start, 0), c.start);
        EXPECT_EQ(IoSeek(h, c.offset, c.origin), c.result);
        EXPECT_EQ(IoSeek(h, 0, 1), c.after);
    }
    EXPECT_EQ(IoClose(h), 0);
}

TEST(LocalFileSeek, PastTheEndReadsNothingAndWritesLeaveAZeroGap)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "abc");
    int32_t h = Open(path, ZUB_IO_READ_WRITE);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IoSeek(h, 6, 0), 6);
    EXPECT_EQ(Read(h, 4), "");
    EXPECT_EQ(Write(h, "z"), 0);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(iotest::ReadText(path), std::string("abc\0\0\0z", 7));
}

// The stream remembers its offset to spare a system call when a seek lands
// where it already is: every read, write, short read and reopen must keep
// that memory true.
TEST(LocalFileSeek, SeeksToTheCurrentPlaceStayExactAcrossReadsAndWrites)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "0123456789");
    int32_t h = Open(path, ZUB_IO_READ_WRITE);  // held read-only until the first write
    ASSERT_GT(h, 0);
    EXPECT_EQ(IoSeek(h, 2, 0), 2);
    EXPECT_EQ(Read(h, 3), "234");
    EXPECT_EQ(IoSeek(h, 0, 1), 5);
    EXPECT_EQ(IoSeek(h, 5, 0), 5);
    EXPECT_EQ(Write(h, "ab"), 0);  // reopens writable at 5
    EXPECT_EQ(IoSeek(h, 0, 1), 7);
    EXPECT_EQ(IoSeek(h, 7, 0), 7);
    EXPECT_EQ(Read(h, 2), "78");
    EXPECT_EQ(IoSeek(h, 8, 0), 8);
    EXPECT_EQ(Read(h, 9), "89");  // short read at the end
    EXPECT_EQ(IoSeek(h, 0, 1), 10);
    EXPECT_EQ(IoSeek(h, 10, 0), 10);
    EXPECT_EQ(Write(h, "c"), 0);
    EXPECT_EQ(IoSeek(h, 3, 0), 3);
    EXPECT_EQ(Read(h, 8), "34ab789c");
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(iotest::ReadText(path), "01234ab789c");
}

TEST(LocalFileSeek, FilesBeyond31BitsGiveASeekErrorNotATruncatedPosition)
{
    TempDir dir;
    const std::string path = dir / "big.bin";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, 0x100000010LL) != 0) {  // 4 GiB + 16: would truncate to 16
        close(fd);
        GTEST_SKIP() << "no sparse files here";
    }
    close(fd);
    int32_t h = Open(path);
    ASSERT_GT(h, 0);
    EXPECT_EQ(IoSeek(h, 0, 2), ZUB_ERR_SEEK);
    EXPECT_EQ(IoSeek(h, -0x7FFFFFFF, 2), ZUB_ERR_SEEK);
    EXPECT_EQ(IoSeek(h, 100, 0), 100);
    EXPECT_EQ(IoClose(h), 0);
}

// ---- Handles ---------------------------------------------------------------------------

TEST(LocalFileHandles, EverySlotRefusesHandlesThatNameNoStream)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "abc");
    int32_t closed = Open(path);
    ASSERT_GT(closed, 0);
    EXPECT_EQ(IoClose(closed), 0);
    // The slot is reused with a new generation: the old handle stays dead.
    int32_t live = Open(path);
    ASSERT_GT(live, 0);
    EXPECT_NE(live, closed);

    char buf[4];
    for (int32_t h : {closed, -1, ZUB_ERR_OPEN, INT32_MIN, INT32_MAX, 1, 0x4000, live ^ 0x4000,
                      live + 1}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(IoRead(h, buf, 1), ZUB_ERR_BAD_HANDLE);
        EXPECT_EQ(IoWrite(h, buf, 1), ZUB_ERR_BAD_HANDLE);
        EXPECT_EQ(IoSeek(h, 0, 0), ZUB_ERR_BAD_HANDLE);
        EXPECT_EQ(IoClose(h), ZUB_ERR_BAD_HANDLE);
    }
    EXPECT_EQ(IoClose(0), 0);
    EXPECT_EQ(IoRead(0, buf, 1), ZUB_ERR_BAD_HANDLE);
    EXPECT_EQ(IoWrite(0, buf, 1), ZUB_ERR_BAD_HANDLE);
    EXPECT_EQ(IoSeek(0, 0, 0), ZUB_ERR_BAD_HANDLE);

    // The live stream was not touched by any of that.
    EXPECT_EQ(Read(live, 3), "abc");
    EXPECT_EQ(IoClose(live), 0);
    EXPECT_EQ(IoClose(live), ZUB_ERR_BAD_HANDLE);
}

TEST(LocalFileHandles, BadCountsAndBuffersAreInvalidParameters)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "abc");
    int32_t h = Open(path, ZUB_IO_READ_WRITE);
    ASSERT_GT(h, 0);
    char buf[4];
    EXPECT_EQ(IoRead(h, buf, -1), ZUB_ERR_INVALID);
    EXPECT_EQ(IoRead(h, nullptr, 1), ZUB_ERR_INVALID);
    EXPECT_EQ(IoWrite(h, buf, -1), ZUB_ERR_INVALID);
    EXPECT_EQ(IoWrite(h, nullptr, 1), ZUB_ERR_INVALID);
    EXPECT_EQ(IoRead(h, nullptr, 0), 0);
    EXPECT_EQ(IoWrite(h, nullptr, 0), 0);
    EXPECT_EQ(Read(h, 3), "abc");
    EXPECT_EQ(IoClose(h), 0);
}

TEST(LocalFileHandles, ManyStreamsAtOnceGetDistinctPositiveHandles)
{
    TempDir dir;
    const std::string path = dir / "a.bin";
    iotest::WriteFile(path, "0123456789");
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int n = rl.rlim_cur > 600 ? 500 : static_cast<int>(rl.rlim_cur) - 100;
    std::vector<int32_t> handles;
    for (int i = 0; i < n; ++i) {
        int32_t h = Open(path);
        ASSERT_GT(h, 0);
        ASSERT_EQ(IoSeek(h, i % 10, 0), i % 10);
        handles.push_back(h);
    }
    std::vector<int32_t> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(Read(handles[i], 1), std::string(1, static_cast<char>('0' + i % 10)));
        EXPECT_EQ(IoClose(handles[i]), 0);
    }
}

// ---- Error mapping --------------------------------------------------------------------

TEST(LocalFileErrors, ErrnoMapsToHostCodesWithTheCallSitesDefault)
{
    const struct {
        int err;
        int32_t code;
    } cases[] = {
        {0, -7},
        {EINVAL, ZUB_ERR_INVALID},
        {ENOENT, ZUB_ERR_NOT_FOUND},
        {ENOTDIR, ZUB_ERR_NOT_FOUND},
        {EMFILE, ZUB_ERR_RESOURCES},
        {ENFILE, ZUB_ERR_RESOURCES},
        {ENOMEM, ZUB_ERR_RESOURCES},
        {ENAMETOOLONG, ZUB_ERR_RESOURCES},
        {EACCES, ZUB_ERR_ACCESS},
        {EPERM, ZUB_ERR_ACCESS},
        {EROFS, ZUB_ERR_ACCESS},
        {EBADF, ZUB_ERR_BAD_HANDLE},
        {EEXIST, -7},
        {EIO, -7},
        {ENOSPC, -7},  // disk full is the write's own decision
    };
    for (const auto& c : cases) {
        errno = c.err;
        EXPECT_EQ(IoMapLastError(-7), c.code) << "errno " << c.err;
    }
}

}  // namespace
