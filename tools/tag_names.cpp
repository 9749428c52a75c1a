// Names for the tags a page may carry, as the command prints them beside
// the numbers hosts use.
#include "tag_names.h"

namespace zubtool {

// Returns a string literal in every case and never null, so callers can print the result directly
// and must not free it.
const char* TagName(uint32_t number)
{
    // The cases are not in numeric order, and a new one may go anywhere before the default; a
    // number listed twice does not compile.
    switch (number) {
    case 256: return "width";
    case 257: return "height";
    case 258: return "bits-per-sample";
    case 259: return "compression";
    case 262: return "photometric";
    case 274: return "orientation";
    case 277: return "samples-per-pixel";
    case 282: return "x-resolution";
    case 283: return "y-resolution";
    case 284: return "planar-configuration";
    case 320: return "colour-map";
    case 1687: return "format-descriptor-1687";
    case 1688: return "format-descriptor-1688";
    case 2311: return "document-format";
    case 2314: return "open-mode";
    case 2319: return "colour-map-size";
    case 2323: return "open-argument";
    case 2324: return "base-url";
    case 2329: return "refuse-open";
    case 4104: return "file-name";
    case 270: return "image-description";
    case 305: return "software";
    case 306: return "date-time";
    case 315: return "artist";
    case 318: return "white-point";
    case 319: return "primary-chromaticities";
    case 33432: return "copyright";
    case 34675: return "icc-profile";
    case 2337: return "read-metadata";
    case 2338: return "text";
    case 2339: return "icc-profile-name";
    case 2340: return "srgb-intent";
    case 2341: return "gamma";
    case 2342: return "png-time";
    case 2343: return "png-chunks";
    case 2344: return "metadata-warnings";
    // Different unlisted numbers all give this same text, so 1 and 9999 can only be told apart by
    // the number printed beside it.
    default: return "unknown";
    }
}

}  // namespace zubtool
