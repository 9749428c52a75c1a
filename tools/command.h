// The command line of zubpng: the parsed options and the record each
// command is, so a new command is one more record (see zubpng.cpp) and a
// new option one more row of the option table (options.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "host.h"

namespace zubtool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnsupported = 3;  // check: no source broken, some the driver does not read

// Everything the command line says.  Each field belongs to one option.
struct Options {
    std::string command;
    std::vector<std::string> operands;
    std::string driver;
    std::string base;
    std::string to;       // "", "pbm", "pgm" or "ppm"
    unsigned maxval = 0;  // 0: default
    unsigned bits = 0;    // 0: default
    uint32_t dpi[2] = {0, 0};
    bool indices = false;
    bool raw = false;
    bool palette = false;
    bool progress = false;
    bool help = false;
    bool version = false;
    bool strict = false;
    bool quiet = false;
    bool recursive = false;
    bool json = false;
    bool oneLine = false;
    bool noHeader = false;
    bool numbers = false;  // formats: tag numbers, not names
    bool allTags = false;  // formats: the host-internal tags too
    bool names = false;
    bool refresh = false;
    int rowFilter = -1;    // tag 2330's value; -1: not given, the tag left out
    int compression = -1;  // tag 2350's value; -1: not given, the tag left out
    unsigned threads = 0;  // 0: not given
    bool filters = false;
    bool noCache = false;
    bool onlyNative = false;     // the six formats only, transparency dropped: the driver's own defaults
    bool pam = false;            // decode: PAM output, with alpha when the image has transparency
    int32_t background = -1;     // --background COLOR as 0x00RRGGBB; -1: not given
    bool backgroundFile = false; // --background file: the file's bKGD, else white
    std::string backgroundText;  // --background as given
    unsigned jobs = 0;  // 0: one per core
    std::string outDir;         // decode, convert: -o DIR, every operand a source
    bool outputImplied = false;  // OUTPUT was left out and stands for standard output
    unsigned strip = 0;          // convert: StripKind bits of the metadata to drop
    std::vector<std::string> texts;  // encode: --text KEY=VALUE as given, in order
    std::string icc;             // encode: --icc FILE
    bool verbose = false;        // info: every chunk's size and offset
    std::set<std::string> given;  // the long names of the options given

    bool gave(const char* name) const { return given.count(name) != 0; }
};

struct Command {
    const char* name;
    const char* synopsis;  // for the command list: "info SOURCE..."
    const char* summary;   // for the command list: what it does, in a phrase
    size_t streamOperands;  // missing operands up to this many are "-", netpbm style
    size_t maxOperands;     // SIZE_MAX: any number
    const char* usage;
    const char* help;
    int (*run)(Host&, const Options&);
    // Checks that options combine; a usage error text, or empty.
    std::string (*checkOptions)(const Options&) = nullptr;
};

// The commands, in the order the command list shows them.
extern const Command kInfoCommand;
extern const Command kTagsCommand;
extern const Command kDecodeCommand;
extern const Command kEncodeCommand;
extern const Command kConvertCommand;
extern const Command kCheckCommand;
extern const Command kFormatsCommand;
extern const Command kCacheCommand;
extern const Command kCompletionCommand;
const Command* FindCommand(const std::string& name);
// Every command, in the order the command list shows them.
std::vector<const Command*> AllCommands();

// One row of the option table as completion scripts show it.
struct OptionRow {
    const char* name;       // "--to"
    const char* shortName;  // "-q", or null
    const char* value;      // "pbm|pgm|ppm", "N", "PATH"; null for a flag
    const char* help;       // or null
    bool (*takenBy)(const char* name, const char* command);  // does `command` take it
};
std::vector<OptionRow> OptionRows();
void PrintUsage(FILE* to);

// Parses the command line; kExitOk, or a usage error already reported.
int ParseArgs(int argc, char** argv, Options* o);
// Sets background and backgroundFile from --background; a usage error
// text for a value it does not take, or empty.
std::string CheckBackground(Options* o);
// The first option given that `c` does not take, or null.
const char* OptionNotFor(const Options& o, const Command& c);
// The global options and operand forms, as every help text ends.
std::string GlobalHelp();
// Prints the versions of the command, the driver and libcurl.
int PrintVersion(const Options& o);
// Reports a usage error with the usage of the command given; kExitUsage.
int UsageError(const Options& o, const std::string& what);

}  // namespace zubtool
