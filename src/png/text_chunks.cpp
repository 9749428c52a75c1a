// Text chunks: tEXt, zTXt and iTXt read into records of ZUB_TAG_TEXT, and
// records (with the registered keywords' own tags) written back as chunks.
//
// A record is: its form (ZUB_TEXT_*), the keyword, NUL, the language tag,
// NUL, the translated keyword, NUL, the text, NUL.  Keyword, translated
// keyword and text are UTF-8 in the tag whatever the chunk: tEXt and zTXt
// are Latin-1 in the file and are turned into UTF-8 on the way in and back
// on the way out.
//
// Decisions:
// - A chunk that breaks PNG's rules (a bad keyword, a NUL in the text, an
//   iTXt that is not UTF-8, a compression method other than 0, a stream
//   that does not decode) is left out with a warning, so everything a page
//   holds can be written again.
// - Writing with ZUB_TEXT_ANY: tEXt for a Latin-1 text of at most 1024
//   bytes without a language or translation, zTXt for a longer one, iTXt
//   for anything else (compressed above 1024 bytes).  A form the text does
//   not fit is refused (-4501), as is a text above 1 MiB.
// - The registered tags write a text only when no record has its keyword:
//   270 as Description (unless a Title or Description record exists), 315
//   Author, 305 Software, 33432 Copyright; 306 is written by the time
//   chunk's planner (metadata_write.cpp).
#include <cstring>

#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/byteorder.h"
#include "png/metadata.h"
#include "png/png_constants.h"

namespace {

// The limit is in Latin-1 bytes and leaves out the closing NUL: a keyword of 79 bytes passes, one
// of 80 is refused.
constexpr uint32_t kMaxKeyword = 79;

struct Keyword {
    const char* name;
    int slot;  // index into kRegisteredTags
};
// Matching is byte for byte, case included, so "title" finds no slot. Title and Description share
// slot 0: either can fill it on reading, and a record with either keeps tag 270 from being written
// as one more text.
const Keyword kKeywords[] = {
    {"Title", 0}, {"Description", 0}, {"Author", 1}, {"Software", 2}, {"Copyright", 3},
    {"Creation Time", 4},
};
// Indexed by slot, in the order of kRegisteredTags without its last entry. Slot 0 is read from two
// keywords but needs a single one for writing.
const char* const kWriteKeyword[kRegisteredCount - 1] = {"Description", "Author", "Software",
                                                        "Copyright"};

// Length of the NUL-terminated run at p within n bytes, or n when none.
uint32_t TermLength(const uint8_t* p, uint32_t n)
{
    const void* z = std::memchr(p, 0, n);
    // Callers compare the result with n to tell a missing terminator from an empty string. The
    // bytes 0, 'a' give 0 with n = 2, a terminated empty string; an empty range gives 0 with n =
    // 0, no terminator.
    return z ? static_cast<uint32_t>(static_cast<const uint8_t*>(z) - p) : n;
}

bool HasNul(const uint8_t* p, uint32_t n) { return std::memchr(p, 0, n) != nullptr; }

// The registered slot of a Latin-1 keyword, or -1.
int RegisteredSlot(const uint8_t* key, uint32_t length)
{
    for (const Keyword& k : kKeywords) {
        // The lengths must agree before memcmp runs, since key need not end in a NUL and a prefix
        // such as "Auth" must not match Author.
        if (std::strlen(k.name) == length && std::memcmp(k.name, key, length) == 0)
            return k.slot;
    }
    return -1;
}

// Appends one record; the keyword is Latin-1, the rest already UTF-8.
bool AppendRecord(PngMetadata* meta, uint8_t form, const uint8_t* key, uint32_t keyLength,
                  const uint8_t* lang, uint32_t langLength, const uint8_t* trans,
                  uint32_t transLength, const ByteBuf& text)
{
    // Each field gets its NUL even when it is empty, because NextRecord finds the fields by
    // counting four terminators. A text without language and translation therefore has three NULs
    // in a row after its keyword.
    ByteBuf* t = &meta->text;
    return BufAppendByte(t, form) && Latin1ToUtf8(key, keyLength, t) && BufAppendByte(t, 0) &&
           BufAppend(t, lang, langLength) && BufAppendByte(t, 0) &&
           BufAppend(t, trans, transLength) && BufAppendByte(t, 0) &&
           BufAppend(t, text.data, text.size) && BufAppendByte(t, 0);
}

// An empty tag passes, which PlanOneText relies on for texts without a language. Only the
// characters are tested, not how the subtags are built.
bool IsValidLanguage(const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

}  // namespace

// The position here is the slot used by kKeywords, kWriteKeyword and the registered arrays of
// PngMetadata, so the orders must change together. 306 has to stay last: PlanTextRecords reads the
// last slot as the creation time and ends its own loop before it.
const uint32_t kRegisteredTags[kRegisteredCount] = {270, 315, 305, 33432, 306};

// ParseTextChunk handles any type other than zTXt and iTXt as tEXt, so this test belongs before
// that call.
bool IsTextChunk(uint32_t type) { return type == kChunkText || type == kChunkZtxt || type == kChunkItxt; }

bool IsValidKeyword(const uint8_t* k, uint32_t n)
{
    // The length is tested first, so k[0] and k[n - 1] are read only when there is at least one
    // byte.
    if (n < 1 || n > kMaxKeyword || k[0] == ' ' || k[n - 1] == ' ')
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = k[i];
        // Refuses control bytes, 127 to 159 and the no-break space 160; Latin-1 letters such as
        // 0xE9 (233) pass.
        if (!((c >= 32 && c <= 126) || c >= 161))
            return false;
        if (c == ' ' && i > 0 && k[i - 1] == ' ')
            return false;
    }
    return true;
}

bool Latin1ToUtf8(const uint8_t* in, uint32_t length, ByteBuf* out)
{
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = in[i];
        if (c < 0x80) {
            if (!BufAppendByte(out, c))
                return false;
        } else {
            // Two bytes are enough for 0x80 to 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
            // 0xA9. Utf8ToLatin1 undoes exactly this.
            const uint8_t two[2] = {static_cast<uint8_t>(0xC0 | (c >> 6)),
                                    static_cast<uint8_t>(0x80 | (c & 0x3F))};
            if (!BufAppend(out, two, 2))
                return false;
        }
    }
    return true;
}

// Decodes each sequence to its code point and checks that against the smallest value its length
// may carry. Empty input is valid and s is then not read, so a null pointer with n = 0 is fine.
bool IsValidUtf8(const uint8_t* s, uint32_t n)
{
    uint32_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        uint32_t extra = 0, cp = 0, min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            // Reached by a continuation byte with no lead (0x80 to 0xBF) and by 0xF8 and above,
            // which start no sequence.
            return false;
        }
        // The sequence needs extra + 1 bytes. E2 82 at the end of the input leaves n - i = 2 with
        // extra = 2 and is refused before the loop below could read past the end.
        if (n - i <= extra)
            return false;
        for (uint32_t j = 1; j <= extra; ++j) {
            if ((s[i + j] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + j] & 0x3F);
        }
        // Overlong forms fall below min: C0 80 decodes to 0, under 0x80. Values beyond Unicode (F4
        // 90 80 80 is 0x110000) and the surrogates are refused too.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

bool FitsLatin1(const uint8_t* in, uint32_t n)
{
    if (!IsValidUtf8(in, n))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        // The input is valid UTF-8 by now, so skipping continuation bytes leaves ASCII and lead
        // bytes. Leads C2 and C3 cover 0x80 to 0xFF; a higher one, such as E2 of the euro sign,
        // means a character outside Latin-1.
        if (in[i] >= 0x80 && (in[i] & 0xC0) != 0x80 && in[i] > 0xC3)
            return false;
    }
    return true;
}

// False means either that the text does not fit or that memory ran out. Callers that must tell
// these apart call FitsLatin1 first and then take a failure here as lack of memory. Bytes appended
// before a failure stay in out.
bool Utf8ToLatin1(const uint8_t* in, uint32_t n, ByteBuf* out)
{
    if (!FitsLatin1(in, n))
        return false;
    for (uint32_t i = 0; i < n;) {
        const uint8_t c = in[i];
        if (c < 0x80) {
            if (!BufAppendByte(out, c))
                return false;
            ++i;
        } else if ((c & 0xE0) == 0xC0 && c <= 0xC3) {
            // in[i + 1] exists because FitsLatin1 has validated the whole input. C3 A9 gives 3 <<
            // 6 | 0x29 = 0xE9.
            if (!BufAppendByte(out, static_cast<uint8_t>((c & 0x03) << 6 | (in[i + 1] & 0x3F))))
                return false;
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// Works in three steps: split the header fields, get the raw text (inflated if need be), then
// check it, turn it into UTF-8 and store it. A chunk that breaks a rule is warned about and
// returns 0, so reading goes on; the error returned here is lack of memory.
int32_t ParseTextChunk(PngMetadata* meta, uint32_t type, const uint8_t* data, uint32_t length)
{
    const uint32_t keyLength = TermLength(data, length);
    // An empty chunk gives keyLength == length == 0 and stops here, before the keyword is read.
    // Past this test a NUL stands at keyLength, so the subtraction for left cannot wrap.
    if (keyLength == length || !IsValidKeyword(data, keyLength)) {
        MetaWarn(meta, type, "keyword missing or not valid, text left out");
        return 0;
    }
    const uint8_t* p = data + keyLength + 1;
    uint32_t left = length - keyLength - 1;
    uint8_t form = ZUB_TEXT_PLAIN;
    const uint8_t* lang = nullptr;
    const uint8_t* trans = nullptr;
    uint32_t langLength = 0, transLength = 0;
    bool compressed = false;
    if (type == kChunkZtxt) {
        if (left < 1 || p[0] != 0) {
            MetaWarn(meta, type, "unknown compression method, text left out");
            return 0;
        }
        form = ZUB_TEXT_COMPRESSED;
        compressed = true;
        ++p, --left;
    } else if (type == kChunkItxt) {
        // left is tested before p[0] and p[1] are read. The method must be 0 even when the flag
        // says the text is not compressed.
        if (left < 2 || p[0] > 1 || p[1] != 0) {
            MetaWarn(meta, type, "bad compression flag or method, text left out");
            return 0;
        }
        compressed = p[0] == 1;
        form = compressed ? ZUB_TEXT_INTL_COMPRESSED : ZUB_TEXT_INTL;
        p += 2, left -= 2;
        langLength = TermLength(p, left);
        if (langLength == left || !IsValidLanguage(p, langLength)) {
            MetaWarn(meta, type, "language tag missing or not valid, text left out");
            return 0;
        }
        lang = p;
        p += langLength + 1, left -= langLength + 1;
        transLength = TermLength(p, left);
        if (transLength == left || !IsValidUtf8(p, transLength)) {
            MetaWarn(meta, type, "translated keyword missing or not UTF-8, text left out");
            return 0;
        }
        trans = p;
        p += transLength + 1, left -= transLength + 1;
    } else {
        form = ZUB_TEXT_PLAIN;
    }

    ByteBuf raw{};
    if (compressed) {
        const ZlibResult z = InflateBounded(p, left, kMetaItemLimit, &raw);
        // Freed here once for the three failures, since each of them returns below without
        // reaching the common cleanup.
        if (z != ZlibResult::kOk)
            BufFree(&raw);
        if (z == ZlibResult::kNoMemory)
            return ZUB_ERR_NO_MEMORY;
        if (z == ZlibResult::kTooLarge) {
            MetaWarn(meta, type, "text above 1 MiB when decompressed, left out");
            return 0;
        }
        if (z == ZlibResult::kCorrupt) {
            MetaWarn(meta, type, "compressed text does not decode, left out");
            return 0;
        }
    } else if (!BufAppend(&raw, p, left)) {
        return ZUB_ERR_NO_MEMORY;
    }

    int32_t r = 0;
    ByteBuf text{};
    // The record ends its text with a NUL, so one inside the text would cut it short and shift the
    // fields of the records after it. An empty text may leave raw.data null; data then serves as a
    // valid pointer for a search of 0 bytes.
    if (HasNul(raw.data ? raw.data : data, raw.size)) {
        MetaWarn(meta, type, "text holds a NUL byte, left out");
    } else if (type == kChunkItxt ? !IsValidUtf8(raw.data, raw.size) : false) {
        MetaWarn(meta, type, "text is not UTF-8, left out");
    } else if (type == kChunkItxt ? !BufAppend(&text, raw.data, raw.size)
                                  : !Latin1ToUtf8(raw.data, raw.size, &text)) {
        // iTXt text is copied as it is and the other two are converted from Latin-1. Both have
        // passed their checks, so a failure can only be lack of memory.
        r = ZUB_ERR_NO_MEMORY;
    } else if (MetaRoomFor(meta, type, text.size + keyLength + langLength + transLength)) {
        if (!AppendRecord(meta, form, data, keyLength, lang, langLength, trans, transLength, text))
            r = ZUB_ERR_NO_MEMORY;
        const int slot = RegisteredSlot(data, keyLength);
        // The first chunk to claim a slot keeps it: with a Title and then a Description, slot 0
        // holds the Title's text. Both still become records.
        if (r == 0 && slot >= 0 && !meta->hasRegistered[slot]) {
            meta->hasRegistered[slot] = 1;
            if (!BufAppend(&meta->registered[slot], text.data, text.size))
                r = ZUB_ERR_NO_MEMORY;
        }
    }
    BufFree(&raw);
    BufFree(&text);
    return r;
}

namespace {

// One record of the tag, split.
struct TextRecord {
    uint8_t form;
    // The pointers refer into the caller's bytes and own nothing, so the record is usable only as
    // long as that buffer lives.
    const uint8_t* key;
    uint32_t keyLength;
    const uint8_t* lang;
    uint32_t langLength;
    const uint8_t* trans;
    uint32_t transLength;
    const uint8_t* text;
    uint32_t textLength;
};

// Splits the record at *pos; false when the bytes are not a whole record.
bool NextRecord(const uint8_t* all, uint32_t size, uint32_t* pos, TextRecord* rec)
{
    // Works on a copy, so *pos moves only past a whole record. Form, "Title", two empty fields and
    // "Hi" take 1 + 6 + 1 + 1 + 3 = 12 bytes, and *pos goes from 0 to 12.
    uint32_t at = *pos;
    if (at >= size)
        return false;
    rec->form = all[at++];
    const uint8_t** parts[4] = {&rec->key, &rec->lang, &rec->trans, &rec->text};
    uint32_t* lengths[4] = {&rec->keyLength, &rec->langLength, &rec->transLength, &rec->textLength};
    for (int i = 0; i < 4; ++i) {
        const uint32_t n = TermLength(all + at, size - at);
        if (n == size - at)
            return false;
        *parts[i] = all + at;
        *lengths[i] = n;
        at += n + 1;
    }
    *pos = at;
    return true;
}

// Builds the chunk for one text; ZUB_ERR_INVALID when it cannot be one.
int32_t PlanOneText(const TextRecord& rec, ByteBuf* out)
{
    if (rec.form > ZUB_TEXT_INTL_COMPRESSED || rec.textLength > kMetaItemLimit)
        return ZUB_ERR_INVALID;
    ByteBuf key{}, latin{}, body{}, packed{};
    // r holds the reason for the next break: a broken rule up to the point where the chunk is
    // built, lack of memory from there on. Each exit of the block passes the frees below.
    int32_t r = ZUB_ERR_INVALID;
    do {
        if (!FitsLatin1(rec.key, rec.keyLength))
            break;
        if (!Utf8ToLatin1(rec.key, rec.keyLength, &key)) {
            r = ZUB_ERR_NO_MEMORY;
            break;
        }
        if (!IsValidKeyword(key.data, key.size))
            break;
        if (!IsValidLanguage(rec.lang, rec.langLength) || !IsValidUtf8(rec.trans, rec.transLength) ||
            !IsValidUtf8(rec.text, rec.textLength))
            break;
        const bool intlParts = rec.langLength != 0 || rec.transLength != 0;
        const bool isLatin = FitsLatin1(rec.text, rec.textLength);
        if (isLatin && !Utf8ToLatin1(rec.text, rec.textLength, &latin)) {
            r = ZUB_ERR_NO_MEMORY;
            break;
        }
        uint8_t form = rec.form;
        if (form == ZUB_TEXT_ANY) {
            // The Latin-1 size decides here, not the UTF-8 one: 700 letters of 0xE9 are 1400 bytes
            // in the record but 700 in the file, so they stay tEXt.
            if (isLatin && !intlParts)
                form = latin.size > kTextCompressAbove ? ZUB_TEXT_COMPRESSED : ZUB_TEXT_PLAIN;
            else
                form = rec.textLength > kTextCompressAbove ? ZUB_TEXT_INTL_COMPRESSED : ZUB_TEXT_INTL;
        }
        // A form asked for by name is not changed to one that would fit; the text is refused
        // instead.
        if ((form == ZUB_TEXT_PLAIN || form == ZUB_TEXT_COMPRESSED) && (!isLatin || intlParts))
            break;
        r = ZUB_ERR_NO_MEMORY;
        if (!BufAppend(&body, key.data, key.size) || !BufAppendByte(&body, 0))
            break;
        uint32_t type = kChunkText;
        if (form == ZUB_TEXT_PLAIN) {
            if (!BufAppend(&body, latin.data, latin.size))
                break;
        } else if (form == ZUB_TEXT_COMPRESSED) {
            type = kChunkZtxt;
            // The 0 is the compression method, straight after the keyword's NUL; the zlib stream
            // is appended behind it.
            if (!BufAppendByte(&body, 0) || !DeflateWhole(latin.data, latin.size, &body))
                break;
        } else {
            type = kChunkItxt;
            // The iTXt compression flag, then the method, which is 0 in both cases.
            const uint8_t flags[2] = {static_cast<uint8_t>(form == ZUB_TEXT_INTL_COMPRESSED), 0};
            if (!BufAppend(&body, flags, 2) || !BufAppend(&body, rec.lang, rec.langLength) ||
                !BufAppendByte(&body, 0) || !BufAppend(&body, rec.trans, rec.transLength) ||
                !BufAppendByte(&body, 0))
                break;
            if (form == ZUB_TEXT_INTL_COMPRESSED ? !DeflateWhole(rec.text, rec.textLength, &body)
                                                 : !BufAppend(&body, rec.text, rec.textLength))
                break;
        }
        // out is touched only here, once the body is complete, so a text refused earlier adds
        // nothing to it.
        if (!AppendChunk(out, type, body.data, body.size))
            break;
        r = 0;
    } while (false);
    BufFree(&key);
    BufFree(&latin);
    BufFree(&body);
    BufFree(&packed);
    return r;
}

}  // namespace

// Appends the tag's value up to its first NUL. A missing or empty tag returns 0 with *present
// false, which callers must check before using out. A value that starts with a NUL is present but
// empty.
int32_t TextTagValue(PngPage* page, uint32_t number, ByteBuf* out, bool* present)
{
    *present = false;
    Tag tag = TagsFind(page->tags, number);
    const int32_t n = tag ? TagValueCount(tag) : 0;
    if (n <= 0)
        return 0;
    uint8_t* bytes = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(n), 0));
    if (!bytes)
        return ZUB_ERR_NO_MEMORY;
    int32_t r = TagGetValues(tag, 0, DUV_ASCII, n, bytes);
    if (r == 0 && !BufAppend(out, bytes, TermLength(bytes, static_cast<uint32_t>(n))))
        r = ZUB_ERR_NO_MEMORY;
    MemFree(bytes);
    *present = r == 0;
    // Lack of memory keeps its code; any other failure to read the tag as ASCII becomes
    // ZUB_ERR_INVALID.
    return r == ZUB_ERR_NO_MEMORY ? r : r == 0 ? 0 : ZUB_ERR_INVALID;
}

int32_t PlanText(const char* keyword, const uint8_t* text, uint32_t length, ByteBuf* out)
{
    TextRecord one{};
    one.form = ZUB_TEXT_ANY;
    one.key = reinterpret_cast<const uint8_t*>(keyword);
    one.keyLength = static_cast<uint32_t>(std::strlen(keyword));
    one.text = text ? text : one.key;
    one.textLength = length;
    // Language and translation stay empty through their zero lengths; the pointers merely have to
    // be valid.
    one.lang = one.trans = one.key;
    return PlanOneText(one, out);
}

// Writes the records first and notes which slots their keywords take, then fills the free slots
// from the registered tags. The second part needs the complete has array, so the order matters.
// *hasCreationTime is what PlanTimeChunk takes, so this has to run before it.
int32_t PlanTextRecords(PngPage* page, MetaWritePlan* plan, bool* hasCreationTime)
{
    bool has[kRegisteredCount] = {};
    ByteBuf all{};
    int32_t r = 0;
    if (Tag tag = TagsFind(page->tags, ZUB_TAG_TEXT)) {
        const int32_t n = TagValueCount(tag);
        if (n > 0) {
            uint8_t* bytes = static_cast<uint8_t*>(MemAlloc(static_cast<uint32_t>(n), 0));
            if (!bytes)
                return ZUB_ERR_NO_MEMORY;
            if (TagGetValues(tag, 0, DUV_ASCII, n, bytes) != 0 ||
                !BufAppend(&all, bytes, static_cast<uint32_t>(n)))
                r = ZUB_ERR_NO_MEMORY;
            MemFree(bytes);
        }
    }
    uint32_t pos = 0;
    TextRecord rec{};
    while (r == 0 && pos < all.size) {
        if (!NextRecord(all.data, all.size, &pos, &rec)) {
            r = ZUB_ERR_INVALID;
            break;
        }
        ByteBuf key{};
        // The keyword is decoded here just to find its slot. One that does not fit Latin-1 is
        // passed over and then refused by PlanOneText, which ends the loop with an error.
        if (FitsLatin1(rec.key, rec.keyLength)) {
            if (Utf8ToLatin1(rec.key, rec.keyLength, &key)) {
                const int slot = RegisteredSlot(key.data, key.size);
                if (slot >= 0)
                    has[slot] = true;
            } else {
                r = ZUB_ERR_NO_MEMORY;
            }
        }
        BufFree(&key);
        if (r == 0)
            r = PlanOneText(rec, &plan->beforeIdat);
    }
    BufFree(&all);
    *hasCreationTime = has[kRegisteredCount - 1];
    // The last slot, 306, is left to PlanTimeChunk, which may write it as tIME.
    for (int slot = 0; r == 0 && slot < kRegisteredCount - 1; ++slot) {
        if (has[slot])
            continue;
        ByteBuf value{};
        bool present = false;
        r = TextTagValue(page, kRegisteredTags[slot], &value, &present);
        if (r == 0 && present)
            r = PlanText(kWriteKeyword[slot], value.data, value.size, &plan->beforeIdat);
        BufFree(&value);
    }
    return r;
}
