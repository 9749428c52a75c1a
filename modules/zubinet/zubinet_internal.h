// Internal header of the Internet layer: URL combination and the disk cache.
#pragma once

#include <string>

namespace zubinet {

// RFC 3986 reference resolution of `ref` against `base`, with unsafe bytes
// escaped and the scheme lower-cased.  False when `ref` is relative and
// `base` has no scheme.
bool CombineUrl(const std::string& base, const std::string& ref, std::string* out);

// The scheme of a URL this layer speaks ("http", "https", "ftp"), or "" for
// any other text.
std::string SpokenScheme(const std::string& url);

// Lower-case hex SHA-256 of `text`.
std::string Sha256Hex(const std::string& text);

// The cache folder, made (mode 0700) when missing; false when there is no
// home for it or it is not a private folder of this user.
bool CacheDir(std::string* dir);

}  // namespace zubinet
