// The host version check: the version record read from the host library's
// file (every outcome the check can give), the warning box shown on every
// call while the host is too old, the version read once per process, and the
// warning's texts localised only where a translation keeps the English
// conversions.  Guards against a version read from the wrong place, a
// refusal that goes unannounced, and a translation that smuggles "%n" or an
// extra "%s" into the formatter or overruns the message buffer.
//
// The version is read once per process, so the cases that go through the
// exports run in a fresh copy of this program (a probe) whose host library
// is one of the test builds under out/duvver/<folder>, loaded in
// place of the normal build through LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/zubfmt.h"
#include "duvoradn.h"
#include "io/zubmem.h"
#include "zublocn.h"
#include "zubpng/zubpng.h"

extern char** environ;

namespace {

const std::string kOut = ZUBPNG_OUT_DIR;
constexpr char kProbeVariable[] = "ZUBPNG_FORMAT_PROBE";

std::string VersionBuild(const std::string& folder) { return kOut + "/duvver/" + folder; }

// ---- The probe: one scripted run in a fresh process ------------------------------

std::string Escape(const char* text)
{
    std::string out;
    for (const char* p = text; *p; p++)
        out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    return out;
}

int32_t PrintBox(void*, const char* text, const char* caption, uint32_t flags)
{
    std::printf("box 0x%x %s|%s\n", flags, caption, Escape(text).c_str());
    return 1;
}

// Steps, separated by ';': count, name, version, failalloc (the next
// driver allocation fails), catalogue:<path>, threads (eight counts at once).
void RunProbe(const char* script)
{
    DuvSetMessageSink(PrintBox, nullptr);
    std::string rest = script;
    while (!rest.empty()) {
        const size_t cut = rest.find(';');
        const std::string step = rest.substr(0, cut);
        rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
        if (step == "count") {
            int16_t n = -1;
            const int32_t r = ZubPngGetFormatCount(0, 0, &n);
            std::printf("count %d %d\n", r, n);
        } else if (step == "name") {
            char name[DUV_FORMAT_NAME_SIZE] = "stale";
            int32_t tags = -1;
            const int32_t r = ZubPngGetFormatName(0, 5, 0, name, &tags);
            std::printf("name %d '%s' %d\n", r, name, tags);
        } else if (step == "version") {
            int32_t major, minor;
            HostVersionGet(&major, &minor);
            std::printf("version %d %d\n", major, minor);
        } else if (step == "failalloc") {
            MemTestFailAt(1);
        } else if (step.rfind("catalogue:", 0) == 0) {
            std::printf("catalogue %d\n", LocSetCatalogue(step.c_str() + 10));
        } else if (step == "threads") {
            std::vector<std::thread> threads;
            int16_t counts[8];
            for (int i = 0; i < 8; i++)
                threads.emplace_back([&counts, i] { ZubPngGetFormatCount(0, 0, &counts[i]); });
            for (auto& t : threads)
                t.join();
            int answered = 0;
            for (int16_t c : counts)
                answered += c;
            std::printf("threads %d\n", answered);
        } else {
            std::printf("unknown step %s\n", step.c_str());
        }
        std::fflush(stdout);
    }
}

// A probe runs before the tests would, and instead of them.
__attribute__((constructor)) void ProbeWhenAsked()
{
    if (const char* script = std::getenv(kProbeVariable)) {
        RunProbe(script);
        std::fflush(stdout);
        _exit(0);
    }
}

struct ProbeRun {
    int status = -1;
    std::vector<std::string> lines;
};

// Runs this program as a probe with the host library of `folder` (empty:
// the normal build).
ProbeRun Probe(const std::string& folder, const std::string& script)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0 &&
            std::strncmp(*e, kProbeVariable, sizeof kProbeVariable - 1) != 0)
            env.push_back(*e);
    if (!folder.empty())
        env.push_back("LD_LIBRARY_PATH=" + VersionBuild(folder));
    env.push_back(std::string(kProbeVariable) + "=" + script);
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};

    ProbeRun run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execve(self, argv, envp.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        run.lines.push_back(line);
    return run;
}

// ---- Expected texts ----------------------------------------------------------------

const std::string kBoxHead = "box 0x30 Can't load file driver|";
const std::string kLine1 =
    "Couldn't load file driver for Portable Network Graphics (*.PNG) files.\\n"
    "It requires a DUVORAD library of version 51.180 or newer.\\n";
const std::string kLine4 = "\\nYou may receive this warning for other file drivers also.";

std::string Box(const std::string& versionText)
{
    return kBoxHead + kLine1 + "The loaded version of DUVORAD " + versionText + "." + kLine4;
}

const std::string kRefusedCount = "count 0 0";
const std::string kRefusedName = "name -4594 '' 0";

// ---- Reading a version record --------------------------------------------------------

// Each test build of the host library, read where it lies, and the outcome
// the version check gives it.
TEST(HostVersionRead, EveryRecordGivesItsOutcome)
{
    struct Case {
        const char* folder;
        int32_t major, minor;
    } cases[] = {
        {"v51179", 51, 179},          {"v52", 52, 0},
        {"v50999", 50, 999},          {"v5012", 50, 12},  // German translation, code page 1252
        {"v51", 51, 0},               // no '.'
        {"norecord", 0, -1},          // size 0
        {"unreadable", 0, 0},         // the record cannot be read
        {"notranslation", 0, -1},     // translation query fails
        {"emptytranslation", 0, 0},   // translation value empty
        {"otherpage", 0, -1},         // no FileVersion for the translation
        {"nofileversion", 0, -1},     // FileVersion query fails
        {"emptyversion", 0, 0},       // FileVersion value empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string path = VersionBuild(c.folder) + "/libduvoradn.so";
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        int32_t major = -7, minor = -7;
        ReadModuleVersion(path.c_str(), &major, &minor);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        dlclose(lib);
    }
}

TEST(HostVersionRead, TheLoadedHostLibraryIsFoundByName)
{
    int32_t major = -7, minor = -7;
    ReadModuleVersion(ZUBPNG_HOST_MODULE, &major, &minor);
    EXPECT_EQ(major, 51);
    EXPECT_EQ(minor, 180);
}

// Module not found, path not found, no memory: nothing to show.
TEST(HostVersionRead, NoModuleNoPathOrNoMemoryReadsAsNoVersion)
{
    int32_t major = -7, minor = -7;
    ReadModuleVersion("libduvoradn-never-loaded.so", &major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, -1);

    // A copy of the host library whose path does not fit 260 characters.
    char base[] = "/tmp/duvver-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string dir = base;
    std::vector<std::string> made;
    while (dir.size() < 300) {
        dir += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        made.push_back(dir);
    }
    const std::string copy = dir + "/libduvoradn.so";
    {
        std::ifstream in(kOut + "/libduvoradn.so", std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    major = minor = -7;
    ReadModuleVersion(copy.c_str(), &major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, -1);
    dlclose(lib);
    unlink(copy.c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        rmdir(it->c_str());
    rmdir(base);

    const int64_t live = MemTestLiveBlocks();
    MemTestFailAt(1);
    major = minor = -7;
    ReadModuleVersion(ZUBPNG_HOST_MODULE, &major, &minor);
    MemTestFailAt(0);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, -1);
    EXPECT_EQ(MemTestLiveBlocks(), live);
}

// ---- The check through the exports, one process per case ------------------------------

struct ProbeCase {
    const char* name;
    const char* folder;  // "" for the normal build
    std::string script;
    std::vector<std::string> expect;
};

void RunCases(const std::vector<ProbeCase>& cases)
{
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = Probe(c.folder, c.script);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.lines, c.expect);
    }
}

TEST(HostVersionCheck, NewEnoughHostsPassAndOlderOnesAreWarnedEveryCall)
{
    RunCases({
        {"51.180 accepted", "", "count;name;version",
         {"count 0 6", "name 0 '24 bit Color' 7", "version 51 180"}},
        {"52.0 accepted", "v52", "count;name;version",
         {"count 0 6", "name 0 '24 bit Color' 7", "version 52 0"}},
        {"51.179 refused, box each call", "v51179", "count;name;count;version",
         {Box("is version 51.179"), kRefusedCount, Box("is version 51.179"), kRefusedName,
          Box("is version 51.179"), kRefusedCount, "version 51 179"}},
        {"50.999 refused", "v50999", "name",
         {Box("is version 50.999"), kRefusedName}},
        {"51 without minor refused", "v51", "count", {Box("is version 51.0"), kRefusedCount}},
        {"no record passes silently", "norecord", "count;name;version",
         {"count 0 6", "name 0 '24 bit Color' 7", "version 0 -1"}},
        {"unreadable record refused", "unreadable", "count;version",
         {Box("has no version information"), kRefusedCount, "version 0 0"}},
        {"empty FileVersion refused", "emptyversion", "name",
         {Box("has no version information"), kRefusedName}},
    });
}

// The four lines for a host of version 50.12, exactly.
TEST(HostVersionCheck, TheWarningFor50_12)
{
    const ProbeRun run = Probe("v5012", "count");
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0],
              "box 0x30 Can't load file driver|"
              "Couldn't load file driver for Portable Network Graphics (*.PNG) files.\\n"
              "It requires a DUVORAD library of version 51.180 or newer.\\n"
              "The loaded version of DUVORAD is version 50.12.\\n"
              "You may receive this warning for other file drivers also.");
    EXPECT_EQ(run.lines[1], kRefusedCount);
}

// The first call's read is kept: a read that found no memory (no version)
// is not retried, though the host is too old; and threads that start at once
// share one read.
TEST(HostVersionCheck, TheVersionIsReadOncePerProcess)
{
    std::vector<std::string> eightBoxes(8, Box("is version 51.179"));
    eightBoxes.push_back("threads 0");
    eightBoxes.push_back("version 51 179");
    RunCases({
        {"failed first read kept", "v51179", "failalloc;count;count;version",
         {"count 0 6", "count 0 6", "version 0 -1"}},
        {"threads at once", "v51179", "threads;version", eightBoxes},
    });
}

// ---- Localised warnings --------------------------------------------------------------

class LocalisedWarning : public testing::Test {
protected:
    void TearDown() override
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    std::string Catalogue(const std::string& text)
    {
        char name[] = "/tmp/zubfmt-catalogue-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        path_ = name;
        return path_;
    }
    std::string path_;
};

const char kFrench[] =
    "Portable Network Graphics (*.PNG)\tGraphiques réseau portables (*.PNG)\n"
    "Can't load file driver\tPilote de fichiers non chargé\n"
    "Couldn't load file driver for %s files.\tImpossible de charger le pilote des fichiers %s.\n"
    "It requires a DUVORAD library of version %d.%d or newer.\tIl faut DUVORAD %d.%d ou plus récent.\n"
    "The loaded version of DUVORAD %s.\tLe DUVORAD chargé %s.\n"
    "is version %d.%d\test de version %d.%d\n"
    "You may receive this warning for other file drivers also.\tD'autres pilotes peuvent "
    "aussi afficher cet avertissement (100%%).\n";

TEST_F(LocalisedWarning, ATranslationWithTheSameConversionsIsUsed)
{
    const ProbeRun run = Probe("v5012", "catalogue:" + Catalogue(kFrench) + ";count");
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "catalogue 0",
                             "box 0x30 Pilote de fichiers non chargé|"
                             "Impossible de charger le pilote des fichiers Graphiques réseau "
                             "portables (*.PNG).\\n"
                             "Il faut DUVORAD 51.180 ou plus récent.\\n"
                             "Le DUVORAD chargé est de version 50.12.\\n"
                             "D'autres pilotes peuvent aussi afficher cet avertissement (100%).",
                             kRefusedCount}));
}

// Each line whose translation adds, drops, changes or reorders a conversion
// falls back to English; the others stay translated.
TEST_F(LocalisedWarning, ATranslationWithOtherConversionsFallsBackToEnglish)
{
    const char catalogue[] =
        "Couldn't load file driver for %s files.\tPilote %s %s\n"                       // extra %s
        "It requires a DUVORAD library of version %d.%d or newer.\tVersion %n%d.%d\n"  // %n
        "is version %d.%d\test %s\n"                                                   // %d -> %s
        "The loaded version of DUVORAD %s.\tDUVORAD chargé : %s.\n"                    // kept
        "You may receive this warning for other file drivers also.\tAussi %d\n";        // added
    const ProbeRun run = Probe("v50999", "catalogue:" + Catalogue(catalogue) + ";count");
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "catalogue 0",
                             kBoxHead + kLine1 + "DUVORAD chargé : is version 50.999." + kLine4,
                             kRefusedCount}));
}

// Translations longer than the buffers are cut, terminated, and never in
// the middle of a character: the version text at 39 bytes, the message at
// 259.
TEST_F(LocalisedWarning, LongTranslationsAreCutToTheBuffers)
{
    std::string catalogue = "is version %d.%d\t";
    for (int i = 0; i < 20; i++)
        catalogue += "é";  // 40 bytes before the number
    catalogue += " %d.%d\nYou may receive this warning for other file drivers also.\t";
    for (int i = 0; i < 150; i++)
        catalogue += "ü";
    catalogue += "\n";
    const ProbeRun run = Probe("v50999", "catalogue:" + Catalogue(catalogue) + ";count");
    ASSERT_EQ(run.lines.size(), 3u);
    std::string version;
    for (int i = 0; i < 19; i++)
        version += "é";  // 38 bytes: a 20th would leave no room for the terminator
    std::string head = "Couldn't load file driver for Portable Network Graphics (*.PNG) files.\n"
                       "It requires a DUVORAD library of version 51.180 or newer.\n"
                       "The loaded version of DUVORAD " + version + ".\n";
    std::string message = head;
    while (message.size() + 2 <= 259)
        message += "ü";
    ASSERT_LE(message.size(), 259u);
    std::string escaped;
    for (char ch : message)
        escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    EXPECT_EQ(run.lines[1], kBoxHead + escaped);
    EXPECT_EQ(run.lines[2], kRefusedCount);
}

}  // namespace
