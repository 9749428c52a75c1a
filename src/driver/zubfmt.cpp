// Format enumeration and the host version check.
//
// The host lists this driver's pixel formats by handing FormatDescriptor to
// its own FormatsCount/FormatsName, which call back into FormatTagsCallback
// for a row's tags.  Both exports first check that the loaded host library
// is 51.180 or newer; an older one gets the warning box (on every call) and
// an empty answer.
//
// Design notes
// - The host version is read once per process.  hostMajor/hostMinor start
//   at (-1, -1); std::call_once makes the first read race-free when two
//   threads enumerate at once, and later calls only load the two atomics.
// - Reading a version (ReadModuleVersion) tells its failures apart exactly:
//   a host that cannot be found, has no record, or a record whose
//   Translation or FileVersion entry is missing reads as (0, -1) and passes
//   silently; a record that is unreadable, or whose Translation or
//   FileVersion value is empty, reads as (0, 0) and fails.
// - Every text the user sees is localised first.  A translation comes from
//   outside, so it is used as a printf format only when its conversions are
//   exactly those of the English text (same directives in the same
//   order, "%%" aside); otherwise the English text is the format.  Message
//   260 bytes and version text 40 bytes are filled with vsnprintf, so a long
//   translation is cut, terminated, and never cut inside a UTF-8 character.
#include "driver/zubfmt.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "driver/zubplat.h"
#include "io/zubmem.h"
#include "zublocn.h"
#include "zubpng/zubpng.h"

namespace {

// The tag library is looked for by its soname (ZUBPNG_HOST_MODULE, from the
// build): every loaded copy answers to it, under whatever file name it was
// loaded, and no link name need exist beside it.
constexpr char kHostModule[] = ZUBPNG_HOST_MODULE;
constexpr int16_t kRequiredMajor = 51;
constexpr int16_t kRequiredMinor = 180;

constexpr size_t kMessageSize = 260;      // the warning text
constexpr size_t kVersionTextSize = 40;   // "is version %d.%d" as filled in
constexpr size_t kPathSize = 260;         // the host library's path
constexpr uint32_t kBoxFlags = 0x30;      // exclamation icon, OK button

constexpr char kDisplayName[] = "Portable Network Graphics (*.PNG)";
constexpr char kCaption[] = "Can't load file driver";
constexpr char kLineFormat[] = "Couldn't load file driver for %s files.";
constexpr char kLineRequired[] = "It requires a DUVORAD library of version %d.%d or newer.";
constexpr char kLineLoaded[] = "The loaded version of DUVORAD %s.";
constexpr char kLineOthers[] = "You may receive this warning for other file drivers also.";
constexpr char kIsVersion[] = "is version %d.%d";
constexpr char kNoVersion[] = "has no version information";

// The display name is stored directly followed by the file pattern.
constexpr char kFormatNames[] = "Portable Network Graphics (*.PNG)\0*.png";
constexpr uint32_t kFormatPng = ZUB_FORMAT_PNG;

// Pixel-format codes of the rows.
constexpr uint32_t kBinary = 0;
constexpr uint32_t kGray4 = 0x3000000;
constexpr uint32_t kGray8 = 0x7000000;
constexpr uint32_t kPalette4 = 0x3200000;
constexpr uint32_t kPalette8 = 0x7200000;
constexpr uint32_t kRgb24 = 0x7300000;
constexpr uint32_t kCompressionZip = 1;

constexpr DuvPixelFormat Row(uint32_t first, const char* name, uint32_t code)
{
    return DuvPixelFormat{first, name, code, 1, {{"ZIP", kCompressionZip}}};
}

// Word indexes of FormatTagList's pairs (tag at i, value at i + 1).
constexpr int kCount = 0;
constexpr int kCompressionValue = 2;   // pair (259, compression)
constexpr int kSamplesValue = 8;       // pair (277, samples per pixel)
constexpr int kBitsValue = 10;         // pair (258, bits per sample)
constexpr int kPhotometricValue = 12;  // pair (262, photometric)

// ---- Host version -------------------------------------------------------------

std::atomic<int32_t> hostMajor{-1};
std::atomic<int32_t> hostMinor{-1};
std::once_flag hostVersionOnce;

void HostVersionRead()
{
    int32_t major = 0, minor = 0;
    ReadModuleVersion(kHostModule, &major, &minor);
    hostMajor.store(major, std::memory_order_relaxed);
    hostMinor.store(minor, std::memory_order_relaxed);
}

// The decimal number at *p (digits only, saturating), advancing p.
int32_t ReadNumber(const char** p, const char* end)
{
    int32_t n = 0;
    for (; *p < end && **p >= '0' && **p <= '9'; (*p)++)
        n = n > (INT32_MAX - 9) / 10 ? INT32_MAX : n * 10 + (**p - '0');
    return n;
}

// Major and minor from a FileVersion text of `length` bytes ("51.180.0.12").
void ParseFileVersion(const char* text, uint32_t length, int32_t* major, int32_t* minor)
{
    const char* end = static_cast<const char*>(std::memchr(text, '\0', length));
    if (!end)
        end = text + length;
    const char* p = text;
    *major = ReadNumber(&p, end);
    const char* dot = static_cast<const char*>(std::memchr(text, '.', static_cast<size_t>(end - text)));
    if (!dot) {
        *minor = 0;
        return;
    }
    p = dot + 1;
    *minor = ReadNumber(&p, end);
}

// The record in block, once read from path: sets (major, minor) by the
// failures listed at the top of this file, from the (0, 0) the caller
// starts with.
void ReadRecord(const char* path, uint32_t size, void* block, int32_t* major, int32_t* minor)
{
    if (!PlatVersionInfo(path, size, block))
        return;  // (0, 0): no version information
    const void* value = nullptr;
    uint32_t length = 0;
    if (!PlatVersionQuery(block, "\\VarFileInfo\\Translation", &value, &length)) {
        *minor = -1;
        return;
    }
    if (length < 4)
        return;  // an empty translation
    const auto* t = static_cast<const unsigned char*>(value);  // a little-endian word
    const uint32_t translation = t[0] | t[1] << 8 | t[2] << 16 | uint32_t{t[3]} << 24;
    char query[64];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\FileVersion",
                  static_cast<unsigned>(translation & 0xFFFF), static_cast<unsigned>(translation >> 16));
    if (!PlatVersionQuery(block, query, &value, &length)) {
        *minor = -1;
        return;
    }
    const char* text = static_cast<const char*>(value);
    if (length == 0 || text[0] == '\0')
        return;  // an empty FileVersion
    ParseFileVersion(text, length, major, minor);
}

// ---- Localised texts ---------------------------------------------------------

// Cuts a UTF-8 character that the end of a truncated text split.
void TrimSplitCharacter(char* text, size_t length)
{
    if (length == 0)
        return;
    size_t start = length - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        start--;
    const unsigned char lead = static_cast<unsigned char>(text[start]);
    const size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length - start < need)
        text[start] = '\0';
}

// The localised form of text into out (size bytes, terminated, cut when
// longer).
void Localise(const char* text, char* out, size_t size)
{
    out[0] = '\0';
    int32_t want = 0;
    const void* ref = LocLookup(text, &want);
    const size_t limit = want > 0 && static_cast<size_t>(want) < size ? static_cast<size_t>(want) : size;
    if (ref) {
        LocLoad(out, ref, static_cast<int32_t>(limit));
    } else {
        const size_t n = strnlen(text, limit - 1);
        std::memcpy(out, text, n);
        out[n] = '\0';
    }
    out[size - 1] = '\0';
    const size_t length = std::strlen(out);
    if (length == size - 1)
        TrimSplitCharacter(out, length);
}

// Steps *p past the next conversion directive of a printf format and
// gives it as [*spec, *p); "%%" is skipped.  False at the end of the format;
// a malformed directive gives spec null.
bool NextConversion(const char** p, const char** spec)
{
    for (;;) {
        const char* s = std::strchr(*p, '%');
        if (!s)
            return false;
        if (s[1] == '%') {
            *p = s + 2;
            continue;
        }
        const char* q = s + 1;
        while (*q && std::strchr("-+ #0", *q))
            q++;
        if (*q == '*')
            q++;
        else
            while (*q >= '0' && *q <= '9')
                q++;
        if (*q == '.') {
            q++;
            if (*q == '*')
                q++;
            else
                while (*q >= '0' && *q <= '9')
                    q++;
        }
        while (*q && std::strchr("hlLqjzt", *q))
            q++;
        if (!*q || !std::strchr("diouxXeEfFgGaAcsp", *q)) {
            *spec = nullptr;  // %n, positional arguments, a cut directive
            *p = *q ? q + 1 : q;
            return true;
        }
        *spec = s;
        *p = q + 1;
        return true;
    }
}

// True when both formats hold the same conversion directives in the
// same order.
bool SameConversions(const char* a, const char* b)
{
    for (;;) {
        const char *sa = nullptr, *sb = nullptr;
        const bool moreA = NextConversion(&a, &sa), moreB = NextConversion(&b, &sb);
        if (moreA != moreB)
            return false;
        if (!moreA)
            return true;
        if (!sa || !sb || a - sa != b - sb || std::memcmp(sa, sb, static_cast<size_t>(a - sa)) != 0)
            return false;
    }
}

// A text being built in a fixed buffer.  Once a piece does not fit, the
// text is cut there and nothing more is added.
struct TextBuilder {
    char* text;   // size bytes, always terminated
    size_t size;
    size_t used;  // strlen(text)
    bool full;    // a piece was cut: the text is final
};

TextBuilder StartText(char* buffer, size_t size)
{
    buffer[0] = '\0';
    return TextBuilder{buffer, size, 0, false};
}

// Appends english, localised and filled in with the arguments.
void AppendFormatted(TextBuilder* b, const char* english, ...)
{
    if (b->full)
        return;
    char format[kMessageSize];
    Localise(english, format, sizeof format);
    const char* chosen = SameConversions(format, english) ? format : english;
    const size_t room = b->size - b->used;
    va_list args;
    va_start(args, english);
    const int n = std::vsnprintf(b->text + b->used, room, chosen, args);
    va_end(args);
    if (n < 0) {
        b->text[b->used] = '\0';
        b->full = true;
    } else if (static_cast<size_t>(n) >= room) {
        TrimSplitCharacter(b->text, b->size - 1);
        b->used = std::strlen(b->text);
        b->full = true;
    } else {
        b->used += static_cast<size_t>(n);
    }
}

void AppendLineBreak(TextBuilder* b)
{
    if (b->full)
        return;
    if (b->used + 1 >= b->size) {
        b->full = true;
        return;
    }
    b->text[b->used++] = '\n';
    b->text[b->used] = '\0';
}

// The localised display name, cut to a buffer of size bytes.
void DisplayName(char* out, size_t size)
{
    int32_t n = LocLength(kDisplayName);
    bool cut = false;
    if (n < 0)
        n = 0;
    if (static_cast<size_t>(n) >= size) {
        n = static_cast<int32_t>(size - 1);
        cut = true;
    }
    out[0] = '\0';
    LocCopy(out, kDisplayName, n + 1);
    out[n] = '\0';
    if (cut)
        TrimSplitCharacter(out, std::strlen(out));
}

}  // namespace

// ---- The descriptor and the tags callback ---------------------------------------

const FormatDescriptorRecord FormatDescriptor = {
    {1, 0xFFFF, 0x29, kFormatNames, kFormatPng, 1, 0, 6},
    {
        Row(1, "Binary", kBinary),
        Row(0, "4 bit Gray", kGray4),
        Row(0, "8 bit Gray", kGray8),
        Row(0, "4 bit Palette", kPalette4),
        Row(0, "8 bit Palette", kPalette8),
        Row(0, "24 bit Color", kRgb24),
    },
};

const int32_t FormatTagList[kFormatTagWords] = {
    7,
    ZUB_TAG_COMPRESSION, 1,
    1687, 1,
    1688, 1,
    ZUB_TAG_SAMPLES_PER_PIXEL, 1,
    ZUB_TAG_BITS_PER_SAMPLE, 1,
    ZUB_TAG_PHOTOMETRIC, 1,
    ZUB_TAG_PLANAR_CONFIG, 1,
};

int32_t FormatTagsCallback(const DuvFormatChoice* format, intptr_t, int32_t* out)
{
    if (!format || !out)
        return ZUB_ERR_INVALID;
    std::memcpy(out, FormatTagList, sizeof FormatTagList);
    out[kCount] = 6;  // the planar configuration pair only for RGB
    out[kCompressionValue] = static_cast<int32_t>(format->compression);
    switch (format->pixelFormat) {
    case kGray4:
        out[kBitsValue] = 4;
        break;
    case kPalette4:
        out[kBitsValue] = 4;
        out[kPhotometricValue] = 3;
        break;
    case kGray8:
        out[kBitsValue] = 8;
        break;
    case kPalette8:
        out[kBitsValue] = 8;
        out[kPhotometricValue] = 3;
        break;
    case kRgb24:
        out[kCount] = 7;
        out[kSamplesValue] = 3;
        out[kBitsValue] = 8;
        out[kPhotometricValue] = 2;
        break;
    default:  // "Binary": one 1-bit sample, black is zero
        break;
    }
    return 0;
}

// ---- Host version ---------------------------------------------------------------

void ReadModuleVersion(const char* module, int32_t* major, int32_t* minor)
{
    *major = 0;
    *minor = 0;
    char path[kPathSize];
    void* handle = PlatModuleFind(module);
    const int32_t pathLength = handle ? PlatModulePath(handle, path, sizeof path) : 0;
    PlatModuleRelease(handle);
    const uint32_t size = pathLength > 0 ? PlatVersionInfoSize(path) : 0;
    void* block = size ? MemAlloc(size, kMemZeroFill) : nullptr;
    if (!block) {
        *minor = -1;  // no module, no path, no record, or no memory: nothing to show
        return;
    }
    ReadRecord(path, size, block, major, minor);
    MemFree(block);
}

void HostVersionGet(int32_t* major, int32_t* minor)
{
    *major = hostMajor.load(std::memory_order_relaxed);
    *minor = hostMinor.load(std::memory_order_relaxed);
}

int32_t HostVersionCheck(int16_t requiredMajor, int16_t requiredMinor, const char* displayName)
{
    std::call_once(hostVersionOnce, HostVersionRead);
    const int32_t major = hostMajor.load(std::memory_order_relaxed);
    const int32_t minor = hostMinor.load(std::memory_order_relaxed);
    if (major == 0 && minor == -1)
        return 0;

    char versionText[kVersionTextSize];
    if (major == 0 && minor == 0) {
        Localise(kNoVersion, versionText, sizeof versionText);
    } else {
        if (major > requiredMajor || (major == requiredMajor && minor >= requiredMinor))
            return 0;
        TextBuilder version = StartText(versionText, sizeof versionText);
        AppendFormatted(&version, kIsVersion, static_cast<int>(major), static_cast<int>(minor));
    }

    char message[kMessageSize];
    TextBuilder b = StartText(message, sizeof message);
    AppendFormatted(&b, kLineFormat, displayName);
    AppendLineBreak(&b);
    AppendFormatted(&b, kLineRequired, static_cast<int>(requiredMajor), static_cast<int>(requiredMinor));
    AppendLineBreak(&b);
    AppendFormatted(&b, kLineLoaded, versionText);
    AppendLineBreak(&b);
    AppendFormatted(&b, kLineOthers);

    char caption[kMessageSize];
    Localise(kCaption, caption, sizeof caption);
    PlatMessageBox(nullptr, message, caption, kBoxFlags);
    return ZUB_ERR_HOST_VERSION;
}

// ---- Exports --------------------------------------------------------------------

extern "C" {

int32_t ZubPngGetFormatCount(intptr_t p1, intptr_t p2, int16_t* count)
{
    char name[kMessageSize];
    DisplayName(name, sizeof name);
    const int32_t r = HostVersionCheck(kRequiredMajor, kRequiredMinor, name);
    if (count)
        *count = 0;
    if (r < 0)
        return 0;
    return FormatsCount(p1, p2, count, 1, &FormatDescriptor.head);
}

int32_t ZubPngGetFormatName(intptr_t p1, intptr_t p2, intptr_t p3, char* name, int32_t* tags)
{
    char display[kMessageSize];
    DisplayName(display, sizeof display);
    const int32_t r = HostVersionCheck(kRequiredMajor, kRequiredMinor, display);
    if (tags)
        *tags = 0;
    if (name)
        name[0] = '\0';
    if (r < 0)
        return r;
    return FormatsName(p1, p2, p3, name, tags, 1, &FormatDescriptor.head, FormatTagsCallback);
}

}  // extern "C"
