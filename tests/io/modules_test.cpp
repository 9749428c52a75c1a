// Companion modules that are missing or not needed.  The checks run in a
// fresh child process (a clean slate of process-wide state): either a copy
// of this program in a folder without the modules, so that the driver finds
// neither libzubramn.so nor libzubinet.so beside itself, or this program in
// the output folder.  The child runs one probe before gtest starts and
// prints its results; the parent compares them.  Pins down: a missing
// module fails the names it serves exactly (open -4515, create -4508, the
// rest -4518), is not tried again once found missing, and the Internet
// layer is never loaded for an empty base URL and a local name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/io_test_util.h"
#include "io/netserver.h"
#include "io/zubfilen.h"

extern char** environ;

namespace {

using iotest::TempDir;

// ---- In the child ---------------------------------------------------------------

bool CopyFile(const std::string& from, const std::string& to)
{
    iotest::Bytes b = iotest::ReadFile(from);
    if (b.empty())
        return false;
    int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0755);
    if (fd < 0)
        return false;
    bool ok = write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    return close(fd) == 0 && ok;
}

int32_t OpenWithBase(const std::string& name, const std::string& base)
{
    int32_t h = IoOpen(name.c_str(), 0, 0, base.c_str(), 0);
    if (h > 0)
        IoClose(h);
    return h > 0 ? 1 : h;
}

// The copy without modules: every "mem://" operation fails as the driver
// being absent requires, the base URL is never combined, and putting the
// modules in place afterwards changes nothing.
std::vector<int32_t> ProbeMissing(const std::string& here, const std::string& out,
                                  const std::string& data)
{
    std::vector<int32_t> r;
    char buf[4];
    for (int round = 0; round < 2; ++round) {
        r.push_back(IoOpen("mem://x", 0, 0, nullptr, 0));
        r.push_back(IoCreate("mem://x", 0, 0, nullptr, 0));
        r.push_back(IoCreate("mem:\\\\x", 0, 0, nullptr, 0));
        r.push_back(IoDelete("mem://x", 0));
        r.push_back(IoRead(IoOpen("mem://x", 0, 0, nullptr, 0), buf, 1));
        r.push_back(OpenWithBase("x.bin", "file://" + data + "/"));
        r.push_back(OpenWithBase("http://127.0.0.1:9/x.bin", ""));
        r.push_back(OpenWithBase(data + "/x.bin", ""));  // local files are unaffected
        if (round == 0) {
            r.push_back(CopyFile(out + "/libzubramn.so", here + "/libzubramn.so.1"));
            r.push_back(CopyFile(out + "/libzubinet.so", here + "/libzubinet.so.1"));
        }
    }
    return r;
}

bool InetLoaded(const std::string& out)
{
    void* m = dlopen((out + "/libzubinet.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (m)
        dlclose(m);
    return m != nullptr;
}

// This program in the output folder: local names with no base URL never
// load the Internet layer; a base URL does.
std::vector<int32_t> ProbeNoLoad(const std::string& out, const std::string& data)
{
    std::vector<int32_t> r;
    const std::string path = data + "/x.bin";
    for (const char* base : {static_cast<const char*>(nullptr), ""}) {
        int32_t h = IoOpen(path.c_str(), 0, 0, base, 0);
        r.push_back(h > 0);
        r.push_back(InetLoaded(out));
        IoClose(h);
    }
    int32_t h = IoOpen("x.bin", 0, 0, ("file://" + data + "/").c_str(), 0);
    r.push_back(h > 0);
    r.push_back(InetLoaded(out));  // the open stream holds its reference
    IoClose(h);
    return r;
}

// Runs before gtest when this program was started as a probe.
const int kProbe = [] {
    const char* probe = std::getenv("ZUBPNG_IO_PROBE");
    if (!probe)
        return 0;
    const char* data = std::getenv("ZUBPNG_IO_PROBE_DATA");
    const std::string out = ZUBPNG_OUT_DIR;
    std::vector<int32_t> r;
    if (std::string(probe) == "missing") {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string here = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
        here = here.substr(0, here.rfind('/'));
        r = ProbeMissing(here, out, data ? data : "");
    } else {
        r = ProbeNoLoad(out, data ? data : "");
    }
    for (int32_t v : r)
        std::printf("%d ", v);
    std::printf("\n");
    std::fflush(stdout);
    _exit(0);
}();

// ---- In the parent ----------------------------------------------------------------

// Runs `exe` as the probe `probe`; the numbers it printed.
std::vector<int32_t> RunProbe(const std::string& exe, const char* probe, const std::string& data)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(std::string("ZUBPNG_IO_PROBE=") + probe);
    env.push_back("ZUBPNG_IO_PROBE_DATA=" + data);
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    // The child's working folder holds no x.bin, so an uncombined name fails.
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        ADD_FAILURE() << "spawn " << exe;
        return {};
    }
    std::string text;
    char buf[256];
    struct pollfd p = {pipefd[0], POLLIN, 0};
    while (poll(&p, 1, 60000) == 1) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
    std::vector<int32_t> r;
    const char* s = text.c_str();
    char* end = nullptr;
    for (long v = std::strtol(s, &end, 10); end != s; v = std::strtol(s, &end, 10)) {
        r.push_back(static_cast<int32_t>(v));
        s = end;
    }
    return r;
}

class CompanionModules : public ::testing::Test {
protected:
    void SetUp() override
    {
        iotest::WriteFile(data_ / "x.bin", "x");
        cache_ = std::make_unique<iotest::ScopedEnv>("XDG_CACHE_HOME", xdg_.path());
    }
    TempDir data_, xdg_;
    std::unique_ptr<iotest::ScopedEnv> cache_;
};

TEST_F(CompanionModules, MissingModulesFailTheirNamesAndAreNotTriedAgain)
{
    TempDir bare;
    const std::string exe = bare / "test_io_copy";
    ASSERT_TRUE(CopyFile("/proc/self/exe", exe));
    std::vector<int32_t> got = RunProbe(exe, "missing", data_.path());
    const std::vector<int32_t> round = {
        ZUB_ERR_OPEN,          // open a memory image
        ZUB_ERR_CREATE,        // create one
        ZUB_ERR_CREATE,        // the rewritten spelling too
        ZUB_ERR_NO_OPERATION,  // delete one
        ZUB_ERR_BAD_HANDLE,    // nothing was opened
        ZUB_ERR_OPEN,          // the base URL is not combined without the layer
        ZUB_ERR_OPEN,          // URLs fail as local names
        1,                     // local files open
    };
    std::vector<int32_t> want = round;
    want.push_back(1);  // both modules copied beside the program...
    want.push_back(1);
    want.insert(want.end(), round.begin(), round.end());  // ...and still not used
    EXPECT_EQ(got, want);
}

TEST_F(CompanionModules, TheSameNamesWorkWhenTheModulesAreThere)
{
    // The control for the probe above, in this process: the modules are
    // found beside the program.
    EXPECT_EQ(OpenWithBase("x.bin", "file://" + data_.path() + "/"), 1);
    int32_t h = IoCreate("mem:\\\\probe", 0, 0, nullptr, 0);
    EXPECT_GT(h, 0);
    EXPECT_EQ(IoClose(h), 0);
    EXPECT_EQ(IoDelete("mem://probe", 0), 0);
}

TEST_F(CompanionModules, LocalNamesWithoutABaseUrlNeverLoadTheInternetLayer)
{
    std::vector<int32_t> got = RunProbe(ZUBPNG_OUT_DIR "/test_io", "noload", data_.path());
    const std::vector<int32_t> want = {1, 0,   // null base: opened, layer not loaded
                                       1, 0,   // empty base: the same
                                       1, 1};  // a base URL loads it
    EXPECT_EQ(got, want);
}

}  // namespace
