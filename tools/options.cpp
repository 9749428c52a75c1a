// The option table and the parser that reads the command line through it.
#include <cstdlib>
#include <cstring>

#include "command.h"
#include "metadata.h"

namespace zubtool {

namespace {

// One option.  `apply` stores the value (empty for a flag) or says why it
// is not one the option takes.
struct OptionEntry {
    // The key the rest of the code uses: ParseArgs records it in `given` whichever spelling was
    // typed, so -q counts as --quiet.
    const char* name;       // "--to"
    const char* shortName;  // "-h", or null
    // ParseArgs decides by this field whether an option takes a value, so a null here makes it
    // refuse --name=value and leave the next argument alone.
    const char* value;      // how help shows the value ("URL"), null for a flag
    const char* needs;      // how a missing value is asked for ("a URL")
    const char* help;       // a phrase for help texts, or null
    // Takes matches whole words here, so the names must be spelled as the commands' own and parted
    // by spaces.
    const char* commands;   // the commands that take it, space-separated; null: all
    // ParseArgs ignores the returned bool and looks only at `error`, so an entry that refuses a
    // value must fill in the message or the value passes as accepted.
    bool (*apply)(Options* o, const std::string& value, std::string* error);
};

// "#RRGGBB", "#RGB", "white" or "black" as 0x00RRGGBB; -1 for anything else.
int32_t ParseColor(const std::string& s)
{
    if (s == "white")
        return 0xFFFFFF;
    if (s == "black")
        return 0;
    if (s.size() < 2 || s[0] != '#' || s.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        return -1;
    const std::string hex = s.substr(1);
    if (hex.size() == 6)
        return int32_t(std::strtoul(hex.c_str(), nullptr, 16));
    if (hex.size() == 3) {
        int32_t rgb = 0;
        for (char c : hex) {
            const int32_t v = int32_t(std::strtoul(std::string(1, c).c_str(), nullptr, 16));
            rgb = rgb << 8 | v * 17;
        }
        return rgb;
    }
    return -1;
}

// Reads a plain decimal number from 0 to `max`. `out` is written only on success, so callers keep
// their initial value when the text is refused.
bool ParseUnsigned(const std::string& s, uint32_t max, uint32_t* out)
{
    // The digit test keeps out the signs and leading blanks strtoull would accept. Ten digits are
    // at most 9999999999, which fits unsigned long long, so the conversion cannot overflow;
    // leading zeros count towards the ten.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    // Compared before narrowing: `max` is 32 bits wide, so a value that passes loses nothing in
    // the cast.
    if (v > max)
        return false;
    *out = uint32_t(v);
    return true;
}

const OptionEntry kOptions[] = {
    {"--driver", nullptr, "PATH", "a path", "the libzubpng.so to load", nullptr,
     [](Options* o, const std::string& v, std::string*) {
         o->driver = v;
         return true;
     }},
    {"--base", nullptr, "URL", "a URL", "base URL for relative names", "info tags decode convert check",
     [](Options* o, const std::string& v, std::string*) {
         o->base = v;
         return true;
     }},
    {"--to", nullptr, "pbm|pgm|ppm", "pbm, pgm or ppm", "the netpbm format to write", "decode",
     [](Options* o, const std::string& v, std::string* error) {
         o->to = v;
         if (v == "pbm" || v == "pgm" || v == "ppm")
             return true;
         *error = "--to takes pbm, pgm or ppm, not '" + v + "'";
         return false;
     }},
    {"--indices", nullptr, nullptr, nullptr, "a palette image's index plane as PGM", "decode",
     [](Options* o, const std::string&, std::string*) { return o->indices = true; }},
    {"--maxval", nullptr, "15|255", "15 or 255", "the maxval of 4-bit grey", "decode",
     [](Options* o, const std::string& v, std::string* error) {
         uint32_t n = 0;
         // The limit of 255 only bounds the number; the two comparisons make the choice. The
         // number counts rather than its spelling, so 015 is taken as 15.
         if (ParseUnsigned(v, 255, &n) && (n == 15 || n == 255)) {
             o->maxval = n;
             return true;
         }
         *error = "--maxval takes 15 or 255, not '" + v + "'";
         return false;
     }},
    {"--pam", nullptr, nullptr, nullptr, "PAM output, keeping transparency as alpha", "decode",
     [](Options* o, const std::string&, std::string*) { return o->pam = true; }},
    {"--background", nullptr, "COLOR|file", "a colour (#RRGGBB, #RGB, white, black) or file",
     "composite transparency onto COLOR, or the file's bKGD", "decode convert encode",
     [](Options* o, const std::string& v, std::string*) {
         // Judged once the command is known to take it (CheckBackground).
         o->backgroundText = v;
         return true;
     }},
    {"--only-native", nullptr, nullptr, nullptr,
     "only what the driver reads by itself (no interlaced, 2- or 16-bit files; transparency dropped)",
     "info tags decode convert check encode",
     [](Options* o, const std::string&, std::string*) { return o->onlyNative = true; }},
    {"--raw", nullptr, nullptr, nullptr, "the bytes the driver delivers", "decode",
     [](Options* o, const std::string&, std::string*) { return o->raw = true; }},
    {"--dpi", nullptr, "N|X,Y", "N or X,Y", "the resolution to store", "encode",
     [](Options* o, const std::string& v, std::string* error) {
         size_t comma = v.find(',');
         std::string x = v.substr(0, comma);
         std::string y = comma == std::string::npos ? x : v.substr(comma + 1);
         if (ParseUnsigned(x, 65535, &o->dpi[0]) && ParseUnsigned(y, 65535, &o->dpi[1]) && o->dpi[0] != 0 &&
             o->dpi[1] != 0)
             return true;
         *error = "--dpi takes N or X,Y with whole numbers from 1 to 65535, not '" + v + "'";
         return false;
     }},
    {"--bits", nullptr, "4|8", "4 or 8", "bits per sample or index", "encode",
     [](Options* o, const std::string& v, std::string* error) {
         uint32_t n = 0;
         if (ParseUnsigned(v, 8, &n) && (n == 4 || n == 8)) {
             o->bits = n;
             return true;
         }
         *error = "--bits takes 4 or 8, not '" + v + "'";
         return false;
     }},
    {"--filter", nullptr, "none|sub|up|average|paeth|adaptive", "none, sub, up, average, paeth or adaptive",
     "the PNG row filter (default none)", "encode convert",
     [](Options* o, const std::string& v, std::string* error) {
         static const char* const kNames[] = {"none", "sub", "up", "average", "paeth", "adaptive"};
         for (int i = 0; i < 6; ++i)
             if (v == kNames[i]) {
                 o->rowFilter = i;
                 return true;
             }
         *error = "--filter takes none, sub, up, average, paeth or adaptive, not '" + v + "'";
         return false;
     }},
    {"--compact", nullptr, nullptr, nullptr, "smaller files: --filter adaptive and the compact engine",
     "encode convert",
     [](Options* o, const std::string&, std::string*) {
         o->rowFilter = 5;
         o->compression = ZUB_COMPRESSION_COMPACT;
         return true;
     }},
    {"--threads", nullptr, "N", "a number of threads", "threads for compressing (default: the cores)",
     "encode convert",
     [](Options* o, const std::string& v, std::string* error) {
         uint32_t n = 0;
         if (ParseUnsigned(v, 1024, &n) && n > 0) {
             o->threads = n;
             return true;
         }
         *error = "--threads takes a number from 1 to 1024, not '" + v + "'";
         return false;
     }},
    {"--output-dir", "-o", "DIR", "a folder", "write each source's output into DIR", "decode convert",
     [](Options* o, const std::string& v, std::string* error) {
         o->outDir = v;
         if (!v.empty())
             return true;
         *error = "--output-dir takes a folder";
         return false;
     }},
    {"--palette", nullptr, nullptr, nullptr, "write a palette image", "encode",
     [](Options* o, const std::string&, std::string*) { return o->palette = true; }},
    {"--strict", nullptr, nullptr, nullptr, "a CRC or Adler-32 mismatch fails the job", "decode convert",
     [](Options* o, const std::string&, std::string*) { return o->strict = true; }},
    {"--quiet", "-q", nullptr, nullptr, "no warnings; check: only failures", "decode encode convert check",
     [](Options* o, const std::string&, std::string*) { return o->quiet = true; }},
    {"--recursive", "-r", nullptr, nullptr, "the PNG files under each folder", "info check",
     [](Options* o, const std::string&, std::string*) { return o->recursive = true; }},
    {"--jobs", "-j", "N", "a number of jobs", "how many sources at once", "info check",
     [](Options* o, const std::string& v, std::string* error) {
         uint32_t n = 0;
         if (ParseUnsigned(v, 4096, &n) && n > 0) {
             o->jobs = n;
             return true;
         }
         *error = "--jobs takes a number from 1 to 4096, not '" + v + "'";
         return false;
     }},
    {"--json", nullptr, nullptr, nullptr, "JSON instead of text", "info tags check",
     [](Options* o, const std::string&, std::string*) { return o->json = true; }},
    {"--one-line", "-1", nullptr, nullptr, "one line per file", "info",
     [](Options* o, const std::string&, std::string*) { return o->oneLine = true; }},
    {"--numbers", nullptr, nullptr, nullptr, "tag numbers instead of names", "formats",
     [](Options* o, const std::string&, std::string*) { return o->numbers = true; }},
    {"--all", nullptr, nullptr, nullptr, "also the host-internal tags 1687 and 1688", "formats",
     [](Options* o, const std::string&, std::string*) { return o->allTags = true; }},
    {"--no-header", "-H", nullptr, nullptr, "-1 without its header row", "info",
     [](Options* o, const std::string&, std::string*) { return o->noHeader = true; }},
    {"--filters", nullptr, nullptr, nullptr, "rows per PNG filter type", "info",
     [](Options* o, const std::string&, std::string*) { return o->filters = true; }},
    {"--names", nullptr, nullptr, nullptr, "tag names beside the numbers", "tags",
     [](Options* o, const std::string&, std::string*) { return o->names = true; }},
    {"--refresh", nullptr, nullptr, nullptr, "check a cached copy with the server even when fresh",
     "info tags decode convert check",
     [](Options* o, const std::string&, std::string*) { return o->refresh = true; }},
    {"--no-cache", nullptr, nullptr, nullptr, "download to a private temporary file, keep nothing",
     "info tags decode convert check",
     [](Options* o, const std::string&, std::string*) { return o->noCache = true; }},
    {"--progress", nullptr, nullptr, nullptr, "a progress bar on a terminal", nullptr,
     [](Options* o, const std::string&, std::string*) { return o->progress = true; }},
    {"--version", "-V", nullptr, nullptr, "the versions of the command, the driver and libcurl", nullptr,
     [](Options* o, const std::string&, std::string*) { return o->version = true; }},
    {"--strip", nullptr, "[=KINDS]", nullptr,
     "drop ancillary chunks but pHYs; KINDS: text,color,time,other", "convert",
     [](Options* o, const std::string& v, std::string* error) {
         if (v.empty()) {
             o->strip = kStripAll;
             return true;
         }
         if (ParseStripKinds(v, &o->strip))
             return true;
         *error = "--strip takes text, color, time or other, separated by commas, not '" + v + "'";
         return false;
     }},
    {"--text", nullptr, "KEY=VALUE", "KEY=VALUE", "a text chunk to store (repeatable)", "encode",
     [](Options* o, const std::string& v, std::string*) {
         // Split by encode, after the parser has said whether the option applies.
         o->texts.push_back(v);
         return true;
     }},
    {"--icc", nullptr, "FILE", "a file", "an ICC profile to store", "encode",
     [](Options* o, const std::string& v, std::string*) {
         o->icc = v;
         return true;
     }},
    {"--verbose", "-v", nullptr, nullptr, "every chunk's size and offset", "info",
     [](Options* o, const std::string&, std::string*) { return o->verbose = true; }},
    {"--help", "-h", nullptr, nullptr, nullptr, nullptr,
     [](Options* o, const std::string&, std::string*) { return o->help = true; }},
};

// Names must match exactly: a shortened long name or joined short flags such as -qr give null. The
// result points into the static table, so it stays valid.
const OptionEntry* FindOption(const std::string& name)
{
    for (const OptionEntry& entry : kOptions)
        if (name == entry.name || (entry.shortName && name == entry.shortName))
            return &entry;
    return nullptr;
}

// Tells whether `command`, which must not be empty, is one of the words in the entry's list.
bool Takes(const OptionEntry& entry, const char* command)
{
    if (!entry.commands)
        return true;
    size_t n = std::strlen(command);
    // A hit counts only when it is bounded by a space or an end of the list on both sides. For
    // "tags" in "info tags check" the hit is at 5, with a space before it and another at 9. The
    // start of the list is tested first, so p[-1] is never read there.
    for (const char* p = entry.commands; (p = std::strstr(p, command)) != nullptr; p += n)
        if ((p == entry.commands || p[-1] == ' ') && (p[n] == ' ' || p[n] == 0))
            return true;
    return false;
}

// Greedy line filling, the way the help texts are set.
std::string Wrap(const std::string& text, size_t width)
{
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(start, end - start);
        // The 1 is the space that would join the word on. At width 75 a line of 70 takes a word of
        // 4 but not one of 5. A word longer than the width is never split and gets a line to
        // itself.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // After the last word `end` is the text's size, so this steps past it and ends the loop.
        start = end + 1;
    }
    return out + line + "\n";
}

bool TakesByName(const char* name, const char* command)
{
    // "": the global options, those every command takes.
    const OptionEntry* entry = FindOption(name);
    return entry && (command[0] ? Takes(*entry, command) : !entry->commands);
}

}  // namespace

std::vector<OptionRow> OptionRows()
{
    std::vector<OptionRow> rows;
    for (const OptionEntry& entry : kOptions)
        rows.push_back({entry.name, entry.shortName, entry.value, entry.help, TakesByName});
    return rows;
}

// Builds the list from the entries with null `commands`, so a new global option shows up here
// without further work.
std::string GlobalHelp()
{
    std::string line = "Global options:";
    // A space before the first option and ", " before the later ones; it changes only once an
    // entry has been added, so skipped entries leave no stray comma.
    const char* sep = " ";
    for (const OptionEntry& entry : kOptions) {
        if (entry.commands)
            continue;
        line += sep + std::string(entry.name);
        if (entry.value)
            line += " " + std::string(entry.value);
        if (entry.help)
            line += " (" + std::string(entry.help) + ")";
        sep = ", ";
    }
    // Only the generated list is wrapped; the fixed text after it carries its own line breaks.
    return Wrap(line + ".", 75) +
           "SOURCE is a path, a file:// name, an http, https or ftp URL (--base URL for\n"
           "relative names), a mem:// name or - for standard input; OUTPUT - is\n"
           "standard output.  A missing SOURCE or INPUT is standard input, a missing\n"
           "OUTPUT standard output.  For URL sources --refresh checks a cached copy\n"
           "with the server even when fresh, --no-cache keeps nothing; 'zubpng cache'\n"
           "shows and clears the cache.\n";
}

// Prints the message and a usage hint on standard error and returns the exit code, so a caller can
// return the call itself.
int UsageError(const Options& o, const std::string& what)
{
    std::fprintf(stderr, "zubpng: %s\n", what.c_str());
    // Parsing stops at the first error, so a command standing after the bad option is not in
    // o.command yet, and the general usage line is what fits.
    const Command* c = FindCommand(o.command);
    if (c)
        std::fprintf(stderr, "usage: %s\nTry 'zubpng %s --help'.\n", c->usage, c->name);
    else
        std::fprintf(stderr, "usage: zubpng COMMAND [options] ARGS...\nTry 'zubpng --help'.\n");
    return kExitUsage;
}

int ParseArgs(int argc, char** argv, Options* o)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool optionsDone = false;
    std::string error;
    for (size_t i = 0; i < args.size() && error.empty(); ++i) {
        std::string a = args[i];
        if (optionsDone || a == "-" || a.empty() || a[0] != '-') {
            if (o->command.empty())
                o->command = a;
            else
                o->operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            hasValue = true;
        }
        const OptionEntry* entry = FindOption(a);
        if (!entry) {
            error = "unknown option " + a;
            break;
        }
        if (!entry->value && hasValue) {
            error = "option " + a + " takes no value";
            break;
        }
        // "[=...]": the value is optional and comes only after '='.
        const bool optional = entry->value && entry->value[0] == '[';
        if (entry->value && !hasValue && !optional) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs " + entry->needs;
                break;
            }
            value = args[++i];
        }
        o->given.insert(entry->name);
        entry->apply(o, value, &error);
    }
    if (!error.empty())
        return UsageError(*o, error);
    return kExitOk;
}

// Returns the long name of the first given option, in table order rather than as typed, that the
// command does not take, or null when all of them fit.
const char* OptionNotFor(const Options& o, const Command& c)
{
    for (const OptionEntry& entry : kOptions)
        if (o.gave(entry.name) && !Takes(entry, c.name))
            return entry.name;
    return nullptr;
}

std::string CheckBackground(Options* o)
{
    if (!o->gave("--background"))
        return "";
    const std::string& v = o->backgroundText;
    o->backgroundFile = v == "file";
    o->background = o->backgroundFile ? -1 : ParseColor(v);
    if (o->backgroundFile || o->background >= 0)
        return "";
    return "--background takes #RRGGBB, #RGB, white, black or file, not '" + v + "'";
}

}  // namespace zubtool
