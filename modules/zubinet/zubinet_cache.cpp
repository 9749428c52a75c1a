// The disk cache: its folder, its entries, the temporary files downloads
// are written to, and the bound on its size.
//
// Layout: the folder holds, per URL, a body named by the SHA-256 of the URL
// and its record under the same name plus ".meta" (zubinet_fresh.cpp), and
// once a URL with credentials was fetched, "secret": the key of the HMAC
// that ties such entries to their credentials (zubinet_transfer.cpp).  No
// part of a URL (a password in it included) becomes a file name, and no URL
// can name a path outside the folder.
//
// Trust: the folder is used only when it is a real folder (no link), owned
// by this user and writable by no one else; it is never repaired, since
// whatever is in a folder others could write is suspect.  It is held open
// and every file in it is reached relative to that descriptor.  Bodies and
// records are opened with O_NOFOLLOW | O_NONBLOCK (no link, no FIFO that
// blocks) and must be regular files of this user with no group or other
// access; a record must describe the very body beside it (device, inode,
// size, modification time).  Anything else counts as missing, and the next
// download replaces it.
//
// Atomicity: a body is written to an unnamed file (O_TMPFILE) and given its
// name by one rename when complete, then its record is renamed into place;
// between the two renames the pair does not match and reads as missing.  A
// record alone is replaced the same way.  Where the file system has no
// unnamed files, a ".part." name is used and removed on every failure
// (and by the size bound's scan once a day old, should a process die).
//
// Size: after each stored download, least-recently-used entries (by the
// access time each use sets) are removed until the folder holds at most
// ZUBINET_CACHE_MAX_BYTES.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zubinet_internal.h"

namespace zubinet {
namespace {

constexpr char kMetaSuffix[] = ".meta";
constexpr char kPartPrefix[] = ".part.";
constexpr size_t kMaxMeta = 64 * 1024;
constexpr time_t kLeftoverAge = 86400;

bool IsKey(const char* name)
{
    size_t n = 0;
    for (; name[n]; ++n)
        if (!((name[n] >= '0' && name[n] <= '9') || (name[n] >= 'a' && name[n] <= 'f')))
            return false;
    return n == 64;
}

// Makes every missing folder of an absolute path, 0700 as the XDG rules ask.
bool MakePath(const std::string& path)
{
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        struct stat st;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

std::string CacheBase()
{
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string h = home && home[0] == '/' ? home : "";
        if (h.empty()) {
            struct passwd pw;
            struct passwd* found = nullptr;
            char buf[4096];
            if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found &&
                found->pw_dir && found->pw_dir[0] == '/')
                h = found->pw_dir;
        }
        if (h.empty())
            return "";
        base = h + "/.cache";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

// A regular file of this user with no group or other access, reached with
// no link; -1 for anything else.
int OpenTrusted(int dir, const std::string& name, struct stat* st)
{
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != geteuid() ||
        (st->st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ReadSmall(int fd, size_t limit, std::string* out)
{
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > limit)
            return false;
    }
}

std::string RandomName()
{
    unsigned char r[8] = {};
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::memcpy(r, &ts.tv_nsec, sizeof ts.tv_nsec < sizeof r ? sizeof ts.tv_nsec : sizeof r);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string s = kPartPrefix;
    for (unsigned char c : r) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// Renames `from` over `to`; a folder in the way (which nothing of ours
// makes) is removed when empty.
bool RenameOver(int dir, const std::string& from, const std::string& to)
{
    if (renameat(dir, from.c_str(), dir, to.c_str()) == 0)
        return true;
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
        return false;
    return unlinkat(dir, to.c_str(), AT_REMOVEDIR) == 0 &&
           renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

// Gives the temporary the name `final`, replacing whatever had it.
bool NameAs(Temp* t, const std::string& final)
{
    if (t->name.empty()) {
        // An unnamed file gets a name by linking its /proc entry, then the
        // rename that replaces atomically.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", t->fd);
        std::string link = RandomName();
        if (linkat(AT_FDCWD, self, t->dir, link.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return false;
        if (!RenameOver(t->dir, link, final)) {
            unlinkat(t->dir, link.c_str(), 0);
            return false;
        }
        return true;
    }
    if (!RenameOver(t->dir, t->name, final))
        return false;
    t->name.clear();
    return true;
}

void SetIdentity(const struct stat& st, Meta* m)
{
    m->dev = st.st_dev;
    m->ino = st.st_ino;
    m->size = st.st_size;
    m->mtimeSec = st.st_mtim.tv_sec;
    m->mtimeNsec = st.st_mtim.tv_nsec;
}

bool SameBody(const struct stat& st, const Meta& m)
{
    return m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
           m.mtimeSec == st.st_mtim.tv_sec && m.mtimeNsec == st.st_mtim.tv_nsec;
}

bool WriteMeta(int dir, const std::string& key, const Meta& m)
{
    Temp t;
    if (!MakeTemp(dir, &t))
        return false;
    const std::string text = FormatMeta(m);
    bool ok = WriteAll(t.fd, text.data(), text.size()) && NameAs(&t, key + kMetaSuffix);
    DropTemp(&t);
    return ok;
}

// The names in the folder.
std::vector<std::string> Names(int dir)
{
    std::vector<std::string> names;
    int fd = dup(dir);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return names;
    }
    rewinddir(d);
    while (struct dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

constexpr char kSecretName[] = "secret";
constexpr size_t kSecretSize = 32;

bool RandomBytes(std::string* out, size_t n)
{
    out->assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(&(*out)[got], n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The folder's secret when it has a trusted one of the right size.
bool ReadSecret(int dir, std::string* secret)
{
    struct stat st;
    int fd = OpenTrusted(dir, kSecretName, &st);
    if (fd < 0)
        return false;
    bool ok = st.st_size == static_cast<off_t>(kSecretSize) && ReadSmall(fd, kSecretSize, secret) &&
              secret->size() == kSecretSize;
    close(fd);
    return ok;
}

}  // namespace

std::string CredentialSecret(int dir)
{
    // Without a folder (or one whose secret cannot be kept) a secret of this
    // process's: such keys name nothing on disk that outlives it.
    static const std::string own = [] {
        std::string r;
        return RandomBytes(&r, kSecretSize) ? r : std::string();
    }();
    if (dir < 0)
        return own;
    std::string secret;
    if (ReadSecret(dir, &secret))
        return secret;
    // Written whole under a temporary name, then linked in: a second process
    // making one at the same time loses the link and reads the winner's.
    std::string fresh;
    if (!RandomBytes(&fresh, kSecretSize))
        return own;
    const std::string temp = RandomName();
    int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return own;
    bool written = WriteAll(fd, fresh.data(), fresh.size()) && fsync(fd) == 0;
    close(fd);
    bool linked = written && linkat(dir, temp.c_str(), dir, kSecretName, 0) == 0;
    unlinkat(dir, temp.c_str(), 0);
    if (linked)
        return fresh;
    return ReadSecret(dir, &secret) ? secret : own;
}

bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

Folder OpenFolder()
{
    Folder f;
    const std::string base = CacheBase();
    if (base.empty()) {
        f.refusal = "no home folder to keep it in";
        return f;
    }
    f.path = base + "/zubinet";
    if (!MakePath(base) || (mkdir(f.path.c_str(), 0700) != 0 && errno != EEXIST)) {
        f.refusal = std::string("cannot be made: ") + std::strerror(errno);
        return f;
    }
    int fd = open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        f.refusal = errno == ELOOP || (lstat(f.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                        ? "a symbolic link"
                        : errno == ENOTDIR ? "not a folder"
                                           : std::string("cannot be opened: ") + std::strerror(errno);
        return f;
    }
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid())
        f.refusal = "owned by another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        f.refusal = "writable by others";
    if (!f.refusal.empty()) {
        close(fd);
        return f;
    }
    f.fd = fd;
    return f;
}

void CloseFolder(Folder* f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}

bool ReadEntry(int dir, const std::string& key, Entry* e)
{
    if (dir < 0)
        return false;
    struct stat body, meta;
    int fd = OpenTrusted(dir, key, &body);
    if (fd < 0)
        return false;
    int mfd = OpenTrusted(dir, key + kMetaSuffix, &meta);
    std::string text;
    Meta m;
    bool ok = mfd >= 0 && ReadSmall(mfd, kMaxMeta, &text) && ParseMeta(text, &m) &&
              SameBody(body, m) && body.st_size <= kMaxResource;
    if (mfd >= 0)
        close(mfd);
    if (!ok) {
        close(fd);
        return false;
    }
    e->fd = fd;
    e->meta = m;
    return true;
}

void CloseEntry(Entry* e)
{
    if (e->fd >= 0)
        close(e->fd);
    e->fd = -1;
}

void TouchEntry(int fd)
{
    // An explicit time: the file systems' own clock is too coarse to order
    // uses a few milliseconds apart.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    futimens(fd, times);
}

bool RewriteMeta(int dir, const std::string& key, int bodyFd, Meta m)
{
    struct stat st;
    if (dir < 0 || fstat(bodyFd, &st) != 0)
        return false;
    SetIdentity(st, &m);
    return WriteMeta(dir, key, m);
}

void RemoveEntry(int dir, const std::string& key)
{
    if (dir < 0)
        return;
    unlinkat(dir, key.c_str(), 0);
    unlinkat(dir, (key + kMetaSuffix).c_str(), 0);
}

bool MakeTemp(int dir, Temp* t)
{
    *t = Temp();
    if (dir >= 0) {
        t->dir = dir;
        t->fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        for (int tries = 0; t->fd < 0 && tries < 8; ++tries) {
            if (tries == 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return false;
            t->name = RandomName();
            t->fd = openat(dir, t->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600);
            if (t->fd < 0)
                t->name.clear();
        }
    } else {
        const char* env = std::getenv("TMPDIR");
        std::string tmp = env && env[0] == '/' ? env : "/tmp";
        t->fd = open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (t->fd < 0) {
            std::string path = tmp + "/zubinet.XXXXXX";
            t->fd = mkostemp(path.data(), O_CLOEXEC);
            if (t->fd >= 0)
                unlink(path.c_str());
        }
    }
    // The owner must read it back whatever the umask.
    return t->fd >= 0 && fchmod(t->fd, 0600) == 0;
}

void Unname(Temp* t)
{
    if (!t->name.empty())
        unlinkat(t->dir, t->name.c_str(), 0);
    t->name.clear();
}

void DropTemp(Temp* t)
{
    Unname(t);
    if (t->fd >= 0)
        close(t->fd);
    t->fd = -1;
}

bool StoreEntry(int dir, const std::string& key, Temp* t, Meta m)
{
    struct stat st;
    // On disk before it gets its name: a crash must not leave a short body.
    if (dir < 0 || t->dir != dir || fsync(t->fd) != 0)
        return false;
    TouchEntry(t->fd);
    if (fstat(t->fd, &st) != 0)
        return false;
    SetIdentity(st, &m);
    if (!NameAs(t, key))
        return false;
    if (!WriteMeta(dir, key, m)) {
        unlinkat(dir, key.c_str(), 0);
        return false;
    }
    return true;
}

void Evict(int dir, int64_t limit, const std::string& keep)
{
    struct Use {
        std::string key;
        int64_t bytes;
        struct timespec atime;
    };
    std::vector<Use> uses;
    int64_t total = 0;
    const time_t now = time(nullptr);
    for (const std::string& name : Names(dir)) {
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (name.compare(0, sizeof kPartPrefix - 1, kPartPrefix) == 0) {
            if (now - st.st_mtim.tv_sec > kLeftoverAge)
                unlinkat(dir, name.c_str(), 0);
            continue;
        }
        total += st.st_size;
        if (IsKey(name.c_str()))
            uses.push_back({name, st.st_size, st.st_atim});
    }
    if (total <= limit)
        return;
    std::sort(uses.begin(), uses.end(), [&keep](const Use& a, const Use& b) {
        if ((a.key == keep) != (b.key == keep))
            return b.key == keep;
        if (a.atime.tv_sec != b.atime.tv_sec)
            return a.atime.tv_sec < b.atime.tv_sec;
        if (a.atime.tv_nsec != b.atime.tv_nsec)
            return a.atime.tv_nsec < b.atime.tv_nsec;
        return a.key < b.key;
    });
    for (const Use& u : uses) {
        if (total <= limit)
            break;
        if (u.key == keep)
            continue;  // the entry just stored stays, even alone over the bound
        struct stat st;
        int64_t meta = fstatat(dir, (u.key + kMetaSuffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                           ? st.st_size
                           : 0;
        RemoveEntry(dir, u.key);
        total -= u.bytes + meta;
    }
}

std::vector<Listed> ListEntries(int dir)
{
    std::vector<Listed> out;
    for (const std::string& name : Names(dir)) {
        if (!IsKey(name.c_str()))
            continue;
        Entry e;
        if (!ReadEntry(dir, name, &e))
            continue;
        struct stat st;
        int64_t lastUse = fstat(e.fd, &st) == 0 ? st.st_atim.tv_sec : 0;
        out.push_back({name, e.meta, lastUse});
        CloseEntry(&e);
    }
    return out;
}

int32_t ClearAll(int dir)
{
    int32_t removed = 0;
    for (const std::string& name : Names(dir)) {
        const size_t n = name.size();
        const size_t suffix = sizeof kMetaSuffix - 1;
        const bool key = IsKey(name.c_str());
        const bool meta = n > suffix && name.compare(n - suffix, suffix, kMetaSuffix) == 0 &&
                          IsKey(name.substr(0, n - suffix).c_str());
        const bool part = name.compare(0, sizeof kPartPrefix - 1, kPartPrefix) == 0;
        if ((key || meta || part) && unlinkat(dir, name.c_str(), 0) == 0 && key)
            ++removed;
    }
    return removed;
}

}  // namespace zubinet
