// Threads on handles: a handle closed on one thread while another thread's
// call is using it, in the Internet layer (its own handles) and in the I/O
// table (stream handles of local files and URLs), and several threads
// opening URLs on one shared session.  The call in flight must finish on a
// record that is still there, and later calls must fail cleanly.  Under
// ThreadSanitizer (scripts/test-extra.sh) this is the check that the record
// is never freed under a reader; in a plain build it checks the results.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/io_test_util.h"
#include "io/inet_module.h"
#include "io/netserver.h"
#include "io/zubfilen.h"
#include "zubinet.h"

namespace {

using iotest::NetServer;
using iotest::ScopedEnv;
using iotest::TempDir;

constexpr int kRounds = 30;
constexpr int kReaders = 4;

using iotest::Inet;

class HandleThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        cache_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", xdg_.path());
        iotest::WriteFile(root_ / "a.bin", iotest::Pattern(100000, 7));
        ASSERT_TRUE(http_.Start("http", root_.path(), logs_ / "http.log"));
        url_ = http_.Url("/a.bin");
        // Into the cache once, so every open below is a reader on it.
        int32_t h = IoOpen(url_.c_str(), 0, 0, nullptr, 0);
        ASSERT_GT(h, 0);
        IoClose(h);
    }

    // Runs one reader thread per handle until its calls fail, closes every
    // handle from this thread once each reader is under way, and joins them.
    template <typename Handle, typename ReadFn, typename CloseFn>
    void CloseUnderReaders(const std::vector<Handle>& handles, ReadFn readOnce, CloseFn close)
    {
        std::vector<std::atomic<int>> reads(handles.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < handles.size(); ++i)
            threads.emplace_back([&, i] {
                while (readOnce(handles[i]))
                    reads[i].fetch_add(1);
            });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (size_t i = 0; i < handles.size(); ++i)
            while (reads[i].load() == 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
        for (const Handle& h : handles)
            EXPECT_TRUE(close(h));
        for (std::thread& t : threads)
            t.join();
        for (const std::atomic<int>& n : reads)
            EXPECT_GT(n.load(), 0);  // the close met a reader that was working
        for (const Handle& h : handles) {
            EXPECT_FALSE(readOnce(h));  // closed for good
            EXPECT_FALSE(close(h));
        }
    }

    TempDir root_, xdg_, logs_;
    NetServer http_;
    std::unique_ptr<ScopedEnv> cache_;
    std::string url_;
};

TEST_F(HandleThreads, ALayerHandleClosedUnderAReaderIsFreedAfterTheRead)
{
    void* session = Inet().open("ZubFile", 0, nullptr, nullptr, ZUBINET_FLAG_OFFLINE);
    ASSERT_NE(session, nullptr);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<void*> files;
        for (int i = 0; i < kReaders; ++i) {
            files.push_back(Inet().openUrl(session, url_.c_str(), nullptr, 0, 0, 0));
            ASSERT_NE(files.back(), nullptr);
        }
        CloseUnderReaders(
            files,
            [](void* f) {
                char buf[4096];
                uint32_t got = 0;
                return Inet().seek(f, 0, nullptr, 0, 0) == 0 &&
                       Inet().read(f, buf, sizeof buf, &got) != 0 && got == sizeof buf;
            },
            [](void* f) { return Inet().close(f) != 0; });
    }
    Inet().close(session);
}

TEST_F(HandleThreads, AStreamHandleClosedUnderAReaderIsFreedAfterTheRead)
{
    const std::string local = root_ / "a.bin";
    for (int round = 0; round < kRounds; ++round) {
        std::vector<int32_t> handles;
        for (int i = 0; i < kReaders; ++i) {
            // Local files and URL streams, side by side.
            const std::string& name = i % 2 ? url_ : local;
            handles.push_back(IoOpen(name.c_str(), 0, 0, nullptr, 0));
            ASSERT_GT(handles.back(), 0);
        }
        CloseUnderReaders(
            handles,
            [](int32_t h) {
                char buf[4096];
                return IoSeek(h, 0, 0) == 0 && IoRead(h, buf, sizeof buf) == sizeof buf;
            },
            [](int32_t h) { return IoClose(h) == 0; });
    }
}

TEST_F(HandleThreads, ThreadsOpeningOnOneSessionEachGetTheResource)
{
    void* online = Inet().open("ZubFile", 0, nullptr, nullptr, 0);
    void* offline = Inet().open("ZubFile", 0, nullptr, nullptr, ZUBINET_FLAG_OFFLINE);
    ASSERT_NE(online, nullptr);
    ASSERT_NE(offline, nullptr);
    iotest::WriteFile(root_ / "b.bin", iotest::Pattern(50000, 8));
    const std::string url = http_.Url("/b.bin");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            void* s = i % 2 ? online : offline;
            void* f = Inet().openUrl(s, url.c_str(), nullptr, 0, 0, 0);
            if (!f)
                return;  // an offline open before any download misses
            std::vector<char> buf(60000);
            uint32_t got = 0;
            if (Inet().read(f, buf.data(), static_cast<uint32_t>(buf.size()), &got) &&
                got == 50000)
                good.fetch_add(1);
            Inet().close(f);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_GE(good.load(), 4);  // at least every online open
    Inet().close(online);
    Inet().close(offline);
}

}  // namespace
