// Memory images: "mem://" names through the default I/O table reach the RAM
// I/O driver library, which the driver loads beside itself.  Pins down the
// name rewrite and the case-sensitive prefix, the driver's results passed
// through unchanged, growth, seeks past the end, several streams on one
// image, the host API, and two threads on two images.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "io/io_test_util.h"
#include "io/zubfilen.h"
#include "zubpng/zubramn.h"

namespace {

using iotest::Bytes;

// Entry points taken straight from the driver library. The tests use them to plant, inspect and
// drop images behind the I/O table, so both routes must reach the same set of images.
struct RamApi {
    ZubRamPutFn put;
    ZubRamGetFn get;
    ZubRamListFn list;
    ZubRamDropFn drop;
};

// The library is loaded and its four symbols looked up on the first call only. The function-local
// static keeps the table for the rest of the process, and its initialisation runs once even if
// threads race to it.
const RamApi& Ram()
{
    static const RamApi api = [] {
        void* m = iotest::LoadModule("libzubramn.so");
        return RamApi{iotest::Symbol<ZubRamPutFn>(m, "ZubRamPut"),
                      iotest::Symbol<ZubRamGetFn>(m, "ZubRamGet"),
                      iotest::Symbol<ZubRamListFn>(m, "ZubRamList"),
                      iotest::Symbol<ZubRamDropFn>(m, "ZubRamDrop")};
    }();
    return api;
}

void Put(const std::string& name, const std::string& text)
{
    // A fatal assertion in a helper returns from the helper alone, so the calling test still runs
    // on after a failed put.
    ASSERT_EQ(Ram().put(name.c_str(), text.data(), static_cast<int32_t>(text.size())), 0);
}

// Asks twice: a null buffer with capacity 0 yields only the size, then a buffer of that size takes
// the bytes. A negative result becomes the text "error N", so one string comparison covers both
// contents and failure.
std::string Get(const std::string& name)
{
    int32_t size = Ram().get(name.c_str(), nullptr, 0);
    if (size < 0)
        return "error " + std::to_string(size);
    std::string out(static_cast<size_t>(size), '\0');
    EXPECT_EQ(Ram().get(name.c_str(), out.data(), size), size);
    return out;
}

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
    // Cut to the bytes delivered, so a short read compares equal to just its data and a read at
    // the end gives "".
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(MemImageNames, TheRewriteAfterTheColonSelectsTheDriverAndTheCaseDoesNot)
{
    Put("img", "image bytes");
    // Each doubled backslash is a single one in the name, so the second row is mem: followed by
    // two backslashes. The rows with driver false count on the working folder holding no file of
    // that name.
    const struct {
        const char* name;
        bool driver;
    } cases[] = {
        {"mem://img", true},
        {"mem:\\\\img", true},  // reaches the driver as mem://img
        {"mem:/\\img", true},
        {"mem:\\/img", true},
        {"MEM://img", false},   // the prefix is compared with case: a local name
        {"Mem://img", false},
        {"mem:/img", false},    // one slash: no prefix, and no such file
        {" mem://img", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t h = Open(c.name);
        if (c.driver) {
            ASSERT_GT(h, 0);
            EXPECT_EQ(Read(h, 64), "image bytes");
            EXPECT_EQ(IoClose(h), 0);
        } else {
            EXPECT_EQ(h, ZUB_ERR_OPEN);
        }
    }
    EXPECT_EQ(Open("mem://no such image"), ZUB_ERR_OPEN);
    EXPECT_EQ(Open("mem://"), ZUB_ERR_OPEN);
    EXPECT_EQ(Ram().drop("img"), 0);
}

TEST(MemImageStreams, WrittenImageComesBackThroughTheApi)
{
    const Bytes data = iotest::Pattern(100000);
    int32_t h = Create("mem:\\\\out");
    ASSERT_GT(h, 0);
    // 100000 bytes in steps of 7001 make 14 full writes (98014 bytes) and a last one of 1986, so
    // the image has to grow many times at uneven offsets.
    for (size_t at = 0; at < data.size(); at += 7001) {
        int32_t n = static_cast<int32_t>(std::min<size_t>(7001, data.size() - at));
        ASSERT_EQ(IoWrite(h, data.data() + at, n), 0);
    }
    EXPECT_EQ(IoSeek(h, 0, 2), 100000);
    EXPECT_EQ(IoSeek(h, 0, 0), 0);
    Bytes back(data.size());
    EXPECT_EQ(IoRead(h, back.data(), static_cast<int32_t>(back.size())), 100000);
    EXPECT_EQ(back, data);
    EXPECT_EQ(IoClose(h), 0);

    std::string got = Get("out");
    EXPECT_EQ(Bytes(got.begin(), got.end()), data);
    // The list is names that each end in a zero byte. The buffer holds 64 bytes, so images left
    // behind by other tests in this process could fail the size check below; that is why each test
    // removes its own.
    char list[64];
    int32_t need = Ram().list(list, sizeof list);
    ASSERT_GT(need, 0);
    ASSERT_LE(need, static_cast<int32_t>(sizeof list));
    // The explicit length 4 keeps the zero byte in the search text, so "out" matches only at the
    // end of a name.
    EXPECT_NE(std::string(list, static_cast<size_t>(need)).find(std::string("out\0", 4)),
              std::string::npos);
    EXPECT_EQ(IoDelete("mem://out", 0), 0);
    EXPECT_EQ(Get("out"), "error " + std::to_string(ZUB_ERR_NOT_FOUND));
    EXPECT_EQ(IoDelete("mem://out", 0), ZUB_ERR_NOT_FOUND);
}

TEST(MemImageStreams, GrowthSeeksPastTheEndAndReadsAtTheEnd)
{
    int32_t h = Create("mem://grow");
    ASSERT_GT(h, 0);
    EXPECT_EQ(Read(h, 4), "");  // empty image: 0 at once
    EXPECT_EQ(Write(h, "abc"), 0);
    EXPECT_EQ(IoSeek(h, 6, 0), 6);  // past the end is allowed
    EXPECT_EQ(Read(h, 4), "");
    EXPECT_EQ(Get("grow"), "abc");  // seeking alone does not grow
    EXPECT_EQ(Write(h, "z"), 0);
    // The write at 6 on a 3-byte image fills offsets 3 to 5 with zeros and makes 7 bytes. The
    // length argument is needed because the text would otherwise stop at its first zero.
    EXPECT_EQ(Get("grow"), std::string("abc\0\0\0z", 7));
    // The write left the position at 7, so two back is 5, and the read of 10 gets only the bytes
    // at 5 and 6.
    EXPECT_EQ(IoSeek(h, -2, 1), 5);
    EXPECT_EQ(Read(h, 10), std::string("\0z", 2));
    EXPECT_EQ(IoSeek(h, -1, 0), ZUB_ERR_SEEK);
    EXPECT_EQ(IoSeek(h, INT32_MAX, 1), ZUB_ERR_SEEK);
    EXPECT_EQ(IoSeek(h, 0, 7), ZUB_ERR_INVALID);
    // The three refused seeks above left the position at 7, where the last read ended.
    EXPECT_EQ(IoSeek(h, 0, 1), 7);
    EXPECT_EQ(IoSeek(h, INT32_MAX - 1, 0), INT32_MAX - 1);
    // Position 2147483646 plus 2 bytes would end at 2^31, one byte over the limit.
    EXPECT_EQ(Write(h, "xy"), ZUB_ERR_DISK_FULL);  // images stop at 2^31 - 1
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(IoDelete("mem://grow", 0), 0);
}

TEST(MemImageStreams, SeveralStreamsShareOneImage)
{
    Put("shared", "0123456789");
    int32_t a = Open("mem://shared", ZUB_IO_READ_WRITE);
    int32_t b = Open("mem://shared");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(IoSeek(a, 4, 0), 4);
    EXPECT_EQ(Write(a, "ab"), 0);
    // The write through one stream is visible at once to the other, which still reads from its own
    // position 0.
    EXPECT_EQ(Read(b, 10), "0123ab6789");  // positions are per stream

    // Create on the name empties the image in place: b sees it.
    int32_t c = Create("mem://shared");
    ASSERT_GT(c, 0);
    EXPECT_EQ(IoSeek(b, 0, 2), 0);
    EXPECT_EQ(Write(c, "new"), 0);
    EXPECT_EQ(IoSeek(b, 0, 0), 0);
    EXPECT_EQ(Read(b, 10), "new");
    EXPECT_EQ(Create("mem://shared", ZUB_IO_CREATE_NEW), ZUB_ERR_CREATE);

    // A dropped name keeps its bytes for the streams still open on it.
    EXPECT_EQ(Ram().drop("mem://shared"), 0);
    EXPECT_EQ(Open("mem://shared"), ZUB_ERR_OPEN);
    EXPECT_EQ(IoSeek(b, 0, 0), 0);
    EXPECT_EQ(Read(b, 10), "new");
    for (int32_t h : {a, b, c})
        EXPECT_EQ(IoClose(h), 0);
    // A null buffer with count 0 is no error in itself, so the code returned here can only come
    // from the closed handle.
    EXPECT_EQ(IoRead(b, nullptr, 0), ZUB_ERR_BAD_HANDLE);
}

TEST(MemImageStreams, AccessFollowsTheFlags)
{
    Put("acc", "data");
    const struct {
        const char* name;
        bool create;
        int32_t flags;
        int32_t readCode;  // 4 (bytes) when readable
        int32_t writeCode;
    } cases[] = {
        {"open read", false, ZUB_IO_READ, 4, ZUB_ERR_ACCESS},
        {"open write", false, ZUB_IO_WRITE, ZUB_ERR_ACCESS, 0},
        {"open read/write", false, ZUB_IO_READ_WRITE, 4, 0},
        {"open 3", false, 3, 4, 0},
        {"create read-only", true, ZUB_IO_CREATE_READONLY, 0, ZUB_ERR_ACCESS},
        {"create", true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the four bytes on every pass. The create rows then expect a read of 0 because
        // the create itself emptied the image.
        Put("acc", "data");
        int32_t h = c.create ? Create("mem://acc", c.flags) : Open("mem://acc", c.flags);
        ASSERT_GT(h, 0);
        char buf[8];
        EXPECT_EQ(IoRead(h, buf, 8), c.readCode);
        EXPECT_EQ(IoSeek(h, 0, 0), 0);
        EXPECT_EQ(Write(h, "W"), c.writeCode);
        EXPECT_EQ(IoClose(h), 0);
    }
    EXPECT_EQ(Ram().drop("acc"), 0);
}

TEST(MemImageApi, BadArgumentsAndSizes)
{
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(Ram().put(nullptr, "x", 1), ZUB_ERR_INVALID);
    EXPECT_EQ(Ram().put("", "x", 1), ZUB_ERR_INVALID);
    // The prefix alone leaves no name and is refused like the empty one.
    EXPECT_EQ(Ram().put("mem://", "x", 1), ZUB_ERR_INVALID);
    EXPECT_EQ(Ram().put("n", "x", -1), ZUB_ERR_INVALID);
    EXPECT_EQ(Ram().put("n", nullptr, 1), ZUB_ERR_INVALID);
    EXPECT_EQ(Ram().get("missing", buf, 4), ZUB_ERR_NOT_FOUND);
    EXPECT_EQ(Ram().drop("missing"), ZUB_ERR_NOT_FOUND);

    // An empty image is an image; Get copies only what fits.
    EXPECT_EQ(Ram().put("empty", nullptr, 0), 0);
    EXPECT_EQ(Ram().get("mem://empty", buf, 4), 0);
    Put("long", "abcdefgh");
    // The result is the full size, 8, though only 3 bytes were copied. The fourth byte keeps its
    // '#', so no terminator is added either.
    EXPECT_EQ(Ram().get("long", buf, 3), 8);
    EXPECT_EQ(std::string(buf, 4), "abc#");

    // List reports the size it needs and writes nothing until it fits.
    int32_t need = Ram().list(nullptr, 0);
    // 6 for "empty" and 5 for "long", each with its zero byte, plus one closing zero: at least 12,
    // and more if other images exist.
    ASSERT_GE(need, static_cast<int32_t>(sizeof "empty" + sizeof "long" + 1));
    // One byte more than needed, as a guard against writing past the stated capacity.
    std::string list(static_cast<size_t>(need) + 1, '#');
    EXPECT_EQ(Ram().list(list.data(), need - 1), need);
    EXPECT_EQ(list, std::string(static_cast<size_t>(need) + 1, '#'));
    EXPECT_EQ(Ram().list(list.data(), need), need);
    // The terminator of the last name, the zero that closes the list, then the untouched guard
    // byte.
    EXPECT_EQ(list.substr(static_cast<size_t>(need) - 2), std::string("\0\0#", 3));
    EXPECT_NE(list.find(std::string("empty\0", 6)), std::string::npos);
    EXPECT_EQ(Ram().drop("empty"), 0);
    EXPECT_EQ(Ram().drop("long"), 0);
}

TEST(MemImageThreads, TwoThreadsOnTwoImages)
{
    // Workers report through a flag, and the main thread does the asserting. Each round creates
    // the same name again, which empties the image, then writes 8 pieces of 512 bytes and reads
    // all 4096 back.
    auto work = [](int id, bool* ok) {
        const std::string name = "mem://thread" + std::to_string(id);
        const Bytes data = iotest::Pattern(4096, static_cast<uint32_t>(id + 7));
        *ok = true;
        for (int round = 0; round < 200 && *ok; ++round) {
            int32_t h = IoCreate(name.c_str(), 0, 0, nullptr, 0);
            bool good = h > 0;
            for (int i = 0; good && i < 8; ++i)
                good = IoWrite(h, data.data() + i * 512, 512) == 0;
            Bytes back(4096);
            good = good && IoSeek(h, 0, 0) == 0 && IoRead(h, back.data(), 4096) == 4096 &&
                   back == data && IoClose(h) == 0;
            *ok = good;
        }
    };
    bool ok0 = false, ok1 = false;
    std::thread t0(work, 0, &ok0);
    std::thread t1(work, 1, &ok1);
    // Both joins must come before the flags are read: they are plain bools, and only the join
    // orders the workers' writes before the checks.
    t0.join();
    t1.join();
    EXPECT_TRUE(ok0);
    EXPECT_TRUE(ok1);
    EXPECT_EQ(Ram().drop("thread0"), 0);
    EXPECT_EQ(Ram().drop("thread1"), 0);
}

}  // namespace
