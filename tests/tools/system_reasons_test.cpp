// Error lines name the system's reason where there is one: a path that is
// missing, a folder, a file the user may not read, an output that cannot
// be created or written.  Guards against "The file cannot be opened." with
// no word of why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool_support.h"
#include "zubpng/zubpng.h"

using namespace tooltest;

namespace {

// Ends an error line whose failure has a driver code. Cases without it, such as the missing netpbm
// input, expect the line to stop after the system's words.
std::string Code(int32_t code) { return " (code " + std::to_string(code) + ")"; }

// Runs the tool once per case as a child process and compares its line with literal English text,
// so the system's own wording matters here as much as the tool's.
TEST(ToolSystemReasons, ErrorLinesSayWhy)
{
    TempDir dir;
    std::filesystem::create_directory(dir.path("folder"));
    WriteBytes(dir.path("in.pgm"), MakePnm('g', 1, 1, 255, {7}));
    WriteBytes(dir.path("secret.png"), ReadBytes(Example("photo.png")));
    // With no permission bits left, an ordinary user cannot open the file. TempDir can still
    // remove it, because deleting needs write permission on the folder, not on the file.
    chmod(dir.path("secret.png").c_str(), 0);
    const bool root = geteuid() == 0;  // root reads anything
    std::string png = Example("photo.png");
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string line;  // on standard error, or standard output for check
        bool onStdout = false;
        // Root passes permission bits, so under root the file would open and the expected error
        // line would not come.
        bool needsNonRoot = false;
    } cases[] = {
        {"missing source", {"decode", dir.path("none.png"), dir.path("o")},
         "zubpng: " + dir.path("none.png") + ": cannot open: No such file or directory" + Code(ZUB_ERR_OPEN)},
        {"missing source, file:// name", {"tags", "file://" + dir.path("none.png")},
         "zubpng: file://" + dir.path("none.png") + ": cannot open: No such file or directory" + Code(ZUB_ERR_OPEN)},
        {"a folder as source", {"info", dir.path("folder")},
         "zubpng: " + dir.path("folder") + ": cannot open: Is a directory" + Code(ZUB_ERR_OPEN)},
        {"missing source to check", {"check", dir.path("none.png")},
         dir.path("none.png") + ": fatal: cannot open: No such file or directory" + Code(ZUB_ERR_OPEN), true},
        {"unreadable source", {"info", dir.path("secret.png")},
         "zubpng: " + dir.path("secret.png") + ": cannot open: Permission denied" + Code(ZUB_ERR_OPEN), false, true},
        {"missing netpbm input", {"encode", dir.path("none.pgm"), dir.path("o")},
         "zubpng: " + dir.path("none.pgm") + ": cannot open: No such file or directory"},
        {"output in a missing folder", {"decode", png, dir.path("no/o.ppm")},
         "zubpng: " + dir.path("no/o.ppm") + ": cannot create: No such file or directory" + Code(ZUB_ERR_NOT_FOUND)},
        {"output under a file", {"encode", dir.path("in.pgm"), dir.path("in.pgm/o.png")},
         "zubpng: " + dir.path("in.pgm/o.png") + ": cannot create: Not a directory" + Code(ZUB_ERR_NOT_FOUND)},
        {"a folder as output", {"convert", png, dir.path("folder")},
         "zubpng: " + dir.path("folder") + ": cannot write: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && root)
            continue;
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 1);
        // check prints a summary as well, so its line is searched for, newline included. Standard
        // error is compared whole, so one extra line there fails the case.
        if (c.onStdout) {
            EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.err, c.line + "\n");
        }
    }
    // Two cases name "o" as output while their source is missing. FileSize gives -1 when stat
    // fails, so this shows that no empty file was left behind.
    EXPECT_EQ(FileSize(dir.path("o")), -1);
}

}  // namespace
