// Where the command writes: a job's output replaces its target only when the
// whole job succeeded, and a failed job leaves every path as it found it.
// Guards against the clean-up of a failed job unlinking what the command did
// not create (a device node, a FIFO, a symlink, the user's older file), and
// against a half-written file taking the place of a good one.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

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
}

// In a folder the user cannot write, a writable file is still replaced, in
// place and only at the end.  Root writes any folder, so this runs only for
// other users.
TEST(ToolOutputTarget, WritableFileInAReadOnlyFolder)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes every folder";
    TempDir dir;
    std::filesystem::create_directory(dir.path("ro"));
    WriteBytes(dir.path("ok.pgm"), MakePnm('g', 2, 1, 255, {1, 2}));
    WriteBytes(dir.path("short.ppm"), "P6\n100 100\n255\nabc");
    WriteBytes(dir.path("ro/out.png"), "old");
    ASSERT_EQ(chmod(dir.path("ro").c_str(), 0555), 0);
    RunResult bad = RunTool({"encode", dir.path("short.ppm"), dir.path("ro/out.png")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(ReadBytes(dir.path("ro/out.png")), "old");
    RunResult good = RunTool({"encode", dir.path("ok.pgm"), dir.path("ro/out.png")});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(ReadBytes(dir.path("ro/out.png")), RunTool({"encode", dir.path("ok.pgm"), "-"}).out);
    chmod(dir.path("ro").c_str(), 0755);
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
    for (int sig : {SIGTERM, SIGINT}) {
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
        EXPECT_FALSE(HasTemporaryFile(dir.path(""), "out.pgm"));
        EXPECT_EQ(ReadBytes(target), "the user's older file\n");
    }
}

}  // namespace
