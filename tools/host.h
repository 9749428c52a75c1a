// The zubpng command as a host of the driver: it loads libzubpng.so at run
// time, takes the entry table from ZubIFSetup and describes documents with
// the host tag library, exactly as any other host would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "duvoradn.h"
#include "metadata.h"
#include "zubpng/zubpng.h"

namespace zubtool {

// What went wrong in a job: a host code (negative) with its text, or, with
// code 0, a failure of the tool itself described in `text`.  When the
// system or the file's bytes say why, the report gives `reason` after
// `action` ("cannot open", "refused") in place of the code's text.
struct Failure {
    int32_t code = 0;
    std::string text;
    std::string action;
    std::string reason;
    // What the file's own bytes show is wrong with it (a CRC that does not
    // match, a cut): said before the driver's word, which it explains.
    std::string damage;
};

// The text of a host error code, from the one table every host shares.
std::string HostErrorText(int32_t code);

// The loaded driver and the RAM I/O driver's image store beside it.
class Host {
public:
    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads the driver from `path`, or when it is empty from the folder the
    // command lives in, then from the library folder of its install tree.
    bool load(const std::string& path, Failure* failure);
    const ZubEntryTable& fn() const { return table_; }
    const std::string& driverPath() const { return driverPath_; }
    // The URL cache policy (tag 2336) every document opened from now on asks for.
    void setUrlCache(int32_t policy) { urlCache_ = policy; }
    int32_t urlCache() const { return urlCache_; }
    // Pages opened for reading from now on keep their ancillary chunks in
    // tags (ZUB_TAG_READ_METADATA).
    void setReadMetadata(bool on) { readMetadata_ = on; }
    bool readMetadata() const { return readMetadata_; }
    // What every read page opened from now on asks the driver to read
    // beyond the six formats (tag 2331; 0 leaves the tag out), and the
    // background it composites onto (tag 2332; negative leaves it out).
    void setReadOptions(int32_t options) { readOptions_ = options; }
    int32_t readOptions() const { return readOptions_; }
    void setBackground(int32_t rgb) { background_ = rgb; }
    int32_t background() const { return background_; }
    // Tag 2334 of every document created from now on; 0 leaves it out.
    void setWriteOptions(int32_t options) { writeOptions_ = options; }
    int32_t writeOptions() const { return writeOptions_; }

    // Memory images served under "mem://" (the standard streams travel that
    // way).  Names are given without the prefix.
    bool putImage(const std::string& name, const std::vector<uint8_t>& bytes, Failure* failure);
    bool takeImage(const std::string& name, std::vector<uint8_t>* bytes, Failure* failure);
    void dropImage(const std::string& name);

    // Threads a page written through this host may compress with (its tag
    // 2335); 0 leaves the tag out, so the driver's default holds.
    void setWriteThreads(unsigned threads) { writeThreads_ = threads; }
    unsigned writeThreads() const { return writeThreads_; }

private:
    bool loadRam(Failure* failure);

    void* driver_ = nullptr;
    void* ram_ = nullptr;
    ZubEntryTable table_{};
    std::string driverPath_;
    int32_t urlCache_ = ZUB_URL_CACHE_DEFAULT;
    bool readMetadata_ = false;
    int32_t readOptions_ = 0;
    int32_t background_ = -1;
    int32_t writeOptions_ = 0;
    struct RamApi;
    const RamApi* ramApi_ = nullptr;
    unsigned writeThreads_ = 0;
};

// The image a read page describes, as its tags give it.
struct PageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits = 0;         // 258
    uint32_t samples = 1;      // 277
    uint32_t photometric = 1;  // 262
    bool hasResolution = false;
    uint32_t xRes[2] = {0, 1};  // 282, numerator and denominator
    uint32_t yRes[2] = {0, 1};  // 283
    std::vector<uint16_t> colorMap;  // 320: all reds, all greens, all blues
    std::vector<MetaTag> metadata;   // text, colour, time and other chunks, when asked for
    bool alpha = false;        // 338 = 2: the last sample of a pixel is unassociated alpha
    bool hasStored = false;    // the page carries tag 2333
    uint32_t stored = 0;       // 2333: what the file stored and how it is delivered

    // Bytes of one row as the driver delivers and takes it.
    size_t rowBytes() const { return (size_t(bits) * width * samples + 7) / 8; }
    size_t mapEntries() const { return colorMap.size() / 3; }
    bool isPalette() const { return photometric == 3; }
    bool isBilevel() const { return bits == 1 && samples == 1 && photometric <= 1; }
    // Samples of a pixel's colour: 1 grey or index, 3 RGB.
    uint32_t colorSamples() const { return alpha ? samples - 1 : samples; }
};

// One document open through the entry table: an instance with a tag set of
// the host's own, its document and its single page.
class Document {
public:
    explicit Document(const Host& host) : host_(host) {}
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Opens `name` (path, file:// name, URL or mem:// name) and its page for
    // reading; `base` is the base URL for relative names, or empty.
    int32_t openRead(const std::string& name, const std::string& base);
    // Creates `name` and opens its page for writing.
    int32_t openWrite(const std::string& name);

    TagSet pageTags() const;
    // The page's image, from a read page's tags.
    bool describe(PageInfo* info, Failure* failure) const;
    // Fills a write page's tags for `info` (every tag the writer reads).
    int32_t setWriteTags(const PageInfo& info);
    // Adds the row filter tag (2330) to a write page: 0 none, 1 sub, 2 up,
    // 3 average, 4 paeth, 5 adaptive.
    int32_t setRowFilter(uint32_t filter);
    // Sets a LONG tag of the page for writing.
    int32_t setPageLong(uint32_t number, int32_t value);

    // Reads up to `count` bytes; returns the bytes stored (fewer only at the
    // end of the image) or a negative host code.
    int64_t read(void* buffer, size_t count);
    // Hands `count` bytes to the page; 0 or a negative host code.
    int32_t write(const void* buffer, size_t count);
    // Closes the page (which finishes a written file) and the document.
    int32_t close();

    // The I/O table of the instance, for looking at the stream itself.
    bool ioFns(IOFns* fns) const;

    const Host& host() const { return host_; }
    // Keeps `handle`, a stream of the driver's I/O table, open until the
    // document goes (a URL source's bytes, which every later open of the
    // URL reads meanwhile).
    void holdStream(int32_t handle, ZubIoCloseFn close)
    {
        held_ = handle;
        heldClose_ = close;
    }
    bool holdsStream() const { return held_ > 0; }
    // The name and base URL the document was opened with.
    const std::string& name() const { return name_; }
    const std::string& base() const { return base_; }

private:
    int32_t fail(int32_t code);
    int32_t lastError(int32_t fallback) const;
    int32_t start(const std::string& name, const std::string& base, int32_t mode);

    const Host& host_;
    std::string name_, base_;
    TagSet tags_ = nullptr;
    PngDoc* doc_ = nullptr;
    PngPage* page_ = nullptr;
    bool docOpen_ = false;
    int32_t held_ = 0;
    ZubIoCloseFn heldClose_ = nullptr;
};

// Tag values, read through the tag library.
bool TagLong(TagSet set, uint32_t number, uint32_t* value);
bool TagRational(TagSet set, uint32_t number, uint32_t value[2]);

}  // namespace zubtool
