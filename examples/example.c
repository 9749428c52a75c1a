/*
 * A small host of the zubpng driver: lists the pixel formats the driver
 * writes, reads every row of a PNG and writes the rows to a new PNG, all
 * through the entry table that ZubIFSetup hands out.
 *
 *   example IN.png OUT.png
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zubpng/duvoradn.h>
#include <zubpng/zubpng.h>

/* Copies a PNG through zub, the table main has ZubIFSetup fill before any helper uses it. Each
   document gets its own tag set from open_doc; after that the page tags carry the row layout, read
   from the source page and put into the target page. All rows pass through one buffer in between.
   The source page stays open until the end because its tags still supply colour map and resolution
   while the target is prepared. fail ends the process, so code after a check can rely on success. */
static ZubEntryTable zub;

static void fail(const char* what, int32_t code)
{
    fprintf(stderr, "example: %s failed (code %d)\n", what, (int)code);
    exit(1);
}

/* Adds the tag while it is still empty and returns it, so open_doc can fill it in the same
   expression. */
static Tag add_tag(TagSet set, uint32_t number, int32_t type)
{
    Tag tag = TagNew(number, type, 0);
    if (!tag || TagsAdd(set, tag) != 0)
        fail("adding a tag", ZUB_ERR_NO_MEMORY);
    return tag;
}

/* An instance whose document tags say what to open and how. */
static PngDoc* open_doc(TagSet* tags, const char* name, int32_t mode)
{
    PngDoc* doc = NULL;
    int32_t r;
    if (TagsCreate(tags) != 0)
        fail("TagsCreate", ZUB_ERR_NO_MEMORY);
    /* The count includes the terminating NUL: "a.png" is put as 6 values. */
    TagPutValues(add_tag(*tags, ZUB_TAG_FILE_NAME, DUV_ASCII), 0, DUV_ASCII, (int32_t)strlen(name) + 1, name);
    TagPutValue(add_tag(*tags, ZUB_TAG_OPEN_MODE, DUV_LONG), mode);
    TagPutValue(add_tag(*tags, ZUB_TAG_DOC_FORMAT, DUV_LONG), ZUB_FORMAT_PNG);
    if ((r = zub.New2(&doc, *tags)) != 0)
        fail("New2", r);
    if ((r = zub.DocOpen(doc)) != 0)
        fail(name, r);
    return doc;
}

/* The fallback covers both an absent tag and one whose value can't be read; v is used only after
   TagGetValue returned 0. */
static int32_t get_long(TagSet set, uint32_t number, int32_t fallback)
{
    int32_t v;
    return TagGetValue(TagsFind(set, number), &v) == 0 ? v : fallback;
}

static void list_formats(void)
{
    int16_t count = 0;
    int32_t i, k;
    zub.GetFormatCount(ZUB_FORMAT_PNG, 0, &count);
    for (i = 0; i < count; i++) {
        char name[DUV_FORMAT_NAME_SIZE];
        /* words[0] is the number of pairs and the pairs follow it: k = 0 prints words[1] and
           words[2], k = 1 prints words[3] and words[4]. The loop's second bound keeps the index
           inside the array. */
        int32_t words[1 + 2 * DUV_FORMAT_MAX_PAIRS] = {0};
        int32_t pairs = 0;
        if (zub.GetFormatName(ZUB_FORMAT_PNG, i, (intptr_t)words, name, &pairs) != 0)
            continue;
        printf("format %-14s", name);
        for (k = 0; k < words[0] && k < DUV_FORMAT_MAX_PAIRS; k++)
            printf(" %d=%d", (int)words[1 + 2 * k], (int)words[2 + 2 * k]);
        printf("\n");
    }
}

int main(int argc, char** argv)
{
    TagSet inTags, outTags, readTags, writeTags;
    PngDoc *in, *out;
    PngPage *readPage, *writePage;
    int32_t value, r, width, height, bits, samples, photometric, y;
    uint32_t res[2][2];
    size_t rowBytes, i, total;
    unsigned char* rows;
    unsigned long sum = 0;

    /* Wrong usage exits with 2, a failure at run time with 1 through fail. */
    if (argc != 3) {
        fprintf(stderr, "usage: example IN.png OUT.png\n");
        return 2;
    }
    if (ZubIFSetup(&value, &zub) != 0 || value != ZUB_SETUP_VALUE)
        fail("ZubIFSetup", ZUB_ERR_INVALID);
    list_formats();

    /* Read: the page's tags describe the rows the page delivers. */
    in = open_doc(&inTags, argv[1], ZUB_IO_READ);
    if ((r = zub.PageOpen(in, &readPage, 0, ZUB_PAGE_READ)) != 0)
        fail("PageOpen for reading", r);
    readTags = zub.PageTags(readPage);
    width = get_long(readTags, ZUB_TAG_WIDTH, 0);
    height = get_long(readTags, ZUB_TAG_HEIGHT, 0);
    bits = get_long(readTags, ZUB_TAG_BITS_PER_SAMPLE, 8);
    samples = get_long(readTags, ZUB_TAG_SAMPLES_PER_PIXEL, 1);
    photometric = get_long(readTags, ZUB_TAG_PHOTOMETRIC, 1);
    /* Rounds up to whole bytes: 5 pixels of one 4-bit sample are 20 bits, (20 + 7) / 8 = 3 bytes. */
    rowBytes = ((size_t)bits * (size_t)width * (size_t)samples + 7) / 8;
    /* The extra byte keeps the request above zero for an empty image, so NULL can only mean
       failure. */
    rows = malloc(rowBytes * (size_t)height + 1);
    if (!rows)
        fail("malloc", ZUB_ERR_NO_MEMORY);
    for (y = 0; y < height; y++) {
        r = zub.PageRead(readPage, rows + rowBytes * (size_t)y, (int32_t)rowBytes);
        if (r != (int32_t)rowBytes)
            fail("PageRead", zub.Error(in));
    }
    total = rowBytes * (size_t)height;
    /* Depends on byte order: bytes 1, 2 give 1, then 1 * 31 + 2 = 33. It runs before the rows may
       be inverted below, so it describes them as read. */
    for (i = 0; i < total; i++)
        sum = (sum * 31 + rows[i]) % 1000000007ul;
    printf("read %s: %d x %d, %d bit x %d, photometric %d, %zu bytes per row, checksum %lu\n", argv[1],
           (int)width, (int)height, (int)bits, (int)samples, (int)photometric, rowBytes, sum);

    /* Write: mode 0x30000 creates the file; the first PageWrite reads the
     * page's tags. */
    out = open_doc(&outTags, argv[2], ZUB_OPEN_CREATE | ZUB_OPEN_NO_EXISTING);
    if ((r = zub.PageOpen(out, &writePage, 0, ZUB_PAGE_WRITE)) != 0)
        fail("PageOpen for writing", r);
    writeTags = zub.PageTags(writePage);
    TagPutValue(TagsFind(writeTags, ZUB_TAG_WIDTH), width);
    TagPutValue(TagsFind(writeTags, ZUB_TAG_HEIGHT), height);
    TagPutValue(TagsFind(writeTags, ZUB_TAG_BITS_PER_SAMPLE), bits);
    TagPutValue(TagsFind(writeTags, ZUB_TAG_SAMPLES_PER_PIXEL), samples);
    /* The writer knows black-is-zero grey only: white-is-zero rows are turned. */
    TagPutValue(TagsFind(writeTags, ZUB_TAG_PHOTOMETRIC), photometric == 0 ? 1 : photometric);
    /* Flipping whole bytes also suits packed samples: 4-bit samples 3 and 10 (0x3A) become 12 and
       5 (0xC5). */
    if (photometric == 0)
        for (i = 0; i < total; i++)
            rows[i] = (unsigned char)~rows[i];
    if (photometric == 3) {
        /* The writer takes 2^bits entries: all reds, all greens, all blues. */
        Tag map = TagsFind(readTags, ZUB_TAG_COLOR_MAP);
        int32_t n = TagValueCount(map) / 3, entries = 1 << bits, c, e;
        uint16_t* v = calloc((size_t)n * 3 + 1, sizeof *v);
        /* calloc leaves entries the source map lacks at zero in all three colours. */
        uint16_t* padded = calloc((size_t)entries * 3, sizeof *padded);
        if (!v || !padded)
            fail("calloc", ZUB_ERR_NO_MEMORY);
        TagGetValues(map, 0, DUV_SHORT, n * 3, v);
        /* Each colour's run moves to its new start: with n = 3 and 16 entries, green entry 1 goes
           from v[4] to padded[17]. */
        for (c = 0; c < 3; c++)
            for (e = 0; e < n && e < entries; e++)
                padded[c * entries + e] = v[c * n + e];
        TagPutValues(TagsFind(writeTags, ZUB_TAG_COLOR_MAP), 0, DUV_SHORT, entries * 3, padded);
        free(v);
        free(padded);
    }
    /* Resolution is copied only when both directions can be read; one rational fills two words of
       res. */
    if (TagGetValues(TagsFind(readTags, ZUB_TAG_X_RESOLUTION), 0, DUV_RATIONAL, 1, res[0]) == 0 &&
        TagGetValues(TagsFind(readTags, ZUB_TAG_Y_RESOLUTION), 0, DUV_RATIONAL, 1, res[1]) == 0) {
        TagPutValues(TagsFind(writeTags, ZUB_TAG_X_RESOLUTION), 0, DUV_RATIONAL, 1, res[0]);
        TagPutValues(TagsFind(writeTags, ZUB_TAG_Y_RESOLUTION), 0, DUV_RATIONAL, 1, res[1]);
    }
    for (y = 0; y < height; y++)
        if ((r = zub.PageWrite(writePage, rows + rowBytes * (size_t)y, (int32_t)rowBytes)) < 0)
            fail("PageWrite", r == ZUB_ERR_FAILED ? zub.Error(out) : r);
    /* Closing the written page can still fail, so success is reported only after this check. */
    if ((r = zub.PageClose(writePage)) != 0)
        fail("PageClose", r == ZUB_ERR_FAILED ? zub.Error(out) : r);
    printf("wrote %s\n", argv[2]);

    zub.PageClose(readPage);
    zub.DocClose(out);
    zub.DocClose(in);
    zub.Free(out);
    zub.Free(in);
    TagsDestroy(outTags);
    TagsDestroy(inTags);
    free(rows);
    return 0;
}
