// Loading the Internet layer's own API and reading its failure record.
#include "inet.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <vector>

#include "zubinet_mask.h"

namespace zubtool {

namespace {

constexpr const char kInetModule[] = "libzubinet.so.1";

// A text result of the layer, grown once when the first buffer is short.
template <typename Fn>
std::string LayerText(Fn fn)
{
    // `length` goes in as the buffer's size and comes back as the text's length. A failure with a
    // length above 1024 means the buffer was short; any other failure gives an empty string.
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
    // The length is clamped to the buffer, so a larger reported value cannot read past its end.
    return std::string(buf.data(), std::min<size_t>(length, buf.size()));
}

bool HasScheme(const std::string& name, const char* scheme)
{
    size_t n = std::strlen(scheme);
    return name.size() > n && strncasecmp(name.c_str(), scheme, n) == 0;
}

bool IsSchemeChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where the next "scheme:/" or "scheme:\" begins at or after `from`.
size_t NextUrlStart(const std::string& text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i) {
        if (!std::isalpha(static_cast<unsigned char>(text[i])) || (i > 0 && IsSchemeChar(text[i - 1])))
            continue;
        size_t j = i;
        while (j < text.size() && IsSchemeChar(text[j]))
            ++j;
        if (j + 1 < text.size() && text[j] == ':' && (text[j + 1] == '/' || text[j + 1] == '\\'))
            return i;
        i = j - 1;
    }
    return std::string::npos;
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
    // As the driver takes them: http:, https: or ftp: in any case, whatever
    // follows the colon.
    if (IsUrlName(name))
        return true;
    // A relative name goes to the base only when it has no scheme of its own.
    return IsUrlName(base) && name.find("://") == std::string::npos && name.rfind("mem:", 0) != 0 &&
           name.rfind("file:", 0) != 0 && name != "-";
}

void AddInetReason(const Host& host, const std::string& name, const std::string& base, const char* what,
                   Failure* f)
{
    // Without this check, a record left by an earlier URL could be attached to the failure of a
    // local file.
    if (!ReadThroughInet(name, base))
        return;
    // Failing to load the layer is not reported, since this only adds detail: `f` then keeps the
    // error it had.
    const InetApi* api = LoadInet(host, nullptr);
    if (!api)
        return;
    std::string reason = LayerText(api->lastFailure);
    if (reason.empty())
        return;
    std::string action = what;
    // Only a base can make the URL differ from the name the user gave, so only then is it added to
    // the action.
    if (!base.empty()) {
        std::string url = LayerText(api->resolvedUrl);
        if (!url.empty())
            action += " " + url;
    }
    f->action = action;
    f->reason = reason;
}

bool IsUrlName(const std::string& name)
{
    return HasScheme(name, "http:") || HasScheme(name, "https:") || HasScheme(name, "ftp:");
}

std::string MaskPasswords(const std::string& text)
{
    // Each URL is masked over the rest of its line (a password may hold a
    // space); what follows its own word is scanned again for more URLs.
    std::string out, rest = text;
    size_t from = 0;
    for (;;) {
        size_t p = NextUrlStart(rest, from);
        if (p == std::string::npos)
            break;
        size_t lineEnd = rest.find('\n', p);
        if (lineEnd == std::string::npos)
            lineEnd = rest.size();
        const std::string masked = zubinet::MaskUrlPassword(rest.substr(p, lineEnd - p));
        const size_t hidden = masked.find(":***@");
        size_t wordEnd = masked.find_first_of(" \t", hidden == std::string::npos ? 0 : hidden + 5);
        if (wordEnd == std::string::npos)
            wordEnd = masked.size();
        out += rest.substr(0, p) + masked.substr(0, wordEnd);
        rest = masked.substr(wordEnd) + rest.substr(lineEnd);
        from = 0;
    }
    return out + rest;
}

}  // namespace zubtool
