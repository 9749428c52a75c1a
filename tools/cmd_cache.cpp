// zubpng cache: the Internet layer's cache of downloaded documents.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "inet.h"
#include "report.h"

namespace zubtool {

namespace {

// "35s", "12m", "5h", "3d": enough to tell old from new at a glance.
std::string AgeText(int64_t seconds)
{
    // This test has to come first: a negative age would also pass the next one and print as
    // something like "-5s".
    if (seconds < 0)
        return "-";
    // Each unit is kept until the next would read 2, so a rounded-down count loses less: 119 gives
    // "119s", 120 gives "2m", 7199 gives "119m" and 7200 gives "2h".
    if (seconds < 120)
        return std::to_string(seconds) + "s";
    if (seconds < 2 * 3600)
        return std::to_string(seconds / 60) + "m";
    if (seconds < 2 * 86400)
        return std::to_string(seconds / 3600) + "h";
    return std::to_string(seconds / 86400) + "d";
}

// The length goes in as the buffer's capacity and comes back as the path's length. A first failure
// is taken to mean the buffer was too small, so the call is repeated once with the reported length
// plus one; a second failure gives an empty string, which RunCache reports for "path".
std::string Folder(const InetApi& api)
{
    std::vector<char> buf(4096);
    uint32_t length = uint32_t(buf.size());
    if (!api.cacheFolder(buf.data(), &length)) {
        buf.resize(length + 1);
        length = uint32_t(buf.size());
        if (!api.cacheFolder(buf.data(), &length))
            return "";
    }
    return std::string(buf.data(), length);
}

// Shared by list and clear for a negative result from the layer. It returns the exit status, so
// callers can return its result directly.
int Unusable(const InetApi& api)
{
    Report("cache", ToolFailure(Folder(api) +
                                " is not used: it is a link, another user's, or writable by others (or cannot be "
                                "made); nothing is cached"));
    return kExitFailed;
}

int RunCache(Host& host, const Options& o)
{
    std::string why;
    const InetApi* api = LoadInet(host, &why);
    if (!api) {
        Report("cache", ToolFailure("cannot load the Internet layer: " + why));
        return kExitFailed;
    }
    // The command table admits zero operands, so this index relies on CheckCacheOptions having
    // refused an empty list.
    const std::string& what = o.operands[0];
    if (what == "path") {
        std::string folder = Folder(*api);
        if (folder.empty()) {
            Report("cache", ToolFailure("the Internet layer gives no cache folder"));
            return kExitFailed;
        }
        std::printf("%s\n", folder.c_str());
        return kExitOk;
    }
    if (what == "list") {
        std::string out;
        // The callback captures nothing and finds its string through the user pointer. Lines are
        // gathered first and written only after the listing succeeds, so a failure prints no
        // partial list.
        auto each = [](void* user, const char* url, int64_t size, int64_t age, int32_t fresh) -> int32_t {
            std::string* text = static_cast<std::string*>(user);
            *text += MaskPasswords(url) + "\t" + std::to_string(size) + "\t" + AgeText(age) + "\t" +
                     (fresh ? "fresh" : "stale") + "\n";
            return 1;
        };
        if (api->listCache(each, &out) < 0)
            return Unusable(*api);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return kExitOk;
    }
    // clear
    std::vector<std::string> urls(o.operands.begin() + 1, o.operands.end());
    // A null list with count 0 asks for the whole cache to be cleared. Zero removed is a success;
    // only a negative count is an error.
    if (urls.empty()) {
        int32_t removed = api->clearCache(nullptr, 0);
        if (removed < 0)
            return Unusable(*api);
        std::printf("%d %s removed\n", removed, removed == 1 ? "entry" : "entries");
        return kExitOk;
    }
    // One call per URL, so that each gets its own answer. A failure stops the loop, with the lines
    // for earlier URLs already printed.
    for (const std::string& url : urls) {
        const char* one[1] = {url.c_str()};
        int32_t removed = api->clearCache(one, 1);
        if (removed < 0)
            return Unusable(*api);
        std::printf("%s: %s\n", MaskPasswords(url).c_str(), removed > 0 ? "removed" : "not in the cache");
    }
    return kExitOk;
}

std::string CheckCacheOptions(const Options& o)
{
    if (o.operands.empty())
        return "cache needs path, list or clear";
    const std::string& what = o.operands[0];
    if (what != "path" && what != "list" && what != "clear")
        return "cache takes path, list or clear, not '" + what + "'";
    // Only clear reads operands after the first, so extra ones are refused here instead of being
    // silently ignored.
    if (what != "clear" && o.operands.size() > 1)
        return "cache " + what + " takes no URLs";
    return "";
}

}  // namespace

extern const Command kCacheCommand = {
    "cache",
    "cache path|list|clear",
    "the cache of downloaded documents",
    0,
    SIZE_MAX,
    "zubpng cache path | list | clear [URL...]",
    "The cache the Internet layer keeps of http, https and ftp documents.\n"
    "path: its folder.  list: one line per entry, tab-separated: URL (a\n"
    "password shown as ***), size in bytes, age (s, m, h or d) and fresh or\n"
    "stale.  clear: removes every entry, or with URLs the entries of those\n"
    "URLs, saying for each whether it was there.  A folder the layer does not\n"
    "use (a link, another user's, writable by others) is an error for list\n"
    "and clear and is left untouched.\n",
    RunCache,
    CheckCacheOptions,
};

}  // namespace zubtool
