// URL streams through the default I/O table, against http, https and ftp
// servers on 127.0.0.1 that each test starts and stops.  Pins down: one
// download per resource and later opens from the cache, seeks through the
// cache (http) and emulated seeks (ftp) including the negative and
// past-the-end targets that must end, writes refused, base URLs, and the
// hostile cases (bad certificates, dropped or endless or oversized bodies,
// redirects to file:, unknown schemes, over-long names, credentials in the
// URL) that must fail cleanly and leave no cache entry behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "io/io_test_util.h"
#include "io/netserver.h"
#include "io/zubfilen.h"

namespace {

using iotest::Bytes;
using iotest::NetServer;
using iotest::ScopedEnv;
using iotest::TempDir;

int32_t OpenUrl(const std::string& name, const char* base = nullptr, int32_t flags = 0)
{
    return IoOpen(name.c_str(), 0, 0, base, flags);
}

// Everything from the current position to the end, or the error.
Bytes ReadAll(int32_t h, int32_t* error = nullptr)
{
    Bytes out;
    char buf[5000];
    for (;;) {
        int32_t n = IoRead(h, buf, sizeof buf);
        if (n < 0 && error)
            *error = n;
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Bytes ReadN(int32_t h, int32_t count)
{
    Bytes out(static_cast<size_t>(count));
    int32_t n = IoRead(h, out.data(), count);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

class UrlStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        cache_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", xdg_.path());
        iotest::WriteFile(root_ / "a.bin", data_);
        ASSERT_EQ(mkdir((root_ / "dir").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ / "dir/sub").c_str(), 0755), 0);
        iotest::WriteFile(root_ / "dir/sub/b.bin", "the b file");
        iotest::WriteFile(root_ / "dir/c.bin", "the c file");
    }

    bool Serve(NetServer& server, const std::string& kind)
    {
        if (kind == "https") {
            if (!cert_.Make(logs_))
                return false;
            ca_ = std::make_unique<ScopedEnv>("ZUBINET_CA_FILE", cert_.cert);
        }
        return server.Start(kind, root_.path(), logs_ / (kind + ".log"),
                            kind == "https" ? &cert_ : nullptr);
    }

    // Cache entries and leftovers of this test.
    std::vector<std::string> CacheNames() const { return iotest::Entries(xdg_ / "zubinet"); }

    TempDir root_, xdg_, logs_;
    iotest::TestCertificate cert_;
    std::unique_ptr<ScopedEnv> cache_, ca_;
    const Bytes data_ = iotest::Pattern(100000, 3);
};

// ---- The cache: one download, later opens from the cache ----------------------

class CachedSchemes : public UrlStreams, public ::testing::WithParamInterface<const char*> {};

TEST_P(CachedSchemes, FirstOpenDownloadsOnceLaterOpensComeFromTheCache)
{
    const std::string kind = GetParam();
    NetServer server;
    ASSERT_TRUE(Serve(server, kind));
    const std::string request = kind == "ftp" ? "RETR /a.bin" : "GET /a.bin";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int32_t h = OpenUrl(server.Url("/a.bin"));
        ASSERT_GT(h, 0);
        EXPECT_EQ(ReadAll(h), data_);
        EXPECT_EQ(IoClose(h), 0);
        EXPECT_EQ(server.Count(request), 1);
    }
    // One entry, named by a hash, and its record, in a private folder.
    std::vector<std::string> names = CacheNames();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].size(), 64u);
    EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(names[1], names[0] + ".meta");
    struct stat st;
    ASSERT_EQ(stat((xdg_ / "zubinet").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_P(CachedSchemes, WritesAreRefused)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, GetParam()));
    for (int32_t flags : {ZUB_IO_READ, ZUB_IO_READ_WRITE}) {
        int32_t h = OpenUrl(server.Url("/a.bin"), nullptr, flags);
        ASSERT_GT(h, 0);
        EXPECT_EQ(IoWrite(h, "x", 1), ZUB_ERR_ACCESS);
        EXPECT_EQ(ReadN(h, 4), Slice(data_, 0, 4));  // nothing written, nothing moved
        EXPECT_EQ(IoClose(h), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, CachedSchemes, ::testing::Values("http", "https", "ftp"));

// ---- Seeks ------------------------------------------------------------------------

TEST_F(UrlStreams, HttpSeeksWorkThroughTheCache)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, "http"));
    int32_t h = OpenUrl(server.Url("/a.bin"));
    ASSERT_GT(h, 0);
    const struct {
        int32_t offset, origin, result;
    } steps[] = {
        {1000, 0, 1000}, {500, 1, 1500}, {-700, 1, 800}, {0, 2, 100000},
        {-10, 2, 99990}, {-1, 0, -1},   {-200000, 2, -1}, {7, 9, 7},  // other origins: from the start
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.offset) + "/" + std::to_string(s.origin));
        ASSERT_EQ(IoSeek(h, s.offset, s.origin), s.result);
        if (s.result >= 0) {
            size_t n = std::min<size_t>(10, data_.size() - static_cast<size_t>(s.result));
            EXPECT_EQ(ReadN(h, 10), Slice(data_, static_cast<size_t>(s.result), n));
            ASSERT_EQ(IoSeek(h, -static_cast<int32_t>(n), 1), s.result);
        }
    }
    EXPECT_EQ(IoSeek(h, 100000, 0), 100000);
    EXPECT_EQ(ReadN(h, 10), Bytes());
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(server.Count("GET /a.bin"), 1);
}

TEST_F(UrlStreams, FtpSeeksAreEmulatedAndAlwaysEnd)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, "ftp"));
    int32_t h = OpenUrl(server.Url("/a.bin"));
    ASSERT_GT(h, 0);
    const int32_t size = static_cast<int32_t>(data_.size());
    const struct {
        const char* what;
        int32_t offset, origin, result;
    } steps[] = {
        {"forward from the start", 20000, 0, 20000},
        {"forward from here", 5000, 1, 25000},
        {"zero from here", 0, 1, 25000},
        {"to the end learns the size", 0, 2, size},
        {"back to 0 reopens", 0, 0, 0},
        {"forward past the end stops at the end", size + 5000, 0, size},
        {"from the end, computed from the size", -10, 2, size - 10},
        {"back from here", -90, 1, size - 100},
        {"to the same place", size - 100, 0, size - 100},
        {"backwards by origin 0", 3, 0, 3},
        {"a positive offset from the end stays at the end", 50, 2, size},
        {"a negative target from here ends at 0", -size - 99, 1, 0},
        {"a negative target from the start ends at 0", -5, 0, 0},
        {"a negative target from the end ends at 0", -size - 1, 2, 0},
        {"skip forward past the end", size * 2, 1, size},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(IoSeek(h, s.offset, s.origin), s.result);
        size_t n = std::min<size_t>(16, data_.size() - static_cast<size_t>(s.result));
        EXPECT_EQ(ReadN(h, 16), Slice(data_, static_cast<size_t>(s.result), n));
        // Reads moved the position: put it back where the step left it.
        ASSERT_EQ(IoSeek(h, s.result, 0), s.result);
    }
    EXPECT_EQ(IoClose(h), 0);
    // Every reopen came from the cache.
    EXPECT_EQ(server.Count("RETR /a.bin"), 1);
}

TEST_F(UrlStreams, FtpSizeIsLearntOnAStreamThatHasReadPartWay)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, "ftp"));
    int32_t h = OpenUrl(server.Url("/a.bin"));
    ASSERT_GT(h, 0);
    EXPECT_EQ(ReadN(h, 12345), Slice(data_, 0, 12345));
    EXPECT_EQ(IoSeek(h, -1, 2), 99999);
    EXPECT_EQ(ReadN(h, 5), Slice(data_, 99999, 1));
    EXPECT_EQ(IoClose(h), 0);
}

TEST_F(UrlStreams, AnEntryRemovedUnderAnFtpStreamChangesNothingForIt)
{
    // The cache entry vanishes under an ftp stream: its backward seeks go
    // back over the body the stream holds, with no new RETR, and it stays a
    // URL stream: writes are refused, Close frees it (not the local-file
    // branch on a descriptor it never opened).
    NetServer server;
    ASSERT_TRUE(Serve(server, "ftp"));
    int32_t h = OpenUrl(server.Url("/a.bin"));
    ASSERT_GT(h, 0);
    EXPECT_EQ(ReadN(h, 100), Slice(data_, 0, 100));
    for (const std::string& name : CacheNames())
        ASSERT_EQ(unlink((xdg_ / ("zubinet/" + name)).c_str()), 0);
    EXPECT_EQ(IoSeek(h, 0, 0), 0);
    EXPECT_EQ(ReadN(h, 8), Slice(data_, 0, 8));
    EXPECT_EQ(IoSeek(h, 50, 0), 50);
    EXPECT_EQ(ReadN(h, 8), Slice(data_, 50, 8));
    EXPECT_EQ(IoSeek(h, 0, 2), 100000);
    EXPECT_EQ(IoSeek(h, -10, 2), 99990);
    EXPECT_EQ(ReadN(h, 10), Slice(data_, 99990, 10));
    EXPECT_EQ(server.Count("RETR /a.bin"), 1);
    EXPECT_EQ(IoWrite(h, "x", 1), ZUB_ERR_ACCESS);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(IoClose(h), ZUB_ERR_BAD_HANDLE);
}

// ---- Names and base URLs --------------------------------------------------------

TEST_F(UrlStreams, SchemesAreDetectedWithoutCaseAndBaseUrlsCombine)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, "http"));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::string name, base, content;
    } cases[] = {
        {"HTTP://" + host + "/dir/c.bin", "", "the c file"},
        {"hTTp://" + host + "/dir/sub/b.bin", "", "the b file"},
        {"sub/b.bin", "http://" + host + "/dir/", "the b file"},
        {"../c.bin", "http://" + host + "/dir/sub/page.html", "the c file"},
        {"/dir/c.bin", "http://" + host + "/elsewhere/x", "the c file"},
        {"http://" + host + "/dir/c.bin", "http://" + host + "/dir/sub/", "the c file"},
        {"./sub/./b.bin", "http://" + host + "/dir/x", "the b file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " + " + c.base);
        int32_t h = OpenUrl(c.name, c.base.c_str());
        ASSERT_GT(h, 0);
        Bytes got = ReadAll(h);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.content);
        EXPECT_EQ(IoClose(h), 0);
    }
}

TEST_F(UrlStreams, ABaseUrlThatGivesALocalNameOpensTheLocalFile)
{
    // The base is combined, the result is no URL: the local branch opens it.
    TempDir local;
    iotest::WriteFile(local / "page.bin", "local bytes");
    int32_t h = OpenUrl("page.bin", ("file://" + local.path() + "/").c_str());
    ASSERT_GT(h, 0);
    Bytes got = ReadAll(h);
    EXPECT_EQ(std::string(got.begin(), got.end()), "local bytes");
    EXPECT_EQ(IoWrite(h, "x", 1), ZUB_ERR_ACCESS);  // a local stream, opened for reading
    EXPECT_EQ(IoClose(h), 0);
}

TEST_F(UrlStreams, CredentialsInTheUrlNeverReachTheCacheNames)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, "http"));
    std::string url = "http://someone:s3cr3tw0rd@127.0.0.1:" + std::to_string(server.port()) +
                      "/a.bin";
    int32_t h = OpenUrl(url);
    ASSERT_GT(h, 0);
    EXPECT_EQ(ReadAll(h), data_);
    EXPECT_EQ(IoClose(h), 0);
    ASSERT_FALSE(CacheNames().empty());
    for (const std::string& name : CacheNames()) {
        if (name == "secret") {
            // The key of the entries' HMAC: private, and nothing of the URL.
            struct stat st;
            ASSERT_EQ(lstat((xdg_ / "zubinet/secret").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(st.st_size, 32);
            continue;
        }
        EXPECT_EQ(name.find("s3cr3t"), std::string::npos) << name;
        EXPECT_EQ(name.find("someone"), std::string::npos) << name;
        EXPECT_EQ(name.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos)
            << name;
        // Nor their contents: the record keeps the URL with the password masked.
        Bytes text = iotest::ReadFile(xdg_ / ("zubinet/" + name));
        EXPECT_EQ(std::string(text.begin(), text.end()).find("s3cr3t"), std::string::npos) << name;
    }
}

// ---- Failures that must end cleanly ------------------------------------------------

struct HostileCase {
    const char* what;
    std::string path;  // on the http server
};

TEST_F(UrlStreams, HostileResponsesFailAndLeaveNoCacheEntry)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, "http"));
    const HostileCase cases[] = {
        {"missing resource", "/nothing.bin"},
        {"connection dropped mid-body", "/_drop/a.bin"},
        {"more than 2^31-1 bytes announced", "/_huge"},
        {"redirect to file:", "/_redirect?to=file:///etc/passwd"},
        {"redirect to another scheme", "/_redirect?to=dict://127.0.0.1/x"},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(OpenUrl(server.Url(c.path)), ZUB_ERR_OPEN);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(CacheNames(), std::vector<std::string>());
    }
    // A redirect within the spoken schemes is followed.
    int32_t h = OpenUrl(server.Url("/_redirect?to=/a.bin"));
    ASSERT_GT(h, 0);
    EXPECT_EQ(ReadAll(h), data_);
    EXPECT_EQ(IoClose(h), 0);
}

TEST_F(UrlStreams, AServerThatNeverFinishesIsEndedByTheTimeout)
{
    ScopedEnv timeout("ZUBINET_TIMEOUT", "2");
    NetServer server;
    ASSERT_TRUE(Serve(server, "http"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenUrl(server.Url("/_trickle")), ZUB_ERR_OPEN);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(CacheNames(), std::vector<std::string>());
}

TEST_F(UrlStreams, HttpsWithAnUntrustedCertificateFails)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, "https"));
    ca_.reset();  // back to the system's trust store, which lacks the test certificate
    EXPECT_EQ(OpenUrl(server.Url("/a.bin")), ZUB_ERR_OPEN);
    EXPECT_EQ(server.Count("GET /a.bin"), 0);
    // Trusting the wrong certificate is no better.
    iotest::TestCertificate other;
    TempDir otherDir;
    ASSERT_TRUE(other.Make(otherDir));
    ScopedEnv wrong("ZUBINET_CA_FILE", other.cert);
    EXPECT_EQ(OpenUrl(server.Url("/a.bin")), ZUB_ERR_OPEN);
    EXPECT_EQ(CacheNames(), std::vector<std::string>());
}

TEST_F(UrlStreams, UnknownSchemesAndOverLongNamesFail)
{
    NetServer server;
    ASSERT_TRUE(Serve(server, "http"));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::string longUrl = server.Url("/a.bin?");
    longUrl += std::string(2000 - longUrl.size(), 'q');
    std::string keptTooLong = server.Url("/a.bin?");  // fits the buffers, not the stream's name
    keptTooLong += std::string(300 - keptTooLong.size(), 'q');
    const std::string names[] = {
        "gopher://" + host + "/a.bin",
        "dict://" + host + "/a.bin",
        "ftps://" + host + "/a.bin",
        "httpx://" + host + "/a.bin",
        longUrl,
        keptTooLong,
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 60));
        EXPECT_EQ(OpenUrl(name), ZUB_ERR_OPEN);
    }
    EXPECT_EQ(server.Count("GET /a.bin"), 0);
}

}  // namespace
