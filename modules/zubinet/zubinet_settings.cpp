// The layer's settings, read from the environment each time a session
// opens (the driver passes no options of its own).  A value that is not a
// plain decimal number in its range keeps the default: a typo must not turn
// a bound off.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zubinet_internal.h"

namespace zubinet {
namespace {

// `name` as a number in [low, high]; values above `high` are taken as
// `high` when `clamp` is set, otherwise they keep the fallback.
int64_t Number(const char* name, int64_t fallback, int64_t low, int64_t high, bool clamp = false)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    for (const char* p = v; *p; ++p)
        if (*p < '0' || *p > '9')
            return fallback;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (errno == ERANGE || n > high)
        return clamp ? high : fallback;
    return n < low ? fallback : n;
}

bool Flag(const char* name)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace

Settings ReadSettings()
{
    Settings s;
    if (const char* ca = std::getenv("ZUBINET_CA_FILE"))
        s.caFile = ca;
    s.timeout = static_cast<long>(Number("ZUBINET_TIMEOUT", s.timeout, 1, 86400));
    s.connectTimeout = static_cast<long>(Number("ZUBINET_CONNECT_TIMEOUT", s.connectTimeout, 1, 86400));
    s.stallTimeout = static_cast<long>(Number("ZUBINET_STALL_TIMEOUT", s.stallTimeout, 1, 86400));
    s.maxBytes = Number("ZUBINET_MAX_BYTES", s.maxBytes, 1, kMaxResource, true);
    s.cacheMaxBytes = Number("ZUBINET_CACHE_MAX_BYTES", s.cacheMaxBytes, 0, INT64_MAX / 2);
    s.ftpMaxAge = Number("ZUBINET_FTP_MAX_AGE", s.ftpMaxAge, 0, INT32_MAX);
    s.refresh = Flag("ZUBINET_REFRESH");
    s.noCache = Flag("ZUBINET_NO_CACHE");
    return s;
}

}  // namespace zubinet
