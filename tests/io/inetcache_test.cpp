// The Internet cache as an HTTP cache, through the default I/O table the
// way the driver opens URLs: freshness and revalidation from the response's
// headers, no-store, a server gone or a resource gone under a stored entry,
// entries that are not private files counted as missing, the bounds on one
// resource and on the whole cache, and the switches that refresh or keep
// nothing.  Each case runs against a server on 127.0.0.1 whose answers come
// from NAME.hdr files beside the resource (netserver.py).
//
// Guards against: entries that never expire, entries planted or altered by
// others being served, endless replies filling the disk, and no-store
// replies being kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "io/io_test_util.h"
#include "io/fetch_url.h"
#include "io/netserver.h"
#include "io/zubfilen.h"

namespace {

using iotest::Bytes;
using iotest::Fetch;
using iotest::NetServer;
using iotest::ScopedEnv;
using iotest::TempDir;

// An HTTP date `delta` seconds from now.
std::string HttpDate(long delta)
{
    time_t t = time(nullptr) + delta;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

class InetCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        cache_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", xdg_.path());
        ASSERT_TRUE(http_.Start("http", root_.path(), logs_ / "http.log"));
    }

    void Put(const std::string& name, const std::string& body, const std::string& headers)
    {
        iotest::WriteFile(root_ / name, body);
        if (headers.empty())
            unlink((root_ / (name + ".hdr")).c_str());
        else
            iotest::WriteFile(root_ / (name + ".hdr"), headers);
    }

    std::vector<std::string> CacheNames() const { return iotest::Entries(xdg_ / "zubinet"); }
    std::string Url(const std::string& name) const { return http_.Url("/" + name); }
    int Gets(const std::string& name) const { return http_.Count("GET /" + name); }
    int Revalidations(const std::string& name) const
    {
        return http_.Count("REVALIDATE /" + name);
    }

    TempDir root_, xdg_, logs_;
    NetServer http_;
    std::unique_ptr<ScopedEnv> cache_;
};

// ---- Freshness and revalidation --------------------------------------------------

struct FreshCase {
    const char* what;
    std::string first;   // headers of the first answer
    std::string second;  // headers when the second open comes; "" keeps the first
    bool changeBody;     // the resource changes before the second open
    bool stopServer;     // the server is gone before the second open
    std::string want;    // what the second open reads
    int gets;            // requests the server saw in all
    int revalidations;   // of which conditional
    size_t names;        // files in the cache folder at the end
    int thirdGets = -1;  // requests after a third open, when one is made
};

TEST_F(InetCache, FreshEntriesOpenWithNoRequestStaleOnesAreRevalidated)
{
    const std::string recent = HttpDate(-5), old = HttpDate(-30 * 86400);
    const FreshCase cases[] = {
        {"max-age=3600: fresh, no request", "Cache-Control: max-age=3600\nETag: \"e1\"\n", "",
         false, false, "v1", 1, 0, 2},
        {"max-age=0 with an ETag: revalidated, 304 keeps it",
         "Cache-Control: max-age=0\nETag: \"e1\"\n", "", false, false, "v1", 2, 1, 2},
        {"no-cache with an ETag: revalidated even though young",
         "Cache-Control: no-cache, max-age=3600\nETag: \"e1\"\n", "", false, false, "v1", 2, 1,
         2},
        {"ETag changed: 200 replaces the entry", "Cache-Control: max-age=0\nETag: \"e1\"\n",
         "Cache-Control: max-age=0\nETag: \"e2\"\n", true, false, "v2", 2, 1, 2},
        {"recent Last-Modified: heuristic 0, If-Modified-Since gets 304",
         "Last-Modified: " + recent + "\n", "", false, false, "v1", 2, 1, 2},
        {"Last-Modified changed: 200 replaces", "Last-Modified: " + recent + "\n",
         "Last-Modified: " + HttpDate(-1) + "\n", true, false, "v2", 2, 1, 2},
        {"Last-Modified a month ago: heuristic freshness, no request",
         "Last-Modified: " + old + "\n", "", true, false, "v1", 1, 0, 2},
        {"Expires in an hour: fresh", "Expires: " + HttpDate(3600) + "\n", "", true, false, "v1",
         1, 0, 2},
        {"Expires passed, no validators: downloaded again",
         "Expires: " + HttpDate(-60) + "\n", "", true, false, "v2", 2, 0, 2},
        {"no headers at all: lifetime 0, downloaded again", "X-Nothing: 1\n", "", true, false,
         "v2", 2, 0, 2},
        {"no-store: served, never kept", "Cache-Control: no-store\n", "", true, false, "v2", 2, 0,
         0},
        {"a 304 brings a new lifetime", "Cache-Control: max-age=0\nETag: \"e1\"\n",
         "Cache-Control: max-age=3600\nETag: \"e1\"\n", false, false, "v1", 2, 1, 2, 2},
        {"an Age past max-age: stale at once",
         "Cache-Control: max-age=3600\nAge: 7200\nETag: \"e1\"\n", "", false, false, "v1", 2,
         1, 2},
        {"the heuristic lifetime is at most a day",
         "Date: " + HttpDate(-2 * 86400) + "\nLast-Modified: " + HttpDate(-40 * 86400) + "\n", "",
         false, false, "v1", 2, 1, 2},
        {"server down: the stale entry is served", "Cache-Control: max-age=0\nETag: \"e1\"\n", "",
         false, true, "v1", 1, 0, 2},
        {"server down, must-revalidate: not served stale",
         "Cache-Control: max-age=0, must-revalidate\nETag: \"e1\"\n", "", false, true,
         "(open -4515)", 1, 0, 2},
        {"404 after a cached 200: the entry goes and the open fails, with no second request",
         "Cache-Control: max-age=0\nETag: \"e1\"\n", "Status: 404\n", false, false,
         "(open -4515)", 2, 1, 0},
        {"410 likewise", "Cache-Control: max-age=0\nETag: \"e1\"\n", "Status: 410\n", false,
         false, "(open -4515)", 2, 1, 0},
    };
    int n = 0;
    for (const FreshCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A name per case: the cache and the log are shared.
        const std::string name = "r" + std::to_string(n++) + ".bin";
        Put(name, "v1", c.first);
        ASSERT_EQ(Fetch(Url(name)), "v1");
        ASSERT_EQ(Gets(name), 1);
        Put(name, c.changeBody ? "v2" : "v1", c.second.empty() ? c.first : c.second);
        if (c.stopServer)
            http_.Stop();
        EXPECT_EQ(Fetch(Url(name)), c.want);
        EXPECT_EQ(Gets(name), c.gets);
        EXPECT_EQ(Revalidations(name), c.revalidations);
        if (c.thirdGets >= 0) {
            EXPECT_EQ(Fetch(Url(name)), c.want);
            EXPECT_EQ(Gets(name), c.thirdGets);
        }
        if (c.stopServer) {
            ASSERT_TRUE(http_.Start("http", root_.path(), logs_ / "http.log"));
        }
        EXPECT_EQ(CacheNames().size(), c.names);
        for (const std::string& f : CacheNames())
            unlink((xdg_ / ("zubinet/" + f)).c_str());
    }
}

TEST_F(InetCache, RefreshRevalidatesFreshEntriesAndNoCacheKeepsNothing)
{
    Put("a.bin", "v1", "Cache-Control: max-age=3600\nETag: \"e1\"\n");
    ASSERT_EQ(Fetch(Url("a.bin")), "v1");
    {
        ScopedEnv refresh("ZUBINET_REFRESH", "1");
        EXPECT_EQ(Fetch(Url("a.bin")), "v1");  // 304
        Put("a.bin", "v2", "Cache-Control: max-age=3600\nETag: \"e2\"\n");
        EXPECT_EQ(Fetch(Url("a.bin")), "v2");  // 200
    }
    EXPECT_EQ(Gets("a.bin"), 3);
    EXPECT_EQ(Revalidations("a.bin"), 2);
    EXPECT_EQ(Fetch(Url("a.bin")), "v2");  // fresh again: no request
    EXPECT_EQ(Gets("a.bin"), 3);

    const std::vector<std::string> before = CacheNames();
    ScopedEnv noCache("ZUBINET_NO_CACHE", "1");
    TempDir tmp;
    ScopedEnv tmpEnv("TMPDIR", tmp.path());
    Put("b.bin", "b1", "");
    int32_t h = IoOpen(Url("b.bin").c_str(), 0, 0, nullptr, 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(iotest::Entries(tmp.path()), std::vector<std::string>());  // private: unnamed
    char two[2];
    EXPECT_EQ(IoRead(h, two, 2), 2);
    EXPECT_EQ(IoSeek(h, 0, 0), 0);
    IoClose(h);
    EXPECT_EQ(Fetch(Url("b.bin")), "b1");
    EXPECT_EQ(Gets("b.bin"), 2);
    EXPECT_EQ(Fetch(Url("a.bin")), "v2");  // the cache is not read either
    EXPECT_EQ(Gets("a.bin"), 4);
    std::vector<std::string> after = CacheNames();
    EXPECT_EQ(after, before);
}

TEST_F(InetCache, FtpEntriesAreFetchedAgainPastTheirMaxAge)
{
    NetServer ftp;
    ASSERT_TRUE(ftp.Start("ftp", root_.path(), logs_ / "ftp.log"));
    Put("f.bin", "f1", "");
    ASSERT_EQ(Fetch(ftp.Url("/f.bin")), "f1");
    Put("f.bin", "f2", "");
    EXPECT_EQ(Fetch(ftp.Url("/f.bin")), "f1");  // within the default hour
    EXPECT_EQ(ftp.Count("RETR /f.bin"), 1);
    ScopedEnv age("ZUBINET_FTP_MAX_AGE", "0");
    EXPECT_EQ(Fetch(ftp.Url("/f.bin")), "f2");
    EXPECT_EQ(ftp.Count("RETR /f.bin"), 2);
    // Gone from the server: the ftp entry goes too.
    unlink((root_ / "f.bin").c_str());
    EXPECT_EQ(Fetch(ftp.Url("/f.bin")), "(open -4515)");
    EXPECT_EQ(CacheNames(), std::vector<std::string>());
}

// ---- What is kept ------------------------------------------------------------------

TEST_F(InetCache, OnlyAWhole200IsStored)
{
    // Successes that are not the whole resource: a 206 with part of it and
    // a lifetime would later be served as all of it, a 204 as an empty file.
    const struct {
        const char* what;
        std::string headers;
    } cases[] = {
        {"206 with half the body", "Status: 206\nBody: half\nCache-Control: max-age=3600\n"},
        {"204", "Status: 204\nCache-Control: max-age=3600\n"},
        {"203 with the whole body", "Status: 203\nBody: whole\nCache-Control: max-age=3600\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "p" + std::to_string(n++) + ".bin";
        Put(name, "the whole resource", c.headers);
        EXPECT_EQ(Fetch(Url(name)), "(open -4515)");
        EXPECT_EQ(CacheNames(), std::vector<std::string>());
        EXPECT_EQ(Fetch(Url(name)), "(open -4515)");
        EXPECT_EQ(Gets(name), 2);  // nothing served from a copy
    }
    // A 304 still keeps a stored 200 (the revalidation path).
    Put("ok.bin", "v1", "Cache-Control: max-age=0\nETag: \"e1\"\n");
    ASSERT_EQ(Fetch(Url("ok.bin")), "v1");
    EXPECT_EQ(Fetch(Url("ok.bin")), "v1");
    EXPECT_EQ(Revalidations("ok.bin"), 1);
    EXPECT_EQ(CacheNames().size(), 2u);
}

TEST_F(InetCache, ARecordWithANumberOutOfRangeCountsAsMissing)
{
    // A tampered record: times at the ends of 64 bits once overflowed the
    // freshness sums (and served the entry, or showed an age of millions of
    // years).  Such a record is no record: the entry is downloaded again,
    // with no revalidation on its validators, and not listed.
    const struct {
        const char* key;
        std::string value;
    } cases[] = {
        {"request", "-9223372036854775808"},
        {"request", "9223372036854775807"},
        {"response", "-9223372036854775808"},
        {"response", "9223372036854775807"},
        {"response", "99999999999999999999"},
        {"size", "-1"},
        {"mtime", "0.1000000000"},
        {"dev", "-1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        const std::string name = "m" + std::to_string(n++) + ".bin";
        Put(name, "body", "Cache-Control: max-age=3600\nETag: \"e1\"\n");
        ASSERT_EQ(Fetch(Url(name)), "body");
        std::string meta;
        for (const std::string& f : CacheNames())
            if (f.size() > 5 && f.compare(f.size() - 5, 5, ".meta") == 0)
                meta = xdg_ / ("zubinet/" + f);
        ASSERT_FALSE(meta.empty());
        Bytes raw = iotest::ReadFile(meta);
        std::string text(raw.begin(), raw.end());
        const std::string head = "\n" + std::string(c.key) + " ";
        size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        size_t end = text.find('\n', at + 1);
        text = text.substr(0, at + head.size()) + c.value + text.substr(end);
        iotest::WriteFile(meta, text);
        chmod(meta.c_str(), 0600);
        EXPECT_EQ(Fetch(Url(name)), "body");
        EXPECT_EQ(Gets(name), 2);
        EXPECT_EQ(Revalidations(name), 0);
        for (const std::string& f : CacheNames())
            unlink((xdg_ / ("zubinet/" + f)).c_str());
    }
}

TEST_F(InetCache, AnotherPasswordNeverReadsAnEntryItDidNotFetch)
{
    Put("private.bin", "for alice", "Cache-Control: max-age=3600\n");
    const std::string host = "127.0.0.1:" + std::to_string(http_.port());
    const std::string right = "http://alice:right@" + host + "/private.bin";
    const std::string wrong = "http://alice:wrong@" + host + "/private.bin";
    const std::string none = "http://" + host + "/private.bin";
    const std::string other = "http://bob@" + host + "/private.bin";
    ASSERT_EQ(Fetch(right), "for alice");
    EXPECT_EQ(Gets("private.bin"), 1);
    EXPECT_EQ(Fetch(right), "for alice");  // fresh: its own entry, no request
    EXPECT_EQ(Gets("private.bin"), 1);
    struct {
        const std::string& url;
        const char* auth;  // what the server must have been sent
    } others[] = {
        {wrong, "AUTH /private.bin Basic YWxpY2U6d3Jvbmc="},
        {none, nullptr},
        {other, "AUTH /private.bin Basic Ym9iOg=="},
    };
    int gets = 1;
    for (const auto& o : others) {
        SCOPED_TRACE(o.url);
        EXPECT_EQ(Fetch(o.url), "for alice");
        EXPECT_EQ(Gets("private.bin"), ++gets);
        if (o.auth) {
            EXPECT_EQ(http_.Count(o.auth), 1);
        }
    }
    // Each kept its own entry, named by no text of the password.
    EXPECT_EQ(Fetch(wrong), "for alice");
    EXPECT_EQ(Gets("private.bin"), gets);
    for (const std::string& f : CacheNames()) {
        EXPECT_EQ(f.find("right"), std::string::npos);
        EXPECT_EQ(f.find("wrong"), std::string::npos);
    }
    // The secret that keys them is private to this user.
    struct stat st;
    ASSERT_EQ(lstat((xdg_ / "zubinet/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- Entries that are not private files of this user ------------------------------

TEST_F(InetCache, AnEntryThatIsNoPrivateFileCountsAsMissingAndIsReplaced)
{
    TempDir other;
    iotest::WriteFile(other / "planted", "planted bytes");
    const struct {
        const char* what;
        std::function<void(const std::string& body)> spoil;
    } cases[] = {
        {"readable by others", [](const std::string& b) { chmod(b.c_str(), 0644); }},
        {"writable by the group", [](const std::string& b) { chmod(b.c_str(), 0620); }},
        {"another user's", [](const std::string& b) { chown(b.c_str(), 65534, 65534); }},
        {"a symbolic link",
         [&other](const std::string& b) {
             unlink(b.c_str());
             symlink((other / "planted").c_str(), b.c_str());
         }},
        {"a FIFO (would block a plain open)",
         [](const std::string& b) {
             unlink(b.c_str());
             mkfifo(b.c_str(), 0600);
         }},
        {"a folder",
         [](const std::string& b) {
             unlink(b.c_str());
             mkdir(b.c_str(), 0700);
         }},
        {"a body its record does not describe",
         [](const std::string& b) { iotest::WriteFile(b, "swapped!"); chmod(b.c_str(), 0600); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "t" + std::to_string(n++) + ".bin";
        Put(name, "genuine", "");
        ASSERT_EQ(Fetch(Url(name)), "genuine");
        std::vector<std::string> names = CacheNames();
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names.size(), 2u);
        const std::string body = xdg_ / ("zubinet/" + names[0]);
        c.spoil(body);
        EXPECT_EQ(Fetch(Url(name)), "genuine");
        EXPECT_EQ(Gets(name), 2);
        // Replaced through the normal download: a private regular file again.
        struct stat st;
        ASSERT_EQ(lstat(body.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(Fetch(Url(name)), "genuine");
        EXPECT_EQ(Gets(name), 2);  // and used
        for (const std::string& f : CacheNames())
            unlink((xdg_ / ("zubinet/" + f)).c_str());
    }
    EXPECT_EQ(iotest::ReadFile(other / "planted"), Bytes({'p', 'l', 'a', 'n', 't', 'e', 'd', ' ',
                                                           'b', 'y', 't', 'e', 's'}));
}

// ---- Bounds -------------------------------------------------------------------------

TEST_F(InetCache, OneResourceIsBoundedByMaxBytesWhileItDownloads)
{
    Put("a.bin", std::string(100000, 'a'), "");
    Put("small.bin", std::string(1000, 's'), "");
    ScopedEnv max("ZUBINET_MAX_BYTES", "50000");
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"a length announced above the bound", "/a.bin"},
        {"no length, no end", "/_endless"},
        {"a length announced above 2^31 - 1", "/_huge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch(http_.Url(c.path)), "(open -4515)");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(CacheNames(), std::vector<std::string>());  // no entry, no leftover
    }
    EXPECT_EQ(Fetch(Url("small.bin")), std::string(1000, 's'));
    // Settings beyond 2^31 - 1 are taken as 2^31 - 1, never as no bound.
    ScopedEnv huge("ZUBINET_MAX_BYTES", "99999999999999");
    EXPECT_EQ(Fetch(http_.Url("/_huge")), "(open -4515)");
}

TEST_F(InetCache, TheWholeCacheIsBoundedByRemovingLeastRecentlyUsedEntries)
{
    ScopedEnv max("ZUBINET_CACHE_MAX_BYTES", "250000");
    for (const char* n : {"a.bin", "b.bin", "c.bin", "d.bin"})
        Put(n, std::string(100000, n[0]), "");
    ASSERT_EQ(Fetch(Url("a.bin")).size(), 100000u);
    ASSERT_EQ(Fetch(Url("b.bin")).size(), 100000u);
    ASSERT_EQ(Fetch(Url("a.bin")).size(), 100000u);  // a used after b
    EXPECT_EQ(Gets("a.bin"), 1);
    ASSERT_EQ(Fetch(Url("c.bin")).size(), 100000u);  // over the bound: b goes
    EXPECT_EQ(CacheNames().size(), 4u);
    for (const char* n : {"a.bin", "c.bin"})
        EXPECT_EQ(Fetch(Url(n)).size(), 100000u);
    EXPECT_EQ(Gets("a.bin"), 1);
    EXPECT_EQ(Gets("c.bin"), 1);
    EXPECT_EQ(Fetch(Url("b.bin")).size(), 100000u);
    EXPECT_EQ(Gets("b.bin"), 2);  // it had gone
    // One resource larger than the whole cache is served and not kept.
    Put("big.bin", std::string(300000, 'g'), "");
    EXPECT_EQ(Fetch(Url("big.bin")).size(), 300000u);
    EXPECT_EQ(Fetch(Url("big.bin")).size(), 300000u);
    EXPECT_EQ(Gets("big.bin"), 2);
}

}  // namespace
