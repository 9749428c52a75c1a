// Documents: open or create through the instance's I/O table, the signature
// check, the position bookkeeping the other codec modules rely on, the page
// count, page release and document close.
//
// Decisions:
// - filePos mirrors the stream position: every seek result replaces it and
//   every read adds what it read.  A seek counts as landed only when its
//   result is not negative and equals the target, and a negative target is
//   never asked for: after a failed write filePos is -1, which must not
//   "land" on a slot that answers -1.
// - The open refuses a file name (tag 4104) longer than 260 characters with
//   -4515 rather than cut it: a cut name would open some other file.  The
//   base URL (tag 2324) goes to the slots whole, whatever its length: it
//   matters only where a relative name is combined with it, and the I/O
//   layer fails a combination that does not fit.  Both are always
//   terminated.
// - Both seeks that measure an opened stream are checked (-4517); a stream
//   that cannot be measured is closed again like one with a bad signature.
// - A created document starts with filePos and fileEnd 0: nothing is in it
//   yet, whatever an earlier document on the instance left there.
// - A slot left null in a replacement table fails its operation instead of
//   being called.
#include <cstring>

#include "checked.h"
#include "duvoradn.h"
#include "io/zubmem.h"
#include "png/pngdoc.h"
#include "png/pngpage.h"
#include "png/png_constants.h"
#include "png/readpage.h"
#include "png/writepage.h"

namespace {

constexpr int32_t kNameMax = 260;         // longest file name accepted
constexpr uint32_t kBaseUrlLocal = 1024;  // base URLs shorter than this are read on the stack

// Reads the value of tag `number` of set; 0 when absent or unreadable.
int32_t TagValueOrZero(TagSet set, uint32_t number)
{
    int32_t v = 0;
    if (TagGetValue(TagsFind(set, number), &v) != 0)
        return 0;
    return v;
}

// Copies the text of an ASCII tag into buffer (maxLen + 2 bytes).  An absent
// or unreadable tag gives the empty text.  False when the text is longer than
// maxLen characters.
bool ReadTagText(Tag tag, char* buffer, int32_t maxLen)
{
    const int32_t size = maxLen + 2;
    if (!tag || TagGetValues(tag, 0, DUV_ASCII, size, buffer) != 0) {
        buffer[0] = '\0';
        return true;
    }
    if (strnlen(buffer, static_cast<size_t>(size)) > static_cast<size_t>(maxLen))
        return false;
    return true;
}

// The whole text of an ASCII tag.  It lands in `local` when it fits there,
// otherwise in a block from MemAlloc stored in *owned, which the caller frees
// with MemFree.  An absent or unreadable tag gives the empty text.  Null when
// the memory for a long text cannot be had.
const char* ReadWholeText(Tag tag, char (&local)[kBaseUrlLocal], char** owned)
{
    *owned = nullptr;
    local[0] = '\0';
    if (!tag || TagGetValues(tag, 0, DUV_ASCII, kBaseUrlLocal, local) != 0)
        return local;
    if (strnlen(local, kBaseUrlLocal) < kBaseUrlLocal)
        return local;
    // An ASCII read copies at most the buffer's size: grow until the
    // terminator fits too.
    for (uint64_t size = 2 * uint64_t{kBaseUrlLocal};; size *= 2) {
        if (size > INT32_MAX)
            size = INT32_MAX;
        auto* text = static_cast<char*>(MemAlloc(static_cast<uint32_t>(size), 0));
        if (!text)
            return nullptr;
        if (TagGetValues(tag, 0, DUV_ASCII, static_cast<int32_t>(size), text) == 0 &&
            strnlen(text, size) < size) {
            *owned = text;
            return text;
        }
        MemFree(text);
        if (size == INT32_MAX)
            return nullptr;
    }
}

// Measures an opened stream: fileEnd from a seek to the end, then back to
// the position after the signature.
int32_t MeasureStream(PngDoc* doc)
{
    const int32_t kept = doc->filePos;
    const int32_t end = DocSeek(doc, 0, kOriginEnd);
    if (end < 0)
        return ZUB_ERR_SEEK;
    doc->fileEnd = end;
    if (!DocSeekTo(doc, kept))
        return ZUB_ERR_SEEK;
    return 0;
}

// Steps 3 to 6 of the open: the Open slot, then the Create slot when asked
// and allowed.  `base` is null when there is no base URL.
int32_t OpenOrCreate(PngDoc* doc, const char* name, const char* base)
{
    const int32_t mode = TagValueOrZero(doc->tags, ZUB_TAG_OPEN_MODE);
    int32_t format = 0;
    if (TagGetValue(doc->formatTag, &format) != 0)
        format = 0;
    const int32_t openArg = TagValueOrZero(doc->tags, ZUB_TAG_OPEN_ARG);

    int32_t outcome = ZUB_ERR_OPEN;
    if (!(mode & ZUB_OPEN_NO_EXISTING)) {
        int32_t access = mode & ~(ZUB_OPEN_CREATE | ZUB_OPEN_NO_EXISTING);
        // The document's URL cache policy reaches the Open slot as two flag bits.
        const int32_t cache = TagValueOrZero(doc->tags, ZUB_TAG_URL_CACHE);
        if (cache == ZUB_URL_CACHE_REFRESH)
            access |= ZUB_IO_URL_REFRESH;
        else if (cache == ZUB_URL_CACHE_NONE)
            access |= ZUB_IO_URL_NO_CACHE;
        outcome = doc->io.Open ? doc->io.Open(name, 0, openArg, base, access) : ZUB_ERR_OPEN;
        doc->handle = outcome;
    }

    if (outcome >= 0) {
        doc->created = 0;
        int32_t r = CheckSignature(doc);
        if (r == 0)
            r = MeasureStream(doc);
        if (r != 0) {
            ZubPngDocClose(doc);
            doc->lastError = r;
            return r;
        }
        TagPutValue(doc->formatTag, ZUB_FORMAT_PNG);
        return 0;
    }
    if (!(mode & ZUB_OPEN_CREATE)) {
        doc->lastError = outcome;
        return outcome;
    }
    if (format != ZUB_FORMAT_PNG) {
        doc->lastError = ZUB_ERR_NOT_PNG;
        return ZUB_ERR_NOT_PNG;
    }
    doc->handle = doc->io.Create ? doc->io.Create(name, 0, openArg, base, 0) : ZUB_ERR_CREATE;
    if (doc->handle < 0) {
        doc->lastError = doc->handle;
        return doc->handle;
    }
    doc->created = 1;
    doc->pageWritten = 0;
    doc->filePos = 0;
    doc->fileEnd = 0;
    return 0;
}

}  // namespace

int32_t DocRead(PngDoc* doc, void* buffer, uint16_t length)
{
    if (!doc->io.Read)
        return ZUB_ERR_SHORT_READ;
    const int32_t got = doc->io.Read(doc->handle, buffer, length);
    if (got < 0 || got > length)
        return ZUB_ERR_SHORT_READ;
    int32_t pos = 0;
    if (!CheckedAdd(doc->filePos, got, &pos))
        return ZUB_ERR_SHORT_READ;
    doc->filePos = pos;
    return got == length ? 0 : ZUB_ERR_SHORT_READ;
}

int32_t DocSeek(PngDoc* doc, int32_t offset, int32_t origin)
{
    doc->filePos = doc->io.Seek ? doc->io.Seek(doc->handle, offset, origin) : ZUB_ERR_SEEK;
    return doc->filePos;
}

bool DocSeekTo(PngDoc* doc, int32_t target)
{
    if (target < 0)
        return false;
    return DocSeek(doc, target, kOriginStart) == target;
}

int32_t CheckSignature(PngDoc* doc)
{
    if (!DocSeekTo(doc, 0))
        return ZUB_ERR_SEEK;
    uint8_t sig[kSignatureSize];
    if (int32_t r = DocRead(doc, sig, kSignatureSize); r != 0)
        return r;
    if (std::memcmp(sig, kPngSignature, kSignatureSize) != 0)
        return ZUB_ERR_NOT_PNG;
    doc->dataStart = kSignatureSize;
    return 0;
}

namespace {

void FreeBuffer(uint8_t** buffer)
{
    if (*buffer) {
        MemFree(*buffer);
        *buffer = nullptr;
    }
}

void ReleaseReadState(PngReadPage* page)
{
    FreeBuffer(&page->priorRow);
    FreeBuffer(&page->curRow);
    FreeBuffer(&page->inBuf);
    FreeBuffer(&page->outBuf);
    ReleaseConvertedRows(page);
    if (page->inflating) {
        InflateEnd(&page->zip);
        page->inflating = 0;
    }
}

void ReleaseWriteState(PngWritePage* page)
{
    for (PngWritePage** link = &page->doc->writePages; *link; link = &(*link)->nextWritePage) {
        if (*link == page) {
            *link = page->nextWritePage;
            break;
        }
    }
    FreeBuffer(&page->filterRows);
    FreeBuffer(&page->trialRows);
    FreeBuffer(&page->curRow);
    FreeBuffer(&page->outBuf);
    if (page->deflating) {
        DeflateEnd(&page->zip);
        page->deflating = 0;
    }
}

}  // namespace

void ReleasePage(PngPage* page)
{
    if (RingNext(page) != page || RingPrev(page) != page) {
        RingPrev(RingNext(page)) = RingPrev(page);
        RingNext(RingPrev(page)) = RingNext(page);
        RingNext(page) = RingPrev(page) = page;
    }
    if (page->tags) {
        TagsDestroy(page->tags);
        page->tags = nullptr;
    }
    if (IsWritePage(page))
        ReleaseWriteState(static_cast<PngWritePage*>(page));
    else
        ReleaseReadState(static_cast<PngReadPage*>(page));
    HeapFree(page);
}

extern "C" {

int32_t ZubPngDocOpen(PngDoc* doc)
{
    if (!doc)
        return ZUB_ERR_INVALID;
    int32_t refuse = 0;
    if (TagGetValue(TagsFind(doc->tags, ZUB_TAG_REFUSE_OPEN), &refuse) == 0 && refuse != 0)
        return ZUB_ERR_NOT_PNG;

    char name[kNameMax + 2] = {};  // zeroed: a host need not terminate the text
    if (!ReadTagText(TagsFind(doc->tags, ZUB_TAG_FILE_NAME), name, kNameMax)) {
        doc->lastError = ZUB_ERR_OPEN;
        return ZUB_ERR_OPEN;
    }
    char baseLocal[kBaseUrlLocal];
    char* baseOwned = nullptr;
    const char* baseUrl = ReadWholeText(TagsFind(doc->tags, ZUB_TAG_BASE_URL), baseLocal, &baseOwned);
    if (!baseUrl) {
        doc->lastError = ZUB_ERR_NO_MEMORY;
        return ZUB_ERR_NO_MEMORY;
    }
    const int32_t r = OpenOrCreate(doc, name, baseUrl[0] ? baseUrl : nullptr);
    if (baseOwned)
        MemFree(baseOwned);
    return r;
}

int32_t ZubPngDocClose(PngDoc* doc)
{
    if (!doc)
        return 0;
    while (doc->firstPage != PageRingHead(doc))
        ZubPngPageClose(doc->firstPage);
    if (doc->handle >= 0) {
        if (doc->io.Close)
            doc->io.Close(doc->handle);
        doc->handle = -1;
    }
    return 0;
}

int32_t ZubPngDocPageCount(PngDoc* doc)
{
    if (!doc)
        return 0;
    return doc->created && !doc->pageWritten ? 0 : 1;
}

int32_t ZubPngDocPageCheck(PngDoc* doc, int32_t /*pageIndex*/, int32_t* out)
{
    if (out)
        *out = 1;
    return ZubPngDocPageCount(doc);
}

int32_t ZubPngPageClose(PngPage* page)
{
    if (!page)
        return 0;
    const int32_t r = IsWritePage(page) ? CloseWritePage(static_cast<PngWritePage*>(page)) : 0;
    ReleasePage(page);
    return r;
}

TagSet ZubPngPageTags(PngPage* page) { return page ? page->tags : nullptr; }

}  // extern "C"
