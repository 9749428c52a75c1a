// Redirects, credentials and what the Internet layer tells a command about
// an open: through the default I/O table against servers on 127.0.0.1.
//
// Guards against: an https URL redirected to plain http being followed and
// its plain bytes cached as the secure resource; an http URL redirected to
// ftp having its FTP reply code read as an HTTP status; a password in a URL
// being sent to another host or kept anywhere; and the layer's failure
// reasons, resolved URL and cache listing saying something other than
// what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "io/io_test_util.h"
#include "io/fetch_url.h"
#include "io/netserver.h"
#include "io/zubfilen.h"
#include "zubinet.h"

namespace {

using iotest::Bytes;
using iotest::Fetch;
using iotest::NetServer;
using iotest::ScopedEnv;
using iotest::TempDir;

struct Admin {
    decltype(&ZubInetCacheFolder) folder;
    decltype(&ZubInetListCache) list;
    decltype(&ZubInetClearCache) clear;
    decltype(&ZubInetLastFailure) failure;
    decltype(&ZubInetResolvedUrl) resolved;
};

const Admin& Layer()
{
    static const Admin admin = [] {
        void* m = iotest::LoadModule("libzubinet.so");
        return Admin{
            iotest::Symbol<decltype(&ZubInetCacheFolder)>(m, "ZubInetCacheFolder"),
            iotest::Symbol<decltype(&ZubInetListCache)>(m, "ZubInetListCache"),
            iotest::Symbol<decltype(&ZubInetClearCache)>(m, "ZubInetClearCache"),
            iotest::Symbol<decltype(&ZubInetLastFailure)>(m, "ZubInetLastFailure"),
            iotest::Symbol<decltype(&ZubInetResolvedUrl)>(m, "ZubInetResolvedUrl"),
        };
    }();
    return admin;
}

std::string Text(decltype(&ZubInetLastFailure) fn)
{
    char buf[2048];
    uint32_t len = sizeof buf;
    if (!fn || !fn(buf, &len))
        return "(fails)";
    return std::string(buf, len);
}

std::string Redirect(const NetServer& from, const std::string& to)
{
    return from.Url("/_redirect?to=" + to);
}

class InetRedirects : public ::testing::Test {
protected:
    void SetUp() override
    {
        cache_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", xdg_.path());
        iotest::WriteFile(root_ / "a.bin", "small file");
        iotest::WriteFile(root_ / "big.bin", big_);
        ASSERT_TRUE(http_.Start("http", root_.path(), logs_ / "http.log"));
    }

    bool StartHttps(NetServer& server)
    {
        if (!cert_.Make(logs_))
            return false;
        ca_ = std::make_unique<ScopedEnv>("ZUBINET_CA_FILE", cert_.cert);
        return server.Start("https", root_.path(), logs_ / "https.log", &cert_);
    }

    std::vector<std::string> CacheNames() const { return iotest::Entries(xdg_ / "zubinet"); }

    TempDir root_, xdg_, logs_;
    NetServer http_;
    iotest::TestCertificate cert_;
    std::unique_ptr<ScopedEnv> cache_, ca_;
    const std::string big_ = std::string(3 << 20, 'B') + "end";
};

TEST_F(InetRedirects, HttpsRedirectedToPlainHttpFailsAndCachesNothing)
{
    NetServer https;
    ASSERT_TRUE(StartHttps(https));
    EXPECT_EQ(Fetch(Redirect(https, http_.Url("/a.bin"))), "(open -4515)");
    EXPECT_EQ(http_.Count("GET /a.bin"), 0);  // the plain server was never asked
    EXPECT_EQ(CacheNames(), std::vector<std::string>());
    EXPECT_EQ(Text(Layer().failure), "redirect from https to a scheme without TLS");
    // ftp has no TLS either.
    NetServer ftp;
    ASSERT_TRUE(ftp.Start("ftp", root_.path(), logs_ / "ftp.log"));
    EXPECT_EQ(Fetch(Redirect(https, ftp.Url("/a.bin"))), "(open -4515)");
    EXPECT_EQ(ftp.Count("RETR /a.bin"), 0);
    EXPECT_EQ(CacheNames(), std::vector<std::string>());
    // https to https is followed.
    EXPECT_EQ(Fetch(Redirect(https, https.Url("/a.bin"))), "small file");
}

TEST_F(InetRedirects, HttpRedirectedToFtpIsReadAsFtp)
{
    NetServer ftp;
    ASSERT_TRUE(ftp.Start("ftp", root_.path(), logs_ / "ftp.log"));
    for (const std::string name : {"a.bin", "big.bin"}) {
        SCOPED_TRACE(name);
        const std::string want = name == "a.bin" ? "small file" : big_;
        const std::string url = Redirect(http_, ftp.Url("/" + name));
        EXPECT_EQ(Fetch(url), want);
        EXPECT_EQ(Text(Layer().resolved), ftp.Url("/" + name));
        EXPECT_EQ(Fetch(url), want);  // then from the cache, an ftp entry
        EXPECT_EQ(Text(Layer().resolved), ftp.Url("/" + name));  // as the entry recorded it
        EXPECT_EQ(ftp.Count("RETR /" + name), 1);
        // Seeks work on the http stream's cached copy.
        int32_t h = IoOpen(url.c_str(), 0, 0, nullptr, 0);
        ASSERT_GT(h, 0);
        EXPECT_EQ(IoSeek(h, -3, 2), static_cast<int32_t>(want.size()) - 3);
        char tail[3];
        EXPECT_EQ(IoRead(h, tail, 3), 3);
        EXPECT_EQ(std::string(tail, 3), want.substr(want.size() - 3));
        IoClose(h);
    }
}

TEST_F(InetRedirects, APasswordIsNeverPassedOnKeptOrShown)
{
    NetServer other;
    ASSERT_TRUE(other.Start("http", root_.path(), logs_ / "other.log"));
    const std::string port = std::to_string(http_.port());
    const std::string direct = "http://user:s3cr3t@127.0.0.1:" + port + "/a.bin";
    EXPECT_EQ(Fetch(direct), "small file");
    EXPECT_EQ(http_.Count("AUTH /a.bin Basic dXNlcjpzM2NyM3Q="), 1);  // sent to its own host

    // A redirect to another server (another port counts as another host).
    const std::string away = "http://user:s3cr3t@127.0.0.1:" + port +
                             "/_redirect?to=" + other.Url("/a.bin");
    EXPECT_EQ(Fetch(away), "small file");
    EXPECT_EQ(other.Count("GET /a.bin"), 1);
    EXPECT_EQ(iotest::ReadFile(logs_ / "other.log").size(),
              std::string("GET /a.bin\n").size());  // no AUTH line
    EXPECT_EQ(Text(Layer().resolved), other.Url("/a.bin"));

    // Failures and listings show it masked; nothing in the cache holds it.
    const std::string missing = "http://user:s3cr3t@127.0.0.1:" + port + "/nothing.bin";
    EXPECT_EQ(Fetch(missing), "(open -4515)");
    EXPECT_EQ(Text(Layer().failure), "404 Not Found");
    EXPECT_EQ(Text(Layer().resolved), "http://user:***@127.0.0.1:" + port + "/nothing.bin");
    std::vector<std::string> urls;
    Layer().list(
        [](void* user, const char* url, int64_t, int64_t, int32_t) {
            static_cast<std::vector<std::string>*>(user)->push_back(url);
            return 1;
        },
        &urls);
    std::sort(urls.begin(), urls.end());
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], "http://user:***@127.0.0.1:" + port + "/_redirect?to=" + other.Url("/a.bin"));
    EXPECT_EQ(urls[1], "http://user:***@127.0.0.1:" + port + "/a.bin");
    for (const std::string& name : CacheNames()) {
        Bytes text = iotest::ReadFile(xdg_ / ("zubinet/" + name));
        EXPECT_EQ(std::string(text.begin(), text.end()).find("s3cr3t"), std::string::npos) << name;
    }
}

// ---- What a command can ask the layer ----------------------------------------------

TEST_F(InetRedirects, TheLastFailureSaysWhatWentWrong)
{
    NetServer https, gone;
    ASSERT_TRUE(StartHttps(https));
    ASSERT_TRUE(gone.Start("http", root_.path(), logs_ / "gone.log"));
    const std::string refused = gone.Url("/a.bin");
    gone.Stop();
    iotest::TestCertificate other;
    TempDir otherDir;
    ASSERT_TRUE(other.Make(otherDir));
    const struct {
        const char* what;
        std::string url;
        const char* env;    // set for this case
        const char* value;
        const char* reason;
    } cases[] = {
        {"a missing resource", http_.Url("/nothing.bin"), nullptr, nullptr, "404 Not Found"},
        {"nobody listening", refused, nullptr, nullptr, "connection refused"},
        {"an untrusted certificate", https.Url("/a.bin"), "ZUBINET_CA_FILE", nullptr,
         "certificate not trusted"},
        {"a server that never finishes", http_.Url("/_trickle"), "ZUBINET_TIMEOUT", "1",
         "timed out"},
        {"too large", http_.Url("/big.bin"), "ZUBINET_MAX_BYTES", "1000",
         "larger than ZUBINET_MAX_BYTES"},
        {"too large with no length", http_.Url("/_endless"), "ZUBINET_MAX_BYTES", "100000",
         "larger than ZUBINET_MAX_BYTES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ScopedEnv> env;
        if (c.env)
            env = std::make_unique<ScopedEnv>(c.env, c.value ? c.value : other.cert);
        EXPECT_EQ(Fetch(c.url), "(open -4515)");
        EXPECT_EQ(Text(Layer().failure), c.reason);
    }
    EXPECT_EQ(Fetch(http_.Url("/a.bin")), "small file");
    EXPECT_EQ(Text(Layer().failure), "");  // a good open clears it
}

TEST_F(InetRedirects, TheCacheCanBeListedAndCleared)
{
    iotest::WriteFile(root_ / "stale.bin", "stale");
    iotest::WriteFile(root_ / "stale.bin.hdr", "Cache-Control: max-age=0\n");
    EXPECT_EQ(Text(Layer().folder), xdg_ / "zubinet");
    ASSERT_EQ(Fetch(http_.Url("/a.bin")), "small file");
    ASSERT_EQ(Fetch(http_.Url("/stale.bin")), "stale");
    struct Row {
        std::string url;
        int64_t size, age;
        int32_t fresh;
        bool operator<(const Row& o) const { return url < o.url; }
    };
    std::vector<Row> rows;
    EXPECT_EQ(Layer().list(
                  [](void* user, const char* url, int64_t size, int64_t age, int32_t fresh) {
                      static_cast<std::vector<Row>*>(user)->push_back({url, size, age, fresh});
                      return 1;
                  },
                  &rows),
              2);
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].url, http_.Url("/a.bin"));
    EXPECT_EQ(rows[0].size, 10);
    EXPECT_EQ(rows[0].fresh, 1);
    EXPECT_EQ(rows[1].url, http_.Url("/stale.bin"));
    EXPECT_EQ(rows[1].size, 5);
    EXPECT_EQ(rows[1].fresh, 0);
    EXPECT_GE(rows[0].age, 0);
    EXPECT_LT(rows[0].age, 60);

    const std::string one = http_.Url("/a.bin"), unknown = http_.Url("/never.bin");
    const char* some[] = {one.c_str(), unknown.c_str()};
    EXPECT_EQ(Layer().clear(some, 2), 1);
    EXPECT_EQ(Layer().list(nullptr, nullptr), 1);
    EXPECT_EQ(Fetch(one), "small file");
    EXPECT_EQ(http_.Count("GET /a.bin"), 2);  // it had gone
    EXPECT_EQ(Layer().clear(nullptr, 0), 2);
    EXPECT_EQ(CacheNames(), std::vector<std::string>());
}

}  // namespace
