// The default I/O functions: the seven slots, the stream table and local files.
//
// Every slot first turns its handle into a record through the stream table,
// then calls the operation of the record's kind (local file, I/O driver,
// URL) through the record's table.  Create, Open and Delete start from a
// name and decide by the driver lookup and the URL tests instead.
//
// Design decisions, for POSIX:
// - Handles index a table of open streams (a record's address does not fit
//   31 bits here).  handle = generation << 14 | (slot + 1): positive, never 0,
//   and a closed handle stays invalid until its slot's generation wraps
//   (2^17 reuses).  Unknown, closed and negative handles give -4510.
// - Each call pins the slot it looked up for as long as it uses the record,
//   and Close takes the record out of the table and waits for the pins to
//   go before freeing it: a close on another thread never frees a record
//   under a call in flight (which then finishes; later calls get -4510).
// - The record's descriptor starts at -1 (never standard input).  close()
//   releases the descriptor even when it reports an error, so a failed Close
//   still frees the record and returns the mapped code; keeping the handle
//   valid would let a retry close whatever file reused the descriptor.
// - The local branch of Create, Open and Delete uses the name as the caller
//   gave it (less a "file://" prefix): the rewrite after the first ':' makes
//   a:\b.png and a:/b.png, two different files here, into one name.
// - Sharing is emulated with open-file-description locks on bytes far past
//   any data: each stream read-locks one byte per right it holds and one per
//   right it denies, then asks whether another open file description holds a
//   conflicting byte.  Taking before asking means two racing opens cannot
//   both pass.  A refused share gives the call site's default code.  Where a
//   file system has no locks, sharing is not enforced.
// - Only regular files are opened or created: a directory, FIFO or device
//   would block, or would not seek.
// - Access rights are kept in the record and checked here, since descriptors
//   are opened read-write whenever write access is held (the share locks
//   need a readable descriptor): reading a write-only stream or writing a
//   read-only one gives -4513, as the host expects.
// - Create bit 0 makes the file read-only (write permission bits removed)
//   and the stream readable only; hidden and system bits mean nothing here.
// - Positions outside 0..2^31-1 give -4517 and leave the position as it was.
// - Read and Write move the whole count unless the data ends or a call fails.
#include "io/zubfilen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/zubfilen_internal.h"
#include "io/zubmem.h"

// The 64-bit layout of the table: version, padding, seven 8-byte slots, five
// reserved words and tail padding.  A 32-bit build gives the 52-byte block.
static_assert(std::is_standard_layout_v<IOFns> && std::is_trivially_copyable_v<IOFns>);
static_assert(offsetof(IOFns, version) == 0 && offsetof(IOFns, pad) == 2);
static_assert(sizeof(void*) != 8 ||
              (offsetof(IOFns, Create) == 8 && offsetof(IOFns, Seek) == 56 &&
               offsetof(IOFns, reserved) == 64 && sizeof(IOFns) == 88),
              "IOFns layout on LP64");
static_assert(sizeof(void*) != 4 ||
              (offsetof(IOFns, Create) == 4 && offsetof(IOFns, reserved) == 32 &&
               sizeof(IOFns) == 52),
              "IOFns layout on ILP32");

namespace {

// ---- Stream table ------------------------------------------------------------
constexpr int kSlotBits = 14;
constexpr uint32_t kSlotCount = (1u << kSlotBits) - 1;  // slot + 1 fits the low 14 bits
constexpr uint32_t kGenerationMax = (1u << (31 - kSlotBits)) - 1;

struct StreamSlot {
    std::atomic<IoStream*> stream;  // published record; null while free, reserved or closing
    std::atomic<uint32_t> pins;     // calls looking at or using `stream`
    uint32_t generation;            // of the handle last given out; under g_tableLock
    bool taken;                     // reserved or published; under g_tableLock
};

StreamSlot g_slots[kSlotCount];
std::mutex g_tableLock;
uint32_t g_nextSlot;  // where the search for a free slot starts; under g_tableLock

int32_t ReserveHandle()
{
    std::lock_guard<std::mutex> guard(g_tableLock);
    for (uint32_t n = 0; n < kSlotCount; ++n) {
        uint32_t i = (g_nextSlot + n) % kSlotCount;
        StreamSlot& slot = g_slots[i];
        if (slot.taken)
            continue;
        slot.taken = true;
        slot.generation = slot.generation % kGenerationMax + 1;
        g_nextSlot = (i + 1) % kSlotCount;
        return static_cast<int32_t>(slot.generation << kSlotBits | (i + 1));
    }
    return 0;
}

void ReleaseHandle(int32_t handle)
{
    uint32_t i = (static_cast<uint32_t>(handle) & kSlotCount) - 1;
    std::lock_guard<std::mutex> guard(g_tableLock);
    g_slots[i].stream.store(nullptr, std::memory_order_release);
    g_slots[i].taken = false;
}

// The record a handle names, pinned while the object lives; null for 0,
// negatives, unknown and closed handles.  Reading or seeking one handle
// from two threads at once is the caller's fault; a close meeting a call
// on another thread, and different handles, are safe.
//
// The pin is taken before the record is loaded and Close unpublishes
// before it waits for the pins (both sequentially consistent), so either
// the call sees no record or Close sees its pin.
class Pinned {
public:
    explicit Pinned(int32_t handle)
    {
        if (handle <= 0)
            return;
        uint32_t low = static_cast<uint32_t>(handle) & kSlotCount;
        if (low == 0 || low > kSlotCount)
            return;
        slot_ = &g_slots[low - 1];
        slot_->pins.fetch_add(1);
        IoStream* s = slot_->stream.load();
        if (s && s->handle == handle)
            s_ = s;
        else
            Unpin();
    }
    ~Pinned() { Unpin(); }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

    IoStream* get() const { return s_; }

    // Takes the record out of the table for closing, waits until no other
    // call uses it, and hands it over; null when another Close came first.
    IoStream* Retire()
    {
        IoStream* s = s_;
        if (!s || !slot_->stream.compare_exchange_strong(s, nullptr))
            return nullptr;
        IoStream* mine = s_;
        StreamSlot* slot = slot_;
        Unpin();
        while (slot->pins.load() != 0)
            std::this_thread::yield();
        return mine;
    }

private:
    void Unpin()
    {
        if (slot_)
            slot_->pins.fetch_sub(1);
        slot_ = nullptr;
        s_ = nullptr;
    }
    StreamSlot* slot_ = nullptr;
    IoStream* s_ = nullptr;
};

// ---- Names ---------------------------------------------------------------------
// Copies a caller's name into a working buffer; false for null or a name that
// does not fit (never truncated into another file's name).
bool CopyName(char* out, const char* name)
{
    if (!name)
        return false;
    size_t len = strnlen(name, kIoNameBuffer);
    if (len >= static_cast<size_t>(kIoNameBuffer))
        return false;
    std::memcpy(out, name, len + 1);
    return true;
}

const char* SkipFileScheme(const char* name)
{
    return strncasecmp(name, "file://", 7) == 0 ? name + 7 : name;
}

// ---- Local files ------------------------------------------------------------------
// Lock bytes: one per right held, one per right denied.
constexpr off_t kLockBase = 0x7FFFFFFFFFFFFF00;
constexpr off_t kHoldsRead = kLockBase + 0;
constexpr off_t kHoldsWrite = kLockBase + 1;
constexpr off_t kDeniesRead = kLockBase + 2;
constexpr off_t kDeniesWrite = kLockBase + 3;

bool SetLock(int fd, off_t at, short type)
{
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = type == F_UNLCK ? 4 : 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Another stream of this library holds the byte.  Only our own marks count:
// open-file-description locks (l_pid -1) on the marker range; a whole-file
// lock some other program takes must not refuse our opens.
bool Held(int fd, off_t at)
{
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid == -1 &&
           fl.l_start >= kLockBase && fl.l_len > 0;
}

// Takes the share locks of a stream holding `access` and allowing `share`;
// false (errno 0) when another stream's rights or denials conflict.
bool TakeShareLocks(int fd, uint32_t access, uint32_t share)
{
    uint32_t deny = ~share & (kIoShareRead | kIoShareWrite);
    bool ok = true;
    if (access & kIoAccessRead)
        ok = SetLock(fd, kHoldsRead, F_RDLCK) && ok;
    if (access & kIoAccessWrite)
        ok = SetLock(fd, kHoldsWrite, F_RDLCK) && ok;
    if (deny & kIoShareRead)
        ok = SetLock(fd, kDeniesRead, F_RDLCK) && ok;
    if (deny & kIoShareWrite)
        ok = SetLock(fd, kDeniesWrite, F_RDLCK) && ok;
    if (!ok) {
        // No locks on this file system: sharing cannot be enforced.
        SetLock(fd, kLockBase, F_UNLCK);
        return true;
    }
    bool conflict = ((access & kIoAccessRead) && Held(fd, kDeniesRead)) ||
                    ((access & kIoAccessWrite) && Held(fd, kDeniesWrite)) ||
                    ((deny & kIoShareRead) && Held(fd, kHoldsRead)) ||
                    ((deny & kIoShareWrite) && Held(fd, kHoldsWrite));
    if (conflict) {
        SetLock(fd, kLockBase, F_UNLCK);
        errno = 0;
        return false;
    }
    return true;
}

// Opens a regular file for `access` with the share locks of a stream that
// holds `holds` and allows `share`; `create` adds O_CREAT with `mode` (and
// `exclusive` O_EXCL).  The descriptor, or -1 with errno set (0 for a
// refused share or a file that is not regular).
int OpenLocal(const char* path, uint32_t access, uint32_t holds, uint32_t share, bool create,
              bool exclusive, mode_t mode)
{
    int how = (access & kIoAccessWrite) ? O_RDWR : O_RDONLY;
    int extra = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (create)
        extra |= O_CREAT | (exclusive ? O_EXCL : 0);
    int fd = open(path, how | extra, mode);
    bool locks = true;
    if (fd < 0 && errno == EACCES && access == kIoAccessWrite && !create) {
        // Writable but not readable: usable, but it cannot take read locks.
        fd = open(path, O_WRONLY | extra, mode);
        locks = false;
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = 0;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
        (locks && !TakeShareLocks(fd, holds, share))) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int OpenLocal(const char* path, uint32_t access, uint32_t share)
{
    return OpenLocal(path, access, access, share, false, false, 0);
}

// The access the descriptor serves now: read only until a deferred reopen.
uint32_t HeldAccess(const IoStream* s)
{
    return s->reopenForWrite ? kIoAccessRead : s->access;
}

// Creates `path` as a local file on a fresh record.
int32_t LocalCreate(IoStream* s, const char* path, int32_t flags)
{
    s->ops = &kIoLocalOps;
    bool readOnly = flags & ZUB_IO_CREATE_READONLY;
    bool exclusive = flags & ZUB_IO_CREATE_NEW;
    s->access = readOnly ? kIoAccessRead : kIoAccessRead | kIoAccessWrite;
    s->share = kIoShareRead | kIoShareWrite;
    // The descriptor is writable even for a read-only stream: truncation
    // must follow the share check, and O_TRUNC would come before it.
    int fd = OpenLocal(path, kIoAccessRead | kIoAccessWrite, s->access, s->share, true, exclusive,
                       readOnly ? 0444 : 0666);
    struct stat st;
    if (fd >= 0 && (ftruncate(fd, 0) != 0 ||
                    (readOnly && (fstat(fd, &st) != 0 || fchmod(fd, st.st_mode & 07555) != 0)))) {
        int saved = errno;
        close(fd);
        errno = saved;
        fd = -1;
    }
    if (fd < 0) {
        int32_t r = IoMapLastError(ZUB_ERR_CREATE);
        IoStreamFree(s);
        return r;
    }
    s->file = fd;
    return IoStreamPublish(s);
}

// Opens `target` as a local file on a record the caller set up (access,
// share, reopenForWrite).  -4515 for every failure.
int32_t LocalOpen(IoStream* s, const char* target)
{
    const char* path = SkipFileScheme(target);
    size_t len = strlen(path);
    int fd = -1;
    if (len < static_cast<size_t>(kIoStoredName))
        fd = OpenLocal(path, HeldAccess(s), s->share);
    if (fd < 0) {
        IoStreamFree(s);
        return ZUB_ERR_OPEN;
    }
    s->ops = &kIoLocalOps;
    std::memcpy(s->name, path, len + 1);
    s->file = fd;
    return IoStreamPublish(s);
}

// Opens `name` for `access` and keeps it only if it is still the file `was`
// describes.  The descriptor, or -1 with errno set.
int OpenSameByName(const char* name, const struct stat& was, uint32_t access, uint32_t share)
{
    int fd = OpenLocal(name, access, share);
    struct stat now;
    if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != was.st_dev || now.st_ino != was.st_ino)) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

// Takes the share locks on a fresh descriptor, or closes it.
int Adopt(int fd, uint32_t access, uint32_t share)
{
    if (fd >= 0 && !TakeShareLocks(fd, access, share)) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Turns the read-only descriptor into one with the stream's access, at the
// same position.  0, -4505 when only reading could be had, or a mapped code.
//
// The new descriptors are opened through /proc/self/fd before the old one is
// closed, so they reach the same file even when the name is relative to
// another directory by now or the path was replaced.  Without /proc the name
// is reopened and kept only if it is still the same file.  The share locks
// belong to the old description and go with it, so the new one takes them
// after the close.
int32_t ReopenForWrite(IoStream* s)
{
    off_t pos = lseek(s->file, 0, SEEK_CUR);
    struct stat was;
    if (pos < 0 || fstat(s->file, &was) != 0)
        return IoMapLastError(ZUB_ERR_SEEK);
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", s->file);
    const int flags = O_CLOEXEC | O_NOCTTY;
    // Read access too, as at open: the share locks are read locks.
    int wfd = open(self, ((s->access & kIoAccessWrite) ? O_RDWR : O_RDONLY) | flags);
    bool wfdLocks = true;
    if (wfd < 0 && errno == EACCES && s->access == kIoAccessWrite) {
        wfd = open(self, O_WRONLY | flags);  // writable but not readable: no locks
        wfdLocks = false;
    }
    int rfd = open(self, O_RDONLY | flags);  // the fallback; fails only without /proc
    const bool viaProc = rfd >= 0;
    if (!viaProc && wfd >= 0) {
        close(wfd);
        wfd = -1;
    }

    int fd = s->file;
    s->file = -1;
    s->offsetKnown = 0;
    if (close(fd) != 0) {
        if (wfd >= 0)
            close(wfd);
        if (rfd >= 0)
            close(rfd);
        return IoMapLastError(ZUB_ERR_CLOSE);
    }
    if (viaProc)
        fd = wfdLocks ? Adopt(wfd, s->access, s->share) : wfd;
    else
        fd = OpenSameByName(s->name, was, s->access, s->share);
    bool fellBack = fd < 0;
    if (fellBack) {
        s->access = kIoAccessRead;
        fd = viaProc ? Adopt(rfd, s->access, s->share) : OpenSameByName(s->name, was, s->access, s->share);
        if (fd < 0)
            return IoMapLastError(ZUB_ERR_OPEN);
    } else if (rfd >= 0) {
        close(rfd);
    }
    s->file = fd;
    if (lseek(fd, pos, SEEK_SET) != pos)
        return IoMapLastError(ZUB_ERR_SEEK);
    s->offset = pos;
    s->offsetKnown = 1;
    return fellBack ? ZUB_ERR_WRITE : 0;
}

int32_t LocalWrite(IoStream* s, const void* buffer, int32_t count)
{
    if (s->reopenForWrite) {
        int32_t r = ReopenForWrite(s);
        if (r != 0)
            return r;
    }
    if (!(s->access & kIoAccessWrite)) {
        errno = EACCES;
        return IoMapLastError(ZUB_ERR_WRITE);
    }
    const char* p = static_cast<const char*>(buffer);
    size_t left = static_cast<size_t>(count);
    const int32_t knewOffset = s->offsetKnown;
    s->offsetKnown = 0;  // until the whole count is written
    while (left > 0) {
        ssize_t n = write(s->file, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (errno == ENOSPC || errno == EDQUOT)
                return ZUB_ERR_DISK_FULL;
            return IoMapLastError(ZUB_ERR_WRITE);
        }
        if (n == 0)
            return ZUB_ERR_DISK_FULL;
        p += n;
        left -= static_cast<size_t>(n);
    }
    s->reopenForWrite = 0;
    s->offset += count;
    s->offsetKnown = knewOffset;
    return 0;
}

int32_t LocalRead(IoStream* s, void* buffer, int32_t count)
{
    if (!(HeldAccess(s) & kIoAccessRead)) {
        errno = EACCES;
        return IoMapLastError(ZUB_ERR_READ);
    }
    char* p = static_cast<char*>(buffer);
    int32_t got = 0;
    while (got < count) {
        ssize_t n = read(s->file, p + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            s->offsetKnown = 0;
            return IoMapLastError(ZUB_ERR_READ);
        }
        if (n == 0)
            break;
        got += static_cast<int32_t>(n);
    }
    s->offset += got;
    return got;
}

int32_t LocalSeek(IoStream* s, int32_t offset, int32_t origin)
{
    off_t from;
    if (origin == 0) {
        from = 0;
    } else if (origin == 1) {
        from = s->offsetKnown ? s->offset : lseek(s->file, 0, SEEK_CUR);
    } else if (origin == 2) {
        struct stat st;
        from = fstat(s->file, &st) == 0 ? st.st_size : -1;
    } else {
        errno = EINVAL;
        return IoMapLastError(ZUB_ERR_SEEK);
    }
    if (from < 0)
        return IoMapLastError(ZUB_ERR_SEEK);
    off_t target = from + offset;
    if (target < 0 || target > INT32_MAX)
        return ZUB_ERR_SEEK;
    if (!s->offsetKnown || s->offset != target) {
        if (lseek(s->file, target, SEEK_SET) != target) {
            s->offsetKnown = 0;
            return IoMapLastError(ZUB_ERR_SEEK);
        }
        s->offset = target;
        s->offsetKnown = 1;
    }
    return static_cast<int32_t>(target);
}

int32_t LocalClose(IoStream* s)
{
    int fd = s->file;
    s->file = -1;
    int r = close(fd);
    int saved = errno;
    IoStreamFree(s);
    errno = saved;
    return r == 0 ? 0 : IoMapLastError(ZUB_ERR_CLOSE);
}

// Access and sharing from the open flags.
void OpenRights(int32_t flags, uint32_t* access, uint32_t* share)
{
    switch (flags & 0x3) {
    case 0: *access = kIoAccessRead; break;
    case 1: *access = kIoAccessWrite; break;
    default: *access = kIoAccessRead | kIoAccessWrite; break;
    }
    switch (flags & 0xF0) {
    case ZUB_IO_DENY_ALL: *share = 0; break;
    case ZUB_IO_DENY_WRITE: *share = kIoShareRead; break;
    case ZUB_IO_DENY_READ: *share = kIoShareWrite; break;
    default: *share = kIoShareRead | kIoShareWrite; break;
    }
}

// Buffer and count of Read and Write: a negative count or a missing buffer
// is an invalid parameter.
bool BadTransfer(const void* buffer, int32_t count)
{
    return count < 0 || (!buffer && count > 0);
}

}  // namespace

const IoStreamOps kIoLocalOps = {LocalClose, LocalWrite, LocalRead, LocalSeek};

// ---- Records ---------------------------------------------------------------------

IoStream* IoStreamNew()
{
    auto* s = static_cast<IoStream*>(HeapAllocZero(sizeof(IoStream)));
    if (!s)
        return nullptr;
    s->file = -1;
    s->handle = ReserveHandle();
    if (s->handle == 0) {
        HeapFree(s);
        errno = EMFILE;
        return nullptr;
    }
    return s;
}

int32_t IoStreamPublish(IoStream* s)
{
    uint32_t i = (static_cast<uint32_t>(s->handle) & kSlotCount) - 1;
    g_slots[i].stream.store(s, std::memory_order_release);
    return s->handle;
}

void IoStreamFree(IoStream* s)
{
    if (!s)
        return;
    IoUrlRelease(s);
    ReleaseHandle(s->handle);
    HeapFree(s);
}

// ---- Error mapping ----------------------------------------------------------------

int32_t IoMapLastError(int32_t defaultCode)
{
    switch (errno) {
    case EINVAL:
        return ZUB_ERR_INVALID;
    case ENOENT:
    case ENOTDIR:
        return ZUB_ERR_NOT_FOUND;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENAMETOOLONG:
    case EPIPE:
        return ZUB_ERR_RESOURCES;
    case EACCES:
    case EPERM:
    case EROFS:
        return ZUB_ERR_ACCESS;
    case EBADF:
        return ZUB_ERR_BAD_HANDLE;
    default:
        return defaultCode;
    }
}

IOFns IoDefaultTable()
{
    IOFns t{};
    t.version = 3;
    t.Create = IoCreate;
    t.Delete = IoDelete;
    t.Open = IoOpen;
    t.Close = IoClose;
    t.Write = IoWrite;
    t.Read = IoRead;
    t.Seek = IoSeek;
    return t;
}

// ---- Slots ---------------------------------------------------------------------------

extern "C" {

int32_t IoCreate(const char* name, int32_t arg2, int32_t arg3, const char* arg4, int32_t flags)
{
    char work[kIoNameBuffer];
    if (!CopyName(work, name))
        return ZUB_ERR_CREATE;
    errno = 0;
    IoStream* s = IoStreamNew();
    if (!s)
        return IoMapLastError(ZUB_ERR_NO_MEMORY);
    // The lookup rewrites only the copy the driver sees.
    char rewritten[kIoNameBuffer];
    std::memcpy(rewritten, work, strlen(work) + 1);
    if (IoFindDriver(s, rewritten))
        return IoDriverCreate(s, rewritten, arg2, arg3, arg4, flags);
    return LocalCreate(s, SkipFileScheme(work), flags);
}

int32_t IoDelete(const char* name, int32_t arg2)
{
    char work[kIoNameBuffer];
    if (!CopyName(work, name))
        return ZUB_ERR_DELETE;
    char rewritten[kIoNameBuffer];
    std::memcpy(rewritten, work, strlen(work) + 1);
    if (IoDriver* driver = IoFindDriver(nullptr, rewritten))
        return IoDriverDelete(driver, rewritten, arg2);
    if (unlink(SkipFileScheme(work)) != 0)
        return IoMapLastError(ZUB_ERR_DELETE);
    return 0;
}

int32_t IoOpen(const char* name, int32_t arg2, int32_t arg3, const char* baseUrl, int32_t flags)
{
    char work[kIoNameBuffer];
    if (!CopyName(work, name))
        return ZUB_ERR_OPEN;
    const char* base = baseUrl ? baseUrl : "";
    uint32_t access, share;
    OpenRights(flags, &access, &share);
    errno = 0;
    IoStream* s = IoStreamNew();
    if (!s)
        return IoMapLastError(ZUB_ERR_NO_MEMORY);
    s->access = access;
    s->share = share;
    if (access & kIoAccessWrite)
        s->reopenForWrite = 1;
    char target[kIoNameBuffer];
    std::memcpy(target, work, strlen(work) + 1);
    if (IoFindDriver(s, work))
        return IoDriverOpen(s, work, target, arg2, arg3, baseUrl, flags);
    int32_t h = IoUrlOpen(s, work, target, base, flags);
    if (h != 0)
        return h;
    // A URL that could not be opened is no local path, even where the file
    // system would take "http://host/x" as a relative name: a file planted
    // there must not be served in the resource's place.
    if (IoIsUrlName(target)) {
        IoStreamFree(s);
        return ZUB_ERR_OPEN;
    }
    return LocalOpen(s, target);
}

int32_t IoClose(int32_t handle)
{
    if (handle == 0)
        return 0;
    Pinned pin(handle);
    IoStream* s = pin.Retire();
    if (!s)
        return ZUB_ERR_BAD_HANDLE;
    return s->ops->close(s);
}

int32_t IoWrite(int32_t handle, const void* buffer, int32_t count)
{
    Pinned pin(handle);
    IoStream* s = pin.get();
    if (!s)
        return ZUB_ERR_BAD_HANDLE;
    if (BadTransfer(buffer, count))
        return ZUB_ERR_INVALID;
    return s->ops->write(s, buffer, count);
}

int32_t IoRead(int32_t handle, void* buffer, int32_t count)
{
    Pinned pin(handle);
    IoStream* s = pin.get();
    if (!s)
        return ZUB_ERR_BAD_HANDLE;
    if (BadTransfer(buffer, count))
        return ZUB_ERR_INVALID;
    return s->ops->read(s, buffer, count);
}

int32_t IoSeek(int32_t handle, int32_t offset, int32_t origin)
{
    Pinned pin(handle);
    IoStream* s = pin.get();
    if (!s)
        return ZUB_ERR_BAD_HANDLE;
    return s->ops->seek(s, offset, origin);
}

}  // extern "C"
