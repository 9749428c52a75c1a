/*
 * zubinet: the Internet layer the PNG driver reads http, https and ftp URLs
 * through (libzubinet.so, loaded by the driver at run time by that name).
 *
 * Sessions come from InternetOpenA.  ZubInetOpenReader opens a URL as a
 * whole body, from the cache or after one request, and is how the driver
 * reads URLs.  Through InternetOpenUrlA an offline session (flag
 * ZUBINET_FLAG_OFFLINE) opens what the disk cache holds, revalidating a
 * stale entry first; an online one downloads, and reading the opened URL
 * delivers the resource while it is stored into the cache.  Cached http and https
 * resources opened that way can be positioned with InternetSetFilePointer;
 * ftp resources are read as streams.
 *
 * The cache is an HTTP cache for one user in $XDG_CACHE_HOME/zubinet (or
 * ~/.cache/zubinet), made 0700 when missing and not used at all when it is
 * a link, another user's, or writable by others.  An entry is named by the
 * SHA-256 of its URL without the password (for a URL with user information,
 * also of an HMAC of the whole URL under a secret kept in the folder, so
 * other credentials never reach it), keeps the response's validators and
 * freshness, and appears only when a whole 200 response (or ftp file)
 * arrived.  A fresh entry opens with no request; a stale one is
 * revalidated.
 *
 * Settings, read from the environment when a session opens:
 *   ZUBINET_CA_FILE          PEM file of trusted certificates (else the system's)
 *   ZUBINET_TIMEOUT          seconds a whole transfer may take (default 300)
 *   ZUBINET_CONNECT_TIMEOUT  seconds to connect (default 30)
 *   ZUBINET_STALL_TIMEOUT    seconds without any data (default 60)
 *   ZUBINET_MAX_BYTES        bytes one resource may have (default 2^30, at most 2^31 - 1)
 *   ZUBINET_CACHE_MAX_BYTES  bytes the cache may hold (default 2^31)
 *   ZUBINET_FTP_MAX_AGE      seconds an ftp entry stays fresh (default 3600)
 *   ZUBINET_REFRESH=1        revalidate even fresh entries (the process default of
 *                            ZUBINET_CACHE_DEFAULT below)
 *   ZUBINET_NO_CACHE=1       keep nothing: each open downloads to a private file
 *
 * Only http, https and ftp are spoken, also after redirects (at most 5); a
 * redirect from https must stay on https.  Nothing is logged.  BOOL results
 * are non-zero for success.
 */
#ifndef ZUBPNG_ZUBINET_H
#define ZUBPNG_ZUBINET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZUBINET_API __attribute__((visibility("default")))
#else
#define ZUBINET_API
#endif

typedef void* ZubInetHandle;

#define ZUBINET_FLAG_OFFLINE 0x01000000u
#define ZUBINET_OPEN_PRECONFIG 0u /* proxies from the environment */
#define ZUBINET_OPEN_DIRECT 1u    /* no proxy */
#define ZUBINET_OPEN_PROXY 3u     /* the proxy argument */
#define ZUBINET_INVALID_POSITION 0xFFFFFFFFu

/* Combines `base` and `relative` (RFC 3986, section 5) into `buffer`, whose
 * size *length gives; escapes unsafe characters.  On success *length is the
 * result's length; when the buffer is too small it is the size needed and
 * the result is FALSE.  A relative reference without a usable base fails. */
ZUBINET_API int32_t InternetCombineUrlA(const char* base, const char* relative, char* buffer,
                                        uint32_t* length, uint32_t flags);

ZUBINET_API ZubInetHandle InternetOpenA(const char* agent, uint32_t accessType, const char* proxy,
                                        const char* bypass, uint32_t flags);

/* headers, headersLength, flags and context are accepted and not used. */
ZUBINET_API ZubInetHandle InternetOpenUrlA(ZubInetHandle session, const char* url,
                                           const char* headers, uint32_t headersLength,
                                           uint32_t flags, uintptr_t context);

/* How one ZubInetOpenReader uses the cache. */
#define ZUBINET_CACHE_DEFAULT 0u /* as the session's settings say */
#define ZUBINET_CACHE_REFRESH 1u /* revalidate even a fresh entry */
#define ZUBINET_CACHE_NONE 2u    /* neither use nor keep an entry: download to a private file */

/* Opens `url` as a whole body for reading: while another reader of the same
 * URL (credentials included) is open in this process, on its very bytes
 * with no request; else a fresh entry with no request; else after one
 * request, the revalidation of a stale entry or a download run to its end
 * (a response the cache may not keep is read from a private copy).  The
 * open never asks the server twice.  The reader can be positioned with
 * InternetSetFilePointer whatever the scheme.  Null on failure, with the
 * reason in ZubInetLastFailure. */
ZUBINET_API ZubInetHandle ZubInetOpenReader(ZubInetHandle session, const char* url, uint32_t cache);

/* Fills the whole count unless the resource ends; *read gets the count
 * delivered (0 at the end).  FALSE when the transfer failed. */
ZUBINET_API int32_t InternetReadFile(ZubInetHandle file, void* buffer, uint32_t count,
                                     uint32_t* read);

/* Method 0 from the start, 1 from the current position, 2 from the end.
 * The new position, or ZUBINET_INVALID_POSITION. */
ZUBINET_API uint32_t InternetSetFilePointer(ZubInetHandle file, int32_t distance,
                                            int32_t* distanceHigh, uint32_t method,
                                            uintptr_t context);

ZUBINET_API int32_t InternetCloseHandle(ZubInetHandle handle);

/* ---- For a command that manages the cache --------------------------------
 * Text results go to `buffer`, whose size *length gives; on success *length
 * is the text's length, on a buffer too small it is the size needed and the
 * result is FALSE. */

/* The cache folder's path (whether or not it is usable). */
ZUBINET_API int32_t ZubInetCacheFolder(char* buffer, uint32_t* length);

/* Called per entry: its URL (password masked), body size, age in seconds
 * and whether it is fresh; returning 0 stops the listing. */
typedef int32_t (*ZubInetEntryFn)(void* user, const char* url, int64_t size, int64_t age,
                                  int32_t fresh);
/* The number of entries listed, or -1 when the folder is not usable. */
ZUBINET_API int32_t ZubInetListCache(ZubInetEntryFn fn, void* user);

/* Removes the entries of the `count` URLs given, or with count 0 every entry
 * and leftover; the number of entries removed, or -1 when the folder is not
 * usable. */
ZUBINET_API int32_t ZubInetClearCache(const char* const* urls, uint32_t count);

/* Why the calling thread's last open or read failed ("404 Not Found",
 * "connection refused", "certificate not trusted", "timed out", "larger than
 * ZUBINET_MAX_BYTES", ...); "" when it did not. */
ZUBINET_API int32_t ZubInetLastFailure(char* buffer, uint32_t* length);

/* Where the calling thread's last open led after redirects (for an entry
 * served from the cache, where they led when it was stored), else the URL
 * asked for; the password masked. */
ZUBINET_API int32_t ZubInetResolvedUrl(char* buffer, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif /* ZUBPNG_ZUBINET_H */
