// The command's own check of a PNG file, made from the file's bytes alone:
// every chunk's CRC-32, the zlib stream of the image data with its Adler-32,
// the chunk order, truncation, data after IEND and the amount of image data
// against the header; and what the header says, with whether the driver
// reads the file and why not.
//
// The driver itself checks no CRC, so `check` cannot learn from it that a
// file is damaged; this module is where the command finds out.
//
// Memory: the image data is inflated through one fixed output window whose
// bytes are counted and folded into the Adler-32, never kept, so a header
// claiming a huge image costs nothing.  What is kept is bounded whatever the
// file holds: the first 1,000 chunks and the first 256 chunk types are
// listed, the rest only counted; findings are kept up to 64 of each kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zubtool::pngscan {

// How bad a finding is.
enum class Severity : uint8_t {
    Warning,  // the file breaks a rule, but every byte a decoder needs is sound
    Damaged,  // a checksum does not match (CRC-32, Adler-32): bytes were altered
    Fatal,    // the structure is broken: a decoder cannot read the whole image
};

enum class FindingKind : uint8_t {
    EmptyFile,        // Fatal: no bytes at all
    NotPng,           // Fatal: the first 8 bytes are not the PNG signature
    Truncated,        // Fatal: the file ends inside the signature, a chunk, or before IEND
    BadChunkLength,   // Fatal: a length above 2^31 - 1; the walk stops there
    BadChunkType,     // Fatal: a type byte that is not an ASCII letter; the walk stops there
    UnknownCritical,  // Fatal: a critical chunk (first letter upper case) PNG does not define
    ReservedBit,      // Warning: a chunk type whose third letter is lower case
    UnknownPublic,    // Warning: an ancillary chunk named as public (second letter upper
                      // case) that is not a registered one
    CrcMismatch,      // Damaged: a chunk's stored CRC-32 is not that of its type and data
    BadHeader,        // Fatal: IHDR of the wrong length or with values PNG forbids
    BadPalette,       // Fatal: PLTE not a whole number of entries, or more than 256;
                      // Warning: PLTE in a greyscale image
    ChunkOrder,       // Fatal: IHDR not first or twice, PLTE twice or after IDAT, IDAT split;
                      // Warning: an ancillary chunk out of its place (gAMA after PLTE,
                      // tRNS after IDAT, ...)
    BadLength,        // Warning: IEND with data
    MissingChunk,     // Fatal: no IHDR, no IDAT, or no PLTE in a palette image
    ZlibHeader,       // Fatal: the image data's 2-byte zlib header is refused
    BadImageData,     // Fatal: the compressed stream is invalid or ends before it is complete
    AdlerMismatch,    // Damaged: the stream's Adler-32 is not that of the inflated bytes
    AdlerMissing,     // Damaged: the image data ends after the stream but before its Adler-32
    DataAfterStream,  // Warning: IDAT bytes after the Adler-32
    RowCount,         // Fatal when rows are missing, Warning when there are too many
    BadFilter,        // Fatal: a row's filter type byte above 4 (the first such row only;
                      // rows count from 0, Adam7 passes from 1)
    DataAfterIend,    // Warning: bytes after the IEND chunk
    SourceChanged,    // Fatal: the file's size changed while it was read; nothing else is judged
};

struct Finding {
    FindingKind kind;
    Severity severity;
    std::string chunkType;  // "IDAT", ...; empty when no chunk is concerned
    uint64_t offset;        // the chunk's length field, or the byte the finding is about
    std::string message;    // e.g. "CRC error in chunk IDAT at offset 1234"
};

// One chunk as found in the file, in file order.  A chunk cut short by the
// end of the file is listed with crcOk false.  Only the first
// kMaxChunksListed are listed.
struct Chunk {
    char type[5];     // the four type bytes and a terminating zero
    uint64_t offset;  // offset of the chunk's length field
    uint32_t length;  // the data length stored in the chunk
    bool crcOk;       // the stored CRC-32 matches
};

// The header as the file gives it, and the driver's verdict on the file.
struct HeaderInfo {
    bool present = false;  // a whole 13-byte IHDR was found; the fields below are the first one's
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bitDepth = 0;
    uint8_t colorType = 0;
    uint8_t compression = 0;
    uint8_t filter = 0;
    uint8_t interlace = 0;
    std::string colorName;      // "greyscale", "RGB", "palette", "greyscale with alpha",
                                // "RGB with alpha", or "unknown (N)"
    std::string interlaceName;  // "none", "Adam7", or "unknown (N)"
    std::vector<std::string> chunkTypes;  // each type present, in order of first appearance,
                                          // up to kMaxTypesListed
    bool moreChunkTypes = false;          // types past those were not listed
    bool alphaChannel = false;  // colour type 4 or 6
    bool trns = false;          // a tRNS chunk is present
    bool driverReads = false;   // the driver opens the file's page for reading
    std::string refusal;        // when it does not: why, e.g. "empty file"
};

constexpr size_t kMaxChunksListed = 1000;
constexpr size_t kMaxTypesListed = 256;

struct ScanReport {
    std::vector<Chunk> chunks;      // the first kMaxChunksListed chunks
    uint64_t chunkCount = 0;        // every chunk found, the one cut short included
    bool ihdrDamaged = false;       // the first IHDR's stored CRC does not match
    std::vector<Finding> findings;  // in the order found; at most 64 of each kind
    uint64_t findingsLeftOut = 0;   // further findings of kinds that reached 64, not kept
    HeaderInfo header;
    bool imageDataChecked = false;  // the IDAT data was inflated to its end and its Adler-32 compared
    uint64_t inflatedBytes = 0;     // bytes the image data inflated to (as far as it went)
    // Rows by filter type (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth), every
    // Adam7 pass's rows included, up to the first bad filter byte.
    uint64_t rowFilters[5] = {0, 0, 0, 0, 0};
};

// Scans a whole PNG file held in memory.  Never fails: everything wrong with
// the bytes is a finding.  The buffer is only read.
ScanReport ScanPng(const uint8_t* data, size_t size);

// The report on a file whose bytes changed while they were read: one
// finding, "the file changed while it was read".
ScanReport ChangedWhileRead();

// The worst severity among the findings; false when there are none.
bool WorstSeverity(const ScanReport& report, Severity* worst);

// The header and the verdict as lines of text for the command to print, e.g.
// "size: 32 x 32 pixels", "colour type: greyscale (0)", "driver: reads it".
std::vector<std::string> DescribeHeader(const HeaderInfo& header);

const char* SeverityName(Severity severity);  // "warning", "damaged", "fatal"

// The header and the verdict as one JSON object: "width", "height",
// "bit_depth", "colour_type", "colour", "interlace", "transparency",
// "chunks", "driver_reads" and "refusal" (null when it reads it); the
// fields of IHDR null when there is no whole one.
std::string HeaderJson(const HeaderInfo& header);

}  // namespace zubtool::pngscan
