// zubpng: look at, check and convert PNG images through the zubpng driver.
//
// The command is an ordinary host of the driver (see host.h): every PNG byte
// it reads or writes passes through the driver's entry table, and standard
// input and output travel as mem:// images of the RAM I/O driver.  What the
// driver leaves to hosts (netpbm, expanding palettes, PBM's 1 = black) is
// done here.  Each command lives in its own cmd_*.cpp; the options are one
// table in options.cpp.
//
// Exit status: 0 done, 1 a job failed, 2 the command line is wrong.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "command.h"
#include "output.h"
#include "source.h"

namespace zubtool {

namespace {

const Command* const kCommands[] = {
    &kInfoCommand, &kTagsCommand, &kDecodeCommand, &kEncodeCommand,
    &kConvertCommand, &kCheckCommand, &kFormatsCommand, &kCacheCommand,
    &kCompletionCommand,
};

unsigned AvailableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
}

void PrintHelp(const Command& c)
{
    std::printf("usage: %s\n\n%s\n%s", c.usage, c.help, GlobalHelp().c_str());
}

int Main(int argc, char** argv)
{
    Options o;
    if (ParseArgs(argc, argv, &o) != kExitOk)
        return kExitUsage;
    if (o.version)
        return PrintVersion(o);
    if (o.command == "help" || (o.command.empty() && o.help)) {
        const Command* c = o.operands.empty() ? nullptr : FindCommand(o.operands[0]);
        if (c)
            PrintHelp(*c);
        else
            PrintUsage(stdout);
        return kExitOk;
    }
    if (o.command.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const Command* c = FindCommand(o.command);
    if (!c)
        return UsageError(o, "unknown command '" + o.command + "'");
    if (o.help) {
        PrintHelp(*c);
        return kExitOk;
    }
    if (const char* option = OptionNotFor(o, *c))
        return UsageError(o, std::string("option ") + option + " does not apply to " + c->name);
    if (o.operands.size() > c->maxOperands && o.outDir.empty())
        return UsageError(o, "too many operands");
    // Nothing to read but a terminal: the user wants to know how to start.
    if (o.operands.empty() && c->streamOperands > 0 && isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "usage: %s\nTry 'zubpng %s --help'.\n", c->usage, c->name);
        return kExitUsage;
    }
    // zubpng decode f.png > f.ppm, zubpng encode < f.ppm > f.png; with
    // -o DIR every operand is a source.
    size_t streamOperands = o.outDir.empty() ? c->streamOperands : 1;
    o.outputImplied = o.operands.size() < streamOperands && streamOperands > 1;
    while (o.operands.size() < streamOperands)
        o.operands.push_back("-");
    if (c->checkOptions) {
        std::string why = c->checkOptions(o);
        if (!why.empty())
            return UsageError(o, why);
    }
    Host host;
    // Pages written compress with --threads threads, else as a
    // ZUBPNG_THREADS of the user's own says (the driver reads it), else
    // with the cores this process may run on.
    if (c == &kEncodeCommand || c == &kConvertCommand)
        host.setWriteThreads(o.threads ? o.threads : std::getenv("ZUBPNG_THREADS") ? 0 : AvailableCores());
    Failure f;
    if (!host.load(o.driver, &f)) {
        std::fprintf(stderr, "zubpng: %s\n", f.text.c_str());
        return kExitFailed;
    }
    // Every document this run opens asks the driver for this use of the
    // URL cache; the environment's setting stays the default otherwise.
    host.setUrlCache(o.noCache ? ZUB_URL_CACHE_NONE : o.refresh ? ZUB_URL_CACHE_REFRESH : ZUB_URL_CACHE_DEFAULT);
    int status = c->run(host, o);
    ReleaseStdin(host);
    return status;
}

}  // namespace

std::vector<const Command*> AllCommands() { return {std::begin(kCommands), std::end(kCommands)}; }

const Command* FindCommand(const std::string& name)
{
    for (const Command* c : kCommands)
        if (name == c->name)
            return c;
    return nullptr;
}

void PrintUsage(FILE* to)
{
    std::fprintf(to, "usage: zubpng COMMAND [options] ARGS...\ncommands:\n");
    for (const Command* c : kCommands)
        std::fprintf(to, "  %-25s %s\n", c->synopsis, c->summary);
    std::fprintf(to,
                 "%sThe driver reads non-interlaced PNGs of 1, 4 or 8 bits (alpha dropped); for\n"
                 "an interlaced or 16-bit file: pngtopnm FILE.png | zubpng encode - OUT.png\n"
                 "'zubpng COMMAND --help' describes one command.\n",
                 GlobalHelp().c_str());
}

}  // namespace zubtool

int main(int argc, char** argv)
{
    int status = zubtool::Main(argc, argv);
    // Whatever a command printed must have reached standard output.
    errno = 0;
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !zubtool::StdoutFailureReported()) {
        std::fprintf(stderr, "zubpng: writing standard output: %s\n", std::strerror(errno ? errno : EIO));
        return zubtool::kExitFailed;
    }
    return status;
}
