// The localisation library: a text without a translation is its own
// localised form, a catalogue maps English texts to translations, and every
// copy stays within the size it is given (always terminated).  Guards against
// a translation longer than the caller's buffer overrunning it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "zublocn.h"

namespace {

constexpr char kName[] = "Portable Network Graphics (*.PNG)";

struct CatalogueGuard {
    ~CatalogueGuard() { LocSetCatalogueText(nullptr); }
};

TEST(Localisation, WithoutTranslationTheTextIsItsOwnForm)
{
    CatalogueGuard g;
    ASSERT_EQ(LocSetCatalogueText(nullptr), 0);
    EXPECT_EQ(LocLength(kName), static_cast<int32_t>(std::strlen(kName)));
    int32_t size = 0;
    EXPECT_EQ(LocLookup(kName, &size), nullptr);
    EXPECT_EQ(size, static_cast<int32_t>(sizeof kName));
    char buffer[64];
    EXPECT_EQ(LocCopy(buffer, kName, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, kName);
}

// Copies of a text of 10 characters into buffers of various sizes.
TEST(Localisation, CopiesStayWithinTheSizeAndAreTerminated)
{
    CatalogueGuard g;
    ASSERT_EQ(LocSetCatalogueText("0123456789\tabcdefghijklmnop\n"), 0);
    const struct {
        int32_t size;
        const char* copy;  // null: buffer untouched
    } cases[] = {{0, nullptr}, {-3, nullptr}, {1, ""}, {5, "abcd"}, {17, "abcdefghijklmnop"},
                 {40, "abcdefghijklmnop"}};
    for (auto c : cases) {
        SCOPED_TRACE(c.size);
        char copy[48], load[48];
        std::memset(copy, '#', sizeof copy);
        std::memset(load, '#', sizeof load);
        LocCopy(copy, "0123456789", c.size);
        int32_t size = 0;
        const void* ref = LocLookup("0123456789", &size);
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(size, 17);
        LocLoad(load, ref, c.size);
        if (!c.copy) {
            EXPECT_EQ(copy[0], '#');
            EXPECT_EQ(load[0], '#');
            continue;
        }
        EXPECT_STREQ(copy, c.copy);
        EXPECT_STREQ(load, c.copy);
        EXPECT_EQ(copy[c.size], '#');  // not a byte beyond the size
        EXPECT_EQ(load[c.size], '#');
    }
    EXPECT_EQ(LocLength("0123456789"), 16);
}

TEST(Localisation, CatalogueTextHasEscapesCommentsAndWholeLineErrors)
{
    CatalogueGuard g;
    ASSERT_EQ(LocSetCatalogueText("# comment\n\n"
                                  "Two\\nlines\tZwei\\nZeilen\\tmit\\\\Tab\r\n"
                                  "Can't load file driver\tTreiber nicht ladbar\n"),
              0);
    char buffer[64];
    EXPECT_STREQ(LocCopy(buffer, "Two\nlines", sizeof buffer), "Zwei\nZeilen\tmit\\Tab");
    EXPECT_STREQ(LocCopy(buffer, "Can't load file driver", sizeof buffer), "Treiber nicht ladbar");
    EXPECT_STREQ(LocCopy(buffer, "# comment", sizeof buffer), "# comment");

    int32_t size = 0;
    const void* kept = LocLookup("Can't load file driver", &size);
    ASSERT_NE(kept, nullptr);
    // A line without a tab refuses the catalogue; the one in force stays.
    EXPECT_EQ(LocSetCatalogueText("good\tgut\nno tab here\n"), -4501);
    EXPECT_STREQ(LocCopy(buffer, "Can't load file driver", sizeof buffer), "Treiber nicht ladbar");
    EXPECT_STREQ(LocCopy(buffer, "good", sizeof buffer), "good");
    // A reference outlives its catalogue.
    ASSERT_EQ(LocSetCatalogueText(nullptr), 0);
    EXPECT_STREQ(LocLoad(buffer, kept, size), "Treiber nicht ladbar");
}

TEST(Localisation, CatalogueFromAFile)
{
    CatalogueGuard g;
    char path[] = "/tmp/zublocn-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "Binary\tBinaire\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    EXPECT_EQ(LocSetCatalogue(path), 0);
    char buffer[32];
    EXPECT_STREQ(LocCopy(buffer, "Binary", sizeof buffer), "Binaire");
    unlink(path);
    EXPECT_EQ(LocSetCatalogue(path), -4514);
    EXPECT_STREQ(LocCopy(buffer, "Binary", sizeof buffer), "Binaire");
}

// The catalogue named by ZUBLOCN_CATALOGUE is read on first use, so that
// case runs in a fresh copy of this program: marked by ZUBLOCN_TEST_CHILD,
// it checks one lookup before any test could and exits with the result.
__attribute__((constructor)) void CheckEnvironmentCatalogueWhenAsked()
{
    if (!std::getenv("ZUBLOCN_TEST_CHILD"))
        return;
    char buffer[32];
    _exit(std::strcmp(LocCopy(buffer, "Binary", sizeof buffer), "Binär") == 0 ? 0 : 1);
}

TEST(Localisation, CatalogueNamedByTheEnvironment)
{
    char path[] = "/tmp/zublocn-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "Binary\tBinär\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    const std::string variable = std::string("ZUBLOCN_CATALOGUE=") + path;
    char child[] = "ZUBLOCN_TEST_CHILD=1";
    char self[] = "/proc/self/exe";
    for (const char* catalogue : {variable.c_str(), "ZUBLOCN_CATALOGUE=/nonexistent/catalogue"}) {
        SCOPED_TRACE(catalogue);
        char* envp[] = {const_cast<char*>(catalogue), child, nullptr};
        char* argv[] = {self, nullptr};
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execve(self, argv, envp);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // Translated with the catalogue; its own form without one.
        EXPECT_EQ(WEXITSTATUS(status), catalogue == variable.c_str() ? 0 : 1);
    }
    unlink(path);
}

}  // namespace
