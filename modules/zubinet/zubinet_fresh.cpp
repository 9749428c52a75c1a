// An entry's record and how long the response it describes stays fresh
// (RFC 9111, sections 4.2 and 5.2.2), for a private cache:
//
//   age      = max(apparent age, Age header + response delay) + time since
//              the response arrived (4.2.3), the apparent age being how far
//              the Date header lies before the response's arrival;
//   lifetime = max-age when given, else Expires - Date (an Expires that is
//              no date means already expired), else 10% of Date -
//              Last-Modified at most one day, else 0 (4.2.1, 4.2.2);
//   fresh    = lifetime > age.
//
// no-cache makes the lifetime 0 (every use is revalidated); no-cache and
// must-revalidate also forbid serving the entry stale when the server
// cannot be reached (4.2.4).  s-maxage is for shared caches and ignored.
// ftp responses carry no headers: they stay fresh ZUBINET_FTP_MAX_AGE
// seconds and are never revalidated, only downloaded again.
//
// The record is text, one "key value" line each, ended by "end" so that a
// torn record reads as none.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "zubinet_internal.h"

namespace zubinet {
namespace {

constexpr int64_t kHeuristicCap = 86400;  // one day
constexpr char kMagic[] = "zubinet-entry 1";

struct Directives {
    int64_t maxAge = -1;  // -1 when absent
    bool noCache = false, noStore = false, mustRevalidate = false;
};

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Non-negative decimal seconds; -1 for anything else.  Values past 2^31
// are taken as 2^31, as RFC 9111 (section 1.2.2) asks of a cache.
int64_t DeltaSeconds(std::string v)
{
    v = Trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    if (v.size() > 10)
        return int64_t(1) << 31;
    return std::min<int64_t>(std::strtoll(v.c_str(), nullptr, 10), int64_t(1) << 31);
}

Directives ParseCacheControl(const std::string& text)
{
    Directives d;
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = Trim(text.substr(at, comma - at));
        at = comma + 1;
        size_t eq = item.find('=');
        std::string name = Lower(Trim(item.substr(0, eq)));
        if (name == "max-age") {
            // A malformed max-age is taken as 0: stale, so revalidated.
            int64_t v = eq == std::string::npos ? -1 : DeltaSeconds(item.substr(eq + 1));
            if (d.maxAge < 0)
                d.maxAge = v < 0 ? 0 : v;
        } else if (name == "no-cache") {
            d.noCache = true;
        } else if (name == "no-store") {
            d.noStore = true;
        } else if (name == "must-revalidate") {
            d.mustRevalidate = true;
        }
    }
    return d;
}

// An HTTP date as Unix seconds, -1 when it is none.
int64_t HttpDate(const std::string& text)
{
    if (Trim(text).empty())
        return -1;
    return static_cast<int64_t>(curl_getdate(text.c_str(), nullptr));
}

// Bounds of the numbers a record may hold; a record with any number
// outside them is no record, so nothing later can overflow on it.
constexpr int64_t kLatestTime = int64_t(1) << 40;  // Unix seconds, some 34,000 years on
constexpr int64_t kMostNsec = 999999999;

// A decimal number in [low, high], nothing else.
bool ParseInt(const std::string& s, int64_t* out, int64_t low, int64_t high)
{
    if (s.empty() || s.size() > 20 || s.find_first_not_of("-0123456789") != std::string::npos ||
        s.find('-', 1) != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || end == s.c_str() || v < low || v > high)
        return false;
    *out = v;
    return true;
}

// An unsigned decimal number (device and inode numbers use all 64 bits).
bool ParseUnsigned(const std::string& s, uint64_t* out)
{
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0')
        return false;
    *out = v;
    return true;
}

}  // namespace

Freshness Judge(const Meta& m, int64_t now, int64_t ftpMaxAge)
{
    Freshness f;
    const int64_t resident = std::max<int64_t>(0, now - m.responseTime);
    if (m.scheme == "ftp") {
        f.age = resident;
        f.lifetime = ftpMaxAge;
        f.fresh = f.lifetime > f.age;
        return f;
    }
    const Directives cc = ParseCacheControl(m.cacheControl);
    int64_t date = HttpDate(m.date);
    if (date < 0)
        date = m.responseTime;
    const int64_t apparent = std::max<int64_t>(0, m.responseTime - date);
    const int64_t delay = std::max<int64_t>(0, m.responseTime - m.requestTime);
    const int64_t ageValue = std::max<int64_t>(0, DeltaSeconds(m.age));
    f.age = std::max(apparent, ageValue + delay) + resident;

    if (cc.maxAge >= 0) {
        f.lifetime = cc.maxAge;
    } else if (!Trim(m.expires).empty()) {
        int64_t expires = HttpDate(m.expires);
        f.lifetime = expires < 0 ? 0 : std::max<int64_t>(0, expires - date);
    } else {
        int64_t modified = HttpDate(m.lastModified);
        f.lifetime = modified >= 0 && modified < date
                         ? std::min<int64_t>((date - modified) / 10, kHeuristicCap)
                         : 0;
    }
    if (cc.noCache)
        f.lifetime = 0;
    f.fresh = f.lifetime > f.age;
    f.servableStale = !cc.noCache && !cc.mustRevalidate;
    f.noStore = cc.noStore;
    return f;
}

std::string FormatMeta(const Meta& m)
{
    std::string t = std::string(kMagic) + "\n";
    auto line = [&t](const char* key, const std::string& value) {
        t += key;
        t += ' ';
        t += value;
        t += '\n';
    };
    line("url", m.url);
    line("final", m.finalUrl);
    line("scheme", m.scheme);
    line("request", std::to_string(m.requestTime));
    line("response", std::to_string(m.responseTime));
    line("date", m.date);
    line("age", m.age);
    line("etag", m.etag);
    line("last-modified", m.lastModified);
    line("cache-control", m.cacheControl);
    line("expires", m.expires);
    line("dev", std::to_string(m.dev));
    line("ino", std::to_string(m.ino));
    line("size", std::to_string(m.size));
    line("mtime", std::to_string(m.mtimeSec) + "." + std::to_string(m.mtimeNsec));
    t += "end\n";
    return t;
}

bool ParseMeta(const std::string& text, Meta* out)
{
    Meta m;
    size_t at = 0;
    bool first = true, ended = false;
    int fields = 0;
    while (at < text.size() && !ended) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            return false;
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (first) {
            if (line != kMagic)
                return false;
            first = false;
            continue;
        }
        if (line == "end") {
            ended = true;
            break;
        }
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            return false;
        std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        bool ok = true;
        if (key == "url") m.url = value;
        else if (key == "final") { m.finalUrl = value; continue; }  // optional
        else if (key == "scheme") m.scheme = value;
        else if (key == "request") ok = ParseInt(value, &m.requestTime, 0, kLatestTime);
        else if (key == "response") ok = ParseInt(value, &m.responseTime, 0, kLatestTime);
        else if (key == "date") m.date = value;
        else if (key == "age") m.age = value;
        else if (key == "etag") m.etag = value;
        else if (key == "last-modified") m.lastModified = value;
        else if (key == "cache-control") m.cacheControl = value;
        else if (key == "expires") m.expires = value;
        else if (key == "dev") ok = ParseUnsigned(value, &m.dev);
        else if (key == "ino") ok = ParseUnsigned(value, &m.ino);
        else if (key == "size") ok = ParseInt(value, &m.size, 0, kMaxResource);
        else if (key == "mtime") {
            size_t dot = value.find('.');
            ok = dot != std::string::npos &&
                 ParseInt(value.substr(0, dot), &m.mtimeSec, -kLatestTime, kLatestTime) &&
                 ParseInt(value.substr(dot + 1), &m.mtimeNsec, 0, kMostNsec);
        } else {
            continue;  // a key of a later layout
        }
        if (!ok)
            return false;
        ++fields;
    }
    if (!ended || fields < 14 || m.url.empty() ||
        (m.scheme != "http" && m.scheme != "https" && m.scheme != "ftp"))
        return false;
    *out = m;
    return true;
}

}  // namespace zubinet
