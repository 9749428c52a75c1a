// I/O driver libraries: names with a driver's prefix go to a module loaded on
// first use, which answers through a table of the same shape as IOFns.
//
// The one driver serves memory images under "mem://" from libzubramn.so.1
// (by soname, so a runtime-only install without link names serves too).
// Entries move from not loaded to loaded (kept for the process's life) or to
// failed (missing module, or a table older than version 3), after which the
// prefix still selects the entry and every operation fails as a missing slot.
// The first load of an entry runs under a lock, so two threads meeting a
// prefix for the first time load it once; later lookups read the entry's
// atomics without locking.
//
// Modules are looked for first in the folder of the object that holds this
// code (libzubpng.so, or a program linking the driver statically), then in
// the folder above it, then on the normal library path.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "io/zubfilen.h"
#include "io/zubfilen_internal.h"

namespace {

IoDriver g_drivers[] = {
    {"mem://", "libzubramn.so.1", {0}, {nullptr}, {nullptr}},
    {nullptr, nullptr, {0}, {nullptr}, {nullptr}},
};

std::mutex g_loadLock;

// The folder holding this code, with a trailing '/', or "" when unknown.
char g_moduleDir[PATH_MAX];
std::once_flag g_moduleDirOnce;

void FindModuleDir()
{
    Dl_info info;
    struct link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(&IoLoadModule), &info, reinterpret_cast<void**>(&map),
                 RTLD_DL_LINKMAP))
        return;
    char exe[PATH_MAX];
    const char* path = info.dli_fname;
    // The main program's map has an empty name and dladdr reports argv[0],
    // which may be relative to a folder the process has left.
    if (!map || !map->l_name || map->l_name[0] == '\0' || !path || !std::strchr(path, '/')) {
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return;
        exe[n] = '\0';
        path = exe;
    }
    const char* slash = std::strrchr(path, '/');
    if (!slash)
        return;
    size_t len = static_cast<size_t>(slash - path) + 1;
    if (len >= sizeof g_moduleDir)
        return;
    std::memcpy(g_moduleDir, path, len);
    g_moduleDir[len] = '\0';
}

// The driver's answer to a name it cannot serve: a handle of 0 or less.
bool BadDriverHandle(int32_t r) { return static_cast<int16_t>(r) <= 0; }

const IoDriverFns* TableOf(const IoStream* s)
{
    return s->driver ? s->driver->fns.load(std::memory_order_acquire) : nullptr;
}

// The mapped code for a missing slot.
int32_t MissingSlot()
{
    errno = 0;
    return IoMapLastError(ZUB_ERR_NO_OPERATION);
}

}  // namespace

void* IoLoadModule(const char* library)
{
    std::call_once(g_moduleDirOnce, FindModuleDir);
    char path[PATH_MAX];
    // Beside this code, then in the library folder above it (an installed
    // driver lives in lib/zubpng, its modules in lib).  Named outright: a
    // bare name would be looked up through the run path of whoever calls
    // dlopen, which an intercepting runtime (a sanitizer's) changes.
    if (g_moduleDir[0]) {
        for (const char* up : {"", "../"}) {
            int n = std::snprintf(path, sizeof path, "%s%s%s", g_moduleDir, up, library);
            if (n > 0 && static_cast<size_t>(n) < sizeof path)
                if (void* m = dlopen(path, RTLD_NOW | RTLD_LOCAL))
                    return m;
        }
    }
    return dlopen(library, RTLD_NOW | RTLD_LOCAL);
}

IoDriver* IoFindDriver(IoStream* stream, char* name)
{
    if (char* colon = std::strchr(name, ':'))
        for (char* p = colon + 1; *p == '/' || *p == '\\'; ++p)
            *p = '/';
    IoDriver* d = g_drivers;
    while (d->prefix && std::strncmp(name, d->prefix, std::strlen(d->prefix)) != 0)
        ++d;
    if (!d->prefix)
        return nullptr;
    if (!d->fns.load(std::memory_order_acquire) && !d->failed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(g_loadLock);
        void* module = d->module.load(std::memory_order_relaxed);
        if (!module && !d->failed.load(std::memory_order_relaxed)) {
            module = IoLoadModule(d->library);
            if (module)
                d->module.store(module, std::memory_order_relaxed);
            else
                d->failed.store(1, std::memory_order_release);
        }
        if (module && !d->fns.load(std::memory_order_relaxed)) {
            // A module without the entry point stays loaded and is asked again
            // at the next match.
            auto entry = reinterpret_cast<IoDriverEntryFn>(dlsym(module, "RIOGetIOFuncs"));
            if (entry) {
                const IoDriverFns* fns = entry();
                if (!fns || fns->version < 3) {
                    dlclose(module);
                    d->module.store(nullptr, std::memory_order_relaxed);
                    d->failed.store(1, std::memory_order_release);
                } else {
                    d->fns.store(fns, std::memory_order_release);
                }
            }
        }
    }
    if (stream)
        stream->driver = d;
    return d;
}

int32_t IoDriverCreate(IoStream* s, const char* name, int32_t arg2, int32_t arg3,
                       const char* arg4, int32_t flags)
{
    s->ops = &kIoDriverOps;
    const IoDriverFns* fns = TableOf(s);
    size_t len = std::strlen(name);
    errno = 0;
    int32_t r = 0;
    // A name too long to keep is refused before the driver makes anything.
    if (fns && fns->Create && len < static_cast<size_t>(kIoStoredName))
        r = fns->Create(name, arg2, arg3, arg4, flags);
    if (BadDriverHandle(r)) {
        int32_t code = IoMapLastError(ZUB_ERR_CREATE);
        IoStreamFree(s);
        return code;
    }
    s->driverHandle = static_cast<int16_t>(r);
    std::memcpy(s->name, name, len + 1);
    return IoStreamPublish(s);
}

int32_t IoDriverOpen(IoStream* s, const char* name, const char* target, int32_t arg2,
                     int32_t arg3, const char* baseUrl, int32_t flags)
{
    s->ops = &kIoDriverOps;
    const IoDriverFns* fns = TableOf(s);
    size_t len = std::strlen(target);
    int32_t r = 0;
    if (fns && fns->Open && len < static_cast<size_t>(kIoStoredName))
        r = fns->Open(name, arg2, arg3, baseUrl, flags);
    if (BadDriverHandle(r)) {
        IoStreamFree(s);
        return ZUB_ERR_OPEN;
    }
    s->driverHandle = static_cast<int16_t>(r);
    std::memcpy(s->name, target, len + 1);
    return IoStreamPublish(s);
}

int32_t IoDriverDelete(IoDriver* d, const char* name, int32_t arg2)
{
    const IoDriverFns* fns = d->fns.load(std::memory_order_acquire);
    if (!fns || !fns->Delete)
        return MissingSlot();
    return fns->Delete(name, arg2);
}

namespace {

int32_t DriverClose(IoStream* s)
{
    const IoDriverFns* fns = TableOf(s);
    if (!fns || !fns->Close) {
        // The record stays, and so does its handle.
        IoStreamPublish(s);
        return MissingSlot();
    }
    int32_t r = fns->Close(s->driverHandle);
    IoStreamFree(s);
    return r;
}

int32_t DriverWrite(IoStream* s, const void* buffer, int32_t count)
{
    const IoDriverFns* fns = TableOf(s);
    if (!fns || !fns->Write)
        return MissingSlot();
    return fns->Write(s->driverHandle, buffer, count);
}

int32_t DriverRead(IoStream* s, void* buffer, int32_t count)
{
    const IoDriverFns* fns = TableOf(s);
    if (!fns || !fns->Read)
        return MissingSlot();
    return fns->Read(s->driverHandle, buffer, count);
}

int32_t DriverSeek(IoStream* s, int32_t offset, int32_t origin)
{
    const IoDriverFns* fns = TableOf(s);
    if (!fns || !fns->Seek)
        return MissingSlot();
    return fns->Seek(s->driverHandle, offset, origin);
}

}  // namespace

const IoStreamOps kIoDriverOps = {DriverClose, DriverWrite, DriverRead, DriverSeek};
