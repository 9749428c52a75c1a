// libpng's view of a file's ancillary chunks (png_get_*), for comparing what
// the driver wrote with what it read.  Shared by the driver's and the
// command's tests.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace pngmeta {

using Bytes = std::vector<uint8_t>;

// Reads a PNG from memory through libpng and copies its ancillary chunks into plain values that
// can be compared and printed. LibpngMetadata parses up to the first IDAT, so later chunks are not
// seen; it copies everything before libpng's structures are freed and sets ok last. A libpng error
// jumps back into it and leaves ok false with the message in error. ExpectSameMetadata takes two
// such results, the source first and the copy made from it second.
struct TextRec {
    int form;
    std::string key, lang, trans, text;
    bool operator==(const TextRec& o) const
    {
        return form == o.form && key == o.key && lang == o.lang && trans == o.trans && text == o.text;
    }
};
inline std::ostream& operator<<(std::ostream& os, const TextRec& r)
{
    // Lets GoogleTest print a mismatch. The text is cut to 40 characters to keep long entries
    // readable.
    return os << r.form << " [" << r.key << "] [" << r.lang << "] [" << r.trans << "] [" << r.text.substr(0, 40) << "]";
}
// ---- libpng's view of a file's ancillary chunks

struct LibpngMeta {
    std::vector<TextRec> texts;  // form as libpng's compression: -1 tEXt, 0 zTXt, 1 iTXt, 2 iTXt compressed
    std::vector<int> time;
    // Stays -1 when the chunk is absent, so a lost gAMA differs from every value read.
    int64_t gamma = -1;
    std::vector<int64_t> chrm;
    int srgb = -1;
    std::string iccName;
    Bytes icc;
    Bytes sbit, bkgd;
    std::vector<int> hist;
    std::vector<std::string> splt;
    std::vector<std::string> unknown;  // type + data
    bool ok = false;
    std::string error;
};

inline LibpngMeta LibpngMetadata(const Bytes& file)
{
    LibpngMeta m;
    struct Source {
        const Bytes* f;
        size_t pos;
    } src{&file, 0};
    // The message goes into m through the error pointer. libpng requires that an error handler
    // never returns, hence the jump. Warnings are dropped.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m, [](png_structp p, png_const_charp msg) {
        static_cast<LibpngMeta*>(png_get_error_ptr(p))->error = msg;
        png_longjmp(p, 1);
    }, [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return m;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep out, png_size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        // png_error does not return, so the copy below runs only when n bytes are left.
        if (s->pos + n > s->f->size())
            png_error(p, "short");
        std::memcpy(out, s->f->data() + s->pos, n);
        s->pos += n;
    });
    // Has to come before png_read_info, as libpng otherwise discards chunks it does not know. An
    // empty list sets the default for all unknown types.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_read_info(png, info);
    png_textp text = nullptr;
    int nt = png_get_text(png, info, &text, nullptr);
    for (int i = 0; i < nt; ++i) {
        TextRec r;
        r.form = text[i].compression;
        r.key = text[i].key;
        // For iTXt libpng keeps the length in itxt_length and leaves text_length at 0.
        r.text = std::string(text[i].text, text[i].compression > 0 ? text[i].itxt_length : text[i].text_length);
        if (text[i].compression > 0) {
            r.lang = text[i].lang ? text[i].lang : "";
            r.trans = text[i].lang_key ? text[i].lang_key : "";
        }
        m.texts.push_back(r);
    }
    png_timep t = nullptr;
    if (png_get_tIME(png, info, &t))
        m.time = {t->year, t->month, t->day, t->hour, t->minute, t->second};
    // The fixed-point getters return integers scaled by 100000, which compare exactly.
    png_fixed_point g = 0;
    if (png_get_gAMA_fixed(png, info, &g))
        m.gamma = g;
    png_fixed_point c[8];
    if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]))
        m.chrm.assign(c, c + 8);
    int intent = 0;
    if (png_get_sRGB(png, info, &intent))
        m.srgb = intent;
    png_charp name = nullptr;
    int ctype = 0;
    png_bytep prof = nullptr;
    png_uint_32 plen = 0;
    if (png_get_iCCP(png, info, &name, &ctype, &prof, &plen)) {
        m.iccName = name;
        m.icc.assign(prof, prof + plen);
    }
    png_color_8p sb = nullptr;
    if (png_get_sBIT(png, info, &sb))
        m.sbit = {sb->red, sb->green, sb->blue, sb->gray, sb->alpha};
    png_color_16p bk = nullptr;
    // Keeps the low byte of each 16-bit value, which is the whole value at depths up to 8.
    if (png_get_bKGD(png, info, &bk))
        m.bkgd = {uint8_t(bk->index), uint8_t(bk->red), uint8_t(bk->green), uint8_t(bk->blue), uint8_t(bk->gray)};
    png_uint_16p hist = nullptr;
    if (png_get_hIST(png, info, &hist)) {
        png_colorp pal = nullptr;
        int n = 0;
        // png_get_hIST gives no count. The histogram has one value for each palette entry, so the
        // count comes from PLTE.
        png_get_PLTE(png, info, &pal, &n);
        m.hist.assign(hist, hist + n);
    }
    png_sPLT_tp sp = nullptr;
    const int ns = png_get_sPLT(png, info, &sp);
    for (int i = 0; i < ns; ++i) {
        std::string s = std::string(sp[i].name) + "/" + std::to_string(sp[i].depth) + "/" +
                        std::to_string(sp[i].nentries);
        // Only red and frequency of an entry are kept: two entries at depth 8 read like
        // name/8/2,10:3,20:1.
        for (int e = 0; e < sp[i].nentries; ++e)
            s += "," + std::to_string(sp[i].entries[e].red) + ":" + std::to_string(sp[i].entries[e].frequency);
        m.splt.push_back(s);
    }
    png_unknown_chunkp un = nullptr;
    const int nu = png_get_unknown_chunks(png, info, &un);
    for (int i = 0; i < nu; ++i)
        m.unknown.push_back(std::string(reinterpret_cast<char*>(un[i].name), 4) +
                            std::string(un[i].data, un[i].data + un[i].size));
    m.ok = true;
    // Frees what text, prof, hist and the other pointers refer to, so it must follow the last
    // copy.
    png_destroy_read_struct(&png, &info, nullptr);
    return m;
}

inline void ExpectSameMetadata(const LibpngMeta& a, const LibpngMeta& b)
{
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(a.texts, b.texts);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.gamma, b.gamma);
    EXPECT_EQ(a.chrm, b.chrm);
    EXPECT_EQ(a.srgb, b.srgb);
    EXPECT_EQ(a.iccName, b.iccName);
    EXPECT_EQ(a.icc, b.icc);
    EXPECT_EQ(a.sbit, b.sbit);
    EXPECT_EQ(a.bkgd, b.bkgd);
    std::vector<int> hist = a.hist;  // padded with the palette
    // Where the copy's palette is longer, the source's counts are filled up with zeros: 5, 7
    // against four entries becomes 5, 7, 0, 0. An empty histogram stays empty, so the copy must
    // not have gained one.
    if (!hist.empty())
        hist.resize(b.hist.size(), 0);
    EXPECT_EQ(hist, b.hist);
    EXPECT_EQ(a.splt, b.splt);
    // Unknown chunks not safe to copy are left behind, as PNG asks of an editor.
    std::vector<std::string> safe;
    for (const std::string& u : a.unknown)
        if (u[3] & 0x20)
            safe.push_back(u);
    EXPECT_EQ(safe, b.unknown);
}

}  // namespace pngmeta
