// zubpng --version: the command's version, the driver's and libcurl's.
// libcurl is what the Internet layer fetches URLs with; the command does
// not link it, so it is asked through dlopen, and its absence is said.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "command.h"

#ifndef ZUBPNG_VERSION
#define ZUBPNG_VERSION "unknown"
#endif

namespace zubtool {

namespace {

constexpr const char kCurlLibrary[] = "libcurl.so.4";

// "1.0.0" from ".../libzubpng.so.1.0.0", or empty.
std::string VersionOfFile(const std::string& path)
{
    size_t so = path.rfind(".so.");
    if (so == std::string::npos || path.find('/', so) != std::string::npos)
        return "";
    return path.substr(so + 4);
}

// "7.88.1" from curl_version()'s "libcurl/7.88.1 OpenSSL/...", or empty.
std::string CurlVersion()
{
    void* curl = dlopen(kCurlLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (!curl)
        return "";
    std::string version;
    auto fn = reinterpret_cast<const char* (*)()>(dlsym(curl, "curl_version"));
    if (const char* text = fn ? fn() : nullptr) {
        std::string s(text);
        size_t slash = s.find('/');
        size_t end = s.find(' ');
        version = slash == std::string::npos ? s : s.substr(slash + 1, end == std::string::npos ? end : end - slash - 1);
    }
    // Left loaded: libcurl keeps what its first call set up until exit.
    // Loading it can leave the loader's record of a failed lookup behind
    // (a dependency probing for optional modules); reading the error twice
    // releases that record.
    dlerror();
    dlerror();
    return version;
}

}  // namespace

int PrintVersion(const Options& o)
{
    std::printf("zubpng %s\n", ZUBPNG_VERSION);
    Host host;
    Failure f;
    int status = kExitOk;
    if (host.load(o.driver, &f)) {
        char name[260] = {0};
        host.fn().GetName(name);
        std::string version = VersionOfFile(host.driverPath());
        std::printf("driver: %s %s (%s)\n", name, version.empty() ? "(version unknown)" : version.c_str(),
                    host.driverPath().c_str());
    } else {
        std::printf("driver: not loaded\n");
        std::fprintf(stderr, "zubpng: %s\n", f.text.c_str());
        status = kExitFailed;
    }
    std::string curl = CurlVersion();
    std::printf("libcurl: %s\n", curl.empty() ? "not found (URLs cannot be read)" : curl.c_str());
    return status;
}

}  // namespace zubtool
