// PNG documents read through the entry points from http, https and ftp URLs
// (servers on 127.0.0.1 that the tests start and stop), and from a relative
// name plus the base URL of tag 2324: the host must see the same open and
// page results, tags and rows as from the local file, and each resource is
// downloaded once however often it is opened.  For ftp this exercises the
// emulated seeks the document open makes (to the end and back).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "driver/url_support.h"
#include "io/io_test_util.h"
#include "io/netserver.h"

namespace {

using iotest::NetServer;
using iotest::ScopedEnv;
using iotest::TempDir;
using urltest::Decode;

const char* const kImages[] = {"basn2c08", "basn3p04", "basn0g01", "basn6a08"};

std::string SuitePath(const std::string& image)
{
    return std::string(ZUBPNG_TEST_DATA) + "/pngsuite/" + image + ".png";
}

class UrlDocuments : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        cache_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", xdg_.path());
        ASSERT_EQ(mkdir((root_ / "suite").c_str(), 0755), 0);
        for (const char* image : kImages)
            iotest::WriteFile(root_ / ("suite/" + std::string(image) + ".png"),
                              iotest::ReadFile(SuitePath(image)));
        iotest::WriteFile(root_ / "suite/notpng.png", "this is not a PNG file at all");
    }

    bool Serve(const std::string& kind)
    {
        if (kind == "https") {
            if (!cert_.Make(logs_))
                return false;
            ca_ = std::make_unique<ScopedEnv>("ZUBINET_CA_FILE", cert_.cert);
        }
        return server_.Start(kind, root_.path(), logs_ / (kind + ".log"),
                             kind == "https" ? &cert_ : nullptr);
    }

    TempDir root_, xdg_, logs_;
    iotest::TestCertificate cert_;
    NetServer server_;
    std::unique_ptr<ScopedEnv> cache_, ca_;
};

TEST_P(UrlDocuments, SameTagsAndRowsAsTheLocalFileDownloadedOnce)
{
    const std::string kind = GetParam();
    ASSERT_TRUE(Serve(kind));
    for (const char* image : kImages) {
        SCOPED_TRACE(image);
        const urltest::Decoded local = Decode(SuitePath(image));
        ASSERT_EQ(local.open, 0);
        ASSERT_EQ(local.page, 0);
        ASSERT_FALSE(local.rows.empty());
        const std::string path = "/suite/" + std::string(image) + ".png";
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(Decode(server_.Url(path)), local) << "round " << round;
        EXPECT_EQ(server_.Count((kind == "ftp" ? "RETR " : "GET ") + path), 1);
    }
}

TEST_P(UrlDocuments, RefusedAndMissingResourcesGiveTheHostCodes)
{
    ASSERT_TRUE(Serve(GetParam()));
    EXPECT_EQ(Decode(server_.Url("/suite/notpng.png")).open, ZUB_ERR_NOT_PNG);
    EXPECT_EQ(Decode(server_.Url("/suite/missing.png")).open, ZUB_ERR_OPEN);
}

INSTANTIATE_TEST_SUITE_P(Schemes, UrlDocuments, ::testing::Values("http", "https", "ftp"));

TEST_F(UrlDocuments, RelativeNamesCombineWithTheBaseUrlTag)
{
    ASSERT_TRUE(Serve("http"));
    const std::string host = "http://127.0.0.1:" + std::to_string(server_.port());
    const urltest::Decoded local = Decode(SuitePath("basn3p04"));
    ASSERT_EQ(local.open, 0);
    const struct {
        const char* name;
        std::string base;
    } cases[] = {
        {"basn3p04.png", host + "/suite/"},
        {"../suite/basn3p04.png", host + "/other/page.html"},
        {"/suite/basn3p04.png", host + "/elsewhere/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " + " + c.base);
        EXPECT_EQ(Decode(c.name, c.base), local);
    }
    EXPECT_EQ(server_.Count("GET /suite/basn3p04.png"), 1);
}

// Tag 2336 set before the open chooses how the Internet layer's cache
// serves it; absent or 0, the process default (here: fresh entries open
// with no request).
TEST_F(UrlDocuments, TheUrlCacheTagChoosesHowTheCacheServesTheOpen)
{
    ASSERT_TRUE(Serve("http"));
    iotest::WriteFile(root_ / "suite/basn3p04.png.hdr", "Cache-Control: max-age=3600\nETag: \"p1\"\n");
    const std::string url = server_.Url("/suite/basn3p04.png");
    const urltest::Decoded local = Decode(SuitePath("basn3p04"));
    ASSERT_EQ(local.open, 0);
    const struct {
        const char* what;
        int32_t tag;  // -1: absent
        int gets, revalidations, entries;  // in all, after the open
    } cases[] = {
        {"absent: downloaded and kept", -1, 1, 0, 2},
        {"absent again: fresh, no request", -1, 1, 0, 2},
        {"0: the default", ZUB_URL_CACHE_DEFAULT, 1, 0, 2},
        {"1: asked of the server even so", ZUB_URL_CACHE_REFRESH, 2, 1, 2},
        {"2: downloaded whole, the entry neither used nor changed", ZUB_URL_CACHE_NONE, 3, 1, 2},
        {"7: no value of the tag, so the default", 7, 3, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Decode(url, "", 997, c.tag), local);
        EXPECT_EQ(server_.Count("GET /suite/basn3p04.png"), c.gets);
        EXPECT_EQ(server_.Count("REVALIDATE /suite/basn3p04.png"), c.revalidations);
        EXPECT_EQ(iotest::Entries(xdg_ / "zubinet").size(), static_cast<size_t>(c.entries));
    }
    // Without a cache entry, 2 keeps none.
    const std::string other = server_.Url("/suite/basn2c08.png");
    EXPECT_EQ(Decode(other, "", 997, ZUB_URL_CACHE_NONE), Decode(SuitePath("basn2c08")));
    EXPECT_EQ(iotest::Entries(xdg_ / "zubinet").size(), 2u);
}

// Runs the body with the working folder changed, and changes it back.
template <typename Body>
void InFolder(const std::string& dir, Body body)
{
    char was[4096];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(was), 0);
}

TEST_F(UrlDocuments, ALongBaseUrlMattersOnlyWhereItIsCombined)
{
    // Base URLs past what a combined name can hold (1,023 characters): names
    // that need no combining open as they would without a base; a relative
    // name whose combination does not fit fails, and a local file of that
    // name is not served in the URL's place.
    ASSERT_TRUE(Serve("http"));
    const std::string host = "http://127.0.0.1:" + std::to_string(server_.port());
    const std::string deep = "/" + std::string(1500, 'd') + "/";
    const urltest::Decoded local = Decode(SuitePath("basn3p04"));
    ASSERT_EQ(local.open, 0);
    TempDir here;
    iotest::WriteFile(here / "basn3p04.png", iotest::ReadFile(SuitePath("basn3p04")));
    urltest::Decoded failed;
    failed.open = ZUB_ERR_OPEN;
    const struct {
        const char* what;
        std::string name, base;
        const urltest::Decoded& want;
    } cases[] = {
        {"absolute local name, long text base", SuitePath("basn3p04"), std::string(5000, 'b'), local},
        {"relative local name, long text base", "basn3p04.png", std::string(2000, 'b'), local},
        {"absolute URL, long URL base", host + "/suite/basn3p04.png", host + deep, local},
        {"relative name, long URL base", "basn3p04.png", host + deep, failed},
    };
    InFolder(here.path(), [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(Decode(c.name, c.base), c.want);
        }
    });
    EXPECT_EQ(server_.Count("GET /suite/basn3p04.png"), 1);
}

}  // namespace
