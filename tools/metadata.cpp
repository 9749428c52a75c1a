// Metadata tags through the command: see metadata.h.
#include "metadata.h"

#include <cstdio>

#include "zubpng/zubpng.h"

namespace zubtool {

namespace {

// The tags a read page gives for its ancillary chunks, and their kinds.
struct Kind {
    uint32_t number;
    // A mask of kStrip bits. The date-time row has two of them, and StripMetadata settles which
    // one counts.
    unsigned kind;
};
// CollectMetadata walks this table, so its order is the order of the collected tags. A tag missing
// here is not collected, and StripMetadata would keep it whatever kinds are asked for.
const Kind kMetaTags[] = {
    {ZUB_TAG_TEXT, kStripText},          {ZUB_TAG_IMAGE_DESCRIPTION, kStripText},
    {ZUB_TAG_ARTIST, kStripText},        {ZUB_TAG_SOFTWARE, kStripText},
    {ZUB_TAG_COPYRIGHT, kStripText},     {ZUB_TAG_DATE_TIME, kStripText | kStripTime},
    {ZUB_TAG_PNG_TIME, kStripTime},      {ZUB_TAG_ICC_PROFILE, kStripColor},
    {ZUB_TAG_ICC_NAME, kStripColor},     {ZUB_TAG_SRGB_INTENT, kStripColor},
    {ZUB_TAG_GAMMA, kStripColor},        {ZUB_TAG_WHITE_POINT, kStripColor},
    {ZUB_TAG_PRIMARIES, kStripColor},    {ZUB_TAG_PNG_CHUNKS, kStripOther},
};

// The result points into `tags`, so it holds only while that vector is alive and unchanged.
const MetaTag* Find(const std::vector<MetaTag>& tags, uint32_t number)
{
    for (const MetaTag& t : tags)
        if (t.number == number)
            return &t;
    return nullptr;
}

// Cuts at the first NUL, since the value count of an ASCII tag may take in its terminator.
std::string TextOf(const std::vector<uint8_t>& bytes)
{
    std::string s(bytes.begin(), bytes.end());
    size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
}

}  // namespace

// On false, `kinds` may already hold the bits of words before the bad one, so callers must not use
// it then.
bool ParseStripKinds(const std::string& list, unsigned* kinds)
{
    *kinds = 0;
    size_t start = 0;
    // With <=, a list that is empty or ends in a comma still yields one last empty word, which is
    // refused: for "text," start becomes 5, equal to the size. For "text" start becomes 5 against
    // a size of 4, and the loop ends.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string w = list.substr(start, end - start);
        if (w == "text")
            *kinds |= kStripText;
        else if (w == "color" || w == "colour")
            *kinds |= kStripColor;
        else if (w == "time")
            *kinds |= kStripTime;
        else if (w == "other")
            *kinds |= kStripOther;
        else
            return false;
        start = end + 1;
    }
    return *kinds != 0;
}

// Tags that are absent, empty or unreadable are left out without an error, so a missing entry does
// not tell which it was.
std::vector<MetaTag> CollectMetadata(TagSet set)
{
    std::vector<MetaTag> out;
    for (const Kind& k : kMetaTags) {
        Tag tag = TagsFind(set, k.number);
        const int32_t n = tag ? TagValueCount(tag) : 0;
        if (n <= 0)
            continue;
        MetaTag m;
        m.number = k.number;
        // The set's own type is kept, because PutMetadata creates and fills the tag by it.
        m.type = TagType(tag);
        bool ok = false;
        if (m.type == DUV_ASCII) {
            m.bytes.resize(size_t(n));
            ok = TagGetValues(tag, 0, DUV_ASCII, n, m.bytes.data()) == 0;
        } else if (m.type == DUV_RATIONAL) {
            // A rational takes two words, numerator then denominator, so n values need 2n words.
            m.words.resize(size_t(n) * 2);
            ok = TagGetValues(tag, 0, DUV_RATIONAL, n, m.words.data()) == 0;
        } else {
            // Other types are asked for as LONG and kept as unsigned words. PutMetadata turns them
            // back to int32_t.
            m.words.resize(size_t(n));
            std::vector<int32_t> v(static_cast<size_t>(n));
            ok = TagGetValues(tag, 0, DUV_LONG, n, v.data()) == 0;
            for (size_t i = 0; ok && i < v.size(); ++i)
                m.words[i] = uint32_t(v[i]);
        }
        if (ok)
            out.push_back(std::move(m));
    }
    return out;
}

// Stops at the first failure and returns its code; tags put before that stay in the set.
int32_t PutMetadata(TagSet set, const std::vector<MetaTag>& tags)
{
    for (const MetaTag& m : tags) {
        Tag tag = TagsFind(set, m.number);
        // A tag already in the set gets the new values in place, so no second one with the same
        // number is added.
        if (!tag) {
            tag = TagNew(m.number, m.type, 0);
            if (!tag)
                return ZUB_ERR_NO_MEMORY;
            if (int32_t r = TagsAdd(set, tag))
                return r;
        }
        int32_t r = 0;
        if (m.type == DUV_ASCII) {
            r = TagPutValues(tag, 0, DUV_ASCII, int32_t(m.bytes.size()), m.bytes.data());
        } else if (m.type == DUV_RATIONAL) {
            r = TagPutValues(tag, 0, DUV_RATIONAL, int32_t(m.words.size() / 2), m.words.data());
        } else {
            std::vector<int32_t> v(m.words.begin(), m.words.end());
            r = TagPutValues(tag, 0, DUV_LONG, int32_t(v.size()), v.data());
        }
        if (r != 0)
            return r;
    }
    return 0;
}

void StripMetadata(std::vector<MetaTag>* tags, unsigned kinds)
{
    // 306 is a text's when no tIME says it, the time's otherwise.
    const bool timeSays306 = Find(*tags, ZUB_TAG_PNG_TIME) != nullptr;
    std::vector<MetaTag> kept;
    for (MetaTag& m : *tags) {
        unsigned kind = 0;
        for (const Kind& k : kMetaTags)
            if (k.number == m.number)
                kind = k.kind;
        // Replaces the table's double mask, with which either kind alone would remove the tag.
        // Stripping only time therefore keeps a date-time that stands without ZUB_TAG_PNG_TIME,
        // and removes it when that tag is there.
        if (m.number == ZUB_TAG_DATE_TIME)
            kind = timeSays306 ? kStripTime : kStripText;
        if (!(kind & kinds))
            kept.push_back(std::move(m));
    }
    *tags = std::move(kept);
}

const char* IntentName(int intent)
{
    switch (intent) {
    case 0: return "perceptual";
    case 1: return "relative colorimetric";
    case 2: return "saturation";
    case 3: return "absolute colorimetric";
    default: return "unknown";
    }
}

// Goes through CollectMetadata, so a field whose tag is absent or has an unexpected size keeps its
// MetaView default.
MetaView ViewMetadata(TagSet set)
{
    MetaView v;
    const std::vector<MetaTag> tags = CollectMetadata(set);
    if (const MetaTag* t = Find(tags, ZUB_TAG_TEXT)) {
        const std::vector<uint8_t>& b = t->bytes;
        size_t i = 0;
        // Takes the bytes from i up to the next NUL and leaves i just after that NUL.
        auto part = [&](std::string* s) {
            size_t z = i;
            while (z < b.size() && b[z] != 0)
                ++z;
            *s = std::string(b.begin() + long(i), b.begin() + long(z));
            i = z + 1;
        };
        // An entry is one form byte, then four NUL-ended strings. The bytes 1 'K' 0 0 0 'h' 'i' 0
        // give form 1, keyword "K", empty language and translation, and text "hi".
        while (i < b.size()) {
            TextEntry e;
            e.form = b[i++];
            // The comma operator runs these left to right, which must match the order of the
            // strings in the tag.
            part(&e.keyword), part(&e.language), part(&e.translated), part(&e.text);
            v.texts.push_back(e);
        }
    }
    if (const MetaTag* t = Find(tags, ZUB_TAG_GAMMA); t && !t->words.empty()) {
        v.hasGamma = true;
        // The tag holds gamma times 100000: 45455 becomes 0.45455.
        v.gamma = t->words[0] / 100000.0;
    }
    const MetaTag* w = Find(tags, ZUB_TAG_WHITE_POINT);
    const MetaTag* p = Find(tags, ZUB_TAG_PRIMARIES);
    // Two rationals of white point and six of primaries make 4 and 12 words. Chromaticity is
    // reported only when both are complete.
    if (w && p && w->words.size() == 4 && p->words.size() == 12) {
        v.hasChromaticity = true;
        for (int i = 0; i < 8; ++i) {
            // Entries 0 and 1 are the white point, 2 to 7 the primaries: i = 3 reads p->words[2]
            // over p->words[3].
            const uint32_t* r = i < 2 ? &w->words[2 * i] : &p->words[2 * (i - 2)];
            // A zero denominator gives 0 instead of a division by zero.
            v.chromaticity[i] = r[1] ? double(r[0]) / r[1] : 0;
        }
    }
    if (const MetaTag* t = Find(tags, ZUB_TAG_SRGB_INTENT); t && !t->words.empty())
        v.srgbIntent = int(t->words[0]);
    if (const MetaTag* t = Find(tags, ZUB_TAG_ICC_PROFILE)) {
        v.hasIcc = true;
        v.iccSize = t->bytes.size();
        if (const MetaTag* n = Find(tags, ZUB_TAG_ICC_NAME))
            v.iccName = TextOf(n->bytes);
    }
    if (const MetaTag* t = Find(tags, ZUB_TAG_PNG_TIME); t && t->words.size() == 6) {
        char s[32];
        // Same layout as a TIFF date: 2024, 3, 5, 7, 8, 9 gives "2024:03:05 07:08:09".
        std::snprintf(s, sizeof s, "%04u:%02u:%02u %02u:%02u:%02u", t->words[0], t->words[1], t->words[2],
                      t->words[3], t->words[4], t->words[5]);
        v.time = s;
    }
    if (const MetaTag* t = Find(tags, ZUB_TAG_DATE_TIME))
        v.dateTime = TextOf(t->bytes);
    // The warnings are not in kMetaTags, so they are read straight from the set and do not travel
    // with the collected metadata.
    Tag warn = TagsFind(set, ZUB_TAG_METADATA_WARNINGS);
    const int32_t n = warn ? TagValueCount(warn) : 0;
    if (n > 0) {
        std::vector<uint8_t> b(static_cast<size_t>(n));
        if (TagGetValues(warn, 0, DUV_ASCII, n, b.data()) == 0) {
            std::string all = TextOf(b), line;
            for (char c : all) {
                if (c == '\n') {
                    v.warnings.push_back(line);
                    line.clear();
                } else {
                    line += c;
                }
            }
            // The last warning may lack a newline.
            if (!line.empty())
                v.warnings.push_back(line);
        }
    }
    return v;
}

}  // namespace zubtool
