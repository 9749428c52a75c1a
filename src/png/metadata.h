// Internal header of the PNG codec: the ancillary chunks a page keeps when
// the host asks for them (ZUB_TAG_READ_METADATA), and the chunks a page for
// writing makes from the same tags.
//
// Reading: the header walk hands every ancillary chunk before the first IDAT
// to ReadMetadataChunk, which keeps what it understands in a PngMetadata;
// AddMetadataTags turns that into the page's tags once the walk is done.
// Writing: PlanMetadataChunks reads and checks the tags before anything is
// written and serialises the chunks into three runs, by where PNG wants
// them; the writer writes them between its own chunks.
//
// Bounds: a kept chunk's data is read whole only up to kMetaRawLimit bytes;
// a decompressed text or profile stops at kMetaItemLimit, all kept bytes of
// a file at kMetaFileLimit, and at most kMetaChunkLimit chunks are kept.  A
// chunk beyond a bound is skipped with a warning, never a failure.
#pragma once

#include <cstdint>

#include "png/pngdoc.h"
#include "png/pngpage.h"

constexpr uint32_t kMetaItemLimit = 1u << 20;                // one text, profile or kept chunk
constexpr uint32_t kMetaFileLimit = 8u << 20;                // all kept bytes of one file
constexpr uint32_t kMetaChunkLimit = 1000;                   // chunks kept per file
constexpr uint32_t kMetaRawLimit = kMetaItemLimit + 1024;    // a kept chunk's data as stored
constexpr uint32_t kTextCompressAbove = 1024;                // longer texts are compressed

// A growable byte array from MemAlloc; all-zero is empty.
struct ByteBuf {
    uint8_t* data;
    uint32_t size;
    uint32_t cap;
};
// False when memory cannot be had or the array would pass kMaxChunkLength.
bool BufAppend(ByteBuf* buf, const void* bytes, uint32_t length);
bool BufAppendByte(ByteBuf* buf, uint8_t byte);
void BufFree(ByteBuf* buf);

enum class ZlibResult : uint8_t { kOk, kTooLarge, kCorrupt, kNoMemory };
// A whole zlib stream (header, data, Adler-32) to at most limit bytes,
// appended to out, through the driver's inflate.
ZlibResult InflateBounded(const uint8_t* in, uint32_t length, uint32_t limit, ByteBuf* out);
// A whole zlib stream of the bytes, appended to out.  False when the stream
// or memory fails.
bool DeflateWhole(const uint8_t* in, uint32_t length, ByteBuf* out);

// The registered keywords that have a tag of their own, in this order.
constexpr int kRegisteredCount = 5;
extern const uint32_t kRegisteredTags[kRegisteredCount];  // 270, 315, 305, 33432, 306

struct PngMetadata {
    uint8_t fileColorType;      // IHDR's colour type, before the palette rule
    uint8_t sawPlte;            // a PLTE chunk came before the chunk at hand
    uint32_t kept;              // chunks kept
    uint32_t keptBytes;         // their bytes
    uint8_t countWarned;        // the chunk-count warning has been given
    ByteBuf text;               // records of ZUB_TAG_TEXT
    ByteBuf chunks;             // records of ZUB_TAG_PNG_CHUNKS
    ByteBuf warnings;           // lines of ZUB_TAG_METADATA_WARNINGS
    ByteBuf registered[kRegisteredCount];  // UTF-8 values, first keyword of each wins
    uint8_t hasRegistered[kRegisteredCount];
    ByteBuf icc;                // decompressed profile
    ByteBuf iccName;            // its name, UTF-8
    uint8_t hasIcc;
    uint8_t hasSrgb, srgbIntent;
    uint8_t hasGamma;
    uint32_t gamma;             // gAMA times 100000
    uint8_t hasChrm;
    uint32_t chrm[8];           // white x, y; red x, y; green x, y; blue x, y (times 100000)
    uint8_t hasTime;
    uint16_t time[6];           // year, month, day, hour, minute, second
};

// A fresh record from HeapAllocZero, or null; released with FreeMetadata.
PngMetadata* NewMetadata(uint8_t fileColorType);
void FreeMetadata(PngMetadata* meta);

// Appends "TYPE: what\n" to the warnings.
void MetaWarn(PngMetadata* meta, uint32_t type, const char* what);
// True when the file's bounds leave room for one more kept item of size
// bytes; otherwise warns and gives false.
bool MetaRoomFor(PngMetadata* meta, uint32_t type, uint32_t size);

// The chunk whose 8-byte header the walk has just read (the stream at its
// data).  Sets *taken when the chunk was read to its end (CRC included);
// otherwise the walk skips it.  0, ZUB_ERR_SHORT_READ or ZUB_ERR_NO_MEMORY.
int32_t ReadMetadataChunk(PngDoc* doc, PngMetadata* meta, uint32_t type, uint32_t length,
                          bool* taken);

// Chunk parsers: data is the whole chunk data, its CRC checked.  They keep
// what they take in meta, or warn.  0 or ZUB_ERR_NO_MEMORY.
int32_t ParseTextChunk(PngMetadata* meta, uint32_t type, const uint8_t* data, uint32_t length);
int32_t ParseColorChunk(PngMetadata* meta, uint32_t type, const uint8_t* data, uint32_t length);
int32_t ParseTimeChunk(PngMetadata* meta, const uint8_t* data, uint32_t length);
bool IsTextChunk(uint32_t type);
// "YYYY:MM:DD HH:MM:SS" and its terminator.
void FormatDateTime(const uint16_t time[6], char out[20]);
bool IsColorChunk(uint32_t type);

// The page's tags for what meta holds (after the standard tags).
// readColorType is the colour type the rows are delivered in.
int32_t AddMetadataTags(PngPage* page, PngMetadata* meta, uint8_t readColorType);

// ---- writing

// Serialised chunks (length, type, data, CRC) by where they go.
struct MetaWritePlan {
    ByteBuf beforePlte;   // iCCP or sRGB, gAMA, cHRM, sBIT, chunks kept before PLTE
    ByteBuf afterPlte;    // bKGD, hIST, tRNS, chunks kept after PLTE
    ByteBuf beforeIdat;   // text, tIME
};
void FreeWritePlan(MetaWritePlan* plan);
// Reads and checks the metadata tags of a page for writing.  0 (an empty
// plan when there are none), ZUB_ERR_INVALID or ZUB_ERR_NO_MEMORY.
int32_t PlanMetadataChunks(PngPage* page, uint8_t colorType, uint32_t paletteEntries,
                           MetaWritePlan* plan);
// Appends one whole chunk to out.
bool AppendChunk(ByteBuf* out, uint32_t type, const uint8_t* data, uint32_t length);
// The parts of a text chunk for writing, checked.  ZUB_ERR_INVALID for a
// text the tag cannot hold in PNG.
// *hasCreationTime tells whether a record has the keyword Creation Time.
int32_t PlanTextRecords(PngPage* page, MetaWritePlan* plan, bool* hasCreationTime);
// One text chunk of the writer's choice for a Latin-1 keyword and a UTF-8
// text; 0, ZUB_ERR_INVALID or ZUB_ERR_NO_MEMORY.
int32_t PlanText(const char* keyword, const uint8_t* text, uint32_t length, ByteBuf* out);
// tIME from ZUB_TAG_PNG_TIME; without it, tag 306 when no Creation Time
// record says it: tIME when it reads as "YYYY:MM:DD HH:MM:SS", a Creation
// Time text otherwise (time_chunk.cpp).
int32_t PlanTimeChunk(PngPage* page, MetaWritePlan* plan, bool hasCreationTime);
// The value of an ASCII text tag without its terminator into out, *present
// telling whether the tag has values.  0, ZUB_ERR_INVALID for a tag that is
// not ASCII, or ZUB_ERR_NO_MEMORY.
int32_t TextTagValue(PngPage* page, uint32_t number, ByteBuf* out, bool* present);
int32_t PlanColorChunks(PngPage* page, uint8_t colorType, MetaWritePlan* plan);

// Keyword rules: 1 to 79 Latin-1 bytes, printable, no leading, trailing or
// doubled space.
bool IsValidKeyword(const uint8_t* latin1, uint32_t length);
// UTF-8 <-> Latin-1.  Latin1ToUtf8 appends; FitsLatin1 tells whether bytes
// are UTF-8 of characters up to U+00FF, and Utf8ToLatin1 appends those
// (false for others, or when memory fails).
bool Latin1ToUtf8(const uint8_t* in, uint32_t length, ByteBuf* out);
bool Utf8ToLatin1(const uint8_t* in, uint32_t length, ByteBuf* out);
bool IsValidUtf8(const uint8_t* in, uint32_t length);
bool FitsLatin1(const uint8_t* in, uint32_t length);
