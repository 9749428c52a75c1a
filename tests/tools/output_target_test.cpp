// Where the command writes: a job's output replaces its target only when the
// whole job succeeded, and a failed job leaves every path as it found it.
// Guards against the clean-up of a failed job unlinking what the command did
// not create (a device node, a FIFO, a symlink, the user's older file), and
// against a half-written file taking the place of a good one.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tool_support.h"

using namespace tooltest;

namespace {

// What lstat and the bytes say about one folder entry.
struct Entry {
    mode_t type = 0;
    mode_t perms = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    std::string content;  // regular files
    std::string link;     // symlinks: the text of the link

    bool operator==(const Entry& o) const
    {
        return type == o.type && perms == o.perms && ino == o.ino && rdev == o.rdev && content == o.content &&
               link == o.link;
    }
};

std::map<std::string, Entry> Snapshot(const std::string& dir)
{
    std::map<std::string, Entry> entries;
    for (const auto& de : std::filesystem::directory_iterator(dir)) {
        std::string path = de.path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        Entry e;
        e.type = st.st_mode & S_IFMT;
        e.perms = st.st_mode & 07777;
        e.ino = st.st_ino;
        e.rdev = st.st_rdev;
        if (S_ISREG(st.st_mode))
            e.content = ReadBytes(path);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(path.c_str(), buf, sizeof buf);
            e.link.assign(buf, n > 0 ? size_t(n) : 0);
        }
        entries[de.path().filename().string()] = e;
    }
    return entries;
}

// A null device node of our own, or false where nodes cannot be made (not
// root, or no CAP_MKNOD).
bool MakeNullNode(const std::string& path)
{
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

// An output target and the file that should end up holding a successful
// job's output ("" when the output goes through a node, not into a file).
struct Target {
    const char* name;
    std::function<bool(const TempDir&)> make;  // false: cannot be made here
    const char* operand;                        // the OUTPUT given to the job
    const char* holder;
    bool fifo = false;
};

std::vector<Target> Targets()
{
    auto old = [](const TempDir& d, const char* name) {
        WriteBytes(d.path(name), "the user's older file\n");
        return true;
    };
    return {
        {"new file", [](const TempDir&) { return true; }, "out", "out"},
        {"existing file", [=](const TempDir& d) { return old(d, "out"); }, "out", "out"},
        {"symlink to a file",
         [=](const TempDir& d) { return old(d, "real") && symlink("real", d.path("out").c_str()) == 0; }, "out",
         "real"},
        {"chain of symlinks",
         [=](const TempDir& d) {
             std::filesystem::create_directory(d.path("sub"));
             return old(d, "sub/real") && symlink("real", d.path("sub/hop").c_str()) == 0 &&
                    symlink("sub/hop", d.path("out").c_str()) == 0;
         },
         "out", "sub/real"},
        {"dangling symlink", [](const TempDir& d) { return symlink("absent", d.path("out").c_str()) == 0; }, "out",
         "absent"},
        {"fifo", [](const TempDir& d) { return mkfifo(d.path("out").c_str(), 0644) == 0; }, "out", "", true},
        {"character device", [](const TempDir& d) { return MakeNullNode(d.path("out")); }, "out", ""},
    };
}

struct Job {
    const char* name;
    std::vector<std::string> args;  // OUTPUT is appended
    bool succeeds;
};

// Fixtures in `dir`: a good PNG and netpbm image, a PNG whose rows stop
// before its height, and a netpbm image whose data stops early.
std::vector<Job> Jobs(const TempDir& dir)
{
    PngFixture ok;
    ok.width = 5;
    ok.height = 3;
    for (int i = 0; i < 15 + 3; ++i)
        ok.scanlines += char(i % 6 == 0 ? 0 : 40 * i);
    WriteBytes(dir.path("ok.png"), MakePng(ok));
    PngFixture tall = ok;
    tall.height = 40;
    WriteBytes(dir.path("tall.png"), MakePng(tall));
    WriteBytes(dir.path("ok.pgm"), MakePnm('g', 3, 2, 255, {0, 50, 100, 150, 200, 250}));
    WriteBytes(dir.path("short.ppm"), "P6\n100 100\n255\nabc");
    return {
        {"decode", {"decode", dir.path("ok.png")}, true},
        {"decode --raw", {"decode", "--raw", dir.path("ok.png")}, true},
        {"convert", {"convert", dir.path("ok.png")}, true},
        {"encode", {"encode", dir.path("ok.pgm")}, true},
        {"decode of a short image", {"decode", dir.path("tall.png")}, false},
        {"decode --raw of a short image", {"decode", "--raw", dir.path("tall.png")}, false},
        {"convert of a short image", {"convert", dir.path("tall.png")}, false},
        {"encode of a short image", {"encode", dir.path("short.ppm")}, false},
    };
}

std::string Drain(int fd)
{
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    return got;
}

TEST(ToolOutputTarget, FailedJobsLeaveEveryPathAsItWas)
{
    TempDir fixtures;
    std::vector<Job> jobs = Jobs(fixtures);
    bool skippedNodes = false;
    for (const Job& job : jobs) {
        for (const Target& t : Targets()) {
            SCOPED_TRACE(std::string(job.name) + " into " + t.name);
            TempDir dir;
            if (!t.make(dir)) {
                skippedNodes = true;
                continue;
            }
            int reader = t.fifo ? open(dir.path(t.operand).c_str(), O_RDONLY | O_NONBLOCK) : -1;
            std::map<std::string, Entry> before = Snapshot(dir.path(""));
            std::vector<std::string> args = job.args;
            args.push_back(dir.path(t.operand));
            RunResult r = RunTool(args);
            std::string throughFifo = reader >= 0 ? Drain(reader) : "";
            if (reader >= 0)
                close(reader);
            std::map<std::string, Entry> after = Snapshot(dir.path(""));

            if (!job.succeeds) {
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_TRUE(after == before) << "the folder changed";
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> toStdout = job.args;
            toStdout.push_back("-");
            std::string expected = RunTool(toStdout).out;
            ASSERT_FALSE(expected.empty());
            std::string holder = t.holder;
            if (holder.empty()) {
                EXPECT_TRUE(after == before) << "the node changed";
                if (t.fifo) {
                    EXPECT_EQ(throughFifo, expected);
                }
                continue;
            }
            // Only the file the target names changed, and it holds the output.
            EXPECT_EQ(ReadBytes(dir.path(holder)), expected);
            struct stat st;
            ASSERT_EQ(lstat(dir.path(holder).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            for (auto& [name, entry] : before) {
                if (name != holder) {
                    EXPECT_TRUE(after[name] == entry) << name << " changed";
                }
            }
            bool inSub = holder.find('/') != std::string::npos;
            if (inSub) {
                EXPECT_EQ(Snapshot(dir.path("sub")).size(), 2u) << "a file was left beside the target";
            }
            size_t created = inSub || before.count(holder) ? 0 : 1;
            EXPECT_EQ(after.size(), before.size() + created) << "a file was left beside the target";
        }
    }
    if (skippedNodes)
        std::printf("note: device node cases skipped (mknod not permitted here)\n");
}

// /dev/stdout names whatever standard output is (a pipe here) through a
// link into /proc.  A link of our own to the same place stands in for it,
// so a command that removes its target cannot take /dev/stdout with it.
TEST(ToolOutputTarget, LinkToStandardOutputIsWrittenThroughNotReplaced)
{
    TempDir dir;
    std::string link = dir.path("stdout");
    ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
    for (const Job& job : Jobs(dir)) {
        if (!job.succeeds)
            continue;
        SCOPED_TRACE(job.name);
        std::vector<std::string> named = job.args, dash = job.args;
        named.push_back(link);
        dash.push_back("-");
        RunResult r = RunTool(named);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, RunTool(dash).out);
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// A new file gets the mode any new file gets (the umask applies); a
// replaced file keeps its own.
TEST(ToolOutputTarget, ModesOfNewAndReplacedFiles)
{
    TempDir dir;
    WriteBytes(dir.path("in.pgm"), MakePnm('g', 2, 1, 255, {1, 2}));
    std::string tool = ToolPath();
    RunResult r = RunShell("umask 027 && '" + tool + "' encode '" + dir.path("in.pgm") + "' '" + dir.path("new.png") +
                           "'");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(dir.path("new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    WriteBytes(dir.path("private.png"), "old");
    ASSERT_EQ(chmod(dir.path("private.png").c_str(), 0600), 0);
    r = RunShell("umask 022 && '" + tool + "' encode '" + dir.path("in.pgm") + "' '" + dir.path("private.png") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(dir.path("private.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadBytes(dir.path("private.png")), ReadBytes(dir.path("new.png")));

    // An image is no program: set-user-ID and set-group-ID bits do not pass on.
    for (mode_t special : {04000u, 02000u, 06000u}) {
        SCOPED_TRACE(special);
        WriteBytes(dir.path("setid.png"), "old");
        ASSERT_EQ(chmod(dir.path("setid.png").c_str(), special | 0755), 0);
        r = RunTool({"encode", dir.path("in.pgm"), dir.path("setid.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat(dir.path("setid.png").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

}  // namespace

namespace {

// The temporary file's name is longer than its target's: it must neither
// pass a folder entry's 255 bytes nor the driver's 260-byte names, or a
// target the command could always write would fail.
TEST(ToolOutputTarget, LongNamesStillWrite)
{
    TempDir dir;
    WriteBytes(dir.path("in.pgm"), MakePnm('g', 2, 1, 255, {1, 2}));
    std::string expected = RunTool({"encode", dir.path("in.pgm"), "-"}).out;
    ASSERT_FALSE(expected.empty());
    // A folder path that leaves room for a short name only.
    std::string deep = dir.path("");
    while (deep.size() < 235)
        deep += "folder-of-a-deep-tree/";
    std::filesystem::create_directories(deep);
    struct {
        const char* name;
        std::string target;
    } cases[] = {
        {"a name of 230 bytes", dir.path(std::string(226, 'n') + ".png")},
        {"a target of 250 bytes", deep + std::string(250 - deep.size() - 4, 'x') + ".png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.target.size(), 260u);
        for (const char* command : {"encode", "decode"}) {
            SCOPED_TRACE(command);
            std::string source = std::string(command) == "encode" ? dir.path("in.pgm") : c.target;
            std::string target = std::string(command) == "encode" ? c.target : c.target + ".pgm";
            RunResult r = RunTool({command, source, target});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ReadBytes(target), std::string(command) == "encode" ? expected : ReadBytes(dir.path("in.pgm")));
        }
    }
    // Nothing but the outputs was left behind.
    size_t entries = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path(""))) {
        if (e.is_regular_file())
            ++entries;
    }
    EXPECT_EQ(entries, 5u);  // in.pgm and the two outputs of each case
}

}  // namespace

namespace {

// A grey PNG of `side` x `side` zero pixels, deflated as it is written so
// that a big image costs the test almost nothing.
std::string BigBlankPng(uint32_t side)
{
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto chunk = [&](const char* type, const std::string& data) {
        std::string body = std::string(type, 4) + data;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
        return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
    };
    z_stream zs{};
    deflateInit(&zs, 1);
    std::string row(size_t(side) + 1, '\0'), idat;
    char out[65536];
    for (uint32_t y = 0; y <= side; ++y) {
        bool last = y == side;
        zs.next_in = reinterpret_cast<Bytef*>(row.data());
        zs.avail_in = last ? 0 : uInt(row.size());
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out);
            zs.avail_out = sizeof out;
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(out, sizeof out - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    std::string ihdr = be32(side) + be32(side) + std::string("\x08\0\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

bool HasTemporaryFile(const std::string& dir, const std::string& target)
{
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("." + target + ".zubpng-", 0) == 0)
            return true;
    return false;
}

// A job ended by a signal while it writes: the old file stays, and the
// temporary file goes with the command.
TEST(ToolOutputTarget, JobEndedBySignalLeavesNoTemporaryFile)
{
    TempDir dir;
    WriteBytes(dir.path("big.png"), BigBlankPng(16384));
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(sig);
        WriteBytes(dir.path("out.pgm"), "the user's older file\n");
        std::string tool = ToolPath(), source = dir.path("big.png"), target = dir.path("out.pgm");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(tool.c_str(), tool.c_str(), "decode", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        bool seen = false;
        for (int i = 0; i < 60000 && !seen; ++i) {
            seen = HasTemporaryFile(dir.path(""), "out.pgm");
            if (!seen)
                usleep(1000);
        }
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(seen) << "the job never started writing";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the job ended before the signal came; make the image bigger";
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(ReadBytes(target), "the user's older file\n");
        if (sig != SIGKILL) {
            EXPECT_FALSE(HasTemporaryFile(dir.path(""), "out.pgm"));
            continue;
        }
        // Nothing survives SIGKILL: what is left is named as the manual
        // says, ".NAME.zubpng-" and six random letters and digits.
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path("")))
            if (e.path().filename().string().rfind(".out.pgm.zubpng-", 0) == 0)
                left.push_back(e.path().filename().string());
        ASSERT_EQ(left.size(), 1u);
        std::string random = left[0].substr(std::strlen(".out.pgm.zubpng-"));
        EXPECT_EQ(random.size(), 6u) << left[0];
        EXPECT_EQ(random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos)
            << left[0];
        std::filesystem::remove(dir.path(left[0]));
    }
}

}  // namespace

namespace {

// A grey PNG of noise: its decoded and converted forms are about
// `width` x `height` bytes, so a size limit or a small disk is met for sure.
std::string NoisePng(uint32_t width, uint32_t height)
{
    PngFixture f;
    f.width = width;
    f.height = height;
    Lcg lcg(7);
    for (uint32_t y = 0; y < height; ++y) {
        f.scanlines += '\0';
        for (uint32_t x = 0; x < width; ++x)
            f.scanlines += char(lcg.next());
    }
    return MakePng(f);
}

// How a job is run: as another user, under a file-size limit.
struct RunAs {
    bool nobody = false;             // as uid and gid 65534, no groups
    rlim_t fileSize = RLIM_INFINITY;  // RLIMIT_FSIZE
};

std::string ReadAll(FILE* f)
{
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

RunResult RunToolAs(const std::vector<std::string>& args, const RunAs& as)
{
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::vector<std::string> argv{ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        struct rlimit lim = {as.fileSize, as.fileSize};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(126);
        if (as.nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

// Whether uid 65534 can reach and run the built command: a clone under a
// folder only root may enter cannot host the other-user cases.
bool NobodyCanRunTheTool()
{
    const std::string tool = ToolPath();
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        _exit(access(tool.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// Files named like the command's new files, for `target`, in `dir`.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& target)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("." + target + ".zubpng-", 0) == 0)
            found.push_back(e.path().string());
    return found;
}

ino_t InodeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Where the user may not create files: a folder of root's as another user
// (root creates anywhere), or a folder of one's own made read-only.
struct ReadOnlyFolder {
    bool asNobody;
    std::string dir;
    ReadOnlyFolder(const std::string& parent, const std::string& name) : asNobody(geteuid() == 0)
    {
        dir = parent + "/" + name;
        std::filesystem::create_directory(dir);
        chmod(parent.c_str(), 0755);  // others may pass through
    }
    // Puts the target in place, writable by the user the job runs as.
    void place(const std::string& file, const std::string& bytes) const
    {
        WriteBytes(dir + "/" + file, bytes);
        if (asNobody)
            (void)!chown((dir + "/" + file).c_str(), 65534, 65534);
        chmod(dir.c_str(), asNobody ? 0755 : 0555);
    }
    ~ReadOnlyFolder() { chmod(dir.c_str(), 0755); }
};

struct WriteJob {
    const char* name;
    std::vector<std::string> args;  // OUTPUT is appended
};

std::vector<WriteJob> BigJobs(const TempDir& d)
{
    WriteBytes(d.path("noise.png"), NoisePng(600, 400));
    WriteBytes(d.path("noise.pgm"), RunTool({"decode", d.path("noise.png"), "-"}).out);
    chmod(d.path("noise.png").c_str(), 0644);
    chmod(d.path("noise.pgm").c_str(), 0644);
    return {
        {"decode", {"decode", d.path("noise.png")}},
        {"decode --raw", {"decode", "--raw", d.path("noise.png")}},
        {"convert", {"convert", d.path("noise.png")}},
        {"encode", {"encode", d.path("noise.pgm")}},
    };
}

const char kOld[] = "the user's older file\n";

// A file-size limit met while the new file is written: the job fails with
// the system's reason, the old file stays whole and no new file is left,
// whether the new file is made beside the target or elsewhere because the
// target's folder cannot be written.
TEST(ToolOutputTarget, FileSizeLimitKeepsTheOldFile)
{
    TempDir d;
    for (const WriteJob& job : BigJobs(d)) {
        for (bool readOnly : {false, true}) {
            if (readOnly && geteuid() == 0 && !NobodyCanRunTheTool())
                continue;  // as root the case runs as uid 65534, who cannot reach this checkout
            SCOPED_TRACE(std::string(job.name) + (readOnly ? " in a read-only folder" : ""));
            ReadOnlyFolder ro(d.path(""), readOnly ? "ro" : "rw");
            std::string target = ro.dir + "/limit-target.out";
            ro.place("limit-target.out", kOld);
            if (!readOnly)
                chmod(ro.dir.c_str(), 0777);
            std::vector<std::string> args = job.args;
            args.push_back(target);
            RunResult r = RunToolAs(args, {readOnly && ro.asNobody, 64 * 1024});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
            EXPECT_EQ(ReadBytes(target), kOld);
            for (const std::string& dir : {ro.dir, std::string("/tmp"), d.path("")})
                EXPECT_EQ(Leftovers(dir, "limit-target.out"), std::vector<std::string>{}) << dir;
        }
    }
}

// A writable file in a folder the user cannot write is replaced in place
// (it keeps its inode, so its links and owner) once the whole new file was
// made elsewhere on its file system.
TEST(ToolOutputTarget, WritableFileInAReadOnlyFolder)
{
    TempDir d;
    WriteBytes(d.path("ok.pgm"), MakePnm('g', 2, 1, 255, {1, 2}));
    WriteBytes(d.path("short.ppm"), "P6\n100 100\n255\nabc");
    chmod(d.path("ok.pgm").c_str(), 0644);
    chmod(d.path("short.ppm").c_str(), 0644);
    ReadOnlyFolder ro(d.path(""), "ro");
    std::string longer(5000, 'x');  // the new file is shorter: the rest goes
    ro.place("out.png", longer);
    ino_t inode = InodeOf(ro.dir + "/out.png");
    RunResult bad = RunToolAs({"encode", d.path("short.ppm"), ro.dir + "/out.png"}, {ro.asNobody});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(ReadBytes(ro.dir + "/out.png"), longer);
    RunResult good = RunToolAs({"encode", d.path("ok.pgm"), ro.dir + "/out.png"}, {ro.asNobody});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(ReadBytes(ro.dir + "/out.png"), RunTool({"encode", d.path("ok.pgm"), "-"}).out);
    EXPECT_EQ(InodeOf(ro.dir + "/out.png"), inode);
    EXPECT_EQ(Leftovers("/tmp", "out.png"), std::vector<std::string>{});
}

// A small file system of its own, mounted for one test (root only).
class SmallDisk {
public:
    explicit SmallDisk(const std::string& dir, const char* size) : dir_(dir)
    {
        std::filesystem::create_directory(dir);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0755").c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Fills the disk but for about `room` bytes.
    void fill(size_t room) const
    {
        struct statvfs vfs;
        statvfs(dir_.c_str(), &vfs);
        size_t free = size_t(vfs.f_bavail) * vfs.f_bsize;
        WriteBytes(dir_ + "/filler", std::string(free > room ? free - room : 0, 'f'));
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

// A full disk: the job names it, the old file stays whole and no new file
// is left; where the user has no folder on that disk to make the new file
// in, the job is refused before anything is written.
TEST(ToolOutputTarget, FullDiskKeepsTheOldFile)
{
    TempDir d;
    std::vector<WriteJob> jobs = BigJobs(d);
    chmod(d.path("").c_str(), 0755);
    SmallDisk disk(d.path("disk"), "2m");
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string target = d.path("disk/sub/target.out");
    std::filesystem::create_directory(d.path("disk/sub"));
    struct Case {
        const char* name;
        bool nobody;           // the job runs as another user, the folder not its own
        mode_t diskRootMode;   // whether that user may create files elsewhere on the disk
        size_t room;           // free bytes left on the disk
        bool fits;
    } cases[] = {
        {"full disk", false, 0755, 100 * 1024, false},
        {"full disk, read-only folder", true, 0777, 100 * 1024, false},
        {"read-only folder, nowhere else on the disk", true, 0755, 1024 * 1024, false},
        {"read-only folder, room elsewhere on the disk", true, 0777, 1024 * 1024, true},
    };
    const bool otherUser = NobodyCanRunTheTool();
    for (const WriteJob& job : jobs) {
        for (const Case& c : cases) {
            if (c.nobody && !otherUser)
                continue;  // the checkout lies where that user cannot go
            SCOPED_TRACE(std::string(job.name) + ", " + c.name);
            std::filesystem::remove(d.path("disk/filler"));
            WriteBytes(target, kOld);
            (void)!chown(target.c_str(), c.nobody ? 65534 : 0, c.nobody ? 65534 : 0);
            chmod(d.path("disk").c_str(), c.diskRootMode);
            disk.fill(c.room);
            ino_t inode = InodeOf(target);
            std::vector<std::string> args = job.args;
            args.push_back(target);
            RunResult r = RunToolAs(args, {c.nobody});
            EXPECT_EQ(Leftovers(d.path("disk/sub"), "target.out"), std::vector<std::string>{});
            EXPECT_EQ(Leftovers(d.path("disk"), "target.out"), std::vector<std::string>{});
            EXPECT_EQ(Leftovers("/tmp", "target.out"), std::vector<std::string>{});
            if (c.fits) {
                ASSERT_EQ(r.status, 0) << r.err;
                std::vector<std::string> toStdout = job.args;
                toStdout.push_back("-");
                EXPECT_EQ(ReadBytes(target), RunTool(toStdout).out);
                EXPECT_EQ(InodeOf(target), inode);
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(ReadBytes(target), kOld);
            if (c.room < 1024 * 1024) {
                EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
            } else {
                EXPECT_NE(r.err.find("cannot replace"), std::string::npos) << r.err;
            }
        }
    }
    chmod(d.path("disk").c_str(), 0755);
}

// The new file reaches the disk before it takes the target's name, and the
// rename reaches it after: a crash cannot leave an empty file in its place.
TEST(ToolOutputTarget, NewFileIsSyncedBeforeTheRename)
{
    if (RunShell("command -v strace").status != 0)
        GTEST_SKIP() << "no strace";
    TempDir d;
    for (const WriteJob& job : BigJobs(d)) {
        SCOPED_TRACE(job.name);
        // LeakSanitizer cannot run under ptrace; leaks are checked elsewhere.
        std::string cmd = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -o '" +
                          d.path("trace") + "' '" + ToolPath() + "'";
        for (const std::string& a : job.args)
            cmd += " '" + a + "'";
        RunResult r = RunShell(cmd + " '" + d.path("out") + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string trace = ReadBytes(d.path("trace"));
        size_t rename = trace.find("rename");
        ASSERT_NE(rename, std::string::npos) << trace;
        EXPECT_NE(trace.rfind("sync(", rename), std::string::npos) << "no sync before the rename:\n" << trace;
        EXPECT_NE(trace.find("sync(", rename), std::string::npos) << "no sync of the folder after it:\n" << trace;
    }
}

}  // namespace
