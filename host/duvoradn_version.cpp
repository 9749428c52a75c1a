// The library's version record (layout in duvoradn.h), built at compile time
// into its own ELF section so that it can be read from the file.
//
// The build may present another record through these definitions (the test
// builds of this library use them; the normal build takes the defaults):
//   DUV_FILE_VERSION      the FileVersion text                 "51.180.0.12"
//   DUV_TRANSLATION       language | code page << 16           0x04b00409
//   DUV_TRANSLATION_SIZE  bytes of the Translation value: 4, 0 (empty) or
//                         -1 (no Translation entry)            4
//   DUV_STRING_TABLE      the string table the FileVersion is under
//                         (8 hexadecimal digits)               "040904b0"
//   DUV_HAS_FILE_VERSION  0: no FileVersion entry              1
//   DUV_VERSION_RECORD    0: no record at all; 2: a record whose magic is
//                         wrong (present but unreadable)       1
#include <cstddef>
#include <cstdint>

#include "duvoradn.h"

#ifndef DUV_FILE_VERSION
#define DUV_FILE_VERSION "51.180.0.12"
#endif
#ifndef DUV_TRANSLATION
#define DUV_TRANSLATION 0x04b00409u
#endif
#ifndef DUV_TRANSLATION_SIZE
#define DUV_TRANSLATION_SIZE 4
#endif
#ifndef DUV_STRING_TABLE
#define DUV_STRING_TABLE "040904b0"
#endif
#ifndef DUV_HAS_FILE_VERSION
#define DUV_HAS_FILE_VERSION 1
#endif
#ifndef DUV_VERSION_RECORD
#define DUV_VERSION_RECORD 1
#endif

#if DUV_VERSION_RECORD != 0

namespace {

struct Entry {
    const char* key;    // with its terminator
    size_t keySize;
    const char* text;   // a text value (with its terminator), or null
    size_t valueSize;
    uint32_t word;      // a one-word value when text is null
};

constexpr char kTranslationKey[] = "\\VarFileInfo\\Translation";
constexpr char kFileVersionKey[] = "\\StringFileInfo\\" DUV_STRING_TABLE "\\FileVersion";
constexpr char kFileVersion[] = DUV_FILE_VERSION;

constexpr Entry kAll[] = {
    {kTranslationKey, sizeof kTranslationKey, nullptr,
     DUV_TRANSLATION_SIZE < 0 ? 0 : DUV_TRANSLATION_SIZE, DUV_TRANSLATION},
    {kFileVersionKey, sizeof kFileVersionKey, kFileVersion, sizeof kFileVersion, 0},
};
constexpr bool kPresent[] = {DUV_TRANSLATION_SIZE >= 0, DUV_HAS_FILE_VERSION != 0};
static_assert(DUV_TRANSLATION_SIZE == -1 || DUV_TRANSLATION_SIZE == 0 || DUV_TRANSLATION_SIZE == 4);
static_assert(sizeof(DUV_STRING_TABLE) == 9, "a string table is named by 8 hexadecimal digits");

constexpr size_t Pad4(size_t n) { return (n + 3) & ~size_t{3}; }

constexpr size_t RecordSize()
{
    size_t size = DUV_VERSION_HEAD_SIZE;
    for (size_t i = 0; i < 2; i++)
        if (kPresent[i])
            size += 8 + Pad4(kAll[i].keySize) + Pad4(kAll[i].valueSize);
    return size;
}

struct Record {
    unsigned char bytes[RecordSize()];
};

constexpr void Put32(Record& r, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        r.bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr Record BuildRecord()
{
    Record r{};
    constexpr char magic[] = DUV_VERSION_MAGIC;
    static_assert(sizeof magic == 8);
    for (size_t i = 0; i < 8; i++)
        r.bytes[i] = static_cast<unsigned char>(magic[i]);
    if (DUV_VERSION_RECORD == 2)
        r.bytes[0] = 'X';
    Put32(r, 8, static_cast<uint32_t>(RecordSize()));
    Put32(r, 12, static_cast<uint32_t>(kPresent[0] + kPresent[1]));
    size_t at = DUV_VERSION_HEAD_SIZE;
    for (size_t i = 0; i < 2; i++) {
        if (!kPresent[i])
            continue;
        const Entry& e = kAll[i];
        r.bytes[at] = static_cast<unsigned char>(e.keySize);
        r.bytes[at + 1] = static_cast<unsigned char>(e.keySize >> 8);
        Put32(r, at + 4, static_cast<uint32_t>(e.valueSize));
        at += 8;
        for (size_t k = 0; k < e.keySize; k++)
            r.bytes[at + k] = static_cast<unsigned char>(e.key[k]);
        at += Pad4(e.keySize);
        if (e.text) {
            for (size_t k = 0; k < e.valueSize; k++)
                r.bytes[at + k] = static_cast<unsigned char>(e.text[k]);
        } else if (e.valueSize == 4) {
            Put32(r, at, e.word);
        }
        at += Pad4(e.valueSize);
    }
    return r;
}

// Kept although nothing in the program refers to it: it is read from the file.
[[gnu::section(DUV_VERSION_SECTION), gnu::used]] constexpr Record kVersionRecord = BuildRecord();

}  // namespace

#endif
