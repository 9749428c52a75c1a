// Loading the driver and driving documents through its entry table.
#include "host.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "zubpng/zuberrors.h"
#include "zubpng/zubramn.h"

#ifndef ZUBPNG_SONAME
// Loads the PNG driver at run time and wraps its function table for the commands. Host::load finds
// the library and fills the table, and each Document then goes through start, a page opened for
// reading or writing, its tags and pixel data, and close. Standard input and output travel through
// a second library, loaded on first use, that keeps images in memory by name. Document methods
// return 0 or a count on success and a negative driver code on failure. A failed open may leave a
// document half built, which close or the destructor clears up.
#define ZUBPNG_SONAME "libzubpng.so.1"
#endif
#ifndef ZUBPNG_TOOL_LIBDIR
// Relative to the folder of the running program, not to the current directory.
#define ZUBPNG_TOOL_LIBDIR "../lib"
#endif

namespace zubtool {

namespace {

constexpr const char kRamModule[] = "libzubramn.so.1";

// Gives "/a" for "/a/b.so", "/" for "/b.so" and "." for a bare "b.so". The root needs its own
// case, as cutting at position 0 would leave an empty string.
std::string DirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string SelfDir()
{
    char buf[PATH_MAX];
    // readlink does not end its result with a zero, so one byte of the buffer is kept back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    return DirOf(buf);
}

// Resolves links and relative parts; a path that cannot be resolved is returned unchanged, so the
// later dlopen gives the error. The buffer from realpath is freed here.
std::string RealPath(const std::string& path)
{
    char* full = realpath(path.c_str(), nullptr);
    if (!full)
        return path;
    std::string r(full);
    free(full);
    return r;
}

bool PutAscii(TagSet set, uint32_t number, const std::string& text)
{
    Tag tag = TagNew(number, DUV_ASCII, 0);
    if (!tag)
        return false;
    if (TagsAdd(set, tag) != 0)
        return false;
    // The count includes the closing zero: "a.png" is put as 6 characters.
    return TagPutValues(tag, 0, DUV_ASCII, int32_t(text.size() + 1), text.c_str()) == 0;
}

bool PutLong(TagSet set, uint32_t number, int32_t value)
{
    Tag tag = TagNew(number, DUV_LONG, 0);
    if (!tag)
        return false;
    if (TagsAdd(set, tag) != 0)
        return false;
    return TagPutValue(tag, value) == 0;
}

// The tag of a write page; the driver made it empty, but a host must not
// depend on that.
Tag WriteTag(TagSet set, uint32_t number, int32_t type)
{
    // Looking first keeps a second tag of the same number out of the set; a tag is created only
    // when none is there.
    Tag tag = TagsFind(set, number);
    if (tag)
        return tag;
    tag = TagNew(number, type, 0);
    if (tag && TagsAdd(set, tag) != 0)
        return nullptr;
    return tag;
}

}  // namespace

// Never returns a null text, so callers can append the result without a test.
std::string HostErrorText(int32_t code)
{
    const char* text = ZubPngErrorText(code);
    return text ? text : "Unknown error.";
}

// ---- Host -------------------------------------------------------------------

struct Host::RamApi {
    // Entry points looked up by name in the RAM library. loadRam publishes them only when all
    // three were found, so a set ramApi_ means each can be called.
    ZubRamPutFn put;
    ZubRamGetFn get;
    ZubRamDropFn drop;
};

// A path given by the user is the only candidate. Otherwise the program's own folder is tried
// before the library folder, and in each the versioned name before the plain one: for /usr/bin
// that is /usr/bin first, then /usr/bin/../lib.
bool Host::load(const std::string& path, Failure* failure)
{
    std::vector<std::string> candidates;
    if (!path.empty()) {
        candidates.push_back(RealPath(path));
    } else {
        std::string self = SelfDir();
        for (const std::string& dir : {self, self + "/" + ZUBPNG_TOOL_LIBDIR}) {
            candidates.push_back(dir + "/" + ZUBPNG_SONAME);
            candidates.push_back(dir + "/libzubpng.so");
        }
    }
    std::string errors;
    for (const std::string& c : candidates) {
        // Absent default candidates are passed over quietly, so the error text speaks of a library
        // that was there and failed. A path given by the user is always tried, so that dlopen can
        // say what is wrong.
        if (path.empty() && access(c.c_str(), F_OK) != 0)
            continue;
        // RTLD_NOW resolves every function at once, so a library with missing symbols fails here
        // and the next candidate gets its turn, instead of failing in the middle of a call.
        void* h = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            errors = dlerror();
            continue;
        }
        auto setup = reinterpret_cast<ZubIFSetupFn>(dlsym(h, "ZubIFSetup"));
        int32_t value = 0;
        // Three things must hold before the library is accepted: the entry exists, it reports
        // success, and it hands back the expected value. A refused library is closed again.
        if (!setup || setup(&value, &table_) != 0 || value != ZUB_SETUP_VALUE) {
            errors = c + ": not a zubpng driver (no working ZubIFSetup)";
            dlclose(h);
            continue;
        }
        driver_ = h;
        // The resolved path matters later: loadRam looks for the RAM library next to the real
        // file, not next to a link to it.
        driverPath_ = RealPath(c);
        return true;
    }
    // In this file code 0 goes with a text of its own, while failures from the driver set only
    // their code.
    failure->code = 0;
    if (errors.empty())
        errors = "no " ZUBPNG_SONAME " beside the command or in " ZUBPNG_TOOL_LIBDIR "; use --driver PATH";
    failure->text = "cannot load the driver: " + errors;
    return false;
}

// The RAM driver's own API lives in the module the driver loads for
// "mem://" names; loading the same file shares its image store.
bool Host::loadRam(Failure* failure)
{
    if (ramApi_)
        return true;
    // Where the driver finds it: beside the driver, in the library folder
    // above the driver's own, else by name.
    for (const char* up : {"/", "/../"}) {
        // For a driver at /opt/lib/x/d.so this tries /opt/lib/x/ first and then /opt/lib/x/../,
        // which is /opt/lib.
        std::string path = DirOf(driverPath_) + up + kRamModule;
        if ((ram_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr)
            break;
    }
    if (!ram_)
        ram_ = dlopen(kRamModule, RTLD_NOW | RTLD_LOCAL);
    if (!ram_) {
        failure->code = 0;
        failure->text = std::string("cannot load the RAM I/O driver for standard input and output: ") + dlerror();
        return false;
    }
    // Static because ramApi_ keeps pointing at it after this function returns.
    static RamApi api;
    api.put = reinterpret_cast<decltype(api.put)>(dlsym(ram_, "ZubRamPut"));
    api.get = reinterpret_cast<decltype(api.get)>(dlsym(ram_, "ZubRamGet"));
    api.drop = reinterpret_cast<decltype(api.drop)>(dlsym(ram_, "ZubRamDrop"));
    if (!api.put || !api.get || !api.drop) {
        failure->code = 0;
        failure->text = "the RAM I/O driver lacks its image API";
        return false;
    }
    ramApi_ = &api;
    return true;
}

bool Host::putImage(const std::string& name, const std::vector<uint8_t>& bytes, Failure* failure)
{
    if (!loadRam(failure))
        return false;
    // The API takes the length as int32_t, so anything above 2147483647 bytes is refused before
    // the cast could turn it negative.
    if (bytes.size() > size_t(INT32_MAX)) {
        failure->code = 0;
        failure->text = "more than 2^31 - 1 bytes";
        return false;
    }
    int32_t r = ramApi_->put(name.c_str(), bytes.data(), int32_t(bytes.size()));
    if (r < 0) {
        failure->code = r;
        return false;
    }
    return true;
}

// Copies the named image out of the store. It does not call drop, so freeing the stored copy is
// left to dropImage.
bool Host::takeImage(const std::string& name, std::vector<uint8_t>* bytes, Failure* failure)
{
    if (!loadRam(failure))
        return false;
    // The first call has no buffer and only asks for the size; the second fills a buffer of that
    // size.
    int32_t size = ramApi_->get(name.c_str(), nullptr, 0);
    if (size >= 0) {
        bytes->resize(size_t(size));
        size = ramApi_->get(name.c_str(), bytes->data(), size);
    }
    if (size < 0) {
        failure->code = size;
        return false;
    }
    // Guards against a size that changed between the two calls: 1000 then 800 leaves 800 bytes,
    // 1000 then 1200 keeps the 1000 that were fetched.
    bytes->resize(std::min(bytes->size(), size_t(size)));
    return true;
}

void Host::dropImage(const std::string& name)
{
    // Does not load the library just to drop: without it, this host has stored nothing.
    if (ramApi_)
        ramApi_->drop(name.c_str());
}

// ---- Tags -------------------------------------------------------------------

bool TagLong(TagSet set, uint32_t number, uint32_t* value)
{
    Tag tag = TagsFind(set, number);
    // Read into a local first, so the caller's value keeps its default when the tag is missing or
    // unreadable; describe depends on this.
    int32_t v = 0;
    if (!tag || TagGetValue(tag, &v) != 0)
        return false;
    *value = uint32_t(v);
    return true;
}

bool TagRational(TagSet set, uint32_t number, uint32_t value[2])
{
    Tag tag = TagsFind(set, number);
    return tag && TagGetValues(tag, 0, DUV_RATIONAL, 1, value) == 0;
}

// ---- Document ---------------------------------------------------------------

Document::~Document()
{
    // The result of close is lost here, so a writer that must know whether the page was finished
    // has to call close itself. The held handle is released only after the document is gone.
    close();
    if (held_ > 0 && heldClose_)
        heldClose_(held_);
}

int32_t Document::lastError(int32_t fallback) const
{
    // Asks the driver for the exact error, but only a negative answer counts; without a document,
    // or with no error recorded, the caller's code stands.
    int32_t e = doc_ ? host_.fn().Error(doc_) : 0;
    return e < 0 ? e : fallback;
}

// Collects the settings as tags, creates the document from them and opens it. After a failure
// nothing is undone here; close looks at what was reached.
int32_t Document::start(const std::string& name, const std::string& base, int32_t mode)
{
    name_ = name;
    base_ = base;
    if (TagsCreate(&tags_) != 0)
        return ZUB_ERR_NO_MEMORY;
    if (!PutAscii(tags_, ZUB_TAG_FILE_NAME, name) || !PutLong(tags_, ZUB_TAG_OPEN_MODE, mode) ||
        !PutLong(tags_, ZUB_TAG_DOC_FORMAT, ZUB_FORMAT_PNG) ||
        (!base.empty() && !PutAscii(tags_, ZUB_TAG_BASE_URL, base)) ||
        (host_.urlCache() != ZUB_URL_CACHE_DEFAULT && !PutLong(tags_, ZUB_TAG_URL_CACHE, host_.urlCache())) ||
        (host_.readMetadata() && mode == ZUB_IO_READ && !PutLong(tags_, ZUB_TAG_READ_METADATA, 1)))
        return ZUB_ERR_NO_MEMORY;
    // The opt-ins go only where they apply, and only when asked for: a
    // document without them is read and written exactly as before.
    const bool reading = mode == ZUB_IO_READ;
    // The background is tested with >= 0 because 0 is black, a valid colour. It is sent only along
    // with read options.
    if ((reading && host_.readOptions() != 0 && !PutLong(tags_, ZUB_TAG_READ_OPTIONS, host_.readOptions())) ||
        (reading && host_.readOptions() != 0 && host_.background() >= 0 &&
         !PutLong(tags_, ZUB_TAG_BACKGROUND, host_.background())) ||
        (!reading && host_.writeOptions() != 0 && !PutLong(tags_, ZUB_TAG_WRITE_OPTIONS, host_.writeOptions())))
        return ZUB_ERR_NO_MEMORY;
    int32_t r = host_.fn().New2(&doc_, tags_);
    if (r < 0) {
        // Makes sure lastError and close never touch a document that was not created.
        doc_ = nullptr;
        return r;
    }
    r = host_.fn().DocOpen(doc_);
    if (r < 0)
        return r;
    // Set only after DocOpen succeeds, so that close frees a document that failed to open without
    // also calling DocClose on it.
    docOpen_ = true;
    return 0;
}

int32_t Document::openRead(const std::string& name, const std::string& base)
{
    int32_t r = start(name, base, ZUB_IO_READ);
    if (r < 0)
        return r;
    r = host_.fn().PageOpen(doc_, &page_, 0, ZUB_PAGE_READ);
    // A null page is how pageTags, read and close know that none is open.
    if (r < 0)
        page_ = nullptr;
    return r;
}

int32_t Document::openWrite(const std::string& name)
{
    int32_t r = start(name, std::string(), ZUB_OPEN_CREATE | ZUB_OPEN_NO_EXISTING);
    if (r < 0)
        return r;
    r = host_.fn().PageOpen(doc_, &page_, 0, ZUB_PAGE_WRITE);
    if (r < 0) {
        page_ = nullptr;
        return r;
    }
    // Zero threads means not given, and the tag is left alone. Larger counts are capped to what
    // the signed tag value can hold.
    if (const unsigned threads = host_.writeThreads()) {
        Tag tag = WriteTag(pageTags(), ZUB_TAG_THREADS, DUV_LONG);
        r = tag ? TagPutValue(tag, int32_t(threads > INT32_MAX ? INT32_MAX : threads)) : ZUB_ERR_FAILED;
    }
    return r;
}

TagSet Document::pageTags() const { return page_ ? host_.fn().PageTags(page_) : nullptr; }

// Width, height and bits must be there; the other fields keep the defaults of PageInfo when their
// tags are missing. The result is then checked, so callers only meet layouts they can handle.
bool Document::describe(PageInfo* info, Failure* failure) const
{
    TagSet set = pageTags();
    *info = PageInfo();
    bool ok = set && TagLong(set, ZUB_TAG_WIDTH, &info->width) && TagLong(set, ZUB_TAG_HEIGHT, &info->height) &&
              TagLong(set, ZUB_TAG_BITS_PER_SAMPLE, &info->bits);
    if (ok) {
        TagLong(set, ZUB_TAG_SAMPLES_PER_PIXEL, &info->samples);
        TagLong(set, ZUB_TAG_PHOTOMETRIC, &info->photometric);
        uint32_t extra = 0;
        // Extra samples value 2 is unassociated alpha in TIFF terms; other values do not count as
        // alpha.
        info->alpha = TagLong(set, ZUB_TAG_EXTRA_SAMPLES, &extra) && extra == 2;
        info->hasStored = TagLong(set, ZUB_TAG_STORED_FORMAT, &info->stored);
        info->hasResolution = TagRational(set, ZUB_TAG_X_RESOLUTION, info->xRes) &&
                              TagRational(set, ZUB_TAG_Y_RESOLUTION, info->yRes);
        Tag map = TagsFind(set, ZUB_TAG_COLOR_MAP);
        int32_t n = map ? TagValueCount(map) : 0;
        if (n > 0) {
            info->colorMap.resize(size_t(n));
            // A failed read clears the map, so no palette of zeros passes for a real one.
            if (TagGetValues(map, 0, DUV_SHORT, n, info->colorMap.data()) != 0)
                info->colorMap.clear();
        }
        info->metadata = CollectMetadata(set);
    }
    // Alpha needs 2 or 4 samples of 8 bits; without it only 1 or 3 samples pass, so 4 samples with
    // no alpha tag are refused. The upper limit on width catches negative values: -1 arrives from
    // TagLong as 4294967295.
    bool sane = ok && info->width > 0 && info->height > 0 && info->width <= uint32_t(INT32_MAX) &&
                (info->bits == 1 || info->bits == 4 || info->bits == 8) &&
                (info->alpha ? (info->samples == 2 || info->samples == 4) && info->bits == 8
                             : info->samples == 1 || info->samples == 3);
    if (!sane) {
        failure->code = 0;
        failure->text = "the page's tags describe no image this tool can handle";
        return false;
    }
    return true;
}

int32_t Document::setRowFilter(uint32_t filter)
{
    TagSet set = pageTags();
    Tag tag = set ? WriteTag(set, ZUB_TAG_ROW_FILTER, DUV_LONG) : nullptr;
    return tag ? TagPutValue(tag, int32_t(filter)) : ZUB_ERR_FAILED;
}

int32_t Document::setPageLong(uint32_t number, int32_t value)
{
    TagSet set = pageTags();
    Tag tag = set ? WriteTag(set, number, DUV_LONG) : nullptr;
    return tag ? TagPutValue(tag, value) : ZUB_ERR_FAILED;
}

// Call after openWrite, as it needs the page's tag set. It stops at the first failure, and tags
// put before that keep their new values.
int32_t Document::setWriteTags(const PageInfo& info)
{
    TagSet set = pageTags();
    if (!set)
        return ZUB_ERR_INVALID;
    struct {
        uint32_t number;
        uint32_t value;
    } longs[] = {
        {ZUB_TAG_WIDTH, info.width},
        {ZUB_TAG_HEIGHT, info.height},
        {ZUB_TAG_BITS_PER_SAMPLE, info.bits},
        {ZUB_TAG_SAMPLES_PER_PIXEL, info.samples},
        {ZUB_TAG_PHOTOMETRIC, info.photometric},
    };
    for (const auto& l : longs) {
        Tag tag = WriteTag(set, l.number, DUV_LONG);
        int32_t r = tag ? TagPutValue(tag, int32_t(l.value)) : ZUB_ERR_FAILED;
        if (r != 0)
            return r;
    }
    if (info.alpha) {
        // The page's set does not hold 338: a host adds it.
        Tag tag = WriteTag(set, ZUB_TAG_EXTRA_SAMPLES, DUV_SHORT);
        int32_t r = tag ? TagPutValue(tag, 2) : ZUB_ERR_FAILED;
        if (r != 0)
            return r;
    }
    if (info.isPalette()) {
        Tag tag = WriteTag(set, ZUB_TAG_COLOR_MAP, DUV_SHORT);
        int32_t r = tag ? TagPutValues(tag, 0, DUV_SHORT, int32_t(info.colorMap.size()), info.colorMap.data())
                        : ZUB_ERR_FAILED;
        if (r != 0)
            return r;
    }
    if (info.hasResolution) {
        // Both tags are obtained before either is filled, so a missing one is noticed before any
        // value is written.
        Tag x = WriteTag(set, ZUB_TAG_X_RESOLUTION, DUV_RATIONAL);
        Tag y = WriteTag(set, ZUB_TAG_Y_RESOLUTION, DUV_RATIONAL);
        if (!x || !y)
            return ZUB_ERR_FAILED;
        int32_t r = TagPutValues(x, 0, DUV_RATIONAL, 1, info.xRes);
        if (r == 0)
            r = TagPutValues(y, 0, DUV_RATIONAL, 1, info.yRes);
        if (r != 0)
            return r;
    }
    return PutMetadata(set, info.metadata);
}

// Returns the number of bytes read, which may be less than count, or a negative code. Bytes
// fetched before an error are not reported.
int64_t Document::read(void* buffer, size_t count)
{
    if (!page_)
        return ZUB_ERR_INVALID;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        // PageRead takes an int32_t, so large requests are split into pieces of at most 2^30
        // bytes: 3 GiB becomes three reads.
        int32_t ask = int32_t(std::min<size_t>(count - done, size_t(1) << 30));
        int32_t r = host_.fn().PageRead(page_, p + done, ask);
        if (r < 0)
            return lastError(r);
        done += size_t(r);
        // Fewer bytes than asked is taken as the end of the data, which also keeps a result of 0
        // from looping forever.
        if (r < ask)
            break;
    }
    return int64_t(done);
}

int32_t Document::write(const void* buffer, size_t count)
{
    if (!page_)
        return ZUB_ERR_INVALID;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        int32_t n = int32_t(std::min<size_t>(count, size_t(1) << 30));
        int32_t r = host_.fn().PageWrite(page_, p, n);
        // ZUB_ERR_FAILED is the general code, so the document is asked for a more exact one; other
        // codes are passed on as they are.
        if (r < 0)
            return r == ZUB_ERR_FAILED ? lastError(r) : r;
        p += n;
        count -= size_t(n);
    }
    return 0;
}

// Takes things down in the reverse order of their making: page, document, tags. Each pointer is
// cleared afterwards, so a second call, such as the destructor's, does nothing. Only closing the
// page decides the result.
int32_t Document::close()
{
    int32_t result = 0;
    if (page_) {
        int32_t r = host_.fn().PageClose(page_);
        page_ = nullptr;
        // The exact error must be fetched now, while the document it is stored in still exists.
        if (r < 0)
            result = r == ZUB_ERR_FAILED ? lastError(r) : r;
    }
    if (doc_) {
        if (docOpen_)
            host_.fn().DocClose(doc_);
        host_.fn().Free(doc_);
        doc_ = nullptr;
        docOpen_ = false;
    }
    if (tags_) {
        TagsDestroy(tags_);
        tags_ = nullptr;
    }
    return result;
}

// False before a document exists and after close, so the table can only be fetched in between.
bool Document::ioFns(IOFns* fns) const
{
    return doc_ && host_.fn().GetIOFns(doc_, fns) == 0;
}

}  // namespace zubtool
