// Platform services of the host version check: modules, version records,
// the warning box.
//
// Design notes
// - A module is found with dlopen(RTLD_NOLOAD), which matches a loaded
//   object by file name or soname and never loads one; its path comes from
//   the loader's map (dlinfo).  A path that does not fit the caller's buffer
//   is "no path": a cut path would name another file.
// - The version record is read from the module's file, as a version resource
//   is, not from its image in memory: the ELF section headers are walked one
//   at a time with pread (nothing allocated, every offset and size checked
//   against the file before use), and only a file of this process's own ELF
//   class and byte order is read.
// - PlatVersionInfo checks the record's whole structure once (magic, size,
//   every entry inside the record, every key terminated), so a query walks a
//   block known to be sound; it still bounds every step by the record size.
#include "driver/zubplat.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include "duvoradn.h"

namespace {

constexpr char kSection[] = DUV_VERSION_SECTION;
constexpr char kMagic[] = DUV_VERSION_MAGIC;
static_assert(sizeof kMagic == 8, "the magic fills the record's first 8 bytes");

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kOwnData = ELFDATA2LSB;
#else
constexpr unsigned char kOwnData = ELFDATA2MSB;
#endif
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// Reads exactly size bytes at offset; false on any error or short file.
bool ReadAt(int fd, uint64_t offset, void* into, size_t size)
{
    auto* p = static_cast<unsigned char*>(into);
    while (size > 0) {
        if (offset > static_cast<uint64_t>(INT64_MAX))
            return false;
        const ssize_t got = pread(fd, p, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

struct Section {
    uint64_t offset;  // in the file
    uint64_t size;    // bytes
};

// Finds the version section of the open ELF file.
bool FindVersionSection(int fd, Section* out)
{
    ElfW(Ehdr) eh;
    if (!ReadAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != kOwnClass || eh.e_ident[EI_DATA] != kOwnData ||
        eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
        return false;
    ElfW(Shdr) names;
    if (!ReadAt(fd, eh.e_shoff + uint64_t{eh.e_shstrndx} * sizeof(ElfW(Shdr)), &names,
                sizeof names) ||
        names.sh_type != SHT_STRTAB)
        return false;
    for (uint32_t i = 0; i < eh.e_shnum; i++) {
        ElfW(Shdr) sh;
        if (!ReadAt(fd, eh.e_shoff + uint64_t{i} * sizeof(ElfW(Shdr)), &sh, sizeof sh))
            return false;
        if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < sizeof kSection)
            continue;
        char name[sizeof kSection];
        if (!ReadAt(fd, names.sh_offset + sh.sh_name, name, sizeof name) ||
            std::memcmp(name, kSection, sizeof kSection) != 0)
            continue;
        if (sh.sh_type == SHT_NOBITS)
            return false;
        out->offset = sh.sh_offset;
        out->size = sh.sh_size;
        return true;
    }
    return false;
}

int OpenForReading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

uint32_t Load32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

uint32_t Load16(const unsigned char* p) { return p[0] | p[1] << 8; }

uint32_t Pad4(uint32_t n) { return (n + 3) & ~3u; }

// One entry of a record: where its key and value are.
struct Entry {
    const unsigned char* key;
    uint32_t keySize;
    const unsigned char* value;
    uint32_t valueSize;
    uint32_t next;  // offset of the following entry
};

// The entry at offset at of a record of size bytes; false when it does not
// lie wholly inside or its key is not terminated.
bool EntryAt(const unsigned char* record, uint32_t size, uint32_t at, Entry* e)
{
    if (at > size || size - at < 8)
        return false;
    const uint32_t keySize = Load16(record + at), valueSize = Load32(record + at + 4);
    const uint64_t end = uint64_t{at} + 8 + Pad4(keySize) + (uint64_t{valueSize} + 3) / 4 * 4;
    if (keySize == 0 || end > size || record[at + 8 + keySize - 1] != '\0')
        return false;
    e->key = record + at + 8;
    e->keySize = keySize;
    e->value = e->key + Pad4(keySize);
    e->valueSize = valueSize;
    e->next = static_cast<uint32_t>(end);
    return true;
}

bool SameKey(const unsigned char* a, const char* b)
{
    for (;; a++, b++) {
        const unsigned char x = *a, y = static_cast<unsigned char>(*b);
        const unsigned char lx = x >= 'A' && x <= 'Z' ? x + 32 : x;
        const unsigned char ly = y >= 'A' && y <= 'Z' ? y + 32 : y;
        if (lx != ly)
            return false;
        if (x == 0)
            return true;
    }
}

}  // namespace

void* PlatModuleFind(const char* name) { return dlopen(name, RTLD_LAZY | RTLD_NOLOAD); }

void PlatModuleRelease(void* module)
{
    if (module)
        dlclose(module);
}

int32_t PlatModulePath(void* module, char* path, size_t size)
{
    struct link_map* map = nullptr;
    if (!module || size == 0 || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return 0;
    const size_t n = strnlen(map->l_name, size);
    if (n == 0 || n >= size)
        return 0;
    std::memcpy(path, map->l_name, n + 1);
    return static_cast<int32_t>(n);
}

uint32_t PlatVersionInfoSize(const char* path)
{
    const int fd = OpenForReading(path);
    if (fd < 0)
        return 0;
    Section s;
    const bool found = FindVersionSection(fd, &s);
    close(fd);
    return found && s.size <= kPlatVersionMax ? static_cast<uint32_t>(s.size) : 0;
}

bool PlatVersionInfo(const char* path, uint32_t size, void* block)
{
    const int fd = OpenForReading(path);
    if (fd < 0)
        return false;
    Section s;
    bool ok = FindVersionSection(fd, &s) && s.size >= DUV_VERSION_HEAD_SIZE && s.size <= size &&
              ReadAt(fd, s.offset, block, static_cast<size_t>(s.size));
    close(fd);
    if (!ok)
        return false;
    const auto* record = static_cast<const unsigned char*>(block);
    const uint32_t recordSize = Load32(record + 8), count = Load32(record + 12);
    if (std::memcmp(record, kMagic, sizeof kMagic) != 0 || recordSize < DUV_VERSION_HEAD_SIZE ||
        recordSize > s.size)
        return false;
    uint32_t at = DUV_VERSION_HEAD_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        Entry e;
        if (!EntryAt(record, recordSize, at, &e))
            return false;
        at = e.next;
    }
    return true;
}

bool PlatVersionQuery(const void* block, const char* key, const void** value, uint32_t* length)
{
    const auto* record = static_cast<const unsigned char*>(block);
    const uint32_t recordSize = Load32(record + 8), count = Load32(record + 12);
    uint32_t at = DUV_VERSION_HEAD_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        Entry e;
        if (!EntryAt(record, recordSize, at, &e))
            return false;
        if (SameKey(e.key, key)) {
            *value = e.value;
            *length = e.valueSize;
            return true;
        }
        at = e.next;
    }
    return false;
}

int32_t PlatMessageBox(void* owner, const char* text, const char* caption, uint32_t flags)
{
    return DuvMessageBox(owner, text, caption, flags);
}
