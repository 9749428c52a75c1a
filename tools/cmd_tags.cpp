// zubpng tags: the read page's tags, one line each.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "tag_names.h"
#include "inet.h"
#include "json.h"
#include "report.h"
#include "source.h"

namespace zubtool {

namespace {

// One tag's values as text pieces (rationals "n/d") and as JSON values
// (rationals [n, d]).
struct TagValues {
    uint32_t number = 0;
    // Stays "LONG" unless a case of ValuesOf changes it, so the default case there need not set
    // it.
    const char* type = "LONG";
    std::vector<std::string> text;
    std::vector<std::string> json;
};

// Copies the values out of the tag into strings, so the result remains usable after the document
// is closed. A tag with no values, or one whose values cannot be read, keeps both lists empty and
// is shown by its number alone.
TagValues ValuesOf(Tag tag)
{
    TagValues t;
    t.number = TagNumber(tag);
    int32_t n = TagValueCount(tag);
    switch (TagType(tag)) {
    case DUV_ASCII: {
        t.type = "ASCII";
        // One byte more than the count, all zero, so the text ends in a zero even if the stored
        // value does not. A negative count is taken as 0 to keep the size from wrapping round.
        std::vector<char> text(size_t(std::max<int32_t>(n, 0)) + 1, 0);
        // The test of text[0] makes an empty string count as no value instead of an empty piece.
        if (n > 0 && TagGetValues(tag, 0, DUV_ASCII, n + 1, text.data()) == 0 && text[0]) {
            t.text.push_back(text.data());
            t.json.push_back(JsonString(text.data()));
        }
        break;
    }
    case DUV_RATIONAL: {
        t.type = "RATIONAL";
        // n counts rationals, each two numbers wide: with n = 2 the vector holds 4 entries, and
        // the pair for i = 1 is v[2] and v[3].
        std::vector<uint32_t> v(size_t(std::max<int32_t>(n, 0)) * 2);
        if (n > 0 && TagGetValues(tag, 0, DUV_RATIONAL, n, v.data()) == 0)
            for (int32_t i = 0; i < n; ++i) {
                std::string a = std::to_string(v[2 * i]), b = std::to_string(v[2 * i + 1]);
                t.text.push_back(a + "/" + b);
                t.json.push_back("[" + a + ", " + b + "]");
            }
        break;
    }
    case DUV_SHORT: {
        t.type = "SHORT";
        std::vector<uint16_t> v(size_t(std::max<int32_t>(n, 0)));
        if (n > 0 && TagGetValues(tag, 0, DUV_SHORT, n, v.data()) == 0)
            for (uint16_t x : v)
                t.text.push_back(std::to_string(x));
        // Plain integers read the same in both forms, so the JSON list is simply a copy.
        t.json = t.text;
        break;
    }
    // Every remaining type is asked for as LONG and labelled so.
    default: {
        std::vector<uint32_t> v(size_t(std::max<int32_t>(n, 0)));
        if (n > 0 && TagGetValues(tag, 0, DUV_LONG, n, v.data()) == 0)
            for (uint32_t x : v)
                t.text.push_back(std::to_string(x));
        t.json = t.text;
        break;
    }
    }
    return t;
}

// A tag 282 holding 300/1 gives "282 300/1"; with names, the name stands in parentheses between
// the two.
std::string TagLine(const TagValues& t, bool names)
{
    std::string line = std::to_string(t.number);
    if (names)
        line += std::string(" (") + TagName(t.number) + ")";
    for (const std::string& v : t.text)
        line += " " + v;
    return line;
}

// Handles opened sources only, hence the fixed "ok": true; RunTags writes the failed form itself.
std::string TagsJson(const std::string& name, const std::vector<TagValues>& tags)
{
    std::string j = "{\"name\": " + JsonString(name) + ", \"ok\": true, \"tags\": [";
    for (size_t i = 0; i < tags.size(); ++i) {
        const TagValues& t = tags[i];
        j += std::string(i ? ", " : "") + "{\"tag\": " + std::to_string(t.number) + ", \"name\": " +
             JsonString(TagName(t.number)) + ", \"type\": \"" + t.type + "\", \"values\": [";
        // The pieces are already JSON, quoted or bracketed by ValuesOf, so they are joined without
        // further quoting.
        for (size_t k = 0; k < t.json.size(); ++k)
            j += (k ? ", " : "") + t.json[k];
        j += "]}";
    }
    return j + "]}\n";
}

// Handles the sources one after another. A failed one is reported and sets the exit status, and
// the loop goes on with the next.
int RunTags(Host& host, const Options& o)
{
    int status = kExitOk;
    bool several = o.operands.size() > 1;
    bool first = true;
    for (const std::string& arg : o.operands) {
        // Declared inside the loop, so each document is closed before the next opens. Tag handles
        // taken from it must not outlive this pass.
        Document doc(host);
        PageInfo info;
        Failure f;
        if (!OpenSource(host, o.base, arg, &doc, &info, &f)) {
            Report(arg, f);
            if (o.json)
                std::printf("{\"name\": %s, \"ok\": false, \"error\": %s}\n", JsonString(MaskPasswords(arg)).c_str(),
                            JsonString(Describe(f)).c_str());
            status = kExitFailed;
            continue;
        }
        TagSet set = doc.pageTags();
        std::vector<Tag> tags;
        for (int32_t i = 0, n = TagsCount(set); i < n; ++i)
            if (Tag t = TagsItem(set, i))
                tags.push_back(t);
        // A stable sort keeps tags of equal number in the order of the set, so the output does not
        // vary.
        std::stable_sort(tags.begin(), tags.end(), [](Tag a, Tag b) { return TagNumber(a) < TagNumber(b); });
        std::vector<TagValues> values;
        for (Tag t : tags)
            values.push_back(ValuesOf(t));
        std::string out;
        if (o.json) {
            out = TagsJson(MaskPasswords(arg), values);
        } else {
            // With several sources each block is headed by its name.
            if (several)
                out = std::string(first ? "" : "\n") + MaskPasswords(arg) + ":\n";
            for (const TagValues& t : values)
                out += TagLine(t, o.names) + "\n";
        }
        // Reached only after a source was opened, so a failure at the start does not put an empty
        // line before the first block.
        first = false;
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return status;
}

}  // namespace

// The last field, checkOptions, is left out and takes its default of null: this command has no
// option pairs to refuse.
extern const Command kTagsCommand = {
    "tags",
    "tags SOURCE...",
    "the page's tags, one per line",
    1,
    SIZE_MAX,
    "zubpng tags [--base URL] [--names | --json] [SOURCE...]",
     "The read page's tags, one line each in ascending tag number: the number,\n"
     "then its values separated by single spaces; rationals as n/d, ASCII tags\n"
     "as their text.  With several SOURCEs each block starts with a line\n"
     "\"SOURCE:\" and blocks are separated by an empty line.  --names puts the\n"
     "tag's name in parentheses after its number.  --json: one JSON object per\n"
     "file, one per line.  Nothing else is written to standard output.\n",
    RunTags,
};

}  // namespace zubtool
