// The metadata tags of a page as the command carries, shows and strips them:
// copied from a read page, put on a write page unchanged, described for info.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "duvoradn.h"

namespace zubtool {

// One tag: its number, type and values as the tag library holds them
// (ASCII as bytes, SHORT, LONG as 32-bit words, RATIONAL as pairs).
struct MetaTag {
    uint32_t number = 0;
    int32_t type = 0;
    std::vector<uint8_t> bytes;    // ASCII
    std::vector<uint32_t> words;   // SHORT, LONG; RATIONAL numerator, denominator, ...
};

// The kinds --strip drops.
enum StripKind : unsigned {
    kStripText = 1,
    kStripColor = 2,
    kStripTime = 4,
    kStripOther = 8,
    kStripAll = 15,
};
// "text,color,time,other" (any of them, "colour" too) into kinds; false for
// a word that is none of them.
bool ParseStripKinds(const std::string& list, unsigned* kinds);

// The metadata tags of a read page (the warnings left behind).
std::vector<MetaTag> CollectMetadata(TagSet set);
// Adds them to a write page's set; 0 or the tag library's code.
int32_t PutMetadata(TagSet set, const std::vector<MetaTag>& tags);
// Drops the kinds asked for.
void StripMetadata(std::vector<MetaTag>* tags, unsigned kinds);

// What info says of them.
struct TextEntry {
    int form = 0;
    std::string keyword, language, translated, text;
};
struct MetaView {
    std::vector<TextEntry> texts;
    bool hasGamma = false;
    double gamma = 0;
    bool hasChromaticity = false;
    double chromaticity[8] = {};  // white x, y; red; green; blue
    int srgbIntent = -1;
    bool hasIcc = false;
    std::string iccName;
    size_t iccSize = 0;
    std::string time;             // "YYYY:MM:DD HH:MM:SS" from tIME, or empty
    std::string dateTime;         // tag 306
    std::vector<std::string> warnings;
};
MetaView ViewMetadata(TagSet set);
const char* IntentName(int intent);

}  // namespace zubtool
