// The command's side of the Internet layer, against real servers on
// 127.0.0.1: `cache path|list|clear`, --refresh and --no-cache on URL
// sources, passwords shown as *** in everything printed, and error lines
// that carry the server's reason (and the URL tried when a base made it).
// Guards against a --refresh or --no-cache that never reaches the layer,
// a clear that removes the wrong entries or touches a folder the layer
// refuses, and a password leaked into a log line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/netserver.h"
#include "tool_support.h"

using tooltest::Example;
using tooltest::ReadBytes;
using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::WriteBytes;

namespace {

// A server over a root holding photo.png (max-age 3600), stale.png
// (max-age 0, with an ETag, so a revalidation is a conditional request)
// and etag.png (fresh, with an ETag).
struct Site {
    iotest::TempDir dir;
    iotest::NetServer server;
    std::string photo;
    bool Start(const std::string& kind = "http", const iotest::TestCertificate* cert = nullptr)
    {
        mkdir((dir / "root").c_str(), 0755);
        photo = ReadBytes(Example("photo.png"));
        for (const char* name : {"photo.png", "stale.png", "etag.png"})
            WriteBytes(dir / ("root/" + std::string(name)), photo);
        WriteBytes(dir / "root/stale.png.hdr", "Cache-Control: max-age=0\nETag: \"s1\"\n");
        WriteBytes(dir / "root/etag.png.hdr", "Cache-Control: max-age=3600\nETag: \"e1\"\n");
        return server.Start(kind, dir / "root", dir / "log", cert);
    }
    std::string Url(const std::string& path) const { return server.Url(path); }
};

// A private cache for each test, and none of the layer's switches inherited.
class ToolUrlCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("ZUBINET_REFRESH");
        unsetenv("ZUBINET_NO_CACHE");
        ASSERT_TRUE(site_.Start());
    }
    std::string Folder() const { return iotest::CacheFolder(xdg_); }

    iotest::TempDir xdg_;
    iotest::ScopedEnv env_{"XDG_CACHE_HOME", xdg_.path()};
    Site site_;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST_F(ToolUrlCache, PathListAndClear)
{
    RunResult path = RunTool({"cache", "path"});
    EXPECT_EQ(path.status, 0) << path.err;
    EXPECT_EQ(path.out, Folder() + "\n");
    RunResult empty = RunTool({"cache", "list"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");

    std::string photo = site_.Url("/photo.png"), stale = site_.Url("/stale.png"), etag = site_.Url("/etag.png");
    for (const std::string& url : {photo, stale, etag})
        ASSERT_EQ(RunTool({"info", url}).status, 0) << url;
    RunResult list = RunTool({"cache", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::vector<std::string> lines = Lines(list.out);
    ASSERT_EQ(lines.size(), 3u) << list.out;
    std::string size = std::to_string(site_.photo.size());
    for (const auto& [url, state] : {std::pair{photo, "fresh"}, {stale, "stale"}, {etag, "fresh"}}) {
        SCOPED_TRACE(url);
        bool found = false;
        for (const std::string& line : lines) {
            if (line.rfind(url + "\t", 0) != 0)
                continue;
            found = true;
            // URL, size, age (seconds, just stored), state.
            std::string rest = line.substr(url.size() + 1);
            EXPECT_EQ(rest.substr(0, size.size() + 1), size + "\t") << line;
            EXPECT_NE(rest.find("s\t"), std::string::npos) << line;
            EXPECT_EQ(rest.substr(rest.rfind('\t') + 1), state) << line;
        }
        EXPECT_TRUE(found) << list.out;
    }

    // The entries of the URLs given, and only those.
    RunResult one = RunTool({"cache", "clear", photo, site_.Url("/never.png")});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, photo + ": removed\n" + site_.Url("/never.png") + ": not in the cache\n");
    list = RunTool({"cache", "list"});
    EXPECT_EQ(list.out.find(photo + "\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(stale + "\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(etag + "\t"), std::string::npos) << list.out;

    RunResult all = RunTool({"cache", "clear"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "2 entries removed\n");
    EXPECT_EQ(RunTool({"cache", "list"}).out, "");

    // What cache does not take.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cache"}, {"cache", "wipe"}, {"cache", "list", photo}, {"cache", "--refresh", "list"}}) {
        RunResult r = RunTool(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.out, "");
    }
}

// An ftp copy is fresh for ZUBINET_FTP_MAX_AGE seconds, as the list says.
TEST_F(ToolUrlCache, FtpCopiesAgeByTheirSetting)
{
    iotest::NetServer ftp;
    ASSERT_TRUE(ftp.Start("ftp", site_.dir / "root", site_.dir / "ftp.log"));
    std::string url = ftp.Url("/photo.png");
    RunResult r = RunTool({"info", "-1", "-H", url});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, url + "\t120\t80\t24 bit Color\t8\t72x72\t-\tok\n");
    std::string listed = RunTool({"cache", "list"}).out;
    EXPECT_NE(listed.find(url + "\t" + std::to_string(site_.photo.size()) + "\t"), std::string::npos) << listed;
    EXPECT_EQ(listed.substr(listed.size() - 6), "fresh\n") << listed;
    {
        iotest::ScopedEnv maxAge("ZUBINET_FTP_MAX_AGE", "0");
        listed = RunTool({"cache", "list"}).out;
        EXPECT_EQ(listed.substr(listed.size() - 6), "stale\n") << listed;
    }
    int retrieved = ftp.Count("RETR /photo.png");
    // --refresh fetches a fresh ftp copy again.
    EXPECT_EQ(RunTool({"info", "--refresh", url}).status, 0);
    EXPECT_GT(ftp.Count("RETR /photo.png"), retrieved);
}

// A folder the layer will not use is reported and left as it is.
TEST_F(ToolUrlCache, AFolderOthersCanWriteIsLeftAlone)
{
    ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0);
    ASSERT_EQ(chmod(Folder().c_str(), 0777), 0);
    WriteBytes(Folder() + "/keep", "mine");
    for (const char* what : {"list", "clear"}) {
        SCOPED_TRACE(what);
        RunResult r = RunTool({"cache", what});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zubpng: cache: " + Folder() +
                             " is not used: it is a link, another user's, or writable by others (or cannot be made); "
                             "nothing is cached\n");
    }
    EXPECT_EQ(ReadBytes(Folder() + "/keep"), "mine");
    // Reading still works; it only keeps nothing.
    EXPECT_EQ(RunTool({"info", site_.Url("/photo.png")}).status, 0);
    EXPECT_EQ(iotest::Entries(Folder()), std::vector<std::string>{"keep"});
}

TEST_F(ToolUrlCache, RefreshAndNoCacheReachTheLayer)
{
    std::string etag = site_.Url("/etag.png");
    ASSERT_EQ(RunTool({"check", etag}).status, 0);
    int downloads = site_.server.Count("GET /etag.png");
    EXPECT_GE(downloads, 1);
    // Fresh: used without asking.
    ASSERT_EQ(RunTool({"check", etag}).status, 0);
    EXPECT_EQ(site_.server.Count("GET /etag.png"), downloads);
    EXPECT_EQ(site_.server.Count("REVALIDATE /etag.png"), 0);
    // --refresh: checked with the server even so, and kept.
    for (const char* command : {"info", "tags", "check"}) {
        SCOPED_TRACE(command);
        int before = site_.server.Count("REVALIDATE /etag.png");
        RunResult r = RunTool({command, "--refresh", etag});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(site_.server.Count("REVALIDATE /etag.png"), before);
    }
    tooltest::TempDir out;
    int before = site_.server.Count("REVALIDATE /etag.png");
    EXPECT_EQ(RunTool({"decode", "--refresh", etag, out.path("p.ppm")}).status, 0);
    EXPECT_EQ(RunTool({"convert", "--refresh", etag, out.path("c.png")}).status, 0);
    EXPECT_GE(site_.server.Count("REVALIDATE /etag.png"), before + 2);

    // --no-cache: downloaded, nothing kept, nothing used.
    std::string photo = site_.Url("/photo.png");
    RunResult cleared = RunTool({"cache", "clear"});
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    int photoGets = site_.server.Count("GET /photo.png");
    RunResult r = RunTool({"info", "--no-cache", photo});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(site_.server.Count("GET /photo.png"), photoGets);
    EXPECT_EQ(RunTool({"cache", "list"}).out, "");
    EXPECT_EQ(RunTool({"convert", "--no-cache", photo, out.path("n.png")}).status, 0);
    // The same bytes as the copy made through the cache (the two files are alike).
    EXPECT_NE(ReadBytes(out.path("n.png")), "");
    EXPECT_EQ(ReadBytes(out.path("n.png")), ReadBytes(out.path("c.png")));
    EXPECT_EQ(RunTool({"cache", "list"}).out, "");
    // Without the option the next run keeps its copy again: the switch was
    // the command's own process's.
    EXPECT_EQ(RunTool({"info", photo}).status, 0);
    EXPECT_NE(RunTool({"cache", "list"}).out.find(photo + "\t"), std::string::npos);
}

TEST_F(ToolUrlCache, PasswordsAreShownAsStars)
{
    std::string url = "http://reader:s3cret@127.0.0.1:" + std::to_string(site_.server.port()) + "/photo.png";
    std::string masked = "http://reader:***@127.0.0.1:" + std::to_string(site_.server.port()) + "/photo.png";
    std::string missing = "http://reader:s3cret@127.0.0.1:" + std::to_string(site_.server.port()) + "/none.png";
    tooltest::TempDir out;
    std::vector<std::vector<std::string>> runs = {
        {"info", url, missing},     {"info", "-1", url},      {"info", "--json", url, missing},
        {"tags", url, url},         {"tags", "--json", url},  {"check", url, missing},
        {"check", "--json", url},   {"decode", missing, out.path("o.ppm")},
        {"convert", missing, out.path("o.png")},              {"cache", "list"},
        {"cache", "clear", url},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        RunResult r = RunTool(args);
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_NE((r.out + r.err).find("reader:***@127.0.0.1"), std::string::npos) << r.out << r.err;
    }
    // The password still reached the server.
    EXPECT_GE(site_.server.Count("AUTH /photo.png Basic cmVhZGVyOnMzY3JldA=="), 1);
    EXPECT_EQ(RunTool({"info", "-1", "-H", url}).out, masked + "\t120\t80\t24 bit Color\t8\t72x72\t-\tok\n");
}

// Every spelling the driver reads as a URL with a password: the password
// never shows, in text, JSON or error lines, and a failure reads as the
// server's word (a 404 is no missing local file).
TEST_F(ToolUrlCache, EverySpellingOfAPasswordIsMasked)
{
    const std::string hostPort = "127.0.0.1:" + std::to_string(site_.server.port());
    const struct {
        const char* what;
        std::string prefix;    // up to the password
        std::string password;  // what must never show
        bool fetched;          // the driver reads it as a URL it can fetch
    } spellings[] = {
        {"://", "http://reader:", "s3cret", true},
        {"upper-case scheme", "HTTP://reader:", "s3cret", true},
        {"backslashes", "http:\\\\reader:", "s3cret", true},
        {"slash and backslash", "http:/\\reader:", "s3cret", true},
        {"backslash and slash", "http:\\/reader:", "s3cret", true},
        {"one backslash (no authority: not fetched)", "http:\\reader:", "s3cret", false},
        {"a slash in the password", "http://reader:", "s3/cret", false},
        {"a question mark", "http://reader:", "s3?cret", false},
        {"a hash", "http://reader:", "s3#cret", false},
        {"a space", "http://reader:", "s3 cret", false},
        {"a backslash", "http://reader:", "s3\\cret", false},
    };
    tooltest::TempDir out;
    for (const auto& sp : spellings) {
        SCOPED_TRACE(sp.what);
        const std::string url = sp.prefix + sp.password + "@" + hostPort + "/photo.png";
        const std::string missing = sp.prefix + sp.password + "@" + hostPort + "/none.png";
        const std::string masked = sp.prefix + "***@" + hostPort;
        std::string jsonMasked;  // as a JSON string shows it
        for (char c : masked)
            jsonMasked += c == '\\' ? std::string("\\\\") : std::string(1, c);
        const std::vector<std::vector<std::string>> runs = {
            {"info", url, missing}, {"info", "--json", url, missing}, {"info", "-1", url},
            {"check", url, missing}, {"check", "--json", url, missing},
            {"tags", url, missing}, {"decode", missing, out.path("o.ppm")},
        };
        for (const auto& args : runs) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            RunResult r = RunTool(args);
            EXPECT_EQ((r.out + r.err).find(sp.password), std::string::npos) << r.out << r.err;
            const bool json = args[1] == "--json";
            EXPECT_NE((r.out + r.err).find(json ? jsonMasked : masked), std::string::npos) << r.out << r.err;
            EXPECT_EQ((r.out + r.err).find("No such file"), std::string::npos) << r.out << r.err;
        }
        if (sp.fetched) {
            RunResult r = RunTool({"info", "-1", "-H", url, missing});
            EXPECT_EQ(r.out, masked + "/photo.png\t120\t80\t24 bit Color\t8\t72x72\t-\tok\n" + masked +
                                 "/none.png\t-\t-\t-\t-\t-\t-\tcannot open: 404 Not Found (code -4515)\n");
            EXPECT_EQ(r.err, "zubpng: " + masked + "/none.png: cannot open: 404 Not Found (code -4515)\n");
        }
    }
}

// A server's words reach a terminal with their control bytes shown as
// \xNN; --json escapes them its own way.
TEST_F(ToolUrlCache, ServerTextsCarryNoControlBytes)
{
    WriteBytes(site_.dir / "root/esc.png", site_.photo);
    WriteBytes(site_.dir / "root/esc.png.hdr", "Status: 404\nReason: Gone \x1b]0;owned\x07 \x1b[2J\x7f\n");
    const std::string url = site_.Url("/esc.png");
    const std::string shown = "404 Gone \\x1b]0;owned\\x07 \\x1b[2J\\x7f";
    for (const char* command : {"info", "check", "tags", "decode"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, url};
        if (std::string(command) == "decode")
            args.push_back(site_.dir / "o.ppm");
        RunResult r = RunTool(args);
        EXPECT_EQ(r.status, 1);
        for (char c : r.out + r.err)
            EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(shown), std::string::npos) << r.out << r.err;
    }
    RunResult j = RunTool({"info", "--json", url});
    EXPECT_NE(j.out.find("404 Gone \\u001b]0;owned\\u0007 \\u001b[2J"), std::string::npos) << j.out;
}

// One command reads a URL once: one request, and one set of bytes for the
// pixels, the byte check and the stream's size, whether the reply may be
// kept or not (no-store, an ETag with max-age 0, ftp kept for no time).
TEST_F(ToolUrlCache, OneCommandMakesOneRequest)
{
    WriteBytes(site_.dir / "root/nostore.png", site_.photo);
    WriteBytes(site_.dir / "root/nostore.png.hdr", "Cache-Control: no-store\n");
    WriteBytes(site_.dir / "root/nocache.png", site_.photo);
    WriteBytes(site_.dir / "root/nocache.png.hdr", "Cache-Control: no-cache\n");
    WriteBytes(site_.dir / "root/notpng.png", "no PNG at all, and not kept");
    WriteBytes(site_.dir / "root/notpng.png.hdr", "Cache-Control: no-store\n");
    iotest::NetServer ftp;
    ASSERT_TRUE(ftp.Start("ftp", site_.dir / "root", site_.dir / "ftp.log"));
    iotest::ScopedEnv ftpAge("ZUBINET_FTP_MAX_AGE", "0");
    // The stale entry is stored first; from then on each command revalidates it.
    ASSERT_EQ(RunTool({"info", site_.Url("/stale.png")}).status, 0);
    tooltest::TempDir out;
    const struct {
        std::string url;
        std::function<int()> requests;
        int status;
    } sources[] = {
        {site_.Url("/nostore.png"), [&] { return site_.server.Count("GET /nostore.png"); }, 0},
        {site_.Url("/nocache.png"), [&] { return site_.server.Count("GET /nocache.png"); }, 0},
        {site_.Url("/stale.png"), [&] { return site_.server.Count("REVALIDATE /stale.png"); }, 0},
        {ftp.Url("/photo.png"), [&] { return ftp.Count("RETR /photo.png"); }, 0},
        {site_.Url("/notpng.png"), [&] { return site_.server.Count("GET /notpng.png"); }, 1},
    };
    for (const auto& src : sources) {
        for (const char* command : {"info", "check", "tags", "decode", "convert"}) {
            SCOPED_TRACE(src.url + " " + command);
            std::vector<std::string> args = {command, src.url};
            if (std::string(command) == "decode")
                args.push_back(out.path("o.ppm"));
            if (std::string(command) == "convert")
                args.push_back(out.path("o.png"));
            const int before = src.requests();
            RunResult r = RunTool(args);
            EXPECT_EQ(r.status, src.status) << r.err;
            EXPECT_EQ(src.requests(), before + 1);
        }
    }
    EXPECT_EQ(site_.server.Count("GET /stale.png"), 1 + 5);
}

// What went wrong, in the words of the bound that was hit.
TEST_F(ToolUrlCache, UrlFailuresNameTheirLimit)
{
    const std::string longUrl = site_.Url("/" + std::string(261 - site_.Url("/").size() - 4, 'a') + ".png");
    ASSERT_EQ(longUrl.size(), 261u);
    const struct {
        std::string url;
        std::string reason;
    } cases[] = {
        {site_.Url("/_bigheader"), "the server's response header is too large"},
        {site_.Url("/_manyheaders"), "the server's response header is too large"},
        {longUrl, "the name has 261 characters, more than the 260-character limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 40));
        RunResult r = RunTool({"info", c.url});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zubpng: " + c.url + ": cannot open: " + c.reason + " (code -4515)\n");
    }
    // 260 characters are within the limit: the name reaches the server.
    const std::string at = longUrl.substr(0, 256) + ".png";
    RunResult r = RunTool({"info", at});
    EXPECT_EQ(r.err, "zubpng: " + at + ": cannot open: 404 Not Found (code -4515)\n");
}

TEST_F(ToolUrlCache, ErrorLinesCarryTheServersReason)
{
    iotest::NetServer gone;
    ASSERT_TRUE(gone.Start("http", site_.dir / "root", site_.dir / "gone.log"));
    std::string refused = gone.Url("/photo.png");
    gone.Stop();

    iotest::TestCertificate cert;
    ASSERT_TRUE(cert.Make(site_.dir));
    Site tls;
    ASSERT_TRUE(tls.Start("https", &cert));

    std::string base = site_.Url("/scans/");
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string line;
        const char* maxBytes;
        const char* timeout;
    } cases[] = {
        {"404", {"info", site_.Url("/none.png")}, site_.Url("/none.png") + ": cannot open: 404 Not Found", nullptr,
         nullptr},
        {"404 through a base", {"info", "--base", base, "page1.png"},
         "page1.png: cannot open " + base + "page1.png: 404 Not Found", nullptr, nullptr},
        {"refused", {"info", refused}, refused + ": cannot open: connection refused", nullptr, nullptr},
        {"untrusted", {"decode", tls.Url("/photo.png"), site_.dir / "o.ppm"},
         tls.Url("/photo.png") + ": cannot open: certificate not trusted", nullptr, nullptr},
        {"too large", {"convert", site_.Url("/photo.png"), site_.dir / "o.png"},
         site_.Url("/photo.png") + ": cannot open: larger than ZUBINET_MAX_BYTES", "100", nullptr},
        {"timed out", {"tags", site_.Url("/_trickle")}, site_.Url("/_trickle") + ": cannot open: timed out", nullptr,
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<iotest::ScopedEnv> maxBytes, timeout;
        if (c.maxBytes)
            maxBytes = std::make_unique<iotest::ScopedEnv>("ZUBINET_MAX_BYTES", c.maxBytes);
        if (c.timeout)
            timeout = std::make_unique<iotest::ScopedEnv>("ZUBINET_TIMEOUT", c.timeout);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 1);
        // "zubpng: NAME: cannot open ...: REASON (code N)"
        EXPECT_EQ(r.err.rfind("zubpng: " + c.line + " (code ", 0), 0u) << r.err;
    }
    EXPECT_EQ(tooltest::FileSize(site_.dir / "o.png"), -1);
    EXPECT_EQ(tooltest::FileSize(site_.dir / "o.ppm"), -1);
    // check gives the same reason in its report, from a worker thread.
    RunResult r = RunTool({"check", "-j", "2", refused, site_.Url("/none.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(refused + ": fatal: cannot open: connection refused (code "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(site_.Url("/none.png") + ": fatal: cannot open: 404 Not Found (code "), std::string::npos) << r.out;
}

}  // namespace

// check reads a URL once, and still judges the bytes of that one download:
// a CRC only the byte scan sees is found in a URL as in a local file.
TEST_F(ToolUrlCache, CheckScansTheBytesOfItsOneDownload)
{
    std::string bad = site_.photo;
    bad.back() = static_cast<char>(bad.back() ^ 0x5a);  // IEND's CRC
    WriteBytes(site_.dir / "root/badcrc.png", bad);
    WriteBytes(site_.dir / "root/badcrc.png.hdr", "Cache-Control: no-store\n");
    tooltest::TempDir out;
    WriteBytes(out.path("badcrc.png"), bad);
    for (const std::string& src : {out.path("badcrc.png"), site_.Url("/badcrc.png")}) {
        SCOPED_TRACE(src);
        const int before = site_.server.Count("GET /badcrc.png");
        RunResult r = RunTool({"check", src});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("damaged"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("CRC"), std::string::npos) << r.out;
        EXPECT_LE(site_.server.Count("GET /badcrc.png"), before + 1);
    }
    EXPECT_EQ(site_.server.Count("GET /badcrc.png"), 1);
}
