// zubpng --version: names the command's version, the driver it really
// loaded (the file behind the soname, so a stale copy elsewhere shows) and
// the libcurl the Internet layer will use, as curl-config reports it.
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

std::vector<std::string> SplitLines(const std::string& s)
{
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string RealPathOf(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : "";
}

// "7.88.1" from "libcurl 7.88.1", or empty without curl-config.
std::string CurlConfigVersion()
{
    RunResult r = RunShell("curl-config --version");
    if (r.status != 0 || r.out.rfind("libcurl ", 0) != 0)
        return "";
    std::string v = r.out.substr(8);
    return v.substr(0, v.find('\n'));
}

TEST(ToolVersion, CommandDriverAndLibcurl)
{
    std::string driver = RealPathOf(std::string(ZUBPNG_OUT_DIR) + "/libzubpng.so");
    ASSERT_FALSE(driver.empty());
    std::string version = driver.substr(driver.rfind(".so.") + 4);  // the project version
    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        RunResult r = RunTool({flag});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines = SplitLines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], "zubpng " + version);
        EXPECT_EQ(lines[1].rfind("driver: Portable Network Graphics", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find(" " + version + " (" + driver + ")"), std::string::npos) << lines[1];
        std::string curl = CurlConfigVersion();
        if (!curl.empty()) {
            EXPECT_EQ(lines[2], "libcurl: " + curl);
        }
    }
    // Wins over a command, as --help does.
    EXPECT_EQ(RunTool({"info", "--version", "no-such.png"}).out, RunTool({"-V"}).out);
}

TEST(ToolVersion, DriverThatDoesNotLoad)
{
    RunResult r = RunTool({"--driver", "/nonexistent/libzubpng.so", "--version"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], "driver: not loaded");
    EXPECT_EQ(r.err.rfind("zubpng: cannot load the driver: ", 0), 0u) << r.err;
}

}  // namespace
