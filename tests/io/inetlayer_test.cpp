// The Internet layer on its own (libzubinet.so, loaded from the output
// folder): URL combination by RFC 3986, offline sessions that open only
// what the cache holds, online reads that fill the whole count while the
// resource is stored, interrupted downloads that leave nothing, seeks only
// on cached http resources, the cache folder's rules, and handles that are
// checked rather than trusted.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <sys/stat.h>

#include "io/io_test_util.h"
#include "io/inet_module.h"
#include "io/netserver.h"
#include "zubinet.h"

namespace {

using iotest::Bytes;
using iotest::NetServer;
using iotest::ScopedEnv;
using iotest::TempDir;

using iotest::Inet;

std::string Combine(const std::string& base, const std::string& ref)
{
    char buf[1024];
    uint32_t len = sizeof buf;
    if (!Inet().combine(base.c_str(), ref.c_str(), buf, &len, 0))
        return "(fails)";
    EXPECT_EQ(len, std::strlen(buf));
    return buf;
}

TEST(InetCombine, ReferenceResolutionFollowsRfc3986)
{
    // RFC 3986 section 5.4, normal and abnormal examples.
    const std::string base = "http://a/b/c/d;p?q";
    const struct {
        const char* ref;
        const char* want;
    } cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
        // Ours: unsafe bytes escaped, the scheme in lower case.
        {"a b<c>.png", "http://a/b/c/a%20b%3Cc%3E.png"},
        {"x%41.png", "http://a/b/c/x%41.png"},
        {"HTTP://Host/P", "http://Host/P"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Combine(base, c.ref), c.want) << "reference \"" << c.ref << '"';

    EXPECT_EQ(Combine("", "ftp://h/x"), "ftp://h/x");
    EXPECT_EQ(Combine("http://h", "x"), "http://h/x");
    EXPECT_EQ(Combine("", "x.png"), "(fails)");          // nothing to resolve against
    EXPECT_EQ(Combine("/local/dir/", "x.png"), "(fails)");  // a base needs a scheme
}

TEST(InetCombine, ABufferTooSmallReportsTheSizeNeededAndWritesNothing)
{
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    uint32_t len = 10;
    EXPECT_EQ(Inet().combine("http://h/", "abc", buf, &len, 0), 0);
    EXPECT_EQ(len, sizeof "http://h/abc");
    EXPECT_EQ(buf[0], '#');
    len = sizeof "http://h/abc";
    EXPECT_NE(Inet().combine("http://h/", "abc", buf, &len, 0), 0);
    EXPECT_EQ(len, std::strlen("http://h/abc"));
    EXPECT_STREQ(buf, "http://h/abc");
    EXPECT_EQ(Inet().combine("http://h/", nullptr, buf, &len, 0), 0);
    EXPECT_EQ(Inet().combine("http://h/", "a", nullptr, &len, 0), 0);
    EXPECT_EQ(Inet().combine("http://h/", "a", buf, nullptr, 0), 0);
}

class InetSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        cache_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", xdg_.path());
        iotest::WriteFile(root_ / "a.bin", data_);
        iotest::WriteFile(root_ / "big.bin", big_);
        ASSERT_TRUE(http_.Start("http", root_.path(), logs_ / "http.log"));
    }

    void* Session(bool offline)
    {
        return Inet().open("ZubFile", 0, nullptr, nullptr, offline ? ZUBINET_FLAG_OFFLINE : 0);
    }

    // Reads in pieces of `piece` bytes; every read but the last must fill it.
    Bytes ReadAll(void* file, uint32_t piece)
    {
        Bytes out;
        Bytes buf(piece);
        for (;;) {
            uint32_t got = 12345;
            if (!Inet().read(file, buf.data(), piece, &got)) {
                ADD_FAILURE() << "read failed after " << out.size();
                break;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            if (got < piece)
                break;
        }
        return out;
    }

    std::vector<std::string> CacheNames() const { return iotest::Entries(xdg_ / "zubinet"); }

    TempDir root_, xdg_, logs_;
    NetServer http_;
    std::unique_ptr<ScopedEnv> cache_;
    const Bytes data_ = iotest::Pattern(100000, 5);
    const Bytes big_ = iotest::Pattern(3 << 20, 6);
};

TEST_F(InetSessions, OfflineOpensOnlyWhatTheCacheHolds)
{
    void* offline = Session(true);
    void* online = Session(false);
    ASSERT_NE(offline, nullptr);
    ASSERT_NE(online, nullptr);
    const std::string url = http_.Url("/a.bin");
    EXPECT_EQ(Inet().openUrl(offline, url.c_str(), nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(http_.Count("GET /a.bin"), 0);  // offline never asks the server

    void* file = Inet().openUrl(online, url.c_str(), nullptr, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    // Reads fill the whole count unless the resource ends.
    EXPECT_EQ(ReadAll(file, 70000), data_);
    EXPECT_EQ(Inet().seek(file, 0, nullptr, 0, 0), ZUBINET_INVALID_POSITION);  // not while downloading
    EXPECT_NE(Inet().close(file), 0);

    file = Inet().openUrl(offline, url.c_str(), nullptr, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Inet().seek(file, -100, nullptr, 2, 0), 99900u);
    EXPECT_EQ(ReadAll(file, 1000), iotest::Bytes(data_.end() - 100, data_.end()));
    EXPECT_EQ(Inet().seek(file, 5, nullptr, 0, 0), 5u);
    EXPECT_EQ(Inet().seek(file, 5, nullptr, 1, 0), 10u);
    EXPECT_EQ(Inet().seek(file, -11, nullptr, 1, 0), ZUBINET_INVALID_POSITION);
    EXPECT_EQ(Inet().seek(file, 0, nullptr, 3, 0), ZUBINET_INVALID_POSITION);
    int32_t high = 0;
    EXPECT_EQ(Inet().seek(file, 20, &high, 0, 0), 20u);
    high = 1;  // 2^32 + 20: beyond any resource
    EXPECT_EQ(Inet().seek(file, 20, &high, 0, 0), ZUBINET_INVALID_POSITION);
    EXPECT_NE(Inet().close(file), 0);
    EXPECT_EQ(http_.Count("GET /a.bin"), 1);

    EXPECT_NE(Inet().close(online), 0);
    EXPECT_NE(Inet().close(offline), 0);
}

TEST_F(InetSessions, AnInterruptedDownloadLeavesNoEntry)
{
    void* online = Session(false);
    void* offline = Session(true);
    ASSERT_NE(online, nullptr);
    const std::string url = http_.Url("/big.bin");
    void* file = Inet().openUrl(online, url.c_str(), nullptr, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    char buf[100];
    uint32_t got = 0;
    ASSERT_NE(Inet().read(file, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, sizeof buf);
    EXPECT_NE(Inet().close(file), 0);  // closed before the end
    EXPECT_EQ(Inet().openUrl(offline, url.c_str(), nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(CacheNames(), std::vector<std::string>());  // no entry, no leftover

    // A dropped connection fails the read and also leaves nothing.
    const std::string dropped = http_.Url("/_drop/big.bin");
    file = Inet().openUrl(online, dropped.c_str(), nullptr, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    Bytes piece(1 << 16);
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) {
        failed = !Inet().read(file, piece.data(), static_cast<uint32_t>(piece.size()), &got);
        if (!failed && got == 0)
            break;
    }
    EXPECT_TRUE(failed);
    EXPECT_NE(Inet().close(file), 0);
    EXPECT_EQ(CacheNames(), std::vector<std::string>());
    Inet().close(online);
    Inet().close(offline);
}

TEST_F(InetSessions, ASlowReaderGetsEveryByteOfALargeResource)
{
    // More than the layer lets wait for the reader: the transfer pauses and
    // resumes without losing or repeating bytes.
    void* online = Session(false);
    ASSERT_NE(online, nullptr);
    const std::string url = http_.Url("/big.bin");
    void* file = Inet().openUrl(online, url.c_str(), nullptr, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(file, 4093), big_);
    Inet().close(file);
    void* offline = Session(true);
    file = Inet().openUrl(offline, url.c_str(), nullptr, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(file, 1 << 20), big_);
    Inet().close(file);
    Inet().close(offline);
    Inet().close(online);
}

TEST_F(InetSessions, OnlyHttpHttpsAndFtpUrlsAreOpened)
{
    void* online = Session(false);
    ASSERT_NE(online, nullptr);
    const std::string port = std::to_string(http_.port());
    const std::string refused[] = {
        "file:///etc/passwd",
        "gopher://127.0.0.1:" + port + "/a.bin",
        "dict://127.0.0.1:" + port + "/a.bin",
        "http://127.0.0.1:" + port + "/a .bin",      // a space
        "http://127.0.0.1:" + port + "/a\r\nX: y",   // header injection
        "http://127.0.0.1:" + port + "/\xC3\xA9",    // raw non-ASCII
        "127.0.0.1:" + port + "/a.bin",             // no scheme
        "",
    };
    for (const std::string& url : refused)
        EXPECT_EQ(Inet().openUrl(online, url.c_str(), nullptr, 0, 0, 0), nullptr) << url;
    EXPECT_EQ(Inet().openUrl(online, nullptr, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(http_.Count("GET /a.bin"), 0);
    Inet().close(online);
}

TEST_F(InetSessions, HandlesAreCheckedNotTrusted)
{
    void* online = Session(false);
    ASSERT_NE(online, nullptr);
    const std::string url = http_.Url("/a.bin");
    void* file = Inet().openUrl(online, url.c_str(), nullptr, 0, 0, 0);
    ASSERT_NE(file, nullptr);
    int local = 0;
    char buf[8];
    uint32_t got = 0;
    EXPECT_EQ(Inet().read(&local, buf, sizeof buf, &got), 0);
    EXPECT_EQ(Inet().read(online, buf, sizeof buf, &got), 0);   // a session is no file
    EXPECT_EQ(Inet().openUrl(file, url.c_str(), nullptr, 0, 0, 0), nullptr);  // a file is no session
    EXPECT_EQ(Inet().openUrl(&local, url.c_str(), nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(Inet().seek(&local, 0, nullptr, 0, 0), ZUBINET_INVALID_POSITION);
    EXPECT_EQ(Inet().read(file, buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(Inet().close(&local), 0);
    EXPECT_EQ(Inet().close(nullptr), 0);
    EXPECT_NE(Inet().close(file), 0);
    EXPECT_EQ(Inet().close(file), 0);  // closed already
    EXPECT_EQ(Inet().read(file, buf, sizeof buf, &got), 0);
    EXPECT_NE(Inet().close(online), 0);
    EXPECT_EQ(Inet().close(online), 0);
}

// ---- The cache folder ---------------------------------------------------------------

TEST(InetCacheFolder, MadePrivateUnderXdgCacheHomeOrHome)
{
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path());
    struct {
        const char* what;
        std::string xdg;
        std::string folder;
    } cases[] = {
        {"absolute XDG_CACHE_HOME, made with its parents", home / "x/y", home / "x/y/zubinet"},
        {"relative XDG_CACHE_HOME is ignored", "relative/dir", home / ".cache/zubinet"},
        {"empty XDG_CACHE_HOME is ignored", "", home / ".cache/zubinet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
        void* s = Inet().open("ZubFile", 0, nullptr, nullptr, ZUBINET_FLAG_OFFLINE);
        ASSERT_NE(s, nullptr);
        Inet().close(s);
        struct stat st;
        ASSERT_EQ(lstat(c.folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

// A folder others could write may hold planted entries: it is not used at
// all and left exactly as found (never chmod'ed back, never written to);
// downloads still work, keeping nothing.
TEST(InetCacheFolder, AFolderOthersCouldWriteIsNotUsedNorRepaired)
{
    TempDir root, logs;
    iotest::WriteFile(root / "a.bin", "the a file");
    NetServer http;
    ASSERT_TRUE(http.Start("http", root.path(), logs / "http.log"));
    const std::string url = http.Url("/a.bin");
    auto fetch = [&url](uint32_t flags) {
        void* s = Inet().open("ZubFile", 0, nullptr, nullptr, flags);
        EXPECT_NE(s, nullptr);
        void* file = Inet().openUrl(s, url.c_str(), nullptr, 0, 0, 0);
        std::string text = "(no open)";
        if (file) {
            char buf[64];
            uint32_t got = 0;
            text = Inet().read(file, buf, sizeof buf, &got) ? std::string(buf, got) : "(failed)";
            Inet().close(file);
        }
        Inet().close(s);
        return text;
    };
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool link;  // the folder is moved away and a link left in its place
    } cases[] = {
        {"world-writable", 0777, 0, false},
        {"group-writable", 0770, 0, false},
        {"other-writable only", 0703, 0, false},
        {"another user's", 0700, 65534, false},
        {"a symbolic link", 0700, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir xdg;
        ScopedEnv env("XDG_CACHE_HOME", xdg.path());
        const std::string folder = xdg / "zubinet";
        ASSERT_EQ(fetch(0), "the a file");  // stored while the folder was private
        ASSERT_EQ(fetch(ZUBINET_FLAG_OFFLINE), "the a file");
        std::string real = folder;
        if (c.link) {
            real = xdg / "elsewhere";
            ASSERT_EQ(rename(folder.c_str(), real.c_str()), 0);
            ASSERT_EQ(symlink(real.c_str(), folder.c_str()), 0);
        }
        ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
        ASSERT_EQ(chown(real.c_str(), c.owner, 0), 0);
        std::vector<std::string> before = iotest::Entries(real);
        ASSERT_EQ(before.size(), 2u);

        EXPECT_EQ(fetch(ZUBINET_FLAG_OFFLINE), "(no open)");  // its entry is not trusted
        EXPECT_EQ(fetch(0), "the a file");                   // downloads still work

        struct stat st;
        ASSERT_EQ(lstat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(iotest::Entries(real), before);
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
    }
    EXPECT_EQ(http.Count("GET /a.bin"), 10);
}

}  // namespace
