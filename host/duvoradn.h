/*
 * duvoradn: the host imaging library's tag sets and tags, as format drivers
 * use them (installed as zubpng/duvoradn.h).
 *
 * A tag set owns its tags; a tag holds a number, a type, a flag word and an
 * array of values of its type.  Status results are 0 for success and a
 * negative host code on failure (-4501 bad argument, index, count or type;
 * -4500 no memory); never a positive value.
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
DUV_API int32_t TagsAdd(TagSet set, Tag tag);            /* the set takes ownership */
DUV_API int32_t TagsCount(TagSet set);
DUV_API Tag TagsItem(TagSet set, int32_t index);         /* index from 0; null outside */

DUV_API Tag TagNew(uint32_t number, int32_t type, int32_t reserved); /* no values; null on failure */

/* Value 0 as a 32-bit number; a null tag or no value gives a non-zero status. */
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
 * count bytes, and terminated when room is left. */
DUV_API int32_t TagGetValues(Tag tag, int32_t first, int32_t type, int32_t count,
                             void* buffer);
DUV_API int32_t TagGetFlags(Tag tag, uint32_t* flags);
DUV_API int32_t TagPutFlags(Tag tag, uint32_t flags);

/* Helpers beyond the driver's needs, for hosts. */
DUV_API uint32_t TagNumber(Tag tag);
DUV_API int32_t TagType(Tag tag);
DUV_API int32_t TagValueCount(Tag tag);

#ifdef __cplusplus
}
#endif

#endif /* DUVORADN_H */
