// Threads: eight threads read and write different documents at once (local
// files, "mem://" images, a URL that cannot be reached, the format
// enumeration) and must get exactly what one thread gets doing the same work
// alone.  They start each phase together, so the process-wide state that is
// set up on first use (the CRC table, the host version, the I/O driver
// table, the Internet library mark) is first used by all of them at once;
// under ThreadSanitizer this test is the check that it is race-free.
//
// The concurrent round must run first in the process, before anything has
// touched that state: keep it the first test of its program (tests run in
// the order they are defined here).
//
// Then deflate streams that code several blocks at once on worker threads,
// two such streams side by side: under ThreadSanitizer the check that the
// workers and the joins are race-free, and their bytes must be one
// thread's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "io/zubmem.h"
#include "roads.h"
#include "zip/deflate_support.h"

namespace {

constexpr int kThreads = 8;

// All threads leave Wait() together, phase after phase.
class Barrier {
public:
    explicit Barrier(int n) : n_(n) {}
    void Wait()
    {
        const int gen = gen_.load();
        if (arrived_.fetch_add(1) + 1 == n_) {
            arrived_.store(0);
            gen_.fetch_add(1);
        } else {
            while (gen_.load() == gen)
                std::this_thread::yield();
        }
    }

private:
    const int n_;
    std::atomic<int> arrived_{0};
    std::atomic<int> gen_{0};
};

struct Result {
    int16_t formatCount = -1;
    int32_t formatCode = 0;
    std::string formatName;
    std::vector<int32_t> formatWords;
    roads::Outcome urlOpen;
    roads::Outcome memWrite, memRead;
    roads::Outcome fileWrite, fileRead;
    roads::Outcome suiteRead;
    std::vector<uint8_t> fileBytes;
};

bool operator==(const roads::Outcome& a, const roads::Outcome& b)
{
    return a.stoppedAt == b.stoppedAt && a.code == b.code && a.lastError == b.lastError &&
           a.pixels == b.pixels;
}

// One thread's share of the work; `tag` keeps its documents apart.
Result Work(int i, const std::string& tag, Barrier* barrier)
{
    auto sync = [&] {
        if (barrier)
            barrier->Wait();
    };
    static const roads::Image kImages[] = {
        roads::MakeImage(10, 7, 1, 1, 1),         roads::MakeImage(31, 9, 4, 1, 1, 96),
        roads::MakeImage(64, 40, 8, 1, 0),        roads::MakeImage(17, 5, 4, 1, 3, 300),
        roads::MakeImage(40, 33, 8, 1, 3),        roads::MakeImage(300, 120, 8, 3, 2, 72),
        roads::MakeImage(1, 1, 8, 3, 2),          roads::MakeImage(129, 3, 1, 1, 3),
    };
    static const char* const kSuite[] = {"basn0g01.png", "basn0g04.png", "basn2c08.png", "basn3p08.png",
                                         "basn4a08.png", "basn6a08.png", "f04n2c08.png", "tp0n3p08.png"};
    const roads::Image& img = kImages[i % kThreads];
    Result r;

    sync();  // host version, format descriptor
    ZubPngGetFormatCount(0, 0, &r.formatCount);
    char name[512] = {};
    int32_t tags = 0;
    int32_t words[32] = {};
    r.formatCode = ZubPngGetFormatName(0, i % 6, reinterpret_cast<intptr_t>(words), name, &tags);
    r.formatName = name;
    r.formatWords.assign(words, words + 32);
    r.formatWords.push_back(tags);

    sync();  // the Internet library and its mark
    r.urlOpen = roads::ReadRoad("http://127.0.0.1:9/none-" + tag + ".png", 4096);

    sync();  // the I/O driver table, and the CRC table on the first write
    const std::string mem = "mem://threads-" + tag + ".png";
    r.memWrite = roads::WriteRoad(mem, img, 777);
    r.memRead = roads::ReadRoad(mem, 1000);

    sync();  // local files
    const std::string path = (std::filesystem::path(::testing::TempDir()) /
                              ("threads-" + std::to_string(getpid()) + "-" + tag + ".png"))
                                 .string();
    r.fileWrite = roads::WriteRoad(path, img, 4096);
    r.fileRead = roads::ReadRoad(path, 333);
    r.fileBytes = roads::Slurp(path);
    std::filesystem::remove(path);
    r.suiteRead = roads::ReadRoad(roads::Suite(kSuite[i % kThreads]), 1 << 16);
    return r;
}

TEST(Threads, EightThreadsAtFirstUseMatchOneThread)
{
    const int64_t live = MemTestLiveBlocks();
    std::vector<Result> together(kThreads);
    {
        Barrier barrier(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { together[i] = Work(i, "t" + std::to_string(i), &barrier); });
        for (std::thread& t : threads)
            t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i));
        const Result alone = Work(i, "a" + std::to_string(i), nullptr);
        const Result& t = together[i];
        EXPECT_EQ(t.formatCount, alone.formatCount);
        EXPECT_EQ(t.formatCode, alone.formatCode);
        EXPECT_EQ(t.formatName, alone.formatName);
        EXPECT_EQ(t.formatWords, alone.formatWords);
        EXPECT_TRUE(t.urlOpen == alone.urlOpen) << "url open " << t.urlOpen.code << " / " << alone.urlOpen.code;
        EXPECT_NE(alone.urlOpen.stoppedAt, roads::Step::Done);
        EXPECT_TRUE(t.memWrite == alone.memWrite) << "mem write " << t.memWrite.code;
        EXPECT_TRUE(t.memRead == alone.memRead) << "mem read " << t.memRead.code;
        EXPECT_TRUE(t.fileWrite == alone.fileWrite) << "file write " << t.fileWrite.code;
        EXPECT_TRUE(t.fileRead == alone.fileRead) << "file read " << t.fileRead.code;
        EXPECT_TRUE(t.suiteRead == alone.suiteRead) << "suite read " << t.suiteRead.code;
        EXPECT_EQ(t.fileBytes, alone.fileBytes);
        // And the work itself succeeded.
        EXPECT_EQ(alone.formatCount, 6);
        EXPECT_EQ(alone.formatCode, 0);
        EXPECT_EQ(alone.memWrite.stoppedAt, roads::Step::Done) << alone.memWrite.code;
        EXPECT_EQ(alone.memRead.stoppedAt, roads::Step::Done) << alone.memRead.code;
        EXPECT_EQ(alone.fileRead.stoppedAt, roads::Step::Done) << alone.fileRead.code;
        EXPECT_EQ(alone.suiteRead.stoppedAt, roads::Step::Done) << alone.suiteRead.code;
        EXPECT_EQ(alone.memRead.pixels, alone.fileRead.pixels);
    }
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

TEST(Threads, DeflateStreamsOnWorkersMatchOneThread)
{
    const int64_t live = MemTestLiveBlocks();
    const deflate_test::Bytes inputs[2] = {deflate_test::ImageRows(700, 250, 1),
                                           deflate_test::TextBytes(9 * 32768 + 5, 2)};
    deflate_test::Bytes alone[2], together[2];
    for (int i = 0; i < 2; ++i)
        alone[i] = deflate_test::Compress(inputs[i], 8192).stream;
    std::thread streams[2];
    for (int i = 0; i < 2; ++i) {
        streams[i] = std::thread([&, i] {
            // Small windows: the join stops and resumes often.
            together[i] = deflate_test::Compress(inputs[i], 5, deflate_test::Feed{{2101}}, 4).stream;
        });
    }
    for (std::thread& t : streams)
        t.join();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(together[i] == alone[i]) << "stream " << i;
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

}  // namespace

// Under AddressSanitizer the program ends without LeakSanitizer's exit check:
// once several threads have loaded the Internet layer (libcurl and its TLS
// libraries), its stop-the-world walk over thread-local storage faults
// ("Tracer caught signal 11").  The blocks of this test are counted above;
// test_reliability leak-checks the same roads.
#if defined(__SANITIZE_ADDRESS__)
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _exit(result);
}
#endif
