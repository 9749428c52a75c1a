// Format enumeration: the host lists the pixel formats a driver describes.
//
// A driver hands over its descriptors (a head followed by its rows, several
// laid back to back); the host counts the rows of the format it asks about,
// names row i and asks the driver's callback for that row's tags.  Every
// descriptor is checked before any of it is used, so a malformed one is
// -4501, never a read beyond its rows.
#include <cstring>

#include "duvoradn.h"

namespace {

const DuvPixelFormat* RowsOf(const DuvFormatHead* head)
{
    return reinterpret_cast<const DuvPixelFormat*>(reinterpret_cast<const char*>(head) +
                                                   sizeof(DuvFormatHead));
}

const DuvFormatHead* NextDescriptor(const DuvFormatHead* head)
{
    return reinterpret_cast<const DuvFormatHead*>(RowsOf(head) + head->rowCount);
}

bool ValidDescriptor(const DuvFormatHead* head)
{
    if (head->fixed1 != 1 || head->fixed2 != 0xFFFF || head->rowCount > DUV_FORMAT_MAX_ROWS)
        return false;
    const DuvPixelFormat* rows = RowsOf(head);
    for (uint32_t i = 0; i < head->rowCount; i++)
        if (rows[i].compressionCount > DUV_FORMAT_COMPRESSIONS)
            return false;
    return true;
}

bool ValidDescriptors(int32_t count, const DuvFormatHead* descriptors)
{
    if (!descriptors || count < 1)
        return false;
    for (int32_t i = 0; i < count; i++, descriptors = NextDescriptor(descriptors))
        if (!ValidDescriptor(descriptors))
            return false;
    return true;
}

bool Matches(const DuvFormatHead* head, intptr_t format)
{
    return format == 0 || static_cast<intptr_t>(head->format) == format;
}

// Row `index` among the rows of descriptors matching format; null outside.
const DuvPixelFormat* FindRow(int32_t count, const DuvFormatHead* d, intptr_t format,
                              intptr_t index)
{
    if (index < 0)
        return nullptr;
    for (int32_t i = 0; i < count; i++, d = NextDescriptor(d)) {
        if (!Matches(d, format))
            continue;
        if (index < static_cast<intptr_t>(d->rowCount))
            return RowsOf(d) + index;
        index -= d->rowCount;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int32_t FormatsCount(intptr_t p1, intptr_t, int16_t* count, int32_t descriptorCount,
                     const DuvFormatHead* descriptors)
{
    if (!count || !ValidDescriptors(descriptorCount, descriptors))
        return DUV_ERR_INVALID;
    int32_t rows = 0;
    const DuvFormatHead* d = descriptors;
    for (int32_t i = 0; i < descriptorCount; i++, d = NextDescriptor(d))
        if (Matches(d, p1))
            rows += static_cast<int32_t>(d->rowCount);
    if (rows > INT16_MAX)
        return DUV_ERR_INVALID;
    *count = static_cast<int16_t>(rows);
    return 0;
}

int32_t FormatsName(intptr_t p1, intptr_t p2, intptr_t p3, char* name, int32_t* tags,
                    int32_t descriptorCount, const DuvFormatHead* descriptors,
                    DuvFormatTagsFn callback)
{
    if (!callback || !ValidDescriptors(descriptorCount, descriptors))
        return DUV_ERR_INVALID;
    const DuvPixelFormat* row = FindRow(descriptorCount, descriptors, p1, p2);
    if (!row)
        return DUV_ERR_INVALID;

    const DuvFormatChoice choice{row->code,
                                 row->compressionCount ? row->compressions[0].code : 0u};
    int32_t words[1 + 2 * DUV_FORMAT_MAX_PAIRS] = {};
    const int32_t r = callback(&choice, p2, words);
    if (r != 0)
        return r;
    if (words[0] < 0 || words[0] > DUV_FORMAT_MAX_PAIRS)
        return DUV_ERR_INVALID;

    if (name) {
        const char* text = row->name ? row->name : "";
        const size_t n = strnlen(text, DUV_FORMAT_NAME_SIZE - 1);
        std::memcpy(name, text, n);
        name[n] = '\0';
    }
    if (tags)
        *tags = words[0];
    if (p3)
        std::memcpy(reinterpret_cast<int32_t*>(p3), words,
                    sizeof(int32_t) * (1 + 2 * static_cast<size_t>(words[0])));
    return 0;
}

}  // extern "C"
