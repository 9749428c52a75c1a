// Operands left out are the standard streams, as netpbm tools take them:
// `zubpng decode f.png > f.ppm`, `zubpng encode < f.ppm > f.png`,
// `zubpng info < f.png`.  Each run without operands must match the same
// run with "-" spelled out.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

TEST(ToolDefaultStreams, MissingOperandsAreStandardInputAndOutput)
{
    std::string png = Example("photo.png");
    std::string pngBytes = ReadBytes(png);
    std::string ppm = MakePnm('p', 3, 2, 255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> spelledOut;
    } cases[] = {
        {"decode without OUTPUT", {"decode", png}, "", {"decode", png, "-"}},
        {"decode without operands", {"decode", "--to", "pgm"}, pngBytes, {"decode", "--to", "pgm", "-", "-"}},
        {"encode without operands", {"encode"}, ppm, {"encode", "-", "-"}},
        {"encode without OUTPUT", {"encode", "--palette", "-"}, ppm, {"encode", "--palette", "-", "-"}},
        {"convert without operands", {"convert"}, pngBytes, {"convert", "-", "-"}},
        {"info without SOURCE", {"info"}, pngBytes, {"info", "-"}},
        {"tags without SOURCE", {"tags"}, pngBytes, {"tags", "-"}},
        {"check without SOURCE", {"check"}, pngBytes, {"check", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTool(c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        RunResult want = RunTool(c.spelledOut, c.input);
        ASSERT_EQ(want.status, 0) << want.err;
        ASSERT_FALSE(want.out.empty());
        EXPECT_EQ(r.out, want.out);
    }
}

// A run with a terminal: standard output always, standard input too
// unless `input` names a file.  A run that waits for the terminal is ended
// after a while (status -1).
struct TerminalRun {
    int status = -1;
    std::string shown;  // what reached the terminal
    std::string err;
};

TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& input)
{
    TerminalRun run;
    FILE* err = std::tmpfile();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (!input.empty()) {
            int fd = open(input.c_str(), O_RDONLY);
            dup2(fd, 0);
        }
        dup2(fileno(err), 2);
        std::vector<std::string> argv{ToolPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(master);
            std::fclose(err);
            return run;  // still waiting
        }
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the child has closed the terminal
        run.shown.append(buf, size_t(n));
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::rewind(err);
    while (size_t n = std::fread(buf, 1, sizeof buf, err))
        run.err.append(buf, n);
    std::fclose(err);
    return run;
}

// With nothing but a terminal to read, a command that would read standard
// input says how it is used instead of waiting in silence.
TEST(ToolTerminals, NoOperandOnATerminalShowsTheUsage)
{
    for (const char* command : {"info", "tags", "check", "decode", "encode", "convert"}) {
        SCOPED_TRACE(command);
        TerminalRun r = RunOnTerminal({command}, "");
        ASSERT_EQ(r.status, 2) << "it waited for the terminal";
        EXPECT_EQ(r.err.rfind(std::string("usage: zubpng ") + command, 0), 0u) << r.err;
    }
    // An operand, "-" included, is a request to read: no usage then.
    std::string png = Example("photo.png");
    TerminalRun r = RunOnTerminal({"info", png}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.shown.find("photo.png"), std::string::npos) << r.shown;
}

// Binary output is not sent to a terminal by default; "-" written out asks
// for it, as compressors do.
TEST(ToolTerminals, BinaryOutputToATerminalNeedsDash)
{
    TempDir dir;
    std::string png = Example("gray.png");
    WriteBytes(dir.path("in.pgm"), MakePnm('g', 2, 1, 255, {1, 2}));
    struct {
        const char* name;
        std::vector<std::string> args;  // without OUTPUT
        std::string input;              // standard input, when no SOURCE is given
        const char* magic;              // how the written output starts
    } cases[] = {
        {"decode", {"decode", png}, "", "P5"},
        {"decode --raw", {"decode", "--raw", png}, "", nullptr},
        {"decode from standard input", {"decode"}, png, "P5"},
        {"encode", {"encode", dir.path("in.pgm")}, "", "PNG"},
        {"encode from standard input", {"encode"}, dir.path("in.pgm"), "PNG"},
        {"convert", {"convert", png}, "", "PNG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRun refused = RunOnTerminal(c.args, c.input.empty() ? "/dev/null" : c.input);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("standard output is a terminal"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.shown, "");
        std::vector<std::string> dash = c.args;
        if (!c.input.empty())
            dash.push_back("-");
        dash.push_back("-");
        TerminalRun written = RunOnTerminal(dash, c.input.empty() ? "/dev/null" : c.input);
        EXPECT_EQ(written.status, 0) << written.err;
        if (c.magic) {
            EXPECT_NE(written.shown.find(c.magic), std::string::npos);
        } else {
            EXPECT_FALSE(written.shown.empty());
        }
    }
}

}  // namespace
