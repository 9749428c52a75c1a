// Test and fuzz helper: in-memory documents behind a replacement I/O table.
//
// The slots of an IOFns table get no context pointer, so the files live in a
// per-thread MemFs that a Scope installs; every thread can run its own.
// Faults can be planted: the N-th read, write or seek (counted over the
// kinds chosen) fails with a negative code, comes back short, or lands
// somewhere else; a sticky fault keeps failing every later operation of
// those kinds, as a dead disk does.
//
// Besides the table, a few helpers drive the entry points the way a host
// does: open a document for reading, create one for writing, fill tags.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "duvoradn.h"
#include "zubpng/zubpng.h"

namespace fuzzio {

enum OpKind : uint32_t { kOpRead = 1, kOpWrite = 2, kOpSeek = 4, kOpAll = 7 };

enum class FaultMode : uint8_t {
    Error,   // a negative host code (-4546 read, -4509 write, -4517 seek)
    Short,   // read: half the bytes asked for (0 for one byte); write and seek as Error
    Zero,    // read: 0 bytes, as at the end of the data; write and seek as Error
    Astray,  // seek: moves one byte further than asked and says so; others as Error
};

struct FaultPlan {
    uint64_t at = 0;          // 1 = the first counted operation; 0 = never
    uint32_t kinds = kOpAll;  // which operations are counted
    FaultMode mode = FaultMode::Error;
    bool sticky = false;      // every later counted operation fails too
};

class MemFs {
public:
    struct File {
        std::string name;
        std::vector<uint8_t> data;
    };

    // Puts (or replaces) a file.
    void Put(const std::string& name, const uint8_t* bytes, size_t size)
    {
        File* f = Find(name);
        if (!f) {
            files_.push_back(File{name, {}});
            f = &files_.back();
        }
        f->data.assign(bytes, bytes + size);
    }
    const std::vector<uint8_t>* Get(const std::string& name) const
    {
        for (const File& f : files_)
            if (f.name == name)
                return &f.data;
        return nullptr;
    }

    void Plan(const FaultPlan& plan)
    {
        plan_ = plan;
        counted_ = 0;
        fired_ = false;
    }
    bool Fired() const { return fired_; }
    uint64_t Counted() const { return counted_; }
    int OpenHandles() const
    {
        int n = 0;
        for (const Handle& h : handles_)
            n += h.file >= 0;
        return n;
    }

    // The table to give ZubPngSetIOFns; it serves whichever MemFs is current
    // on the calling thread.
    static IOFns Table()
    {
        IOFns t{};
        t.version = 3;
        t.Create = SlotCreate;
        t.Delete = SlotDelete;
        t.Open = SlotOpen;
        t.Close = SlotClose;
        t.Write = SlotWrite;
        t.Read = SlotRead;
        t.Seek = SlotSeek;
        return t;
    }

    // Makes a MemFs current on this thread for the scope's life.
    class Scope {
    public:
        explicit Scope(MemFs* fs) : prev_(current_) { current_ = fs; }
        ~Scope() { current_ = prev_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        MemFs* prev_;
    };

private:
    struct Handle {
        int file = -1;    // index into files_, -1 when the slot is free
        int64_t pos = 0;
    };
    static constexpr int64_t kMaxPos = 0x7FFFFFFF;

    File* Find(const std::string& name)
    {
        for (File& f : files_)
            if (f.name == name)
                return &f;
        return nullptr;
    }
    int FindIndex(const char* name) const
    {
        for (size_t i = 0; i < files_.size(); ++i)
            if (files_[i].name == (name ? name : ""))
                return static_cast<int>(i);
        return -1;
    }
    int32_t NewHandle(int file)
    {
        for (size_t i = 0; i < handles_.size(); ++i)
            if (handles_[i].file < 0) {
                handles_[i] = Handle{file, 0};
                return static_cast<int32_t>(i + 1);
            }
        handles_.push_back(Handle{file, 0});
        return static_cast<int32_t>(handles_.size());
    }
    Handle* Lookup(int32_t handle)
    {
        if (handle <= 0 || static_cast<size_t>(handle) > handles_.size())
            return nullptr;
        Handle* h = &handles_[static_cast<size_t>(handle - 1)];
        return h->file >= 0 ? h : nullptr;
    }
    // True when this operation is to fail.
    bool Strike(OpKind kind)
    {
        if (!(plan_.kinds & kind) || plan_.at == 0)
            return false;
        if (fired_ && plan_.sticky)
            return true;
        if (fired_)
            return false;
        if (++counted_ != plan_.at)
            return false;
        fired_ = true;
        return true;
    }

    int32_t Create(const char* name)
    {
        int idx = FindIndex(name);
        if (idx < 0) {
            files_.push_back(File{name ? name : "", {}});
            idx = static_cast<int>(files_.size() - 1);
        } else {
            files_[static_cast<size_t>(idx)].data.clear();
        }
        return NewHandle(idx);
    }
    int32_t Open(const char* name)
    {
        int idx = FindIndex(name);
        return idx < 0 ? ZUB_ERR_OPEN : NewHandle(idx);
    }
    int32_t Close(int32_t handle)
    {
        if (handle == 0)
            return 0;
        Handle* h = Lookup(handle);
        if (!h)
            return ZUB_ERR_BAD_HANDLE;
        h->file = -1;
        return 0;
    }
    int32_t Read(int32_t handle, void* buffer, int32_t count)
    {
        Handle* h = Lookup(handle);
        if (!h || count < 0)
            return ZUB_ERR_BAD_HANDLE;
        int32_t n = count;
        if (Strike(kOpRead)) {
            if (plan_.mode == FaultMode::Short)
                n = count / 2;
            else if (plan_.mode == FaultMode::Zero)
                n = 0;
            else
                return ZUB_ERR_READ;
        }
        const std::vector<uint8_t>& d = files_[static_cast<size_t>(h->file)].data;
        int64_t avail = static_cast<int64_t>(d.size()) - h->pos;
        if (avail < 0)
            avail = 0;
        if (n > avail)
            n = static_cast<int32_t>(avail);
        if (n > 0)
            std::memcpy(buffer, d.data() + h->pos, static_cast<size_t>(n));
        h->pos += n;
        return n;
    }
    int32_t Write(int32_t handle, const void* buffer, int32_t count)
    {
        Handle* h = Lookup(handle);
        if (!h || count < 0)
            return ZUB_ERR_BAD_HANDLE;
        if (Strike(kOpWrite))
            return ZUB_ERR_DISK_FULL;
        if (h->pos + count > kMaxPos)
            return ZUB_ERR_DISK_FULL;
        std::vector<uint8_t>& d = files_[static_cast<size_t>(h->file)].data;
        const size_t end = static_cast<size_t>(h->pos) + static_cast<size_t>(count);
        if (d.size() < end)
            d.resize(end);
        if (count > 0)
            std::memcpy(d.data() + h->pos, buffer, static_cast<size_t>(count));
        h->pos += count;
        return 0;
    }
    int32_t Seek(int32_t handle, int32_t offset, int32_t origin)
    {
        Handle* h = Lookup(handle);
        if (!h)
            return ZUB_ERR_BAD_HANDLE;
        const int64_t size = static_cast<int64_t>(files_[static_cast<size_t>(h->file)].data.size());
        int64_t base = origin == 1 ? h->pos : origin == 2 ? size : 0;
        int64_t target = base + offset;
        if (Strike(kOpSeek)) {
            if (plan_.mode != FaultMode::Astray)
                return ZUB_ERR_SEEK;
            ++target;
        }
        if (target < 0 || target > kMaxPos)
            return ZUB_ERR_SEEK;
        h->pos = target;
        return static_cast<int32_t>(target);
    }

    static int32_t SlotCreate(const char* name, int32_t, int32_t, const char*, int32_t)
    {
        return current_ ? current_->Create(name) : ZUB_ERR_CREATE;
    }
    static int32_t SlotDelete(const char*, int32_t) { return ZUB_ERR_DELETE; }
    static int32_t SlotOpen(const char* name, int32_t, int32_t, const char*, int32_t)
    {
        return current_ ? current_->Open(name) : ZUB_ERR_OPEN;
    }
    static int32_t SlotClose(int32_t handle) { return current_ ? current_->Close(handle) : ZUB_ERR_CLOSE; }
    static int32_t SlotWrite(int32_t handle, const void* buffer, int32_t count)
    {
        return current_ ? current_->Write(handle, buffer, count) : ZUB_ERR_WRITE;
    }
    static int32_t SlotRead(int32_t handle, void* buffer, int32_t count)
    {
        return current_ ? current_->Read(handle, buffer, count) : ZUB_ERR_READ;
    }
    static int32_t SlotSeek(int32_t handle, int32_t offset, int32_t origin)
    {
        return current_ ? current_->Seek(handle, offset, origin) : ZUB_ERR_SEEK;
    }

    std::vector<File> files_;
    std::vector<Handle> handles_;
    FaultPlan plan_;
    uint64_t counted_ = 0;
    bool fired_ = false;
    static thread_local MemFs* current_;
};

inline thread_local MemFs* MemFs::current_ = nullptr;

// ---- Host-side helpers ------------------------------------------------------

inline int32_t PutLong(TagSet set, uint32_t number, int32_t value)
{
    Tag tag = TagsFind(set, number);
    if (!tag) {
        tag = TagNew(number, DUV_LONG, 0);
        if (!tag)
            return ZUB_ERR_FAILED;
        int32_t r = TagsAdd(set, tag);
        if (r != 0)
            return r;
    }
    return TagPutValue(tag, value);
}

inline int32_t PutName(TagSet set, const char* name)
{
    Tag tag = TagsFind(set, ZUB_TAG_FILE_NAME);
    if (!tag) {
        tag = TagNew(ZUB_TAG_FILE_NAME, DUV_ASCII, 0);
        if (!tag)
            return ZUB_ERR_FAILED;
        int32_t r = TagsAdd(set, tag);
        if (r != 0)
            return r;
    }
    return TagPutValues(tag, 0, DUV_ASCII, static_cast<int32_t>(std::strlen(name) + 1), name);
}

// Value of tag `number` in `set`, or `fallback` when it is absent or unreadable.
inline int32_t GetLong(TagSet set, uint32_t number, int32_t fallback = -1)
{
    int32_t v = 0;
    Tag tag = TagsFind(set, number);
    return tag && TagGetValue(tag, &v) == 0 ? v : fallback;
}

// A document tag set for a host that creates PNG files: name, open mode
// 0x30000 (create, never open an existing one) and the document format.
inline int32_t MakeWriteTags(TagSet* out, const char* name)
{
    TagSet set = nullptr;
    int32_t r = TagsCreate(&set);
    if (r != 0)
        return r;
    if ((r = PutName(set, name)) != 0 ||
        (r = PutLong(set, ZUB_TAG_OPEN_MODE, ZUB_OPEN_CREATE | ZUB_OPEN_NO_EXISTING)) != 0 ||
        (r = PutLong(set, ZUB_TAG_DOC_FORMAT, ZUB_FORMAT_PNG)) != 0) {
        TagsDestroy(set);
        return r;
    }
    *out = set;
    return 0;
}

// Bytes the reader hands over per row, given the page's description.
// Alpha samples are dropped byte by byte: colour type 4 keeps every other
// byte, colour type 6 three of every four.
inline int64_t DeliveredRowBytes(int colorType, int bitDepth, int64_t width)
{
    static const int kBytesPerPixel[7] = {1, 1, 3, 1, 2, 1, 4};
    const int bpp = colorType >= 0 && colorType <= 6 ? kBytesPerPixel[colorType] : 1;
    const int64_t rowBytes = (bitDepth * width * bpp + 7) / 8;
    if (colorType == 4)
        return (rowBytes + 1) / 2;
    if (colorType == 6)
        return rowBytes - rowBytes / 4;
    return rowBytes;
}

}  // namespace fuzzio
