// Tag sets and tags of the host imaging library.
//
// A tag set is a growable array of tag pointers in the order the tags were
// added; a tag is its number, type, flag word and one array of values of its
// type.  The set owns its tags: TagsAdd takes the tag on every path (a tag
// that cannot be added is destroyed), and TagsDestroy frees them all.
//
// Design notes
// - Values are stored in their own type (ASCII bytes, SHORT 16-bit unsigned,
//   LONG 32-bit signed, RATIONAL two 32-bit unsigned words) and converted on
//   the way in and out.  A conversion that would change a value (a LONG of
//   70000 read as SHORT, a negative LONG as RATIONAL, a RATIONAL with
//   denominator 0 as a number) fails with -4501, as does any conversion to or
//   from ASCII.  RATIONAL read as a number is numerator / denominator
//   truncated; a number read as RATIONAL is value / 1.
// - Every operation checks all values before it changes anything, so a
//   failed put leaves the tag as it was and a failed get leaves the buffer
//   as it was (TagGetValue alone stores 0 on failure, since callers take an
//   unreadable value as 0).
// - Index and count arithmetic is 64-bit before any comparison, and a value
//   array is capped at kMaxValueBytes, so a huge count is a refused size
//   (-4501 when the index range itself leaves 32 bits, -4500 when the bytes
//   cannot be had), never a wrapped one.
// - Memory comes from malloc/realloc/free, so a failed allocation is -4500
//   instead of an abort; DuvTestFailAllocAt makes the n-th one fail, and
//   DuvTestLiveBlocks counts the blocks not yet freed.
// - No state is shared between sets apart from the allocation counters
//   (atomics): different sets may be used from different threads at once.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "duvoradn.h"
#include "duvoradn_test_hooks.h"

struct DuvTag {
    uint32_t number;  // tag number
    int32_t type;     // DUV_ASCII .. DUV_RATIONAL
    uint32_t flags;   // the host's flag word
    int32_t count;    // values stored
    void* values;     // count values of type; null when count is 0
    TagSet owner;     // the set holding the tag; null until added
};

struct DuvTagSet {
    int32_t count;     // tags held
    int32_t capacity;  // room in items
    Tag* items;        // in the order they were added
};

namespace {

constexpr uint64_t kMaxValueBytes = 0x7FFFFFFF;

std::atomic<uint64_t> g_allocCount{0};
std::atomic<uint64_t> g_failAt{0};  // absolute allocation number to refuse; 0 none
std::atomic<int64_t> g_live{0};     // blocks obtained and not yet released

bool AllocationRefused()
{
    const uint64_t n = g_allocCount.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t target = g_failAt.load(std::memory_order_relaxed);
    return target != 0 && n == target &&
           g_failAt.compare_exchange_strong(target, 0, std::memory_order_relaxed);
}

void* Allocate(size_t size)
{
    void* block = AllocationRefused() ? nullptr : std::calloc(size ? size : 1, 1);
    if (block)
        g_live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void Release(void* block)
{
    if (!block)
        return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void* Reallocate(void* block, size_t size)
{
    void* grown = AllocationRefused() ? nullptr : std::realloc(block, size ? size : 1);
    if (grown && !block)
        g_live.fetch_add(1, std::memory_order_relaxed);
    return grown;
}

bool ValidType(int32_t type) { return type >= DUV_ASCII && type <= DUV_RATIONAL; }

size_t ValueSize(int32_t type)
{
    switch (type) {
    case DUV_ASCII: return 1;
    case DUV_SHORT: return 2;
    case DUV_LONG: return 4;
    default: return 8;  // DUV_RATIONAL
    }
}

// One value in a form every numeric type converts through.
struct Value {
    uint32_t num;  // the number, or a rational's numerator
    uint32_t den;  // 1 for SHORT and LONG; a rational's denominator
    bool isSigned; // a LONG, whose num is a 32-bit signed value
};

Value LoadValue(const unsigned char* p, int32_t type)
{
    Value v{0, 1, false};
    if (type == DUV_SHORT) {
        uint16_t s;
        std::memcpy(&s, p, 2);
        v.num = s;
    } else if (type == DUV_LONG) {
        std::memcpy(&v.num, p, 4);
        v.isSigned = true;
    } else {
        std::memcpy(&v.num, p, 4);
        std::memcpy(&v.den, p + 4, 4);
    }
    return v;
}

// Converts v to `type` into p; false when the value does not survive.
bool StoreValue(unsigned char* p, int32_t type, Value v, bool write)
{
    const bool negative = v.isSigned && static_cast<int32_t>(v.num) < 0;
    if (type == DUV_RATIONAL) {
        if (negative)
            return false;
        if (write) {
            std::memcpy(p, &v.num, 4);
            std::memcpy(p + 4, &v.den, 4);
        }
        return true;
    }
    uint32_t n = v.num;
    if (!v.isSigned && v.den != 1) {
        if (v.den == 0)
            return false;
        n = v.num / v.den;
    }
    if (type == DUV_SHORT) {
        if (negative || n > 0xFFFF)
            return false;
        if (write) {
            const uint16_t s = static_cast<uint16_t>(n);
            std::memcpy(p, &s, 2);
        }
        return true;
    }
    // DUV_LONG: an unsigned source must fit the signed word.
    if (!v.isSigned && n > static_cast<uint32_t>(INT32_MAX))
        return false;
    if (write)
        std::memcpy(p, &n, 4);
    return true;
}

// Converts count values from (src, srcType) to (dst, dstType); a dry run
// (dst null) only checks.  Copies raw bytes when the types agree.
bool ConvertValues(unsigned char* dst, int32_t dstType, const unsigned char* src, int32_t srcType,
                   size_t count)
{
    if (dstType == srcType) {
        if (dst && count)
            std::memcpy(dst, src, count * ValueSize(srcType));
        return true;
    }
    if (dstType == DUV_ASCII || srcType == DUV_ASCII)
        return false;
    const size_t srcSize = ValueSize(srcType), dstSize = ValueSize(dstType);
    unsigned char scratch[8];
    for (size_t i = 0; i < count; i++) {
        const Value v = LoadValue(src + i * srcSize, srcType);
        if (!StoreValue(dst ? dst + i * dstSize : scratch, dstType, v, dst != nullptr))
            return false;
    }
    return true;
}

// Resizes tag's array to count values, keeping the common prefix and zeroing
// the rest.  count must already be known to fit kMaxValueBytes.
int32_t Resize(Tag tag, int64_t count)
{
    const size_t size = ValueSize(tag->type);
    if (count == 0) {
        Release(tag->values);
        tag->values = nullptr;
        tag->count = 0;
        return 0;
    }
    void* grown = tag->values ? Reallocate(tag->values, static_cast<size_t>(count) * size)
                              : Allocate(static_cast<size_t>(count) * size);
    if (!grown)
        return DUV_ERR_NO_MEMORY;
    if (tag->values && count > tag->count)
        std::memset(static_cast<unsigned char*>(grown) + static_cast<size_t>(tag->count) * size, 0,
                    static_cast<size_t>(count - tag->count) * size);
    tag->values = grown;
    tag->count = static_cast<int32_t>(count);
    return 0;
}

// Checks that a value array of `count` values of `type` may exist.
int32_t CheckCount(int64_t count, int32_t type)
{
    if (count < 0 || count > INT32_MAX)
        return DUV_ERR_INVALID;
    if (static_cast<uint64_t>(count) * ValueSize(type) > kMaxValueBytes)
        return DUV_ERR_NO_MEMORY;
    return 0;
}

void DestroyTag(Tag tag)
{
    Release(tag->values);
    Release(tag);
}

}  // namespace

extern "C" {

int32_t TagsCreate(TagSet* out)
{
    if (!out)
        return DUV_ERR_INVALID;
    auto* set = static_cast<TagSet>(Allocate(sizeof(DuvTagSet)));
    if (!set)
        return DUV_ERR_NO_MEMORY;
    *out = set;
    return 0;
}

int32_t TagsDestroy(TagSet set)
{
    if (!set)
        return 0;
    for (int32_t i = 0; i < set->count; i++)
        DestroyTag(set->items[i]);
    Release(set->items);
    Release(set);
    return 0;
}

Tag TagsFind(TagSet set, uint32_t number)
{
    if (!set)
        return nullptr;
    for (int32_t i = 0; i < set->count; i++)
        if (set->items[i]->number == number)
            return set->items[i];
    return nullptr;
}

int32_t TagsAdd(TagSet set, Tag tag)
{
    if (!tag)
        return DUV_ERR_INVALID;
    // A tag already held belongs to its set: leave it there.
    if (tag->owner)
        return DUV_ERR_INVALID;
    int32_t r = 0;
    if (!set || TagsFind(set, tag->number)) {
        r = DUV_ERR_INVALID;
    } else if (set->count == set->capacity) {
        if (set->capacity > INT32_MAX / 2) {
            r = DUV_ERR_NO_MEMORY;
        } else {
            const int32_t capacity = set->capacity ? set->capacity * 2 : 16;
            auto* items = static_cast<Tag*>(
                Reallocate(set->items, static_cast<size_t>(capacity) * sizeof(Tag)));
            if (!items) {
                r = DUV_ERR_NO_MEMORY;
            } else {
                set->items = items;
                set->capacity = capacity;
            }
        }
    }
    if (r != 0) {
        DestroyTag(tag);
        return r;
    }
    set->items[set->count++] = tag;
    tag->owner = set;
    return 0;
}

int32_t TagsCount(TagSet set) { return set ? set->count : DUV_ERR_INVALID; }

Tag TagsItem(TagSet set, int32_t index)
{
    if (!set || index < 0 || index >= set->count)
        return nullptr;
    return set->items[index];
}

Tag TagNew(uint32_t number, int32_t type, int32_t)
{
    if (!ValidType(type))
        return nullptr;
    auto* tag = static_cast<Tag>(Allocate(sizeof(DuvTag)));
    if (!tag)
        return nullptr;
    tag->number = number;
    tag->type = type;
    return tag;
}

int32_t TagGetValue(Tag tag, int32_t* value)
{
    if (!value)
        return DUV_ERR_INVALID;
    const int32_t r = TagGetValues(tag, 0, DUV_LONG, 1, value);
    if (r != 0)
        *value = 0;
    return r;
}

int32_t TagPutValue(Tag tag, int32_t value) { return TagPutValues(tag, 0, DUV_LONG, 1, &value); }

int32_t TagAlloc(Tag tag, int32_t count)
{
    if (!tag)
        return DUV_ERR_INVALID;
    const int32_t r = CheckCount(count, tag->type);
    return r != 0 ? r : Resize(tag, count);
}

int32_t TagPutValues(Tag tag, int32_t first, int32_t type, int32_t count, const void* values)
{
    if (!tag || first < 0 || count < 0 || !ValidType(type) || (count > 0 && !values))
        return DUV_ERR_INVALID;
    const int64_t end = static_cast<int64_t>(first) + count;
    int32_t r = CheckCount(end, tag->type);
    if (r != 0)
        return r;
    const auto* src = static_cast<const unsigned char*>(values);
    if (!ConvertValues(nullptr, tag->type, src, type, static_cast<size_t>(count)))
        return DUV_ERR_INVALID;
    if (end > tag->count && (r = Resize(tag, end)) != 0)
        return r;
    if (count > 0) {
        auto* dst = static_cast<unsigned char*>(tag->values) +
                    static_cast<size_t>(first) * ValueSize(tag->type);
        ConvertValues(dst, tag->type, src, type, static_cast<size_t>(count));
    }
    return 0;
}

int32_t TagGetValues(Tag tag, int32_t first, int32_t type, int32_t count, void* buffer)
{
    if (!tag || first < 0 || count < 0 || !ValidType(type) || (count > 0 && !buffer))
        return DUV_ERR_INVALID;
    auto* dst = static_cast<unsigned char*>(buffer);
    const auto* stored = static_cast<const unsigned char*>(tag->values);
    if (type == DUV_ASCII && tag->type == DUV_ASCII) {
        // count is the buffer size: copy what there is, terminate when room is left.
        if (first > tag->count)
            return DUV_ERR_INVALID;
        const int32_t n = tag->count - first < count ? tag->count - first : count;
        if (n > 0)
            std::memcpy(dst, stored + first, static_cast<size_t>(n));
        if (n < count)
            dst[n] = '\0';
        return 0;
    }
    if (static_cast<int64_t>(first) + count > tag->count)
        return DUV_ERR_INVALID;
    if (count == 0)
        return 0;
    const unsigned char* src = stored + static_cast<size_t>(first) * ValueSize(tag->type);
    if (!ConvertValues(nullptr, type, src, tag->type, static_cast<size_t>(count)))
        return DUV_ERR_INVALID;
    ConvertValues(dst, type, src, tag->type, static_cast<size_t>(count));
    return 0;
}

int32_t TagGetFlags(Tag tag, uint32_t* flags)
{
    if (!tag || !flags)
        return DUV_ERR_INVALID;
    *flags = tag->flags;
    return 0;
}

int32_t TagPutFlags(Tag tag, uint32_t flags)
{
    if (!tag)
        return DUV_ERR_INVALID;
    tag->flags = flags;
    return 0;
}

uint32_t TagNumber(Tag tag) { return tag ? tag->number : 0; }

int32_t TagType(Tag tag) { return tag ? tag->type : DUV_ERR_INVALID; }

int32_t TagValueCount(Tag tag) { return tag ? tag->count : DUV_ERR_INVALID; }

void DuvTestFailAllocAt(uint64_t n)
{
    g_failAt.store(n ? g_allocCount.load(std::memory_order_relaxed) + n : 0,
                   std::memory_order_relaxed);
}

uint64_t DuvTestAllocCount() { return g_allocCount.load(std::memory_order_relaxed); }

int64_t DuvTestLiveBlocks() { return g_live.load(std::memory_order_relaxed); }

}  // extern "C"
