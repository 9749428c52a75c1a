/*
 * duvoradn: the host imaging library's tag sets and tags, as format drivers
 * use them (installed as zubpng/duvoradn.h).
 *
 * A tag set owns its tags; a tag holds a number, a type, a flag word and an
 * array of values of its type.  Status results are 0 for success and a
 * negative host code on failure (-4501 bad argument, index, count or type;
 * -4500 no memory); never a positive value.  Different tag sets may be used
 * from different threads at once; one set is used by one thread at a time.
 *
 * Also here: the format enumeration drivers hand their descriptors to, the
 * layout of the version record the library file carries, and the warning
 * box drivers show through the host.
 */
#ifndef DUVORADN_H
#define DUVORADN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DUV_TYPES_DEFINED
#define DUV_TYPES_DEFINED
typedef struct DuvTagSet* TagSet;
typedef struct DuvTag* Tag;
#endif

#if defined(__GNUC__)
#define DUV_API __attribute__((visibility("default")))
#else
#define DUV_API
#endif

/* Value types. */
#define DUV_ASCII    2 /* bytes */
#define DUV_SHORT    3 /* 16-bit unsigned */
#define DUV_LONG     4 /* 32-bit */
#define DUV_RATIONAL 5 /* two 32-bit unsigned words: numerator, denominator */

#define DUV_ERR_NO_MEMORY (-4500)
#define DUV_ERR_INVALID   (-4501)

DUV_API int32_t TagsCreate(TagSet* out);
DUV_API int32_t TagsDestroy(TagSet set);                 /* frees the set and its tags */
DUV_API Tag TagsFind(TagSet set, uint32_t number);       /* null if absent */
/* The set takes ownership, also on failure: a tag that cannot be added (a
 * null set, a number the set already holds, no memory) is destroyed.  A tag
 * already in a set is refused (-4501) and stays where it is. */
DUV_API int32_t TagsAdd(TagSet set, Tag tag);
DUV_API int32_t TagsCount(TagSet set);                   /* -4501 for a null set */
DUV_API Tag TagsItem(TagSet set, int32_t index);         /* index from 0; null outside */

DUV_API Tag TagNew(uint32_t number, int32_t type, int32_t reserved); /* no values; null on failure */

/* Value 0 as a 32-bit number; a null tag or no value gives a non-zero status
 * and stores 0. */
DUV_API int32_t TagGetValue(Tag tag, int32_t* value);
/* Stores one value at index 0, making room for it when the tag has none. */
DUV_API int32_t TagPutValue(Tag tag, int32_t value);
/* Room for exactly count values of the tag's type (new values are 0). */
DUV_API int32_t TagAlloc(Tag tag, int32_t count);
/* count values of `type` from `values` at value index first onwards; the tag
 * grows to first + count values when needed. */
DUV_API int32_t TagPutValues(Tag tag, int32_t first, int32_t type, int32_t count,
                             const void* values);
/* count values from index first, converted to `type`, into buffer.  An index
 * or count outside the stored values fails, except for ASCII reads, where
 * count is the buffer size: the stored text from first on is copied, at most
 * count bytes, and terminated when room is left.
 *
 * Conversions (puts and gets alike): SHORT, LONG and RATIONAL convert among
 * themselves when the value survives; a RATIONAL read as a number is
 * numerator / denominator truncated, a number read as RATIONAL is value / 1.
 * A value that does not survive (LONG 70000 or -1 as SHORT, a negative LONG
 * as RATIONAL, denominator 0 as a number, a quotient above 2^31 - 1 as LONG)
 * and any conversion to or from ASCII fail with -4501.  A failed put leaves
 * the tag unchanged and a failed get leaves the buffer unchanged.  A value
 * array larger than 2^31 - 1 bytes is refused with -4500; an index range
 * beyond 2^31 - 1 values with -4501. */
DUV_API int32_t TagGetValues(Tag tag, int32_t first, int32_t type, int32_t count,
                             void* buffer);
DUV_API int32_t TagGetFlags(Tag tag, uint32_t* flags);
DUV_API int32_t TagPutFlags(Tag tag, uint32_t flags);

/* Helpers beyond the driver's needs, for hosts. */
DUV_API uint32_t TagNumber(Tag tag);
DUV_API int32_t TagType(Tag tag);
DUV_API int32_t TagValueCount(Tag tag);

/* ---- Format enumeration ---------------------------------------------------
 * A format driver describes its format with a descriptor: a DuvFormatHead
 * directly followed by rowCount DuvPixelFormat rows.  With 32-bit addresses
 * the head is 28 bytes and a row 144; with 64-bit addresses every address is
 * 8 bytes wide at its natural alignment, the head is 32 bytes and a row 280
 * (compression entries of 16 bytes). */
#define DUV_FORMAT_COMPRESSIONS 16 /* compression entries per row */
#define DUV_FORMAT_MAX_ROWS     64 /* rows accepted per descriptor */
#define DUV_FORMAT_MAX_PAIRS    7  /* (tag, value) pairs a tags callback may give */
#define DUV_FORMAT_NAME_SIZE    64 /* FormatsName's name buffer, terminator included */

typedef struct DuvCompression {
    const char* name; /* e.g. "ZIP"; null in unused entries */
    uint32_t code;    /* the host's compression code */
} DuvCompression;

typedef struct DuvPixelFormat {
    uint32_t first;            /* 1 in the first row, 0 in the others */
    const char* name;          /* name of the pixel format */
    uint32_t code;             /* the host's pixel-format code */
    uint32_t compressionCount; /* entries used in compressions */
    DuvCompression compressions[DUV_FORMAT_COMPRESSIONS];
} DuvPixelFormat;

typedef struct DuvFormatHead {
    uint16_t fixed1;   /* 1 */
    uint16_t fixed2;   /* 0xFFFF */
    uint32_t fixed3;   /* 0x29 */
    const char* name;  /* display name, directly followed by the file pattern and its terminator */
    uint32_t format;   /* the host's code of the format (the value of tag 2311) */
    uint32_t fixed4;   /* 1 */
    uint32_t fixed5;   /* 0 */
    uint32_t rowCount; /* rows following the head */
} DuvFormatHead;

/* The host's record of a chosen pixel format, handed to the tags callback. */
typedef struct DuvFormatChoice {
    uint32_t pixelFormat; /* the row's pixel-format code */
    uint32_t compression; /* the code of the row's first compression (0 if none) */
} DuvFormatChoice;

/* Fills out with a count and up to DUV_FORMAT_MAX_PAIRS (tag number, value)
 * pairs of 32-bit words describing the chosen format; returns 0 or a code. */
typedef int32_t (*DuvFormatTagsFn)(const DuvFormatChoice* format, intptr_t arg2, int32_t* out);

/* Sets *count to the number of pixel-format rows of the descriptors whose
 * format is p1 (p1 0: all of them); p2 is reserved.  descriptors points at
 * descriptorCount descriptors laid back to back.  -4501 for a null count or
 * descriptor, a count below 1, a head whose fixed words are not 1 and 0xFFFF,
 * more than DUV_FORMAT_MAX_ROWS rows or more than 16 compressions in a row. */
DUV_API int32_t FormatsCount(intptr_t p1, intptr_t p2, int16_t* count, int32_t descriptorCount,
                             const DuvFormatHead* descriptors);
/* Row p2 (from 0, counted as FormatsCount counts with format p1): its name
 * into name (DUV_FORMAT_NAME_SIZE bytes, cut and terminated; may be null),
 * then callback (choice, p2, pairs); the number of pairs goes to *tags (may be
 * null) and, when p3 is not 0, the callback's words (count and pairs) to the
 * 32-bit words at address p3 (room for 1 + 2 * DUV_FORMAT_MAX_PAIRS).  A row
 * outside, a null callback or a count outside 0..DUV_FORMAT_MAX_PAIRS: -4501;
 * a non-zero callback result is returned unchanged. */
DUV_API int32_t FormatsName(intptr_t p1, intptr_t p2, intptr_t p3, char* name, int32_t* tags,
                            int32_t descriptorCount, const DuvFormatHead* descriptors,
                            DuvFormatTagsFn callback);

/* ---- Version record ---------------------------------------------------------
 * The library file carries a version record in its ELF section
 * DUV_VERSION_SECTION, read from the file (not from memory), as a version
 * resource is.  Little-endian:
 *   0  8  magic DUV_VERSION_MAGIC (with its terminator)
 *   8  4  size of the whole record in bytes
 *  12  4  number of entries
 *  16  entries, each: 2 key size (terminator included), 2 zero, 4 value size,
 *      the key padded with zeros to a multiple of 4, the value likewise.
 * Keys: "\VarFileInfo\Translation" (32-bit words, language in the low 16
 * bits, code page in the high 16) and "\StringFileInfo\llllcccc\FileVersion"
 * (lower-case hexadecimal language and code page; a text with its terminator,
 * such as "51.180.0.12").  Keys compare without regard to case. */
#define DUV_VERSION_SECTION ".duv.version"
#define DUV_VERSION_MAGIC   "DUVVER1"
#define DUV_VERSION_HEAD_SIZE 16

/* ---- Message box ------------------------------------------------------------
 * The platform's warning box for drivers: DuvMessageBox hands the message to
 * the sink the host set (standard error when none) and returns the button
 * that closed it (1, OK, for the default sink).  Messages are delivered one at
 * a time; a sink may replace itself. */
typedef int32_t (*DuvMessageSink)(void* context, const char* text, const char* caption,
                                  uint32_t flags);
DUV_API void DuvSetMessageSink(DuvMessageSink sink, void* context); /* null: standard error */
DUV_API int32_t DuvMessageBox(void* owner, const char* text, const char* caption, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* DUVORADN_H */
