// Helpers of the I/O tests: scratch folders, whole-file reads and writes,
// and running checks in a child that has dropped to user nobody (the tests
// run as root, where permissions stop nothing).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace iotest {

using Bytes = std::vector<uint8_t>;

// A folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/zubio.XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        path_ = made;
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

private:
    static int Remove(const char* p, const struct stat*, int, struct FTW*)
    {
        chmod(p, 0700);
        return ::remove(p) == 0 ? 0 : 0;
    }
    std::string path_;
};

inline void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    WriteFile(path, Bytes(text.begin(), text.end()));
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path)
{
    Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Bytes 0..n-1 of a fixed pseudo-random sequence.
inline Bytes Pattern(size_t n, uint32_t seed = 1)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// Runs `body` in a forked child as user and group nobody and returns the
// numbers it produced.  The child reports through a pipe; nothing of gtest
// runs in it.
inline std::vector<int32_t> RunAsNobody(const std::function<std::vector<int32_t>()>& body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        std::vector<int32_t> out = body();
        ssize_t want = static_cast<ssize_t>(out.size() * sizeof(int32_t));
        _exit(write(fds[1], out.data(), static_cast<size_t>(want)) == want ? 0 : 4);
    }
    close(fds[1]);
    std::vector<int32_t> got;
    int32_t v;
    while (read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v))
        got.push_back(v);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return got;
}

// A module from the output folder, loaded as the driver loads it (the same
// file, so the same instance).
inline void* LoadModule(const char* file)
{
    std::string path = std::string(ZUBPNG_OUT_DIR) + "/" + file;
    void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m)
        ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
    return m;
}

template <typename Fn>
Fn Symbol(void* module, const char* name)
{
    Fn f = module ? reinterpret_cast<Fn>(dlsym(module, name)) : nullptr;
    if (!f)
        ADD_FAILURE() << "no symbol " << name;
    return f;
}

}  // namespace iotest
