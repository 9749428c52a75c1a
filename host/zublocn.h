/*
 * zublocn: the host's string localisation library (installed as
 * zubpng/zublocn.h).  Texts are looked up by their English form; a text
 * without a translation is its own localised form.
 */
#ifndef ZUBLOCN_H
#define ZUBLOCN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LOC_API __attribute__((visibility("default")))
#else
#define LOC_API
#endif

/* Length of the localised form of text, without its terminator. */
LOC_API int32_t LocLength(const char* text);
/* Writes the localised form into buffer, at most size bytes (always
 * terminated when size > 0); returns buffer. */
LOC_API char* LocCopy(char* buffer, const char* text, int32_t size);
/* A reference to the localised form, or null when there is none; *size
 * becomes the number of bytes to copy (terminator included). */
LOC_API const void* LocLookup(const char* text, int32_t* size);
/* Copies the localised form behind ref into buffer, at most size bytes
 * (terminated); returns buffer.  A reference stays valid for the life of the
 * process, even after the catalogue is replaced. */
LOC_API char* LocLoad(char* buffer, const void* ref, int32_t size);

/* ---- Catalogue of translations ---------------------------------------------
 * Without a catalogue every text is its own localised form.  On first use the
 * file named by the environment variable ZUBLOCN_CATALOGUE, when set, becomes
 * the catalogue.  Catalogue text: one entry per line, "English<TAB>translation",
 * with the escapes \n, \t and \\ in both halves; empty lines and lines
 * starting with '#' are skipped. */
/* Loads the catalogue from a file (null: no catalogue); 0, -4514 when the file
 * is missing, -4546 when it cannot be read, -4501 for a line without a tab
 * (the catalogue in force stays). */
LOC_API int32_t LocSetCatalogue(const char* path);
/* The same from text in memory (null: no catalogue). */
LOC_API int32_t LocSetCatalogueText(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* ZUBLOCN_H */
