// The command's byte-level check of a PNG file: one walk over the chunks,
// the image data inflated as the IDAT chunks come, and the driver's own
// acceptance rules replayed on the same bytes.
//
// Decisions:
// - The inflate is the driver's own engine (zubpng_zip), run through its
//   stream interface, which names the kind of a failure.  The engine does
//   not read the Adler-32 trailer, so the walk takes the trailer itself:
//   the whole bytes the engine read past the final block come first, then
//   the input it left untaken.
// - The stream is judged by zlib's rules, not the engine's: what the engine
//   lets pass on purpose (a distance before the stream's start, a window
//   above 32 KiB, incomplete codes, ...) is fatal here, since zlib and
//   every decoder built on it refuse such data.
// - The IDAT chunks are inflated as one stream even when other chunks split
//   them; the split is its own finding.  A chunk cut short by the end of the
//   file is not inflated: its bytes are not the whole chunk.
// - Each row's filter type byte is checked as it passes through the output
//   window (FilterWalk), so a row the driver would refuse is found without
//   keeping any row.
// - Image-data findings carry the offset of the IDAT chunk being fed when
//   they arose; the row count carries the first IDAT's.
// - Chunk names: an unknown critical chunk is fatal (a decoder may not skip
//   it); an unregistered public name or a set reserved bit is a warning.
//   Ancillary chunks out of their place (gAMA after PLTE, tRNS after IDAT)
//   are warnings too: a decoder may ignore them, the image still decodes.
//   Their contents are left to whoever reads them.
// - The driver's verdict follows pnghead.cpp's walk in its order (signature,
//   IHDR fields by the reader's own rules, chunks up to the first IDAT, row
//   size), so the reason given is the first rule the driver would trip over.
// - All sizes are 64-bit: a header may claim 2^32 - 1 rows of 2^35 bytes,
//   and nothing is ever allocated from the header's numbers.
#include "pngscan.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#include "json.h"
#include "png/byteorder.h"
#include "png/ihdr_rules.h"
#include "png/pngcrc.h"
#include "png/png_constants.h"
#include "png/rowgeometry.h"
#include "zip/adler32.h"
#include "zip/stream.h"

namespace zubtool::pngscan {
namespace {

constexpr uint64_t kMaxLength = 0x7FFFFFFF;  // the largest chunk length PNG allows
constexpr size_t kChunkHeadSize = 8;         // length and type
constexpr size_t kCrcSize = 4;
constexpr size_t kAdlerSize = 4;
constexpr uint32_t kChunkTrns = 0x74524E53;  // "tRNS"
constexpr int32_t kInflateWindow = 32768;    // output window, counted and thrown away
constexpr uint32_t kMaxFindingsPerKind = 64;  // a file of a million bad chunks need not say so a million times
// The driver's copy lives in its document code, which the command does not link.
constexpr uint8_t kSignature[kSignatureSize] = {137, 80, 78, 71, 13, 10, 26, 10};

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A chunk type as text; bytes that are not printable ASCII as \xNN, so a
// garbage type never puts control bytes or broken UTF-8 in the output.
std::string TypeText(const uint8_t* type)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (type[i] >= 0x20 && type[i] < 0x7F && type[i] != '\\')
            text += char(type[i]);
        else
            text += Format("\\x%02x", type[i]);
    }
    return text;
}

const char* ColorTypeName(uint8_t colorType)
{
    switch (colorType) {
    case 0: return "greyscale";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "greyscale with alpha";
    case 6: return "RGB with alpha";
    default: return nullptr;
    }
}

// Public ancillary chunks: those of the PNG standard and its registered
// extensions.  A public name outside the list is most often a damaged one.
bool IsRegisteredAncillary(const std::string& type)
{
    static const char* const kRegistered[] = {
        "bKGD", "cHRM", "cICP", "cLLI", "dSIG", "eXIf", "gAMA", "hIST", "iCCP", "iTXt", "mDCV",
        "pHYs", "sBIT", "sPLT", "sRGB", "sTER", "tEXt", "tIME", "tRNS", "zTXt", "acTL", "fcTL",
        "fdAT", "oFFs", "pCAL", "sCAL", "gIFg", "gIFt", "gIFx", "fRAc"};
    for (const char* name : kRegistered)
        if (type == name)
            return true;
    return false;
}

// Samples per pixel of a colour type PNG knows; 0 for any other.
uint32_t Channels(uint8_t colorType)
{
    switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

// The depths PNG gives each colour type.
bool IsPngDepth(uint8_t bitDepth, uint8_t colorType)
{
    switch (colorType) {
    case 0: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
    case 3: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
    case 2:
    case 4:
    case 6: return bitDepth == 8 || bitDepth == 16;
    default: return false;
    }
}

// Bytes of one row of `width` pixels without its filter byte; fits 64 bits
// for any 32-bit width (at most 2^32 x 64 bits).
uint64_t RowBytes64(const HeaderInfo& h, uint64_t width)
{
    return (width * h.bitDepth * Channels(h.colorType) + 7) / 8;
}

// The header's fields make rows PNG can have (any other header is a finding
// of its own and predicts nothing about the image data).
bool HasGeometry(const HeaderInfo& h)
{
    return h.present && h.width != 0 && h.width <= kMaxLength && h.height <= kMaxLength &&
           IsPngDepth(h.bitDepth, h.colorType) && h.interlace <= 1;
}

// Filtered bytes the seven Adam7 passes need, saturated at 2^64 - 1.
uint64_t InterlacedImageBytes(const HeaderInfo& h)
{
    uint64_t total = 0;
    for (const Adam7Pass& p : kAdam7Passes) {
        const uint64_t cols = h.width > p.x0 ? (uint64_t{h.width} - p.x0 + p.dx - 1) / p.dx : 0;
        const uint64_t rows = h.height > p.y0 ? (uint64_t{h.height} - p.y0 + p.dy - 1) / p.dy : 0;
        if (cols == 0 || rows == 0)
            continue;  // an empty pass has no filter bytes either
        uint64_t bytes = 0;
        if (!CheckedMul<uint64_t>(rows, 1 + RowBytes64(h, cols), &bytes) ||
            !CheckedAdd<uint64_t>(total, bytes, &total))
            return UINT64_MAX;
    }
    return total;
}

// ---- The driver's verdict ------------------------------------------------------
// The reader's IHDR rules (JudgeIhdr) in words; empty when it takes the fields.
std::string CheckIhdrAsDriver(const uint8_t* ihdr)
{
    const uint8_t depth = ihdr[8];
    const uint8_t colorType = ihdr[9];
    const char* name = ColorTypeName(colorType);
    switch (JudgeIhdr(ihdr)) {
    case IhdrVerdict::kReads: return {};
    case IhdrVerdict::kDepthNotRead:
        return Format("%d-bit samples are not supported (found %d; 1, 4 and 8 are)", depth, depth);
    case IhdrVerdict::kDepthUnknown:
        return Format("bit depth %d is not a PNG bit depth (1, 4 and 8 are supported)", depth);
    case IhdrVerdict::kColorTypeUnknown: return Format("colour type %d is not a PNG colour type", colorType);
    case IhdrVerdict::kDepthForColorType:
        return Format("%d-bit %s is not allowed (%s takes 8 or 16 bits)", depth, name, name);
    case IhdrVerdict::kCompressionUnknown: return Format("compression method %d is unknown", ihdr[10]);
    case IhdrVerdict::kFilterUnknown: return Format("filter method %d is unknown", ihdr[11]);
    case IhdrVerdict::kInterlaced: return "interlaced (Adam7) PNGs are not supported";
    case IhdrVerdict::kInterlaceUnknown: return Format("interlace method %d is unknown", ihdr[12]);
    case IhdrVerdict::kWidthTooLarge: return Format("width %u is over 2^31 - 1", LoadBe32(ihdr));
    case IhdrVerdict::kHeightTooLarge: return Format("height %u is over 2^31 - 1", LoadBe32(ihdr + 4));
    case IhdrVerdict::kNoRows: return "height 0: the image has no rows";
    }
    return {};
}

// Replays the walk of ReadHeader and the row size of OpenForReading on the
// bytes; empty when the driver opens the page, else the reason it refuses.
std::string DriverRefusal(const uint8_t* data, size_t size)
{
    if (size == 0)
        return "empty file";
    if (std::memcmp(data, kSignature, size < kSignatureSize ? size : kSignatureSize) != 0)
        return "not a PNG file (no PNG signature)";
    if (size < kSignatureSize)
        return "file ends inside the PNG signature";
    size_t pos = kSignatureSize;
    auto has = [&](uint64_t n) { return size - pos >= n; };
    if (!has(kChunkHeadSize))
        return "file ends before IHDR";
    if (LoadBe32(data + pos) != kIhdrLength || LoadBe32(data + pos + 4) != kChunkIhdr)
        return "the first chunk is not a 13-byte IHDR";
    pos += kChunkHeadSize;
    if (!has(kIhdrLength + kCrcSize))
        return "file ends inside IHDR";
    const uint8_t* ihdr = data + pos;
    std::string refusal = CheckIhdrAsDriver(ihdr);
    if (!refusal.empty())
        return refusal;
    pos += kIhdrLength + kCrcSize;

    for (;;) {
        if (!has(kChunkHeadSize))
            return "file ends before the first IDAT";
        const uint32_t length = LoadBe32(data + pos);
        const uint32_t type = LoadBe32(data + pos + 4);
        const std::string typeText = TypeText(data + pos + 4);
        pos += kChunkHeadSize;
        if (type == kChunkIdat) {
            if (length > kMaxLength)
                return Format("IDAT length %u is over 2^31 - 1", length);
            break;
        }
        uint64_t step = uint64_t{length} + kCrcSize;
        if (type == kChunkPlte) {
            if (length % 3 != 0 || length > 3 * kMaxPaletteEntries)
                return Format("PLTE of %u bytes is not a palette of up to 256 entries", length);
            if (!has(step))
                return "file ends inside PLTE";
        } else if (type == kChunkPhys) {
            if (length != kPhysLength)
                return Format("pHYs of %u bytes, not 9", length);
            if (!has(step))
                return "file ends inside pHYs";
        } else if (length > kMaxLength - kCrcSize || pos + step > kMaxLength) {
            // The skip is a 32-bit seek that must land inside 2^31 - 1.
            return Format("chunk %s of %u bytes reaches beyond 2^31 - 1", typeText.c_str(), length);
        }
        // A skip past the end lands nowhere readable: the next read fails.
        if (!has(step))
            return "file ends before the first IDAT";
        pos += step;
    }

    int32_t rowBytes = 0;
    const int32_t r = RowBytes(ihdr[8], LoadBe32(ihdr), static_cast<uint32_t>(BytesPerPixel(ihdr[9])), &rowBytes);
    if (r == ZUB_ERR_NOT_PNG)
        return "width 0: the image has no columns";
    if (r != 0) {
        // The driver asks for a row buffer of this size and gets none.
        const uint64_t bits = uint64_t{ihdr[8]} * LoadBe32(ihdr) * uint64_t(BytesPerPixel(ihdr[9]));
        return Format("rows of %llu bytes: not enough memory", Ull((bits + 7) / 8));
    }
    return {};
}

// ---- Filter type bytes ------------------------------------------------------------
void AddFinding(ScanReport* report, FindingKind kind, Severity severity, const std::string& type,
                uint64_t offset, std::string message)
{
    report->findings.push_back(Finding{kind, severity, type, offset, std::move(message)});
}

// Follows the rows through the inflated bytes (pass by pass when
// interlaced) and checks the filter type byte that opens each one.  Only
// the first bad one is reported: after it the rows mean little.
class FilterWalk {
public:
    // Starts the walk for a header whose geometry is valid.
    void Start(const HeaderInfo& h)
    {
        header_ = h;
        passes_ = h.interlace == 1 ? 7 : 1;
        pass_ = 0;
        active_ = EnterPass();
    }
    // `bytes` are the inflated bytes from stream position `base` on, from
    // the IDAT chunk at `offset`.
    void Check(const uint8_t* bytes, uint64_t size, uint64_t base, uint64_t offset, ScanReport* report);

private:
    // Moves to the first pass from pass_ on that has pixels; false when
    // there is none.
    bool EnterPass();

    HeaderInfo header_;
    bool active_ = false;
    int passes_ = 1;         // 7 when interlaced
    int pass_ = 0;           // current pass, 0-based
    uint64_t rowSize_ = 0;   // filter byte and row bytes of the current pass
    uint64_t rows_ = 0;      // rows of the current pass
    uint64_t row_ = 0;       // row within it whose filter byte is next
    uint64_t nextAt_ = 0;    // stream position of that filter byte
};

bool FilterWalk::EnterPass()
{
    static constexpr Adam7Pass kWhole = {0, 0, 1, 1};
    for (; pass_ < passes_; ++pass_) {
        const Adam7Pass& p = passes_ == 1 ? kWhole : kAdam7Passes[pass_];
        const uint64_t cols = header_.width > p.x0 ? (uint64_t{header_.width} - p.x0 + p.dx - 1) / p.dx : 0;
        rows_ = header_.height > p.y0 ? (uint64_t{header_.height} - p.y0 + p.dy - 1) / p.dy : 0;
        row_ = 0;
        if (cols != 0 && rows_ != 0) {
            rowSize_ = 1 + RowBytes64(header_, cols);
            return true;
        }
    }
    return false;
}

void FilterWalk::Check(const uint8_t* bytes, uint64_t size, uint64_t base, uint64_t offset, ScanReport* report)
{
    while (active_ && nextAt_ < base + size) {
        const uint8_t filter = bytes[nextAt_ - base];
        if (filter > 4) {
            active_ = false;
            const std::string where = passes_ == 1 ? Format("row %llu", Ull(row_))
                                                   : Format("row %llu of Adam7 pass %d", Ull(row_), pass_ + 1);
            AddFinding(report, FindingKind::BadFilter, Severity::Fatal, "IDAT", offset,
                       Format("invalid filter type %d at %s in image data", filter, where.c_str()));
            return;
        }
        ++report->rowFilters[filter];
        nextAt_ += rowSize_;
        if (++row_ == rows_) {
            ++pass_;
            active_ = EnterPass();
        }
    }
}

// ---- The image data --------------------------------------------------------------
// The IDAT data as one zlib stream, fed chunk by chunk.  Findings go to the
// report; `offset` of each feed names the IDAT chunk they belong to.
class ImageData {
public:
    explicit ImageData(ScanReport* report) : report_(report) {}
    ~ImageData()
    {
        if (started_)
            InflateEnd(&zs_);
    }
    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    void Feed(const uint8_t* bytes, size_t size, uint64_t offset);
    // The IDAT chunks are over; `offset` is that of the last one.
    void Finish(uint64_t offset);
    // The inflated stream reached its end (whatever followed it).
    bool StreamEnded() const { return phase_ == Phase::Trailer || phase_ == Phase::After; }
    // Checks each row's filter type byte from now on (before the first feed).
    void FollowRows(const HeaderInfo& h) { filters_.Start(h); }

private:
    enum class Phase : uint8_t {
        Stream,   // inflating
        Trailer,  // the stream has ended; taking its 4 Adler-32 bytes
        After,    // the trailer is whole; counting what follows it
        Stopped,  // the stream failed (reported), or no engine could be had
    };

    void TakeAfterStream(uint8_t byte, uint64_t offset);
    void Fail(InflateFailure failure, uint64_t offset);
    // Stops at the first of zlib's rules the stream broke, if any (true).
    bool StrictlyRefused(uint64_t offset);
    void Report(FindingKind kind, const char* why, uint64_t offset);

    ScanReport* report_;
    ZipStream zs_{};
    bool started_ = false;
    Phase phase_ = Phase::Stream;
    uint32_t adler_ = 1;        // Adler-32 of the bytes inflated so far
    uint32_t trailer_ = 0;      // trailer bytes taken, most significant first
    int trailerHave_ = 0;       // 0-4
    uint64_t afterStream_ = 0;  // bytes after the trailer
    FilterWalk filters_;        // idle unless FollowRows was called
    uint8_t window_[kInflateWindow];
};

void ImageData::Feed(const uint8_t* bytes, size_t size, uint64_t offset)
{
    if (phase_ == Phase::Stopped)
        return;
    if (!started_) {
        if (InflateBegin(&zs_) != 0) {
            phase_ = Phase::Stopped;  // not the file's fault: it stays unchecked
            return;
        }
        started_ = true;
    }
    size_t used = 0;
    if (phase_ == Phase::Stream) {
        // A chunk holds at most 2^31 - 1 bytes: one input window.
        InflateSetInput(&zs_, bytes, static_cast<int32_t>(size));
        for (;;) {
            InflateSetOutput(&zs_, window_, kInflateWindow);
            const int r = InflateRun(&zs_);
            const auto made = static_cast<uint32_t>(zs_.outNext - window_);
            adler_ = ZipAdler32(adler_, window_, made);
            filters_.Check(window_, made, report_->inflatedBytes, offset, report_);
            report_->inflatedBytes += made;
            if (r == ZIP_OUTPUT_FULL) {
                if (StrictlyRefused(offset))
                    return;
                continue;
            }
            if (r == ZIP_NEED_INPUT) {
                StrictlyRefused(offset);
                return;  // the engine took the whole chunk
            }
            if (r != ZIP_STREAM_END) {
                Fail(InflateFailureOf(&zs_), offset);
                return;
            }
            if (StrictlyRefused(offset))
                return;
            phase_ = Phase::Trailer;
            uint8_t held[4];
            int32_t heldCount = 0, inputLeft = 0;
            InflateAfterEnd(&zs_, held, &heldCount, &inputLeft);
            for (int32_t i = 0; i < heldCount; ++i)
                TakeAfterStream(held[i], offset);
            used = size - static_cast<size_t>(inputLeft);
            break;
        }
    }
    for (; used < size; ++used)
        TakeAfterStream(bytes[used], offset);
}

void ImageData::TakeAfterStream(uint8_t byte, uint64_t offset)
{
    if (phase_ == Phase::After) {
        ++afterStream_;
        return;
    }
    trailer_ = trailer_ << 8 | byte;
    if (++trailerHave_ < static_cast<int>(kAdlerSize))
        return;
    phase_ = Phase::After;
    report_->imageDataChecked = true;
    if (trailer_ != adler_)
        AddFinding(report_, FindingKind::AdlerMismatch, Severity::Damaged, "IDAT", offset,
                   "Adler-32 mismatch in image data");
}

void ImageData::Fail(InflateFailure failure, uint64_t offset)
{
    phase_ = Phase::Stopped;
    // Where the engine let a broken rule pass before it failed, that rule
    // came first in the stream.
    if (StrictlyRefused(offset))
        return;
    const char* why = nullptr;
    FindingKind kind = FindingKind::BadImageData;
    switch (failure) {
    case kInflateFailHeaderCheck: why = "header check bits wrong"; kind = FindingKind::ZlibHeader; break;
    case kInflateFailMethod: why = "compression method not deflate"; kind = FindingKind::ZlibHeader; break;
    case kInflateFailDictionary: why = "asks for a preset dictionary"; kind = FindingKind::ZlibHeader; break;
    case kInflateFailBlockType: why = "block type 3"; break;
    case kInflateFailDistanceCode: why = "distance code 30 or 31"; break;
    case kInflateFailLengthSymbol: why = "length symbol 286 or 287"; break;
    case kInflateFailStoredLength: why = "stored block length and its complement differ"; break;
    case kInflateFailCode: why = "invalid prefix code"; break;
    case kInflateFailMemory: return;  // not the file's fault: the data stays unchecked
    case kInflateNoFailure: why = "inflate failed"; break;
    }
    Report(kind, why, offset);
}

bool ImageData::StrictlyRefused(uint64_t offset)
{
    const InflateLaxness lax = InflateLaxnessOf(&zs_);
    if (lax == kInflateStrict)
        return false;
    phase_ = Phase::Stopped;
    Report(lax == kInflateLaxWindowSize ? FindingKind::ZlibHeader : FindingKind::BadImageData,
           InflateLaxnessName(lax), offset);
    return true;
}

void ImageData::Report(FindingKind kind, const char* why, uint64_t offset)
{
    if (kind == FindingKind::ZlibHeader)
        AddFinding(report_, kind, Severity::Fatal, "IDAT", offset,
                   Format("bad zlib header in image data (%s)", why));
    else
        AddFinding(report_, kind, Severity::Fatal, "IDAT", offset,
                   Format("invalid compressed data in chunk IDAT at offset %llu (%s)", Ull(offset), why));
}

void ImageData::Finish(uint64_t offset)
{
    switch (phase_) {
    case Phase::Stream:
        AddFinding(report_, FindingKind::BadImageData, Severity::Fatal, "IDAT", offset,
                   "image data ends before its compressed stream does");
        break;
    case Phase::Trailer:
        AddFinding(report_, FindingKind::AdlerMissing, Severity::Damaged, "IDAT", offset,
                   "image data ends before its Adler-32");
        break;
    case Phase::After:
        if (afterStream_ != 0)
            AddFinding(report_, FindingKind::DataAfterStream, Severity::Warning, "IDAT", offset,
                       Format("%llu bytes after the compressed image data", Ull(afterStream_)));
        break;
    case Phase::Stopped:
        break;
    }
}

// ---- The walk ----------------------------------------------------------------------
class Scanner {
public:
    Scanner(const uint8_t* data, size_t size, ScanReport* report)
        : data_(data), size_(size), report_(report), image_(report)
    {
    }
    void Run();

private:
    // Findings of the walk, which can come once per chunk: each kind is kept
    // kMaxFindingsPerKind times, the rest only counted.
    void Add(FindingKind kind, Severity severity, const std::string& type, uint64_t offset,
             std::string message)
    {
        uint32_t& count = perKind_[static_cast<uint8_t>(kind)];
        if (count == kMaxFindingsPerKind) {
            ++report_->findingsLeftOut;
            return;
        }
        ++count;
        AddFinding(report_, kind, severity, type, offset, std::move(message));
    }
    // Walks the chunks from offset 8; false when the walk had to stop early.
    bool WalkChunks();
    void CheckChunk(const uint8_t* chunk, uint64_t offset, uint32_t length);
    void CheckAncillaryPlace(const std::string& type, uint64_t offset);
    void ReadIhdr(const uint8_t* fields, uint64_t offset);
    void CheckRowCount();
    void NoteType(const std::string& type);
    void ListChunk(const Chunk& chunk);

    const uint8_t* data_;
    size_t size_;
    ScanReport* report_;
    ImageData image_;
    uint32_t perKind_[256] = {};       // walk findings kept, by kind
    std::set<std::string> seenTypes_;  // the types of header.chunkTypes
    bool seenIhdr_ = false;
    bool seenPlte_ = false;
    bool seenIdat_ = false;
    bool seenIend_ = false;
    std::string lastType_;      // the chunk before the one being checked
    uint64_t firstIdat_ = 0;
    uint64_t lastIdat_ = 0;
    bool idatCut_ = false;      // the IDAT run may go on past where the walk stopped
};

void Scanner::NoteType(const std::string& type)
{
    HeaderInfo& h = report_->header;
    if (h.moreChunkTypes || seenTypes_.count(type))
        return;
    if (seenTypes_.size() == kMaxTypesListed) {
        h.moreChunkTypes = true;  // past here a file of distinct names would cost their number
        return;
    }
    seenTypes_.insert(type);
    h.chunkTypes.push_back(type);
}

void Scanner::ListChunk(const Chunk& chunk)
{
    if (report_->chunkCount++ < kMaxChunksListed)
        report_->chunks.push_back(chunk);
    if (std::memcmp(chunk.type, "IHDR", 4) == 0 && !seenIhdr_)
        report_->ihdrDamaged = !chunk.crcOk;
}

void Scanner::ReadIhdr(const uint8_t* f, uint64_t offset)
{
    HeaderInfo& h = report_->header;
    h.present = true;
    h.width = LoadBe32(f);
    h.height = LoadBe32(f + 4);
    h.bitDepth = f[8];
    h.colorType = f[9];
    h.compression = f[10];
    h.filter = f[11];
    h.interlace = f[12];
    const char* name = ColorTypeName(h.colorType);
    h.colorName = name ? name : Format("unknown (%d)", h.colorType);
    h.interlaceName = h.interlace == 0 ? "none" : h.interlace == 1 ? "Adam7" : Format("unknown (%d)", h.interlace);
    h.alphaChannel = h.colorType == 4 || h.colorType == 6;

    auto bad = [&](std::string what) {
        Add(FindingKind::BadHeader, Severity::Fatal, "IHDR", offset,
            what + Format(" in chunk IHDR at offset %llu", Ull(offset)));
    };
    if (h.width == 0 || h.width > kMaxLength)
        bad(Format("invalid width %u", h.width));
    if (h.height == 0 || h.height > kMaxLength)
        bad(Format("invalid height %u", h.height));
    if (!name)
        bad(Format("invalid colour type %d", h.colorType));
    else if (!IsPngDepth(h.bitDepth, h.colorType))
        bad(Format("invalid bit depth %d for colour type %d", h.bitDepth, h.colorType));
    if (h.compression != 0)
        bad(Format("unknown compression method %d", h.compression));
    if (h.filter != 0)
        bad(Format("unknown filter method %d", h.filter));
    if (h.interlace > 1)
        bad(Format("unknown interlace method %d", h.interlace));
    if (HasGeometry(h) && !seenIdat_)
        image_.FollowRows(h);
}

void Scanner::CheckChunk(const uint8_t* chunk, uint64_t offset, uint32_t length)
{
    const uint32_t type = LoadBe32(chunk + 4);
    const std::string typeText = TypeText(chunk + 4);
    const uint8_t* body = chunk + kChunkHeadSize;
    const bool first = offset == kSignatureSize;
    switch (type) {
    case kChunkIhdr:
        if (seenIhdr_) {
            Add(FindingKind::ChunkOrder, Severity::Fatal, typeText, offset,
                Format("chunk IHDR repeated at offset %llu", Ull(offset)));
            break;
        }
        seenIhdr_ = true;
        if (!first)
            Add(FindingKind::ChunkOrder, Severity::Fatal, typeText, offset,
                Format("chunk IHDR not first at offset %llu", Ull(offset)));
        if (length != kIhdrLength)
            Add(FindingKind::BadHeader, Severity::Fatal, typeText, offset,
                Format("chunk IHDR of %u bytes, not 13, at offset %llu", length, Ull(offset)));
        else
            ReadIhdr(body, offset);
        break;
    case kChunkPlte:
        if (seenIdat_)
            Add(FindingKind::ChunkOrder, Severity::Fatal, typeText, offset,
                Format("chunk PLTE after IDAT at offset %llu", Ull(offset)));
        else if (seenPlte_)
            Add(FindingKind::ChunkOrder, Severity::Fatal, typeText, offset,
                Format("chunk PLTE repeated at offset %llu", Ull(offset)));
        seenPlte_ = true;
        if (length == 0 || length % 3 != 0 || length > 3 * kMaxPaletteEntries)
            Add(FindingKind::BadPalette, Severity::Fatal, typeText, offset,
                Format("PLTE of %u bytes is not 1 to 256 entries in chunk PLTE at offset %llu", length,
                       Ull(offset)));
        else if (report_->header.present && (report_->header.colorType == 0 || report_->header.colorType == 4))
            Add(FindingKind::BadPalette, Severity::Warning, typeText, offset,
                Format("chunk PLTE in a greyscale image at offset %llu", Ull(offset)));
        break;
    case kChunkIdat:
        if (!seenIdat_)
            firstIdat_ = offset;
        else if (lastType_ != "IDAT")
            Add(FindingKind::ChunkOrder, Severity::Fatal, typeText, offset,
                Format("chunk IDAT after %s at offset %llu", lastType_.c_str(), Ull(offset)));
        seenIdat_ = true;
        lastIdat_ = offset;
        image_.Feed(body, length, offset);
        break;
    case kChunkIend:
        seenIend_ = true;
        if (length != 0)
            Add(FindingKind::BadLength, Severity::Warning, typeText, offset,
                Format("chunk IEND of %u bytes, not 0, at offset %llu", length, Ull(offset)));
        break;
    default:
        // Bit 5 of the first byte marks an ancillary chunk, which a decoder
        // may skip; a critical one it does not know it cannot.
        if (!(chunk[4] & 0x20))
            Add(FindingKind::UnknownCritical, Severity::Fatal, typeText, offset,
                Format("unknown critical chunk %s at offset %llu", typeText.c_str(), Ull(offset)));
        else if (!(chunk[5] & 0x20) && !IsRegisteredAncillary(typeText))
            Add(FindingKind::UnknownPublic, Severity::Warning, typeText, offset,
                Format("unregistered public chunk %s at offset %llu", typeText.c_str(), Ull(offset)));
        break;
    }
    if (chunk[6] & 0x20)
        Add(FindingKind::ReservedBit, Severity::Warning, typeText, offset,
            Format("chunk %s at offset %llu has its reserved bit set", typeText.c_str(), Ull(offset)));
    if (type == kChunkTrns)
        report_->header.trns = true;
    CheckAncillaryPlace(typeText, offset);
}

// Where PNG places its ancillary chunks: some before PLTE, some (in palette
// images) after it, all of these before the image data.  A decoder that
// meets one out of place may ignore it, so the finding is a warning.
void Scanner::CheckAncillaryPlace(const std::string& type, uint64_t offset)
{
    static const char* const kBeforePlte[] = {"cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "cICP", "mDCV", "cLLI"};
    static const char* const kAfterPlte[] = {"bKGD", "hIST", "tRNS"};
    static const char* const kBeforeIdat[] = {"pHYs", "sPLT", "oFFs", "pCAL", "sCAL"};
    auto listed = [&](const auto& names) {
        for (const char* name : names)
            if (type == name)
                return true;
        return false;
    };
    const bool beforePlte = listed(kBeforePlte);
    const bool afterPlte = listed(kAfterPlte);
    if (!beforePlte && !afterPlte && !listed(kBeforeIdat))
        return;
    const char* follows = seenIdat_                 ? "after IDAT"
                          : beforePlte && seenPlte_ ? "after PLTE"
                          : afterPlte && !seenPlte_ && report_->header.present && report_->header.colorType == 3
                              ? "before PLTE"
                              : nullptr;
    if (follows)
        Add(FindingKind::ChunkOrder, Severity::Warning, type, offset,
            Format("chunk %s %s at offset %llu", type.c_str(), follows, Ull(offset)));
}

bool Scanner::WalkChunks()
{
    size_t pos = kSignatureSize;
    while (pos < size_) {
        if (seenIend_) {
            Add(FindingKind::DataAfterIend, Severity::Warning, "", pos,
                Format("data after IEND at offset %llu", Ull(pos)));
            return true;
        }
        const uint8_t* chunk = data_ + pos;
        const size_t left = size_ - pos;
        if (left < kChunkHeadSize) {
            Add(FindingKind::Truncated, Severity::Fatal, "", pos,
                Format("file truncated in a chunk header at offset %llu", Ull(pos)));
            idatCut_ = lastType_ == "IDAT";
            return false;
        }
        const uint32_t length = LoadBe32(chunk);
        const std::string typeText = TypeText(chunk + 4);
        if (length > kMaxLength) {
            Add(FindingKind::BadChunkLength, Severity::Fatal, "", pos,
                Format("chunk length %u out of range at offset %llu", length, Ull(pos)));
            idatCut_ = lastType_ == "IDAT";
            return false;
        }
        if (!IsLetter(chunk[4]) || !IsLetter(chunk[5]) || !IsLetter(chunk[6]) || !IsLetter(chunk[7])) {
            Add(FindingKind::BadChunkType, Severity::Fatal, "", pos,
                Format("invalid chunk type at offset %llu", Ull(pos)));
            idatCut_ = lastType_ == "IDAT";
            return false;
        }
        Chunk listed{};
        std::memcpy(listed.type, chunk + 4, 4);
        listed.offset = pos;
        listed.length = length;
        NoteType(typeText);
        if (left - kChunkHeadSize < uint64_t{length} + kCrcSize) {
            ListChunk(listed);
            Add(FindingKind::Truncated, Severity::Fatal, typeText, pos,
                Format("file truncated in chunk %s at offset %llu", typeText.c_str(), Ull(pos)));
            idatCut_ = typeText == "IDAT";
            return false;
        }
        const uint32_t stored = LoadBe32(chunk + kChunkHeadSize + length);
        const uint32_t computed = ~Crc32Update(kCrcStart, chunk + 4, 4 + size_t{length});
        listed.crcOk = stored == computed;
        ListChunk(listed);
        if (!listed.crcOk)
            Add(FindingKind::CrcMismatch, Severity::Damaged, typeText, pos,
                Format("CRC error in chunk %s at offset %llu", typeText.c_str(), Ull(pos)));
        CheckChunk(chunk, pos, length);
        lastType_ = typeText;
        pos += kChunkHeadSize + length + kCrcSize;
    }
    if (!seenIend_) {
        Add(FindingKind::Truncated, Severity::Fatal, "", pos,
            Format("file truncated at offset %llu, before IEND", Ull(pos)));
        idatCut_ = lastType_ == "IDAT";
    }
    return seenIend_;
}

void Scanner::CheckRowCount()
{
    const HeaderInfo& h = report_->header;
    if (!HasGeometry(h))
        return;  // the header is already a finding; it predicts nothing
    const uint64_t got = report_->inflatedBytes;
    if (h.interlace == 1) {
        const uint64_t need = InterlacedImageBytes(h);
        if (got != need)
            Add(FindingKind::RowCount, got < need ? Severity::Fatal : Severity::Warning, "IDAT", firstIdat_,
                Format("image data holds %llu bytes, the header's Adam7 passes need %llu", Ull(got),
                       Ull(need)));
        return;
    }
    const uint64_t rowSize = 1 + RowBytes64(h, h.width);
    const uint64_t rows = got / rowSize;
    const uint64_t extra = got % rowSize;
    if (rows == h.height && extra == 0)
        return;
    const Severity severity = rows < h.height ? Severity::Fatal : Severity::Warning;
    if (extra == 0)
        Add(FindingKind::RowCount, severity, "IDAT", firstIdat_,
            Format("image data holds %llu rows, the header says %u", Ull(rows), h.height));
    else
        Add(FindingKind::RowCount, severity, "IDAT", firstIdat_,
            Format("image data holds %llu rows and %llu bytes, the header says %u", Ull(rows), Ull(extra),
                   h.height));
}

void Scanner::Run()
{
    HeaderInfo& h = report_->header;
    h.refusal = DriverRefusal(data_, size_);
    h.driverReads = h.refusal.empty();
    if (size_ == 0) {
        Add(FindingKind::EmptyFile, Severity::Fatal, "", 0, "empty file");
        return;
    }
    const size_t head = size_ < kSignatureSize ? size_ : kSignatureSize;
    if (std::memcmp(data_, kSignature, head) != 0) {
        Add(FindingKind::NotPng, Severity::Fatal, "", 0, "not a PNG file (no PNG signature)");
        return;
    }
    if (size_ < kSignatureSize) {
        Add(FindingKind::Truncated, Severity::Fatal, "", 0, "file truncated in the PNG signature at offset 0");
        return;
    }
    const bool whole = WalkChunks();
    if (whole && !seenIhdr_)
        Add(FindingKind::MissingChunk, Severity::Fatal, "IHDR", kSignatureSize, "no IHDR chunk");
    if (whole && !seenIdat_)
        Add(FindingKind::MissingChunk, Severity::Fatal, "IDAT", size_, "no IDAT chunk");
    if (h.present && h.colorType == 3 && !seenPlte_ && (whole || seenIdat_))
        Add(FindingKind::MissingChunk, Severity::Fatal, "PLTE", seenIdat_ ? firstIdat_ : size_,
            "no PLTE chunk in a palette image");
    if (!seenIdat_ || idatCut_)
        return;  // the image data is not all there: the truncation says so
    image_.Finish(lastIdat_);
    if (image_.StreamEnded())
        CheckRowCount();
}

}  // namespace

ScanReport ScanPng(const uint8_t* data, size_t size)
{
    ScanReport report;
    Scanner scanner(data, size, &report);
    scanner.Run();
    return report;
}

ScanReport ChangedWhileRead()
{
    ScanReport report;
    AddFinding(&report, FindingKind::SourceChanged, Severity::Fatal, "", 0, "the file changed while it was read");
    return report;
}

bool WorstSeverity(const ScanReport& report, Severity* worst)
{
    if (report.findings.empty())
        return false;
    Severity w = Severity::Warning;
    for (const Finding& f : report.findings)
        if (f.severity > w)
            w = f.severity;
    *worst = w;
    return true;
}

const char* SeverityName(Severity severity)
{
    switch (severity) {
    case Severity::Warning: return "warning";
    case Severity::Damaged: return "damaged";
    case Severity::Fatal: return "fatal";
    }
    return "fatal";
}

std::vector<std::string> DescribeHeader(const HeaderInfo& h)
{
    std::vector<std::string> lines;
    if (h.present) {
        lines.push_back(Format("size: %u x %u pixels", h.width, h.height));
        lines.push_back(ColorTypeName(h.colorType) ? Format("colour type: %s (%d)", h.colorName.c_str(), h.colorType)
                                                   : "colour type: " + h.colorName);
        lines.push_back(Format("bit depth: %d", h.bitDepth));
        lines.push_back("interlace: " + h.interlaceName);
        const char* transparency = h.alphaChannel && h.trns ? "alpha channel and tRNS"
                                   : h.alphaChannel        ? "alpha channel"
                                   : h.trns                ? "tRNS"
                                                           : "none";
        lines.push_back(std::string("transparency: ") + transparency);
    } else {
        lines.push_back("header: none");
    }
    if (!h.chunkTypes.empty()) {
        std::string chunks = "chunks:";
        for (const std::string& t : h.chunkTypes)
            chunks += " " + t;
        if (h.moreChunkTypes)
            chunks += " ...";
        lines.push_back(chunks);
    }
    lines.push_back(h.driverReads ? std::string("driver: reads it") : "driver: refuses it: " + h.refusal);
    return lines;
}

std::string HeaderJson(const HeaderInfo& h)
{
    auto number = [&](uint32_t v) { return h.present ? std::to_string(v) : std::string("null"); };
    std::string j = "{\"width\": " + number(h.width) + ", \"height\": " + number(h.height) +
                    ", \"bit_depth\": " + number(h.bitDepth) + ", \"colour_type\": " + number(h.colorType) +
                    ", \"colour\": " + (h.present ? JsonString(h.colorName) : "null") +
                    ", \"interlace\": " + (h.present ? JsonString(h.interlaceName) : "null");
    const char* transparency = h.alphaChannel && h.trns ? "alpha channel and tRNS"
                               : h.alphaChannel        ? "alpha channel"
                               : h.trns                ? "tRNS"
                                                       : nullptr;
    j += ", \"transparency\": " + (transparency ? JsonString(transparency) : std::string("null"));
    j += ", \"chunks\": [";
    for (size_t i = 0; i < h.chunkTypes.size(); ++i)
        j += (i ? ", " : "") + JsonString(h.chunkTypes[i]);
    j += std::string("], \"more_chunk_types\": ") + (h.moreChunkTypes ? "true" : "false");
    j += std::string(", \"driver_reads\": ") + (h.driverReads ? "true" : "false") +
         ", \"refusal\": " + (h.driverReads ? "null" : JsonString(h.refusal)) + "}";
    return j;
}

}  // namespace zubtool::pngscan
