// The registration export, the entry table and driver instances.
//
// ZubIFSetup hands the host the 23 entry points in their fixed order.  An
// instance (PngDoc) carries the document's tag set, its copy of the I/O table
// and the state the codec shares between reading and writing.
#include <cstring>

#include "duvoradn.h"
#include "io/zubfilen.h"
#include "io/zubmem.h"
#include "png/pngdoc.h"
#include "png/pngpage.h"
#include "png/writepage.h"
#include "zublocn.h"

namespace {

constexpr int32_t kDefaultOpenMode = 2;
constexpr const char kDisplayName[] = "Portable Network Graphics Format (*.PNG)";
// Longest localised display name kept; longer translations are cut here.
constexpr int32_t kNameMax = 259;

// Makes tag `number` of `type` and adds it to `set`.  A failed add destroys
// the set, since ZubPngNew owns it.  A tag that cannot be made is memory
// that cannot be had.
int32_t AddTag(TagSet set, uint32_t number, int32_t type)
{
    Tag tag = TagNew(number, type, 0);
    int32_t r = tag ? TagsAdd(set, tag) : ZUB_ERR_NO_MEMORY;
    if (r != 0)
        TagsDestroy(set);
    return r;
}

}  // namespace

extern "C" {

int32_t ZubIFSetup(int32_t* value, ZubEntryTable* table)
{
    *table = ZubEntryTable{
        ZubPngNew,          ZubPngNew2,          ZubPngFree,          ZubPngError,
        ZubPngDocOpen,      ZubPngDocClose,      ZubPngDocTags,       ZubPngDocPageCount,
        ZubPngDocPageCheck, ZubPngDocPageMove,   ZubPngDocPageDelete, ZubPngPageOpen,
        ZubPngPageReset,    ZubPngPageClose,     ZubPngPageTags,      ZubPngPageRead,
        ZubPngPageWrite,    ZubPngPageGetData,   ZubPngGetName,       ZubPngSetIOFns,
        ZubPngGetIOFns,     ZubPngGetFormatCount, ZubPngGetFormatName,
    };
    *value = ZUB_SETUP_VALUE;
    return 0;
}

int32_t ZubPngNew(PngDoc** out)
{
    if (!out)
        return ZUB_ERR_INVALID;
    TagSet set = nullptr;
    int32_t r = TagsCreate(&set);
    if (r != 0)
        return r;
    if ((r = AddTag(set, ZUB_TAG_FILE_NAME, DUV_ASCII)) != 0)
        return r;
    if ((r = AddTag(set, ZUB_TAG_OPEN_MODE, DUV_LONG)) != 0)
        return r;
    // An instance whose mode reads as 0 would open nothing the host asked
    // for: a value that cannot be stored fails the instance.
    if (TagPutValue(TagsFind(set, ZUB_TAG_OPEN_MODE), kDefaultOpenMode) != 0) {
        TagsDestroy(set);
        return ZUB_ERR_NO_MEMORY;
    }

    PngDoc* doc = nullptr;
    if ((r = ZubPngNew2(&doc, set)) != 0) {
        TagsDestroy(set);
        return r;
    }
    doc->ownsTags = 1;
    *out = doc;
    return 0;
}

int32_t ZubPngNew2(PngDoc** out, TagSet tags)
{
    if (!out)
        return ZUB_ERR_INVALID;
    auto* doc = static_cast<PngDoc*>(HeapAllocZero(sizeof(PngDoc)));
    if (!doc)
        return ZUB_ERR_NO_MEMORY;
    doc->handle = -1;
    doc->firstPage = doc->lastPage = PageRingHead(doc);
    doc->tags = tags;
    doc->formatTag = TagsFind(tags, ZUB_TAG_DOC_FORMAT);
    doc->io = IoDefaultTable();
    *out = doc;
    return 0;
}

int32_t ZubPngFree(PngDoc* doc)
{
    if (!doc)
        return 0;
    ZubPngDocClose(doc);
    // A page for writing the host never closed is released unfinished: its
    // file keeps what was written, and no page is ever reported complete.
    while (doc->writePages)
        ReleasePage(doc->writePages);
    if (doc->tags && doc->ownsTags)
        TagsDestroy(doc->tags);
    HeapFree(doc);
    return 0;
}

// A host that passes no instance gets a code, not a crash.
int32_t ZubPngError(PngDoc* doc) { return doc ? doc->lastError : ZUB_ERR_INVALID; }

TagSet ZubPngDocTags(PngDoc* doc) { return doc ? doc->tags : nullptr; }

int32_t ZubPngSetIOFns(PngDoc* doc, const IOFns* fns)
{
    if (!doc || !fns)
        return ZUB_ERR_INVALID;
    std::memcpy(&doc->io, fns, sizeof(IOFns));
    return 0;
}

int32_t ZubPngGetIOFns(PngDoc* doc, IOFns* fns)
{
    if (!doc || !fns)
        return ZUB_ERR_INVALID;
    std::memcpy(fns, &doc->io, sizeof(IOFns));
    return 0;
}

int32_t ZubPngGetName(char* buffer)
{
    if (!buffer)
        return ZUB_ERR_INVALID;
    int32_t n = LocLength(kDisplayName);
    if (n < 0)
        n = 0;
    if (n > kNameMax)
        n = kNameMax;
    char scratch[kNameMax + 1];
    const char* text = LocCopy(scratch, kDisplayName, n + 1);
    // The localised form may be shorter than its reported length: copy only
    // what is really there.
    size_t len = strnlen(text, static_cast<size_t>(n));
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
    return 0;
}

int32_t ZubPngPageGetData(PngPage*, Tag tag, int32_t index, int32_t type, int32_t count,
                          void* buffer)
{
    return TagGetValues(tag, index, type, count, buffer);
}

int32_t ZubPngDocPageMove(int32_t, int32_t, int32_t, int32_t) { return 0; }

int32_t ZubPngDocPageDelete(int32_t, int32_t, int32_t) { return 0; }

}  // extern "C"
