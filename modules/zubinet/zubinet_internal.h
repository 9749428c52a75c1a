// Internal header of the Internet layer: URLs, settings, the cache's entries
// and their freshness, transfers and the calling thread's last failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace zubinet {

// ---- URLs (zubinet_url.cpp) -------------------------------------------------------
// RFC 3986 reference resolution of `ref` against `base`, with unsafe bytes
// escaped and the scheme lower-cased.  False when `ref` is relative and
// `base` has no scheme.
bool CombineUrl(const std::string& base, const std::string& ref, std::string* out);

// The scheme of a URL this layer speaks ("http", "https", "ftp"), or "" for
// any other text.
std::string SpokenScheme(const std::string& url);

// The lower-case scheme a URL or redirect target names, "" when it names
// none (a relative reference keeps the scheme it is resolved against).
std::string SchemeOf(const std::string& reference);

// The URL with the password of its user information shown as "***".
std::string MaskPassword(const std::string& url);

// Whether the URL carries user information (a user, a password or both).
bool HasCredentials(const std::string& url);

// ---- SHA-256 (zubinet_sha256.cpp) ---------------------------------------------------
std::string Sha256(const std::string& text);  // 32 raw bytes
std::string Sha256Hex(const std::string& text);
std::string HmacSha256(const std::string& key, const std::string& text);  // 32 raw bytes

// ---- Settings (zubinet_settings.cpp) ----------------------------------------------
constexpr int64_t kMaxResource = INT32_MAX;  // positions are 32-bit

struct Settings {
    std::string caFile;                        // empty: the system's trust store
    long timeout = 300;                        // seconds, whole transfer
    long connectTimeout = 30;                  // seconds to connect
    long stallTimeout = 60;                    // seconds below 1 byte/s
    int64_t maxBytes = int64_t(1) << 30;       // one resource; at most kMaxResource
    int64_t cacheMaxBytes = int64_t(2) << 30;  // the whole cache, kept by LRU removal
    int64_t ftpMaxAge = 3600;                  // seconds an ftp entry stays fresh
    bool refresh = false;                      // revalidate even fresh entries
    bool noCache = false;                      // keep nothing; every open downloads
};

// Read from the environment (ZUBINET_*); malformed values keep the default.
Settings ReadSettings();

// ---- Entries and their freshness (zubinet_fresh.cpp) --------------------------------
// What the cache keeps of a response beside its body.  Header values are the
// raw text of the final response (after redirects), empty when absent.
struct Meta {
    std::string url;           // the URL asked for, password masked
    std::string finalUrl;      // where redirects led, masked; "" in older records
    std::string scheme;        // of the response: "http", "https" or "ftp"
    int64_t requestTime = 0;   // Unix seconds when the request went out
    int64_t responseTime = 0;  // Unix seconds when the response arrived
    std::string date, age, etag, lastModified, cacheControl, expires;
    // The body this record describes; any other file under the name is no
    // entry (a replaced body must not inherit an older record).
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeSec = 0, mtimeNsec = 0;
};

struct Freshness {
    int64_t lifetime = 0;        // seconds the response stays fresh
    int64_t age = 0;             // seconds since the origin sent it
    bool fresh = false;          // lifetime > age: opens with no request
    bool servableStale = true;   // may be served stale when the server cannot be reached
    bool noStore = false;        // the response may not be kept at all
};

Freshness Judge(const Meta& meta, int64_t now, int64_t ftpMaxAge);

// The record as text, and back; false for anything but a whole record.
std::string FormatMeta(const Meta& meta);
bool ParseMeta(const std::string& text, Meta* meta);

// ---- The cache folder and its entries (zubinet_cache.cpp) --------------------------
// The folder as a descriptor: every entry is reached relative to it, so a
// path swapped after the checks changes nothing.
struct Folder {
    int fd = -1;          // the folder, or -1 when it is not used
    std::string path;     // where it is or would be ("" without a home)
    std::string refusal;  // why it is not used; "" when it is
};

// Finds (making it when missing) and checks the cache folder.  A folder that
// is a symbolic link, not owned by this user or writable by others is not
// used and left as it is.
Folder OpenFolder();
void CloseFolder(Folder* folder);

// An entry read back: its body open for reading and its record.
struct Entry {
    int fd = -1;
    Meta meta;
};

// The entry of `key`, when both files are trusted (regular, this user's,
// no group or other access, reached with no link) and the record describes
// this very body.  Anything else counts as missing.
bool ReadEntry(int dir, const std::string& key, Entry* entry);
void CloseEntry(Entry* entry);
// Marks an entry used now (its access time), for the LRU order.
void TouchEntry(int fd);
// Replaces the record of the entry whose body is open on `bodyFd`.
bool RewriteMeta(int dir, const std::string& key, int bodyFd, Meta meta);
// Removes the body and record of `key`.
void RemoveEntry(int dir, const std::string& key);

// A file being downloaded: unnamed (O_TMPFILE) or, where the file system
// cannot, under a ".part." name removed on every failure.
struct Temp {
    int fd = -1;
    std::string name;  // "" when unnamed
    int dir = -1;      // the folder it was made in (not owned)
};
// In the cache folder, or when `dir` is -1 a private file in $TMPDIR or
// /tmp, never named.
bool MakeTemp(int dir, Temp* temp);
// Drops the name of a named temporary: the file lives while open only.
void Unname(Temp* temp);
// Closes the file and removes any name it still has.
void DropTemp(Temp* temp);
// Gives the complete body its entry name (atomically replacing whatever
// held it) and writes its record.  The descriptor stays open.
bool StoreEntry(int dir, const std::string& key, Temp* temp, Meta meta);
// Removes least-recently-used entries until the cache holds at most `limit`
// bytes; `keep` goes last.
void Evict(int dir, int64_t limit, const std::string& keep);

// Every entry of the folder, for listing and clearing.
struct Listed {
    std::string key;
    Meta meta;
    int64_t lastUse = 0;
};
std::vector<Listed> ListEntries(int dir);
// Removes every entry and leftover temporary of the folder; the count of
// entries removed.
int32_t ClearAll(int dir);

// The folder's secret for keying entries by credentials (32 random bytes in
// a private file, made on first use), or with `dir` -1 or a folder whose
// secret cannot be had, one of this process's own.  Empty only when no
// random bytes can be had at all.
std::string CredentialSecret(int dir);

// ---- The calling thread's last failure (zubinet_failure.cpp) ---------------------------
struct Failure {
    bool set = false;
    long status = 0;        // HTTP status or FTP reply; 0 when the server gave none
    std::string reason;     // "404 Not Found", "connection refused", ...
    std::string url;        // as asked for, password masked
    std::string finalUrl;   // where redirects led, masked; "" when nowhere else
};
Failure& ThreadFailure();
// A reason for a libcurl result on a transfer that got no usable answer.
std::string ReasonFor(CURLcode code, long osErrno);

// write() until all of it is out or it fails (zubinet_cache.cpp).
bool WriteAll(int fd, const char* p, size_t n);

}  // namespace zubinet
