// Loading the Internet layer's own API and reading its failure record.
#include "inet.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include <vector>

namespace zubtool {

namespace {

constexpr const char kInetModule[] = "libzubinet.so.1";

// A text result of the layer, grown once when the first buffer is short.
template <typename Fn>
std::string LayerText(Fn fn)
{
    std::vector<char> buf(1024);
    uint32_t length = uint32_t(buf.size());
    if (!fn(buf.data(), &length)) {
        if (length <= buf.size())
            return "";
        buf.resize(length + 1);
        length = uint32_t(buf.size());
        if (!fn(buf.data(), &length))
            return "";
    }
    return std::string(buf.data(), std::min<size_t>(length, buf.size()));
}

bool HasScheme(const std::string& name, const char* scheme)
{
    size_t n = std::strlen(scheme);
    return name.size() > n && strncasecmp(name.c_str(), scheme, n) == 0;
}

}  // namespace

const InetApi* LoadInet(const Host& host, std::string* why)
{
    static std::string failed;
    static const InetApi* api = [&host]() -> const InetApi* {
        std::string dir = host.driverPath();
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
        // As the driver finds it: beside the driver, in the library folder
        // above, else by name.
        void* m = dlopen((dir + "/" + kInetModule).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m)
            m = dlopen((dir + "/../" + kInetModule).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m)
            m = dlopen(kInetModule, RTLD_NOW | RTLD_LOCAL);
        if (!m) {
            const char* e = dlerror();
            failed = e ? e : "not found";
            return nullptr;
        }
        static InetApi fns;
        fns.cacheFolder = reinterpret_cast<decltype(fns.cacheFolder)>(dlsym(m, "ZubInetCacheFolder"));
        fns.listCache = reinterpret_cast<decltype(fns.listCache)>(dlsym(m, "ZubInetListCache"));
        fns.clearCache = reinterpret_cast<decltype(fns.clearCache)>(dlsym(m, "ZubInetClearCache"));
        fns.lastFailure = reinterpret_cast<decltype(fns.lastFailure)>(dlsym(m, "ZubInetLastFailure"));
        fns.resolvedUrl = reinterpret_cast<decltype(fns.resolvedUrl)>(dlsym(m, "ZubInetResolvedUrl"));
        if (!fns.cacheFolder || !fns.listCache || !fns.clearCache || !fns.lastFailure || !fns.resolvedUrl) {
            failed = std::string(kInetModule) + " lacks its cache API (an older Internet layer?)";
            return nullptr;
        }
        return &fns;
    }();
    if (!api && why)
        *why = failed;
    return api;
}

bool ReadThroughInet(const std::string& name, const std::string& base)
{
    auto isUrl = [](const std::string& s) {
        return HasScheme(s, "http://") || HasScheme(s, "https://") || HasScheme(s, "ftp://");
    };
    if (isUrl(name))
        return true;
    // A relative name goes to the base only when it has no scheme of its own.
    return isUrl(base) && name.find("://") == std::string::npos && name.rfind("mem:", 0) != 0 &&
           name.rfind("file:", 0) != 0 && name != "-";
}

void AddInetReason(const Host& host, const std::string& name, const std::string& base, const char* what,
                   Failure* f)
{
    if (!ReadThroughInet(name, base))
        return;
    const InetApi* api = LoadInet(host, nullptr);
    if (!api)
        return;
    std::string reason = LayerText(api->lastFailure);
    if (reason.empty())
        return;
    std::string action = what;
    if (!base.empty()) {
        std::string url = LayerText(api->resolvedUrl);
        if (!url.empty())
            action += " " + url;
    }
    f->action = action;
    f->reason = reason;
}

std::string MaskPasswords(const std::string& text)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t scheme = text.find("://", at);
        if (scheme == std::string::npos)
            break;
        size_t start = scheme + 3;
        size_t end = text.find_first_of("/?# \t\n", start);
        if (end == std::string::npos)
            end = text.size();
        size_t atSign = text.rfind('@', end - 1);
        size_t colon = text.find(':', start);
        out += text.substr(at, start - at);
        if (atSign != std::string::npos && atSign >= start && colon < atSign) {
            out += text.substr(start, colon + 1 - start) + "***";
            at = atSign;
        } else {
            at = start;
        }
    }
    return out + text.substr(at);
}

}  // namespace zubtool
