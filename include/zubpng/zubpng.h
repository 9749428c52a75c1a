/*
 * zubpng: PNG file-format driver for the document-imaging host.
 *
 * A host loads libzubpng.so, calls ZubIFSetup to obtain the table of 23
 * entry points and works only through them.  Every image attribute travels
 * as a numbered tag in tag sets owned by the host's tag library
 * (zubpng/duvoradn.h).  Every byte of a document travels through the
 * instance's replaceable I/O table (IOFns).
 *
 * Results: 0 or a count on success, a negative host error code on failure.
 */
#ifndef ZUBPNG_ZUBPNG_H
#define ZUBPNG_ZUBPNG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DUV_TYPES_DEFINED
#define DUV_TYPES_DEFINED
typedef struct DuvTagSet* TagSet; /* opaque, owned by the tag library */
typedef struct DuvTag* Tag;       /* opaque, owned by its tag set */
#endif

typedef struct PngDoc PngDoc;   /* one driver instance and its document */
typedef struct PngPage PngPage; /* one open page */

/* ---- Host error codes --------------------------------------------------- */
#define ZUB_ERR_FAILED            (-1)     /* page read/write failed without a host code */
#define ZUB_ERR_PAGE_COUNT        (-4401)  /* read page index above the page count */
#define ZUB_ERR_SHORT_READ        (-4415)  /* fewer bytes could be read than asked for */
#define ZUB_ERR_NOT_PNG           (-4453)  /* not a PNG file, or one this driver refuses */
#define ZUB_ERR_NO_MEMORY         (-4500)
#define ZUB_ERR_INVALID           (-4501)  /* invalid function or parameter */
#define ZUB_ERR_WRITE             (-4505)
#define ZUB_ERR_CLOSE             (-4507)
#define ZUB_ERR_CREATE            (-4508)
#define ZUB_ERR_DISK_FULL         (-4509)
#define ZUB_ERR_BAD_HANDLE        (-4510)
#define ZUB_ERR_PNG_WRITE         (-4512)  /* writing PNG data through the Write slot failed */
#define ZUB_ERR_ACCESS            (-4513)
#define ZUB_ERR_NOT_FOUND         (-4514)
#define ZUB_ERR_OPEN              (-4515)
#define ZUB_ERR_SEEK              (-4517)
#define ZUB_ERR_NO_OPERATION      (-4518)  /* the I/O driver lacks the operation */
#define ZUB_ERR_END_OF_DATA       (-4522)
#define ZUB_ERR_RESOURCES         (-4523)
#define ZUB_ERR_DELETE            (-4524)
#define ZUB_ERR_LOCK              (-4542)
#define ZUB_ERR_SHARING_BUFFER    (-4543)
#define ZUB_ERR_READ              (-4546)
#define ZUB_ERR_HOST_VERSION      (-4594)
#define ZUB_ERR_PAGE_INDEX        (-4607)
#define ZUB_ERR_BIT_DEPTH         (-15001) /* "Unsupported PNG bit depth." */
#define ZUB_ERR_INCOMPLETE        (-15002) /* a write page closed after fewer rows than its height */

/* ---- Tag numbers ---------------------------------------------------------- */
#define ZUB_TAG_WIDTH             256u  /* LONG */
#define ZUB_TAG_HEIGHT            257u  /* LONG */
#define ZUB_TAG_BITS_PER_SAMPLE   258u  /* LONG */
#define ZUB_TAG_COMPRESSION       259u  /* LONG, 1 */
#define ZUB_TAG_PHOTOMETRIC       262u  /* LONG: 0 white is zero, 1 black is zero, 2 RGB, 3 palette */
#define ZUB_TAG_ORIENTATION       274u  /* SHORT, 1 */
#define ZUB_TAG_SAMPLES_PER_PIXEL 277u  /* LONG */
#define ZUB_TAG_X_RESOLUTION      282u  /* RATIONAL, dots per inch */
#define ZUB_TAG_Y_RESOLUTION      283u  /* RATIONAL, dots per inch */
#define ZUB_TAG_PLANAR_CONFIG     284u
#define ZUB_TAG_COLOR_MAP         320u  /* SHORT: all reds, all greens, all blues */
#define ZUB_TAG_DOC_FORMAT        2311u /* LONG; ZUB_FORMAT_PNG for this driver */
#define ZUB_TAG_OPEN_MODE         2314u /* LONG */
#define ZUB_TAG_MAP_SIZE          2319u /* LONG */
#define ZUB_TAG_OPEN_ARG          2323u /* LONG, passed to the Open/Create slots */
#define ZUB_TAG_BASE_URL          2324u /* ASCII on this platform: the base URL */
#define ZUB_TAG_REFUSE_OPEN       2329u /* LONG, non-zero refuses the open */
#define ZUB_TAG_ROW_FILTER        2330u /* LONG, write page: 0 filter None on every row (also when absent),
                                         1-4 Sub, Up, Average, Paeth on every row, 5 adaptive */
#define ZUB_TAG_THREADS           2335u /* LONG, write page: blocks compressed at once, 1 up (above 64
                                         as 64); absent: ZUBPNG_THREADS, else 1 */
#define ZUB_TAG_URL_CACHE         2336u /* LONG, document, set before the open: how a URL source uses the
                                         Internet layer's cache (ZUB_URL_CACHE_*); absent or any other
                                         value: 0 */
#define ZUB_TAG_DEFLATE_ENGINE    2350u /* LONG, write page: the deflate engine (ZUB_COMPRESSION_*);
                                         absent: 0; another value fails the first write with -4501 */
#define ZUB_TAG_FILE_NAME         4104u /* ASCII */
#define ZUB_TAG_READ_OPTIONS      2331u /* LONG, instance tags, before a read page is opened: what to read
                                         beyond the six formats (ZUB_READ_*); absent or 0: as before */
#define ZUB_TAG_BACKGROUND        2332u /* LONG 0x00RRGGBB, instance tags: the colour transparency is
                                         composited onto; absent: white.  A grey image composites onto the
                                         colour's grey level (R when R = G = B, else
                                         (299R + 587G + 114B + 500) / 1000) and stays grey */
#define ZUB_TAG_STORED_FORMAT     2333u /* LONG, read-only, on every read page when 2331 is set (absent
                                         otherwise): what the file stored and how it was delivered
                                         (ZUB_STORED_*) */
#define ZUB_TAG_WRITE_OPTIONS     2334u /* LONG, instance tags, before a write page is opened (ZUB_WRITE_*) */
#define ZUB_TAG_EXTRA_SAMPLES     338u  /* SHORT or LONG: 2 = unassociated alpha */

/* Metadata.  A read page has them only when the document's tag set held a
 * non-zero ZUB_TAG_READ_METADATA before the page was opened; a write page
 * writes the chunks for those the host sets.  Texts are UTF-8 and end in a
 * NUL counted in the tag's values; byte tags (ASCII with an explicit count)
 * hold exactly their bytes.  docs/host-guide.md gives the layouts. */
#define ZUB_TAG_IMAGE_DESCRIPTION 270u   /* ASCII text: Title or Description */
#define ZUB_TAG_SOFTWARE          305u   /* ASCII text: Software */
#define ZUB_TAG_DATE_TIME         306u   /* ASCII text: Creation Time, or tIME as "YYYY:MM:DD HH:MM:SS" */
#define ZUB_TAG_ARTIST            315u   /* ASCII text: Author */
#define ZUB_TAG_WHITE_POINT       318u   /* RATIONAL x2: cHRM white point x, y */
#define ZUB_TAG_PRIMARIES         319u   /* RATIONAL x6: cHRM red x, y, green x, y, blue x, y */
#define ZUB_TAG_COPYRIGHT         33432u /* ASCII text: Copyright */
#define ZUB_TAG_ICC_PROFILE       34675u /* ASCII bytes: the iCCP profile, decompressed */
#define ZUB_TAG_READ_METADATA     2337u  /* LONG, document, set before the page open: non-zero keeps
                                          the ancillary chunks before the first IDAT in tags */
#define ZUB_TAG_TEXT              2338u  /* ASCII bytes: every text chunk, one record each */
#define ZUB_TAG_ICC_NAME          2339u  /* ASCII text: the iCCP profile's name */
#define ZUB_TAG_SRGB_INTENT       2340u  /* LONG: sRGB rendering intent 0-3 */
#define ZUB_TAG_GAMMA             2341u  /* LONG: gAMA, image gamma times 100000 */
#define ZUB_TAG_PNG_TIME          2342u  /* SHORT x6: tIME year, month, day, hour, minute, second */
#define ZUB_TAG_PNG_CHUNKS        2343u  /* ASCII bytes: other kept chunks, handed back unchanged */
#define ZUB_TAG_METADATA_WARNINGS 2344u  /* ASCII text, read page: one line per chunk left out */

/* Forms of a ZUB_TAG_TEXT record (its first byte). */
#define ZUB_TEXT_ANY              0 /* writing: tEXt, zTXt or iTXt as the text needs */
#define ZUB_TEXT_PLAIN            1 /* tEXt */
#define ZUB_TEXT_COMPRESSED       2 /* zTXt */
#define ZUB_TEXT_INTL             3 /* iTXt */
#define ZUB_TEXT_INTL_COMPRESSED  4 /* iTXt, compressed */

#define ZUB_FORMAT_PNG            0x130000

/* Values of tag 2336. */
#define ZUB_URL_CACHE_DEFAULT     0 /* the process default (ZUBINET_REFRESH, ZUBINET_NO_CACHE) */
#define ZUB_URL_CACHE_REFRESH     1 /* ask the server even about a fresh entry */
#define ZUB_URL_CACHE_NONE        2 /* neither use nor keep an entry */

/* Bits of tag 2331.  KEEP with COMPOSITE, or any other bit: the page open fails with -4501. */
#define ZUB_READ_ADAM7            0x01  /* interlaced files, delivered row by row top to bottom */
#define ZUB_READ_2BIT             0x02  /* grey -> 4-bit grey (value x5), palette -> 4-bit palette */
#define ZUB_READ_16BIT            0x04  /* samples reduced to 8 bits: (v*255 + 32895) >> 16 */
#define ZUB_READ_ALPHA_KEEP       0x10  /* grey+alpha / RGBA delivered with their alpha (2 or 4 samples,
                                           tag 338 = 2) */
#define ZUB_READ_ALPHA_COMPOSITE  0x20  /* alpha composited onto the background (tag 2332, or bKGD with
                                           ZUB_READ_FILE_BACKGROUND) */
#define ZUB_READ_TRNS_ALPHA       0x40  /* with KEEP or COMPOSITE: tRNS on grey, RGB or palette counts as
                                           alpha */
#define ZUB_READ_FILE_BACKGROUND  0x80  /* with COMPOSITE: the file's bKGD when it has one */

/* Fields of tag 2333.  Transparency in the file with neither of the last two bits: it was dropped. */
#define ZUB_STORED_DEPTH_MASK     0x1F      /* 1, 2, 4, 8 or 16 */
#define ZUB_STORED_COLOR_SHIFT    8         /* bits 8-10: PNG colour type 0, 2, 3, 4 or 6 */
#define ZUB_STORED_ADAM7          0x1000
#define ZUB_STORED_ALPHA_CHANNEL  0x10000   /* colour type 4 or 6 */
#define ZUB_STORED_TRNS           0x20000   /* a tRNS chunk */
#define ZUB_STORED_ALPHA_KEPT     0x100000  /* transparency delivered as an alpha sample */
#define ZUB_STORED_COMPOSITED     0x200000  /* transparency composited */

/* Bits of tag 2334. */
#define ZUB_WRITE_ALPHA           0x01  /* samples 2 or 4 with tag 338 = 2 write colour types 4 and 6 at
                                           8 bits */

/* Values of tag 2350. */
#define ZUB_COMPRESSION_DEFAULT   0 /* the writer's own parse: the same bytes as without the tag */
#define ZUB_COMPRESSION_COMPACT   1 /* smaller files, slower: lazy matches over the whole window,
                                     blocks split by cost; any row filter */

/* ---- Open mode (tag 2314) ------------------------------------------------- */
#define ZUB_OPEN_CREATE           0x10000 /* create when no existing stream was opened */
#define ZUB_OPEN_NO_EXISTING      0x20000 /* do not try to open an existing stream */
/* The low bits are the access mode of the Open slot (ZUB_IO_*). */

/* Page open mode: any of the three low bits set means a page for writing. */
#define ZUB_PAGE_READ             0
#define ZUB_PAGE_WRITE            1

/* ---- I/O function table --------------------------------------------------- */
/* Open flags, bits 0-1: access; bits 4-7: sharing. */
#define ZUB_IO_READ               0x00
#define ZUB_IO_WRITE              0x01
#define ZUB_IO_READ_WRITE         0x02
#define ZUB_IO_DENY_ALL           0x10
#define ZUB_IO_DENY_WRITE         0x20
#define ZUB_IO_DENY_READ          0x30
/* Open flags bits 8-9 on a URL: how the Internet layer's cache serves it
 * (the document open sets them from tag 2336). */
#define ZUB_IO_URL_REFRESH        0x0100
#define ZUB_IO_URL_NO_CACHE       0x0200
/* Create flags. */
#define ZUB_IO_CREATE_READONLY    0x0001
#define ZUB_IO_CREATE_HIDDEN      0x0002 /* no meaning on Linux */
#define ZUB_IO_CREATE_SYSTEM      0x0004 /* no meaning on Linux */
#define ZUB_IO_CREATE_NEW         0x8000 /* fail if the file exists */

/* Handles are positive 32-bit integers; 0 is no stream; negatives are codes. */
typedef int32_t (*ZubIoCreateFn)(const char* name, int32_t arg2, int32_t arg3,
                                 const char* arg4, int32_t flags);
typedef int32_t (*ZubIoDeleteFn)(const char* name, int32_t arg2);
typedef int32_t (*ZubIoOpenFn)(const char* name, int32_t arg2, int32_t arg3,
                               const char* baseUrl, int32_t flags);
typedef int32_t (*ZubIoCloseFn)(int32_t handle);
typedef int32_t (*ZubIoWriteFn)(int32_t handle, const void* buffer, int32_t count);
typedef int32_t (*ZubIoReadFn)(int32_t handle, void* buffer, int32_t count);
typedef int32_t (*ZubIoSeekFn)(int32_t handle, int32_t offset, int32_t origin);

/* Layout: 16-bit version, padding, the seven slots, five reserved words.
 * A 32-bit build gives 52 bytes; with 64-bit pointers the slots are 8 bytes
 * wide and the block is 88 bytes. */
typedef struct IOFns {
    uint16_t version; /* 3 */
    uint16_t pad;
    ZubIoCreateFn Create;
    ZubIoDeleteFn Delete;
    ZubIoOpenFn Open;
    ZubIoCloseFn Close;
    ZubIoWriteFn Write;
    ZubIoReadFn Read;
    ZubIoSeekFn Seek;
    int32_t reserved[5];
} IOFns;

/* ---- Entry table ---------------------------------------------------------- */
typedef struct ZubEntryTable {
    int32_t (*New)(PngDoc** out);
    int32_t (*New2)(PngDoc** out, TagSet tags);
    int32_t (*Free)(PngDoc* doc);
    int32_t (*Error)(PngDoc* doc);
    int32_t (*DocOpen)(PngDoc* doc);
    int32_t (*DocClose)(PngDoc* doc);
    TagSet (*DocTags)(PngDoc* doc);
    int32_t (*DocPageCount)(PngDoc* doc);
    int32_t (*DocPageCheck)(PngDoc* doc, int32_t pageIndex, int32_t* out);
    int32_t (*DocPageMove)(int32_t a, int32_t b, int32_t c, int32_t d);
    int32_t (*DocPageDelete)(int32_t a, int32_t b, int32_t c);
    int32_t (*PageOpen)(PngDoc* doc, PngPage** out, int32_t pageIndex, int32_t mode);
    int32_t (*PageReset)(PngPage* page);
    int32_t (*PageClose)(PngPage* page);
    TagSet (*PageTags)(PngPage* page);
    int32_t (*PageRead)(PngPage* page, void* buffer, int32_t count);
    int32_t (*PageWrite)(PngPage* page, const void* buffer, int32_t count);
    int32_t (*PageGetData)(PngPage* page, Tag tag, int32_t index, int32_t type,
                           int32_t count, void* buffer);
    int32_t (*GetName)(char* buffer);
    int32_t (*SetIOFns)(PngDoc* doc, const IOFns* fns);
    int32_t (*GetIOFns)(PngDoc* doc, IOFns* fns);
    int32_t (*GetFormatCount)(intptr_t p1, intptr_t p2, int16_t* count);
    int32_t (*GetFormatName)(intptr_t p1, intptr_t p2, intptr_t p3, char* name,
                             int32_t* tags);
} ZubEntryTable;

#define ZUB_SETUP_VALUE 99 /* what ZubIFSetup stores through its first argument */

typedef int32_t (*ZubIFSetupFn)(int32_t* value, ZubEntryTable* table);

/* ---- Exports -------------------------------------------------------------- */
#if defined(__GNUC__)
#define ZUB_API __attribute__((visibility("default")))
#else
#define ZUB_API
#endif

ZUB_API int32_t ZubIFSetup(int32_t* value, ZubEntryTable* table);
ZUB_API int32_t ZubPngNew(PngDoc** out);
ZUB_API int32_t ZubPngNew2(PngDoc** out, TagSet tags);
ZUB_API int32_t ZubPngFree(PngDoc* doc);
ZUB_API int32_t ZubPngError(PngDoc* doc);
ZUB_API int32_t ZubPngDocOpen(PngDoc* doc);
ZUB_API int32_t ZubPngDocClose(PngDoc* doc);
ZUB_API TagSet ZubPngDocTags(PngDoc* doc);
ZUB_API int32_t ZubPngDocPageCount(PngDoc* doc);
ZUB_API int32_t ZubPngDocPageCheck(PngDoc* doc, int32_t pageIndex, int32_t* out);
ZUB_API int32_t ZubPngDocPageMove(int32_t a, int32_t b, int32_t c, int32_t d);
ZUB_API int32_t ZubPngDocPageDelete(int32_t a, int32_t b, int32_t c);
ZUB_API int32_t ZubPngPageOpen(PngDoc* doc, PngPage** out, int32_t pageIndex, int32_t mode);
ZUB_API int32_t ZubPngPageReset(PngPage* page);
ZUB_API int32_t ZubPngPageClose(PngPage* page);
ZUB_API TagSet ZubPngPageTags(PngPage* page);
ZUB_API int32_t ZubPngPageRead(PngPage* page, void* buffer, int32_t count);
ZUB_API int32_t ZubPngPageWrite(PngPage* page, const void* buffer, int32_t count);
ZUB_API int32_t ZubPngPageGetData(PngPage* page, Tag tag, int32_t index, int32_t type,
                                  int32_t count, void* buffer);
ZUB_API int32_t ZubPngGetName(char* buffer);
ZUB_API int32_t ZubPngSetIOFns(PngDoc* doc, const IOFns* fns);
ZUB_API int32_t ZubPngGetIOFns(PngDoc* doc, IOFns* fns);
ZUB_API int32_t ZubPngGetFormatCount(intptr_t p1, intptr_t p2, int16_t* count);
ZUB_API int32_t ZubPngGetFormatName(intptr_t p1, intptr_t p2, intptr_t p3, char* name,
                                    int32_t* tags);

#ifdef __cplusplus
}
#endif

#endif /* ZUBPNG_ZUBPNG_H */
