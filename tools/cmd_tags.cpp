// zubpng tags: the read page's tags, one line each.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "report.h"
#include "source.h"

namespace zubtool {

namespace {

std::string TagLine(Tag tag)
{
    std::string line = std::to_string(TagNumber(tag));
    int32_t n = TagValueCount(tag);
    if (n <= 0)
        return line;
    switch (TagType(tag)) {
    case DUV_ASCII: {
        std::vector<char> text(size_t(n) + 1, 0);
        if (TagGetValues(tag, 0, DUV_ASCII, n + 1, text.data()) == 0 && text[0])
            line += " " + std::string(text.data());
        break;
    }
    case DUV_RATIONAL: {
        std::vector<uint32_t> v(size_t(n) * 2);
        if (TagGetValues(tag, 0, DUV_RATIONAL, n, v.data()) == 0)
            for (int32_t i = 0; i < n; ++i)
                line += " " + std::to_string(v[2 * i]) + "/" + std::to_string(v[2 * i + 1]);
        break;
    }
    case DUV_SHORT: {
        std::vector<uint16_t> v(static_cast<size_t>(n));
        if (TagGetValues(tag, 0, DUV_SHORT, n, v.data()) == 0)
            for (uint16_t x : v)
                line += " " + std::to_string(x);
        break;
    }
    default: {
        std::vector<uint32_t> v(static_cast<size_t>(n));
        if (TagGetValues(tag, 0, DUV_LONG, n, v.data()) == 0)
            for (uint32_t x : v)
                line += " " + std::to_string(x);
        break;
    }
    }
    return line;
}

int RunTags(Host& host, const Options& o)
{
    const std::string& arg = o.operands[0];
    Document doc(host);
    PageInfo info;
    Failure f;
    if (!OpenSource(host, o.base, arg, &doc, &info, &f)) {
        Report(arg, f);
        return kExitFailed;
    }
    TagSet set = doc.pageTags();
    std::vector<Tag> tags;
    for (int32_t i = 0, n = TagsCount(set); i < n; ++i)
        if (Tag t = TagsItem(set, i))
            tags.push_back(t);
    std::stable_sort(tags.begin(), tags.end(), [](Tag a, Tag b) { return TagNumber(a) < TagNumber(b); });
    std::string out;
    for (Tag t : tags)
        out += TagLine(t) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}

}  // namespace

extern const Command kTagsCommand = {
    "tags",
    "tags SOURCE",
    "the page's tags, one per line",
    1,
    1,
    "zubpng tags [--base URL] [SOURCE]",
     "The read page's tags, one line each in ascending tag number: the number,\n"
     "then its values separated by single spaces; rationals as n/d, ASCII tags\n"
     "as their text.  Nothing else is written to standard output.\n",
    RunTags,
};

}  // namespace zubtool
