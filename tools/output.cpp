// Output targets: see output.h for the rules.
#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace zubtool {

namespace {

// How many symlinks are followed before the target counts as a loop.
constexpr int kMaxLinks = 40;
// The longest file name the driver opens or creates; a longer name for the
// new file gets the PNG through memory instead.
constexpr size_t kDriverNameMax = 260;
// How much of the target's name the new file's name repeats, so that it
// stays within a folder entry's 255 bytes.
constexpr size_t kTempStemMax = 100;
// What one read or write moves when a new file is copied over its target.
constexpr size_t kCopyPiece = size_t(1) << 20;

std::string DirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host code the driver gives for the same system error, so a target
// the command cannot create is reported as the driver would report it.
int32_t HostCodeOf(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR: return ZUB_ERR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ZUB_ERR_ACCESS;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENAMETOOLONG: return ZUB_ERR_RESOURCES;
    case ENOSPC: return ZUB_ERR_DISK_FULL;
    default: return ZUB_ERR_CREATE;
    }
}

Failure CreateFailure(int err, const char* action = "cannot create")
{
    return SystemFailure(action, err, HostCodeOf(err));
}

unsigned gOutputs = 0;  // tells apart the memory images of several outputs of one run
bool gStdoutFailed = false;

// The new file of the job under way, for a signal that ends the command
// before the job does: the handler may only unlink a fixed buffer.
char gTempPath[PATH_MAX + 64];
volatile sig_atomic_t gTempSet = 0;

extern "C" void RemoveTempAndDie(int sig)
{
    if (gTempSet)
        unlink(gTempPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A file-size limit makes writes fail with EFBIG, which every write path
// reports and cleans up after, instead of killing the command mid-file.
void IgnoreFileSizeSignal()
{
    static bool done = false;
    if (!done) {
        signal(SIGXFSZ, SIG_IGN);
        done = true;
    }
}

// Installs the handler and holds the guarded signals back until the
// returned mask is restored, so a signal that comes while the new file is
// being created is handled once its name is known.
sigset_t HoldSignalsForTemp()
{
    static bool installed = false;
    sigset_t guarded, previous;
    sigemptyset(&guarded);
    for (int sig : kGuardedSignals)
        sigaddset(&guarded, sig);
    pthread_sigmask(SIG_BLOCK, &guarded, &previous);
    if (!installed) {
        struct sigaction sa {};
        sa.sa_handler = RemoveTempAndDie;
        sigemptyset(&sa.sa_mask);
        for (int sig : kGuardedSignals)
            sigaction(sig, &sa, nullptr);
        installed = true;
    }
    return previous;
}

void GuardTemp(const std::string& path)
{
    if (path.size() < sizeof gTempPath) {
        std::memcpy(gTempPath, path.c_str(), path.size() + 1);
        gTempSet = 1;
    }
}

void UnguardTemp() { gTempSet = 0; }

// The mode a new file gets: 0666 less the umask (mkostemp makes 0600).
mode_t NewFileMode()
{
    static const mode_t mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// Syncs a folder after an entry in it changed.  A folder that cannot be
// opened for reading, or a file system without folder syncs, is left be.
bool SyncFolder(const std::string& dir, int* err)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    *err = errno;
    close(fd);
    return ok;
}

// Moves all `size` bytes at `at` with `move` (pread or pwrite), through
// interrupted and short transfers; a transfer of nothing is an I/O error.
template <typename Bytes, typename Move>
bool MoveAll(Move move, int fd, Bytes bytes, size_t size, off_t at)
{
    while (size > 0) {
        ssize_t n = move(fd, bytes, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        size -= size_t(n);
        at += n;
    }
    return true;
}

bool PreadAll(int fd, uint8_t* bytes, size_t size, off_t at)
{
    return MoveAll(pread, fd, bytes, size, at);
}

bool PwriteAll(int fd, const uint8_t* bytes, size_t size, off_t at)
{
    return MoveAll(pwrite, fd, bytes, size, at);
}

// Copies bytes [from, to) of `in` to the same place in `out`.
bool CopyRange(int in, int out, off_t from, off_t to, std::vector<uint8_t>* buf)
{
    buf->resize(kCopyPiece);
    for (off_t at = from; at < to;) {
        size_t n = size_t(std::min<off_t>(to - at, off_t(kCopyPiece)));
        if (!PreadAll(in, buf->data(), n, at) || !PwriteAll(out, buf->data(), n, at))
            return false;
        at += off_t(n);
    }
    return true;
}

}  // namespace

bool StdoutFailureReported() { return gStdoutFailed; }

bool RefuseTerminal(const std::string& outArg, bool spelledOut, Failure* failure)
{
    if (outArg != "-" || spelledOut || !isatty(STDOUT_FILENO))
        return false;
    *failure = ToolFailure("standard output is a terminal; redirect it, or give - as OUTPUT to write the image "
                           "there anyway");
    return true;
}

Output::Output(Host& host, const std::string& arg) : host_(host), arg_(arg) {}

Output::~Output()
{
    if (stream_ && stream_ != stdout)
        std::fclose(stream_);
    if (fd_ >= 0)
        close(fd_);
    if (!committed_ && !temp_.empty())
        unlink(temp_.c_str());
    if (!temp_.empty())
        UnguardTemp();
    if (!memName_.empty())
        host_.dropImage(memName_);
}

Failure Output::writeFailure(int err) const
{
    if (arg_ == "-") {
        gStdoutFailed = true;
        return SystemFailure("writing standard output", err);
    }
    return SystemFailure("cannot write", err);
}

// The driver says only that writing failed.  Writing a little more to the
// new file asks the system why; what it wrote is taken back.
Failure Output::driverFailure(int32_t code) const
{
    if (fd_ < 0 || (code != ZUB_ERR_PNG_WRITE && code != ZUB_ERR_WRITE && code != ZUB_ERR_DISK_FULL))
        return HostFailure(code);
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return HostFailure(code);
    static const uint8_t kProbe[65536] = {};
    ssize_t n = pwrite(fd_, kProbe, sizeof kProbe, st.st_size);
    int err = errno;
    (void)!ftruncate(fd_, st.st_size);
    if (n >= 0)
        return HostFailure(code);
    return SystemFailure("cannot write", err, code);
}

// Follows symlinks by hand: the file a link names is the one replaced, in
// the link target's folder, and a dangling link names the file to create.
// Links under /proc name open files rather than paths (/dev/stdout ends
// there), so those are written through.
bool Output::resolve(std::string* final, Failure* failure)
{
    std::string path = arg_;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        if (path.rfind("/proc/", 0) == 0) {
            kind_ = Kind::Through;
            return true;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                *failure = CreateFailure(errno);
                return false;
            }
            *final = path;
            kind_ = Kind::Replace;
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            char buf[PATH_MAX];
            ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
            if (n <= 0) {
                *failure = CreateFailure(n < 0 ? errno : ENOENT);
                return false;
            }
            std::string link(buf, size_t(n));
            path = link[0] == '/' ? link : DirOf(path) + "/" + link;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            *failure = SystemFailure("cannot write", EISDIR);
            return false;
        }
        *final = path;
        kind_ = S_ISREG(st.st_mode) ? Kind::Replace : Kind::Through;
        return true;
    }
    *failure = CreateFailure(ELOOP);
    return false;
}

// A new file ".NAME.zubpng-XXXXXX" in `dir`, the X's made unique by
// mkostemp; errno says why not.
bool Output::makeTemp(const std::string& dir, const std::string& final)
{
    std::string name = dir + (dir.back() == '/' ? "." : "/.") + BaseOf(final).substr(0, kTempStemMax) +
                       ".zubpng-XXXXXX";
    const sigset_t previous = HoldSignalsForTemp();
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    int err = errno;
    if (fd_ >= 0) {
        temp_ = name;
        GuardTemp(temp_);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return fd_ >= 0;
}

// The new file beside `final`, with the mode a new file gets (the umask
// applies); a file it replaces passes on its permissions and owner, but not
// setuid, setgid or sticky bits.  A target in a folder we cannot create in
// gets its new file in the nearest folder above it on the same file system
// that we can, else in a temporary folder on it.
bool Output::openTemp(const std::string& final, Failure* failure)
{
    struct stat old;
    bool exists = stat(final.c_str(), &old) == 0;
    if (makeTemp(DirOf(final), final)) {
        mode_t mode = exists ? mode_t(old.st_mode & 0777) : NewFileMode();
        if (exists && geteuid() == 0)
            (void)!fchown(fd_, old.st_uid, old.st_gid);
        // Best effort: where it cannot be passed on, the new file keeps
        // the safe mode it was created with.
        (void)!fchmod(fd_, mode);
        return true;
    }
    int err = errno;
    bool denied = err == EACCES || err == EPERM;
    if (!denied || !exists || !S_ISREG(old.st_mode) || access(final.c_str(), W_OK) != 0) {
        *failure = CreateFailure(err);
        return false;
    }
    std::vector<std::string> folders;
    char resolved[PATH_MAX];
    if (realpath(DirOf(final).c_str(), resolved)) {
        for (std::string dir = resolved; dir != "/";) {
            dir = DirOf(dir);
            folders.push_back(dir);
        }
    }
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        folders.push_back(tmp);
    for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"})
        folders.push_back(dir);
    if (const char* home = std::getenv("HOME"); home && *home)
        folders.push_back(home);
    for (const std::string& dir : folders) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != old.st_dev ||
            access(dir.c_str(), W_OK | X_OK) != 0)
            continue;
        if (makeTemp(dir, final)) {
            kind_ = Kind::InPlace;
            return true;
        }
    }
    failure->code = ZUB_ERR_ACCESS;
    failure->action = "cannot replace";
    failure->reason = std::string(std::strerror(err)) +
                      " (its folder); no folder on its file system takes the new file first, so it is left as it was";
    return false;
}

bool Output::open(bool png, Failure* failure)
{
    png_ = png;
    IgnoreFileSizeSignal();
    if (arg_ == "-") {
        kind_ = Kind::Stdout;
    } else {
        if (!resolve(&target_, failure))
            return false;
        if (kind_ == Kind::Replace && !openTemp(target_, failure))
            return false;
    }
    const bool toFile = kind_ == Kind::Replace || kind_ == Kind::InPlace;
    if (png) {
        if (toFile && temp_.size() <= kDriverNameMax) {
            driverName_ = temp_;
        } else {
            memName_ = "zubpng-out-" + std::to_string(getpid()) + "-" + std::to_string(gOutputs++);
            driverName_ = "mem://" + memName_;
        }
        return true;
    }
    if (kind_ == Kind::Stdout) {
        stream_ = stdout;
        return true;
    }
    int fd = -1;
    if (toFile) {
        fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    } else {
        fd = ::open(arg_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            *failure = CreateFailure(errno, "cannot open");
            return false;
        }
    }
    stream_ = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!stream_) {
        *failure = writeFailure(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    return true;
}

bool Output::writeAll(int fd, const uint8_t* bytes, size_t size, Failure* failure) const
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *failure = writeFailure(n < 0 ? errno : EIO);
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// The new file, complete and synced, over a target we may write but not
// replace.  What the target gains is written first, past its old end, so
// that a full disk or a size limit is met while the old bytes are still
// all there (and the target is cut back to them); only then are they
// overwritten.
bool Output::copyOverTarget(Failure* failure)
{
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        *failure = writeFailure(errno);
        return false;
    }
    const off_t size = st.st_size;
    int out = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out < 0) {
        *failure = CreateFailure(errno, "cannot open");
        return false;
    }
    std::vector<uint8_t> buf;
    bool ok = fstat(out, &st) == 0;
    const off_t old = ok ? st.st_size : 0;
    if (ok && size > old && !CopyRange(fd_, out, old, size, &buf)) {
        int err = errno;
        (void)!ftruncate(out, old);
        close(out);
        failure->code = 0;
        failure->action = "cannot write";
        failure->reason = std::string(std::strerror(err)) + "; the file is left as it was";
        return false;
    }
    ok = ok && CopyRange(fd_, out, 0, std::min(old, size), &buf) && (size >= old || ftruncate(out, size) == 0) &&
         fsync(out) == 0;
    int err = errno;
    ok = close(out) == 0 && ok;
    if (!ok) {
        *failure = writeFailure(err ? err : errno);
        return false;
    }
    return true;
}

bool Output::commit(Failure* failure)
{
    if (stream_) {
        bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
        int err = errno;
        if (stream_ != stdout) {
            ok = std::fclose(stream_) == 0 && ok;
            if (!ok && err == 0)
                err = errno;
        }
        stream_ = nullptr;
        if (!ok) {
            *failure = writeFailure(err ? err : EIO);
            return false;
        }
    }
    if (kind_ == Kind::Replace || kind_ == Kind::InPlace) {
        std::vector<uint8_t> png;
        if (!memName_.empty() && (!host_.takeImage(memName_, &png, failure) ||
                                  !writeAll(fd_, png.data(), png.size(), failure)))
            return false;
        // Synced before it takes the target's place, so that a crash
        // cannot leave an empty file where the old one was.
        if (fsync(fd_) != 0) {
            *failure = writeFailure(errno);
            return false;
        }
        if (kind_ == Kind::InPlace) {
            if (!copyOverTarget(failure))
                return false;
            close(fd_);
            fd_ = -1;
            unlink(temp_.c_str());
            committed_ = true;
            return true;
        }
        int r = close(fd_);
        fd_ = -1;
        if (r != 0) {
            *failure = writeFailure(errno);
            return false;
        }
        if (rename(temp_.c_str(), target_.c_str()) != 0) {
            *failure = writeFailure(errno);
            return false;
        }
        committed_ = true;
        int err = 0;
        if (!SyncFolder(DirOf(target_), &err)) {
            *failure = writeFailure(err);
            return false;
        }
        return true;
    }
    if (!png_) {
        committed_ = true;
        return true;
    }
    std::vector<uint8_t> png;
    if (!host_.takeImage(memName_, &png, failure))
        return false;
    if (kind_ == Kind::Stdout) {
        if (std::fwrite(png.data(), 1, png.size(), stdout) != png.size() || std::fflush(stdout) != 0) {
            *failure = writeFailure(errno);
            return false;
        }
        committed_ = true;
        return true;
    }
    fd_ = ::open(arg_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        *failure = CreateFailure(errno, "cannot open");
        return false;
    }
    if (!writeAll(fd_, png.data(), png.size(), failure))
        return false;
    int r = close(fd_);
    fd_ = -1;
    if (r != 0) {
        *failure = writeFailure(errno);
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace zubtool
