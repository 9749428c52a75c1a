// Output targets: see output.h for the rules.
#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace zubtool {

namespace {

// How many symlinks are followed before the target counts as a loop.
constexpr int kMaxLinks = 40;
// The longest file name the driver opens or creates; a longer temporary
// name gets the PNG through memory instead.
constexpr size_t kDriverNameMax = 260;
// How much of the target's name the temporary name repeats, so that it
// stays within a folder entry's 255 bytes.
constexpr size_t kTempStemMax = 100;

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

unsigned gOutputs = 0;  // tells apart the names of several outputs of one run
bool gStdoutFailed = false;

// The temporary file of the job under way, for a signal that ends the
// command before the job does: the handler may only unlink a fixed buffer.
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

// Installs the handler and holds the guarded signals back until the
// returned mask is restored, so a signal that comes while the temporary file
// is being created is handled once its name is known.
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

}  // namespace

bool StdoutFailureReported() { return gStdoutFailed; }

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
    std::free(memBuf_);
}

Failure Output::writeFailure(int err) const
{
    if (arg_ == "-") {
        gStdoutFailed = true;
        return SystemFailure("writing standard output", err);
    }
    return SystemFailure("cannot write", err);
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

// A new file beside `final`, with the mode a new file gets (the umask
// applies); a file it replaces passes on its mode and owner.
bool Output::openTemp(const std::string& final, Failure* failure)
{
    std::string stem =
        DirOf(final) + "/." + BaseOf(final).substr(0, kTempStemMax) + ".zubpng-" + std::to_string(getpid()) + "-";
    int err = EEXIST;
    const sigset_t previous = HoldSignalsForTemp();
    for (unsigned attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string name = stem + std::to_string(gOutputs++) + "-" + std::to_string(std::rand() % 100000);
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd_ >= 0) {
            temp_ = name;
            GuardTemp(temp_);
            break;
        }
        err = errno;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    struct stat old;
    bool exists = stat(final.c_str(), &old) == 0;
    if (fd_ < 0) {
        // A folder we cannot create in may still hold a file we may write.
        bool denied = err == EACCES || err == EPERM || err == EROFS;
        if (denied && exists && S_ISREG(old.st_mode) && access(final.c_str(), W_OK) == 0) {
            kind_ = Kind::CopyAtEnd;
            return true;
        }
        *failure = CreateFailure(err);
        return false;
    }
    // Best effort: where they cannot be passed on, the new file keeps the
    // safe mode and owner it was created with.
    if (exists && fchmod(fd_, old.st_mode & 07777) == 0 && geteuid() == 0)
        (void)!fchown(fd_, old.st_uid, old.st_gid);
    return true;
}

bool Output::open(bool png, Failure* failure)
{
    png_ = png;
    if (arg_ == "-") {
        kind_ = Kind::Stdout;
    } else {
        if (!resolve(&target_, failure))
            return false;
        if (kind_ == Kind::Replace && !openTemp(target_, failure))
            return false;
    }
    if (png) {
        if (kind_ == Kind::Replace && temp_.size() <= kDriverNameMax) {
            driverName_ = temp_;
        } else {
            memName_ = "zubpng-out-" + std::to_string(getpid()) + "-" + std::to_string(gOutputs++);
            driverName_ = "mem://" + memName_;
        }
        return true;
    }
    switch (kind_) {
    case Kind::Stdout:
        stream_ = stdout;
        break;
    case Kind::Replace:
        stream_ = fdopen(fd_, "wb");
        if (stream_)
            fd_ = -1;
        break;
    case Kind::Through:
        fd_ = ::open(arg_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) {
            *failure = CreateFailure(errno, "cannot open");
            return false;
        }
        stream_ = fdopen(fd_, "wb");
        if (stream_)
            fd_ = -1;
        break;
    case Kind::CopyAtEnd:
        stream_ = open_memstream(&memBuf_, &memSize_);
        break;
    }
    if (!stream_) {
        *failure = writeFailure(errno);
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
    if (kind_ == Kind::Replace) {
        std::vector<uint8_t> png;
        if (!memName_.empty() && (!host_.takeImage(memName_, &png, failure) ||
                                  !writeAll(fd_, png.data(), png.size(), failure)))
            return false;
        if (fd_ >= 0) {
            int r = close(fd_);
            fd_ = -1;
            if (r != 0) {
                *failure = writeFailure(errno);
                return false;
            }
        }
        if (rename(temp_.c_str(), target_.c_str()) != 0) {
            *failure = writeFailure(errno);
            return false;
        }
        committed_ = true;
        return true;
    }

    std::vector<uint8_t> png;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(memBuf_);
    size_t size = memSize_;
    if (png_) {
        if (!host_.takeImage(memName_, &png, failure))
            return false;
        bytes = png.data();
        size = png.size();
    }
    if (kind_ == Kind::Stdout) {
        if (png_ && (std::fwrite(bytes, 1, size, stdout) != size || std::fflush(stdout) != 0)) {
            *failure = writeFailure(errno);
            return false;
        }
        committed_ = true;
        return true;
    }
    if (png_ || kind_ == Kind::CopyAtEnd) {
        int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (kind_ == Kind::CopyAtEnd ? O_TRUNC : 0);
        fd_ = ::open(kind_ == Kind::CopyAtEnd ? target_.c_str() : arg_.c_str(), flags);
        if (fd_ < 0) {
            *failure = CreateFailure(errno, "cannot open");
            return false;
        }
        if (!writeAll(fd_, bytes, size, failure))
            return false;
        int r = close(fd_);
        fd_ = -1;
        if (r != 0) {
            *failure = writeFailure(errno);
            return false;
        }
    }
    committed_ = true;
    return true;
}

}  // namespace zubtool
