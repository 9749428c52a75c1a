/*
 * zubinet: the Internet layer the PNG driver reads http, https and ftp URLs
 * through (libzubinet.so, loaded by the driver at run time by that name).
 *
 * Sessions come from InternetOpenA.  An offline session (flag
 * ZUBINET_FLAG_OFFLINE) opens only what the disk cache holds; an online one
 * downloads, and reading the opened URL delivers the resource while it is
 * stored into the cache.  Cached http and https resources can be positioned
 * with InternetSetFilePointer; ftp resources are read as streams.
 *
 * The cache lives in $XDG_CACHE_HOME/zubinet (or ~/.cache/zubinet), made
 * 0700; an entry is named by the SHA-256 of the full URL and appears only
 * when its download completed.  Resources above 2^31 - 1 bytes are refused.
 *
 * Settings, read from the environment when a session opens:
 *   ZUBINET_CA_FILE          PEM file of trusted certificates (else the system's)
 *   ZUBINET_TIMEOUT          seconds a whole transfer may take (default 300)
 *   ZUBINET_CONNECT_TIMEOUT  seconds to connect (default 30)
 *   ZUBINET_STALL_TIMEOUT    seconds without any data (default 60)
 *
 * Only http, https and ftp are spoken, also after redirects (at most 5).
 * Nothing is logged.  BOOL results are non-zero for success.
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

#ifdef __cplusplus
}
#endif

#endif /* ZUBPNG_ZUBINET_H */
