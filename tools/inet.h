// The Internet layer as the command sees it: its cache for `zubpng cache`,
// the reason and resolved URL of a failed open or read for error lines, and
// passwords kept out of everything printed.
//
// The layer is the driver's (libzubinet.so beside it, which the driver
// loads for URLs): the same file loaded here is the same module, so the
// per-thread failure record the driver's open left is the one read here.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"
#include "zubinet.h"

namespace zubtool {

struct InetApi {
    decltype(&ZubInetCacheFolder) cacheFolder;
    decltype(&ZubInetListCache) listCache;
    decltype(&ZubInetClearCache) clearCache;
    decltype(&ZubInetLastFailure) lastFailure;
    decltype(&ZubInetResolvedUrl) resolvedUrl;
};

// The layer's API, loaded once; null with the loader's reason in `why`.
const InetApi* LoadInet(const Host& host, std::string* why);

// Whether `name` is read through the Internet layer: an http, https or ftp
// URL, or a relative name with such a base.
bool ReadThroughInet(const std::string& name, const std::string& base);

// After an open or read of `name` failed on this thread: the layer's
// reason in place of the code's text ("404 Not Found"), and the URL it
// tried when a base made it.
void AddInetReason(const Host& host, const std::string& name, const std::string& base, const char* action,
                   Failure* f);

// Whether the driver reads `name` as a URL: http:, https: or ftp: in any
// case, with any run of '/' or '\' after the colon.
bool IsUrlName(const std::string& name);

// `text` with the password of every URL in it shown as *** (a name alone
// is masked as the driver reads it: zubinet::MaskUrlPassword).
std::string MaskPasswords(const std::string& text);

}  // namespace zubtool
