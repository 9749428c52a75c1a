// Loopback servers for the URL tests (netserver.py under /usr/bin/python3),
// started and stopped by the tests, and the environment the Internet layer
// reads: a private cache folder per test and, for https, the test's own
// certificate as the trusted one.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/io_test_util.h"

extern char** environ;

namespace iotest {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kOpenssl[] = "/usr/bin/openssl";

// Runs a program to its end with output dropped; its exit status.
inline int RunQuietly(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate for 127.0.0.1, made with openssl now.
struct TestCertificate {
    std::string cert, key;
    bool Make(const TempDir& dir)
    {
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        return RunQuietly({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1"}) == 0;
    }
};

// One server process on 127.0.0.1; stopped (SIGTERM, then waited for) when
// the object goes.
class NetServer {
public:
    NetServer() = default;
    NetServer(const NetServer&) = delete;
    NetServer& operator=(const NetServer&) = delete;
    ~NetServer() { Stop(); }

    // kind: "http", "https" (needs cert), "ftp".
    bool Start(const std::string& kind, const std::string& root, const std::string& logFile,
               const TestCertificate* cert = nullptr)
    {
        kind_ = kind;
        log_ = logFile;
        std::vector<std::string> args = {kPython, ZUBPNG_SOURCE_DIR "/tests/io/netserver.py", kind,
                                         root, logFile};
        if (cert) {
            args.push_back(cert->cert);
            args.push_back(cert->key);
        }
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return false;
        }
        // The first line is "PORT n"; give the interpreter ten seconds.
        std::string line;
        struct pollfd p = {out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        if (line.compare(0, 5, "PORT ") != 0) {
            Stop();
            return false;
        }
        port_ = std::atoi(line.c_str() + 5);
        return port_ > 0;
    }

    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    int port() const { return port_; }
    std::string Url(const std::string& path) const
    {
        return kind_ + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Requests logged so far whose line is exactly `line` ("GET /a.bin").
    int Count(const std::string& line) const
    {
        std::string all = ReadText(log_);
        int n = 0;
        size_t at = 0;
        while ((at = all.find(line + "\n", at)) != std::string::npos) {
            if (at == 0 || all[at - 1] == '\n')
                ++n;
            at += line.size() + 1;
        }
        return n;
    }

private:
    std::string kind_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The Internet layer's cache folder under a given XDG_CACHE_HOME.
inline std::string CacheFolder(const TempDir& xdg) { return xdg / "zubinet"; }

// Names in a folder (without "." and "..").
inline std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace iotest
