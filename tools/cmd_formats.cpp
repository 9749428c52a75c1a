// zubpng formats: the pixel formats the driver offers for writing.
#include <algorithm>
#include <cstdio>
#include <string>

#include "command.h"
#include "report.h"
#include "tag_names.h"

namespace zubtool {

namespace {

// The host's own bookkeeping in every format row, of no use to a reader.
bool HostInternal(int32_t tag) { return tag == 1687 || tag == 1688; }

int RunFormats(Host& host, const Options& o)
{
    // The host's enumeration counts the rows of the format asked about and
    // names row i, calling back into the driver for the row's tag values.
    int16_t count = 0;
    int32_t r = host.fn().GetFormatCount(ZUB_FORMAT_PNG, 0, &count);
    if (r < 0) {
        Report("formats", HostFailure(r));
        return kExitFailed;
    }
    if (count <= 0) {
        Report("formats", ToolFailure("the driver offers no pixel formats (is the host library older than 51.180?)"));
        return kExitFailed;
    }
    std::string out;
    for (int16_t i = 0; i < count; ++i) {
        char name[DUV_FORMAT_NAME_SIZE] = {0};
        int32_t words[1 + 2 * DUV_FORMAT_MAX_PAIRS] = {0};
        int32_t pairs = 0;
        r = host.fn().GetFormatName(ZUB_FORMAT_PNG, i, reinterpret_cast<intptr_t>(words), name, &pairs);
        if (r < 0) {
            Report("formats", HostFailure(r));
            return kExitFailed;
        }
        pairs = std::min<int32_t>(std::max<int32_t>(words[0], 0), DUV_FORMAT_MAX_PAIRS);
        char line[64];
        std::snprintf(line, sizeof line, "%-14s", name);
        out += line;
        for (int32_t k = 0; k < pairs; ++k) {
            int32_t tag = words[1 + 2 * k];
            if (HostInternal(tag) && !o.allTags)
                continue;
            out += " " + (o.numbers ? std::to_string(tag) : std::string(TagName(uint32_t(tag)))) + "=" +
                   std::to_string(words[2 + 2 * k]);
        }
        out += "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}

}  // namespace

extern const Command kFormatsCommand = {
    "formats",
    "formats",
    "the pixel formats the driver writes",
    0,
    0,
    "zubpng formats [--numbers] [--all]",
     "The pixel formats the driver offers hosts for writing, with their tag\n"
     "values, as the host's format enumeration reports them: each tag by name\n"
     "(as tags --names calls it), or by number with --numbers.  The host's\n"
     "own bookkeeping tags 1687 and 1688 are left out unless --all is given.\n",
    RunFormats,
};

}  // namespace zubtool
