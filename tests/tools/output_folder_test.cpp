// decode and convert over many sources into one folder (-o DIR): each
// output is what the single-file command writes, named after its source,
// inside DIR only, never one source's output over another's, and a summary
// and exit status a script can use.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

std::set<std::string> Names(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST(ToolOutputFolder, EachSourceGetsItsOwnFile)
{
    TempDir d;
    std::filesystem::create_directory(d.path("out"));
    const std::vector<std::string> sources = {Example("bilevel.png"), Example("gray.png"), Example("palette.png"),
                                              Example("photo.png")};
    struct {
        const char* command;
        std::vector<std::string> options;
        std::set<std::string> names;
    } cases[] = {
        {"decode", {}, {"bilevel.pbm", "gray.pgm", "palette.ppm", "photo.ppm"}},
        {"decode", {"--to", "pgm"}, {"bilevel.pgm", "gray.pgm", "palette.pgm", "photo.pgm"}},
        {"decode", {"--raw"}, {"bilevel.raw", "gray.raw", "palette.raw", "photo.raw"}},
        {"convert", {}, {"bilevel.png", "gray.png", "palette.png", "photo.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.options.empty() ? "" : " " + c.options[0]));
        std::filesystem::remove_all(d.path("out"));
        std::filesystem::create_directory(d.path("out"));
        std::vector<std::string> args = {c.command};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("-o");
        args.push_back(d.path("out"));
        args.insert(args.end(), sources.begin(), sources.end());
        RunResult r = RunTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "4 sources, 4 written, 0 failed\n");
        ASSERT_EQ(Names(d.path("out")), c.names);
        for (const std::string& source : sources) {
            std::vector<std::string> one = {c.command};
            one.insert(one.end(), c.options.begin(), c.options.end());
            one.push_back(source);
            one.push_back("-");
            std::string stem = std::filesystem::path(source).stem().string();
            std::string written;
            for (const std::string& name : c.names)
                if (name.rfind(stem + ".", 0) == 0)
                    written = ReadBytes(d.path("out/" + name));
            EXPECT_EQ(written, RunTool(one).out) << source;
        }
    }
}

// A source that fails, one whose name is another's, one without a name to
// give and one that would land on itself each fail alone; the rest are
// written, nothing outside DIR changes, and the exit status says a source
// failed.
TEST(ToolOutputFolder, FailuresAndClashesAreTheirOwn)
{
    TempDir d;
    for (const char* dir : {"a", "b", "out"})
        std::filesystem::create_directory(d.path(dir));
    WriteBytes(d.path("a/x.png"), ReadBytes(Example("gray.png")));
    PngFixture grey;  // grey like a/x.png, so both decode to x.pgm
    grey.width = 2;
    grey.scanlines = std::string("\0\x10\x20", 3);
    WriteBytes(d.path("b/x.png"), MakePng(grey));
    WriteBytes(d.path("out/self.png"), ReadBytes(Example("palette.png")));
    const std::string self = ReadBytes(d.path("out/self.png"));
    for (const char* command : {"decode", "convert"}) {
        SCOPED_TRACE(command);
        RunResult r = RunTool({command, "-o", d.path("out"), d.path("a/x.png"), d.path("missing.png"),
                               d.path("b/x.png"), d.path("a/.."), d.path("out/self.png")});
        EXPECT_EQ(r.status, 1);
        const bool decode = std::string(command) == "decode";
        // decode writes self.ppm beside self.png; convert would write over it.
        EXPECT_EQ(r.out, decode ? "5 sources, 2 written, 3 failed\n" : "5 sources, 1 written, 4 failed\n");
        std::string ext = decode ? ".pgm" : ".png";
        EXPECT_EQ(ReadBytes(d.path("out/x" + ext)), RunTool({command, d.path("a/x.png"), "-"}).out)
            << "the second x.png took the first one's place";
        EXPECT_NE(r.err.find(d.path("b/x.png") + ": its output " + d.path("out/x" + ext) + " is the output of " +
                             d.path("a/x.png") + " already"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(d.path("missing.png") + ": cannot open"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(d.path("a/..") + ": "), std::string::npos) << r.err;
        EXPECT_EQ(ReadBytes(d.path("out/self.png")), self);
        std::set<std::string> expected = {"x" + ext, "self.png"};
        if (decode)
            expected.insert("self.ppm");
        else
            EXPECT_NE(r.err.find("is the source itself"), std::string::npos) << r.err;
        EXPECT_EQ(Names(d.path("out")), expected);
        EXPECT_EQ(Names(d.path("")), (std::set<std::string>{"a", "b", "out"}));
        std::filesystem::remove(d.path("out/x" + ext));
        std::filesystem::remove(d.path("out/self.ppm"));
    }
}

// Names taken from URLs stay inside DIR: only the last part of the path,
// never the query, and a URL that ends in '/' has no name to give.
TEST(ToolOutputFolder, UrlNamesStayInside)
{
    TempDir site, d;
    std::filesystem::create_directory(site.path("deep"));
    WriteBytes(site.path("deep/pic.png"), ReadBytes(Example("gray.png")));
    HttpServer server(site.path(""));
    if (server.port() == 0)
        GTEST_SKIP() << "no local web server";
    std::filesystem::create_directory(d.path("out"));
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    RunResult r = RunTool({"decode", "--no-cache", "-o", d.path("out"), base + "/deep/pic.png?name=../../evil.pgm",
                           base + "/deep/"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "2 sources, 1 written, 1 failed\n");
    EXPECT_EQ(Names(d.path("out")), std::set<std::string>{"pic.pgm"});
    EXPECT_EQ(Names(d.path("")), std::set<std::string>{"out"});
}

TEST(ToolOutputFolder, CommandLine)
{
    TempDir d;
    WriteBytes(d.path("file"), "");
    std::string png = Example("gray.png");
    struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // found in standard error
    } cases[] = {
        {"three operands without -o", {"decode", png, png, d.path("x")}, 2, "", "too many operands"},
        {"-o that is a file", {"convert", "-o", d.path("file"), png}, 1, "", "Not a directory"},
        {"-o that is missing", {"decode", "-o", d.path("none"), png}, 1, "", "No such file or directory"},
        {"-q drops the summary", {"decode", "-q", "-o", d.path(""), png}, 0, "", ""},
        {"not for encode", {"encode", "-o", d.path(""), png}, 2, "", "does not apply to encode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadBytes(d.path("gray.pgm")), RunTool({"decode", png, "-"}).out);
}

}  // namespace
